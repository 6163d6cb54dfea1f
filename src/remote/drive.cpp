/*
 * Drives another Mac's runtime through a relay: requests go out and replies and events come back
 * as sealed binary frames on one websocket. A client request enters at `handle`; attaching
 * resolves the machine with `target`, opens the socket with `Drive::connect`, completes `hello`
 * and only then puts the drive in the client's slot, where later remote calls find it. Callers
 * block in `Drive::call` on a promise filed under the request id, while one pump thread per drive
 * does the sending, receiving and pinging. Both sides meet in `Drive::Wire`, whose pending table
 * and cut reason decide how a waiting call ends. Locks nest in the order drives table,
 * `pending_mu`, `cut_mu`.
 */
#include "remote/drive.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <future>
#include <random>
#include <utility>
#include <vector>

#include "base/sync/locks.h"
#include "base/sync/task_group.h"
#include "remote/account_ops.h"
#include "remote/link.h"
#include "remote/replay_guard.h"
#include "remote/websocket.h"

namespace talvo::drive {

namespace {

using protocol::Frame;
using sync::Clock;

// Code for a drive that may not be used, because `target` refused it or it was cut; `kUnreachable`
// is for one that was allowed but failed to connect or to answer the handshake.
constexpr std::string_view kUnavailable = "remote_unavailable";
constexpr std::string_view kUnreachable = "remote_unreachable";
constexpr std::string_view kNotAnswering = "That Mac isn't answering. It may be asleep or closed.";
constexpr std::string_view kStoppedAnswering = "That Mac stopped answering.";
constexpr std::string_view kLostConnection = "Lost the connection to that Mac.";
constexpr std::string_view kNotConnected = "Not connected to another Mac.";
constexpr std::chrono::seconds kCallLimit{90};
// Applies to "upgrade_backend" alone; the other forwarded methods get `kCallLimit`.
constexpr std::chrono::seconds kUpgradeLimit{330};
// Counts request lines still in plain text, waiting for the pump to seal and send them.
constexpr std::size_t kOutgoingCapacity = 64;
constexpr std::size_t kDrainCapacity = 16;
// How often an event waiting for room in the client's queue is offered again.
constexpr std::chrono::milliseconds kForwardRetry{50};

// The format arrives as a parameter, so it can't be checked at compile time: one that doesn't fit
// a single text argument throws when it is used.
std::string with_name(std::string_view format, std::string_view name) {
  return fmt::format(fmt::runtime(format), name);
}

}  // namespace

// What a drive and its pump share: the cipher, the calls waiting for replies, the cut reason, the
// websocket (closed by either side) and the pump's wake-up.
struct Drive::Wire {
  Wire(std::string n, const settings::Key& key, std::shared_ptr<remote::WebSocket> socket, Times t,
       std::shared_ptr<remote::ReplayGuard> g)
      : name(std::move(n)), cipher(key), ws(std::move(socket)), times(t), guard(std::move(g)) {}

  // Takes every waiting call out of the table.
  std::map<std::string, std::promise<Frame>> take_pending() {
    // The promises leave under the lock but are destroyed by the caller after it is released.
    // Destroying an unanswered one makes its future throw `std::future_error`, which `call`
    // reports as lost.
    const std::lock_guard lock(pending_mu);
    return std::exchange(pending, {});
  }
  // Stops the pump: it ends without telling anyone.
  void cancel() {
    // The flag is set before the wake-up, so a pump roused by the signal finds it and leaves its
    // loop.
    cancelled.store(true);
    wake->notify();
    ws->close();
  }

  const std::string name;
  const remote::Cipher cipher;
  const std::shared_ptr<remote::WebSocket> ws;
  const Times times;
  // May be null, in which case the pump accepts messages without the check for repeated nonces.
  const std::shared_ptr<remote::ReplayGuard> guard;
  const std::shared_ptr<sync::Signal> wake = std::make_shared<sync::Signal>();
  std::atomic<bool> cancelled{false};
  sync::Mutex<sync::Unordered<"drive pending">> pending_mu;  // taken before cut_mu
  // Request id to the promise its caller waits on. Whoever takes an entry out settles it:
  // `deliver` with the reply, `cut` with an error, `finish` by dropping it, and `call` itself when
  // it gives up.
  std::map<std::string, std::promise<Frame>> pending;
  sync::Mutex<sync::Unordered<"drive cut">> cut_mu;
  // Once set, `call` refuses new requests with this text. It is written with both locks held, and
  // a second cut replaces it.
  std::optional<std::string> cut_reason;
};

namespace {

// The pump of one drive; see drive.h. Ends when the link ends, when the drive is released or cut,
// or when the events queue closes.
class Pump {
 public:
  Pump(std::shared_ptr<Drive::Wire> shared, sync::Receiver<std::string> outgoing,
       sync::Sender<protocol::Frame> events, std::shared_ptr<notify::Notifier> notifier, Times times)
      : shared_(std::move(shared)),
        outgoing_(std::move(outgoing)),
        events_(std::move(events)),
        notifier_(std::move(notifier)),
        times_(times),
        random_(std::random_device{}()) {}

  void run() {
    // Both queues ring the same signal that `cancel` rings, so the single wait below covers
    // requests, relay messages and cancellation, with the next ping as its time limit.
    outgoing_.set_waker(shared_->wake);
    shared_->ws->messages().set_waker(shared_->wake);
    next_tick_ = Clock::now() + times_.ping_every;
    // The three sources are tried from a random one each round, so none can starve the others.
    const std::array<std::function<bool()>, 3> sources{
        [this] { return from_outgoing(); }, [this] { return tick(); }, [this] { return from_relay(); }};
    while (!reason_ && !shared_->cancelled.load()) {
      // With `first` = 2 the round tries the relay, then the outgoing queue, then the tick, and
      // stops at the first one that had work.
      const std::size_t first = std::uniform_int_distribution<std::size_t>(0, sources.size() - 1)(random_);
      bool progressed = false;
      for (std::size_t i = 0; i < sources.size() && !progressed; ++i) {
        progressed = sources[(first + i) % sources.size()]();
      }
      // Reached only when a full round found nothing to do. After any progress the loop tries
      // again at once, so queued work is drained before the thread sleeps.
      if (!progressed && !reason_) shared_->wake->wait_until(next_tick_);
    }
    finish();
  }

 private:
  // Returns true so that a source can end the pump and report progress in one expression; the loop
  // then sees `reason_` and stops.
  bool end(std::string reason) {
    reason_ = std::move(reason);
    return true;
  }

  bool from_outgoing() {
    auto text = outgoing_.try_recv();
    // An empty queue gives false, meaning no progress; a closed one means the `Drive` holding the
    // sender is gone and ends the pump.
    if (!text) return text.error() == sync::RecvError::closed && end("closed");
    auto sealed = remote::seal(shared_->cipher, {}, *text);
    if (!sealed) return end(sealed.error().fmt());
    if (auto sent = shared_->ws->send_binary(*sealed); !sent) return end(sent.error().fmt());
    return true;
  }

  bool tick() {
    const auto now = Clock::now();
    if (now < next_tick_) return false;
    // Steps from the planned time and not from now, so a late tick doesn't shift the later ones.
    next_tick_ += times_.ping_every;
    // The grace runs from the oldest unanswered ping but is checked only on ticks. With pings
    // every 10 s and a grace of 25 s, a ping unanswered since second 10 passes at 20 and 30 (20 s
    // old) and ends the drive at 40 (30 s old).
    if (ping_since_ && now - *ping_since_ > times_.ping_grace) return end("relay stopped answering");
    if (auto sent = shared_->ws->send_text(remote::kPingFrame); !sent) return end(sent.error().fmt());
    // Later pings leave the time alone; moving it forward on each one would keep the age from
    // growing past a single interval.
    if (!ping_since_) ping_since_ = now;
    return true;
  }

  // Returning true for a message that is dropped still counts as progress: it was taken off the
  // queue, and the next one should be tried without sleeping.
  bool from_relay() {
    auto message = shared_->ws->messages().try_recv();
    if (!message) return message.error() == sync::RecvError::closed && end(shared_->ws->end_reason());
    if (!message->binary) {
      ping_since_.reset();  // any text is a sign of life
      return true;
    }
    // A sealed message starts with its nonce, so one no longer than that has nothing to open.
    if (message->data.size() <= remote::kNonceBytes) return true;
    auto text = remote::open(shared_->cipher, message->data);
    if (!text) return true;
    // The nonce is recorded only after the message has opened under this key, so data that doesn't
    // open can't use up a nonce a genuine message needs.
    const std::string_view nonce = std::string_view(message->data).substr(0, remote::kNonceBytes);
    if (shared_->guard && !shared_->guard->first_sight(shared_->cipher.key(), nonce)) return true;
    auto frame = protocol::Frame::parse(*text);
    if (!frame) return true;
    if (frame->as_res() != nullptr || frame->as_err() != nullptr) {
      deliver(std::move(*frame));
    } else if (const auto* event = frame->as_event()) {
      // The local notification is posted before the event is forwarded, so a client with a full
      // queue doesn't delay it. A probe passes no notifier and posts nothing.
      if (notifier_ && event->method == "notify.posted")
        echo_notify(*notifier_, shared_->name, event->params);
      if (!forward(protocol::Frame::event("remote.event",
                                          Json{{"method", event->method}, {"params", event->params}}))) {
        return end("closed");
      }
    }
    return true;
  }

  // Hands an event to the client, waiting while its queue is full; false when the queue is closed,
  // or when the drive was released meanwhile (a client that stopped reading holds no pump).
  bool forward(const protocol::Frame& frame) {
    // The pump stays here while the client's queue is full, so it sends no requests or pings and
    // reads no replies in that time.
    for (;;) {
      auto sent = events_.try_send(frame);
      if (sent) return true;
      if (sent.error() == sync::SendError::closed || shared_->cancelled.load()) return false;
      // The events queue has no waker set on this signal, so room in it is noticed by trying
      // again; `cancel` rings the signal and cuts the wait short.
      shared_->wake->wait_until(sync::deadline_after(kForwardRetry));
    }
  }

  // A reply goes to the call waiting for its id; a late or unknown one is dropped.
  void deliver(protocol::Frame frame) {
    // `id` refers into `frame`, so the lookup must be over before the frame is moved into the
    // promise.
    const std::string& id = frame.as_res() != nullptr ? frame.as_res()->id : frame.as_err()->id;
    std::optional<std::promise<protocol::Frame>> slot;
    {
      const std::lock_guard lock(shared_->pending_mu);
      if (auto it = shared_->pending.find(id); it != shared_->pending.end()) {
        slot = std::move(it->second);
        shared_->pending.erase(it);
      }
    }
    // Set outside the lock, so the woken caller can take `pending_mu` in its own clean-up without
    // waiting for this thread.
    if (slot) slot->set_value(std::move(frame));
  }

  void finish() {
    shared_->ws->close();
    // Closed first, so a call can no longer queue a request that nobody will send; then the calls
    // already waiting see their slots dropped: "lost".
    outgoing_.close();
    (void)shared_->take_pending();
    // After `cancel` the client hears nothing, even if a reason was recorded too: a release or cut
    // came from this side. Other endings send "remote.lost", and a failed send is ignored because
    // nobody is left to tell.
    if (reason_ && !shared_->cancelled.load()) {
      (void)events_.send(protocol::Frame::event("remote.lost", Json{{"reason", *reason_}}));
    }
  }

  std::shared_ptr<Drive::Wire> shared_;
  sync::Receiver<std::string> outgoing_;
  sync::Sender<protocol::Frame> events_;
  std::shared_ptr<notify::Notifier> notifier_;
  const Times times_;
  std::minstd_rand random_;
  Clock::time_point next_tick_;
  std::optional<Clock::time_point> ping_since_;
  std::optional<std::string> reason_;
};

}  // namespace

// Checks run from the general to the specific, so the text names the first thing the user has to
// put right: signed in, on the account, set up, paired, usable key.
std::expected<Target, std::string> target(state::RuntimeState& shared, std::string_view device_id) {
  if (!shared.signed_in.load()) return std::unexpected(std::string(kSignIn));
  // Works on a copy of the record, so the list may be replaced by a sync while the remaining
  // checks run.
  const auto record =
      shared.macs.with([&](const std::vector<account::Mac>& macs) -> std::optional<account::Mac> {
        const auto it = std::ranges::find(macs, device_id, &account::Mac::device_id);
        if (it == macs.end()) return std::nullopt;
        return *it;
      });
  if (!record) return std::unexpected(std::string(kNotOnAccount));
  if (!record->pubkey || !record->room) return std::unexpected(with_name(kNotSetUp, record->name));
  bool paired = false;
  std::string secret;
  {
    auto settings = shared.settings.lock();
    // Both the id and the public key must match. A machine that now announces a different key
    // counts as unpaired until it is paired again.
    paired = std::ranges::any_of(settings->remote.macs, [&](const settings::AllowedMac& mac) {
      return mac.device_id == device_id && mac.pubkey == *record->pubkey;
    });
    (void)settings->remote.ensure_identity();
    // Read after `ensure_identity`, so a secret exists, and copied out so that the key is derived
    // without holding the settings lock.
    secret = settings->remote.secret;
  }
  if (!paired) return std::unexpected(with_name(kPairFirst, record->name));
  const auto key = settings::mac_key(secret, *record->pubkey, *record->room);
  if (!key) return std::unexpected(std::string(kKeyUnusable));
  return Target{shared.config.relay_url,     *record->room,      record->name, *key,
                remote::relay_guard(shared), &shared.stop_notify};
}

// Blocks until the websocket is up, fails or is stopped. Success means only that the relay was
// reached; whether the other Mac answers is learned from `hello`.
std::expected<std::shared_ptr<Drive>, std::string> Drive::connect(Target target,
                                                                  std::shared_ptr<notify::Notifier> notifier,
                                                                  sync::Sender<protocol::Frame> events,
                                                                  Times times) {
  const std::string url = fmt::format("{}/ws/{}?role=phone", target.relay, target.room);
  const std::stop_token group_stop = sync::this_thread_stop();
  const sync::Latch* stop = target.stop;
  // The connect gives up early when the calling thread's group is stopping or the target's stop
  // latch is set; `stop` may be null.
  auto ws = remote::WebSocket::connect(url, {}, times.connect, [&] {
    return group_stop.stop_requested() || (stop != nullptr && stop->is_set());
  });
  if (!ws) return std::unexpected(ws.error().fmt());
  auto shared = std::make_shared<Wire>(std::move(target.name), target.key, std::move(*ws), times,
                                       std::move(target.guard));
  auto [tx, rx] = sync::Channel<std::string>::bounded(kOutgoingCapacity);
  // The pump shares the `Wire` but not the `Drive`. If it held the `Drive`, the last outside owner
  // letting go would not run the destructor that stops the pump.
  auto pump = std::make_unique<Pump>(shared, std::move(rx), std::move(events), std::move(notifier), times);
  auto started = sync::try_spawn("drive-pump", [pump = std::move(pump)] { pump->run(); });
  if (!started) {
    shared->ws->close();
    return std::unexpected(started.error().fmt());
  }
  return std::shared_ptr<Drive>(new Drive(std::move(shared), std::move(tx)));
}

namespace {

// "d" and 16 random hexadecimal digits: the start of every request id of one drive.
std::string random_prefix() {
  std::random_device device;
  // Two draws of 32 bits fill the 64 bits that the 16 digits print.
  const std::uint64_t bits = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  return fmt::format("d{:016x}-", bits);
}

}  // namespace

Drive::Drive(std::shared_ptr<Wire> shared, sync::Sender<std::string> outgoing)
    : shared_(std::move(shared)), outgoing_(std::move(outgoing)), id_prefix_(random_prefix()) {}

// Only signals the pump and doesn't join it; the pump's own reference keeps the `Wire` alive until
// it has finished.
Drive::~Drive() { shared_->cancel(); }

const std::string& Drive::name() const { return shared_->name; }

// Blocks the calling thread until a reply, a cut, a loss or the timeout. An error reply and a cut
// both come back as a frame; the unexpected side holds only `kLost` or `kTimeout`.
Outcome Drive::call(std::string_view method, Json params, std::optional<std::chrono::milliseconds> timeout) {
  // Prefix and counter together: with the prefix "d0123456789abcdef-" and a count of 7 the id is
  // "d0123456789abcdef-7". The atomic counter keeps ids distinct between threads calling at once.
  const std::string id = fmt::format("{}{}", id_prefix_, next_id_.fetch_add(1));
  std::promise<Frame> slot;
  auto reply = slot.get_future();
  {
    // The cut check and the insertion form one step under `pending_mu`, which `cut` also holds. A
    // call therefore either sees the reason or is in the table that `cut` empties; otherwise it
    // could wait for an answer nobody gives.
    const std::lock_guard pending(shared_->pending_mu);
    {
      const std::lock_guard cut(shared_->cut_mu);
      if (shared_->cut_reason) return Frame::err(id, std::string(kUnavailable), *shared_->cut_reason);
    }
    // Filed before the request is queued, since the reply could otherwise arrive before there is a
    // slot for it.
    shared_->pending.emplace(id, std::move(slot));
  }
  auto forget = [&] {
    const std::lock_guard pending(shared_->pending_mu);
    shared_->pending.erase(id);
  };
  if (!outgoing_.send(Frame::req(id, std::string(method), std::move(params)).to_line())) {
    forget();
    return std::unexpected(std::string(kLost));
  }
  // No timeout means waiting until the promise is settled or dropped, and the pump does one of
  // these when it ends.
  const auto deadline = timeout ? sync::deadline_after(*timeout) : sync::Deadline::max();
  const bool ready = deadline == sync::Deadline::max()
                         ? (reply.wait(), true)
                         : reply.wait_until(deadline) == std::future_status::ready;
  // Does nothing if the entry has already been taken out; after a timeout it removes the slot, so
  // a late reply finds no match and is dropped.
  forget();
  if (!ready) return std::unexpected(std::string(kTimeout));
  try {
    return reply.get();
  } catch (const std::future_error&) {
    return std::unexpected(std::string(kLost));
  }
}

// Repeats the handshake because a single request may go unanswered. Only a timeout is retried; a
// reply, an error frame or a lost connection is returned at once.
Outcome Drive::hello() {
  const Json params = protocol::Handshake{protocol::PROTOCOL, "vesk-drive"}.to_json();
  const auto start = Clock::now();
  const auto& times = shared_->times;
  for (;;) {
    auto outcome = call("handshake", params, times.hello);
    // Tries again only if another full attempt fits the window. With 3 s per attempt and a 10 s
    // window, timeouts at about 3 s and 6 s are retried (6 and 9 are within 10), and the one at
    // about 9 s is returned.
    if (!outcome && outcome.error() == kTimeout && Clock::now() - start + times.hello <= times.hello_window)
      continue;
    return outcome;
  }
}

// Ends the drive from this side, even while others still hold it: waiting calls get the reason as
// an error frame, later calls get it from `cut_reason`, and the pump stops without sending
// "remote.lost".
void Drive::cut(std::string reason) {
  std::map<std::string, std::promise<Frame>> waiting;
  {
    const std::lock_guard pending(shared_->pending_mu);
    {
      const std::lock_guard cut(shared_->cut_mu);
      shared_->cut_reason = reason;
    }
    waiting = std::exchange(shared_->pending, {});
  }
  // The promises were moved out first, so they are settled without a lock and the pump's own
  // clean-up can't drop them as lost.
  for (auto& [id, slot] : waiting) slot.set_value(Frame::err(id, std::string(kUnavailable), reason));
  shared_->cancel();
}

// Shows an event of the driven Mac as a local notification. A title "Fix build" from a Mac named
// "Studio" reads "Fix build · Studio"; a missing or non-text field counts as empty, and an
// unlisted kind posts nothing.
void echo_notify(notify::Notifier& notifier, std::string_view name, const Json& params) {
  auto text_of = [&](const char* key) -> std::string {
    if (!params.is_object()) return {};
    const auto it = params.find(key);
    return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string kind = text_of("kind");
  std::string_view body;
  if (kind == "done") {
    body = "Turn finished";
  } else if (kind == "error") {
    body = "Turn failed";
  } else if (kind == "need") {
    body = "Waiting for you";
  } else {
    return;
  }
  notifier.post(text_of("agent_id"), fmt::format("{} \u00b7 {}", text_of("title"), name), body);
}

// Gives a sender whose events are read and thrown away, for a drive without a client. With no
// reader, the queue would fill after 16 events and hold the pump in `forward`, where it can't
// deliver the handshake reply.
std::expected<sync::Sender<protocol::Frame>, std::string> drained_events() {
  auto [tx, rx] = sync::Channel<protocol::Frame>::bounded(kDrainCapacity);
  auto started = sync::try_spawn("drive-drain", [rx = std::move(rx)]() mutable {
    while (rx.recv()) {
    }
  });
  if (!started) return std::unexpected(started.error().fmt());
  // The explicit move is needed: a structured binding isn't moved implicitly on return.
  return std::move(tx);
}

namespace {

std::string text_param(const Json& params, const char* key) {
  if (!params.is_object()) return {};
  const auto it = params.find(key);
  return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A frame of the driven runtime answered under the client's request id.
Frame as_reply(const std::string& id, const Frame& frame) {
  // Relies on the frame being a result or an error, which holds for what `call` returns: `deliver`
  // gets only those two kinds, and `cut` makes errors.
  if (const auto* res = frame.as_res()) return Frame::res(id, res->body);
  const auto* err = frame.as_err();
  return Frame::err(id, err->code, err->message, err->data);
}

// Asks whether a machine could be driven, using a short-lived drive that is released on return. A
// refusal by `target` carries its reason; later failures say only that the machine is offline.
Frame probe(state::RuntimeState& shared, const std::string& id, const Json& params) {
  const Json offline{{"online", false}};
  auto found = target(shared, text_param(params, "device_id"));
  if (!found) return Frame::res(id, Json{{"online", false}, {"reason", found.error()}});
  auto events = drained_events();
  if (!events) return Frame::res(id, offline);
  auto drive = Drive::connect(std::move(*found), nullptr, std::move(*events), shared.drive_times);
  if (!drive) return Frame::res(id, offline);
  const auto outcome = (*drive)->hello();
  if (!outcome) return Frame::res(id, offline);
  if (outcome->as_res() != nullptr) return Frame::res(id, Json{{"compatible", true}, {"online", true}});
  const auto* err = outcome->as_err();
  // A protocol mismatch proves that a runtime answered, so the machine is online but not
  // compatible. Other error replies count as offline.
  if (err == nullptr || err->code != "protocol_mismatch") return Frame::res(id, offline);
  Json theirs;
  // Stays null in the reply when the error doesn't say which protocol the other side speaks.
  if (err->data && err->data->is_object() && err->data->contains("runtime")) theirs = (*err->data)["runtime"];
  return Frame::res(
      id, Json{{"compatible", false}, {"online", true}, {"ours", protocol::PROTOCOL}, {"protocol", theirs}});
}

// The slot changes only after the handshake succeeds, so a failed attach leaves the client's
// current drive in place.
Frame attach(state::RuntimeState& shared, const std::shared_ptr<server::DriveSlot>& slot,
             sync::Sender<protocol::Frame> replies, const std::string& id, const Json& params) {
  // A machine added to the account a moment ago can be attached to; a failed refresh falls back to
  // the list already known.
  (void)remote::sync_macs(shared);
  const std::string device_id = text_param(params, "device_id");
  auto found = target(shared, device_id);
  if (!found) return Frame::err(id, std::string(kUnavailable), found.error());
  auto drive = Drive::connect(std::move(*found), shared.notifier, std::move(replies), shared.drive_times);
  if (!drive) return Frame::err(id, std::string(kUnreachable), drive.error());
  const auto outcome = (*drive)->hello();
  if (!outcome) return Frame::err(id, std::string(kUnreachable), std::string(kNotAnswering));
  if (outcome->as_err() != nullptr) return as_reply(id, *outcome);
  // Entered in the table before the slot, so a cut arriving between the two steps still finds the
  // drive; the slot then holds one whose calls answer with the cut reason.
  register_drive(shared, device_id, *drive);
  std::shared_ptr<void> previous;
  {
    const std::lock_guard lock(slot->mu);
    // The old drive is kept in `previous` until the function returns, so its destructor, which
    // stops a pump, doesn't run under the slot's lock.
    previous = std::exchange(slot->drive, *drive);
  }
  return Frame::res(id, Json{{"handshake", outcome->as_res()->body}});
}

// Succeeds with an empty slot too. A call still running on the drive holds its own reference, so
// the drive ends only after that call returns.
Frame detach(const std::shared_ptr<server::DriveSlot>& slot, const std::string& id) {
  std::shared_ptr<void> previous;
  {
    const std::lock_guard lock(slot->mu);
    previous = std::exchange(slot->drive, nullptr);
  }
  return Frame::res(id, Json{{"ok", true}});
}

Frame remote_call(const std::shared_ptr<server::DriveSlot>& slot, const std::string& id, const Json& params) {
  std::shared_ptr<Drive> drive;
  {
    const std::lock_guard lock(slot->mu);
    // The slot stores an untyped pointer. The cast is valid because `attach` is what fills it
    // here, with a `Drive`; the copy lets the call run without the slot's lock.
    drive = std::static_pointer_cast<Drive>(slot->drive);
  }
  if (!drive) return Frame::err(id, "remote_detached", std::string(kNotConnected));
  const std::string method = text_param(params, "method");
  Json inner = Json::object();
  // Missing inner parameters are sent as an empty object.
  if (params.is_object() && params.contains("params")) inner = params["params"];
  const std::chrono::milliseconds limit = method == "upgrade_backend" ? kUpgradeLimit : kCallLimit;
  const auto outcome = drive->call(method, std::move(inner), limit);
  // An error frame from the other runtime, or from a cut, passes on with its own code;
  // "remote_lost" is only for calls that ended without a frame.
  if (outcome) return as_reply(id, *outcome);
  return Frame::err(id, "remote_lost",
                    std::string(outcome.error() == kTimeout ? kStoppedAnswering : kLostConnection));
}

}  // namespace

protocol::Frame handle(state::RuntimeState& shared, const std::shared_ptr<server::DriveSlot>& slot,
                       sync::Sender<protocol::Frame> replies, const std::string& id,
                       const std::string& method, const Json& params) {
  if (method == "remote_probe") return probe(shared, id, params);
  if (method == "remote_attach") return attach(shared, slot, std::move(replies), id, params);
  if (method == "remote_detach") return detach(slot, id);
  if (method == "remote_call") return remote_call(slot, id, params);
  return Frame::from_error(id, error::Error::msg(fmt::format("unknown method {}", method)));
}

// The table holds weak references, so it can cut a drive but doesn't keep it alive. One machine
// may appear several times, once for each drive to it.
void register_drive(state::RuntimeState& shared, std::string device_id, const std::shared_ptr<Drive>& drive) {
  auto table = shared.drives.lock();
  std::erase_if(*table, [](const auto& entry) { return entry.second.expired(); });
  table->emplace_back(std::move(device_id), std::weak_ptr<Cuttable>(drive));
}

// Cuts each live drive to one machine and removes it from the table, clearing out expired entries
// on the way. The table stays locked meanwhile, so a drive registered at the same time is either
// seen here or added afterwards.
void cut_to(state::RuntimeState& shared, std::string_view device_id, std::string_view reason) {
  auto table = shared.drives.lock();
  std::erase_if(*table, [&](const auto& entry) {
    auto drive = entry.second.lock();
    if (!drive) return true;
    if (entry.first != device_id) return false;
    drive->cut(std::string(reason));
    return true;
  });
}

void cut_all(state::RuntimeState& shared, std::string_view reason) {
  auto table = shared.drives.lock();
  // Empties the table before cutting, and the lock is held until the last drive is cut. Sign-out
  // uses this after clearing `signed_in`, so `target` already refuses new drives.
  for (auto& [device_id, weak] : std::exchange(*table, {})) {
    if (auto drive = weak.lock()) drive->cut(std::string(reason));
  }
}

}  // namespace talvo::drive
