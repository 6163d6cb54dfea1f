// `vesk spawn`, `send`, `wait` and `read` against a real runtime whose backend is the scriptable
// fake ACP agent: the outputs an agent sees when it hands work to another one and collects it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "cli/commands.h"
#include "cli/conn.h"
#include "cli/lookup.h"
#include "fixtures/fake-acp-agent/fake_agent.h"
#include "store/registry.h"
#include "store/settings.h"
#include "support/base/temp_dir.h"
#include "support/client.h"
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

std::string out_of(const Out& o) { return o ? *o : "error: " + o.error().fmt(); }

TEST(ConverseLive, SpawnSendWaitAndReadOneAgent) {
  TempDir tmp;
  const stdfs::path home = tmp / "data";
  const stdfs::path tree = tmp / "repo";
  stdfs::create_directories(tree);
  testing::FakeAgent fake(tmp.path(), kAnswers);

  registry::Registry reg;
  registry::ProjectRec project;
  project.id = "p1";
  project.path = tree;
  registry::WorktreeRec main_wt;
  main_wt.id = "w-main";
  main_wt.path = tree;
  main_wt.name = "repo";
  main_wt.is_main = true;
  project.worktrees = {main_wt};
  reg.projects.push_back(project);
  ASSERT_TRUE(reg.save(home / "registry.json").has_value());

  settings::Settings set;
  backend::CustomBackend peer;
  peer.id = "fakeacp";
  peer.name = "Fake ACP";
  peer.command = fake.program().string();
  peer.args = {fake.scenario().string()};
  peer.env = {{"FAKE_ACP_LOG", fake.log().string()}};
  set.custom_backends = {peer};
  ASSERT_TRUE(set.save(home / "settings.json").has_value());

  auto rt = RuntimeProcess::start(home);
  ASSERT_NE(rt, nullptr);
  // The runtime listens once its socket takes a connection.
  auto control = testing::FrameClient::connect(home / "runtime.sock");
  ASSERT_TRUE(control);
  ASSERT_TRUE(control->request("h", "handshake", Json{{"protocol", 12}, {"client", "vesk"}}));
  auto conn = Conn::open_at(home / "runtime.sock");
  ASSERT_TRUE(conn) << conn.error().fmt();

  const auto spawned = spawn(*conn, {"--backend", "fakeacp", "--worktree", "w-main", "extra"});
  ASSERT_TRUE(spawned) << spawned.error().fmt();
  auto snap = conn->snapshot();
  ASSERT_TRUE(snap);
  ASSERT_EQ((*snap)["agents"].size(), 1u) << *snap;
  const std::string id = (*snap)["agents"][0]["id"];
  const std::string shorty = short_id(id);
  EXPECT_EQ(*spawned, shorty + " · ready · fakeacp (repo)");

  EXPECT_EQ(out_of(send(*conn, {shorty, "write", "hello"})),
            "sent   · agent=" + shorty + " (repo) · delivered");
  EXPECT_EQ(out_of(wait(*conn, {shorty, "--timeout", "30"})), "done   · agent=" + shorty + " (repo) · idle");
  EXPECT_EQ(out_of(read(*conn, {shorty, "--last", "5"})), shorty + " (repo)\n> write hello\nDone.");
  EXPECT_EQ(out_of(read(*conn, {id, "--turns"})), shorty + " (repo)\n#1  write hello");
  EXPECT_EQ(out_of(read(*conn, {shorty, "--grep", "DONE"})), shorty + " (repo)\n[turn 1] Done.");

  // Unknown agents and bad words are refused before anything is sent.
  EXPECT_EQ(out_of(send(*conn, {"ffffffff", "hi"})), "error: no such agent: ffffffff");
  EXPECT_EQ(out_of(send(*conn, {shorty, "  ", "--notify"})), "error: nothing to send");
  EXPECT_EQ(out_of(wait(*conn, {shorty, "nobody"})), "error: no such agent: nobody");
  EXPECT_EQ(out_of(spawn(*conn, {"--worktree", "nowhere"})).rfind("error: no such worktree", 0), 0u);

  auto bye = control->request("q", "quit_runtime");
  EXPECT_TRUE(bye && bye->as_res());
  EXPECT_TRUE(rt->wait_exit());
}

}  // namespace
}  // namespace talvo::cli
