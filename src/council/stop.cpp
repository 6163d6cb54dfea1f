/*
 * Ends a running council and clears away the working trees its members leave. A stop marks the
 * live members under the councils lock, announces the run, cancels busy turns under the supervisor
 * lock and, after a short pause, settles the members that had an agent. A removal copies what it
 * needs from the run, deletes folders with no lock held, then updates the registry and the run in
 * turn. The timed sweep and the requested cleanup choose members through one filter and pass them
 * one by one to that removal. Locks taken here are scoped to a block, and slow work sits between
 * the blocks.
 */
#include "council/stop.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "agents/supervisor/prompt_entry.h"
#include "agents/supervisor/to_holder.h"
#include "base/system/fs.h"
#include "council/answers.h"
#include "store/registry/registry_records.h"

namespace talvo::council {
namespace stop_impl {

namespace stdfs = std::filesystem;

constexpr auto kStopPause = std::chrono::milliseconds(300);
constexpr std::string_view kRegistryUnsaved =
    "the registry could not be saved; the removal is kept in memory and saved again shortly";

// Removes a folder and what it holds without following links, only when it lies under `root`.
void remove_inside(const stdfs::path& folder, const stdfs::path& root) {
  std::error_code ec;
  const stdfs::path abs_root = stdfs::weakly_canonical(root, ec);
  if (ec) return;
  const stdfs::path parent = stdfs::weakly_canonical(folder.parent_path(), ec);
  if (ec) return;
  // Only the parent is resolved; the last component is joined back as given. Resolving the whole
  // path would turn a folder that is itself a link into its target, and the target would be
  // deleted.
  const stdfs::path abs = parent / folder.filename();
  const auto rel = abs.lexically_relative(abs_root);
  // With root /r/councils/7, the folder /r/councils/7/m0 gives "m0" and goes on, while
  // /r/councils/8/m0 gives "../8/m0" and is refused. "." is the root itself, and an empty result
  // means no relative path exists.
  if (rel.empty() || *rel.begin() == ".." || rel == ".") return;
  // remove_all removes a link itself and never descends through it.
  stdfs::remove_all(abs, ec);
}

// The members of ended runs that still hold their trees, of one run or of all.
std::vector<std::pair<std::string, std::uint64_t>> to_clean(const Engine& engine,
                                                            const std::optional<std::string>& run_id,
                                                            std::optional<std::uint64_t> older_than) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const auto& [id, run] : engine.runs) {
    if (run_id && id != *run_id) continue;
    if (run.status == RunStatus::running) continue;
    // Without an age limit every ended run qualifies, even one with no end time. With one, a run
    // that ended at 1,000,000 qualifies from 87,400,000 on. The age is added to the end time
    // because subtracting it from a small unsigned clock would wrap.
    if (older_than && (!run.ended_ts || *older_than < *run.ended_ts + kSweepAgeMs)) continue;
    for (const Member& m : run.members) {
      // remove_member tests neither flag itself, so this filter is what keeps opened trees in
      // place and skips finished removals.
      if (!m.opened && !m.removed) out.emplace_back(id, m.index);
    }
  }
  return out;
}

}  // namespace stop_impl

error::Error no_run(std::string_view run_id) {
  return error::Error::msg(fmt::format("No council run {}.", run_id));
}

namespace stop_impl {

// Ends the run's live members. A request's stop (`kept` false) is refused with the save's error and
// changes nothing when the run cannot be saved; a stop no request waits for holds whatever the save
// does.
Result<void> stop_run(state::RuntimeState& shared, const std::string& run_id, const std::string& reason,
                      bool kept) {
  // Holds copies of index and agent id, since the steps after this block run without the councils
  // lock and must not keep pointers into the run.
  std::vector<std::pair<std::uint64_t, std::string>> noted;
  {
    auto engine = shared.councils.lock();
    // Taken before any member is touched, so that a failed commit can leave the run as it was.
    RunChange change(*engine, run_id);
    const auto it = engine->runs.find(run_id);
    if (it == engine->runs.end()) return fail(no_run(run_id));
    RunState& run = it->second;
    if (run.status != RunStatus::running)
      return fail(error::Error::msg(fmt::format("Council run {} already finished.", run_id)));
    const std::uint64_t now = registry::now_ms();
    bool any = false;
    for (Member& m : run.members) {
      if (!is_live(m.state)) continue;
      any = true;
      m.state = MemberState::stopped;
      m.ended_ts = now;
      m.error = reason;
      m.action.reset();
      // A member stopped before it got an agent has no turn to cancel, so it is not noted and is
      // not settled below.
      if (m.agent_id) noted.emplace_back(m.index, *m.agent_id);
    }
    // The run's status is not changed here, so a second stop may still get this far. It finds no
    // live member and leaves the first reason in place.
    if (any) run.reason = reason;
    for (const auto& [index, agent_id] : noted) engine->members_by_agent.erase(agent_id);
    if (kept) {
      engine->save_kept(run_id);
    } else if (auto saved = change.commit(); !saved) {
      return fail(std::move(saved.error()));
    }
  }
  emit_run(shared, run_id);
  if (noted.empty()) return {};
  {
    // Declared before the lock because locals are destroyed in reverse order: the supervisor lock
    // is released before this object ends.
    agent::SaveAfterLocks save;
    auto sup = shared.supervisor.lock();
    for (const auto& [index, agent_id] : noted) {
      if (!sup->has_holder(agent_id)) continue;
      const agent::AgentSlot* slot = sup->find(agent_id);
      if (slot == nullptr || !slot->queue || !slot->queue->busy) continue;
      (void)agent::apply_effect(shared, *sup, agent_id, sup->queue_of(agent_id).on_cancel(), save);
    }
  }
  // One pause for the whole run, not one per member, between the cancels and the settling, with no
  // lock held.
  std::this_thread::sleep_for(kStopPause);
  for (const auto& [index, agent_id] : noted) settle_member(shared, run_id, index);
  return {};
}

}  // namespace stop_impl

Result<void> stop(state::RuntimeState& shared, const std::string& run_id, const std::string& reason) {
  return stop_impl::stop_run(shared, run_id, reason, false);
}

void stop_detached(state::RuntimeState& shared, const std::string& run_id, const std::string& reason) {
  // The strings are captured by value because the caller's references may be gone when the task
  // runs. The result is dropped, so an unknown or finished run goes unreported.
  spawn_council_task(shared, "council-stop", [run_id, reason](state::RuntimeState& s) {
    (void)stop_impl::stop_run(s, run_id, reason, true);
  });
}

Result<std::vector<std::string>> remove_member(state::RuntimeState& shared, const std::string& run_id,
                                               std::uint64_t index) {
  using namespace stop_impl;
  std::map<std::string, stdfs::path> repos;
  std::vector<Tree> trees;
  std::optional<Root> root;
  {
    auto engine = shared.councils.lock();
    const auto it = engine->runs.find(run_id);
    const Member* m = engine->member(run_id, index);
    // An unknown run or member counts as nothing to remove and gives an empty list, not an error.
    if (m == nullptr) return std::vector<std::string>{};
    for (const Source& s : it->second.sources) repos.emplace(s.project_id, s.repo);
    trees = m->trees;
    root = m->root;
  }
  std::vector<std::string> removed;
  bool registry_saved = true;
  for (const Tree& t : trees) {
    if (const auto repo = repos.find(t.project_id); repo != repos.end()) {
      // Moved aside and deleted in the background: a large member worktree never holds the stop.
      if (!removals::remove_trees(shared.remover, {removals::Tree{repo->second, t.path, std::nullopt}}, true))
        (void)git::prune_worktrees(repo->second);
    }
    removed.push_back(t.path.string());
  }
  {
    auto reg = shared.registry.lock();
    for (registry::ProjectRec& p : reg->projects) {
      std::erase_if(p.worktrees, [&](const registry::WorktreeRec& w) {
        return std::ranges::any_of(trees, [&](const Tree& t) { return t.worktree_id == w.id; });
      });
    }
    if (root) {
      // The whole project record that holds the hub folder's worktree goes, whereas the pass above
      // takes only single worktrees out of their projects.
      std::erase_if(reg->projects, [&](const registry::ProjectRec& p) {
        return std::ranges::any_of(p.worktrees,
                                   [&](const registry::WorktreeRec& w) { return w.id == root->worktree_id; });
      });
    }
    registry::save_kept(*reg, shared.paths.registry(), shared.registry_unsaved);
    registry_saved = !shared.registry_unsaved.pending();
  }
  if (root) {
    remove_inside(root->path, shared.paths.root / "councils" / run_id);
    removed.push_back(root->path.string());
  }
  std::optional<error::Error> run_unsaved;
  {
    auto engine = shared.councils.lock();
    // The member is looked up again because the lock was released meanwhile. The flag is set after
    // the deletions, so a removal cut short before this point leaves the member eligible for the
    // next one.
    if (Member* m = engine->member(run_id, index)) m->removed = true;
    engine->save_kept(run_id);
    if (const auto owed = engine->owed.find(run_id); owed != engine->owed.end()) run_unsaved = owed->second;
  }
  emit_run(shared, run_id);
  // The removal is already done here; an error replaces the list of folders, and the run's own
  // save error comes before the registry's.
  if (run_unsaved) return fail(std::move(*run_unsaved));
  if (!registry_saved) return fail(error::Error::io(std::string(kRegistryUnsaved)));
  return removed;
}

void sweep(state::RuntimeState& shared, std::optional<std::uint64_t> now_ms) {
  using namespace stop_impl;
  const std::uint64_t now = now_ms.value_or(registry::now_ms());
  // The choice is returned as a list of ids so the lock is free again before remove_member takes
  // it.
  const auto members = shared.councils.with([&](Engine& e) {
    e.save_owed();
    return to_clean(e, std::nullopt, now);
  });
  // Each removal holds whatever its saves do; the failed ones are saved again at the next tick.
  for (const auto& [run_id, index] : members) (void)remove_member(shared, run_id, index);
}

Result<std::vector<std::string>> cleanup(state::RuntimeState& shared,
                                         const std::optional<std::string>& run_id) {
  using namespace stop_impl;
  std::vector<std::pair<std::string, std::uint64_t>> members;
  {
    auto engine = shared.councils.lock();
    if (run_id) {
      const auto it = engine->runs.find(*run_id);
      if (it == engine->runs.end()) return fail(no_run(*run_id));
      if (it->second.status == RunStatus::running)
        return fail(error::Error::msg(fmt::format("Council run {} is still running.", *run_id)));
    }
    members = to_clean(*engine, run_id, std::nullopt);
  }
  std::vector<std::string> removed;
  std::optional<error::Error> unsaved;
  for (const auto& [id, index] : members) {
    auto paths = remove_member(shared, id, index);
    if (!paths) {
      // Only the first error is kept and the loop goes on, so one failed save does not hold back
      // the other members.
      if (!unsaved) unsaved = std::move(paths.error());
      continue;
    }
    removed.insert(removed.end(), paths->begin(), paths->end());
  }
  if (unsaved) return fail(std::move(*unsaved));
  return removed;
}

}  // namespace talvo::council
