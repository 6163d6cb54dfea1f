/*
 * Runs the registry's migrations on registries built in memory and checks the records they leave.
 * The task migration is given worktrees that share a task, dangling links and worktrees without a
 * task. The space migration turns legacy spaces into hub tasks and reads their goal text from
 * BRIEF.md in the space's folder. The builders at the top make records with fixed ids, so a test
 * can look them up by name afterwards. A migration returns whether it changed something, and
 * several tests run it a second time to check that nothing is left to do.
 */
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/registry/registry.h"
#include "store/registry/task_hub_brief.h"
#include "support/base/temp_dir.h"

namespace talvo::registry::migrate_test {
namespace {

namespace stdfs = std::filesystem;

WorktreeRec wt(std::string id, stdfs::path path, std::optional<std::string> task = std::nullopt) {
  WorktreeRec w;
  // The name is copied from the id first, because the next line moves the id away.
  w.name = id;
  w.id = std::move(id);
  w.path = std::move(path);
  w.task = std::move(task);
  return w;
}

ProjectRec folder_project(std::string id, std::vector<WorktreeRec> worktrees) {
  ProjectRec p;
  p.id = std::move(id);
  p.path = "/nonexistent/registry-migrate/" + p.id;
  p.kind = protocol::ProjectKind::folder;
  WorktreeRec main = wt("main-" + p.id, p.path);
  main.is_main = true;
  // The main worktree goes in front, so the worktrees a test passes in start at index 1.
  worktrees.insert(worktrees.begin(), std::move(main));
  p.worktrees = std::move(worktrees);
  return p;
}

TaskRec task(std::string id, std::optional<std::string> title = std::nullopt) {
  TaskRec t;
  t.id = std::move(id);
  t.title = std::move(title);
  // Matches the project id "p" that the tests give to folder_project.
  t.project_id = "p";
  return t;
}

AgentRec agent(std::string id, std::string worktree, std::uint64_t created, std::uint64_t active = 0) {
  AgentRec a;
  a.id = std::move(id);
  a.worktree_id = std::move(worktree);
  a.backend = "pi";
  a.created_ts = created;
  a.last_activity = active;
  return a;
}

// Dereferences without checking: the worktree must exist and its link must name an existing task.
// The reference points into the registry, so it must not be kept across a change to the task list.
const TaskRec& task_of(const Registry& r, std::string_view worktree_id) {
  return **r.task(*(*r.worktree(worktree_id))->task);
}

// ---------------------------------------------------------------------------------------------
// One task per worktree

TEST(MigrateTasks, ATaskWithTwoWorktreesKeepsTheOneWithTheLatestAgentActivity) {
  Registry r;
  r.projects = {folder_project("p", {wt("w-a", "/nonexistent/a", "t"), wt("w-b", "/nonexistent/b", "t")})};
  r.tasks = {task("0123456789-parent", "  Parent  ")};
  // Replaces the long id from the builder, so that the links of both worktrees resolve to this
  // task.
  r.tasks[0].id = "t";
  r.tasks[0].worktree_id = "w-a";
  // By last_activity alone w-a would win, 50 against 40. The creation time counts as well, so the
  // 60 of "newer" puts w-b ahead even though its last_activity is 0.
  r.agents = {agent("old", "w-a", 10, 50), agent("new", "w-b", 20, 40), agent("newer", "w-b", 60, 0)};

  EXPECT_TRUE(r.migrate_tasks_and_worktrees());
  const TaskRec& parent = **r.task("t");
  EXPECT_EQ(parent.worktree_id, "w-b");
  EXPECT_EQ(parent.branch, "w-b") << "a folder project's branch is the worktree's name";
  // The lead follows creation time, not activity: on w-b, "new" was created at 20 and "newer" at
  // 60.
  EXPECT_EQ(parent.lead_agent_id, "new");

  ASSERT_EQ(r.tasks.size(), 2u);
  // Split-off tasks are appended, so the parent keeps index 0.
  const TaskRec& split = r.tasks[1];
  EXPECT_EQ((*r.worktree("w-a"))->task, split.id);
  EXPECT_EQ(split.title, "w-a");
  // The parent's title appears trimmed. The value in parentheses is the short id, which for a
  // one-letter id is the id itself.
  EXPECT_EQ(split.brief, "Split from task \"Parent\" (t) during Task-Worktree 1:1 migration.");
  EXPECT_EQ(split.worktree_id, "w-a");
  EXPECT_EQ(split.branch, "w-a");
  EXPECT_EQ(split.stage, Stage::in_progress) << "a folder project's worktree is never merged";
  EXPECT_FALSE(split.done_ts);
  EXPECT_EQ(split.lead_agent_id, "old");
  EXPECT_EQ(split.created_ts, split.stage_ts);
  EXPECT_TRUE(split.title_locked);
  EXPECT_EQ(split.project_id, "p");

  EXPECT_FALSE(r.migrate_tasks_and_worktrees());
}

TEST(MigrateTasks, WithoutAgentsTheCurrentWorktreeThenTheNewerFolderWins) {
  testing::TempDir dir;
  stdfs::create_directories(dir / "old");
  stdfs::create_directories(dir / "new");
  const auto now = stdfs::file_time_type::clock::now();
  // Explicit times an hour apart keep the result independent of how quickly the two folders were
  // created.
  stdfs::last_write_time(dir / "old", now - std::chrono::hours(2));
  stdfs::last_write_time(dir / "new", now - std::chrono::hours(1));

  Registry current;
  // w-new is listed first and has the newer folder, so w-old can be kept only because the task
  // already names it.
  current.projects = {folder_project("p", {wt("w-new", dir / "new", "t"), wt("w-old", dir / "old", "t")})};
  current.tasks = {task("t")};
  current.tasks[0].worktree_id = "w-old";
  EXPECT_TRUE(current.migrate_tasks_and_worktrees());
  EXPECT_EQ((*current.task("t"))->worktree_id, "w-old");

  Registry by_time = current;
  // Puts the copy back to an unmigrated state: the split-off task is cut away, the parent loses
  // its worktree and branch, and the loop below points both ordinary worktrees at t again.
  by_time.tasks.resize(1);
  by_time.tasks[0].worktree_id.reset();
  by_time.tasks[0].branch.reset();
  for (auto& w : by_time.projects[0].worktrees) {
    // The main worktree is left out, or it would be a further candidate for t.
    if (!w.is_main) w.task = "t";
  }
  EXPECT_TRUE(by_time.migrate_tasks_and_worktrees());
  EXPECT_EQ((*by_time.task("t"))->worktree_id, "w-new");
  // The split-off task is named after the task's short id when it has no title or sources.
  EXPECT_EQ(task_of(by_time, "w-old").brief, "Split from task \"t\" (t) during Task-Worktree 1:1 migration.");
}

TEST(MigrateTasks, ParentTitleFallsBackToTheFirstSourceThenTheShortId) {
  for (const bool with_source : {true, false}) {
    Registry r;
    r.projects = {folder_project("p", {wt("w-a", "/nonexistent/a", "t"), wt("w-b", "/nonexistent/b", "t")})};
    // A title of blanks counts as no title, which is what starts the fallback.
    r.tasks = {task("abcdef0123456789", " ")};
    // Indexes 1 and 2 are w-a and w-b, after the main worktree. Their links to "t" have to be
    // changed to the long id, or they would name no task and there would be nothing to split.
    r.projects[0].worktrees[1].task = r.projects[0].worktrees[2].task = r.tasks[0].id;
    if (with_source) r.tasks[0].sources = {{"github", "issue", "12", "u"}};
    r.tasks[0].title_locked = true;
    r.migrate_tasks_and_worktrees();
    // A source gives "#" and its id, here #12. Without one, the first eight characters of the task
    // id stand in, and they appear in the parentheses in both cases.
    const std::string title = with_source ? "#12" : "abcdef01";
    EXPECT_EQ(r.tasks.back().brief,
              "Split from task \"" + title + "\" (abcdef01) during Task-Worktree 1:1 migration.");
  }
}

TEST(MigrateTasks, RepairsLinksAndGivesOrdinaryWorktreesATask) {
  Registry r;
  WorktreeRec hidden = wt("w-hidden", "/nonexistent/h");
  hidden.hidden = true;
  WorktreeRec lost = wt("w-lost", "/nonexistent/l", "gone");
  lost.lost = true;
  // A blank name makes the new task use its fallback title.
  lost.name = " ";
  r.projects = {folder_project("p", {wt("w-orphan", "/nonexistent/o"), hidden, lost, wt("w-claimed", "/x"),
                                     wt("w-hubwt", "/nonexistent/hw", "t-hub")})};
  r.tasks = {task("t-hub", "Hub"), task("t-sourced")};
  // The hub claims w-claimed through a mount it created, although that worktree has no link back
  // yet. The second mount names a worktree that exists nowhere.
  r.tasks[0].hub = TaskHub{"hub",
                           "/nonexistent/hub",
                           "root",
                           std::nullopt,
                           {{"c", "p", "w-claimed", true}, {"v", "p", "w-vanished", true}}};
  r.tasks[0].worktree_id = "w-hubwt";
  r.tasks[1].sources = {{"github", "issue", "3", "u"}};
  r.agents = {agent("top", "w-orphan", 5), agent("flowy", "w-orphan", 1)};
  // A flow editor agent is not top-level, so "flowy" is passed over as lead although it was
  // created at 1, before "top" at 5.
  r.agents[1].flow_editor = "f";

  EXPECT_TRUE(r.migrate_tasks_and_worktrees());

  const TaskRec& hub = **r.task("t-hub");
  EXPECT_FALSE(hub.worktree_id) << "a hub task owns its hub, not a worktree";
  ASSERT_EQ(hub.hub->mounts.size(), 1u) << "the mount of a vanished worktree is dropped";
  EXPECT_EQ((*r.worktree("w-claimed"))->task, "t-hub");
  EXPECT_TRUE((*r.task("t-sourced"))->title_locked);

  // Main and hidden worktrees are not given a task of their own.
  EXPECT_FALSE((*r.worktree("main-p"))->task);
  EXPECT_FALSE((*r.worktree("w-hidden"))->task);
  const TaskRec& orphan = task_of(r, "w-orphan");
  EXPECT_EQ(orphan.title, "w-orphan");
  EXPECT_FALSE(orphan.brief);
  EXPECT_EQ(orphan.stage, Stage::in_progress);
  EXPECT_EQ(orphan.lead_agent_id, "top") << "only top-level agents lead";
  // The dangling link is cleared and the worktree gets a task of its own; lost and unnamed, it has
  // no branch and its title falls back.
  const TaskRec& relinked = task_of(r, "w-lost");
  EXPECT_NE(relinked.id, "gone");
  EXPECT_EQ(relinked.title, "Worktree");
  EXPECT_FALSE(relinked.branch);

  EXPECT_FALSE(r.migrate_tasks_and_worktrees());
}

TEST(MigrateTasks, ATaskLeftWithoutWorktreeAdoptsOneThatPointsAtIt) {
  Registry r;
  r.projects = {folder_project("p", {})};
  r.projects[0].worktrees[0].task = "t";  // a main worktree still pointing at the task
  r.tasks = {task("t")};
  EXPECT_TRUE(r.migrate_tasks_and_worktrees());
  // The main worktree would get no new task, but a link it already carries is enough for the task
  // to adopt it.
  EXPECT_EQ((*r.task("t"))->worktree_id, "main-p");
  EXPECT_FALSE(r.migrate_tasks_and_worktrees());
}

// ---------------------------------------------------------------------------------------------
// Legacy spaces

LegacySpaceRec space(std::string id, stdfs::path root, std::vector<LegacySpaceMount> mounts) {
  LegacySpaceRec s;
  s.name = "Space " + id;
  s.slug = "space-" + id;
  s.root_worktree_id = "root-" + id;
  // Moved only after the name, slug and root id have been built from it.
  s.id = std::move(id);
  s.root_dir = std::move(root);
  s.mounts = std::move(mounts);
  s.created_ts = 1234;
  return s;
}

TEST(MigrateSpaces, EachSpaceBecomesAHubTask) {
  testing::TempDir dir;
  testing::write_file(dir / "one/BRIEF.md",
                      "# Space one\n\n- **Repos**: x\n\n## Goal\n\nShip the rename.\n\n## Notes\nlater\n"
                      "<!-- vesk:mounts:start -->\n## Mounted Repositories\n");
  Registry r;
  r.projects = {folder_project("p", {wt("w-made", "/nonexistent/m"), wt("w-ref", "/nonexistent/r")})};
  // The two mounts differ in their last flag: w-made was created for the space, w-ref is only
  // referenced. The second space's folder does not exist, so there is no brief to read and its
  // root is marked lost.
  r.spaces = {space("s1", dir / "one", {{"made", "p", "w-made", true}, {"ref", "p", "w-ref", false}}),
              space("s2", dir / "missing", {})};

  EXPECT_TRUE(r.migrate_spaces_into_tasks());
  EXPECT_TRUE(r.spaces.empty());
  ASSERT_EQ(r.tasks.size(), 2u);

  const TaskRec& one = **r.task("s1");
  EXPECT_EQ(one.title, "Space s1");
  // Only the Goal section is taken, without the repository list, the notes or the text after the
  // marker.
  EXPECT_EQ(one.brief, "Ship the rename.");
  EXPECT_EQ(one.stage, Stage::in_progress);
  EXPECT_TRUE(one.title_locked);
  EXPECT_FALSE(one.project_id);
  EXPECT_EQ(one.created_ts, 1234u);
  EXPECT_EQ(one.stage_ts, 1234u);
  ASSERT_TRUE(one.hub);
  EXPECT_EQ(one.hub->slug, "space-s1");
  EXPECT_EQ(one.hub->mounts,
            (std::vector<TaskMount>{{"made", "p", "w-made", true}, {"ref", "p", "w-ref", false}}));
  const WorktreeRec& root = *one.hub->root_worktree;
  EXPECT_EQ(root.id, "root-s1");
  EXPECT_TRUE(root.is_main && root.hidden);
  EXPECT_FALSE(root.lost);
  EXPECT_EQ(root.task, "s1");
  EXPECT_EQ((*r.worktree("w-made"))->task, "s1");
  // A worktree mounted by reference stays free of the link, while the one created for the space
  // now points at the hub task.
  EXPECT_FALSE((*r.worktree("w-ref"))->task);

  const TaskRec& two = **r.task("s2");
  EXPECT_FALSE(two.brief);
  EXPECT_TRUE(two.hub->root_worktree->lost);

  EXPECT_FALSE(r.migrate_spaces_into_tasks());
}

TEST(MigrateSpaces, ASpaceWhoseWorktreeHasATaskReusesIt) {
  Registry r;
  r.projects = {folder_project("p", {wt("w-made", "/nonexistent/m", "t")})};
  // The first task has a blank title to be filled in, the second occupies the id that the spaces
  // would otherwise pass on.
  r.tasks = {task("t", " "), task("s1", "Taken id")};
  r.tasks[0].brief = "Kept brief";
  r.tasks[0].worktree_id = "w-made";
  r.tasks[0].stage = Stage::blocked;
  r.spaces = {space("s1", "/nonexistent/s1", {{"made", "p", "w-made", true}}),
              space("s1", "/nonexistent/s1b", {})};
  r.agents = {agent("a", "root-s1", 3)};

  EXPECT_TRUE(r.migrate_spaces_into_tasks());
  const TaskRec& t = **r.task("t");
  // Just the blank title is replaced by the space's name; the existing brief and stage stay.
  EXPECT_EQ(t.title, "Space s1");
  EXPECT_EQ(t.brief, "Kept brief");
  EXPECT_EQ(t.stage, Stage::blocked);
  // Once the task owns a hub it gives up its direct worktree.
  EXPECT_FALSE(t.worktree_id);
  EXPECT_EQ(t.hub->root_worktree_id, "root-s1");
  EXPECT_EQ(t.lead_agent_id, "a");

  // The second space's id is taken, so its task gets a fresh one.
  ASSERT_EQ(r.tasks.size(), 3u);
  EXPECT_NE(r.tasks[2].id, "s1");
  EXPECT_EQ(r.tasks[2].id.size(), 36u);
  EXPECT_EQ(r.tasks[2].hub->slug, "space-s1");
}

TEST(BriefGoal, ReadsTheGoalOfABrief) {
  struct Case {
    const char* brief;
    std::optional<std::string> goal;
  };
  // The expected values set these rules: Goal wins over Brief, and an empty Goal does not fall
  // through to Brief. Without either heading the free text counts, minus title, bullet list and
  // placeholder. Line ends become plain newlines, and outer blanks are trimmed while inner
  // indentation stays.
  const Case cases[] = {
      {"## Goal\n  Do X.\n\n## Notes\nno", "Do X."},
      {"# T\n## Brief\nB1\nB2\n## Other", "B1\nB2"},
      {"# Title\r\n- **Repo**: a\r\n\r\nFree line\r\n  second  \r\n", "Free line\n  second"},
      {"# T\n\n_Describe the cross-repo goal, constraints, and acceptance criteria here._\n", std::nullopt},
      {"text\n<!-- vesk:mounts:start -->\n## Goal\nafter the marker", "text"},
      {"## Goal\n\n## Brief\nnot this", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(task_hub::brief_goal_of(c.brief), c.goal) << c.brief;

  testing::TempDir dir;
  // No BRIEF.md exists yet, which gives no goal, just as the invalid UTF-8 below does.
  EXPECT_EQ(task_hub::extract_brief_goal(dir.path()), std::nullopt);
  testing::write_file(dir / "BRIEF.md", "bad \xff utf-8");
  EXPECT_EQ(task_hub::extract_brief_goal(dir.path()), std::nullopt);
}

}  // namespace
}  // namespace talvo::registry::migrate_test
