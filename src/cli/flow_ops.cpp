/*
 * Carries out the commands on agentflow runs and definitions: the run ledger, one node's output,
 * and listing, saving, revising and steering flows. Most commands pass through three steps: a
 * parser turns words into params, an inner function sends the request, and a formatter or a short
 * receipt renders the answer. Parse errors end a command before its main request, and a failed
 * main request is returned as the error, while failed side lookups, such as the task's title, only
 * leave detail out. Since params are moved into the request, whatever a receipt needs from them is
 * read first. The calling agent, taken from the environment, is attached to requests that change a
 * definition or a run.
 */
#include "cli/flow_ops.h"

#include <utility>

#include <fmt/format.h>

#include "base/common/text.h"
#include "cli/args.h"
#include "cli/commands.h"
#include "cli/converse.h"
#include "cli/events.h"
#include "cli/flow_json.h"
#include "cli/lookup.h"
#include "cli/read_json.h"
#include "cli/tasks.h"

namespace talvo::cli {

namespace flow_ops_text {
namespace {

// Limit for the event summaries behind trigger lines and emitted events in the run views.
constexpr std::size_t kSummaryChars = 120;
// Limit for the summaries of a single node's outputs, where there is room for more than in the
// step lists.
constexpr std::size_t kOutputSummaryChars = 160;
// Step lines show only this much of a checkpoint; format_node_output prints it in full.
constexpr std::size_t kCheckpointChars = 8;

// White space alone counts as no value, both for arguments and for text that would otherwise print
// as an empty part.
bool blank(std::string_view t) { return text::trim(t).empty(); }

// A missing or unreadable count becomes 0, so callers can't tell it from a real zero. They use
// that to leave a part out, or print the 0 as it is, as with `rev`.
std::uint64_t count_or_zero(const Json& v, std::string_view key) {
  return converse::count_member(v, key).value_or(0);
}

// The event's id: its `id`, or `event_id` when it has no `id` key.
std::string event_id_of(const Json& event) {
  if (event.is_object() && event.contains("id")) return s(event, "id");
  return s(event, "event_id");
}

// "  (<n> rounds)" for two rounds or more.
std::string rounds_part(const Json& exec) {
  const std::uint64_t rounds = count_or_zero(exec, "rounds");
  return rounds >= 2 ? fmt::format("  ({} rounds)", rounds) : std::string();
}

// Gives the part together with its leading spaces, or nothing, so that a step line without a
// checkpoint has no gap at its end.
std::string checkpoint_part(const Json& exec) {
  const std::string_view cp = text_member(exec, "checkpoint");
  return cp.empty() ? std::string() : "  checkpoint " + std::string(text::take_chars(cp, kCheckpointChars));
}

// "    blocked: <reason>" for a blocked execution, "    note: <reason>" otherwise.
std::string reason_line(const Json& exec, std::string_view reason) {
  return fmt::format("    {}: {}\n", text_member(exec, "status") == "blocked" ? "blocked" : "note", reason);
}

// One "    | <line>" per line of the text; a final line break starts no line.
std::string quoted_lines(std::string_view t) {
  std::string out;
  while (!t.empty()) {
    const auto nl = t.find('\n');
    std::string_view line = t.substr(0, nl);
    // A carriage return is dropped only before a line break, as half of a CRLF pair; one at the
    // very end of unfinished text is kept.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out += "    | " + std::string(line) + "\n";
    if (nl == std::string_view::npos) break;
    // Stepping past the break can leave nothing, which ends the loop. So "a\r\nb\n" gives two
    // quoted lines, a and b, and no empty third, while an empty line inside the text still gets
    // its bar.
    t.remove_prefix(nl + 1);
  }
  return out;
}

// Shared by the ledger and the run state. Empty unless `replan` is an object, so callers can
// append it unchecked.
std::string replan_line(const Json& owner) {
  const Json& replan = member(owner, "replan");
  if (!replan.is_object()) return {};
  return fmt::format("replan: node {}  \u00b7  {}  (event {})\n", text_member(replan, "node"),
                     text_member(replan, "reason"), text_member(replan, "event_id"));
}

// The whole text without trailing white space.
std::string finished(const std::string& out) { return std::string(text::trim_end(out)); }

}  // namespace
}  // namespace flow_ops_text

using namespace flow_ops_text;

// ---- the run ledger

Result<std::string> resolve_run_id(const Call& call, const std::optional<std::string>& given) {
  // Sources are tried from the most explicit to the least: the argument, the caller's run, the run
  // of its worktree, and the run its agent belongs to. The first that gives an id wins, and the
  // requests are made only when the cheaper sources have nothing.
  if (given && !blank(*given)) return std::string(text::trim(*given));
  if (auto run = non_empty_env("VESK_RUN")) return *run;
  if (auto worktree = non_empty_env("VESK_WORKTREE")) {
    // A failed request or an empty run_id isn't reported; the search moves on, and only when every
    // source fails does the caller see the "no run id" error.
    if (auto ctx = call("run_context", Json{{"worktree", *worktree}})) {
      if (std::string id = s(*ctx, "run_id"); !id.empty()) return id;
    }
  }
  if (auto agent_id = non_empty_env("VESK_AGENT_ID")) {
    if (auto snap = call("snapshot", Json::object())) {
      // The last resort looks the agent up in the snapshot and reads the run from its `flow`
      // member.
      if (auto agent = find_agent(*snap, *agent_id)) {
        if (std::string id = s(member(*agent, "flow"), "run_id"); !id.empty()) return id;
      }
    }
  }
  return error_text(std::string(kNoRunId));
}

// Builds the line piece by piece, leaving out what the event lacks. A full one reads "    ←
// build.done (e1) [node build]  ·  ok", a bare one just the arrow and topic.
std::string format_trigger_line(const Json& event) {
  std::string out = "    \u2190 " + s(event, "topic");
  if (const std::string id = event_id_of(event); !id.empty()) out += " (" + id + ")";
  // "unknown" is event_source_desc's way of saying it found nothing, so it isn't worth a bracket.
  if (const std::string source = event_source_desc(event); !source.empty() && source != "unknown") {
    out += " [" + source + "]";
  }
  if (const std::string summary = event_summary_line(event); !summary.empty()) {
    out += "  \u00b7  " + clip(summary, kSummaryChars);
  }
  return out + "\n";
}

std::string format_run_ctx(const Json& ctx) {
  std::string out;
  const Json& runs = array_of(ctx, "runs");
  // A single run is already described by the header below; the list is of use only when there are
  // several, with an arrow at the current one.
  if (runs.size() >= 2) {
    out += "runs here:";
    for (const Json& r : runs) {
      out += fmt::format(" {}{} ({})", text_member(r, "id"), is_true(r, "current") ? " \u2190" : "",
                         text_member(r, "status"));
    }
    out += "\n";
  }
  out += fmt::format("run {}  \u00b7  agentflow \"{}\"  \u00b7  {}{}\ndir {}\n", text_member(ctx, "run_id"),
                     text_member(ctx, "flow_name"), text_member(ctx, "status"),
                     is_true(ctx, "paused") ? "  [paused]" : "", text_member(ctx, "workdir"));
  // The task block appears for any value that isn't null, with its id shortened.
  if (const Json& task = member(ctx, "task"); !task.is_null()) {
    out += fmt::format("task {}  {}  stage {}\n", short_id(text_member(task, "id")),
                       text_member(task, "title"), text_member(task, "stage"));
  }
  out += replan_line(ctx);
  const std::string_view scope = text_member(ctx, "scope");
  // The root scope is the ordinary case and goes unmentioned; only a branched chain gets a line.
  if (!scope.empty() && scope != "root") {
    const std::string_view scope_label = text_member(ctx, "scope_label");
    out += fmt::format("chain {}{}\n", scope,
                       scope_label.empty() ? "" : "  \u00b7  " + std::string(scope_label));
  }
  out += "\nsteps:\n";
  const Json& steps = array_of(ctx, "steps");
  if (steps.empty()) out += "  (nothing has run yet)\n";
  for (const Json& step : steps) {
    // The presence of `outcome` decides, not its content: a step with an empty `outcome` shows
    // none, even if it also has a `last_outcome`.
    const std::string_view outcome = step.is_object() && step.contains("outcome")
                                         ? text_member(step, "outcome")
                                         : text_member(step, "last_outcome");
    const std::string_view step_scope = text_member(step, "scope");
    // The scope tag marks steps from another scope than the run's own: in chain "c1" a step of
    // "root" gets "[root]" and a step of "c1" gets nothing. If either scope is empty there's
    // nothing to compare and no tag.
    out += fmt::format("  {}  {}{}{}{}{}\n", text_member(step, "status"), text_member(step, "name"),
                       rounds_part(step), outcome.empty() ? "" : "  outcome=" + std::string(outcome),
                       !scope.empty() && !step_scope.empty() && step_scope != scope
                           ? "  [" + std::string(step_scope) + "]"
                           : "",
                       checkpoint_part(step));
    // Tests for a string rather than for text, so an absent reason prints no line.
    if (const Json& reason = member(step, "blocked_reason"); reason.is_string()) {
      out += reason_line(step, reason.get_ref<const std::string&>());
    }
    if (const Json& trigger = member(step, "trigger"); !trigger.is_null())
      out += format_trigger_line(trigger);
    out += quoted_lines(text_member(step, "last_text"));
    for (const Json& event : array_of(step, "emitted")) {
      const std::string id = event_id_of(event);
      const std::string summary = event_summary_line(event);
      // Arrows tell the directions apart: the left one above is the event that triggered the step,
      // the right one here an event the step sent.
      out +=
          fmt::format("    \u2192 {}{}{}\n", text_member(event, "topic"), id.empty() ? "" : " (" + id + ")",
                      summary.empty() ? "" : "  \u00b7  " + clip(summary, kSummaryChars));
    }
  }
  const Json& children = member(ctx, "children");
  // The block on branches is left out when the total is zero or missing.
  if (const std::uint64_t total = count_or_zero(children, "total"); total != 0) {
    std::string counts;
    // The states come in this fixed order and zeros are dropped: 2 running, 0 done and 1 failed
    // give "2 running · 1 failed". The total is a member of its own, not the sum of these.
    for (const char* key : {"running", "done", "failed", "canceled"}) {
      const std::uint64_t n = count_or_zero(children, key);
      if (n == 0) continue;
      if (!counts.empty()) counts += " \u00b7 ";
      counts += fmt::format("{} {}", n, key);
    }
    out += fmt::format(
        "\nbranched into {} chain{} ({}) \u2014 each has its own worktree and its own `vesk run`.\n", total,
        total == 1 ? "" : "s", counts);
  }
  return finished(out);
}

Out run_ledger_via(const Call& call, const Args& words) {
  Json params = Json::object();
  const auto worktree = non_empty_env("VESK_WORKTREE");
  if (!words.empty()) {
    params["run_id"] = words.front();
  } else if (!worktree) {
    // VESK_RUN is used only when there is neither an argument nor a worktree. With a worktree and
    // no argument, the worktree goes alone and the runtime picks the run from it; with an
    // argument, both are sent.
    if (auto run = non_empty_env("VESK_RUN")) params["run_id"] = *run;
  }
  if (worktree) params["worktree"] = *worktree;
  auto ctx = call("run_context", std::move(params));
  if (!ctx) return fail(ctx.error());
  return format_run_ctx(*ctx);
}

// ---- one node's output

Result<RunOutputReq> parse_run_output_req(const Args& words, const std::optional<std::string>& env_run) {
  const Flags f = parse_flags(words, {"round", "run"});
  if (f.positional.empty() || blank(f.positional.front())) return error_text(std::string(kRunOutputUsage));
  if (f.positional.size() > 1) {
    return unexpected_argument(f.positional[1], kRunOutputUsage);
  }
  RunOutputReq req;
  req.node = std::string(text::trim(f.positional.front()));
  if (const auto round = f.get("round")) {
    const auto n = converse::parse_count(text::trim(*round));
    // Rounds count from 1, so 0 is refused along with text that is no number.
    if (!n || *n == 0) return error_text("--round takes a positive integer");
    req.round = *n;
  }
  req.run = opt_trimmed_flag(f, "run");
  // Both may be missing, leaving `run` empty; run_output_via then has resolve_run_id look further.
  if (!req.run) req.run = env_run;
  return req;
}

std::string format_node_output(const Json& answer) {
  const std::uint64_t round = count_or_zero(answer, "round");
  std::string out =
      fmt::format("run {}  \u00b7  node {}  \u00b7  round {}  \u00b7  {}\n", text_member(answer, "run_id"),
                  text_member(answer, "node_id"), round == 0 ? 1 : round, text_member(answer, "status"));
  if (const std::string_view cp = text_member(answer, "checkpoint"); !cp.empty()) {
    out += fmt::format("checkpoint: {}\n", cp);
  }
  if (const Json& outputs = array_of(answer, "outputs"); !outputs.empty()) {
    out += "outputs:\n";
    for (const Json& o : outputs) {
      const std::string_view summary = text::trim(text_member(o, "summary"));
      // The separator is printed only with a summary, so an output without one doesn't end in a
      // dangling dot.
      out += summary.empty() ? fmt::format("  {}  {}\n", text_member(o, "event_id"), text_member(o, "topic"))
                             : fmt::format("  {}  {}  \u00b7  {}\n", text_member(o, "event_id"),
                                           text_member(o, "topic"), clip(summary, kOutputSummaryChars));
    }
  }
  if (const std::string_view diff = text_member(answer, "diff_stat"); !blank(diff)) {
    out += fmt::format("diff:\n{}\n", text::trim_end(diff));
  }
  const std::string_view reply = text_member(answer, "text");
  // The reply goes last, after a blank line, since it can be of any length; a blank one is
  // replaced by a placeholder so the reader can tell that nothing was said.
  out += blank(reply) ? std::string("\n(no assistant output)") : "\n" + std::string(reply);
  return finished(out);
}

Out run_output_via(const Call& call, const Args& words) {
  auto req = parse_run_output_req(words, non_empty_env("VESK_RUN"));
  if (!req) return fail(req.error());
  // Runs after the arguments are accepted, because it may itself make requests to find the run.
  auto run_id = resolve_run_id(call, req->run);
  if (!run_id) return fail(run_id.error());
  Json params{{"run_id", *run_id}, {"node_id", req->node}};
  // Sent only when asked for; otherwise the choice of round is left to the runtime.
  if (req->round) params["round"] = *req->round;
  auto answer = call("flow_node_output", std::move(params));
  if (!answer) return fail(answer.error());
  return format_node_output(*answer);
}

// ---- definitions

std::string format_flow_list(const Json& answer) {
  // Each flow gets a line and its runs follow indented below it, so a flow without runs is just
  // its own line.
  const Json& flows = array_of(answer, "flows");
  if (flows.empty()) return "no agentflows";
  std::string out;
  for (const Json& flow : flows) {
    out += fmt::format("flow  {}  {}  rev {}\n", text_member(flow, "id"), text_member(flow, "name"),
                       count_or_zero(flow, "rev"));
    for (const Json& run : array_of(flow, "runs")) {
      out += fmt::format("  run {}  {}  {}\n", text_member(run, "id"), text_member(run, "status"),
                         text_member(run, "pip"));
    }
  }
  return finished(out);
}

// Shares its name with the command entry point at the end; the parameters tell the two apart, and
// that one reaches this through flow_list_via.
Out flow_list(const Call& call) {
  auto answer = call("flow_list", Json::object());
  if (!answer) return fail(answer.error());
  return format_flow_list(*answer);
}

Out flow_get_inner(const Call& call, std::string_view id) {
  // Also catches a command without words, for which flow_get_via passes an empty id.
  if (blank(id)) return error_text(std::string(kFlowGetUsage));
  auto answer = call("flow_get", Json{{"id", std::string(text::trim(id))}});
  if (!answer) return fail(answer.error());
  return json::dump_pretty(*answer);
}

namespace flow_ops_text {

// Saving and revising take the same words, exactly one id and an optional --file, and differ in
// the usage text. The id names a flow when saving but a run when revising. Without --file, the
// definition is later read from standard input.
Result<FlowDefArgs> parse_flow_def_args(const Args& words, std::string_view usage) {
  const Flags f = parse_flags(words, {"file"});
  if (f.positional.size() != 1 || blank(f.positional.front())) return error_text(std::string(usage));
  return FlowDefArgs{std::string(text::trim(f.positional.front())), opt_trimmed_flag(f, "file")};
}

}  // namespace flow_ops_text

Result<FlowDefArgs> parse_flow_put_args(const Args& words) {
  return parse_flow_def_args(words, kFlowPutUsage);
}
Result<FlowDefArgs> parse_flow_revise_args(const Args& words) {
  return parse_flow_def_args(words, kFlowReviseUsage);
}

Result<Json> build_flow_put_req(std::string_view id, Json def) {
  // A null definition is treated as an empty one; arrays, strings and numbers are refused below.
  if (def.is_null()) def = Json::object();
  if (!def.is_object()) return error_text("the Agentflow definition must be a JSON object");
  // The id from the command line replaces any in the definition: saving {"id":"a"} under "b"
  // stores it as "b". A definition copied from another flow therefore can't overwrite its source
  // by accident.
  def["id"] = std::string(id);
  Json params{{"def", std::move(def)}};
  attach_agent_id(params, non_empty_env("VESK_AGENT_ID"));
  return params;
}

Out flow_put_inner(const Call& call, Json params) {
  // Read out of the definition before the params are moved away; the receipt shows it beside the
  // revision from the answer.
  const std::string id = s(member(params, "def"), "id");
  auto answer = call("flow_put", std::move(params));
  if (!answer) return fail(answer.error());
  return fmt::format("saved \u00b7 {} \u00b7 rev {}", id, count_or_zero(*answer, "rev"));
}

Out flow_revise_inner(const Call& call, Json params) {
  const std::string sent = s(params, "run_id");
  auto answer = call("flow_revise", std::move(params));
  if (!answer) return fail(answer.error());
  // The run named in the answer is shown, and the one that was sent only if the answer has none.
  std::string run = s(*answer, "run_id");
  if (run.empty()) run = sent;
  return fmt::format("revised \u00b7 flow={} \u00b7 rev={} \u00b7 run={}", text_member(*answer, "flow_id"),
                     count_or_zero(*answer, "rev"), run);
}

// ---- run commands

namespace flow_ops_text {

// "<name> (<id>)" when the definition names the node otherwise, else the node id.
std::string node_label(const Json& nodes, std::string_view node_id) {
  for (const Json& node : nodes) {
    if (text_member(node, "id") != node_id) continue;
    const std::string_view name = text_member(node, "name");
    if (!blank(name) && name != node_id) return fmt::format("{} ({})", name, node_id);
    // Only the first node with this id counts; if its name is blank or equals the id, the bare id
    // is returned. An id the definition doesn't have ends there too.
    break;
  }
  return std::string(node_id);
}

}  // namespace flow_ops_text

std::string format_run_state(const Json& run, const std::optional<Json>& task) {
  const Json& def = member(run, "def");
  const std::string_view flow_id = text_member(run, "flow_id");
  const std::string_view def_name = text_member(def, "name");
  std::string out =
      fmt::format("run {}  \u00b7  agentflow \"{}\" ({})  \u00b7  {}{}{}\n", text_member(run, "id"),
                  blank(def_name) ? flow_id : def_name, flow_id, text_member(run, "status"),
                  is_true(run, "starting") ? "  [starting]" : "", is_true(run, "paused") ? "  [paused]" : "");
  const std::string_view workdir = text_member(run, "workdir");
  const std::string_view branch = text_member(run, "branch");
  if (!workdir.empty() || !branch.empty()) {
    out += fmt::format("dir {}{}\n", workdir, branch.empty() ? "" : "  branch " + std::string(branch));
  }
  const std::string_view task_id = text_member(run, "task_id");
  // With the task at hand its title and stage are shown. Otherwise the run's own task_id is
  // printed, short and in full, so the reader can still look the task up.
  if (task) {
    out += fmt::format("task {}  {}  stage {}\n", short_id(text_member(*task, "id")), task_title(*task),
                       task_stage(*task));
  } else if (!task_id.empty()) {
    out += fmt::format("task {} ({})\n", short_id(task_id), task_id);
  }
  out += replan_line(run);
  out += "\nnodes:\n";
  const Json& nodes = array_of(def, "nodes");
  const Json& executions = array_of(run, "executions");
  // Said only when both lists are empty, since executions are listed even when the definition has
  // no nodes.
  if (nodes.empty() && executions.empty()) out += "  (no nodes)\n";
  for (const Json& exec : executions) {
    const std::string_view outcome = text_member(exec, "last_outcome");
    out += fmt::format("  {}  {}{}{}{}\n", text_member(exec, "status"),
                       node_label(nodes, text_member(exec, "node")), rounds_part(exec),
                       outcome.empty() ? "" : "  outcome=" + std::string(outcome), checkpoint_part(exec));
    if (const std::string_view reason = text_member(exec, "blocked_reason"); !reason.empty()) {
      out += reason_line(exec, reason);
    }
    if (const Json& trigger = member(exec, "last_trigger"); trigger.is_object())
      out += format_trigger_line(trigger);
    std::string emitted;
    for (const Json& o : array_of(exec, "outputs")) {
      // Outputs are plain strings here, unlike the event objects of the ledger; anything else is
      // skipped, and no arrow line is printed if none remain.
      if (!o.is_string()) continue;
      if (!emitted.empty()) emitted += ", ";
      emitted += o.get_ref<const std::string&>();
    }
    if (!emitted.empty()) out += "    \u2192 emitted: " + emitted + "\n";
    if (const std::string_view last = text_member(exec, "last_text"); !blank(last)) out += quoted_lines(last);
  }
  // Nodes without an execution come last, in the definition's order: with nodes a and b and one
  // execution of a, the list ends in "unstarted  b".
  for (const Json& node : nodes) {
    const std::string_view id = text_member(node, "id");
    bool started = false;
    for (const Json& exec : executions) started = started || text_member(exec, "node") == id;
    if (!started) out += "  unstarted  " + node_label(nodes, id) + "\n";
  }
  return finished(out);
}

Out flow_state_inner(const Call& call, std::string_view run_id) {
  if (blank(run_id)) return error_text(std::string(kFlowStateUsage));
  auto run = call("flow_run_state", Json{{"run_id", std::string(text::trim(run_id))}});
  if (!run) return fail(run.error());
  std::optional<Json> task;
  // The snapshot serves only to add the task's title and stage. If it fails or doesn't hold the
  // task, the state is still printed, with the id alone.
  if (const std::string task_id = s(*run, "task_id"); !task_id.empty()) {
    if (auto snap = call("snapshot", Json::object())) {
      if (auto found = find_task(*snap, task_id)) task = std::move(*found);
    }
  }
  return format_run_state(*run, task);
}

namespace flow_ops_text {

// Adds the calling agent (VESK_AGENT_ID) to a run command's params.
Json with_agent(Json params) {
  attach_agent_id(params, non_empty_env("VESK_AGENT_ID"));
  return params;
}

// The words as they are, exactly `count` of them and none blank.
bool exact_words(const Args& words, std::size_t count) {
  if (words.size() != count) return false;
  for (const std::string& w : words) {
    if (blank(w)) return false;
  }
  return true;
}

std::string trimmed(std::string_view t) { return std::string(text::trim(t)); }

}  // namespace flow_ops_text

// One parser for pausing and resuming: `paused` picks the word in the usage text and is the value
// sent.
Result<Json> parse_flow_pause_req(const Args& words, bool paused) {
  if (words.empty() || blank(words.front())) {
    return error_text(fmt::format("usage: vesk flow {} <run_id>", paused ? "pause" : "resume"));
  }
  return with_agent(Json{{"run_id", trimmed(words.front())}, {"paused", paused}});
}

Out flow_pause_inner(const Call& call, Json params) {
  // Anything but a literal false counts as a pause, so the receipt says "resumed" only for params
  // that clearly ask for it.
  const bool paused = member(params, "paused") != Json(false);
  const std::string run_id = s(params, "run_id");
  auto answer = call("flow_pause_run", std::move(params));
  if (!answer) return fail(answer.error());
  return fmt::format("{} \u00b7 {}", paused ? "paused" : "resumed", run_id);
}

Result<Json> parse_flow_approve_req(const Args& words) {
  Args rest = words;
  // Both switches are taken out before parse_flags, which knows only --note, so that just the run
  // and node remain to be counted.
  const bool approve = take_switch(rest, "approve");
  const bool reject = take_switch(rest, "reject");
  if (approve && reject) return error_text("cannot pass both --approve and --reject");
  const Flags f = parse_flags(rest, {"note"});
  if (!exact_words(f.positional, 2)) return error_text(std::string(kFlowApproveUsage));
  // The sent value comes from `reject` alone: with neither switch the node is approved, and
  // --approve merely says so explicitly.
  Json params{
      {"run_id", trimmed(f.positional[0])}, {"node_id", trimmed(f.positional[1])}, {"approve", !reject}};
  if (auto note = opt_trimmed_flag(f, "note")) params["note"] = *note;
  return with_agent(std::move(params));
}

Out flow_approve_inner(const Call& call, Json params) {
  const bool approve = member(params, "approve") != Json(false);
  // Composed before the call because the params are moved into it, but returned only once the call
  // has succeeded.
  std::string receipt = fmt::format("{} \u00b7 {} \u00b7 {}", approve ? "approved" : "rejected",
                                    s(params, "run_id"), s(params, "node_id"));
  if (const std::string note = s(params, "note"); !note.empty()) receipt += " (" + note + ")";
  auto answer = call("flow_approve", std::move(params));
  if (!answer) return fail(answer.error());
  return receipt;
}

Result<Json> parse_flow_rerun_req(const Args& words) {
  // No flags are parsed here, so every word counts, and one too few or too many gives the usage
  // text.
  if (!exact_words(words, 2)) return error_text(std::string(kFlowRerunUsage));
  return with_agent(Json{{"run_id", trimmed(words[0])}, {"node_id", trimmed(words[1])}});
}

Out flow_rerun_inner(const Call& call, Json params) {
  const std::string sent = s(params, "run_id");
  const std::string node = s(params, "node_id");
  auto answer = call("flow_rerun", std::move(params));
  if (!answer) return fail(answer.error());
  // The answer may name the run; if not, the one that was sent is shown.
  std::string run = s(*answer, "run_id");
  if (run.empty()) run = sent;
  return fmt::format("rerun \u00b7 {} \u00b7 {}", run, node);
}

Result<Json> parse_flow_cancel_req(const Args& words) {
  if (!exact_words(words, 1)) return error_text(std::string(kFlowCancelUsage));
  return with_agent(Json{{"run_id", trimmed(words[0])}});
}

// Only the success of the request matters; the receipt repeats the run id that was sent and takes
// nothing from the answer.
Out flow_cancel_inner(const Call& call, Json params) {
  const std::string run_id = s(params, "run_id");
  auto answer = call("flow_cancel_run", std::move(params));
  if (!answer) return fail(answer.error());
  return "canceled \u00b7 " + run_id;
}

// ---- the subcommands

namespace flow_ops_text {

// Lets a command without words reach its inner function, whose check for a blank id then gives the
// usage text.
std::string first_or_empty(const Args& words) { return words.empty() ? std::string() : words.front(); }

// Runs `inner` on parsed params, or gives the parse error.
Out send_parsed(const Call& call, Result<Json> params, Out (*inner)(const Call&, Json)) {
  // The common path of pause, resume, approve, rerun and cancel: a parse error is returned without
  // calling `inner`, so nothing is sent.
  if (!params) return fail(params.error());
  return inner(call, std::move(*params));
}

}  // namespace flow_ops_text

Out flow_list_via(const Call& call, const Args&) { return flow_list(call); }
Out flow_get_via(const Call& call, const Args& words) { return flow_get_inner(call, first_or_empty(words)); }

Out flow_put_via(const Call& call, const Args& words) {
  // The arguments are checked before the definition is read, so a wrong command line is reported
  // at once instead of first waiting on standard input.
  auto args = parse_flow_put_args(words);
  if (!args) return fail(args.error());
  auto def = read_flow_json("Agentflow", args->file);
  if (!def) return fail(def.error());
  auto params = build_flow_put_req(args->id, std::move(*def));
  if (!params) return fail(params.error());
  return flow_put_inner(call, std::move(*params));
}

Out flow_revise_via(const Call& call, const Args& words) {
  auto args = parse_flow_revise_args(words);
  if (!args) return fail(args.error());
  auto def = read_flow_json("Agentflow", args->file);
  if (!def) return fail(def.error());
  // Unlike flow_put_via, this sends the definition as it was read, without a check for an object
  // and without setting an id in it; the run is named beside it.
  return flow_revise_inner(call, with_agent(Json{{"run_id", args->id}, {"def", std::move(*def)}}));
}

Out flow_state_via(const Call& call, const Args& words) {
  return flow_state_inner(call, first_or_empty(words));
}

Out flow_pause_via(const Call& call, const Args& words) {
  // Pausing and resuming differ only in this flag; the params carry it through to the request and
  // the receipt.
  return send_parsed(call, parse_flow_pause_req(words, true), flow_pause_inner);
}

Out flow_resume_via(const Call& call, const Args& words) {
  return send_parsed(call, parse_flow_pause_req(words, false), flow_pause_inner);
}

Out flow_approve_via(const Call& call, const Args& words) {
  return send_parsed(call, parse_flow_approve_req(words), flow_approve_inner);
}

Out flow_rerun_via(const Call& call, const Args& words) {
  return send_parsed(call, parse_flow_rerun_req(words), flow_rerun_inner);
}

Out flow_cancel_via(const Call& call, const Args& words) {
  return send_parsed(call, parse_flow_cancel_req(words), flow_cancel_inner);
}

// The entry points that take a connection; each wraps it as a request function and hands the words
// on unchanged.
Out run_ledger(Conn& conn, const Args& words) { return run_ledger_via(conn_call(conn), words); }
Out run_output(Conn& conn, const Args& words) { return run_output_via(conn_call(conn), words); }
Out flow_list(Conn& conn, const Args& words) { return flow_list_via(conn_call(conn), words); }
Out flow_get(Conn& conn, const Args& words) { return flow_get_via(conn_call(conn), words); }
Out flow_put(Conn& conn, const Args& words) { return flow_put_via(conn_call(conn), words); }
Out flow_revise(Conn& conn, const Args& words) { return flow_revise_via(conn_call(conn), words); }
Out flow_state(Conn& conn, const Args& words) { return flow_state_via(conn_call(conn), words); }
Out flow_pause(Conn& conn, const Args& words) { return flow_pause_via(conn_call(conn), words); }
Out flow_resume(Conn& conn, const Args& words) { return flow_resume_via(conn_call(conn), words); }
Out flow_approve(Conn& conn, const Args& words) { return flow_approve_via(conn_call(conn), words); }
Out flow_rerun(Conn& conn, const Args& words) { return flow_rerun_via(conn_call(conn), words); }
Out flow_cancel(Conn& conn, const Args& words) { return flow_cancel_via(conn_call(conn), words); }

}  // namespace talvo::cli
