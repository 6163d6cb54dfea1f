// The supervisor's end of one attached holder connection. Started by the attach as a thread of
// its own, nothing waits for it: it writes every line queued in the agent's message channel to the
// holder, in order, and turns every line the holder writes into a change of the live transcript or
// of a supervisor table, a reply to a waiting request and "agent.*" event frames. It never takes
// the supervisor lock; it reaches the live transcripts, config states, catalog stamps and reply
// waiters under their own locks, one at a time and never across a frame send or a file write.
//
// It ends at the first of: end of input or a read failure on the connection (a line that is not
// UTF-8 included), a failed or zero-byte write, the channel's last sender dropped. It then closes
// the channel (later sends fail), sends "agent.holder_gone" and closes the connection.
//
// A greeting (the first, which the attach read, and each later one after the holder's connection
// fell behind) replaces the live transcript, and a line that carries a transcript change the
// greeting holds already (numbered at or below its number) is not folded again: an update of
// those gives no event at all (the greeting's "agent.resync" covers it), a need or a need's end
// only its event.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agents/acp/acp_chunk.h"
#include "agents/holder/holder.h"
#include "base/sync/basics.h"
#include "base/sync/channel.h"
#include "base/sync/locks.h"
#include "core/agents/supervisor.h"
#include "core/state/events.h"
#include "core/state/ranks.h"

namespace talvo::agent {

// What a read loop lends of the runtime's state: the supervisor's tables with locks of their own
// (live transcripts, config states, catalog stamps, reply waiters), the counter that issues catalog
// stamps, and the event channel, which also takes a frame with its line written already. Filled
// from the state by the attach (`loop_tables`); the references stay good while `owner` lives,
// and the loop holds it until its last thread ends.
struct LoopTables {
  sync::Synchronized<LiveTranscripts, state::rank::LiveTranscripts>& live_transcripts;
  sync::Synchronized<ConfigStates, state::rank::ConfigStates>& config_states;
  sync::Synchronized<CatalogStamps, state::rank::CatalogStamps>& catalog_stamps;
  sync::Synchronized<ReplyWaiters, state::rank::ReplyWaiters>& reply_waiters;
  std::atomic<std::uint64_t>& stamp_counter;
  state::EventLines& events;
  std::shared_ptr<const void> owner;
};

struct ReadLoopArgs {
  LoopTables tables;
  std::string agent_id;
  holder::PipeEnd conn;         // the supervisor's end of the connection, after the greeting
  std::filesystem::path cache;  // the agent's transcript cache file
  std::string session_id;       // the greeting's session id, for the cache
  // The greeting's number (holder::msg::Hello::seq): the transcript changes it holds already.
  std::uint64_t greeted = 0;
  // The blocks the holder never held (agent::holder_front): every later greeting goes in behind
  // them, never in their place.
  std::shared_ptr<const Blocks> front;
  sync::Receiver<std::string> channel;  // encoded holder lines to write, one per item
  // The clock of the update path's save throttle; the steady clock when empty.
  std::function<sync::Clock::time_point()> clock;
  // What a save point does with the live transcript; save_transcript_later when empty.
  std::function<void(std::filesystem::path, std::string, std::shared_ptr<const Blocks>)> save;
};

// The line of the "agent.update" event that carries `chunk` as update `seq` of agent `agent_id`,
// written straight from the chunk: the same text as the event frame with params {"agent_id",
// "seq", "update": chunk.to_json()} writes.
std::string chunk_event_line(std::string_view agent_id, std::uint64_t seq, const acp::TextChunk& chunk);

// Starts the loop on a thread of its own and returns at once.
void start_read_loop(ReadLoopArgs args);

// Threads of read loops still running, in the whole process (tests wait for none).
std::size_t read_loop_threads();

}  // namespace talvo::agent
