/*
 * Checks council tool calls and hands them to the client's council operations. `council_call`
 * takes the action out of the arguments, looks up the keys it needs in a table and tests that they
 * are present, then passes the other arguments on unchanged. `council_perform` expects that
 * checked result and adds nothing to it. The only state is the constant table, built on first use.
 */
#include "mcp/council.h"

#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cli/council_ops.h"

namespace talvo::mcp {

namespace {

// The schema's choices and the accepted actions both come from this array, but the names are also
// spelled out in `kCouncilDescription` and in the "action" property's text, so a change has to be
// made in all three places.
constexpr std::array<std::string_view, 11> kCouncilActions = {
    "list", "get", "run", "status", "result", "read", "cancel", "cleanup", "submit", "edit", "open"};

// The agent learns from this text which keys an action takes; the braces mark optional ones with
// "?". The keys without that mark should agree with the table in `council_required`, which is what
// enforces them.
constexpr std::string_view kCouncilDescription =
    "Vesk councils: ask a group of agents from different vendors to work on one self-contained request in "
    "parallel, each in its own isolated copy of your working tree, and collect all their answers at once. A "
    "council is a name, its members and an instruction; `list` shows every council with its instruction so "
    "you can tell when one fits (the user may also mention one as @council:<id>).\n"
    "\n"
    "Actions:\n"
    "- list {}: every council: id, members (backend, model, vendor, installed), instruction.\n"
    "- get {id}: one council.\n"
    "- run {id, prompt, limit?, skip_caller_vendor?, schema?, key?}: fan the prompt out to the members; "
    "returns `run_id=<id>` at once. The prompt must be self-contained: members can't see this "
    "conversation. Members work unattended in their own copies of your working tree (yours is never "
    "touched). You get ONE message when all of them finish (there is no time limit; `cancel` stops the "
    "rest), so end your turn instead of polling. limit: only the first N members; skip_caller_vendor: drop "
    "members of your own model's vendor; schema: a JSON Schema each member must also submit JSON for; key: "
    "idempotency key (the same key returns the same run).\n"
    "- status {run_id?}: progress of a run (omit run_id: your runs).\n"
    "- result {run_id}: each member's full final answer, submitted JSON, changed files and working tree "
    "path.\n"
    "- read {run_id, member}: a member's transcript (member: its number in status).\n"
    "- cancel {run_id}: stop the members still working.\n"
    "- cleanup {run_id?}: remove finished members' hidden working trees now instead of 24h after the run.\n"
    "- submit {data}: only inside a council member: submit the JSON the caller's schema asks for; errors "
    "come back as JSON Pointer lines, fix and resubmit.\n"
    "- edit {id, instruction}: replace a council's instruction.\n"
    "- open {run_id, member}: put a member's working tree into the sidebar on a new branch "
    "vesk/council-<run>-<member>.";

// The keys each action needs, tested in this order.
const std::vector<std::string_view>& council_required(std::string_view action) {
  // Static because the function returns a reference into it; a local table would be gone by the
  // time the caller loops over the keys.
  static const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> table = {
      {"get", {"id"}},        {"run", {"id", "prompt"}},       {"result", {"run_id"}},
      {"cancel", {"run_id"}}, {"read", {"run_id", "member"}},  {"open", {"run_id", "member"}},
      {"submit", {"data"}},   {"edit", {"id", "instruction"}},
  };
  // Shared empty answer for actions without a row: list, status and cleanup, whose run_id may be
  // omitted.
  static const std::vector<std::string_view> none;
  // Bound by reference on purpose: with a copied pair, the returned `keys` would refer to a loop
  // variable that no longer exists.
  for (const auto& [name, keys] : table) {
    if (name == action) return keys;
  }
  return none;
}

}  // namespace

Json council_tool() {
  // Keys of all actions share one object, and a key used by several, such as run_id, lists them in
  // its description.
  const Json properties{
      {"action",
       choice_property(kCouncilActions,
                       "Operation to perform: list, get, run, status, result, read, cancel, cleanup, "
                       "submit, edit, or open")},
      {"id", property("string", "get / run / edit: council id (the <id> of @council:<id>)")},
      {"prompt", property("string", "run: the self-contained request every member gets")},
      {"limit", count_property("run: only the first N members")},
      {"skip_caller_vendor",
       property("boolean", "run: skip members whose model vendor is the same as yours")},
      {"schema",
       property("", "run: JSON Schema (object or JSON string) for the JSON each member must submit")},
      {"key", property("string", "run: idempotency key")},
      {"run_id", property("string", "status / result / read / cancel / cleanup / open: run id from `run`")},
      {"member", count_property("read / open: member number as printed by status (1-based)")},
      {"data", property("", "submit: the JSON (object, value, or JSON string)")},
      {"instruction", property("string", "edit: the new instruction text")},
  };
  return tool_definition("council", kCouncilDescription, properties);
}

Check council_call(Json arguments) {
  Json args = args_object(std::move(arguments));
  auto action = extract_action(args, kCouncilActions);
  if (!action) return fail(action.error());
  // The table's order decides which key is reported: a run with neither id nor prompt fails with
  // "run needs id". Only presence is tested, so an empty string or a value of another type gets
  // through to the operation.
  for (const std::string_view key : council_required(*action)) {
    const auto it = args.find(key);
    if (it == args.end() || it->is_null()) return check_error(fmt::format("{} needs {}", *action, key));
  }
  // Tested for every action, even one that makes no use of it: a list with member 0 is refused.
  // For read and open a missing member was already reported by the loop above.
  if (const auto it = args.find("member"); it != args.end()) {
    if (!is_count(*it))
      return check_error(fmt::format("{}: member is a number from status, starting at 1", *action));
  }
  // The action is moved only here, after the last message that quotes it.
  return Checked{std::move(*action), std::move(args)};
}

cli::Out council_perform(const cli::Call& call, const Checked& checked, const cli::Pause& pause) {
  // Action and arguments go on as checked, so a caller that skips `council_call` also skips the
  // tests for needed keys and for member.
  return cli::council_do(call, checked.action, checked.args, pause);
}

}  // namespace talvo::mcp
