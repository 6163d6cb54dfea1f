#include "runtime/agent/agent_views.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agents/transcript/transcript_cache.h"
#include "base/common/log.h"
#include "runtime/runtime.h"

namespace talvo::runtime {

namespace {

constexpr std::uint64_t kDefaultLimit = 100;

using agent::Blocks;

// What the locks are held for: the agent's commands, a reference to its live transcript (empty
// when it has none) and the sequence number read with it.
struct Taken {
  Json commands = Json::array();
  std::shared_ptr<const Blocks> blocks;
  std::uint64_t seq = 0;
};

Taken take_live(state::RuntimeState& shared, const std::string& agent_id, bool with_commands) {
  Taken out;
  auto [sup, live] = sync::lock_in_order(shared.supervisor, shared.live_transcripts);
  if (with_commands) {
    if (const auto* slot = sup->find(agent_id); slot && slot->commands) {
      for (const Json& c : *slot->commands) out.commands.push_back(c);
    }
  }
  out.blocks = agent::blocks_of(*live, agent_id);
  out.seq = transcript::seq_now();
  return out;
}

// The cached blocks of the agent's current backend session, read with no lock held; nothing for
// an unknown agent, an agent without a session, or a missing, foreign or unreadable file.
std::optional<Blocks> read_cache(state::RuntimeState& shared, const std::string& agent_id) {
  std::optional<std::string> session;
  {
    auto reg = shared.registry.lock();
    if (auto rec = reg->agent(agent_id)) session = (*rec)->grok_session_id;
  }
  if (!session || session->empty()) return std::nullopt;
  const auto path = shared.paths.agent_transcript(agent_id);
  if (!path) return std::nullopt;
  try {
    return transcript::load_cached(*path, *session);
  } catch (const std::exception& e) {
    // A failed read counts as nothing read: the agent then pages as empty, as without a file.
    log::write_stderr(
        fmt::format("runtime: reading the transcript cache of {} failed: {}\n", agent_id, e.what()));
    return std::nullopt;
  }
}

// Puts the loaded blocks in place as the agent's live transcript unless blocks arrived
// meanwhile (those win), and takes the list and sequence number again.
void adopt(state::RuntimeState& shared, const std::string& agent_id, Blocks loaded, Taken& taken) {
  auto [sup, live] = sync::lock_in_order(shared.supervisor, shared.live_transcripts);
  const auto it = live->find(agent_id);
  if (it == live->end() || !it->second || it->second->empty()) {
    live->insert_or_assign(agent_id, std::make_shared<Blocks>(std::move(loaded)));
  }
  taken.blocks = agent::blocks_of(*live, agent_id);
  taken.seq = transcript::seq_now();
}

// The page ending at `end` as {blocks, start, total}; only the page's blocks are copied.
Json page_body(const Blocks& all, std::size_t end, const Params& params) {
  const std::uint64_t limit = params.opt_u64("limit").value_or(kDefaultLimit);
  const std::optional<std::uint64_t> detail = params.opt_u64("detail_max");
  const auto page = transcript::page(all, end, static_cast<std::size_t>(limit));
  const std::vector<transcript::Block> blocks =
      transcript::cut_detail(page.blocks, detail ? std::optional<std::size_t>(*detail) : std::nullopt);
  return Json{{"blocks", transcript::to_json(blocks)}, {"start", page.start}, {"total", all.size()}};
}

}  // namespace

Result<Reply> agent_transcript(Runtime& rt, const Params& params) {
  auto agent_id = params.text("agent_id");
  if (!agent_id) return fail(std::move(agent_id.error()));
  state::RuntimeState& shared = rt.shared();
  Taken taken = take_live(shared, *agent_id, true);
  if (!taken.blocks || taken.blocks->empty()) {
    if (auto loaded = read_cache(shared, *agent_id)) adopt(shared, *agent_id, std::move(*loaded), taken);
  }
  static const Blocks kNone;
  const Blocks& all = taken.blocks ? *taken.blocks : kNone;
  Json body = page_body(all, all.size(), params);
  body["commands"] = std::move(taken.commands);
  body["seq"] = taken.seq;
  body["users"] = transcript::user_anchors(all);
  return Reply(std::move(body));
}

Result<Reply> agent_history(Runtime& rt, const Params& params) {
  auto agent_id = params.text("agent_id");
  if (!agent_id) return fail(std::move(agent_id.error()));
  const Taken taken = take_live(rt.shared(), *agent_id, false);
  static const Blocks kNone;
  const Blocks& all = taken.blocks ? *taken.blocks : kNone;
  const std::uint64_t before = params.opt_u64("before").value_or(all.size());
  const std::size_t end = before < all.size() ? static_cast<std::size_t>(before) : all.size();
  return Reply(page_body(all, end, params));
}

}  // namespace talvo::runtime
