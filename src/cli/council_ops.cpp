/*
 * Turns the words of a council command into a request, sends it through a Call and shapes the
 * answer as text. parse_council_args checks the words without any call and yields an action with
 * JSON params; council_do adds the caller's agent id, turns member numbers from one-based to
 * zero-based, and picks the method to call. Starting a run goes through council_run, which behaves
 * differently inside an agent and at a terminal. council_via chains the two halves, and council
 * feeds it a live connection.
 */
#include "cli/council_ops.h"

#include <chrono>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/common/text.h"
#include "cli/args.h"
#include "cli/commands.h"
#include "cli/converse.h"
#include "cli/lookup.h"
#include "cli/read_json.h"
#include "store/councils/council_format.h"

namespace talvo::cli {

namespace council_ops_text {

// How often a council run started from a terminal is asked whether it has ended.
constexpr std::chrono::seconds kCouncilPoll{1};

// The words after the action: value flags read and set aside, the skip switch taken out.
struct CouncilWords {
  Flags flags;
  bool skip_caller_vendor = false;
};

// The order matters: value flags are parsed first, then the switch is removed from the words left
// over. That way pos[0] in parse_council_args is the first real argument even when the switch was
// typed before it.
CouncilWords split_council_words(const Args& words) {
  CouncilWords out;
  out.flags =
      parse_flags(words, {"prompt", "limit", "schema", "timeout", "key", "worktree", "json", "instruction"});
  out.skip_caller_vendor = take_switch(out.flags.positional, "skip-caller-vendor");
  return out;
}

// A text_arg value that must parse as JSON; `what` names the flag in the error.
Result<Json> json_arg(std::string_view word, std::string_view what) {
  auto raw = text_arg(word);
  if (!raw) return fail(raw.error());
  auto doc = json::parse(*raw);
  if (!doc) return error_text(fmt::format("{} isn't JSON: {}", what, doc.error().fmt()));
  return std::move(doc->root());
}

// --schema: JSON text when it begins with "{" (after white space), else a file holding it.
Result<Json> schema_arg(const std::string& value) {
  std::string body = value;
  // White space is skipped just for this test; the parser gets the value as typed. So
  // {"type":"object"} is parsed directly, while shape.json is read as a file, and so is [1],
  // because it doesn't begin with a brace.
  if (!text::trim_start(value).starts_with('{')) {
    auto read = read_named_file(value);
    if (!read) return error_text(fmt::format("failed to read {}: {}", value, read.error()));
    body = std::move(*read);
  }
  auto doc = json::parse(body);
  if (!doc) return error_text(fmt::format("--schema isn't JSON: {}", doc.error().fmt()));
  return std::move(doc->root());
}

// Builds the params of a run from its flags. Optional values that weren't given are stored as null
// here, and council_run strips them before sending. "worktree" is still the text the user typed;
// council_run resolves it to an id.
Result<Json> run_params(const Flags& f, const std::string& id, bool skip_caller_vendor) {
  const auto prompt_word = f.get("prompt");
  if (!prompt_word) return error_text("run needs --prompt");
  auto prompt = text_arg(*prompt_word);
  if (!prompt) return fail(prompt.error());
  Json params{{"id", id}, {"prompt", *prompt}, {"skip_caller_vendor", skip_caller_vendor}};
  params["limit"] = nullptr;
  if (const auto limit = f.get("limit")) {
    // parse_count accepts one leading plus, so "+5" gives 5, while "-1", "5 " and an empty word
    // are errors. Zero passes here.
    const auto n = converse::parse_count(*limit);
    if (!n) return error_text("--limit takes a number");
    params["limit"] = *n;
  }
  params["key"] = or_null(f.get("key"));
  params["worktree"] = or_null(f.get("worktree"));
  if (const auto schema = f.get("schema")) {
    auto parsed = schema_arg(*schema);
    if (!parsed) return fail(parsed.error());
    params["schema"] = std::move(*parsed);
  }
  return params;
}

// The joined texts of a list of views, each through `format`, or `none` when there are none.
template <typename Format>
std::string joined_views(const Json& views, Format format, std::string_view none) {
  std::string out;
  for (const Json& v : views) {
    // The blank line goes in front of a view, and just when text already exists, so the result
    // neither starts nor ends with a separator.
    if (!out.empty()) out += "\n\n";
    out += format(v);
  }
  return out.empty() ? std::string(none) : out;
}

std::string format_one_status(const Json& run) { return council::format_status(run); }

// "run_id=..." and the message an agent gets once its council run has started.
std::string run_receipt(const Json& answer, std::string_view run_id) {
  const Json& run = member(answer, "run");
  const Json& existing = member(answer, "existing");
  // The run id appears twice, first on a line of its own and then inside the status command the
  // agent can copy. The member total is dumped as JSON, so a number prints plainly. The note about
  // a running key needs a real boolean true; a missing or differently typed "existing" adds
  // nothing.
  return fmt::format(
      "run_id={}\nAsked {} council \u00b7 {} members{}. Each works in its own copy of your tree; you get ONE "
      "message when all are done. End your turn now; \"$VESK_BIN\" council status {} shows progress.",
      run_id, text_member(run, "council_name"), json::dump(member(run, "total")),
      existing.is_boolean() && existing.get<bool>() ? " (already running for this key)" : "", run_id);
}

// Starts the run; inside an agent gives the receipt at once, else waits for the run to end and
// gives its result.
Out council_run(const Call& call, Json params, bool in_agent, const Pause& pause) {
  // At a terminal there is no agent id to send along, so the worktree has to be settled here from
  // a fresh snapshot: the one named by --worktree, or else the one cwd_worktree finds. A name that
  // can't be resolved is an error and doesn't fall back to the current directory.
  if (!in_agent) {
    auto snap = call("snapshot", Json::object());
    if (!snap) return fail(snap.error());
    std::optional<Json> tree;
    if (const Json& wanted = member(params, "worktree"); wanted.is_string()) {
      auto picked = pick_worktree(*snap, wanted.get_ref<const std::string&>());
      if (!picked) return fail(picked.error());
      tree = std::move(*picked);
    } else {
      tree = cwd_worktree(*snap);
    }
    if (!tree) return error_text("no worktree: pass --worktree, or run this inside a Vesk agent");
    params["worktree_id"] = s(*tree, "id");
  }
  // The typed worktree text isn't part of the request; outside an agent, worktree_id has taken its
  // place.
  params.erase("worktree");
  // Drops the options left null by run_params, so an option that wasn't given is absent from the
  // request. The loop header has no increment because erase already returns the next element;
  // stepping again would skip one.
  for (auto it = params.begin(); it != params.end();) it = it->is_null() ? params.erase(it) : std::next(it);
  auto answer = call("council_run", std::move(params));
  if (!answer) return fail(answer.error());
  const std::string run_id = s(*answer, "run_id");
  if (in_agent) return run_receipt(*answer, run_id);
  // Status is asked before the first pause, so a run that has already ended returns without delay.
  // Anything other than "running" ends the loop, a failed or cancelled run included, and the
  // result call then supplies the text. When pause returns false the command stops waiting, but it
  // sends no cancel request for the run.
  for (;;) {
    auto status = call("council_status", Json{{"run_id", run_id}});
    if (!status) return fail(status.error());
    if (text_member(member(*status, "run"), "status") != "running") break;
    if (!pause(kCouncilPoll)) return error_text("cancelled");
  }
  auto result = call("council_result", Json{{"run_id", run_id}});
  if (!result) return fail(result.error());
  return council::format_result(member(*result, "run"));
}

}  // namespace council_ops_text

using namespace council_ops_text;

// Checks the words of one action and fills its params, failing before anything is sent. Words
// beyond those an action reads are ignored. Usage is the answer to no words, an unknown action or
// missing positional words; a missing flag or a bad number gets its own message.
Result<CouncilAction> parse_council_args(const Args& words) {
  const auto usage = [] { return error_text(std::string(kCouncilUsage)); };
  if (words.empty()) return usage();
  const std::string& action = words.front();
  const CouncilWords w = split_council_words(Args(words.begin() + 1, words.end()));
  const Args& pos = w.flags.positional;
  const auto needs = [&pos](std::size_t n) { return pos.size() >= n; };
  CouncilAction out{action, Json::object()};
  Json& params = out.params;
  if (action == "list") return out;
  // The run id is optional for these two. Without it the request carries no run_id, and council_do
  // can show a list of runs for "status".
  if (action == "status" || action == "cleanup") {
    if (needs(1)) params["run_id"] = pos[0];
    return out;
  }
  if (action == "result" || action == "cancel") {
    if (!needs(1)) return usage();
    params["run_id"] = pos[0];
    return out;
  }
  if (action == "read" || action == "open") {
    if (!needs(2)) return usage();
    const auto n = converse::parse_count(pos[1]);
    if (!n) return error_text("<member> is a number from status");
    params["run_id"] = pos[0];
    // The number stays as typed, counted from one; council_do makes it zero-based. Converting it
    // here as well would shift it twice.
    params["member"] = *n;
    return out;
  }
  if (action == "get" || action == "edit") {
    if (!needs(1)) return usage();
    params["id"] = pos[0];
    if (action == "get") return out;
    const auto instruction = w.flags.get("instruction");
    if (!instruction) return error_text("edit needs --instruction");
    auto text = text_arg(*instruction);
    if (!text) return fail(text.error());
    params["instruction"] = *text;
    return out;
  }
  if (action == "run") {
    if (!needs(1)) return usage();
    auto run = run_params(w.flags, pos[0], w.skip_caller_vendor);
    if (!run) return fail(run.error());
    out.params = std::move(*run);
    return out;
  }
  if (action == "submit") {
    const auto json_word = w.flags.get("json");
    if (!json_word) return error_text("submit needs --json");
    auto data = json_arg(*json_word, "--json");
    if (!data) return fail(data.error());
    params["data"] = std::move(*data);
    return out;
  }
  return usage();
}

// Carries out one parsed action. Having VESK_AGENT_ID set and non-empty is what marks the caller
// as an agent: it adds agent_id to the params and makes "run" return a receipt instead of waiting.
Out council_do(const Call& call, std::string_view action, Json params, const Pause& pause) {
  if (!params.is_object()) params = Json::object();
  const auto agent = non_empty_env("VESK_AGENT_ID");
  if (agent) params["agent_id"] = *agent;
  // People count members from one and the request counts from zero, so "read r1 3" sends member 2.
  // Zero is refused first, since subtracting one from an unsigned zero would wrap to a huge
  // number. Actions without a member number skip this.
  if (const auto n = converse::count_member(params, "member")) {
    if (*n == 0) return error_text("member numbers start at 1");
    params["member"] = *n - 1;
  }
  if (action == "run") return council_run(call, std::move(params), agent.has_value(), pause);
  if (action == "edit") {
    // An edit goes out under the method name council_update with a fresh object, so other members
    // of params aren't passed on.
    Json sent{{"id", member(params, "id")}, {"instruction", member(params, "instruction")}};
    if (params.contains("agent_id")) sent["agent_id"] = params["agent_id"];
    auto answer = call("council_update", std::move(sent));
    if (!answer) return fail(answer.error());
    const std::string name = s(member(*answer, "council"), "name");
    return name.empty() ? std::string("Updated draft council instruction.")
                        : fmt::format("Updated {} council instruction.", name);
  }
  static constexpr std::pair<std::string_view, std::string_view> kMethods[] = {
      {"list", "council_list"},       {"get", "council_get"},       {"status", "council_status"},
      {"result", "council_result"},   {"read", "council_read"},     {"cancel", "council_cancel"},
      {"cleanup", "council_cleanup"}, {"submit", "council_submit"}, {"open", "council_open"},
  };
  // "run" and "edit" have returned by now, so the table needs no entry for them. An action missing
  // from it leaves method empty and is refused before any call.
  std::string_view method;
  for (const auto& [name, m] : kMethods) {
    if (name == action) method = m;
  }
  if (method.empty()) return error_text(fmt::format("unknown council action: {}", action));
  // Taken out before params is moved into the call, because the message for "open" at the end
  // still needs it.
  const std::string run_id = s(params, "run_id");
  auto answer = call(method, std::move(params));
  if (!answer) return fail(answer.error());
  const Json& a = *answer;
  if (action == "list") {
    return joined_views(array_of(a, "councils"), format_council,
                        "No councils yet. The user sets them up in Settings \u203a Councils.");
  }
  if (action == "get") return format_council(member(a, "council"));
  if (action == "status") {
    // A single "run" object in the answer is shown alone; otherwise the "runs" array is listed,
    // with a fallback text when it is empty.
    if (const Json& run = member(a, "run"); run.is_object()) return council::format_status(run);
    return joined_views(array_of(a, "runs"), format_one_status, "No council runs.");
  }
  if (action == "result") return council::format_result(member(a, "run"));
  if (action == "cancel") return council::format_status(member(a, "run"));
  if (action == "read") {
    std::string out;
    for (const Json& block : array_of(a, "blocks")) {
      const auto line = converse::bubble(block);
      // Blocks that aren't speech have no bubble and leave no blank line. If no block has one, the
      // reader sees the "No conversation yet." text even though blocks exist.
      if (!line) continue;
      if (!out.empty()) out += "\n";
      out += *line;
    }
    return out.empty() ? std::string("No conversation yet.") : out;
  }
  if (action == "cleanup") {
    std::string out;
    for (const Json& r : array_of(a, "removed")) {
      // Each entry brings its own leading line break and indent, so "Removed:" can be put straight
      // in front of the list.
      if (r.is_string()) out += "\n  " + r.get<std::string>();
    }
    return out.empty() ? std::string("Nothing to clean up.") : "Removed:" + out;
  }
  if (action == "submit") return std::string("Submitted.");
  // Just "open" reaches this point, as the other actions in the table have returned above.
  std::string branches;
  for (const Json& b : array_of(a, "branches")) {
    if (!b.is_string()) continue;
    if (!branches.empty()) branches += ", ";
    branches += b.get<std::string>();
  }
  return fmt::format("Opened {} in the sidebar on {}.", run_id, branches);
}

Out council_via(const Call& call, const Args& words) {
  auto parsed = parse_council_args(words);
  if (!parsed) return fail(parsed.error());
  return council_do(call, parsed->action, std::move(parsed->params));
}

// Shows one council as a heading, a numbered line per member and its instruction. A member with
// model m1 and effort high gets "(m1 · high)" after its backend name; with one of them missing the
// dot goes too, and with neither the brackets are left out.
std::string format_council(const Json& c) {
  const Json& members = array_of(c, "members");
  std::string out =
      fmt::format("@council:{} \u00b7 {} \u00b7 {} members \u00b7 {} vendors", text_member(c, "id"),
                  text_member(c, "name"), members.size(), json::dump(member(c, "vendors")));
  std::size_t n = 0;
  for (const Json& m : members) {
    std::string options;
    for (const char* key : {"model", "effort"}) {
      const std::string_view v = text_member(m, key);
      if (v.empty()) continue;
      if (!options.empty()) options += " \u00b7 ";
      options += v;
    }
    // "not installed" needs an explicit false. When the field is missing or isn't a boolean, the
    // member is listed without the remark.
    const Json& available = member(m, "available");
    out += fmt::format("\n  {}. {}{} \u00b7 {}{}", ++n, text_member(m, "backend_name"),
                       options.empty() ? "" : " (" + options + ")", text_member(m, "resolved_vendor"),
                       available.is_boolean() && !available.get<bool>() ? " \u00b7 not installed" : "");
  }
  // Trimming comes before the empty test, so an instruction of nothing but white space also shows
  // as "(empty)".
  const std::string_view instruction = text::trim(text_member(c, "instruction"));
  out += "\nInstruction:\n" + (instruction.empty() ? std::string("(empty)") : std::string(instruction));
  return out;
}

Out council(Conn& conn, const Args& words) { return council_via(conn_call(conn), words); }

}  // namespace talvo::cli
