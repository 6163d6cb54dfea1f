/*
 * Drives sync against a fake gh and checks what it returns, what it stores per folder and which
 * API requests it made. The first sync of a folder reads the open issues and pull requests in
 * full; later ones ask for items changed since a cursor and send a stored tag to learn that
 * nothing changed. The order of runs within a test therefore matters, because a later run builds
 * on the state an earlier one left. To see a difference reported, a test changes the fake's items,
 * saves them and syncs again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "github/gh.h"
#include "github/github.h"
#include "github/sync.h"
#include "support/base/temp_dir.h"
#include "support/fake_gh.h"

namespace talvo::github {
namespace {

using testing::FakeGh;
using testing::gh_time;
using testing::TempDir;

// A fake repository with `issues` open issues and `prs` open pull requests, and a folder of its own
// (every cache is keyed by folder, so each test starts afresh).
struct SyncRepo {
  FakeGh fake;
  TempDir folder;

  // Numbers run on from the issues to the pull requests, and the update time follows the number:
  // SyncRepo(5, 3) makes issues 1 to 5 and pull requests 6 to 8, with item 8 the newest.
  SyncRepo(int issues, int prs) {
    int n = 1;
    for (int i = 0; i < issues; ++i, ++n)
      fake.add(Json{{"number", n}, {"kind", "issue"}, {"updated_at", gh_time(n)}});
    for (int i = 0; i < prs; ++i, ++n) {
      fake.add(Json{
          {"number", n}, {"kind", "pr"}, {"updated_at", gh_time(n)}, {"head_ref", "b" + std::to_string(n)}});
    }
    // Tests that edit the items after this point save again before their next run, or gh would not
    // see the edit.
    fake.save();
    fake.use();
  }
  // The defaults ask for a refresh with no minimum age, so a plain run() is not held back by the
  // throttle.
  Result<Poll> run(bool refresh = true, std::uint64_t min = 0, const std::vector<std::string>& refs = {}) {
    return sync(folder.path(), refresh, min, refs);
  }
  // The arguments of the runs that asked for `path_part`.
  std::vector<std::vector<std::string>> asked(const std::string& path_part) const {
    // The match is a plain substring of the request path, so "/issues/1" would also match
    // "/issues/10"; choose item numbers that cannot clash.
    std::vector<std::vector<std::string>> out;
    for (auto& r : fake.runs()) {
      if (r.size() > 1 && r[0] == "api" && r[1].find(path_part) != std::string::npos) out.push_back(r);
    }
    return out;
  }
};

std::vector<std::string> change_keys(const Poll& poll) {
  // The keys look like "github:acme/app#3:merged". Sorting them keeps the checks independent of
  // the order in which changes are found.
  auto keys = dedup_keys(poll.view.repo, poll.changes);
  std::ranges::sort(keys);
  return keys;
}

TEST(Sync, FullSyncThenIncrementalWithCursorThenNotModified) {
  SyncRepo repo(5, 3);
  auto first = repo.run();
  ASSERT_TRUE(first.has_value()) << first.error().fmt();
  EXPECT_TRUE(first->first);
  EXPECT_TRUE(first->synced);
  EXPECT_EQ(first->view.repo, "acme/app");
  EXPECT_EQ(first->view.items.size(), 8U);
  EXPECT_EQ(change_keys(*first).size(), 8U);
  EXPECT_GT(first->view.checked_at, 0U);

  auto second = repo.run();
  ASSERT_TRUE(second.has_value()) << second.error().fmt();
  EXPECT_FALSE(second->first);
  EXPECT_TRUE(second->synced);
  EXPECT_TRUE(second->changes.empty());
  // The full sync makes no state=all request, so the ones counted here are incremental. The cursor
  // is the newest update time seen, gh_time(8) from item 8, and no tag header is sent yet because
  // no earlier answer to this request exists.
  auto incremental = repo.asked("state=all");
  ASSERT_EQ(incremental.size(), 1U);
  EXPECT_NE(incremental[0][1].find("&since=" + gh_time(8)), std::string::npos) << incremental[0][1];
  EXPECT_EQ(std::ranges::count(incremental[0], "-H"), 0);

  // Holds the time of the last attempt. A run that finds nothing new is an attempt too, so the
  // time may move on but not back.
  const std::uint64_t last_ok = last_try(repo.folder.path());
  auto third = repo.run();
  ASSERT_TRUE(third.has_value()) << third.error().fmt();
  EXPECT_FALSE(third->synced);
  incremental = repo.asked("state=all");
  // This run repeats the request with the tag of the previous answer. Nothing changed, so synced
  // is false and checked_at keeps its value.
  ASSERT_EQ(incremental.size(), 2U);
  EXPECT_EQ(std::ranges::count(incremental[1], "-H"), 1);
  EXPECT_TRUE(incremental[1].back().starts_with("If-None-Match: W/")) << incremental[1].back();
  EXPECT_EQ(third->view.checked_at, second->view.checked_at);
  EXPECT_GE(last_try(repo.folder.path()), last_ok);
}

TEST(Sync, IncrementalFindsMergesClosesReopeningsAndEdits) {
  SyncRepo repo(2, 2);
  ASSERT_TRUE(repo.run().has_value());
  // Items 1 and 2 are issues, 3 and 4 pull requests. Closing with merged set gives "merged",
  // closing without it gives "closed", and an edit of title or labels is reported among the
  // updates, not the changes.
  repo.fake.item(3)->update(Json{{"state", "closed"}, {"merged", true}, {"updated_at", gh_time(100)}});
  repo.fake.item(4)->update(Json{{"state", "closed"}, {"updated_at", gh_time(101)}});
  repo.fake.item(1)->update(Json{{"title", "Renamed"}, {"labels", {"b", "a"}}, {"updated_at", gh_time(102)}});
  repo.fake.add(Json{{"number", 9}, {"kind", "issue"}, {"updated_at", gh_time(103)}});
  // Not seen before and already closed, so it must appear neither among the changes nor among the
  // updates.
  repo.fake.add(Json{{"number", 10}, {"kind", "issue"}, {"state", "closed"}, {"updated_at", gh_time(104)}});
  repo.fake.save();
  auto poll = repo.run();
  ASSERT_TRUE(poll.has_value()) << poll.error().fmt();
  EXPECT_EQ(change_keys(*poll),
            (std::vector<std::string>{"github:acme/app#3:merged", "github:acme/app#4:closed",
                                      "github:acme/app#9:opened"}));
  ASSERT_EQ(poll->updates.size(), 1U);
  EXPECT_EQ(poll->updates[0].item.id, "1");
  EXPECT_EQ(poll->updates[0].changes, (std::vector<std::string>{"title", "labels"}));
  // Details were asked for the pull requests whose state changed.
  EXPECT_EQ(repo.asked("/pulls/3").size(), 1U);

  repo.fake.item(4)->update(Json{{"state", "open"}, {"updated_at", gh_time(200)}});
  // Only the order of the labels differs from the edit before, so this must not count as an update
  // even though updated_at moved.
  repo.fake.item(1)->update(Json{{"labels", {"a", "b"}}, {"updated_at", gh_time(201)}});
  repo.fake.save();
  auto reopened = repo.run();
  ASSERT_TRUE(reopened.has_value());
  // Reopening is reported as an update of the item; it adds no entry to the changes.
  EXPECT_TRUE(reopened->changes.empty());
  ASSERT_EQ(reopened->updates.size(), 1U);
  EXPECT_EQ(reopened->updates[0].item.id, "4");
  EXPECT_EQ(reopened->updates[0].changes, std::vector<std::string>{"reopened"});
}

// A long backlog is read whole, oldest first, and the cursor ends at the newest item read.
TEST(Sync, ABacklogOfChangesIsReadWholeOldestFirst) {
  SyncRepo repo(0, 0);
  for (int n = 1; n <= 350; ++n)
    repo.fake.add(Json{{"number", n}, {"kind", "issue"}, {"updated_at", gh_time(n)}});
  repo.fake.save();
  auto full = repo.run();
  ASSERT_TRUE(full.has_value()) << full.error().fmt();
  EXPECT_EQ(full->view.items.size(), 350U);  // every open issue, past the first page
  // The new times run from 1001 to 1350 and so lie past the cursor at 350 that the full sync left.
  for (int n = 1; n <= 350; ++n)
    repo.fake.item(n)->update(Json{{"state", "closed"}, {"updated_at", gh_time(1000 + n)}});
  repo.fake.save();
  auto poll = repo.run();
  ASSERT_TRUE(poll.has_value()) << poll.error().fmt();
  EXPECT_EQ(poll->changes.size(), 350U);
  EXPECT_TRUE(
      std::ranges::all_of(poll->changes, [](const Change& c) { return c.kind == ChangeKind::closed; }));
  const auto pages = repo.asked("state=all");
  // At GitHub's limit of 100 items a page, 350 items need four pages: three full ones and one of
  // 50. Reading in ascending order means that a cursor taken from the last item read leaves no
  // older change behind.
  ASSERT_EQ(pages.size(), 4U);
  EXPECT_NE(pages[0][1].find("direction=asc"), std::string::npos);
  EXPECT_NE(pages[3][1].find("&page=4"), std::string::npos);
  // Clears the record so that at(0) below is the request of the next run and not a page of this
  // one.
  repo.fake.clear_runs();
  auto next = repo.run();
  ASSERT_TRUE(next.has_value());
  EXPECT_NE(repo.asked("state=all").at(0)[1].find("&since=" + gh_time(1350)), std::string::npos);
}

// The open list is read whole or not at all: a page past the first that fails fails the sync, so
// that the items it would have held are neither taken for gone nor skipped by the next sync's
// cursor.
TEST(Sync, AnOpenListWhoseLaterPageFailsIsNoList) {
  // 150 items do not fit one page of 100, so the second page, which is set to fail, is really
  // asked for.
  SyncRepo repo(150, 0);
  repo.fake.set_mode("page_2_fails");
  auto failed = repo.run();
  // The message reads the result's value, which is fine: gtest evaluates it only when the
  // assertion fails, and then there is a value.
  ASSERT_FALSE(failed.has_value()) << failed->view.items.size() << " items taken for the whole list";
  EXPECT_EQ(failed.error().fmt(), "gh: Bad Gateway (HTTP 502)");
  // Nothing of the partial list is stored, so item 1 is still unknown to the cache.
  EXPECT_FALSE(cached_item(repo.folder.path(), "issue", "1").has_value());
  repo.fake.set_mode("");
  auto full = repo.run();
  ASSERT_TRUE(full.has_value()) << full.error().fmt();
  EXPECT_EQ(full->view.items.size(), 150U);
}

TEST(Sync, FailuresKeepTheAttemptTimeAndTheStoredState) {
  SyncRepo repo(1, 0);
  ASSERT_TRUE(repo.run().has_value());
  const std::uint64_t before = last_try(repo.folder.path());
  repo.fake.set_mode("status_500");
  auto failed = repo.run();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().fmt(), "gh api returned 500");
  // A failed sync counts as an attempt but leaves the stored items alone, so item 1 can still be
  // read.
  EXPECT_GE(last_try(repo.folder.path()), before);
  EXPECT_EQ(cached_item(repo.folder.path(), "issue", "1").value().id, "1");

  repo.fake.set_mode("signed_out");
  auto signed_out = repo.run();
  ASSERT_FALSE(signed_out.has_value());
  EXPECT_EQ(signed_out.error().code(), "gh_signed_out");

  FakeGh none("");
  none.use();
  TempDir plain;
  auto no_repo = sync(plain.path(), true, 0, {});
  ASSERT_FALSE(no_repo.has_value());
  EXPECT_EQ(no_repo.error().fmt(), "This project has no GitHub repository.");
  // This folder was not tried before, so its time started at 0. The failure must stamp it too, or
  // the five-minute gate of the tick would not hold the folder back.
  EXPECT_GT(last_try(plain.path()), 0U);
}

TEST(Sync, ThrottleAnswersTheStoredListWithoutRunningGh) {
  SyncRepo repo(1, 0);
  ASSERT_TRUE(repo.run().has_value());
  repo.fake.clear_runs();
  // The sync just made is younger than 60000 ms, so the stored list answers. The next call has no
  // minimum age and is answered from the store because refresh is false.
  auto throttled = repo.run(true, 60000);
  ASSERT_TRUE(throttled.has_value());
  EXPECT_FALSE(throttled->synced);
  EXPECT_EQ(throttled->view.items.size(), 1U);
  auto without_refresh = repo.run(false, 0);
  ASSERT_TRUE(without_refresh.has_value());
  EXPECT_FALSE(without_refresh->synced);
  EXPECT_TRUE(repo.fake.runs().empty());
}

// Syncs of one folder wait for each other and look again: a burst reaches GitHub once.
TEST(Sync, ABurstOfSyncsOfOneFolderReachesGitHubOnce) {
  SyncRepo repo(1, 0);
  ASSERT_TRUE(repo.run().has_value());
  // Makes the last sync look 5000 ms old, past the 2000 ms the burst asks for. The first thread
  // therefore syncs and stamps a new time; the others wait, look again, find it younger than 2000
  // ms and answer from the store.
  states().update(key(repo.folder.path()), [](RepoState& s) { s.last_ok = s.last_try = s.last_try - 5000; });
  repo.fake.clear_runs();
  std::vector<std::thread> burst;
  // The elements are int because std::vector<bool> packs its bits into shared words, and threads
  // writing different elements would race. The vector has its full size before the first thread
  // starts, so no element moves.
  std::vector<int> answered(4, 0);  // one element per thread
  for (std::size_t i = 0; i < answered.size(); ++i) {
    burst.emplace_back([&, i] { answered[i] = sync(repo.folder.path(), true, 2000, {}).has_value(); });
  }
  for (auto& t : burst) t.join();
  EXPECT_EQ(answered, std::vector<int>(4, 1));
  EXPECT_EQ(repo.asked("state=all").size(), 1U);
}

TEST(Sync, FullSyncFetchesReferencedItemsNoListHolds) {
  SyncRepo repo(1, 0);
  repo.fake.add(Json{{"number", 7}, {"kind", "issue"}, {"state", "closed"}, {"updated_at", gh_time(50)}});
  repo.fake.save();
  // Item 1 is in the open list and needs no request of its own, 7 is closed and so has to be
  // fetched singly, and 404 exists nowhere and must not fail the sync.
  auto poll = repo.run(true, 0, {"1", "7", "404"});
  ASSERT_TRUE(poll.has_value()) << poll.error().fmt();
  EXPECT_EQ(cached_item(repo.folder.path(), "issue", "7").value().state, "closed");
  EXPECT_EQ(repo.asked("/issues/1").size(), 0U);
  EXPECT_EQ(repo.asked("/issues/7").size(), 1U);
  // A closed item first met through a reference yields both an opened and a closed change, so item
  // 7 gives two keys and item 1 gives one.
  EXPECT_EQ(change_keys(*poll),
            (std::vector<std::string>{"github:acme/app#1:opened", "github:acme/app#7:closed",
                                      "github:acme/app#7:opened"}));
}

// A repository name that is not "owner/name" and a task's reference that is not a number are
// never put into an API path.
TEST(Sync, NamesFromOutsideNeverReachAnApiPath) {
  FakeGh odd("../../../user/keys?x=1#frag");
  odd.use();
  TempDir folder;
  auto refused = sync(folder.path(), true, 0, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().fmt(), "This project has no GitHub repository.");
  // gh may still run to look up the repository, but none of its runs may be an api call.
  for (const auto& r : odd.runs()) EXPECT_NE(r.at(0), "api") << r.at(1);

  SyncRepo repo(1, 0);
  repo.fake.add(Json{{"number", 7}, {"kind", "issue"}, {"state", "closed"}, {"updated_at", gh_time(50)}});
  repo.fake.save();
  // References are judged one by one: the two malformed ones are dropped and the plain 7 is still
  // fetched, so the sync succeeds.
  auto poll = repo.run(true, 0, {"../../user/keys", "7?x=1", "7"});
  ASSERT_TRUE(poll.has_value()) << poll.error().fmt();
  EXPECT_EQ(repo.asked("user/keys").size(), 0U);
  EXPECT_EQ(repo.asked("?x=1").size(), 0U);
  EXPECT_EQ(repo.asked("/issues/7").size(), 1U);
}

}  // namespace
}  // namespace talvo::github
