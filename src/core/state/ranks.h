// The lock ranks of the runtime's state, lowest taken first. The agentflow engine's lock comes
// before them all (rank 10, `flow::FlowsRank`, declared beside the gate that takes it). A face that
// lends a lower layer some of the state's locks names their types with these ranks, without the
// whole state's header.
#pragma once

#include "base/sync/locks.h"

namespace talvo::state::rank {

using Registry = sync::Rank<20, "registry">;
using Supervisor = sync::Rank<30, "supervisor">;
using LiveTranscripts = sync::Rank<40, "live_transcripts">;
// The supervisor's other shared tables: taken after the supervisor lock, one at a time.
using ConfigStates = sync::Rank<41, "config_states">;
using CatalogStamps = sync::Rank<42, "catalog_stamps">;
using ReplyWaiters = sync::Rank<43, "reply_waiters">;
using Settings = sync::Rank<50, "settings">;
using Bus = sync::Rank<60, "bus">;
using ProbeCache = sync::Rank<70, "probe_cache">;
using ProbeStates = sync::Rank<80, "probe_states">;
using LinkStatus = sync::Rank<90, "link_status">;
using ConfigCache = sync::Rank<100, "config_cache">;
using CommandsCache = sync::Rank<110, "commands_cache">;
// Usage: the scan state, a leaf held only to copy or replace a member.
using UsageScan = sync::Rank<120, "usage_scan">;
// Usage: the turn one scan holds for its whole run, with no lock held (sync::Turn).
using UsageTurn = sync::Unordered<"usage scan turn">;
// Councils: the run table, a leaf never held with the registry or supervisor locks.
using Councils = sync::Rank<130, "councils">;

}  // namespace talvo::state::rank
