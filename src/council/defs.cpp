/*
 * Turns council requests into changes of the saved definitions and builds the JSON that clients
 * get back. edit_def reads the caller's editor mark and the member list first, sends draft ids to
 * edit_draft, and otherwise hands a copy of the council list to create_def, update_def or
 * delete_def. Those three work on that list alone and answer with an Edited, which tells edit_def
 * what has to follow: re-pointing editors after a rename or stopping them after a delete. Views
 * and events come after the locks are released, since def_view and kill_editors_for take locks of
 * their own.
 */
#include "council/defs.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "agents/backends/backend.h"
#include "base/common/text.h"
#include "core/state/probe.h"
#include "council/editor.h"

namespace talvo::council {
namespace {

// How many former ids a council keeps as aliases; update_def drops the oldest beyond this.
constexpr std::size_t kMaxAliases = 16;

error::Error no_council(std::string_view id) { return error::Error::msg(fmt::format("No council {}.", id)); }

// The trimmed value, or none when it is blank.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  const std::string_view t = text::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The council an agent was created to edit; none without "agent_id", for an unknown agent or one
// that edits nothing.
std::optional<std::string> editor_of(state::RuntimeState& shared, const params::Params& params) {
  const auto agent_id = opt(params, "agent_id");
  if (!agent_id) return std::nullopt;
  auto reg = shared.registry.lock();
  auto rec = reg->agent(*agent_id);
  if (!rec) return std::nullopt;
  return (*rec)->council_editor;
}

// Without an editor mark everything passes. A marked agent passes only when council_id equals its
// mark, so a null council_id refuses it outright; create_def and delete_def rely on that, as an
// editor may change its council but not add or remove one.
Result<void> editor_may(const std::optional<std::string>& editor, const std::string* council_id) {
  if (!editor || (council_id != nullptr && *council_id == *editor)) return {};
  return fail(error::Error::msg(fmt::format("This agent edits council \"{}\" only.", *editor)));
}

// Tells edit_def what an edit did: a set renamed_from makes it update the registry, and a missing
// def marks a delete.
struct Edited {
  std::string id;                           // the council's id after the change
  std::optional<std::string> renamed_from;  // its id before, when that changed
  std::optional<CouncilDef> def;            // none after a delete
};

Result<Edited> create_def(std::vector<CouncilDef>& councils, const params::Params& params,
                          const std::optional<std::string>& editor,
                          std::optional<std::vector<MemberSpec>> members) {
  if (auto ok = editor_may(editor, nullptr); !ok) return fail(std::move(ok.error()));
  auto name = req(params, "name");
  if (!name) return fail(std::move(name.error()));
  // Braced initialisers run in written order, so slug reads the name before it is moved into the
  // definition.
  CouncilDef def{.id = slug(*name, taken_ids(councils)),
                 .aliases = {},
                 .name = std::move(*name),
                 .members = members.value_or(std::vector<MemberSpec>{}),
                 .instruction = std::string(text::trim(params.any_text("instruction").value_or("")))};
  councils.push_back(def);
  claim_id(councils, def.id);
  // The id is copied before def is moved, again by the order inside the braces; the list already
  // holds its own copy.
  return Edited{def.id, std::nullopt, std::move(def)};
}

Result<Edited> update_def(std::vector<CouncilDef>& councils, std::string_view id,
                          const params::Params& params, const std::optional<std::string>& editor,
                          std::optional<std::vector<MemberSpec>> members) {
  const auto at = find_def(councils, id);
  if (!at) return fail(no_council(id));
  // Copied because def.id is overwritten below. The request may have used an alias, so the editor
  // check compares this current id, not the given text.
  const std::string old_id = councils[*at].id;
  if (auto ok = editor_may(editor, &old_id); !ok) return fail(std::move(ok.error()));
  const auto name = opt(params, "name");
  // A new name alone leaves the id as it is. The id follows only when the request sets rename_id,
  // or when it is still an untitled one and the new name is not "untitled" in any letter case.
  const bool follows_name =
      params.flag("rename_id") || (is_untitled_id(old_id) && name && text::ascii_lower(*name) != "untitled");
  // rename_id without a name changes nothing, as there is no text to make an id from.
  const std::string new_id = follows_name && name ? slug(*name, taken_ids(councils, *at)) : old_id;

  CouncilDef& def = councils[*at];
  if (new_id != old_id) {
    // The current id must not also be an alias, and the old id moves to the end as the newest.
    // With id c and aliases [a, b], a rename to a gives id a and aliases [b, c].
    std::erase(def.aliases, new_id);
    std::erase(def.aliases, old_id);
    def.aliases.push_back(old_id);
    // The oldest stand first, so the surplus goes from the front: 17 entries against the cap of 16
    // erase one.
    if (def.aliases.size() > kMaxAliases) {
      def.aliases.erase(def.aliases.begin(),
                        def.aliases.begin() + static_cast<std::ptrdiff_t>(def.aliases.size() - kMaxAliases));
    }
  }
  def.id = new_id;
  if (name) def.name = *name;
  // An empty list still counts as given and clears the members; only an absent or null value
  // leaves them alone.
  if (members) def.members = std::move(*members);
  if (const auto instruction = params.any_text("instruction"))
    def.instruction = std::string(text::trim(*instruction));
  claim_id(councils, new_id);
  // Looked up again after claim_id, so the copy handed back shows the list as it will be saved.
  const auto again = find_def(councils, new_id);
  return Edited{new_id, new_id != old_id ? std::optional<std::string>(old_id) : std::nullopt,
                councils[*again]};
}

Result<Edited> delete_def(std::vector<CouncilDef>& councils, std::string_view id,
                          const std::optional<std::string>& editor) {
  const auto at = find_def(councils, id);
  if (!at) return fail(no_council(id));
  if (auto ok = editor_may(editor, nullptr); !ok) return fail(std::move(ok.error()));
  // Taken before the erase destroys the entry. This is the council's real id even when the request
  // named an alias, and kill_editors_for needs that one to match the agents' marks.
  std::string removed = councils[*at].id;
  councils.erase(councils.begin() + static_cast<std::ptrdiff_t>(*at));
  return Edited{std::move(removed), std::nullopt, std::nullopt};
}

// Editor agents of the council's old id edit it under its new id, in a change of the registry
// kept only once it is saved; whether any agent was re-pointed.
Result<bool> follow_rename(registry::Registry& reg, const std::string& old_id, const std::string& new_id,
                           const std::filesystem::path& file) {
  registry::Change change(reg);
  bool changed = false;
  for (auto& agent : reg.agents) {
    // An agent without a mark never equals a string, so ordinary agents pass through untouched.
    if (agent.council_editor == old_id) {
      agent.council_editor = new_id;
      changed = true;
    }
  }
  // With no editor to re-point the registry file is not written, and the rename cannot fail here.
  if (!changed) return false;
  if (auto saved = change.commit(file); !saved) return fail(std::move(saved.error()));
  return true;
}

}  // namespace

std::optional<std::string> opt(const params::Params& params, std::string_view key) {
  return params.trimmed(key);
}

Result<std::string> req(const params::Params& params, std::string_view key) {
  if (auto v = params.trimmed(key)) return std::move(*v);
  return fail(error::Error::msg(fmt::format("missing {}", key)));
}

Result<std::optional<std::vector<MemberSpec>>> parse_members(const Json* value) {
  // A success holding no list, which callers must tell apart from a list with no members.
  if (value == nullptr || value->is_null()) return std::optional<std::vector<MemberSpec>>();
  json::Reader r;
  std::vector<MemberSpec> members;
  // Problems are gathered in the reader, so members must not be used before r.ok() has been
  // checked.
  decode(*value, members, r);
  if (!r.ok()) return fail(error::Error::msg(fmt::format("Invalid members: {}", r.error()->message)));
  for (MemberSpec& m : members) {
    auto spec = backend::get(text::trim(m.backend));
    if (!spec) return fail(std::move(spec.error()));
    // Stores the id from the backend's own record in place of the request's text. One unknown
    // backend refuses the whole list.
    m.backend = (*spec)->id;
    m.model = trimmed_or_none(m.model);
    m.effort = trimmed_or_none(m.effort);
    m.vendor = trimmed_or_none(m.vendor);
  }
  return std::optional<std::vector<MemberSpec>>(std::move(members));
}

std::string backend_name(std::string_view id) { return backend::display_name(id).value_or(std::string(id)); }

Json def_view(state::RuntimeState& shared, const CouncilDef& def) {
  // Copied out so that the probe lock is not held while the members are walked.
  const auto probes = *shared.probe_cache.lock();
  std::vector<std::string> vendors;
  Json members = Json::array();
  for (const MemberSpec& m : def.members) {
    std::string vendor = vendor_of(m.backend, m.model, m.vendor);
    // Counts each vendor once: members resolving to x, y and x give a "vendors" value of 2.
    if (std::ranges::find(vendors, vendor) == vendors.end()) vendors.push_back(vendor);
    // Stays true without a probe and also when the probe has no entry for this backend.
    bool available = true;
    if (probes) {
      const auto probe = std::ranges::find(*probes, m.backend, &backend::BackendProbe::id);
      if (probe != probes->end()) available = probe->ok;
    }
    Json view = Json::parse(m.to_ojson().dump());
    view["resolved_vendor"] = std::move(vendor);
    view["available"] = available;
    view["backend_name"] = backend_name(m.backend);
    members.push_back(std::move(view));
  }
  return Json{{"id", def.id},
              {"aliases", def.aliases},
              {"name", def.name},
              {"instruction", def.instruction},
              {"members", std::move(members)},
              {"vendors", vendors.size()}};
}

Result<CouncilDef> get_def(state::RuntimeState& shared, std::string_view id) {
  auto settings = shared.settings.lock();
  const auto at = find_def(settings->councils, id);
  if (!at) return fail(no_council(id));
  return settings->councils[*at];
}

Result<Json> edit_def(state::RuntimeState& shared, std::string_view method, const params::Params& params) {
  // Read in a call of its own, which releases the registry lock before the update branch below
  // takes it again.
  const std::optional<std::string> editor = editor_of(shared, params);
  auto members = parse_members(params.present("members"));
  if (!members) return fail(std::move(members.error()));
  std::optional<std::string> id;
  if (method != "council_create") {
    auto given = req(params, "id");
    if (!given) return fail(std::move(given.error()));
    // Drafts never reach the settings. The flag tells edit_draft whether an agent asked, which a
    // missing editor mark alone does not show.
    if (is_draft_id(*given))
      return edit_draft(shared, method, params, *given, editor, opt(params, "agent_id").has_value(),
                        std::move(*members));
    id = std::move(*given);
  }

  // Only a starting value; one of the three branches below replaces it.
  Result<Edited> edited = fail(no_council(""));
  bool editors_followed = false;
  {
    // An update may rename the council, and its editor agents follow the new id in the same change:
    // the registry is locked first (its rank comes before the settings'), and both changes are kept
    // only once both files hold them.
    std::optional<decltype(shared.registry.lock())> reg;
    if (method == "council_update") reg.emplace(shared.registry.lock());
    auto settings = shared.settings.lock();
    settings::Settings next = *settings;
    if (method == "council_create") {
      edited = create_def(next.councils, params, editor, std::move(*members));
    } else if (method == "council_update") {
      edited = update_def(next.councils, *id, params, editor, std::move(*members));
    } else {
      // Every method other than create and update ends up here, so callers must pass just the
      // three known names.
      edited = delete_def(next.councils, *id, editor);
    }
    if (!edited) return fail(std::move(edited.error()));
    if (auto saved = next.save(shared.paths.settings()); !saved) return fail(std::move(saved.error()));
    if (edited->renamed_from) {
      // reg is set here because only update_def fills renamed_from, and the registry was locked
      // for that method.
      auto followed = follow_rename(**reg, *edited->renamed_from, edited->id, shared.paths.registry());
      if (!followed) {
        // The file goes back to the settings in memory; should that fail too, memory follows the
        // file, which then holds the renamed council.
        if (auto undone = settings->save(shared.paths.settings()); !undone) *settings = std::move(next);
        return fail(std::move(followed.error()));
      }
      editors_followed = *followed;
    }
    *settings = std::move(next);
  }
  if (editors_followed) shared.send_event("registry.changed", Json::object());
  // Must stay outside the block above: it locks the registry itself.
  if (!edited->def) kill_editors_for(shared, edited->id);

  const Json view = edited->def ? def_view(shared, *edited->def) : Json(nullptr);
  const Json renamed = edited->renamed_from ? Json(*edited->renamed_from) : Json(nullptr);
  shared.send_event(
      "council.updated",
      Json{{"id", edited->id},
           {"renamed_from", renamed},
           {"council", view},
           {"agent_id", opt(params, "agent_id") ? Json(*opt(params, "agent_id")) : Json(nullptr)}});
  if (!edited->def) return Json{{"ok", true}};
  return Json{{"council", view}, {"renamed_from", renamed}};
}

}  // namespace talvo::council
