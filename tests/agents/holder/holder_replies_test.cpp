// Replies to the holder's own requests and the turn ends they bring, with the working copy's
// change summary.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agents/holder/holder_rig.h"
#include "base/system/proc.h"
#include "support/base/stderr_capture.h"
#include "support/base/temp_dir.h"

namespace talvo::holder::replies_test {

using rig::Rig;

const std::string kNoResponse(kNoResponseText);

// Puts a running turn straight into the state instead of sending a prompt. The id doubles as the
// id of the request whose reply ends the turn, so a test using 7 here has to reply with id 7.
// no_reply stands for a turn without output so far; an agent message handled later lifts it.
void start_turn(Rig& rig, std::uint64_t id) {
  rig.with_state([&](HoldState& s) {
    s.turn = id;
    s.status = "running";
    s.no_reply = true;
  });
}

// Stops at the line that closes a turn, an error or the idle status, so that a passing test need
// not wait for rig.line() to give up. If neither comes, the shorter list fails the caller's
// comparison.
std::vector<Json> lines_until_idle_or_error(Rig& rig) {
  std::vector<Json> out;
  while (auto line = rig.line()) {
    out.push_back(*line);
    if ((*line)["t"] == "error" || ((*line)["t"] == "status" && (*line)["status"] == "idle")) break;
  }
  return out;
}

// Several signs compete for the way a turn ends. "cancelled" wins over the rest, so "boom" is not
// reported. Otherwise a recorded failure text turns even an end_turn with output into an error,
// and without such a text a "failed" reason or missing output gives the general no-response
// message.
TEST(HolderReplies, APromptReplyEndsTheTurnOfAVersionOneSession) {
  struct Case {
    const char* name;
    Json result;
    bool output_seen;
    std::optional<std::string> last_error;
    std::vector<Json> lines;
    const char* status;
  };
  const Json done_end = {{"t", "prompt_done"}, {"id", 7}, {"stop_reason", "end_turn"}};
  const Json idle = {{"t", "status"}, {"status", "idle"}};
  const Json no_response = {{"t", "error"}, {"message", kNoResponse}, {"turn", 7}};
  // A normal end sends two lines, prompt_done and the idle status. An error end sends the error
  // line alone, although the stored status changes to "error" as well.
  const std::vector<Case> cases = {
      {"output seen", {{"stopReason", "end_turn"}}, true, std::nullopt, {done_end, idle}, "idle"},
      {"no output", {{"stopReason", "end_turn"}}, false, std::nullopt, {no_response}, "error"},
      {"no stop reason reads as end_turn", Json::object(), true, std::nullopt, {done_end, idle}, "idle"},
      {"cancelled ignores every failure text",
       {{"stopReason", "cancelled"}},
       false,
       "boom",
       {{{"t", "prompt_done"}, {"id", 7}, {"stop_reason", "cancelled"}}, idle},
       "idle"},
      {"failed without a text", {{"stopReason", "failed"}}, true, std::nullopt, {no_response}, "error"},
      {"a failure seen in the updates",
       {{"stopReason", "end_turn"}},
       true,
       "quota exceeded",
       {{{"t", "error"}, {"message", "quota exceeded"}, {"turn", 7}}},
       "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    start_turn(rig, 7);
    rig.with_state([&](HoldState& s) { s.last_error = c.last_error; });
    rig.start();
    if (c.output_seen) {
      // The message marks output as seen. Reading its line here keeps it out of the list compared
      // below and makes sure it was handled before the reply goes out.
      rig.agent_sends(rig::agent_message("working"));
      ASSERT_TRUE(rig.line());
    }
    rig.agent_replies(acp::Rpc::with_result(7, c.result));
    EXPECT_EQ(lines_until_idle_or_error(rig), c.lines);
    rig.with_state([&](HoldState& s) {
      EXPECT_FALSE(s.turn);
      EXPECT_EQ(s.status, c.status);
      // A cancelled turn leaves a failure text for the next turn's end to report.
      EXPECT_EQ(s.last_error, c.result.value("stopReason", "") == "cancelled" ? c.last_error : std::nullopt);
    });
  }
}

// Of the four messages sent here, the last alone may produce a line. The first line read is
// therefore also the proof that the other three stayed silent.
TEST(HolderReplies, StaleRepliesAndErrorsOnlyEndTheTurnTheyBelongTo) {
  Rig rig;
  start_turn(rig, 7);
  rig.start();
  // Apart from its id this is a complete, successful prompt reply, so the mismatch of 6 and 7 is
  // what keeps the turn running.
  rig.agent_replies(acp::Rpc::with_result(6, {{"stopReason", "end_turn"}}));
  rig.agent_replies(acp::Rpc::notify("vendor/ping", Json::object()));
  acp::Rpc stale_error;
  stale_error.id = Json(5);
  stale_error.error = Json{{"code", -32000}, {"message", "old"}};
  rig.agent_replies(stale_error);
  // An error reply without a usable id ends whatever turn runs.
  acp::Rpc anonymous;
  anonymous.id = Json();
  anonymous.error = Json{{"code", -32603}, {"message", "overloaded"}};
  rig.agent_replies(anonymous);
  const auto line = rig.line();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, (Json{{"t", "error"}, {"message", "overloaded"}, {"turn", 7}}));
  EXPECT_FALSE(rig.pending_line());
  EXPECT_EQ(rig.with_state([](HoldState& s) { return s.status; }), "error");
}

// Two ids are in play: the map key is the id of the request sent to the agent, while
// SteerEntry::id is what the supervisor hears back. The reply to 600'000'001 is thus reported as
// steered 21.
TEST(HolderReplies, SteeringPromptsAreTakenInOrRefused) {
  testing::StderrCapture err;
  Rig rig;
  rig.with_state([](HoldState& s) {
    s.steers[600'000'001] = SteerEntry{.id = 21, .text = "also do this", .files = {}, .attachments = {}};
    s.steers[600'000'002] = SteerEntry{.id = 22, .text = "never mind", .files = {}, .attachments = {}};
  });
  rig.start();
  rig.agent_replies(acp::Rpc::with_result(600'000'001, Json::object()));
  acp::Rpc refused;
  refused.id = Json(600'000'002);
  refused.error = Json{{"code", -32000}, {"message", "no turn to steer"}};
  rig.agent_replies(refused);
  EXPECT_EQ(rig.line(), (Json{{"t", "steered"}, {"id", 21}, {"injected", true}}));
  EXPECT_EQ(rig.line(), (Json{{"t", "steered"}, {"id", 22}, {"injected", false}}));
  // The reason for a refusal goes to standard error; the line to the supervisor carries just
  // injected false.
  EXPECT_TRUE(err.wait_for("holder: steer 22 not inserted: no turn to steer"));
  rig.with_state([](HoldState& s) {
    // Accepted or refused, an entry leaves the map once its reply is in, but the accepted text
    // alone enters the transcript.
    EXPECT_TRUE(s.steers.empty());
    // ASSERT rather than EXPECT, because the next line indexes the first element.
    ASSERT_EQ(s.transcript.size(), 1U);
    EXPECT_EQ(transcript::to_text(s.transcript[0]).find("never mind"), std::string::npos);
  });
}

// prefetches holds the requests still awaiting a reply and prefetch_id names the latest. The reply
// to 800'000'001 is removed from the set without storing its total of 1; the one to 800'000'002
// matches prefetch_id, so its total of 2 is kept.
TEST(HolderReplies, ContextUsageRepliesAreKeptAndAMissingMethodStopsPrefetching) {
  testing::StderrCapture err;
  Rig rig;
  rig.with_state([](HoldState& s) {
    s.prefetch_on = true;
    s.prefetches = {800'000'001, 800'000'002};
    s.prefetch_id = 800'000'002;
  });
  rig.start();
  // An older prefetch's answer is not the latest one's.
  rig.agent_replies(acp::Rpc::with_result(800'000'001, {{"total", 1}}));
  rig.agent_replies(acp::Rpc::with_result(800'000'002, {{"total", 2}}));
  acp::Rpc missing;
  missing.id = Json(800'000'003);
  missing.error = Json{{"code", -32601}, {"message", "Method not found"}};
  // The id has to be in the set before the error arrives, or the reply would not be known as a
  // prefetch's.
  rig.with_state([](HoldState& s) { s.prefetches.insert(800'000'003); });
  rig.agent_replies(missing);
  // Waiting for this message shows that the last reply was handled before the state is checked.
  EXPECT_TRUE(err.wait_for("holder: backend has no _vesk/context_usage"));
  rig.close();
  rig.with_state([](HoldState& s) {
    // The failed request leaves the last good usage in place.
    EXPECT_EQ(s.context_usage, (Json{{"total", 2}}));
    EXPECT_FALSE(s.prefetch_on);
    EXPECT_TRUE(s.prefetches.empty());
  });
  EXPECT_FALSE(rig.pending_line());
}

// Each reply becomes a config_done under PendingSet::id, not under the request's own id. The
// message is null on success, the error's text on refusal, and a fixed text when the error has
// none.
TEST(HolderReplies, OptionSwitchRepliesReportTheOutcome) {
  Rig rig;
  rig.with_state([](HoldState& s) {
    s.pending[900'000'001] = PendingSet{.id = 31, .model = std::nullopt, .effort = std::nullopt};
    s.pending[900'000'002] = PendingSet{.id = 32, .model = std::nullopt, .effort = std::nullopt};
    s.pending[900'000'003] = PendingSet{.id = 33, .model = std::nullopt, .effort = std::nullopt};
  });
  rig.start();
  const Json options = Json::array({{{"id", "mode"}, {"currentValue", "plan"}, {"type", "select"}}});
  // The successful switch goes first, so that "plan" is already stored when the two refusals come
  // and can be seen to survive them.
  rig.agent_replies(acp::Rpc::with_result(900'000'001, {{"configOptions", options}}));
  acp::Rpc detailed;
  detailed.id = Json(900'000'002);
  // Carries two texts: the more specific one in data is reported and "bad" is passed over.
  detailed.error = Json{{"code", -32000}, {"message", "bad"}, {"data", {{"message", "no such mode"}}}};
  rig.agent_replies(detailed);
  acp::Rpc bare;
  bare.id = Json(900'000'003);
  bare.error = Json{{"code", -32000}};
  rig.agent_replies(bare);

  const auto ok = rig.line();
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["t"], "config_done");
  EXPECT_EQ((*ok)["id"], 31);
  EXPECT_EQ((*ok)["ok"], true);
  EXPECT_TRUE((*ok)["message"].is_null());
  EXPECT_EQ((*ok)["config"]["options"][0]["currentValue"], "plan");
  const auto failed = rig.line();
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["ok"], false);
  EXPECT_EQ((*failed)["message"], "no such mode");
  EXPECT_EQ((*failed)["config"]["options"][0]["currentValue"], "plan")
      << "a refused switch keeps the options";
  const auto unexplained = rig.line();
  ASSERT_TRUE(unexplained);
  EXPECT_EQ((*unexplained)["message"], "switch failed");
}

TEST(HolderReplies, AHermesFailureOnStandardErrorBecomesTheTurnsError) {
  // The backend prints its failure just after the turn's reply; the reader looks for a short while.
  struct Case {
    const char* name;
    const char* backend;
    std::vector<std::string> tail;
    std::vector<Json> lines;
  };
  // The prefix is cut from the printed line: "Non-retryable client error: invalid api key" is
  // reported as "invalid api key".
  const std::vector<Case> cases = {
      {"hermes, printed",
       "hermes",
       {"starting", "Non-retryable client error: invalid api key"},
       {{{"t", "error"}, {"message", "invalid api key"}, {"turn", 7}}}},
      {"hermes, nothing printed",
       "hermes",
       {"starting"},
       {{{"t", "prompt_done"}, {"id", 7}, {"stop_reason", "end_turn"}},
        {{"t", "status"}, {"status", "idle"}}}},
      {"another backend's stderr is not read",
       "claude",
       {"Non-retryable client error: invalid api key"},
       {{{"t", "prompt_done"}, {"id", 7}, {"stop_reason", "end_turn"}},
        {{"t", "status"}, {"status", "idle"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    start_turn(rig, 7);
    rig.with_state([&](HoldState& s) {
      s.backend = c.backend;
      // Turns off the no-response error, so that standard error is the one thing left that could
      // make this end_turn fail.
      s.no_reply = false;
    });
    // Replaced before the start with a fixed list, held by value in the lambda.
    rig.session->stderr_tail = [tail = c.tail] { return tail; };
    rig.start();
    rig.agent_replies(acp::Rpc::with_result(7, {{"stopReason", "end_turn"}}));
    EXPECT_EQ(lines_until_idle_or_error(rig), c.lines);
  }
}

// A git repository with one committed file, made with the real git.
std::filesystem::path holder_test_repo(const std::filesystem::path& dir) {
  // Name, address and signing are passed with each command, so the commit does not depend on the
  // machine's git settings. They go in before args because git takes -c only ahead of the
  // subcommand.
  const auto git = [&](std::vector<std::string> args) {
    proc::Command cmd;
    cmd.program = "git";
    cmd.args = {"-c", "user.name=T", "-c", "user.email=t@example.invalid", "-c", "commit.gpgsign=false"};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.cwd = dir;
    auto out = proc::run(cmd, {.timeout = std::chrono::seconds(30)});
    ASSERT_TRUE(out && out->success()) << ::testing::PrintToString(args);
  };
  // The temporary stream closes at the end of the statement, so the text is on disk before git add
  // reads it.
  std::ofstream(dir / "a.txt") << "one\n";
  git({"init", "-q"});
  git({"add", "-A"});
  git({"commit", "-q", "-m", "first"});
  return dir;
}

// The summary compares the folder at the turn's end with the base taken before it. A file written
// and then put back therefore yields no summary, exactly like one that was not touched.
TEST(HolderReplies, TheTurnsChangeSummaryGoesOutBeforeItsEnd) {
  struct Case {
    const char* name;
    bool change;
    bool restore;
  };
  for (const auto& c : std::vector<Case>{
           {"changed", true, false}, {"changed and restored", true, true}, {"untouched", false, false}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto repo = holder_test_repo(dir.path());
    const auto base = snapshot(repo);
    ASSERT_TRUE(base);
    Rig rig;
    start_turn(rig, 7);
    rig.with_state([&](HoldState& s) { s.changes_base = std::make_pair(repo.string(), *base); });
    rig.start();
    rig.agent_sends(rig::agent_message("editing"));
    // Takes the message's own update line away, so that an "update" among the tags below can only
    // be the change summary.
    ASSERT_TRUE(rig.line());
    // The edit falls between the turn's start and its reply. Going from "one" to "one" and "two"
    // counts as one line added and none deleted.
    if (c.change) std::ofstream(repo / "a.txt") << "one\ntwo\n";
    if (c.restore) std::ofstream(repo / "a.txt") << "one\n";
    rig.agent_replies(acp::Rpc::with_result(7, {{"stopReason", "end_turn"}}));
    const auto lines = lines_until_idle_or_error(rig);
    std::vector<std::string> tags;
    for (const auto& l : lines) tags.push_back(l["t"]);
    if (c.change && !c.restore) {
      ASSERT_EQ(tags, (std::vector<std::string>{"update", "prompt_done", "status"}));
      const Json& u = lines[0]["update"]["update"];
      EXPECT_EQ(u["sessionUpdate"], "vesk_changes");
      EXPECT_EQ(u["from"], *base);
      EXPECT_EQ(u["files"], (Json::array({{{"path", "a.txt"}, {"add", 1}, {"del", 0}}})));
    } else {
      EXPECT_EQ(tags, (std::vector<std::string>{"prompt_done", "status"}));
    }
    // The base is dropped with its turn even when nothing changed, so a later turn is not measured
    // against it.
    EXPECT_FALSE(rig.with_state([](HoldState& s) { return s.changes_base.has_value(); }));
  }
}

TEST(HolderReplies, AFolderOutsideGitHasNoBaseline) {
  testing::TempDir dir;
  EXPECT_FALSE(snapshot(dir.path()));
}

}  // namespace talvo::holder::replies_test
