// The `list_sessions` request on a runtime whose claude backend is the fake ACP agent.
#include "runtime/agent/list_sessions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agents/backends/backend.h"
#include "fixtures/fake-acp-agent/fake_agent.h"
#include "runtime/runtime.h"
#include "support/base/processes.h"
#include "support/base/temp_dir.h"
#include "support/records.h"
#include "support/test_runtime.h"

namespace talvo::runtime {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// The registry this builds holds one project whose worktrees give each test a usable tree, a lost
// one and a vanished one, while the programs behind the backends are stubs in a temporary
// directory. Tests call the handler through list() and steer the fake agent by rewriting its
// scenario file.
class ListSessionsTest : public ::testing::Test {
 protected:
  ListSessionsTest() : fake_(dir_.path(), "{}") {
    stdfs::create_directories(wt_);
    // Stands in for the backends' programs: answers `--version` itself, is the fake agent
    // otherwise, and notes every start.
    write_program(dir_ / "stub", fmt::format("echo \"$*\" >> '{}'\n"
                                             "if [ \"$1\" = --version ]; then echo 'stub 1.0'; exit 0; fi\n"
                                             "FAKE_ACP_LOG='{}' exec '{}' '{}'\n",
                                             runs_.string(), fake_.log().string(), fake_.program().string(),
                                             fake_.scenario().string()));
    auto config = testing::test_config();
    // The codex path names a file that is not created, so asking for codex yields backend_missing.
    // The other two run the stub.
    config.bin_overrides = {{"claude", (dir_ / "stub").string()},
                            {"cline", (dir_ / "stub").string()},
                            {"codex", (dir_ / "no-such-program").string()}};
    auto rt = Runtime::create(testing::test_layout(dir_.path()), config, nullptr);
    EXPECT_TRUE(rt) << rt.error().fmt();
    rt_ = *rt;
    auto reg = rt_->shared().registry.lock();
    auto project = testing::one_tree_project(wt_);
    // This tree has the lost flag although its directory exists, and the next has no directory
    // although it isn't flagged. Each condition alone must produce the "lost" reply.
    registry::WorktreeRec lost{.id = "w-lost", .path = wt_, .name = "lost", .lost = true};
    registry::WorktreeRec gone{.id = "w-gone", .path = dir_ / "gone", .name = "gone"};
    registry::WorktreeRec other{.id = "w2", .path = wt_, .name = "other"};
    project.worktrees.insert(project.worktrees.end(), {lost, gone, other});
    reg->projects.push_back(project);
  }

  // The limit and the cache are not members of the runtime, so they would outlast this fixture.
  // Without the reset, a 300 ms limit from one test would still hold in the next.
  ~ListSessionsTest() override {
    detail::set_list_sessions_limit({});
    backend::invalidate_require_cache();
  }

  static void write_program(const stdfs::path& path, const std::string& body) {
    testing::write_program(path, body);
  }

  // Calls the handler directly rather than through dispatch, with raw Json so that a test can pass
  // missing or wrongly typed params.
  Result<Reply> list(const Json& params) { return list_sessions(*rt_, Params(params)); }
  Result<Reply> list(const std::string& worktree, const std::string& backend) {
    return list(Json{{"worktree_id", worktree}, {"backend", backend}});
  }

  // The stub hands this file's path to the fake agent, so new text counts from the agent's next
  // start.
  void scenario(const std::string& text) { write_file(fake_.scenario(), text); }

  // The session id goes into grok_session_id whatever the backend is, and that is the field that
  // marks a session as held.
  void add_agent(const std::string& worktree, const std::string& backend, const std::string& session) {
    registry::AgentRec rec;
    rec.id = registry::new_id();
    rec.worktree_id = worktree;
    rec.backend = backend;
    rec.grok_session_id = session;
    rt_->shared().registry.lock()->agents.push_back(rec);
  }

  // Members are initialised in this order, and wt_, runs_ and fake_ all use dir_, so it must stay
  // first. It is also destroyed last, after the runtime that works inside it.
  TempDir dir_;
  stdfs::path wt_ = dir_.path() / "wt";
  stdfs::path runs_ = dir_.path() / "runs";
  testing::FakeAgent fake_;
  std::shared_ptr<Runtime> rt_;
};

TEST_F(ListSessionsTest, Failures) {
  // A fragment without outer braces, to be spliced into the "on" object: it answers the handshake
  // so that the case gets as far as session/list.
  constexpr const char* kHello = R"("initialize": [{"result": {"protocolVersion": 1}}])";
  // Empty params are reported as a missing worktree_id, so that check comes before the one for
  // backend. A worktree_id of the number 5 is reported just like an absent one.
  const struct {
    Json params;
    std::string scenario;  // the fake agent's, when it is started
    std::string code;
    std::string text;  // empty: not compared
  } cases[] = {
      {Json::object(), "", "error", "missing worktree_id"},
      {{{"worktree_id", "w1"}}, "", "error", "missing backend"},
      {{{"worktree_id", 5}, {"backend", "claude"}}, "", "error", "missing worktree_id"},
      {{{"worktree_id", "w1"}, {"backend", "nope"}}, "", "error", "unknown backend: nope"},
      {{{"worktree_id", "w9"}, {"backend", "claude"}}, "", "unknown_worktree", "unknown worktree"},
      {{{"worktree_id", "w-lost"}, {"backend", "claude"}}, "", "lost", "worktree path is gone"},
      {{{"worktree_id", "w-gone"}, {"backend", "claude"}}, "", "lost", "worktree path is gone"},
      {{{"worktree_id", "w1"}, {"backend", "codex"}}, "", "backend_missing", ""},
      {{{"worktree_id", "w1"}, {"backend", "claude"}},
       fmt::format(
           R"({{"on": {{{}, "session/list": [{{"error": {{"code": -32603, "message": "no store"}}}}]}}}})",
           kHello),
       "error",
       "Claude couldn't list sessions: no store"},
      {{{"worktree_id", "w1"}, {"backend", "claude"}},
       R"({"on": {"initialize": [{"exit": 3}]}})",
       "error",
       "Claude couldn't list sessions: acp closed"},
  };
  for (const auto& c : cases) {
    // Cases without a scenario leave the file untouched, since they are expected to fail before
    // any answer from the agent matters.
    if (!c.scenario.empty()) scenario(c.scenario);
    auto reply = list(c.params);
    ASSERT_FALSE(reply) << c.params.dump();
    EXPECT_EQ(reply.error().code(), c.code) << c.params.dump();
    if (!c.text.empty()) {
      EXPECT_EQ(reply.error().fmt(), c.text) << c.params.dump();
    }
    // Checked after every case, because a listing that fails halfway must still take its child
    // process with it.
    EXPECT_TRUE(testing::live_children("fake-acp").empty()) << c.params.dump();
  }
}

TEST_F(ListSessionsTest, AnAgentThatNeverAnswersRunsOutOfTime) {
  detail::set_list_sessions_limit(std::chrono::milliseconds(300));
  // The first scenario hangs in the handshake and the second only after it, so the limit has to
  // cover both steps.
  for (
      const char* hang :
      {R"({"on": {"initialize": [{"hang": true}]}})",
       R"({"on": {"initialize": [{"result": {"protocolVersion": 1}}], "session/list": [{"hang": true}]}})"}) {
    scenario(hang);
    // The agent hangs for good: the limit, which the message names, ended the listing.
    auto reply = list("w1", "claude");
    ASSERT_FALSE(reply) << hang;
    EXPECT_EQ(reply.error().code(), "error");
    EXPECT_EQ(reply.error().fmt(), "Claude took too long to list sessions");
    // The hanging child went with the listing.
    EXPECT_TRUE(testing::live_children("fake-acp").empty());
  }
}

TEST_F(ListSessionsTest, HeldSessionsAreLeftOutAndTheNewestFiftyListed) {
  Json listed = Json::array();
  // The sessions are listed oldest first, so the reply must reorder them. Minutes beyond 59 are no
  // real times, but the strings still sort correctly as text and come back unchanged.
  for (int i = 0; i < 70; ++i) {
    listed.push_back({{"sessionId", fmt::format("s{:02}", i)},
                      {"title", fmt::format("T{}", i)},
                      {"updatedAt", fmt::format("2025-01-01T01:{:02}:00Z", i)}});
  }
  scenario(
      R"({"on": {"initialize": [{"result": {"protocolVersion": 1}}], "session/list": [{"result": {"sessions": )" +
      listed.dump() + "}}]}}");
  // Held by an agent of this worktree and backend: left out. Held elsewhere: still offered.
  add_agent("w1", "claude", "s69");
  add_agent("w1", "codex", "s68");
  add_agent("w2", "claude", "s67");

  auto reply = list("w1", "claude");
  ASSERT_TRUE(reply) << reply.error().fmt();
  const Json& sessions = reply->body["sessions"];
  // Of 70 sessions s69 is held, which leaves 69. The newest fifty of those run from s68 down to
  // s19, as 68 - 49 = 19.
  ASSERT_EQ(sessions.size(), 50u);
  // The agent's entry has no message count, and the reply gives 0 for it.
  EXPECT_EQ(sessions[0],
            (Json{{"id", "s68"}, {"title", "T68"}, {"updated_at", "2025-01-01T01:68:00Z"}, {"messages", 0}}));
  EXPECT_EQ(sessions[1]["id"], "s67");
  EXPECT_EQ(sessions[49]["id"], "s19");
  EXPECT_EQ(reply->body.size(), 1u);
}

TEST_F(ListSessionsTest, ABackendWithoutPastSessionsStartsNothing) {
  // The stub stands behind cline, so its empty list can't be put down to a missing program.
  for (const char* backend : {"cline", "gemini"}) {
    auto reply = list("w1", backend);
    ASSERT_TRUE(reply) << backend << ": " << reply.error().fmt();
    EXPECT_EQ(reply->body, (Json{{"sessions", Json::array()}})) << backend;
  }
  // The stub appends to this file even for `--version`, so its absence shows that not so much as a
  // version check ran.
  EXPECT_FALSE(stdfs::exists(runs_));
}

}  // namespace
}  // namespace talvo::runtime
