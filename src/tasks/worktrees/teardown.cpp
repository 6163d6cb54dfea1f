#include "tasks/worktrees/teardown.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "agents/backends/backend.h"
#include "agents/transcript/transcript_cache.h"
#include "base/common/log.h"
#include "base/common/saturate.h"
#include "base/common/text.h"
#include "base/sync/locks.h"
#include "base/sync/run_indexed.h"
#include "base/system/fs.h"
#include "core/makings/makings.h"
#include "core/removals/removals.h"
#include "git/git.h"
#include "github/github.h"
#include "store/registry/task_hub_brief.h"
#include "tasks/records/ops.h"
#include "tasks/records/task_hub.h"
#include "tasks/records/tasks.h"
#include "wire/snapshot.h"

namespace talvo::tasks {
namespace teardown_impl {

namespace stdfs = std::filesystem;
using Kind = TeardownIntent::Kind;
using WorktreeSet = std::set<std::string, std::less<>>;

// Worktrees inspected at once before a teardown.
constexpr std::size_t kInspectWorkers = 6;

// One worktree to inspect and remove.
struct DiskTree {
  std::string name;  // the worktree's name, or the mount's alias in a hub
  stdfs::path repo;
  stdfs::path path;
  std::optional<std::string> base_branch;
};

// An agent whose conversation is read from its cache file once the locks are released.
struct CachedTranscript {
  std::size_t index;  // in the undo record's agents
  std::string agent_id;
  std::string session_id;
};

// What the locked look-ups found, for the steps that run without the locks.
struct Plan {
  std::string title;
  WorktreeSet worktrees;
  std::vector<std::string> worktree_order;  // the set in the order it was built
  std::optional<stdfs::path> hub_dir;
  std::vector<std::string> aliases;
  std::vector<std::string> active_runs;
  std::vector<std::string> busy_agents;
  std::optional<std::string> branch;
  std::vector<std::string> drop;
  std::vector<DiskTree> trees;
  std::vector<registry::TaskMountMemory> history;
  task_hub::UndoTaskArchive undo;
  std::vector<CachedTranscript> cached;
};

bool busy(const registry::AgentRec& agent, const agent::Supervisor& sup) {
  return agent.status == protocol::AgentStatus::running || agent.status == protocol::AgentStatus::needs ||
         sup.is_starting(agent.id) || sup.queue_len(agent.id) > 0;
}

// The worktrees of a task without hub: every non-main worktree of a project goes, and those on
// disk of a git project are removed from it.
void plan_single(const registry::Registry& reg, Plan& plan) {
  for (const auto& id : plan.worktree_order) {
    auto tree = reg.worktree(id);
    auto project = reg.project_for_worktree(id);
    if (!tree || !project || (*tree)->is_main) continue;
    plan.drop.push_back(id);
    plan.undo.single_worktree_name = (*tree)->name;
    if (!(*tree)->lost && (*project)->kind == protocol::ProjectKind::git && fs::exists((*tree)->path)) {
      plan.trees.push_back({(*tree)->name, (*project)->path, (*tree)->path, (*project)->base_branch});
    }
  }
}

// The mounts of a hub: each remembered for the undo record; the feature mounts' worktrees go, and
// those on disk of a git project are removed from it. Reference mounts stay as they are.
void plan_hub(const registry::Registry& reg, const registry::TaskHub& hub, Plan& plan) {
  plan.history = task_hub::snapshot_mount_history(reg, hub);
  for (std::size_t i = 0; i < hub.mounts.size(); ++i) {
    const registry::TaskMount& mount = hub.mounts[i];
    auto tree = reg.worktree(mount.worktree_id);
    auto project = reg.project(mount.project_id);
    task_hub::UndoMount undo_mount;
    undo_mount.alias = mount.alias;
    undo_mount.project_id = mount.project_id;
    if (i < plan.history.size()) undo_mount.branch = plan.history[i].branch;
    undo_mount.created_by_task = mount.created_by_task;
    undo_mount.worktree_name = tree ? (*tree)->name : mount.alias;
    plan.undo.mounts.push_back(std::move(undo_mount));
    if (!mount.created_by_task) continue;
    plan.drop.push_back(mount.worktree_id);
    if (tree && project && !(*tree)->is_main && !(*tree)->lost &&
        (*project)->kind == protocol::ProjectKind::git && fs::exists((*tree)->path)) {
      plan.trees.push_back({mount.alias, (*project)->path, (*tree)->path, (*project)->base_branch});
    }
  }
}

// The agents of the task's worktrees as the undo record keeps them, their conversations from the
// live table when it has them (else read from the cache files later).
void plan_agents(const registry::Registry& reg, const registry::TaskRec& task,
                 const agent::LiveTranscripts& live, Plan& plan) {
  for (const auto& rec : reg.agents) {
    if (!plan.worktrees.contains(rec.worktree_id)) continue;
    task_hub::UndoAgent agent;
    agent.backend = rec.backend;
    agent.session_id = rec.grok_session_id;
    agent.session_cwd = rec.session_cwd;
    agent.title_override = rec.title_override;
    agent.summary = rec.summary;
    agent.is_lead = task.lead_agent_id == rec.id;
    agent.auto_allow = rec.auto_allow;
    agent.skip_permissions = rec.skip_permissions;
    agent.config = rec.config;
    if (task.hub) {
      const auto& mounts = task.hub->mounts;
      const auto mount = std::ranges::find(mounts, rec.worktree_id, &registry::TaskMount::worktree_id);
      if (mount != mounts.end()) agent.mount_alias = mount->alias;
    }
    if (auto blocks = agent::blocks_of(live, rec.id)) {
      agent.transcript = *blocks;
    } else if (rec.grok_session_id) {
      plan.cached.push_back({plan.undo.agents.size(), rec.id, *rec.grok_session_id});
    }
    plan.undo.agents.push_back(std::move(agent));
  }
}

// Steps that need the registry, the supervisor and the live transcripts: the task, its worktrees,
// runs and busy agents, what goes and the undo record.
Result<Plan> make_plan(state::RuntimeState& shared, std::string_view task_id, const TeardownIntent& intent,
                       const std::vector<flow::Engine::LiveRun>& runs) {
  auto [reg, sup, live] = sync::lock_in_order(shared.registry, shared.supervisor, shared.live_transcripts);
  auto found = reg->task(task_id);
  if (!found) return fail(std::move(found.error()));
  const registry::TaskRec& task = **found;
  if (intent.kind == Kind::shelve && task.closed()) {
    return fail(error::Error::msg("This task is closed. Archive it to free the workspace."));
  }
  Plan plan;
  plan.title = title(task);
  plan.worktree_order = task_worktree_set(*reg, task);
  plan.worktrees.insert(plan.worktree_order.begin(), plan.worktree_order.end());
  if (task.hub) {
    plan.hub_dir = task.hub->root_dir;
    for (const auto& mount : task.hub->mounts) plan.aliases.push_back(mount.alias);
  }
  plan.active_runs = task_active_runs(runs, task.id, plan.worktrees, plan.hub_dir);
  for (const auto& rec : reg->agents) {
    if (plan.worktrees.contains(rec.worktree_id) && busy(rec, *sup)) {
      plan.busy_agents.push_back(rec.display_label(backend::display_name));
    }
  }
  plan.branch = task.branch;
  if (task.hub) {
    plan_hub(*reg, *task.hub, plan);
  } else {
    plan_single(*reg, plan);
  }

  task_hub::UndoTaskArchive& undo = plan.undo;
  undo.task_id = task.id;
  undo.title = task.title;
  undo.prev_stage = task.stage;
  undo.prev_done_ts = task.done_ts;
  undo.prev_canceled_ts = task.canceled_ts;
  undo.prev_last_update = task.last_update;
  if (task.hub) {
    undo.hub_slug = task.hub->slug;
    undo.hub_root_worktree_id = task.hub->root_worktree_id;
  } else {
    undo.single_project_id = task.project_id;
  }
  plan_agents(*reg, task, *live, plan);
  return plan;
}

// What the locks left for later: the branch the single worktree is on (a detached head names
// none and keeps the task's branch), the brief, and the conversations kept only in cache files.
// Runs git and reads files; no lock held.
void complete_plan(state::RuntimeState& shared, Plan& plan) {
  if (!plan.hub_dir) {
    for (const auto& tree : plan.trees) {
      auto branch = git::current_branch(tree.path);
      if (branch && *branch != "HEAD") plan.branch = std::move(*branch);
    }
    plan.undo.single_branch = plan.branch;
  } else {
    // The undo keeps the brief when it reads: one refused (not a regular file, too large) is
    // treated as missing.
    if (auto brief = fs::read_outside(*plan.hub_dir / "BRIEF.md", task_hub::kHubFileCap))
      plan.undo.brief_text = std::move(*brief);
  }
  for (const auto& cached : plan.cached) {
    auto file = shared.paths.agent_transcript(cached.agent_id);
    if (!file) continue;
    if (auto blocks = transcript::load_cached(*file, cached.session_id)) {
      plan.undo.agents[cached.index].transcript = std::move(*blocks);
    }
  }
}

// Refuses while a worktree holds unsaved work, or a hub still has busy agents or live runs.
Result<void> refuse_unsaved(const Plan& plan) {
  // The worktrees are only read here, each by its own git runs: they are inspected at once.
  std::vector<Result<git::DirtyCounts>> inspected(plan.trees.size());
  par::run_indexed(plan.trees.size(), kInspectWorkers, "teardown", [&](std::size_t i) {
    inspected[i] = git::unsaved_work(plan.trees[i].path, plan.trees[i].base_branch);
  });
  std::vector<std::string> dirty;
  git::DirtyCounts sum;
  for (std::size_t i = 0; i < plan.trees.size(); ++i) {
    auto& counts = inspected[i];
    if (!counts) return fail(std::move(counts.error()));
    if (counts->uncommitted == 0 && counts->untracked == 0 && counts->unreferenced == 0) continue;
    dirty.push_back(fmt::format("{} ({} uncommitted, {} untracked, {} unmerged commits)", plan.trees[i].name,
                                counts->uncommitted, counts->untracked, counts->unreferenced));
    sum.uncommitted = sat::add(sum.uncommitted, counts->uncommitted);
    sum.untracked = sat::add(sum.untracked, counts->untracked);
    sum.unreferenced = sat::add(sum.unreferenced, counts->unreferenced);
  }
  std::vector<std::string> parts;
  if (!dirty.empty()) parts.push_back(fmt::format("dirty worktrees: {}", fmt::join(dirty, ", ")));
  if (plan.hub_dir && !plan.busy_agents.empty()) {
    parts.push_back(fmt::format("running agents: {}", fmt::join(plan.busy_agents, ", ")));
  }
  if (plan.hub_dir && !plan.active_runs.empty()) {
    parts.push_back(fmt::format("active plan runs: {}", fmt::join(plan.active_runs, ", ")));
  }
  if (parts.empty()) return {};
  return fail(error::Error::dirty(sum.uncommitted, sum.untracked, sum.unreferenced,
                                  fmt::format("Won't archive task \"{}\" until you deal with it: {}.",
                                              plan.title, fmt::join(parts, "; "))));
}

// The task's new stage and times for the intent.
void apply_intent(registry::TaskRec& task, const TeardownIntent& intent, std::uint64_t now,
                  TeardownResult& out) {
  switch (intent.kind) {
    case Kind::shelve:
      if (task.closed()) {
        if (!task.archived_ts) task.archived_ts = now;
      } else if (task.stage != registry::Stage::on_hold) {
        task.stage = registry::Stage::on_hold;
        task.stage_ts = std::max(task.stage_ts, now);
      }
      return;
    case Kind::complete:
    case Kind::cancel: {
      const bool cancel = intent.kind == Kind::cancel;
      const auto closed = task.mark_closed(cancel ? registry::Stage::canceled : registry::Stage::done, now);
      task.archived_ts = now;
      out.closed_now = closed.newly;
      out.closed_ts = closed.at;
      if (cancel) out.reason_changed = apply_cancel_reason(task, closed.newly, now, intent.by, intent.reason);
      return;
    }
  }
}

// Removals of one task take turns. A slot lives while a removal of its task holds or awaits it;
// `finished` counts the removals that tore the task down or deleted it while it lived, and
// `deleted` keeps the title of the task a delete took. `dropped` lists the worktrees whose
// records a removal dropped while the slot lived, and `dropped_at` the value of `finished` before
// the last such removal ended; `closed` the names of the worktrees a close took away.
struct TurnSlot {
  bool busy = false;
  std::size_t waiting = 0;
  std::size_t lent = 0;     // holders that let the turn go around git and take it again
  std::uint64_t taken = 0;  // how many times the turn was taken
  std::uint64_t finished = 0;
  std::optional<std::string> deleted;
  std::vector<std::string> dropped;
  std::uint64_t dropped_at = 0;
  std::map<std::string, std::string, std::less<>> closed;
};

struct Turns {
  sync::Mutex<sync::Unordered<"the tasks' turns">> mu;
  sync::CondVar cv;
  std::map<std::string, TurnSlot, std::less<>> slots;
};

Turns& turns() {
  // Never destroyed: a request worker may still hold a turn while the process exits.
  static auto& all = *new Turns();
  return all;
}

// The answer of a teardown that another one overtook: what that one did to the task.
error::Error overtaken_error(state::RuntimeState& shared, std::string_view task_id) {
  auto reg = shared.registry.lock();
  auto task = reg->task(task_id);
  if (!task) return std::move(task.error());
  const registry::Stage stage = (*task)->stage;
  std::string what = stage == registry::Stage::done       ? "completed"
                     : stage == registry::Stage::canceled ? "canceled"
                                                          : "shelved";
  if ((*task)->archived_ts) what += " and archived";
  return error::Error::msg(
      fmt::format("Task \"{}\" was {} by another request; nothing changed.", title(**task), what));
}

}  // namespace teardown_impl

TaskTurn::TaskTurn(std::string_view task_id) : id_(task_id) {
  {
    teardown_impl::Turns& t = teardown_impl::turns();
    std::lock_guard lock(t.mu);
    slot_ = &t.slots[id_];
    seen_ = slot_->finished;
    ++slot_->waiting;
  }
  take();
}

TaskTurn::TaskTurn(AfterDropOf dropped) {
  teardown_impl::Turns& t = teardown_impl::turns();
  std::lock_guard lock(t.mu);
  for (auto& [task_id, slot] : t.slots) {
    if (std::ranges::find(slot.dropped, dropped.worktree_id) == slot.dropped.end()) continue;
    slot_ = &slot;
    id_ = task_id;
    seen_ = slot.dropped_at;
    ++slot.waiting;
    return;
  }
}

void TaskTurn::take() {
  if (slot_ == nullptr || held_) return;
  teardown_impl::Turns& t = teardown_impl::turns();
  std::unique_lock lock(t.mu);
  t.cv.wait(lock, [&] { return !slot_->busy; });
  --slot_->waiting;
  slot_->busy = true;
  ++slot_->taken;
  held_ = true;
  overtaken_ = slot_->finished != seen_;
  if (overtaken_) deleted_by_another_ = slot_->deleted;
  remark();
}

void TaskTurn::remark() {
  if (held_ && !lent_ && across_ == 0) {
    mark_.mark();
  } else {
    mark_.unmark();
  }
}

void TaskTurn::lend_turn() {
  if (!held_) return;
  lent_ = true;
  remark();
  teardown_impl::Turns& t = teardown_impl::turns();
  {
    std::lock_guard lock(t.mu);
    slot_->busy = false;
    ++slot_->lent;
    seen_ = slot_->finished;
    taken_at_lend_ = slot_->taken;
  }
  t.cv.notify_all();
}

void TaskTurn::retake_turn() {
  if (!held_) return;
  teardown_impl::Turns& t = teardown_impl::turns();
  std::unique_lock lock(t.mu);
  t.cv.wait(lock, [&] { return !slot_->busy; });
  --slot_->lent;
  slot_->busy = true;
  intervened_ = intervened_ || slot_->taken != taken_at_lend_;
  ++slot_->taken;
  if (slot_->finished != seen_) {
    overtaken_ = true;
    if (slot_->deleted) deleted_by_another_ = slot_->deleted;
  }
  lent_ = false;
  remark();
}

TaskTurn::Lent::Lent(TaskTurn& turn) : turn_(turn) { turn_.lend_turn(); }
TaskTurn::Lent::~Lent() { turn_.retake_turn(); }

TaskTurn::Across::Across(TaskTurn& turn, std::string_view /*why*/) : turn_(turn) {
  ++turn_.across_;
  turn_.remark();
}
TaskTurn::Across::~Across() {
  --turn_.across_;
  turn_.remark();
}

void TaskTurn::dropping(const std::vector<std::string>& worktree_ids) {
  teardown_impl::Turns& t = teardown_impl::turns();
  std::lock_guard lock(t.mu);
  slot_->dropped.insert(slot_->dropped.end(), worktree_ids.begin(), worktree_ids.end());
  slot_->dropped_at = slot_->finished;
}

void TaskTurn::closed(std::string_view worktree_id, std::string name) {
  teardown_impl::Turns& t = teardown_impl::turns();
  std::lock_guard lock(t.mu);
  slot_->closed.insert_or_assign(std::string(worktree_id), std::move(name));
}

std::optional<error::Error> TaskTurn::closed_answer(std::string_view worktree_id) const {
  if (!held_) return std::nullopt;
  teardown_impl::Turns& t = teardown_impl::turns();
  std::lock_guard lock(t.mu);
  const auto found = slot_->closed.find(worktree_id);
  if (found == slot_->closed.end()) return std::nullopt;
  return error::Error::msg(
      fmt::format("Worktree \"{}\" was closed by another request; nothing changed.", found->second));
}

TaskTurn::~TaskTurn() {
  if (slot_ == nullptr) return;
  teardown_impl::Turns& t = teardown_impl::turns();
  {
    std::lock_guard lock(t.mu);
    if (held_) {
      slot_->busy = false;
      if (done_) ++slot_->finished;
      if (deleted_) slot_->deleted = std::move(deleted_);
    } else {
      --slot_->waiting;
    }
    if (slot_->waiting == 0 && slot_->lent == 0 && !slot_->busy) t.slots.erase(t.slots.find(id_));
  }
  mark_.unmark();
  t.cv.notify_all();
}

std::optional<error::Error> TaskTurn::overtaken_answer(state::RuntimeState& shared,
                                                       std::string_view task_id) const {
  if (deleted_by_another_) {
    return error::Error::msg(
        fmt::format("Task \"{}\" was deleted by another request; nothing changed.", *deleted_by_another_));
  }
  if (overtaken_) return teardown_impl::overtaken_error(shared, task_id);
  return std::nullopt;
}

std::optional<error::Error> TaskTurn::intervened_answer(state::RuntimeState& shared,
                                                        std::string_view task_id) const {
  if (!intervened_) return std::nullopt;
  if (auto answer = overtaken_answer(shared, task_id)) return answer;
  auto reg = shared.registry.lock();
  auto task = reg->task(task_id);
  if (!task) return std::move(task.error());
  return error::Error::msg(fmt::format(
      "Task \"{}\" was changed by another request while this one ran git; nothing changed.", title(**task)));
}

std::size_t teardowns_waiting(std::string_view task_id) {
  teardown_impl::Turns& t = teardown_impl::turns();
  std::lock_guard lock(t.mu);
  const auto found = t.slots.find(task_id);
  return found == t.slots.end() ? 0 : found->second.waiting;
}

std::vector<std::string> task_worktree_set(const registry::Registry& reg, const registry::TaskRec& task) {
  std::vector<std::string> out = task.owned_worktree_ids();
  for (const auto& project : reg.projects) {
    for (const auto& tree : project.worktrees) {
      if (tree.is_main || tree.task != task.id) continue;
      if (std::ranges::find(out, tree.id) == out.end()) out.push_back(tree.id);
    }
  }
  return out;
}

std::vector<flow::Engine::LiveRun> live_runs(state::RuntimeState& shared) {
  return shared.flows.view()->live_runs();
}

std::vector<std::string> task_active_runs(const std::vector<flow::Engine::LiveRun>& runs,
                                          std::string_view task_id,
                                          const std::set<std::string, std::less<>>& worktrees,
                                          const std::optional<std::filesystem::path>& hub_dir) {
  const auto in_set = [&](const std::string& id) { return worktrees.contains(id); };
  const auto under_hub = [&](const std::optional<std::filesystem::path>& dir) {
    if (!hub_dir || !dir) return false;
    // Component by component; the empty last component of a folder written with a trailing "/"
    // asks for nothing more.
    auto hub_at = hub_dir->begin();
    for (auto dir_at = dir->begin(); hub_at != hub_dir->end() && dir_at != dir->end(); ++hub_at, ++dir_at) {
      if (*hub_at != *dir_at) break;
    }
    while (hub_at != hub_dir->end() && hub_at->empty()) ++hub_at;
    return hub_at == hub_dir->end();
  };
  std::vector<std::string> out;
  for (const auto& run : runs) {
    if ((run.task_id && *run.task_id == task_id) || (run.worktree_id && in_set(*run.worktree_id)) ||
        std::ranges::any_of(run.chain_worktree_ids, in_set) ||
        std::ranges::any_of(run.execution_worktree_ids, in_set) || under_hub(run.workdir)) {
      out.push_back(run.id);
    }
  }
  return out;
}

namespace {

std::vector<removals::Tree> removal_trees(const std::vector<DeleteEntry>& entries) {
  std::vector<removals::Tree> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back({e.repo, e.path, e.base_branch});
  return out;
}

}  // namespace

Result<void> check_disk_trees(const std::vector<DeleteEntry>& entries) {
  return removals::check_trees(removal_trees(entries));
}

namespace {

// What becomes of a torn-down hub's folder: it goes (`folder`), it stays where it
// is (made under an earlier tasks hub root and not plainly the hub's own: logged why), or it is
// not there.
struct HubFate {
  enum class Kind : std::uint8_t { gone, stays, goes };
  Kind kind = Kind::gone;
  std::filesystem::path folder;
};

HubFate hub_fate(state::RuntimeState& shared, const HubFolder& hub) {
  namespace stdfs = std::filesystem;
  std::error_code ec;
  const auto status = stdfs::symlink_status(hub.dir, ec);
  if (ec || !stdfs::is_directory(status)) return {};
  const stdfs::path name = hub.dir.filename();
  if (name.empty() || name == "." || name == "..") return {};
  const stdfs::path root = stdfs::weakly_canonical(git::expand_tilde(tasks_hub_root(shared)), ec);
  if (ec) return {HubFate::Kind::stays, {}};
  const stdfs::path parent = stdfs::weakly_canonical(hub.dir.parent_path(), ec);
  if (ec) return {HubFate::Kind::stays, {}};
  if (parent != root) {
    // A hub made under an earlier tasks hub root: removed only when it is plainly the hub's own.
    std::optional<std::string> why;
    if (hub.slug.empty() || name != hub.slug) {
      why = fmt::format("its name is not the task's slug \"{}\"", hub.slug);
    } else {
      why = makings::stray_in_hub_folder(parent / name, hub.aliases);
    }
    if (why) {
      log::write_stderr(fmt::format("hub folder {} outside the tasks hub root {} left in place: {}\n",
                                    hub.dir.string(), root.string(), *why));
      return {HubFate::Kind::stays, {}};
    }
  }
  // As the registry names it, which is how the removals record keeps where it was.
  return {HubFate::Kind::goes, hub.dir};
}

// Takes the mounts' links out of a hub folder that stays.
void unlink_aliases(const HubFolder& hub) {
  for (const auto& alias : hub.aliases) {
    // Recorded aliases were checked when mounted; one that is not a plain name touches nothing.
    if (auto valid = task_hub::validate_alias(alias); valid && *valid == alias) {
      task_hub::remove_symlink(hub.dir / alias);
    }
  }
}

}  // namespace

Result<void> remove_disk_trees(state::RuntimeState& shared, const std::vector<DeleteEntry>& entries,
                               bool force, const Serving& serves, const removals::AfterMove& records,
                               const std::optional<HubFolder>& hub) {
  std::vector<removals::Tree> trees = removal_trees(entries);
  const HubFate fate = hub ? hub_fate(shared, *hub) : HubFate{};
  // The hub folder goes aside with the worktrees, recorded as serving the same request before the
  // records change: a stop after their save leaves it to the next start's removals, never to no one.
  if (fate.kind == HubFate::Kind::goes) trees.push_back({{}, fate.folder, std::nullopt});
  Result<void> removed = trees.empty() ? records()
                                       : removals::remove_trees(shared.remover, trees, force,
                                                                removals::Records{serves.to_json(), records});
  if (removed && fate.kind == HubFate::Kind::stays) unlink_aliases(*hub);
  return removed;
}

Result<void> finish_cut_removals(state::RuntimeState& shared, Host& host) {
  const std::vector<removals::Entry> cut = shared.remover.cut_short();
  if (cut.empty()) return {};
  auto reg = shared.registry.lock();
  std::vector<std::string> ids;
  for (const auto& project : reg->projects) {
    for (const auto& tree : project.worktrees) {
      if (tree.is_main) continue;
      const auto hidden = std::ranges::find_if(
          cut, [&](const removals::Entry& e) { return e.from && git::same_path(*e.from, tree.path); });
      if (hidden == cut.end()) continue;
      log::write_stderr(
          fmt::format("removals: the removal of worktree {} ({}) was cut short by a stop; its "
                      "folder is at {} and goes now, and so do its records\n",
                      tree.name, tree.path.string(), hidden->folder.string()));
      ids.push_back(tree.id);
    }
  }
  if (ids.empty()) return {};
  registry::Change change(*reg);
  std::vector<task_hub::AffectedMount> unlinked;
  for (const auto& id : ids) {
    auto affected = task_hub::affected_hubs_for_worktree(*reg, id);
    unlinked.insert(unlinked.end(), affected.begin(), affected.end());
  }
  DroppedAgents agents(*reg, ids);
  for (const auto& id : ids) reg->drop_worktree(id);
  if (auto saved = change.commit(shared.paths.registry()); !saved) return saved;
  agents.forget(host);
  task_hub::cleanup_unlinked_mounts(*reg, unlinked);
  return {};
}

void stop_agents(state::RuntimeState& shared, Host& host, const std::vector<std::string>& worktree_ids) {
  if (worktree_ids.empty()) return;
  std::vector<registry::AgentRec> stopped;
  {
    auto reg = shared.registry.lock();
    for (const auto& id : worktree_ids) {
      auto agents = host.stop_worktree_agents(*reg, id);
      stopped.insert(stopped.end(), agents.begin(), agents.end());
    }
  }
  for (const auto& agent : stopped) (void)registry::persist_handle(shared.paths, agent);
}

void keep_stopped_agents(state::RuntimeState& shared) {
  auto reg = shared.registry.lock();
  registry::save_kept(*reg, shared.paths.registry(), shared.registry_unsaved);
}

DroppedAgents::DroppedAgents(registry::Registry& reg, std::vector<std::string> worktree_ids)
    : worktree_ids_(std::move(worktree_ids)) {
  const auto dropped = [&](const registry::AgentRec& a) {
    return std::ranges::find(worktree_ids_, a.worktree_id) != worktree_ids_.end();
  };
  for (const auto& a : reg.agents) {
    if (dropped(a)) gone_.agents.push_back(a);
  }
  std::erase_if(reg.agents, dropped);
}

void DroppedAgents::forget(Host& host) {
  for (const auto& id : worktree_ids_) host.kill_worktree_agents(gone_, id);
}

void remove_hub_folder(state::RuntimeState& shared, const std::filesystem::path& hub_dir,
                       const std::vector<std::string>& aliases, std::string_view slug) {
  const HubFolder hub{hub_dir, aliases, std::string(slug)};
  const HubFate fate = hub_fate(shared, hub);
  unlink_aliases(hub);
  if (fate.kind != HubFate::Kind::goes) return;
  std::error_code ec;
  std::filesystem::remove_all(fate.folder, ec);
}

bool apply_cancel_reason(registry::TaskRec& task, bool canceled_now, std::uint64_t now, std::string_view by,
                         const std::optional<std::string>& reason) {
  if (!reason) return false;
  std::string text = fmt::format("Canceled: {}", *reason);
  if (!canceled_now && task.last_update && task.last_update->kind == "decision" &&
      task.last_update->text == text && task.last_update->by == by) {
    return false;
  }
  task.last_update = registry::TaskUpdateSummary{now, "decision", std::move(text), std::string(by)};
  return !canceled_now;
}

namespace teardown_impl {

// What the teardown serves, as the removals record keeps it beside each folder it hides.
Serving serving_of(const TeardownIntent& intent, std::string_view task_id, bool force) {
  Serving out;
  switch (intent.kind) {
    case TeardownIntent::Kind::complete: out.request = Serving::Request::complete; break;
    case TeardownIntent::Kind::cancel: out.request = Serving::Request::cancel; break;
    case TeardownIntent::Kind::shelve: out.request = Serving::Request::shelve; break;
  }
  out.task_id = std::string(task_id);
  out.by = intent.by;
  out.reason = intent.reason;
  out.force = force;
  return out;
}

// The teardown; `cut`, when given, is the record of the same request that a stop cut short, whose
// branch and mount history stand for what the hidden folders no longer tell.
Result<TeardownResult> tear_down(state::RuntimeState& shared, Host& host, std::string_view task_id,
                                 const TeardownIntent& intent, bool force, const Serving* cut) {
  TaskTurn turn(task_id);
  if (auto answer = turn.overtaken_answer(shared, task_id)) return fail(std::move(*answer));
  const auto runs = live_runs(shared);
  auto planned = make_plan(shared, task_id, intent, runs);
  if (!planned) return fail(std::move(planned.error()));
  Plan& plan = *planned;
  const TaskTurn::Across across(turn, kHooklessGit);
  complete_plan(shared, plan);
  if (cut) {
    if (plan.hub_dir) {
      plan.history = cut->history;
      for (std::size_t i = 0; i < plan.undo.mounts.size() && i < plan.history.size(); ++i)
        plan.undo.mounts[i].branch = plan.history[i].branch;
    } else {
      plan.branch = cut->branch ? cut->branch : plan.branch;
      plan.undo.single_branch = plan.branch;
    }
  }
  Serving serves = serving_of(intent, task_id, force);
  serves.branch = plan.hub_dir ? std::nullopt : plan.branch;
  serves.history = plan.history;

  std::vector<DeleteEntry> entries;
  for (const auto& tree : plan.trees) entries.push_back({tree.repo, tree.path, tree.base_branch});
  if (auto removable = check_disk_trees(entries); !removable) return fail(std::move(removable.error()));
  if (!force) {
    if (auto clean = refuse_unsaved(plan); !clean) return fail(std::move(clean.error()));
  }

  // The agents' processes stop before their folders move; their records, files and conversations
  // go only once every removal succeeded and the change is saved, so a failure leaves them asleep
  // and resumable. The records change while the folders are aside, before git forgets them: a save
  // that fails puts the folders back and takes the change back.
  stop_agents(shared, host, plan.worktree_order);
  TeardownResult out;
  const auto records = [&]() -> Result<void> {
    auto reg = shared.registry.lock();
    registry::Change change(*reg);
    DroppedAgents agents(*reg, plan.worktree_order);
    std::vector<task_hub::AffectedMount> unlinked;
    for (const auto& id : plan.drop) {
      auto affected = task_hub::affected_hubs_for_worktree(*reg, id);
      // This task's own hub folder goes whole below: no brief of it is rewritten on the way.
      if (plan.hub_dir) std::erase_if(affected, [&](const auto& mount) { return mount.task_id == task_id; });
      reg->drop_worktree(id);
      unlinked.insert(unlinked.end(), affected.begin(), affected.end());
    }
    const std::uint64_t now = registry::now_ms();
    auto found = reg->task_mut(task_id);
    if (!found) {
      change.take_back();
      return fail(std::move(found.error()));
    }
    registry::TaskRec& task = **found;
    if (plan.hub_dir) {
      if (!plan.history.empty()) task.mount_history = plan.history;
      task.hub.reset();
    } else if (plan.branch) {
      task.branch = plan.branch;
    }
    task.worktree_id.reset();
    task.lead_agent_id.reset();
    apply_intent(task, intent, now, out);
    if (auto saved = change.commit(shared.paths.registry()); !saved) return fail(std::move(saved.error()));
    turn.dropping(plan.drop);
    agents.forget(host);
    task_hub::cleanup_unlinked_mounts(*reg, unlinked);
    turn.tore_down();
    out.task_view = registry::build_task_view(*reg, task);
    out.snapshot = registry::snapshot_bare(*reg);
    out.project_id = task.project_id;
    return {};
  };
  std::optional<HubFolder> hub;
  if (plan.hub_dir) hub = HubFolder{*plan.hub_dir, plan.aliases, plan.undo.hub_slug.value_or("")};
  if (auto removed = remove_disk_trees(shared, entries, force, serves, records, hub); !removed) {
    keep_stopped_agents(shared);
    return fail(std::move(removed.error()));
  }

  for (const auto& run_id : plan.active_runs) host.doom(run_id);
  const bool keeps_undo =
      intent.kind != Kind::shelve && !force && (plan.hub_dir.has_value() || !plan.drop.empty());
  if (keeps_undo) {
    shared.undo_archives.lock()->store(plan.undo);
    out.undo = std::move(plan.undo);
  }
  out.removed_worktree = plan.hub_dir.has_value() || !plan.drop.empty();
  return out;
}

}  // namespace teardown_impl

Result<TeardownResult> teardown_task_sandbox(state::RuntimeState& shared, Host& host,
                                             std::string_view task_id, const TeardownIntent& intent,
                                             bool force) {
  return teardown_impl::tear_down(shared, host, task_id, intent, force, nullptr);
}

Result<TeardownResult> finish_cut_teardown(state::RuntimeState& shared, Host& host, const Serving& cut) {
  return teardown_impl::tear_down(shared, host, cut.task_id, intent_of(cut), cut.force, &cut);
}

TeardownIntent intent_of(const Serving& serving) {
  if (serving.request == Serving::Request::cancel) return TeardownIntent::cancel(serving.by, serving.reason);
  if (serving.request == Serving::Request::shelve) return TeardownIntent::shelve();
  return TeardownIntent::complete();
}

// ---- deleting and reopening a task

Result<void> check_delete_clean(const std::vector<DeleteEntry>& entries) {
  for (const auto& entry : entries) {
    auto counts = git::unsaved_work(entry.path, entry.base_branch);
    if (!counts) return fail(std::move(counts.error()));
    if (counts->uncommitted == 0 && counts->untracked == 0 && counts->unreferenced == 0) continue;
    return fail(error::Error::dirty(
        counts->uncommitted, counts->untracked, counts->unreferenced,
        fmt::format(
            "Won't delete worktree {} until you deal with it. {} uncommitted, {} untracked, {} commits "
            "not on any other ref.",
            entry.path.string(), counts->uncommitted, counts->untracked, counts->unreferenced)));
  }
  return {};
}

void drop_task_record(registry::Registry& reg, std::string_view task_id) {
  std::erase_if(reg.tasks, [&](const registry::TaskRec& task) { return task.id == task_id; });
}

Result<std::optional<Checkout>> registered_checkout(const registry::ProjectRec& project,
                                                    std::string_view local) {
  namespace stdfs = std::filesystem;
  auto listed = git::list_worktrees(project.path);
  if (!listed) return fail(std::move(listed.error()));
  const auto canonical = [](const stdfs::path& p) {
    std::error_code ec;
    auto real = stdfs::canonical(p, ec);
    return ec ? p : real;
  };
  const auto occupied = std::ranges::find_if(*listed, [&](const git::WorktreeInfo& info) {
    return info.branch && text::strip_prefix(*info.branch, "refs/heads/") == local;
  });
  if (occupied == listed->end()) return std::optional<Checkout>();
  const stdfs::path at = canonical(occupied->path);
  for (const auto& tree : project.worktrees) {
    if (tree.hidden || tree.is_main || canonical(tree.path) != at) continue;
    return std::optional<Checkout>(Checkout{tree.id, tree.path});
  }
  return std::optional<Checkout>();
}

Result<void> refuse_open_owner(const registry::Registry& reg, std::string_view worktree_id,
                               std::string_view task_id) {
  auto tree = reg.worktree(worktree_id);
  if (!tree || !(*tree)->task || *(*tree)->task == task_id) return {};
  auto owner = reg.task(*(*tree)->task);
  if (!owner || (*owner)->closed()) return {};
  return fail(error::Error::msg(
      fmt::format("That worktree belongs to the open task \"{}\".", tasks::title(**owner))));
}

Result<ReopenResult> restore_task_worktree(state::RuntimeState& shared, const ReopenRequest& request) {
  namespace stdfs = std::filesystem;
  const registry::ProjectRec& project = request.project;
  std::string branch = request.branch;
  std::string remote = "origin";
  if (request.pr_number) {
    auto pr = github::resolve_pr_branch(project.path, *request.pr_number);
    if (!pr) return fail(std::move(pr.error()));
    branch = std::move(pr->branch);
    remote = std::move(pr->remote);
  }
  const std::string local(text::strip_prefixes(branch, fmt::format("{}/", remote)));
  // The branch names a folder and reaches git: it is checked before either.
  if (auto ok = git::check_branch_name(project.path, branch); !ok) return fail(std::move(ok.error()));
  if (local != branch) {
    if (auto ok = git::check_branch_name(project.path, local); !ok) return fail(std::move(ok.error()));
  }
  ReopenResult out;
  out.branch = local;
  out.from_fork = remote != "origin";

  auto checkout = registered_checkout(project, local);
  if (!checkout) return fail(std::move(checkout.error()));
  if (*checkout) {
    out.existing_worktree_id = (*checkout)->worktree_id;
    out.path = (*checkout)->path;
    out.reused = true;
    return out;
  }

  const stdfs::path dest =
      shared.worktree_dest(project, worktree_group_name(project), git::branch_dir_name(branch));
  auto reclaimed = git::reclaim_branch(project.path, local, dest);
  if (!reclaimed) return fail(std::move(reclaimed.error()));
  if (*reclaimed) {
    out.path = **reclaimed;
    out.reused = true;
    return out;
  }
  auto added =
      makings::make(makings::Want::on_branch(project.path, dest, branch, project.base_branch, remote));
  if (!added) return fail(std::move(added.error()));
  out.path = std::move(added->folder);
  out.new_branch = std::move(added->new_branch);
  return out;
}

}  // namespace talvo::tasks
