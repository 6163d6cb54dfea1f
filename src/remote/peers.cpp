/*
 * Runs each relay peer on a thread of its own, fed by a bounded queue. The spawn functions make
 * the queue, give its receiving end to the thread and return the sending end as a `PeerInbox`;
 * replies travel back through a `PeerSink` tagged with the peer's id. Paired peers receive marked
 * lines, candidates plain texts.
 */
#include "remote/peers.h"

#include <stop_token>

#include "base/sync/task_group.h"
#include "core/state/hooks.h"
#include "remote/pairing.h"

namespace talvo::remote {
namespace {

sync::TaskGroup& peer_group() {
  // Never deleted, so no destructor runs at process exit while peer threads may still use the
  // group.
  static auto* group = new sync::TaskGroup("relay-peers");
  return *group;
}

template <class T>
PeerInbox::Put put(const sync::Sender<T>& tx, T value) {
  auto sent = tx.try_send(std::move(value));
  if (sent) return PeerInbox::Put::queued;
  return sent.error() == sync::SendError::full ? PeerInbox::Put::full : PeerInbox::Put::closed;
}

}  // namespace

bool PeerSink::send(std::string_view text) { return out_.send(Outgoing{peer_, std::string(text)}); }

PeerInbox::Put PeerInbox::try_put(std::string text) const {
  if (const auto* lines = std::get_if<sync::Sender<server::Line>>(&tx_)) {
    // A line past the frame limit reaches the loop marked, as an overlong socket line would.
    const bool too_long = text.size() > server::kMaxLine;
    // Only the mark travels on, not the oversized text; a text of exactly `kMaxLine` bytes passes
    // unchanged.
    if (too_long) text.clear();
    return put(*lines, server::Line{std::move(text), too_long});
  }
  return put(std::get<sync::Sender<std::string>>(tx_), std::move(text));
}

void PeerInbox::close() const {
  std::visit([](const auto& tx) { tx.close(); }, tx_);
}

Result<PeerInbox> spawn_peer(state::RuntimeState& shared, const PeerId& peer, OutgoingSender out) {
  auto [tx, rx] = sync::Channel<server::Line>::bounded(kPeerQueueCapacity);
  // The thread holds a share of the runtime state, so `shared` must already be owned by a
  // `shared_ptr`. The stop token is ignored: closing the inbox is what ends the input.
  auto started = peer_group().start(
      "relay-peer",
      [owner = shared.shared_from_this(), sink = PeerSink(peer, std::move(out)), lines = std::move(rx)](
          std::stop_token) mutable { hooks::serve_peer(*owner, sink, std::move(lines)); });
  if (!started) return std::unexpected(started.error());
  return PeerInbox(std::move(tx));
}

Result<PeerInbox> spawn_candidate(state::RuntimeState& shared, std::string device_id, const PeerId& peer,
                                  OutgoingSender out) {
  auto [tx, rx] = sync::Channel<std::string>::bounded(kPeerQueueCapacity);
  auto started =
      peer_group().start("relay-candidate", [owner = shared.shared_from_this(), device = std::move(device_id),
                                             sink = std::make_shared<PeerSink>(peer, std::move(out)),
                                             texts = std::move(rx)](std::stop_token) mutable {
        // The sink is shared, unlike in `spawn_peer`, because hellos wait on further threads.
        pair::serve_candidate(*owner, std::move(device), std::move(sink), std::move(texts));
      });
  if (!started) return std::unexpected(started.error());
  return PeerInbox(std::move(tx));
}

std::size_t peer_threads() { return peer_group().running(); }

}  // namespace talvo::remote
