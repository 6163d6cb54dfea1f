// What a receiving agent is told besides the prompt itself: who sends it (the sender prefix), how
// to read the sender's conversation, how to keep its task card, where to work after its chat
// moved into a task worktree, the reminder to fill in a task's brief and title, and the note
// blocks a prompt from a request gets around its text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/state/runtime_state.h"
#include "store/registry/registry.h"

namespace talvo::runtime {

// The first 8 characters (not bytes) of an id; the whole id when it is shorter.
std::string short_id(std::string_view id);

// "[from agent_id={}]" for an unknown sender, else "[from {label} · {place} · agent_id={}]".
// Takes the registry lock; call it without holding it.
std::string source_prefix(state::RuntimeState& shared, std::string_view sender_id);

// Tells the receiver how to read the sending agent's conversation.
std::string handoff_note(std::string_view sender_id);

struct HubFacts {
  std::filesystem::path root;
  std::vector<std::string> aliases;  // the mounts' aliases in the hub's order
};

std::string format_task_lead_note(std::string_view short_task_id, std::string_view title,
                                  std::string_view stage, bool draft_title, bool show_first,
                                  const std::optional<std::filesystem::path>& sandbox,
                                  const std::optional<HubFacts>& hub);
std::string format_promoted_cwd_note(const std::filesystem::path& former,
                                     const std::filesystem::path& worktree, std::string_view branch);
// Empty when neither flag is set.
std::string format_task_enrich_footnote(std::string_view short_task_id, bool brief_empty, bool title_draft);

// What the notes of a prompt from a request start from.
struct NoteInput {
  std::string effective_text;  // the prompt text with its sender prefix
  std::optional<std::string> from_agent;
  std::optional<std::string> from;
  bool waiter = false;  // the sender registered to hear how the turn ends
  registry::AgentRec agent;
  registry::WorktreeRec worktree;
};

struct NotedPrompt {
  std::string text;
  bool promoted_note = false;  // the promoted-chat note went in: its entry is used up once delivered
};

// The leading note (first prompt only), the text, then one trailing note block. Takes its locks
// one lookup at a time; call it without holding any. May take the agent's task-hub note mark.
NotedPrompt add_prompt_notes(state::RuntimeState& shared, const NoteInput& in);

// The promoted-chat entry of an agent (the folder it left, its new worktree folder, the branch).
std::optional<PromotedLead> promoted_lead(state::RuntimeState& shared, std::string_view agent_id);
void forget_promoted_lead(state::RuntimeState& shared, std::string_view agent_id);

}  // namespace talvo::runtime
