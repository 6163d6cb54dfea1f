// Attaching to a holder: opens a connection to the agent's holder, reads its greeting, brings the
// agent's record and the supervisor's tables up to date from it, restores and merges the live
// transcript with the cache on disk, installs a fresh message channel, tells the holder the
// auto-allow switch and working folder, announces open needs, starts the connection's read loop
// and applies the option choices parked while the agent started.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "agents/supervisor/read_loop.h"
#include "agents/supervisor/to_holder.h"
#include "agents/transcript/transcript_cache.h"
#include "base/common/error.h"
#include "core/agents/supervisor.h"
#include "core/state/runtime_state.h"
#include "store/registry/registry.h"

namespace talvo::agent {

// The agent's transcript cache file as it reads, when the agent holds no live transcript (none
// otherwise). Reading it is file work, so it happens before the registry and supervisor locks are
// taken; `attach_holder` then takes what was read when it belongs to the greeting's session.
// The read loop's face of `shared`, holding it.
LoopTables loop_tables(state::RuntimeState& shared);

std::optional<transcript::Cached> read_cache_for_attach(state::RuntimeState& shared,
                                                        std::string_view agent_id);

// The blocks a holder never held, which the attach and the read loop keep in front of its every
// greeting, so that a greeting never takes away a turn from before the holder's start: for a
// holder just started (`started`) that greets with no transcript (its session resumed without
// replaying its history, a load that replayed nothing, a backend whose history is read from
// disk), what the supervisor holds (`current`); for a holder attached to again, what was kept for
// it (`kept`); none otherwise, a greeting that replayed the history holding it whole.
std::shared_ptr<const Blocks> holder_front(bool started, bool greeting_empty, const SharedBlocks& current,
                                           std::shared_ptr<const Blocks> kept);

// The caller holds the registry lock (`reg`) and the supervisor lock (`sup`) for the whole call,
// and keeps the transcript cache save it gets until it released them (see SaveAfterLocks).
// `cached` is what `read_cache_for_attach` read before the locks were taken.
// `stamp` is the model-catalog stamp drawn for a holder the caller has just started; none when
// attaching to one that was already running. Fails with unknown_agent without a record or a
// holder handle, with holder "the agent is gone" / the read or decoding error when the greeting
// cannot be read; nothing changes then.
Result<SaveAfterLocks> attach_holder(state::RuntimeState& shared, registry::Registry& reg, Supervisor& sup,
                                     std::string_view agent_id, std::optional<std::uint64_t> stamp,
                                     std::optional<transcript::Cached> cached);

}  // namespace talvo::agent
