/*
 * Surrounds a prompt with the notes an agent needs: an introduction ahead of its first prompt, and
 * short hints after later ones. `add_prompt_notes` asks for the leading note first, since the hub,
 * promotion and reminder notes depend on whether there is one, then joins the rest behind the
 * text. The facts come from the registry, the live transcripts, the supervisor's slots and the
 * promoted leads, each copied under its lock. The hub note is owed once and cleared when a prompt
 * is built, so building a prompt changes state.
 */
#include "runtime/agent/prompt_notes.h"

#include "workspace/session_extra.h"

#include <fmt/format.h>

#include "agents/backends/backend.h"
#include "agents/transcript/transcript_user.h"
#include "base/common/text.h"
#include "council/editor.h"
#include "store/root/paths.h"

namespace talvo::runtime {

namespace {

// Separators go between names only: "api" and "web" give "api, web". `when_none` lets each caller
// word the empty list its own way.
std::string join_aliases(const std::vector<std::string>& aliases, std::string_view when_none) {
  if (aliases.empty()) return std::string(when_none);
  std::string out;
  for (const auto& a : aliases) {
    if (!out.empty()) out += ", ";
    out += a;
  }
  return out;
}

// The facts of the task bound to a worktree that the notes speak about.
struct TaskFacts {
  std::string short_id;
  std::string title;
  std::string stage;
  bool lead = false;
  // The title is still open to change: nobody locked it and the task has no sources.
  bool draft_title = false;
  // There is something to read on the task, so the lead is told to look at it before writing.
  bool show_first = false;
  bool brief_empty = false;
  // Set only when the task is a multi-repo hub.
  std::optional<HubFacts> hub;
};

std::optional<HubFacts> hub_facts(const registry::TaskRec& task) {
  if (!task.hub) return std::nullopt;
  HubFacts hub{task.hub->root_dir, {}};
  for (const auto& m : task.hub->mounts) hub.aliases.push_back(m.alias);
  return hub;
}

// The caller must hold the registry lock during the call. Everything is copied, so the result can
// be used after the lock is released. Nothing is returned when no task is bound to the worktree.
std::optional<TaskFacts> task_facts(const registry::Registry& reg, std::string_view worktree_id,
                                    std::string_view agent_id) {
  const auto* task = reg.task_for_worktree(worktree_id);
  if (task == nullptr) return std::nullopt;
  TaskFacts f;
  f.short_id = short_id(task->id);
  f.title = task->title.value_or("");
  f.stage = std::string(task->stage.name());
  f.lead = task->lead_agent_id && *task->lead_agent_id == agent_id;
  f.draft_title = !task->title_locked && task->sources.empty();
  // A brief of nothing but white space counts as empty, just like a missing one.
  f.brief_empty = !task->brief || text::trim(*task->brief).empty();
  // Follows from the line above: a blank brief, no sources and no update give false, while a
  // single source is enough for true.
  f.show_first = !f.brief_empty || !task->sources.empty() || task->last_update.has_value();
  f.hub = hub_facts(*task);
  return f;
}

std::string lead_note_of(const TaskFacts& f, const std::optional<std::filesystem::path>& sandbox) {
  return format_task_lead_note(f.short_id, f.title, f.stage, f.draft_title, f.show_first, sandbox, f.hub);
}

constexpr std::string_view kFilePaths =
    "When your reply names a file, write its full path in backticks: relative to the worktree root "
    "(`src/app/main`, add `:42` for a line) or absolute for files outside it. Never just a bare file name; "
    "the "
    "user opens files by clicking those paths.";

constexpr std::string_view kAgentMention =
    "@agent:<id> above refers to another agent in this workbench, not a file. It is a reference, not an "
    "order to "
    "message it. To act on it, use the `vesk` skill: \"$VESK_BIN\" send / wait / read take that id.";
constexpr std::string_view kPlaceMention =
    "@worktree:<path> / @project:<path> above point at a worktree or project on this workbench, not at files "
    "to "
    "read. They are references, not orders. The path is the handle: \"$VESK_BIN\" spawn --worktree <path>, "
    "\"$VESK_BIN\" worktree new <label> --project <path>. See the `vesk` skill.";
constexpr std::string_view kTaskMention =
    "@task:<id> above points at a task on this workbench, not at a file to read. It is a reference, not an "
    "order. "
    "Inspect it with the `task` MCP tool (`action=\"show\"`) or `\"$VESK_BIN\" task show <id>`. See the "
    "`vesk` "
    "skill.";
constexpr std::string_view kSpawnMention =
    "@spawn (flags) above is an agent the user wants you to create. It is not a file and not an existing "
    "agent. "
    "Create each one with \"$VESK_BIN\" spawn plus exactly the flags in the parentheses, hand it its part of "
    "the "
    "work with --prompt and --notify, then end your turn. See the `vesk` skill.";
// Added when the prompt has a waiter. Without it the agent might send its result itself and the
// waiter would get it twice, as the turn's end is reported anyway.
constexpr std::string_view kSenderWaits =
    "The sender is waiting on this: when you end your turn, your last reply goes back to it automatically. "
    "Do the "
    "work, end your turn with the result, and don't `send` the result back yourself.";

std::string intro_text() {
  const auto skill = paths::vesk_skill_dir();
  // When the skill folder can't be found the hint is empty and the sentence closes without a path.
  const std::string hint = skill ? fmt::format(" (read {}/SKILL.md)", skill->string()) : std::string();
  return fmt::format(
      "You are running inside Vesk, a workbench hosting several coding agents on their own git worktrees. "
      "Whenever the task involves other agents, worktrees, an @agent:<id> mention, or an agentflow run, use "
      "the "
      "`vesk` skill first{}. Your replies can also carry live charts, diagrams and small tools as "
      "```html-widget "
      "blocks, or embed local .html files, localhost pages, and data-driven HTML templates as ```html-embed "
      "blocks; see widgets.md in the same skill.",
      hint);
}

// Each text brings its own leading newline, so the caller appends the result without a separator
// and a setup that is fine or absent leaves no blank line.
std::string setup_line(const std::optional<protocol::Setup>& setup) {
  if (!setup) return {};
  switch (setup->state) {
    case protocol::Setup::State::running:
      return "\nA setup script (dependency install etc.) is still running for this worktree. Run `$VESK_BIN "
             "setup "
             "wait` before building or testing.";
    case protocol::Setup::State::failed:
      return fmt::format(
          "\nThis worktree's setup script failed (exit {}). Run `$VESK_BIN setup wait` to see its output.",
          setup->code);
    case protocol::Setup::State::interrupted:
      return "\nThis worktree's setup script was interrupted before it finished; dependencies may be "
             "missing.";
    case protocol::Setup::State::ok: break;
  }
  return {};
}

// The first prompt reaches an agent whose live transcript is missing or empty.
bool first_prompt(state::RuntimeState& shared, std::string_view agent_id) {
  auto [sup, live] = sync::lock_in_order(shared.supervisor, shared.live_transcripts);
  const auto blocks = agent::blocks_of(*live, agent_id);
  return blocks == nullptr || blocks->empty();
}

// Agents of a flow or council get no leading note. A council editor gets its own, worded by
// whether this is its first prompt; for others the note is written on the first prompt only, and
// later calls return nothing.
std::optional<std::string> leading_note(state::RuntimeState& shared, const NoteInput& in) {
  const auto& rec = in.agent;
  if (rec.flow || rec.council) return std::nullopt;
  if (rec.council_editor) {
    const bool first = first_prompt(shared, rec.id);
    return council::editor_note(shared, *rec.council_editor, first);
  }
  const auto run = shared.flows.view()->wt_run(rec.worktree_id);
  // The registry lock is a temporary that ends with this statement, so it isn't held when
  // `first_prompt` takes the supervisor and transcript locks.
  const auto task = task_facts(*shared.registry.lock(), rec.worktree_id, rec.id);
  if (!first_prompt(shared, rec.id)) return std::nullopt;

  std::string note = intro_text();
  note += '\n';
  note += browser::browser_paragraph();
  note += '\n';
  note += kFilePaths;
  if (task) {
    note += '\n';
    if (task->lead) {
      // No sandbox path is passed here; that line appears only in the text for a lead promoted
      // into a worktree.
      note += lead_note_of(*task, std::nullopt);
    } else {
      // Starts with a space because it is set directly after the full stop of the sentence before
      // it; without a hub it adds nothing.
      const std::string hub_part =
          task->hub ? fmt::format(" Multi-repo task hub root: {} (mounted repos: {}).",
                                  task->hub->root.string(), join_aliases(task->hub->aliases, "none"))
                    : std::string();
      note += fmt::format(
          "This session is working on task {} (\"{}\", stage: {}).{} Call the `task` MCP tool with "
          "`action=\"show\"` (fallback: run `\"$VESK_BIN\" task show`) to read the task brief and recent "
          "updates.",
          task->short_id, task->title, task->stage, hub_part);
    }
  }
  if (run) {
    // The node a run is stuck at says more than its status, so it takes the status's place.
    const std::string state =
        run->stuck_node ? fmt::format("stuck at \"{}\"", *run->stuck_node) : run->status;
    note += fmt::format(
        "\nThis folder is agentflow run {} of \"{}\" ({}). Run `$VESK_BIN run` for the full picture.",
        run->run_id, run->flow_name, state);
  }
  note += setup_line(in.worktree.setup);
  return transcript::hint(note);
}

std::optional<std::string> hub_upgrade_note(state::RuntimeState& shared, const NoteInput& in,
                                            bool has_leading) {
  if (has_leading) {
    // With a leading note the upgrade note is left out, but the flag must still be cleared, or the
    // note would follow on the next prompt.
    auto sup = shared.supervisor.lock();
    sup->slot(in.agent.id).hub_note = false;
    return std::nullopt;
  }
  auto [reg, sup] = sync::lock_in_order(shared.registry, shared.supervisor);
  auto& slot = sup->slot(in.agent.id);
  // Read and cleared under one lock, so of two prompts built at the same time only one carries the
  // note.
  const bool owed = slot.hub_note;
  slot.hub_note = false;
  if (!owed) return std::nullopt;
  const auto task = task_facts(*reg, in.agent.worktree_id, in.agent.id);
  // The flag is already cleared at this point: if the task is gone or is no hub, the note is
  // dropped and not kept for later.
  if (!task || !task->hub) return std::nullopt;
  return fmt::format(
      "Task {} (\"{}\") is now a multi-repo task hub at {} (mounted repos: {}; shared files: BRIEF.md, "
      "contracts/). Use the `task` MCP tool (`action=\"show\"` / `mount` / `plan`) or read tasks.md in the "
      "vesk "
      "skill before coordinating across repos.",
      task->short_id, task->title, task->hub->root.string(), join_aliases(task->hub->aliases, ""));
}

// Reading the entry doesn't remove it, so the note comes with every prompt until
// `forget_promoted_lead` is called.
std::optional<std::string> promoted_note(state::RuntimeState& shared, const NoteInput& in, bool has_leading) {
  const auto entry = promoted_lead(shared, in.agent.id);
  if (!entry) return std::nullopt;
  std::string note = format_promoted_cwd_note(entry->former, entry->worktree, entry->branch);
  // On a first prompt the leading note already holds the lead instructions, so they are added only
  // without one, this time with the worktree as sandbox path.
  if (!has_leading) {
    auto reg = shared.registry.lock();
    const auto task = task_facts(*reg, in.agent.worktree_id, in.agent.id);
    if (task && task->lead) {
      auto wt = reg->worktree(in.agent.worktree_id);
      // A worktree that can't be found just leaves out the sandbox line; the lead instructions are
      // still given.
      const std::optional<std::filesystem::path> sandbox =
          wt ? std::optional<std::filesystem::path>((*wt)->path) : std::nullopt;
      note += "\n\n";
      note += lead_note_of(*task, sandbox);
    }
  }
  return note;
}

// Only the task's lead is reminded, and only while the brief or the title is unfinished. The empty
// footnote becomes no value, so no blank line is joined to the notes.
std::optional<std::string> reminder(state::RuntimeState& shared, const NoteInput& in) {
  auto reg = shared.registry.lock();
  const auto task = task_facts(*reg, in.agent.worktree_id, in.agent.id);
  if (!task || !task->lead) return std::nullopt;
  auto text = format_task_enrich_footnote(task->short_id, task->brief_empty, task->draft_title);
  if (text.empty()) return std::nullopt;
  return text;
}

// A plain search that respects case and ignores word limits: "see@agent:1" matches, "@Agent:1"
// does not.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (const auto n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string short_id(std::string_view id) { return std::string(text::take_chars(id, 8)); }

// Falls back step by step: an unknown sender is named by its id alone, and an unknown worktree by
// its id in place of its name. The full sender id is always part of the prefix, so the receiver
// can answer. Takes the registry lock itself.
std::string source_prefix(state::RuntimeState& shared, std::string_view sender_id) {
  auto reg = shared.registry.lock();
  auto rec = reg->agent(sender_id);
  if (!rec) return fmt::format("[from agent_id={}]", sender_id);
  const auto label = (*rec)->display_label(backend::display_name);
  auto wt = reg->worktree((*rec)->worktree_id);
  const std::string place = wt ? (*wt)->name : (*rec)->worktree_id;
  return fmt::format("[from {} · {} · agent_id={}]", label, place, sender_id);
}

std::string handoff_note(std::string_view sender_id) {
  return fmt::format(
      "The sender is another agent. If this message lacks background, its conversation is readable: "
      "\"$VESK_BIN\" read {} --turns lists its turns; then --turn N reads one, --grep <word> searches it. "
      "Read that "
      "instead of guessing.",
      short_id(sender_id));
}

// Builds one text from fixed parts and optional ones that are empty when they don't apply. With
// `draft_title` set, three places change together: the header gains ", draft title", the brief
// step asks for a better title, and the command gains a `--title` option.
std::string format_task_lead_note(std::string_view short_task_id, std::string_view title,
                                  std::string_view stage, bool draft_title, bool show_first,
                                  const std::optional<std::filesystem::path>& sandbox,
                                  const std::optional<HubFacts>& hub) {
  std::string place;
  // A hub wins over a sandbox path: with both given, only the hub root and its repos are named.
  if (hub) {
    place =
        fmt::format("\nMulti-repo task hub root: {} (mounted repos: {}; shared files: BRIEF.md, contracts/).",
                    hub->root.string(), join_aliases(hub->aliases, "none yet"));
  } else if (sandbox) {
    place = fmt::format("\nSandbox worktree path: {}", sandbox->string());
  }
  // Ends with a newline because the next list item follows directly, whereas `last` below starts
  // with one. Moving either newline would run two items together or leave a gap.
  const std::string_view show = show_first ? "- Call `task` with `action=\"show\"` first (CLI fallback: "
                                             "`\"$VESK_BIN\" task show`) to read the "
                                             "existing task brief, linked source, and recent updates.\n"
                                           : "";
  const std::string_view last = hub ? "\n- Use `task` with `action=\"mount\"` to add repos (omit `branch` "
                                      "for read-only `main`, pass `branch` "
                                      "to create/upgrade a feature worktree before editing) and "
                                      "`action=\"plan\"` to orchestrate a one-shot "
                                      "Plan Flow DAG across repos (read tasks.md in the vesk skill first)."
                                    : "\n- If this task grows to span another repo, call `task` with "
                                      "`action=\"mount\"` to upgrade this task "
                                      "into a multi-repo hub in place. For multi-step structured work, you "
                                      "can also run a one-shot Plan Flow "
                                      "via `task` `action=\"plan\"`.";
  return fmt::format(
      "This session is the lead agent for task {} (\"{}\", stage: {}{}).{}\nKeep the task card accurate for "
      "the "
      "user and future teammates using the `task` tool from the `vesk` MCP server (fallback: `\"$VESK_BIN\" "
      "task "
      "\u2026`):\n{}- Once the requirement is clear, call `task` with `action=\"edit\"` to write the `brief` "
      "(goal, "
      "scope, acceptance criteria){} (CLI fallback: `\"$VESK_BIN\" task edit --brief \"...\"{}`).\n- Log "
      "real "
      "milestones only (plan agreed, core work done, tests verified, blocked on a decision, PR opened) via "
      "`task` "
      "with `action=\"log\"`, `kind` (`progress|decision|blocker|milestone`), and `text`, and update `stage` "
      "via "
      "`action=\"edit\"` when the phase changes (CLI fallback: `\"$VESK_BIN\" task log \"...\" --kind "
      "<kind>`). Do "
      "not log routine tool calls or every turn.{}",
      short_task_id, title, stage, draft_title ? ", draft title" : "", place, show,
      draft_title ? " and refine the draft `title` once" : "", draft_title ? " --title \"...\"" : "", last);
}

std::string format_promoted_cwd_note(const std::filesystem::path& former,
                                     const std::filesystem::path& worktree, std::string_view branch) {
  const auto f = former.string();
  const auto w = worktree.string();
  // The arguments must match eight placeholders in order: the former root fills the first, fourth
  // and eighth, the branch the third, and the new worktree the other four. Swapping the two paths
  // would send the agent's edits to the wrong folder.
  return fmt::format(
      "This chat was just promoted from the project root ({}) into an isolated task worktree at {} (branch: "
      "`{}`).\nIMPORTANT: Your existing backend process cwd may still be {}. From now on, perform ALL file "
      "reads, "
      "edits, and shell commands inside {} (use explicit paths under {} or `cd \"{}\"` first) \u2014 do NOT "
      "modify "
      "files in {}.",
      f, w, branch, f, w, w, w, f);
}

// Four cases: both missing, only the brief, only the title, or neither. The combined case has to
// be tested first, since the single checks would also match it and mention just one of the two.
// Neither gives an empty string, which `reminder` takes as nothing to say.
std::string format_task_enrich_footnote(std::string_view short_task_id, bool brief_empty, bool title_draft) {
  if (brief_empty && title_draft) {
    return fmt::format(
        "Reminder (task {}): brief is empty and title is still a draft \u2014 call the `task` tool with "
        "`action=\"edit\"` to set `brief` and refine `title` (CLI fallback: `\"$VESK_BIN\" task edit --brief "
        "\"...\" --title \"...\"`).",
        short_task_id);
  }
  if (brief_empty) {
    return fmt::format(
        "Reminder (task {}): brief is still empty \u2014 call the `task` tool with `action=\"edit\"` to "
        "write "
        "`brief` (CLI fallback: `\"$VESK_BIN\" task edit --brief \"...\"`).",
        short_task_id);
  }
  if (title_draft) {
    return fmt::format(
        "Reminder (task {}): title is still a draft \u2014 call the `task` tool with `action=\"edit\"` to "
        "refine "
        "`title` once (CLI fallback: `\"$VESK_BIN\" task edit --title \"...\"`).",
        short_task_id);
  }
  return {};
}

// Returns a copy, so the caller can use the entry after the lock is released, even if it is
// forgotten meanwhile.
std::optional<PromotedLead> promoted_lead(state::RuntimeState& shared, std::string_view agent_id) {
  auto leads = shared.promoted_leads.lock();
  const auto it = leads->find(agent_id);
  if (it == leads->end()) return std::nullopt;
  return it->second;
}

// Forgetting an agent that has no entry does nothing.
void forget_promoted_lead(state::RuntimeState& shared, std::string_view agent_id) {
  auto leads = shared.promoted_leads.lock();
  if (const auto it = leads->find(agent_id); it != leads->end()) leads->erase(it);
}

// The result is the leading note, the unchanged text and one hint block with the trailing notes,
// separated by blank lines. Without notes it is the text alone.
NotedPrompt add_prompt_notes(state::RuntimeState& shared, const NoteInput& in) {
  NotedPrompt out;
  const auto leading = leading_note(shared, in);
  // Called even when there is a leading note, because this call also clears the owed flag.
  const auto hub = hub_upgrade_note(shared, in, leading.has_value());
  const auto promoted = promoted_note(shared, in, leading.has_value());
  out.promoted_note = promoted.has_value();
  std::optional<std::string> remind;
  // The reminder gives way to any larger note, and it is left out for flow agents and for prompts
  // that carry a sender, so it lands on ordinary prompts only.
  if (!leading && !promoted && !in.agent.flow && !in.from_agent && !in.from) remind = reminder(shared, in);

  const std::string_view text = in.effective_text;
  // An agent that writes to itself needs no pointer to the sender's conversation, as it is its
  // own.
  const bool from_other = in.from_agent && *in.from_agent != in.agent.id;
  std::vector<std::string> trailing;
  // The introduction already includes the browser paragraph, so a first prompt doesn't get it
  // twice.
  if (!leading && transcript::mentions_web(text)) trailing.emplace_back(browser::browser_paragraph());
  // The mention checks look at the prompt's own text, not at the notes, which contain the same
  // markers. Each note is added once however many mentions there are: two "@agent:" and one
  // "@task:" give two notes.
  if (contains_any(text, {"@agent:"})) trailing.emplace_back(kAgentMention);
  if (contains_any(text, {"@worktree:", "@workspace:", "@project:"})) trailing.emplace_back(kPlaceMention);
  if (contains_any(text, {"@task:", "@space:"})) trailing.emplace_back(kTaskMention);
  if (contains_any(text, {"@spawn (", "@spawn:"})) trailing.emplace_back(kSpawnMention);
  if (in.waiter) trailing.emplace_back(kSenderWaits);
  if (hub) trailing.push_back(*hub);
  if (promoted) trailing.push_back(*promoted);
  if (remind) trailing.push_back(*remind);
  if (from_other) trailing.push_back(handoff_note(*in.from_agent));

  if (leading) {
    out.text = *leading;
    out.text += "\n\n";
  }
  out.text += text;
  // All trailing notes share one hint block, one per line. With none of them no block is added, so
  // the text doesn't end in blank lines.
  if (!trailing.empty()) {
    std::string joined;
    for (const auto& t : trailing) {
      if (!joined.empty()) joined += '\n';
      joined += t;
    }
    out.text += "\n\n";
    out.text += transcript::hint(joined);
  }
  return out;
}

}  // namespace talvo::runtime
