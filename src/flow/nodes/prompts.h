// The texts the engine puts into a node agent's session: the contract prompt of a new agent, the
// follow-up prompt of a later round, the reminder when a reply ends without the node finished, and
// the wake-up once its background work is over. Each is a workbench note (hidden from the user)
// followed by an empty line and a short line the user sees. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "store/flows/flow_def.h"
#include "wire/bus_event.h"

namespace talvo::flow {

// The task a run works for, as its node agents are told: id, display title and stage name.
struct TaskContext {
  std::string id;
  std::string title;
  std::string stage;
};

// Who the prompt is for and what started its round. `target` is (task id, target label) when the
// run belongs to a task.
struct PromptFacts {
  std::string_view flow_name;
  std::string_view run_id;
  const NodeDef& node;
  const bus::BusEvent& trigger;
  const std::optional<std::pair<std::string, std::string>>& target;
  const std::optional<TaskContext>& task;
};

// The note body both prompts share: who the node is, what triggered it, where the full details
// are, its allowed outcomes and its topology boundary. Not trimmed; with ", round N" after the run
// id when a round is given.
std::string minimal_pointer_body(const PromptFacts& facts, std::optional<std::uint32_t> round);
// The first prompt of a new node agent: the body as a workbench note, then the node's prompt as
// written.
std::string contract_prompt(const PromptFacts& facts);
// The prompt of a later round to the node's existing agent.
std::string followup_prompt(const PromptFacts& facts, std::uint32_t round);

// A reminder or wake-up: what the agent receives and the short text the node event carries.
struct Reminder {
  std::string prompt;
  std::string short_text;
};
// For a reply that ended with `running` items still going, or (none running) without the outcome
// a node that must report owes.
Reminder nudge_prompt(const NodeDef& node, bool must_report, std::span<const std::string> running);
// For background work that finished after the agent ended its reply.
Reminder wake_prompt(const NodeDef& node, std::span<const std::string> finished);

}  // namespace talvo::flow
