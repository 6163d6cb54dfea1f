/*
 * Builds the text an agent receives for a flow node from facts about the run, the node and the
 * triggering event. The first prompt and the later-round prompt share one body and differ only in
 * whether a round number is passed. Reminders and wake-ups have the same two-part shape, but also
 * return their short line so that the caller can publish it with the node event. Small helpers
 * choose the fallback wording, so a missing fact still gives a readable sentence.
 */
#include "flow/nodes/prompts.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agents/transcript/transcript_user.h"
#include "base/common/text.h"

namespace talvo::flow {
namespace prompts_impl {

// The run's own target label wins over the node's target; `root` stands in when neither is set.
std::string work_label(const PromptFacts& f) {
  if (f.target) return f.target->second;
  if (f.node.target) return *f.node.target;
  return "root";
}

// Uses the most specific origin the event carries: the node, then the provider, and the source
// kind as the last resort.
std::string origin_of(const bus::BusEvent& e) {
  if (e.subject.node_id) return fmt::format("from node {}", *e.subject.node_id);
  if (e.source.provider) return fmt::format("from {}", *e.source.provider);
  return fmt::format("from {}", e.source.kind);
}

// A summary that is empty after trimming counts as missing, so the event data is summarized
// instead. `(none)` covers the case where that result is empty too.
std::string summary_of(const bus::BusEvent& e) {
  std::string out = text::trim(e.summary).empty() ? bus::BusEvent::summarize_data(e.data)
                                                  : bus::BusEvent::summarize(e.summary);
  return out.empty() ? std::string("(none)") : out;
}

// Outcomes `pass` and `fail` read as `(allowed values: pass / fail)`. `$VESK_BIN` stays literal in
// the text.
std::string report_phrase(const NodeDef& node) {
  return fmt::format("report the outcome with `$VESK_BIN emit <outcome>` (allowed values: {})",
                     fmt::join(node.outcomes, " / "));
}

std::string with_note(std::string_view note, std::string_view tail) {
  return fmt::format("{}\n\n{}", transcript::hint(note), tail);
}

}  // namespace prompts_impl

std::string minimal_pointer_body(const PromptFacts& f, std::optional<std::uint32_t> round) {
  using namespace prompts_impl;
  const bus::BusEvent& e = f.trigger;
  std::string out = fmt::format(
      "[Vesk agentflow] You are node \"{}\" of agentflow \"{}\" (run {}{}).\n"
      "- Workdir: current directory ({}).\n"
      "- Triggered by event: {}\n"
      "  - topic: {} ({})\n"
      "  - summary: {}\n",
      f.node.label(), f.flow_name, f.run_id, round ? fmt::format(", round {}", *round) : std::string(),
      work_label(f), e.id, e.topic, origin_of(e), summary_of(e));
  // The task context is preferred because it has title and stage; a bare target gives only the
  // task id, and with neither the line is left out.
  if (f.task) {
    out += fmt::format("  - task: {} ({}, stage: {})\n", f.task->id, f.task->title, f.task->stage);
  } else if (f.target) {
    out += fmt::format("  - task: {}\n", f.target->first);
  }
  // Positional arguments let one event id fill several places. An event without a node id leaves
  // the literal `<node>` in the command.
  out += fmt::format(
      "- Inspect full details / upstream output (never guess):\n"
      "  - MCP `flow`: action=\"event\" (event_id=\"{0}\") / action=\"node_output\" / action=\"run\"\n"
      "  - CLI fallback: `\"$VESK_BIN\" event show {0}` / `\"$VESK_BIN\" run output {1}` / `\"$VESK_BIN\" "
      "run`\n"
      "- When finished: end your reply normally to emit `completed` (or emit an outcome first).\n",
      e.id, e.subject.node_id ? std::string_view(*e.subject.node_id) : std::string_view("<node>"));
  if (!f.node.outcomes.empty()) {
    out += fmt::format("- Allowed outcomes (MUST emit one before ending): {}\n",
                       fmt::join(f.node.outcomes, " / "));
  }
  out +=
      "- Topology boundary: do NOT spawn agents, create worktrees, or mount repos; emit `replan_needed` if "
      "topology changes are required.";
  return out;
}

std::string contract_prompt(const PromptFacts& facts) {
  return prompts_impl::with_note(minimal_pointer_body(facts, std::nullopt), facts.node.prompt);
}

std::string followup_prompt(const PromptFacts& facts, std::uint32_t round) {
  return prompts_impl::with_note(minimal_pointer_body(facts, round), facts.node.prompt);
}

// The list decides the text: `must_report` is read only while something runs. With an empty list
// the text always asks for an outcome, so call it that way only for a node that owes one.
Reminder nudge_prompt(const NodeDef& node, bool must_report, std::span<const std::string> running) {
  using namespace prompts_impl;
  std::string note;
  std::string short_text;
  if (!running.empty()) {
    const std::string names = fmt::format("{}", fmt::join(running, "; "));
    const std::string closing =
        must_report ? fmt::format("When the work is done, {}.", report_phrase(node))
                    : std::string("The node completes once you end a reply with no background tasks left.");
    note = fmt::format(
        "[Vesk agentflow] Your reply ended while background tasks you started are still running: {}. This "
        "node stays open while they run, and you'll be woken when they finish, so if you're waiting on them, "
        "just end your reply. If you no longer need them, stop them. {}",
        names, closing);
    short_text = fmt::format("Still running in the background: {}.", names);
  } else {
    note = fmt::format(
        "[Vesk agentflow] Your reply ended, but this node hasn't reported an outcome, and the downstream "
        "edges branch on it. If the work is done, {} now, then end your reply. If it isn't done, carry on "
        "and report when it is.",
        report_phrase(node));
    short_text = "No outcome reported yet.";
  }
  return {with_note(note, short_text), short_text};
}

Reminder wake_prompt(const NodeDef& node, std::span<const std::string> finished) {
  using namespace prompts_impl;
  const std::string names = fmt::format("{}", fmt::join(finished, "; "));
  const std::string note = fmt::format(
      "[Vesk agentflow] Background work this node started has finished: {}. You did not continue by "
      "yourself, so this is your wake-up: carry on from its results. If the node's work is done, {} now, "
      "then end your reply.",
      names, report_phrase(node));
  std::string short_text = fmt::format("Background finished: {}.", names);
  // Braced initializers are evaluated left to right, so `with_note` reads `short_text` before it
  // is moved from. Keep the prompt first.
  return {with_note(note, short_text), std::move(short_text)};
}

}  // namespace talvo::flow
