// The agent supervisor's tables: everything the runtime knows about agents beyond the registry,
// none of it saved. At start every agent is asleep.
//
// The tables that live under the supervisor lock are one map of per-agent slots; each member of a
// slot says next to its declaration which of sleep and kill forget it, and `AgentSlot::on_sleep`
// and `on_kill` reset exactly those, so no table can be forgotten. Four tables are shared objects
// with locks of their own (config states, catalog stamps, reply waiters, live transcripts; see
// core/state/runtime_state.h), so the holder read loop never takes the supervisor lock.
//
// A Supervisor is a plain value kept behind the runtime state's supervisor lock; nothing here locks
// on its own, and nothing here waits or fails: an agent without an entry gives the neutral answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "base/sync/channel.h"
#include "core/agents/queue.h"
#include "core/agents/transcript.h"

namespace talvo::agent {

// The supervisor's hold on a running holder (the holder module's handle): stopping it, and
// whether it still runs.
class HolderLink {
 public:
  virtual ~HolderLink() = default;
  // Asks the holder to stop; repeating it changes nothing.
  virtual void kill() const = 0;
  // The holder task still runs and has not been asked to stop.
  virtual bool alive() const = 0;
};

// One agent's entries in the tables under the supervisor lock.
struct AgentSlot {
  // Boot sequence number: never cleared; raised by every start, sleep and kill.
  std::uint64_t boot_seq = 0;
  // In the starting set. Sleep, kill; the end of the boot or resume that holds `boot_seq`.
  bool starting = false;
  // The prompt queue. Sleep, kill.
  std::optional<queue::PromptQueue> queue;
  // The message channel to the holder read loop: encoded holder lines, the read loop writing
  // them in order. Sleep, kill; `drop_dead_holder` once the channel closed.
  std::optional<sync::Sender<std::string>> sender;
  // The current holder. Sleep, kill (both stop it); `kill_holder`.
  std::shared_ptr<const HolderLink> handle;
  // To restart in its new folder before the next prompt. Sleep, kill; `mark_starting`; taken by
  // the send request.
  bool promote_restart = false;
  // Slash commands from the holder's greeting. Kill.
  std::optional<std::vector<Json>> commands;
  // Option choices to set once the session is up. Kill; taken by the attach.
  std::vector<std::pair<std::string, Json>> parked;
  // Owes the task-hub note with its next prompt. Kill; taken by the send request.
  bool hub_note = false;
  // Whether the agent accepts embedded resources in prompts (the greeting's prompt caps); none
  // counts as accepting. Never cleared.
  std::optional<bool> embedded_context;
  // The greeting reported steering. Set and cleared by the attach only.
  bool steering = false;
  // Holder connections ended since last cleared. Cleared by the option-change, skip-permissions,
  // restart and respawn requests and the tick; kept by sleep and kill.
  std::uint32_t keepalive = 0;
  // The last prompt entered, as entered (for retry). Never cleared.
  std::optional<queue::QueuedPrompt> last_prompt;
  // When the supervisor last attached to the agent's holder, Unix milliseconds. Never cleared.
  std::optional<std::uint64_t> attached_at;
  // The session of the holder last attached (its greeting's), under which the transcript cache
  // is saved. Set by the attach only.
  std::string session_id;
  // The blocks the current holder never held, kept in front of its every greeting (see
  // agent::holder_front). Set by the attach only; sleep, kill.
  std::shared_ptr<const std::vector<transcript::Block>> holder_front;

  // Forgets what only makes sense while a holder runs; stops the holder. `boot_seq` rises.
  void on_sleep();
  // `on_sleep`, then forgets the commands, parked choices and hub-note mark.
  void on_kill();
};

struct Supervisor {
  std::map<std::string, AgentSlot, std::less<>> slots;
  std::optional<std::string> focused;  // the agent the user is looking at

  // The agent's slot, made empty when it has none.
  AgentSlot& slot(std::string_view agent_id);
  const AgentSlot* find(std::string_view agent_id) const;

  // A message channel to the agent's holder is open.
  bool has_holder(std::string_view agent_id) const;
  // The agent's holder runs and has not been asked to stop.
  bool holder_alive(std::string_view agent_id) const;
  bool is_starting(std::string_view agent_id) const;
  bool can_steer(std::string_view agent_id) const;
  std::uint64_t boot_seq_of(std::string_view agent_id) const;
  // Stores and returns the agent's number plus one.
  std::uint64_t bump_boot_seq(std::string_view agent_id);
  // Marks the agent starting: a new boot sequence number (returned), no promote-restart mark, its
  // queue held (made when missing) with its waiting prompts and counter kept.
  std::uint64_t mark_starting(std::string_view agent_id);
  // Stops and forgets the agent's holder handle; nothing else changes.
  void kill_holder(std::string_view agent_id);
  // The agent's queue, made empty when it has none.
  queue::PromptQueue& queue_of(std::string_view agent_id);
  // Ends the turn in the agent's queue (waiting prompts stay, steering marks clear); the busy flag
  // it had, false without a queue (none is made).
  bool settle_turn(std::string_view agent_id);
  // Forgets an agent whose message channel has closed: its sender and (in `stamps`) its catalog
  // stamp go and its queue's turn ends. False, changing nothing, while the channel is open or when
  // there is no sender.
  bool drop_dead_holder(std::string_view agent_id, std::map<std::string, std::uint64_t, std::less<>>& stamps);
  // The waiting prompts behind the one in flight: count, ids, texts and attachments (each in its
  // JSON form), front first; 0 and empty lists without a queue.
  std::size_t queue_len(std::string_view agent_id) const;
  std::vector<std::uint64_t> queued_ids(std::string_view agent_id) const;
  std::vector<std::string> queued_texts(std::string_view agent_id) const;
  std::vector<std::vector<Json>> queued_attachments(std::string_view agent_id) const;
};

// The tables with locks of their own (held in the runtime state), keyed by agent id except the
// reply waiters (keyed by request number).
using ConfigStates = std::map<std::string, Json, std::less<>>;
using CatalogStamps = std::map<std::string, std::uint64_t, std::less<>>;
using ReplyWaiters = std::map<std::uint64_t, sync::Sender<Json>>;
// An agent's live transcript, shared copy-on-write: a reader takes a reference to the list as it
// stands (under the table's lock) and keeps it as long as it likes; a writer goes through
// `blocks_for_write`, which copies the list first while a reader still holds it, so a reader's
// view never changes under it.
using Blocks = std::vector<transcript::Block>;
using SharedBlocks = std::shared_ptr<Blocks>;
using LiveTranscripts = std::map<std::string, SharedBlocks, std::less<>>;
// The agent's list, ready to change: made empty when missing and `create` is set (else null),
// replaced by a private copy while anyone else holds the current one. The caller holds the
// table's lock.
Blocks* blocks_for_write(LiveTranscripts& live, std::string_view agent_id, bool create);
// A reference to the agent's list as it stands (null without one); never changes afterwards.
std::shared_ptr<const Blocks> blocks_of(const LiveTranscripts& live, std::string_view agent_id);

// The configuration probe of a backend running now: its outcome (nothing for success, else the
// error's text; a broken promise when its task ended without one) and its number.
struct InflightProbe {
  std::shared_future<std::optional<std::string>> outcome;
  std::uint64_t seq = 0;
  std::size_t joined = 0;  // callers that wait for it without having started it
};

// Per-backend state of the requirement check. A change of the backend's definition marks it so
// the next check probes afresh.
struct BackendProbeState {
  bool changed = false;
  std::uint64_t generation = 0;
  std::uint32_t status = 0;
  // The backend's model catalog stamp, from the shared stamp counter: raised when a probe finds
  // the backend's model list changed. An agent whose own stamp is lower runs a session older than
  // the backend's catalog. 0: none.
  std::uint64_t catalog_stamp = 0;
  // The configuration-probe bookkeeping. `changed` is the stale mark: the backend's options must
  // be probed again whatever their age. A probe records its outcome only when `generation` did
  // not move while it ran.
  std::optional<std::uint64_t> seen_fingerprint;  // taken at the start of the last recorded probe
  std::optional<std::string> seen_version;        // likewise, from the backend list
  std::optional<std::chrono::steady_clock::time_point> probed_at;  // end of the last success
  std::optional<std::chrono::steady_clock::time_point> failed_at;  // end of the last failure
  std::uint64_t config_seq = 0;  // highest option-write number of the cached options, 0 for none
  std::uint64_t probe_seq = 0;   // number of the last probe started
  std::optional<InflightProbe> inflight;

  // Changed flag set, generation raised by one (saturating), status all ones.
  void mark_changed();
};

}  // namespace talvo::agent
