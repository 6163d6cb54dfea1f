/*
 * Pins the exact text of the prompts an agent node receives: the contract for its first round, the
 * follow-up for later rounds, and the reminders sent when a reply ends too early or background
 * work is over. The expected text is put together from fixed pieces plus the parts that vary by
 * row, so a change of wording shows up as a failed comparison. A contract or follow-up ends with
 * the node's own prompt, a reminder with its short text.
 */
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "flow/nodes/prompts.h"

namespace talvo::flow {
namespace {

// Opens the `<vesk>` block that sets workbench notes apart from what the user typed. Contract and
// reminder prompts share it; each must close the tag itself.
constexpr std::string_view kHead = "<vesk>\nWorkbench note, not typed by the user.\n";
// The id "ev1" is written out here, so this piece fits only prompts built from the event that
// `trigger` returns.
constexpr std::string_view kPointer =
    "- Inspect full details / upstream output (never guess):\n"
    "  - MCP `flow`: action=\"event\" (event_id=\"ev1\") / action=\"node_output\" / action=\"run\"\n";
constexpr std::string_view kFinish =
    "- When finished: end your reply normally to emit `completed` (or emit an outcome first).\n";
// Closes the block opened by `kHead`; the blank line after the tag separates it from the node's
// prompt.
constexpr std::string_view kBoundary =
    "- Topology boundary: do NOT spawn agents, create worktrees, or mount repos; emit `replan_needed` if "
    "topology changes are required.\n</vesk>\n\n";

// The prompt ends in a newline and is expected to be appended exactly as it stands.
NodeDef review_node() {
  NodeDef n;
  n.id = "review";
  n.name = "Review";
  n.prompt = "Review the change.\n";
  n.outcomes = {"ok", "redo"};
  return n;
}

// Only the parts shared by all rows are set here; the loop fills in the node, provider, summary
// and data, which decide the "from" and "summary" lines.
bus::BusEvent trigger() {
  bus::BusEvent e;
  e.id = "ev1";
  e.topic = "node.completed";
  e.source = bus::EventSource::flow();
  return e;
}

TEST(NodePrompts, ContractAndFollowUpPromptsAreExact) {
  // `target` pairs a task id with the name of a target, while `node_target` is what the node
  // itself declares. A set `round` selects the follow-up prompt instead of the contract.
  struct Case {
    std::string what;
    std::string node_name;
    std::optional<std::string> node_target;
    std::optional<std::string> from_node;
    std::optional<std::string> provider;
    std::string summary;
    Json data;
    std::optional<std::pair<std::string, std::string>> target;
    std::optional<TaskContext> task;
    std::vector<std::string> outcomes;
    std::optional<std::uint32_t> round;
    std::string want_header;
    std::string want_cli;
    std::string want_outcomes;
  };
  // Several sources compete for one line. The event's node beats its provider, so row two says
  // "from node impl" although "github" is set, and with neither it says "from flow". The target in
  // the facts beats the node's, so row three shows "web" and not "api". A summary is trimmed and
  // cut to its first line, "  Done:\n\nall of it" to "Done:", and a blank one gives way to the
  // data's "text".
  const Case cases[] = {
      {"a blank name shows the id, an empty trigger shows (none)",
       "   ",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "",
       nullptr,
       std::nullopt,
       std::nullopt,
       {},
       std::nullopt,
       "[Vesk agentflow] You are node \"review\" of agentflow \"Ship\" (run r1).\n"
       "- Workdir: current directory (root).\n- Triggered by event: ev1\n  - topic: node.completed (from "
       "flow)\n"
       "  - summary: (none)\n",
       "  - CLI fallback: `\"$VESK_BIN\" event show ev1` / `\"$VESK_BIN\" run output <node>` / "
       "`\"$VESK_BIN\" run`\n",
       ""},
      {"a node's event points at its output; outcomes are listed; round 3",
       "Review",
       "api",
       "impl",
       "github",
       "  Done:\n\nall of it",
       nullptr,
       std::nullopt,
       std::nullopt,
       {"ok", "redo"},
       3,
       "[Vesk agentflow] You are node \"Review\" of agentflow \"Ship\" (run r1, round 3).\n"
       "- Workdir: current directory (api).\n- Triggered by event: ev1\n  - topic: node.completed (from node "
       "impl)\n"
       "  - summary: Done:\n",
       "  - CLI fallback: `\"$VESK_BIN\" event show ev1` / `\"$VESK_BIN\" run output impl` / `\"$VESK_BIN\" "
       "run`\n",
       "- Allowed outcomes (MUST emit one before ending): ok / redo\n"},
      {"the task context wins over the target's task; the data gives the summary",
       "Review",
       "api",
       std::nullopt,
       "github",
       " ",
       Json{{"text", "from data"}},
       std::pair<std::string, std::string>{"t1", "web"},
       TaskContext{"t1", "Fix login", "in_progress"},
       {},
       std::nullopt,
       "[Vesk agentflow] You are node \"Review\" of agentflow \"Ship\" (run r1).\n"
       "- Workdir: current directory (web).\n- Triggered by event: ev1\n  - topic: node.completed (from "
       "github)\n"
       "  - summary: from data\n  - task: t1 (Fix login, stage: in_progress)\n",
       "  - CLI fallback: `\"$VESK_BIN\" event show ev1` / `\"$VESK_BIN\" run output <node>` / "
       "`\"$VESK_BIN\" run`\n",
       ""},
      {"without a task context the target's task id shows",
       "Review",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "x",
       nullptr,
       std::pair<std::string, std::string>{"t9", "root"},
       std::nullopt,
       {},
       std::nullopt,
       "[Vesk agentflow] You are node \"Review\" of agentflow \"Ship\" (run r1).\n"
       "- Workdir: current directory (root).\n- Triggered by event: ev1\n  - topic: node.completed (from "
       "flow)\n"
       "  - summary: x\n  - task: t9\n",
       "  - CLI fallback: `\"$VESK_BIN\" event show ev1` / `\"$VESK_BIN\" run output <node>` / "
       "`\"$VESK_BIN\" run`\n",
       ""},
  };
  for (const auto& c : cases) {
    NodeDef n = review_node();
    n.name = c.node_name;
    n.target = c.node_target;
    n.outcomes = c.outcomes;
    bus::BusEvent e = trigger();
    e.subject.node_id = c.from_node;
    e.source.provider = c.provider;
    e.summary = c.summary;
    e.data = c.data;
    const PromptFacts facts{"Ship", "r1", n, e, c.target, c.task};
    // The order of the pieces is part of what is checked: the outcomes line, empty when the node
    // declares none, stands between the finish line and the boundary.
    const std::string want = std::string(kHead) + c.want_header + std::string(kPointer) + c.want_cli +
                             std::string(kFinish) + c.want_outcomes + std::string(kBoundary) + n.prompt;
    // Both functions are held to one layout; in the follow-up the round shows only in the header,
    // as "(run r1, round 3)".
    EXPECT_EQ(c.round ? followup_prompt(facts, *c.round) : contract_prompt(facts), want) << c.what;
  }
}

TEST(NodePrompts, RemindersCarryTheNoteAndTheShortText) {
  // The two nodes differ only in their outcomes, so any difference between their reminders comes
  // from the outcomes or the flag passed along.
  const NodeDef outcomes = review_node();
  NodeDef plain = review_node();
  plain.outcomes.clear();
  // Items are joined with "; ", so these two read "npm test; term-1" in the note as well as in the
  // short text.
  const std::vector<std::string> two{"npm test", "term-1"};
  const std::vector<std::string> none;
  const std::string report_ok =
      "report the outcome with `$VESK_BIN emit <outcome>` (allowed values: ok / redo)";
  struct Case {
    std::string what;
    Reminder got;
    std::string note;
    std::string short_text;
  };
  // Running items decide the wording first: with some left, the note explains that the node stays
  // open, and the flag only changes its last sentence. With none left the note asks for the
  // missing outcome. The function trusts the flag over the node, so `plain` with the flag set
  // lists no allowed values.
  const Case cases[] = {
      {"running items, must report", nudge_prompt(outcomes, true, two),
       "[Vesk agentflow] Your reply ended while background tasks you started are still running: npm test; "
       "term-1. "
       "This node stays open while they run, and you'll be woken when they finish, so if you're waiting on "
       "them, "
       "just end your reply. If you no longer need them, stop them. When the work is done, " +
           report_ok + ".",
       "Still running in the background: npm test; term-1."},
      {"running items, no report owed", nudge_prompt(plain, false, two),
       "[Vesk agentflow] Your reply ended while background tasks you started are still running: npm test; "
       "term-1. "
       "This node stays open while they run, and you'll be woken when they finish, so if you're waiting on "
       "them, "
       "just end your reply. If you no longer need them, stop them. The node completes once you end a reply "
       "with "
       "no background tasks left.",
       "Still running in the background: npm test; term-1."},
      {"idle without an outcome; no outcomes declared shows an empty list", nudge_prompt(plain, true, none),
       "[Vesk agentflow] Your reply ended, but this node hasn't reported an outcome, and the downstream "
       "edges "
       "branch on it. If the work is done, report the outcome with `$VESK_BIN emit <outcome>` (allowed "
       "values: ) "
       "now, then end your reply. If it isn't done, carry on and report when it is.",
       "No outcome reported yet."},
      {"wake-up", wake_prompt(outcomes, two),
       "[Vesk agentflow] Background work this node started has finished: npm test; term-1. You did not "
       "continue "
       "by yourself, so this is your wake-up: carry on from its results. If the node's work is done, " +
           report_ok + " now, then end your reply.",
       "Background finished: npm test; term-1."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.short_text, c.short_text) << c.what;
    // The short text appears twice: alone, and as the visible end of the full prompt after the
    // closed block.
    EXPECT_EQ(c.got.prompt, std::string(kHead) + c.note + "\n</vesk>\n\n" + c.short_text) << c.what;
  }
}

}  // namespace
}  // namespace talvo::flow
