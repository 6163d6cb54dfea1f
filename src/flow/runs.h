// The agentflow run engine: starting runs (at once or queued behind the definition's limit of
// concurrent runs), the queue of node executions inside a run and its execution budget, starting
// and closing one execution, routing a finished execution along the definition's edges (back
// edges under their traversal limits, wait-all joins), the user's decisions on approval gates,
// cancelling, pausing, and the pass that brings runs back after a restart.
//
// Locking: the engine's lock (`state::RuntimeState::flows`) is held from an operation's first look-up to
// its end, across registry and agent work, and the locked engine is passed down, never taken again;
// it is never held across a child (git and its hooks, gh, a backend's check, an agent's wake-up):
// that work runs on a step (flow/steps.h), which takes the lock again to commit it. The operations
// taking an `Engine&` expect their caller to hold it; `start_run`, `answer_queued`, `save_kept`,
// `cancel_run`, `cancel_scope`, `pause_run` and `approve` take it themselves. The registry and
// supervisor locks are taken inside it, never the other way.
//
// Saves: the user's operations answer only once their change to the run is on disk; one whose
// save fails answers the save's error and leaves the run as it was (`RunChange`). What the engine
// does on its own (turn ends, routing, a run's end) is kept in memory when its save fails, logged
// once and written again by the tick (`save_kept`).
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/common/error.h"
#include "base/common/random.h"
#include "base/json/json.h"
#include "core/flows/flow_engine.h"
#include "core/state/runtime_state.h"
#include "wire/bus_event.h"

namespace talvo::flow {

// ---- starting runs

// Who waits for a start's outcome: a request (it hears the outcome), an event, a schedule or a held
// event let go (one whose run could not be saved waits in the definition's queue, any other failure
// is logged), or the definition's queue (the start waits where it stood when its run could not be
// saved, and is logged when it failed otherwise).
enum class StartFrom : std::uint8_t { request, event, queue };

// The outcome of a run start: the run's id once its first save is on disk, or why the start
// failed. Ready at once for a start that runs no child (a task's plan, a fixed folder); a start
// that makes a worktree or hub runs its git on a step (flow/steps.h) and is ready when that step
// has committed it. Wait for it with no lock held.
using Made = std::shared_future<Result<std::string>>;

// What a start did: queued its cause, or began a run (`made`).
struct Started {
  bool queued = false;
  Made made;
  // A request's answer: {"queued": true}, or {"queued": false, "run_id"} once the run is on disk,
  // or the start's failure. Waits for `made`: call it with no lock held.
  Result<Json> answer() const;
};

// A start by request or schedule: an item start for a task that already has a run of the
// definition, or one waiting, is refused; everything else goes to `start_or_queue`. A start that
// queues is answered once the start queue's file holds it; when that write fails the start is
// taken out of the queue again and refused with the write's error. A start that begins a run is
// answered once the run's first save is on disk, with the engine lock let go meanwhile.
Result<Json> start_run(state::RuntimeState& shared, std::string_view flow_id, StartCause cause);
// Queues the cause when the definition's live runs reach its limit (it waits in its queue, kept in
// flows/pending.json), else begins its run for `from`. A cause its full queue drops
// (`Engine::queue_start`) and a definition that does not load are errors; a run whose start failed
// is the failure of `Started::made` (nothing of it is left).
Result<Started> start_or_queue(state::RuntimeState& shared, Engine& engine, std::string_view flow_id,
                               StartCause cause, StartFrom from = StartFrom::request);
// `start_or_queue` for a start no request waits for (a schedule, an event, a held event let go):
// one whose run could not be saved (an "io" failure) waits in the definition's queue instead, and
// is tried again by the tick and after a restart, once; that is logged once. Any other failure of
// the run's start is logged. The error: the start was refused before any run was begun.
Result<void> start_or_wait(state::RuntimeState& shared, Engine& engine, std::string_view flow_id,
                           StartCause cause);
// The answer to a request whose start was queued (`start_or_queue` answered {"queued": true}), once
// `flush` (the engine's `pending_flusher`, called after the lock is let go) gave the outcome of
// the write that holds it: that answer when the write succeeded; else the write's error, with the
// cause taken out of the queue again (or the run it began meanwhile, when it began one).
Result<Json> answer_queued(state::RuntimeState& shared, std::string_view flow_id, const std::string& cause_id,
                           Json queued, const std::function<Saved()>& flush);
// The id a new cause is known by (`StartCause::id`): an event start's from its event and node, so
// that the same event routed again is the same cause; any other's drawn.
std::string cause_id_of(const StartCause& cause);
// A new run id: "r" and the first eight hexadecimal digits of a drawn UUID, drawn again while a
// run of the table, a start being made, the start-up sweep or a folder on disk has it. `draw`
// stands in for the random source in tests.
std::string new_run_id(const Engine& engine, const std::function<std::string()>& draw = random::uuid_v4);
// Begins the run (id, task, workspace, root chain, first executions): once its place is made (on a
// step, with no lock held, when that runs git), the run is saved with its first nodes queued,
// announced ("run.started") and its queued executions started. When the start was canceled
// meanwhile or its first save failed, the run is taken back: out of the table, its folder removed
// and the worktrees and branches made for it taken out as a clean run's end takes them, and that
// is the outcome. `at`: where a start taken from the queue stood in it. The outcome goes to who
// waits for it (`StartFrom`) and to the `Made` returned.
Made begin_run(state::RuntimeState& shared, Engine& engine, const FlowDef& def, StartCause cause,
               StartFrom from = StartFrom::request, std::size_t at = 0);
// Starts the definition's queued causes, oldest first: while it is below its limit of concurrent
// runs, or (`within_limit` false, when one of its runs ended) until one starts. A cause that cannot
// start (its definition no longer loads, its workspace fails) is dropped with a note on standard
// error; one whose run could not be saved (an "io" failure) stays where it was in the queue, the
// causes behind it wait too, and the tick (or the next start) tries again; that is logged once.
void start_queued(state::RuntimeState& shared, Engine& engine, const std::string& flow_id, bool within_limit);
// `start_queued` within the limit for every definition with queued causes.
void start_waiting(state::RuntimeState& shared, Engine& engine);
// A scheduled start of the definition at its node: none for a disabled definition, nor while a
// cron cause of that node already waits in the definition's queue; else `start_or_wait`. Whether
// a run began or its cause was queued.
Result<bool> start_cron(state::RuntimeState& shared, std::string_view flow_id, std::string_view node);
// Drops the definition's waiting cron causes (manual and event causes stay); whether any went.
// The caller saves the start queue.
bool drop_cron_causes(Engine& engine, std::string_view flow_id);
// After `def` was saved: a disabled definition keeps none of its scheduled starts waiting (they
// would start it after all); its event starts wait until it is enabled again.
void keep_no_cron_if_disabled(Engine& engine, const FlowDef& def);

// ---- the execution queue

// Queues the node's execution in the chain with the trigger, or, while it runs, keeps the trigger
// for its next round. Nothing for an unknown run or node; the caller saves the run.
void enqueue(Engine& engine, std::string_view run_id, std::string_view scope, std::string_view node,
             const bus::BusEvent& trigger);
// Starts queued executions one after the other while the run is running, not paused and within
// its execution budget; a spent budget blocks every queued execution.
void dispatch_queued(state::RuntimeState& shared, Engine& engine, std::string_view run_id);
// Closes the execution whose agent could not come back after a restart, as failed: "The node's
// agent is gone." when its record went, else "Couldn't resume the node's agent: <error>".
void close_unresumed(state::RuntimeState& shared, Engine& engine, const ResumeAgent& agent,
                     std::string_view error);
// What a node whose turn the runtime's stop cut short says.
inline constexpr std::string_view kInterrupted =
    "Interrupted: the runtime stopped during this node's turn. Rerun the node to try again.";
// Closes, as failed, the running execution of an agent whose turn the runtime's stop cut short
// (the state loaded at start has it running): its reply and its work never came, so it routes
// "node.failed" with `kInterrupted`, or "The node's agent is gone." when its record went. A
// stuck execution, one that moved on meanwhile, and one whose turn had ended and whose close the
// stop cut short (`Execution::checkpointing`, which `settle_checkpoints` takes up) are left as
// they are.
void close_interrupted(state::RuntimeState& shared, Engine& engine, const ResumeAgent& agent);

// ---- one execution

// Starts the queued execution: an approval gate waits for the user, other nodes run; one that
// cannot start is closed as failed. Never leaves it queued, but while a step reads what its start
// needs from a child (the base commits of its git folders, a council's snapshot, the default
// backend's check, the wake-up of its sleeping agent): it then stays queued and counts as started
// (`Steps::execs`), and the step starts it unless it was canceled or set aside meanwhile.
void trigger_exec(state::RuntimeState& shared, Engine& engine, std::string_view run_id,
                  std::string_view scope, std::string_view node);
// Records the end of an execution (done, or failed with `failure`), announces "node.completed" or
// "node.failed" and routes what the node produced. The checkpoint commit of a node that worked in
// a git folder runs the repository's hooks: it is taken on a step, the execution still running and
// reserved meanwhile, and the close goes on once it is made unless the execution was canceled
// meanwhile (the commit then still counts as the run's). Before git runs, the close is saved in the
// execution (`Execution::checkpointing`: the reply, then the head the commit starts from); when
// that save fails the node stays running and the tick's resync closes it again. An execution whose
// close is recorded so closes as recorded whatever `failure` and `text` say (a resume that failed
// after a restart, say: the turn had ended). Nothing for an execution whose start or close runs on
// a step already.
void close_execution(state::RuntimeState& shared, Engine& engine, std::string_view run_id,
                     std::string_view scope, std::string_view node, std::optional<std::string> failure,
                     std::optional<std::string> text = std::nullopt);
// At start-up, before the agents of running executions come back: takes up again, on steps, every
// close a stop cut short while its checkpoint was taken (`Execution::checkpointing`), in any run.
// The commit git made since the recorded head is the checkpoint, else it is made again, and the
// close goes on; an execution that moved on (canceled, its run over) keeps only the commit, as the
// run's.
void settle_checkpoints(state::RuntimeState& shared, Engine& engine);

// ---- routing

// Whether an edge with the condition routes an event of the topic.
bool on_matches(std::string_view on, std::string_view topic);
// Routes a finished execution's events along the node's edges, starts what was queued, evaluates
// the joins, finishes a run with nothing live left, saves it, and offers the node's own events to
// the other definitions.
// Edges whose index is in `fired` are left out (they fired already).
void route_outputs(state::RuntimeState& shared, Engine& engine, std::string_view run_id,
                   std::string_view scope, std::string_view node, std::vector<bus::BusEvent> events,
                   const std::set<std::size_t>& fired = {});
// Brings forward a running run left with nothing live, queued or waiting by a stop between its
// saves: a run with no execution queues its entry nodes (its start completes); otherwise the
// routing of each chain's last closed executions is done again, leaving out the edges whose
// target already started after the source closed, so no edge fires twice. A run left with
// nothing to do finishes. Paused runs are left as they are; in the others, the agents registered
// for their nodes that no execution records (a stop came between the registry's save and the
// run's) are forgotten first, also when live work leaves the rest as it is.
void bring_forward(state::RuntimeState& shared, Engine& engine, std::string_view run_id);
// At start-up: forgets every agent whose agentflow tag names a run that is not live (ended, or
// with no state that loaded), as a run that ends takes its agents out; a stop in between left them.
void forget_agents_of_ended_runs(state::RuntimeState& shared, const Engine& engine);
// The trigger of a first execution that no event started: a "run.started" event of the run
// ("Agentflow \"<name or id>\" started"), made now and never published.
bus::BusEvent start_event(const Run& run);
// Fires the join node of the chain when every forward branch into it has arrived; whether it did.
bool try_fire_wait_all(state::RuntimeState& shared, Engine& engine, std::string_view run_id,
                       std::string_view scope, std::string_view node);
// Fires the run's ready joins and blocks those a failed or canceled branch keeps from arriving.
void evaluate_wait_all_joins(state::RuntimeState& shared, Engine& engine, std::string_view run_id);
// The fan-out batches of older runs: joins every batch whose member chains are all done (queueing
// the producer's "joined" targets on its chain) and blocks the producer of a batch some member of
// which failed or was canceled.
void evaluate_joins(state::RuntimeState& shared, Engine& engine, std::string_view run_id);

// ---- published events

// The publish hook: queues the event for the engine (`Gate::offer`) and returns at once; a drainer
// thread takes the engine lock to route it when no operation does first. Called with the bus lock
// held (`RuntimeState::publish_offered`), so events reach the engine in the order of the log.
void on_published(state::RuntimeState& shared, const bus::BusEvent& event);
// Starts the drainer the gate asked for when `offered` (named in a failure's log line) was queued.
void start_drainer(state::RuntimeState& shared, std::string_view offered);
// The engine's router (`Gate::set_router`), under the engine lock: an event of a run goes to its
// journal and its node's outputs (a replan request pauses the run, its notices left in `after`);
// any other event may start runs of the definitions listening for it.
void route_published(state::RuntimeState& shared, Engine& engine, const bus::BusEvent& event,
                     std::vector<std::function<void()>>& after);
// At start, before any request is served: routes the events stored after the last one whose
// routing the start queue's file holds, so that what they cause and a stop lost is caused now.
// Events are offered in the order of the log, so every event up to that one was routed and starts
// nothing again, whatever the definitions say now. Routing what a stop cut short is idempotent: an
// event a run's journal holds is not applied to that run again, and a start whose cause waits or
// started a run is not made again. A data root whose file names no event yet is marked before
// anything is served: one with an empty log routes every event stored from then on; one whose log
// was kept from before marks were kept counts its stored events as routed.
void reroute_stored(state::RuntimeState& shared);
// Offers an event without a run to every enabled global definition but `except`.
void route_external(state::RuntimeState& shared, Engine& engine, std::optional<std::string_view> except,
                    const bus::BusEvent& event);
// Whether the node's event subscription takes the event.
bool entry_matches(const NodeDef& node, const bus::BusEvent& event);
// Puts the text in front of the agent on a thread of its own; nothing for an absent or blank id.
void spawn_notify_agent(state::RuntimeState& shared, const std::optional<std::string>& agent_id,
                        std::string text);

// ---- what was kept in memory

// The tick's pass over what the engine could not write when no request waited: writes the kept
// runs, journal lines and files again, takes out the worktrees and agents of runs whose end is
// on disk only now, and routes again the events of runs whose routing a failed save cut short.
void save_kept(state::RuntimeState& shared);

// ---- the user's operations

Result<void> cancel_run(state::RuntimeState& shared, std::string_view run_id);
Result<void> cancel_scope(state::RuntimeState& shared, std::string_view run_id, std::string_view scope);
Result<void> pause_run(state::RuntimeState& shared, std::string_view run_id, bool paused);
Result<void> approve(state::RuntimeState& shared, std::string_view run_id, std::string_view node,
                     std::optional<std::string> scope, bool approved, std::optional<std::string> note);

}  // namespace talvo::flow
