// The session holder against an ACP agent we did not write: the official SDK's agent in
// tests/peers, driven through the holder line protocol as the supervisor drives it.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/holder/holder.h"
#include "support/base/temp_dir.h"
#include "support/fake_program.h"

namespace talvo::holder {
namespace {

using namespace std::chrono_literals;

// The supervisor's end of one holder connection: whole lines in, decoded messages out.
class Line {
 public:
  explicit Line(PipeEnd end) : end_(std::move(end)) {}

  // A pipe may take fewer bytes than offered, so the loop goes on with what is left. rest is a
  // view into line, which has to stay alive and unchanged until the loop ends. A failed ASSERT_GT
  // leaves send() only, not the test that called it.
  void send(const HoldMsg& m) {
    std::string line = encode(m) + "\n";
    std::string_view rest = line;
    while (!rest.empty()) {
      ssize_t n = ::write(end_.fd(), rest.data(), rest.size());
      ASSERT_GT(n, 0);
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The next message that decodes, or nothing when the time runs out or the holder hangs up.
  std::optional<HoldMsg> next(std::chrono::milliseconds timeout = 30s) {
    // The deadline is fixed once, so partial reads and lines that do not decode cannot stretch the
    // wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Buffered lines are served before the clock is looked at, because one read can bring
      // several. After reading "A\nB\nC", this call returns A, the next returns B without polling,
      // and C stays in buf_ until its newline arrives.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (auto m = decode(line)) return std::move(*m);
        continue;
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // This check also keeps a negative timeout away from poll, which would take it as a wait
      // without limit.
      if (left <= 0ms) return std::nullopt;
      pollfd p{end_.fd(), POLLIN, 0};
      // A timeout or an interrupted poll goes round again, and the deadline check decides whether
      // to stop.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(end_.fd(), chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Messages up to and including the first of type M.
  template <class M>
  std::vector<HoldMsg> until() {
    // Each next() gets its own 30 seconds, so the limit is on silence between messages, not on the
    // whole wait. On success the awaited message is the last element, which is why callers read it
    // with back().
    std::vector<HoldMsg> seen;
    while (auto m = next()) {
      seen.push_back(*m);
      if (std::holds_alternative<M>(*m)) return seen;
    }
    ADD_FAILURE() << "the holder never sent the awaited line";
    return seen;
  }

 private:
  PipeEnd end_;
  std::string buf_;
};

// Joins the text of the agent's message chunks in order. An update may come bare or wrapped in an
// outer object with its own "update" key, so both shapes are unwrapped first; other kinds of
// update add nothing.
std::string agent_text(const std::vector<HoldMsg>& lines) {
  std::string text;
  for (const auto& m : lines) {
    if (const auto* u = std::get_if<msg::Update>(&m)) {
      const Json& up = u->update.contains("update") ? u->update["update"] : u->update;
      if (up.value("sessionUpdate", "") == "agent_message_chunk") text += up["content"].value("text", "");
    }
  }
  return text;
}

struct Peer {
  // Declared first so that it is destroyed last, after the destructor has killed the holder that
  // works in this folder.
  testing::TempDir dir;
  std::optional<Handle> handle;
  // A placeholder without a connection until start() moves the real pipe end in.
  Line line{PipeEnd{}};
  msg::Hello hello;

  // Returns null after recording a failure, so each test has to check the pointer before using it.
  static std::unique_ptr<Peer> start(acp::EnvPairs env) {
    const auto peers = std::filesystem::path(TALVO_SOURCE_DIR) / "tests" / "peers";
    if (!std::filesystem::exists(peers / "node_modules" / "@agentclientprotocol" / "sdk")) {
      ADD_FAILURE() << "run scripts/bootstrap (npm ci --prefix tests/peers) first";
      return nullptr;
    }
    // The constructor is private, which std::make_unique could not reach.
    auto p = std::unique_ptr<Peer>(new Peer());
    HoldArgs args;
    args.agent_id = "peer-agent";
    args.cwd = p->dir.path();
    args.program = "node";
    args.args = {(peers / "sdk-agent.mjs").string()};
    args.env = std::move(env);
    args.backend = "sdk-peer";
    auto [handle, ready] = holder::start(std::move(args));
    // Stored before the wait, so that each early return below destroys p and thereby kills the
    // holder it started.
    p->handle = handle;
    if (ready.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the holder never reported its boot";
      return nullptr;
    }
    auto r = ready.get();
    if (!std::holds_alternative<std::uint32_t>(r)) {
      ADD_FAILURE() << "boot failed: " << std::get<std::string>(r);
      return nullptr;
    }
    auto conn = p->handle->connect_hello();
    if (!conn) {
      ADD_FAILURE() << conn.error().fmt();
      return nullptr;
    }
    p->hello = conn->first;
    p->line = Line(std::move(conn->second));
    return p;
  }

  ~Peer() {
    if (handle) handle->kill();
  }

 private:
  Peer() = default;
};

msg::Prompt hi(std::uint64_t id) {
  return msg::Prompt{id, {Json{{"type", "text"}, {"text", "say hello"}}}, false, {}};
}

TEST(HolderPeer, TheUserAnswersThePermissionRequest) {
  auto peer = Peer::start({});
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->hello.session_id, "sdk-session-1");
  EXPECT_EQ(peer->hello.status, "idle");
  EXPECT_TRUE(peer->hello.prompt_caps.embedded_context);

  peer->line.send(hi(1));
  auto before = peer->line.until<msg::Need>();
  // need refers into before, so it must not be used after the insert further down, which may move
  // the vector's elements.
  const auto& need = std::get<msg::Need>(before.back());
  EXPECT_EQ(need.method, "session/request_permission");
  peer->line.send(msg::Answer{need.id, Json{{"outcome", {{"outcome", "selected"}, {"optionId", "allow"}}}}});

  auto after = peer->line.until<msg::PromptDone>();
  const auto& done = std::get<msg::PromptDone>(after.back());
  EXPECT_EQ(done.id, 1u);
  EXPECT_EQ(done.stop_reason, "end_turn");
  // Text may arrive on either side of the permission request, so both stretches are joined before
  // comparing. The "(allow)" in it shows that the chosen optionId reached the agent.
  before.insert(before.end(), after.begin(), after.end());
  EXPECT_EQ(agent_text(before), "Hello world (allow)");

  // Stopping the holder ends the agent: the connection closes and the child is reaped.
  const auto pid = static_cast<pid_t>(peer->hello.pid);
  const auto link = peer->handle->link();  // what the supervisor keeps of the holder
  EXPECT_TRUE(link->alive());
  link->kill();
  EXPECT_FALSE(link->alive());
  // Lines already on their way are drained until the holder hangs up. The deadline stops the loop
  // if messages keep coming.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (peer->line.next(10s)) ASSERT_LT(std::chrono::steady_clock::now(), deadline);
  EXPECT_TRUE(testing::reaped(pid));
}

TEST(HolderPeer, AutoAllowAnswersWithoutTheUser) {
  auto peer = Peer::start({{"VESK_AUTO_ALLOW", "1"}});
  ASSERT_TRUE(peer);
  // No Answer is sent in this test, so PromptDone can arrive only if the holder replied to the
  // agent itself.
  peer->line.send(hi(7));
  auto lines = peer->line.until<msg::PromptDone>();
  for (const auto& m : lines) EXPECT_FALSE(std::holds_alternative<msg::Need>(m));
  EXPECT_EQ(std::get<msg::PromptDone>(lines.back()).stop_reason, "end_turn");
  EXPECT_EQ(agent_text(lines), "Hello world (allow)");
}

}  // namespace
}  // namespace talvo::holder
