// The peers of this machine's relay session: every phone or paired machine that reaches the room is
// served like a socket client by the runtime's connection loop (through the drive hook, with the
// relay's refusals), and every machine of the account that is not paired yet by the pairing
// candidate task. Each peer gets a queue of 64 opened frames from the session; what it answers goes
// through a `PeerSink` onto the session's outgoing queue, which the session seals and sends.
//
// Peer threads run in one process-wide group; each ends when its queue closes (the session dropped
// it, or the session ended) or when the outgoing queue is gone. Thread safety: every function may
// be called from any thread; a `PeerSink` may be written from many threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/common/error.h"
#include "base/sync/channel.h"
#include "core/state/runtime_state.h"
#include "remote/envelope.h"
#include "wire/server.h"

namespace talvo::remote {

// What a peer answers, on its way to the session: (the peer's id at the relay, one frame's text).
using Outgoing = std::pair<PeerId, std::string>;
using OutgoingSender = sync::Sender<Outgoing>;

inline constexpr std::size_t kOutgoingCapacity = 256;
inline constexpr std::size_t kPeerQueueCapacity = 64;

// The connection loop's sink for one relay peer: each frame goes onto the session's outgoing queue
// with the peer's id, waiting while that queue is full; false once the session has ended.
class PeerSink : public server::Sink {
 public:
  PeerSink(const PeerId& peer, OutgoingSender out) : peer_(peer), out_(std::move(out)) {}
  bool send(std::string_view text) override;

 private:
  PeerId peer_;
  OutgoingSender out_;
};

// The session's end of one peer's queue: the connection loop's lines, or a candidate's texts.
class PeerInbox {
 public:
  enum class Put { queued, full, closed };

  explicit PeerInbox(sync::Sender<server::Line> lines) : tx_(std::move(lines)) {}
  explicit PeerInbox(sync::Sender<std::string> texts) : tx_(std::move(texts)) {}

  // Queues one opened frame without waiting.
  Put try_put(std::string text) const;
  // Ends the peer: its task sees the end of its input.
  void close() const;

 private:
  std::variant<sync::Sender<server::Line>, sync::Sender<std::string>> tx_;
};

// Starts the connection loop for a phone or a paired machine on a thread of its own; fails only
// when no thread can be started.
Result<PeerInbox> spawn_peer(state::RuntimeState& shared, const PeerId& peer, OutgoingSender out);

// Starts the pairing candidate task for the machine `device_id` of the account on a thread of its
// own; fails only when no thread can be started.
Result<PeerInbox> spawn_candidate(state::RuntimeState& shared, std::string device_id, const PeerId& peer,
                                  OutgoingSender out);

// Peer and candidate threads running now, in the whole process (tests wait for none).
std::size_t peer_threads();

}  // namespace talvo::remote
