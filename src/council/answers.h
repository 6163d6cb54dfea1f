// How a council member's work ends and how a run completes: the council's share of the event
// reactor (turn ends, failures and tool-call progress of member agents), the judging of an idle
// member's answer against the run's schema with one reminder, the one-time end of a member, its
// settling (agent removed, transcript and reply kept, diff taken) and the run's completion with
// the caller's report.
//
// The council engine's lock is held only for short sections and never together with the registry
// or supervisor locks; whatever waits (git, the supervisor, delivering the report) runs outside it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/json.h"
#include "core/agents/transcript.h"
#include "core/councils/council_engine.h"
#include "core/state/runtime_state.h"
#include "wire/protocol.h"

namespace talvo::council {

// The texts a member's end carries.
inline constexpr std::string_view kTurnDidNotFinish = "The turn didn't finish.";
inline constexpr std::string_view kNoValidJson = "No valid JSON after one reminder.";

// One frame of the event channel: acts only on agent events of live member agents, and hands the
// work of a turn end or failure to a thread of its own. Never waits.
void ingest(state::RuntimeState& shared, const protocol::Frame& frame);

// A member's turn ended normally: judges its answer once its agent has nothing more queued.
void on_idle(state::RuntimeState& shared, const std::string& run_id, std::uint64_t index,
             const std::string& agent_id);

// Ends a live member with `state` (and `error`) under the caller's engine lock; true when this
// call ended it. The member leaves `members_by_agent` and the run is saved (the end holds whatever
// the save does: `Engine::save_kept`).
bool claim(Engine& engine, std::string_view run_id, std::uint64_t index, MemberState state,
           std::optional<std::string> error);
// `claim` under the engine lock; when it ended the member, announces the run and settles it.
void finish(state::RuntimeState& shared, const std::string& run_id, std::uint64_t index, MemberState state,
            std::optional<std::string> error);
// Once per ended member: removes its agent (keeping its transcript file and last reply), takes
// the diff of its trees, marks it settled, completes the run when it was the last, announces the
// run and delivers the caller's report.
void settle_member(state::RuntimeState& shared, const std::string& run_id, std::uint64_t index);
// With every member settled and the run still running: its final status and end time, and the
// caller's report when the run has a caller agent. The caller holds the engine lock.
std::optional<std::pair<std::string, std::string>> complete(Engine& engine, std::string_view run_id);
// Sends "council.run" with the run's view; nothing for an unknown run.
void emit_run(state::RuntimeState& shared, std::string_view run_id);

struct NodeResult {
  std::string text;  // the formatted result
  RunStatus status = RunStatus::running;
  std::optional<std::string> reason;
};
// The result of an ended run; none while it runs. Its text holds every member's reply, so it is
// built from a copy of the run taken under the engine's lock, not under the lock.
std::optional<NodeResult> node_result(const RunState& run);

// The JSON in a reply: the whole trimmed text, else the last fenced piece that parses (a leading
// "json" of any case dropped).
std::optional<Json> extract_json(std::string_view reply);
// The text of the last assistant block; empty when there is none.
std::string last_reply(std::span<const transcript::Block> blocks);

// Runs `fn` with the runtime state on a thread of its own, unless the runtime is gone by then.
void spawn_council_task(state::RuntimeState& shared, std::string_view name,
                        std::move_only_function<void(state::RuntimeState&)> fn);

}  // namespace talvo::council
