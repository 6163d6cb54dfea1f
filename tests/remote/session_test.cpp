// This machine's relay session against the loopback relay, with test phones in its room and a
// small host behind the peers' connection loop.
#include "remote/session.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/system/fs.h"
#include "platform/token_store.h"
#include "remote/account_ops.h"
#include "remote/link.h"
#include "remote/peers.h"
#include "remote/plan.h"
#include "remote/replay_guard.h"
#include "support/base/stderr_capture.h"
#include "support/base/temp_dir.h"
#include "support/fake_account.h"
#include "support/fake_program.h"
#include "support/loopback_relay.h"
#include "support/relay_phone.h"
#include "support/test_shared.h"

namespace talvo::remote::session_test {
namespace {

using namespace std::chrono_literals;
using server::MethodFlag;
using testing::eventually;
using testing::LoopbackRelay;
using testing::RelayPhone;

constexpr std::string_view kRoom = "00112233445566778899aabbccddeeff";
constexpr std::string_view kPhoneKey = "1111111111111111111111111111111111111111111111111111111111111111";
constexpr std::string_view kArmedKey = "2222222222222222222222222222222222222222222222222222222222222222";
constexpr std::string_view kStrangerKey = "3333333333333333333333333333333333333333333333333333333333333333";

Key key_of(std::string_view hex) { return *settings::key_bytes(hex); }

// What stands behind the peers' connection loop: a handshake, "echo", "count" (how many ran) and
// "hold", which keeps the loop's own thread until released.
class PeerHost : public server::Host {
 public:
  server::MethodRef find_method(std::string_view method) const override {
    if (method == "handshake") return {MethodFlag::handshake};
    if (method == "hold") return {MethodFlag::in_loop};
    return {};
  }
  Result<protocol::HandshakeOk> handshake(const protocol::Handshake&) override {
    return protocol::HandshakeOk{protocol::PROTOCOL, "test"};
  }
  Result<Json> dispatch(const server::MethodRef&, const std::string& method, const Json& params) override {
    if (method == "echo") return params;
    if (method == "count") {
      if (!seen_file.empty()) seen_when_counted = fs::read_file(seen_file).value_or("");
      return Json{{"n", ++counted}};
    }
    if (method == "hold") {
      release.wait();
      return Json::object();
    }
    return std::unexpected(error::Error::msg("unknown method " + method));
  }
  protocol::Frame drive(const std::shared_ptr<server::DriveSlot>&, sync::Sender<protocol::Frame>,
                        const std::string& id, const std::string&, const Json&) override {
    return protocol::Frame::err(id, "error", "no drive");
  }
  server::EventChannel& events() override { return events_; }
  const sync::Latch& stopping() const override { return stopping_; }
  void workbench_joined() override {}
  void workbench_left() override {}

  std::atomic<int> counted{0};
  sync::Latch release;
  // When set, "count" keeps what this file held as it ran.
  std::filesystem::path seen_file;
  std::string seen_when_counted;

 private:
  server::EventChannel events_;
  sync::Latch stopping_;
};

// A machine with one paired phone, signed in to the fake account service, its session run on a
// thread of its own against the loopback relay.
struct SessionFixture : ::testing::Test {
  SessionFixture() {
    env.set("TALVO_PROGRAM_SECRET_TOOL", (tmp / "no-secret-tool").string());
    settings::Settings first;
    first.remote.room = std::string(kRoom);
    first.remote.ensure_identity();
    first.remote.devices.push_back(
        settings::Device{"a1b2c3d4e5f60718", "Pixel", std::string(kPhoneKey), 1, 1});
    runtime(std::move(first));
    // Earlier tests' peers have ended.
    EXPECT_TRUE(eventually([] { return peer_threads() == 0; }));
  }

  // A runtime's state on the test's data root (or the one under `dir`), with `with` as its
  // settings.
  void runtime(settings::Settings with, const std::filesystem::path& dir = {}) {
    auto layout = testing::test_layout(dir.empty() ? tmp.path() : dir);
    std::filesystem::create_directories(layout.root);
    auto config = testing::test_config();
    config.accounts = true;
    config.account_url = service.url();
    config.keychain_service = "app.test.relay";
    shared = std::make_shared<state::RuntimeState>(std::move(layout), std::move(config), nullptr,
                                                   registry::Registry{}, std::move(with));
    shared->hooks.serve_peer.set([host = host](server::Sink& sink, sync::Receiver<server::Line> lines) {
      server::serve_client(host, sink, std::move(lines), /*remote=*/true);
    });
  }

  // Stops the runtime and starts another on the same data root and settings, not yet linked;
  // `while_down` runs between the two.
  void restart(const std::function<void()>& while_down = {}) {
    settings::Settings kept = *shared->settings.lock();
    EXPECT_TRUE(end());
    done = {};
    if (while_down) while_down();
    runtime(std::move(kept));
  }

  ~SessionFixture() override {
    host->release.set();
    end();
  }

  void sign_in_now() {
    ASSERT_TRUE(sign_in(*shared, signer.mint_for(plan::device_id(shared->paths))));
    (void)shared->link_wake.take();
  }

  Link link() {
    Link l;
    l.relay_url = relay.url();
    l.room = std::string(kRoom);
    l.keys = key_set(*shared);
    l.push_tags = shared->settings.lock()->remote.push_tags();
    l.jwt = current_jwt(*shared);
    return l;
  }

  // Starts the session and waits until it is linked (its "keep" reached the relay; after a
  // restart the relay still holds what the earlier session sent).
  void start(SessionTimes times = {}) {
    const std::size_t kept = relay.texts(kRoom).size();
    done = std::async(std::launch::async, [this, l = link(), times] { return session(*shared, l, times); });
    ASSERT_TRUE(eventually([&] { return relay.texts(kRoom).size() > kept; }));
  }
  // Waits for the session to end on its own, starts the next and waits until it is linked.
  void relink() {
    ASSERT_EQ(done.wait_for(talvo::testing::kPatience), std::future_status::ready);
    (void)done.get();
    const std::size_t kept = relay.texts(kRoom).size();
    done = std::async(std::launch::async, [this, l = link()] { return session(*shared, l); });
    ASSERT_TRUE(eventually([&] { return relay.texts(kRoom).size() > kept; }));
  }
  // Stops the runtime and gives the session's ending.
  std::expected<void, std::string> end() {
    shared->stop_notify.set();
    if (!done.valid()) return {};
    return done.get();
  }

  RelayPhone phone(std::string_view key) { return RelayPhone(relay.url(), kRoom, key_of(key)); }

  testing::TempDir tmp;
  testing::ScopedEnv env;
  testing::SigningKey signer = testing::SigningKey::from_byte('\x33');
  testing::FakeAccountService service{signer};
  LoopbackRelay relay;
  std::shared_ptr<PeerHost> host = std::make_shared<PeerHost>();
  std::shared_ptr<state::RuntimeState> shared;
  std::future<std::expected<void, std::string>> done;
};

TEST_F(SessionFixture, KeepsTheRoomThenServesAPairedPhone) {
  start();
  ASSERT_TRUE(eventually([&] { return !relay.texts(kRoom).empty(); }));
  const auto tags = shared->settings.lock()->remote.push_tags();
  EXPECT_EQ(relay.texts(kRoom)[0], keep_frame(tags));
  EXPECT_EQ(*shared->link_status.lock(), "linked");

  auto pixel = phone(kPhoneKey);
  const Json hello = pixel.handshake("h1");
  ASSERT_EQ(hello.value("kind", ""), "res") << hello.dump();
  EXPECT_EQ(hello["body"]["protocol"], protocol::PROTOCOL);
  const Json echoed = pixel.call("e1", "echo", Json{{"x", 1}});
  EXPECT_EQ(echoed["body"], (Json{{"x", 1}}));

  // Stopping the runtime ends the session with success and every peer with it.
  EXPECT_TRUE(end());
  EXPECT_TRUE(eventually([] { return peer_threads() == 0; }));
}

TEST_F(SessionFixture, ReplaysRunOnce) {
  start();
  auto pixel = phone(kPhoneKey);
  ASSERT_EQ(pixel.handshake("h1").value("kind", ""), "res");
  const std::string first = pixel.request("c1", "count");
  ASSERT_EQ(pixel.answer("c1")["body"]["n"], 1);
  pixel.send_raw(first);         // the same envelope again
  pixel.request("c1", "count");  // the same request under a fresh nonce
  EXPECT_EQ(pixel.call("c2", "count")["body"]["n"], 2);
  EXPECT_FALSE(pixel.next(300ms)) << "a replay was answered";
  EXPECT_EQ(host->counted.load(), 2);
}

// A relay that recorded an envelope plays it again after the link dropped, then after the runtime
// restarted, each time under peer ids never seen: it runs once, and no peer task starts for it.
TEST_F(SessionFixture, AReplayAfterARelinkOrARestartIsDropped) {
  start();
  auto pixel = phone(kPhoneKey);
  ASSERT_EQ(pixel.handshake("h1").value("kind", ""), "res");
  const std::string recorded = pixel.request("c1", "count");
  ASSERT_EQ(pixel.answer("c1")["body"]["n"], 1);
  pixel.leave();
  ASSERT_TRUE(eventually([] { return peer_threads() == 0; }));

  const auto replay = [&](std::uint8_t round) {
    for (std::uint8_t n = 0; n < 150; ++n) relay.inject(kRoom, PeerId{round, n}, recorded);
  };
  relay.drop_mac(kRoom);
  relink();
  replay(1);
  auto again = phone(kPhoneKey);
  EXPECT_EQ(again.call("c2", "count")["body"]["n"], 2);  // after the replays, in the relay's order
  EXPECT_EQ(peer_threads(), 1u);
  again.leave();

  restart();
  start();
  replay(2);
  auto third = phone(kPhoneKey);
  EXPECT_EQ(third.call("c3", "count")["body"]["n"], 3);
  EXPECT_EQ(peer_threads(), 1u);

  // The file holds the nonces under a digest of each key, never the key, and only its owner reads it.
  struct stat st {};
  ASSERT_EQ(::stat(shared->paths.relay_seen().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(fs::read_file(shared->paths.relay_seen()).value_or("").find(kPhoneKey), std::string::npos);
}

// A runtime killed while a relayed request runs leaves on disk what was there then: the request's
// nonce is there already, so the guard a restart loads from it drops the same envelope.
TEST_F(SessionFixture, ARequestsNonceIsOnDiskBeforeItRuns) {
  host->seen_file = shared->paths.relay_seen();
  start();
  auto pixel = phone(kPhoneKey);
  ASSERT_EQ(pixel.handshake("h1").value("kind", ""), "res");
  for (const char* id : {"c1", "c2", "c3"}) {
    const std::string recorded = pixel.request(id, "count");
    ASSERT_EQ(pixel.answer(id).value("kind", ""), "res");
    const std::string on_disk = host->seen_when_counted;
    restart([&] { testing::write_file(shared->paths.relay_seen(), on_disk); });
    EXPECT_FALSE(ReplayGuard::of(shared->paths.relay_seen())
                     ->first_sight(key_of(kPhoneKey), recorded.substr(0, kNonceBytes)))
        << id << " would run again after a kill";
    start();
    pixel = phone(kPhoneKey);
    ASSERT_EQ(pixel.handshake(std::string("h-") + id).value("kind", ""), "res");
  }
}

// What may become of the guard file `seen` while the link is down: deleted, or put back to the
// earlier copy `earlier` in place or renamed over it.
using GuardChange =
    std::function<void(const std::filesystem::path& seen, const std::filesystem::path& earlier)>;
const std::vector<std::pair<const char*, GuardChange>>& guard_changes() {
  static const std::vector<std::pair<const char*, GuardChange>> changes = {
      {"deleted", [](const auto& seen, const auto&) { std::filesystem::remove(seen); }},
      {"copied over it in place",
       [](const auto& seen, const auto& earlier) {
         std::filesystem::copy_file(earlier, seen, std::filesystem::copy_options::overwrite_existing);
       }},
      {"a copy renamed over it",
       [](const auto& seen, const auto& earlier) {
         const auto restored = earlier.parent_path() / "restored";
         std::filesystem::copy_file(earlier, restored, std::filesystem::copy_options::overwrite_existing);
         std::filesystem::rename(restored, seen);
       }},
  };
  return changes;
}

// Whether the guard file `seen` names every one of `nonces`, as a kill now would leave it.
bool names_every_nonce(const std::filesystem::path& seen, const std::vector<std::string>& nonces) {
  const std::string text = fs::read_file(seen).value_or("");
  return std::ranges::all_of(nonces, [&](const std::string& nonce) {
    return text.find(settings::hex(reinterpret_cast<const std::uint8_t*>(nonce.data()), nonce.size())) !=
           std::string::npos;
  });
}

// With the link down (the relay refusing connections) the guard file deleted, or put back to an
// earlier copy in place or renamed over it, is written again with every nonce seen, as a kill at
// any moment from then on would find it: no request recorded before would run again after a
// restart. Each change while the link is down, the link back up between.
TEST_F(SessionFixture, AGuardFileChangedWhileTheLinkIsDownIsWrittenAgain) {
  const auto seen = shared->paths.relay_seen();
  const auto earlier = tmp / "earlier";
  std::vector<std::string> nonces;  // of every request answered
  int asked = 0;
  for (const auto& [name, change] : guard_changes()) {
    SCOPED_TRACE(name);
    start();
    auto pixel = phone(kPhoneKey);
    ASSERT_EQ(pixel.handshake("h").value("kind", ""), "res");
    for (int i = 0; i < 2; ++i) {
      const std::string id = "c" + std::to_string(++asked);
      const std::string sealed = pixel.request(id, "count");
      ASSERT_EQ(pixel.answer(id).value("kind", ""), "res");
      nonces.push_back(sealed.substr(0, kNonceBytes));
      if (i == 0)
        std::filesystem::copy_file(seen, earlier, std::filesystem::copy_options::overwrite_existing);
    }
    relay.set_mode(LoopbackRelay::Mode::refuse);
    relay.drop_mac(kRoom);
    ASSERT_EQ(done.wait_for(talvo::testing::kPatience), std::future_status::ready);
    (void)done.get();
    change(seen, earlier);
    ASSERT_TRUE(eventually([&] { return names_every_nonce(seen, nonces); }))
        << "a kill now would run answered requests again";
    const auto killed = tmp / ("killed-" + std::to_string(asked));
    std::filesystem::copy_file(seen, killed);
    auto guard = ReplayGuard::of(killed);
    for (const auto& nonce : nonces) EXPECT_FALSE(guard->first_sight(key_of(kPhoneKey), nonce));
    relay.set_mode(LoopbackRelay::Mode::normal);
  }
}

// A runtime started again after a kill while the relay refuses the link knows the guard file it
// starts from: the file deleted, or put back to an earlier copy in place or renamed over it, before
// the link ever comes up is written again with every nonce it held, as a kill from then on would
// find it. Each restart on a data root whose guard this process never opened, as a new process.
TEST_F(SessionFixture, AGuardFileChangedBeforeTheFirstLinkIsWrittenAgain) {
  const auto earlier = tmp / "earlier";
  std::vector<std::string> nonces;  // of every request answered
  start();
  auto pixel = phone(kPhoneKey);
  ASSERT_EQ(pixel.handshake("h").value("kind", ""), "res");
  for (const char* id : {"c1", "c2"}) {
    const std::string sealed = pixel.request(id, "count");
    ASSERT_EQ(pixel.answer(id).value("kind", ""), "res");
    nonces.push_back(sealed.substr(0, kNonceBytes));
    if (nonces.size() == 1) std::filesystem::copy_file(shared->paths.relay_seen(), earlier);
  }
  const auto killed = tmp / "as-killed";
  std::filesystem::copy_file(shared->paths.relay_seen(), killed);
  const settings::Settings kept = *shared->settings.lock();
  EXPECT_TRUE(end());
  done = {};
  relay.set_mode(LoopbackRelay::Mode::refuse);
  for (const auto& [name, change] : guard_changes()) {
    SCOPED_TRACE(name);
    runtime(kept, tmp / (std::string("restarted ") + name));
    const auto seen = shared->paths.relay_seen();
    std::filesystem::copy_file(killed, seen);
    EXPECT_FALSE(session(*shared, link())) << "the relay refuses the link";
    change(seen, earlier);
    ASSERT_TRUE(eventually([&] { return names_every_nonce(seen, nonces); }))
        << "a kill now would run answered requests again";
    shared->stop_notify.set();
  }
}

// A batch whose nonces cannot be saved (here a folder stands where the file goes, as a full disk
// refuses it) is not run: each request in it is answered with the failure, and the same requests
// sent again once the file can be written run, once each.
TEST_F(SessionFixture, ARequestWhoseNonceCannotBeSavedDoesNotRun) {
  testing::StderrCapture err;
  start();
  auto pixel = phone(kPhoneKey);
  ASSERT_EQ(pixel.handshake("h1").value("kind", ""), "res");
  const auto seen = shared->paths.relay_seen();
  std::filesystem::rename(seen, tmp / "moved-away");
  testing::write_file(seen / "in-the-way", "");
  for (const char* id : {"c1", "c2"}) {
    const Json refused = pixel.call(id, "count");
    EXPECT_EQ(refused.value("kind", ""), "err") << refused.dump();
    EXPECT_EQ(refused.value("code", ""), "io") << refused.dump();
    EXPECT_NE(refused.value("message", "").find("not run"), std::string::npos) << refused.dump();
  }
  EXPECT_EQ(host->counted.load(), 0) << "a request ran before its nonce was on disk";
  EXPECT_TRUE(err.wait_for("could not save")) << err.text();

  std::filesystem::remove_all(seen);
  EXPECT_EQ(pixel.call("c1", "count")["body"]["n"], 1);
  EXPECT_EQ(pixel.call("c2", "count")["body"]["n"], 2);
  EXPECT_EQ(host->counted.load(), 2);
}

// At most eight peers are served at once; the ninth is refused until one leaves.
TEST_F(SessionFixture, AtMostEightPeersAtOnce) {
  start();
  std::vector<std::unique_ptr<RelayPhone>> phones;
  for (int i = 0; i < 8; ++i) {
    phones.push_back(std::make_unique<RelayPhone>(relay.url(), kRoom, key_of(kPhoneKey)));
    ASSERT_EQ(phones.back()->handshake("h").value("kind", ""), "res") << i;
  }
  auto ninth = phone(kPhoneKey);
  EXPECT_TRUE(ninth.handshake("h", 500ms).is_null());
  phones.front()->leave();
  ASSERT_TRUE(eventually([] { return peer_threads() == 7; }));
  EXPECT_EQ(ninth.handshake("h2").value("kind", ""), "res");
}

TEST_F(SessionFixture, ClaimsTheArmedSecretForANewPhone) {
  shared->settings.lock()->remote.pending = std::string(kArmedKey);
  auto events = shared->events.subscribe();
  start();
  {
    auto newcomer = phone(kArmedKey);
    ASSERT_EQ(newcomer.handshake("h1").value("kind", ""), "res");
  }
  std::string claimed;
  {
    auto s = shared->settings.lock();
    EXPECT_FALSE(s->remote.pending);
    ASSERT_EQ(s->remote.devices.size(), 2u);
    EXPECT_EQ(s->remote.devices[1].name, "Phone");
    EXPECT_EQ(s->remote.devices[1].key, kArmedKey);
    claimed = s->remote.devices[1].id;
  }
  bool told = false;
  while (auto got = events.try_recv()) {
    if (const auto* f = std::get_if<std::shared_ptr<const protocol::Frame>>(&*got)) {
      told = told || ((*f)->as_event() && (*f)->as_event()->method == "remote.devices");
    }
  }
  EXPECT_TRUE(told);
  // The key now belongs to that phone: a later connection of it is served, and its hello names it.
  auto again = phone(kArmedKey);
  again.request("n1", "remote_hello", Json{{"name", "  Work phone "}});
  ASSERT_EQ(again.handshake("h2").value("kind", ""), "res");
  auto s = shared->settings.lock();
  ASSERT_EQ(s->remote.devices.size(), 2u);
  EXPECT_EQ(s->remote.devices[1].id, claimed);
  EXPECT_EQ(s->remote.devices[1].name, "Work phone");
}

TEST_F(SessionFixture, NotificationsBecomePushes) {
  start();
  shared->send_event("task.changed", Json::object());
  shared->send_event("notify.posted", Json{{"kind", "done"}});
  shared->send_event("notify.posted", Json{{"kind", R"(er"ror)"}});
  shared->send_event("notify.posted", Json{{"kind", 7}});
  const std::vector<std::string> want = {keep_frame(shared->settings.lock()->remote.push_tags()),
                                         push_frame("done"), push_frame(R"(er"ror)"), push_frame("need")};
  EXPECT_TRUE(eventually([&] { return relay.texts(kRoom).size() >= want.size(); }));
  EXPECT_EQ(relay.texts(kRoom), want);
}

// A relay that answers nothing ends the session at the second tick after its last text.
TEST_F(SessionFixture, ASilentRelayEndsTheSession) {
  relay.set_mode(LoopbackRelay::Mode::silent);
  SessionTimes quick;
  quick.ping_every = 100ms;
  quick.silent_after = 50ms;
  const auto began = std::chrono::steady_clock::now();
  auto ended = session(*shared, link(), quick);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), "relay stopped answering");
  // The relay stays silent for good: the end came from the session's own ticks.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
}

// A relay that never answers the upgrade fails the connect at its limit; the relink signal (which
// the supervisor gives when the process leaves) and the runtime's stop each end the wait while the
// relay still holds it, cleanly.
TEST_F(SessionFixture, ARelayThatNeverUpgrades) {
  relay.set_mode(LoopbackRelay::Mode::never_upgrade);
  SessionTimes times;
  times.connect_within = 1s;
  auto ended = session(*shared, link(), times);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), "relay did not connect within 1s");

  times.connect_within = 120s;
  const std::vector<std::pair<const char*, std::function<void()>>> cuts = {
      {"relink", [&] { shared->link_wake.notify(); }},
      {"stop", [&] { shared->stop_notify.set(); }},
  };
  std::size_t connections = relay.accepted();
  for (const auto& [name, cut] : cuts) {
    SCOPED_TRACE(name);
    auto stopped = std::async(std::launch::async, [&] { return session(*shared, link(), times); });
    ASSERT_TRUE(eventually([&] { return relay.accepted() == connections + 1; }));
    ++connections;
    cut();
    // Well within the connect's own limit: only the cut can have ended it.
    ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(stopped.get());
  }
}

TEST_F(SessionFixture, GoneDropsThePeer) {
  start();
  {
    auto pixel = phone(kPhoneKey);
    ASSERT_EQ(pixel.handshake("h1").value("kind", ""), "res");
    EXPECT_EQ(peer_threads(), 1u);
  }
  EXPECT_TRUE(eventually([] { return peer_threads() == 0; }));
}

// Envelopes too short to hold a sealed frame are dropped; ones that nobody's key opens start a
// sync of the account's machines, at most one every 10 s.
TEST_F(SessionFixture, DropsShortAndStrangeEnvelopes) {
  sign_in_now();
  start();
  auto pixel = phone(kPhoneKey);
  pixel.send_raw(std::string(12, '\x01'));  // 28 bytes with the peer id in front
  ASSERT_EQ(pixel.handshake("h1").value("kind", ""), "res");
  EXPECT_EQ(service.http.count("/me/devices"), 0u);

  auto stranger = phone(kStrangerKey);
  stranger.request("s1", "count");
  EXPECT_TRUE(eventually([&] { return service.http.count("/me/devices") == 1; }));
  stranger.request("s2", "count");
  stranger.send_raw(std::string(13, '\x01'));  // 29 bytes: unwrapped, then opened by nobody
  ASSERT_EQ(pixel.call("c1", "count")["body"]["n"], 1);
  EXPECT_FALSE(stranger.next(200ms));
  EXPECT_EQ(service.http.count("/me/devices"), 1u);
}

// A peer that stops taking its input holds nobody up, and is dropped when it stays stuck.
TEST_F(SessionFixture, AStuckPeerIsDroppedAlone) {
  testing::StderrCapture err;
  SessionTimes times;
  times.ping_every = 100ms;
  times.peer_stuck = 2s;
  start(times);
  auto stuck = phone(kPhoneKey);
  ASSERT_EQ(stuck.handshake("h1").value("kind", ""), "res");
  stuck.request("held", "hold");
  for (int i = 0; i < 100; ++i) stuck.request("e" + std::to_string(i), "echo");

  // Another phone is served while the first one is still stuck.
  auto other = phone(kPhoneKey);
  ASSERT_EQ(other.handshake("h1").value("kind", ""), "res");
  EXPECT_EQ(err.text().find("dropped peer"), std::string::npos);
  EXPECT_TRUE(err.wait_for("relay: dropped peer a1b2c3d4e5f60718"));
  // The dropped phone is a new peer on its next envelope; the session kept pinging throughout.
  EXPECT_EQ(stuck.handshake("h2").value("kind", ""), "res");
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
}

TEST_F(SessionFixture, PresentsAChangedCredential) {
  sign_in_now();
  SessionTimes times;
  times.ping_every = 100ms;
  start(times);
  const auto own = plan::device_id(shared->paths);
  const std::string second = signer.mint(Json{{"device_id", own}, {"n", 2}});
  ASSERT_TRUE(platform::store_token(shared->paths.root, shared->config.keychain_service, second));
  // The next tick presents it and the session goes on.
  EXPECT_TRUE(eventually([&] { return relay.texts(kRoom).back() == auth_frame(second); }));
  // A relink with the credential changed again presents it, then ends the session.
  const std::string third = signer.mint(Json{{"device_id", own}, {"n", 3}});
  ASSERT_TRUE(platform::store_token(shared->paths.root, shared->config.keychain_service, third));
  shared->link_wake.notify();
  ASSERT_EQ(done.wait_for(talvo::testing::kPatience), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_EQ(relay.texts(kRoom).back(), auth_frame(third));
}

TEST_F(SessionFixture, APairedMachineDrivesThisOne) {
  settings::RemotePrefs other;
  other.room = "ffeeddccbbaa99887766554433221100";
  const std::string other_pub = other.ensure_identity();
  std::string own_pub;
  {
    auto s = shared->settings.lock();
    own_pub = s->remote.ensure_identity();
    s->remote.macs.push_back(settings::AllowedMac{"mac-b", "Studio", other_pub, 1, true});
  }
  const auto shared_key = settings::mac_key(other.secret, own_pub, kRoom);
  ASSERT_TRUE(shared_key);
  auto events = shared->events.subscribe();
  start();
  EXPECT_FALSE(driving_me(*shared, "mac-b"));
  RelayPhone mac(relay.url(), kRoom, *shared_key);
  ASSERT_EQ(mac.handshake("d1").value("kind", ""), "res");
  EXPECT_TRUE(driving_me(*shared, "mac-b"));
  // A name in a machine's hello renames no phone.
  mac.request("d2", "remote_hello", Json{{"name", "Renamed"}});
  ASSERT_EQ(mac.call("d3", "echo", Json{{"y", 2}})["body"], (Json{{"y", 2}}));
  EXPECT_EQ(shared->settings.lock()->remote.devices[0].name, "Pixel");
  int macs_events = 0;
  while (auto got = events.try_recv()) {
    if (const auto* f = std::get_if<std::shared_ptr<const protocol::Frame>>(&*got)) {
      if ((*f)->as_event() && (*f)->as_event()->method == "remote.macs") ++macs_events;
    }
  }
  EXPECT_EQ(macs_events, 1);  // once when it began to drive, not per request

  // Its goodbye is answered, unpairs it, and the relink that follows ends the session cleanly.
  const Json bye = mac.call("d4", "remote_pair_bye");
  EXPECT_EQ(bye["body"], (Json{{"ok", true}})) << bye.dump();
  EXPECT_TRUE(eventually([&] { return shared->settings.lock()->remote.macs.empty(); }));
  ASSERT_EQ(done.wait_for(talvo::testing::kPatience), std::future_status::ready);
  EXPECT_TRUE(done.get());
}

// A phone's goodbye is not a machine's: it is dropped without an answer.
TEST_F(SessionFixture, APhonesGoodbyeIsDropped) {
  start();
  auto pixel = phone(kPhoneKey);
  pixel.request("b1", "remote_pair_bye");
  EXPECT_EQ(pixel.call("e1", "echo")["id"], "e1");
}

}  // namespace
}  // namespace talvo::remote::session_test
