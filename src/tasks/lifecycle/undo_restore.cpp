#include "tasks/lifecycle/undo_restore.h"

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agents/transcript/transcript_cache.h"
#include "base/system/fs.h"
#include "core/makings/makings.h"
#include "git/git.h"
#include "store/registry/registry.h"
#include "tasks/records/ops.h"
#include "tasks/records/task_hub.h"
#include "tasks/worktrees/branch_worktree.h"
#include "tasks/worktrees/teardown.h"
#include "wire/snapshot.h"

namespace talvo::task_hub {
namespace undo_restore_impl {

namespace stdfs = std::filesystem;

// The record to restore: the request's own, else a copy of the table's (which stays there).
Result<UndoTaskArchive> obtain(state::RuntimeState& shared, const params::Params& params) {
  if (const Json* undo = params.present("undo")) {
    auto read = read_undo(*undo);
    if (!read) return fail(error::Error::msg(fmt::format("invalid undo payload: {}", read.error().fmt())));
    return read;
  }
  const auto task_id = params.trimmed("task_id");
  if (!task_id) return fail(error::Error::msg("missing task_id or undo"));
  auto held = shared.undo_archives.with([&](const UndoArchives& table) -> std::optional<UndoTaskArchive> {
    const UndoTaskArchive* record = table.find(*task_id);
    if (record == nullptr) return std::nullopt;
    return *record;
  });
  if (!held) return fail(error::Error::msg(fmt::format("no undo data for task {}", *task_id)));
  return std::move(*held);
}

// A recorded hub folder name is taken only as one component of lower-case letters, digits and "-".
bool plain_slug(std::string_view slug) {
  return !slug.empty() && std::ranges::all_of(slug, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// A worktree the record wants back: the mount it is for (0 for the task's own worktree), a copy of
// its project and the recorded branch.
struct Wanted {
  std::size_t mount = 0;
  registry::ProjectRec project;
  std::string branch;
};

// Checks the task and copies out the projects of the worktrees to make, under the registry lock.
Result<std::vector<Wanted>> plan(const registry::Registry& reg, const UndoTaskArchive& record) {
  auto task = reg.task(record.task_id);
  if (!task) return fail(std::move(task.error()));
  if (!(*task)->archived_ts) return fail(error::Error::msg("This task isn't archived."));
  std::vector<Wanted> out;
  if (record.hub_slug) {
    for (std::size_t i = 0; i < record.mounts.size(); ++i) {
      const UndoMount& mount = record.mounts[i];
      if (!mount.created_by_task) continue;
      auto project = reg.project(mount.project_id);
      if (!project) return fail(std::move(project.error()));
      if (mount.branch) out.push_back({i, **project, *mount.branch});
    }
  } else if (record.single_project_id && record.single_branch) {
    auto project = reg.project(*record.single_project_id);
    if (!project) return fail(std::move(project.error()));
    if ((*project)->kind == protocol::ProjectKind::git) out.push_back({0, **project, *record.single_branch});
  }
  return out;
}

// The hub's new mounts in record order: feature mounts on the worktrees made for them, registered
// and bound to the task; reference mounts on their project's main worktree (else its first). A
// mount whose project or worktree is not there is dropped.
Result<std::vector<registry::TaskMount>> restore_mounts(registry::Registry& reg,
                                                        const UndoTaskArchive& record,
                                                        const std::map<std::size_t, stdfs::path>& made) {
  std::vector<registry::TaskMount> out;
  for (std::size_t i = 0; i < record.mounts.size(); ++i) {
    const UndoMount& mount = record.mounts[i];
    auto project = reg.project(mount.project_id);
    if (!project) continue;
    if (mount.created_by_task) {
      const auto folder = made.find(i);
      if (folder == made.end()) continue;
      auto id = reg.add_worktree(mount.project_id, folder->second, mount.worktree_name, false);
      if (!id) return fail(std::move(id.error()));
      auto tree = reg.worktree_mut(*id);
      if (!tree) return fail(std::move(tree.error()));
      (*tree)->task = record.task_id;
      out.push_back({mount.alias, mount.project_id, std::move(*id), true});
      continue;
    }
    const auto& trees = (*project)->worktrees;
    if (trees.empty()) continue;
    const auto main = std::ranges::find_if(trees, &registry::WorktreeRec::is_main);
    out.push_back({mount.alias, mount.project_id, (main != trees.end() ? *main : trees.front()).id, false});
  }
  return out;
}

// The stage, times and last update from before the archive; no longer archived.
void restore_fields(registry::TaskRec& task, const UndoTaskArchive& record) {
  task.stage = record.prev_stage;
  task.done_ts = record.prev_done_ts;
  task.canceled_ts = record.prev_canceled_ts;
  task.last_update = record.prev_last_update;
  task.archived_ts.reset();
}

// Rebuilds the hub: its folder name (the recorded one when it is plain and free), its root
// worktree, its mounts, the folder with the recorded brief and the links. The hub's root worktree
// id, for the agents that lived outside the mounts. `made_hub` gets the hub before its folder is
// made (under a name nothing used), for a refused restore to take back.
Result<std::string> restore_hub(state::RuntimeState& shared, registry::Registry& reg,
                                const UndoTaskArchive& record, const std::map<std::size_t, stdfs::path>& made,
                                std::optional<registry::TaskHub>& made_hub) {
  const stdfs::path root = git::expand_tilde(tasks::tasks_hub_root(shared));
  std::string title;
  {
    auto task = reg.task(record.task_id);
    if (!task) return fail(std::move(task.error()));
    title = record.title ? *record.title : (*task)->title ? *(*task)->title : "Task";
  }
  std::string slug = *record.hub_slug;
  std::error_code ec;
  const bool taken = !plain_slug(slug) ||
                     stdfs::symlink_status(root / slug, ec).type() != stdfs::file_type::not_found ||
                     std::ranges::any_of(
                         reg.tasks, [&](const registry::TaskRec& t) { return t.hub && t.hub->slug == slug; });
  if (taken) slug = unique_slug(root, reg, title, record.task_id);
  // A fresh name comes from the title or the task id; the folder must still sit right in the root.
  if (!fs::is_plain_component(slug)) {
    return fail(error::Error::msg(fmt::format("invalid hub folder name: {}", json::quote(slug))));
  }
  const stdfs::path hub_dir = root / slug;
  std::string root_id = record.hub_root_worktree_id && !reg.worktree(*record.hub_root_worktree_id)
                            ? *record.hub_root_worktree_id
                            : registry::new_id();

  auto mounts = restore_mounts(reg, record, made);
  if (!mounts) return fail(std::move(mounts.error()));
  std::vector<std::string> lineup;
  for (const auto& m : *mounts) lineup.push_back(m.project_id);

  auto task = reg.task_mut(record.task_id);
  if (!task) return fail(std::move(task.error()));
  restore_fields(**task, record);
  (*task)->worktree_id.reset();
  (*task)->hub =
      registry::TaskHub{slug, hub_dir, root_id, make_root_worktree(record.task_id, title, hub_dir, root_id),
                        std::move(*mounts)};
  made_hub = (*task)->hub;

  if (record.brief_text) {
    if (auto made_dir = makings::make_hub_folder(hub_dir); !made_dir)
      return fail(std::move(made_dir.error()));
    if (auto made_dir = fs::create_dir_all(hub_dir / "contracts"); !made_dir)
      return fail(std::move(made_dir.error()));
    // What a person or an agent wrote below the mount table survives only through this file.
    if (auto written = fs::write_atomic(hub_dir / "BRIEF.md", *record.brief_text); !written)
      return fail(std::move(written.error()));
  }
  if (auto built = ensure_synthetic_root(**task, reg); !built) return fail(std::move(built.error()));
  reg.record_lineup(lineup);
  return root_id;
}

// The task without hub: its own worktree registered again when one was made. That worktree's id.
Result<std::optional<std::string>> restore_single(registry::Registry& reg, const UndoTaskArchive& record,
                                                  const std::map<std::size_t, stdfs::path>& made) {
  std::optional<std::string> fallback;
  if (const auto folder = made.find(0); folder != made.end()) {
    auto id = reg.add_worktree(*record.single_project_id, folder->second,
                               record.single_worktree_name.value_or(*record.single_branch), false);
    if (!id) return fail(std::move(id.error()));
    auto tree = reg.worktree_mut(*id);
    if (!tree) return fail(std::move(tree.error()));
    (*tree)->task = record.task_id;
    fallback = std::move(*id);
  }
  auto task = reg.task_mut(record.task_id);
  if (!task) return fail(std::move(task.error()));
  restore_fields(**task, record);
  (*task)->worktree_id = fallback;
  return fallback;
}

// The files of a restored agent, written once the registry lock is released: its handle file and,
// with a session, its conversation's cache.
struct AgentFiles {
  registry::AgentRec rec;
  std::optional<std::string> session_id;
  std::shared_ptr<const agent::Blocks> blocks;  // the live table's list; none for an empty one
};

void write_agent_files(state::RuntimeState& shared, const std::vector<AgentFiles>& files) {
  for (const AgentFiles& f : files) {
    (void)registry::persist_handle(shared.paths, f.rec);
    if (!f.blocks || !f.session_id) continue;
    if (const auto path = shared.paths.agent_transcript(f.rec.id)) {
      transcript::save_cached(*path, *f.session_id, *f.blocks);
    }
  }
}

// The record's agents, asleep under new ids: on the worktree of their mount, else on `fallback`.
// Their blocks go in the live table and their files into `files`; the last lead of the record
// becomes the task's lead.
void restore_agents(state::RuntimeState& shared, registry::Registry& reg, const UndoTaskArchive& record,
                    const std::string& fallback, std::vector<AgentFiles>& files) {
  std::vector<registry::TaskMount> mounts;
  if (const auto task = reg.task(record.task_id); task && (*task)->hub) mounts = (*task)->hub->mounts;
  std::optional<std::string> lead;
  {
    auto live = shared.live_transcripts.lock();
    for (const UndoAgent& agent : record.agents) {
      registry::AgentRec rec;
      rec.id = registry::new_id();
      const auto mount = agent.mount_alias
                             ? std::ranges::find(mounts, *agent.mount_alias, &registry::TaskMount::alias)
                             : mounts.end();
      rec.worktree_id = mount != mounts.end() ? mount->worktree_id : fallback;
      if (agent.is_lead) lead = rec.id;
      rec.backend = agent.backend;
      rec.summary = agent.summary;
      rec.summary_locked = !agent.summary.empty();
      rec.title_override = agent.title_override;
      rec.session_cwd = agent.session_cwd;
      rec.config = agent.config;
      rec.auto_allow = agent.auto_allow;
      rec.skip_permissions = agent.skip_permissions;
      rec.grok_session_id = agent.session_id;
      rec.status = protocol::AgentStatus::idle;
      rec.created_ts = rec.last_activity = registry::now_ms();
      std::shared_ptr<agent::Blocks> blocks;
      if (!agent.transcript.empty()) {
        blocks = std::make_shared<agent::Blocks>(agent.transcript);
        live->insert_or_assign(rec.id, blocks);
      }
      files.push_back({rec, agent.session_id, std::move(blocks)});
      reg.agents.push_back(std::move(rec));
    }
  }
  if (lead) {
    if (auto task = reg.task_mut(record.task_id)) (*task)->lead_agent_id = *lead;
  }
  reg.sync_task_lead(record.task_id);
}

// Restores the task into the locked registry from the record, on the worktrees made (the
// restored agents' files go into `files`, their blocks into the live table, last). Refused when
// the task is gone or no longer archived (another restore came first while the worktrees were
// made).
Result<void> restore_locked(state::RuntimeState& shared, registry::Registry& reg,
                            const UndoTaskArchive& record, const std::map<std::size_t, stdfs::path>& made,
                            std::vector<AgentFiles>& files, std::optional<registry::TaskHub>& made_hub) {
  auto task = reg.task(record.task_id);
  if (!task) return fail(std::move(task.error()));
  if (!(*task)->archived_ts) return fail(error::Error::msg("This task isn't archived."));
  std::optional<std::string> fallback;
  if (record.hub_slug) {
    auto root_id = restore_hub(shared, reg, record, made, made_hub);
    if (!root_id) return fail(std::move(root_id.error()));
    fallback = std::move(*root_id);
  } else {
    auto own = restore_single(reg, record, made);
    if (!own) return fail(std::move(own.error()));
    fallback = std::move(*own);
  }
  if (fallback) restore_agents(shared, reg, record, *fallback, files);
  return {};
}

}  // namespace undo_restore_impl

Result<Restored> undo_archive(state::RuntimeState& shared, const params::Params& params) {
  using namespace undo_restore_impl;
  auto record = obtain(shared, params);
  if (!record) return fail(std::move(record.error()));
  if (record->hub_slug) {
    for (const UndoMount& mount : record->mounts) {
      if (auto alias = validate_alias(mount.alias); !alias) return fail(std::move(alias.error()));
    }
  }

  // The restore takes its turn among the task's removals: a delete that came first has taken the
  // task, one that comes later removes what this one made, and one that comes while git makes the
  // worktrees (a hook's, say) goes first.
  tasks::TaskTurn turn(record->task_id);
  if (turn.deleted_by_another()) return fail(std::move(*turn.overtaken_answer(shared, record->task_id)));
  auto wanted = plan(*shared.registry.lock(), *record);
  if (!wanted) return fail(std::move(wanted.error()));
  // Every worktree made goes again when the restore fails, at git or after it, or is stopped: the
  // batch takes back what is not registered when it ends (or, after a stop that ended the
  // runtime, at the next start), so a retry finds nothing of this one in its way. The undo record
  // stays in the table until the restore is done.
  tasks::BatchInTurn batch(turn, shared.makings, "task_undo_archive");
  std::map<std::size_t, stdfs::path> made;
  if (auto made_all = [&]() -> Result<void> {
        // git's hooks may send requests of this task while its worktrees are made: the turn is let
        // go, and a request that took it meanwhile leaves this one nothing to change.
        const tasks::TaskTurn::Lent lent(turn);
        // Every branch is checked before the first folder is made, and so is every checkout of
        // them that another open task works in.
        std::vector<WantedBranch> branches;
        for (const Wanted& w : *wanted) {
          if (auto ok = check_worktree_branch(w.project, w.branch); !ok) return fail(std::move(ok.error()));
          branches.push_back({&w.project, w.branch});
        }
        if (auto ok = refuse_held_branches(shared, branches, record->task_id); !ok)
          return fail(std::move(ok.error()));
        for (const Wanted& w : *wanted) {
          auto tree = create_branch_worktree_on_disk(shared, w.project, w.branch, record->task_id);
          if (!tree) return fail(std::move(tree.error()));
          made.emplace(w.mount, tree->folder);
        }
        return {};
      }();
      !made_all) {
    return fail(std::move(made_all.error()));
  }
  if (auto answer = turn.intervened_answer(shared, record->task_id)) return fail(std::move(*answer));

  Restored out;
  std::vector<AgentFiles> files;
  Saved restored;
  {
    auto reg = shared.registry.lock();
    // A restore refused here, its save included, records nothing: the registry goes back to what
    // it was, the restored agents leave the live table and the hub folder it made goes.
    registry::Change change(*reg);
    std::optional<registry::TaskHub> made_hub;
    restored = restore_locked(shared, *reg, *record, made, files, made_hub);
    if (restored) {
      restored = change.commit(shared.paths.registry());
    } else {
      change.take_back();
    }
    if (restored) {
      out.task = registry::build_task_view(*reg, **reg->task(record->task_id));
      out.snapshot = registry::snapshot_bare(*reg);
    } else {
      shared.live_transcripts.with([&](agent::LiveTranscripts& live) {
        for (const AgentFiles& f : files) live.erase(f.rec.id);
      });
      files.clear();
      if (made_hub) {
        std::vector<std::string> aliases;
        for (const auto& m : made_hub->mounts) aliases.push_back(m.alias);
        tasks::remove_hub_folder(shared, made_hub->root_dir, aliases, made_hub->slug);
      }
    }
  }
  if (!restored) return fail(std::move(restored.error()));
  // The restored agents' files follow the saved registry, with no lock held.
  write_agent_files(shared, files);
  shared.undo_archives.with([&](UndoArchives& table) { table.drop(record->task_id); });
  tasks::emit_registry(shared);
  return out;
}

}  // namespace talvo::task_hub
