// The agentflow commands of vesk over a scripted request function: the ledger, node output, flow
// list and run state texts over their edge cases and malformed answers, the params each command
// sends (and the argument errors that send nothing), and how the current run is found.
#include "cli/flow_ops.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/base/temp_dir.h"

namespace talvo::cli {
namespace flow_ops_test {
namespace {

using testing::ScopedEnv;

// Answers each method from `answers` (an empty object when not listed) and records every request.
struct Script {
  // Keyed by the exact method name. A value is either a JSON answer or an error, so a test can
  // script a refusal as easily as a success. Assigning again between calls changes what the next
  // request gets.
  std::map<std::string, Result<Json>> answers;
  // The expected strings list the params by key in alphabetical order, as in run_id before
  // worktree, whatever order the command added them in. Comparing the whole list also catches a
  // request that should not have been made.
  std::vector<std::string> sent;  // "<method> <params>"

  // The returned function holds a pointer to this Script, so the Script must stay alive and in
  // place for as long as the function is used. The tests keep it as a local and call fn() afresh
  // for each command.
  Call fn() {
    return [this](std::string_view method, Json params) -> Result<Json> {
      // Recorded before the answer is looked up, so a request that is answered with an error is in
      // the list too.
      sent.push_back(std::string(method) + " " + json::dump(params));
      const auto it = answers.find(std::string(method));
      return it == answers.end() ? Result<Json>(Json::object()) : it->second;
    };
  }
};

// Folds success and failure into one string, so a table can hold both kinds of result in one
// column and a wrong error shows its message in the test output.
std::string text_of(const Out& out) { return out ? *out : "error: " + out.error().fmt(); }

// The node agents' variables cleared, then the given ones set.
void agent_env(ScopedEnv& env, std::initializer_list<std::pair<const char*, const char*>> vars) {
  // Clearing comes first so that values in the shell that runs the tests cannot steer a case. With
  // an empty list all three variables stay unset, which is how the tests act as a caller outside
  // an agent.
  for (const char* name : {"VESK_RUN", "VESK_WORKTREE", "VESK_AGENT_ID"}) env.unset(name);
  for (const auto& [k, v] : vars) env.set(k, v);
}

// One character over the ledger's summary limit of 120 and exactly at it: the first must come out
// cut to 120 with an ellipsis, the second whole and without one.
const std::string k121(121, 'x');
const std::string k120(120, 'y');

TEST(RunLedger, AFullAnswerLaidOutLineByLine) {
  // The raw string is closed and reopened twice to splice in the two long summaries. The three
  // steps differ on purpose: plan has nearly every field, impl has a null outcome beside a stale
  // last_outcome, and test has last_outcome alone.
  const Json ctx = Json::parse(R"({
    "runs": [{"id": "r2", "current": true, "status": "running"}, {"id": "r1", "status": "done"}],
    "run_id": "r2", "flow_name": "Ship it", "status": "running", "paused": true, "workdir": "/wt/a",
    "task": {"id": "ABCDEF12-3456-x", "title": "Fix login", "stage": "in_progress"},
    "replan": {"node": "impl", "reason": "tests fail", "event_id": "e9"},
    "scope": "c1", "scope_label": "retry 1",
    "steps": [
      {"status": "done", "name": "plan", "rounds": 2, "outcome": "ok", "scope": "root",
       "checkpoint": "0123456789abcdef0123456789abcdef01234567",
       "trigger": {"topic": "run.start", "id": "e1", "source": {"kind": "user"}, "summary": "go\nmore"},
       "last_text": "first\r\n\nthird\n",
       "emitted": [{"topic": "plan.ready", "event_id": "e2", "summary": ")" +
                               k121 + R"("},
                   {"topic": "plan.note", "id": "", "event_id": "e3", "summary": ")" +
                               k120 + R"("}]},
      {"status": "blocked", "name": "impl", "rounds": 1, "outcome": null, "last_outcome": "stale",
       "scope": "c1", "checkpoint": "abc12", "blocked_reason": "waiting on review",
       "trigger": {"topic": "plan.ready", "event_id": "e2", "source": {}}},
      {"status": "running", "name": "test", "last_outcome": "half", "blocked_reason": "slow"}],
    "children": {"total": 1, "running": 0, "done": 1, "failed": 0}
  })");
  // Rules pinned here: a step shows its rounds only above 1 and cuts its checkpoint to 8
  // characters. A null outcome prints nothing, while a missing one falls back to last_outcome. An
  // id that is present but empty hides event_id, so plan.note has no "(e3)". The scope tag appears
  // only on a step outside the ledger's own chain c1. The reason is "blocked:" for a blocked step
  // and "note:" otherwise. Blank lines inside last_text stay, but its final newline adds no line.
  EXPECT_EQ(format_run_ctx(ctx),
            "runs here: r2 \u2190 (running) r1 (done)\n"
            "run r2  \u00b7  agentflow \"Ship it\"  \u00b7  running  [paused]\n"
            "dir /wt/a\n"
            "task abcdef12  Fix login  stage in_progress\n"
            "replan: node impl  \u00b7  tests fail  (event e9)\n"
            "chain c1  \u00b7  retry 1\n"
            "\nsteps:\n"
            "  done  plan  (2 rounds)  outcome=ok  [root]  checkpoint 01234567\n"
            "    \u2190 run.start (e1) [user]  \u00b7  go\n"
            "    | first\n"
            "    | \n"
            "    | third\n"
            "    \u2192 plan.ready (e2)  \u00b7  " +
                std::string(120, 'x') +
                "\u2026\n"
                "    \u2192 plan.note  \u00b7  " +
                k120 +
                "\n"
                "  blocked  impl  checkpoint abc12\n"
                "    blocked: waiting on review\n"
                "    \u2190 plan.ready (e2)\n"
                "  running  test  outcome=half\n"
                "    note: slow\n"
                "\nbranched into 1 chain (1 done) \u2014 each has its own worktree and its own `vesk run`.");
}

TEST(RunLedger, EdgesOfTheHeaderChainAndBranchParts) {
  // The least a ledger prints: the run, dir and steps parts remain even with no data. Several
  // cases below expect exactly this text, which shows that the odd input was treated as if it were
  // missing.
  const std::string empty_ledger =
      "run   \u00b7  agentflow \"\"  \u00b7  \ndir \n\nsteps:\n  (nothing has run yet)";
  // A value of the wrong type counts as absent, so "paused": "yes" gives no [paused] mark. A
  // step's scope is compared with the ledger's: under "root" a c2 step is tagged, under an empty
  // scope it is not. For the branch line a zero count is left out, so 4 chains with 1 running, 0
  // done, 2 failed and 1 canceled list three parts.
  const struct {
    const char* name;
    const char* answer;
    std::string printed;
  } cases[] = {
      {"no keys", "{}", empty_ledger},
      {"mistyped keys",
       R"({"run_id": 7, "runs": {}, "steps": "x", "task": null, "replan": "r", "paused": "yes"})",
       empty_ledger},
      {"one run lists no runs line", R"({"runs": [{"id": "r1", "current": true, "status": "running"}]})",
       empty_ledger},
      {"root chain: no chain line, other chains tagged",
       R"({"scope": "root", "scope_label": "main", "steps": [{"status": "done", "name": "a", "scope": "c2"}]})",
       "run   \u00b7  agentflow \"\"  \u00b7  \ndir \n\nsteps:\n  done  a  [c2]"},
      {"no scope tags nothing", R"({"scope": "", "steps": [{"status": "done", "name": "a", "scope": "c2"}]})",
       "run   \u00b7  agentflow \"\"  \u00b7  \ndir \n\nsteps:\n  done  a"},
      {"chain without label", R"({"scope": "c3", "steps": []})",
       "run   \u00b7  agentflow \"\"  \u00b7  \ndir \nchain c3\n\nsteps:\n  (nothing has run yet)"},
      {"children total 0 ignores counts", R"({"children": {"total": 0, "running": 3}})", empty_ledger},
      {"children of several kinds",
       R"({"children": {"total": 4, "running": 1, "done": 0, "failed": 2, "canceled": 1}})",
       empty_ledger +
           "\n\nbranched into 4 chains (1 running \u00b7 2 failed \u00b7 1 canceled) \u2014 each has its own "
           "worktree and its own `vesk run`."},
      {"task with no fields", R"({"task": {}})",
       "run   \u00b7  agentflow \"\"  \u00b7  \ndir \ntask     stage \n\nsteps:\n  (nothing has run yet)"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_run_ctx(Json::parse(c.answer)), c.printed) << c.name;
}

TEST(RunLedger, TriggerLines) {
  // Three choices are fixed here: id wins over event_id, a flow source is described by the event's
  // node_id, and text stands in, trimmed, when there is no summary. An event with no fields still
  // prints its arrow.
  const struct {
    const char* event;
    std::string line;
  } cases[] = {
      {"{}", "    \u2190 \n"},
      {R"({"topic": "t", "id": "i", "event_id": "ignored"})", "    \u2190 t (i)\n"},
      {R"({"topic": "t", "event_id": "e", "source": {"kind": "flow"}, "node_id": "n"})",
       "    \u2190 t (e) [node n]\n"},
      {R"({"topic": "t", "source": {"kind": "nope", "ref": "r"}, "text": "  hi  "})",
       "    \u2190 t [nope (r)]  \u00b7  hi\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_trigger_line(Json::parse(c.event)), c.line) << c.event;
  // A summary of 121 characters (two bytes each) is cut to 120 characters, not bytes.
  std::string accented;
  for (int i = 0; i < 121; ++i) accented += "\u00e9";
  const Json event{{"topic", "t"}, {"summary", accented}};
  std::string cut;
  // The expected text keeps 120 letters, which is 240 bytes. A cut at 120 bytes would leave only
  // 60 letters, and a cut at an odd byte would split one in two.
  for (int i = 0; i < 120; ++i) cut += "\u00e9";
  EXPECT_EQ(format_trigger_line(event), "    \u2190 t  \u00b7  " + cut + "\u2026\n");
}

TEST(RunLedger, ParamsFollowTheWorktreeAndRunVariables) {
  // With no run named, the worktree takes the place of VESK_RUN, so r9 is not sent in the first
  // case. A named run goes along with the worktree instead of replacing it. Variables are trimmed
  // and blank ones dropped, but the named run is sent as typed, spaces included, and the words
  // after it are ignored.
  const struct {
    const char* name;
    Args words;
    std::initializer_list<std::pair<const char*, const char*>> env;
    std::string sent;
  } cases[] = {
      {"inside a worktree",
       {},
       {{"VESK_WORKTREE", " /wt/a "}, {"VESK_RUN", "r9"}},
       R"(run_context {"worktree":"/wt/a"})"},
      {"run variable alone", {}, {{"VESK_RUN", " r9 "}}, R"(run_context {"run_id":"r9"})"},
      {"run named inside a worktree",
       {" r1 ", "more"},
       {{"VESK_WORKTREE", "/wt/a"}},
       R"(run_context {"run_id":" r1 ","worktree":"/wt/a"})"},
      {"blank variables", {}, {{"VESK_WORKTREE", "  "}, {"VESK_RUN", ""}}, R"(run_context {})"},
  };
  for (const auto& c : cases) {
    // A new environment and a new Script for each case keep variables and recorded requests from
    // carrying over into the next one.
    ScopedEnv env;
    agent_env(env, c.env);
    Script script;
    script.answers["run_context"] = Json{{"run_id", "r1"}};
    EXPECT_TRUE(run_ledger_via(script.fn(), c.words).has_value()) << c.name;
    EXPECT_EQ(script.sent, std::vector<std::string>{c.sent}) << c.name;
  }
  ScopedEnv env;
  agent_env(env, {});
  Script script;
  script.answers["run_context"] = error_text("Not inside a Vesk worktree.");
  EXPECT_EQ(text_of(run_ledger_via(script.fn(), {})), "error: Not inside a Vesk worktree.");
}

TEST(RunLedger, TheCurrentRunIsFoundByTheFirstRuleThatYieldsOne) {
  // One agent serves a run and the other has no flow at all. The cases find the first by the start
  // of its id, "a1b2c3d4", and by the full id in capitals, so the match must accept a prefix and
  // ignore case.
  const Json snap = Json::parse(R"({"agents": [
      {"id": "a1b2c3d4-node", "flow": {"run_id": "r-agent"}},
      {"id": "e5f6a7b8-chat"}]})");
  // The sources are tried in turn: the given id, VESK_RUN, the worktree's run_context, then the
  // agent's entry in the snapshot. The sent column shows where the search stopped: a given id or
  // VESK_RUN costs no request, and a worktree that yields a run leaves the snapshot unasked even
  // though an agent id is set.
  const struct {
    const char* name;
    std::optional<std::string> given;
    std::initializer_list<std::pair<const char*, const char*>> env;
    std::optional<Json> context;  // the run_context answer; an error when none
    std::string run;              // or "error: ..."
    std::vector<std::string> sent;
  } cases[] = {
      {"given, trimmed", " r0 ", {{"VESK_RUN", "r9"}}, std::nullopt, "r0", {}},
      {"blank given falls to the variable", "  ", {{"VESK_RUN", "r9"}}, std::nullopt, "r9", {}},
      {"the worktree's run",
       std::nullopt,
       {{"VESK_WORKTREE", "/wt/a"}, {"VESK_AGENT_ID", "a1b2c3d4"}},
       Json{{"run_id", "r-wt"}},
       "r-wt",
       {R"(run_context {"worktree":"/wt/a"})"}},
      {"failed context falls to the agent",
       std::nullopt,
       {{"VESK_WORKTREE", "/wt/a"}, {"VESK_AGENT_ID", "a1b2c3d4"}},
       std::nullopt,
       "r-agent",
       {R"(run_context {"worktree":"/wt/a"})", "snapshot {}"}},
      {"empty run id falls to the agent",
       std::nullopt,
       {{"VESK_WORKTREE", "/wt/a"}, {"VESK_AGENT_ID", "A1B2C3D4-NODE"}},
       Json{{"run_id", ""}},
       "r-agent",
       {R"(run_context {"worktree":"/wt/a"})", "snapshot {}"}},
      {"agent serving no run",
       std::nullopt,
       {{"VESK_AGENT_ID", "e5f6a7b8"}},
       std::nullopt,
       "error: " + std::string(kNoRunId),
       {"snapshot {}"}},
      {"unknown agent",
       std::nullopt,
       {{"VESK_AGENT_ID", "ffff"}},
       std::nullopt,
       "error: " + std::string(kNoRunId),
       {"snapshot {}"}},
      {"nothing to go on", std::nullopt, {}, std::nullopt, "error: " + std::string(kNoRunId), {}},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    agent_env(env, c.env);
    Script script;
    script.answers["snapshot"] = snap;
    // A case without a context gets an error here, not the empty object Script would give by
    // default. That separates a failed lookup from one that succeeds with an empty run_id; both
    // must fall through to the agent.
    script.answers["run_context"] = c.context ? Result<Json>(*c.context) : error_text("No run.");
    auto run = resolve_run_id(script.fn(), c.given);
    EXPECT_EQ(run ? *run : "error: " + run.error().fmt(), c.run) << c.name;
    EXPECT_EQ(script.sent, c.sent) << c.name;
  }
}

TEST(NodeOutput, ArgumentsAreReadBeforeAnythingIsSent) {
  const std::string usage(kRunOutputUsage);
  // The round must be a whole number from 1 up, with spaces around it and one leading plus
  // allowed: " 3 " and "+3" both give 3. 18446744073709551616 is 2 to the power 64, one more than
  // an unsigned 64-bit number can hold, and must be refused, not wrapped to 0. A blank --run falls
  // back to the variable, and of two --run flags the later wins.
  const struct {
    Args words;
    std::optional<std::string> env_run;
    // A missing round or run leaves its part empty, so "impl||r9" means no round was given and the
    // run came from the environment.
    std::string parsed;  // "node|round|run" or "error: ..."
  } cases[] = {
      {{}, std::nullopt, "error: " + usage},
      {{" ", "impl"}, std::nullopt, "error: " + usage},
      {{"impl", "extra", "more"}, std::nullopt, "error: unexpected argument: extra\n" + usage},
      {{"impl", "--round"}, std::nullopt, "error: unexpected argument: --round\n" + usage},
      {{" impl ", "--round", "0"}, std::nullopt, "error: --round takes a positive integer"},
      {{"impl", "--round", "-1"}, std::nullopt, "error: --round takes a positive integer"},
      {{"impl", "--round", "+"}, std::nullopt, "error: --round takes a positive integer"},
      {{"impl", "--round", "2x"}, std::nullopt, "error: --round takes a positive integer"},
      {{"impl", "--round", "18446744073709551616"}, std::nullopt, "error: --round takes a positive integer"},
      {{"impl", "--round", "+3"}, std::nullopt, "impl|3|"},
      {{" impl ", "--round", " 3 ", "--run", " r1 "}, "r9", "impl|3|r1"},
      {{"impl", "--run", "  "}, "r9", "impl||r9"},
      {{"impl", "--run", "a", "--run", "b"}, std::nullopt, "impl||b"},
  };
  for (const auto& c : cases) {
    auto req = parse_run_output_req(c.words, c.env_run);
    const std::string got =
        req ? req->node + "|" + (req->round ? std::to_string(*req->round) : "") + "|" + req->run.value_or("")
            : "error: " + req.error().fmt();
    EXPECT_EQ(got, c.parsed) << ::testing::PrintToString(c.words);
  }
  // An argument error sends nothing, not even the run lookup.
  ScopedEnv env;
  // The worktree is set so that finding the run would need a run_context request. An empty record
  // therefore proves that the arguments were checked before the lookup began.
  agent_env(env, {{"VESK_WORKTREE", "/wt/a"}});
  Script script;
  EXPECT_EQ(text_of(run_output_via(script.fn(), {"impl", "--round", "0"})),
            "error: --round takes a positive integer");
  EXPECT_TRUE(script.sent.empty());
}

TEST(NodeOutput, TheRequestCarriesTheRoundOnlyWhenGiven) {
  ScopedEnv env;
  // VESK_RUN settles the run without a lookup, so the record below holds flow_node_output requests
  // only.
  agent_env(env, {{"VESK_RUN", "r9"}});
  Script script;
  script.answers["flow_node_output"] = Json{{"run_id", "r9"}, {"node_id", "impl"}, {"status", "done"}};
  EXPECT_EQ(text_of(run_output_via(script.fn(), {"impl"})),
            "run r9  \u00b7  node impl  \u00b7  round 1  \u00b7  done\n\n(no assistant output)");
  // The scripted answer is the same as before, so the text still says run r9 and round 1 although
  // run r1 and round 2 were asked for. The header is built from the answer, not the request, and
  // an answer without a round shows as 1.
  EXPECT_EQ(text_of(run_output_via(script.fn(), {"impl", "--round", "2", "--run", "r1"})),
            "run r9  \u00b7  node impl  \u00b7  round 1  \u00b7  done\n\n(no assistant output)");
  EXPECT_EQ(script.sent,
            (std::vector<std::string>{R"(flow_node_output {"node_id":"impl","run_id":"r9"})",
                                      R"(flow_node_output {"node_id":"impl","round":2,"run_id":"r1"})"}));
  script.answers["flow_node_output"] = error_text("Node impl has not executed in run r9.");
  EXPECT_EQ(text_of(run_output_via(script.fn(), {"impl"})), "error: Node impl has not executed in run r9.");
}

TEST(NodeOutput, Layout) {
  // Summaries here are cut at 160 characters, not at the ledger's 120, so 161 letters lose one and
  // gain an ellipsis. The checkpoint is printed in full. The diff and the reply keep their leading
  // spaces and lose only the line ends at their close. A round given as the text "3" is not a
  // number and shows as 1.
  const struct {
    const char* name;
    Json answer;
    std::string printed;
  } cases[] = {
      {"everything",
       Json{{"run_id", "r1"},
            {"node_id", "impl"},
            {"round", 2},
            {"status", "done"},
            {"checkpoint", "0123456789abcdef"},
            {"outputs",
             Json::array(
                 {Json{{"event_id", "e1"}, {"topic", "impl.done"}, {"summary", "  built  "}},
                  Json{{"event_id", "e2"}, {"topic", "impl.note"}, {"summary", "   "}},
                  Json{{"event_id", "e3"}, {"topic", "impl.long"}, {"summary", std::string(161, 's')}}})},
            {"diff_stat", " a.txt | 2 +-\n 1 file changed\n\n"},
            {"text", "  indented reply\nline two\n"}},
       "run r1  \u00b7  node impl  \u00b7  round 2  \u00b7  done\n"
       "checkpoint: 0123456789abcdef\n"
       "outputs:\n"
       "  e1  impl.done  \u00b7  built\n"
       "  e2  impl.note\n"
       "  e3  impl.long  \u00b7  " +
           std::string(160, 's') +
           "\u2026\n"
           "diff:\n a.txt | 2 +-\n 1 file changed\n"
           "\n  indented reply\nline two"},
      {"white-space reply, blank diff, empty outputs",
       Json{{"round", "3"}, {"outputs", Json::array()}, {"diff_stat", " \n"}, {"text", " \n\t"}},
       "run   \u00b7  node   \u00b7  round 1  \u00b7  \n\n(no assistant output)"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_node_output(c.answer), c.printed) << c.name;
}

TEST(FlowDefinitions, ListText) {
  EXPECT_EQ(format_flow_list(Json::object()), "no agentflows");
  EXPECT_EQ(format_flow_list(Json{{"flows", Json::array()}}), "no agentflows");
  // A rev that is not a number shows as 0. A run without pip still gets the two spaces that come
  // before it, so the r0 line ends in blanks.
  EXPECT_EQ(format_flow_list(Json::parse(R"({"flows": [
      {"id": "f1", "name": "Ship", "rev": 3, "runs": [{"id": "r1", "status": "running", "pip": "busy"},
                                                      {"id": "r0", "status": "done"}]},
      {"id": "f2", "name": "Bare", "rev": "x"}]})")),
            "flow  f1  Ship  rev 3\n  run r1  running  busy\n  run r0  done  \nflow  f2  Bare  rev 0");
}

TEST(FlowDefinitions, PutAndReviseArgumentsAndParams) {
  // A surplus word and a --file without its path both give the plain usage text, unlike the node
  // output parser, which names the offending word. A blank path counts as none, so "f1|" means
  // that no file was chosen.
  const struct {
    Args words;
    std::string put;  // "id|file" or "error: ..."
  } cases[] = {
      {{}, "error: usage: vesk flow put <id> [--file <path>]"},
      {{" "}, "error: usage: vesk flow put <id> [--file <path>]"},
      {{"a", "b"}, "error: usage: vesk flow put <id> [--file <path>]"},
      {{"a", "--file"}, "error: usage: vesk flow put <id> [--file <path>]"},
      {{" f1 ", "--file", " d.json "}, "f1|d.json"},
      {{"f1", "--file", "  "}, "f1|"},
  };
  for (const auto& c : cases) {
    auto put = parse_flow_put_args(c.words);
    EXPECT_EQ(put ? put->id + "|" + put->file.value_or("") : "error: " + put.error().fmt(), c.put)
        << ::testing::PrintToString(c.words);
  }
  auto revise = parse_flow_revise_args({});
  ASSERT_FALSE(revise);
  EXPECT_EQ(revise.error().fmt(), "usage: vesk flow revise <run_id> [--file <path>]");

  ScopedEnv env;
  agent_env(env, {{"VESK_AGENT_ID", " a1 "}});
  // The id on the command line replaces the one in the definition, so "other" becomes f1. A null
  // definition is taken as an empty object and ends up holding just the id, while arrays, texts
  // and numbers are refused.
  const struct {
    Json def;
    std::string params;
  } defs[] = {
      {Json{{"id", "other"}, {"name", "N"}}, R"({"agent_id":"a1","def":{"id":"f1","name":"N"}})"},
      {Json(nullptr), R"({"agent_id":"a1","def":{"id":"f1"}})"},
      {Json::array({1}), "error: the Agentflow definition must be a JSON object"},
      {Json("text"), "error: the Agentflow definition must be a JSON object"},
      {Json(3), "error: the Agentflow definition must be a JSON object"},
  };
  for (const auto& d : defs) {
    auto params = build_flow_put_req("f1", d.def);
    EXPECT_EQ(params ? json::dump(*params) : "error: " + params.error().fmt(), d.params) << json::dump(d.def);
  }
}

TEST(FlowDefinitions, ReceiptsOfGetPutAndRevise) {
  Script script;
  script.answers["flow_get"] = Json{{"id", "f1"}, {"nodes", Json::array({Json{{"id", "a"}}})}};
  script.answers["flow_put"] = Json{{"rev", 4}};
  script.answers["flow_revise"] = Json{{"flow_id", "f1"}, {"rev", 2}};
  EXPECT_EQ(text_of(flow_get_via(script.fn(), {"  f1 ", "ignored"})),
            "{\n  \"id\": \"f1\",\n  \"nodes\": [\n    {\n      \"id\": \"a\"\n    }\n  ]\n}");
  EXPECT_EQ(text_of(flow_get_via(script.fn(), {" "})), "error: usage: vesk flow get <id>");
  // The answer holds only rev, so the A in the receipt comes from the definition that was sent. In
  // the revise receipt below, the flow and rev come from the answer and the run from the params.
  EXPECT_EQ(text_of(flow_put_inner(script.fn(), Json{{"def", {{"id", "A"}}}})),
            "saved \u00b7 A \u00b7 rev 4");
  EXPECT_EQ(text_of(flow_revise_inner(script.fn(), Json{{"run_id", "r7"}, {"def", Json::object()}})),
            "revised \u00b7 flow=f1 \u00b7 rev=2 \u00b7 run=r7");
  // Three requests for four calls: the flow get with a blank id stopped at its usage error and
  // sent nothing.
  EXPECT_EQ(script.sent,
            (std::vector<std::string>{R"(flow_get {"id":"f1"})", R"(flow_put {"def":{"id":"A"}})",
                                      R"(flow_revise {"def":{},"run_id":"r7"})"}));
  script.answers["flow_put"] = error_text("Revision mismatch.");
  EXPECT_EQ(text_of(flow_put_inner(script.fn(), Json{{"def", {{"id", "A"}}}})), "error: Revision mismatch.");
}

TEST(RunState, Layout) {
  // It has no stage on purpose; the full case must then print "stage new".
  const Json task = Json{{"id", "ABCDEF12-99"}, {"title", "Fix login"}};
  // Executions come first in their own order, then the nodes that have none, in definition order,
  // as unstarted. That is why test and ship follow gone, which ran but is not in the definition
  // and so shows its bare id. A name is printed with the id after it only if it is not blank and
  // differs from the id. Outputs that are not texts are dropped: ["e2", 5, "e3"] prints e2 and e3,
  // and [1] prints no line.
  const struct {
    const char* name;
    const char* run;
    std::optional<Json> task;
    std::string printed;
  } cases[] = {
      {"full",
       R"({"id": "r1", "flow_id": "f1", "def": {"name": "Ship", "nodes": [
            {"id": "plan", "name": "Plan it"}, {"id": "impl", "name": "impl"}, {"id": "test", "name": "  "},
            {"id": "ship", "name": "Ship"}]},
          "status": "running", "paused": true, "workdir": "/wt/a", "branch": "b1", "task_id": "ABCDEF12-99",
          "replan": {"node": "impl", "reason": "r", "event_id": "e"},
          "executions": [
            {"node": "plan", "status": "done", "rounds": 2, "last_outcome": "ok",
             "checkpoint": "0123456789", "blocked_reason": "fyi",
             "last_trigger": {"topic": "run.start", "id": "e1"},
             "outputs": ["e2", 5, "e3"], "last_text": "a\r\nb\n"},
            {"node": "impl", "status": "blocked", "rounds": 1, "blocked_reason": "gate",
             "last_trigger": "not an object", "outputs": [1], "last_text": "  \n"},
            {"node": "gone", "status": "failed"}]})",
       task,
       "run r1  \u00b7  agentflow \"Ship\" (f1)  \u00b7  running  [paused]\n"
       "dir /wt/a  branch b1\n"
       "task abcdef12  Fix login  stage new\n"
       "replan: node impl  \u00b7  r  (event e)\n"
       "\nnodes:\n"
       "  done  Plan it (plan)  (2 rounds)  outcome=ok  checkpoint 01234567\n"
       "    note: fyi\n"
       "    \u2190 run.start (e1)\n"
       "    \u2192 emitted: e2, e3\n"
       "    | a\n"
       "    | b\n"
       "  blocked  impl\n"
       "    blocked: gate\n"
       "  failed  gone\n"
       "  unstarted  test\n"
       "  unstarted  Ship (ship)"},
      {"unknown task, branch without folder, name from the flow id",
       R"({"id": "r2", "flow_id": "f2", "def": {"name": " ", "nodes": [{"id": "a"}]}, "branch": "b",
           "task_id": "ZZ-QQ"})",
       std::nullopt,
       "run r2  \u00b7  agentflow \"f2\" (f2)  \u00b7  \ndir   branch b\ntask zz-qq (ZZ-QQ)\n\nnodes:\n"
       "  unstarted  a"},
      {"nothing at all", "{}", std::nullopt,
       "run   \u00b7  agentflow \"\" ()  \u00b7  \n\nnodes:\n  (no nodes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_run_state(Json::parse(c.run), c.task), c.printed) << c.name;
}

TEST(RunState, TheTaskLookupNeverFailsTheCommand) {
  Script script;
  // The task_id is what makes the command ask for the snapshot after the run state. When that
  // second request fails, the task line falls back to the short and the full id, and the command
  // still succeeds.
  script.answers["flow_run_state"] = Json{{"id", "r1"}, {"flow_id", "f"}, {"task_id", "abcdef12-0"}};
  script.answers["snapshot"] = error_text("gone");
  EXPECT_EQ(
      text_of(flow_state_inner(script.fn(), " r1 ")),
      "run r1  \u00b7  agentflow \"f\" (f)  \u00b7  \ntask abcdef12 (abcdef12-0)\n\nnodes:\n  (no nodes)");
  EXPECT_EQ(script.sent, (std::vector<std::string>{R"(flow_run_state {"run_id":"r1"})", "snapshot {}"}));
  // Now the task is found, so its stage is printed and the missing title reads "(untitled)". Only
  // a failure of flow_run_state itself, scripted next, becomes the command's error.
  script.answers["snapshot"] = Json{{"tasks", Json::array({Json{{"id", "abcdef12-0"}, {"stage", "ready"}}})}};
  EXPECT_EQ(
      text_of(flow_state_inner(script.fn(), "r1")),
      "run r1  \u00b7  agentflow \"f\" (f)  \u00b7  \ntask abcdef12  (untitled)  stage ready\n\nnodes:\n"
      "  (no nodes)");
  script.answers["flow_run_state"] = error_text("This run is gone.");
  EXPECT_EQ(text_of(flow_state_inner(script.fn(), "r1")), "error: This run is gone.");
  // Earlier calls left requests in the record; without this the check that a usage error sends
  // nothing would fail.
  script.sent.clear();
  EXPECT_EQ(text_of(flow_state_via(script.fn(), {})), "error: usage: vesk flow state <run_id>");
  EXPECT_TRUE(script.sent.empty());
}

TEST(RunCommands, ParamsReceiptsAndUsageErrors) {
  using Op = Out (*)(const Call&, const Args&);
  // The commands share one signature, so one table can hold them as function pointers. They treat
  // extra words differently: pause ignores the "x", while cancel and rerun refuse a surplus word.
  // Rerun names the run in the answer, r1b, and keeps the one it sent when the answer's run_id is
  // not a text. A blank note is neither sent nor shown.
  const struct {
    const char* name;
    Op op;
    Args words;
    std::optional<Json> answer;
    std::string printed;
    std::string sent;  // "" for no request
  } cases[] = {
      {"pause",
       flow_pause_via,
       {" r1 ", "x"},
       std::nullopt,
       "paused \u00b7 r1",
       R"(flow_pause_run {"agent_id":"a1","paused":true,"run_id":"r1"})"},
      {"resume",
       flow_resume_via,
       {"r1"},
       std::nullopt,
       "resumed \u00b7 r1",
       R"(flow_pause_run {"agent_id":"a1","paused":false,"run_id":"r1"})"},
      {"pause usage", flow_pause_via, {" "}, std::nullopt, "error: usage: vesk flow pause <run_id>", ""},
      {"resume usage", flow_resume_via, {}, std::nullopt, "error: usage: vesk flow resume <run_id>", ""},
      {"approve",
       flow_approve_via,
       {"r1", "g", "--approve", "--note", " ok "},
       std::nullopt,
       "approved \u00b7 r1 \u00b7 g (ok)",
       R"(flow_approve {"agent_id":"a1","approve":true,"node_id":"g","note":"ok","run_id":"r1"})"},
      {"reject with blank note",
       flow_approve_via,
       {"--reject", " r1 ", "g", "--note", " "},
       std::nullopt,
       "rejected \u00b7 r1 \u00b7 g",
       R"(flow_approve {"agent_id":"a1","approve":false,"node_id":"g","run_id":"r1"})"},
      {"approve both",
       flow_approve_via,
       {"r1", "g", "--approve", "--reject"},
       std::nullopt,
       "error: cannot pass both --approve and --reject",
       ""},
      {"approve one word",
       flow_approve_via,
       {"r1"},
       std::nullopt,
       "error: " + std::string(kFlowApproveUsage),
       ""},
      {"approve blank node",
       flow_approve_via,
       {"r1", " "},
       std::nullopt,
       "error: " + std::string(kFlowApproveUsage),
       ""},
      {"rerun",
       flow_rerun_via,
       {"r1", " impl "},
       Json{{"run_id", "r1b"}},
       "rerun \u00b7 r1b \u00b7 impl",
       R"(flow_rerun {"agent_id":"a1","node_id":"impl","run_id":"r1"})"},
      {"rerun keeps the sent run",
       flow_rerun_via,
       {"r1", "impl"},
       Json{{"run_id", 3}},
       "rerun \u00b7 r1 \u00b7 impl",
       R"(flow_rerun {"agent_id":"a1","node_id":"impl","run_id":"r1"})"},
      {"rerun with an option word",
       flow_rerun_via,
       {"r1", "impl", "--force"},
       std::nullopt,
       "error: usage: vesk flow rerun <run_id> <node_id>",
       ""},
      {"cancel",
       flow_cancel_via,
       {" r1 "},
       std::nullopt,
       "canceled \u00b7 r1",
       R"(flow_cancel_run {"agent_id":"a1","run_id":"r1"})"},
      {"cancel two words",
       flow_cancel_via,
       {"r1", "r2"},
       std::nullopt,
       "error: usage: vesk flow cancel <run_id>",
       ""},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    agent_env(env, {{"VESK_AGENT_ID", "a1"}});
    Script script;
    // The method name is the part of the expected request before its first space, here flow_rerun.
    // A case that sets an answer must therefore also expect a request; the others get the default
    // empty object.
    if (c.answer) script.answers[c.sent.substr(0, c.sent.find(' '))] = *c.answer;
    EXPECT_EQ(text_of(c.op(script.fn(), c.words)), c.printed) << c.name;
    // An empty expected text has to become an empty list; a list holding one empty string would
    // never equal a record with no requests.
    EXPECT_EQ(script.sent, c.sent.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.sent})
        << c.name;
  }
  // Outside an agent no agent_id is sent; refusals come back word for word.
  ScopedEnv env;
  agent_env(env, {});
  Script script;
  script.answers["flow_cancel_run"] = error_text("This run is already over.");
  EXPECT_EQ(text_of(flow_cancel_via(script.fn(), {"r1"})), "error: This run is already over.");
  EXPECT_EQ(script.sent, std::vector<std::string>{R"(flow_cancel_run {"run_id":"r1"})"});
}

}  // namespace
}  // namespace flow_ops_test
}  // namespace talvo::cli
