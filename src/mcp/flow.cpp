/*
 * Checks flow tool calls and carries them out. `flow_call_with_env` runs the action's checks
 * through a `FlowCheck`, which copies accepted arguments into a fresh params object, so keys no
 * check reads are dropped. `mcp_flow` then takes the action with those params, fills in a missing
 * agent or run where it can, sends the request or calls the matching client operation, and formats
 * the answer. The current run is therefore sought twice: first from the value given to the check,
 * later while performing.
 */
#include "mcp/flow.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/common/text.h"
#include "cli/args.h"
#include "cli/events.h"
#include "cli/flow_ops.h"
#include "cli/lookup.h"
#include "mcp/task.h"

namespace talvo::mcp {

namespace {

// A new name needs a branch in both `check_flow_action` and `mcp_flow`: the first treats what it
// doesn't recognise as revise, the second answers with an unknown action error.
constexpr std::array<std::string_view, 15> kFlowActions = {
    "event", "events", "run",    "node_output", "emit",  "get",    "put",   "list",
    "state", "pause",  "resume", "approve",     "rerun", "cancel", "revise"};

// The "current run" promised here comes from `FlowCheck::run_or` when the check is given a run,
// and otherwise from the lookups in `mcp_flow`.
constexpr std::string_view kFlowDescription =
    "Vesk's Agentflow & Event tool: inspect events, inspect an active run, fetch an upstream node's full "
    "untruncated output, emit events/outcomes/replan requests, and manage or control Agentflows and runs.\n"
    "\n"
    "Actions:\n"
    "- event {event_id}: fetch the full BusEvent JSON by event id (including data, changes, branches, "
    "context, and dedup_key).\n"
    "- events {run_id?, node?, topic?, limit?}: list events filtered by run, node, or topic (defaults run_id "
    "to current run when inside a flow run; omit outside a flow run to query global bus events).\n"
    "- run {run_id?}: inspect an Agentflow run ledger (run header, linked task, node statuses, rounds, "
    "outcomes, checkpoints, and trigger event ids; defaults to current run).\n"
    "- node_output {node, run_id?, round?}: fetch a node's untruncated final reply, emitted events (with "
    "event_id), checkpoint SHA, and diff stat for a round (never exposes agent_id).\n"
    "- emit {topic, text?, data?, summary?, key?}: publish an event, allowed node outcome, or "
    "`replan_needed` on the bus bound to your VESK_AGENT_ID.\n"
    "- get {id}: fetch an Agentflow definition JSON.\n"
    "- put {id?, def}: save an Agentflow definition (JSON object or JSON string).\n"
    "- list {}: list Agentflows and recent runs.\n"
    "- state {run_id}: inspect a run's full state.\n"
    "- pause {run_id} / resume {run_id}: pause or resume dispatch for a run.\n"
    "- approve {run_id, node, approve?, note?}: approve (`approve: true`, default) or reject (`approve: "
    "false`) a pending approval gate with an optional note.\n"
    "- rerun {run_id, node}: rerun a run in place from a node.\n"
    "- cancel {run_id}: cancel an active run.\n"
    "- revise {run_id, def}: hot-revise an active or paused run while preserving completed nodes.\n"
    "\n"
    "Note: flow nodes cannot invoke topology/control mutations (put, approve, rerun, cancel, revise); emit "
    "`replan_needed` instead.";

// Makes a variable that is set but blank count as unset: "  " gives none, " r1 " gives "r1". The
// result is a new string because the trimmed view points into `v`.
std::optional<std::string> blank_is_none(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  const std::string_view t = text::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The checks of one call: reading arguments into the params.
class FlowCheck {
 public:
  // The arguments stay as sent for the whole check; results go to `params_` only.
  FlowCheck(std::string action, Json args) : action_(std::move(action)), args_(std::move(args)) {}

  // A text argument, stored under `as` when given.
  Result<bool> text(std::string_view key, std::string_view as = {}) {
    // Three outcomes: an error for a bad value, false when none was given, true when one was
    // stored. The value is an optional inside a result, hence the double dereference.
    auto value = opt_trimmed_str(action_, args_, key);
    if (!value) return fail(value.error());
    if (!*value) return false;
    params_[std::string(as.empty() ? key : as)] = std::move(**value);
    return true;
  }
  // A required text argument.
  Result<void> need(std::string_view key, std::string_view as = {}) {
    // The message names the argument's own key, not the name it is stored under.
    auto given = text(key, as);
    if (!given) return fail(given.error());
    if (!*given) return check_error(fmt::format("{} needs {}", action_, key));
    return {};
  }
  // "node", else "node_id", stored as "node_id".
  Result<bool> node() {
    auto given = text("node", "node_id");
    // A bad "node" ends the search with its error instead of falling through to "node_id", and a
    // good one wins when both are sent.
    if (!given || *given) return given;
    return text("node_id");
  }
  // The error mentions "node" only, though "node_id" satisfies the check as well.
  Result<void> need_node() {
    auto given = node();
    if (!given) return fail(given.error());
    if (!*given) return check_error(fmt::format("{} needs node", action_));
    return {};
  }
  // A run_id argument, else the current run.
  Result<void> run_or(const std::optional<std::string>& current) {
    // Succeeds even if neither source has a run; run_id is then left out of the params and
    // `mcp_flow` looks for one.
    auto given = text("run_id");
    if (!given) return fail(given.error());
    if (!*given && current) params_["run_id"] = *current;
    return {};
  }
  // An absent count leaves the key out of the params, so no default is set here.
  Result<void> count(std::string_view key) {
    auto value = opt_pos_int(action_, args_, key);
    if (!value) return fail(value.error());
    if (*value) params_[std::string(key)] = **value;
    return {};
  }
  // Without an agent the key is left out rather than set to null, because `mcp_flow` tests for its
  // absence before trying the environment.
  void agent(const std::optional<std::string>& agent) {
    if (agent) params_["agent_id"] = *agent;
  }

  const std::string& action() const { return action_; }
  const Json& args() const { return args_; }
  Json& params() { return params_; }

 private:
  std::string action_;
  Json args_;
  // Starts as an object, not null, so an action that stores nothing, such as list, still yields
  // {}.
  Json params_ = Json::object();
};

Result<void> check_emit(FlowCheck& c) {
  if (auto ok = c.need("topic"); !ok) return ok;
  const Json& args = c.args();
  // Read directly rather than through `FlowCheck::text`, so leading spaces and line breaks survive
  // as sent. An empty text is treated as not given.
  if (const auto it = args.find("text"); it != args.end() && !it->is_null()) {
    if (!it->is_string()) return check_error("emit: text must be a string");
    if (!it->get_ref<const std::string&>().empty()) c.params()["text"] = *it;
  }
  if (const auto it = args.find("data"); it != args.end() && !it->is_null()) {
    // Only a string that looks like an object or array is parsed: "[1,2]" becomes an array, while
    // "42" and "done" stay strings. The price is that plain text starting with a brace, such as
    // "{oops", is refused as invalid JSON. Values that aren't strings go on unchanged.
    const std::string_view trimmed = it->is_string() ? text::trim(it->get_ref<const std::string&>()) : "";
    if (trimmed.starts_with('{') || trimmed.starts_with('[')) {
      auto doc = json::parse(trimmed);
      if (!doc) return check_error(fmt::format("emit: data JSON is invalid: {}", doc.error().fmt()));
      c.params()["data"] = std::move(doc->root());
    } else {
      c.params()["data"] = *it;
    }
  }
  // `ok` tells only whether reading failed; the bool inside, given or not, is ignored because both
  // keys are optional.
  if (auto ok = c.text("summary"); !ok) return fail(ok.error());
  if (auto ok = c.text("key"); !ok) return fail(ok.error());
  return {};
}

Result<void> check_put(FlowCheck& c) {
  // The definition is parsed first, so a broken one is reported before a bad id.
  auto def = parse_def_object("put", c.args());
  if (!def) return fail(def.error());
  auto id = opt_trimmed_str("put", c.args(), "id");
  if (!id) return fail(id.error());
  // An id passed beside the definition replaces the one inside: id "b" with def.id "a" saves as
  // "b". The test below then covers both sources at once.
  if (*id) (*def)["id"] = **id;
  const auto it = def->find("id");
  if (it == def->end() || !it->is_string() || text::trim(it->get_ref<const std::string&>()).empty()) {
    return check_error("put needs id (pass id or set def.id)");
  }
  c.params()["def"] = std::move(*def);
  return {};
}

// Both run_id and the node are needed, and run_id does not fall back to the current run as it does
// for node_output.
Result<void> check_approve(FlowCheck& c) {
  if (auto ok = c.need("run_id"); !ok) return ok;
  if (auto ok = c.need_node(); !ok) return ok;
  // Written to the params even when not sent, so the request states the decision explicitly. The
  // string "false" is an error, not a rejection.
  bool approve = true;
  if (const auto it = c.args().find("approve"); it != c.args().end() && !it->is_null()) {
    if (!it->is_boolean()) return check_error("approve: approve must be a boolean");
    approve = it->get<bool>();
  }
  c.params()["approve"] = approve;
  if (auto ok = c.text("note"); !ok) return fail(ok.error());
  return {};
}

// Joins a check's outcome with the action's fixed answer on whether it carries the agent; the flag
// counts only if the check passed.
Result<bool> carrying(Result<void> checked, bool carries_agent) {
  if (!checked) return fail(checked.error());
  return carries_agent;
}

// The action's checks; true when the action carries the calling agent.
Result<bool> check_flow_action(FlowCheck& c, const std::optional<std::string>& run) {
  // Relies on `extract_action` having admitted only names from `kFlowActions`: whatever matches no
  // branch reaches the revise checks at the end. The actions answering true here are the same
  // eight as in `kCarryAgent` in `mcp_flow`, and the two have to change together.
  const std::string& a = c.action();
  if (a == "event") return carrying(c.need("event_id"), false);
  if (a == "events") {
    // All filters are optional, so each step fails only on a bad value, never on a missing one.
    if (auto ok = c.run_or(run); !ok) return fail(ok.error());
    if (auto ok = c.node(); !ok) return fail(ok.error());
    if (auto ok = c.text("topic"); !ok) return fail(ok.error());
    return carrying(c.count("limit"), false);
  }
  if (a == "run") return carrying(c.run_or(run), false);
  if (a == "node_output") {
    if (auto ok = c.need_node(); !ok) return fail(ok.error());
    if (auto ok = c.run_or(run); !ok) return fail(ok.error());
    return carrying(c.count("round"), false);
  }
  if (a == "emit") return carrying(check_emit(c), true);
  if (a == "get") return carrying(c.need("id"), false);
  if (a == "put") return carrying(check_put(c), true);
  if (a == "list") return false;
  if (a == "state") return carrying(c.need("run_id"), false);
  if (a == "pause" || a == "resume") {
    if (auto ok = c.need("run_id"); !ok) return fail(ok.error());
    // Pause and resume become one request that differs only in this flag: true for pause, false
    // for resume.
    c.params()["paused"] = a == "pause";
    return true;
  }
  if (a == "approve") return carrying(check_approve(c), true);
  if (a == "rerun") {
    if (auto ok = c.need("run_id"); !ok) return fail(ok.error());
    return carrying(c.need_node(), true);
  }
  if (a == "cancel") return carrying(c.need("run_id"), true);
  // revise
  if (auto ok = c.need("run_id"); !ok) return fail(ok.error());
  // Unlike put, no id is asked for, since run_id already says what is revised.
  auto def = parse_def_object("revise", c.args());
  if (!def) return fail(def.error());
  c.params()["def"] = std::move(*def);
  return true;
}

// A member of `v` copied, or null when missing.
Json copied(const Json& v, std::string_view key) {
  // Returns null for a missing key, for a key holding null and for a `v` that isn't an object, so
  // callers that must tell these apart also use `contains`.
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? Json(nullptr) : *it;
}

// The caller's own agentflow run, from its agent in a snapshot; none when anything is missing.
std::optional<std::string> own_run(const cli::Call& call, std::string_view agent) {
  // Every failure here, a failed request included, ends as none: the lookup only supplies a
  // default and must not make the caller's own request fail.
  auto snap = call("snapshot", Json::object());
  if (!snap) return std::nullopt;
  const auto found = cli::find_agent(*snap, agent);
  if (!found) return std::nullopt;
  const Json* run = found->contains("flow") ? &(*found)["flow"] : nullptr;
  if (run == nullptr) return std::nullopt;
  std::string id = cli::s(*run, "run_id");
  // An empty id counts as no run, so it is never sent as a filter.
  if (id.empty()) return std::nullopt;
  return id;
}

}  // namespace

Json flow_tool() {
  // "node_id" is accepted by `FlowCheck::node` but not listed, which leaves "node" as the one name
  // shown to the agent.
  const Json properties{
      {"action",
       choice_property(kFlowActions,
                       "Operation to perform: event, events, run, node_output, emit, get, put, list, "
                       "state, pause, resume, approve, rerun, cancel, or revise")},
      {"event_id", property("string", "event: event id to inspect")},
      {"run_id", property("string",
                          "events / run / node_output / state / pause / resume / approve / rerun / cancel / "
                          "revise: run id (omit on events, run, or node_output to use the current run)")},
      {"node", property("string", "events / node_output / approve / rerun: node id")},
      {"topic",
       property("string",
                "events / emit: event topic (e.g. an allowed outcome, custom topic, or `replan_needed`)")},
      {"limit", count_property("events: maximum number of events to return")},
      {"round", count_property("node_output: 1-based execution round (omit for latest round)")},
      {"text", property("string", "emit: event text or reason (e.g. for `replan_needed`)")},
      {"data", property("", "emit: structured JSON payload (object, value, or JSON string)")},
      {"summary", property("string", "emit: optional one-line summary (defaults to first line of text)")},
      {"key", property("string", "emit: optional idempotency dedup key")},
      {"id", property("string", "get / put: agentflow definition id")},
      {"def", property("",
                       "put / revise: Agentflow definition (JSON object or JSON string with id, name, nodes, "
                       "edges)")},
      {"approve", property("boolean", "approve: true to approve (default), false to reject")},
      {"note", property("string", "approve: optional approval or rejection note")},
  };
  return tool_definition("flow", kFlowDescription, properties);
}

Check flow_call_with_env(Json arguments, const std::optional<std::string>& run,
                         const std::optional<std::string>& agent) {
  // Run and agent come in as parameters, so the result depends on the inputs alone and not on this
  // process's environment.
  Json args = args_object(std::move(arguments));
  auto action = extract_action(args, kFlowActions);
  if (!action) return fail(action.error());
  // The action and arguments are moved into `c`; from here on they are reached only through it.
  FlowCheck c(std::move(*action), std::move(args));
  auto carries_agent = check_flow_action(c, blank_is_none(run));
  if (!carries_agent) return fail(carries_agent.error());
  if (*carries_agent) c.agent(blank_is_none(agent));
  return Checked{c.action(), std::move(c.params())};
}

std::string format_emit_mcp_result(const Json& answer) {
  // Builds a fixed set of four keys whatever the answer holds. For example {"event": {"id": "e1"}}
  // gives deduped false, event_id "e1", key null and ok true.
  const Json ok = copied(answer, "ok");
  const Json deduped = copied(answer, "deduped");
  Json event_id = nullptr;
  // A top-level event_id wins, even a null one; the nested event's id is used only when that key
  // is absent.
  if (answer.is_object() && answer.contains("event_id")) {
    event_id = answer["event_id"];
  } else if (const Json event = copied(answer, "event"); event.is_object() && event.contains("id")) {
    event_id = event["id"];
  }
  return json::dump(Json{{"deduped", deduped.is_boolean() ? deduped : Json(false)},
                         {"event_id", std::move(event_id)},
                         {"key", copied(answer, "key")},
                         {"ok", ok.is_boolean() ? ok : Json(true)}});
}

cli::Out mcp_flow(const cli::Call& call, std::string_view action, Json params) {
  static constexpr std::array<std::string_view, 8> kCarryAgent = {"put",     "emit",  "pause",  "resume",
                                                                  "approve", "rerun", "cancel", "revise"};
  // A second chance for params that came without an agent, as when the check was given none. An
  // agent_id already present is kept, and if the variable is unset too, the request goes out
  // without one.
  if (std::find(kCarryAgent.begin(), kCarryAgent.end(), action) != kCarryAgent.end() &&
      !params.contains("agent_id")) {
    if (auto agent = cli::non_empty_env("VESK_AGENT_ID")) params["agent_id"] = *agent;
  }
  if (action == "event") {
    auto answer = call("event_get", std::move(params));
    if (!answer) return fail(answer.error());
    const Json event = copied(*answer, "event");
    // The event is unwrapped when the answer has that key; otherwise the whole answer is printed,
    // so nothing the runtime said is lost.
    return json::dump_pretty(answer->is_object() && answer->contains("event") ? event : *answer);
  }
  if (action == "events") {
    // The extra snapshot request is made only when the check found no run. If it finds none
    // either, the query goes out without run_id and is not tied to a run.
    if (!params.contains("run_id")) {
      if (auto agent = cli::non_empty_env("VESK_AGENT_ID")) {
        if (auto run = own_run(call, *agent)) params["run_id"] = *run;
      }
    }
    auto answer = call("flow_events", std::move(params));
    if (!answer) return fail(answer.error());
    const Json events = copied(*answer, "events");
    // An answer without an events array is formatted as an empty list rather than reported as an
    // error.
    return cli::format_event_list(events.is_array() ? events : Json::array());
  }
  if (action == "emit") {
    // Repeats the agent as the event's sender and keeps agent_id as well. `contains` comes first
    // because indexing a non-const object adds a missing key.
    if (params.contains("agent_id") && params["agent_id"].is_string() && !params.contains("from_agent")) {
      params["from_agent"] = params["agent_id"];
    }
    auto answer = call("emit", std::move(params));
    if (!answer) return fail(answer.error());
    return format_emit_mcp_result(*answer);
  }
  if (action == "get") {
    auto answer = call("flow_get", std::move(params));
    if (!answer) return fail(answer.error());
    return json::dump_pretty(*answer);
  }
  // Both actions need one definite run, so unlike events a failed lookup is returned to the
  // caller.
  if (action == "run" || action == "node_output") {
    const Json given = copied(params, "run_id");
    auto run = cli::resolve_run_id(
        call, given.is_string() ? std::optional<std::string>(given.get<std::string>()) : std::nullopt);
    if (!run) return fail(run.error());
    if (action == "run") return cli::flow_state_inner(call, *run);
    // Stores the resolved id in place of whatever was given, so the request names the same run
    // that was looked up.
    params["run_id"] = *run;
    auto answer = call("flow_node_output", std::move(params));
    if (!answer) return fail(answer.error());
    return cli::format_node_output(*answer);
  }
  if (action == "list") return cli::flow_list(call);
  // Checked again although `check_flow_action` requires it, because this function takes any params
  // and reads the id as a string reference.
  if (action == "state") {
    const Json run = copied(params, "run_id");
    if (!run.is_string()) return cli::error_text("state needs run_id");
    return cli::flow_state_inner(call, run.get_ref<const std::string&>());
  }
  // The remaining actions hand their params over whole; each branch returns, so they are moved at
  // most once.
  if (action == "put") return cli::flow_put_inner(call, std::move(params));
  if (action == "pause" || action == "resume") return cli::flow_pause_inner(call, std::move(params));
  if (action == "approve") return cli::flow_approve_inner(call, std::move(params));
  if (action == "rerun") return cli::flow_rerun_inner(call, std::move(params));
  if (action == "cancel") return cli::flow_cancel_inner(call, std::move(params));
  if (action == "revise") return cli::flow_revise_inner(call, std::move(params));
  return cli::error_text(fmt::format("unknown flow action: {}", action));
}

}  // namespace talvo::mcp
