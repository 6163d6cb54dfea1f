// The holder's start-up against the scriptable fake agent: which child speaks which protocol
// generation, how a saved session is reopened, what a failed boot reports, what a stop during the
// boot leaves behind, and how process groups leave the live table and the process book.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "agents/holder/holder.h"
#include "base/system/proc.h"
#include "fixtures/fake-acp-agent/fake_agent.h"
#include "store/root/procs.h"
#include "support/base/processes.h"
#include "support/base/stderr_capture.h"
#include "support/fake_program.h"

namespace talvo::holder {
namespace {

using testing::eventually;
using testing::FakeAgent;
using testing::TempDir;

constexpr auto kBootWait = talvo::testing::kPatience;

// The methods of the lines the agent received, in order.
std::vector<std::string> received_methods(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    const Json j = Json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("method")) out.push_back(j["method"].get<std::string>());
  }
  return out;
}

// The params of the first received request with `method`.
Json received_params(const std::vector<std::string>& lines, std::string_view method) {
  for (const auto& line : lines) {
    const Json j = Json::parse(line, nullptr, false);
    if (j.is_object() && j.value("method", "") == method) return j.value("params", Json());
  }
  return nullptr;
}

class HolderBootTest : public ::testing::Test {
 protected:
  HoldArgs args_for(const std::string& scenario) {
    agent_.emplace(dir_.path(), scenario);
    HoldArgs a;
    a.agent_id = "boot-agent";
    a.cwd = dir_.path();
    a.program = agent_->program().string();
    a.env = agent_->env();
    a.backend = "boot-test";
    return a;
  }

  // Starts a holder and waits for its ready value.
  Ready boot(HoldArgs args) {
    auto [handle, ready] = start(std::move(args));
    handle_.emplace(handle);
    EXPECT_EQ(ready.wait_for(kBootWait), std::future_status::ready);
    return ready.get();
  }

  // Stops the holder and waits until it has ended and its child's group is gone.
  void stop_holder() {
    if (!handle_) return;
    const auto group = handle_->pgid();
    handle_->kill();
    EXPECT_TRUE(eventually([&] { return !handle_->alive(); }, kBootWait));
    if (group != 0) {
      EXPECT_TRUE(testing::wait_group_gone(static_cast<pid_t>(group)));
    }
    EXPECT_FALSE(live_group(group));
  }

  void TearDown() override { stop_holder(); }

  TempDir dir_;
  std::optional<FakeAgent> agent_;
  std::optional<Handle> handle_;
};

TEST_F(HolderBootTest, VersionTwoOnlyWhenTheAgentAnswersTheIntegerTwo) {
  struct Case {
    const char* name;
    std::string initialize;  // the action that answers every initialize
    bool speaks_v2;
  };
  auto answering = [](const char* version) {
    return std::string(R"({"result": {"protocolVersion": )") + version +
           R"(, "capabilities": {"session": {}}}})";
  };
  const Case cases[] = {
      {"integer two", answering("2"), true},
      {"integer one", answering("1"), false},
      {"two as text", answering("\"2\""), false},
      {"two as a float", answering("2.0"), false},
      {"version 2 refused with an error", R"({"result_for_version": {"1": {"protocolVersion": 1}}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = args_for(R"({"on": {"initialize": [)" + c.initialize + R"(],
        "session/new": [{"result": {"sessionId": "fresh-1"}}]}})");
    testing::StderrCapture err;
    args.acp_v2 = true;
    std::filesystem::remove(agent_->log());
    const Ready ready = boot(args);
    ASSERT_TRUE(std::holds_alternative<std::uint32_t>(ready)) << std::get<std::string>(ready);
    const auto pid = std::get<std::uint32_t>(ready);
    // Only the child that serves counts: the pgid cell, the live table and the book hold it.
    EXPECT_EQ(handle_->pgid(), pid);
    EXPECT_TRUE(live_group(pid));
    EXPECT_TRUE(procs::snapshot().contains(static_cast<std::int32_t>(pid)));
    auto hello = handle_->connect_hello();
    ASSERT_TRUE(hello) << hello.error().fmt();
    EXPECT_EQ(hello->first.pid, pid);
    EXPECT_EQ(hello->first.session_id, "fresh-1");
    EXPECT_EQ(hello->first.steering, c.speaks_v2);
    const auto methods = received_methods(agent_->received());
    const auto inits = std::ranges::count(methods, std::string("initialize"));
    EXPECT_EQ(inits, c.speaks_v2 ? 1 : 2);
    // A version-1 session gets "initialized"; the version-2 one never does.
    EXPECT_EQ(std::ranges::count(methods, std::string("initialized")), c.speaks_v2 ? 0 : 1);
    stop_holder();
    EXPECT_FALSE(procs::snapshot().contains(static_cast<std::int32_t>(pid)));
    // A fall-back is not a failure: nothing is written about it.
    EXPECT_EQ(err.text().find("hold:"), std::string::npos) << err.text();
  }
}

TEST_F(HolderBootTest, ReopeningPicksLoadResumeOrANewSession) {
  struct Case {
    const char* name;
    const char* caps;                  // agentCapabilities of the initialize result
    bool replay;                       // replay_history
    const char* resume;                // the answer to session/resume
    const char* load;                  // the answer to session/load
    std::vector<std::string> opening;  // the opening requests, in order
    const char* session;               // the session id the holder serves
    const char* line;                  // a stderr line expected, or ""
  };
  const Case cases[] = {
      {"load wanted and offered, resume too",
       R"({"loadSession": true, "sessionCapabilities": {"resume": {}}})",
       true,
       R"({"result": {}})",
       R"({"result": {}})",
       {"session/load"},
       "saved-7",
       ""},
      {"no replay: resume",
       R"({"loadSession": true, "sessionCapabilities": {"resume": null}})",
       false,
       R"({"result": {}})",
       R"({"result": {}})",
       {"session/resume"},
       "saved-7",
       ""},
      {"resume failing falls to load silently",
       R"({"sessionCapabilities": {"resume": {}}})",
       false,
       R"({"error": {"code": -32000, "message": "resume broke"}})",
       R"({"result": {}})",
       {"session/resume", "session/load"},
       "saved-7",
       ""},
      {"neither offered: method not found is a missing session",
       R"({})",
       true,
       R"({"result": {}})",
       R"({"error": {"code": -32601, "message": "Method not found"}})",
       {"session/load", "session/new"},
       "fresh-1",
       "hold: load saved-7: Method not found; starting a new session"},
      {"missing in capital letters",
       R"({"loadSession": true})",
       true,
       R"({"result": {}})",
       R"({"error": {"code": -32000, "message": "Session DOES NOT EXIST"}})",
       {"session/load", "session/new"},
       "fresh-1",
       "hold: load saved-7: Session DOES NOT EXIST; starting a new session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = args_for(std::string(R"({"on": {
        "initialize": [{"result": {"protocolVersion": 1, "agentCapabilities": )") +
                         c.caps + R"(}}],
        "session/resume": [)" +
                         c.resume + R"(],
        "session/load": [)" +
                         c.load + R"(],
        "session/new": [{"result": {"sessionId": "fresh-1"}}]}})");
    args.session_id = "saved-7";
    args.replay_history = c.replay;
    std::filesystem::remove(agent_->log());
    testing::StderrCapture err;
    const Ready ready = boot(args);
    ASSERT_TRUE(std::holds_alternative<std::uint32_t>(ready)) << std::get<std::string>(ready);
    auto hello = handle_->connect_hello();
    ASSERT_TRUE(hello) << hello.error().fmt();
    EXPECT_EQ(hello->first.session_id, c.session);
    auto methods = received_methods(agent_->received());
    std::erase_if(methods, [](const std::string& m) { return !m.starts_with("session/"); });
    EXPECT_EQ(methods, c.opening);
    const Json opened = received_params(agent_->received(), c.opening.front());
    EXPECT_EQ(opened.value("cwd", ""), dir_.path().string());
    if (c.opening.front() != "session/new") {
      EXPECT_EQ(opened.value("sessionId", ""), "saved-7");
    }
    stop_holder();
    if (*c.line) {
      EXPECT_NE(err.text().find(std::string(c.line) + "\n"), std::string::npos) << err.text();
    } else {
      EXPECT_EQ(err.text().find("hold:"), std::string::npos) << err.text();
    }
  }
}

TEST_F(HolderBootTest, VersionTwoResumeReplaysAndFallsToANewSessionWhenGone) {
  // A hello that waited for a replay would wait for the catch-up's limit, lengthened here far past
  // the hello's own wait.
  struct LongCatchUp {
    LongCatchUp() { detail::set_catch_up_wait(std::chrono::minutes(10)); }
    ~LongCatchUp() { detail::set_catch_up_wait(std::chrono::seconds(5)); }
    LongCatchUp(const LongCatchUp&) = delete;
    LongCatchUp& operator=(const LongCatchUp&) = delete;
  } long_catch_up;
  auto args = args_for(R"({"on": {
      "initialize": [{"result": {"protocolVersion": 2, "capabilities": {"session": {}}}}],
      "session/resume": [{"error": {"code": -32002, "message": "unknown session saved-9"}}],
      "session/new": [{"result": {"sessionId": "fresh-2", "availableCommands": [{"name": "plan"}]}}]}})");
  args.acp_v2 = true;
  args.session_id = "saved-9";
  args.replay_history = true;
  testing::StderrCapture err;
  const Ready ready = boot(args);
  ASSERT_TRUE(std::holds_alternative<std::uint32_t>(ready)) << std::get<std::string>(ready);
  // The new session has no history to replay: the hello does not wait for one.
  auto asked = std::async(std::launch::async, [this] { return handle_->connect_hello(); });
  if (asked.wait_for(kBootWait) != std::future_status::ready) {
    handle_->kill();  // ends the hello's wait
    FAIL() << "the hello of a new session waited for a replay";
  }
  auto hello = asked.get();
  ASSERT_TRUE(hello) << hello.error().fmt();
  EXPECT_EQ(hello->first.session_id, "fresh-2");
  EXPECT_TRUE(hello->first.steering);
  EXPECT_EQ(hello->first.commands, (std::vector<Json>{{{"name", "plan"}}}));
  const Json resume = received_params(agent_->received(), "session/resume");
  EXPECT_EQ(resume.value("sessionId", ""), "saved-9");
  EXPECT_EQ(resume.value("replayFrom", Json()), (Json{{"type", "start"}}));
  EXPECT_TRUE(err.wait_for("hold: v2 resume saved-9: unknown session saved-9; starting a new session\n"));
}

TEST_F(HolderBootTest, AFailedBootReportsItsTextAndLeavesNoChild) {
  struct Case {
    const char* name;
    const char* scenario;
    bool missing_program;
    const char* text;  // the ready text; for a missing program, what follows the path
  };
  const Case cases[] = {
      {"load refused with another reason",
       R"({"on": {"initialize": [{"result": {"protocolVersion": 1, "agentCapabilities": {"loadSession": true}}}],
                  "session/load": [{"error": {"code": -32000, "message": "permission denied"}}]}})",
       false, "permission denied"},
      {"initialize answered with an error",
       R"({"on": {"initialize": [{"error": {"code": -32000, "message": "no credentials"}}]}})", false,
       "no credentials"},
      {"the agent exits during initialize", R"({"on": {"initialize": [{"exit": 0}]}})", false, "acp closed"},
      {"the agent says why on stderr as it exits",
       R"({"startup": [{"stderr": "warming up\nError: Unknown option: --fast\n  \n"}, {"exit": 2}]})", false,
       "acp closed: Error: Unknown option: --fast"},
      {"a program that does not exist", "{}", true, ": No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = args_for(c.scenario);
    args.session_id = "saved-1";
    args.replay_history = true;
    if (c.missing_program) args.program = (dir_ / "no-such-agent").string();
    const auto book_before = procs::snapshot();
    testing::StderrCapture err;
    const Ready ready = boot(args);
    ASSERT_TRUE(std::holds_alternative<std::string>(ready));
    const std::string expected = c.missing_program ? args.program + c.text : c.text;
    EXPECT_EQ(std::get<std::string>(ready), expected);
    EXPECT_TRUE(eventually([&] { return !handle_->alive(); }, kBootWait));
    EXPECT_TRUE(err.wait_for("hold: " + expected + "\n"));
    const auto group = handle_->pgid();
    if (c.missing_program) {
      EXPECT_EQ(group, 0u);
    } else {
      EXPECT_TRUE(testing::wait_group_gone(static_cast<pid_t>(group)));
    }
    EXPECT_FALSE(live_group(group));
    EXPECT_EQ(procs::snapshot(), book_before);
    EXPECT_TRUE(testing::live_children("fake-acp").empty());
    EXPECT_EQ(testing::zombie_children(), 0U);
    auto late = handle_->connect_hello();
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().fmt(), "the agent is gone");
  }
}

TEST_F(HolderBootTest, AStopDuringInitializeKillsTheChildAndSendsNoReadyValue) {
  auto args = args_for(R"({"on": {"initialize": [{"hang": true}]}})");
  args.acp_v2 = true;
  testing::StderrCapture err;
  auto [handle, ready] = start(args);
  ASSERT_TRUE(eventually([&] { return !received_methods(agent_->received()).empty(); }, kBootWait));
  const auto group = handle.pgid();
  ASSERT_NE(group, 0u);
  EXPECT_TRUE(live_group(group));
  handle.kill();
  ASSERT_EQ(ready.wait_for(kBootWait), std::future_status::ready);
  try {
    (void)ready.get();
    ADD_FAILURE() << "a stopped boot sent a ready value";
  } catch (const std::future_error& e) {
    EXPECT_EQ(e.code(), std::future_errc::broken_promise);
  }
  EXPECT_TRUE(testing::wait_group_gone(static_cast<pid_t>(group)));
  EXPECT_FALSE(live_group(group));
  EXPECT_FALSE(procs::snapshot().contains(static_cast<std::int32_t>(group)));
  EXPECT_TRUE(eventually([&] { return !handle.alive(); }, kBootWait));
  // Only the one child: the stop did not let the version-1 fall-back start another.
  EXPECT_EQ(received_methods(agent_->received()), std::vector<std::string>{"initialize"});
  EXPECT_EQ(err.text().find("hold:"), std::string::npos) << err.text();
  handle.kill();  // on an ended holder: nothing happens
}

TEST_F(HolderBootTest, GroupsAreSignalledOnceWhetherReapedOrDrainedAtExit) {
  reap_pgid(0);  // nothing to do, nothing fails
  {
    // A group no holder spawned is never signalled, and its book entry stays.
    proc::Command cmd;
    cmd.program = "sleep";
    cmd.args = {"30"};
    cmd.out = proc::Stdio::discard;
    cmd.err = proc::Stdio::discard;
    auto other = proc::Child::spawn(cmd);
    ASSERT_TRUE(other) << other.error().fmt();
    const auto other_group = other->pgid();
    procs::add(other_group);
    reap_pgid(static_cast<std::uint32_t>(other_group));
    EXPECT_TRUE(testing::group_alive(other_group));
    EXPECT_TRUE(procs::snapshot().contains(other_group));
    procs::remove(other_group);
  }
  auto args = args_for(R"({"on": {"initialize": [{"hang": true}]}})");
  auto [handle, ready] = start(args);
  handle_.emplace(handle);
  ASSERT_TRUE(eventually([&] { return !received_methods(agent_->received()).empty(); }, kBootWait));
  const auto group = handle.pgid();
  ASSERT_TRUE(live_group(group));
  ASSERT_TRUE(procs::snapshot().contains(static_cast<std::int32_t>(group)));

  // The exit path: every live group killed and the table emptied; the book is left for the next
  // start's reaping.
  kill_all();
  EXPECT_TRUE(testing::wait_group_gone(static_cast<pid_t>(group)));
  EXPECT_FALSE(live_group(group));
  // The boot's request failed with the child, and that failure is reported.
  ASSERT_EQ(ready.wait_for(kBootWait), std::future_status::ready);
  EXPECT_EQ(std::get<std::string>(ready.get()), "acp closed");
  // A later reap of the drained group neither signals it nor touches the book.
  reap_pgid(group);
  EXPECT_TRUE(procs::snapshot().contains(static_cast<std::int32_t>(group)));
  procs::remove(static_cast<pid_t>(group));
}

}  // namespace
}  // namespace talvo::holder
