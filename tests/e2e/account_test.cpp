// Sign-in, the account's machines and sign-out over the socket, against the account service's
// stand-in on loopback.
#include <sys/stat.h>

#include <string>

#include "base/system/fs.h"
#include "e2e/repo_runtime.h"
#include "support/fake_account.h"
#include "support/fake_program.h"

namespace talvo::e2e {
namespace {

// The id that start() plants in device-id, so the tests can mint tokens the runtime takes as its
// own. A token minted for any other id is refused.
constexpr std::string_view kAccountOwnId = "e2e-own-device";
constexpr std::string_view kAccountMovedLine =
    "device: data root came from another Mac; new device id, signed out, Remote reset";

// A runtime on a fresh data root with this machine's device id set, reaching the stand-in service
// and keeping its token in the data root's file.
struct AccountSession : ::testing::Test {
  // The assertions inside are fatal ones, which only leave this function. Callers therefore wrap
  // it in ASSERT_NO_FATAL_FAILURE, or a test would go on without a running runtime.
  void start() {
    root = tmp / "data";
    stdfs::create_directories(root);
    // An id already in the data root is kept, so a test can lay out its own root first and then
    // call start().
    if (!fs::exists(root / "device-id")) {
      ASSERT_TRUE(fs::write_atomic(root / "device-id", kAccountOwnId));
    }
    // Set before start_on, which launches with it. Nothing creates the no-secret-tool file, so the
    // token ends up in app-token, where the tests look for it.
    s.env = {"VESK_ACCOUNT_URL=" + service.url(),
             "TALVO_PROGRAM_SECRET_TOOL=" + (tmp / "no-secret-tool").string()};
    ASSERT_NO_FATAL_FAILURE(s.start_on(root, registry::Registry{}));
  }
  // Counts the requests for the device list that reached the service, which tells an answer from
  // the kept list apart from a fresh fetch.
  std::size_t passes() { return service.http.count("/me/devices"); }
  // A view without an error carries null there, and reading null as a string would throw, so
  // anything but a string becomes "".
  std::string error_of(const Json& view) {
    return view["error"].is_string() ? view["error"].get<std::string>() : "";
  }

  TempDir tmp;
  stdfs::path root;
  // Declared before the service, which is built from it. Members are destroyed in reverse order,
  // so the session goes first, while the service and the directory it uses still exist.
  testing::SigningKey signer = testing::SigningKey::from_byte('\x31');
  testing::FakeAccountService service{signer};
  RuntimeSession s;
};

Json account_device_entry(std::string_view id, std::string_view name) {
  return Json{{"device_id", id}, {"name", name}, {"last_seen", "now"}, {"model", "Box"}, {"chip", nullptr}};
}

// One long sequence: each stage starts from the state the one before left, and the request counts
// add up over the whole test.
TEST_F(AccountSession, SignInListMachinesSignOut) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Bad input, signed out.
  EXPECT_EQ(s.refused("sign_in", Json{{"url", "talvo://auth?x=1"}, {"token", "a.b.c"}}),
            "error: that link carries no sign-in token");
  EXPECT_EQ(s.refused("sign_in", Json::object()), "error: missing token");
  // A null url counts as absent, so the token field is the one judged.
  EXPECT_EQ(s.refused("sign_in", Json{{"url", nullptr}, {"token", "a b"}}),
            "error: that does not look like a sign-in token");
  // Signed with the service's own key, so only the device id is wrong here.
  EXPECT_EQ(s.refused("sign_in", Json{{"token", signer.mint_for("another-mac")}}),
            "error: that sign-in link was made for another Mac");
  const Json before = s.ok("remote_macs", Json::object());
  EXPECT_EQ(error_of(before), "Sign in to reach your other Macs.");
  EXPECT_EQ(before["macs"], Json::array());
  EXPECT_EQ(before["me"], kAccountOwnId);
  EXPECT_EQ(passes(), 0U);

  // Signing in with the link.
  const std::string token = signer.mint_for(kAccountOwnId);
  const Call signed_in = s.call("sign_in", Json{{"url", "talvo://auth?token=" + token}});
  ASSERT_TRUE(signed_in.answered && !signed_in.err) << signed_in.refusal();
  EXPECT_EQ(signed_in.body["ok"], true);
  EXPECT_TRUE(signed_in.body.contains("snapshot"));
  EXPECT_TRUE(s.saw_change(signed_in));
  EXPECT_EQ(fs::read_file(root / "jwks.json").value_or(""), signer.jwks());
  struct stat st {};
  ASSERT_EQ(::stat((root / "app-token").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: the owner alone may read and write
  // the token.
  EXPECT_EQ(st.st_mode & 0777, 0600U);

  service.devices(
      Json::array({account_device_entry(kAccountOwnId, "This one"), account_device_entry("m2", "Other")}));
  const Json devices = s.ok("account_devices", Json::object());
  EXPECT_EQ(devices["error"], nullptr);
  ASSERT_EQ(devices["devices"].size(), 2U);
  EXPECT_EQ(devices["devices"][0]["me"], true);
  EXPECT_EQ(devices["devices"][1]["me"], false);
  EXPECT_EQ(devices["devices"][1]["chip"], nullptr);
  EXPECT_EQ(devices["devices"][1]["model"], "Box");
  const Json macs = s.ok("remote_macs", Json{{"sync", false}});
  // The service lists two devices, but this machine is left out of its own list, so only m2
  // remains.
  ASSERT_EQ(macs["macs"].size(), 1U);
  EXPECT_EQ(macs["macs"][0]["device_id"], "m2");
  EXPECT_EQ(macs["macs"][0]["paired"], false);
  EXPECT_EQ(macs["macs"][0]["can_pair"], false) << "no key or room listed";
  EXPECT_FALSE(macs["name"].get<std::string>().empty());
  EXPECT_TRUE(macs["pairing"].is_object());
  EXPECT_EQ(passes(), 1U) << "sync false answers from the kept list";
  EXPECT_EQ(s.refused("account_remove_device", Json{{"device_id", kAccountOwnId}}),
            "error: That's this Mac. Use Sign out instead.");
  EXPECT_EQ(s.refused("account_remove_device", Json::object()), "error: missing device_id");

  // A token signed with a rotated key: the key set is fetched again.
  const testing::SigningKey rotated = testing::SigningKey::from_byte('\x32');
  // From here the kept jwks.json holds only the old key, which cannot verify a token signed with
  // the new one.
  service.serve_key(rotated);
  (void)s.changed("sign_in", Json{{"token", rotated.mint_for(kAccountOwnId)}});
  EXPECT_EQ(fs::read_file(root / "jwks.json").value_or(""), rotated.jwks());
  // One fetch for each key; everything in between was answered from the kept set.
  EXPECT_EQ(service.http.count("/jwks"), 2U);

  // A restart starts signed in.
  ASSERT_NO_FATAL_FAILURE(s.quit());
  ASSERT_NO_FATAL_FAILURE(s.restart());
  EXPECT_EQ(s.ok("account_devices", Json::object())["error"], nullptr);

  // Signing out twice is harmless; the last list stays.
  (void)s.changed("sign_out", Json::object());
  const Json out = s.changed("sign_out", Json::object());
  EXPECT_EQ(out["ok"], true);
  EXPECT_FALSE(fs::exists(root / "app-token"));
  const Json after = s.ok("remote_macs", Json::object());
  EXPECT_EQ(error_of(after), "Sign in to reach your other Macs.");
  EXPECT_EQ(after["macs"].size(), 1U);
  EXPECT_EQ(s.refused("account_remove_device", Json{{"device_id", "m2"}}),
            "error: Sign in to manage your Macs.");
  ASSERT_NO_FATAL_FAILURE(s.quit());
}

TEST_F(AccountSession, RequestsDuringASlowPassShareOneMorePass) {
  ASSERT_NO_FATAL_FAILURE(start());
  (void)s.changed("sign_in", Json{{"token", signer.mint_for(kAccountOwnId)}});
  service.devices(Json::array({account_device_entry(kAccountOwnId, "This one")}),
                  std::chrono::milliseconds(700));
  ASSERT_TRUE(s.c->send(protocol::Frame::req("slow-0", "account_devices", Json::object())));
  // The first pass must have reached the service before the others are sent, or all four could
  // share it and the count would be 1.
  ASSERT_TRUE(testing::eventually([&] { return passes() == 1; }));
  for (const std::string_view id : {"slow-1", "slow-2", "slow-3"}) {
    ASSERT_TRUE(s.c->send(protocol::Frame::req(std::string(id), "account_devices", Json::object())));
  }
  std::size_t answered = 0;
  while (answered < 4) {
    auto frame = s.c->read_frame(30s);
    ASSERT_TRUE(frame);
    // Other frames may arrive between the answers; they are read and skipped, so only responses
    // count towards the four.
    if (const auto* res = frame->as_res()) {
      ++answered;
      EXPECT_EQ(res->body["error"], nullptr) << res->id;
    }
  }
  // The first request has a pass of its own, and the three that came during it share the second.
  // Without sharing there would be four.
  EXPECT_EQ(passes(), 2U);
  ASSERT_NO_FATAL_FAILURE(s.quit());
}

TEST_F(AccountSession, ADataRootFromAnotherMachineSignsOutOnce) {
  // Without a machine id there is nothing to compare device-hw with.
  if (!fs::exists("/etc/machine-id") && !fs::exists("/var/lib/dbus/machine-id"))
    GTEST_SKIP() << "no machine id";
  root = tmp / "data";
  stdfs::create_directories(root);
  ASSERT_TRUE(fs::write_atomic(root / "device-id", kAccountOwnId));
  ASSERT_TRUE(fs::write_atomic(root / "app-token", signer.mint_for(kAccountOwnId), 0600));
  // The id and the token fit each other, so this foreign hardware id is the one thing that can
  // cause the sign-out.
  ASSERT_TRUE(fs::write_atomic(root / "device-hw", "another-machine-hardware-id"));
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_TRUE(s.rt->wait_for_line(kAccountMovedLine));
  EXPECT_FALSE(fs::exists(root / "app-token"));
  const Json view = s.ok("account_devices", Json::object());
  EXPECT_EQ(error_of(view), "Sign in to reach your other Macs.");
  EXPECT_NE(view["me"], kAccountOwnId) << "a new device id";
  EXPECT_NE(fs::read_file(root / "device-hw").value_or(""), "another-machine-hardware-id");

  // Signed in again on this machine, a restart keeps it so and says nothing.
  const std::string me = view["me"].get<std::string>();
  (void)s.changed("sign_in", Json{{"token", signer.mint_for(me)}});
  ASSERT_NO_FATAL_FAILURE(s.quit());
  ASSERT_NO_FATAL_FAILURE(s.restart());
  EXPECT_EQ(s.ok("account_devices", Json::object())["error"], nullptr);
  for (const auto& line : s.rt->lines()) EXPECT_EQ(line.find(kAccountMovedLine), std::string::npos) << line;
  ASSERT_NO_FATAL_FAILURE(s.quit());
}

}  // namespace
}  // namespace talvo::e2e
