// The texts that go with a prompt: the sender prefix, the task and promotion notes, the reminder,
// and the leading and trailing note blocks a prompt from a request gets.
#include "runtime/agent/prompt_notes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agents/transcript/transcript_user.h"
#include "support/base/temp_dir.h"
#include "support/test_runtime.h"

namespace talvo::runtime {
namespace {

// The cut is at eight characters, not bytes: nine two-byte letters keep eight of them, which is 16
// bytes. A cut at eight bytes would keep only four.
TEST(PromptNoteTexts, ShortIds) {
  EXPECT_EQ(short_id("abc"), "abc");
  EXPECT_EQ(short_id("0123456789"), "01234567");
  EXPECT_EQ(short_id("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"),
            "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9");
}

TEST(PromptNoteTexts, EnrichReminder) {
  struct Case {
    bool brief_empty;
    bool title_draft;
    std::string expected;
  };
  // All four combinations of the two flags. When both hold, one sentence covers brief and title
  // together, and when neither does the result is an empty string.
  const Case cases[] = {
      {true, true,
       "Reminder (task t1): brief is empty and title is still a draft \u2014 call the `task` tool with "
       "`action=\"edit\"` to set `brief` and refine `title` (CLI fallback: `\"$VESK_BIN\" task edit --brief "
       "\"...\" "
       "--title \"...\"`)."},
      {true, false,
       "Reminder (task t1): brief is still empty \u2014 call the `task` tool with `action=\"edit\"` to write "
       "`brief` "
       "(CLI fallback: `\"$VESK_BIN\" task edit --brief \"...\"`)."},
      {false, true,
       "Reminder (task t1): title is still a draft \u2014 call the `task` tool with `action=\"edit\"` to "
       "refine "
       "`title` once (CLI fallback: `\"$VESK_BIN\" task edit --title \"...\"`)."},
      {false, false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_task_enrich_footnote("t1", c.brief_empty, c.title_draft), c.expected);
  }
}

// The whole text is compared because both paths recur in it: the root three times and the task
// tree four times. Swapped arguments would send the agent to edit the wrong tree.
TEST(PromptNoteTexts, PromotionNote) {
  EXPECT_EQ(
      format_promoted_cwd_note("/p/root", "/w/task", "feat/x"),
      "This chat was just promoted from the project root (/p/root) into an isolated task worktree at /w/task "
      "(branch: `feat/x`).\nIMPORTANT: Your existing backend process cwd may still be /p/root. From now on, "
      "perform ALL file reads, edits, and shell commands inside /w/task (use explicit paths under /w/task or "
      "`cd \"/w/task\"` first) \u2014 do NOT modify files in /p/root.");
}

TEST(PromptNoteTexts, LeadNote) {
  // The closing item for a task that isn't a hub yet. A hub's note ends differently, as the last
  // checks of this test show.
  const std::string grow =
      "\n- If this task grows to span another repo, call `task` with `action=\"mount\"` to upgrade this task "
      "into a "
      "multi-repo hub in place. For multi-step structured work, you can also run a one-shot Plan Flow via "
      "`task` "
      "`action=\"plan\"`.";
  // The plain form: both flags off, no sandbox and no hub, so the list of duties follows the
  // opening sentence directly.
  EXPECT_EQ(
      format_task_lead_note("t1", "Fix it", "ready", false, false, std::nullopt, std::nullopt),
      "This session is the lead agent for task t1 (\"Fix it\", stage: ready).\nKeep the task card accurate "
      "for "
      "the user and future teammates using the `task` tool from the `vesk` MCP server (fallback: "
      "`\"$VESK_BIN\" task \u2026`):\n- Once the requirement is clear, call `task` with `action=\"edit\"` to "
      "write the `brief` (goal, scope, acceptance criteria) (CLI fallback: `\"$VESK_BIN\" task edit --brief "
      "\"...\"`).\n- Log real milestones only (plan agreed, core work done, tests verified, blocked on a "
      "decision, PR opened) via `task` with `action=\"log\"`, `kind` "
      "(`progress|decision|blocker|milestone`), "
      "and `text`, and update `stage` via `action=\"edit\"` when the phase changes (CLI fallback: "
      "`\"$VESK_BIN\" task log \"...\" --kind <kind>`). Do not log routine tool calls or every turn." +
          grow);

  // Both flags on and a sandbox path given. Only the parts that differ from the plain form are
  // checked.
  const auto drafted =
      format_task_lead_note("t1", "Fix it", "new", true, true, std::filesystem::path("/sb"), std::nullopt);
  EXPECT_TRUE(
      drafted.starts_with("This session is the lead agent for task t1 (\"Fix it\", stage: new, draft "
                          "title).\nSandbox worktree path: "
                          "/sb\n"));
  // The leading ":\n" pins this item as the first of the list, ahead of the one about the brief.
  EXPECT_NE(drafted.find(":\n- Call `task` with `action=\"show\"` first"), std::string::npos);
  EXPECT_NE(
      drafted.find("criteria) and refine the draft `title` once (CLI fallback: `\"$VESK_BIN\" task edit "
                   "--brief \"...\" --title \"...\"`)"),
      std::string::npos);

  struct Hub {
    std::vector<std::string> aliases;
    std::string listed;
  };
  for (const auto& h : {Hub{{}, "none yet"}, Hub{{"api", "web"}, "api, web"}}) {
    // Passes a sandbox and a hub at once, to show which of the two is named.
    const auto note = format_task_lead_note("t1", "T", "ready", false, false, std::filesystem::path("/sb"),
                                            HubFacts{"/hub", h.aliases});
    // An empty alias list reads "none yet", otherwise the aliases are joined with commas. The hub
    // line must come straight after the opening sentence.
    EXPECT_NE(note.find("(\"T\", stage: ready).\nMulti-repo task hub root: /hub (mounted repos: " + h.listed +
                        "; shared files: BRIEF.md, contracts/).\n"),
              std::string::npos)
        << note;
    EXPECT_EQ(note.find("Sandbox"), std::string::npos) << "the hub wins over the sandbox";
    EXPECT_TRUE(note.ends_with("across repos (read tasks.md in the vesk skill first).")) << note;
  }
}

TEST(PromptNoteTexts, HandoffNote) {
  EXPECT_EQ(
      handoff_note("0123456789"),
      "The sender is another agent. If this message lacks background, its conversation is readable: "
      "\"$VESK_BIN\" read 01234567 --turns lists its turns; then --turn N reads one, --grep <word> searches "
      "it. Read that instead of guessing.");
}

// -------------------------------------------------------------------------------------------
// Prefixes and notes against a registry

class PromptNotesTest : public ::testing::Test {
 protected:
  // Registers one agent in one worktree and keeps copies of both. The copies in agent_ and
  // worktree_ are what notes() passes on, so a test can change them without touching the registry,
  // and the other way round.
  PromptNotesTest() {
    rt_ = testing::make_test_runtime(dir_.path());
    // A constructor can't use ASSERT, so it stops here and leaves rt_ null. That is why each test
    // of this fixture begins by asserting rt_.
    if (!rt_) return;
    shared_ = rt_->shared_ptr();
    auto reg = shared_->registry.lock();
    registry::ProjectRec project;
    project.id = "p1";
    project.path = dir_.path();
    registry::WorktreeRec tree;
    tree.id = "w1";
    tree.path = dir_.path();
    tree.name = "main-tree";
    project.worktrees.push_back(tree);
    reg->projects.push_back(project);
    agent_.id = "agent-0001-xyz";
    agent_.worktree_id = "w1";
    agent_.summary = "Builder";
    reg->agents.push_back(agent_);
    worktree_ = tree;
  }

  // `from_agent` is the sending agent's id and `from` a sender's name. With neither, the prompt
  // counts as typed by the user.
  NotedPrompt notes(std::string text, std::optional<std::string> from_agent = std::nullopt,
                    std::optional<std::string> from = std::nullopt, bool waiter = false) {
    return add_prompt_notes(*shared_, NoteInput{std::move(text), std::move(from_agent), std::move(from),
                                                waiter, agent_, worktree_});
  }

  // The agent has had a prompt: no leading note any more.
  void seen_before() {
    auto live = shared_->live_transcripts.lock();
    // One user block in the live transcript is enough to make the next prompt a later one. The
    // registry isn't changed.
    agent::blocks_for_write(*live, agent_.id, true)->push_back(transcript::Block::User{"earlier", {}, {}});
  }

  // Links task and worktree in both directions and names agent_ as the lead. Only the registry's
  // tree gets the task id, worktree_ keeps none. The title isn't locked, so it counts as a draft.
  void lead_task(std::optional<std::string> brief) {
    registry::TaskRec task;
    // Longer than eight characters on purpose: the notes show it as task-abc.
    task.id = "task-abcdef-123";
    task.title = "Ship it";
    task.stage = registry::Stage::in_progress;
    task.brief = std::move(brief);
    task.lead_agent_id = agent_.id;
    task.worktree_id = "w1";
    auto reg = shared_->registry.lock();
    reg->tasks.push_back(task);
    reg->projects[0].worktrees[0].task = task.id;
  }

  testing::TempDir dir_;
  std::shared_ptr<Runtime> rt_;
  std::shared_ptr<state::RuntimeState> shared_;
  registry::AgentRec agent_;
  registry::WorktreeRec worktree_;
};

TEST_F(PromptNotesTest, SourcePrefix) {
  ASSERT_TRUE(rt_);
  {
    // Its worktree isn't in the registry, so the prefix falls back to the worktree's id, and its
    // name comes from title_override instead of a summary.
    registry::AgentRec orphan;
    orphan.id = "orphan";
    orphan.worktree_id = "w-missing";
    orphan.title_override = "Named";
    shared_->registry.lock()->agents.push_back(orphan);
  }
  // An unknown id is printed exactly as given, here with its leading space.
  EXPECT_EQ(source_prefix(*shared_, " ghost"), "[from agent_id= ghost]");
  // The agent's id appears in full, unlike the shortened ids in the notes, so the receiver can use
  // it as it stands.
  EXPECT_EQ(source_prefix(*shared_, agent_.id),
            "[from Builder \u00b7 main-tree \u00b7 agent_id=agent-0001-xyz]");
  EXPECT_EQ(source_prefix(*shared_, "orphan"), "[from Named \u00b7 w-missing \u00b7 agent_id=orphan]");
}

TEST_F(PromptNotesTest, FirstPromptOfAPlainChatGetsTheLeadingNoteOnly) {
  ASSERT_TRUE(rt_);
  const auto out = notes("hello");
  EXPECT_FALSE(out.promoted_note);
  ASSERT_TRUE(
      out.text.starts_with("<vesk>\nWorkbench note, not typed by the user.\nYou are running inside Vesk"))
      << out.text;
  EXPECT_TRUE(out.text.ends_with("the user opens files by clicking those paths.\n</vesk>\n\nhello"))
      << out.text;
  EXPECT_NE(out.text.find("\nFor everyday browsing"), std::string::npos);
  // Stripping must give back exactly what the user typed, or the note would show up as part of the
  // message.
  EXPECT_EQ(transcript::strip_hints(out.text), "hello");

  // The next prompt has none.
  seen_before();
  EXPECT_EQ(notes("hello").text, "hello");
}

TEST_F(PromptNotesTest, FailedSetupEndsTheLeadingNote) {
  ASSERT_TRUE(rt_);
  // Set on the copy that goes into NoteInput. The registry's tree has no failed setup.
  worktree_.setup = protocol::Setup::failed(2);
  const auto out = notes("go");
  EXPECT_NE(
      out.text.find("\nThis worktree's setup script failed (exit 2). Run `$VESK_BIN setup wait` to see its "
                    "output.\n</vesk>\n\ngo"),
      std::string::npos)
      << out.text;
}

TEST_F(PromptNotesTest, TrailingNotesInOrder) {
  ASSERT_TRUE(rt_);
  // Without an earlier prompt the leading block would come first and the text could not start with
  // the user's words.
  seen_before();
  struct Case {
    std::string text;
    std::optional<std::string> from_agent;
    bool waiter;
    std::vector<std::string> starts;  // the trailing notes' first words, in order; empty: no block
  };
  // The third case mentions task, agent, spawn and project in that order, yet its notes come as
  // agent, worktree, task, spawn: the order is fixed and not taken from the text. The last case
  // has the agent as its own sender, which brings no hand-off note.
  const Case cases[] = {
      {"plain", std::nullopt, false, {}},
      {"see https://example.com", std::nullopt, false, {"For everyday browsing"}},
      {"@task:1 then @agent:2 and @spawn (x) on @project:y",
       std::nullopt,
       false,
       {"@agent:<id> above", "@worktree:<path>", "@task:<id> above", "@spawn (flags)"}},
      {"[from x] work",
       std::string("other-agent"),
       true,
       {"The sender is waiting", "The sender is another agent"}},
      {"[from me] self", agent_.id, false, {}},
  };
  for (const auto& c : cases) {
    const auto out = notes(c.text, c.from_agent, std::nullopt, c.waiter);
    if (c.starts.empty()) {
      EXPECT_EQ(out.text, c.text);
      continue;
    }
    const std::string head = c.text + "\n\n<vesk>\nWorkbench note, not typed by the user.\n";
    ASSERT_TRUE(out.text.starts_with(head)) << out.text;
    ASSERT_TRUE(out.text.ends_with("\n</vesk>")) << out.text;
    // Byte offset at which the next note must begin. Each note is a single line, so the walk steps
    // from one newline to the next.
    std::size_t at = head.size();
    for (const auto& s : c.starts) {
      EXPECT_EQ(out.text.compare(at, s.size(), s), 0)
          << "expected \"" << s << "\" at " << at << " in " << out.text;
      at = out.text.find('\n', at) + 1;
    }
    // After the last expected note only the closing tag may remain. One note too many would leave
    // the offset short of it.
    EXPECT_EQ(at, out.text.size() - std::string("</vesk>").size()) << "no other note";
  }
}

TEST_F(PromptNotesTest, TaskLeadReminderOnlyForPlainUserPrompts) {
  ASSERT_TRUE(rt_);
  // A brief of nothing but spaces counts as empty.
  lead_task("   ");
  seen_before();
  const auto plain = notes("status?");
  EXPECT_NE(plain.text.find("Reminder (task task-abc): brief is empty and title is still a draft"),
            std::string::npos)
      << plain.text;
  // A named sender is enough to drop the reminder, even without an agent id.
  EXPECT_EQ(notes("status?", std::nullopt, std::string("Bob")).text, "status?");
  agent_.flow = protocol::FlowTag{"f", "r", "n", ""};
  EXPECT_EQ(notes("status?").text, "status?") << "agentflow agents get no reminder";
}

TEST_F(PromptNotesTest, TaskLeadsFirstPromptCarriesTheLeadNote) {
  ASSERT_TRUE(rt_);
  // The brief is filled but the title is still a draft, which on a later prompt would bring a
  // reminder. Its absence below is therefore due to the leading note.
  lead_task("Do it well");
  const auto out = notes("start");
  EXPECT_NE(
      out.text.find("\nThis session is the lead agent for task task-abc (\"Ship it\", stage: in_progress, "
                    "draft title).\nKeep"),
      std::string::npos)
      << out.text;
  EXPECT_EQ(out.text.find("Reminder"), std::string::npos) << "a leading note leaves no room for the reminder";
}

TEST_F(PromptNotesTest, HubUpgradeIsAnnouncedOnce) {
  ASSERT_TRUE(rt_);
  lead_task("Do it well");
  {
    auto reg = shared_->registry.lock();
    registry::TaskHub hub;
    hub.root_dir = "/hubs/ship";
    hub.root_worktree_id = "w-hub";
    hub.mounts.push_back(registry::TaskMount{"api", "p1", "w1", false});
    reg->tasks[0].hub = hub;
    // With a brief and a locked title no reminder is due, so the second prompt can be compared
    // with its bare text.
    reg->tasks[0].title_locked = true;
  }
  seen_before();
  // The flag marks an announcement as pending. Building the first prompt's notes uses it up, so
  // the next prompt comes out bare.
  shared_->supervisor.lock()->slot(agent_.id).hub_note = true;
  const auto first = notes("next");
  EXPECT_NE(first.text.find(
                "Task task-abc (\"Ship it\") is now a multi-repo task hub at /hubs/ship (mounted repos: "
                "api; shared files: BRIEF.md, contracts/)."),
            std::string::npos)
      << first.text;
  EXPECT_EQ(notes("next").text, "next");
}

}  // namespace
}  // namespace talvo::runtime
