// `vesk spawn`, `send`, `wait` and `read` against a real runtime whose backend is the scriptable
// fake ACP agent: the outputs an agent sees when it hands work to another one and collects it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "cli/commands.h"
#include "cli/conn.h"
#include "cli/converse.h"
#include "cli/lookup.h"
#include "fixtures/fake-acp-agent/fake_agent.h"
#include "store/registry/registry.h"
#include "store/settings/settings.h"
#include "support/base/temp_dir.h"
#include "support/client.h"
#include "support/records.h"
#include "support/runtime_process.h"

namespace talvo::cli {
namespace {

namespace stdfs = std::filesystem;
using testing::RuntimeProcess;
using testing::TempDir;

// Every prompt is answered at once with a short reply and the end of its turn.
constexpr const char* kAnswers = R"({"on": {
    "initialize": [{"result": {"protocolVersion": 1, "agentCapabilities": {"loadSession": true}}}],
    "session/new": [{"result": {"sessionId": "s-1"}}],
    "session/load": [{"result": {}}],
    "session/prompt": [
      {"notify": "session/update", "params": {"sessionId": "s-1", "update": {
        "sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "Done."}}}},
      {"result": {"stopReason": "end_turn"}}]}})";

// Prompts are logged and never answered, so a sent prompt keeps its turn running.
constexpr const char* kSilent = R"({"on": {
    "initialize": [{"result": {"protocolVersion": 1, "agentCapabilities": {"loadSession": true}}}],
    "session/new": [{"result": {"sessionId": "s-2"}}],
    "session/load": [{"result": {}}],
    "session/prompt": []}})";

std::string out_of(const Out& o) { return o ? *o : "error: " + o.error().fmt(); }

// A data root with one worktree "repo" and two user-defined backends on the fake agent: "fakeacp"
// answers every prompt, "silent" never does.
class LiveRuntime {
 public:
  LiveRuntime() : answers_(dir(tmp_ / "answers"), kAnswers), silent_(dir(tmp_ / "silent"), kSilent) {
    registry::Registry reg;
    reg.projects.push_back(testing::one_tree_project(tree(), "w-main", "repo"));
    EXPECT_TRUE(reg.save(home() / "registry.json").has_value());

    settings::Settings set;
    for (const auto* fake : {&answers_, &silent_}) {
      backend::CustomBackend peer;
      peer.id = fake == &answers_ ? "fakeacp" : "silent";
      peer.name = peer.id;
      peer.command = fake->program().string();
      peer.args = {fake->scenario().string()};
      peer.env = {{"FAKE_ACP_LOG", fake->log().string()}};
      set.custom_backends.push_back(peer);
    }
    EXPECT_TRUE(set.save(home() / "settings.json").has_value());
  }

  ~LiveRuntime() { stop(); }

  stdfs::path home() const { return tmp_ / "data"; }
  stdfs::path tree() const { return dir(tmp_ / "repo"); }

  // Starts the runtime and opens a connection to it; the error text, or empty.
  std::string start() {
    rt_ = RuntimeProcess::start(home());
    if (!rt_) return "the runtime did not start";
    // The runtime listens once its socket takes a connection.
    control_ = rt_->connect();
    if (!control_ || !control_->request("h", "handshake", Json{{"protocol", 12}, {"client", "vesk"}}))
      return "no socket";
    auto c = Conn::open_at(home() / "runtime.sock");
    if (!c) return c.error().fmt();
    conn_.emplace(std::move(*c));
    return {};
  }

  // Quits the runtime, which ends its agents.
  void stop() {
    conn_.reset();
    if (control_) {
      auto bye = control_->request("q", "quit_runtime");
      EXPECT_TRUE(bye && bye->as_res());
      control_.reset();
    }
    if (rt_) {
      EXPECT_TRUE(rt_->wait_exit());
    }
    rt_.reset();
  }

  Conn& conn() { return *conn_; }

  // The short id of the only agent on the workbench.
  std::string only_agent() {
    auto snap = conn_->snapshot();
    if (!snap || (*snap)["agents"].size() != 1) return "";
    return short_id((*snap)["agents"][0]["id"].get<std::string>());
  }

 private:
  static stdfs::path dir(const stdfs::path& p) {
    stdfs::create_directories(p);
    return p;
  }

  TempDir tmp_;
  testing::FakeAgent answers_;
  testing::FakeAgent silent_;
  std::unique_ptr<RuntimeProcess> rt_;
  std::optional<testing::FrameClient> control_;
  std::optional<Conn> conn_;
};

TEST(ConverseLive, SpawnSendWaitAndReadOneAgent) {
  LiveRuntime live;
  ASSERT_EQ(live.start(), "");
  Conn& conn = live.conn();

  const auto spawned = spawn(conn, {"--backend", "fakeacp", "--worktree", "w-main", "extra"});
  ASSERT_TRUE(spawned) << spawned.error().fmt();
  const std::string shorty = live.only_agent();
  ASSERT_EQ(shorty.size(), 8u);
  EXPECT_EQ(*spawned, shorty + " · ready · fakeacp (repo)");

  EXPECT_EQ(out_of(send(conn, {shorty, "write", "hello"})),
            "sent   · agent=" + shorty + " (repo) · delivered");
  EXPECT_EQ(out_of(wait(conn, {shorty, "--timeout", "30"})), "done   · agent=" + shorty + " (repo) · idle");
  // A limit the clock cannot add to the present still waits, here not at all.
  for (const char* far : {"9999999999", "18446744073709551615"})
    EXPECT_EQ(out_of(wait(conn, {shorty, "--timeout", far})), "done   · agent=" + shorty + " (repo) · idle")
        << far;
  EXPECT_EQ(out_of(read(conn, {shorty, "--last", "5"})), shorty + " (repo)\n> write hello\nDone.");
  EXPECT_EQ(out_of(read(conn, {shorty, "--turns"})), shorty + " (repo)\n#1  write hello");
  EXPECT_EQ(out_of(read(conn, {shorty, "--grep", "DONE"})), shorty + " (repo)\n[turn 1] Done.");
  EXPECT_EQ(out_of(read(conn, {shorty, "--turn", "2"})), "error: no turn 2 · this agent has 1 turns");

  // Unknown agents and bad words are refused before anything is sent.
  EXPECT_EQ(out_of(send(conn, {"ffffffff", "hi"})), "error: no such agent: ffffffff");
  EXPECT_EQ(out_of(send(conn, {shorty, "  ", "--notify"})), "error: nothing to send");
  EXPECT_EQ(out_of(wait(conn, {shorty, "nobody"})), "error: no such agent: nobody");
  EXPECT_EQ(out_of(read(conn, {shorty, "extra"})),
            "error: unexpected argument: extra\n" + std::string(converse::kReadUsage));
  EXPECT_EQ(out_of(spawn(conn, {"--worktree", "nowhere"})).rfind("error: no such worktree", 0), 0u);
}

TEST(ConverseLive, ARunningAgentQueuesAndOutlastsAShortWait) {
  LiveRuntime live;
  ASSERT_EQ(live.start(), "");
  Conn& conn = live.conn();
  ASSERT_TRUE(spawn(conn, {"--backend", "silent", "--worktree", "repo", "--prompt", "think long"}));
  const std::string shorty = live.only_agent();
  ASSERT_EQ(shorty.size(), 8u);
  const std::string lbl = shorty + " (repo)";

  EXPECT_EQ(out_of(send(conn, {shorty, "and then this"})), "queued · agent=" + lbl + " · position=1");
  EXPECT_EQ(out_of(wait(conn, {shorty, "--timeout", "0"})),
            "error: still running after 0s · " + lbl + " · wait again, or vesk read to see progress");
  EXPECT_EQ(out_of(read(conn, {shorty})), lbl + "\n> think long");
}

TEST(ConverseLive, ASleepingAgentWithNothingToReplayIsWokenAndExplained) {
  LiveRuntime live;
  ASSERT_EQ(live.start(), "");
  ASSERT_TRUE(spawn(live.conn(), {"--backend", "fakeacp", "--worktree", "w-main"}));
  const std::string shorty = live.only_agent();
  ASSERT_EQ(shorty.size(), 8u);
  live.stop();

  // After a restart the agent sleeps, and its backend replays no conversation when woken.
  ASSERT_EQ(live.start(), "");
  EXPECT_EQ(out_of(read(live.conn(), {shorty, "--turns"})),
            "error: No conversation to read. Its backend had nothing to replay.");
}

}  // namespace
}  // namespace talvo::cli
