/*
 * Checks how GitHub JSON becomes work items, how a repository's items are ordered and turned into
 * change keys, and how poll intervals and cache ages are judged. The reader and key tests work on
 * values built in place. The polling tests go through state that the whole process shares: an
 * environment variable and the stores behind states() and repos(). What they put in those stores
 * stays there, so each uses folder names of its own.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "github/gh.h"
#include "github/items.h"
#include "github/sync.h"

namespace talvo::github {
namespace {

using namespace std::chrono_literals;

// How REST objects read: state, fork flag, reason, number.
TEST(WorkItemReaders, RestObjectsReadStateForkAndNumber) {
  struct Case {
    const char* name;
    const char* kind;
    const char* json;
    std::string state;
    // Unset for an issue, true or false for a pull request. Comparing the optional itself keeps
    // "no flag" apart from "not a fork".
    std::optional<bool> cross_repo;
    // Empty when the number can't be used: 42.0 is not an integer, and 9223372036854775808 is one
    // past the largest signed 64-bit value.
    std::string id;
  };
  // A merge time counts only on a closed pull request: number 1 reads as merged, while number 3
  // has one but stays open. Number 4 carries the time under "pull_request" instead. Objects
  // without a state read as open. Either the fork flag or differing owner logins make an item
  // cross-repository; a null head repository does not.
  const std::vector<Case> cases = {
      {"merged pr", "pr", R"({"number":1,"state":"closed","merged_at":"2029-01-01T00:00:00Z"})", "merged",
       false, "1"},
      {"closed pr", "pr", R"({"number":2,"state":"closed","merged_at":null})", "closed", false, "2"},
      {"open pr keeps open", "pr", R"({"number":3,"state":"open","merged_at":"x"})", "open", false, "3"},
      {"pr from the issues list", "pr", R"({"number":4,"state":"closed","pull_request":{"merged_at":"x"}})",
       "merged", false, "4"},
      {"issue never has the flag", "issue", R"({"number":5,"state":"closed","head":{"repo":{"fork":true}}})",
       "closed", std::nullopt, "5"},
      {"null head repository", "pr", R"({"number":6,"head":{"repo":null}})", "open", false, "6"},
      {"fork flag", "pr", R"({"number":7,"head":{"repo":{"fork":true}}})", "open", true, "7"},
      {"other owner", "pr",
       R"({"number":8,"head":{"repo":{"fork":false,"owner":{"login":"bo"}}},"base":{"repo":{"owner":{"login":"acme"}}}})",
       "open", true, "8"},
      {"same owner", "pr",
       R"({"number":9,"head":{"repo":{"owner":{"login":"acme"}}},"base":{"repo":{"owner":{"login":"acme"}}}})",
       "open", false, "9"},
      {"fraction number", "issue", R"({"number":42.0})", "open", std::nullopt, ""},
      {"number too large", "issue", R"({"number":9223372036854775808})", "open", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // The caller's kind decides how the object is read: number 5 has a forked head, yet as an
    // issue it gets no flag.
    const WorkItem item = parse_rest(Json::parse(c.json), c.kind);
    EXPECT_EQ(item.state, c.state) << c.name;
    EXPECT_EQ(item.cross_repo, c.cross_repo) << c.name;
    EXPECT_EQ(item.id, c.id) << c.name;
  }
  // The reason is lowercased, and a null body stays absent instead of becoming empty text.
  const WorkItem reason = parse_rest(
      Json::parse(R"({"state_reason":"NOT_PLANNED","body":null,"milestone":{"title":"v1"}})"), "issue");
  EXPECT_EQ(reason.state_reason, "not_planned");
  EXPECT_FALSE(reason.body.has_value());
  EXPECT_EQ(reason.milestone, "v1");
  // Here the reason arrives as "stateReason", not "state_reason", and ends up in the same field.
  // The label without a name is dropped, so two entries give one label.
  const WorkItem viewed = parse_item(
      Json::parse(R"({"number":7,"stateReason":"COMPLETED","labels":[{"name":"a"},{}]})"), "issue");
  EXPECT_EQ(viewed.state, "open");
  EXPECT_EQ(viewed.state_reason, "completed");
  EXPECT_EQ(viewed.labels, std::vector<std::string>{"a"});
}

TEST(WorkItemReaders, ViewOrdersByUpdateThenIdText) {
  RepoState state;
  state.repo = "acme/app";
  state.last_ok = 77;
  for (const auto& [id, at] :
       std::vector<std::pair<std::string, std::string>>{{"9", "b"}, {"10", "b"}, {"3", "c"}, {"1", "a"}}) {
    WorkItem item;
    item.kind = "issue";
    item.id = id;
    item.updated_at = at;
    state.items[{"issue", id}] = item;
  }
  const WorkItems list = view(state);
  std::vector<std::string> ids;
  for (const auto& i : list.items) ids.push_back(i.id);
  // Latest update first, so "c" leads. 10 and 9 share "b" and are then compared as text, where
  // "10" sorts before "9".
  EXPECT_EQ(ids, (std::vector<std::string>{"3", "10", "9", "1"}));
  const Json wire = list.to_json();
  EXPECT_EQ(wire["repo"], "acme/app");
  EXPECT_EQ(wire["checked_at"], 77);
  EXPECT_EQ(wire["items"].size(), 4U);
}

// {"a", "a"} and {"a"} are equal as sets, so the comparison has to count how often each member
// occurs.
TEST(WorkItemReaders, SameMembersIgnoresOrderButCountsDuplicates) {
  EXPECT_TRUE(same_members({"b", "a"}, {"a", "b"}));
  EXPECT_FALSE(same_members({"a", "a"}, {"a"}));
  EXPECT_TRUE(same_members({}, {}));
}

// Keys add up as an item moves on: a closed or merged pull request still carries its opened key,
// followed by the one for how it ended.
TEST(WorkItemReaders, ChangeKeysFollowTheState) {
  WorkItem item;
  item.kind = "pr";
  item.id = "7";
  for (const auto& [state, keys] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"open", {"github:acme/app#7:opened"}},
           {"closed", {"github:acme/app#7:opened", "github:acme/app#7:closed"}},
           {"merged", {"github:acme/app#7:opened", "github:acme/app#7:merged"}}}) {
    item.state = state;
    EXPECT_EQ(dedup_keys("acme/app", current_keys(item)), keys) << state;
  }
}

// The variable holds seconds and the result is milliseconds, so "30" gives 30000. Text that isn't
// a plain whole number, or is too large for one, falls back to 60000, but an explicit 0 is kept.
TEST(PollState, MinimumIntervalReadsTheVariable) {
  const std::vector<std::pair<std::optional<std::string>, std::uint64_t>> cases = {
      {std::nullopt, 60000}, {"", 60000},   {" 30", 60000}, {"-5", 60000}, {"abc", 60000},
      {"1e3", 60000},        {"30", 30000}, {"+30", 30000}, {"0", 0},      {"99999999999999999999", 60000},
  };
  for (const auto& [value, ms] : cases) {
    if (value) {
      ::setenv("VESK_GITHUB_MIN_SECS", value->c_str(), 1);
    } else {
      ::unsetenv("VESK_GITHUB_MIN_SECS");
    }
    EXPECT_EQ(min_ms(), ms) << value.value_or("(unset)");
  }
  ::unsetenv("VESK_GITHUB_MIN_SECS");
}

// A folder without state reads as 0. With a success at 100 and an attempt at 250 the answer is
// 250.
TEST(PollState, LastTryIsTheLaterOfSuccessAndAttempt) {
  EXPECT_EQ(last_try("/never/polled"), 0U);
  RepoState state;
  state.last_ok = 100;
  state.last_try = 250;
  // The key includes the gh program's name, so the lookup below finds this entry only while that
  // name stays the same.
  states().put(key("/polled/once"), state);
  EXPECT_EQ(last_try("/polled/once"), 250U);
}

TEST(PollState, CachedEntriesAreFreshForFiftyNineWholeSeconds) {
  const auto now = std::chrono::steady_clock::now();
  EXPECT_TRUE((Cached<int>{1, now - 59900ms}.fresh(now)));
  EXPECT_FALSE((Cached<int>{1, now - 60000ms}.fresh(now)));
  // The time argument backdates the entry, so expiry is tested without waiting. The 59 s entry
  // below leaves about a second for the test to reach its lookup.
  repos().put(key("/stale"), std::string("acme/app"), now - 60s);
  EXPECT_FALSE(repos().get(key("/stale")).has_value());
  repos().put(key("/fresh"), std::string("acme/app"), now - 59s);
  EXPECT_EQ(repos().get(key("/fresh")), std::optional<std::string>("acme/app"));
}

TEST(PollState, ItemKeysDifferOnlyInTheCommentFlag) {
  const std::string with = item_key("/r", "pr", "7", true);
  const std::string without = item_key("/r", "pr", "7", false);
  // The comment flag is the last field, so cutting at the final separator leaves the part both
  // keys must share.
  const auto cut = with.rfind('\x01');
  EXPECT_EQ(with.substr(0, cut), without.substr(0, without.rfind('\x01')));
  EXPECT_EQ(with.substr(cut + 1), "true");
  EXPECT_EQ(without.substr(cut + 1), "false");
}

}  // namespace
}  // namespace talvo::github
