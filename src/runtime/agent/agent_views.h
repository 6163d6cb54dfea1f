// The two transcript pages of an agent: the newest page with what a client needs to show the
// conversation (`agent_transcript`), and older pages of the same conversation (`agent_history`).
//
// Both page the live transcript the supervisor shares by reference: a request copies only the
// blocks of its page. A sleeping agent has no live transcript; `agent_transcript` then reads the
// agent's cache file (with no lock held) and keeps what it read as the live transcript, so later
// pages and `agent_history` need no disk read. `agent_history` never reads the file.
//
// Safe from any thread; the supervisor and live-transcript locks are held only to take the
// reference, the registry lock alone and only to read the agent's session id.
#pragma once

#include "base/common/error.h"
#include "runtime/methods.h"

namespace talvo::runtime {

// `agent_transcript` {agent_id, limit?, detail_max?}: the last `limit` (default 100) blocks as
// {blocks, commands, seq, start, total, users}. An unknown agent gives an empty page.
Result<Reply> agent_transcript(Runtime& rt, const Params& params);

// `agent_history` {agent_id, before?, limit?, detail_max?}: up to `limit` (default 100) blocks
// ending before `before` (default and at most the number of blocks) as {blocks, start, total}.
Result<Reply> agent_history(Runtime& rt, const Params& params);

}  // namespace talvo::runtime
