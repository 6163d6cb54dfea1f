#include "remote/session.h"

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/common/log.h"
#include "remote/account_ops.h"
#include "remote/pairing.h"
#include "remote/peers.h"
#include "remote/replay_guard.h"
#include "remote/websocket.h"
#include "wire/protocol.h"

namespace talvo::remote {
namespace {

using Clock = std::chrono::steady_clock;

// How long a machine counts as driving this one after its last request.
constexpr auto kDrivenFor = std::chrono::seconds(60);
// How soon after a Macs sync began an unknown sender may start another.
constexpr auto kStrangerResync = std::chrono::seconds(10);
// How long the loop sleeps before it looks at the stop and relink signals again.
constexpr auto kSignalCheck = std::chrono::milliseconds(100);
// Frames held for a peer whose queue is full; one more drops the peer.
constexpr std::size_t kBacklogLimit = 256;
// The phones, machines and pairing candidates one session serves at once; more are refused.
constexpr std::size_t kMaxPeers = 8;
// The most envelopes taken from the relay at once, their nonces written together.
constexpr std::size_t kBatch = 64;

constexpr std::string_view kMacPrefix = "mac:";
constexpr std::string_view kPairPrefix = "pair:";

struct PeerIdHash {
  std::size_t operator()(const PeerId& id) const {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
  }
};

std::string_view id_bytes(const PeerId& id) { return {reinterpret_cast<const char*>(id.data()), id.size()}; }

// One phone, machine or candidate the relay passes envelopes from.
struct Peer {
  std::string label;
  Cipher cipher;
  PeerInbox inbox;
  // Frames that found the peer's queue full, oldest first, and since when it has been full.
  std::deque<std::string> backlog;
  std::optional<Clock::time_point> full_since;
};

// How one step of the session went: go on, or end with success or an error text.
using Step = std::optional<std::expected<void, std::string>>;
const Step kGoOn = std::nullopt;
Step ended(std::string why) { return std::expected<void, std::string>(std::unexpect, std::move(why)); }

class Session {
 public:
  Session(state::RuntimeState& shared, const Link& link, const SessionTimes& times,
          std::shared_ptr<WebSocket> ws)
      : shared_(shared),
        times_(times),
        ws_(std::move(ws)),
        presented_(link.jwt),
        keys_(link.keys),
        ciphers_(ciphers(keys_)),
        out_(sync::Channel<Outgoing>::bounded(kOutgoingCapacity)),
        events_(shared.events.subscribe()),
        wake_(std::make_shared<sync::Signal>()),
        guard_(relay_guard(shared)) {
    guard_->in_use(keys_);
  }

  ~Session() {
    // Every peer's input ends with the session, and so does their way out.
    for (auto& [id, peer] : peers_) peer.inbox.close();
    out_.receiver.close();
  }

  using Source = Step (Session::*)(bool& progressed);

  std::expected<void, std::string> run(const std::vector<std::string>& push_tags) {
    publish_link_status(shared_, "linked");
    if (auto sent = ws_->send_text(keep_frame(push_tags)); !sent)
      return std::move(*send_failed(sent.error()));
    ws_->messages().set_waker(wake_);
    out_.receiver.set_waker(wake_);
    events_.set_waker(wake_);
    // The ticker's first tick passes at once; the first ping goes one period later.
    next_tick_ = Clock::now() + times_.ping_every;
    for (;;) {
      if (shared_.stop_notify.is_set()) return {};
      if (shared_.link_wake.take()) {
        if (const auto jwt = current_jwt(shared_); jwt != presented_) (void)ws_->send_text(auth_frame(jwt));
        return {};
      }
      bool busy = false;
      // Each source takes at most one thing per round (the relay one batch), so none starves the
      // others.
      for (const Source source :
           std::array<Source, 4>{&Session::tick, &Session::relay, &Session::outgoing, &Session::event}) {
        bool progressed = false;
        if (auto end = (this->*source)(progressed)) return std::move(*end);
        busy = busy || progressed;
      }
      flush_backlogs();
      guard_->settle();
      if (!busy) {
        const auto until = std::min<Clock::time_point>(next_tick_, Clock::now() + kSignalCheck);
        wake_->wait_until(until);
      }
    }
  }

 private:
  // A send that failed because the connection ended says why it ended, not how the write was cut.
  Step send_failed(const error::Error& error) const {
    std::string why = ws_->end_reason();
    return ended(why.empty() ? error.fmt() : std::move(why));
  }

  Step tick(bool& progressed) {
    const auto now = Clock::now();
    if (now < next_tick_) return kGoOn;
    progressed = true;
    next_tick_ = now + times_.ping_every;
    sweep_driven(shared_);
    if (auto jwt = current_jwt(shared_); jwt != presented_) {
      if (auto sent = ws_->send_text(auth_frame(jwt)); !sent) return send_failed(sent.error());
      presented_ = std::move(jwt);
    }
    if (ping_sent_ && now - *ping_sent_ >= times_.silent_after) return ended("relay stopped answering");
    if (auto sent = ws_->send_text(kPingFrame); !sent) return send_failed(sent.error());
    if (!ping_sent_) ping_sent_ = now;
    return kGoOn;
  }

  // Takes the envelopes the relay passed on so far (up to `kBatch`, and up to a text, which is
  // handled after them), writes their nonces to disk in one go and only then passes them on, so
  // that a request whose runtime is killed as it runs is not run again after a restart. When the
  // nonces cannot be written (a full disk), nothing of the batch runs: each request in it is
  // answered with why. The process counts its envelopes as seen all the same (and writes them
  // with the next save that succeeds): a request sent again, in an envelope of its own, runs once
  // the disk takes it, the same envelope played again does not.
  Step relay(bool& progressed) {
    std::vector<std::pair<PeerId, std::string>> opened;
    std::optional<std::string> text;
    Step end = kGoOn;
    while (opened.size() < kBatch) {
      auto got = ws_->messages().try_recv();
      if (!got) {
        if (got.error() == sync::RecvError::closed) end = ended(ws_->end_reason());
        break;
      }
      progressed = true;
      if (!got->binary) {
        text = std::move(got->data);
        break;
      }
      if (auto one = envelope(got->data)) opened.push_back(std::move(*one));
    }
    if (!opened.empty()) {
      if (auto saved = guard_->save(true); !saved) {
        refuse(opened, saved.error());
      } else {
        for (auto& [id, frame] : opened) {
          if (const auto entry = peers_.find(id); entry != peers_.end()) deliver(id, entry, std::move(frame));
        }
      }
    }
    if (text) {
      ping_sent_.reset();  // any text answers the ping
      if (const auto peer = gone(*text)) drop_peer(*peer);
    }
    return end;
  }

  Step outgoing(bool& progressed) {
    auto item = out_.receiver.try_recv();
    if (!item) return kGoOn;
    progressed = true;
    const auto found = peers_.find(item->first);
    if (found == peers_.end()) return kGoOn;
    auto sealed = seal(found->second.cipher, id_bytes(item->first), item->second);
    if (!sealed) return ended(sealed.error().fmt());
    if (auto sent = ws_->send_binary(*sealed); !sent) return send_failed(sent.error());
    return kGoOn;
  }

  Step event(bool& progressed) {
    if (events_closed_) return kGoOn;
    auto got = events_.try_recv();
    if (!got) return kGoOn;
    progressed = true;
    if (std::holds_alternative<sync::Closed>(*got)) {
      events_closed_ = true;
      return kGoOn;
    }
    const auto* frame = std::get_if<std::shared_ptr<const protocol::Frame>>(&*got);
    if (frame == nullptr) return kGoOn;  // frames skipped: nothing to catch up on
    const auto* ev = (*frame)->as_event();
    if (ev == nullptr || ev->method != "notify.posted") return kGoOn;
    std::string kind = "need";
    if (ev->params.is_object()) {
      if (const auto k = ev->params.find("kind"); k != ev->params.end() && k->is_string())
        kind = k->get<std::string>();
    }
    if (auto sent = ws_->send_text(push_frame(kind)); !sent) return send_failed(sent.error());
    return kGoOn;
  }

  // One binary message from the relay: its peer and opened text, to be passed on once its nonce
  // is on disk. A new peer is admitted (its task started) only for an envelope that opens under a
  // key of the room and was never seen, and only while the session holds fewer than `kMaxPeers`.
  std::optional<std::pair<PeerId, std::string>> envelope(std::string_view message) {
    const auto unwrapped = unwrap_peer(message);
    if (!unwrapped) return std::nullopt;
    const auto& [id, sealed] = *unwrapped;
    auto entry = peers_.find(id);
    if (entry != peers_.end()) {
      auto text = open(entry->second.cipher, sealed);
      if (!text || !guard_->first_sight(entry->second.cipher.key(), sealed.substr(0, kNonceBytes)))
        return std::nullopt;
      return std::pair{id, std::move(*text)};
    }
    if (peers_.size() >= kMaxPeers) {
      if (!told_full_) {
        log::write_stderr(fmt::format("relay: a new peer was refused: {} are linked already\n", kMaxPeers));
        told_full_ = true;
      }
      return std::nullopt;
    }
    const auto found = opener(sealed);
    if (!found) return std::nullopt;
    auto text = open(ciphers_[*found].cipher, sealed);
    if (!text || !guard_->first_sight(ciphers_[*found].cipher.key(), sealed.substr(0, kNonceBytes)))
      return std::nullopt;
    if (admit(id, *found) == peers_.end()) return std::nullopt;
    return std::pair{id, std::move(*text)};
  }

  // The key of the room that opens a new peer's first envelope; none when no key does.
  std::optional<std::size_t> opener(std::string_view sealed) {
    auto found = first_that_opens(ciphers_, sealed);
    const auto is_candidate = [&](std::size_t i) {
      return ciphers_[i].label && ciphers_[i].label->starts_with(kPairPrefix);
    };
    // A candidate may have been paired meanwhile, and a stranger may be known by now.
    if (!found || is_candidate(*found)) {
      if (auto fresh = key_set(shared_); fresh != keys_) {
        keys_ = std::move(fresh);
        ciphers_ = ciphers(keys_);
        guard_->in_use(keys_);
        found = first_that_opens(ciphers_, sealed);
      }
    }
    if (!found) resync_for_strangers(shared_);
    return found;
  }

  // Starts the task of a new peer whose envelopes open with key `index`, claiming the armed
  // pairing secret for an unlabelled one: the new entry, or the end of the table.
  std::unordered_map<PeerId, Peer, PeerIdHash>::iterator admit(const PeerId& id, std::size_t index) {
    std::string label;
    if (ciphers_[index].label) {
      label = *ciphers_[index].label;
    } else {
      auto device = claim(shared_, index, keys_, ciphers_);
      if (!device) return peers_.end();
      label = std::move(*device);
    }
    Result<PeerInbox> inbox =
        label.starts_with(kPairPrefix)
            ? spawn_candidate(shared_, label.substr(kPairPrefix.size()), id, out_.sender)
            : spawn_peer(shared_, id, out_.sender);
    if (!inbox) {
      log::write_stderr(fmt::format("relay: {}\n", inbox.error().fmt()));
      return peers_.end();
    }
    return peers_.emplace(id, Peer{std::move(label), ciphers_[index].cipher, std::move(*inbox), {}, {}})
        .first;
  }

  // An opened frame: the relay's own requests are answered here, the rest go to the peer.
  void deliver(const PeerId& id, std::unordered_map<PeerId, Peer, PeerIdHash>::iterator entry,
               std::string text) {
    Peer& peer = entry->second;
    const Json frame = parse_loose(text);
    if (const auto req_id = request_id(frame); req_id && !seen_ids_[id].insert(*req_id).second) return;
    if (const auto bye = pair_bye(frame)) {
      if (peer.label.starts_with(kMacPrefix)) {
        const std::string device = peer.label.substr(kMacPrefix.size());
        if (auto sealed =
                seal(peer.cipher, id_bytes(id), protocol::Frame::res(*bye, Json{{"ok", true}}).to_line())) {
          (void)ws_->send_binary(*sealed);
        }
        pair::unpaired_by_peer(shared_, device);
      }
      return;
    }
    if (peer.label.starts_with(kMacPrefix))
      note_driven(shared_, std::string_view(peer.label).substr(kMacPrefix.size()));
    if (const auto name = hello_name(frame)) {
      if (peer.label.find(':') == std::string::npos) rename(shared_, peer.label, *name);
      return;
    }
    peer.backlog.push_back(std::move(text));
    flush(entry);
  }

  // Answers each request of a batch that is not run, because its nonces could not be saved, with
  // the failure; its other frames are dropped.
  void refuse(const std::vector<std::pair<PeerId, std::string>>& batch, const error::Error& why) {
    for (const auto& [id, text] : batch) {
      const auto entry = peers_.find(id);
      const auto req_id = request_id(parse_loose(text));
      if (entry == peers_.end() || !req_id) continue;
      const auto refusal = protocol::Frame::err(
          *req_id, std::string(why.code()),
          fmt::format("The request was not run: its record against replays could not be saved ({}).",
                      why.fmt()));
      if (auto sealed = seal(entry->second.cipher, id_bytes(id), refusal.to_line()))
        (void)ws_->send_binary(*sealed);
    }
  }

  // Moves a peer's backlog into its queue as far as it has room; drops the peer when its task
  // has ended, or when its queue stayed full too long or its backlog grew past the limit.
  // False when the peer was dropped.
  bool flush(std::unordered_map<PeerId, Peer, PeerIdHash>::iterator entry) {
    Peer& peer = entry->second;
    while (!peer.backlog.empty()) {
      switch (peer.inbox.try_put(peer.backlog.front())) {
        case PeerInbox::Put::queued: peer.backlog.pop_front(); continue;
        case PeerInbox::Put::closed: peers_.erase(entry); return false;
        case PeerInbox::Put::full: break;
      }
      break;
    }
    if (peer.backlog.empty()) {
      peer.full_since.reset();
      return true;
    }
    const auto now = Clock::now();
    if (!peer.full_since) peer.full_since = now;
    if (peer.backlog.size() > kBacklogLimit || now - *peer.full_since >= times_.peer_stuck) {
      log::write_stderr(fmt::format("relay: dropped peer {}: it stopped taking requests\n", peer.label));
      peer.inbox.close();
      peers_.erase(entry);
      return false;
    }
    return true;
  }

  void flush_backlogs() {
    for (auto it = peers_.begin(); it != peers_.end();) {
      auto next = std::next(it);
      if (!it->second.backlog.empty()) flush(it);
      it = next;
    }
  }

  void drop_peer(const PeerId& id) {
    if (const auto found = peers_.find(id); found != peers_.end()) {
      found->second.inbox.close();
      peers_.erase(found);
    }
    seen_ids_.erase(id);
  }

  static Json parse_loose(std::string_view text) {
    auto doc = json::parse(text, {.max_values = protocol::kMaxFrameValues});
    return doc ? std::move(doc->root()) : Json();
  }

  // The id of a request frame, as it would be answered; none for anything else.
  static std::optional<std::string> request_id(const Json& frame) {
    if (!frame.is_object()) return std::nullopt;
    const auto kind = frame.find("kind");
    const auto id = frame.find("id");
    if (kind == frame.end() || *kind != "req" || id == frame.end() || !id->is_string()) return std::nullopt;
    return id->get<std::string>();
  }

  state::RuntimeState& shared_;
  SessionTimes times_;
  std::shared_ptr<WebSocket> ws_;
  std::optional<std::string> presented_;
  KeySet keys_;
  CipherList ciphers_;
  sync::Channel<Outgoing> out_;
  sync::Subscriber<protocol::Frame> events_;
  bool events_closed_ = false;
  std::shared_ptr<sync::Signal> wake_;
  Clock::time_point next_tick_;
  std::optional<Clock::time_point> ping_sent_;
  std::unordered_map<PeerId, Peer, PeerIdHash> peers_;
  std::shared_ptr<ReplayGuard> guard_;
  bool told_full_ = false;
  std::unordered_map<PeerId, std::unordered_set<std::string>, PeerIdHash> seen_ids_;
};

std::uint64_t whole_seconds(Clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

std::expected<void, std::string> session(state::RuntimeState& shared, const Link& link,
                                         const SessionTimes& times) {
  // The guard file is known and looked at from the first try to link, also while the link is down
  // or not up yet.
  watch_relay_guard(shared);
  auto request = link.request();
  if (!request) return std::unexpected(request.error().fmt());
  // The connect ends, as the session does, at the runtime's stop and at the relink signal (which the
  // supervisor also gives when the process leaves); neither is a failure of the relay.
  bool relinked = false;
  const auto cut = [&] {
    relinked = relinked || shared.link_wake.take();
    return relinked || shared.stop_notify.is_set();
  };
  auto ws =
      WebSocket::connect(request->url, std::move(request->headers),
                         std::chrono::duration_cast<std::chrono::milliseconds>(times.connect_within), cut);
  if (!ws) {
    if (relinked || shared.stop_notify.is_set()) return {};
    return std::unexpected(ws.error().fmt());
  }
  Session one(shared, link, times, std::move(*ws));
  return one.run(link.push_tags);
}

std::optional<std::string> claim(state::RuntimeState& shared, std::size_t index, KeySet& keys,
                                 CipherList& ciphers) {
  std::optional<settings::Device> device;
  {
    auto settings = shared.settings.lock();
    settings::Settings next = *settings;
    device = next.remote.claim();
    if (!device) return std::nullopt;
    // The phone is paired only once settings.json holds its key: one kept in memory alone would be
    // lost at the next start while the phone takes itself for paired. The secret stays armed for
    // the phone's next try.
    if (auto saved = next.save(shared.paths.settings()); !saved) {
      log::write_stderr(fmt::format("relay: could not pair a new phone: {}\n", saved.error().fmt()));
      return std::nullopt;
    }
    *settings = std::move(next);
  }
  if (index < keys.size()) keys[index].label = device->id;
  if (index < ciphers.size()) ciphers[index].label = device->id;
  shared.send_event("remote.devices", Json::object());
  return device->id;
}

void rename(state::RuntimeState& shared, std::string_view device_id, std::string_view name) {
  {
    auto settings = shared.settings.lock();
    settings->remote.rename(device_id, name);
    // What the phone said of itself: kept whatever the save does; its next hello saves again.
    settings::save_kept(*settings, shared.paths.settings());
  }
  shared.send_event("remote.devices", Json::object());
}

std::optional<std::string> hello_name(const Json& frame) {
  if (!frame.is_object()) return std::nullopt;
  const auto method = frame.find("method");
  const auto params = frame.find("params");
  if (method == frame.end() || *method != "remote_hello" || params == frame.end() || !params->is_object()) {
    return std::nullopt;
  }
  const auto name = params->find("name");
  if (name == params->end() || !name->is_string()) return std::nullopt;
  return name->get<std::string>();
}

std::optional<std::string> pair_bye(const Json& frame) {
  if (!frame.is_object()) return std::nullopt;
  const auto kind = frame.find("kind");
  const auto method = frame.find("method");
  const auto id = frame.find("id");
  if (kind == frame.end() || *kind != "req" || method == frame.end() || *method != "remote_pair_bye" ||
      id == frame.end() || !id->is_string()) {
    return std::nullopt;
  }
  return id->get<std::string>();
}

void note_driven(state::RuntimeState& shared, std::string_view device_id) {
  const auto now = Clock::now();
  std::optional<Clock::time_point> before;
  {
    auto table = shared.driven_by.lock();
    auto& at = (*table)[std::string(device_id)];
    if (at != Clock::time_point{}) before = at;
    at = now;
  }
  if (!before || whole_seconds(now - *before) >= whole_seconds(kDrivenFor)) {
    shared.send_event("remote.macs", Json::object());
  }
}

void sweep_driven(state::RuntimeState& shared) {
  const auto now = Clock::now();
  std::size_t removed = 0;
  {
    auto table = shared.driven_by.lock();
    removed = std::erase_if(*table, [&](const auto& entry) {
      return whole_seconds(now - entry.second) >= whole_seconds(kDrivenFor);
    });
  }
  if (removed > 0) shared.send_event("remote.macs", Json::object());
}

bool driving_me(state::RuntimeState& shared, std::string_view device_id) {
  const auto now = Clock::now();
  auto table = shared.driven_by.lock();
  const auto found = table->find(std::string(device_id));
  return found != table->end() && whole_seconds(now - found->second) < whole_seconds(kDrivenFor);
}

void resync_for_strangers(state::RuntimeState& shared) {
  if (!shared.signed_in.load()) return;
  {
    // Noted here as well as by the sync itself, so that envelopes arriving before its thread
    // starts do not start another.
    auto last = shared.macs_synced_at.lock();
    const auto now = Clock::now();
    if (*last && now - **last < kStrangerResync) return;
    *last = now;
  }
  sync_macs_soon(shared);
}

}  // namespace talvo::remote
