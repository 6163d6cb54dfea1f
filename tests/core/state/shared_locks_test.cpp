// The runtime state's locks carry the ranks of the runtime's lock order: the order passes, a take
// against it aborts in the checked build.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/state/runtime_state.h"
#include "support/base/temp_dir.h"
#include "support/test_shared.h"

namespace talvo {
namespace {

using testing::TempDir;

TEST(SharedLocks, TheLockOrderPasses) {
  TempDir tmp;
  auto shared = testing::make_test_shared(tmp.path());
  state::RuntimeState& sh = *shared;
  {
    auto [flows, reg, sup, live] =
        sync::lock_in_order(sh.flows, sh.registry, sh.supervisor, sh.live_transcripts);
    EXPECT_TRUE(live->empty());
    // Leaf locks may be taken under the ordered ones, one at a time.
    EXPECT_EQ(*sh.link_status.lock(), "offline");
    sh.settings.with([](const settings::Settings&) {});
    sh.probe_states.lock()->clear();
  }
  // Once released, any of them may be taken again alone.
  EXPECT_FALSE(sh.supervisor.lock()->focused.has_value());
  EXPECT_TRUE(sh.flows.lock()->summaries().empty());
}

TEST(SharedLocksDeathTest, TakingAgainstTheOrderAborts) {
  if (!sync::kCheckedLocks) GTEST_SKIP() << "the order is checked only in the checked build";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir tmp;
  auto shared = testing::make_test_shared(tmp.path());
  state::RuntimeState& sh = *shared;
  EXPECT_DEATH(
      {
        auto sup = sh.supervisor.lock();
        auto reg = sh.registry.lock();
      },
      "taking registry \\(rank 20\\) while holding supervisor \\(rank 30\\)");
  EXPECT_DEATH(
      {
        auto reg = sh.registry.lock();
        sh.flows.with([](const flow::Engine&) {});
      },
      "taking flows \\(rank 10\\) while holding registry");
  EXPECT_DEATH(
      {
        auto live = sh.live_transcripts.lock();
        auto sup = sh.supervisor.lock();
      },
      "taking supervisor \\(rank 30\\) while holding live_transcripts");
  EXPECT_DEATH(
      {
        // Settings is a leaf: nothing ordered is taken under it.
        auto settings = sh.settings.lock();
        auto reg = sh.registry.lock();
      },
      "taking registry \\(rank 20\\) while holding settings");
}

}  // namespace
}  // namespace talvo
