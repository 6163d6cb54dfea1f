// The hub's BRIEF.md as the runtime writes it: the header and mount table from the registry, the
// notes below the table kept, and the reader that takes the brief back out.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "git/git_fixture.h"
#include "store/registry/task_hub_brief.h"
#include "support/base/temp_dir.h"
#include "support/records.h"
#include "tasks/records/task_hub.h"

namespace talvo::task_hub {
namespace {

namespace stdfs = std::filesystem;
namespace gitfx = testing::gitfx;
using testing::TempDir;

// A hub folder and a registry with: api, a git repository (main worktree on main, a feature
// worktree on feat/x and a detached one); docs, a folder project; a task "t-hub" whose hub is
// `hub` and mounts nothing yet.
struct BriefFixture {
  // Members are initialised in declaration order, and `hub` and `api` are built from `tmp`, so
  // `tmp` has to stay above them. It is also destroyed after them.
  TempDir tmp;
  stdfs::path hub = tmp / "hubs" / "ship-it";
  stdfs::path api = gitfx::make_repo(tmp / "api");
  registry::Registry reg;

  BriefFixture() {
    // The first worktree gets the branch `feat/x`; the second is given no branch, and its row
    // shows `HEAD`.
    gitfx::add_git_worktree(api, tmp / "api-feat", "feat/x");
    gitfx::add_git_worktree(api, tmp / "api-detached");
    stdfs::create_directories(tmp / "docs");
    // The hub folder has to exist before the first rewrite: refresh_brief reports success but
    // writes nothing when it is absent.
    stdfs::create_directories(hub);
    reg.projects.push_back(testing::kind_project("p-api", api, protocol::ProjectKind::git, "w-api"));
    // The padding is deliberate: the table is expected to show `API` without the spaces. The
    // `projects[0]` lines rely on p-api being pushed first.
    reg.projects[0].alias = " API ";
    // The registered name differs from the git branch, so a row shows which of the two was used:
    // `feat/x` read from git or `feat-name` from the registry.
    reg.projects[0].worktrees.push_back(testing::named_worktree("w-feat", tmp / "api-feat", "feat-name"));
    reg.projects[0].worktrees.push_back(
        testing::named_worktree("w-detached", tmp / "api-detached", "detached-name"));
    // The folder `api-gone` is never created, so no branch can be read there and the row falls
    // back to the registered name.
    reg.projects[0].worktrees.push_back(
        testing::named_worktree("w-folder-gone", tmp / "api-gone", "gone-name"));
    reg.projects.push_back(
        testing::kind_project("p-docs", tmp / "docs", protocol::ProjectKind::folder, "w-docs"));
    reg.tasks.push_back(testing::hub_task(hub, "p-api", "w-api", "api"));
    task().title = "  Ship it  ";
    // hub_task is handed a mount of w-api; clearing the list lets each test state its own rows or
    // have none.
    task().hub->mounts.clear();
  }
  // Returns the last task, so a test that pushes another one into `reg` would change what the
  // helpers below work on.
  registry::TaskRec& task() { return reg.tasks.back(); }
  // Mounts are appended, and rows come out in that order. `feature` picks the Mode column: true
  // gives `feature`, false gives `reference`.
  void mount(std::string alias, std::string project, std::string worktree, bool feature) {
    task().hub->mounts.push_back({std::move(alias), std::move(project), std::move(worktree), feature});
  }
  // Rewrites the brief from the current registry and returns what is on disk, so notes already in
  // the file take part in the result.
  std::string written() {
    EXPECT_TRUE(refresh_brief(task(), reg));
    return gitfx::read_text(hub / "BRIEF.md");
  }
  // Holds only while the title is `Ship it` and the stage is in_progress; a test that changes
  // either compares the text itself. The closing blank line separates the brief from the start
  // marker.
  std::string header(std::string_view brief) const {
    return "# Ship it\n\n- **Task ID**: `t-hub`\n- **Stage**: `in_progress`\n- **Root**: `" + hub.string() +
           "`\n\n## Brief\n\n" + std::string(brief) + "\n\n";
  }
};

// Stands in the file when the task has no brief. The reader must recognise it and return nothing,
// or the prompt would be taken for a real goal.
constexpr std::string_view kPlaceholderLine =
    "_Describe the cross-repo goal, constraints, and acceptance criteria here._";

TEST(HubBrief, WritesTheHeaderAndOneRowPerMount) {
  BriefFixture f;
  f.mount("api", "p-api", "w-api", false);
  f.mount("feat", "p-api", "w-feat", true);
  f.mount("detached", "p-api", "w-detached", true);
  f.mount("vanished", "p-api", "w-folder-gone", true);
  f.mount("docs", "p-docs", "w-docs", false);
  // The project id is not in the registry, but the worktree is registered under p-api. The row
  // then shows the raw project id and the registered name `feat-name` instead of the live branch
  // `feat/x`, and still finds the path.
  f.mount("orphan", "p-unloaded", "w-feat", false);
  // Here the project is known and the worktree is not: the branch becomes `-` and the path stays
  // empty, but the row is kept.
  f.mount("forgotten", "p-api", "w-nowhere", true);
  const std::string t = f.tmp.path().string();
  EXPECT_EQ(f.written(), f.header(kPlaceholderLine) +
                             "<!-- vesk:mounts:start -->\n"
                             "## Mounted Repositories\n\n"
                             "| Alias | Project | Branch | Mode | Path |\n"
                             "| --- | --- | --- | --- | --- |\n"
                             "| `api` | API | `main` | reference | `" +
                             t +
                             "/api` |\n"
                             "| `feat` | API | `feat/x` | feature | `" +
                             t +
                             "/api-feat` |\n"
                             "| `detached` | API | `HEAD` | feature | `" +
                             t +
                             "/api-detached` |\n"
                             "| `vanished` | API | `gone-name` | feature | `" +
                             t +
                             "/api-gone` |\n"
                             "| `docs` | docs | `wt` | reference | `" +
                             t +
                             "/docs` |\n"
                             "| `orphan` | p-unloaded | `feat-name` | reference | `" +
                             t +
                             "/api-feat` |\n"
                             "| `forgotten` | API | `-` | feature | `` |\n"
                             "<!-- vesk:mounts:end -->\n");
}

TEST(HubBrief, WithoutMountsSaysSoAndShowsTheBriefOnceSet) {
  BriefFixture f;
  const std::string empty_block =
      "<!-- vesk:mounts:start -->\n## Mounted Repositories\n\n_No repositories mounted yet._\n"
      "<!-- vesk:mounts:end -->\n";
  EXPECT_EQ(f.written(), f.header(kPlaceholderLine) + empty_block);
  EXPECT_EQ(extract_brief_goal(f.hub), std::nullopt);

  // The outer whitespace is trimmed, while the line break between the two sentences survives both
  // the writing and the reading back.
  f.task().brief = "\n  Make api and web agree on the schema.\nKeep v1 working.  \n";
  f.task().stage = registry::Stage::in_review;
  // With no title, the heading is built from the source: kind `pr` and id `42` give `Pull request
  // #42`.
  f.task().title.reset();
  f.task().sources.push_back({"github", "pr", "42", "https://example.invalid/pr/42"});
  const std::string text = f.written();
  EXPECT_TRUE(text.starts_with("# Pull request #42\n\n- **Task ID**: `t-hub`\n- **Stage**: `in_review`\n"))
      << text;
  EXPECT_NE(text.find("## Brief\n\nMake api and web agree on the schema.\nKeep v1 working.\n\n<!-- vesk"),
            std::string::npos)
      << text;
  EXPECT_EQ(extract_brief_goal(f.hub), "Make api and web agree on the schema.\nKeep v1 working.");
}

TEST(HubBrief, KeepsWhatFollowsTheEndMarkerAndNothingAboveIt) {
  BriefFixture f;
  // Written with no earlier file present, so it has no notes and ends with the end marker and one
  // line break.
  const std::string fresh = f.written();
  const stdfs::path file = f.hub / "BRIEF.md";
  const std::string block_end = "<!-- vesk:mounts:end -->";
  const struct {
    std::string old_text;
    std::string want_tail;  // after the end marker in the rewritten file
  } cases[] = {
      // Notes with their own last line break stay exactly; without one they get it.
      {fresh + "\n## Notes\n\n- agreed on v2\n", "\n\n## Notes\n\n- agreed on v2\n"},
      {fresh + "notes  ", "\nnotes  \n"},
      // Only the first end marker counts; a second one is part of the notes.
      {fresh + "a\n" + block_end + "b\n", "\na\n" + block_end + "b\n"},
      // Blank notes go.
      {fresh + "\n\n \t\n", "\n"},
      // No end marker, or text that is not UTF-8: nothing is kept.
      {"# Mine\n\nhand-written\n", "\n"},
      {fresh + "caf\xe9\n", "\n"},
  };
  for (const auto& c : cases) {
    testing::write_file(file, c.old_text);
    const std::string text = f.written();
    // Dropping the last character of `fresh` removes its line break, so each `want_tail` starts
    // right behind the marker. For `notes  ` the tail is that line break, the notes with their
    // trailing spaces, and the added break.
    EXPECT_EQ(text, fresh.substr(0, fresh.size() - 1) + c.want_tail) << c.old_text;
  }
  // An edit above the marker is lost at the next rewrite.
  std::string edited = fresh;
  // The 8 is the length of `## Brief`, so the whole heading is swapped and nothing after it is
  // touched.
  edited.replace(edited.find("## Brief"), 8, "## Brief (edited)");
  testing::write_file(file, edited);
  EXPECT_EQ(f.written(), fresh);
}

TEST(HubBrief, WritesNothingWithoutHubFolderAndReportsAFailedWrite) {
  BriefFixture f;
  stdfs::remove_all(f.hub);
  EXPECT_TRUE(refresh_brief(f.task(), f.reg));
  EXPECT_FALSE(stdfs::exists(f.hub));

  registry::TaskRec bare;
  bare.id = "t-bare";
  // A task without a hub is a success as well, not an error.
  EXPECT_TRUE(refresh_brief(bare, f.reg));

  // A non-empty directory in place of the file makes the write fail without relying on
  // permissions.
  stdfs::create_directories(f.hub / "BRIEF.md" / "inside");
  const auto got = refresh_brief(f.task(), f.reg);
  // Must be an ASSERT, since the next line reads the error, which exists only on failure.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), error::Kind::io);
  EXPECT_TRUE(stdfs::is_directory(f.hub / "BRIEF.md" / "inside"));
}

// Works on text alone through brief_goal_of, without a fixture. A `## Goal` section ends at the
// next heading. With neither heading, the title and the `- **Repo**` line are skipped, and the
// remaining lines are joined without blank lines or carriage returns.
TEST(HubBrief, ReaderTakesTheBriefOutOfEveryLayout) {
  const struct {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"# T\n\n- **Task ID**: `x`\n\n## Brief\n\nShip v2.\n\n<!-- vesk:mounts:start -->\n## Mounted "
       "Repositories\n",
       "Ship v2."},
      {"# T\n\n## Brief\n\n" + std::string(kPlaceholderLine) + "\n\n<!-- vesk:mounts:start -->\n",
       std::nullopt},
      {"# Old\n\n## Goal\n\nOld goal.\n\n## Notes\n\nnot the goal\n", "Old goal."},
      {"# Old\r\n- **Repo**: x\r\nfirst line\r\n\r\nsecond line\r\n", "first line\nsecond line"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(brief_goal_of(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace talvo::task_hub
