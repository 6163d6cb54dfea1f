// The pairing state of one runtime (the outgoing request this machine made to another, the
// incoming request another machine made to this one), the face through which open drives to
// other machines are cut, and how long drives and pairing steps wait. The operations on them live in
// remote/pairing.h and remote/drive.h; the records sit here because the runtime state holds them.
//
// Thread safety: `Pairing` is guarded by its own plain mutex, held only for short sections that
// never wait and never take another lock. `Answer` and `CancelSignal` may be used from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "base/sync/basics.h"
#include "base/sync/channel.h"
#include "base/sync/locks.h"

namespace talvo::drive {

// What cutting needs of an open drive: close it for good, answering every waiting and later call
// with `reason`. Implemented by drive::Drive.
class Cuttable {
 public:
  virtual ~Cuttable() = default;
  virtual void cut(std::string reason) = 0;
};

// How long a drive waits. The defaults are the product's; tests shorten them.
struct Times {
  std::chrono::milliseconds connect{15000};       // TCP, TLS and the websocket upgrade together
  std::chrono::milliseconds hello{7000};          // one handshake call
  std::chrono::milliseconds hello_window{21000};  // another handshake only if it ends within this
  std::chrono::milliseconds ping_every{20000};    // the keep-alive period
  std::chrono::milliseconds ping_grace{9000};     // an unanswered ping older than this loses the link
};

// The open drives by the device id of the machine they reach. Weak: the table never keeps a drive
// alive.
using Table = std::vector<std::pair<std::string, std::weak_ptr<Cuttable>>>;

}  // namespace talvo::drive

namespace talvo::pair {

// The user's answer to an incoming request, seen by every hello waiting on it: set once to yes or
// no, to expired when the request ran out of time, or closed without a value when the request is
// dropped unanswered.
class Answer {
 public:
  enum class Outcome : std::uint8_t { yes, no, expired, closed, timeout };

  // The first of `set`, `expire` and `close` wins; later ones do nothing.
  void set(bool accept) { settle(accept ? Outcome::yes : Outcome::no); }
  void expire() { settle(Outcome::expired); }
  void close() { settle(Outcome::closed); }
  // The outcome, or `timeout` when none came by `deadline`.
  Outcome wait_until(sync::Deadline deadline) const;

 private:
  void settle(Outcome outcome);

  mutable sync::Mutex<sync::Unordered<"pairing">> mu_;
  mutable sync::CondVar cv_;
  std::optional<Outcome> outcome_;
};

// The outgoing request's cancel handle: `fire` asks its run to send a cancel hello; dropping the
// handle without firing (a replaced or finished request) ends the run quietly.
using CancelSignal = sync::Channel<bool>;

enum class OutgoingState : std::uint8_t { waiting, done, declined, expired, unreachable };
std::string_view state_name(OutgoingState state);

// This machine's request to pair with another one.
struct Outgoing {
  std::optional<sync::Sender<bool>> cancel;  // present while the request's run goes on
  std::string device_id;
  std::string code;
  OutgoingState state = OutgoingState::waiting;
  std::uint64_t number = 0;
};

// Another machine's request waiting for the user. Dropping it closes its answer, so the hellos
// waiting on it stop waiting.
struct Incoming {
  Incoming() = default;
  Incoming(Incoming&&) = default;
  Incoming& operator=(Incoming&&) = default;
  ~Incoming() {
    if (answer) answer->close();
  }

  std::string device_id;
  std::string name;
  std::string pubkey;
  std::string code;
  std::shared_ptr<Answer> answer = std::make_shared<Answer>();
  std::uint64_t number = 0;
};

// The most candidates' hellos that wait for the user at once.
inline constexpr std::size_t kMaxWaitingHellos = 4;

// How long the pairing steps wait. The defaults are the product's; tests shorten them.
struct Times {
  std::chrono::milliseconds hello_every{6000};      // the requester repeats its hello
  std::chrono::milliseconds request_limit{130000};  // the requester gives up
  std::chrono::milliseconds answer_limit{120000};   // a hello waits for the user
  std::chrono::milliseconds cancel_limit{3000};     // the cancel hello's call
  std::chrono::milliseconds bye_limit{5000};        // the goodbye's call
};

struct State {
  std::optional<Outgoing> outgoing;
  std::optional<Incoming> incoming;
  std::uint64_t counter = 0;  // the last request number given out, for both kinds

  std::uint64_t next_number() { return ++counter; }
};

class Pairing {
 public:
  sync::Synchronized<State> state;
  // Set before the runtime serves anything (tests change them); read without a lock afterwards.
  Times times;
  // Candidates' hellos waiting for the user now, each on a thread of its own (at most
  // `kMaxWaitingHellos`; more are refused).
  std::atomic<std::size_t> waiting_hellos{0};

  // {"incoming": null or {code, device_id, name}, "outgoing": null or {code, device_id, state}}.
  Json view() const;
};

}  // namespace talvo::pair
