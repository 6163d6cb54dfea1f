// A holder runs pi, which does not speak ACP, through the pi bridge: it opens pi's own session and
// reads its models before it reports ready, and its child's process group goes with it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "agents/holder/holder.h"
#include "fixtures/fake-acp-agent/fake_agent.h"
#include "fixtures/fake-pi/fake_pi.h"
#include "support/fake_program.h"

namespace talvo::holder {
namespace {

using testing::FakePi;
using testing::TempDir;

constexpr auto kWait = talvo::testing::kPatience;

// A pi with session "sess-1" and one model.
constexpr const char* kOpeningPi = R"({"on": {
  "get_state": [{"send": {"type":"response","id":"$id","command":"get_state","success":true,
                          "data":{"sessionId":"sess-1","model":{"provider":"a","id":"r","reasoning":true},"thinkingLevel":"low"}}}],
  "get_available_models": [{"send": {"type":"response","id":"$id","command":"get_available_models","success":true,
                                     "data":{"models":[{"provider":"a","id":"r","name":"R","reasoning":true}]}}}],
  "abort": [{"exit": 0}]
}})";

TEST(HolderPi, AHolderRunsPiAsAnAcpAgent) {
  TempDir dir;
  FakePi pi(dir.path(), kOpeningPi);
  HoldArgs args;
  args.agent_id = "pi-agent";
  args.cwd = dir.path();
  args.program = FakePi::program().string();
  args.args = {"--mode", "rpc"};
  args.env = pi.env();
  args.backend = "pi";
  args.pi = true;
  args.session_id = "sess-1";
  auto [handle, ready] = start(std::move(args));
  ASSERT_EQ(ready.wait_for(kWait), std::future_status::ready);
  const Ready booted = ready.get();
  ASSERT_TRUE(std::holds_alternative<std::uint32_t>(booted)) << std::get<std::string>(booted);
  auto hello = handle.connect_hello();
  ASSERT_TRUE(hello) << hello.error().fmt();
  EXPECT_EQ(hello->first.session_id, "sess-1");
  EXPECT_EQ(pi.args(), R"(["--mode","rpc","--session","sess-1"])");
  EXPECT_EQ(pi.wait_received(2), (std::vector<std::string>{
                                     R"({"type":"get_state","id":"bridge-open"})",
                                     R"({"type":"get_available_models","id":"bridge-models"})",
                                 }));

  const auto group = handle.pgid();
  handle.kill();
  EXPECT_TRUE(testing::eventually([&] { return !handle.alive(); }, kWait));
  EXPECT_TRUE(testing::wait_group_gone(static_cast<pid_t>(group)));
  EXPECT_FALSE(live_group(group));
}

}  // namespace
}  // namespace talvo::holder
