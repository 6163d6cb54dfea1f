// The agent's requests as the holder's child message loop answers them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "agents/holder/holder_rig.h"
#include "base/sync/pool.h"
#include "support/base/stderr_capture.h"
#include "support/base/temp_dir.h"
#include "support/fake_program.h"

namespace talvo::holder::requests_test {

using rig::Rig;

// The id is taken as Json so that a test can send a number or a string and check that it comes
// back in the same form.
acp::Rpc request(Json id, std::string method, Json params) {
  return acp::Rpc::req_with_id(std::move(id), std::move(method), std::move(params));
}

Json permission_params(Json options) {
  return Json{{"sessionId", "s1"}, {"toolCall", {{"toolCallId", "c1"}}}, {"options", std::move(options)}};
}

// The choice goes by an option's kind, not by its place: "always" is picked although "no" comes
// first. With rejects only, the first one is selected, and an empty list is answered with
// "cancelled", since there is no optionId to name.
TEST(HolderRequests, AutoAllowPicksTheAllowingOptionWithoutAskingTheUser) {
  struct Case {
    const char* name;
    std::string method;
    Json options;
    Json outcome;
  };
  // The reject stands first on purpose: a choice by position would return "no" and fail the case.
  const Json allow_always_and_reject = Json::array(
      {{{"optionId", "no"}, {"kind", "reject_once"}}, {{"optionId", "always"}, {"kind", "allow_always"}}});
  const Json rejects_only = Json::array(
      {{{"optionId", "r1"}, {"kind", "reject_once"}}, {{"optionId", "r2"}, {"kind", "reject_always"}}});
  const std::vector<Case> cases = {
      {"allow_always over reject",
       "session/request_permission",
       allow_always_and_reject,
       {{"outcome", "selected"}, {"optionId", "always"}}},
      {"only rejects: the first",
       "session/request_permission",
       rejects_only,
       {{"outcome", "selected"}, {"optionId", "r1"}}},
      {"no options", "session/request_permission", Json::array(), {{"outcome", "cancelled"}}},
      {"leading underscore",
       "_session/request_permission",
       allow_always_and_reject,
       {{"outcome", "selected"}, {"optionId", "always"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.session->auto_allow = true;
    rig.start();
    rig.agent_sends(request(5, c.method, permission_params(c.options)));
    const auto answer = rig.to_agent();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["id"], 5);
    EXPECT_EQ((*answer)["result"]["outcome"], c.outcome);
    // Looked at after the agent has its answer, when the request has been dealt with; earlier, an
    // empty line would prove nothing.
    EXPECT_FALSE(rig.pending_line()) << "the user is not asked";
    EXPECT_TRUE(rig.with_state([](HoldState& s) { return s.needs.empty(); }));
  }
}

// What a withdrawal looks like depends on the method. A permission request nests its outcome
// inside another "outcome", questions and plans use a flat one, and an elicitation answers with an
// "action" instead.
TEST(HolderRequests, UnattendedHolderWithdrawsWhatWouldWaitForTheUser) {
  struct Case {
    std::string method;
    Json params;
    Json result;
  };
  // The enum gives the user choices to pick from. A form without them would be declined rather
  // than cancelled, as the next test shows.
  const Json form = {
      {"message", "pick"},
      {"requestedSchema",
       {{"type", "object"}, {"properties", {{"color", {{"type", "string"}, {"enum", {"red", "blue"}}}}}}}}};
  // The permission case offers an allow_once option and is cancelled all the same: being
  // unattended does not grant anything.
  const std::vector<Case> cases = {
      {"session/request_permission",
       permission_params(Json::array({{{"optionId", "a"}, {"kind", "allow_once"}}})),
       {{"outcome", {{"outcome", "cancelled"}}}}},
      {"x.ai/ask_user_question", {{"questions", Json::array()}}, {{"outcome", "cancelled"}}},
      {"_x.ai/exit_plan_mode", {{"plan", "p"}}, {{"outcome", "cancelled"}}},
      {"elicitation/create", form, {{"action", "cancel"}}},
      {" _elicitation/create", form, {{"action", "cancel"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    Rig rig;
    rig.session->unattended = true;
    rig.start();
    rig.agent_sends(request("q1", c.method, c.params));
    const auto answer = rig.to_agent();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["id"], "q1");
    EXPECT_EQ((*answer)["result"], c.result);
    EXPECT_FALSE(rig.pending_line());
  }
}

// The check for choices comes before both switches, so all four combinations give "decline",
// neither "cancel" for an unattended holder nor a pick under auto-allow.
TEST(HolderRequests, AnElicitationWithoutChoicesIsDeclinedWhateverTheSwitches) {
  const Json free_text = {
      {"message", "name?"},
      {"requestedSchema", {{"type", "object"}, {"properties", {{"name", {{"type", "string"}}}}}}}};
  for (const bool unattended : {false, true}) {
    for (const bool auto_allow : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "unattended " << unattended << " auto-allow " << auto_allow);
      // A fresh capture for each combination, so the message found has to come from this round.
      testing::StderrCapture err;
      Rig rig;
      rig.session->unattended = unattended;
      rig.session->auto_allow = auto_allow;
      rig.start();
      rig.agent_sends(request(9, "elicitation/create", free_text));
      const auto answer = rig.to_agent();
      ASSERT_TRUE(answer);
      EXPECT_EQ((*answer)["result"], (Json{{"action", "decline"}}));
      EXPECT_TRUE(err.wait_for("declined an elicitation we can't render"));
    }
  }
}

// The need and its resolution are numbered by seq, 1 and then 2, while the status lines between
// them carry no number.
TEST(HolderRequests, ANeedWaitsForTheUserAndTheAgentCanWithdrawIt) {
  // The agent's id comes back exactly as sent (a number stays a number), while the need is kept
  // under its text key, so a withdrawal naming either form finds it.
  for (const Json& id : {Json(7), Json("7")}) {
    SCOPED_TRACE(id.dump());
    Rig rig;
    // A turn has to be running for the status to have something to return to once the need is
    // gone.
    rig.with_state([](HoldState& s) {
      s.status = "running";
      s.turn = 1;
    });
    rig.start();
    const Json params = permission_params(Json::array({{{"optionId", "a"}, {"kind", "allow_once"}}}));
    rig.agent_sends(request(id, "session/request_permission", params));
    const auto status = rig.line();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (Json{{"t", "status"}, {"status", "needs"}}));
    const auto need = rig.line();
    ASSERT_TRUE(need);
    EXPECT_EQ(*need, (Json{{"t", "need"},
                           {"id", id},
                           {"method", "session/request_permission"},
                           {"params", params},
                           {"seq", 1}}));
    // Holds for both ids of the loop: the number 7 and the string "7" end up under the same key.
    EXPECT_TRUE(rig.with_state([](HoldState& s) { return s.needs.contains("7") && s.status == "needs"; }));

    rig.agent_sends(rig::notification("$/cancel_request", {{"requestId", id}}));
    const auto answer = rig.to_agent();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["id"], id);
    EXPECT_EQ((*answer)["result"], (Json{{"outcome", {{"outcome", "cancelled"}}}}));
    // The supervisor is told as well, so that it can take down a question the user no longer needs
    // to answer. With no need left, the status then goes back to "running".
    EXPECT_EQ(rig.line(), (Json{{"t", "need_resolved"}, {"id", id}, {"status", "cancelled"}, {"seq", 2}}));
    EXPECT_EQ(rig.line(), (Json{{"t", "status"}, {"status", "running"}}));
    EXPECT_TRUE(rig.with_state([](HoldState& s) { return s.needs.empty() && s.status == "running"; }));

    // A second withdrawal of the same request finds nothing and answers nothing.
    rig.agent_sends(rig::notification("$/cancel_request", {{"requestId", id}}));
    // Serves as a marker, since this request is answered at once. Had the second withdrawal been
    // answered, that answer would come first and the id read below would not be 99.
    rig.agent_sends(request(99, "cursor/create_plan", Json::object()));
    const auto next = rig.to_agent();
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)["id"], 99);
    EXPECT_FALSE(rig.pending_line());
  }
}

TEST(HolderRequests, ExtensionsAreAcknowledgedAndUnknownMethodsRefused) {
  testing::StderrCapture err;
  Rig rig;
  rig.start();
  // The leading underscore makes no difference, and the plan is accepted without a question to the
  // user.
  rig.agent_sends(request(1, "_cursor/create_plan", {{"plan", "x"}}));
  rig.agent_sends(request(2, "vendor/frobnicate", Json::object()));
  const auto ack = rig.to_agent();
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["id"], 1);
  EXPECT_EQ((*ack)["result"], (Json{{"outcome", "accepted"}}));
  const auto refused = rig.to_agent();
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["id"], 2);
  // The JSON-RPC code for an unknown method. Replying at all matters, because the agent would
  // otherwise wait for this request.
  EXPECT_EQ((*refused)["error"]["code"], -32601);
  EXPECT_EQ((*refused)["error"]["message"], "Method not found");
  EXPECT_TRUE(err.wait_for("unhandled agent request vendor/frobnicate; answered method_not_found"));
}

TEST(HolderRequests, TerminalsRunForTheirAgentOnlyAndKeepItBusy) {
  testing::TempDir dir;
  Rig rig;
  // A second session with an agent id of its own, used to reach for a terminal it does not own.
  Rig other;
  rig.session->workdir.cwd = dir.path();
  // Terminals made during a turn count as the agent's work.
  rig.with_state([&](HoldState& s) {
    s.turn = 1;
    // Has to run before terminal/create, because whether a terminal is listed depends on the busy
    // mark at the time it is made.
    recompute_offturn(s, rig.session->agent_id, BusyMode::keep);
  });
  rig.start();
  other.start();
  const std::string fifo = (dir.path() / "gate").string();
  // cat blocks on opening the FIFO until somebody opens it for writing, so the test decides when
  // the command ends.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  rig.agent_sends(request(1, "terminal/create", {{"sessionId", "s1"}, {"command", "cat"}, {"args", {fifo}}}));
  const auto created = rig.to_agent();
  ASSERT_TRUE(created);
  ASSERT_TRUE((*created)["result"]["terminalId"].is_string()) << created->dump();
  const std::string id = (*created)["result"]["terminalId"];
  // A listed terminal is shown as its command and arguments joined by a space.
  EXPECT_EQ(offturn(rig.session->agent_id).terminals, std::vector<std::string>{"cat " + fifo});

  // Another agent's terminal gets the same refusal as an id that does not exist, and cat runs on,
  // as the later wait with exit code 0 shows.
  other.agent_sends(request(2, "terminal/kill", {{"sessionId", "s1"}, {"terminalId", id}}));
  const auto refused = other.to_agent();
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["error"]["message"], "unknown terminalId");

  // The wait answers once the command ends, while other requests are answered meanwhile.
  rig.agent_sends(request(3, "terminal/wait_for_exit", {{"sessionId", "s1"}, {"terminalId", id}}));
  rig.agent_sends(request(4, "terminal/output", {{"sessionId", "s1"}, {"terminalId", id}}));
  const auto output = rig.to_agent();
  ASSERT_TRUE(output);
  EXPECT_EQ((*output)["id"], 4);
  { std::ofstream(fifo) << "done"; }
  // Closing the FIFO's only writer gives cat its end of file, so it exits with 0 and the open wait
  // is answered.
  const auto waited = rig.to_agent();
  ASSERT_TRUE(waited);
  EXPECT_EQ((*waited)["id"], 3);
  EXPECT_EQ((*waited)["result"]["exitCode"], 0);
}

// At most kMaxTerminalWaits waits for a terminal's exit wait at once per agent; the next ones are
// refused at once, the agent's other requests are answered meanwhile, and once the waits are
// answered the agent may wait again.
TEST(HolderRequests, AnAgentWaitsForAtMostItsBoundOfTerminalExits) {
  testing::TempDir dir;
  Rig rig;
  rig.session->workdir.cwd = dir.path();
  rig.start();
  const std::string fifo = (dir.path() / "gate").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  rig.agent_sends(request(1, "terminal/create", {{"sessionId", "s1"}, {"command", "cat"}, {"args", {fifo}}}));
  const auto created = rig.to_agent();
  ASSERT_TRUE(created && (*created)["result"]["terminalId"].is_string());
  const Json wait_params = {{"sessionId", "s1"}, {"terminalId", (*created)["result"]["terminalId"]}};

  constexpr int kOver = 3;
  // Ids follow the order of sending. With a bound of N, requests 100 to 100+N-1 are left waiting
  // and the last three, from 100+N on, are refused.
  for (int i = 0; i < static_cast<int>(kMaxTerminalWaits) + kOver; ++i) {
    rig.agent_sends(request(100 + i, "terminal/wait_for_exit", wait_params));
  }
  rig.agent_sends(request(2, "terminal/output", wait_params));
  // Nobody has opened the FIFO for writing yet, so no accepted wait can be answered and the
  // refusals are the first answers to arrive.
  for (int i = 0; i < kOver; ++i) {
    const auto refused = rig.to_agent();
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["id"], 100 + static_cast<int>(kMaxTerminalWaits) + i) << refused->dump();
    EXPECT_EQ((*refused)["error"]["message"], std::string(pool::kTooManyWaiting));
  }
  const auto output = rig.to_agent();
  ASSERT_TRUE(output);
  EXPECT_EQ((*output)["id"], 2) << output->dump();
  // Refused requests do not count: just the waits still open are in the number.
  EXPECT_EQ(rig.session->terminal_waits.load(), kMaxTerminalWaits);

  { std::ofstream(fifo) << "done"; }
  // The waits may be answered in any order, so their ids are collected in a set and not compared
  // one by one.
  std::set<int> waited;
  for (std::size_t i = 0; i < kMaxTerminalWaits; ++i) {
    const auto answer = rig.to_agent();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["result"]["exitCode"], 0) << answer->dump();
    waited.insert((*answer)["id"].get<int>());
  }
  EXPECT_EQ(waited.size(), kMaxTerminalWaits);
  // N different ids, none below 100 and the largest 100+N-1, leave no gap: each accepted wait was
  // answered exactly once.
  EXPECT_EQ(*waited.rbegin(), 100 + static_cast<int>(kMaxTerminalWaits) - 1);
  // Polled because an answer can be read before its wait has been taken off the count. Asking
  // again too early could meet a full count and be refused.
  ASSERT_TRUE(testing::eventually([&] { return rig.session->terminal_waits.load() == 0; }));
  // The command has ended by now, so this also shows that a late wait still gets the exit code.
  rig.agent_sends(request(3, "terminal/wait_for_exit", wait_params));
  const auto again = rig.to_agent();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["id"], 3);
  EXPECT_EQ((*again)["result"]["exitCode"], 0) << again->dump();
}

}  // namespace talvo::holder::requests_test
