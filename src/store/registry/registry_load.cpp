// registry.json: its top level, saving, and loading with recovery from a damaged file and the
// load-time fix-ups.

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "base/common/log.h"
#include "base/common/text.h"
#include "base/system/fs.h"
#include "store/registry/registry.h"

namespace talvo::registry {

using error::Error;

// ---------------------------------------------------------------------------------------------
// Top level

OJson Registry::to_ojson() const {
  OJson o;
  OJson ps = OJson::array();
  for (const auto& p : projects) ps.push_back(p.to_ojson());
  o["projects"] = std::move(ps);
  OJson as = OJson::array();
  for (const auto& a : agents) as.push_back(a.to_ojson());
  o["agents"] = std::move(as);
  OJson ts = OJson::array();
  for (const auto& t : tasks) ts.push_back(t.to_ojson());
  o["tasks"] = std::move(ts);
  OJson ls = OJson::array();
  for (const auto& l : recent_lineups) ls.push_back(l);
  o["recent_lineups"] = std::move(ls);
  if (!lineup_aliases.empty()) {
    OJson al = OJson::object();
    for (const auto& [key, name] : lineup_aliases) al[key] = name;
    o["lineup_aliases"] = std::move(al);
  }
  return o;
}

constexpr std::size_t kTextPerRecord = 1024;

// The text of `to_ojson()`, streamed record by record: a registry of thousands of records is
// never held twice (once as a document, once as text).
std::string Registry::to_text() const {
  // Room for the usual record up front: growing a text of megabytes step by step copies it over
  // and over. Pages past the end are never touched, so a generous guess costs no memory.
  std::size_t records = agents.size() + tasks.size();
  for (const auto& p : projects) records += 1 + p.worktrees.size();
  std::string out;
  out.reserve(256 + records * kTextPerRecord);
  json::PrettyWriter w(out);
  w.begin_object();
  w.key("projects");
  w.begin_array();
  for (const auto& p : projects) p.write_pretty(w);
  w.end_array();
  w.key("agents");
  w.begin_array();
  for (const auto& a : agents) a.write_pretty(w);
  w.end_array();
  w.key("tasks");
  w.begin_array();
  for (const auto& t : tasks) t.write_pretty(w);
  w.end_array();
  w.key("recent_lineups");
  w.begin_array();
  for (const auto& lineup : recent_lineups) {
    w.begin_array();
    for (const auto& id : lineup) w.string(id);
    w.end_array();
  }
  w.end_array();
  if (!lineup_aliases.empty()) {
    w.key("lineup_aliases");
    w.begin_object();
    for (const auto& [key, name] : lineup_aliases) {
      w.key(key);
      w.string(name);
    }
    w.end_object();
  }
  w.end_object();
  return out;
}

Saved Registry::save(const stdfs::path& path) const {
  if (path.has_parent_path()) {
    if (auto r = fs::create_dir_all(path.parent_path()); !r) return r;
  }
  return fs::write_atomic(path, to_text(), 0600);
}

Saved Change::commit(const stdfs::path& path) {
  Saved saved = reg_->save(path);
  if (saved) {
    before_ = *reg_;
  } else {
    *reg_ = before_;
  }
  return saved;
}

void save_kept(const Registry& reg, const stdfs::path& path, fs::Unsaved& unsaved) {
  unsaved.note(reg.save(path));
}

// ---------------------------------------------------------------------------------------------
// Load

namespace {

std::uint64_t now_secs() {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

bool can_stat(const stdfs::path& p) {
  std::error_code ec;
  const auto st = stdfs::status(p, ec);
  return !ec && stdfs::exists(st);
}

// Moves a registry that does not parse out of the way of the next save. When it cannot be renamed
// it is copied, so the only copy of the user's registry is never overwritten by an empty one; when
// neither works, loading must fail.
Result<void> keep_aside(const stdfs::path& path, std::string_view reason) {
  const std::string name = path.has_filename() ? path.filename().native() : std::string("registry.json");
  const stdfs::path aside = path.parent_path() / fmt::format("{}.corrupt-{}", name, now_secs());
  std::error_code rename_ec;
  stdfs::rename(path, aside, rename_ec);
  if (!rename_ec) {
    log::write_stderr(fmt::format("registry: {} didn't parse ({}); kept it at {} and started empty\n",
                                  path.native(), reason, aside.native()));
    return {};
  }
  const std::string rename_err = Error::from_io(rename_ec, path).fmt();
  // A copy through the atomic writer, so a link at the copy's name is replaced, not followed.
  auto bytes = fs::read_file(path);
  auto copied = bytes ? fs::write_atomic(aside, *bytes, 0600) : Result<void>(fail(bytes.error()));
  if (copied) {
    log::write_stderr(
        fmt::format("registry: {} didn't parse ({}) and couldn't be moved aside ({}); kept a copy at {} and "
                    "started empty\n",
                    path.native(), reason, rename_err, aside.native()));
    return {};
  }
  return fail(Error::io(fmt::format(
      "registry: {} didn't parse ({}) and could neither be moved aside ({}) nor copied to {} ({}); not "
      "starting, so that it isn't overwritten",
      path.native(), reason, rename_err, aside.native(), copied.error().fmt())));
}

// A setup script cannot still run in a runtime that just started.
void interrupt_setups(Registry& reg) {
  for (auto& p : reg.projects) {
    for (auto& w : p.worktrees) {
      if (w.setup && w.setup->state == protocol::Setup::State::running)
        w.setup = protocol::Setup::interrupted();
    }
  }
}

// Every hub has the record of its own folder, linked to its task.
void repair_hub_roots(Registry& reg) {
  for (auto& t : reg.tasks) {
    if (!t.hub) continue;
    TaskHub& hub = *t.hub;
    if (!hub.root_worktree) {
      WorktreeRec w;
      w.id = hub.root_worktree_id;
      w.path = hub.root_dir;
      w.name = t.title.value_or("Task");
      w.is_main = true;
      w.lost = !can_stat(hub.root_dir);
      w.hidden = true;
      w.task = t.id;
      hub.root_worktree = std::move(w);
    } else if (!hub.root_worktree->task) {
      hub.root_worktree->task = t.id;
    }
  }
}

// Worktree paths stored as a request spelled them ("<dir>/", "<dir>/.") become the paths git lists.
bool plain_worktree_paths(Registry& reg) {
  bool changed = false;
  for (auto& p : reg.projects) {
    for (auto& w : p.worktrees) {
      stdfs::path plain = plain_path(w.path);
      if (plain.native() == w.path.native()) continue;
      w.path = std::move(plain);
      changed = true;
    }
  }
  return changed;
}

// Older files linked a worktree to a work item directly; the link now goes through a task.
bool convert_work_items(Registry& reg) {
  bool changed = false;
  for (std::size_t pi = 0; pi < reg.projects.size(); ++pi) {
    for (std::size_t wi = 0; wi < reg.projects[pi].worktrees.size(); ++wi) {
      if (!reg.projects[pi].worktrees[wi].work_item) continue;
      const std::string project_id = reg.projects[pi].id;
      const WorkItemRef item = *reg.projects[pi].worktrees[wi].work_item;
      std::string task_id;
      if (const TaskRec* t = reg.find_task_by_source(project_id, item)) {
        task_id = t->id;
      } else {
        task_id = reg.add_task_opt(project_id, std::nullopt, std::nullopt, {item});
      }
      WorktreeRec& w = reg.projects[pi].worktrees[wi];
      w.task = std::move(task_id);
      w.work_item.reset();
      changed = true;
    }
  }
  return changed;
}

}  // namespace

Result<Registry> Registry::load(const stdfs::path& path) {
  if (!can_stat(path)) return Registry{};
  auto bytes = fs::read_file(path);
  if (!bytes) return fail(bytes.error());

  // Text the quick reader takes is UTF-8: the check is only needed before the strict reader.
  const bool padded = bytes->capacity() - bytes->size() >= json::kReadPadding;
  std::optional<Registry> quick = from_text_quick(*bytes, padded ? json::Tail::padded : json::Tail::none);
  Registry reg;
  if (quick) {
    reg = std::move(*quick);
  } else if (!text::is_utf8(*bytes)) {
    return fail(Error::io("stream did not contain valid UTF-8"));
  } else if (auto parsed = from_text_strict(*bytes)) {
    reg = std::move(*parsed);
  } else if (auto kept = keep_aside(path, parsed.error().fmt()); !kept) {
    return fail(kept.error());
  }
  bytes = std::string();

  interrupt_setups(reg);
  repair_hub_roots(reg);
  bool changed = plain_worktree_paths(reg);
  changed = convert_work_items(reg) || changed;
  // All three always run, in this order.
  changed = reg.migrate_spaces_into_tasks() || changed;
  changed = reg.migrate_tasks_and_worktrees() || changed;
  changed = reg.promote_git() || changed;
  if (changed) {
    if (auto r = reg.save(path); !r) return fail(r.error());
  }
  return reg;
}

}  // namespace talvo::registry
