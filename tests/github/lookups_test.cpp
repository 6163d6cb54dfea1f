/*
 * Runs the GitHub lookups against a fake gh and checks their answers, their refusals and often how
 * many times gh was started. Tests that need the fake fill in its data, save it and point the
 * program variable at it before the first lookup. Cached answers outlive a single lookup, so a
 * fresh temporary folder is used wherever an earlier answer could get in the way. The pull-request
 * test also fetches from local git repositories, and the last test holds a scripted gh at a gate
 * while many callers ask for the status.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/system/fs.h"
#include "github/github_state.h"

#include "git/git_fixture.h"
#include "github/gh.h"
#include "github/github.h"
#include "support/base/temp_dir.h"
#include "support/fake_gh.h"
#include "support/fake_program.h"

namespace talvo::github {
namespace {

using testing::FakeGh;
using testing::TempDir;

// Counts the recorded runs by their first two arguments. The size check comes first, so a run with
// fewer than two is skipped and not indexed past its end.
std::size_t runs_of(const FakeGh& fake, const std::string& first, const std::string& second) {
  std::size_t n = 0;
  for (const auto& r : fake.runs()) n += r.size() > 1 && r[0] == first && r[1] == second ? 1 : 0;
  return n;
}

TEST(Lookups, RepositoryNameIsCachedEvenWhenThereIsNone) {
  FakeGh none("");
  none.use();
  TempDir folder;
  EXPECT_EQ(repo_of(folder.path()), std::nullopt);
  EXPECT_EQ(repo_of(folder.path()), std::nullopt);
  // Two lookups but one run: that the folder has no repository was remembered like a name would
  // be.
  EXPECT_EQ(runs_of(none, "repo", "view"), 1U);
  // The same nullopt comes back for a folder known to have no repository and, below, for one never
  // asked about. cached_repo doesn't tell the two apart.
  EXPECT_EQ(cached_repo(folder.path()), std::nullopt);

  FakeGh named;
  named.use();
  TempDir other;
  EXPECT_EQ(cached_repo(other.path()), std::nullopt);
  EXPECT_EQ(repo_of(other.path()), std::optional<std::string>("acme/app"));
  EXPECT_EQ(cached_repo(other.path()), std::optional<std::string>("acme/app"));
  // Another program name is another cache: the answer of the first is not reused.
  const auto link = other / "gh-link";
  // The link starts the same fake under another path. Cache keys begin with the program's path, so
  // the first folder's "no repository" no longer applies and repo_of asks again.
  std::filesystem::create_symlink(FakeGh::program(), link);
  ::setenv("VESK_GH_BIN", link.c_str(), 1);
  EXPECT_EQ(cached_repo(folder.path()), std::nullopt);
  EXPECT_EQ(repo_of(folder.path()), std::optional<std::string>("acme/app"));
}

// An accepted number comes back as it was written, so "007" keeps its zeros.
TEST(Lookups, NumbersAreDigitsOnly) {
  for (const char* good : {"007", "12"}) EXPECT_EQ(number(good).value(), good);
  for (const char* bad : {"", "12a", "-3", "12 ", "#7"}) {
    ASSERT_FALSE(number(bad).has_value()) << bad;
    EXPECT_EQ(number(bad).error().fmt(), "bad work item id");
  }
}

TEST(Lookups, RepositoryNamesFollowGitHubsRules) {
  // 39 and 100 characters are the longest owner and name accepted. The refused list has one more
  // of each.
  const std::string owner39(39, 'a');
  const std::string name100(100, 'n');
  for (const std::string& good : std::vector<std::string>{"acme/app", "a/b", "a-b-c/x.y_z-1", "A1/.github",
                                                          owner39 + "/" + name100, "o/..x", "o/..."}) {
    EXPECT_TRUE(valid_repo(good)) << good;
  }
  // Owners take letters, digits and single inner hyphens; names also take dots and underscores.
  // Only the exact names "." and ".." are refused for their dots, so "..x" and "..." pass above.
  for (const std::string& bad : std::vector<std::string>{
           "", "acme", "acme/", "/app", "acme/app/x", "-acme/app", "acme-/app", "ac--me/app", "ac_me/app",
           "ac.me/app", "o/.", "o/..", "o/a b", "o/a?x=1", "o/a#f", "o/ä", owner39 + "a/x",
           "o/" + name100 + "n", "../../../user/keys?x=1#frag"}) {
    EXPECT_FALSE(valid_repo(bad)) << bad;
  }
  EXPECT_TRUE(valid_owner("octo-cat"));
  EXPECT_FALSE(valid_owner("octo/cat"));
}

TEST(Lookups, WorkItemsAreCachedWithAndWithoutComments) {
  FakeGh fake;
  fake.add(Json{{"number", 7},
                {"kind", "issue"},
                {"updated_at", "t"},
                {"state_reason", "not_planned"},
                {"body", "Body"},
                {"comments", Json::array({{{"author", "bo"}, {"body", "hi"}, {"created_at", "c"}}})}});
  fake.save();
  fake.use();
  TempDir folder;
  // Asking with comments first matters: that answer can also serve the request without them, with
  // the comments left out, which is why one run is counted below.
  auto with = work_item(folder.path(), "issue", "7", true);
  ASSERT_TRUE(with.has_value()) << with.error().fmt();
  EXPECT_EQ(with->state_reason, "not_planned");
  ASSERT_TRUE(with->comments.has_value());
  EXPECT_EQ(with->comments->at(0).author, "bo");
  auto without = work_item(folder.path(), "issue", "7", false);
  ASSERT_TRUE(without.has_value());
  EXPECT_FALSE(without->comments.has_value());
  EXPECT_EQ(runs_of(fake, "issue", "view"), 1U);
  // Both forms of the item must go. Had either stayed in the cache, the next request would be
  // answered from it and the count would remain 1.
  forget_item(folder.path(), "issue", "7");
  ASSERT_TRUE(work_item(folder.path(), "issue", "7", false).has_value());
  EXPECT_EQ(runs_of(fake, "issue", "view"), 2U);

  // A bad kind or id comes back as an error value. The id follows the same digits-only rule as
  // number().
  auto kind = work_item(folder.path(), "story", "7", false);
  ASSERT_FALSE(kind.has_value());
  EXPECT_EQ(kind.error().fmt(), "unknown work item kind story");
  EXPECT_EQ(work_item(folder.path(), "issue", "7a", false).error().fmt(), "bad work item id");

  // An older gh without "stateReason" still answers, without the reason.
  fake.set_mode("no_state_reason");
  // The first folder already has this issue cached with its reason, so the older gh has to be
  // asked from another one.
  TempDir other;
  auto old = work_item(other.path(), "issue", "7", false);
  ASSERT_TRUE(old.has_value()) << old.error().fmt();
  EXPECT_FALSE(old->state_reason.has_value());
}

TEST(Lookups, MergeMethodsDefaultToAllowed) {
  FakeGh fake;
  // Nothing is set for rebase, and it comes out as allowed, while the explicit false for merge is
  // kept.
  fake.state()["merge"] = Json{{"mergeCommitAllowed", false}, {"squashMergeAllowed", true}};
  fake.save();
  fake.use();
  TempDir folder;
  auto methods = merge_methods(folder.path());
  ASSERT_TRUE(methods.has_value()) << methods.error().fmt();
  EXPECT_EQ(*methods, (Json{{"merge", false}, {"rebase", true}, {"squash", true}}));
  fake.set_mode("signed_out");
  // A folder not asked about before, so no earlier answer can stand in for the sign-in failure.
  TempDir other;
  EXPECT_EQ(merge_methods(other.path()).error().code(), "gh_signed_out");
}

// Pull-request heads: from origin's pull refs, from a fork (into "pr-<owner>" when a remote of the
// owner's name points elsewhere), and the refusals.
TEST(Lookups, PullRequestBranchesAreFetchedFromOriginOrTheFork) {
  TempDir dir;
  const auto origin = testing::gitfx::make_origin(dir.path());
  const auto seed = dir / "seed";
  // GitHub offers the head of a pull request as refs/pull/<number>/head. Pushing a commit there
  // lets the local origin answer for number 7.
  testing::gitfx::sh(seed, {"push", "-q", "origin", "HEAD:refs/pull/7/head"});
  testing::gitfx::sh(dir.path(), {"init", "-q", "--bare", "fork.git"});
  testing::gitfx::sh(seed, {"push", "-q", (dir / "fork.git").string(), "HEAD:refs/heads/fork-work"});

  FakeGh fake;
  fake.add(Json{{"number", 7}, {"kind", "pr"}, {"head_ref", "feature"}, {"updated_at", "t"}});
  // The fork's owner is called "origin", like the remote the clone already has for another
  // address. This forces the "pr-" name.
  fake.add(Json{{"number", 8},
                {"kind", "pr"},
                {"head_ref", "fork-work"},
                {"updated_at", "t"},
                {"fork", {{"owner", "origin"}, {"clone_url", (dir / "fork.git").string()}}}});
  fake.add(Json{{"number", 9}, {"kind", "pr"}, {"head_ref", "-x"}, {"updated_at", "t"}});
  fake.add(Json{{"number", 10}, {"kind", "pr"}, {"head_ref", ""}, {"updated_at", "t"}});
  fake.add(Json{{"number", 11},
                {"kind", "pr"},
                {"head_ref", "b"},
                {"updated_at", "t"},
                {"head_owner", nullptr},
                {"fork", {{"owner", nullptr}, {"clone_url", "x"}}}});
  // Branches git would refuse as names and a fork owner GitHub would not have.
  fake.add(Json{{"number", 12}, {"kind", "pr"}, {"head_ref", "x:refs/heads/main"}, {"updated_at", "t"}});
  // The fork's address works here, so only the branch name can cause the refusal, and it must do
  // so before a remote "evil" is added.
  fake.add(Json{{"number", 13},
                {"kind", "pr"},
                {"head_ref", "a..b"},
                {"updated_at", "t"},
                {"fork", {{"owner", "evil"}, {"clone_url", (dir / "fork.git").string()}}}});
  fake.add(Json{{"number", 14},
                {"kind", "pr"},
                {"head_ref", "fork-work"},
                {"updated_at", "t"},
                {"fork", {{"owner", "ev/il"}, {"clone_url", (dir / "fork.git").string()}}}});
  fake.save();
  fake.use();

  auto same = resolve_pr_branch(origin.clone, "7");
  ASSERT_TRUE(same.has_value()) << same.error().fmt();
  // The branch is tracked under its head name, feature, although it was fetched by number.
  EXPECT_EQ(*same, (PrBranch{"feature", "origin"}));
  EXPECT_TRUE(
      testing::gitfx::sh_ok(origin.clone, {"rev-parse", "--verify", "-q", "refs/remotes/origin/feature"}));

  auto fork = resolve_pr_branch(origin.clone, "8");
  ASSERT_TRUE(fork.has_value()) << fork.error().fmt();
  EXPECT_EQ(*fork, (PrBranch{"fork-work", "pr-origin"}));
  EXPECT_TRUE(testing::gitfx::sh_ok(origin.clone,
                                    {"rev-parse", "--verify", "-q", "refs/remotes/pr-origin/fork-work"}));
  // The clone's own remote must keep its address. Reusing the name for the fork would send later
  // fetches of origin there.
  EXPECT_EQ(testing::gitfx::sh(origin.clone, {"remote", "get-url", "origin"}), origin.bare.string());

  // The refusals come from different checks: "-x" would read as an option and is stopped as an
  // argument, while 12 and 13 carry git's own message. In a fetch, "x:refs/heads/main" would be a
  // refspec that writes to the local main branch.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"9", "git: bad git argument: -x"},
      {"10", "This pull request has no head branch."},
      {"11", "Can't tell which fork this pull request comes from."},
      {"#7", "bad work item id"},
      {"12", "git: fatal: 'x:refs/heads/main' is not a valid branch name"},
      {"13", "git: fatal: 'a..b' is not a valid branch name"},
      {"14", "bad fork owner: ev/il"},
  };
  for (const auto& [n, text] : refused) {
    auto r = resolve_pr_branch(origin.clone, n);
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_EQ(r.error().fmt(), text) << n;
  }
  // A refused pull request added no remote and fetched nothing.
  EXPECT_EQ(testing::gitfx::sh(origin.clone, {"remote"}), "origin\npr-origin");
  EXPECT_FALSE(testing::gitfx::sh_ok(origin.clone, {"rev-parse", "--verify", "-q", "refs/remotes/origin/x"}));
}

TEST(Status, HostsAnswerAndPlainTextAreRead) {
  GhStatus s;
  // The "account" wording yields both host and login, and the CRLF line ends must not stay
  // attached to either.
  fill_from_text(s, "github.com\r\n  ✓ Logged in to github.com account ana (keyring)\r\n");
  EXPECT_TRUE(s.signed_in);
  EXPECT_EQ(s.host, "github.com");
  EXPECT_EQ(s.login, "ana");
  GhStatus plain;
  // The "as" wording yields the host but leaves the login unset.
  fill_from_text(plain, "✓ Logged in to ghe.test as bo\n");
  EXPECT_EQ(plain.host, "ghe.test");
  EXPECT_FALSE(plain.login.has_value());
  GhStatus none;
  fill_from_text(none, "nothing here");
  EXPECT_FALSE(none.signed_in);

  FakeGh fake;
  // Two hosts and, on github.com, two accounts: the status must pick github.com over z.test and
  // there the active "two", not "one", which is listed first.
  fake.state()["auth"] =
      Json{{"z.test", Json::array({{{"login", "zed"}, {"state", "success"}}})},
           {"github.com",
            Json::array({{{"login", "one"}, {"active", false}}, {{"login", "two"}, {"active", true}}})}};
  fake.save();
  fake.use();
  ::unsetenv("GITHUB_TOKEN");
  ::setenv("GH_TOKEN", "", 1);
  // true asks gh again, so the answer comes from this fake and not from a status kept by an
  // earlier test.
  const GhStatus got = status(true);
  EXPECT_TRUE(got.installed);
  EXPECT_TRUE(got.signed_in);
  EXPECT_EQ(got.host, "github.com");
  EXPECT_EQ(got.login, "two");
  EXPECT_FALSE(got.env_token);
  EXPECT_EQ(status(false), got);
  EXPECT_EQ(got.to_json(), (Json{{"env_token", false},
                                 {"host", "github.com"},
                                 {"installed", true},
                                 {"login", "two"},
                                 {"signed_in", true}}));

  fake.state()["auth"] = Json{{"github.com", Json::array({{{"login", "x"}, {"state", "error"}}})}};
  fake.save();
  // Without the refresh, the signed-in status from above could come back. An account in the error
  // state doesn't count as signed in, but gh still counts as installed.
  const GhStatus broken = status(true);
  EXPECT_TRUE(broken.installed);
  EXPECT_FALSE(broken.signed_in);
  ::unsetenv("GH_TOKEN");
}

// Every caller that asks while a status query runs shares it, a refresh included: however many
// ask while `gh` hangs, one `gh` runs, and they all get its answer.
TEST(Lookups, CallersDuringAStatusQueryShareIt) {
  TempDir dir;
  const auto runs = dir / "runs";
  const auto release = dir / "release";
  const auto program = dir / "gh";
  // Each run first appends a line to the runs file and then waits for the release file. Runs can
  // therefore be counted while they still hang.
  testing::write_file(program, "#!/bin/sh\necho run >> '" + runs.string() + "'\n" +
                                   testing::until_exists(release, "0.01") + "\necho '{\"hosts\":{}}'\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  ::setenv("VESK_GH_BIN", program.c_str(), 1);
  const testing::UnhurriedGh unhurried;  // the gate, not the deadline, ends each run
  // Counts started runs by their newlines; before the first run there is no file, which reads as
  // 0.
  const auto started = [&] {
    const std::string text = fs::read_file(runs).value_or("");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  };
  std::vector<std::future<GhStatus>> asked;
  asked.push_back(std::async(std::launch::async, [] { return status(true); }));
  // The query must be running before anyone else asks, or the callers below would not be arriving
  // in the middle of it.
  ASSERT_TRUE(testing::eventually([&] { return started() == 1; }));
  // The counter is read under the queries' own mutex, because the callers' threads change it
  // meanwhile.
  const auto joined = [] {
    StatusQueries& queries = status_queries();
    const std::lock_guard lock(queries.mu);
    return queries.joined;
  };
  // Taken as a starting value, so only the joins that follow are counted.
  const std::uint64_t before = joined();
  for (int i = 0; i < 8; ++i) {
    // Even numbers ask for a refresh and odd ones don't; both kinds have to join.
    asked.push_back(std::async(std::launch::async, [i] { return status(i % 2 == 0); }));
  }
  // The gate may open only after all eight have joined. A refresh arriving after the answer would
  // start a second gh.
  EXPECT_TRUE(testing::eventually([&] { return joined() == before + 8; }));

  // Callers that hold no thread join the same query, and so do those that come after a caller
  // without a thread began one and before it ran; a start that is refused answers at once.
  std::vector<std::string> given;
  std::mutex given_mu;
  // Answers can arrive on another thread, so the list is changed and read under its mutex.
  const auto give = [&](std::expected<GhStatus, std::string> got) {
    const std::lock_guard lock(given_mu);
    given.push_back(got ? (got->installed ? "installed" : "not installed") : got.error());
  };
  // Passed where a query is already under way: being called at all fails the test, and the refusal
  // it returns starts nothing.
  const auto never = [](std::function<void()>) -> std::optional<std::string> {
    ADD_FAILURE() << "a second query began";
    return "refused";
  };
  for (int i = 0; i < 3; ++i) status_later(give, never);
  testing::write_file(release, "");
  for (auto& a : asked) EXPECT_TRUE(a.get().installed);
  // Nine callers waiting on threads and three with callbacks were served by a single run.
  EXPECT_EQ(started(), 1u);
  // The futures can be ready before the last callback has been called, so this waits for all
  // three.
  EXPECT_TRUE(testing::eventually([&] {
    const std::lock_guard lock(given_mu);
    return given.size() == 3;
  }));

  // Closes the gate again, so that the second query hangs like the first.
  std::filesystem::remove(release);
  std::vector<std::function<void()>> held;  // the query begun, not yet run
  // Accepts the start, since nullopt means no refusal, but only stores the work. That leaves a
  // query begun with nothing running it.
  const auto hold = [&](std::function<void()> run) -> std::optional<std::string> {
    held.push_back(std::move(run));
    return std::nullopt;
  };
  status_later(give, hold);
  // Joins the stored query: it counts as under way from the moment it was accepted, not from when
  // gh starts.
  status_later(give, never);
  ASSERT_EQ(held.size(), 1u);
  // The stored work blocks until the gate opens, so it needs a thread other than the one that
  // opens it.
  std::thread runner(held.front());
  ASSERT_TRUE(testing::eventually([&] { return started() == 2; }));
  testing::write_file(release, "");
  // Once the work has returned, its two callers have their answers and the next caller finds no
  // query to join.
  runner.join();
  // With no query to join, the starter is called and its refusal goes to the caller as the error.
  // The answer is there when status_later returns, so nothing waits for it below.
  status_later(give, [](std::function<void()>) -> std::optional<std::string> { return "too many"; });
  const std::lock_guard lock(given_mu);
  // Three answers from the first query, two from the stored one, then the refusal.
  EXPECT_EQ(given, (std::vector<std::string>{"installed", "installed", "installed", "installed", "installed",
                                             "too many"}));
  ::unsetenv("VESK_GH_BIN");
}

}  // namespace
}  // namespace talvo::github
