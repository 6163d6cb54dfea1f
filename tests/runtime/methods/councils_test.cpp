#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "council/answers.h"
#include "runtime/runtime.h"
#include "support/base/temp_dir.h"
#include "support/large_member.h"
#include "support/test_runtime.h"

namespace talvo::runtime {
namespace {

// A council member may read councils but not change them or their members' trees; the guard names
// the method it refused.
TEST(CouncilHandler, MembersAreRefusedTheMethodsThatChangeCouncils) {
  testing::TempDir dir;
  auto rt = testing::make_test_runtime(dir.path());
  ASSERT_TRUE(rt);
  registry::AgentRec member;
  member.id = "m1";
  member.worktree_id = "w1";
  member.backend = "claude";
  member.council = council::CouncilTag{"c0000aaaa", 0};
  rt->shared().registry.lock()->agents.push_back(member);

  ASSERT_TRUE(rt->dispatch("council_create", Json{{"name", "Review"}}));
  for (const char* method : {"council_create", "council_update", "council_delete", "council_open",
                             "council_cancel", "council_cleanup", "council_run"}) {
    auto r = rt->dispatch(method, Json{{"agent_id", "m1"}, {"id", "review"}, {"name", "X"}});
    ASSERT_FALSE(r) << method;
    EXPECT_NE(r.error().fmt().find(fmt::format("\"{}\" is forbidden for a council member", method)),
              std::string::npos)
        << r.error().fmt();
  }
  for (const char* method : {"council_list", "council_get"}) {
    EXPECT_TRUE(rt->dispatch(method, Json{{"agent_id", "m1"}, {"id", "review"}})) << method;
  }
  EXPECT_EQ(rt->shared().settings.lock()->councils.size(), 1U);
}

// Settling a member whose transcript is 40 MB leaves the runtime answering: snapshots are answered
// while it is written (the checked build aborts where its bytes are built under any lock).
TEST(CouncilHandler, ASnapshotAnswersWhileAMemberWithALargeTranscriptSettles) {
  testing::TempDir dir;
  auto rt = testing::make_test_runtime(dir.path());
  ASSERT_TRUE(rt);
  state::RuntimeState& shared = rt->shared();
  const testing::LargeMember big = testing::put_large_member(shared);

  std::atomic<bool> settled{false};
  std::thread settle([&] {
    council::settle_member(shared, "c-big", 0);
    settled = true;
  });
  int snapshots = 0;
  while (!settled.load()) {
    const bool answered = rt->dispatch("snapshot", Json::object()).has_value();
    EXPECT_TRUE(answered);
    if (!answered) break;
    ++snapshots;
  }
  settle.join();
  EXPECT_GT(snapshots, 0);
  EXPECT_FALSE(shared.registry.lock()->agent("big-member"));
  EXPECT_EQ(std::filesystem::file_size(shared.paths.root / "councils/c-big/transcripts/0.json"), big.bytes);
}

}  // namespace
}  // namespace talvo::runtime
