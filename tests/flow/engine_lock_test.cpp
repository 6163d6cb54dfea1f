// No child runs under the agentflow engine lock: a hook or an agent the child starts may call the
// runtime and wait for that very lock. The checked build aborts a child started while the lock is
// held, naming the program and the lock; a step (flow/steps.h) begun under the lock runs its child
// once the lock is let go.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/sync/basics.h"
#include "base/sync/locks.h"
#include "flow/starts/steps.h"
#include "git/git.h"
#include "git/git_fixture.h"
#include "support/base/temp_dir.h"
#include "support/test_shared.h"

namespace talvo::flow {
namespace {

TEST(FlowEngineLockDeathTest, AChildStartedUnderTheEngineLockAborts) {
  if (!sync::kCheckedLocks) GTEST_SKIP() << "the check is made only in the checked build";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::TempDir dir;
  const auto repo = testing::gitfx::make_repo(dir.path() / "repo");
  auto shared = testing::make_test_shared(dir.path(), registry::Registry{});
  EXPECT_DEATH(shared->flows.with([&](Engine&) {
    (void)git::git(repo, {"status", "--porcelain"});
  }),
               "child started under a lock that allows none: git .*status --porcelain while holding flows "
               "\\(rank 10\\)");
}

TEST(FlowEngineLock, AStepBegunUnderTheLockRunsItsChildOnceTheLockIsLetGo) {
  testing::TempDir dir;
  const auto repo = testing::gitfx::make_repo(dir.path() / "repo");
  auto shared = testing::make_test_shared(dir.path(), registry::Registry{});
  Result<std::string> head = fail(error::Error::msg("never ran"));
  bool committed = false;
  {
    auto engine = shared->flows.lock();
    ASSERT_TRUE(run_step(*shared, "test", [&](state::RuntimeState& s) {
      head = git::git(repo, {"rev-parse", "HEAD"});
      committed = s.flows.with([&](Engine&) { return true; });
    }));
  }
  wait_for_steps(sync::deadline_after(std::chrono::seconds(60)));
  ASSERT_TRUE(head) << head.error().fmt();
  EXPECT_FALSE(head->empty());
  EXPECT_TRUE(committed);
}

}  // namespace
}  // namespace talvo::flow
