// Read-only views of a run for clients and node agents: one node's output in one round of the root
// chain (reply text, emitted events, checkpoint and its diff stat), one node's transcript in any
// chain (live or saved, with its earlier rounds), and the run's ledger as seen from a chain.
//
// Each reads the engine's published view and never waits for the engine lock (a node's agent or a
// git hook may read while an operation holds it); the registry, supervisor and live-transcript
// locks are taken on their own, after the run is read. Nothing here writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/common/error.h"
#include "base/json/json.h"
#include "core/agents/transcript.h"
#include "core/state/runtime_state.h"

namespace talvo::flow {

// The reply texts of a node's rounds in its blocks: each user block starts a round, the last
// non-blank assistant text of a round is its text; an assistant text before the first user block
// forms a round of its own.
std::vector<std::string> round_texts(const std::vector<transcript::Block>& blocks);

// {"checkpoint", "diff_stat", "node_id", "outputs", "round", "run_id", "status", "text"} of the
// node's root-chain execution; without a round, its latest.
Result<Json> node_output(state::RuntimeState& shared, std::string_view run_id, std::string_view node_id,
                         std::optional<std::uint64_t> round);

// {"agent_id", "blocks", "live"}: the node's earlier rounds then its live or saved transcript, the
// last `limit` blocks with tool details cut to `detail_max`.
Result<Json> node_transcript(state::RuntimeState& shared, std::string_view run_id, std::string_view node_id,
                             std::optional<std::string> scope, std::optional<std::uint64_t> limit,
                             std::optional<std::uint64_t> detail_max);

// The ledger of the run (by id, else the newest one, a running one first, that used the folder)
// from the chain working in the folder (else the root chain) up to the root.
Result<Json> run_context(state::RuntimeState& shared, std::optional<std::string> run_id,
                         std::optional<std::filesystem::path> folder);

}  // namespace talvo::flow
