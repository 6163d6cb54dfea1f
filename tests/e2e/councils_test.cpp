// Council definitions through the socket of a real runtime: ids made from names, the settings
// file they are saved in, and the guard that keeps council members from changing councils.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "e2e/repo_runtime.h"

namespace talvo::e2e {
namespace {

// The keys of settings.json's top-level object, in file order.
std::vector<std::string> settings_keys(const stdfs::path& data) {
  const OJson file = OJson::parse(*fs::read_file(data / "settings.json"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : file.items()) keys.push_back(key);
  return keys;
}

TEST(CouncilsE2E, CreatesCouncilsWithFreeIdsAndSavesThemLastInSettings) {
  registry::AgentRec member;
  member.id = "member-agent";
  member.worktree_id = "w-main";
  member.backend = "claude";
  member.council = council::CouncilTag{"c0000aaaa", 0};
  RepoRuntime s;
  ASSERT_NO_FATAL_FAILURE(s.start({}, {member}));

  const Json members = Json::array({{{"backend", "claude"}}, {{"backend", "codex"}, {"model", "gpt-5"}}});
  const Json first = s.ok("council_create", {{"name", "Code Review"}, {"members", members}});
  EXPECT_EQ(first["council"]["id"], "code-review");
  EXPECT_EQ(first["council"]["vendors"], 2);
  EXPECT_EQ(s.ok("council_create", {{"name", "Code Review"}})["council"]["id"], "code-review-2");
  EXPECT_EQ(std::ranges::count_if(s.seen, [](const auto& e) { return e.first == "council.updated"; }), 2);

  const auto keys = settings_keys(s.tmp / "data");
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys.back(), "councils");
  const Json listed = s.ok("council_list", Json::object());
  ASSERT_EQ(listed["councils"].size(), 2U);
  EXPECT_EQ(listed["councils"][1]["id"], "code-review-2");

  // A council member may read councils but not change them.
  EXPECT_EQ(s.ok("council_get", {{"id", "code-review"}, {"agent_id", "member-agent"}})["council"]["name"],
            "Code Review");
  const std::string refusal = s.refused("council_create", {{"name", "Mine"}, {"agent_id", "member-agent"}});
  EXPECT_NE(refusal.find("\"council_create\" is forbidden for a council member"), std::string::npos)
      << refusal;
  EXPECT_EQ(s.refused("council_foo", Json::object()), "error: unknown method council_foo");

  // The councils outlive the runtime.
  s.quit();
  ASSERT_NO_FATAL_FAILURE(s.restart());
  EXPECT_EQ(s.ok("council_list", Json::object())["councils"].size(), 2U);
}

}  // namespace
}  // namespace talvo::e2e
