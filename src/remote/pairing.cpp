#include "remote/pairing.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "base/common/text.h"
#include "remote/account_ops.h"
#include "remote/link.h"
#include "remote/plan.h"

namespace talvo::pair {

namespace {

using protocol::Frame;

constexpr std::string_view kHello = "remote_pair_hello";
constexpr std::string_view kBusy = "busy";
constexpr std::string_view kTooManyHellos = "Too many pairing requests are waiting; try again later.";
constexpr std::string_view kBye = "remote_pair_bye";
constexpr std::string_view kNotSetUpHere = "That Mac hasn't set up Vesk remote.";
constexpr std::string_view kNotNow = "Not now.";
constexpr std::string_view kExpired = "The request expired.";
constexpr std::size_t kMaxName = 60;

std::string with_name(std::string_view format, std::string_view name) {
  return fmt::format(fmt::runtime(format), name);
}

std::optional<account::Mac> listed(state::RuntimeState& shared, std::string_view device_id) {
  return shared.macs.with([&](const std::vector<account::Mac>& macs) -> std::optional<account::Mac> {
    const auto it = std::ranges::find(macs, device_id, &account::Mac::device_id);
    if (it == macs.end()) return std::nullopt;
    return *it;
  });
}

bool paired_with(const settings::RemotePrefs& remote, std::string_view device_id, std::string_view pubkey) {
  return std::ranges::any_of(remote.macs, [&](const settings::AllowedMac& mac) {
    return mac.device_id == device_id && mac.pubkey == pubkey;
  });
}

// This machine's public key, its relay identity made first when it is missing. A new identity is
// kept only once settings.json holds it: a key another machine learns must outlive a restart. The
// caller holds the settings lock.
Result<std::string> own_pubkey(state::RuntimeState& shared, settings::Settings& settings) {
  settings::Settings next = settings;
  std::string pubkey = next.remote.ensure_identity();
  if (next.remote.secret == settings.remote.secret && next.remote.room == settings.remote.room) return pubkey;
  if (auto saved = next.save(shared.paths.settings()); !saved) return fail(std::move(saved.error()));
  settings = std::move(next);
  return pubkey;
}

// Adds (or replaces) the paired machine on a copy of the settings, kept once it is saved: the
// user's answer fails with the save's error and pairs nothing.
Saved pair_with(state::RuntimeState& shared, std::string_view device_id, std::string_view name,
                std::string_view pubkey) {
  auto settings = shared.settings.lock();
  settings::Settings next = *settings;
  next.remote.pair_mac(device_id, name, pubkey);
  Saved saved = next.save(shared.paths.settings());
  if (saved) *settings = std::move(next);
  return saved;
}

// The same once the other machine accepted our request: it has paired already, so the pairing is
// kept here whatever the save does and goes to disk with the next save that succeeds.
void pair_with_kept(state::RuntimeState& shared, std::string_view device_id, std::string_view name,
                    std::string_view pubkey) {
  auto settings = shared.settings.lock();
  settings->remote.pair_mac(device_id, name, pubkey);
  settings::save_kept(*settings, shared.paths.settings());
}

// Takes the machine out of the paired machines; the name it was paired under, none when it was not
// paired.
std::optional<std::string> remove_mac(settings::RemotePrefs& remote, std::string_view device_id) {
  const auto entry = std::ranges::find(remote.macs, device_id, &settings::AllowedMac::device_id);
  if (entry == remote.macs.end()) return std::nullopt;
  std::string name = entry->name;
  std::erase_if(remote.macs, [&](const settings::AllowedMac& mac) { return mac.device_id == device_id; });
  return name;
}

// What follows a machine's removal from the paired machines: relink, cut the drives to it (told
// by `name`), forget its finished request, tell clients.
void unpaired(state::RuntimeState& shared, std::string_view device_id, std::string_view name) {
  shared.link_wake.notify();
  drive::cut_to(shared, device_id, with_name(drive::kPairFirst, name));
  forget_unpaired(shared);
  shared.send_event("remote.macs", Json::object());
}

// The name a hello gives: trimmed and cut to 60 characters; the account's name when blank.
std::string hello_name(const Json& params, std::string_view account_name) {
  if (params.is_object()) {
    const auto it = params.find("name");
    if (it != params.end() && it->is_string()) {
      std::string given(text::take_chars(text::trim(it->get_ref<const std::string&>()), kMaxName));
      if (!given.empty()) return given;
    }
  }
  return std::string(account_name);
}

// One hello of a candidate, answered once the user decides, the request is dropped or the time is
// up.
Frame answer_hello(state::RuntimeState& shared, const std::string& device_id, const std::string& id,
                   const Json& params, sync::Deadline limit) {
  const auto record = listed(shared, device_id);
  if (!record) return Frame::err(id, "forbidden", std::string(drive::kNotOnAccount));
  if (!record->pubkey) return Frame::err(id, "forbidden", std::string(kNotSetUpHere));
  const std::string name = hello_name(params, record->name);
  std::string code;
  {
    auto settings = shared.settings.lock();
    if (paired_with(settings->remote, device_id, *record->pubkey)) return Frame::res(id, Json{{"ok", true}});
    auto own = own_pubkey(shared, *settings);
    if (!own) return Frame::from_error(id, own.error());
    code = settings::pairing_code(*own, *record->pubkey);
  }
  std::shared_ptr<Answer> answer;
  std::uint64_t number = 0;
  bool created = false;
  std::optional<Incoming> replaced;
  {
    auto state = shared.pairing.state.lock();
    if (state->incoming && state->incoming->device_id == device_id) {
      answer = state->incoming->answer;
      number = state->incoming->number;
    } else {
      replaced = std::move(state->incoming);
      Incoming incoming;
      incoming.device_id = device_id;
      incoming.name = name;
      incoming.pubkey = *record->pubkey;
      incoming.code = code;
      incoming.number = number = state->next_number();
      answer = incoming.answer;
      state->incoming = std::move(incoming);
      created = true;
    }
  }
  if (replaced) replaced->answer->set(false);
  replaced.reset();
  if (created) {
    tell(shared);
    if (shared.notifier) {
      shared.notifier->post("vesk:remote", fmt::format("{} wants to pair", name),
                            "Check the code and click Pair in Vesk.");
    }
  }
  auto outcome = answer->wait_until(limit);
  if (outcome == Answer::Outcome::timeout) {
    // Every hello that joined this request learns it expired, not that it was declined.
    std::optional<Incoming> expired;
    {
      auto state = shared.pairing.state.lock();
      if (state->incoming && state->incoming->number == number)
        expired = std::exchange(state->incoming, std::nullopt);
    }
    if (expired) expired->answer->expire();
    expired.reset();
    tell(shared);
    outcome = Answer::Outcome::expired;
  }
  switch (outcome) {
    case Answer::Outcome::yes: return Frame::res(id, Json{{"ok", true}});
    case Answer::Outcome::expired: return Frame::err(id, "pair_expired", std::string(kExpired));
    default: return Frame::err(id, "pair_declined", std::string(kNotNow));
  }
}

OutgoingState outcome_of(const Frame& reply) {
  if (reply.as_res() != nullptr) return OutgoingState::done;
  if (const auto* err = reply.as_err()) {
    if (err->code == "pair_declined") return OutgoingState::declined;
    if (err->code == "pair_expired") return OutgoingState::expired;
  }
  return OutgoingState::unreachable;
}

}  // namespace

void tell(state::RuntimeState& shared) { shared.send_event("remote.pair", Json::object()); }

Result<void> start(state::RuntimeState& shared, std::string_view device_id) {
  const auto record = listed(shared, device_id);
  if (!record) return fail(error::Error::msg(std::string(drive::kNotOnAccount)));
  if (!record->pubkey || !record->room)
    return fail(error::Error::msg(with_name(drive::kNotSetUp, record->name)));
  std::optional<settings::Key> key;
  std::string code;
  {
    auto settings = shared.settings.lock();
    if (paired_with(settings->remote, device_id, *record->pubkey)) {
      return fail(error::Error::msg(with_name(kAlreadyPaired, record->name)));
    }
    auto own = own_pubkey(shared, *settings);
    if (!own) return fail(std::move(own.error()));
    key = settings::mac_key(settings->remote.secret, *record->pubkey, *record->room);
    if (!key) return fail(error::Error::msg(std::string(drive::kKeyUnusable)));
    code = settings::pairing_code(*own, *record->pubkey);
  }
  drive::Target target{shared.config.relay_url,     *record->room,      record->name, *key,
                       remote::relay_guard(shared), &shared.stop_notify};
  auto [cancel_tx, cancel_rx] = CancelSignal::bounded(1);
  std::uint64_t number = 0;
  std::optional<Outgoing> replaced;
  {
    auto state = shared.pairing.state.lock();
    number = state->next_number();
    replaced = std::exchange(state->outgoing, Outgoing{std::move(cancel_tx), record->device_id, code,
                                                       OutgoingState::waiting, number});
  }
  replaced.reset();  // its run ends quietly
  tell(shared);
  auto started =
      sync::try_spawn("pair-outgoing", [owner = shared.shared_from_this(), number, target = std::move(target),
                                        device_id = record->device_id, name = record->name,
                                        pubkey = *record->pubkey, cancel = std::move(cancel_rx)]() mutable {
        run_outgoing(*owner, number, std::move(target), std::move(device_id), std::move(name),
                     std::move(pubkey), std::move(cancel));
      });
  if (!started) set_outgoing(shared, number, OutgoingState::unreachable);
  return {};
}

void run_outgoing(state::RuntimeState& shared, std::uint64_t number, drive::Target target,
                  std::string device_id, std::string name, std::string pubkey, sync::Receiver<bool> cancel) {
  const Times times = shared.pairing.times;
  auto events = drive::drained_events();
  if (!events) return set_outgoing(shared, number, OutgoingState::unreachable);
  auto connected = drive::Drive::connect(std::move(target), nullptr, std::move(*events), shared.drive_times);
  if (!connected) return set_outgoing(shared, number, OutgoingState::unreachable);
  const std::shared_ptr<drive::Drive> drive = std::move(*connected);
  const Json params{{"name", plan::device_name()}};
  auto [reply_tx, replies] = sync::Channel<Frame>::unbounded();
  auto wake = std::make_shared<sync::Signal>();
  replies.set_waker(wake);
  cancel.set_waker(wake);
  const auto deadline = sync::deadline_after(times.request_limit);
  auto next_hello = sync::Clock::now();

  std::optional<OutgoingState> outcome;
  bool cancelled = false;  // by the user: tell the other machine
  bool dropped = false;    // replaced or cleared: end without a word
  auto from_cancel = [&] {
    auto signal = cancel.try_recv();
    if (signal) return cancelled = true;
    if (signal.error() == sync::RecvError::closed) return dropped = true;
    return false;
  };
  auto from_replies = [&] {
    auto reply = replies.try_recv();
    if (!reply) return false;
    // The other machine holds enough hellos of ours already; one of those will be answered.
    if (reply->as_err() != nullptr && reply->as_err()->code == kBusy) return true;
    outcome = outcome_of(*reply);
    return true;
  };
  auto past_deadline = [&] {
    if (sync::Clock::now() < deadline) return false;
    outcome = OutgoingState::expired;
    return true;
  };
  // Every few seconds one more hello, each on a thread of its own with no limit of its own: an
  // answer to any of them counts, and a hello lost with the link is simply repeated.
  auto hello_due = [&] {
    if (sync::Clock::now() < next_hello) return false;
    next_hello += times.hello_every;
    (void)sync::try_spawn("pair-hello", [drive, params, tx = reply_tx] {
      if (auto reply = drive->call(kHello, params, std::nullopt)) (void)tx.send(std::move(*reply));
    });
    return true;
  };
  while (!outcome && !cancelled && !dropped) {
    (void)sync::wait_any(*wake, std::min(deadline, next_hello), from_cancel, from_replies, past_deadline,
                         hello_due);
  }
  if (cancelled) (void)drive->call(kHello, Json{{"cancel", true}}, times.cancel_limit);
  // Hellos still waiting end now rather than with the link.
  drive->cut("pairing ended");
  if (!outcome) return;
  if (*outcome == OutgoingState::done) {
    pair_with_kept(shared, device_id, name, pubkey);
    remote::sync_macs_soon(shared);
  }
  set_outgoing(shared, number, *outcome);
}

void set_outgoing(state::RuntimeState& shared, std::uint64_t number, OutgoingState state) {
  std::optional<sync::Sender<bool>> handle;
  {
    auto pairing = shared.pairing.state.lock();
    if (!pairing->outgoing || pairing->outgoing->number != number) return;
    pairing->outgoing->state = state;
    handle = std::exchange(pairing->outgoing->cancel, std::nullopt);
  }
  handle.reset();
  tell(shared);
}

void cancel_outgoing(state::RuntimeState& shared) {
  std::optional<Outgoing> taken;
  {
    auto state = shared.pairing.state.lock();
    taken = std::exchange(state->outgoing, std::nullopt);
  }
  if (!taken) return;
  if (taken->cancel) (void)taken->cancel->try_send(true);
  taken.reset();
  tell(shared);
}

Result<void> answer(state::RuntimeState& shared, std::string_view device_id, bool accept) {
  std::optional<Incoming> taken;
  {
    auto state = shared.pairing.state.lock();
    if (!state->incoming || state->incoming->device_id != device_id)
      return fail(error::Error::msg(std::string(kNotAsking)));
    taken = std::exchange(state->incoming, std::nullopt);
  }
  if (accept) {
    if (auto saved = pair_with(shared, taken->device_id, taken->name, taken->pubkey); !saved) {
      // Nothing is paired: the request waits for an answer again, unless another took its place.
      std::optional<Incoming> replaced;
      {
        auto state = shared.pairing.state.lock();
        if (state->incoming) {
          replaced = std::move(taken);
        } else {
          state->incoming = std::move(taken);
        }
      }
      if (replaced) replaced->answer->set(false);
      return fail(std::move(saved.error()));
    }
  }
  taken->answer->set(accept);
  taken.reset();
  tell(shared);
  if (accept) remote::sync_macs_soon(shared);
  return {};
}

void cancel_incoming(state::RuntimeState& shared, std::string_view device_id) {
  std::optional<Incoming> taken;
  {
    auto state = shared.pairing.state.lock();
    if (!state->incoming || state->incoming->device_id != device_id) return;
    taken = std::exchange(state->incoming, std::nullopt);
  }
  taken->answer->set(false);
  taken.reset();
  tell(shared);
}

Saved unpair(state::RuntimeState& shared, std::string_view device_id) {
  const auto record = listed(shared, device_id);
  std::optional<std::string> name;
  {
    auto settings = shared.settings.lock();
    settings::Settings next = *settings;
    name = remove_mac(next.remote, device_id);
    if (!name) return {};
    if (auto saved = next.save(shared.paths.settings()); !saved) return saved;
    *settings = std::move(next);
  }
  unpaired(shared, device_id, record ? record->name : *name);
  return {};
}

void unpaired_by_peer(state::RuntimeState& shared, std::string_view device_id) {
  const auto record = listed(shared, device_id);
  std::optional<std::string> name;
  {
    auto settings = shared.settings.lock();
    name = remove_mac(settings->remote, device_id);
    if (!name) return;
    settings::save_kept(*settings, shared.paths.settings());
  }
  unpaired(shared, device_id, record ? record->name : *name);
}

void send_bye(state::RuntimeState& shared, drive::Target target) {
  auto events = drive::drained_events();
  if (!events) return;
  auto drive = drive::Drive::connect(std::move(target), nullptr, std::move(*events), shared.drive_times);
  if (!drive) return;
  (void)(*drive)->call(kBye, Json::object(), shared.pairing.times.bye_limit);
}

void serve_candidate(state::RuntimeState& shared, std::string device_id, std::shared_ptr<server::Sink> sink,
                     sync::Receiver<std::string> texts) {
  while (auto text = texts.recv()) {
    auto frame = Frame::parse(*text);
    if (!frame) continue;
    const auto* req = frame->as_req();
    if (req == nullptr || req->method != kHello) continue;
    if (req->params.is_object() && req->params.value("cancel", Json()) == Json(true)) {
      cancel_incoming(shared, device_id);
      (void)server::send(*sink, Frame::res(req->id, Json::object()));
      continue;
    }
    // Waits for the user on a thread of its own, so that later hellos and a cancel get through; a
    // few at a time, so that a machine sending hellos without end holds no more.
    if (shared.pairing.waiting_hellos.fetch_add(1) >= kMaxWaitingHellos) {
      shared.pairing.waiting_hellos.fetch_sub(1);
      (void)server::send(*sink, Frame::err(req->id, std::string(kBusy), std::string(kTooManyHellos)));
      continue;
    }
    const auto limit = sync::deadline_after(shared.pairing.times.answer_limit);
    auto started = sync::try_spawn("pair-answer", [owner = shared.shared_from_this(), device_id, sink,
                                                   id = req->id, params = req->params, limit] {
      (void)server::send(*sink, answer_hello(*owner, device_id, id, params, limit));
      owner->pairing.waiting_hellos.fetch_sub(1);
    });
    if (!started) shared.pairing.waiting_hellos.fetch_sub(1);
  }
}

void forget_unpaired(state::RuntimeState& shared) {
  std::optional<Outgoing> dropped;
  {
    auto settings = shared.settings.lock();
    auto state = shared.pairing.state.lock();
    if (state->outgoing && state->outgoing->state == OutgoingState::done &&
        std::ranges::find(settings->remote.macs, state->outgoing->device_id,
                          &settings::AllowedMac::device_id) == settings->remote.macs.end()) {
      dropped = std::exchange(state->outgoing, std::nullopt);
    }
  }
  if (dropped) tell(shared);
}

}  // namespace talvo::pair
