// The agentflow methods: definitions, runs, their journals and views, reruns, revisions and task
// plans. Registered with their flags beside their handlers.
#include <fmt/format.h>

#include "base/common/text.h"
#include "flow/defs/defs.h"
#include "flow/defs/task_plan.h"
#include "flow/reruns/rerun.h"
#include "flow/reruns/revise.h"
#include "flow/runs.h"
#include "flow/views/node_views.h"
#include "flow/views/run_requests.h"
#include "runtime/methods.h"
#include "runtime/runtime.h"
#include "tasks/records/item_cause.h"

namespace talvo::runtime {

// ---------------------------------------------------------------------------------------------
// Agentflow definitions and run records

namespace flow_defs_arms {

// Shared by `flow_put` and `flow_enable`: the definition is echoed whole, and its revision is
// repeated as a top-level "rev".
Json def_reply(const flow::FlowDef& def) {
  return Json{{"def", def.to_json()}, {"ok", true}, {"rev", def.rev}};
}

Result<Reply> flow_list(Runtime& rt, const Params&) {
  // Definitions and summaries from one published state of the engine.
  const auto view = rt.shared().flows.view();
  // `view` is held to the end of the handler, so both loops walk the same state even if the engine
  // publishes a newer one in between. Both arrays start as `Json::array()`, so with nothing to
  // list the client gets [] and not null.
  Json defs = Json::array();
  for (const auto& def : *view->defs) defs.push_back(def.to_json());
  Json flows = Json::array();
  for (const auto& row : view->summaries()) flows.push_back(row.to_json());
  return Json{{"defs", std::move(defs)}, {"flows", std::move(flows)}};
}

// The body is the definition itself, not wrapped under "def" as `flow_put` and `flow_enable`
// answer it. The plain Json turns into a `Reply` through its converting constructor, so no
// snapshot is carried.
Result<Reply> flow_get(Runtime& rt, const Params& p) {
  auto id = p.text("id");
  if (!id) return fail(std::move(id.error()));
  auto def = flow::get_def(rt.shared(), *id);
  if (!def) return fail(std::move(def.error()));
  return def->to_json();
}

Result<Reply> flow_put(Runtime& rt, const Params& p) {
  const Json* given = p.member("def");
  if (given == nullptr) return fail(error::Error::msg("missing def"));
  // Parsed before anything is stored: a definition that does not parse ends the request here with
  // the parser's reason, and `flow::put_def` is not called.
  auto def = flow::FlowDef::from_value(*given);
  if (!def)
    return fail(error::Error::msg(fmt::format("Invalid agentflow definition: {}", def.error().fmt())));
  auto stored = flow::put_def(rt.shared(), std::move(*def));
  if (!stored) return fail(std::move(stored.error()));
  // Built from what `flow::put_def` returned, not from the definition the client sent, so "rev" is
  // the revision of the stored one.
  return def_reply(*stored);
}

Result<Reply> flow_delete(Runtime& rt, const Params& p) {
  auto id = p.text("id");
  if (!id) return fail(std::move(id.error()));
  if (auto deleted = flow::delete_def(rt.shared(), *id); !deleted) return fail(std::move(deleted.error()));
  return Json{{"ok", true}};
}

Result<Reply> flow_enable(Runtime& rt, const Params& p) {
  // A request that leaves "enabled" out enables the definition; disabling has to be asked for.
  const bool enabled = p.flag_default_true("enabled");
  auto id = p.text("id");
  if (!id) return fail(std::move(id.error()));
  auto def = flow::set_enabled(rt.shared(), *id, enabled);
  if (!def) return fail(std::move(def.error()));
  return def_reply(*def);
}

// Turns a template into a definition through `flow::promote_template`. Only "id" is required;
// "new_id", "name" and "workdir" are passed on as empty optionals when not given, which leaves the
// choice to the flow layer.
Result<Reply> flow_promote_template(Runtime& rt, const Params& p) {
  std::optional<flow::Workdir> workdir;
  if (const Json* given = p.present("workdir")) {
    auto read = json::from_value<flow::Workdir>(*given);
    // A workdir that was given but cannot be read fails the whole request. Treating it as absent
    // would promote the template with a folder the client did not choose.
    if (!read) return fail(error::Error::msg(fmt::format("Invalid workdir: {}", read.error().fmt())));
    workdir = std::move(*read);
  }
  auto id = p.text("id");
  if (!id) return fail(std::move(id.error()));
  auto def =
      flow::promote_template(rt.shared(), *id, p.opt_text("new_id"), p.opt_text("name"), std::move(workdir));
  if (!def) return fail(std::move(def.error()));
  // Spelled out and not made by `def_reply`, since this answer has no top-level "rev".
  return Json{{"def", def->to_json()}, {"ok", true}};
}

Result<Reply> flow_run_state(Runtime& rt, const Params& p) {
  auto run_id = p.text("run_id");
  if (!run_id) return fail(std::move(run_id.error()));
  auto run = flow::run_state(rt.shared(), *run_id);
  if (!run) return fail(std::move(run.error()));
  return std::move(*run);
}

}  // namespace flow_defs_arms

// ---------------------------------------------------------------------------------------------
// Agentflow runs: starting, cancelling, pausing, deciding gates

namespace flow_runs_arms {

Result<Reply> flow_run(Runtime& rt, const Params& p) {
  // A run counts as started by hand unless the request names an item. In that case the cause made
  // from the item replaces this one whole, its kind included.
  flow::StartCause cause{.kind = flow::StartCause::Kind::manual};
  if (const Json* item = p.present("item")) {
    // Resolved before "id" is read, so a request with both a bad item and no id is answered with
    // the item's error. No run has been started at that point.
    auto picked = tasks::item_cause(rt.shared(), *item);
    if (!picked) return fail(std::move(picked.error()));
    cause = std::move(*picked);
  }
  auto id = p.text("id");
  if (!id) return fail(std::move(id.error()));
  auto started = flow::start_run(rt.shared(), *id, std::move(cause));
  if (!started) return fail(std::move(started.error()));
  return std::move(*started);
}

Result<Reply> flow_cancel_run(Runtime& rt, const Params& p) {
  auto run_id = p.text("run_id");
  if (!run_id) return fail(std::move(run_id.error()));
  if (auto done = flow::cancel_run(rt.shared(), *run_id); !done) return fail(std::move(done.error()));
  return Json{{"ok", true}};
}

// Cancels one scope of a run where `flow_cancel_run` cancels the run. The scope is required here,
// while `flow_approve` and `flow_node_transcript` take it as optional.
Result<Reply> flow_cancel_scope(Runtime& rt, const Params& p) {
  auto run_id = p.text("run_id");
  if (!run_id) return fail(std::move(run_id.error()));
  auto scope = p.text("scope");
  if (!scope) return fail(std::move(scope.error()));
  if (auto done = flow::cancel_scope(rt.shared(), *run_id, *scope); !done)
    return fail(std::move(done.error()));
  return Json{{"ok", true}};
}

// Only the JSON value false says no; anything else, or nothing, says yes.
bool flow_runs_yes(const Json* value) {
  // The type is tested before `get<bool>()`, which throws on a value that is not a boolean. So
  // false gives no, while true, 0, null and the string "false" all give yes, as does a null
  // pointer for an absent member.
  return value == nullptr || !(value->is_boolean() && !value->get<bool>());
}

// One method serves both directions: {"paused": false} passes false to `flow::pause_run`, and a
// request without "paused" passes true. The "paused" in the answer is the value read from the
// request, not the run's state read back.
Result<Reply> flow_pause_run(Runtime& rt, const Params& p) {
  auto run_id = p.text("run_id");
  if (!run_id) return fail(std::move(run_id.error()));
  const bool paused = flow_runs_yes(p.member("paused"));
  if (auto done = flow::pause_run(rt.shared(), *run_id, paused); !done) return fail(std::move(done.error()));
  return Json{{"ok", true}, {"paused", paused}};
}

Result<Reply> flow_approve(Runtime& rt, const Params& p) {
  auto run_id = p.text("run_id");
  if (!run_id) return fail(std::move(run_id.error()));
  auto node_id = p.text("node_id");
  if (!node_id) return fail(std::move(node_id.error()));
  // "ok" is looked at only when "approve" is absent. {"ok": false} is a no, but {"approve": true,
  // "ok": false} is a yes, and a request with neither member approves.
  const Json* decision = p.member("approve");
  if (decision == nullptr) decision = p.member("ok");
  auto done = flow::approve(rt.shared(), *run_id, *node_id, p.opt_text("scope"), flow_runs_yes(decision),
                            p.opt_text("note"));
  if (!done) return fail(std::move(done.error()));
  return Json{{"ok", true}};
}

}  // namespace flow_runs_arms

// ---------------------------------------------------------------------------------------------
// Agentflow run lists, run journals and run folders

namespace flow_run_lists_arms {

Result<Reply> flow_runs(Runtime& rt, const Params& p) {
  auto id = p.text("id");
  if (!id) return fail(std::move(id.error()));
  // The `flow::` qualifier matters: unqualified, the name would find this handler and not the
  // engine's function.
  auto rows = flow::flow_runs(rt.shared(), *id);
  if (!rows) return fail(std::move(rows.error()));
  Json out = Json::array();
  for (const auto& row : *rows) out.push_back(row.to_json());
  return Json{{"runs", std::move(out)}};
}

// The filters of a request for events: blank texts count as absent, "node_id" hides "node", and
// only a non-negative JSON integer is a limit.
flow::EventsQuery flow_events_query(const Params& p) {
  flow::EventsQuery q;
  q.run_id = p.trimmed("run_id");
  // The test is for the member, not for usable text. With {"node_id": " ", "node": "build"} the
  // blank "node_id" still wins, and the query has no node filter at all.
  q.node_id = p.member("node_id") != nullptr ? p.trimmed("node_id") : p.trimmed("node");
  q.topic = p.trimmed("topic");
  // A non-negative integer may be held as signed or unsigned depending on how the Json was made,
  // so both are accepted. 50 sets the limit and so does 0; -1, 2.5 and "50" leave the query's
  // default. Without the sign check, -1 would convert to a huge `std::size_t`.
  if (const Json* limit = p.present("limit");
      limit != nullptr && (limit->is_number_unsigned() || (limit->is_number_integer() && *limit >= 0)))
    q.limit = limit->get<std::size_t>();
  return q;
}

// Unusable filters are dropped by `flow_events_query` and not reported, so the errors answered
// here are those of `flow::run_events_filtered`.
Result<Reply> flow_events(Runtime& rt, const Params& p) {
  auto events = flow::run_events_filtered(rt.shared(), flow_events_query(p));
  if (!events) return fail(std::move(events.error()));
  return Json{{"events", std::move(*events)}};
}

Result<Reply> flow_open_worktree(Runtime& rt, const Params& p) {
  auto run_id = p.text("run_id");
  if (!run_id) return fail(std::move(run_id.error()));
  auto worktree_id = flow::open_worktree(rt.shared(), *run_id);
  if (!worktree_id) return fail(std::move(worktree_id.error()));
  // Reached only once the worktree is open: clients are told first, then the snapshot is taken, so
  // it includes the change. It is marked complete because it comes from the runtime and not from
  // the bare registry; dispatch then refreshes only the agents' "starting" and "alive".
  rt.emit_registry();
  return Reply(Json{{"ok", true}, {"worktree_id", std::move(*worktree_id)}}, rt.snapshot(),
               SnapshotKind::complete);
}

}  // namespace flow_run_lists_arms

// ---------------------------------------------------------------------------------------------
// Agentflow node output, transcripts and the run ledger

namespace flow_views_arms {

Result<Reply> flow_node_output(Runtime& rt, const Params& p) {
  auto run_id = p.text("run_id");
  if (!run_id) return fail(std::move(run_id.error()));
  auto node_id = p.text("node_id");
  if (!node_id) return fail(std::move(node_id.error()));
  // "round" may be missing; the empty optional is passed on, and `flow::node_output` decides which
  // round to answer.
  auto out = flow::node_output(rt.shared(), *run_id, *node_id, p.opt_u64("round"));
  if (!out) return fail(std::move(out.error()));
  return std::move(*out);
}

Result<Reply> flow_node_transcript(Runtime& rt, const Params& p) {
  auto run_id = p.text("run_id");
  if (!run_id) return fail(std::move(run_id.error()));
  auto node_id = p.text("node_id");
  if (!node_id) return fail(std::move(node_id.error()));
  auto out = flow::node_transcript(rt.shared(), *run_id, *node_id, p.opt_text("scope"), p.opt_u64("limit"),
                                   p.opt_u64("detail_max"));
  if (!out) return fail(std::move(out.error()));
  return std::move(*out);
}

// Unlike the other handlers on runs, this one requires nothing: run id and folder are both
// optional, and what to do when neither is given is up to `flow::run_context`.
Result<Reply> run_context(Runtime& rt, const Params& p) {
  auto folder = p.opt_text("worktree");
  // "workspace" is a fallback for a missing "worktree" only. A "worktree" member that yields no
  // text blocks it, and the lookup goes on without a folder.
  if (!folder && p.member("worktree") == nullptr) folder = p.opt_text("workspace");
  auto out = flow::run_context(rt.shared(), p.opt_text("run_id"),
                               folder ? std::optional<std::filesystem::path>(*folder) : std::nullopt);
  if (!out) return fail(std::move(out.error()));
  return std::move(*out);
}

}  // namespace flow_views_arms

// ---------------------------------------------------------------------------------------------
// Agentflow reruns, revisions and task plans

namespace flow_rework_arms {

// The notify agent: the first of the keys holding non-empty text, trimmed; none when blank.
std::optional<std::string> rework_notify_agent(const Params& p) {
  // The order is the priority. The first key that yields text ends the search even when trimming
  // leaves nothing of it, so a blank "notify_agent" means nobody is notified and "agent_id" is not
  // tried.
  for (std::string_view key : {"notify_agent", "caller_agent_id", "agent_id"}) {
    if (auto given = p.opt_text(key)) {
      // A view into `given`, which dies with this block, so the return below copies it into a
      // string of its own.
      const std::string_view trimmed = text::trim(*given);
      return trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
    }
  }
  return std::nullopt;
}

Result<Reply> flow_rerun(Runtime& rt, const Params& p) {
  auto run_id = p.text("run_id");
  if (!run_id) return fail(std::move(run_id.error()));
  auto node_id = p.text("node_id");
  if (!node_id) return fail(std::move(node_id.error()));
  (void)p.flag("reuse_worktree");  // read for older clients; a rerun always works in the run's folders
  auto done = flow::rerun(rt.shared(), *run_id, *node_id, p.opt_text("scope"));
  if (!done) return fail(std::move(done.error()));
  // The "run_id" answered is the one `flow::rerun` returned, not an echo of the request's.
  return Json{{"ok", true}, {"run_id", std::move(*done)}};
}

Result<Reply> flow_revise(Runtime& rt, const Params& p) {
  auto run_id = p.text("run_id");
  if (!run_id) return fail(std::move(run_id.error()));
  const Json* given = p.member("def");
  if (given == nullptr) return fail(error::Error::msg("missing def"));
  auto def = flow::FlowDef::from_value(*given);
  if (!def)
    return fail(error::Error::msg(fmt::format("Invalid agentflow definition: {}", def.error().fmt())));
  // `flow::sent_keys` reads the raw JSON and not the parsed definition, so the flow layer also
  // learns which keys the client sent. `given` points into the request's params, which outlive
  // this call.
  auto revised = flow::revise_run(rt.shared(), *run_id, std::move(*def), rework_notify_agent(p),
                                  flow::sent_keys(*given));
  if (!revised) return fail(std::move(revised.error()));
  return std::move(*revised);
}

Result<Reply> task_plan(Runtime& rt, const Params& p) {
  const Json* given = p.member("def");
  // The definition may also be the params themselves, recognized by "nodes". For {"nodes": [...],
  // "task_id": "t1"} the whole object is parsed as the definition, and "task_id", "revise" and the
  // notify keys are read from that same object. An explicit "def" takes precedence.
  if (given == nullptr && p.value().is_object() && p.value().contains("nodes")) given = &p.value();
  if (given == nullptr) return fail(error::Error::msg("missing def"));
  auto def = flow::FlowDef::from_value(*given);
  if (!def)
    return fail(error::Error::msg(fmt::format("Invalid Plan Flow definition: {}", def.error().fmt())));
  auto planned = flow::task_plan(rt.shared(), std::move(*def), p.flag("revise"), rework_notify_agent(p),
                                 p.opt_text("task_id"), flow::sent_keys(*given));
  if (!planned) return fail(std::move(planned.error()));
  return std::move(*planned);
}

}  // namespace flow_rework_arms

// Each row pairs the wire name with a handler from one of the namespaces above. Rows with
// `flow_node_guard` pass the flow-node guard in `call_method` before their handler runs, so the
// handlers do no such check themselves; a new method that needs it must carry the flag here.
std::span<const Method> agentflow_methods() {
  static constexpr Method kMethods[] = {
      {"task_plan", MethodFlag::flow_node_guard, flow_rework_arms::task_plan},
      {"flow_list", {}, flow_defs_arms::flow_list},
      {"flow_get", {}, flow_defs_arms::flow_get},
      {"flow_put", MethodFlag::flow_node_guard, flow_defs_arms::flow_put},
      {"flow_delete", {}, flow_defs_arms::flow_delete},
      {"flow_enable", {}, flow_defs_arms::flow_enable},
      {"flow_run", {}, flow_runs_arms::flow_run},
      {"flow_runs", {}, flow_run_lists_arms::flow_runs},
      {"flow_run_state", {}, flow_defs_arms::flow_run_state},
      {"flow_cancel_run", MethodFlag::flow_node_guard, flow_runs_arms::flow_cancel_run},
      {"flow_pause_run", {}, flow_runs_arms::flow_pause_run},
      {"flow_rerun", MethodFlag::flow_node_guard, flow_rework_arms::flow_rerun},
      {"flow_revise", MethodFlag::flow_node_guard, flow_rework_arms::flow_revise},
      {"flow_approve", MethodFlag::flow_node_guard, flow_runs_arms::flow_approve},
      {"flow_cancel_scope", {}, flow_runs_arms::flow_cancel_scope},
      {"flow_open_worktree", {}, flow_run_lists_arms::flow_open_worktree},
      {"flow_promote_template", {}, flow_defs_arms::flow_promote_template},
      {"flow_events", {}, flow_run_lists_arms::flow_events},
      {"flow_node_output", {}, flow_views_arms::flow_node_output},
      {"flow_node_transcript", MethodFlag::large_answer, flow_views_arms::flow_node_transcript},
      {"run_context", {}, flow_views_arms::run_context},
  };
  // The span only points at the rows. They are static, so it stays valid after the return; a plain
  // local array would leave it dangling.
  return kMethods;
}

}  // namespace talvo::runtime
