#include "agents/supervisor/to_holder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "agents/transcript/transcript_cache.h"
#include "agents/transcript/transcript_need.h"
#include "base/common/log.h"
#include "base/sync/pool.h"
#include "store/registry/registry_records.h"

namespace talvo::agent {
namespace {

constexpr auto kContextUsageWait = std::chrono::seconds(1);

// Context-usage request numbers: process-wide, the first is 1.
std::atomic<std::uint64_t> g_usage_requests{1};

void forget_waiter(state::RuntimeState& shared, std::uint64_t id) {
  shared.reply_waiters.with([&](ReplyWaiters& w) { w.erase(id); });
}

}  // namespace

Result<void> send_to_holder(Supervisor& sup, std::string_view agent_id, const holder::HoldMsg& message) {
  const AgentSlot* slot = sup.find(agent_id);
  if (slot == nullptr || !slot->sender) return fail(error::Error::unknown_agent());
  if (slot->sender->is_closed()) return fail(error::Error::holder("disconnected"));
  // The channel is unbounded, so this never waits; it fails only when the loop ended just now.
  if (!slot->sender->send(holder::encode(message))) return fail(error::Error::holder("disconnected"));
  return {};
}

std::uint64_t next_option_change_id() {
  // Seeded with the clock so that ids stay apart from those of an earlier run of the runtime,
  // whose answers may still be on their way from a holder that outlived it.
  static std::atomic<std::uint64_t> counter{registry::now_ms()};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

std::optional<Json> context_usage(state::RuntimeState& shared, std::string_view agent_id) {
  const std::uint64_t id = g_usage_requests.fetch_add(1, std::memory_order_relaxed);
  auto [tx, rx] = sync::Channel<Json>::bounded(1);
  Result<void> sent;
  {
    auto sup = shared.supervisor.lock();
    shared.reply_waiters.with([&](ReplyWaiters& w) { w.insert_or_assign(id, std::move(tx)); });
    sent = send_to_holder(*sup, agent_id, holder::msg::ContextUsage{id});
  }
  if (!sent) {
    forget_waiter(shared, id);
    return std::nullopt;
  }
  auto got = rx.recv_for(kContextUsageWait);
  if (got) return std::move(*got);
  forget_waiter(shared, id);
  return std::nullopt;
}

void save_transcript_later(std::filesystem::path path, std::string session_id,
                           std::shared_ptr<const Blocks> blocks) {
  SaveAfterLocks(std::move(path), std::move(session_id), std::move(blocks));
}

SaveAfterLocks::SaveAfterLocks(std::filesystem::path path, std::string session_id,
                               std::shared_ptr<const Blocks> blocks)
    : session_id_(std::move(session_id)), blocks_(std::move(blocks)) {
  if (blocks_ && !session_id_.empty() && !blocks_->empty()) place_ = transcript::reserve_cached(path);
}

SaveAfterLocks& SaveAfterLocks::operator=(SaveAfterLocks&& other) noexcept {
  if (this != &other) {
    start();
    place_ = std::move(other.place_);
    session_id_ = std::move(other.session_id_);
    blocks_ = std::move(other.blocks_);
  }
  return *this;
}

SaveAfterLocks::~SaveAfterLocks() {
  try {
    start();
  } catch (const std::exception& e) {
    log::write_stderr(fmt::format("transcript cache not saved: {}\n", e.what()));
  }
}

void SaveAfterLocks::start() {
  if (place_.empty()) return;
  // Serialised on this thread and let go at once: the list is the live transcript's, and a writer
  // that finds it still held copies the whole of it. Only the file work waits for a worker.
  auto save = std::make_shared<transcript::PreparedSave>(
      transcript::prepare_cached(std::exchange(place_, {}), session_id_, *blocks_));
  blocks_.reset();
  if (save->empty()) return;
  auto submitted =
      pool::shared().submit([save = std::move(save)] { transcript::write_cached(std::move(*save)); });
  // Without a worker nothing would ever write it; the next save point writes the list again.
  if (!submitted) log::write_stderr(fmt::format("transcript cache not saved: {}\n", submitted.error().fmt()));
}

std::shared_ptr<const Blocks> cancel_live_needs(state::RuntimeState& shared, std::string_view agent_id) {
  return shared.live_transcripts.with([&](LiveTranscripts& live) -> std::shared_ptr<const Blocks> {
    const auto it = live.find(agent_id);
    if (it == live.end() || !it->second || std::ranges::none_of(*it->second, transcript::is_pending_need))
      return nullptr;
    (void)transcript::cancel_pending_needs(*blocks_for_write(live, agent_id, false));
    return blocks_of(live, agent_id);
  });
}

void save_cancelled_needs(state::RuntimeState& shared, std::string_view agent_id,
                          const std::optional<std::string>& session, std::shared_ptr<const Blocks> blocks) {
  if (!blocks) return;
  if (session) {
    if (auto path = shared.paths.agent_transcript(agent_id))
      save_transcript_later(*path, *session, std::move(blocks));
  }
  shared.send_event("agent.resync", Json{{"agent_id", std::string(agent_id)}});
}

}  // namespace talvo::agent
