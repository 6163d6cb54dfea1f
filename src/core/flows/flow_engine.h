// The agentflow engine's state as the runtime state holds it: the definition store, the table of
// runs, the starts waiting for a free run slot, the task events held until a task's run ends; and
// their files: each run's folder flows/runs/<run id>/ with state.json and the append-only journal
// journal.jsonl, and flows/pending.json.
//
// `load` rebuilds the state from disk once at start and never changes a file: runs of older
// versions are migrated in memory and written back only when something saves them. Saves go
// through ".tmp" siblings and renames, and every one has an outcome. A request's change to a run
// is made through a `RunChange`, which puts the run back when its save fails, so the request answers
// the failure and nothing of it stays for a later save to write. A change no request waits for (a
// turn's end, routing, a run's end) is kept in memory whatever its save does: the failure is logged
// once and `save_kept` (the tick) writes it again until it is on disk. pending.json is written by the
// engine's own writer thread (core/flows/flow_pending.h), so a save of the waiting work returns
// before the file is on disk; `flush_pending` waits for it and gives the write's outcome. The cron
// starts already fired are the tick's own memory (runtime/loops.h), not kept here.
//
// Kept behind the runtime state's agentflow lock, the first in the lock order: every member but
// `read_journal` and `backfill_journal_events` (which take a run folder) expects that lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "base/system/fs.h"
#include "core/flows/flow_pending.h"
#include "core/flows/flow_records.h"
#include "core/flows/flow_steps.h"
#include "core/flows/run_table.h"
#include "store/flows/flow_store.h"
#include "store/registry/registry.h"
#include "store/registry/status.h"
#include "store/root/paths.h"
#include "wire/views.h"

namespace talvo::flow {

// The task and projects a run works for.
struct RunSubject {
  std::optional<std::string> task_id;
  std::vector<std::string> project_ids;
};

// One run in the list of a definition's runs: its summary, then a one-line title, the issue, pull
// request or task it is about, what started it, and the topic and provider of the event that did.
struct FlowRunRow {
  protocol::RunSummary summary;
  std::string title;
  std::optional<std::string> reference;
  std::string trigger;  // "manual", "schedule", "task", "event", "plan" or "unknown"
  std::optional<std::string> topic;
  std::optional<std::string> provider;

  // The summary's keys, then "title", "reference", "trigger", "topic", "provider" (each optional
  // one only when present).
  Json to_json() const;
  friend bool operator==(const FlowRunRow&, const FlowRunRow&) = default;
};

// An agent of a running or stuck execution of a running run.
struct ResumeAgent {
  std::string run_id;
  std::string scope;
  std::string node;
  std::string agent_id;

  friend bool operator==(const ResumeAgent&, const ResumeAgent&) = default;
};

// What comes back after a restart: the agents of the running runs' running or stuck executions
// and the running runs (paused ones included), in run and execution order.
struct ResumeSet {
  std::vector<ResumeAgent> agents;
  std::vector<std::string> run_ids;
};

// What a finished execution adds to the events its node published: the reply text and the
// commit, by event id.
using Backfills = std::map<std::string, std::pair<std::string, std::optional<std::string>>>;

// What the engine's writers that no request waits for could not write yet, kept in memory until a
// write succeeds: runs whose state.json is behind the table, journal lines not yet appended (in
// order, by run), journal rewrites, and whole files (the transcripts of reaped agents, council
// rounds).
struct Owed {
  std::set<std::string, std::less<>> runs;
  std::map<std::string, std::vector<std::string>, std::less<>> lines;
  std::map<std::string, Backfills, std::less<>> backfills;
  std::map<std::filesystem::path, std::string> files;

  bool empty() const { return runs.empty() && lines.empty() && backfills.empty() && files.empty(); }
};

class Engine {
 public:
  // The engine with its runs, queued starts and held events from the data root; never fails and
  // writes nothing.
  static Engine load(const paths::Paths& paths);

  // The most causes one definition's queue holds: a start over it is dropped.
  static constexpr std::size_t kMaxQueued = 1000;

  Store store;
  paths::Paths paths;
  RunTable runs;                             // by run id; every change to a run names it there
  std::map<std::string, CauseQueue> queued;  // by definition id, oldest first
  // Starts taken from `queued` whose run is not on disk yet, by definition id: the start queue's
  // file keeps them (before the definition's other waiting starts) until their run is saved or
  // their start failed, so no stop in between loses them.
  std::map<std::string, CauseQueue> taking;
  HeldEvents held;  // by (definition id, task id)
  // The id of the last stored event routed into the engine, kept with the waiting work: at start
  // the events stored after it are routed again, so a stop between an event's store and the save
  // of what it caused loses nothing. It never passes an event in `unrouted`.
  std::optional<std::string> routed;
  // Stored events whose routing a failed save cut short (a start whose run could not be saved, an
  // event of a run whose state could not take it), in the order of the log: routed again by the
  // tick and, after a restart, by the start-up pass, since `routed` stays before the first of them.
  std::deque<bus::BusEvent> unrouted;

  // Queues the cause behind the definition's other waiting starts; with kMaxQueued waiting
  // already, drops it with a line on standard error. Whether it was queued. The caller saves.
  bool queue_start(std::string_view flow_id, StartCause cause);

  // Writes the run's state.json (creating its folder), with whatever was kept of the run before:
  // the write's outcome. The journal lines kept for the run are appended first, and the state is
  // not written while one of them fails: a state on disk is never ahead of its journal, so a stop
  // finds the run where its lines end and does again what the lost ones recorded (a gate opened,
  // an ended node's routing). Nothing to write for a run not in the table or whose id cannot be a
  // folder name.
  Saved save_run(std::string_view run_id) const;
  // Saves a change to the run that no request waits for: it stays in memory whatever the save
  // does, since it records what happened; a failure is logged once and the run is written again
  // by `save_kept` (and by the next save of the run) until it is on disk.
  void keep_run(std::string_view run_id) const;
  // Whether the run's state on disk is behind the table (a kept change not yet written).
  bool run_behind(std::string_view run_id) const;
  // Takes a run that was never on disk out of the table: nothing of it is kept for a later write,
  // and its folder (its journal, anything made in it) is removed.
  void forget_unsaved_run(std::string_view run_id);
  // Hands the waiting work to the writer of flows/pending.json: the file is written while anything
  // waits or an event was routed, removed otherwise. Returns before the file is on disk; a failed
  // write is logged once and written again by the next save or `save_kept`.
  void save_pending();
  // Returns once the state of every earlier `save_pending` is on disk, or its write failed: the
  // outcome of the last write, which holds them. Success when nothing was ever saved.
  Saved flush_pending();
  // What `flush_pending` does for the states saved so far, to be done after the lock is let go
  // (waits that come together become one write); succeeds at once when nothing was ever saved.
  std::function<Saved()> pending_flusher();
  // flows/runs/<run id>; none for an id that cannot be one folder name.
  std::optional<std::filesystem::path> run_dir(std::string_view run_id) const;
  // Appends one line to the run's journal, with "ts" (now, in ms) when the object has none, after
  // the lines kept for the run before it: the outcome. A line that fails is not kept.
  Saved journal(std::string_view run_id, Json entry) const;
  // `journal` for a writer no request waits for: a line that cannot be appended is kept, logged
  // once, and appended by `save_kept` or before the run's next line.
  void keep_journal(std::string_view run_id, Json entry) const;
  // `backfill_journal_events` of the run's journal for a writer no request waits for: rewrites
  // that fail are kept and done again by `save_kept`.
  void keep_backfill(std::string_view run_id, const Backfills& fills) const;
  // Writes a whole file (through its ".tmp" sibling, 0600, creating its folder) for a writer no
  // request waits for: one that fails is kept with its text and written again by `save_kept`.
  void keep_file(const std::filesystem::path& path, std::string text) const;
  // Writes again what was kept (runs, journal lines and rewrites, files) and posts the start
  // queue's file again when its last write failed. The runs written now; nothing when nothing
  // was kept.
  std::vector<std::string> save_kept();
  // Notes that the routing of a stored event ended, `done` or cut short by a failed save (then it
  // waits in `unrouted`): `routed` names it once nothing before it waits to be routed again.
  void note_routed(const bus::BusEvent& event, bool done);
  // Logs once that work no request waits for (a start taken from its queue, an event's start, the
  // routing of an event of a run) waits again because what it made could not be saved, and once
  // that such work went on again after that.
  void note_waiting(const Saved& saved) const { waiting_unsaved_->note(saved); }
  // Notes that an event of `unrouted` was routed again: out of the list, and `routed` moves to the
  // newest event routed once the list is empty.
  void note_rerouted(std::string_view event_id);
  // Whether a run of the definition is live (a paused run counts, and so does one being started).
  bool has_live_run(std::string_view flow_id) const;
  // Drops the definition's queued starts and held events; whether anything went.
  bool drop_waiting(std::string_view flow_id);

  // ---- steps that run a child outside the lock

  // What steps running git (a run's start, an execution's start or checkpoint, a recycle, a
  // rerun) hold while the lock is let go (core/flows/flow_steps.h). The counts, the task and cause
  // look-ups and the run ids below take them into account.
  Steps steps;

  // One summary per stored global definition, sorted by id, each with its 20 newest runs (a run
  // whose folder is gone shows without its task) and the word of its running runs among them.
  std::vector<protocol::FlowSummary> summaries() const;
  // Every run of the definition (global or task plan), newest first, ties by run id; the error of
  // `Store::get` when the id names no readable definition. Tasks are looked up in `reg`.
  Result<std::vector<FlowRunRow>> flow_runs(std::string_view flow_id, const registry::Registry& reg) const;
  // The run that occupies the worktree (a live one first, else the newest), for a worktree's view:
  // none when no run of a definition outside task plans uses it, or when the chosen run is over
  // and has no repository of its own.
  std::optional<protocol::WorktreeRun> wt_run(std::string_view worktree_id) const;
  // `wt_run` of every worktree some run uses, in one pass over the runs (keyed by worktree id).
  std::unordered_map<std::string, protocol::WorktreeRun> all_wt_runs() const;
  // The views of the task's plan runs (those whose definition copy names the task): running ones
  // first, then newest first, then by id; at most the first 20.
  std::vector<protocol::TaskPlanRunView> task_plan_runs(std::string_view task_id) const;
  // `task_plan_runs` of every task with plan runs, in one pass over the runs (keyed by task id).
  std::unordered_map<std::string, std::vector<protocol::TaskPlanRunView>> all_task_plan_runs() const;
  // The run's task and projects; no task and no projects for an id that names no run.
  RunSubject run_subject(std::string_view run_id) const;

  // ---- live runs

  // The newest running run (ties: the first met) working in the folder, in its own folder or in
  // one of its chains' (same place after canonicalisation), leaving out `except`.
  const Run* live_run_at(const std::filesystem::path& folder, std::string_view except) const;
  // A running run of the definition for the task.
  std::optional<std::string> live_run_of(std::string_view flow_id, std::string_view task_id) const;
  // The definition's newest running run (the greatest created_ts, the first met on a tie) that
  // `keep` accepts; none when there is none.
  const Run* current_run(std::string_view flow_id,
                         const std::function<bool(const Run&)>& keep = nullptr) const;
  // The running runs of the definition (paused ones count, and so do those being started).
  std::size_t active_count(std::string_view flow_id) const;
  // The running runs of this very definition: of its id and its task (a task's plan flow counts
  // only that task's runs, a global one only runs of no task's plan); those being started count.
  std::size_t active_count(const FlowDef& def) const;
  // The definition a queued or new start runs: a plan start loads its task's plan; another start
  // for a task the global definition, else that task's plan; a start for no task the definition
  // of that id (`Store::get`).
  Result<FlowDef> cause_def(std::string_view flow_id, const StartCause& cause) const;
  // Whether the task has a running run of the definition, one being started, one whose recycle or
  // rerun runs git, or a start of it waiting in its queue.
  bool task_busy(std::string_view flow_id, std::string_view task_id) const;
  // Whether the start cause of this id waits in the definition's queue, is being taken from it or
  // made, or started a run of it.
  bool cause_known(std::string_view flow_id, std::string_view cause_id) const;

  // A run that is not over, with every worktree it works in.
  struct LiveRun {
    std::string id;
    std::string status;  // "running", "waiting", ...: any status of a run not yet over
    std::optional<std::string> task_id;
    std::optional<std::string> worktree_id;
    std::vector<std::string> chain_worktree_ids;      // one per chain that has its own worktree
    std::vector<std::string> execution_worktree_ids;  // one per node execution placed in a worktree
    std::optional<std::string> workdir;

    friend bool operator==(const LiveRun&, const LiveRun&) = default;
  };
  // The runs not over, in the order they started.
  std::vector<LiveRun> live_runs() const;
  // The agents and runs to bring back after a restart: of those the state loaded at start holds,
  // the ones still running (a run begun since, by the routing of stored events at start for
  // instance, is live and has nothing to bring back).
  ResumeSet resume_set() const;
  // The runs whose end was saved before their worktrees, branches and agents were taken out (a
  // run whose end is only in memory is left out until it is on disk).
  std::vector<std::string> unrecycled() const;

 private:
  explicit Engine(const paths::Paths& p) : store(p), paths(p) {}

  // The running runs and agents of `runs` now.
  ResumeSet running_now() const;

  // What `resume_set` may bring back: the running runs of the state loaded at start, and their
  // running agents (`resume_key`).
  std::set<std::string, std::less<>> loaded_runs_;
  std::set<std::string, std::less<>> loaded_agents_;

  // Made at the first save; none in an engine that never saved.
  std::shared_ptr<PendingWriter> pending_writer_;

  // Appends the lines kept for the run, in order; those from the first that fails on stay kept.
  Saved append_kept_lines(std::string_view run_id) const;
  // Logs a kept write's failure once, and once that nothing is kept any more after one.
  void note(const Saved& saved) const;

  // The engine's files behind its memory; guarded by the engine's lock like the rest (writers that
  // take a const engine keep what they could not write here).
  mutable Owed owed_;
  std::shared_ptr<fs::Unsaved> unsaved_ = std::make_shared<fs::Unsaved>("agentflow runs");
  std::shared_ptr<fs::Unsaved> waiting_unsaved_ =
      std::make_shared<fs::Unsaved>("agentflow starts and routing");
  // The newest stored event whose routing ended (done or cut short).
  std::optional<std::string> newest_routed_;

  friend class RunChange;
};

// A change a request makes to one run, begun (under the engine's lock) before anything of the run
// changes and committed once it is made: `commit` writes the run's state, and when that write or
// a journal line of the change fails it puts everything back as it was when the change began (the
// run, its journal cut back to the length it had, what the engine kept of it for a later write),
// so the request answers the failure and nothing of it stays in memory or in the run's files. A
// run the table did not hold when the change began is forgotten instead (`forget_unsaved_run`).
// Pointers into the run taken during the change are invalid after a failed commit.
class RunChange {
 public:
  RunChange(Engine& engine, std::string run_id);
  RunChange(const RunChange&) = delete;
  RunChange& operator=(const RunChange&) = delete;

  // Appends a line to the run's journal with the change, taken back with it; a failure fails the
  // commit.
  void journal(Json entry);
  // Writes the run's state; on a failure (of this write or of a journal line before it) takes the
  // change back and gives the error.
  Saved commit();

 private:
  void take_back();

  Engine* engine_;
  std::string run_id_;
  std::optional<Run> before_;
  std::optional<std::uint64_t> journal_size_;  // none: no journal when the change began
  std::optional<std::vector<std::string>> kept_lines_;
  bool kept_run_ = false;
  std::optional<error::Error> failed_;
};

// The task a start cause concerns: a plan's or an item's task, an event cause's task or else its
// event subject's; none for manual and cron starts.
std::optional<std::string> cause_task(const StartCause& cause);
// Whether the topic is one of the engine's own ("node.", "run.", "gate." and "replan_needed").
bool lifecycle(std::string_view topic);
// The more urgent of two attention words ("error" > "needs" > "running" > anything else); the
// first on a tie.
std::string_view worse(std::string_view a, std::string_view b);

// The run's attention word: "error" for a failed run, else the most urgent word of its executions
// (queued, running: "running"; stuck, pending, blocked: "needs"; failed: "error"), "done" without
// any.
std::string_view run_word(const Run& run);

// The journal's entries in file order; a missing or unreadable journal is empty, lines that do not
// parse (a torn last line included) are skipped.
std::vector<Json> read_journal(const std::filesystem::path& run_dir);

// Rewrites the journal's "event" lines whose event id is in `fills` (through journal.jsonl.tmp);
// writes nothing when no line changes (or when there is no journal to read).
Saved backfill_journal_events(const std::filesystem::path& run_dir, const Backfills& fills);

}  // namespace talvo::flow
