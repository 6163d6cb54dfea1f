// The records of agentflow runs and of the starts waiting for them: a run with its chains
// (scopes), node executions, mounted repositories and the fan-out batches of older runs; why a run
// starts (a start cause); an event held for a busy task; the pending file that keeps both kinds of
// waiting work across restarts.
//
// Codecs as for definitions (store/flows/flow_def.h): `to_ojson` in declaration order for state files,
// `to_json` with sorted keys for replies, `decode` strict (missing required keys, repeated keys,
// "workspace_id" beside "worktree_id" and wrong types refused; unknown keys skipped; null on a key
// that is not required reads as absent). Maps keyed by an edge index write it as a decimal string
// and read only such strings. A run read in the older layout keeps its legacy "nodes",
// "traversals" and "exhausted" until `migrate` turns them into a root chain and executions; they
// are never written. Nothing here locks or does I/O; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/common/error.h"
#include "base/json/json.h"
#include "store/flows/flow_def.h"
#include "wire/bus_event.h"
#include "wire/views.h"

namespace talvo::json::dom {
class Parsed;
}  // namespace talvo::json::dom

namespace talvo::flow {

enum class RunTrigger : std::uint8_t { manual, schedule, task, event, plan };
std::string_view name(RunTrigger t);
void decode(const Json& v, RunTrigger& out, json::Reader& r);

// A run is live while running (a paused run keeps "running").
enum class RunStatus : std::uint8_t { running, done, failed, canceled };
std::string_view name(RunStatus s);
void decode(const Json& v, RunStatus& out, json::Reader& r);

// Declaration order is a rank; the first five are live.
enum class ExecStatus : std::uint8_t {
  queued,
  running,
  stuck,
  pending,
  blocked,
  done,
  failed,
  canceled,
  superseded
};
std::string_view name(ExecStatus s);
void decode(const Json& v, ExecStatus& out, json::Reader& r);
bool is_live(ExecStatus s);

// The per-node status of the older layout.
enum class NodeStatus : std::uint8_t { idle, running, stuck, pending, done, failed, canceled };
std::string_view name(NodeStatus s);
void decode(const Json& v, NodeStatus& out, json::Reader& r);

// Events by edge index ("0", "1", ... in JSON).
struct EdgeEvents {
  std::map<std::uint64_t, bus::BusEvent> by_edge;

  bool empty() const { return by_edge.empty(); }
  OJson to_ojson() const;
  Json to_json() const;
  friend bool operator==(const EdgeEvents&, const EdgeEvents&) = default;
};
void decode(const Json& v, EdgeEvents& out, json::Reader& r);

struct RunMount {
  std::string alias;
  std::string project_id;
  std::string worktree_id;
  std::string path;
  std::optional<std::string> branch;
  bool is_git = false;

  OJson to_ojson() const;
  Json to_json() const;
  friend bool operator==(const RunMount&, const RunMount&) = default;
};
void decode(const Json& v, RunMount& out, json::Reader& r);

// One chain of a run; the root chain's id is "root".
struct Scope {
  std::string id;
  std::optional<std::string> parent;
  std::optional<bus::BusEvent> root_event;
  std::optional<std::uint64_t> batch;
  std::string workdir;
  std::optional<std::string> worktree_id;
  std::optional<std::string> branch;
  std::optional<std::string> base_sha;
  std::vector<std::uint32_t> traversals;  // by edge index
  std::vector<bool> exhausted;            // by edge index
  std::map<std::string, EdgeEvents> join_arrivals;

  OJson to_ojson() const;
  Json to_json() const;
  friend bool operator==(const Scope&, const Scope&) = default;
};
void decode(const Json& v, Scope& out, json::Reader& r);

// The close of a node execution whose checkpoint commit is under way: written, with the turn's end,
// before git runs, so that the next start finishes a close that a stop cut short. A commit made in
// `folder` since `head` is the checkpoint; with no commit since (or no head yet: git never began to
// commit) the checkpoint is made again.
struct Checkpointing {
  std::string folder;
  std::string reply;                // the node's reply, as the close takes it
  std::optional<std::string> head;  // the folder's HEAD once git is about to commit

  OJson to_ojson() const;
  Json to_json() const;
  friend bool operator==(const Checkpointing&, const Checkpointing&) = default;
};
void decode(const Json& v, Checkpointing& out, json::Reader& r);

// One node's execution in one chain.
struct Execution {
  std::string scope;
  std::string node;
  std::optional<std::string> agent_id;
  std::optional<std::string> council_run_id;
  std::optional<std::string> worktree_id;
  ExecStatus status = ExecStatus::queued;
  std::optional<std::string> blocked_reason;
  std::uint32_t rounds = 0;
  std::optional<std::string> base_sha;
  std::map<std::string, std::string> base_heads;
  std::optional<std::string> checkpoint;
  std::optional<std::string> last_outcome;
  EdgeEvents join_inputs;
  std::optional<bus::BusEvent> last_trigger;
  std::optional<bus::BusEvent> pending_trigger;
  std::string last_text;
  std::vector<std::string> outputs;
  bool reported = false;
  std::uint32_t nudges = 0;
  bool armed = false;
  std::vector<std::string> waiting_on;
  std::uint64_t started_ts = 0;
  std::uint64_t ended_ts = 0;
  // Set while its close waits on its checkpoint commit (from the turn's end until the close is
  // recorded); a new round clears it.
  std::optional<Checkpointing> checkpointing;

  OJson to_ojson() const;
  Json to_json() const;
  friend bool operator==(const Execution&, const Execution&) = default;
};
void decode(const Json& v, Execution& out, json::Reader& r);

// The execution whose output fanned out: [chain id, node id, round].
struct BatchProducer {
  std::string scope;
  std::string node;
  std::uint32_t round = 0;

  OJson to_ojson() const;
  Json to_json() const;
  friend bool operator==(const BatchProducer&, const BatchProducer&) = default;
};
void decode(const Json& v, BatchProducer& out, json::Reader& r);

struct Batch {
  BatchProducer producer;
  std::uint64_t edge = 0;
  std::vector<std::string> members;
  bool joined = false;

  OJson to_ojson() const;
  Json to_json() const;
  friend bool operator==(const Batch&, const Batch&) = default;
};
void decode(const Json& v, Batch& out, json::Reader& r);

// A node's state in the older layout; read only.
struct NodeRun {
  std::optional<std::string> agent_id;
  NodeStatus status = NodeStatus::idle;
  std::uint32_t rounds = 0;
  std::optional<std::string> base_sha;
  std::optional<std::string> checkpoint;
  std::optional<bus::BusEvent> last_trigger;
  std::string last_text;
  std::uint64_t started_ts = 0;
  std::uint64_t ended_ts = 0;

  OJson to_ojson() const;
  friend bool operator==(const NodeRun&, const NodeRun&) = default;
};
void decode(const Json& v, NodeRun& out, json::Reader& r);

struct Run {
  std::string id;
  std::string flow_id;
  std::optional<RunTrigger> trigger;
  FlowDef def;
  RunStatus status = RunStatus::running;
  std::uint64_t created_ts = 0;
  std::optional<std::uint64_t> ended_ts;
  std::string workdir;
  std::optional<std::string> worktree_id;
  std::optional<std::string> repo;
  std::optional<std::string> branch;
  std::vector<RunMount> mounts;
  std::vector<std::string> project_ids;
  bool paused = false;
  std::optional<protocol::ReplanInfo> replan;
  std::optional<std::string> notify_agent;
  std::vector<Scope> scopes;
  std::vector<Execution> executions;
  std::vector<Batch> batches;
  std::optional<std::string> task_id;
  bool touched = false;
  bool borrowed = false;
  // The id of the start cause the run was started for (none in runs of older versions).
  std::optional<std::string> cause_id;
  // Set while the run's end is saved and its worktrees, branches and agents are not yet taken out:
  // a stop in between leaves it set, and the next start finishes the work.
  bool recycling = false;
  // The older layout, read only; `migrate` takes them out.
  std::optional<std::map<std::string, NodeRun>> legacy_nodes;
  std::optional<std::vector<std::uint32_t>> legacy_traversals;
  std::optional<std::vector<bool>> legacy_exhausted;

  bool live() const { return status == RunStatus::running; }

  // Chains and executions; an execution is found by (chain id, node id), the first in list order.
  // The chain and every chain below it, breadth-first, each once (the id first, whether or not such
  // a chain exists).
  std::vector<std::string> scope_tree(std::string_view scope) const;
  // The execution of the pair, appended (queued, everything else empty) when there is none.
  Execution& exec_or_new(std::string_view scope, std::string_view node);
  Execution* exec_mut(std::string_view scope, std::string_view node);
  Scope* scope_mut(std::string_view scope);
  // "running" when an execution of the chain or below is live, else "failed" when one failed, else
  // "canceled" when one was canceled, else "done".
  std::string_view scope_state(std::string_view scope) const;
  // The chain's folder; the run's when there is no such chain.
  std::string scope_workdir(std::string_view scope) const;
  // The checkpoint of the chain's own execution that ended last (the later in the list on a tie),
  // else the chain's base commit.
  std::optional<std::string> scope_checkpoint(std::string_view scope) const;

  // Brings a record of the older layout into the current one: a root chain when it has none, the
  // legacy nodes as root executions (by started_ts, then node id) when it has no executions, and
  // the definition copy through `migrate_loaded_def`.
  void migrate();

  OJson to_ojson() const;
  Json to_json() const;
  void write_pretty(json::PrettyWriter& w) const;
  // The state file's form.
  std::string to_text() const;
  // Read straight from the vectorised parser's document when it can be (`from_text_quick`), else
  // by the strict reader (`from_text_strict`), which words why a text is refused. The quick reader
  // reads what the strict one reads, or nothing.
  static Result<Run> from_text(std::string_view text);
  static Result<Run> from_text_strict(std::string_view text);
  static std::optional<Run> from_text_quick(std::string_view text);

  friend bool operator==(const Run&, const Run&) = default;
};
void decode(const Json& v, Run& out, json::Reader& r);

// Reads state file after state file as `Run::from_text` does, keeping the vectorised parser's
// buffers from one to the next (a start reads thousands). One per thread.
class RunReader {
 public:
  RunReader();
  ~RunReader();
  RunReader(const RunReader&) = delete;
  RunReader& operator=(const RunReader&) = delete;

  Result<Run> read(std::string_view text);

 private:
  std::unique_ptr<json::dom::Parsed> parsed_;
};

// Why a run starts: an object tagged by "cause".
struct StartCause {
  enum class Kind : std::uint8_t { manual, cron, plan, event, item };
  Kind kind = Kind::manual;
  std::string node;                         // cron, event
  std::optional<bus::BusEvent> event;       // event, item (required there)
  std::optional<std::string> task_id;       // plan, event; required for item
  std::optional<std::string> notify_agent;  // plan
  std::optional<std::string> worktree_id;   // item
  // What the cause is known by: for an event start, the event's id and the node it enters by (the
  // same however often the event is routed); for any other, an id drawn when it was made.
  std::string id;

  // The trigger a run started for this cause records.
  RunTrigger trigger() const;

  OJson to_ojson() const;
  friend bool operator==(const StartCause&, const StartCause&) = default;
};
void decode(const Json& v, StartCause& out, json::Reader& r);

// An event held for a task until the definition's run for it ends.
struct TaskPending {
  std::string flow;
  std::string task;
  bus::BusEvent event;

  OJson to_ojson() const;
  friend bool operator==(const TaskPending&, const TaskPending&) = default;
};
void decode(const Json& v, TaskPending& out, json::Reader& r);

// flows/pending.json.
struct PendingFile {
  std::map<std::string, std::vector<StartCause>> starts;
  std::vector<TaskPending> tasks;
  std::optional<std::string> routed;

  OJson to_ojson() const;
  friend bool operator==(const PendingFile&, const PendingFile&) = default;
};
void decode(const Json& v, PendingFile& out, json::Reader& r);

}  // namespace talvo::flow
