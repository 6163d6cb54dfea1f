/*
 * Keeps a view of the run table up to date by taking again only the runs that changed. `build`
 * passes each changed id to `take`, which replaces the builder's copy of the run and its keys in
 * the indexes and notes the definitions, worktrees and tasks touched; `refresh` then makes again
 * the lists of those alone. The indexes are ordered and hold more than the lists show, so a run
 * that drops out of a list is replaced by the next key without a scan of the table. Readers get an
 * immutable copy and use the `View` methods on it.
 */
#include "core/flows/flow_view.h"

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/system/fs.h"
#include "core/flows/flow_context.h"

namespace talvo::flow {

namespace {

// The runs of the view filed under `keys`, the first `most` of them, in that order.
template <class Keys>
std::vector<const Run*> view_runs_of(const View& view, const Keys& keys, std::size_t most) {
  // The pointers are borrowed from `view` and hold only while it keeps those runs. A key whose run
  // is missing is skipped and does not count towards `most`.
  std::vector<const Run*> out;
  for (const auto& key : keys) {
    if (out.size() == most) break;
    if (const auto* run = view.runs.get(key.id)) out.push_back(run->get());
  }
  return out;
}

[[noreturn]] void view_differs(std::string_view differs) {
  table_bypassed("the published view differs from the run table", differs);
}

// The replies the runs of the table keep, in bytes: what comparing them costs.
std::size_t view_reply_bytes(const Engine& engine) {
  std::size_t bytes = 0;
  for (const auto& [id, run] : engine.runs) {
    for (const auto& e : run.executions) bytes += e.last_text.size();
  }
  return bytes;
}

// The checked build's comparison of a view made run by run with the engine's whole views. The
// runs themselves are compared while their replies stay under `reply_budget` bytes (a reply of
// tens of MB compared at every publish would stall a sanitized build); what the view made of
// them always is.
void view_check_whole(const View& view, const Engine& engine, std::size_t reply_budget) {
  // With equal sizes, finding every run of the table in the view also proves that the view holds
  // no extra one. The later size checks serve the walks below them in the same way.
  if (view.runs.size() != engine.runs.size()) view_differs("the number of runs");
  const bool whole_runs = view_reply_bytes(engine) <= reply_budget;
  std::unordered_map<std::string_view, std::vector<const Run*>> by_flow;
  for (const auto& [id, run] : engine.runs) {
    const auto* held = view.runs.get(id);
    if (held == nullptr || (whole_runs && **held != run)) view_differs(fmt::format("run {}", id));
    by_flow[run.flow_id].push_back(&run);
  }
  if (view.recent.size() != by_flow.size()) view_differs("the definitions with runs");
  for (auto& [flow_id, runs] : by_flow) {
    const auto* held = view.recent.get(flow_id);
    if (held == nullptr || **held != recent_runs(std::move(runs)))
      view_differs(fmt::format("the newest runs of {}", flow_id));
  }
  const auto wt_runs = engine.all_wt_runs();
  if (view.wt_runs.size() != wt_runs.size()) view_differs("the worktrees with a run");
  for (const auto& [worktree_id, run] : wt_runs) {
    if (view.wt_run(worktree_id) != run) view_differs(fmt::format("the run of worktree {}", worktree_id));
  }
  const auto plan_runs = engine.all_task_plan_runs();
  if (view.plan_runs.size() != plan_runs.size()) view_differs("the tasks with plan runs");
  for (const auto& [task_id, runs] : plan_runs) {
    const auto held = view.task_plan_runs(task_id);
    if (held != runs) view_differs(fmt::format("the plan runs of task {}", task_id));
    // The view's text is joined from pieces kept per run, so it is compared with one made in a
    // single go; equal runs alone would not show a stale piece.
    if (held.text() != protocol::TaskPlanRuns(runs).text())
      view_differs(fmt::format("the text of the plan runs of task {}", task_id));
  }
  if (view.live_runs() != engine.live_runs()) view_differs("the live runs");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reading a view

Result<FlowDef> View::def(std::string_view id) const {
  // The binary search relies on `defs` being sorted by id. An id not found there is left to
  // `unlisted`, which gives the definition or the error.
  const auto listed = std::ranges::lower_bound(*defs, id, std::less<>{}, &FlowDef::id);
  if (listed != defs->end() && listed->id == id) return *listed;
  return unlisted->get(id);
}

std::vector<protocol::FlowSummary> View::summaries() const {
  // Lasting and empty, so the choice below binds to an existing list in both cases and copies
  // none.
  static const std::vector<RecentRun> none;
  std::vector<protocol::FlowSummary> out;
  out.reserve(defs->size());
  for (const auto& def : *defs) {
    const auto* held = recent.get(def.id);
    out.push_back(flow_summary(def, held != nullptr ? **held : none));
  }
  return out;
}

std::vector<Engine::LiveRun> View::live_runs() const {
  std::vector<Engine::LiveRun> out;
  out.reserve(live.size());
  for (const auto& [key, run] : live) out.push_back(*run);
  return out;
}

std::optional<protocol::WorktreeRun> View::wt_run(std::string_view worktree_id) const {
  const auto* held = wt_runs.get(worktree_id);
  if (held == nullptr) return std::nullopt;
  return **held;
}

protocol::TaskPlanRuns View::task_plan_runs(std::string_view task_id) const {
  const auto* held = plan_runs.get(task_id);
  if (held == nullptr) return {};
  return protocol::TaskPlanRuns(*held);
}

// The pointer returned shares ownership, so the run stays readable after the view itself is let
// go.
std::shared_ptr<const Run> View::run(std::string_view run_id) const {
  const auto* held = runs.get(run_id);
  return held != nullptr ? *held : nullptr;
}

std::optional<StartingView> View::starting_run(std::string_view run_id) const {
  const auto it = starting->find(run_id);
  if (it == starting->end()) return std::nullopt;
  return it->second;
}

RunSubject View::run_subject(std::string_view run_id) const {
  const auto held = run(run_id);
  if (!held) return {};
  return RunSubject{held->task_id, held->project_ids};
}

std::optional<std::filesystem::path> View::run_dir(std::string_view run_id) const {
  // The id becomes one folder name under `runs_dir`, so anything that is not a single plain
  // component gets no path. Whether such a run exists is not checked.
  if (!fs::is_plain_component(run_id)) return std::nullopt;
  return runs_dir / std::string(run_id);
}

std::optional<Json> View::context(std::string_view run_id, std::string_view scope,
                                  std::string_view node) const {
  const auto held = run(run_id);
  // There is a context only while the run is live and only for a node that has an execution in
  // that very scope.
  if (!held || !held->live()) return std::nullopt;
  const bool ran = std::ranges::any_of(
      held->executions, [&](const Execution& e) { return e.scope == scope && e.node == node; });
  if (!ran) return std::nullopt;
  return chain_context(*held, scope, node);
}

// ---------------------------------------------------------------------------------------------
// Making views

std::shared_ptr<const View> ViewBuilder::build(const Engine& engine, bool letting_go) {
  const RunTable::Changed fresh = engine.runs.take_fresh();
  const RunTable::Changed& changed = letting_go ? engine.runs.changed() : fresh;
  Touched touched;
  if (whole_ || changed.all) {
    // Nothing of the last view is kept: every run is taken again.
    last_ = View{};
    by_flow_.clear();
    by_worktree_.clear();
    by_task_.clear();
    plan_texts_.clear();
    // Needed on this branch too, which `changed.all` alone can lead to: an exception before the
    // view is made must leave the next build starting over.
    whole_ = true;
    for (const auto& [id, run] : engine.runs) take(engine, id, touched);
  } else {
    // A failure part way leaves the tables half made: the next view starts over.
    whole_ = true;
    for (const auto& id : changed.ids) take(engine, id, touched);
  }
  // Comes after every changed run was taken, since the lists read the runs through the indexes and
  // would otherwise mix old and new ones.
  refresh(touched);
  last_.defs = engine.store.shared_list();
  last_.unlisted = engine.store.shared_unlisted();
  last_.runs_dir = engine.paths.flows_dir() / "runs";
  std::map<std::string, StartingView, std::less<>> starting;
  for (const auto& [id, start] : engine.steps.starting)
    starting.emplace(id, StartingView{start.flow_id, start.task_id});
  // While the starts stay the same, successive views share one map.
  if (starting != *last_.starting)
    last_.starting =
        std::make_shared<const std::map<std::string, StartingView, std::less<>>>(std::move(starting));
  // A copy, so the next build can go on changing `last_` without touching what readers hold.
  auto view = std::make_shared<const View>(last_);
  whole_ = false;
#ifndef NDEBUG
  if (letting_go && engine.runs.size() <= kCheckedRuns) view_check_whole(*view, engine, kCheckedReplies);
#endif
  return view;
}

// Handles a new, a changed and a removed run alike: the old copy, if any, is taken out of the
// indexes and the present one, if any, is put in.
void ViewBuilder::take(const Engine& engine, const std::string& id, Touched& touched) {
  std::shared_ptr<const Run> before = last_.run(id);
  const auto found = engine.runs.find(id);
  std::shared_ptr<const Run> now =
      found != engine.runs.end() ? std::make_shared<const Run>(found->second) : nullptr;
  // The old copy must be used, because the keys come from its values. When a live run created at
  // 100 ends, its key (live, 100, id) has to go before (not live, 100, id) is added; looking with
  // the new values would leave the old key behind.
  if (before) unindex(id, *before, touched);
  // The kept piece was made from the old copy; `kept_plan_run` makes it again when the run is next
  // shown.
  plan_texts_.erase(id);
  if (now) {
    index(id, *now, touched);
    last_.runs.set(id, std::move(now));
  } else {
    last_.runs.erase(id);
  }
}

// Must file a run under the same keys that `unindex` takes out; a change to one needs the same
// change to the other.
void ViewBuilder::index(const std::string& id, const Run& run, Touched& touched) {
  by_flow_[run.flow_id].insert(RecentKey{run.created_ts, id});
  touched.flows.insert(run.flow_id);
  const LiveFirstKey key{run.live(), run.created_ts, id};
  // A plan run is filed under its task only, even when it has a worktree, so it is never chosen as
  // that worktree's run.
  if (run.def.task_id) {
    by_task_[*run.def.task_id].insert(key);
    touched.tasks.insert(*run.def.task_id);
  } else if (run.worktree_id) {
    by_worktree_[*run.worktree_id].insert(key);
    touched.worktrees.insert(*run.worktree_id);
  }
  if (run.live())
    last_.live.set(StartedKey{run.created_ts, id}, std::make_shared<const Engine::LiveRun>(live_view(run)));
}

void ViewBuilder::unindex(const std::string& id, const Run& run, Touched& touched) {
  // Takes the key out of the run's set, and the set once it is empty.
  const auto drop = [](auto& filed, const std::string& under, const auto& key) {
    // A set left empty is removed, since `refresh` reads a missing set as no runs and erases the
    // entry from the view.
    const auto set = filed.find(under);
    if (set == filed.end()) return;
    set->second.erase(key);
    if (set->second.empty()) filed.erase(set);
  };
  // Marks the old places as touched, as `index` marks the new ones. A run that moves from worktree
  // A to B thus has both made again.
  drop(by_flow_, run.flow_id, RecentKey{run.created_ts, id});
  touched.flows.insert(run.flow_id);
  const LiveFirstKey key{run.live(), run.created_ts, id};
  if (run.def.task_id) {
    drop(by_task_, *run.def.task_id, key);
    touched.tasks.insert(*run.def.task_id);
  } else if (run.worktree_id) {
    drop(by_worktree_, *run.worktree_id, key);
    touched.worktrees.insert(*run.worktree_id);
  }
  if (run.live()) last_.live.erase(StartedKey{run.created_ts, id});
}

void ViewBuilder::refresh(const Touched& touched) {
  for (const auto& flow_id : touched.flows) {
    const auto filed = by_flow_.find(flow_id);
    if (filed == by_flow_.end()) {
      last_.recent.erase(flow_id);
      continue;
    }
    // The index is already newest first, so of 50 runs only the first 20 are handed over.
    last_.recent.set(flow_id, std::make_shared<const std::vector<RecentRun>>(
                                  recent_runs(view_runs_of(last_, filed->second, kSummaryRuns))));
  }
  for (const auto& worktree_id : touched.worktrees) {
    const auto filed = by_worktree_.find(worktree_id);
    // Live runs sort first, so a live run created at 100 is chosen before a finished one created
    // at 200.
    const auto best =
        filed != by_worktree_.end() ? view_runs_of(last_, filed->second, 1) : std::vector<const Run*>{};
    // The view can be none even with a run chosen, when that run is over and has no repository.
    // The entry is then erased, and no older run is tried.
    auto shown = wt_view(best.empty() ? nullptr : best.front());
    if (shown) {
      last_.wt_runs.set(worktree_id, std::make_shared<const protocol::WorktreeRun>(std::move(*shown)));
    } else {
      last_.wt_runs.erase(worktree_id);
    }
  }
  for (const auto& task_id : touched.tasks) {
    const auto filed = by_task_.find(task_id);
    if (filed == by_task_.end()) {
      last_.plan_runs.erase(task_id);
      continue;
    }
    std::vector<std::shared_ptr<const protocol::KeptPlanRun>> shown;
    // Stops at the limit before asking for the next piece, so runs past it cost nothing to render.
    for (const auto& key : filed->second) {
      if (shown.size() == kPlanRunsShown) break;
      if (auto run = kept_plan_run(key.id)) shown.push_back(std::move(run));
    }
    last_.plan_runs.set(
        task_id, std::make_shared<const protocol::TaskPlanRuns::Shown>(protocol::TaskPlanRuns::join(shown)));
  }
}

std::shared_ptr<const protocol::KeptPlanRun> ViewBuilder::kept_plan_run(const std::string& id) {
  // `take` drops the piece of each run it takes, so one found here still matches the run. With 20
  // runs shown and one of them changed, one piece is made and 19 are reused.
  if (const auto kept = plan_texts_.find(id); kept != plan_texts_.end()) return kept->second;
  const auto* run = last_.runs.get(id);
  if (run == nullptr) return nullptr;
  auto made = std::make_shared<const protocol::KeptPlanRun>(plan_view(**run));
  plan_texts_.emplace(id, made);
  return made;
}

}  // namespace talvo::flow
