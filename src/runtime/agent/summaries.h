// What the user sees change when an agent's turn ends, fails or waits: the unread marks on the
// agent's record, the desktop notifications, and the one-line summary an agent takes from its
// session's first title (and the task title its lead agent lends it).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/state/runtime_state.h"
#include "store/registry/registry.h"

namespace talvo::runtime {

// The cleaned one-line summary a session title gives: workbench notes and a sender tag removed,
// white space folded, at most 120 characters plus "…"; none when nothing usable is left (also for
// a sender tag that never closes and for a text that still opens a workbench note).
std::optional<std::string> clean_auto_summary(std::string_view text);

// Offers `candidate` as the agent's summary: taken once (the summary locks), and lent to the
// task the agent leads while that task's title is its own to give. Saves and announces a change.
// Takes the registry lock.
void maybe_set_summary(state::RuntimeState& shared, std::string_view agent_id, std::string_view candidate);

// A failed turn: status error, activity now, an unread mark and an "error" notification unless
// the user looks at the agent; saves. Gives back the agent's waiters (taken off its record; empty
// for an unknown agent). The caller holds the registry lock and passes the registry.
std::vector<std::string> record_failed_turn(state::RuntimeState& shared, registry::Registry& reg,
                                            std::string_view agent_id,
                                            const std::optional<std::string>& focused);

// A turn ended with nothing left to send (the record was just set idle): marked unread, or read
// when the user looks at it; a "done" notification unless it is a spawned child.
void turn_end_marks(state::RuntimeState& shared, registry::AgentRec& rec,
                    const std::optional<std::string>& focused, bool spawned_child);

// The agent now waits for the user (status just set to needs from `previous`): one unread mark for
// the wait, and a "need" notification unless it is a spawned child.
void waiting_marks(state::RuntimeState& shared, registry::AgentRec& rec, protocol::AgentStatus previous,
                   const std::optional<std::string>& focused, bool spawned_child);

}  // namespace talvo::runtime
