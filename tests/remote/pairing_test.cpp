// Pairing two machines: the requester's run over the loopback relay against the answering
// machine's candidate service (fed by a fake holding that machine's room), the candidate service's
// answers on their own, and answering and unpairing.
#include "remote/pairing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/system/fs.h"
#include "remote/fake_mac.h"
#include "remote/plan.h"
#include "store/settings/remote_prefs.h"
#include "support/base/temp_dir.h"
#include "support/fake_program.h"
#include "support/loopback_relay.h"
#include "support/test_shared.h"

namespace talvo::pair {
namespace {

using namespace std::chrono_literals;
using protocol::Frame;
using testing::eventually;

// With a hello every 100 ms, a test that waits for three more of them needs about 300 ms instead
// of many seconds. answer_limit stays below request_limit, so an unanswered hello can expire on
// the answering machine before the request itself runs out. Single tests shorten these further.
Times fast() {
  Times t;
  t.hello_every = 100ms;
  t.request_limit = 5s;
  t.answer_limit = 4s;
  t.cancel_limit = 1s;
  t.bye_limit = 1s;
  return t;
}

// Keeps each post as one string, "target|title|body", so a test can compare the whole list at
// once. Posts come from the service's threads while the test reads, hence the lock and the copy
// that posts() returns.
class CountingNotifier final : public notify::Notifier {
 public:
  void request_permission_if_needed() override {}
  void post(std::string_view target, std::string_view title, std::string_view body) override {
    const std::lock_guard lock(mu_);
    posts_.push_back(std::string(target) + "|" + std::string(title) + "|" + std::string(body));
  }
  void bind_events(notify::SendEvent) override {}
  std::optional<bool> authorized() const override { return true; }
  std::vector<std::string> posts() const {
    const std::lock_guard lock(mu_);
    return posts_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> posts_;
};

// One runtime's state on its own data root, with its relay identity made.
struct Machine {
  Machine(const std::filesystem::path& dir, const std::string& relay_url)
      : notifier(std::make_shared<CountingNotifier>()) {
    auto layout = testing::test_layout(dir);
    // The data root has to exist before anything is saved under it. The relay URL is likewise set
    // before config is moved into the state.
    std::filesystem::create_directories(layout.root);
    auto config = testing::test_config();
    config.relay_url = relay_url;
    shared = std::make_shared<state::RuntimeState>(std::move(layout), std::move(config), notifier,
                                                   registry::Registry{}, settings::Settings{});
    shared->pairing.times = fast();
    // The guard is held to the end of the constructor. ensure_identity runs first because the
    // settings start empty and it fills in the room and secret copied after it.
    auto settings = shared->settings.lock();
    pubkey = settings->remote.ensure_identity();
    room = settings->remote.room;
    secret = settings->remote.secret;
    device_id = plan::device_id(shared->paths);
  }
  // The entry other machines see in their account list: the public key and the room, never the
  // secret.
  account::Mac record(std::string name) const {
    return account::Mac{.device_id = device_id, .name = std::move(name), .pubkey = pubkey, .room = room};
  }
  Json view() const { return shared->pairing.view(); }
  // Looks at saved pairings only; being on the account's list does not count as paired.
  bool paired_with(const std::string& other) const {
    const auto settings = shared->settings.lock();
    return std::ranges::any_of(settings->remote.macs,
                               [&](const auto& mac) { return mac.device_id == other; });
  }

  std::shared_ptr<CountingNotifier> notifier;
  std::shared_ptr<state::RuntimeState> shared;
  std::string pubkey, room, secret, device_id;
};

// The answering machine's side of its room: every frame the requester seals goes to
// `serve_candidate`, and its answers go back through the room.
class AnsweringRoom {
 public:
  AnsweringRoom(const testing::LoopbackRelay& relay, Machine& answering, const Machine& requesting) {
    // The answering machine's secret, the requester's public key and the answering machine's room.
    // The requester gets the same key from its own secret, because its hellos go to that room.
    const auto key = *settings::mac_key(answering.secret, requesting.pubkey, answering.room);
    // The fake's reader thread only records and queues each text, and serve_candidate takes it on
    // a thread of its own. The queue is unbounded, so a hello that waits for the user does not
    // hold up the reader.
    auto [tx, rx] = sync::Channel<std::string>::unbounded();
    texts_ = tx;
    mac_ = testing::FakeMac::hold(relay, answering.room, key,
                                  [this, tx](testing::FakeMac&, const std::string& text) {
                                    record(text);
                                    (void)tx.send(text);
                                  });
    // The thread holds its own copies of the state pointer, the id and the sink. The sink has only
    // a weak reference to the fake, so it does not keep the fake alive once mac_ is reset.
    serving_ =
        std::thread([shared = answering.shared, id = requesting.device_id,
                     sink = std::make_shared<testing::FakeMac::Sink>(mac_),
                     rx = std::move(rx)]() mutable { serve_candidate(*shared, id, sink, std::move(rx)); });
  }
  ~AnsweringRoom() {
    // Closing the queue is what lets serve_candidate return; joining first would wait forever.
    texts_->close();
    serving_.join();
    // The machine's reader records into this room: it stops before what it records into goes.
    mac_.reset();
  }
  // The hellos that came.
  std::size_t hellos() const {
    const std::lock_guard lock(mu_);
    return texts_seen_.size();
  }
  // The hellos that asked to cancel.
  std::size_t cancels() const {
    const std::lock_guard lock(mu_);
    // A plain text search is enough, as the frames are written without a space after the colon.
    return std::ranges::count_if(texts_seen_,
                                 [](const std::string& t) { return t.find("\"cancel\":true") != t.npos; });
  }

 private:
  // Runs on the fake's reader thread while the test counts from its own, so both sides take mu_.
  void record(const std::string& text) {
    const std::lock_guard lock(mu_);
    texts_seen_.push_back(text);
  }

  // Optional because the channel is made in the constructor's body, after the members are
  // initialised.
  std::optional<sync::Sender<std::string>> texts_;
  std::shared_ptr<testing::FakeMac> mac_;
  std::thread serving_;
  mutable std::mutex mu_;
  std::vector<std::string> texts_seen_;
};

class PairingOverRelay : public ::testing::Test {
 protected:
  // Table tests call this again for each row. It replaces both machines with new ones that have
  // empty settings and know each other from the account list, so no pairing or request carries
  // over. a_ asks and b_ answers.
  void SetUp() override {
    a_ = std::make_unique<Machine>(dir_.path() / "a", relay_.url());
    b_ = std::make_unique<Machine>(dir_.path() / "b", relay_.url());
    *a_->shared->macs.lock() = {b_->record("Bee")};
    *b_->shared->macs.lock() = {a_->record("Ay")};
  }
  // "none" is this helper's word for a null view, so that tests can compare plain strings.
  std::string outgoing_state() const {
    const Json view = a_->view();
    return view["outgoing"].is_null() ? "none" : view["outgoing"]["state"].get<std::string>();
  }
  bool b_is_asked() const { return !b_->view()["incoming"].is_null(); }

  // The folder and the relay are declared before the machines that use them, so they are destroyed
  // after them.
  testing::TempDir dir_;
  testing::LoopbackRelay relay_;
  std::unique_ptr<Machine> a_, b_;
};

// How a request ends on the requesting machine, by what the answering machine does.
TEST_F(PairingOverRelay, TheRequestSettlesAsTheAnsweringMachineDecides) {
  const struct {
    const char* name;
    std::function<void(Machine& b, const Machine& a)> prepare;
    std::optional<bool> answer;  // the answering user's click once asked; none: no click
    bool room_held;
    const char* state;
  } cases[] = {
      {"accepted", [](Machine&, const Machine&) {}, true, true, "done"},
      {"declined", [](Machine&, const Machine&) {}, false, true, "declined"},
      {"nobody answers the hello",
       [](Machine& b, const Machine&) { b.shared->pairing.times.answer_limit = 300ms; }, std::nullopt, true,
       "expired"},
      {"requester not on the answering machine's account",
       [](Machine& b, const Machine&) { b.shared->macs.lock()->clear(); }, std::nullopt, true, "unreachable"},
      {"nobody holds the room", [](Machine&, const Machine&) {}, std::nullopt, false, "expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Runs before the room is served, so a shorter limit or an emptied account list is in place
    // when the first hello arrives.
    c.prepare(*b_, *a_);
    // With no one in the room no answer can come, and only this limit ends the request. It is
    // above the 300 ms answer limit of the third row, which leaves time for the answering machine
    // to report the expiry first.
    a_->shared->pairing.times.request_limit = 1500ms;
    // Lives for one row: its destructor joins the serving thread before the next SetUp replaces
    // the machines.
    std::optional<AnsweringRoom> room;
    if (c.room_held) room.emplace(relay_, *b_, *a_);
    ASSERT_TRUE(start(*a_->shared, b_->device_id));
    EXPECT_EQ(outgoing_state(), "waiting");
    if (c.answer) {
      ASSERT_TRUE(eventually([&] { return b_is_asked(); }));
      // The code is made from the two public keys, so equal codes tell the users that both screens
      // show the same pair of machines.
      EXPECT_EQ(b_->view()["incoming"]["code"], a_->view()["outgoing"]["code"]);
      // Both machines run on this host, so the requester sends the host's device name. It is shown
      // in place of "Ay", the name in the account list.
      EXPECT_EQ(b_->view()["incoming"]["name"], plan::device_name());
      ASSERT_TRUE(answer(*b_->shared, a_->device_id, *c.answer));
    }
    ASSERT_TRUE(eventually([&] { return outgoing_state() != "waiting"; }));
    EXPECT_EQ(outgoing_state(), c.state);
    // Either both machines save the pairing or neither does; an end other than "done" must leave
    // no half of it.
    const bool paired = std::string_view(c.state) == "done";
    EXPECT_EQ(a_->paired_with(b_->device_id), paired);
    EXPECT_EQ(b_->paired_with(a_->device_id), paired);
  }
}

// Hellos repeated every few seconds make one request on the answering machine: one notification
// and one answer for all of them. A second start replaces the first request without a cancel.
TEST_F(PairingOverRelay, RepeatedHellosAndARestartJoinOneRequest) {
  AnsweringRoom room(relay_, *b_, *a_);
  // Subscribed before the request starts, so the first event cannot be missed.
  auto events = b_->shared->events.subscribe();
  ASSERT_TRUE(start(*a_->shared, b_->device_id));
  ASSERT_TRUE(eventually([&] { return b_is_asked(); }));
  // Several more hellos of the same request come.
  const std::size_t asked = room.hellos();
  ASSERT_TRUE(eventually([&] { return room.hellos() >= asked + 3; }));
  ASSERT_TRUE(start(*a_->shared, b_->device_id));
  // The second request is on the answering machine in place of the first, and hellos of it came.
  ASSERT_TRUE(eventually([&] { return b_->view()["incoming"]["code"] == a_->view()["outgoing"]["code"]; }));
  const std::size_t restarted = room.hellos();
  ASSERT_TRUE(eventually([&] { return room.hellos() >= restarted + 2; }));
  // At least six hellos from two requests have come by now, yet there is a single post.
  EXPECT_EQ(b_->notifier->posts(),
            (std::vector<std::string>{"vesk:remote|" + plan::device_name() +
                                      " wants to pair|Check the code and click Pair in Vesk."}));
  std::size_t told = 0;
  // try_recv does not wait: it drains what has been sent so far, and events other than remote.pair
  // are passed over.
  while (auto event = events.try_recv()) {
    if (const auto* frame = std::get_if<std::shared_ptr<const Frame>>(&*event)) {
      if ((*frame)->as_event() != nullptr && (*frame)->as_event()->method == "remote.pair") ++told;
    }
  }
  EXPECT_EQ(told, 1U);
  EXPECT_EQ(room.cancels(), 0U);
  EXPECT_EQ(outgoing_state(), "waiting");
  // The answer names the machine and not a request, so it settles the restarted one.
  ASSERT_TRUE(answer(*b_->shared, a_->device_id, true));
  ASSERT_TRUE(eventually([&] { return outgoing_state() == "done"; }));
}

TEST_F(PairingOverRelay, CancellingWithdrawsTheRequestOnBothMachines) {
  AnsweringRoom room(relay_, *b_, *a_);
  ASSERT_TRUE(start(*a_->shared, b_->device_id));
  ASSERT_TRUE(eventually([&] { return b_is_asked(); }));
  cancel_outgoing(*a_->shared);
  // The requester forgets its request at once. The other machine learns of it from a hello with
  // cancel set, so that side has to be polled.
  EXPECT_EQ(outgoing_state(), "none");
  ASSERT_TRUE(eventually([&] { return !b_is_asked(); }));
  // Each text is recorded before it is queued for the service, so the cancel is already counted
  // once b_ has stopped asking.
  EXPECT_EQ(room.cancels(), 1U);
  EXPECT_FALSE(b_->paired_with(a_->device_id));
}

TEST_F(PairingOverRelay, StartingIsRefusedWithAReason) {
  const struct {
    const char* name;
    std::function<void(Machine& a)> change;
    std::string device_id;
    const char* message;
  } cases[] = {
      {"not listed", [](Machine&) {}, "wasp", "That Mac isn't on your account."},
      {"no room", [](Machine& a) { a.shared->macs.lock()->front().room.reset(); }, "",
       "Bee hasn't set up Vesk remote yet."},
      {"already paired",
       [](Machine& a) {
         // A copy, and the lock on the list ends with this statement, so it is not held together
         // with the settings lock below.
         const auto bee = a.shared->macs.lock()->front();
         a.shared->settings.lock()->remote.pair_mac(bee.device_id, "Bee", *bee.pubkey);
       },
       "", "You're already paired with Bee."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.change(*a_);
    // An empty id in a row means b_, whose id is read here, after SetUp has made the machine anew.
    const auto started = start(*a_->shared, c.device_id.empty() ? b_->device_id : c.device_id);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().fmt(), c.message);
    EXPECT_EQ(outgoing_state(), "none");
  }
}

// ---------------------------------------------------------------------------------------------
// The candidate service on its own: hellos sent straight into it, answers read from its sink.

class CapturingSink final : public server::Sink {
 public:
  // Text that does not parse is dropped but still reported as taken, so the service sees a working
  // sink.
  bool send(std::string_view text) override {
    auto frame = Frame::parse(text);
    const std::lock_guard lock(mu_);
    if (frame) frames_.push_back(std::move(*frame));
    return true;
  }
  // The answer to request `id`, once it came.
  std::optional<Frame> answer(const std::string& id) const {
    // Results and errors both count as answers. The first frame with the id is returned as a copy,
    // usable after the lock is released.
    const std::lock_guard lock(mu_);
    for (const auto& f : frames_) {
      if ((f.as_res() != nullptr && f.as_res()->id == id) || (f.as_err() != nullptr && f.as_err()->id == id))
        return f;
    }
    return std::nullopt;
  }
  // Polls until the answer arrives; nullopt means that it did not come in time, so callers check
  // before reading it.
  std::optional<Frame> await(const std::string& id) const {
    std::optional<Frame> found;
    (void)eventually([&] { return (found = answer(id)).has_value(); });
    return found;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Frame> frames_;
};

class Candidates : public ::testing::Test {
 protected:
  void SetUp() override {
    me_ = std::make_unique<Machine>(dir_.path() / "me", "ws://127.0.0.1:9");
    // c1 and c2 share this public key, so only their device ids tell them apart. The third entry
    // has neither a key nor a room.
    other_pubkey_ = settings::RemotePrefs{}.ensure_identity();
    *me_->shared->macs.lock() = {
        account::Mac{.device_id = "c1", .name = "Cee", .pubkey = other_pubkey_, .room = std::string(32, 'c')},
        account::Mac{.device_id = "c2", .name = "Dee", .pubkey = other_pubkey_, .room = std::string(32, 'd')},
        account::Mac{.device_id = "nokey", .name = "Nokey"},
    };
  }
  // Each queue is closed before its thread is joined, because serve_candidate runs until then. A
  // std::thread destroyed while still joinable would end the whole process.
  void TearDown() override {
    for (auto& [tx, thread] : serving_) {
      tx.close();
      thread.join();
    }
  }
  // Starts serving candidate `id`; hellos go in through the returned sender.
  sync::Sender<std::string> serve(const std::string& id) {
    auto [tx, rx] = sync::Channel<std::string>::unbounded();
    // serving_ keeps a second sender for TearDown, so a test may drop the returned one and the
    // service still runs. The thread owns the receiver, and mutable lets it be moved on into
    // serve_candidate.
    serving_.emplace_back(tx,
                          std::thread([shared = me_->shared, id, sink = sink_, rx = std::move(rx)]() mutable {
                            serve_candidate(*shared, id, sink, std::move(rx));
                          }));
    return tx;
  }
  static std::string hello(const std::string& id, Json params) {
    return Frame::req(id, "remote_pair_hello", std::move(params)).to_line();
  }
  // The assertions here end this helper and not the calling test, which carries on after a
  // failure.
  static void expect_err(const std::optional<Frame>& frame, std::string_view code, std::string_view message) {
    ASSERT_TRUE(frame);
    ASSERT_NE(frame->as_err(), nullptr) << frame->to_line();
    EXPECT_EQ(frame->as_err()->code, code);
    EXPECT_EQ(frame->as_err()->message, message);
    EXPECT_FALSE(frame->as_err()->data);
  }
  Json incoming() const { return me_->view()["incoming"]; }

  testing::TempDir dir_;
  std::unique_ptr<Machine> me_;
  std::string other_pubkey_;
  std::shared_ptr<CapturingSink> sink_ = std::make_shared<CapturingSink>();
  std::vector<std::pair<sync::Sender<std::string>, std::thread>> serving_;
};

TEST_F(Candidates, HellosThatNeedNoUserAreAnsweredAtOnce) {
  // A machine that is not on the account is served as well; the refusal comes as the answer to its
  // hello.
  serve("stranger").send(hello("h1", Json{{"name", "S"}}));
  expect_err(sink_->await("h1"), "forbidden", "That Mac isn't on your account.");
  serve("nokey").send(hello("h2", Json{{"name", "N"}}));
  expect_err(sink_->await("h2"), "forbidden", "That Mac hasn't set up Vesk remote.");
  // Paired before its service starts, so the hello finds the pairing and needs no click.
  me_->shared->settings.lock()->remote.pair_mac("c1", "Cee", other_pubkey_);
  auto c1 = serve("c1");
  // Neither unreadable text nor another method ends the service. Both are queued ahead of h3, so
  // h3's answer shows that they were passed over.
  c1.send("not a frame");
  c1.send(Frame::req("x1", "snapshot", Json::object()).to_line());
  c1.send(hello("h3", Json{{"name", "Cee"}}));
  const auto ok = sink_->await("h3");
  ASSERT_TRUE(ok);
  ASSERT_NE(ok->as_res(), nullptr);
  EXPECT_EQ(ok->as_res()->body, (Json{{"ok", true}}));
  EXPECT_TRUE(incoming().is_null()) << "an already paired machine is not asked about";
  EXPECT_FALSE(sink_->answer("x1")) << "other requests get no answer";
}

// Hellos that wait for the user are held a few at a time; more are refused at once, and room comes
// back as the waiting ones end.
TEST_F(Candidates, AtMostFourHellosWaitForTheUser) {
  auto c1 = serve("c1");
  // One machine sends all twelve, so the limit counts waiting hellos and not machines or requests.
  for (int i = 0; i < 12; ++i) c1.send(hello("h" + std::to_string(i), Json{{"name", "Cee"}}));
  int refused = 0;
  for (int i = 0; i < 12; ++i) {
    const auto id = "h" + std::to_string(i);
    // h0 to h3 take the four places and get no answer yet, so awaiting them would only use up the
    // time limit. h4 to h11 are the eight refusals.
    if (i < 4) continue;
    const auto answer = sink_->await(id);
    ASSERT_TRUE(answer) << id;
    ASSERT_NE(answer->as_err(), nullptr) << answer->to_line();
    EXPECT_EQ(answer->as_err()->code, "busy");
    ++refused;
  }
  EXPECT_EQ(refused, 8);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(sink_->answer("h" + std::to_string(i)));
  EXPECT_EQ(me_->shared->pairing.waiting_hellos.load(), 4u);
  // Declined as each comes to wait (a hello's thread may reach the request after a cancel).
  ASSERT_TRUE(eventually([&] {
    cancel_incoming(*me_->shared, "c1");
    // One missing answer makes eventually run this again, which repeats the cancel for a hello
    // that came to wait late.
    for (int i = 0; i < 4; ++i) {
      if (!sink_->answer("h" + std::to_string(i))) return false;
    }
    return true;
  }));
  for (int i = 0; i < 4; ++i) expect_err(sink_->answer("h" + std::to_string(i)), "pair_declined", "Not now.");
  // A place may be freed a little after its answer is sent. A new hello that came before that
  // could still be told "busy".
  ASSERT_TRUE(eventually([&] { return me_->shared->pairing.waiting_hellos.load() == 0; }));
  c1.send(hello("again", Json{{"name", "Cee"}}));
  ASSERT_TRUE(eventually([&] { return !incoming().is_null(); }));
  EXPECT_FALSE(sink_->answer("again"));
  cancel_incoming(*me_->shared, "c1");
  expect_err(sink_->await("again"), "pair_declined", "Not now.");
}

// The limit is 60 characters and not bytes: an "é" followed by 70 "x" keeps the "é" and 59 "x",
// which is 61 bytes in UTF-8. A blank name, a number and a missing name all show the account's
// "Cee".
TEST_F(Candidates, TheRequesterNameIsTrimmedCutAndFallsBackToTheAccountName) {
  const struct {
    Json params;
    std::string shown;
  } cases[] = {
      {Json{{"name", "  Laptop  "}}, "Laptop"},
      {Json{{"name", std::string(80, 'n')}}, std::string(60, 'n')},
      {Json{{"name", "\u00e9" + std::string(70, 'x')}}, "\u00e9" + std::string(59, 'x')},
      {Json{{"name", "    "}}, "Cee"},
      {Json{{"name", 7}}, "Cee"},
      {Json::object(), "Cee"},
  };
  auto c1 = serve("c1");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    // The sink keeps the frames of earlier rows and returns the first match, so each row needs an
    // id of its own.
    const std::string id = "h" + std::to_string(++n);
    c1.send(hello(id, c.params));
    ASSERT_TRUE(eventually([&] { return !incoming().is_null(); }));
    EXPECT_EQ(incoming()["name"], c.shown);
    // Ends this row's request; otherwise the next row could read the old name from the view.
    cancel_incoming(*me_->shared, "c1");
    expect_err(sink_->await(id), "pair_declined", "Not now.");
  }
}

TEST_F(Candidates, AnotherMachinesHelloOrACancelEndsTheWaitingRequest) {
  auto c1 = serve("c1");
  auto c2 = serve("c2");
  c1.send(hello("a1", Json::object()));
  ASSERT_TRUE(eventually([&] { return incoming()["device_id"] == "c1"; }));
  // Only one request is shown at a time. The hello from c2 takes the place of c1's, whose sender
  // is declined at once instead of waiting for the limit.
  c2.send(hello("b1", Json::object()));
  expect_err(sink_->await("a1"), "pair_declined", "Not now.");
  ASSERT_TRUE(eventually([&] { return incoming()["device_id"] == "c2"; }));
  EXPECT_EQ(incoming()["code"], settings::pairing_code(me_->pubkey, other_pubkey_));

  // The cancel is a request with its own id, so two answers follow: an empty result for b2 and the
  // decline for the waiting b1.
  c2.send(hello("b2", Json{{"cancel", true}}));
  const auto cancelled = sink_->await("b2");
  ASSERT_TRUE(cancelled);
  ASSERT_NE(cancelled->as_res(), nullptr);
  EXPECT_EQ(cancelled->as_res()->body, Json::object());
  expect_err(sink_->await("b1"), "pair_declined", "Not now.");
  EXPECT_TRUE(incoming().is_null());
  // One post for each machine that asked; the cancel adds none.
  EXPECT_EQ(me_->notifier->posts().size(), 2U);
}

TEST_F(Candidates, AHelloNobodyAnswersExpires) {
  // Set before the hello is sent, which then waits 200 ms instead of the 4 s from fast().
  me_->shared->pairing.times.answer_limit = 200ms;
  serve("c1").send(hello("h1", Json::object()));
  expect_err(sink_->await("h1"), "pair_expired", "The request expired.");
  EXPECT_TRUE(incoming().is_null());
}

TEST_F(Candidates, AnsweringPairsOnlyTheMachineThatAsked) {
  auto c1 = serve("c1");
  c1.send(hello("h1", Json{{"name", "Laptop"}}));
  ASSERT_TRUE(eventually([&] { return !incoming().is_null(); }));
  // c2 is on the account and has a key, so it is refused only because it did not ask. A click
  // meant for one machine cannot accept another's request.
  const auto refused = answer(*me_->shared, "c2", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().fmt(), "That Mac isn't asking to pair.");
  EXPECT_FALSE(incoming().is_null()) << "the other request stays";
  ASSERT_TRUE(answer(*me_->shared, "c1", true));
  const auto ok = sink_->await("h1");
  ASSERT_TRUE(ok);
  ASSERT_NE(ok->as_res(), nullptr);
  EXPECT_EQ(ok->as_res()->body, (Json{{"ok", true}}));
  const auto paired = me_->shared->settings.lock()->remote.macs;
  ASSERT_EQ(paired.size(), 1U);
  EXPECT_EQ(paired[0].device_id, "c1");
  // The name comes from the hello, not from the account's "Cee". The hello carries no key, so the
  // saved key is the one on the account list.
  EXPECT_EQ(paired[0].name, "Laptop");
  EXPECT_EQ(paired[0].pubkey, other_pubkey_);
}

// Takes the place of a running drive. An empty list of reasons means that it was never cut. There
// is no lock, because the tests call unpair themselves and read the list after it returns.
class RecordingCut final : public drive::Cuttable {
 public:
  void cut(std::string reason) override { reasons.push_back(std::move(reason)); }
  std::vector<std::string> reasons;
};

// The user's accept or unpair whose settings cannot be saved (a folder where the save's temporary
// file goes) answers the save's error and changes nothing: the accepted request still waits and
// its machine hears nothing; the unpaired machine stays paired and its drives stay up. Once the
// settings save again, the same accept goes through.
TEST_F(Candidates, AnAcceptOrAnUnpairWhoseSaveFailsChangesNothing) {
  auto to_c2 = std::make_shared<RecordingCut>();
  *me_->shared->drives.lock() = {{"c2", to_c2}};
  me_->shared->settings.lock()->remote.pair_mac("c2", "Dee", other_pubkey_);
  auto c1 = serve("c1");
  c1.send(hello("h1", Json{{"name", "Laptop"}}));
  ASSERT_TRUE(eventually([&] { return !incoming().is_null(); }));
  // A directory in this place cannot be opened as a file by any user, while a folder without write
  // permission would not stop a test run as root.
  const std::filesystem::path in_the_way = fs::tmp_sibling(me_->shared->paths.settings());
  std::filesystem::create_directories(in_the_way);

  const auto accepted = answer(*me_->shared, "c1", true);
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().kind(), error::Kind::io) << accepted.error().fmt();
  const Saved unpaired = unpair(*me_->shared, "c2");
  ASSERT_FALSE(unpaired);
  EXPECT_EQ(unpaired.error().kind(), error::Kind::io) << unpaired.error().fmt();
  {
    // This is the list in memory: a failed save must leave neither c1 added nor c2 removed there,
    // or memory and file would disagree.
    const auto paired = me_->shared->settings.lock()->remote.macs;
    ASSERT_EQ(paired.size(), 1U);
    EXPECT_EQ(paired[0].device_id, "c2");
  }
  EXPECT_TRUE(to_c2->reasons.empty());
  EXPECT_FALSE(incoming().is_null()) << "the request waits for an answer";
  EXPECT_FALSE(sink_->answer("h1")) << "the asking machine is told nothing";

  std::filesystem::remove(in_the_way);
  ASSERT_TRUE(answer(*me_->shared, "c1", true));
  const auto ok = sink_->await("h1");
  ASSERT_TRUE(ok);
  ASSERT_NE(ok->as_res(), nullptr) << ok->to_line();
  // Loaded from the file, which shows that the save reached the disk: c2 from the start of the
  // test and c1 from the accept.
  EXPECT_EQ(settings::Settings::load(me_->shared->paths.settings()).remote.macs.size(), 2U);
}

TEST_F(Candidates, UnpairingRemovesTheMachineCutsItsDrivesAndForgetsItsFinishedRequest) {
  auto to_c1 = std::make_shared<RecordingCut>();
  auto to_c2 = std::make_shared<RecordingCut>();
  *me_->shared->drives.lock() = {{"c1", to_c1}, {"c2", to_c2}};
  me_->shared->settings.lock()->remote.pair_mac("c1", "Old name", other_pubkey_);
  // A finished request is put in by hand, so that the test needs neither a relay nor a second
  // machine.
  me_->shared->pairing.state.lock()->outgoing =
      Outgoing{std::nullopt, "c1", "123 456", OutgoingState::done, 1};
  // Subscribed after the setup, so that only events from the two unpair calls are seen.
  auto events = me_->shared->events.subscribe();

  ASSERT_TRUE(unpair(*me_->shared, "c2"));  // not paired: nothing happens
  EXPECT_FALSE(events.try_recv());
  // c2 has a drive up but no pairing, and unpairing it must leave that drive alone.
  EXPECT_TRUE(to_c2->reasons.empty());

  ASSERT_TRUE(unpair(*me_->shared, "c1"));
  EXPECT_TRUE(me_->shared->settings.lock()->remote.macs.empty());
  // The reason uses the account's current name, "Cee", and not the "Old name" saved with the
  // pairing.
  EXPECT_EQ(to_c1->reasons, (std::vector<std::string>{"Pair with Cee first."}));
  EXPECT_TRUE(to_c2->reasons.empty());
  // The cut drive also leaves the list, and only c2's remains.
  EXPECT_EQ(me_->shared->drives.lock()->size(), 1U);
  EXPECT_TRUE(me_->view()["outgoing"].is_null());
  std::vector<std::string> told;
  while (auto event = events.try_recv()) {
    if (const auto* frame = std::get_if<std::shared_ptr<const Frame>>(&*event))
      told.push_back((*frame)->as_event()->method);
  }
  // Compared in order: the dropped request is announced before the changed list of machines.
  EXPECT_EQ(told, (std::vector<std::string>{"remote.pair", "remote.macs"}));
}

}  // namespace
}  // namespace talvo::pair
