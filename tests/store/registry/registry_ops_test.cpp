/*
 * Checks how the registry finds records and how edits keep them consistent with each other. Many
 * tests start from sample(), where a worktree links to its task, a task names its worktree and
 * lead agent, and a hub task holds a root worktree and mounts. Lookups follow these links in a
 * fixed order. Edits such as dropping a worktree or unloading a project must clear the links from
 * the other side too, and they return the ids of the agents they touched.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/registry/registry.h"
#include "support/base/temp_dir.h"

namespace talvo::registry::ops_test {
namespace {

namespace stdfs = std::filesystem;
using Ids = std::vector<std::string>;

WorktreeRec wt(std::string id, std::optional<std::string> task = std::nullopt, bool is_main = false) {
  WorktreeRec w;
  // Path and name are built from the id before it is moved into the record.
  w.path = "/nonexistent/registry-ops/" + id;
  w.name = id;
  w.id = std::move(id);
  w.is_main = is_main;
  w.task = std::move(task);
  return w;
}

AgentRec agent(std::string id, std::string worktree, std::uint64_t created = 0) {
  AgentRec a;
  a.id = std::move(id);
  a.worktree_id = std::move(worktree);
  a.backend = "pi";
  a.created_ts = created;
  return a;
}

// Hub tasks in these tests are made with an id alone, since their worktrees come from the hub and
// not from worktree_id.
TaskRec task(std::string id, std::optional<std::string> project = std::nullopt,
             std::optional<std::string> worktree = std::nullopt) {
  TaskRec t;
  t.id = std::move(id);
  t.project_id = std::move(project);
  t.worktree_id = std::move(worktree);
  return t;
}

ProjectRec project(std::string id, std::vector<WorktreeRec> worktrees) {
  ProjectRec p;
  p.path = "/nonexistent/registry-ops/" + id;
  p.id = std::move(id);
  p.worktrees = std::move(worktrees);
  return p;
}

// Two projects; task t1 owns w1 with two agents; a hub task th with its root and a mount of w2.
Registry sample() {
  Registry r;
  r.projects = {project("p1", {wt("m1", std::nullopt, true), wt("w1", "t1")}),
                project("p2", {wt("m2", std::nullopt, true), wt("w2", "th")})};
  r.tasks = {task("t1", "p1", "w1"), task("th")};
  // The root's record is stored inside the hub and not in a project's list, which is why lookups
  // and drops treat it separately.
  r.tasks[1].hub =
      TaskHub{"hub", "/nonexistent/hub", "root", wt("root", "th", true), {{"w2", "p2", "w2", true}}};
  r.agents = {agent("a1", "w1", 10), agent("a2", "w1", 20), agent("ah", "root", 5)};
  r.tasks[0].lead_agent_id = "a1";
  r.tasks[1].lead_agent_id = "ah";
  return r;
}

TEST(RegistryLookup, UnknownIdsGiveTheirKinds) {
  Registry r = sample();
  EXPECT_EQ(r.project("nope").error().fmt(), "unknown project");
  EXPECT_EQ(r.project_mut("nope").error().kind(), error::Kind::unknown_project);
  EXPECT_EQ(r.worktree("nope").error().fmt(), "unknown worktree");
  EXPECT_EQ(r.task_mut("nope").error().fmt(), "unknown task");
  EXPECT_EQ(r.agent("nope").error().fmt(), "unknown agent");
  EXPECT_EQ(r.agent_mut("nope").error().kind(), error::Kind::unknown_agent);

  // Hub roots are worktrees for lookups, but belong to no project.
  EXPECT_EQ((*r.worktree("root"))->task, "th");
  EXPECT_EQ(r.project_for_worktree("root").error().kind(), error::Kind::unknown_worktree);
  EXPECT_EQ((*r.project_for_worktree("w2"))->id, "p2");
}

TEST(RegistryLookup, TaskForWorktreeRulesInOrder) {
  Registry r = sample();
  EXPECT_EQ(r.task_for_worktree("root")->id, "th");
  EXPECT_EQ(r.task_for_worktree("w1")->id, "t1");
  // m1 is a main worktree with no link, and no task names or mounts it.
  EXPECT_EQ(r.task_for_worktree("m1"), nullptr);

  // A dangling link falls through to the task that owns the worktree.
  r.projects[1].worktrees[1].task = "gone";
  // Task th has no worktree_id; its claim on w2 comes from the mount it created.
  EXPECT_EQ(r.task_for_worktree("w2")->id, "th");
  // The hub of the task, not its mount, wins for the root even against a worktree link.
  EXPECT_EQ(r.task_by_hub_root("root")->id, "th");
  EXPECT_EQ(r.task_by_hub_root("w2"), nullptr);

  EXPECT_TRUE(r.task_has_worktree("th"));
  r.tasks.push_back(task("t-linked"));
  // With no worktree_id, no hub and no worktree pointing at it, the task has nothing to work in.
  EXPECT_FALSE(r.task_has_worktree("t-linked"));
  // A link from the worktree's side is enough, even though the task itself names no worktree.
  r.projects[0].worktrees[0].task = "t-linked";
  EXPECT_TRUE(r.task_has_worktree("t-linked"));
  EXPECT_FALSE(r.task_has_worktree("nope"));
}

// A caller working in a worktree that hubs share by reference acts for the first open one of them;
// the plain lookup finds no task there, and every rule of the plain lookup comes first.
TEST(RegistryLookup, CallerWorktreeFallsBackToTheFirstOpenHubMountingItByReference) {
  Registry r = sample();
  const auto hub = [](std::string id, std::string root, std::vector<TaskMount> mounts) {
    TaskRec t = task(std::move(id));
    // The id is needed several times here, so it is read from the task, into which the parameter
    // was already moved.
    t.hub = TaskHub{t.id, "/nonexistent/" + t.id, root, wt(root, t.id, true), std::move(mounts)};
    return t;
  };
  // Each of the four added hubs mounts m1 by reference. They are listed so that two closed ones
  // come before the first that may be chosen.
  r.tasks.push_back(hub("t-done", "root-done", {{"api", "p1", "m1", false}}));
  r.tasks.back().stage = Stage::done;
  r.tasks.push_back(hub("t-archived", "root-archived", {{"api", "p1", "m1", false}}));
  r.tasks.back().archived_ts = 5;
  r.tasks.push_back(hub("t-first", "root-first", {{"web", "p2", "m2", false}, {"api", "p1", "m1", false}}));
  r.tasks.push_back(hub("t-second", "root-second", {{"api", "p1", "m1", false}, {"one", "p1", "w1", false}}));

  const struct {
    std::string worktree_id;
    const char* plain;   // task_for_worktree
    const char* caller;  // task_for_caller_worktree
  } cases[] = {
      {"m1", nullptr, "t-first"},  // closed and archived hubs are passed over
      {"m2", nullptr, "t-first"},
      {"w1", "t1", "t1"},  // its own task wins over a hub that mounts it
      {"root-second", "t-second", "t-second"},
      {"w2", "th", "th"},
      {"nope", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const TaskRec* plain = r.task_for_worktree(c.worktree_id);
    const TaskRec* caller = r.task_for_caller_worktree(c.worktree_id);
    // A null task is turned into "none" on both sides, because a std::string cannot be made from a
    // null pointer.
    EXPECT_EQ(plain ? plain->id.c_str() : "none", std::string(c.plain ? c.plain : "none")) << c.worktree_id;
    EXPECT_EQ(caller ? caller->id.c_str() : "none", std::string(c.caller ? c.caller : "none"))
        << c.worktree_id;
  }
  // Once the first one is closed, the next open hub in list order takes over.
  (*r.task_mut("t-first"))->canceled_ts = 9;
  // Setting canceled_ts is enough to close a hub here; its stage was not touched.
  EXPECT_EQ(r.task_for_caller_worktree("m1")->id, "t-second");
  // t-first was the one hub that mounted m2, so nothing takes its place.
  EXPECT_EQ(r.task_for_caller_worktree("m2"), nullptr);
}

TEST(RegistryLookup, FindTaskBySourceIgnoresTheUrl) {
  Registry r = sample();
  r.tasks[0].sources = {{"github", "issue", "7", "https://a.invalid/7"}};
  EXPECT_EQ(r.find_task_by_source("p1", {"github", "issue", "7", "https://b.invalid/moved"})->id, "t1");
  // The project and the source's kind have to match as well as the id, so these two lookups find
  // nothing.
  EXPECT_EQ(r.find_task_by_source("p2", {"github", "issue", "7", ""}), nullptr);
  EXPECT_EQ(r.find_task_by_source("p1", {"github", "pr", "7", ""}), nullptr);
}

TEST(RegistryLookup, ResolveProjectPasses) {
  testing::TempDir home;
  testing::ScopedEnv env;
  // Lets the leading ~ in the first lookup resolve to the temporary folder.
  env.set("HOME", home.path().string());
  stdfs::create_directories(home / "code/Alpha");

  Registry r;
  r.projects = {project("p-hidden", {}), project("P-1", {}), project("p-2", {}), project("p-3", {})};
  // The hidden project has the same folder as P-1 and comes first in the list, so a lookup that
  // did not skip it would return the wrong one.
  r.projects[0].path = home / "code/Alpha";
  r.projects[0].hidden = true;
  r.projects[1].path = home / "code/Alpha";
  r.projects[2].path = "/nonexistent/elsewhere/beta";
  r.projects[3].path = "/nonexistent/elsewhere/gamma";
  r.projects[3].alias = " Main Site ";

  EXPECT_EQ(r.resolve_project("  ~/code/Alpha  ")->id, "P-1");  // hidden ones are skipped
  // Paths are compared after normalisation, so the extra "." makes no difference.
  EXPECT_EQ(r.resolve_project((home / "code/./Alpha").string())->id, "P-1");
  EXPECT_EQ(r.resolve_project("p-2")->id, "p-2");
  EXPECT_EQ(r.resolve_project("p-1"), nullptr);  // ids match exactly; "p-1" is no folder name
  // Folder names and aliases match without regard to case, and the alias is trimmed first: " Main
  // Site " answers to "main site".
  EXPECT_EQ(r.resolve_project("BETA")->id, "p-2");
  EXPECT_EQ(r.resolve_project("main site")->id, "p-3");
  EXPECT_EQ(r.resolve_project("alpha")->id, "P-1");
  // An exact id does not reach a hidden project either.
  EXPECT_EQ(r.resolve_project("p-hidden"), nullptr);
  EXPECT_EQ(r.resolve_project("   "), nullptr);
}

TEST(RegistryChange, AddTaskAndWorktree) {
  Registry r = sample();
  const std::string id = r.add_task("p1", "  Untrimmed ", std::nullopt, {{"github", "issue", "1", "u"}});
  const TaskRec& t = **r.task(id);
  EXPECT_EQ(id.size(), 36u);
  // In a UUID written as 8-4-4-4-12 digits, index 14 starts the third group and holds the version,
  // here 4.
  EXPECT_EQ(id[14], '4');
  // The title is stored exactly as passed; add_task does not trim it.
  EXPECT_EQ(t.title, "  Untrimmed ");
  EXPECT_TRUE(t.title_locked);
  EXPECT_EQ(t.stage, Stage::new_);
  EXPECT_EQ(t.created_ts, t.stage_ts);
  EXPECT_GT(t.created_ts, 0u);
  // Comparing addresses shows that the lookup returns the stored record at the end of the list,
  // not a copy.
  EXPECT_EQ(&t, &r.tasks.back());

  EXPECT_EQ(r.add_worktree("nope", "/x", "x", false).error().kind(), error::Kind::unknown_project);
  const auto w = r.add_worktree("p2", "/x", "x", false);
  ASSERT_TRUE(w);
  EXPECT_EQ(r.projects[1].worktrees.back().id, *w);
  EXPECT_FALSE(r.projects[1].worktrees.back().task || r.projects[1].worktrees.back().lost);
}

TEST(RegistryChange, DropWorktreeTakesItsAgentsMountsAndLinks) {
  Registry r = sample();
  r.agents.push_back(agent("a-other", "m1"));
  // The ids of the removed agents come back in list order.
  EXPECT_EQ(r.drop_worktree("w1"), (Ids{"a1", "a2"}));
  EXPECT_FALSE(r.worktree("w1"));
  // Of four agents, "ah" on the hub root and "a-other" on m1 remain.
  EXPECT_EQ(r.agents.size(), 2u);
  EXPECT_FALSE(r.tasks[0].worktree_id);
  EXPECT_FALSE(r.tasks[0].lead_agent_id);

  // No agent lives on w2, so the result is empty although the mount is still removed.
  EXPECT_EQ(r.drop_worktree("w2"), Ids{});
  EXPECT_TRUE(r.tasks[1].hub->mounts.empty());

  // A hub root is not a project worktree: its record stays with the hub.
  EXPECT_EQ(r.drop_worktree("root"), Ids{"ah"});
  EXPECT_TRUE(r.tasks[1].hub->root_worktree);
  EXPECT_FALSE(r.tasks[1].lead_agent_id);
  // An unknown worktree gives an empty list here, where mark_lost gives an error.
  EXPECT_EQ(r.drop_worktree("nope"), Ids{});
}

TEST(RegistryChange, DropWorktreeHandsTheLeadToTheNextAgent) {
  Registry r = sample();
  r.tasks[0].worktree_id.reset();
  // Turns t1 into a hub with two mounts, so that after w1 is gone its other worktree can still
  // supply a lead.
  r.tasks[0].hub =
      TaskHub{"h", "/h", "root1", std::nullopt, {{"a", "p1", "w1", true}, {"b", "p1", "m1", true}}};
  r.agents.push_back(agent("a-m1", "m1", 1));
  EXPECT_EQ(r.drop_worktree("w1"), (Ids{"a1", "a2"}));
  EXPECT_EQ(r.tasks[0].lead_agent_id, "a-m1");
}

TEST(RegistryChange, MarkLost) {
  Registry r = sample();
  EXPECT_EQ(*r.mark_lost("w1"), (Ids{"a1", "a2"}));
  EXPECT_TRUE((*r.worktree("w1"))->lost);
  EXPECT_EQ((*r.agent("a2"))->status, protocol::AgentStatus::lost);
  // Agents on other worktrees keep their status.
  EXPECT_EQ((*r.agent("ah"))->status, protocol::AgentStatus::idle);
  EXPECT_EQ(*r.mark_lost("root"), Ids{"ah"});
  EXPECT_EQ(r.mark_lost("nope").error().kind(), error::Kind::unknown_worktree);
}

TEST(RegistryChange, UnloadProjectKeepsMultiRepoTasksAndCleansLineups) {
  Registry r = sample();
  r.tasks[1].project_id = "p2";
  r.tasks.push_back(task("t-remembered", "p2"));
  // This task remembers mounts in two projects, so unloading p2 shortens its history but keeps the
  // task. The next one remembers p2 alone and goes with it.
  r.tasks.back().mount_history = {{"a", "p2", std::nullopt, true}, {"b", "p1", std::nullopt, false}};
  r.tasks.push_back(task("t-single", "p2"));
  r.tasks.back().mount_history = {{"a", "p2", std::nullopt, true}};
  // Without p2 these become {p1,p3}, {p3}, {p3,p1}, {p1} and {p3,p1}. Lists of one are dropped,
  // and order does not matter for equality, so only the first survives.
  r.recent_lineups = {{"p1", "p2", "p3"}, {"p2", "p3"}, {"p3", "p1", "p2"}, {"p1", "p2"}, {"p3", "p1"}};
  // An alias goes when its key contains the unloaded id as a whole part. The key p22+p3 merely
  // begins with the same characters and has to stay.
  r.lineup_aliases = {{"p1+p2", "x"}, {"p1+p3", "y"}, {"p2", "z"}, {"p22+p3", "w"}};

  EXPECT_EQ(r.unload_project("nope").error().kind(), error::Kind::unknown_project);
  // No agent lives in p2's own worktrees; "ah" sits on the hub root and is not affected.
  EXPECT_EQ(*r.unload_project("p2"), Ids{});

  EXPECT_FALSE(r.project("p2"));
  EXPECT_FALSE(r.task("t-single"));
  const TaskRec& hub = **r.task("th");
  EXPECT_FALSE(hub.project_id);
  EXPECT_TRUE(hub.hub->mounts.empty());
  const TaskRec& remembered = **r.task("t-remembered");
  EXPECT_FALSE(remembered.project_id);
  ASSERT_EQ(remembered.mount_history.size(), 1u);
  EXPECT_EQ(remembered.mount_history[0].project_id, "p1");

  // Three projects keep two; two projects shrink to one and go; equal keys keep the first.
  EXPECT_EQ(r.recent_lineups, (std::vector<Ids>{{"p1", "p3"}}));
  EXPECT_EQ(r.lineup_aliases, (std::map<std::string, std::string>{{"p1+p3", "y"}, {"p22+p3", "w"}}));
}

TEST(RegistryChange, RecordLineup) {
  Registry r;
  // A single project is not a lineup and is not recorded.
  r.record_lineup({"a"});
  EXPECT_TRUE(r.recent_lineups.empty());
  r.record_lineup({"b", "a"});
  // The repeated "a" is removed, leaving {a,b}. That is the same set as {b,a}, so it replaces the
  // older entry and its order is kept.
  r.record_lineup({"a", "b", "a"});
  EXPECT_EQ(r.recent_lineups, (std::vector<Ids>{{"a", "b"}}));
  // Eight new lineups fill the list to its limit of eight, newest first.
  for (int i = 0; i < 8; ++i) r.record_lineup({"x" + std::to_string(i), "y"});
  ASSERT_EQ(r.recent_lineups.size(), 8u);
  EXPECT_EQ(r.recent_lineups.front(), (Ids{"x7", "y"}));
  EXPECT_EQ(r.recent_lineups.back(), (Ids{"x0", "y"}));  // {a, b} pushed out
  // The set {x3,y} is already stored, so it moves to the front in the new order and the size stays
  // at eight.
  r.record_lineup({"y", "x3"});
  EXPECT_EQ(r.recent_lineups.front(), (Ids{"y", "x3"}));
  EXPECT_EQ(r.recent_lineups.size(), 8u);
}

TEST(RegistryChange, SyncTaskLead) {
  Registry r = sample();
  // A spawned child living on the worktree stays the lead.
  r.agents.push_back(agent("child", "w1", 1));
  r.agents.back().spawned_by = "a1";
  r.tasks[0].lead_agent_id = "child";
  // False means that nothing had to change.
  EXPECT_FALSE(r.sync_task_lead("t1"));
  EXPECT_EQ(r.tasks[0].lead_agent_id, "child");

  // A lead elsewhere is replaced by the oldest top-level agent; equal times go by id.
  r.tasks[0].lead_agent_id = "ah";
  // Ties with a1 on creation time 10 and wins by id. The child was created at 1 but is spawned, so
  // it is not a candidate.
  r.agents.push_back(agent("a0", "w1", 10));
  EXPECT_TRUE(r.sync_task_lead("t1"));
  EXPECT_EQ(r.tasks[0].lead_agent_id, "a0");

  // Leaves just the child on w1. Its parent a1 is erased too, yet the child is still not promoted
  // to lead.
  std::erase_if(r.agents, [](const AgentRec& a) { return a.worktree_id == "w1" && a.id != "child"; });
  r.tasks[0].lead_agent_id = "gone";
  EXPECT_TRUE(r.sync_task_lead("t1"));
  EXPECT_FALSE(r.tasks[0].lead_agent_id);  // only a spawned child is left
  EXPECT_FALSE(r.sync_task_lead("t1"));
  EXPECT_FALSE(r.sync_task_lead("nope"));
}

TEST(RegistryChange, SpawnedChild) {
  Registry r = sample();
  // Makes a2 the parent of a1. The next line makes a2 its own parent, which must not count.
  r.agents[0].spawned_by = "a2";
  r.agents[1].spawned_by = "a2";
  r.agents[2].spawned_by = "gone";
  EXPECT_TRUE(r.spawned_child("a1"));
  EXPECT_FALSE(r.spawned_child("a2"));  // names itself
  EXPECT_FALSE(r.spawned_child("ah"));  // its parent is gone
  // A council tag is enough to make an agent a child, even though its spawned_by names an agent
  // that does not exist.
  r.agents[2].council = council::CouncilTag{"k", 0};
  EXPECT_TRUE(r.spawned_child("ah"));
  EXPECT_FALSE(r.spawned_child("nope"));
}

TEST(RegistryChange, ResetAgentsForStart) {
  Registry r = sample();
  AgentRec& a = r.agents[0];
  a.status = protocol::AgentStatus::running;
  a.unread_done = true;
  a.unread_count = 5;
  a.grok_pid = 42;
  a.grok_session_id = "keep";
  // The reset edits the records in place, so the reference taken above still shows the result.
  r.reset_agents_for_start();
  EXPECT_EQ(a.status, protocol::AgentStatus::idle);
  EXPECT_FALSE(a.unread_done || a.grok_pid);
  EXPECT_EQ(a.unread_count, 0u);
  // The session id outlives the reset, while the process id is cleared.
  EXPECT_EQ(a.grok_session_id, "keep");
}

}  // namespace
}  // namespace talvo::registry::ops_test
