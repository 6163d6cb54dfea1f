/*
 * Checks the two JSON forms of a work item: the ordered one, whose keys follow the declaration
 * order, and the sorted one. A nearly empty item shows which keys are there without being set,
 * then a copy with the rest filled in shows the full key order.
 */
#include <gtest/gtest.h>

#include "github/github.h"

namespace talvo::github {
namespace {

// Keys in declaration order; unset optionals left out, never null; the three lists always there.
TEST(WorkItem, JsonFormKeepsTheFieldOrderAndLeavesOutWhatIsUnset) {
  // The plain strings that are not set come out as "" instead of being left out, and the source is
  // "github" without being assigned.
  WorkItem bare;
  bare.kind = "issue";
  bare.id = "7";
  EXPECT_EQ(bare.to_ojson().dump(),
            R"({"source":"github","kind":"issue","id":"7","title":"","url":"","author":"","updated_at":"",)"
            R"("state":"","labels":[],"assignees":[],"review_requested":[]})");

  WorkItem full = bare;
  full.kind = "pr";
  full.state = "open";
  full.state_reason = "reopened";
  full.labels = {"bug"};
  full.milestone = "v2";
  full.head_ref = "fix";
  full.base_ref = "main";
  // This false and the empty body below are set values, not missing ones. A writer that tested the
  // value instead of whether the optional is set would drop both keys.
  full.cross_repo = false;
  full.body = "";
  full.maintainer_can_modify = true;
  full.head_repo_url = "https://github.test/fork/app.git";
  full.head_repo_owner = "fork";
  full.comments = std::vector<Comment>{{"ana", "Looks good", "2026-01-02T03:04:05Z"}};
  const OJson ordered = full.to_ojson();
  std::vector<std::string> keys;
  // Gathered by iteration, so that the order of the keys is compared and not just their presence.
  for (const auto& [key, value] : ordered.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"source",
                                            "kind",
                                            "id",
                                            "title",
                                            "url",
                                            "author",
                                            "updated_at",
                                            "state",
                                            "state_reason",
                                            "labels",
                                            "assignees",
                                            "review_requested",
                                            "milestone",
                                            "head_ref",
                                            "base_ref",
                                            "cross_repo",
                                            "body",
                                            "maintainer_can_modify",
                                            "head_repo_url",
                                            "head_repo_owner",
                                            "comments"}));
  EXPECT_EQ(ordered["cross_repo"], false);
  EXPECT_EQ(ordered["body"], "");
  EXPECT_EQ(ordered["comments"].dump(),
            R"([{"author":"ana","body":"Looks good","created_at":"2026-01-02T03:04:05Z"}])");
  // Parsing the ordered text into Json sorts its keys, so equal dumps mean that both forms hold
  // the same members with the same values.
  EXPECT_EQ(full.to_json().dump(), Json::parse(ordered.dump()).dump())
      << "the sorted form holds the same members";
}

}  // namespace
}  // namespace talvo::github
