// The supervisor's side of a running holder: putting one line into the agent's message channel,
// asking the holder for the agent's context usage, and saving a transcript cache in the
// background. The read loop (agents/read_loop.h) drains the channel into the holder connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents/holder/holder_msg.h"
#include "agents/transcript/transcript_cache.h"
#include "base/common/error.h"
#include "base/json/json.h"
#include "core/agents/supervisor.h"
#include "core/state/runtime_state.h"

namespace talvo::agent {

// Puts `message` into the agent's message channel. Fails with unknown_agent ("unknown agent")
// when the agent has no sender, with holder "disconnected" when its read loop has ended; the
// message is then dropped. The caller holds the supervisor lock; never waits.
Result<void> send_to_holder(Supervisor& sup, std::string_view agent_id, const holder::HoldMsg& message);

// The id of the next option change sent to a holder: one process-wide counter, seeded with the
// clock in Unix milliseconds, so no two changes share an id.
std::uint64_t next_option_change_id();

// Asks the agent's holder for its context-window usage and waits at most a second for the answer;
// nothing on any failure. Takes the supervisor lock itself (the caller must not hold it).
std::optional<Json> context_usage(state::RuntimeState& shared, std::string_view agent_id);

// Writes the transcript cache on a background thread; the list is serialised before the call
// returns and not held afterwards. An empty session id or list writes nothing; errors are ignored.
void save_transcript_later(std::filesystem::path path, std::string session_id,
                           std::shared_ptr<const Blocks> blocks);

// Closes the pending needs of the agent's live transcript "cancelled": its turn or its holder has
// ended, so nothing can answer them any more. Returns the list as it now stands when a need was
// pending, else null; hand it to `save_cancelled_needs` once no registry or supervisor lock is
// held. Takes the live transcripts' lock itself (the caller may hold the registry and supervisor).
std::shared_ptr<const Blocks> cancel_live_needs(state::RuntimeState& shared, std::string_view agent_id);
// Saves such a list as the agent's transcript cache of `session` (nothing without a list or a
// session) and tells clients to read the agent's transcript again ("agent.resync").
void save_cancelled_needs(state::RuntimeState& shared, std::string_view agent_id,
                          const std::optional<std::string>& session, std::shared_ptr<const Blocks> blocks);
// A transcript cache save made under the registry or supervisor lock: its place among the file's
// saves is taken when it is made, its bytes are made and written (as `save_transcript_later` does)
// when it goes. Declare it before the locks are taken, so it goes after they are released.
class SaveAfterLocks {
 public:
  SaveAfterLocks() = default;
  SaveAfterLocks(std::filesystem::path path, std::string session_id, std::shared_ptr<const Blocks> blocks);
  SaveAfterLocks(SaveAfterLocks&&) noexcept = default;
  SaveAfterLocks& operator=(SaveAfterLocks&& other) noexcept;
  SaveAfterLocks(const SaveAfterLocks&) = delete;
  SaveAfterLocks& operator=(const SaveAfterLocks&) = delete;
  ~SaveAfterLocks();

 private:
  void start();

  transcript::PreparedSave place_;
  std::string session_id_;
  std::shared_ptr<const Blocks> blocks_;
};

}  // namespace talvo::agent
