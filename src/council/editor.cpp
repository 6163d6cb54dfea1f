/*
 * Keeps council drafts in the engine's memory and looks after the agents that edit councils.
 * prepare_editor seeds a draft or checks that a saved council exists, and editor_worktree gives
 * the shared folder. editor_note then builds the text for each message from the definition as it
 * stands at that moment. edit_draft changes or deletes a draft, and kill_editors_for removes the
 * agents bound to an id, saved or draft. Definitions are copied out under a lock and used after
 * its release, because def_view and the registry take other locks.
 */
#include "council/editor.h"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/common/text.h"
#include "core/state/agent_tables.h"
#include "council/defs.h"
#include "tasks/records/fixed_worktree.h"

namespace talvo::council {
namespace {

namespace stdfs = std::filesystem;

// Gives the same text as for saved councils, so a client sees one message whichever kind of id it
// used.
error::Error editor_no_council(std::string_view id) {
  return error::Error::msg(fmt::format("No council {}.", id));
}

// Also the answer when a draft's own editor tries to delete it.
error::Error editor_elsewhere(std::string_view id) {
  return error::Error::msg(fmt::format("This agent edits council \"{}\" only.", id));
}

// A string member trimmed; empty when it is absent or no string.
std::string editor_seed_text(const Json* seed, std::string_view key) {
  if (seed == nullptr || !seed->is_object()) return {};
  const auto it = seed->find(key);
  if (it == seed->end() || !it->is_string()) return {};
  return std::string(text::trim(it->get_ref<const std::string&>()));
}

// Finds the definition behind either kind of id: drafts in the engine, anything else in the
// settings, where an alias works too. The caller gets a copy and needs no lock.
std::optional<CouncilDef> editor_def(state::RuntimeState& shared, std::string_view id) {
  if (is_draft_id(id)) {
    auto engine = shared.councils.lock();
    const auto it = engine->drafts.find(id);
    if (it == engine->drafts.end()) return std::nullopt;
    return it->second;
  }
  auto def = get_def(shared, id);
  if (!def) return std::nullopt;
  return std::move(*def);
}

// One numbered line per member, with the parts that are set in brackets. Model m1 and effort high
// give "1. Name (m1 · high)", effort alone gives "1. Name (high)", and neither leaves the brackets
// out.
std::string editor_member_lines(const std::vector<MemberSpec>& members) {
  if (members.empty()) return "(none yet)";
  std::string out;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const MemberSpec& m = members[i];
    std::string detail;
    if (m.model) detail = *m.model;
    if (m.effort) detail += (detail.empty() ? "" : " \u00b7 ") + *m.effort;
    if (!out.empty()) out += '\n';
    out += fmt::format("{}. {}{}", i + 1, backend_name(m.backend), detail.empty() ? "" : " (" + detail + ")");
  }
  return out;
}

}  // namespace

Result<void> prepare_editor(state::RuntimeState& shared, std::string_view id, const Json* seed) {
  // A saved council is only checked for existence; the seed is not looked at.
  if (!is_draft_id(id)) {
    if (auto def = get_def(shared, id); !def) return fail(std::move(def.error()));
    return {};
  }
  const Json* given = seed != nullptr && seed->is_object() ? seed : nullptr;
  auto members =
      parse_members(given != nullptr && given->contains("members") ? &(*given)["members"] : nullptr);
  // Returns before anything is stored, so a bad member list leaves an earlier draft under this id
  // as it was.
  if (!members) return fail(std::move(members.error()));
  CouncilDef draft{.id = std::string(id),
                   .aliases = {},
                   .name = editor_seed_text(given, "name"),
                   .members = members->value_or(std::vector<MemberSpec>{}),
                   .instruction = editor_seed_text(given, "instruction")};
  // The lock lasts for this one statement. The definition was built before it, since parse_members
  // needs no engine state.
  shared.councils.lock()->drafts.insert_or_assign(std::string(id), std::move(draft));
  return {};
}

Result<std::string> editor_worktree(state::RuntimeState& shared) {
  const stdfs::path folder = shared.paths.root / "councils" / "editor";
  std::error_code ec;
  // A folder that already exists is no error, so this can run for every new editor.
  stdfs::create_directories(folder, ec);
  if (ec) return fail(error::Error::io(ec.message()));
  return flow::ensure_fixed_worktree(shared, folder);
}

std::optional<std::string> editor_note(state::RuntimeState& shared, std::string_view id, bool full) {
  const auto def = editor_def(shared, id);
  if (!def) return std::nullopt;
  std::string instruction(text::trim(def->instruction));
  // Says so in words, so that the agent does not take a blank end of the note for a cut-off one.
  if (instruction.empty()) instruction = "(empty)";
  const std::string name(text::trim(def->name));
  std::string body;
  if (full) {
    const std::string heading =
        name.empty()
            ? fmt::format("You are writing the Instruction of a new Vesk council draft (id `{}`).", id)
            : fmt::format("You are writing the Instruction of the Vesk council \"{}\" (id `{}`).", name, id);
    // The arguments fill the placeholders in order, the id twice: once for the tool call and once
    // for the command line. Braces in the user's instruction stay plain text, as it is an argument
    // and not part of the format.
    body = fmt::format(
        "{} This folder is an empty Vesk-managed directory: don't read or write any project files. To point "
        "at a "
        "repository file, write `@path`; it is resolved in the caller's worktree when the council runs.\n"
        "The Instruction has two readers: members read it as the preamble of their task, and calling agents "
        "read "
        "it (via `council list` and `@council:` completion) to decide when to call this council.\n"
        "Vesk doesn't interpret member output. If a fixed format is needed, put it in the Instruction (for "
        "example "
        "\"start with a one-line summary\").\n"
        "Save with the `council` tool (`action=\"edit\"`, `id=\"{}\"`, `instruction`) or `\"$VESK_BIN\" "
        "council "
        "edit {} --instruction -` (text on stdin). Each save is one Undo step for the user. Keep it short, "
        "about "
        "150 words. If the intent is unclear, draft first, then ask at most one question.\n"
        "Members:\n"
        "{}\n"
        "Current instruction:\n"
        "{}",
        heading, id, id, editor_member_lines(def->members), instruction);
  } else {
    // Later messages repeat only the instruction, because the user may have changed it since the
    // agent last read it.
    const std::string label = name.empty() ? "the new council draft" : fmt::format("council \"{}\"", name);
    body = fmt::format(
        "Current instruction of {} (id `{}`, save with `id=\"{}\"`; the user may have edited it):\n{}", label,
        id, id, instruction);
  }
  return fmt::format("<vesk>\nWorkbench note, not typed by the user.\n{}\n</vesk>", text::trim(body));
}

Result<Json> draft_view(state::RuntimeState& shared, std::string_view id,
                        const std::optional<std::string>& agent_id) {
  // The registry lock ends with this block, before the engine lock is taken. An unknown agent and
  // one bound elsewhere get the same answer as a missing draft.
  if (agent_id) {
    auto reg = shared.registry.lock();
    auto rec = reg->agent(*agent_id);
    if (!rec || (*rec)->council_editor != id) return fail(editor_no_council(id));
  }
  std::optional<CouncilDef> draft;
  {
    auto engine = shared.councils.lock();
    if (const auto it = engine->drafts.find(id); it != engine->drafts.end()) draft = it->second;
  }
  if (!draft) return fail(editor_no_council(id));
  return Json{{"council", def_view(shared, *draft)}};
}

void drop_draft(state::RuntimeState& shared, std::string_view id) {
  auto engine = shared.councils.lock();
  // A draft that is already gone is not an error.
  if (const auto it = engine->drafts.find(id); it != engine->drafts.end()) engine->drafts.erase(it);
}

void kill_editors_for(state::RuntimeState& shared, std::string_view id) {
  // Only ids are gathered in this first pass, since the registry lock is released before both
  // locks are taken together.
  std::vector<std::string> editors;
  {
    auto reg = shared.registry.lock();
    for (const auto& a : reg->agents) {
      if (a.council_editor == id) editors.push_back(a.id);
    }
  }
  // Without editors nothing changes, so no event is sent either.
  if (editors.empty()) return;
  {
    auto [reg, sup] = sync::lock_in_order(shared.registry, shared.supervisor);
    for (const auto& agent_id : editors) {
      // The agent may have been removed between the two passes.
      if (!reg->agent(agent_id)) continue;
      agent::kill_agent(shared, *sup, agent_id);
      // Failures to remove the files are ignored; a missing handle or transcript must not keep the
      // record alive.
      std::error_code ec;
      if (auto handle = shared.paths.agent_handle(agent_id)) stdfs::remove(*handle, ec);
      if (auto transcript = shared.paths.agent_transcript(agent_id)) stdfs::remove(*transcript, ec);
      std::erase_if(reg->agents, [&](const registry::AgentRec& a) { return a.id == agent_id; });
    }
    // The editors are stopped and their files gone: the records go whatever the save does, and the
    // tick saves again after a failure.
    registry::save_kept(*reg, shared.paths.registry(), shared.registry_unsaved);
  }
  shared.send_event("registry.changed", Json::object());
}

Result<Json> edit_draft(state::RuntimeState& shared, std::string_view method, const params::Params& params,
                        std::string_view id, const std::optional<std::string>& editor, bool from_agent,
                        std::optional<std::vector<MemberSpec>> members) {
  const bool deleting = method == "council_delete";
  // An agent bound to this draft may update it but not delete it; one bound to another council may
  // do neither.
  if (editor && (*editor != id || deleting)) return fail(editor_elsewhere(*editor));
  // An agent without a binding is told there is no such draft. Only a request that names no agent
  // gets past both checks unbound.
  if (from_agent && !editor) return fail(editor_no_council(id));
  const Json agent_id = from_agent ? Json(*opt(params, "agent_id")) : Json(nullptr);
  if (deleting) {
    // The draft goes before its editors, and a draft that is already gone still ends in success.
    drop_draft(shared, id);
    kill_editors_for(shared, id);
    shared.send_event("council.draft_updated",
                      Json{{"id", std::string(id)}, {"council", nullptr}, {"agent_id", agent_id}});
    return Json{{"ok", true}};
  }
  CouncilDef draft;
  {
    auto engine = shared.councils.lock();
    const auto it = engine->drafts.find(id);
    if (it == engine->drafts.end()) return fail(editor_no_council(id));
    CouncilDef& stored = it->second;
    // An editor agent can change only the instruction; a name or member list in its request is
    // dropped without an error.
    if (!from_agent) {
      if (const auto name = params.any_text("name")) stored.name = std::string(text::trim(*name));
      if (members) stored.members = std::move(*members);
    }
    if (const auto instruction = params.any_text("instruction"))
      stored.instruction = std::string(text::trim(*instruction));
    // A copy, so that the view is built and the event sent after the engine lock is released.
    draft = stored;
  }
  const Json view = def_view(shared, draft);
  shared.send_event("council.draft_updated",
                    Json{{"id", std::string(id)}, {"council", view}, {"agent_id", agent_id}});
  // A draft keeps its id when its name changes, so renamed_from is null here.
  return Json{{"council", view}, {"renamed_from", nullptr}};
}

}  // namespace talvo::council
