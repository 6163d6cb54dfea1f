// GitHub issues and pull requests over the socket, with the fake gh and a real repository: the
// first listing turns open issues into tasks without announcing anything, a merge from the
// workbench is announced once with its task, an unchanged repository costs one 304, a restart
// repeats nothing, and an issue closed as not planned cancels its task.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/system/fs.h"
#include "base/system/proc.h"
#include "e2e/repo_runtime.h"
#include "git/git_fixture.h"
#include "store/registry/registry.h"
#include "support/base/temp_dir.h"
#include "support/fake_gh.h"
#include "support/fake_program.h"
#include "support/records.h"

namespace talvo {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Call;
using e2e::RuntimeSession;
using testing::FakeGh;
using testing::FrameClient;
using testing::gh_time;
using testing::TempDir;

class GithubSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto repo = testing::gitfx::make_repo(tmp_ / "repo");
    int n = 1;
    for (; n <= 5; ++n) fake_.add(Json{{"number", n}, {"kind", "issue"}, {"updated_at", gh_time(n)}});
    for (; n <= 8; ++n)
      fake_.add(Json{
          {"number", n}, {"kind", "pr"}, {"updated_at", gh_time(n)}, {"head_ref", "b" + std::to_string(n)}});
    fake_.save();
    registry::Registry reg;
    reg.projects.push_back(testing::one_tree_project(repo, "w-main", "repo"));
    registry::TaskRec review;
    review.id = "t-review";
    review.project_id = "p1";
    review.title = "Review";
    review.sources = {{"github", "pr", "7", ""}};
    reg.tasks = {review};
    s_.env = fake_.env();
    s_.env.push_back("VESK_GITHUB_MIN_SECS=0");
    ASSERT_NO_FATAL_FAILURE(s_.start_on(tmp_ / "data", reg));
  }
  void TearDown() override {
    if (s_.c) s_.quit();
  }

  // The topics of the events the bus stored, oldest first.
  std::vector<std::string> stored_topics() const {
    std::vector<std::string> out;
    const std::string text = fs::read_file(s_.home / "flows" / "events.jsonl").value_or("");
    std::size_t start = 0;
    while (start < text.size()) {
      const auto end = text.find('\n', start);
      const std::string line = text.substr(start, end - start);
      if (!line.empty()) out.push_back(Json::parse(line).value("topic", ""));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return out;
  }
  std::size_t runs_with(const std::string& word) const {
    std::size_t n = 0;
    for (const auto& r : fake_.runs()) n += std::ranges::count(r, word) > 0 ? 1 : 0;
    return n;
  }
  registry::TaskRec task_of(const std::string& kind, const std::string& id) {
    auto reg = registry::Registry::load(s_.home / "registry.json");
    for (const auto& t : reg->tasks) {
      if (!t.sources.empty() && t.sources[0].kind == kind && t.sources[0].id == id) return t;
    }
    return {};
  }

  TempDir tmp_;
  FakeGh fake_;
  RuntimeSession s_;
};

TEST_F(GithubSocket, IssuesBecomeTasksAndMergesAreAnnouncedOnce) {
  const e2e::Call first = s_.call("work_items", Json{{"project_id", "p1"}});
  ASSERT_TRUE(first.answered && !first.err) << first.refusal();
  EXPECT_EQ(first.body["repo"], "acme/app");
  EXPECT_EQ(first.body["items"].size(), 8U);
  EXPECT_GT(first.body["checked_at"].get<std::uint64_t>(), 0U);
  EXPECT_NE(std::ranges::find(first.events, "github.changed"), first.events.end());
  EXPECT_TRUE(stored_topics().empty());
  auto reg = registry::Registry::load(s_.home / "registry.json");
  ASSERT_TRUE(reg.has_value());
  EXPECT_EQ(reg->tasks.size(), 6U);
  const std::string keys = fs::read_file(s_.home / "flows" / "dedup-keys.txt").value_or("");
  for (int n = 1; n <= 8; ++n)
    EXPECT_NE(keys.find("github:acme/app#" + std::to_string(n) + ":opened"), std::string::npos);
  EXPECT_NE(keys.find("github:acme/app:seeded"), std::string::npos);
  EXPECT_NE(keys.find("github:acme/app:tasks-enrolled"), std::string::npos);

  EXPECT_EQ(s_.ok("pr_merge", Json{{"project_id", "p1"}, {"id", "7"}, {"method", "squash"}}),
            Json({{"ok", true}}));
  EXPECT_EQ(runs_with("--squash"), 1U);
  const auto merged = s_.bus_events("pr.merged", 1);
  ASSERT_EQ(merged.size(), 1U);
  EXPECT_EQ(merged[0]["subject"]["task_id"], "t-review");
  EXPECT_EQ(task_of("pr", "7").stage, registry::Stage::done);

  // Nothing changed: one conditional request answered 304.
  const std::size_t conditional = runs_with("-H");
  ASSERT_TRUE(s_.call("work_items", Json{{"project_id", "p1"}, {"refresh", true}}).answered);
  EXPECT_EQ(runs_with("-H"), conditional + 1);

  ASSERT_NO_FATAL_FAILURE(s_.quit());
  ASSERT_NO_FATAL_FAILURE(s_.restart());
  ASSERT_TRUE(s_.call("work_items", Json{{"project_id", "p1"}}).answered);
  EXPECT_EQ(stored_topics(), (std::vector<std::string>{"pr.merged", "task.done"}));
  EXPECT_EQ(registry::Registry::load(s_.home / "registry.json")->tasks.size(), 6U);

  fake_.reload();
  fake_.item(1)->update(
      Json{{"state", "closed"}, {"state_reason", "not_planned"}, {"updated_at", "2031-01-01T00:00:00Z"}});
  fake_.save();
  ASSERT_TRUE(s_.call("work_items", Json{{"project_id", "p1"}, {"refresh", true}}).answered);
  const auto closed = task_of("issue", "1");
  EXPECT_EQ(closed.stage, registry::Stage::canceled);
  const auto canceled = s_.bus_events("task.canceled", 1);
  ASSERT_EQ(canceled.size(), 1U);
  EXPECT_EQ(canceled[0]["data"]["reason"], "issue closed as not planned");
}

TEST_F(GithubSocket, BadRequestsAreRefusedWithoutRunningGh) {
  const std::vector<std::pair<std::pair<std::string, Json>, std::string>> cases = {
      {{"work_items", Json{{"project_id", "nope"}}}, "unknown_project: unknown project"},
      {{"pr_merge", Json{{"project_id", "p1"}, {"id", "7"}, {"method", "Squash"}}},
       "error: unknown merge method Squash"},
      {{"pr_merge", Json{{"project_id", "p1"}, {"id", "#7"}, {"method", "squash"}}},
       "error: bad work item id"},
      {{"work_item_close", Json{{"project_id", "p1"}, {"kind", "story"}, {"id", "7"}}},
       "error: unknown work item kind story"},
      {{"work_item", Json{{"project_id", "p1"}, {"kind", "issue"}, {"id", "12a"}}},
       "error: bad work item id"},
      {{"pr_merge", Json{{"project_id", "p1"}, {"id", "7"}}}, "error: missing method"},
  };
  for (const auto& [request, text] : cases)
    EXPECT_EQ(s_.refused(request.first, request.second), text) << request.first;
  // Only the start-up status query ran.
  for (const auto& run : fake_.runs()) EXPECT_EQ(run.at(0), "auth");

  const Json item = s_.ok("work_item", Json{{"project_id", "p1"}, {"kind", "pr"}, {"id", "7"}});
  EXPECT_EQ(item["head_ref"], "b7");
  EXPECT_EQ(s_.ok("repo_merge_methods", Json{{"project_id", "p1"}}),
            (Json{{"merge", true}, {"rebase", true}, {"squash", true}}));
  const Json status = s_.ok("github_status", Json{{"refresh", true}});
  EXPECT_EQ(status["installed"], true);
  EXPECT_EQ(status["signed_in"], false);
  testing::write_file(tmp_ / "repo" / "go.mod", "module x\n");
  EXPECT_EQ(s_.ok("suggest_setup", Json{{"path", (tmp_ / "repo").string()}}),
            (Json{{"reasons", {"go.mod found"}}, {"script", "go mod download"}}));
}

TEST_F(GithubSocket, AProjectFolderThatIsGoneIsNamed) {
  stdfs::remove_all(tmp_ / "repo");
  const std::string text = "error: project folder not found: " + (tmp_ / "repo").string();
  EXPECT_EQ(s_.refused("work_items", Json{{"project_id", "p1"}, {"refresh", true}}), text);
  EXPECT_EQ(s_.refused("work_item", Json{{"project_id", "p1"}, {"kind", "issue"}, {"id", "1"}}), text);
  EXPECT_EQ(s_.refused("repo_merge_methods", Json{{"project_id", "p1"}}), text);
}

// A `gh` that does not answer: a script that notes its process id and its words, and hangs until
// the runtime ends it or the test opens its gate (then it fails, as a signed-out gh does), or the
// test program ends.
class GithubHanging : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto repo = testing::gitfx::make_repo(tmp_ / "repo");
    const auto program = tmp_ / "gh";
    testing::write_file(program, "#!/bin/sh\necho \"$$ $*\" >> '" + pids().string() + "'\n" +
                                     testing::until_exists(gate(), "0.05") + "\nexit 1\n");
    stdfs::permissions(program, stdfs::perms::owner_all);
    registry::Registry reg;
    reg.projects.push_back(testing::one_tree_project(repo, "w-main", "repo"));
    s_.env = {"VESK_GH_BIN=" + program.string()};
    ASSERT_NO_FATAL_FAILURE(s_.start_on(tmp_ / "data", reg));
  }
  void TearDown() override {
    if (s_.c) s_.quit();
  }

  stdfs::path pids() const { return tmp_ / "gh.pids"; }
  stdfs::path gate() const { return tmp_ / "gh.gate"; }
  std::vector<pid_t> started() const {
    std::vector<pid_t> out;
    const std::string text = fs::read_file(pids()).value_or("");
    for (std::size_t at = 0; at < text.size();) {
      const auto end = text.find('\n', at);
      if (end == std::string::npos) break;
      out.push_back(static_cast<pid_t>(std::stoi(text.substr(at, end - at))));
      at = end + 1;
    }
    return out;
  }
  static bool ended(pid_t pid) {
    for (const auto& e : proc::process_table()) {
      if (e.pid == pid) return e.ended();
    }
    return true;
  }

  TempDir tmp_;
  RuntimeSession s_;
};

// The status query hangs from the start; every snapshot, alone or beside others, is answered
// while it still hangs.
TEST_F(GithubHanging, SnapshotsAnswerAtOnceWhileGhHangs) {
  ASSERT_TRUE(testing::eventually([&] { return !started().empty(); }));
  const pid_t hung = started().front();
  const auto answered = [](RuntimeSession& s) {
    const Call r = s.call("snapshot", Json::object(), testing::kPatience);
    return r.answered && !r.err;
  };
  EXPECT_TRUE(answered(s_));
  EXPECT_FALSE(ended(hung));
  std::vector<RuntimeSession> others(3);
  for (auto& o : others) {
    o.home = s_.home;
    o.c = FrameClient::connect(s_.home / "runtime.sock");
    ASSERT_TRUE(o.c);
    ASSERT_TRUE(o.c->request("h", "handshake", Json{{"protocol", 12}, {"client", "vesk"}}));
  }
  std::vector<char> ok(others.size(), 0);
  std::vector<std::thread> side;
  for (std::size_t i = 0; i < others.size(); ++i) side.emplace_back([&, i] { ok[i] = answered(others[i]); });
  for (auto& t : side) t.join();
  for (std::size_t i = 0; i < others.size(); ++i) EXPECT_TRUE(ok[i]) << "snapshot " << i;
  EXPECT_TRUE(answered(s_));
  EXPECT_FALSE(ended(hung)) << "the snapshots were answered only once the query ended";
}

// More status refreshes than the waiting pool has threads all wait for the one hung query: none is
// refused, a fresh connection is answered at once meanwhile, and the query's end answers them all.
TEST_F(GithubHanging, RefreshesBeyondTheWaitingPoolShareTheHungQuery) {
  ASSERT_TRUE(testing::eventually([&] { return !started().empty(); }));
  constexpr int kConns = 6;  // each with its most requests in flight: 192 in all
  constexpr int kEach = 32;
  std::vector<FrameClient> clients;
  for (int c = 0; c < kConns; ++c) {
    auto client = FrameClient::connect(s_.home / "runtime.sock");
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->request("h", "handshake", Json{{"protocol", 12}, {"client", "vesk"}}));
    for (int i = 0; i < kEach; ++i) {
      ASSERT_TRUE(client->send(
          protocol::Frame::req("s" + std::to_string(i), "github_status", Json{{"refresh", true}})));
    }
    clients.push_back(std::move(*client));
  }
  // The answer of each, or nothing when none came within `wait`; events are passed over.
  const auto answer = [](FrameClient& client,
                         std::chrono::milliseconds wait) -> std::optional<protocol::Frame> {
    while (auto frame = client.read_frame(wait)) {
      if (!frame->as_event()) return frame;
    }
    return std::nullopt;
  };
  for (auto& client : clients) {
    const auto early = answer(client, 300ms);
    EXPECT_FALSE(early) << early->to_line();
  }
  const Call settings = s_.call("get_settings", Json::object(), testing::kPatience);
  EXPECT_TRUE(settings.answered && !settings.err) << settings.refusal();
  // It came while the query still hung and every refresh waited.
  for (const pid_t pid : started()) EXPECT_FALSE(ended(pid)) << pid;
  for (auto& client : clients) {
    const auto early = answer(client, 0ms);
    EXPECT_FALSE(early) << early->to_line();
  }

  // The hung gh ends (it fails): its query ends and every refresh has its answer.
  testing::write_file(gate(), "");
  for (auto& client : clients) {
    for (int i = 0; i < kEach; ++i) {
      const auto frame = answer(client, testing::kPatience);
      ASSERT_TRUE(frame && frame->as_res()) << (frame ? frame->to_line() : "no answer") << "\n"
                                            << s_.stderr_tail();
      EXPECT_EQ(frame->as_res()->body["installed"], true);
    }
  }
  // One query ran (and its plain-text second try).
  const std::string runs = fs::read_file(pids()).value_or("");
  constexpr std::string_view kQuery = "auth status --json";
  std::size_t queries = 0;
  for (std::size_t at = runs.find(kQuery); at != std::string::npos; at = runs.find(kQuery, at + 1)) ++queries;
  EXPECT_EQ(queries, 1u) << runs;
}

// A `gh` still running when the runtime stops is ended with it.
TEST_F(GithubHanging, AGhStillRunningEndsWithTheRuntime) {
  ASSERT_TRUE(testing::eventually([&] { return !started().empty(); }));
  s_.quit();
  for (const pid_t pid : started()) EXPECT_TRUE(testing::eventually([&] { return ended(pid); })) << pid;
}

}  // namespace
}  // namespace talvo
