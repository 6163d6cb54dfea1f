// Naming a lineup of projects on a test runtime: how the request reads its project ids and alias,
// what it refuses without touching the registry file, and that a failed save leaves the lineup's
// name as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/system/fs.h"
#include "runtime/runtime.h"
#include "runtime/methods/tasks_handlers.h"
#include "support/agents.h"
#include "support/base/temp_dir.h"
#include "support/records.h"
#include "support/test_runtime.h"

namespace talvo::runtime {
namespace {

namespace stdfs = std::filesystem;

// Gives each test a runtime with three one-tree projects, both in memory and in the registry file,
// so a test can compare the two after a call.
class LineupAliasTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = testing::make_test_runtime(dir_.path());
    ASSERT_TRUE(rt_);
    auto reg = rt_->shared().registry.lock();
    for (const char* id : {"p-a", "p-b", "p-c"}) {
      auto p = testing::one_tree_project(dir_ / id, std::string("w-") + id);
      p.id = id;
      reg->projects.push_back(std::move(p));
    }
    ASSERT_TRUE(reg->save(rt_->shared().paths.registry()));
    // Subscribing comes last, so announced() can count only what the calls under test send.
    events_.emplace(rt_->shared().events.subscribe());
  }

  Result<Reply> call(const Json& params) { return set_lineup_alias(*rt_, Params(params)); }
  std::map<std::string, std::string> aliases() { return rt_->shared().registry.lock()->lineup_aliases; }
  std::string file() { return fs::read_file(rt_->shared().paths.registry()).value_or(""); }
  // Counting has to use up the queued events: the first test expects 1 after each of several calls
  // on this one subscription.
  std::size_t announced() { return testing::count_events(*events_, "registry.changed"); }

  testing::TempDir dir_;
  std::shared_ptr<Runtime> rt_;
  std::optional<sync::Subscriber<protocol::Frame>> events_;
};

// Ids are trimmed, blanks and non-text entries dropped, and the rest sorted and joined with "+".
// So " p-b + p-a+" becomes "p-a+p-b", and the list "p-c", 7, " p-a " becomes "p-a+p-c".
TEST_F(LineupAliasTest, IdsAndAliasAreReadAndTheNameIsSavedUnderTheLineupKey) {
  const struct {
    std::string what;
    Json params;
    std::string key;
    std::optional<std::string> alias;  // stored afterwards; none: no entry
  } cases[] = {
      {"key in reverse order, alias over two lines", Json{{"key", " p-b + p-a+"}, {"alias", "Web\nstack "}},
       "p-a+p-b", "Web stack"},
      {"ids win over key",
       Json{{"project_ids", {"p-c", 7, " p-a "}}, {"key", "p-a+p-b"}, {"alias", "\r\nBoth"}}, "p-a+p-c",
       "Both"},
      {"spaces remove the name", Json{{"project_ids", {"p-b", "p-a"}}, {"alias", "  "}}, "p-a+p-b",
       std::nullopt},
      {"no alias removes it too", Json{{"project_ids", {"p-a", "p-c"}}, {"alias", 5}}, "p-a+p-c",
       std::nullopt},
      {"removing an absent name still saves", Json{{"project_ids", {"p-b", "p-c"}}}, "p-b+p-c", std::nullopt},
  };
  // The cases share one runtime and their order matters: the third removes the name set by the
  // first, the fourth the one set by the second, and the fifth removes a name that was never
  // there.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = call(c.params);
    ASSERT_TRUE(got) << got.error().fmt();
    EXPECT_EQ(got->body.at("key"), c.key);
    const auto now = aliases();
    const auto at = now.find(c.key);
    EXPECT_EQ(at == now.end() ? std::nullopt : std::optional<std::string>(at->second), c.alias);
    // The file is parsed again, so a change made only in memory would fail here.
    const auto saved = registry::Registry::from_text(file());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->lineup_aliases, now);
    EXPECT_EQ(announced(), 1U);
  }
}

// Repeated ids count once, so "p-a", " p-a " and "" make one project, too few for a lineup. The
// last case names p-y although p-z was sent first, because the ids are checked in sorted order.
TEST_F(LineupAliasTest, RefusalsLeaveTheRegistryFileUnwritten) {
  const struct {
    Json params;
    std::string error;
  } cases[] = {
      {Json{{"project_ids", {"p-a", " p-a ", ""}}, {"alias", "One"}},
       "Multi-repo alias requires at least 2 projects."},
      {Json{{"key", "p-a"}, {"alias", "One"}}, "Multi-repo alias requires at least 2 projects."},
      {Json{{"alias", "None"}}, "Multi-repo alias requires at least 2 projects."},
      {Json{{"project_ids", {"p-z", "p-a", "p-y"}}, {"alias", "Ghosts"}}, "No project with id p-y."},
  };
  const std::string before = file();
  for (const auto& c : cases) {
    auto got = call(c.params);
    ASSERT_FALSE(got) << c.params.dump();
    EXPECT_EQ(got.error().fmt(), c.error) << c.params.dump();
  }
  EXPECT_EQ(file(), before);
  EXPECT_TRUE(aliases().empty());
  EXPECT_EQ(announced(), 0U);
}

TEST_F(LineupAliasTest, AFailedSaveLeavesTheOldName) {
  ASSERT_TRUE(call(Json{{"project_ids", {"p-a", "p-b"}}, {"alias", "Old"}}));
  (void)announced();
  // A folder where registry.json goes: every save fails.
  const stdfs::path file_path = rt_->shared().paths.registry();
  // The file must go first, since a folder can't be created over it. The inner folder keeps the
  // new one from being empty, so a plain remove can't clear it either.
  stdfs::remove(file_path);
  stdfs::create_directories(file_path / "blocker");

  // "New" would overwrite the stored name and "" would remove it; after the failed save both must
  // leave "Old" in memory.
  for (const char* alias : {"New", ""}) {
    EXPECT_FALSE(call(Json{{"project_ids", {"p-a", "p-b"}}, {"alias", alias}})) << alias;
    EXPECT_EQ(aliases(), (std::map<std::string, std::string>{{"p-a+p-b", "Old"}})) << alias;
  }
  // With a key that had no name yet, undoing the change means that no entry is left behind, not
  // even an empty one.
  EXPECT_FALSE(call(Json{{"project_ids", {"p-a", "p-c"}}, {"alias", "Fresh"}}));
  EXPECT_EQ(aliases(), (std::map<std::string, std::string>{{"p-a+p-b", "Old"}}));
  EXPECT_EQ(announced(), 0U);
}

}  // namespace
}  // namespace talvo::runtime
