// Driving another of the user's machines: this runtime acts as a client of the other machine's
// runtime, reaching it through the relay in the other machine's room in the "phone" role, every
// frame sealed with the key the two machines share.
//
// A `Drive` is one such connection. Its pump (a thread of its own) owns the websocket: it sends
// the queued request frames, pings the relay every 20 s and declares the link lost when a ping goes
// unanswered, routes replies to their callers by request id, forwards the other runtime's events to
// one local client as "remote.event" and tells that client "remote.lost" once when the link ends by
// itself. A reply to no call waiting, and an envelope opened before (the target's replay guard), are
// dropped. Releasing the last reference to a drive stops the pump without any event, also while the
// client has stopped reading its events; `cut` closes the drive for good with a reason that every
// waiting and later call answers with.
//
// `handle` serves the four drive requests of a client connection ("remote_probe",
// "remote_attach", "remote_detach", "remote_call"); `register_drive`, `cut_to` and `cut_all` keep
// the runtime's table of open drives (state::RuntimeState::drives), through which sign-out and unpairing
// close them.
//
// Thread safety: every operation may be called from any thread; calls on one drive may overlap.
// Locks: the drive table, then a drive's pending table, then its cut reason; each held only for
// short sections that never wait. `target` takes the account's machine list lock and, after
// releasing it, the settings lock.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "base/sync/channel.h"
#include "base/sync/latch.h"
#include "core/state/notifier.h"
#include "core/state/pairing.h"
#include "core/state/runtime_state.h"
#include "remote/envelope.h"
#include "store/settings/remote_prefs.h"
#include "wire/protocol.h"
#include "wire/server.h"

namespace talvo::remote {
class ReplayGuard;
class WebSocket;
}  // namespace talvo::remote

namespace talvo::drive {

inline constexpr std::string_view kSignIn = "Sign in to work on another Mac.";
inline constexpr std::string_view kNotOnAccount = "That Mac isn't on your account.";
inline constexpr std::string_view kNotSetUp = "{} hasn't set up Vesk remote yet.";
inline constexpr std::string_view kPairFirst = "Pair with {} first.";
inline constexpr std::string_view kKeyUnusable = "That Mac's key is unusable.";
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kLost = "lost";

// The machine a drive goes to.
struct Target {
  std::string relay;  // the relay service's base URL
  std::string room;   // the driven machine's relay room
  std::string name;   // its display name on the account
  settings::Key key{};
  // The data root's replay guard: a reply or event whose envelope was opened before is dropped.
  std::shared_ptr<remote::ReplayGuard> guard;
  // The runtime's stop, when given: a connect under way ends at it.
  const sync::Latch* stop = nullptr;
};

// The drive to the machine `device_id` of the account, paired with this one; or why there is none.
// Makes this machine's own relay identity when it is missing (the settings are not saved).
std::expected<Target, std::string> target(state::RuntimeState& shared, std::string_view device_id);

// A frame of the driven runtime ("res" or "err", or a local "err" once the drive was cut), or
// "timeout" / "lost".
using Outcome = std::expected<protocol::Frame, std::string>;

class Drive final : public Cuttable {
 public:
  struct Wire;  // what the drive and its pump share

  // Opens the websocket to the target's room (within `times.connect`) and starts the pump. The
  // driven runtime's events go to `events`; its agent notifications are echoed through
  // `notifier` when one is given. Fails with the connection's error text: "stopped" when the
  // target's stop, or the stop of the task group whose thread connects (the exit path stops them
  // all), ended the connect.
  static std::expected<std::shared_ptr<Drive>, std::string> connect(
      Target target, std::shared_ptr<notify::Notifier> notifier, sync::Sender<protocol::Frame> events,
      Times times = {});
  // Stops the pump without any event and closes the websocket.
  ~Drive() override;
  Drive(const Drive&) = delete;
  Drive& operator=(const Drive&) = delete;

  // The protocol handshake: a "res" frame with the handshake's body, the "err" frame the driven
  // runtime answered instead, or "timeout" / "lost". A handshake that timed out is sent once more
  // while the second one can still end within the hello window.
  Outcome hello();
  // One request and its reply, waiting at most `timeout` from the moment the request was queued
  // (none: no limit). Request ids are unique to the drive ("d" + 16 random hex digits + "-" + a
  // counter), so a reply recorded for another drive never answers this one.
  Outcome call(std::string_view method, Json params, std::optional<std::chrono::milliseconds> timeout);
  // Closes the drive for good: every waiting call and every later one answers the "err" frame
  // "remote_unavailable" with `reason`; nothing more is sent and no "remote.lost" goes out.
  void cut(std::string reason) override;

  const std::string& name() const;

 private:
  explicit Drive(std::shared_ptr<Wire> shared, sync::Sender<std::string> outgoing);

  std::shared_ptr<Wire> shared_;
  sync::Sender<std::string> outgoing_;
  const std::string id_prefix_;
  std::atomic<std::uint64_t> next_id_{1};
};

// The local notification that echoes an agent notification of the driven machine `name`: kinds
// "done", "error" and "need" only.
void echo_notify(notify::Notifier& notifier, std::string_view name, const Json& params);

// An events queue nobody needs: a thread reads and drops its frames until every sender is gone.
// Fails when that thread cannot be started.
std::expected<sync::Sender<protocol::Frame>, std::string> drained_events();

// Answers one of the four drive requests of a client connection with its reply frame.
protocol::Frame handle(state::RuntimeState& shared, const std::shared_ptr<server::DriveSlot>& slot,
                       sync::Sender<protocol::Frame> replies, const std::string& id,
                       const std::string& method, const Json& params);

// The drive table: record a drive; cut the drives to one machine; cut them all (sign-out).
void register_drive(state::RuntimeState& shared, std::string device_id, const std::shared_ptr<Drive>& drive);
void cut_to(state::RuntimeState& shared, std::string_view device_id, std::string_view reason);
void cut_all(state::RuntimeState& shared, std::string_view reason);

}  // namespace talvo::drive
