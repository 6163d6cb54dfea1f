// `vesk council` over a scripted request function: how the words become an action and params
// (and the argument errors that send nothing), what the action layer adds and sends, and the texts
// of its answers, malformed ones included.
#include "cli/council_ops.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/councils/council_format.h"
#include "support/base/temp_dir.h"

namespace talvo::cli {
namespace council_ops_test {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Answers each method with the next of its answers (the last one again when they run out; an
// empty object when none are listed) and records every request.
struct Script {
  // Holds results, not plain JSON, so a test can script a refusal as well as an answer.
  std::map<std::string, std::vector<Result<Json>>> answers;
  // Counts the answers used up per method, so the order of calls to different methods does not
  // matter to the script.
  std::map<std::string, std::size_t> asked;
  std::vector<std::string> sent;  // "<method> <params>"

  Call fn() {
    // The function captures this, so the Script must outlive the Call it hands out.
    return [this](std::string_view method, Json params) -> Result<Json> {
      // Recorded before the lookup, so a method without a scripted answer still shows up in sent.
      sent.push_back(std::string(method) + " " + json::dump(params));
      const auto it = answers.find(std::string(method));
      if (it == answers.end() || it->second.empty()) return Json::object();
      const std::size_t n = asked[std::string(method)]++;
      // With two answers, the third call has n = 2 and is clamped to index 1, the last one. The
      // early return above keeps size() - 1 from wrapping on an empty list.
      return it->second[std::min(n, it->second.size() - 1)];
    };
  }
};

// Folds success and failure into one string, so a table can list both kinds of outcome in the same
// column.
std::string text_of(const Out& out) { return out ? *out : "error: " + out.error().fmt(); }

const std::string kUsage = "error: " + std::string(kCouncilUsage);

TEST(CouncilArgs, WordsBecomeAnActionAndItsParams) {
  TempDir tmp;
  // The files stand for a good schema, a broken one and a prompt; the names none.md and none.json
  // used below are not created, which gives the read errors.
  testing::write_file(tmp / "schema.json", R"({"type": "object"})");
  testing::write_file(tmp / "bad.json", "{oops");
  testing::write_file(tmp / "prompt.md", "from a file");
  const std::string schema_path = (tmp / "schema.json").string();
  // Actions are matched by exact case, and surplus words after a complete command are ignored.
  // Options of run that were not given stay in the params as null, except schema, which is left
  // out. A --schema value that opens with a brace after blanks is parsed as JSON itself, while the
  // temp paths are read as files; a prompt needs a leading @ to be read from one.
  const struct {
    Args words;
    std::string parsed;  // "<action> <params>" or "error: ..."
  } cases[] = {
      {{}, kUsage},
      {{"foo"}, kUsage},
      {{"LIST"}, kUsage},
      {{"list", "extra", "--timeout", "5"}, "list {}"},
      {{"get"}, kUsage},
      {{"get", "c1"}, R"(get {"id":"c1"})"},
      {{"status"}, "status {}"},
      {{"status", "R"}, R"(status {"run_id":"R"})"},
      {{"cleanup", "R"}, R"(cleanup {"run_id":"R"})"},
      {{"result"}, kUsage},
      {{"cancel", "R", "more"}, R"(cancel {"run_id":"R"})"},
      {{"read", "R"}, kUsage},
      {{"read", "R", "2"}, R"(read {"member":2,"run_id":"R"})"},
      {{"open", "R", "+1"}, R"(open {"member":1,"run_id":"R"})"},
      {{"read", "R", "two"}, "error: <member> is a number from status"},
      {{"read", "R", "-1"}, "error: <member> is a number from status"},
      {{"run"}, kUsage},
      {{"run", "c"}, "error: run needs --prompt"},
      {{"run", "c", "--prompt", "p"},
       R"(run {"id":"c","key":null,"limit":null,"prompt":"p","skip_caller_vendor":false,"worktree":null})"},
      {{"run", "c", "--prompt", "@" + (tmp / "prompt.md").string(), "--skip-caller-vendor", "--limit", "+3",
        "--key", "k", "--worktree", "w1", "--schema", "  {\"a\": 1}"},
       R"(run {"id":"c","key":"k","limit":3,"prompt":"from a file","schema":{"a":1},"skip_caller_vendor":true,"worktree":"w1"})"},
      {{"run", "c", "--prompt", "p", "--schema", schema_path},
       R"(run {"id":"c","key":null,"limit":null,"prompt":"p","schema":{"type":"object"},"skip_caller_vendor":false,"worktree":null})"},
      {{"run", "c", "--prompt", "p", "--limit", "3x"}, "error: --limit takes a number"},
      {{"run", "c", "--prompt", "@" + (tmp / "none.md").string()},
       "error: failed to read " + (tmp / "none.md").string() + ": No such file or directory (os error 2)"},
      {{"run", "c", "--prompt", "p", "--schema", (tmp / "none.json").string()},
       "error: failed to read " + (tmp / "none.json").string() + ": No such file or directory (os error 2)"},
      {{"submit"}, "error: submit needs --json"},
      {{"submit", "--json", "{\"ok\": true}"}, R"(submit {"data":{"ok":true}})"},
      {{"edit", "c"}, "error: edit needs --instruction"},
      {{"edit", "c", "--instruction", "be brief"}, R"(edit {"id":"c","instruction":"be brief"})"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_council_args(c.words);
    // The params are compared as dumped text, with the keys in alphabetical order, so a wrong type
    // such as "2" for 2 shows up as well.
    EXPECT_EQ(parsed ? parsed->action + " " + json::dump(parsed->params) : "error: " + parsed.error().fmt(),
              c.parsed)
        << ::testing::PrintToString(c.words);
  }
  // The JSON errors carry the parser's message after their own words.
  const struct {
    Args words;
    std::string starts;
  } bad[] = {
      {{"run", "c", "--prompt", "p", "--schema", (tmp / "bad.json").string()}, "--schema isn't JSON: "},
      {{"run", "c", "--prompt", "p", "--schema", " {oops"}, "--schema isn't JSON: "},
      {{"submit", "--json", "nope"}, "--json isn't JSON: "},
  };
  for (const auto& b : bad) {
    auto parsed = parse_council_args(b.words);
    ASSERT_FALSE(parsed) << ::testing::PrintToString(b.words);
    EXPECT_TRUE(parsed.error().fmt().starts_with(b.starts)) << parsed.error().fmt();
    // A longer text than the prefix proves that the parser's message was really added.
    EXPECT_GT(parsed.error().fmt().size(), b.starts.size());
  }
}

TEST(CouncilAction, AddsTheCallerAndNumbersMembersFromZero) {
  // Members count from 1 for the user and from 0 in the request, so 2 is sent as 1, and 0 is
  // refused before it could become -1. A member that is not a number passes through as it is. The
  // caller's id replaces an agent_id already in the params, and edit drops the unknown key while
  // sending its missing instruction as null.
  const struct {
    const char* name;
    // The value for VESK_AGENT_ID; without one the variable is unset and no agent_id is sent.
    std::optional<std::string> agent;
    std::string action;
    Json params;
    std::string printed;
    // An empty list checks that the action failed before it made a request.
    std::vector<std::string> sent;
  } cases[] = {
      {"read member 2",
       std::nullopt,
       "read",
       Json{{"run_id", "R"}, {"member", 2}},
       "No conversation yet.",
       {R"(council_read {"member":1,"run_id":"R"})"}},
      {"member 0",
       "a1",
       "read",
       Json{{"run_id", "R"}, {"member", 0}},
       "error: member numbers start at 1",
       {}},
      {"member of another type",
       "a1",
       "open",
       Json{{"run_id", "R"}, {"member", "x"}, {"agent_id", "old"}},
       "Opened R in the sidebar on .",
       {R"(council_open {"agent_id":"a1","member":"x","run_id":"R"})"}},
      {"edit sends only its keys",
       "a1",
       "edit",
       Json{{"id", "c"}, {"extra", 1}},
       "Updated draft council instruction.",
       {R"(council_update {"agent_id":"a1","id":"c","instruction":null})"}},
      {"unknown action", std::nullopt, "frob", Json::object(), "error: unknown council action: frob", {}},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    if (c.agent) {
      // The blanks around the id must be gone again in the request, where the cases expect a plain
      // "a1".
      env.set("VESK_AGENT_ID", " " + *c.agent + " ");
    } else {
      // Needed even though no value is wanted, because the test process may have inherited the
      // variable from its own environment.
      env.unset("VESK_AGENT_ID");
    }
    Script script;
    // council_do starts from finished params, so these cases can pass values the word parser would
    // not produce, such as the member "x".
    EXPECT_EQ(text_of(council_do(script.fn(), c.action, c.params)), c.printed) << c.name;
    EXPECT_EQ(script.sent, c.sent) << c.name;
  }
}

TEST(CouncilAction, AnswerTexts) {
  const Json run_view = Json{{"run_id", "R"}, {"council_name", "Review"}, {"status", "done"}};
  // The expected text comes from the formatter itself. These cases therefore check which view an
  // action picks and how several are joined, not the wording of a status.
  const std::string status_text = council::format_status(run_view);
  // Malformed answers must still give a readable text: councils that are not an array count as
  // none, entries of removed and branches that are not strings are skipped, and a missing vendors
  // field prints as null while 0 prints as 0. For status a single run wins over the list, so the
  // two entries in runs do not appear.
  const struct {
    const char* name;
    std::string action;
    Json answer;
    std::string printed;
  } cases[] = {
      {"no councils", "list", Json{{"councils", "x"}},
       "No councils yet. The user sets them up in Settings \u203a Councils."},
      {"two councils", "list",
       Json{{"councils", Json::array({Json{{"id", "a"}, {"vendors", 0}}, Json{{"id", "b"}, {"name", "B"}}})}},
       "@council:a \u00b7  \u00b7 0 members \u00b7 0 vendors\nInstruction:\n(empty)\n\n"
       "@council:b \u00b7 B \u00b7 0 members \u00b7 null vendors\nInstruction:\n(empty)"},
      {"status prefers the run", "status",
       Json{{"run", run_view}, {"runs", Json::array({run_view, run_view})}}, status_text},
      {"status of several runs", "status", Json{{"runs", Json::array({run_view, run_view})}},
       status_text + "\n\n" + status_text},
      {"no runs", "status", Json{{"runs", Json::array()}}, "No council runs."},
      {"cancel", "cancel", Json{{"run", run_view}}, status_text},
      {"result", "result", Json{{"run", run_view}}, council::format_result(run_view)},
      {"read skips blocks without speech", "read",
       Json{{"blocks", Json::array({Json{{"kind", "user"}, {"text", " ask "}}, Json{{"kind", "tool"}},
                                    Json{{"kind", "assistant"}, {"text", "answer"}}})}},
       "> ask\nanswer"},
      {"cleanup", "cleanup", Json{{"removed", Json::array({"/h/1", 2, "/h/2"})}}, "Removed:\n  /h/1\n  /h/2"},
      {"cleanup of non-strings", "cleanup", Json{{"removed", Json::array({1, nullptr})}},
       "Nothing to clean up."},
      {"submit", "submit", Json::object(), "Submitted."},
      {"edit with a name", "edit", Json{{"council", {{"name", "Review"}}}},
       "Updated Review council instruction."},
      {"open", "open", Json{{"branches", Json::array({"vesk/council-R-1", 3, "vesk/council-R-2"})}},
       "Opened R in the sidebar on vesk/council-R-1, vesk/council-R-2."},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.unset("VESK_AGENT_ID");
    Script script;
    // The answer is stored under all of these methods, so a row need not name the one its action
    // calls. Which method is called is checked in the tests that compare sent.
    for (const char* m :
         {"council_list", "council_status", "council_cancel", "council_result", "council_read",
          "council_cleanup", "council_submit", "council_update", "council_open"}) {
      script.answers[m] = {c.answer};
    }
    // The same params serve every row; the R in the text of open comes from here, not from the
    // answer.
    EXPECT_EQ(text_of(council_do(script.fn(), c.action, Json{{"run_id", "R"}})), c.printed) << c.name;
  }
  // A refusal of the runtime is the command's error, word for word.
  Script script;
  // This one goes through council_via, so it covers the whole way from words to printed error.
  script.answers["council_get"] = {error_text("No council named x.")};
  EXPECT_EQ(text_of(council_via(script.fn(), {"get", "x"})), "error: No council named x.");
}

TEST(CouncilFormat, MemberLinesAndInstruction) {
  // The members vary in what they lack: an empty model leaves just the effort in the brackets, and
  // with neither there are no brackets. The note "not installed" needs available to be the boolean
  // false, so the string "no" does not bring it up. An empty member keeps its line and number, so
  // later numbers would still match.
  const Json council = Json::parse(R"({"id": "code-review", "name": "Code review", "vendors": 2,
    "instruction": "  Review the diff.\n  ",
    "members": [
      {"backend_name": "Claude", "resolved_vendor": "anthropic", "model": "opus", "effort": "high", "available": true},
      {"backend_name": "Codex", "resolved_vendor": "openai", "model": "", "effort": "low", "available": false},
      {"backend_name": "Gemini", "resolved_vendor": "google", "available": "no"},
      {}]})");
  // The member count is taken from the array, 4 here, but the vendor count from the council's own
  // field. The instruction is trimmed at both ends.
  EXPECT_EQ(format_council(council),
            "@council:code-review \u00b7 Code review \u00b7 4 members \u00b7 2 vendors\n"
            "  1. Claude (opus \u00b7 high) \u00b7 anthropic\n"
            "  2. Codex (low) \u00b7 openai \u00b7 not installed\n"
            "  3. Gemini \u00b7 google\n"
            "  4.  \u00b7 \n"
            "Instruction:\nReview the diff.");
  // A value that is not an object is shown as an empty council instead of failing.
  EXPECT_EQ(format_council(Json(5)),
            "@council: \u00b7  \u00b7 0 members \u00b7 null vendors\nInstruction:\n(empty)");
}

TEST(CouncilRun, InsideAnAgentItReturnsTheReceiptAtOnce) {
  ScopedEnv env;
  // This variable decides the path: with it set, the command returns after council_run and does
  // not wait.
  env.set("VESK_AGENT_ID", "a1");
  Script script;
  // Used in order by the two runs below. The second lacks total, which prints as null, and its
  // existing flag adds the note about the key.
  script.answers["council_run"] = {
      Json{{"run_id", "R1"}, {"run", {{"council_name", "Review"}, {"total", 3}}}},
      Json{{"run_id", "R1"}, {"run", {{"council_name", "Review"}}}, {"existing", true}}};
  const std::string tail =
      ". Each works in its own copy of your tree; you get ONE message when all are done. End your turn now; "
      "\"$VESK_BIN\" council status R1 shows progress.";
  EXPECT_EQ(text_of(council_via(script.fn(), {"run", "c", "--prompt", "p", "--worktree", "w9"})),
            "run_id=R1\nAsked Review council \u00b7 3 members" + tail);
  EXPECT_EQ(text_of(council_via(script.fn(), {"run", "c", "--prompt", "p", "--key", "k"})),
            "run_id=R1\nAsked Review council \u00b7 null members (already running for this key)" + tail);
  // No snapshot and no status request appear, so nothing was looked up or polled. The worktree w9
  // is not sent, and key and limit, null in the parsed params, are dropped instead of being sent
  // as null.
  EXPECT_EQ(
      script.sent,
      (std::vector<std::string>{
          R"(council_run {"agent_id":"a1","id":"c","prompt":"p","skip_caller_vendor":false})",
          R"(council_run {"agent_id":"a1","id":"c","key":"k","prompt":"p","skip_caller_vendor":false})"}));
}

TEST(CouncilRun, FromATerminalItWaitsForTheResult) {
  const Json snap = Json::parse(R"({"projects": [{"id": "p", "name": "api", "path": "/src/api",
      "worktrees": [{"id": "w1", "name": "api", "path": "/src/api"}]}]})");
  ScopedEnv env;
  // Without an agent there is nobody to message later, so the command itself has to wait and print
  // the result.
  env.unset("VESK_AGENT_ID");
  Script script;
  script.answers["snapshot"] = {snap};
  // The run_id alone is enough, since it is what the status and result requests below are built
  // from.
  script.answers["council_run"] = {Json{{"run_id", "R1"}}};
  const Json done{{"run_id", "R1"}, {"council_name", "Review"}, {"status", "done"}};
  // The first poll finds the run still running and the second finds it done, so exactly two status
  // requests are expected. A third would get the done answer again and show up in sent.
  script.answers["council_status"] = {Json{{"run", {{"status", "running"}}}}, Json{{"run", done}}};
  script.answers["council_result"] = {Json{{"run", done}}};
  EXPECT_EQ(
      text_of(council_via(script.fn(), {"run", "c", "--prompt", "p", "--worktree", "w1", "--limit", "2"})),
      council::format_result(done));
  // The order matters: the snapshot comes first because the worktree has to be resolved before the
  // run starts, and the result is fetched once a status says done. The flag --worktree turns into
  // worktree_id, and no agent_id is sent.
  EXPECT_EQ(
      script.sent,
      (std::vector<std::string>{
          "snapshot {}",
          R"(council_run {"id":"c","limit":2,"prompt":"p","skip_caller_vendor":false,"worktree_id":"w1"})",
          R"(council_status {"run_id":"R1"})", R"(council_status {"run_id":"R1"})",
          R"(council_result {"run_id":"R1"})"}));
  // Outside every worktree it stops after the snapshot; an unknown --worktree is pick_worktree's error.
  script.sent.clear();
  EXPECT_EQ(text_of(council_via(script.fn(), {"run", "c", "--prompt", "p"})),
            "error: no worktree: pass --worktree, or run this inside a Vesk agent");
  // No council_run in the list means that no council was started without a place to work in.
  EXPECT_EQ(script.sent, std::vector<std::string>{"snapshot {}"});
  EXPECT_TRUE(text_of(council_via(script.fn(), {"run", "c", "--prompt", "p", "--worktree", "nope"}))
                  .starts_with("error: "));
}

}  // namespace
}  // namespace council_ops_test
}  // namespace talvo::cli
