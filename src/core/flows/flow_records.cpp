// The JSON forms of runs, start causes and the pending file, and the migration of older runs.

#include "core/flows/flow_records.h"

#include <algorithm>
#include <tuple>

#include "base/json/json_dom.h"
#include "base/json/json_fields.h"
#include "store/flows/flow_def_dom.h"
#include "store/flows/flow_validate.h"
#include "wire/bus_event_dom.h"

namespace talvo::flow {

using json::dom::Element;

// The quick readers (base/json/json_dom.h), declared before any reader of a list of them is made.
bool read_parsed(Element v, RunTrigger& out);
bool read_parsed(Element v, RunStatus& out);
bool read_parsed(Element v, ExecStatus& out);
bool read_parsed(Element v, NodeStatus& out);
bool read_parsed(Element v, EdgeEvents& out);
bool read_parsed(Element v, RunMount& out);
bool read_parsed(Element v, Scope& out);
bool read_parsed(Element v, Checkpointing& out);
bool read_parsed(Element v, Execution& out);
bool read_parsed(Element v, BatchProducer& out);
bool read_parsed(Element v, Batch& out);
bool read_parsed(Element v, NodeRun& out);

// ---------------------------------------------------------------------------------------------
// Enumerations

namespace {

// Each of these tables serves both directions: name() looks up the text to write, and the strict
// and quick readers look up the value, so a renamed entry also changes which stored texts can be
// read back.
constexpr json::EnumName<RunTrigger> kTriggers[] = {
    {"manual", RunTrigger::manual}, {"schedule", RunTrigger::schedule}, {"task", RunTrigger::task},
    {"event", RunTrigger::event},   {"plan", RunTrigger::plan},
};
constexpr json::EnumName<RunStatus> kRunStatuses[] = {
    {"running", RunStatus::running},
    {"done", RunStatus::done},
    {"failed", RunStatus::failed},
    {"canceled", RunStatus::canceled},
};
// The order of the entries here is free, but the order in which ExecStatus declares its values is
// not: is_live compares them by rank.
constexpr json::EnumName<ExecStatus> kExecStatuses[] = {
    {"queued", ExecStatus::queued},         {"running", ExecStatus::running},
    {"stuck", ExecStatus::stuck},           {"pending", ExecStatus::pending},
    {"blocked", ExecStatus::blocked},       {"done", ExecStatus::done},
    {"failed", ExecStatus::failed},         {"canceled", ExecStatus::canceled},
    {"superseded", ExecStatus::superseded},
};
constexpr json::EnumName<NodeStatus> kNodeStatuses[] = {
    {"idle", NodeStatus::idle},         {"running", NodeStatus::running}, {"stuck", NodeStatus::stuck},
    {"pending", NodeStatus::pending},   {"done", NodeStatus::done},       {"failed", NodeStatus::failed},
    {"canceled", NodeStatus::canceled},
};
// These names are the `cause` tag of a StartCause. They differ from the trigger names of the run
// that results: a `cron` cause gives the trigger `schedule`, and an `item` cause gives `task`.
constexpr json::EnumName<StartCause::Kind> kCauses[] = {
    {"manual", StartCause::Kind::manual}, {"cron", StartCause::Kind::cron}, {"plan", StartCause::Kind::plan},
    {"event", StartCause::Kind::event},   {"item", StartCause::Kind::item},
};

}  // namespace

std::string_view name(RunTrigger t) { return json::enum_name(kTriggers, t); }
std::string_view name(RunStatus s) { return json::enum_name(kRunStatuses, s); }
std::string_view name(ExecStatus s) { return json::enum_name(kExecStatuses, s); }
std::string_view name(NodeStatus s) { return json::enum_name(kNodeStatuses, s); }
void decode(const Json& v, RunTrigger& out, json::Reader& r) {
  json::decode_enum(v, out, r, kTriggers, "enum RunTrigger");
}
void decode(const Json& v, RunStatus& out, json::Reader& r) {
  json::decode_enum(v, out, r, kRunStatuses, "enum RunStatus");
}
void decode(const Json& v, ExecStatus& out, json::Reader& r) {
  json::decode_enum(v, out, r, kExecStatuses, "enum ExecStatus");
}
void decode(const Json& v, NodeStatus& out, json::Reader& r) {
  json::decode_enum(v, out, r, kNodeStatuses, "enum NodeStatus");
}
// An unknown name returns false here with no message; the whole quick read is then given up, and
// the strict reader goes over the text again and words the error.
bool read_parsed(Element v, RunTrigger& out) { return json::dom::read_enum(v, out, kTriggers); }
bool read_parsed(Element v, RunStatus& out) { return json::dom::read_enum(v, out, kRunStatuses); }
bool read_parsed(Element v, ExecStatus& out) { return json::dom::read_enum(v, out, kExecStatuses); }
bool read_parsed(Element v, NodeStatus& out) { return json::dom::read_enum(v, out, kNodeStatuses); }
// Relies on the declaration order of ExecStatus: whatever is declared up to and including
// `blocked` counts as live. A finished status placed before `blocked` would make scope_state
// report "running" for good.
bool is_live(ExecStatus s) { return s <= ExecStatus::blocked; }

// ---------------------------------------------------------------------------------------------
// Events by edge index

namespace {

// Builds either JSON form from one loop, so both spell the keys alike: edge 3 becomes the key "3",
// since JSON object keys are strings.
template <class J>
J edge_events_value(const EdgeEvents& e) {
  J out = J::object();
  for (const auto& [edge, event] : e.by_edge) {
    // Chosen at compile time, because each JSON type needs the event in its own matching form.
    if constexpr (std::is_same_v<J, OJson>) {
      out[std::to_string(edge)] = event.to_ojson();
    } else {
      out[std::to_string(edge)] = event.to_json();
    }
  }
  return out;
}

}  // namespace

OJson EdgeEvents::to_ojson() const { return edge_events_value<OJson>(*this); }
Json EdgeEvents::to_json() const { return edge_events_value<Json>(*this); }

// Fills `out` directly, so after an error it may hold some of the edges, including the one that
// failed; the caller has to check the reader before using it.
void decode(const Json& v, EdgeEvents& out, json::Reader& r) {
  if (!v.is_object()) return r.invalid_type(v, "a map");
  out.by_edge.clear();
  for (auto it = v.begin(); it != v.end() && r.ok(); ++it) {
    auto scope = r.enter(std::string_view(it.key()));
    const std::string& key = it.key();
    std::uint64_t edge = 0;
    // Nineteen digits at most: the largest such number, 9999999999999999999, is below the 64-bit
    // limit of 18446744073709551615, so the sum below can't overflow. A sign, a space or an empty
    // key is refused as well.
    const bool digits = !key.empty() && key.size() <= 19 &&
                        std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) return r.fail("invalid value: string " + json::quote(key) + ", expected an edge index");
    // Builds the number digit by digit: "42" gives 4, then 4 * 10 + 2 = 42. Leading zeros vanish,
    // so "07" and "7" name the same edge.
    for (char c : key) edge = edge * 10 + static_cast<std::uint64_t>(c - '0');
    bus::BusEvent event;
    decode(it.value(), event, r);
    // A later key for the same edge replaces the earlier one. With "01" and "1" in sorted order,
    // the event under "1" stays.
    out.by_edge.insert_or_assign(edge, std::move(event));
  }
}

// The strict reader walks the keys in sorted order, so of two keys naming one edge ("1", "01") the
// one it takes is not the last in the text: such a text is left to it.
bool read_parsed(Element v, EdgeEvents& out) {
  simdjson::dom::object members;
  // False means "not for the quick path", not "invalid": it makes the caller fall back to the
  // strict reader, and `out` may be half filled by then.
  if (v.get_object().get(members) != simdjson::SUCCESS) return false;
  out.by_edge.clear();
  for (const auto member : members) {
    const std::string_view key = member.key;
    // Must accept the same keys as the strict decode above; otherwise a text could pass here that
    // the strict reader refuses.
    if (key.empty() || key.size() > 19 || !std::all_of(key.begin(), key.end(), [](char c) {
          return c >= '0' && c <= '9';
        }))
      return false;
    std::uint64_t edge = 0;
    for (char c : key) edge = edge * 10 + static_cast<std::uint64_t>(c - '0');
    bus::BusEvent event;
    if (!read_parsed(member.value, event)) return false;
    // emplace refuses an edge that is already present, which is how two spellings of one edge are
    // noticed and the text is handed on.
    if (!out.by_edge.emplace(edge, std::move(event)).second) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Mounts, chains, executions, batches, legacy nodes

namespace {

// clang-format off
constexpr auto kRunMount = json::record_nulls_absent<RunMount>(
    "struct RunMount",
    json::req("alias", &RunMount::alias),
    json::req("project_id", &RunMount::project_id),
    json::req("worktree_id", &RunMount::worktree_id),
    json::req("path", &RunMount::path),
    json::opt("branch", &RunMount::branch),
    json::def("is_git", &RunMount::is_git));

// One table drives all four directions of a type: to_ojson, to_json, the strict decode and the
// quick read_parsed. A field added to the struct but not listed here is neither saved nor loaded.
constexpr auto kScope = json::record_nulls_absent<Scope>(
    "struct Scope",
    json::req("id", &Scope::id),
    json::opt_or_null("parent", &Scope::parent),
    json::opt_or_null("root_event", &Scope::root_event),
    json::opt_or_null("batch", &Scope::batch),
    json::req("workdir", &Scope::workdir),
    json::opt_or_null("worktree_id", &Scope::worktree_id, "workspace_id"),
    json::opt_or_null("branch", &Scope::branch),
    json::opt_or_null("base_sha", &Scope::base_sha),
    json::def("traversals", &Scope::traversals),
    json::def("exhausted", &Scope::exhausted),
    json::def_nonempty("join_arrivals", &Scope::join_arrivals));

constexpr auto kCheckpointing = json::record_nulls_absent<Checkpointing>(
    "struct Checkpointing",
    json::req("folder", &Checkpointing::folder),
    json::def("reply", &Checkpointing::reply),
    json::opt("head", &Checkpointing::head));

// `scope` holds the id of a Scope and `node` the id of a node in the run's definition;
// Run::exec_mut finds an execution by this pair, which is why both are required.
constexpr auto kExecution = json::record_nulls_absent<Execution>(
    "struct Execution",
    json::req("scope", &Execution::scope),
    json::req("node", &Execution::node),
    json::opt_or_null("agent_id", &Execution::agent_id),
    json::opt("council_run_id", &Execution::council_run_id),
    json::opt("worktree_id", &Execution::worktree_id),
    json::def("status", &Execution::status),
    json::opt("blocked_reason", &Execution::blocked_reason),
    json::def("rounds", &Execution::rounds),
    json::opt_or_null("base_sha", &Execution::base_sha),
    json::def_nonempty("base_heads", &Execution::base_heads),
    json::opt_or_null("checkpoint", &Execution::checkpoint),
    json::opt("last_outcome", &Execution::last_outcome),
    json::def_nonempty("join_inputs", &Execution::join_inputs),
    json::opt_or_null("last_trigger", &Execution::last_trigger),
    json::opt_or_null("pending_trigger", &Execution::pending_trigger),
    json::def("last_text", &Execution::last_text),
    json::def("outputs", &Execution::outputs),
    json::def("reported", &Execution::reported),
    json::def("nudges", &Execution::nudges),
    json::def("armed", &Execution::armed),
    json::def("waiting_on", &Execution::waiting_on),
    json::def("started_ts", &Execution::started_ts),
    json::def("ended_ts", &Execution::ended_ts),
    json::opt("checkpointing", &Execution::checkpointing));

// The order of the entries matters here, unlike in a table of named fields: scope, node, round is
// also the element order that to_ojson and to_json write and the quick reader takes.
constexpr auto kBatchProducer = json::record_or_array<BatchProducer>(
    "tuple of 3 elements",
    json::req("scope", &BatchProducer::scope),
    json::req("node", &BatchProducer::node),
    json::req("round", &BatchProducer::round));

constexpr auto kBatch = json::record_nulls_absent<Batch>(
    "struct Batch",
    json::req("producer", &Batch::producer),
    json::req("edge", &Batch::edge),
    json::req("members", &Batch::members),
    json::def("joined", &Batch::joined));

// The per-node record of older runs. It is reached through Run::legacy_nodes, and Run::migrate
// copies its fields into an Execution, so a field added here has to be copied there too.
constexpr auto kNodeRun = json::record_nulls_absent<NodeRun>(
    "struct NodeRun",
    json::opt_or_null("agent_id", &NodeRun::agent_id),
    json::def("status", &NodeRun::status),
    json::def("rounds", &NodeRun::rounds),
    json::opt_or_null("base_sha", &NodeRun::base_sha),
    json::opt_or_null("checkpoint", &NodeRun::checkpoint),
    json::opt_or_null("last_trigger", &NodeRun::last_trigger),
    json::def("last_text", &NodeRun::last_text),
    json::def("started_ts", &NodeRun::started_ts),
    json::def("ended_ts", &NodeRun::ended_ts));

// The last three entries fill the legacy fields of older runs. Run::migrate turns them into a root
// scope and executions and then empties them.
constexpr auto kRun = json::record_nulls_absent<Run>(
    "struct Run",
    json::req("id", &Run::id),
    json::req("flow_id", &Run::flow_id),
    json::opt("trigger", &Run::trigger),
    json::req("def", &Run::def),
    json::req("status", &Run::status),
    json::req("created_ts", &Run::created_ts),
    json::opt_or_null("ended_ts", &Run::ended_ts),
    json::req("workdir", &Run::workdir),
    json::opt_or_null("worktree_id", &Run::worktree_id, "workspace_id"),
    json::opt_or_null("repo", &Run::repo),
    json::opt_or_null("branch", &Run::branch),
    json::def_nonempty("mounts", &Run::mounts),
    json::def_nonempty("project_ids", &Run::project_ids),
    json::def("paused", &Run::paused),
    json::opt("replan", &Run::replan),
    json::opt("notify_agent", &Run::notify_agent),
    json::def("scopes", &Run::scopes),
    json::def("executions", &Run::executions),
    json::def("batches", &Run::batches),
    json::opt_or_null("task_id", &Run::task_id),
    json::def("touched", &Run::touched),
    json::def("borrowed", &Run::borrowed),
    json::opt("cause_id", &Run::cause_id),
    json::def_true("recycling", &Run::recycling),
    json::read_only("nodes", &Run::legacy_nodes),
    json::read_only("traversals", &Run::legacy_traversals),
    json::read_only("exhausted", &Run::legacy_exhausted));

// HeldEvents makes the text of each held event through this table, and PendingState::text() places
// those texts unchanged in the `tasks` list, so these keys are part of the format of the pending
// file.
constexpr auto kTaskPending = json::record_nulls_absent<TaskPending>(
    "struct TaskPending",
    json::req("flow", &TaskPending::flow),
    json::req("task", &TaskPending::task),
    json::req("event", &TaskPending::event));

// PendingState::text() writes the keys `starts`, `tasks` and `routed` by hand and does not use
// this table. A key renamed here has to be renamed there as well, or the engine's waiting work is
// not found when the file is read.
constexpr auto kPendingFile = json::record_nulls_absent<PendingFile>(
    "struct PendingFile",
    json::def("starts", &PendingFile::starts),
    json::def("tasks", &PendingFile::tasks),
    json::opt("routed", &PendingFile::routed));
// clang-format on

}  // namespace

OJson RunMount::to_ojson() const { return kRunMount.to_ojson(*this); }
Json RunMount::to_json() const { return kRunMount.to_json(*this); }
void decode(const Json& v, RunMount& out, json::Reader& r) { kRunMount.decode(v, out, r); }
bool read_parsed(Element v, RunMount& out) { return kRunMount.read_parsed(v, out); }

OJson Scope::to_ojson() const { return kScope.to_ojson(*this); }
Json Scope::to_json() const { return kScope.to_json(*this); }
void decode(const Json& v, Scope& out, json::Reader& r) { kScope.decode(v, out, r); }
bool read_parsed(Element v, Scope& out) { return kScope.read_parsed(v, out); }

OJson Checkpointing::to_ojson() const { return kCheckpointing.to_ojson(*this); }
Json Checkpointing::to_json() const { return kCheckpointing.to_json(*this); }
void decode(const Json& v, Checkpointing& out, json::Reader& r) { kCheckpointing.decode(v, out, r); }
bool read_parsed(Element v, Checkpointing& out) { return kCheckpointing.read_parsed(v, out); }

OJson Execution::to_ojson() const { return kExecution.to_ojson(*this); }
Json Execution::to_json() const { return kExecution.to_json(*this); }
void decode(const Json& v, Execution& out, json::Reader& r) { kExecution.decode(v, out, r); }
bool read_parsed(Element v, Execution& out) { return kExecution.read_parsed(v, out); }

// Written as a bare array without keys, for example ["root", "build", 2].
OJson BatchProducer::to_ojson() const { return OJson::array({scope, node, round}); }
Json BatchProducer::to_json() const { return Json::array({scope, node, round}); }
void decode(const Json& v, BatchProducer& out, json::Reader& r) {
  if (!v.is_array()) return r.invalid_type(v, "a tuple of size 3");
  kBatchProducer.decode(v, out, r);
}
// The array form only, as it is written: the object form is left to the strict reader.
bool read_parsed(Element v, BatchProducer& out) {
  simdjson::dom::array items;
  // The exact size is checked first, because the three reads below step through the array without
  // testing for its end.
  if (v.get_array().get(items) != simdjson::SUCCESS || items.size() != 3) return false;
  auto item = items.begin();
  if (!json::dom::read_parsed(*item, out.scope)) return false;
  // Each read moves the iterator on before it looks, so the order of these statements decides
  // which element lands in which field.
  if (!json::dom::read_parsed(*++item, out.node)) return false;
  return json::dom::read_parsed(*++item, out.round);
}

OJson Batch::to_ojson() const { return kBatch.to_ojson(*this); }
Json Batch::to_json() const { return kBatch.to_json(*this); }
void decode(const Json& v, Batch& out, json::Reader& r) { kBatch.decode(v, out, r); }
bool read_parsed(Element v, Batch& out) { return kBatch.read_parsed(v, out); }

OJson NodeRun::to_ojson() const { return kNodeRun.to_ojson(*this); }
void decode(const Json& v, NodeRun& out, json::Reader& r) { kNodeRun.decode(v, out, r); }
bool read_parsed(Element v, NodeRun& out) { return kNodeRun.read_parsed(v, out); }

// ---------------------------------------------------------------------------------------------
// Run

OJson Run::to_ojson() const { return kRun.to_ojson(*this); }
Json Run::to_json() const { return kRun.to_json(*this); }
void Run::write_pretty(json::PrettyWriter& w) const { kRun.write_pretty(w, *this); }
void decode(const Json& v, Run& out, json::Reader& r) { kRun.decode(v, out, r); }

std::string Run::to_text() const {
  std::string out;
  {
    // The block ends the writer's life before `out` is returned: the writer works on `out`, and
    // whatever it still does when destroyed has to happen first.
    json::PrettyWriter w(out);
    write_pretty(w);
  }
  return out;
}

// Neither this nor the other from_text functions migrate the run: a run in the older form comes
// back with its legacy fields set until migrate() is called.
Result<Run> Run::from_text_strict(std::string_view text) { return json::from_str<Run>(text); }

namespace {

// Gives nothing both for broken JSON and for a valid text the quick readers decline, without
// telling which. The run is built in a local, so a half-read one never gets out.
std::optional<Run> run_quick(std::string_view text, json::dom::Parsed& parsed) {
  if (!parsed.parse(text)) return std::nullopt;
  Run run;
  if (!kRun.read_parsed(parsed.root(), run)) return std::nullopt;
  return run;
}

}  // namespace

// An empty result is no verdict on the text; from_text_strict has to decide whether it is valid
// and what is wrong with it.
std::optional<Run> Run::from_text_quick(std::string_view text) {
  json::dom::Parsed parsed;
  return run_quick(text, parsed);
}

// Sets up a parser for this one text. To read many runs, keep one RunReader and call read on it,
// which uses the same parser again.
Result<Run> Run::from_text(std::string_view text) { return RunReader().read(text); }

RunReader::RunReader() : parsed_(std::make_unique<json::dom::Parsed>()) {}
// Defined in this file, where Parsed is a complete type, as the unique_ptr needs in order to
// delete it.
RunReader::~RunReader() = default;

Result<Run> RunReader::read(std::string_view text) {
  // Whatever the quick path accepts is final, so a quick reader must return false for any text it
  // might read differently from the strict one. read() works in the shared parser, so one
  // RunReader must not serve two threads at once.
  if (auto quick = run_quick(text, *parsed_)) return std::move(*quick);
  return Run::from_text_strict(text);
}

// Brings a loaded run to the present form. Calling it again leaves the scopes and executions as
// they are, since the first call fills the scopes and empties the legacy fields.
void Run::migrate() {
  if (scopes.empty()) {
    // Older runs had a single chain, so the run's own folder, worktree and branch become those of
    // one scope. Its id must match the "root" given to the executions below, or lookups by scope
    // would miss them.
    Scope root;
    root.id = "root";
    root.workdir = workdir;
    root.worktree_id = worktree_id;
    root.branch = branch;
    if (legacy_traversals) root.traversals = std::move(*legacy_traversals);
    if (legacy_exhausted) root.exhausted = std::move(*legacy_exhausted);
    scopes.push_back(std::move(root));
  }
  // Executions already in the run take precedence; the legacy nodes are then dropped unread.
  if (executions.empty() && legacy_nodes) {
    // Holds pointers into legacy_nodes rather than copies, so that map must stay untouched until
    // the loop below is done.
    std::vector<std::pair<const std::string*, const NodeRun*>> order;
    for (const auto& [node, rec] : *legacy_nodes) order.emplace_back(&node, &rec);
    // Orders by start time, then by node id: b at 5, a at 5 and c at 3 come out as c, a, b. The
    // order is kept in `executions`, where scope_checkpoint lets the later entry win a tie.
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
      return std::tie(a.second->started_ts, *a.first) < std::tie(b.second->started_ts, *b.first);
    });
    // Indexed by the numeric value of NodeStatus, so it must follow that enumeration's declaration
    // order and have an entry for each value; a status without one would read past the end. Idle,
    // the first, becomes queued.
    static constexpr ExecStatus kFromNode[] = {ExecStatus::queued,  ExecStatus::running, ExecStatus::stuck,
                                               ExecStatus::pending, ExecStatus::done,    ExecStatus::failed,
                                               ExecStatus::canceled};
    for (const auto& [node, rec] : order) {
      Execution e;
      e.scope = "root";
      e.node = *node;
      e.agent_id = rec->agent_id;
      e.rounds = rec->rounds;
      e.base_sha = rec->base_sha;
      e.checkpoint = rec->checkpoint;
      e.last_trigger = rec->last_trigger;
      e.last_text = rec->last_text;
      e.started_ts = rec->started_ts;
      e.ended_ts = rec->ended_ts;
      e.status = kFromNode[static_cast<std::size_t>(rec->status)];
      executions.push_back(std::move(e));
    }
  }
  // Done last, as the pointers in `order` and the moves above read from these fields. They are
  // emptied even when nothing was taken from them.
  legacy_nodes.reset();
  legacy_traversals.reset();
  legacy_exhausted.reset();
  // Applies to every run, not just those with legacy fields, since the definition stored in a run
  // can be of an older form on its own.
  def = migrate_loaded_def(std::move(def));
}

// ---------------------------------------------------------------------------------------------
// Chains and executions of a run

std::vector<std::string> Run::scope_tree(std::string_view scope) const {
  // Serves as result and work list at once: the loop runs on over the ids it appends. If root has
  // the children a and b, and a has the child c, the result is root, a, b, c. The given id comes
  // first even when no such scope exists.
  std::vector<std::string> out{std::string(scope)};
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (const auto& s : scopes) {
      // The search for an id already listed also ends the walk if parents form a circle; without
      // it the list would grow forever. A scope without a parent matches nothing here.
      if (s.parent == out[i] && std::find(out.begin(), out.end(), s.id) == out.end()) out.push_back(s.id);
    }
  }
  return out;
}

// Gives null when the pair has no execution. The pointer leads into `executions` itself, so don't
// keep it across a change to that list.
Execution* Run::exec_mut(std::string_view scope, std::string_view node) {
  for (auto& e : executions) {
    if (e.scope == scope && e.node == node) return &e;
  }
  return nullptr;
}

// Adding through this method keeps each pair of scope and node to one execution. It does not check
// that the scope exists.
Execution& Run::exec_or_new(std::string_view scope, std::string_view node) {
  if (Execution* found = exec_mut(scope, node)) return *found;
  Execution e;
  e.scope = std::string(scope);
  e.node = std::string(node);
  return executions.emplace_back(std::move(e));
}

Scope* Run::scope_mut(std::string_view scope) {
  for (auto& s : scopes) {
    if (s.id == scope) return &s;
  }
  return nullptr;
}

// Covers the scope and all its descendants. One live execution outweighs everything, then a
// failure, then a cancellation: done, canceled and failed together give "failed". Superseded
// executions count as neither, and a tree without executions is "done".
std::string_view Run::scope_state(std::string_view scope) const {
  const auto tree = scope_tree(scope);
  bool failed = false;
  bool canceled = false;
  for (const auto& e : executions) {
    if (std::find(tree.begin(), tree.end(), e.scope) == tree.end()) continue;
    if (is_live(e.status)) return "running";
    failed = failed || e.status == ExecStatus::failed;
    canceled = canceled || e.status == ExecStatus::canceled;
  }
  return failed ? "failed" : canceled ? "canceled" : "done";
}

std::string Run::scope_workdir(std::string_view scope) const {
  for (const auto& s : scopes) {
    if (s.id == scope) return s.workdir;
  }
  // An unknown scope gets the run's own folder instead of an error.
  return workdir;
}

std::optional<std::string> Run::scope_checkpoint(std::string_view scope) const {
  const Execution* last = nullptr;
  for (const auto& e : executions) {
    // Looks at this scope alone, not its descendants, and skips executions without a checkpoint
    // even if they ended later. With >=, the later entry wins a tie: of end times 10, 20 and 20,
    // the third is taken.
    if (e.scope == scope && e.checkpoint && (last == nullptr || e.ended_ts >= last->ended_ts)) last = &e;
  }
  if (last != nullptr) return last->checkpoint;
  for (const auto& s : scopes) {
    // With no checkpoint yet, the scope's starting commit stands in; it may be absent itself.
    if (s.id == scope) return s.base_sha;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Start causes and the pending file

RunTrigger StartCause::trigger() const {
  switch (kind) {
    case Kind::manual: return RunTrigger::manual;
    case Kind::cron: return RunTrigger::schedule;
    case Kind::plan: return RunTrigger::plan;
    case Kind::event: return RunTrigger::event;
    case Kind::item: return RunTrigger::task;
  }
  // The switch has no default, so a compiler can warn about a kind left out; a value outside the
  // listed kinds ends up here and counts as manual.
  return RunTrigger::manual;
}

// CauseQueue keeps this text for the pending file, and the decode below reads it back, so the keys
// of each kind must agree in both. Fields that don't belong to the kind are not written, even when
// set.
OJson StartCause::to_ojson() const {
  OJson out = OJson::object();
  out["cause"] = std::string(json::enum_name(kCauses, kind));
  auto text_or_null = [](const std::optional<std::string>& s) { return s ? OJson(*s) : OJson(nullptr); };
  switch (kind) {
    case Kind::manual: break;
    case Kind::cron: out["node"] = node; break;
    case Kind::plan:
      if (task_id) out["task_id"] = *task_id;
      if (notify_agent) out["notify_agent"] = *notify_agent;
      break;
    case Kind::event:
      out["node"] = node;
      out["event"] = event ? event->to_ojson() : OJson(nullptr);
      out["task_id"] = text_or_null(task_id);
      break;
    case Kind::item:
      out["event"] = event ? event->to_ojson() : OJson(nullptr);
      // The decode requires this key for an item, so a missing task id is written as "" and comes
      // back as an empty string, not as absent.
      out["task_id"] = task_id.value_or("");
      out["worktree_id"] = text_or_null(worktree_id);
      break;
  }
  if (!id.empty()) out["id"] = id;
  return out;
}

// Reads the tag first, because it decides which other fields are looked for. Everything goes into
// a local, and `out` is replaced only at the end, so after an error it keeps its former value.
void decode(const Json& v, StartCause& out, json::Reader& r) {
  json::Fields f(v, r, "internally tagged enum StartCause");
  if (!f.valid()) return;
  const Json* tag = f.find("cause");
  // Tested before the null check, so that an error met while looking for the tag is not followed
  // by a misleading "missing field".
  if (!r.ok()) return;
  if (tag == nullptr) return r.fail_at_end("missing field `cause`");
  StartCause c;
  {
    auto scope = r.enter("cause");
    json::decode_enum(*tag, c.kind, r, kCauses, "variant identifier");
  }
  // Without this return, an unknown tag would leave the default kind in place and the switch would
  // read the fields of the wrong kind.
  if (!r.ok()) return;
  auto event = [&] {
    bus::BusEvent e;
    f.req("event", e);
    // Runs even when reading the event failed; the last line then discards the whole cause.
    c.event = std::move(e);
  };
  switch (c.kind) {
    case StartCause::Kind::manual: break;
    case StartCause::Kind::cron: f.req("node", c.node); break;
    case StartCause::Kind::plan:
      f.opt("task_id", c.task_id);
      f.opt("notify_agent", c.notify_agent);
      break;
    case StartCause::Kind::event:
      f.req("node", c.node);
      event();
      f.opt("task_id", c.task_id);
      break;
    case StartCause::Kind::item: {
      event();
      // The field is optional in the struct but mandatory for an item, so it is read into a plain
      // string first and then moved over.
      std::string task;
      f.req("task_id", task);
      c.task_id = std::move(task);
      f.opt("worktree_id", c.worktree_id, {"workspace_id"});
      break;
    }
  }
  f.def("id", c.id);
  if (r.ok()) out = std::move(c);
}

OJson TaskPending::to_ojson() const { return kTaskPending.to_ojson(*this); }
void decode(const Json& v, TaskPending& out, json::Reader& r) { kTaskPending.decode(v, out, r); }

OJson PendingFile::to_ojson() const { return kPendingFile.to_ojson(*this); }
void decode(const Json& v, PendingFile& out, json::Reader& r) { kPendingFile.decode(v, out, r); }

}  // namespace talvo::flow
