/*
 * Drives the account operations on a RuntimeState against an HTTP service on this machine: signing
 * in and out, syncing the device list and removing a device. The fixture builds the state, and
 * sign_in_now() puts it in the signed-in condition that a sync needs. A test then scripts the
 * service's reply, runs an operation and looks at the shared state, the saved settings and the
 * requests received. link_wake works as a flag that take() reads and clears, so each check of it
 * also resets it for the next. The tests in the middle cover callers that overlap, which share
 * passes through the macs_flight slot.
 */
#include "remote/account_ops.h"

#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sync/basics.h"
#include "base/system/fs.h"
#include "remote/account.h"
#include "remote/plan.h"
#include "support/agents.h"
#include "support/base/temp_dir.h"
#include "support/fake_account.h"
#include "support/fake_program.h"
#include "support/test_shared.h"

namespace talvo::remote {
namespace {

namespace stdfs = std::filesystem;
using testing::LoopbackHttp;

// Builds a device entry for the service's reply. Without a key the "pubkey" field is left out, not
// sent as null, while "approved" is present even when empty.
Json account_entry(std::string id, std::string name, std::optional<std::string> pubkey = std::nullopt,
                   std::vector<std::string> approved = {}) {
  Json e{{"device_id", std::move(id)}, {"name", std::move(name)}, {"last_seen", "yesterday"}};
  if (pubkey) e["pubkey"] = *pubkey;
  e["approved"] = approved;
  return e;
}

// Runtime state with accounts on, reaching the fake service, its token in the data root's file.
struct AccountOpsFixture : ::testing::Test {
  // The missing secret-tool path keeps the token in a file under the temporary root. Settings
  // start out empty, so no relay identity exists until an operation makes one.
  AccountOpsFixture() {
    env.set("TALVO_PROGRAM_SECRET_TOOL", (tmp / "no-secret-tool").string());
    auto layout = testing::test_layout(tmp.path());
    stdfs::create_directories(layout.root);
    auto config = testing::test_config();
    config.accounts = true;
    config.account_url = service.url();
    config.keychain_service = "app.test.account";
    shared = std::make_shared<state::RuntimeState>(std::move(layout), std::move(config), nullptr,
                                                   registry::Registry{}, settings::Settings{});
    // The layout has been moved into the state, so its paths must be read from there.
    own = plan::device_id(shared->paths);
  }
  // The padding around the token exercises trimming, and taking the wake afterwards means a test
  // sees only wakes of its own making. A failed ASSERT leaves just this helper, which is why
  // callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void sign_in_now() {
    ASSERT_TRUE(sign_in(*shared, "  " + signer.mint_for(own) + "\n"));
    (void)shared->link_wake.take();
  }
  // A sync pass sends one request to this path, so counting the requests counts the passes.
  std::size_t passes() { return service.http.count("/me/devices"); }

  // The order of the members matters: the service is built from the signer, and on teardown the
  // test's hold on the state goes before the service, the environment and the folder.
  testing::TempDir tmp;
  testing::ScopedEnv env;
  testing::SigningKey signer = testing::SigningKey::from_byte('\x21');
  testing::FakeAccountService service{signer};
  std::shared_ptr<state::RuntimeState> shared;
  std::string own;
};

TEST_F(AccountOpsFixture, SignInAndOutChangeTheStateAndWakeTheRelay) {
  // The signature is good here but the token names another device, so the refusal rests on the
  // device id.
  EXPECT_FALSE(sign_in(*shared, signer.mint_for("another-mac")));
  EXPECT_FALSE(shared->signed_in.load());
  EXPECT_FALSE(shared->link_wake.take()) << "a failed sign-in changes nothing";

  const auto token = signer.mint_for(own);
  ASSERT_TRUE(sign_in(*shared, " " + token + "\n"));
  EXPECT_TRUE(shared->signed_in.load());
  EXPECT_TRUE(shared->link_wake.take());
  EXPECT_EQ(account::load_token(shared->paths.root, "app.test.account"), token) << "stored trimmed";

  sign_out(*shared);
  EXPECT_FALSE(shared->signed_in.load());
  EXPECT_TRUE(shared->link_wake.take());
  EXPECT_EQ(account::load_token(shared->paths.root, "app.test.account"), std::nullopt);
  // Signing out a second time must be harmless.
  sign_out(*shared);
  EXPECT_FALSE(shared->signed_in.load());
}

TEST_F(AccountOpsFixture, SyncAnnouncesThisMachineAndKeepsTheList) {
  EXPECT_EQ(sync_macs(*shared).error(), "Sign in to reach your other Macs.");
  // The refusal came before any request was sent.
  EXPECT_EQ(passes(), 0U);
  ASSERT_NO_FATAL_FAILURE(sign_in_now());
  service.devices(Json::array({account_entry(own, "This one"), account_entry("m2", "Other")}));
  // Subscribed before the pass, so that its event is not missed.
  auto events = shared->events.subscribe();

  ASSERT_TRUE(sync_macs(*shared));
  EXPECT_TRUE(shared->macs_synced_at.lock()->has_value());
  // Copies the list; the lock is released at the end of the statement. The copy later serves to
  // show that failed passes leave the list as it was.
  const auto listed = *shared->macs.lock();
  ASSERT_EQ(listed.size(), 2U);
  EXPECT_EQ(listed[1].device_id, "m2");
  EXPECT_EQ(listed[1].last_seen, "yesterday");

  const auto request = service.http.requests().back();
  EXPECT_EQ(request.target, "/me/devices");
  const auto body = json::parse(request.body);
  ASSERT_TRUE(body);
  const auto remote = shared->settings.lock()->remote;
  EXPECT_FALSE(remote.room.empty()) << "the relay identity is made for the announcement";
  EXPECT_EQ(body->root()["room"], remote.room);
  EXPECT_EQ(body->root()["approved"], Json::array());
  EXPECT_EQ(body->root()["pubkey"].get<std::string>().size(), 64U);
  EXPECT_TRUE(body->root().contains("model") && body->root().contains("chip"));
  EXPECT_EQ(settings::Settings::load(shared->paths.settings()).remote.room, remote.room) << "saved";
  const auto token = account::load_token(shared->paths.root, "app.test.account").value();
  EXPECT_NE(std::ranges::find(request.headers, "Authorization: Bearer " + token), request.headers.end());
  EXPECT_EQ(testing::count_events(events, "remote.macs"), 1U);

  // Failures keep the last list.
  struct Case {
    int status;
    std::string body;
    std::string text;
  };
  const Case cases[] = {
      {401, "{}", "the account service no longer recognises this Mac"},
      {500, "{}", "the account service answered 500"},
      {200, "{}", "devices were not the shape we expect: "},
      {200, "{", "response was not JSON: "},
  };
  for (const auto& c : cases) {
    service.devices_reply(c.status, c.body);
    auto got = sync_macs(*shared);
    ASSERT_FALSE(got) << c.body;
    EXPECT_TRUE(got.error().starts_with(c.text)) << got.error();
    EXPECT_EQ(*shared->macs.lock(), listed);
  }
  // Signed in but the token went: the revoked text.
  account::sign_out(shared->paths, "app.test.account");
  // account::sign_out gets just the paths and the service name, so the state's signed_in flag
  // stays set. The sync therefore passes its sign-in check and then finds no token.
  EXPECT_EQ(sync_macs(*shared).error(), "the account service no longer recognises this Mac");
}

TEST_F(AccountOpsFixture, CallersDuringAPassShareTheNextOne) {
  ASSERT_NO_FATAL_FAILURE(sign_in_now());
  // The first pass lasts long enough for the three later callers to join it on a loaded machine.
  service.devices(Json::array({account_entry("m2", "Other")}), std::chrono::milliseconds(2000));
  auto first = std::async(std::launch::async, [&] { return sync_macs(*shared); });
  // Once the request has reached the service, the first pass is surely under way, so the callers
  // below join it instead of starting one.
  ASSERT_TRUE(testing::eventually([&] { return passes() == 1; }));
  std::vector<std::future<state::MacsOutcome>> later;
  for (int i = 0; i < 3; ++i)
    later.push_back(std::async(std::launch::async, [&] { return sync_macs(*shared); }));
  // All three must have joined while the slow reply is still pending, or the count of passes below
  // would prove nothing.
  EXPECT_TRUE(testing::eventually([&] { return shared->macs_flight.lock()->joined == 3; }));
  EXPECT_EQ(passes(), 1U);
  EXPECT_TRUE(first.get());
  for (auto& f : later) EXPECT_TRUE(f.get());
  // The first pass sent its request before the three arrived. They wait for one pass that starts
  // after it, which makes 1 + 1 = 2.
  EXPECT_EQ(passes(), 2U) << "three callers during a pass cause one more pass, not three";
  // The task hands out the last outcome before it lets go of the slot.
  EXPECT_TRUE(testing::eventually([&] { return !shared->macs_flight.lock()->running; }));
}

TEST_F(AccountOpsFixture, BackgroundSyncStartsAPassWithoutWaiting) {
  sync_macs_soon(*shared);
  EXPECT_FALSE(shared->macs_flight.lock()->running) << "signed out: nothing starts";
  ASSERT_NO_FATAL_FAILURE(sign_in_now());
  service.devices(Json::array({account_entry("m2", "Other")}), std::chrono::milliseconds(300));
  sync_macs_soon(*shared);
  // Checked without waiting, so the slot must be marked as taken before sync_macs_soon returns.
  // The reply's delay of 300 ms keeps the pass from ending first.
  EXPECT_TRUE(shared->macs_flight.lock()->running) << "returned while the pass runs";
  ASSERT_TRUE(testing::eventually([&] { return shared->macs.lock()->size() == 1; }));
  // The list is filled before the slot is released, so the two are awaited one after the other.
  ASSERT_TRUE(testing::eventually([&] { return !shared->macs_flight.lock()->running; }));
  EXPECT_EQ(passes(), 1U);
}

TEST_F(AccountOpsFixture, ASyncTaskThatCannotStartFreesTheSlot) {
  ASSERT_NO_FATAL_FAILURE(sign_in_now());
  // Makes the next thread start fail; the call with 0 after the sync switches this off again.
  sync::testing::fail_thread_starts(1);
  auto failed = sync_macs(*shared);
  sync::testing::fail_thread_starts(0);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("macs-sync"), std::string::npos) << failed.error();
  // A slot left marked as running would keep later callers waiting for a pass that nobody runs.
  EXPECT_FALSE(shared->macs_flight.lock()->running);
  EXPECT_TRUE(sync_macs(*shared)) << "the next caller starts a new task";
}

TEST_F(AccountOpsFixture, ADroppedPairedMachineIsForgottenAndWakesTheRelay) {
  ASSERT_NO_FATAL_FAILURE(sign_in_now());
  const std::string key(64, 'a');
  {
    // The guard lives in its own block because sync_macs uses the settings too and would block on
    // a lock still held here.
    auto settings = shared->settings.lock();
    // Both machines have the same key and differ in their ids, so the missing id alone decides
    // which one is dropped.
    settings->remote.macs = {{"kept", "K", key, 1, true}, {"gone", "G", key, 1, true}};
  }
  // "kept" comes back with the key on record and lists this machine as approved, so nothing about
  // it changes; "gone" is absent.
  service.devices(Json::array({account_entry("kept", "K", key, {own})}));
  ASSERT_TRUE(sync_macs(*shared));
  EXPECT_TRUE(shared->link_wake.take());
  const auto saved = settings::Settings::load(shared->paths.settings()).remote.macs;
  ASSERT_EQ(saved.size(), 1U);
  EXPECT_EQ(saved[0].device_id, "kept");
  // Nothing dropped the next time: the relay is left alone.
  ASSERT_TRUE(sync_macs(*shared));
  EXPECT_FALSE(shared->link_wake.take());
}

TEST_F(AccountOpsFixture, RemovingAMachine) {
  // Nobody is signed in yet, so this text shows that the check for the own id comes before the
  // sign-in check.
  EXPECT_EQ(remove_device(*shared, own).error(), "That's this Mac. Use Sign out instead.");
  EXPECT_EQ(remove_device(*shared, "m2").error(), "Sign in to manage your Macs.");
  ASSERT_NO_FATAL_FAILURE(sign_in_now());
  service.devices(Json::array({account_entry(own, "This one")}));
  ASSERT_TRUE(remove_device(*shared, "m2"));
  EXPECT_EQ(service.http.requests().back().body, R"({"device_id":"m2"})");
  // The last request was the removal itself, so the new list was taken from its reply and not from
  // a further sync.
  ASSERT_EQ(shared->macs.lock()->size(), 1U);
  service.devices_reply(403, "{}");
  EXPECT_EQ(remove_device(*shared, "m2").error(), "the account service no longer recognises this Mac");
}

TEST(AccountOpsPlainLink, CredentialsNeverGoOverPlainHttpOffThisMachine) {
  testing::TempDir tmp;
  testing::ScopedEnv env;
  env.set("TALVO_PROGRAM_SECRET_TOOL", (tmp / "no-secret-tool").string());
  auto layout = testing::test_layout(tmp.path());
  stdfs::create_directories(layout.root);
  auto config = testing::test_config();
  config.accounts = true;
  config.account_url = "http://acct.example";
  config.keychain_service = "app.test.account";
  auto shared = std::make_shared<state::RuntimeState>(std::move(layout), std::move(config), nullptr,
                                                      registry::Registry{}, settings::Settings{});
  // The token file and the flag are set by hand, since a real sign-in would have to reach the
  // service. With both in place, the unencrypted link is the remaining reason to refuse.
  ASSERT_TRUE(fs::write_atomic(shared->paths.root / "app-token", "a.b.c", 0600));
  shared->signed_in = true;
  EXPECT_EQ(sync_macs(*shared).error(), "refusing to send credentials over an unencrypted link");
  EXPECT_EQ(remove_device(*shared, "m2").error(), "refusing to send credentials over an unencrypted link");
}

}  // namespace
}  // namespace talvo::remote
