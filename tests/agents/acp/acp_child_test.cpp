// The ACP child channel against the scriptable fake agent: what the read loop keeps and drops,
// request ids, the handshakes' exact lines, the end of a child, its stderr tail, and what a fault
// in one of its threads or a thread that cannot start does.
#include "agents/acp/acp_child.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <new>
#include <stdexcept>

#include "fixtures/fake-acp-agent/fake_agent.h"
#include "support/base/stderr_capture.h"
#include "support/fake_program.h"

namespace talvo::acp {
namespace {

using testing::eventually;
using testing::FakeAgent;
using testing::TempDir;

std::string hex(std::string_view bytes) {
  std::string out;
  for (const unsigned char c : bytes) out += fmt::format("{:02x} ", c);
  return out;
}

// One of this process's memory figures from /proc/self/status, in bytes.
std::size_t status_bytes(std::string_view key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::stoull(line.substr(key.size() + 1)) * 1024;
    }
  }
  return 0;
}

// Restarts the count of this process's peak resident memory; returns where it starts from.
std::size_t restart_peak_resident() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_bytes("VmHWM");
}

std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A notification line of exactly `size` bytes (padded in its params).
std::string message_of_size(std::size_t size) {
  const std::string head = R"({"jsonrpc":"2.0","method":"session/update","params":{"pad":")";
  const std::string tail = R"("}})";
  return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

// Lowers the stdout line cap of children started while it lives.
struct LineCap {
  explicit LineCap(std::size_t bytes) { detail::set_max_line_bytes(bytes); }
  ~LineCap() { detail::set_max_line_bytes(0); }
};

class AcpChildTest : public ::testing::Test {
 protected:
  // Starts the fake agent on `scenario` in the temporary folder (or a folder of its own in it).
  AcpChild start(const std::string& scenario, const std::string& sub = "") {
    const auto dir = sub.empty() ? dir_.path() : dir_ / sub;
    std::filesystem::create_directories(dir);
    agent_.emplace(dir, scenario);
    auto child = spawn(agent_->program().string(), {}, agent_->env(), dir_.path());
    EXPECT_TRUE(child) << child.error().fmt();
    return std::move(*child);
  }

  // Every message of a queue until it closes (bounded by a deadline).
  static std::vector<Rpc> drain(sync::Receiver<Rpc>& queue) {
    std::vector<Rpc> out;
    const auto deadline = sync::deadline_after(std::chrono::seconds(10));
    for (;;) {
      auto msg = queue.recv_until(deadline);
      if (!msg) {
        EXPECT_EQ(msg.error(), sync::RecvError::closed);
        return out;
      }
      out.push_back(std::move(*msg));
    }
  }

  static std::vector<Json> params_of(const std::vector<Rpc>& msgs) {
    std::vector<Json> out;
    for (const auto& m : msgs) out.push_back(m.params.value_or(m.result.value_or(Json())));
    return out;
  }

  TempDir dir_;
  std::optional<FakeAgent> agent_;
};

TEST_F(AcpChildTest, ReadLoopSortsMessagesAndDropsLinesThatAreNotMessages) {
  const std::string bad_utf8 =
      "{\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":{\"n\":\"\xff\"}}\n";
  auto child = start(R"({"startup": [
      {"raw": "this is not json"},
      {"raw": "   "},
      {"raw_hex": ")" +
                     hex(bad_utf8) + R"("},
      {"send": {"id": 1, "result": {}}},
      {"raw": "{\"jsonrpc\":\"2.0\",\"id\":1,\"id\":2,\"result\":{}}"},
      {"send": {"jsonrpc": "2.0", "method": "__session/update", "params": {"n": 1}}},
      {"send": {"jsonrpc": "2.0", "id": 0, "method": "session/request_permission", "params": {"n": 2}}},
      {"send": {"jsonrpc": "2.0", "method": "session/other", "params": {"n": 3}}},
      {"send": {"jsonrpc": "2.0", "id": 9, "result": {"n": 4}}},
      {"raw": "{\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":{\"n\":5}}\r"},
      {"exit": 0}]})");
  EXPECT_EQ(params_of(drain(child.inbox())), (std::vector<Json>{{{"n", 1}}, {{"n", 2}}, {{"n", 5}}}));
  EXPECT_EQ(params_of(drain(child.replies())), (std::vector<Json>{{{"n", 3}}, {{"n", 4}}}));
}

TEST_F(AcpChildTest, AnOverlongLineIsDroppedAsItArrivesAndReadingGoesOn) {
  // A cap far below the line keeps the test quick; the line is 64 times the cap and never held.
  constexpr std::size_t kCap = std::size_t{1} << 20;
  const LineCap cap(kCap);
  testing::StderrCapture log;
  const std::string at_cap = message_of_size(kCap);
  const std::string scenario = R"({"startup": [
      {"notify": "session/update", "params": {"n": 1}},
      {"raw_repeat": "x", "times": )" +
                               std::to_string(64 * kCap) + R"(},
      {"raw": ""},
      {"raw": )" + Json(at_cap).dump() +
                               R"(},
      {"raw": )" + Json(message_of_size(kCap + 1)).dump() +
                               R"(},
      {"notify": "session/update", "params": {"n": 2}},
      {"exit": 0}]})";
  const std::size_t resident = restart_peak_resident();
  auto child = start(scenario);
  const auto got = drain(child.inbox());
  EXPECT_LT(status_bytes("VmHWM") - resident, 32 * kCap);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].params, (Json{{"n", 1}}));
  EXPECT_EQ(got[1].to_line(), at_cap);  // a line of exactly the cap is kept
  EXPECT_EQ(got[2].params, (Json{{"n", 2}}));

  // One log line for each dropped line.
  const std::string dropped = fmt::format("dropped a stdout line longer than {} bytes", kCap);
  EXPECT_TRUE(eventually([&] { return count_of(log.text(), dropped) >= 2; }));
  EXPECT_EQ(count_of(log.text(), dropped), 2u);
}

// Stdout comes in blocks that split lines anywhere; a stream of a few megabytes read from `cat`
// puts every kind of line across a block boundary somewhere: a "\r\n" end, a blank line, a line
// longer than a block, one over the cap, and a last line without its line feed.
TEST_F(AcpChildTest, LinesSplitAcrossReadsKeepTheirOrderAndEveryRuleOfTheReadLoop) {
  constexpr std::size_t kCap = std::size_t{200} << 10;
  const LineCap cap(kCap);
  testing::StderrCapture log;
  std::string stream;
  std::vector<Json> want_inbox;
  std::vector<Json> want_replies;
  // For every reply, how many inbox messages came before it in the stream.
  std::vector<std::size_t> inbox_before_reply;
  for (int i = 0; i < 30000; ++i) {
    const Json n{{"n", i}};
    if (i % 7 == 3) {
      stream += Json{{"jsonrpc", "2.0"}, {"id", i}, {"result", n}}.dump();
      want_replies.push_back(n);
      inbox_before_reply.push_back(want_inbox.size());
    } else if (i % 11 == 5) {
      stream +=
          Json{{"jsonrpc", "2.0"}, {"id", std::to_string(i)}, {"method", "fs/read"}, {"params", n}}.dump();
      want_inbox.push_back(n);
    } else {
      stream += Json{{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", n}}.dump();
      want_inbox.push_back(n);
    }
    stream += i % 13 == 0 ? "\r\n" : "\n";
    if (i % 17 == 0) stream += "  \t\n";
    if (i == 9000) {
      const Json big{{"pad", std::string(150 << 10, 'p')}};
      stream += Json{{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", big}}.dump() + "\n";
      want_inbox.push_back(big);
    }
    if (i == 20000) stream += message_of_size(kCap + 1) + "\r\n";
  }
  stream += R"({"jsonrpc":"2.0","method":"session/update","params":{"last":true}})";
  want_inbox.push_back(Json{{"last", true}});
  const auto file = dir_ / "stdout.jsonl";
  std::ofstream(file, std::ios::binary) << stream;

  auto child = spawn("cat", {file.string()}, {}, dir_.path());
  ASSERT_TRUE(child) << child.error().fmt();
  std::vector<Json> got_inbox;
  std::vector<Json> got_replies;
  const auto deadline = sync::deadline_after(std::chrono::seconds(30));
  // The replies are taken as soon as they are queued (polled, not waited for), so a reply queued
  // ahead of the messages before it would be caught.
  for (;;) {
    auto reply = child->replies().try_recv();
    if (!reply) {
      if (reply.error() == sync::RecvError::closed) break;
      ASSERT_LT(sync::Clock::now(), deadline) << "the replies never ended";
      continue;
    }
    // A reply is never seen before a message the agent wrote ahead of it on the other queue.
    while (auto msg = child->inbox().try_recv()) got_inbox.push_back(msg->params.value_or(Json()));
    ASSERT_LT(got_replies.size(), inbox_before_reply.size());
    ASSERT_GE(got_inbox.size(), inbox_before_reply[got_replies.size()]) << "reply " << got_replies.size();
    got_replies.push_back(reply->result.value_or(Json()));
  }
  for (auto& msg : drain(child->inbox())) got_inbox.push_back(msg.params.value_or(Json()));
  EXPECT_EQ(got_replies, want_replies);
  ASSERT_EQ(got_inbox.size(), want_inbox.size());
  EXPECT_TRUE(got_inbox == want_inbox);
  const std::string dropped = fmt::format("dropped a stdout line longer than {} bytes", kCap);
  EXPECT_EQ(count_of(log.text(), dropped), 1u);
}

TEST_F(AcpChildTest, AFaultInOneOfItsThreadsEndsTheChildWithAnError) {
  struct Case {
    detail::ChildThread thread;
    std::exception_ptr fault;
    std::string text;
  };
  const Case cases[] = {
      {detail::ChildThread::stdin_writer, std::make_exception_ptr(std::bad_alloc()),
       "stdin writer failed: out of memory"},
      {detail::ChildThread::stdout_reader, std::make_exception_ptr(std::runtime_error("bad state")),
       "stdout reader failed: bad state"},
      {detail::ChildThread::stderr_reader, std::make_exception_ptr(std::bad_alloc()),
       "stderr reader failed: out of memory"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testing::StderrCapture log;
    detail::fault_next_child(c.thread, c.fault);
    // Every thread has work at once: a line on stdout, a line on stderr, and the request's line.
    auto child = start(R"({"startup": [{"stderr": "starting\n"}, {"notify": "session/other"}],
                           "on": {"ping": []}})",
                       fmt::format("c{}", n++));
    const pid_t pgid = child.pgid();
    auto reply = child.request("ping", Json::object());
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().fmt().ends_with(c.text)) << reply.error().fmt();
    EXPECT_EQ(child.fault(), c.text);
    EXPECT_TRUE(log.wait_for(fmt::format("acp: agent {}: {}; ending it\n", pgid, c.text)));
    EXPECT_TRUE(testing::wait_group_gone(pgid));
    drain(child.inbox());
    // The writer stops at its next write to the dead child at the latest.
    EXPECT_TRUE(eventually([&] {
      auto sent = child.write(Rpc::notify("session/cancel", Json::object()));
      return !sent && sent.error().fmt() == "agent stdin gone: " + c.text;
    }));
  }
}

TEST_F(AcpChildTest, AThreadThatCannotStartFailsTheSpawnAndLeavesNoProcess) {
  sync::testing::fail_thread_starts(1);
  // A background process in the child's group would outlive the child unless the group is killed.
  auto child = spawn("/bin/sh", {"-c", testing::while_test_runs() + " & exec cat"}, {}, dir_.path());
  sync::testing::fail_thread_starts(0);
  ASSERT_FALSE(child);
  // The thread's name carries the child's pid, which leads its process group.
  const std::string text = child.error().fmt();
  const std::string prefix = "cannot start thread acp-in-";
  ASSERT_TRUE(text.starts_with(prefix)) << text;
  const pid_t pid = std::stoi(text.substr(prefix.size()));
  EXPECT_FALSE(std::filesystem::exists(fmt::format("/proc/{}", pid))) << "the child was not reaped";
  EXPECT_TRUE(testing::wait_group_gone(pid));

  // Starts work again once threads can start.
  EXPECT_TRUE(spawn("/bin/sh", {"-c", "exec cat"}, {}, dir_.path()));
}

TEST_F(AcpChildTest, RequestsTakeIdsFromOneAndMatchRepliesStrictly) {
  // The first request is never answered in time; its late reply arrives while the second waits,
  // together with replies whose ids are 2 of another JSON type.
  auto child = start(R"({"on": {
      "slow": [],
      "fast": [{"result": "late", "id": 1}, {"result": "text id", "id": "2"}, {"result": "float id", "id": 2.0},
               {"send": {"id": 2, "result": "no tag"}}, {"result": "right"}]}})");
  child.set_deadline(sync::deadline_after(std::chrono::milliseconds(200)));
  auto slow = child.request("slow", Json::object());
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().fmt(), "acp timed out");
  EXPECT_TRUE(child.deadline_passed());

  child.set_deadline(sync::Deadline::max());
  auto fast = child.request("fast", Json{{"q", 1}});
  ASSERT_TRUE(fast) << fast.error().fmt();
  EXPECT_EQ(fast->to_line(), R"({"jsonrpc":"2.0","id":2,"result":"right"})");
  EXPECT_EQ(agent_->wait_received(2), (std::vector<std::string>{
                                          R"({"jsonrpc":"2.0","id":1,"method":"slow","params":{}})",
                                          R"({"jsonrpc":"2.0","id":2,"method":"fast","params":{"q":1}})",
                                      }));
}

TEST_F(AcpChildTest, AChildThatExitsEndsItsQueuesAndItsStdin) {
  auto child = start(R"({"on": {"prompt": [
      {"notify": "session/update", "params": {"n": 1}},
      {"exit": 3}]}})");
  auto reply = child.request("prompt", Json::object());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().fmt(), "acp closed");
  EXPECT_EQ(params_of(drain(child.inbox())), (std::vector<Json>{Json{{"n", 1}}}));

  // The writer notices the closed pipe at its next write; from then on writes fail.
  const auto deadline = sync::deadline_after(std::chrono::seconds(10));
  Result<void> sent;
  while ((sent = child.write(Rpc::notify("session/cancel", Json::object()))) &&
         sync::Clock::now() < deadline) {
  }
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().fmt(), "agent stdin gone");
}

TEST_F(AcpChildTest, InitializeSendsTheExactHandshakeAndInitializedEvenAfterAnError) {
  auto child = start(R"({"on": {"initialize": [{"error": {"code": -32602, "message": " Bad params ",
      "data": {"details": "protocolVersion"}}}]}})");
  auto init = child.initialize(true, true);
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().fmt(), "Bad params: protocolVersion");
  EXPECT_EQ(
      agent_->wait_received(2),
      (std::vector<std::string>{
          R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"_meta":{"parameterizedModelPicker":true},)"
          R"("clientCapabilities":{"_meta":{"jetbrains":{"air":{"capabilities":["sessionFailure"],"version":1}}},)"
          R"("elicitation":{"form":{}},"fs":{"readTextFile":false,"writeTextFile":false},)"
          R"("session":{"configOptions":{"boolean":{}}},"terminal":true},)"
          R"("clientInfo":{"name":"vesk","version":"0.1.0"},"protocolVersion":1}})",
          R"({"jsonrpc":"2.0","method":"initialized","params":{}})",
      }));
}

TEST_F(AcpChildTest, InitializeV2ReadsTheGenerationOfTheAnswer) {
  struct Case {
    const char* answer;
    ProtocolVersion version;
  };
  const Case cases[] = {
      {R"({"protocolVersion": 2, "capabilities": {}})", ProtocolVersion::V2},
      {R"({"protocolVersion": 1})", ProtocolVersion::V1},
      {R"({"protocolVersion": "2"})", ProtocolVersion::V1},
      {R"({})", ProtocolVersion::V1},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto child = start(std::string(R"({"on": {"initialize": [{"result": )") + c.answer + "}]}}",
                       fmt::format("c{}", n++));
    auto init = child.initialize_v2(false);
    ASSERT_TRUE(init) << init.error().fmt();
    EXPECT_EQ(init->version, c.version) << c.answer;
  }
  // No "initialized" follows, and no _meta without the picker flag.
  EXPECT_EQ(
      agent_->wait_received(1),
      (std::vector<std::string>{
          R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{"elicitation":{"form":{}}},)"
          R"("info":{"name":"vesk","title":"Vesk","version":"0.1.0"},"protocolVersion":2}})",
      }));
}

TEST_F(AcpChildTest, SessionRequestsCarryTheirParamsAndTheExtras) {
  auto child = start(R"({"on": {
      "session/new": [{"result": {"modes": {}}}],
      "session/load": [{"result": null}],
      "session/resume": [{"result": {"ok": true}}],
      "session/list": [{"result": {"sessions": {"a": 1}}}]}})");
  auto created = child.session_new("/w");
  ASSERT_TRUE(created) << created.error().fmt();
  EXPECT_EQ(created->session_id, "");
  EXPECT_EQ(created->result, (Json{{"modes", Json::object()}}));

  child.set_extras(Json{{"mcpServers", Json::array({Json{{"name", "vesk"}}})}, {"_meta", {{"k", 1}}}});
  auto loaded = child.session_open("session/load", "s1", "/w");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, Json::object());
  ASSERT_TRUE(child.session_open("session/resume", "s1", "/w"));
  ASSERT_TRUE(child.session_resume_v2("s1", "/w", false));
  ASSERT_TRUE(child.session_resume_v2("s1", "/w", true));
  auto listed = child.session_list("/w");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());

  const std::string extras = R"("_meta":{"k":1})";
  const std::string servers = R"("mcpServers":[{"name":"vesk"}])";
  EXPECT_EQ(agent_->wait_received(6),
            (std::vector<std::string>{
                R"({"jsonrpc":"2.0","id":1,"method":"session/new","params":{"cwd":"/w","mcpServers":[]}})",
                R"({"jsonrpc":"2.0","id":2,"method":"session/load","params":{)" + extras + R"(,"cwd":"/w",)" +
                    servers + R"(,"sessionId":"s1"}})",
                R"({"jsonrpc":"2.0","id":3,"method":"session/resume","params":{)" + extras +
                    R"(,"cwd":"/w",)" + servers + R"(,"sessionId":"s1"}})",
                R"({"jsonrpc":"2.0","id":4,"method":"session/resume","params":{)" + extras +
                    R"(,"cwd":"/w",)" + servers + R"(,"sessionId":"s1"}})",
                R"({"jsonrpc":"2.0","id":5,"method":"session/resume","params":{)" + extras +
                    R"(,"cwd":"/w",)" + servers + R"(,"replayFrom":{"type":"start"},"sessionId":"s1"}})",
                R"({"jsonrpc":"2.0","id":6,"method":"session/list","params":{"cwd":"/w"}})",
            }));
}

TEST_F(AcpChildTest, SessionReplies) {
  auto child = start(R"({"on": {
      "session/new": [{"result": {"sessionId": "s-9"}}],
      "session/list": [{"result": {"sessions": [{"sessionId": "a"}, {"sessionId": "b"}]}}],
      "session/load": [{"error": {"code": -32002, "message": "Resource not found", "data": "Resource not found"}}]}})");
  auto created = child.session_new("/w");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->session_id, "s-9");
  auto listed = child.session_list("/w");
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<Json>{{{"sessionId", "a"}}, {{"sessionId", "b"}}}));
  auto loaded = child.session_open("session/load", "gone", "/w");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().fmt(), "Resource not found");
}

TEST_F(AcpChildTest, SessionParamsMergeTheExtras) {
  auto child = start(R"({})");
  EXPECT_EQ(child.session_params(Json{{"cwd", "/w"}, {"mcpServers", Json::array({Json{{"name", "a"}}})}}),
            (Json{{"cwd", "/w"}, {"mcpServers", Json::array()}}));
  EXPECT_EQ(child.session_params(Json("text")), Json("text"));
  child.set_extras(Json(3));
  EXPECT_EQ(child.session_params(Json{{"cwd", "/w"}}), (Json{{"cwd", "/w"}}));
}

TEST_F(AcpChildTest, StderrTailKeepsTheLast64LinesOf4096Bytes) {
  std::string startup;
  for (int i = 1; i <= 70; ++i) startup += fmt::format(R"({{"stderr": "line {}\n"}},)", i);
  auto child = start(R"({"startup": [)" + startup + R"(
      {"stderr_repeat": "x", "times": 5000}, {"stderr": "\n"},
      {"raw_hex": "0a"},
      {"stderr": "bad \u00e9"}, {"raw_hex": ""}, {"stderr": "\r\n"},
      {"stderr": "no line end"},
      {"exit": 0}]})");
  drain(child.inbox());
  // The stderr reader runs on its own; wait for its last complete line.
  std::vector<std::string> tail;
  ASSERT_TRUE(eventually([&] {
    tail = child.stderr_tail();
    return !tail.empty() && tail.back() == "bad \u00e9\r";
  })) << "stderr tail never settled";
  ASSERT_EQ(tail.size(), kStderrTailLines);
  EXPECT_EQ(tail.front(), "line 9");
  EXPECT_EQ(tail[61], "line 70");
  EXPECT_EQ(tail[62], std::string(kStderrLineBytes, 'x'));
  child.clear_stderr_tail();
  EXPECT_TRUE(child.stderr_tail().empty());
}

TEST_F(AcpChildTest, StderrTailReplacesInvalidUtf8) {
  auto other = spawn("/bin/sh", {"-c", "printf 'a\\377b\\n' >&2; exec cat"}, {}, dir_.path());
  ASSERT_TRUE(other);
  EXPECT_TRUE(eventually([&] { return !other->stderr_tail().empty(); }));
  EXPECT_EQ(other->stderr_tail(), std::vector<std::string>{"a\uFFFDb"});
}

TEST_F(AcpChildTest, AnAgentThatNeverAnswersIsGivenUpAndKilledWithItsGroup) {
  pid_t pgid = 0;
  {
    auto child = start(R"({"on": {"initialize": [{"hang": true}]}})");
    pgid = child.pgid();
    child.set_deadline(sync::deadline_after(std::chrono::milliseconds(300)));
    auto init = child.initialize(false, false);
    ASSERT_FALSE(init);
    EXPECT_EQ(init.error().fmt(), "acp timed out");
  }
  EXPECT_TRUE(testing::wait_group_gone(pgid));
}

TEST_F(AcpChildTest, DroppingAChildKillsItsWholeProcessGroup) {
  pid_t pgid = 0;
  {
    // A background process in the child's group keeps running after the child itself is gone.
    auto child = spawn("/bin/sh", {"-c", testing::while_test_runs() + " & exec cat"}, {}, dir_.path());
    ASSERT_TRUE(child) << child.error().fmt();
    pgid = child->pgid();
  }
  EXPECT_TRUE(testing::wait_group_gone(pgid));
}

TEST_F(AcpChildTest, AProgramThatCannotStartFailsWithTheSystemError) {
  auto child = spawn("no-such-agent-program", {}, {}, dir_.path());
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().fmt(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace talvo::acp
