/*
 * Drives council requests against a test runtime, once for permissions and once for
 * responsiveness. Both tests put an agent with a council tag straight into the registry, because
 * the tag is what makes it a member. The first sends requests in that member's name through
 * dispatch and then checks that the settings are unchanged. The second settles a member on its own
 * thread while the main thread keeps asking for snapshots, which shows how long the settling
 * blocks other requests.
 */
#include "runtime/council_handlers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/supervisor.h"
#include "core/transcript.h"
#include "council/answers.h"
#include "runtime/runtime.h"
#include "support/base/temp_dir.h"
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

  // Sent without an agent_id, so the guard lets it through. It provides the council that the read
  // methods below look up as "review".
  ASSERT_TRUE(rt->dispatch("council_create", Json{{"name", "Review"}}));
  for (const char* method : {"council_create", "council_update", "council_delete", "council_open",
                             "council_cancel", "council_cleanup", "council_run"}) {
    // One set of params serves all the methods. The agent_id is what names the caller as a member.
    auto r = rt->dispatch(method, Json{{"agent_id", "m1"}, {"id", "review"}, {"name", "X"}});
    ASSERT_FALSE(r) << method;
    EXPECT_NE(r.error().fmt().find(fmt::format("\"{}\" is forbidden for a council member", method)),
              std::string::npos)
        << r.error().fmt();
  }
  for (const char* method : {"council_list", "council_get"}) {
    EXPECT_TRUE(rt->dispatch(method, Json{{"agent_id", "m1"}, {"id", "review"}})) << method;
  }
  // Still the one council from above: the refused create added none and the refused delete removed
  // none.
  EXPECT_EQ(rt->shared().settings.lock()->councils.size(), 1U);
}

// Settling a member whose transcript is 40 MB leaves the runtime answering: snapshots taken while
// it is written each come back within a second.
TEST(CouncilHandler, ASnapshotAnswersWhileAMemberWithALargeTranscriptSettles) {
  testing::TempDir dir;
  auto rt = testing::make_test_runtime(dir.path());
  ASSERT_TRUE(rt);
  agent::Shared& shared = rt->shared();
  {
    // The run id and the member's position, 0, have to match the agent's council tag and the
    // arguments to settle_member.
    council::RunState run;
    run.run_id = "c-big";
    run.council_id = "review";
    run.council_name = "Review";
    council::Member m;
    m.backend = "claude";
    m.state = council::MemberState::done;
    m.agent_id = "big-member";
    run.members.push_back(m);
    shared.councils.lock()->runs.insert_or_assign(run.run_id, run);
  }
  registry::AgentRec member;
  member.id = "big-member";
  member.worktree_id = "w1";
  member.backend = "claude";
  member.council = council::CouncilTag{"c-big", 0};
  shared.registry.lock()->agents.push_back(member);
  agent::Blocks blocks;
  // 4,000 blocks of 10,000 characters make 40,000,000, and the text around each block takes the
  // total past the limit checked below.
  for (int i = 0; i < 4'000; ++i) {
    blocks.push_back(transcript::Block{transcript::Block::Assistant{std::string(10'000, 'x'), std::nullopt}});
  }
  // What building the transcript's bytes alone takes on this machine now.
  const auto b0 = std::chrono::steady_clock::now();
  ASSERT_GT(transcript::to_text(blocks).size(), 40'000'000u);
  const auto build = std::chrono::steady_clock::now() - b0;
  shared.live_transcripts.with(
      [&](agent::LiveTranscripts& live) { *agent::blocks_for_write(live, "big-member", true) = blocks; });

  // Written by the settling thread and polled by this one, hence atomic.
  std::atomic<bool> settled{false};
  std::thread settle([&] {
    council::settle_member(shared, "c-big", 0);
    settled = true;
  });
  int snapshots = 0;
  std::chrono::steady_clock::duration longest{};
  while (!settled.load()) {
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(rt->dispatch("snapshot", Json::object()));
    longest = std::max(longest, std::chrono::steady_clock::now() - t0);
    ++snapshots;
  }
  settle.join();
  // Without a single snapshot `longest` would stay zero and the limits below would pass without
  // having tested anything.
  EXPECT_GT(snapshots, 0);
  const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  EXPECT_LT(longest, std::chrono::seconds(1)) << "longest snapshot " << ms(longest) << " ms";
  // This limit moves with the machine's speed: if building takes 400 ms, a snapshot must take
  // under 200. One that had to wait for the whole transcript to be built would exceed it.
  EXPECT_LT(longest, build / 2) << "longest snapshot " << ms(longest) << " ms, building the bytes "
                                << ms(build) << " ms";
  // Settling removes the member from the registry and leaves its transcript on disk, in a file
  // named after its position in the run.
  EXPECT_FALSE(shared.registry.lock()->agent("big-member"));
  EXPECT_GT(std::filesystem::file_size(shared.paths.root / "councils/c-big/transcripts/0.json"), 40'000'000u);
}

}  // namespace
}  // namespace talvo::runtime
