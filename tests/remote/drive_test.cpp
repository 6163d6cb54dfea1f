// Driving another machine through the loopback relay: the drive's ids, handshake retry, time-outs,
// loss and cut, the events it forwards and echoes, and the four drive requests of a client
// connection. The driven machine is a fake holding its room in the "mac" role.
#include "remote/drive.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "remote/fake_mac.h"
#include "remote/replay_guard.h"
#include "store/settings/remote_prefs.h"
#include "support/base/temp_dir.h"
#include "support/fake_program.h"
#include "support/loopback_relay.h"
#include "support/test_shared.h"

namespace talvo::drive {
namespace {

using namespace std::chrono_literals;
using protocol::Frame;
using testing::eventually;
using testing::FakeMac;

// Drive and fake meet only when both name the same room, so the wire tests pass this one value to
// `FakeMac::hold` and, through `target()`, to the drive.
constexpr std::string_view kRoom = "0123456789abcdef0123456789abcdef";

// Times that let the keep-alive and handshake rules play out in a fraction of a second, with room
// for a loaded machine's replies.
Times fast() {
  Times t;
  t.connect = 5s;
  t.hello = 2s;
  t.hello_window = 6s;
  // The silent-relay case depends on these two being short: the loss has to be noticed well inside
  // the 5 s that `Events::next` waits and the 10 s limit of the call left waiting there.
  t.ping_every = 300ms;
  t.ping_grace = 135ms;
  return t;
}

// Fills the key by a fixed rule (1, 8, 15, ...), so each call returns the same bytes. The fake and
// the target can therefore each ask for a key and still agree.
settings::Key test_key() {
  settings::Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return key;
}

// Keeps what was posted so a test can compare it afterwards. The mutex lets a test read while a
// drive posts from another thread, and `posts()` returns a copy so that nothing is compared under
// the lock.
class RecordingNotifier final : public notify::Notifier {
 public:
  struct Post {
    std::string agent_id, title, body;
    friend bool operator==(const Post&, const Post&) = default;
  };
  void request_permission_if_needed() override {}
  void post(std::string_view agent_id, std::string_view title, std::string_view body) override {
    const std::lock_guard lock(mu_);
    posts_.push_back({std::string(agent_id), std::string(title), std::string(body)});
  }
  void bind_events(notify::SendEvent) override {}
  std::optional<bool> authorized() const override { return true; }
  std::vector<Post> posts() const {
    const std::lock_guard lock(mu_);
    return posts_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Post> posts_;
};

// Answers "handshake", echoes "echo" and leaves everything else unanswered.
std::vector<Frame> usual(const protocol::Req& req) {
  // The reply repeats `req.id`, which is how the drive finds the waiting caller. A method not
  // named here, such as "slow", gets an empty list, so its call stays open until it times out, is
  // lost or is cut.
  if (req.method == "handshake") return {Frame::res(req.id, Json{{"build", "b"}, {"protocol", 12}})};
  if (req.method == "echo") return {Frame::res(req.id, req.params)};
  return {};
}

// The counters of request ids, checking that every id is the drive's own prefix ("d", 16 hex
// digits, "-") and a counter, the prefix the same for all.
std::vector<std::string> counters(const std::vector<std::string>& ids) {
  // For "d0123456789abcdef-2" the first 18 characters are the prefix and the counter is "2". An
  // empty list gives an empty result, since `ids.front()` is read only inside the loop.
  std::vector<std::string> out;
  for (const auto& id : ids) {
    EXPECT_EQ(id.size() > 18 ? id.substr(0, 18) : "", ids.front().substr(0, 18)) << id;
    // The search starts after the "d"; its first non-hex character must be at index 17, which
    // proves that indexes 1 to 16 are all lower-case hex digits.
    EXPECT_TRUE(id.size() > 18 && id[0] == 'd' && id[17] == '-' &&
                id.find_first_not_of("0123456789abcdef", 1) == 17)
        << id;
    // `substr(18)` throws on an id shorter than 18 characters, so a malformed id is kept whole and
    // shows up in the caller's comparison.
    out.push_back(id.size() > 18 ? id.substr(18) : id);
  }
  return out;
}

// The events a drive sent to its client, read as they come.
struct Events {
  // Unbounded, so events can pile up until a test asks for them. The test of a client that does
  // not read makes its own queue of one instead.
  sync::Channel<Frame> channel = sync::Channel<Frame>::unbounded();

  // The next event within `limit`, or none.
  std::optional<Frame> next(std::chrono::milliseconds limit = 5s) {
    auto frame = channel.receiver.recv_for(limit);
    if (!frame) return std::nullopt;
    return std::move(*frame);
  }
};

class DriveWire : public ::testing::Test {
 protected:
  Target target() const { return Target{relay_.url(), std::string(kRoom), "Bee", test_key()}; }
  // A failed connect is reported here but returned as null, because gtest's fatal ASSERT macros
  // cannot be used in a function that returns a value. Callers must check the pointer before using
  // it.
  std::shared_ptr<Drive> open(std::shared_ptr<notify::Notifier> notifier = nullptr) {
    auto drive = Drive::connect(target(), std::move(notifier), events_.channel.sender, fast());
    EXPECT_TRUE(drive) << (drive ? "" : drive.error());
    return drive ? *drive : nullptr;
  }

  // The fixture outlives the locals of a test body, so the relay is still there while a test's
  // drive and fake are being destroyed.
  testing::LoopbackRelay relay_;
  Events events_;
};

TEST_F(DriveWire, RequestsCarryTheirOwnIdsAndRepliesReachTheirCallers) {
  auto mac = FakeMac::hold(relay_, std::string(kRoom), test_key(), FakeMac::scripted(usual));
  auto drive = open();
  ASSERT_TRUE(drive);
  auto hello = drive->hello();
  ASSERT_TRUE(hello);
  ASSERT_NE(hello->as_res(), nullptr);
  EXPECT_EQ(hello->as_res()->body, (Json{{"build", "b"}, {"protocol", 12}}));
  auto echoed = drive->call("echo", Json{{"x", 1}}, 2s);
  ASSERT_TRUE(echoed);
  ASSERT_NE(echoed->as_res(), nullptr);
  EXPECT_EQ(echoed->as_res()->body, (Json{{"x", 1}}));
  // Connecting sends no request of its own: the handshake made by `hello()` takes counter 1 and
  // the echo takes 2.
  EXPECT_EQ(counters(mac->ids()), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(mac->requests().front().params, (Json{{"client", "vesk-drive"}, {"protocol", 12}}));
}

// A handshake that times out is sent once more, under the next id, and never a third time.
TEST_F(DriveWire, HandshakeIsRetriedOnceAfterATimeOut) {
  const struct {
    const char* name;
    bool answer_second;
  } cases[] = {{"second answered", true}, {"never answered", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mac = FakeMac::hold(relay_, std::string(kRoom), test_key(),
                             FakeMac::scripted([&](const protocol::Req& req) -> std::vector<Frame> {
                               // Each case opens a new drive, whose counter starts again at 1, so
                               // the ending "-2" picks out the second attempt in either pass.
                               if (c.answer_second && req.id.ends_with("-2")) return usual(req);
                               return {};
                             }));
    Times times = fast();
    // Keeps the one-to-three ratio of `fast()` (2 s to 6 s) but shortens it, so that the case that
    // is never answered spends about 300 ms on its two attempts.
    times.hello = 150ms;
    times.hello_window = 450ms;
    auto connected = Drive::connect(target(), nullptr, events_.channel.sender, times);
    ASSERT_TRUE(connected);
    const auto drive = *connected;
    const auto hello = drive->hello();
    if (c.answer_second) {
      ASSERT_TRUE(hello);
      EXPECT_NE(hello->as_res(), nullptr);
    } else {
      ASSERT_FALSE(hello);
      EXPECT_EQ(hello.error(), "timeout");
    }
    EXPECT_EQ(counters(mac->ids()), (std::vector<std::string>{"1", "2"}));
  }
}

TEST_F(DriveWire, AReplyAfterItsCallTimedOutIsDropped) {
  auto mac = FakeMac::hold(relay_, std::string(kRoom), test_key(), FakeMac::scripted(usual));
  auto drive = open();
  ASSERT_TRUE(drive);
  const auto slow = drive->call("slow", Json::object(), 100ms);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "timeout");
  // The call can time out before the fake has noted the request. Without this wait `ids().at(0)`
  // could throw on an empty list.
  ASSERT_TRUE(eventually([&] { return mac->ids().size() == 1; }));
  // Answers the first request after its caller has gone. The checks below show that this reply is
  // not handed to the next call, which must get the second id and its own body.
  mac->send(Frame::res(mac->ids().at(0), Json{{"late", true}}));
  const auto echoed = drive->call("echo", Json{{"on", "time"}}, 2s);
  ASSERT_TRUE(echoed);
  ASSERT_NE(echoed->as_res(), nullptr);
  EXPECT_EQ(echoed->as_res()->id, mac->ids().at(1));
  EXPECT_EQ(echoed->as_res()->body, (Json{{"on", "time"}}));
}

// A lost or timed-out call is an `Outcome` without a value, its error being a plain word. A cut
// call differs: it has a value, and that value is an error frame.
void expect_lost(const Outcome& outcome) {
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "lost");
}

// However the link ends by itself, the client hears "remote.lost" once, waiting calls and later
// ones answer "lost".
TEST(DriveLoss, TheClientIsToldOnceAndLaterCallsAreLost) {
  const struct {
    const char* name;
    testing::LoopbackRelay::Mode mode;
    bool stop_relay;
    const char* reason;  // empty: any text
  } cases[] = {
      {"relay stopped", testing::LoopbackRelay::Mode::normal, true, ""},
      {"pings unanswered", testing::LoopbackRelay::Mode::silent, false, "relay stopped answering"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LoopbackRelay relay;
    relay.set_mode(c.mode);
    Events events;
    // Nobody holds the room in this test. Connecting succeeds all the same, and the call made next
    // has no one to answer it, so only the loss can end it early.
    auto drive = Drive::connect(Target{relay.url(), std::string(kRoom), "Bee", test_key()}, nullptr,
                                events.channel.sender, fast());
    ASSERT_TRUE(drive);
    // The relay may stop before this thread has made its call. Both orders pass, since a call made
    // after the loss answers "lost" too. A time-out would fail the check, hence the generous 10 s.
    auto waiting =
        std::async(std::launch::async, [&] { return (*drive)->call("slow", Json::object(), 10s); });
    if (c.stop_relay) relay.stop();
    const auto lost = events.next();
    ASSERT_TRUE(lost);
    ASSERT_NE(lost->as_event(), nullptr);
    EXPECT_EQ(lost->as_event()->method, "remote.lost");
    const Json& reason = lost->as_event()->params["reason"];
    ASSERT_TRUE(reason.is_string());
    // Only the ping case has a fixed text. For a stopped relay it is enough that the reason is a
    // string.
    if (*c.reason != '\0') {
      EXPECT_EQ(reason, c.reason);
    }
    expect_lost(waiting.get());
    expect_lost((*drive)->call("later", Json::object(), 10s));
    EXPECT_FALSE(events.next(300ms)) << "a second event";
  }
}

TEST_F(DriveWire, ACutDriveAnswersWaitingAndLaterCallsWithItsReasonAndSendsNothingMore) {
  auto mac = FakeMac::hold(relay_, std::string(kRoom), test_key(), FakeMac::scripted(usual));
  auto drive = open();
  ASSERT_TRUE(drive);
  // With no time limit, nothing but the cut can end this call.
  auto waiting =
      std::async(std::launch::async, [&] { return drive->call("slow", Json::object(), std::nullopt); });
  // Cutting earlier could catch the call before it was sent. Waiting also fixes the request count
  // at 1 for the last check of the test.
  ASSERT_TRUE(eventually([&] { return mac->requests().size() == 1; }));
  drive->cut("Sign in to work on another Mac.");
  const auto expect_cut = [](const Outcome& outcome) {
    ASSERT_TRUE(outcome);
    ASSERT_NE(outcome->as_err(), nullptr);
    EXPECT_EQ(outcome->as_err()->code, "remote_unavailable");
    EXPECT_EQ(outcome->as_err()->message, "Sign in to work on another Mac.");
  };
  expect_cut(waiting.get());
  expect_cut(drive->call("echo", Json::object(), 2s));
  EXPECT_FALSE(events_.next(300ms)) << "no remote.lost after a cut";
  // Still the one "slow" request: the echo made after the cut was answered locally and did not
  // reach the other machine.
  EXPECT_EQ(mac->requests().size(), 1U);
}

TEST_F(DriveWire, EventsAreForwardedAndAgentNotificationsEchoedWhileShortMessagesAreIgnored) {
  auto mac = FakeMac::hold(relay_, std::string(kRoom), test_key(), FakeMac::scripted(usual));
  auto notifier = std::make_shared<RecordingNotifier>();
  auto drive = open(notifier);
  ASSERT_TRUE(drive);
  ASSERT_TRUE(drive->hello());  // the fake learns the drive's peer id
  // Goes out as it is, without being sealed. That both events sent after it still arrive shows
  // that the drive skips such a message and keeps the link.
  mac->send_raw(std::string(12, 'x'));
  const Json posted{{"agent_id", "a1"}, {"kind", "done"}, {"title", "Fix"}};
  mac->send(Frame::event("notify.posted", posted));
  mac->send(Frame::event("registry.changed", Json::object()));
  mac->send(Frame::req("r1", "snapshot", Json::object()));  // requests from the driven side are ignored
  for (const auto& [method, params] :
       {std::pair{"notify.posted", posted}, {"registry.changed", Json::object()}}) {
    const auto event = events_.next();
    ASSERT_TRUE(event);
    ASSERT_NE(event->as_event(), nullptr);
    // The original method and params travel inside a "remote.event", so the client can tell the
    // other machine's events from its own. The order of sending is kept.
    EXPECT_EQ(event->as_event()->method, "remote.event");
    EXPECT_EQ(event->as_event()->params, (Json{{"method", method}, {"params", params}}));
  }
  // "notify.posted" is both forwarded and posted here: kind "done" becomes the body, and the title
  // "Fix" gains the machine's name. "registry.changed" is forwarded only, so there is exactly one
  // post.
  EXPECT_EQ(notifier->posts(),
            (std::vector<RecordingNotifier::Post>{{"a1", "Fix \u00b7 Bee", "Turn finished"}}));
  EXPECT_TRUE(drive->call("echo", Json::object(), 2s)) << "the drive still works";
}

// A relay that records what the driven machine sent plays it again: an old drive's reply in front of
// a new drive's own, and an event twice. Neither reaches the client.
TEST_F(DriveWire, RepliesAndEventsPlayedAgainAreDropped) {
  testing::TempDir dir;
  std::mutex mu;
  std::vector<std::string> recorded;  // sealed replies, as the relay saw them
  const auto record = [&](const std::string& bytes) {
    const std::lock_guard lock(mu);
    recorded.push_back(bytes);
  };
  // Needs an earlier "echo", since `front()` on an empty vector is undefined. The first drive's
  // call below provides it before the second drive asks for the replay.
  const auto first_recorded = [&] {
    const std::lock_guard lock(mu);
    return recorded.front();
  };
  // A handler of its own instead of `scripted`, because it has to keep the sealed bytes and send
  // them again. It therefore parses and records each request itself.
  auto mac = FakeMac::hold(relay_, std::string(kRoom), test_key(), [&](FakeMac& m, const std::string& text) {
    auto frame = protocol::Frame::parse(text);
    if (!frame || frame->as_req() == nullptr) return;
    const protocol::Req& req = *frame->as_req();
    m.record(req);
    if (req.method == "echo") {
      // Sealed by hand so that the very bytes sent can be kept; playing a message again means
      // sending identical bytes.
      const std::string reply = m.sealed(Frame::res(req.id, req.params).to_line());
      record(reply);
      m.send_raw(reply);
    } else if (req.method == "echo-after-a-replay") {
      // The recording carries the first drive's id and {"x": 1}. The caller must get the {"x": 2}
      // sent behind it.
      m.send_raw(first_recorded());
      m.send(Frame::res(req.id, req.params));
    } else if (req.method == "events") {
      const std::string once = m.sealed(Frame::event("one", Json::object()).to_line());
      m.send_raw(once);
      m.send_raw(once);
      // Shows that the link goes on after the dropped copy. The reply comes last, so the events
      // are already on their way ahead of it when the call is answered.
      m.send(Frame::event("two", Json::object()));
      m.send(Frame::res(req.id, Json::object()));
    }
  });
  Target to = target();
  // Both drives are opened with this one target, so what the guard saw during the first drive
  // still counts for the second.
  to.guard = remote::ReplayGuard::of(dir / "relay-seen.json");
  {
    auto first = Drive::connect(to, nullptr, events_.channel.sender, fast());
    ASSERT_TRUE(first);
    const auto echoed = (*first)->call("echo", Json{{"x", 1}}, 2s);
    ASSERT_TRUE(echoed && echoed->as_res() != nullptr);
    EXPECT_EQ(echoed->as_res()->body, (Json{{"x", 1}}));
  }
  auto second = Drive::connect(to, nullptr, events_.channel.sender, fast());
  ASSERT_TRUE(second);
  const auto own = (*second)->call("echo-after-a-replay", Json{{"x", 2}}, 2s);
  ASSERT_TRUE(own && own->as_res() != nullptr);
  EXPECT_EQ(own->as_res()->body, (Json{{"x", 2}}));

  ASSERT_TRUE((*second)->call("events", Json::object(), 2s));
  std::vector<std::string> methods;
  // Reads until 300 ms pass without an event. Anything that is not a forwarded event is left out
  // of the comparison.
  while (auto event = events_.next(300ms)) {
    if (event->as_event() != nullptr && event->as_event()->method == "remote.event")
      methods.push_back(event->as_event()->params.value("method", ""));
  }
  EXPECT_EQ(methods, (std::vector<std::string>{"one", "two"}));
}

// A drive released while its client has stopped reading its events ends its pump all the same.
TEST_F(DriveWire, AReleasedDriveEndsItsPumpWhileItsClientDoesNotRead) {
  auto mac = FakeMac::hold(relay_, std::string(kRoom), test_key(), [](FakeMac& m, const std::string& text) {
    auto frame = protocol::Frame::parse(text);
    if (!frame || frame->as_req() == nullptr) return;
    // Three events ahead of the reply are more than the client's queue of one can take, so the
    // pump gets stuck on the second and does not reach the reply.
    for (int i = 0; i < 3; ++i) m.send(Frame::event("tick", Json{{"n", i}}));
    m.send(Frame::res(frame->as_req()->id, Json::object()));
  });
  auto [events, unread] = sync::Channel<Frame>::bounded(1);
  // The sender is moved, not copied. If the test kept one, the queue would stay open after the
  // drive's end and the last checks would fail.
  auto drive = Drive::connect(target(), nullptr, std::move(events), fast());
  ASSERT_TRUE(drive);
  // The events fill the client's queue and the reply behind them never comes.
  EXPECT_FALSE((*drive)->call("ticks", Json::object(), 500ms));
  // The order matters: the waker is attached first, then the signal is cleared of the event
  // already waiting. What wakes it after that is the closing of the queue.
  auto woken = std::make_shared<sync::Signal>();
  unread.set_waker(woken);
  (void)woken->take();  // the event already queued
  // `drive` is the result of connecting, so the arrow reaches the shared pointer inside it: this
  // drops the test's reference and is not a method of the drive.
  drive->reset();
  // The pump's end lets go of the queue, which closes it.
  EXPECT_TRUE(woken->wait_for(talvo::testing::kPatience));
  // Closing does not discard what was queued: the first tick can still be read, and only then does
  // the queue report that it is closed.
  EXPECT_EQ(unread.try_recv().has_value(), true);
  EXPECT_EQ(unread.try_recv().error(), sync::RecvError::closed);
}

TEST(EchoNotify, PostsOnlyTheThreeTurnKinds) {
  const struct {
    Json params;
    std::optional<std::string> body;
  } cases[] = {
      {Json{{"kind", "done"}, {"agent_id", "a"}, {"title", "T"}}, "Turn finished"},
      {Json{{"kind", "error"}}, "Turn failed"},
      {Json{{"kind", "need"}, {"title", 5}}, "Waiting for you"},
      {Json{{"kind", "other"}}, std::nullopt},
      {Json{{"kind", 1}}, std::nullopt},
      {Json::object(), std::nullopt},
      {Json::array(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    RecordingNotifier notifier;
    echo_notify(notifier, "Bee", c.params);
    const auto posts = notifier.posts();
    // An unknown kind, a kind that is not a string, a missing kind and params that are not an
    // object all post nothing, and none of them may throw.
    if (!c.body) {
      EXPECT_TRUE(posts.empty());
      continue;
    }
    ASSERT_EQ(posts.size(), 1U);
    EXPECT_EQ(posts[0].body, *c.body);
    const bool titled = c.params.contains("title") && c.params["title"].is_string();
    EXPECT_EQ(posts[0].title, titled ? "T \u00b7 Bee" : " \u00b7 Bee");
    EXPECT_EQ(posts[0].agent_id, c.params.contains("agent_id") ? "a" : "");
  }
}

// ---------------------------------------------------------------------------------------------
// The four drive requests of a client connection, on a runtime's state that knows "Bee",
// another machine of the account paired with it.

class DriveRequests : public ::testing::Test {
 protected:
  // Builds both ends of a pairing. The runtime stores Bee's public key and lists Bee with its
  // room, while the fake's key is computed from Bee's side. Being signed in, listed with a room,
  // and paired under the listed key are what attaching asks for; the refusal cases each take one
  // away.
  void SetUp() override {
    auto layout = testing::test_layout(dir_.path());
    std::filesystem::create_directories(layout.root);
    auto config = testing::test_config();
    config.relay_url = relay_.url();
    shared_ = std::make_shared<state::RuntimeState>(std::move(layout), std::move(config), nullptr,
                                                    registry::Registry{}, settings::Settings{});
    bee_prefs_.ensure_identity();
    bee_pubkey_ = bee_prefs_.ensure_identity();
    std::string own_pubkey;
    {
      // The block gives the settings lock back as soon as the pairing is stored.
      auto settings = shared_->settings.lock();
      own_pubkey = settings->remote.ensure_identity();
      settings->remote.pair_mac("bee", "Bee", bee_pubkey_);
    }
    // Computed as Bee would do it, from its own secret, the runtime's public key and its room. The
    // drive has to arrive at the same key from the other side, or the two could not read each
    // other.
    bee_key_ = *settings::mac_key(bee_prefs_.secret, own_pubkey, bee_prefs_.room);
    *shared_->macs.lock() = {
        account::Mac{.device_id = "bee", .name = "Bee", .pubkey = bee_pubkey_, .room = bee_prefs_.room}};
    shared_->signed_in = true;
    shared_->drive_times = fast();
  }

  // Plays one client connection: `slot_` carries the attached drive from one request to the next,
  // and each request has the id "c1", which `body` and `expect_err` look for in the answer.
  Frame request(const std::string& method, Json params = Json::object()) {
    return handle(*shared_, slot_, events_.channel.sender, "c1", method, params);
  }
  std::shared_ptr<FakeMac> bee(std::function<std::vector<Frame>(const protocol::Req&)> script = usual) {
    return FakeMac::hold(relay_, bee_prefs_.room, bee_key_, FakeMac::scripted(std::move(script)));
  }
  static void expect_err(const Frame& frame, std::string_view code, std::string_view message) {
    ASSERT_NE(frame.as_err(), nullptr) << frame.to_line();
    EXPECT_EQ(frame.as_err()->id, "c1");
    EXPECT_EQ(frame.as_err()->code, code);
    EXPECT_EQ(frame.as_err()->message, message);
  }
  static Json body(const Frame& frame) {
    EXPECT_NE(frame.as_res(), nullptr) << frame.to_line();
    // Returning null after the failed check lets the caller's comparison fail too, instead of
    // reading through a null pointer.
    if (frame.as_res() == nullptr) return nullptr;
    EXPECT_EQ(frame.as_res()->id, "c1");
    return frame.as_res()->body;
  }

  testing::TempDir dir_;
  testing::LoopbackRelay relay_;
  std::shared_ptr<state::RuntimeState> shared_;
  settings::RemotePrefs bee_prefs_;
  std::string bee_pubkey_;
  settings::Key bee_key_{};
  std::shared_ptr<server::DriveSlot> slot_ = std::make_shared<server::DriveSlot>();
  Events events_;
};

TEST_F(DriveRequests, WithoutAnAttachedDriveCallsAreRefusedAndDetachingIsFine) {
  expect_err(request("remote_call", Json{{"method", "snapshot"}}), "remote_detached",
             "Not connected to another Mac.");
  EXPECT_EQ(body(request("remote_detach")), (Json{{"ok", true}}));
}

// Attaching resolves the machine first; each reason it cannot be driven is the client's error.
TEST_F(DriveRequests, AttachingAMachineThatCannotBeDrivenSaysWhy) {
  const struct {
    const char* name;
    std::function<void(state::RuntimeState&)> change;
    const char* device_id;
    const char* message;
  } cases[] = {
      {"signed out", [](state::RuntimeState& s) { s.signed_in = false; }, "bee",
       "Sign in to work on another Mac."},
      {"not listed", [](state::RuntimeState&) {}, "wasp", "That Mac isn't on your account."},
      {"no room", [](state::RuntimeState& s) { s.macs.lock()->front().room.reset(); }, "bee",
       "Bee hasn't set up Vesk remote yet."},
      {"key changed since pairing",
       [](state::RuntimeState& s) { s.macs.lock()->front().pubkey = std::string(64, 'a'); }, "bee",
       "Pair with Bee first."},
      {"not paired", [](state::RuntimeState& s) { s.settings.lock()->remote.macs.clear(); }, "bee",
       "Pair with Bee first."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest has already run this once; running it again gives each case a fresh state. Otherwise
    // the sign-out of the first case would still be in force and hide the reasons checked after
    // it.
    SetUp();
    c.change(*shared_);
    expect_err(request("remote_attach", Json{{"device_id", c.device_id}}), "remote_unavailable", c.message);
    EXPECT_EQ(slot_->drive, nullptr);
  }
}

TEST_F(DriveRequests, ProbingReportsReachAndProtocolWithoutAttaching) {
  // Where attaching answers with an error, probing gives a normal reply saying the machine is
  // offline. A reason is added when the machine cannot be resolved, but not when its room is
  // merely empty.
  EXPECT_EQ(body(request("remote_probe", Json{{"device_id", "wasp"}})),
            (Json{{"online", false}, {"reason", "That Mac isn't on your account."}}));
  EXPECT_EQ(body(request("remote_probe", Json{{"device_id", "bee"}})), (Json{{"online", false}}))
      << "nobody holds the room";
  {
    auto mac = bee();
    EXPECT_EQ(body(request("remote_probe", Json{{"device_id", "bee"}})),
              (Json{{"compatible", true}, {"online", true}}));
  }
  // A refused handshake still proves that the machine is reachable. The error's "client" 12 comes
  // back as "ours" and its "runtime" 13 as "protocol".
  auto mac = bee([](const protocol::Req& req) -> std::vector<Frame> {
    return {Frame::err(req.id, "protocol_mismatch", "upgrade", Json{{"client", 12}, {"runtime", 13}})};
  });
  EXPECT_EQ(body(request("remote_probe", Json{{"device_id", "bee"}})),
            (Json{{"compatible", false}, {"online", true}, {"ours", 12}, {"protocol", 13}}));
  // A probe uses a drive for the moment only: neither the connection's slot nor the runtime's list
  // may keep one.
  EXPECT_EQ(slot_->drive, nullptr);
  EXPECT_TRUE(shared_->drives.lock()->empty());
}

TEST_F(DriveRequests, AnAttachedConnectionCallsTheOtherMachineUntilSignOutCutsIt) {
  auto mac = bee();
  EXPECT_EQ(body(request("remote_attach", Json{{"device_id", "bee"}})),
            (Json{{"handshake", Json{{"build", "b"}, {"protocol", 12}}}}));
  EXPECT_EQ(shared_->drives.lock()->size(), 1U);
  EXPECT_EQ(body(request("remote_call", Json{{"method", "echo"}, {"params", Json{{"a", 1}}}})),
            (Json{{"a", 1}}));
  EXPECT_EQ(body(request("remote_call", Json{{"method", "echo"}})), Json::object()) << "params default to {}";
  auto waiting = std::async(std::launch::async, [&] {
    return request("remote_call", Json{{"method", "slow"}});
  });
  // Four requests are the attach handshake, two echoes and "slow". Waiting for the fourth makes
  // sure that the cut meets a call already under way.
  ASSERT_TRUE(eventually([&] { return mac->requests().size() == 4; }));
  cut_all(*shared_, kSignIn);
  expect_err(waiting.get(), "remote_unavailable", "Sign in to work on another Mac.");
  // The cut drive stays in the slot, so calls keep giving the reason for the cut. Only detaching
  // empties the slot, after which the answer becomes "remote_detached".
  expect_err(request("remote_call", Json{{"method", "echo"}}), "remote_unavailable",
             "Sign in to work on another Mac.");
  EXPECT_EQ(mac->requests().size(), 4U);
  EXPECT_TRUE(shared_->drives.lock()->empty());
  EXPECT_EQ(body(request("remote_detach")), (Json{{"ok", true}}));
  expect_err(request("remote_call", Json{{"method", "echo"}}), "remote_detached",
             "Not connected to another Mac.");
}

TEST_F(DriveRequests, ALostLinkIsReportedOnceAndCallsSayLostUntilAttachedAgain) {
  auto mac = bee([](const protocol::Req& req) -> std::vector<Frame> {
    // Only "err" is special; the handshake falls through to `usual`, without which attaching would
    // not succeed.
    if (req.method == "err") return {Frame::err(req.id, "forbidden", "Not here.", Json{{"k", 1}})};
    return usual(req);
  });
  ASSERT_NE(body(request("remote_attach", Json{{"device_id", "bee"}})), nullptr);
  const Frame refused = request("remote_call", Json{{"method", "err"}});
  // The other machine's code, message and data pass through unchanged, but the id is the client's
  // "c1" and not the one the drive used on the wire.
  expect_err(refused, "forbidden", "Not here.");
  EXPECT_EQ(refused.as_err()->data, (Json{{"k", 1}}));
  relay_.stop();
  // Waiting for the event first means the drive has noticed the loss before the next calls are
  // made.
  const auto lost = events_.next();
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->as_event()->method, "remote.lost");
  expect_err(request("remote_call", Json{{"method", "echo"}}), "remote_lost",
             "Lost the connection to that Mac.");
  // Asked twice on purpose: reporting the loss must not empty the slot, or this second call would
  // say "remote_detached".
  expect_err(request("remote_call", Json{{"method", "echo"}}), "remote_lost",
             "Lost the connection to that Mac.");
  EXPECT_FALSE(events_.next(300ms)) << "told once";
}

}  // namespace
}  // namespace talvo::drive
