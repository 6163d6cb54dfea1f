// The pairing requests and the drive requests as a client reaches them through the runtime: their
// params, their refusals, and the Macs view they answer.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "runtime/runtime.h"
#include "support/base/temp_dir.h"
#include "support/test_runtime.h"

namespace talvo::runtime {
namespace {

// Cancelling with nothing pending and unpairing an unknown Mac both succeed, so a client may
// repeat them. Pairing with or answering that same unknown Mac is refused.
TEST(PairingArms, RefusalsCarryTheirTextAndEveryAnswerIsTheMacsView) {
  testing::TempDir dir;
  auto rt = testing::make_test_runtime(dir.path());
  ASSERT_TRUE(rt);
  const struct {
    const char* method;
    Json params;
    const char* error;  // empty: answers the Macs view
  } cases[] = {
      {"remote_pair", Json::object(), "missing device_id"},
      {"remote_pair", Json{{"device_id", "wasp"}}, "That Mac isn't on your account."},
      {"remote_pair_answer", Json{{"device_id", "wasp"}, {"accept", true}}, "That Mac isn't asking to pair."},
      {"remote_pair_answer", Json{{"accept", true}}, "missing device_id"},
      {"remote_pair_cancel", Json::object(), ""},
      {"remote_unpair", Json{{"device_id", "wasp"}}, ""},
      {"remote_unpair", Json::object(), "missing device_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params.dump());
    const auto answer = rt->dispatch(c.method, c.params);
    // An empty error text marks a row that must succeed.
    if (*c.error != '\0') {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().fmt(), c.error);
      continue;
    }
    ASSERT_TRUE(answer) << answer.error().fmt();
    // No row leaves a pairing open, so both directions are null in each view.
    EXPECT_EQ((*answer)["pairing"], (Json{{"incoming", nullptr}, {"outgoing", nullptr}}));
    EXPECT_TRUE((*answer)["macs"].is_array());
  }
}

// Drive requests enter through drive, with a slot and a channel for frames, and not through
// dispatch.
TEST(PairingArms, DriveRequestsReachTheDriveLayer) {
  testing::TempDir dir;
  auto rt = testing::make_test_runtime(dir.path());
  ASSERT_TRUE(rt);
  auto slot = std::make_shared<server::DriveSlot>();
  auto [tx, rx] = sync::Channel<protocol::Frame>::unbounded();
  // Nothing has been attached to the slot, so the call fails as detached although snapshot is a
  // valid method.
  const auto called = rt->drive(slot, tx, "c1", "remote_call", Json{{"method", "snapshot"}});
  // as_err gives null when the answer is no error, so this must hold before the code is read.
  ASSERT_NE(called.as_err(), nullptr);
  EXPECT_EQ(called.as_err()->code, "remote_detached");
  // The test runtime is not signed in, and that is reported before the unknown device.
  const auto attached = rt->drive(slot, tx, "c2", "remote_attach", Json{{"device_id", "wasp"}});
  ASSERT_NE(attached.as_err(), nullptr);
  EXPECT_EQ(attached.as_err()->code, "remote_unavailable");
  EXPECT_EQ(attached.as_err()->message, "Sign in to work on another Mac.");
}

}  // namespace
}  // namespace talvo::runtime
