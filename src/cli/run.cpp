/*
 * Turns the words of a command line into one call of a command function, and what that gives back
 * into printed text and an exit status. main_entry answers a plea for help by itself; otherwise
 * run opens the connection and run_on looks the first word up, in kDirect and then among the
 * command families. A table row pairs a command with its Takes, and check_words holds the words
 * against it before the command is called. `council`, `browser` and `space` get their words
 * unchecked. The finished text goes out through print, which ends in write_whole.
 */
#include "cli/run.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <initializer_list>
#include <span>

#include "base/common/text.h"
#include "cli/args.h"
#include "cli/commands.h"
#include "cli/conn.h"
#include "cli/converse.h"
#include "cli/council_ops.h"
#include "cli/events.h"
#include "cli/flow_ops.h"
#include "cli/read_json.h"
#include "cli/task_ops.h"

namespace talvo::cli {

namespace {

// One entry of the help text: its usage lines and description lines. `own_lines` puts the
// description under the usage instead of beside it.
struct HelpEntry {
  std::initializer_list<const char*> usage;
  // With `own_lines` false the first string is read without a check, so such an entry needs at
  // least one.
  std::initializer_list<const char*> desc;
  bool own_lines;
};

// Descriptions start at column 44.
constexpr std::size_t kDescColumn = 43;
// The second usage line of an entry lines up under the first one's options.
constexpr std::size_t kUsageContinuation = 13;

// Printed in this order. Nothing ties these entries to the command tables below: a command added
// here does not run, and one added there stays out of the help text, as the `ls` aliases of
// `event`, `task` and `flow` and the `space` command do.
const HelpEntry kEntries[] = {
    {{"vesk ls [agent...]"}, {"list Worktrees and Agents"}, false},
    {{"vesk projects"}, {"the Projects on the workbench (name, path)"}, false},
    {{"vesk backends"}, {"which agent CLIs are installed, and the default"}, false},
    {{"vesk read <agent> [--last N | --turns | --turn N | --grep <pattern>]"},
     {"another Agent's conversation: its last N bubbles",
      "(default 20); --turns outlines it by turn; --turn N",
      "reads one turn (no tool output); --grep finds lines,", "tagged with their turn"},
     true},
    {{"vesk send <agent> <message> [--notify]"},
     {"deliver a message into its prompt queue",
      "--notify: when it stops, its last reply lands in your queue"},
     false},
    {{"vesk emit <topic> [--text <T>] [--data <JSON>] [--summary <S>] [--key <K>]"},
     {"publish an event on the bus (--key dedups)"},
     true},
    {{"vesk event show <event_id>"}, {"inspect a single event in full JSON"}, false},
    {{"vesk event list [--run <id>] [--node <n>] [--topic <t>] [--limit <N>]"},
     {"list events (defaults --run to $VESK_RUN if set)"},
     true},
    {{"vesk wait <agent...> [--timeout N]"}, {"block until they stop working (default 300s)"}, false},
    {{"vesk spawn [--backend <b>] [--worktree <wt>] [--prompt <text>] [--notify]",
      "[--model <m>] [--effort <e>] [--mode <m>] [--skip-permissions]"},
     {"new Agent; waits for the handshake (30s)"},
     true},
    {{"vesk worktree new <label> [--branch <b>] [--project <p>]"},
     {"new git worktree (creates a 1:1 Task), prints its path"},
     true},
    {{"vesk task list [--project <p>] [--all] [--stage <s>]"},
     {"Tasks of your Project (--all: every Project)"},
     true},
    {{"vesk task show [<task>]"},
     {"one Task in full: brief, sandbox/mounts, agentflow runs, lead agent, sources, activity",
      "without an argument: the Task your own Worktree is on"},
     false},
    {{"vesk task new [<title>] [--brief <md>] [--project <p>] [--projects <p1,p2>] [--source "
      "github:issue#N]"},
     {"create a single-repo or multi-repo hub Task; --source claims an issue / PR (--notes alias)"},
     true},
    {{"vesk task edit [<task>] [--title <t>] [--brief <md>] [--stage <s>]"},
     {"edit a Task (defaults to current Worktree's Task; --notes alias)"},
     true},
    {{"vesk task log [<task>] \"<text>\" [--kind progress|decision|blocker|milestone]"},
     {"log a semantic milestone update on a Task (defaults to current Task)"},
     true},
    {{"vesk task mount <project> [--branch <b>] [--alias <a>] [--task <t>]"},
     {"mount a Project onto a Task (upgrades a single-repo Task into a multi-repo hub in place)"},
     true},
    {{"vesk task unmount <alias> [--force] [--task <t>]"}, {"unmount a repo from a multi-repo Task"}, true},
    {{"vesk task plan [--revise] [--task <t>] [--file <path>]"},
     {"submit or hot-revise a task-scoped Agentflow DAG from stdin / --file (single or multi-repo)"},
     true},
    {{"vesk task promote [--title <t>] [--branch <b>]"},
     {"promote a main-worktree chat into an isolated Task + sandbox"},
     true},
    {{"vesk task start <task> [--branch <b>] [--label <l>]"},
     {"open/reuse the sandbox worktree for a Task, prints its path"},
     true},
    {{"vesk task done <task>"}, {"mark a hand-written Task done (kept in Closed until deleted)"}, false},
    {{"vesk task cancel [<task>] [--reason <r>] [--keep-worktree] [--force]"},
     {"cancel a Task and clean up its sandbox/hub (keeps branches)"},
     true},
    {{"vesk task delete <task> [--force]"},
     {"delete a Task and clean up its sandbox/hub (keeps branches)"},
     false},
    {{"vesk run [<run>]"}, {"current agentflow run ledger"}, false},
    {{"vesk run output <node> [--round <N>] [--run <id>]"},
     {"full output, emitted events, checkpoint, and diff stat of a node"},
     true},
    {{"vesk flow list"}, {"list agentflows and their runs"}, false},
    {{"vesk flow get <id>"}, {"print an agentflow definition (JSON)"}, false},
    {{"vesk flow put <id> [--file <path>]"},
     {"replace an agentflow definition from stdin or --file (JSON)"},
     false},
    {{"vesk flow state <run_id>"}, {"inspect a run's full state"}, false},
    {{"vesk flow pause <run_id>"}, {"pause dispatch for an active run"}, false},
    {{"vesk flow resume <run_id>"}, {"resume a paused run"}, false},
    {{"vesk flow approve <run_id> <node_id> [--reject] [--note <N>]"},
     {"approve or reject a pending approval gate"},
     true},
    {{"vesk flow rerun <run_id> <node_id>"}, {"rerun a run in place from a node"}, false},
    {{"vesk flow cancel <run_id>"}, {"cancel an active run"}, false},
    {{"vesk flow revise <run_id> [--file <path>]"},
     {"hot-revise an active or paused run from stdin or --file (JSON)"},
     true},
    {{"vesk council list"}, {"councils (members from several vendors + an instruction) you can call"}, false},
    {{"vesk council get <id>"}, {"one council in full"}, false},
    {{"vesk council run <id> --prompt <text|@file|-> [--limit N] [--skip-caller-vendor]",
      "[--schema <path|json>] [--key <k>] [--worktree <wt>]"},
     {"fan a self-contained request out to its members, each in its own",
      "copy of your tree; prints run_id=<id>. Inside an agent it returns",
      "at once and ONE message lands in your queue when all are done;", "in a terminal it waits"},
     true},
    {{"vesk council status [<run_id>]"}, {"progress (without an id: your runs)"}, false},
    {{"vesk council result <run_id>"}, {"every member's final answer, JSON, changed files and tree"}, false},
    {{"vesk council read <run_id> <member>"},
     {"a member's transcript (member = its number in status)"},
     false},
    {{"vesk council cancel <run_id>"}, {"stop the members still working"}, false},
    {{"vesk council cleanup [<run_id>]"},
     {"remove finished members' hidden trees now (else 24h after the run)"},
     false},
    {{"vesk council submit --json <json|@file|->"},
     {"inside a council member: submit the JSON the caller's schema asks for"},
     true},
    {{"vesk council edit <id> --instruction <text|@file|->"}, {"replace a council's instruction"}, true},
    {{"vesk council open <run_id> <member>"},
     {"put a member's tree into the sidebar on branch vesk/council-<run>-<n>"},
     false},
    {{"vesk term ls"}, {"the terminal tabs of your own Worktree"}, false},
    {{"vesk term send <tab> <text>"}, {"type a line into a tab (refused while it is busy; --force)"}, false},
    {{"vesk term wait <tab> [--timeout N]"},
     {"block until the tab's command finishes (default 300s)"},
     false},
    {{"vesk term read <tab> [--tail N]"}, {"the tab's recent output as plain lines (default 40)"}, false},
    {{"vesk setup wait [--timeout N]"},
     {"block until this worktree's setup script exits (default 600s)"},
     false},
    {{"vesk browser <op> …"}, {"drive a page in your Worktree's browser (`vesk browser help`)"}, false},
    {{"vesk mcp"},
     {"expose `browser`, `task`, `flow`, and `council` tools as an MCP server on stdio (the workbench wires "
      "it up)"},
     false},
};

// For each entry the usage lines come first, then the description lines not already placed beside
// the first usage line; `desc` is the cursor both loops share.
std::string build_help() {
  std::string out = "vesk \u2014 drive the Vesk workbench from inside an agent\n\n";
  const std::string indent(kDescColumn, ' ');
  for (const HelpEntry& e : kEntries) {
    auto desc = e.desc.begin();
    bool first = true;
    for (const char* u : e.usage) {
      // The continuation indent fits `vesk spawn`: two leading spaces and the 11 characters of
      // "vesk spawn " make 13, so its second line starts under "[--backend".
      std::string line = first ? "  " + std::string(u) : std::string(kUsageContinuation, ' ') + u;
      if (first && !e.own_lines) {
        // "vesk ls [agent...]" has 18 characters, 20 with its indent, so 23 spaces follow. pad_to
        // never cuts: a usage of 41 characters or more would leave no space before its description
        // and belongs in an entry with `own_lines` set.
        line = pad_to(std::move(line), kDescColumn) + *desc++;
      }
      out += line + "\n";
      first = false;
    }
    // An entry with `own_lines` prints its whole description here, because the cursor has not
    // moved. For `vesk send` only the second string is left, and it lands under the first.
    for (; desc != e.desc.end(); ++desc) out += indent + *desc + "\n";
  }
  out +=
      "\n"
      "<agent> is an id or its first 8 characters, as printed by `vesk ls`.\n"
      "<task> is an id, its first 8 characters, or the `#N` of its issue / PR.\n"
      "--stage is one of new, planning, confirming, ready, in_progress, in_review,\n"
      "blocked, on_hold, done, canceled (aliases: hold, paused, cancelled). It is a\n"
      "decision \u2014 what you mean to do with this Task \u2014 and nobody moves it for you.\n"
      "Sourced Tasks arrive as `new`; triage sets `ready` (go), `confirming` (a human\n"
      "has to decide), `planning` (needs a plan first), `blocked` (stuck on an\n"
      "external dependency), `on_hold` (intentionally paused/shelved), `done`\n"
      "(finished) or `canceled` (abandoned).\n"
      "--project takes a name, id or path from `vesk projects`; without it, the\n"
      "Project your own Worktree belongs to.\n"
      "--worktree takes a path from `vesk ls` (or an id); a bare name only when no\n"
      "other Project has a tree called that.\n"
      "--backend takes an id from `vesk backends`; without it you get the workbench\n"
      "default, so you can hand a job to a different CLI than your own on purpose.\n"
      "--model / --effort / --mode pick what the new Agent starts on; values are the\n"
      "ones its composer shows. Without them it starts on that CLI's last used ones.\n"
      "--skip-permissions / --no-skip-permissions controls Antigravity (`agy`)\n"
      "`--dangerously-skip-permissions` when spawning (without them it follows the saved default).\n"
      "\n"
      "Handing work to another Agent and collecting it:\n"
      "\n";
  // Kept apart from the literal above so that the remarks line up by padding: "vesk read <id>
  // --last 30" has 24 characters and gets four spaces to reach 28.
  const std::pair<const char*, const char*> handing[] = {
      {"vesk send <id> \"...\"", "deliver and return at once \u2014 not read, let alone done"},
      {"vesk wait <id>", "wait until it is idle (or needs the user / errors)"},
      {"vesk read <id> --last 30", "collect the result"},
  };
  for (const auto& [cmd, remark] : handing) out += "  " + pad_to(cmd, 28) + remark + "\n";
  return out;
}

// Copies the words from index n on. The size test keeps the iterator from being moved past the end
// when there are fewer than n words.
Args rest_after(const Args& words, std::size_t n) {
  if (words.size() <= n) return {};
  return Args(words.begin() + static_cast<std::ptrdiff_t>(n), words.end());
}

// The words a command takes: its flags with a value, its switches, and how many other words
// (kAnyWords: any number). A command that takes `text` reads words beginning "--" that are none
// of its flags as part of it.
constexpr std::size_t kAnyWords = static_cast<std::size_t>(-1);
struct Takes {
  // Names are written without their leading dashes. The lists refer to arrays that live as long as
  // the object they were first written into, so a Takes is passed by reference and a copy must not
  // outlive the original.
  std::initializer_list<std::string_view> values;
  std::initializer_list<std::string_view> switches;
  // An upper limit on words that are neither flags nor flag values; too few words pass check_words
  // and are left to the command.
  std::size_t words = 0;
  bool text = false;
  // A view, so it has to point at text that outlives the call, such as a literal or a constant.
  std::string_view usage;
};

// Fails with "unexpected argument: <word>" and the usage line at the first word the command
// does not take.
Result<void> check_words(const Args& words, const Takes& takes) {
  // Compares whole names. `--last=5` is looked up as "last=5", does not match `last`, and is
  // refused by `vesk read`; a value has to be the next word.
  const auto has = [](std::initializer_list<std::string_view> names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  std::size_t plain = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // A bare "--" and words with a single dash fail this test and count as plain words.
    if (word.size() > 2 && word.starts_with("--")) {
      const std::string_view name = std::string_view(word).substr(2);
      if (has(takes.values, name)) {
        // In `vesk read a1 --last --turns` the word `--turns` is skipped as the value of `--last`.
        // When the flag is the final word the index just runs past the end and the loop stops, so
        // a missing value is not reported here.
        ++i;  // its value, whatever it is
        continue;
      }
      if (has(takes.switches, name)) continue;
      // For a command that takes text the word falls through to the count below: in `vesk send a1
      // use --fast`, `--fast` is part of the message.
      if (!takes.text) return unexpected_argument(word, takes.usage);
    }
    // `vesk flow approve r1 n1 x` allows two plain words; `x` makes the count 3 and is the word
    // reported. With kAnyWords the first test is false and nothing is counted.
    if (takes.words != kAnyWords && ++plain > takes.words) {
      return unexpected_argument(word, takes.usage);
    }
  }
  return {};
}

// One row of a family's table. An alias is a row of its own with the same command, so a change to
// the flags of `list` has to be repeated in its `ls` row.
struct Sub {
  std::string_view word;
  Command command;
  Takes takes;
};

// Runs the subcommand named by words[1], or fails with `usage`.
Out family(Conn& conn, const Args& words, std::span<const Sub> subs, std::string_view usage) {
  // `words` still starts with the family's own word, which is why the subcommand is at index 1. A
  // missing subcommand and an unknown one both end in the usage error at the bottom.
  if (words.size() >= 2) {
    for (const Sub& sub : subs) {
      if (sub.word != words[1]) continue;
      // {"task", "show", "12"} leaves {"12"}: the command sees neither the family word nor its
      // own.
      const Args rest = rest_after(words, 2);
      if (auto taken = check_words(rest, sub.takes); !taken) return fail(taken.error());
      return sub.command(conn, rest);
    }
  }
  return error_text(std::string(usage));
}

// Serves both as the family's error and as the usage of the `new` row, since the family has a
// single subcommand. kSetupUsage is shared in the same way.
constexpr std::string_view kWorktreeUsage = "usage: vesk worktree new <label> [--branch <b>] [--project <p>]";
// Shown for a bare `vesk task` or an unknown subcommand. It lists the main spellings; the `ls` row
// is accepted but not named.
constexpr std::string_view kTaskUsage =
    "usage: vesk task list|show|new|edit|log|mount|unmount|plan|promote|start|done|cancel|delete";
constexpr std::string_view kFlowUsage =
    "usage: vesk flow get <id> | put <id> [--file <path>] | list | state <run_id> | pause <run_id> | "
    "resume <run_id> | approve <run_id> <node_id> [--approve|--reject] [--note <N>] | rerun <run_id> "
    "<node_id> | cancel <run_id> | revise <run_id> [--file <path>]";
constexpr std::string_view kEventUsage =
    "usage: vesk event show <event_id> \u00b7 vesk event list [--run <id>] [--node <n>] [--topic <t>] "
    "[--limit <N>]";
constexpr std::string_view kTermUsage = "usage: vesk term ls|send|wait|read";
constexpr std::string_view kSetupUsage = "usage: vesk setup wait [--timeout N]";
constexpr std::string_view kSpawnUsage =
    "usage: vesk spawn [--backend <b>] [--worktree <wt>] [--prompt <text>] [--notify] [--model <m>] "
    "[--effort <e>] [--mode <m>] [--skip-permissions]";

// Commands that take the words after the command word.
struct Top {
  // Compared with the first word, where a Sub is compared with the second.
  std::string_view word;
  Command command;
  // Held against everything after the command word.
  Takes takes;
};

// The command table (the commands of commands.h). `council`, `browser` and `space` read their
// words themselves.
const Top kDirect[] = {
    {"ls", ls, {{}, {}, kAnyWords, false, "usage: vesk ls [agent...]"}},
    {"read", read, {{"last", "turn", "grep"}, {"turns"}, 1, false, converse::kReadUsage}},
    {"send", send, {{}, {"notify"}, kAnyWords, true, converse::kSendUsage}},
    {"wait", wait, {{"timeout"}, {}, kAnyWords, false, converse::kWaitUsage}},
    {"emit", emit, {{"key", "text", "data", "summary"}, {}, 1, false, kEmitUsage}},
    {"projects", projects, {{}, {}, 0, false, "usage: vesk projects"}},
    {"backends", backends, {{}, {}, 0, false, "usage: vesk backends"}},
    {"run", run_ledger, {{}, {}, 1, false, "usage: vesk run [<run>]"}},
    {"spawn",
     spawn,
     {{"backend", "worktree", "workspace", "prompt", "model", "effort", "mode"},
      {"notify", "skip-permissions", "dangerously-skip-permissions", "no-skip-permissions"},
      0,
      false,
      kSpawnUsage}},
};
// `list` and `ls` carry identical rows, so either spelling accepts the same flags.
const Sub kEventSubs[] = {
    {"show", event_show, {{}, {}, 1, false, kEventShowUsage}},
    {"list", event_list, {{"run", "node", "topic", "limit"}, {"all"}, 0, false, kEventListUsage}},
    {"ls", event_list, {{"run", "node", "topic", "limit"}, {"all"}, 0, false, kEventListUsage}},
};
// One plain word is allowed, so a label with a space needs quotes: `vesk worktree new fix bug` is
// refused at `bug`.
const Sub kWorktreeSubs[] = {{"new", worktree_new, {{"branch", "project"}, {}, 1, false, kWorktreeUsage}}};
constexpr std::string_view kTaskListUsage = "usage: vesk task list [--project <p>] [--all] [--stage <s>]";
constexpr std::string_view kTaskNewUsage =
    "usage: vesk task new [<title>] [--brief <md>] [--project <p>] [--projects <p1,p2>] [--source <s>]";
// Some accepted names are missing from the usage strings, such as `notes` for `new` and `edit`, or
// `space`, `title` and `name` for `mount`. Dropping one would refuse command lines that pass now.
// `new` and `log` take text, so their title or message may come unquoted and may hold unlisted
// words beginning with dashes.
const Sub kTaskSubs[] = {
    {"list", task_list, {{"project", "stage"}, {"all"}, 0, false, kTaskListUsage}},
    {"ls", task_list, {{"project", "stage"}, {"all"}, 0, false, kTaskListUsage}},
    {"show", task_show, {{}, {}, 1, false, "usage: vesk task show [<task>]"}},
    {"new",
     task_new,
     {{"brief", "notes", "project", "projects", "source"}, {}, kAnyWords, true, kTaskNewUsage}},
    {"edit",
     task_edit,
     {{"title", "brief", "notes", "stage"},
      {},
      1,
      false,
      "usage: vesk task edit [<task>] [--title <t>] [--brief <md>] [--stage <s>]"}},
    {"log",
     task_log,
     {{"kind"},
      {},
      kAnyWords,
      true,
      "usage: vesk task log [<task>] \"<text>\" [--kind progress|decision|blocker|milestone]"}},
    {"mount",
     task_mount,
     {{"branch", "alias", "task", "space", "title", "name"},
      {},
      1,
      false,
      "usage: vesk task mount <project> [--branch <b>] [--alias <a>] [--task <t>]"}},
    {"unmount", task_unmount, {{"task", "space"}, {"force"}, 1, false, kUnmountUsage}},
    {"plan",
     task_plan,
     {{"task", "space", "file", "notify"},
      {"revise"},
      0,
      false,
      "usage: vesk task plan [--revise] [--task <t>] [--file <path>]"}},
    {"promote",
     task_promote,
     {{"title", "branch"}, {}, 0, false, "usage: vesk task promote [--title <t>] [--branch <b>]"}},
    {"start",
     task_start,
     {{"branch", "label"}, {}, 1, false, "usage: vesk task start <task> [--branch <b>] [--label <l>]"}},
    {"done", task_done, {{}, {}, 1, false, kTaskDoneUsage}},
    {"cancel",
     task_cancel,
     {{"reason"},
      {"force", "keep-worktree"},
      1,
      false,
      "usage: vesk task cancel [<task>] [--reason <r>] [--keep-worktree] [--force]"}},
    {"delete", task_delete, {{}, {"force"}, 1, false, "usage: vesk task delete <task> [--force]"}},
};
// `approve` and `rerun` allow two plain words, the run id and the node id. `--approve` and
// `--reject` are both accepted by the check, which does not look for flags that contradict each
// other.
const Sub kFlowSubs[] = {
    {"list", flow_list, {{}, {}, 0, false, "usage: vesk flow list"}},
    {"ls", flow_list, {{}, {}, 0, false, "usage: vesk flow list"}},
    {"get", flow_get, {{}, {}, 1, false, kFlowGetUsage}},
    {"put", flow_put, {{"file"}, {}, 1, false, kFlowPutUsage}},
    {"state", flow_state, {{}, {}, 1, false, kFlowStateUsage}},
    {"pause", flow_pause, {{}, {}, 1, false, "usage: vesk flow pause <run_id>"}},
    {"resume", flow_resume, {{}, {}, 1, false, "usage: vesk flow resume <run_id>"}},
    {"approve", flow_approve, {{"note"}, {"approve", "reject"}, 2, false, kFlowApproveUsage}},
    {"rerun", flow_rerun, {{}, {}, 2, false, kFlowRerunUsage}},
    {"cancel", flow_cancel, {{}, {}, 1, false, kFlowCancelUsage}},
    {"revise", flow_revise, {{"file"}, {}, 1, false, kFlowReviseUsage}},
};
// `send` takes text so that a line typed into a tab can carry its own options: in `vesk term send
// 1 npm test --watch`, `--watch` passes as text, while `--force` is recognised as the switch.
const Sub kTermSubs[] = {
    {"ls", term_ls, {{}, {}, 0, false, "usage: vesk term ls"}},
    {"send", term_send, {{}, {"force"}, kAnyWords, true, "usage: vesk term send <tab> <text>"}},
    {"wait", term_wait, {{"timeout"}, {}, 1, false, "usage: vesk term wait <tab> [--timeout N]"}},
    {"read", term_read, {{"tail"}, {}, 1, false, "usage: vesk term read <tab> [--tail N]"}},
};
// No plain words are allowed; only `--timeout` and its value may follow `wait`.
const Sub kSetupSubs[] = {{"wait", setup_wait, {{"timeout"}, {}, 0, false, kSetupUsage}}};

// Writes `text` whole, through `terminal_safe` when `f` is a terminal.
Result<void> print(std::FILE* f, std::string_view text) {
  // Has to outlive the write below, because `text` becomes a view of it.
  std::string safe;
  // The right-hand side is evaluated first, from the caller's text; then `safe` takes the result
  // and `text` is pointed at it. The test is made per stream, so with output redirected to a file
  // the file gets the raw bytes while errors on the terminal are still escaped.
  if (::isatty(::fileno(f)) == 1) text = safe = terminal_safe(text);
  return write_whole(f, text);
}

// Prints `text` on `out` and gives the exit status: 0, or 1 with the reason on `err` when the
// text could not be written.
int print_out(std::FILE* out, std::FILE* err, std::string_view text) {
  // The failure to write is reported on the other stream, the one that may still work.
  auto written = print(out, text);
  if (written) return 0;
  (void)print(err, "cannot write the output: " + written.error().fmt() + "\n");
  // The status stays 1 even when the reason could not be written either; that second result is
  // dropped on purpose, as there is nowhere left to report it.
  return 1;
}

}  // namespace

// Works byte by byte in one pass. Bytes of other UTF-8 characters fall through to the last branch
// and are copied unchanged.
std::string terminal_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Plain char may be signed; without the cast 0xc2 would be negative, fail the comparison with
  // 0xc2 and count as below 0x20.
  const auto byte = [text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const auto caret = [&out](unsigned char c) {
    out += '^';
    // Adding 0x40 turns ESC, 0x1b, into 0x5b, which is "[". For DEL the sum would be 0xbf, no
    // ASCII character, so it has its own sign.
    out += c == 0x7f ? '?' : static_cast<char>(c + 0x40);
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = byte(i);
    if (c == 0xc2 && i + 1 < text.size() && byte(i + 1) >= 0x80 && byte(i + 1) < 0xa0) {
      out += "M-";  // U+0080 to U+009F, two bytes in UTF-8
      // The increment consumes the second byte, which would otherwise be copied on the next turn.
      // 0x9b less 0x80 is 0x1b, so the pair comes out as "M-^[".
      caret(static_cast<unsigned char>(byte(++i) - 0x80));
    } else if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) {
      // Carriage return is among these: 0x0d comes out as "^M", so lines ending in CR LF show it.
      caret(c);
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string_view help_text() {
  // Built on the first call and kept until the program ends, so the returned view stays valid for
  // callers.
  static const std::string text = build_help();
  return text;
}

// The empty test has to come first, since front() needs a word. "help" counts only in first place,
// which lets `vesk browser help` reach the browser command.
bool wants_help(const Args& words) {
  if (words.empty() || words.front() == "help") return true;
  // Looks at message text too: `vesk send a1 -h` prints the help and sends nothing.
  return std::any_of(words.begin(), words.end(),
                     [](const std::string& w) { return w == "-h" || w == "--help"; });
}

Out run(const Args& words) {
  // A failed connection is therefore reported even when the command word is unknown. The
  // connection lives until this function returns, and the result owns its text, so nothing points
  // back into it.
  auto conn = Conn::open();
  if (!conn) return fail(conn.error());
  return run_on(*conn, words);
}

Out run_on(Conn& conn, const Args& words) {
  // main_entry never gets here without words, because wants_help catches that; the test protects
  // front() for other callers.
  if (words.empty()) return error_text("unknown command: \n\n" + std::string(help_text()));
  const std::string& word = words.front();
  // Has to come before the table lookup. The `run` row allows one plain word, so `vesk run output
  // n1` would be refused at `n1`, and `vesk run output` would be taken for a run named "output".
  if (word == "run" && words.size() >= 2 && words[1] == "output") {
    const Args rest = rest_after(words, 2);
    const Takes takes{{"round", "run"}, {}, 1, false, kRunOutputUsage};
    if (auto taken = check_words(rest, takes); !taken) return fail(taken.error());
    return run_output(conn, rest);
  }
  for (const Top& top : kDirect) {
    if (top.word != word) continue;
    const Args rest = rest_after(words, 1);
    if (auto taken = check_words(rest, top.takes); !taken) return fail(taken.error());
    return top.command(conn, rest);
  }
  // The families get all the words, since family() reads the subcommand at index 1.
  if (word == "worktree") return family(conn, words, kWorktreeSubs, kWorktreeUsage);
  if (word == "event") return family(conn, words, kEventSubs, kEventUsage);
  if (word == "task") return family(conn, words, kTaskSubs, kTaskUsage);
  if (word == "flow") return family(conn, words, kFlowSubs, kFlowUsage);
  if (word == "term") return family(conn, words, kTermSubs, kTermUsage);
  if (word == "setup") return family(conn, words, kSetupSubs, kSetupUsage);
  // From here on the words skip check_words, so an unexpected word is the command's own to handle.
  if (word == "council") return council(conn, rest_after(words, 1));
  if (word == "browser") return browser(conn, rest_after(words, 1));
  if (word == "space") return space(conn, rest_after(words, 1));
  // The help text is part of the error here and so goes to `err` with a failing status, unlike
  // help that was asked for.
  return error_text("unknown command: " + word + "\n\n" + std::string(help_text()));
}

Result<void> write_whole(std::FILE* f, std::string_view text) {
  const int fd = ::fileno(f);
  // Cleared so that a failed stream call that sets no errno is not reported with a stale one; the
  // general message below covers that case.
  errno = 0;
  if (fd < 0) {
    // A stream without a descriptor (one in memory) has only the stream's own calls.
    if (std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fflush(f) == 0) return {};
    if (errno != 0) return fail(error::Error::last_os_error());
    return fail(error::Error::io("failed to write whole buffer"));
  }
  // Whatever the stream holds goes first.
  if (std::fflush(f) != 0) return fail(error::Error::last_os_error());
  // Writes straight to the descriptor, which is why the stream was flushed first: older buffered
  // text would otherwise come out after this one. An empty text passes the loop and succeeds.
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n > 0) {
      // write may take only part: if 4096 of 10000 bytes went out, the view shrinks to the
      // remaining 5904 and the loop goes on.
      text.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    // Interrupted by a signal before anything was written, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A non-blocking descriptor (set so by whoever shares it): wait until the reader makes room.
      pollfd pfd{fd, POLLOUT, 0};
      // No time limit: a reader that stays but never reads holds the process here. A poll cut
      // short by a signal is no failure, as the loop tries the write again. If the reader goes
      // away poll returns too, and the next write gives the error.
      if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) return fail(error::Error::last_os_error());
      continue;
    }
    // Trying again after a write that took nothing without an error could loop forever.
    if (n == 0) return fail(error::Error::io("failed to write whole buffer"));
    return fail(error::Error::last_os_error());
  }
  return {};
}

int main_entry(const Args& words, std::FILE* out, std::FILE* err) {
  // Answered before any connection is opened, so the help works when the runtime is not running.
  if (wants_help(words)) return print_out(out, err, help_text());
  Out result = run(words);
  if (!result) {
    (void)print(err, result.error().fmt() + "\n");
    // Status 2 is kept for errors that is_unexpected_argument recognises, so a caller can tell a
    // mistyped command line from a command that failed with 1.
    return is_unexpected_argument(result.error()) ? 2 : 1;
  }
  // An empty result is a success without output; without this test a lone line feed would be
  // printed.
  if (result->empty()) return 0;
  // Added here for all commands, so their texts need no final line feed of their own. The help
  // text brings its own and takes the other path.
  result->push_back('\n');
  return print_out(out, err, *result);
}

}  // namespace talvo::cli
