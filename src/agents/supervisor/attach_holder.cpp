/*
 * Connects the supervisor to an agent's holder and brings the runtime in line with the holder's
 * greeting. The greeting's data goes to the registry record, the agent's slot and the shared
 * tables, and its transcript is combined with what is already live or cached. Only then does the
 * read loop take over the connection, after which parked option changes are sent. The transcript
 * to be saved is handed back to the caller.
 */
#include "agents/supervisor/attach_holder.h"

#include <utility>
#include <vector>

#include "agents/acp/acp_requests.h"
#include "agents/holder/holder.h"
#include "agents/holder/holder_msg.h"
#include "agents/supervisor/agent_env.h"
#include "agents/supervisor/read_loop.h"
#include "agents/supervisor/to_holder.h"
#include "agents/transcript/transcript_cache.h"
#include "agents/transcript/transcript_fold.h"
#include "agents/transcript/transcript_user.h"
#include "core/config/config.h"
#include "store/registry/registry_records.h"

namespace talvo::agent {
namespace {

// An unknown text counts as idle, just like "idle" itself.
protocol::AgentStatus status_of_hello(std::string_view status) {
  if (status == "running") return protocol::AgentStatus::running;
  if (status == "needs") return protocol::AgentStatus::needs;
  if (status == "error") return protocol::AgentStatus::error;
  // A holder never reports an agent lost.
  return protocol::AgentStatus::idle;
}

// A failure to reach the holder or read its greeting, as the caller reports it.
error::Error greeting_error(const error::Error& e) {
  // Errors of another kind are wrapped with their text, so the caller meets one kind for each
  // failure to connect.
  if (e.kind() == error::Kind::holder) return e;
  return error::Error::holder(e.fmt());
}

// The transcript of the greeting: its own list, else its latest updates folded; user blocks shown
// as the live transcript shows them.
Blocks greeting_transcript(holder::msg::Hello& hello) {
  // The list is moved out of hello, so hello.transcript must not be read after this call.
  Blocks t = hello.transcript.empty() ? transcript::fold_live(hello.live) : std::move(hello.transcript);
  transcript::tidy_user_blocks(t);
  return t;
}

}  // namespace

// The values are matched by position, so their order must follow the fields of LoopTables. shared
// must be owned by a shared_ptr, which shared_from_this relies on.
LoopTables loop_tables(state::RuntimeState& shared) {
  return {shared.live_transcripts,  shared.config_states, shared.catalog_stamps,
          shared.reply_waiters,     shared.stamp_counter, shared,
          shared.shared_from_this()};
}

// The file is read only when no blocks are live for the agent, and after the lock on the live
// transcripts is released, so a slow disk does not hold up its other users.
std::optional<transcript::Cached> read_cache_for_attach(state::RuntimeState& shared,
                                                        std::string_view agent_id) {
  const bool held = shared.live_transcripts.with([&](const LiveTranscripts& live) {
    const auto current = blocks_of(live, agent_id);
    return current && !current->empty();
  });
  if (held) return std::nullopt;
  const auto path = shared.paths.agent_transcript(agent_id);
  if (!path) return std::nullopt;
  return transcript::read_cached(*path);
}

// Finds the blocks that belong before what the holder reports. A started holder with an empty
// greeting gets a copy of the current transcript; one that brings its own transcript gets none.
// Any other attach keeps the earlier front: with 12 blocks kept, a greeting of 3 later makes a
// transcript of 15.
std::shared_ptr<const Blocks> holder_front(bool started, bool greeting_empty, const SharedBlocks& current,
                                           std::shared_ptr<const Blocks> kept) {
  if (!started) return kept;
  if (!greeting_empty || !current || current->empty()) return nullptr;
  return std::make_shared<const Blocks>(*current);
}

Result<SaveAfterLocks> attach_holder(state::RuntimeState& shared, registry::Registry& reg, Supervisor& sup,
                                     std::string_view agent_id, std::optional<std::uint64_t> stamp,
                                     std::optional<transcript::Cached> cached) {
  if (auto rec = reg.agent(agent_id); !rec) return fail(rec.error());
  const AgentSlot* known = sup.find(agent_id);
  const holder::Handle* handle = known && known->handle ? holder::handle_of(*known->handle) : nullptr;
  if (handle == nullptr) return fail(error::Error::unknown_agent());

  // Nothing has been changed up to here, so a failed connection leaves the record, slot and tables
  // as they were.
  auto greeted = handle->connect_hello();
  if (!greeted) return fail(greeting_error(greeted.error()));
  holder::msg::Hello hello = std::move(greeted->first);
  holder::PipeEnd conn = std::move(greeted->second);
  const std::string id(agent_id);

  if (auto rec = reg.agent_mut(id); rec) {
    (*rec)->grok_session_id = hello.session_id;
    (*rec)->grok_pid = hello.pid;
    (*rec)->status = status_of_hello(hello.status);
  }

  AgentSlot& slot = sup.slot(id);
  slot.attached_at = registry::now_ms();
  slot.session_id = hello.session_id;
  if (!hello.commands.empty())
    shared.send_event("agent.commands", Json{{"agent_id", id}, {"commands", hello.commands}});
  slot.commands = hello.commands;

  if (!hello.config.is_null()) {
    shared.catalog_stamps.with([&](CatalogStamps& stamps) {
      // A stamp from the caller replaces the stored one. Without it an existing stamp stays, and
      // only an agent that has none draws a new number.
      if (stamp) {
        stamps.insert_or_assign(id, *stamp);
      } else if (!stamps.contains(id)) {
        stamps.insert_or_assign(id, shared.stamp_counter.fetch_add(1));
      }
    });
    shared.config_states.with([&](ConfigStates& states) { states.insert_or_assign(id, hello.config); });
    shared.send_event("agent.config", Json{{"agent_id", id}, {"catalog_changed", true}});
  }

  slot.embedded_context = hello.prompt_caps.embedded_context;
  slot.steering = hello.steering;
  if (auto rec = reg.agent_mut(id); rec) (*rec)->can_reload = hello.can_load;

  Blocks greeting = greeting_transcript(hello);
  const std::filesystem::path cache = shared.paths.agent_transcript(id).value_or(std::filesystem::path());
  bool resync = false;
  std::shared_ptr<const Blocks> to_save;
  std::shared_ptr<const Blocks> front;
  {
    auto live = shared.live_transcripts.lock();
    SharedBlocks current;
    if (const auto it = live->find(id); it != live->end()) current = it->second;
    // Cached blocks are used only when nothing is live and they come from the same backend
    // session; those of another session would show a different conversation.
    if ((!current || current->empty()) && !cache.empty() && cached &&
        cached->session_id == hello.session_id) {
      current = std::make_shared<Blocks>(std::move(cached->blocks));
      live->insert_or_assign(id, current);
    }
    // Taken after the cache may have filled current and before the greeting replaces the live
    // entry, so the front can include cached blocks.
    front = holder_front(stamp.has_value(), greeting.empty(), current, slot.holder_front);
    if (!greeting.empty()) {
      if (front) greeting.insert(greeting.begin(), front->begin(), front->end());
      if (current) transcript::merge_cached_attachments(greeting, *current);
      // Stores a new list instead of changing the old one, so anyone still holding the old pointer
      // keeps a steady view.
      live->insert_or_assign(id, std::make_shared<Blocks>(std::move(greeting)));
      resync = true;
    } else if (!current || current->empty()) {
      live->insert_or_assign(id, std::make_shared<Blocks>());
      resync = true;
    }
    // Taken under the same lock, so the save matches the transcript settled on here.
    to_save = blocks_of(*live, id);
  }
  SaveAfterLocks save;
  if (!cache.empty()) save = SaveAfterLocks(cache, hello.session_id, std::move(to_save));
  // Kept for the next attach, which passes it to holder_front again.
  slot.holder_front = front;
  if (resync) shared.send_event("agent.resync", Json{{"agent_id", id}});

  sup.queue_of(id);
  auto [tx, rx] = sync::Channel<std::string>::unbounded();
  // Replacing the sender drops an earlier attach's, whose loop then ends.
  slot.sender = std::move(tx);

  if (auto rec = reg.agent(id); rec) {
    const registry::AgentRec& r = **rec;
    // An agentflow node is auto-allowed unless forced off. The agent's own auto_allow turns it on
    // even then.
    const bool on = r.auto_allow || (r.flow.has_value() && !r.force_off);
    (void)send_to_holder(sup, id, holder::msg::AutoAllow{on});
    if (auto wt = reg.worktree(r.worktree_id); wt) {
      (void)send_to_holder(sup, id, holder::msg::SetCwd{(*wt)->path.string()});
    }
  }

  for (const auto& need : hello.needs) {
    shared.send_event("agent.need", Json{{"agent_id", id},
                                         {"request_id", acp::request_id_key(need.id)},
                                         {"method", need.method},
                                         {"params", need.params}});
  }

  // Started once the tables hold the greeting's state, so the loop builds on it. The connection,
  // the front and the receiver move into the loop and are not used here again.
  start_read_loop(ReadLoopArgs{.tables = loop_tables(shared),
                               .agent_id = id,
                               .conn = std::move(conn),
                               .cache = cache,
                               .session_id = hello.session_id,
                               .greeted = hello.seq,
                               .front = std::move(front),
                               .channel = std::move(rx)});

  // Copied out so the lock is not held while choices are sent. Without a stored config the options
  // are null.
  const Json options = shared.config_states.with([&](const ConfigStates& states) {
    const auto it = states.find(id);
    if (it == states.end() || !it->second.is_object()) return Json();
    return it->second.value("options", Json());
  });
  // The exchange empties the parked list first, so a choice is handled once. One that already
  // matches the session, or an "auto" mode it does not offer, is dropped and not parked again.
  for (auto& [option, value] : std::exchange(sup.slot(id).parked, {})) {
    if (config::option_current(options, option) == std::optional<Json>(value)) continue;
    if (unoffered_auto_mode(options, option, value)) continue;
    (void)send_to_holder(sup, id, holder::msg::SetConfig{next_option_change_id(), option, value});
  }
  return save;
}

}  // namespace talvo::agent
