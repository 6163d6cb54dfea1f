// The engine's read-only views of its runs: the definition summaries of the agentflow list, the
// rows of one definition's run list, a worktree's run, a task's plan runs, the live runs and the
// subject of a run; each made of the pieces of flow_run_views.h.
#include "core/flows/flow_run_views.h"

#include <algorithm>
#include <system_error>
#include <unordered_map>

#include "core/flows/run_refs.h"

namespace talvo::flow {

namespace stdfs = std::filesystem;

namespace {

// The attention word of one execution in a worktree's view.
std::string_view run_views_exec_word(ExecStatus s) {
  // Blocked, stuck and pending executions all ask for attention. Canceled and superseded ones fall
  // to the default, so they count as "done" and never raise a run's word.
  switch (s) {
    case ExecStatus::queued:
    case ExecStatus::running: return "running";
    case ExecStatus::stuck:
    case ExecStatus::pending:
    case ExecStatus::blocked: return "needs";
    case ExecStatus::failed: return "error";
    default: return "done";
  }
}

// The run's attention word in a worktree's or a plan's view (`run_word`), and into `stuck` the
// first node that is stuck or waits for approval.
std::string run_views_pip(const Run& run, std::optional<std::string>& stuck) {
  // "done" is the starting point, so a run with no executions yet reads as "done".
  std::string_view pip = "done";
  for (const auto& e : run.executions) {
    pip = worse(pip, run_views_exec_word(e.status));
    // Keeps the first match in list order. A blocked execution makes the word "needs" but names no
    // node here, so the word can be "needs" while `stuck` stays empty.
    if (!stuck && (e.status == ExecStatus::stuck || e.status == ExecStatus::pending)) stuck = e.node;
  }
  // Tested after the loop rather than before it, so that `stuck` is filled in for a failed run
  // too.
  return run.status == RunStatus::failed ? "error" : std::string(pip);
}

protocol::RunSummary run_views_summary(const Run& run) {
  protocol::RunSummary s;
  s.id = run.id;
  s.status = std::string(name(run.status));
  s.pip = std::string(run_word(run));
  s.created_ts = run.created_ts;
  s.ended_ts = run.ended_ts;
  s.task_id = run.task_id;
  return s;
}

// Takes the error_code form so that an unreadable path gives false instead of throwing. Links are
// followed, so a link whose target is gone counts as missing.
bool run_views_folder_exists(const std::string& folder) {
  std::error_code ec;
  const auto status = stdfs::status(folder, ec);
  return !ec && stdfs::exists(status);
}

// The root chain's event, when the run has one.
const bus::BusEvent* run_views_root_event(const Run& run) {
  const auto root = std::ranges::find_if(run.scopes, [](const Scope& s) { return s.id == "root"; });
  // The result points into the run, so it holds only while the run's scopes are left unchanged.
  if (root == run.scopes.end() || !root->root_event) return nullptr;
  return &*root->root_event;
}

// The synthetic event a run records when it starts without an outside event.
bool run_views_own_start(const Run& run, const bus::BusEvent& event) {
  // The run id has to match as well: a "run.started" event that another run sent is an outside
  // event for this one.
  return event.source.kind == "flow" && event.topic == "run.started" && event.subject.run_id == run.id;
}

// A recorded trigger wins. Without one the root event has to tell: the run's own start event, or a
// user's "task.picked", does not say what set the run off and gives "unknown"; any other root
// event gives "event".
std::string_view run_views_trigger(const Run& run, const bus::BusEvent* root) {
  if (run.trigger) return name(*run.trigger);
  if (root == nullptr) return "unknown";
  if (run_views_own_start(run, *root) || (root->source.kind == "user" && root->topic == "task.picked"))
    return "unknown";
  return "event";
}

// A string member of an object, when there is one.
const std::string* run_views_text(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Looks in the work item, then the sources, then the free text, and takes the first reference.
std::optional<std::string> run_views_event_reference(const Json& data) {
  if (!data.is_object()) return std::nullopt;
  // A "work_item" key settles the answer by itself: when it yields no reference, the sources and
  // the text are not tried. The sources differ, as the search goes on to the text when none of
  // them yields one.
  if (const auto item = data.find("work_item"); item != data.end()) return event_reference(*item);
  if (const auto sources = data.find("sources"); sources != data.end() && sources->is_array()) {
    for (const auto& source : *sources) {
      if (auto found = event_reference(source)) return found;
    }
  }
  if (const std::string* text = run_views_text(data, "text")) return text_reference(*text);
  return std::nullopt;
}

// Unlike the reference search, a candidate that is missing, not a string, or turned down by
// `run_title` passes the search on to the next: the work item's title, then the data's own title,
// then its text.
std::optional<std::string> run_views_event_title(const Json& data) {
  if (!data.is_object()) return std::nullopt;
  const auto item = data.find("work_item");
  const std::string* sources[] = {item != data.end() ? run_views_text(*item, "title") : nullptr,
                                  run_views_text(data, "title"), run_views_text(data, "text")};
  for (const std::string* text : sources) {
    if (text == nullptr) continue;
    if (auto title = run_title(*text)) return title;
  }
  return std::nullopt;
}

// Takes the words `run_views_trigger` returns; "unknown" has no line of its own and ends as plain
// "Run".
std::string_view run_views_fallback_title(std::string_view trigger) {
  if (trigger == "manual") return "Manual run";
  if (trigger == "schedule") return "Scheduled run";
  if (trigger == "task") return "Task run";
  if (trigger == "event") return "Event run";
  if (trigger == "plan") return "Plan run";
  return "Run";
}

FlowRunRow run_views_row(const Run& run, const registry::TaskRec* task) {
  FlowRunRow row;
  row.summary = run_views_summary(run);
  const bus::BusEvent* root = run_views_root_event(run);
  // The run's own start event still serves for its data (reference and title), but its topic,
  // provider and summary are kept out of the row, since they would describe the run's start and
  // not something that happened outside.
  const bool outside = root != nullptr && !run_views_own_start(run, *root);
  row.trigger = std::string(run_views_trigger(run, root));
  if (outside) {
    row.topic = root->topic;
    row.provider = root->source.provider;
  }
  if (root != nullptr) row.reference = run_views_event_reference(root->data);
  // The task's links are a fallback for when the event gave no reference; the assignment inside
  // the condition ends the loop at the first link that yields one.
  if (!row.reference && task != nullptr) {
    for (const auto& link : task->sources) {
      if ((row.reference = run_reference(link.source, link.kind, link.id))) break;
    }
  }
  // Title sources run from the most specific to the least, each tried while there is still no
  // title. For example, a scheduled run with its own start event, no title or reference in that
  // event's data and no task has no topic either, so it ends as "Scheduled run".
  std::optional<std::string> title;
  if (root != nullptr) title = run_views_event_title(root->data);
  if (!title && outside) title = run_title(root->summary);
  if (!title && task != nullptr && task->title) title = run_title(*task->title);
  // Copied, not moved: the row keeps its reference beside a title that repeats it.
  if (!title) title = row.reference;
  if (!title && row.topic) title = run_title(*row.topic);
  row.title = title ? std::move(*title) : std::string(run_views_fallback_title(row.trigger));
  return row;
}

}  // namespace

Json FlowRunRow::to_json() const {
  Json row = Json::object();
  // The summary's fields go into the same object as the row's own, not under a key. Absent
  // optional values below are left out rather than written as null.
  summary.write_into(row);
  row["title"] = title;
  if (reference) row["reference"] = *reference;
  row["trigger"] = trigger;
  if (topic) row["topic"] = *topic;
  if (provider) row["provider"] = *provider;
  return row;
}

// Gives the same word as `run_views_pip` without looking for the stuck node. Only a failed status
// overrides the executions: a canceled run whose executions were all canceled reads as "done".
std::string_view run_word(const Run& run) {
  if (run.status == RunStatus::failed) return "error";
  std::string_view word = "done";
  for (const auto& e : run.executions) word = worse(word, run_views_exec_word(e.status));
  return word;
}

std::vector<RecentRun> recent_runs(std::vector<const Run*> runs) {
  // Has to come before the cut below, which then drops the oldest runs. Runs created at the same
  // time keep the caller's order.
  std::ranges::stable_sort(runs, [](const Run* a, const Run* b) { return a->created_ts > b->created_ts; });
  if (runs.size() > kSummaryRuns) runs.resize(kSummaryRuns);
  std::vector<RecentRun> out;
  out.reserve(runs.size());
  for (const Run* run : runs) {
    out.push_back(RecentRun{.summary = run_views_summary(*run),
                            .live = run->live(),
                            .word = std::string(run_word(*run)),
                            .workdir = run->workdir});
  }
  return out;
}

// Works from the definition and the digests in `recent`, with no need of the runs themselves, but
// does ask the disk about the folders of runs that have a task.
protocol::FlowSummary flow_summary(const FlowDef& def, const std::vector<RecentRun>& recent) {
  protocol::FlowSummary s;
  s.id = def.id;
  s.name = def.name.empty() ? def.id : def.name;
  s.rev = def.rev;
  s.enabled = def.enabled;
  s.hint = flow_hint(def.workdir);
  // The first node with a schedule supplies the one shown; schedules of later nodes do not appear.
  for (const auto& node : def.nodes) {
    if (node.cron) {
      s.cron = node.cron;
      break;
    }
  }
  std::string_view word = "done";
  for (const RecentRun& run : recent) {
    protocol::RunSummary rs = run.summary;
    // Changes the copy, so the digest keeps its task id. The folder is checked only for runs with
    // a task, which spares the others a disk access.
    if (rs.task_id && !run_views_folder_exists(run.workdir)) rs.task_id.reset();
    // Finished runs do not colour the definition: with one failed run and no live one the word
    // stays "done". `word` may view the digest's own string, so it is copied out below while
    // `recent` is still there.
    if (run.live) word = worse(word, run.word);
    s.runs.push_back(std::move(rs));
  }
  s.pip = std::string(word);
  return s;
}

protocol::TaskPlanRunView plan_view(const Run& run) {
  protocol::TaskPlanRunView v;
  v.flow_id = run.flow_id;
  v.flow_name = run.def.name.empty() ? run.flow_id : run.def.name;
  v.run_id = run.id;
  v.status = std::string(name(run.status));
  v.paused = run.paused;
  // Also fills `v.stuck_node`, through the second parameter.
  v.pip = run_views_pip(run, v.stuck_node);
  v.started_ts = run.created_ts;
  v.finished_ts = run.ended_ts;
  v.replan = run.replan;
  // Goes by the definition's nodes, so the view keeps their order and shows nodes that have not
  // been reached, as "idle".
  for (const auto& node : run.def.nodes) {
    protocol::TaskPlanNodeView n;
    n.id = node.id;
    n.name = std::string(node.label());
    n.kind = std::string(name(node.kind));
    n.target = node.target;
    n.wait_all = node.wait_all;
    n.status = "idle";
    // Takes the root chain's execution and ignores those of other chains, so a node that ran only
    // in a lower chain stays "idle" here.
    const auto e = std::ranges::find_if(
        run.executions, [&](const Execution& x) { return x.scope == "root" && x.node == node.id; });
    if (e != run.executions.end()) {
      n.status = std::string(name(e->status));
      n.outcome = e->last_outcome;
      n.agent_id = e->agent_id;
      n.council_run_id = e->council_run_id;
      n.worktree_id = e->worktree_id;
      n.checkpoint = e->checkpoint;
      n.rounds = e->rounds;
    }
    v.nodes.push_back(std::move(n));
  }
  return v;
}

std::vector<protocol::TaskPlanRunView> plan_views(std::vector<const Run*> plan) {
  // Live runs first, then the newest, then by id so that ties have a fixed order. With a live run
  // created at 10 and finished ones at 20 and 30, the order is 10, 30, 20.
  const auto order = [](const Run* a, const Run* b) {
    if (a->live() != b->live()) return a->live();
    if (a->created_ts != b->created_ts) return a->created_ts > b->created_ts;
    return a->id < b->id;
  };
  const auto kept = std::min(plan.size(), kPlanRunsShown);
  // Sorts just the part that is shown; what lies beyond `kept` is in no particular order and is
  // not read.
  std::partial_sort(plan.begin(), plan.begin() + static_cast<std::ptrdiff_t>(kept), plan.end(), order);
  std::vector<protocol::TaskPlanRunView> out;
  out.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) out.push_back(plan_view(*plan[i]));
  return out;
}

// A live run beats a finished one whatever their ages: live from 5 wins over finished from 9.
// Between two of the same kind the later wins, and on equal times the one already held stays. Null
// means nothing is held yet.
bool wt_better(const Run& run, const Run* best) {
  return !best || (run.live() && !best->live()) ||
         (run.live() == best->live() && run.created_ts > best->created_ts);
}

std::optional<protocol::WorktreeRun> wt_view(const Run* best) {
  // A finished run shows only when it has a `repo`; a live one shows either way.
  if (!best || (!best->live() && !best->repo)) return std::nullopt;
  protocol::WorktreeRun view;
  view.flow_id = best->flow_id;
  view.flow_name = best->def.name.empty() ? best->flow_id : best->def.name;
  view.run_id = best->id;
  view.status = std::string(name(best->status));
  view.pip = run_views_pip(*best, view.stuck_node);
  return view;
}

Engine::LiveRun live_view(const Run& run) {
  Engine::LiveRun view{.id = run.id,
                       .status = std::string(name(run.status)),
                       .task_id = run.task_id,
                       .worktree_id = run.worktree_id,
                       .workdir = run.workdir};
  // Ids are gathered in list order and not made unique, so chains or executions sharing a worktree
  // repeat its id.
  for (const auto& scope : run.scopes) {
    if (scope.worktree_id) view.chain_worktree_ids.push_back(*scope.worktree_id);
  }
  for (const auto& e : run.executions) {
    if (e.worktree_id) view.execution_worktree_ids.push_back(*e.worktree_id);
  }
  return view;
}

std::vector<FlowRunRow> run_rows(std::vector<const Run*> runs, const registry::Registry& reg) {
  // The keys view the ids inside `reg` and the values point to its tasks, so the map is good for
  // this call only. Built once, it saves a scan of the tasks for each run.
  std::unordered_map<std::string_view, const registry::TaskRec*> tasks;
  for (const auto& task : reg.tasks) tasks.emplace(task.id, &task);
  std::ranges::sort(runs, [](const Run* a, const Run* b) {
    return a->created_ts != b->created_ts ? a->created_ts > b->created_ts : a->id < b->id;
  });
  std::vector<FlowRunRow> rows;
  rows.reserve(runs.size());
  for (const Run* run : runs) {
    const registry::TaskRec* task = nullptr;
    if (run->task_id) {
      // A task id the registry does not know leaves `task` null, and the row then makes do with
      // the event and the trigger.
      if (const auto found = tasks.find(*run->task_id); found != tasks.end()) task = found->second;
    }
    rows.push_back(run_views_row(*run, task));
  }
  return rows;
}

// ---- over the whole table

std::vector<protocol::FlowSummary> Engine::summaries() const {
  // Groups the runs in one pass instead of scanning the table for every definition. Runs whose
  // definition is not in the store's list end up in no summary, and a definition without runs
  // still gets one.
  std::unordered_map<std::string_view, std::vector<const Run*>> by_flow;
  for (const auto& [id, run] : runs) by_flow[run.flow_id].push_back(&run);
  std::vector<protocol::FlowSummary> out;
  for (const auto& def : store.list()) {
    std::vector<const Run*> mine;
    if (const auto found = by_flow.find(def.id); found != by_flow.end()) mine = std::move(found->second);
    out.push_back(flow_summary(def, recent_runs(std::move(mine))));
  }
  return out;
}

Result<std::vector<FlowRunRow>> Engine::flow_runs(std::string_view flow_id,
                                                  const registry::Registry& reg) const {
  // Fetched only to tell an unknown definition, which is an error, from a known one without runs,
  // which gives an empty list.
  if (auto def = store.get(flow_id); !def) return fail(std::move(def.error()));
  std::vector<const Run*> mine;
  for (const auto& [id, run] : runs) {
    if (run.flow_id == flow_id) mine.push_back(&run);
  }
  return run_rows(std::move(mine), reg);
}

RunSubject Engine::run_subject(std::string_view run_id) const {
  const auto run = runs.find(std::string(run_id));
  if (run == runs.end()) return {};
  return RunSubject{run->second.task_id, run->second.project_ids};
}

std::vector<protocol::TaskPlanRunView> Engine::task_plan_runs(std::string_view task_id) const {
  std::vector<const Run*> plan;
  for (const auto& [id, run] : runs) {
    // Matches the task named by the run's definition copy, not `run.task_id`. An unset task id
    // equals no text, not even an empty one.
    if (run.def.task_id == task_id) plan.push_back(&run);
  }
  return plan_views(std::move(plan));
}

std::unordered_map<std::string, std::vector<protocol::TaskPlanRunView>> Engine::all_task_plan_runs() const {
  // Keys view the strings in the runs and become owned strings in the result. A task without plan
  // runs has no entry.
  std::unordered_map<std::string_view, std::vector<const Run*>> by_task;
  for (const auto& [id, run] : runs) {
    if (run.def.task_id) by_task[*run.def.task_id].push_back(&run);
  }
  std::unordered_map<std::string, std::vector<protocol::TaskPlanRunView>> out;
  out.reserve(by_task.size());
  for (auto& [task_id, plan] : by_task) out.emplace(task_id, plan_views(std::move(plan)));
  return out;
}

std::optional<protocol::WorktreeRun> Engine::wt_run(std::string_view worktree_id) const {
  const Run* best = nullptr;
  for (const auto& [id, run] : runs) {
    // Runs whose definition belongs to a task are passed over; `task_plan_runs` reports those.
    if (run.worktree_id == worktree_id && !run.def.task_id && wt_better(run, best)) best = &run;
  }
  return wt_view(best);
}

std::unordered_map<std::string, protocol::WorktreeRun> Engine::all_wt_runs() const {
  std::unordered_map<std::string_view, const Run*> best;
  for (const auto& [id, run] : runs) {
    if (run.def.task_id || !run.worktree_id) continue;
    // A new slot starts as null, which `wt_better` takes as nothing held, so the first run of a
    // worktree fills it. The selection rules match those of `wt_run`.
    const Run*& slot = best[*run.worktree_id];
    if (wt_better(run, slot)) slot = &run;
  }
  std::unordered_map<std::string, protocol::WorktreeRun> out;
  for (const auto& [worktree_id, run] : best) {
    if (auto view = wt_view(run)) out.emplace(worktree_id, std::move(*view));
  }
  return out;
}

std::vector<Engine::LiveRun> Engine::live_runs() const {
  std::vector<const Run*> live;
  for (const auto& [id, run] : runs) {
    if (run.live()) live.push_back(&run);
  }
  // Oldest first, the reverse of the run lists; equal times keep the table's order.
  std::ranges::stable_sort(live, {}, &Run::created_ts);
  std::vector<LiveRun> out;
  out.reserve(live.size());
  for (const Run* run : live) out.push_back(live_view(*run));
  return out;
}

}  // namespace talvo::flow
