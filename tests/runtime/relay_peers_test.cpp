// A phone reaching the runtime through its relay session: served like a socket client, but never
// allowed what belongs to the machine itself.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "remote/link.h"
#include "remote/session.h"
#include "runtime/runtime.h"
#include "support/base/temp_dir.h"
#include "support/fake_program.h"
#include "support/loopback_relay.h"
#include "support/relay_phone.h"
#include "support/test_runtime.h"

namespace talvo::runtime {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPeersRoom = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
constexpr std::string_view kPeersPhoneKey =
    "4444444444444444444444444444444444444444444444444444444444444444";

// Runs a real session against a loopback relay on another thread while the test plays the phone,
// so refusals and answers travel the whole way through the relay.
TEST(RelayPeers, APhoneIsServedButMayNotRunTheMachine) {
  testing::TempDir dir;
  auto rt = testing::make_test_runtime(dir.path());
  ASSERT_TRUE(rt);
  state::RuntimeState& shared = rt->shared();
  {
    auto s = shared.settings.lock();
    s->remote.room = std::string(kPeersRoom);
    // The phone below uses this same key, which makes it a paired device to the runtime.
    s->remote.devices.push_back(
        settings::Device{"0a0b0c0d0e0f1011", "Pixel", std::string(kPeersPhoneKey), 1, 1});
    s->remote.pending = std::string(64, 'a');  // an armed offer the phone must not see
  }
  testing::LoopbackRelay relay;
  remote::Link link;
  link.relay_url = relay.url();
  link.room = std::string(kPeersRoom);
  // Built after the device is stored, since the keys are derived from the shared state as it is
  // now.
  link.keys = remote::key_set(shared);
  // The session runs until the stop is set at the end, so it needs a thread of its own.
  auto done = std::async(std::launch::async, [&] { return remote::session(shared, link); });
  // The first text at the relay shows that the session has joined the room; only then does the
  // phone connect.
  ASSERT_TRUE(testing::eventually([&] { return !relay.texts(kPeersRoom).empty(); }));

  testing::RelayPhone phone(relay.url(), kPeersRoom, *settings::key_bytes(kPeersPhoneKey));
  ASSERT_EQ(phone.handshake("h1").value("kind", ""), "res");

  // set_settings is judged by its keys: the third row mixes an ordinary key with a remote one, and
  // the whole call is refused.
  const struct {
    const char* method;
    Json params;
  } refused[] = {
      {"quit_runtime", Json::object()},
      {"set_settings", Json{{"remote_pair", true}}},
      {"set_settings", Json{{"sleep_after_mins", 30}, {"remote_unpair", "0a0b0c0d0e0f1011"}}},
      {"sign_out", Json::object()},
      {"remote_unpair", Json{{"device_id", "x"}}},
      {"account_devices", Json::object()},
  };
  int n = 0;
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params.dump());
    // The ids run "r1" to "r6", so an answer cannot be taken for that of an earlier call.
    const Json answer = phone.call("r" + std::to_string(++n), c.method, c.params);
    EXPECT_EQ(answer.value("kind", ""), "err") << answer.dump();
    EXPECT_EQ(answer.value("code", ""), "forbidden");
    EXPECT_EQ(answer.value("message", ""), "Not available remotely. Do this on the Mac itself.");
  }
  // An error answer alone would not prove that nothing ran: quit_runtime must have left the stop
  // unset, and the unpairing must have left the device in place.
  EXPECT_FALSE(shared.stop_notify.is_set());
  EXPECT_EQ(shared.settings.lock()->remote.devices.size(), 1u);

  // The same settings change without remote keys runs, and no settings answer shows the offer.
  const Json changed = phone.call("s1", "set_settings", Json{{"sleep_after_mins", 30}});
  ASSERT_EQ(changed.value("kind", ""), "res") << changed.dump();
  EXPECT_EQ(changed["body"]["sleep_after_mins"], 30);
  EXPECT_FALSE(changed["body"].contains("remote_pending"));
  EXPECT_FALSE(phone.call("s2", "get_settings")["body"].contains("remote_pending"));
  EXPECT_EQ(phone.call("s3", "snapshot").value("kind", ""), "res");

  shared.stop_notify.set();
  // get() would block for as long as the session runs, so a bounded wait comes first.
  ASSERT_EQ(done.wait_for(talvo::testing::kPatience), std::future_status::ready);
  EXPECT_TRUE(done.get());
}

}  // namespace
}  // namespace talvo::runtime
