/*
 * Checks which flow nodes make a project worth polling, when the tick really polls, and how merge
 * and close requests turn into gh command lines. The fixture supplies a shared state with project
 * p1 and a fake gh that records its runs, so the checks compare those recorded arguments. Attempt
 * times live in the state map keyed by folder, which the tick test fills before it calls tick with
 * a clock value of its own.
 */
#include <gtest/gtest.h>

#include "github/gh.h"
#include "github/poll.h"
#include "github/sync.h"
#include "github_fixture.h"
#include "store/registry/registry.h"

namespace talvo::github {
namespace {

using testing::GithubFixture;

// An unset or empty provider is accepted like github, so pr.opened with an empty provider watches
// while the same event with gitlab does not. The topic needs its second part: task.done watches, a
// bare task does not.
TEST(Watchlist, NodesWatchPullRequestAndTaskTopicsOfGithub) {
  struct Case {
    std::optional<std::string> event;
    std::optional<std::string> provider;
    bool watches;
  };
  const std::vector<Case> cases = {
      {"github.pr.merged", "github", true},
      {"task.done", std::nullopt, true},
      {"pr.opened", "", true},
      {"pr.closed", "github", true},
      {"pr.opened", "gitlab", false},
      {"build.failed", "github", false},
      {std::nullopt, "github", false},
      {"task", std::nullopt, false},
  };
  for (const auto& c : cases) {
    flow::NodeDef node;
    node.event = c.event;
    node.provider = c.provider;
    EXPECT_EQ(subscribes_node(node), c.watches)
        << c.event.value_or("(none)") << " " << c.provider.value_or("(none)");
  }
}

// The tick polls a watched project once five minutes passed since its last attempt; an archived task
// keeps its project watched, and a project named twice is polled once.
TEST(Watchlist, TickPollsWatchedProjectsBehindTheFiveMinuteGate) {
  registry::Registry reg;
  GithubFixture probe;
  registry::ProjectRec unwatched;
  unwatched.id = "p2";
  unwatched.path = probe.dir / "other";
  registry::TaskRec archived;
  archived.id = "t1";
  archived.project_id = "p1";
  archived.archived_ts = 1;
  archived.sources = {{"github", "issue", "1", ""}};
  registry::TaskRec twice = archived;
  twice.id = "t2";
  twice.archived_ts.reset();
  GithubFixture fx;
  {
    auto r = fx.shared->registry.lock();
    // No task names p2, so it must stay unpolled; its last attempt time is still 0 at the end.
    r->projects.push_back(unwatched);
    r->tasks = {archived, twice};
  }
  // One second back, so that a stamp taken during the test is strictly later than this one even
  // within the same millisecond.
  const std::uint64_t before = registry::now_ms() - 1000;
  RepoState state;
  state.last_try = before;
  states().put(key(fx.folder()), state);

  // The gate is inclusive: one millisecond short of kTickGateMs runs nothing, exactly kTickGateMs
  // polls. The time is passed in, so the test need not wait.
  tick(*fx.shared, before + kTickGateMs - 1);
  EXPECT_TRUE(fx.fake.runs().empty());
  tick(*fx.shared, before + kTickGateMs);
  std::size_t repo_views = 0;
  // A poll makes api runs as well, so the repo runs stand for polls: one of them means p1 was
  // polled once although two tasks name it.
  for (const auto& r : fx.fake.runs()) repo_views += r.at(0) == "repo" ? 1 : 0;
  EXPECT_EQ(repo_views, 1U);
  EXPECT_GT(last_try(fx.folder()), before);
  EXPECT_EQ(last_try(probe.dir / "other"), 0U);
}

TEST(Watchlist, RequestsRefuseBadInputBeforeRunningGh) {
  GithubFixture fx;
  // The calls run while this table is built, so the check for no runs after the loop covers them
  // all. Matching is exact: Squash is refused though squash is a method, and #7 and 12a are not
  // plain numbers.
  const std::vector<std::pair<Result<void>, std::string>> cases = {
      {merge_pr(*fx.shared, "p1", "7", "Squash"), "unknown merge method Squash"},
      {merge_pr(*fx.shared, "p1", "#7", "squash"), "bad work item id"},
      {merge_pr(*fx.shared, "nope", "7", "squash"), "unknown project"},
      {close_item(*fx.shared, "p1", "story", "7", std::nullopt), "unknown work item kind story"},
      {close_item(*fx.shared, "p1", "issue", "12a", std::nullopt), "bad work item id"},
  };
  for (const auto& [result, text] : cases) {
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error().fmt(), text);
  }
  EXPECT_TRUE(fx.fake.runs().empty());
  auto unknown = poll_project(*fx.shared, "nope", 0, true);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().code(), "unknown_project");
}

TEST(Watchlist, ACloseWithABlankCommentSendsNoCommentAndAFailedPollStillSucceeds) {
  GithubFixture fx;
  fx.fake.add(Json{{"number", 3}, {"kind", "issue"}, {"updated_at", "t"}});
  fx.fake.save();
  ASSERT_TRUE(close_item(*fx.shared, "p1", "issue", "3", std::string("   ")).has_value());
  ASSERT_TRUE(close_item(*fx.shared, "p1", "issue", "3", std::string(" done ")).has_value());
  std::vector<std::vector<std::string>> closes;
  // Other gh runs are recorded too, so only those whose second argument is close are kept. The
  // blank comment leaves no --comment argument, and " done " arrives trimmed.
  for (const auto& r : fx.fake.runs()) {
    if (r.size() > 1 && r[1] == "close") closes.push_back(r);
  }
  ASSERT_EQ(closes.size(), 2U);
  EXPECT_EQ(closes[0], (std::vector<std::string>{"issue", "close", "3"}));
  EXPECT_EQ(closes[1], (std::vector<std::string>{"issue", "close", "3", "--comment", "done"}));

  GithubFixture no_repo;
  no_repo.fake.state()["repo"] = nullptr;
  no_repo.fake.add(Json{{"number", 4}, {"kind", "pr"}, {"updated_at", "t"}});
  no_repo.fake.save();
  // Without a repository the poll after the merge fails, yet the merge itself has been made by
  // then, so the request must report success.
  EXPECT_TRUE(merge_pr(*no_repo.shared, "p1", "4", "squash").has_value());
  EXPECT_EQ(no_repo.fake.runs().at(0), (std::vector<std::string>{"pr", "merge", "4", "--squash"}));
}

}  // namespace
}  // namespace talvo::github
