// A whole holder serving the scriptable fake agent: the hello a connection starts with, the
// switches read from the agent's environment, the prefetch at start, connections side by side,
// and the end, which leaves no child, thread or off-turn entry behind; and, with a stand-in holder,
// the cap on a connection's first line.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <thread>

#include "agents/holder/holder.h"
#include "base/sync/channel.h"
#include "base/system/proc.h"
#include "fixtures/fake-acp-agent/fake_agent.h"
#include "support/base/stderr_capture.h"
#include "support/fake_program.h"

namespace talvo::holder {
namespace {

using testing::eventually;
using testing::FakeAgent;
using testing::TempDir;

// Boots a whole holder around the scripted fake agent and talks to it over connections, as a
// supervisor would. The fixture's args_for builds the script and the arguments, boot starts the
// holder and waits for it, connect takes the hello, and Conn then sends and reads encoded lines.
// The fixture has room for one agent and one handle, so a test that walks through a table ends
// each holder before the next case begins. The HolderHello tests run no agent: StandIn takes the
// far end of a connection and writes chosen bytes, so that connect_hello is tested alone.
constexpr auto kServeWait = talvo::testing::kPatience;

// One supervisor connection: the hello and a reader of what follows.
struct Conn {
  msg::Hello hello;
  PipeEnd pipe;
  // Built from the pipe's descriptor, so it is declared after the pipe: members are destroyed in
  // reverse order, and the reader goes before the pipe does.
  std::unique_ptr<proc::LineReader> reader;

  // The next line decoded; none at the end of the stream.
  std::optional<HoldMsg> next() {
    auto line = reader->next();
    // The result has two layers, and an empty one at either level ends the reading. A caller sees
    // the same nothing for both.
    if (!line || !*line) return std::nullopt;
    auto m = decode((*line)->text);
    EXPECT_TRUE(m) << (*line)->text.substr(0, 200);
    // A line that does not decode has failed the test above, and it also stops the loops below as
    // the end of the stream would.
    if (!m) return std::nullopt;
    return std::move(*m);
  }
  // Lines until one with tag `tag` (which it gives), or none when the stream ends first.
  std::optional<HoldMsg> until(std::string_view tag, std::vector<std::string>* seen = nullptr) {
    // Lines before the wanted one are used up: only their tags survive, in `seen`, which also gets
    // the tag that matched.
    while (auto m = next()) {
      if (seen) seen->emplace_back(tag_of(*m));
      if (tag_of(*m) == tag) return m;
    }
    return std::nullopt;
  }
  // Lines until the turn ends: "prompt_done", or "error" for a turn that ended without a reply.
  std::optional<HoldMsg> until_turn_end(std::vector<std::string>* seen = nullptr) {
    while (auto m = next()) {
      if (seen) seen->emplace_back(tag_of(*m));
      if (tag_of(*m) == "prompt_done" || tag_of(*m) == "error") return m;
    }
    return std::nullopt;
  }
  // The whole line must go out in one write. ASSERT_EQ returns from this method only, so after a
  // failed write the test itself goes on.
  void send(const HoldMsg& m) {
    const std::string line = encode(m) + "\n";
    ASSERT_EQ(::write(pipe.fd(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
};

// How many requests with `method` the agent received before its first prompt (a turn's end may
// prefetch again).
std::size_t count_before_prompt(const std::vector<std::string>& lines, std::string_view method,
                                Json* first = nullptr) {
  std::size_t n = 0;
  for (const auto& line : lines) {
    // Parsing without exceptions turns an unreadable line into a discarded value, which is no
    // object and is skipped below.
    const Json j = Json::parse(line, nullptr, false);
    if (j.is_object() && j.value("method", "") == "session/prompt") break;
    if (!j.is_object() || j.value("method", "") != method) continue;
    // The old value of n is compared, so `first` gets the first match and later ones leave it
    // alone. Without a match it stays as the caller passed it.
    if (n++ == 0 && first) *first = j;
  }
  return n;
}

// Call args_for before boot, since boot uses the agent that args_for creates. The agent id is the
// same in each case, which lets a test ask offturn("serve-agent") without keeping the arguments.
class HolderServeTest : public ::testing::Test {
 protected:
  HoldArgs args_for(const std::string& scenario, std::string backend = "serve-test") {
    // Replaces the agent of an earlier case, whose holder must have been stopped by then.
    agent_.emplace(dir_.path(), scenario);
    HoldArgs a;
    a.agent_id = "serve-agent";
    a.cwd = dir_.path();
    a.program = agent_->program().string();
    a.env = agent_->env();
    a.backend = std::move(backend);
    return a;
  }

  // Starts the holder and waits until it serves.
  std::uint32_t boot(HoldArgs args) {
    // The cases of one test share the directory, so requests logged by an earlier case would
    // otherwise be counted in this one. Removing a file that does not exist is no error.
    std::filesystem::remove(agent_->log());
    auto [handle, ready] = start(std::move(args));
    handle_.emplace(handle);
    EXPECT_EQ(ready.wait_for(kServeWait), std::future_status::ready);
    const Ready r = ready.get();
    // The text after << is evaluated only when the check fails. That matters here: on a successful
    // start the variant holds the process id, and std::get<std::string> would throw.
    EXPECT_TRUE(std::holds_alternative<std::uint32_t>(r)) << std::get<std::string>(r);
    return std::holds_alternative<std::uint32_t>(r) ? std::get<std::uint32_t>(r) : 0;
  }

  Conn connect() {
    auto got = handle_->connect_hello();
    EXPECT_TRUE(got) << got.error().fmt();
    Conn c{std::move(got->first), std::move(got->second), nullptr};
    // Made only once the pipe has moved into c, so the descriptor comes from the pipe that c
    // keeps.
    c.reader = std::make_unique<proc::LineReader>(c.pipe.fd());
    return c;
  }

  // Stops the holder; true once it ended and its child's group is gone.
  void stop_holder() {
    if (!handle_) return;
    // Read while the handle is still there, because the group is waited for after the kill.
    const auto group = handle_->pgid();
    handle_->kill();
    EXPECT_TRUE(eventually([&] { return !handle_->alive(); }, kServeWait));
    EXPECT_TRUE(testing::wait_group_gone(static_cast<pid_t>(group)));
    // Makes a second call do nothing, so TearDown may follow a test that has already stopped its
    // holder.
    handle_.reset();
  }

  // Also ends the holder of a test that left early through a failed ASSERT.
  void TearDown() override { stop_holder(); }

  // Declared first and so destroyed last, after the agent and the handle that work in it.
  TempDir dir_;
  std::optional<FakeAgent> agent_;
  std::optional<Handle> handle_;
};

TEST_F(HolderServeTest, TheHelloCarriesTheCapabilitiesOfTheInitializeResult) {
  struct Case {
    const char* name;
    bool v2;
    const char* init;
    bool embedded_context;
    bool can_load;
  };
  // The cases fix which loose JSON values count. An empty object offers embedded context in
  // version 2, while null, or the text "yes" in version 1, does not. For reopening, a version 1
  // agent needs either a real boolean, so "true" as text is not enough, or a resume key, which
  // counts even when its value is null.
  const Case cases[] = {
      {"version 2, embedded context an empty object", true,
       R"({"protocolVersion": 2, "capabilities": {"session": {"prompt": {"embeddedContext": {}}}}})", true,
       true},
      {"version 2, embedded context null, no session capabilities", true,
       R"({"protocolVersion": 2, "capabilities": {"prompt": {"embeddedContext": null}}})", false, false},
      {"version 1, embedded context as text; resume offered as null", false,
       R"({"protocolVersion": 1, "agentCapabilities": {"loadSession": false,
           "promptCapabilities": {"embeddedContext": "yes"}, "sessionCapabilities": {"resume": null}}})",
       false, true},
      {"version 1, embedded context true, nothing to reopen with", false,
       R"({"protocolVersion": 1, "agentCapabilities": {"loadSession": "true",
           "promptCapabilities": {"embeddedContext": true}}})",
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's result is spliced into the script as the answer to initialize; the rest of the
    // script is the same for each case.
    auto args = args_for(std::string(R"({"on": {"initialize": [{"result": )") + c.init + R"(}],
        "session/new": [{"result": {"sessionId": "s-1",
            "configOptions": [{"id": "mode", "name": "Mode", "type": "select", "currentValue": "a",
                               "options": [{"value": "a", "name": "A"}]}]}}]}})");
    args.acp_v2 = c.v2;
    const auto pid = boot(args);
    Conn conn = connect();
    const msg::Hello& h = conn.hello;
    EXPECT_EQ(h.session_id, "s-1");
    EXPECT_EQ(h.status, "idle");
    EXPECT_EQ(h.pid, pid);
    EXPECT_EQ(h.prompt_caps.embedded_context, c.embedded_context);
    EXPECT_EQ(h.can_load, c.can_load);
    // Steering follows the protocol version alone: none of the scripted results mentions it.
    EXPECT_EQ(h.steering, c.v2);
    EXPECT_TRUE(h.live.empty());
    EXPECT_TRUE(h.needs.empty());
    // h is const, and operator[] on a const object needs the key to exist, so its presence is
    // asserted before the options are counted.
    ASSERT_TRUE(h.config.is_object());
    ASSERT_TRUE(h.config.contains("options"));
    EXPECT_EQ(h.config["options"].size(), 1u);
    stop_holder();
  }
}

TEST_F(HolderServeTest, OnlyAnAttendedReopenedSessionPrefetchesItsContextAtStart) {
  struct Case {
    const char* name;
    const char* backend;
    bool reopened;
    bool unattended;
    bool prefetch;
  };
  // The first case meets all the conditions and each of the others breaks one of them: the session
  // is fresh, nobody attends it, or the backend is another.
  const Case cases[] = {
      {"claude, reopened", "claude", true, false, true},
      {"claude, fresh", "claude", false, false, false},
      {"claude, reopened, unattended", "claude", true, true, false},
      {"another backend, reopened", "serve-test", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = args_for(R"({"on": {
        "initialize": [{"result": {"protocolVersion": 1, "agentCapabilities": {"loadSession": true}}}],
        "session/load": [{"result": {}}],
        "session/new": [{"result": {"sessionId": "s-new"}}],
        "session/prompt": [{"result": {"stopReason": "end_turn"}}]}})",
                         c.backend);
    // With a session id and replay the holder opens s-old through session/load; without them the
    // script's session/new gives s-new.
    if (c.reopened) {
      args.session_id = "s-old";
      args.replay_history = true;
    }
    // The value is empty on purpose: having the name in the environment is what counts.
    if (c.unattended) args.env.emplace_back("VESK_UNATTENDED", "");
    boot(args);
    Conn conn = connect();
    // A prompt sent after the start reaches the agent after any prefetch the start sent.
    conn.send(msg::Prompt{1, {Json{{"type", "text"}, {"text", "hi"}}}, false, {}});
    // Waiting for the turn's end makes sure that the agent has received the prompt, which is where
    // the count below stops.
    ASSERT_TRUE(conn.until_turn_end());
    Json first;
    EXPECT_EQ(count_before_prompt(agent_->received(), "_vesk/context_usage", &first), c.prefetch ? 1u : 0u);
    if (c.prefetch) {
      EXPECT_EQ(first["id"], 800'000'001);
      EXPECT_EQ(first["params"], (Json{{"sessionId", "s-old"}}));
    }
    stop_holder();
  }
}

TEST_F(HolderServeTest, AutoAllowFollowsTheEnvironmentNames) {
  struct Case {
    const char* name;
    acp::EnvPairs extra;
    bool auto_allow;
  };
  // Names count, not values: "0" still switches auto-allow on, and an empty VESK_FLOW_FORCE_OFF
  // switches it off even with both other names set.
  const Case cases[] = {
      {"none", {}, false},
      {"auto-allow set to 0 still counts", {{"VESK_AUTO_ALLOW", "0"}}, true},
      {"a flow node", {{"VESK_FLOW_NODE", "n1"}}, true},
      {"forced off",
       {{"VESK_AUTO_ALLOW", "1"}, {"VESK_FLOW_NODE", "n1"}, {"VESK_FLOW_FORCE_OFF", ""}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The agent asks for permission in the middle of its turn and ends the turn only after that
    // step, so the two outcomes differ in who answers the request.
    auto args = args_for(R"({"on": {
        "initialize": [{"result": {"protocolVersion": 1}}],
        "session/new": [{"result": {"sessionId": "s-1"}}],
        "session/prompt": [
          {"request": "session/request_permission", "id": "perm-1",
           "params": {"sessionId": "s-1", "toolCall": {"toolCallId": "t1"},
                      "options": [{"optionId": "go", "kind": "allow_once", "name": "Allow"}]}},
          {"result": {"stopReason": "end_turn"}}]}})");
    args.env.insert(args.env.end(), c.extra.begin(), c.extra.end());
    boot(args);
    Conn conn = connect();
    conn.send(msg::Prompt{1, {Json{{"type", "text"}, {"text", "go"}}}, false, {}});
    std::vector<std::string> seen;
    if (c.auto_allow) {
      ASSERT_TRUE(conn.until_turn_end(&seen));
      // The turn ended although the test sent no answer, and no connection was asked for one.
      EXPECT_EQ(std::ranges::count(seen, std::string("need")), 0);
    } else {
      // Without auto-allow the request comes to the supervisor as a "need" line, which must be
      // read before the answer is sent.
      auto need = conn.until("need");
      ASSERT_TRUE(need);
      // The user's answer lets the turn end.
      conn.send(
          msg::Answer{Json("perm-1"), Json{{"outcome", {{"outcome", "selected"}, {"optionId", "go"}}}}});
      ASSERT_TRUE(conn.until_turn_end());
    }
    stop_holder();
  }
}

TEST_F(HolderServeTest, AnEarlyHelloShowsWhatTheAgentSentAtStart) {
  // Updates the agent sends while it opens the session wait in the child's queue when serving
  // starts; a supervisor attaching at once still sees them in its hello.
  boot(args_for(R"({"on": {
      "initialize": [{"result": {"protocolVersion": 1}}],
      "session/new": [
        {"notify": "session/update", "params": {"sessionId": "s-1", "update": {
            "sessionUpdate": "available_commands_update", "availableCommands": [{"name": "review"}]}}},
        {"notify": "session/update", "params": {"sessionId": "s-1", "update": {
            "sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "ready"}}}},
        {"result": {"sessionId": "s-1"}}]}})"));
  Conn conn = connect();
  // The script sends both updates before the result of session/new. Both must be in the live list,
  // the first also fills the commands, and the message text reaches the transcript.
  EXPECT_EQ(conn.hello.live.size(), 2u);
  EXPECT_EQ(conn.hello.commands, (std::vector<Json>{{{"name", "review"}}}));
  EXPECT_FALSE(conn.hello.transcript.empty());
}

TEST_F(HolderServeTest, ConnectionsSideBySideSeeTheSameLines) {
  boot(args_for(R"({"on": {
      "initialize": [{"result": {"protocolVersion": 1}}],
      "session/new": [{"result": {"sessionId": "s-1"}}]}})"));
  Conn a = connect();
  Conn b = connect();
  a.send(msg::ContextUsage{5});
  b.send(msg::Steer{6, {}, {}});  // a version-1 agent takes no steering: answered at once
  a.send(msg::ContextUsage{7});
  // Each answer goes to both connections, whichever one asked, so a and b must each read all three
  // lines.
  for (Conn* c : {&a, &b}) {
    std::vector<std::string> got;
    for (int i = 0; i < 3; ++i) {
      auto m = c->next();
      ASSERT_TRUE(m);
      got.push_back(encode(*m));
    }
    std::ranges::sort(got);  // the two connections' messages may interleave either way
    // In sorted order "context_usage_done" comes before "steered", and id 5 before id 7.
    EXPECT_EQ(got, (std::vector<std::string>{R"({"t":"context_usage_done","id":5,"result":null})",
                                             R"({"t":"context_usage_done","id":7,"result":null})",
                                             R"({"t":"steered","id":6,"injected":false})"}));
  }
}

TEST_F(HolderServeTest, TheLinesOfOneConnectionKeepTheirOrderOnEveryConnection) {
  boot(args_for(R"({"on": {
      "initialize": [{"result": {"protocolVersion": 1}}],
      "session/new": [{"result": {"sessionId": "s-1"}}]}})"));
  Conn a = connect();
  Conn b = connect();
  // All fifty requests are sent before a line is read, so answers pile up. Connection b sends
  // nothing and must still see the ids 1 to 50 in order.
  for (std::uint64_t id = 1; id <= 50; ++id) a.send(msg::ContextUsage{id});
  for (Conn* c : {&a, &b}) {
    for (std::uint64_t id = 1; id <= 50; ++id) {
      auto m = c->next();
      ASSERT_TRUE(m);
      const auto* done = std::get_if<msg::ContextUsageDone>(&*m);
      ASSERT_NE(done, nullptr);
      EXPECT_EQ(done->id, id);
    }
  }
}

TEST_F(HolderServeTest, AStopOrTheLastHandleGoneEndsTheHolderAndEveryConnection) {
  for (const bool drop_handle : {false, true}) {
    SCOPED_TRACE(drop_handle ? "every handle dropped" : "stop flag");
    boot(args_for(R"({"on": {
        "initialize": [{"result": {"protocolVersion": 1}}],
        "session/new": [{"result": {"sessionId": "s-1"}}]}})"));
    Conn a = connect();
    Conn b = connect();
    // Taken now because one of the two cases drops the handle, and the group is checked after
    // that.
    const auto group = handle_->pgid();
    // Shows that live_group sees the running child, so that the false expected below means
    // something.
    ASSERT_TRUE(live_group(group));
    if (drop_handle) {
      handle_.reset();
    } else {
      handle_->kill();
    }
    // next() gives nothing at the end of the stream, so these two reads wait for the holder to
    // close each connection.
    EXPECT_FALSE(a.next());
    EXPECT_FALSE(b.next());
    EXPECT_TRUE(testing::wait_group_gone(static_cast<pid_t>(group)));
    EXPECT_FALSE(live_group(group));
    EXPECT_EQ(offturn("serve-agent"), Offturn{});
    // Only the stop case still has a handle to ask. A connection attempted on the ended holder
    // must fail with an error instead of waiting for a hello.
    if (handle_) {
      EXPECT_TRUE(eventually([&] { return !handle_->alive(); }, kServeWait));
      auto late = handle_->connect_hello();
      ASSERT_FALSE(late);
      EXPECT_EQ(late.error().fmt(), "the agent is gone");
      handle_->kill();  // again, on an ended holder
      handle_.reset();
    }
  }
}

TEST_F(HolderServeTest, AStoppedHolderLeavesNoOffturnEntryWhileItsLoopStillDrains) {
  // Right after the session opens the agent reports a flood of changing background tasks; the
  // holder is stopped while its loop still works through them.
  const std::string pair =
      R"({"jsonrpc":"2.0","method":"_claude/sdkMessage","params":{"message":{"type":"system","subtype":"background_tasks_changed","tasks":[{"description":"lint"}]}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"_claude/sdkMessage","params":{"message":{"type":"system","subtype":"background_tasks_changed","tasks":[{"description":"test"}]}}})"
      "\n";
  Json scenario = Json::parse(R"({"on": {
      "initialize": [{"result": {"protocolVersion": 1}}],
      "session/new": [{"result": {"sessionId": "s-1"}}]}})");
  // Appended after the result, so the flood starts once the session is open. The two messages of
  // the pair name different tasks, "lint" and "test", so each one changes the list: 20000 repeats
  // make 40000 changes.
  scenario["on"]["session/new"].push_back(Json{{"raw_repeat", pair}, {"times", 20000}});
  boot(args_for(scenario.dump()));
  // A task in the entry proves that the loop has begun on the flood before the holder is killed.
  ASSERT_TRUE(eventually([] { return !offturn("serve-agent").tasks.empty(); }, kServeWait));
  const auto group = handle_->pgid();
  handle_->kill();
  EXPECT_TRUE(eventually([&] { return !handle_->alive(); }, kServeWait));
  EXPECT_TRUE(testing::wait_group_gone(static_cast<pid_t>(group)));
  // A loop that still works through queued messages must not write the entry again after the end
  // has removed it.
  EXPECT_EQ(offturn("serve-agent"), Offturn{});
  handle_.reset();
}

// A stand-in holder on the far end of a handle's connection channel writes `rest`; what
// connect_hello makes of it, with the stream left after the hello.
struct StandIn {
  explicit StandIn(std::string rest) : rest_(std::move(rest)) {
    auto [conns_tx, conns_rx] = sync::Channel<PipeEnd>::unbounded();
    handle.emplace(Handle::Parts{conns_tx, std::make_shared<StopFlag>(),
                                 std::make_shared<std::atomic<std::uint32_t>>(0)});
    writer_ = std::thread([this, rx = std::move(conns_rx)]() mutable {
      // Waits for the connection that connect_hello hands over. The handle keeps the channel open
      // while the destructor joins this thread, so a test that makes a StandIn must also connect.
      auto end = rx.recv();
      if (!end) return;
      for (std::size_t off = 0; off < rest_.size();) {
        // A send may take only part of the bytes, so the loop goes on from the offset.
        // MSG_NOSIGNAL turns a closed far end into an error return; without it SIGPIPE would end
        // the test process.
        const ssize_t n = ::send(end->fd(), rest_.data() + off, rest_.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
      }
    });
  }
  // Call after dropping the connection: a writer still writing then stops.
  ~StandIn() { writer_.join(); }

  std::optional<Handle> handle;

 private:
  // The writer reads this through `this`, so a StandIn must stay where it was built until the
  // thread is joined.
  std::string rest_;
  std::thread writer_;
};

// Gives the line without its line feed, so each case can put its own bytes around it.
std::string a_hello() {
  msg::Hello sent;
  sent.session_id = "s1";
  sent.status = "idle";
  return encode(sent);
}

TEST(HolderHello, AFirstLineOverTheCapIsDroppedAndTheNextLineIsTheHello) {
  // 64 MiB is 67,108,864 bytes. The line feed does not count towards it, as the two cases below
  // show: kCap bytes and a line feed still pass as a line.
  constexpr std::size_t kCap = std::size_t{64} << 20;
  struct Case {
    const char* name;
    std::string first;
    bool dropped;
  };
  const Case cases[] = {
      {"a line of exactly the cap is read as the hello and does not decode", std::string(kCap, 'x') + "\n",
       false},
      {"a line one byte over the cap is dropped", std::string(kCap + 1, 'x') + "\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A valid hello follows in both cases. At exactly the cap the x line itself is taken as the
    // hello and fails; one byte more and it is skipped, so the real hello is found.
    StandIn holder(c.first + a_hello() + "\nafter\n");
    testing::StderrCapture err;
    auto got = holder.handle->connect_hello();
    if (c.dropped) {
      ASSERT_TRUE(got) << got.error().fmt();
      EXPECT_EQ(got->first.session_id, "s1");
      // A new reader on the same descriptor must still find "after", so connect_hello may not take
      // bytes beyond the hello's line.
      proc::LineReader reader(got->second.fd());
      auto next = reader.next();
      ASSERT_TRUE(next && *next);
      EXPECT_EQ((*next)->text, "after");
      EXPECT_TRUE(err.wait_for("holder: dropped a first line over 64 MiB"));
    } else {
      EXPECT_FALSE(got);
    }
    // The writer may still be sending, and the StandIn's destructor joins it, so the connection
    // has to be gone by then.
    got = fail(error::Error::io("done"));  // closes our end
  }
}

TEST(HolderHello, TheHelloLineIsParsedUntrimmed) {
  struct Case {
    const char* name;
    std::string line;
    bool decodes;
  };
  // JSON allows space, tab, carriage return and line feed around a value, so those lines decode.
  // U+00A0 and U+3000 are white space in Unicode but not in JSON: a trim that removed them would
  // wrongly let those two lines through. A blank line holds no value at all.
  const Case cases[] = {
      {"as written", a_hello() + "\n", true},
      {"with a carriage return before the line feed", a_hello() + "\r\n", true},
      {"with JSON white space around it", " \t" + a_hello() + " \n", true},
      {"after a no-break space", "\u00a0" + a_hello() + "\n", false},
      {"before an ideographic space", a_hello() + "\u3000\n", false},
      {"a blank line", "  \n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn holder(c.line);
    auto got = holder.handle->connect_hello();
    EXPECT_EQ(got.has_value(), c.decodes) << (got ? "" : got.error().fmt());
    if (got) {
      EXPECT_EQ(got->first.session_id, "s1");
    }
    got = fail(error::Error::io("done"));  // closes our end
  }
}

}  // namespace
}  // namespace talvo::holder
