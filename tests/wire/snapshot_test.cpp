// Snapshot assembly from the registry and the git columns of its views, against real
// repositories in temporary folders. Fake `git` programs first on PATH count and gate git runs.
#include "wire/snapshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "git/git_fixture.h"
#include "support/base/temp_dir.h"
#include "support/fake_program.h"

namespace talvo::registry {
namespace {

namespace stdfs = std::filesystem;
namespace fx = testing::gitfx;
using namespace std::chrono_literals;
using protocol::AgentStatus;
using protocol::ProjectKind;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

WorktreeRec worktree(std::string id, stdfs::path path, bool is_main = false) {
  WorktreeRec w;
  w.id = std::move(id);
  w.name = path.filename().string();
  w.path = std::move(path);
  w.is_main = is_main;
  return w;
}

ProjectRec project(std::string id, stdfs::path path, std::vector<WorktreeRec> worktrees,
                   ProjectKind kind = ProjectKind::git) {
  ProjectRec p;
  p.id = std::move(id);
  p.path = std::move(path);
  p.kind = kind;
  p.base_branch = "main";
  p.worktrees = std::move(worktrees);
  return p;
}

AgentRec agent(std::string id, AgentStatus status, std::uint64_t last_activity, bool unread_done = false) {
  AgentRec a;
  a.id = std::move(id);
  a.worktree_id = "w";
  a.backend = "codex";
  a.status = status;
  a.last_activity = last_activity;
  a.unread_done = unread_done;
  return a;
}

TaskMount mount(std::string alias, std::string project_id, std::string worktree_id) {
  return TaskMount{std::move(alias), std::move(project_id), std::move(worktree_id), false};
}

TaskRec hub_task(std::string id, std::vector<TaskMount> mounts) {
  TaskRec t;
  t.id = std::move(id);
  t.hub = TaskHub{"hub", "/nonexistent/hub", "root", std::nullopt, std::move(mounts)};
  return t;
}

const protocol::WorktreeView& view_of(const protocol::Snapshot& s, std::string_view id) {
  for (const auto& p : s.projects) {
    for (const auto& w : p.worktrees) {
      if (w.id == id) return w;
    }
  }
  ADD_FAILURE() << "no worktree view " << id;
  static const protocol::WorktreeView none;
  return none;
}

// Waits until the background refresh that a fast fill may have started has ended, so no git run
// outlives the test's fakes.
void wait_refresh_done() {
  ASSERT_TRUE(testing::eventually([] { return !GIT_SWR_ACTIVE.load(); }, talvo::testing::kPatience));
}

// ---------------------------------------------------------------------------------------------
// Bare snapshot

TEST(SnapshotBare, AgentsByAttentionThenRecencyWithoutCouncilMembers) {
  Registry r;
  r.agents = {agent("running-50", AgentStatus::running, 50),
              agent("unseen-10", AgentStatus::idle, 10, true),
              agent("needs-5", AgentStatus::needs, 5),
              agent("idle-100", AgentStatus::idle, 100),
              agent("error-5", AgentStatus::error, 5),
              agent("lost-7", AgentStatus::lost, 7),
              agent("unseen-20", AgentStatus::idle, 20, true),
              agent("council", AgentStatus::needs, 999),
              agent("running-unseen-50", AgentStatus::running, 50, true)};
  r.agents[7].council = council::CouncilTag{"c1", 0};

  const protocol::Snapshot s = snapshot_bare(r);
  std::vector<std::string> order;
  for (const auto& a : s.agents) order.push_back(a.id);
  EXPECT_EQ(order, (std::vector<std::string>{"lost-7", "needs-5", "error-5", "unseen-20", "unseen-10",
                                             "idle-100", "running-50", "running-unseen-50"}));
  // Finished-and-unseen only shows for an idle agent.
  EXPECT_TRUE(s.agents[3].unread_done);
  EXPECT_FALSE(s.agents.back().unread_done);
}

TEST(SnapshotBare, CopiesAgentFieldsAndLeavesLiveOnesEmpty) {
  Registry r;
  AgentRec a = agent("a", AgentStatus::idle, 3);
  a.grok_session_id = "sess";
  a.can_reload = true;
  a.unread_count = 4;
  a.created_ts = 1;
  a.title_override = "T";
  a.flow = protocol::FlowTag{"f", "r", "n", "root"};
  a.notify = {"waiter"};
  a.force_off = true;
  r.agents = {a};

  const auto v = snapshot_bare(r).agents.at(0);
  EXPECT_EQ(v.session_id, "sess");
  EXPECT_TRUE(v.can_reload);
  EXPECT_EQ(v.unread, 4u);
  EXPECT_EQ(v.title_override, "T");
  EXPECT_EQ(v.flow, a.flow);
  EXPECT_EQ(v.notify, a.notify);
  EXPECT_TRUE(v.force_off);
  EXPECT_FALSE(v.starting || v.alive || v.stale || v.can_steer);
  EXPECT_EQ(v.queue_len, 0u);
  EXPECT_TRUE(v.queued.empty() && v.queued_ids.empty() && v.queued_attachments.empty() &&
              v.background.empty());
}

TEST(SnapshotBare, HidesHiddenProjectsAndWorktreesAndShowsGoneFoldersLost) {
  const TempDir tmp;
  stdfs::create_directories(tmp / "app");
  stdfs::create_directories(tmp / "marked");
  stdfs::create_directories(tmp / "secret");
  WorktreeRec hidden = worktree("hidden", tmp / "app");
  hidden.hidden = true;
  WorktreeRec marked = worktree("marked", tmp / "marked");
  marked.lost = true;
  marked.task = "t1";
  marked.setup = protocol::Setup::ok();
  ProjectRec app =
      project("app", tmp / "app",
              {worktree("main", tmp / "app", true), hidden, worktree("gone", tmp / "gone"), marked});
  app.alias = "  Web  ";
  app.worktree_dir = tmp / "wt";
  ProjectRec secret = project("secret", tmp / "secret", {worktree("s", tmp / "secret", true)});
  secret.hidden = true;

  Registry r;
  r.projects = {secret, app};
  r.tasks = {hub_task("t1", {}), hub_task("t2", {})};
  r.recent_lineups = {{"app", "secret"}};
  r.lineup_aliases = {{"app+secret", "Both"}};

  const protocol::Snapshot s = snapshot_bare(r);
  ASSERT_EQ(s.projects.size(), 1u);
  const auto& p = s.projects[0];
  EXPECT_EQ(p.name, "Web");
  EXPECT_EQ(p.alias, "  Web  ");
  EXPECT_EQ(p.path, (tmp / "app").string());
  EXPECT_EQ(p.worktree_dir, (tmp / "wt").string());
  ASSERT_EQ(p.worktrees.size(), 3u);
  EXPECT_EQ(p.worktrees[0].id, "main");
  EXPECT_FALSE(p.worktrees[0].lost);
  EXPECT_EQ(p.worktrees[1].id, "gone");
  EXPECT_TRUE(p.worktrees[1].lost);
  EXPECT_FALSE(r.projects[1].worktrees[2].lost);  // the record is not changed
  EXPECT_TRUE(p.worktrees[2].lost);
  EXPECT_EQ(p.worktrees[2].task, "t1");
  EXPECT_EQ(p.worktrees[2].setup, protocol::Setup::ok());
  for (const auto& w : p.worktrees) EXPECT_TRUE(!w.branch && !w.dirty && !w.merged && !w.run);

  ASSERT_EQ(s.tasks.size(), 2u);
  EXPECT_EQ(s.tasks[1].id, "t2");
  EXPECT_EQ(s.recent_lineups, r.recent_lineups);
  EXPECT_EQ(s.lineup_aliases, r.lineup_aliases);
  EXPECT_TRUE(s.flows.empty() && s.integrations.empty());
}

TEST(TaskViewBuild, MountsNameTheirProjectAndWorktree) {
  const TempDir tmp;
  stdfs::create_directories(tmp / "api");
  stdfs::create_directories(tmp / "hub");
  ProjectRec hidden = project("api", tmp / "api", {worktree("api-main", tmp / "api", true)});
  hidden.hidden = true;
  hidden.alias = " Api ";
  Registry r;
  r.projects = {hidden, project("gone", tmp / "gone", {worktree("gone-wt", tmp / "gone")})};

  TaskRec t = hub_task("t", {mount("api", "api", "api-main"), mount("x", "nobody", "nowhere"),
                             mount("root", "api", "root"), mount("gone", "gone", "gone-wt")});
  t.hub->root_dir = tmp / "hub";
  t.hub->root_worktree = worktree("root", tmp / "hub", true);
  t.hub->mounts[0].created_by_task = true;
  t.title = "T";
  t.stage = Stage::in_review;
  t.mount_history = {{"old", "api", "b", true}};
  t.sources = {{"github", "pr", "3", "u"}};
  t.last_update = TaskUpdateSummary{1, "progress", "x", "a"};
  r.tasks = {t};

  const protocol::TaskView v = build_task_view(r, r.tasks[0]);
  ASSERT_TRUE(v.hub);
  EXPECT_EQ(v.hub->root_dir, (tmp / "hub").string());
  const auto& m = v.hub->mounts;
  ASSERT_EQ(m.size(), 4u);
  // A hidden project still names its mounts.
  EXPECT_EQ(m[0].project_name, "Api");
  EXPECT_EQ(m[0].path, (tmp / "api").string());
  EXPECT_TRUE(m[0].is_main && m[0].created_by_task && !m[0].lost);
  // Unknown project and worktree.
  EXPECT_EQ(m[1].project_name, "nobody");
  EXPECT_EQ(m[1].path, "");
  EXPECT_TRUE(!m[1].is_main && m[1].lost);
  // The hub's own root worktree is found too.
  EXPECT_EQ(m[2].path, (tmp / "hub").string());
  EXPECT_FALSE(m[2].lost);
  // A folder that has gone.
  EXPECT_EQ(m[3].project_name, "gone");
  EXPECT_TRUE(m[3].lost);

  EXPECT_EQ(v.title, "T");
  EXPECT_EQ(v.stage, Stage::in_review);
  EXPECT_EQ(v.mount_history, t.mount_history);
  EXPECT_EQ(v.sources, t.sources);
  EXPECT_EQ(v.last_update, t.last_update);
  EXPECT_TRUE(v.plan_runs.empty());
}

TEST(CollectQueues, FillsOnlyAgentsWithQueuedTexts) {
  Registry r;
  r.agents = {agent("a", AgentStatus::running, 2), agent("b", AgentStatus::running, 1)};
  protocol::Snapshot s = snapshot_bare(r);
  const protocol::Snapshot bare = s;

  collect_queues(s, {}, {{"a", {1}}}, {});
  EXPECT_EQ(s, bare);

  const std::vector<std::vector<Json>> files{{}, {Json{{"kind", "file"}, {"path", "/p"}, {"name", "p"}}}};
  collect_queues(s, {{"a", {"one", "two"}}, {"ghost", {"x"}}}, {{"a", {7, 8}}}, {{"a", files}});
  EXPECT_EQ(s.agents[0].queue_len, 2u);
  EXPECT_EQ(s.agents[0].queued, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(s.agents[0].queued_ids, (std::vector<std::uint64_t>{7, 8}));
  EXPECT_EQ(s.agents[0].queued_attachments, files);
  EXPECT_EQ(s.agents[1], bare.agents[1]);

  // Texts without ids or attachments give empty lists.
  collect_queues(s, {{"b", {"only"}}}, {}, {});
  EXPECT_EQ(s.agents[1].queue_len, 1u);
  EXPECT_TRUE(s.agents[1].queued_ids.empty() && s.agents[1].queued_attachments.empty());
}

// ---------------------------------------------------------------------------------------------
// Git columns

class GitColumns : public ::testing::Test {
 protected:
  GitColumns() { (void)fx::kGitIsolated; }
  ~GitColumns() override { wait_refresh_done(); }

  TempDir tmp;
};

TEST_F(GitColumns, FreshFillAnswersEveryGitViewAndTheJsonFormAgrees) {
  const stdfs::path repo = fx::make_repo(tmp / "app");
  fx::sh(repo, {"worktree", "add", "-q", "-b", "done", (tmp / "done").string()});
  fx::commit_file(tmp / "done", "d.txt", "d\n", "done work");
  fx::sh(repo, {"merge", "-q", "--ff-only", "done"});
  fx::sh(repo, {"worktree", "add", "-q", "-b", "wip", (tmp / "wip").string()});
  fx::commit_file(tmp / "wip", "w.txt", "w\n", "wip work");
  write_file(tmp / "wip/untracked", "u");
  fx::sh(repo, {"worktree", "add", "-q", "--detach", (tmp / "detached").string()});
  fx::sh(repo, {"worktree", "add", "-q", "-b", "marked", (tmp / "marked").string()});
  const stdfs::path secret = fx::make_repo(tmp / "secret");
  stdfs::create_directories(tmp / "notes");

  WorktreeRec marked = worktree("marked", tmp / "marked");
  marked.lost = true;
  ProjectRec hidden = project("secret", secret, {worktree("secret-main", secret, true)});
  hidden.hidden = true;
  Registry r;
  r.projects = {
      project("app", repo,
              {worktree("main", repo, true), worktree("done", tmp / "done"), worktree("wip", tmp / "wip"),
               worktree("detached", tmp / "detached"), marked}),
      project("notes", tmp / "notes", {worktree("notes-main", tmp / "notes", true)}, ProjectKind::folder),
      hidden};
  r.tasks = {hub_task("t", {mount("done", "app", "done"), mount("secret", "secret", "secret-main")})};

  const protocol::Snapshot bare = snapshot_bare(r);
  protocol::Snapshot s = bare;
  fill_git(s);

  const struct {
    const char* id;
    std::optional<std::string> branch;
    bool dirty;
    bool merged;
  } want[] = {
      {"main", "main", false, false},
      {"done", "done", false, true},
      {"wip", "wip", true, false},
      {"detached", fx::sh(tmp / "detached", {"rev-parse", "--short", "HEAD"}), false, false},
      {"marked", std::nullopt, false, false},  // lost: never asked
      {"notes-main", std::nullopt, false, false},
  };
  for (const auto& w : want) {
    const auto& v = view_of(s, w.id);
    EXPECT_EQ(v.branch, w.branch) << w.id;
    EXPECT_EQ(v.dirty, w.dirty) << w.id;
    EXPECT_EQ(v.merged, w.merged) << w.id;
  }
  // The mount of a visible git project gets its worktree's columns; the hidden project's mount
  // keeps its name but no columns.
  const auto& mounts = s.tasks[0].hub->mounts;
  EXPECT_EQ(mounts[0].branch, "done");
  EXPECT_TRUE(mounts[0].merged);
  EXPECT_EQ(mounts[1].project_name, "secret");
  EXPECT_FALSE(mounts[1].branch);
}

// The merge checks of one repository's linked worktrees look up refs, ancestry and reflogs once
// for all of them; only a forked branch gets a check of its own. Every view still gets the answer
// it would get alone.
// One repository with linked worktrees of every standing against main: "picked" cherry-picked
// into it, "done" merged, "wip" with work of its own, three fresh ones with none.
Registry merge_standings(const TempDir& tmp) {
  const stdfs::path repo = fx::make_repo(tmp / "app");
  const auto add = [&](const std::string& name) {
    fx::sh(repo, {"worktree", "add", "-q", "-b", name, (tmp / name).string()});
    return tmp / name;
  };
  fx::commit_file(add("picked"), "p.txt", "p\n", "picked work");
  fx::commit_file(repo, "m.txt", "m\n", "main work");
  fx::sh(repo, {"cherry-pick", "picked"});
  fx::commit_file(add("done"), "d.txt", "d\n", "done work");
  fx::sh(repo, {"merge", "-q", "--ff-only", "done"});
  fx::commit_file(add("wip"), "w.txt", "w\n", "wip work");
  std::vector<WorktreeRec> views{worktree("main", repo, true), worktree("picked", tmp / "picked"),
                                 worktree("done", tmp / "done"), worktree("wip", tmp / "wip")};
  for (const char* name : {"fresh1", "fresh2", "fresh3"}) views.push_back(worktree(name, add(name)));
  Registry r;
  r.projects = {project("app", repo, views)};
  return r;
}

void expect_merge_standings(const protocol::Snapshot& s) {
  const struct {
    const char* id;
    bool merged;
  } want[] = {{"main", false},   {"picked", true},  {"done", true},   {"wip", false},
              {"fresh1", false}, {"fresh2", false}, {"fresh3", false}};
  for (const auto& w : want) {
    EXPECT_EQ(view_of(s, w.id).branch, w.id) << w.id;
    EXPECT_EQ(view_of(s, w.id).merged, w.merged) << w.id;
  }
}

TEST_F(GitColumns, WorktreesOfOneRepositoryShareTheirMergeLookups) {
  const Registry r = merge_standings(tmp);
  fx::FakeGit fake(tmp, "git-record");
  protocol::Snapshot s = snapshot_bare(r);
  fill_git(s);
  expect_merge_standings(s);
  const auto runs_of = [&](const std::string& sub) {
    return std::ranges::count_if(fake.runs(),
                                 [&](const auto& run) { return std::ranges::find(run, sub) != run.end(); });
  };
  EXPECT_EQ(runs_of("status"), 7);
  // One listing of refs, one of the branches within main, one of those ahead of it, and the
  // forked branch's own listing; one walk over the reflogs of the open branches.
  EXPECT_EQ(runs_of("for-each-ref"), 4);
  EXPECT_EQ(runs_of("-g"), 1);
  EXPECT_EQ(runs_of("reflog"), 0);
}

TEST_F(GitColumns, AFailedWalkOverEveryOpenBranchIsMadeAgainOverThoseWithinTheBase) {
  // The walk over every open branch's reflog fails whenever it holds "wip", which is not within
  // main: the branches within it are walked again on their own and every answer stands.
  const Registry r = merge_standings(tmp);
  ScopedEnv env;
  env.set("WALKS", (tmp / "walks.log").string());
  fx::FakeGit fake(tmp, "git-script");
  fake.script(R"(case " $* " in *" -g "*" refs/heads/wip "*) echo wide >>"$WALKS"; exit 1;;
*" -g "*) echo narrow >>"$WALKS";; esac
exec "$GIT_REAL" "$@")");
  protocol::Snapshot s = snapshot_bare(r);
  fill_git(s);
  expect_merge_standings(s);
  EXPECT_EQ(fx::read_text(tmp / "walks.log"), "wide\nnarrow\n");
}

TEST_F(GitColumns, NothingToAskRunsNoGit) {
  const stdfs::path repo = fx::make_repo(tmp / "repo");
  WorktreeRec lost = worktree("lost", repo, true);
  lost.lost = true;
  Registry r;
  r.projects = {project("g", repo, {lost}),
                project("f", repo, {worktree("f", repo, true)}, ProjectKind::folder)};
  r.tasks = {hub_task("t", {mount("f", "f", "f"), mount("u", "unknown", "f")})};

  fx::FakeGit fake(tmp, "git-record");
  protocol::Snapshot s = snapshot_bare(r);
  fill_git(s);
  fill_git_fast(s);
  EXPECT_TRUE(fake.runs().empty());
  EXPECT_FALSE(GIT_SWR_ACTIVE.load());
  EXPECT_EQ(s, snapshot_bare(r));
}

TEST_F(GitColumns, WarmCacheServesBothModesWithoutGit) {
  const fx::ShortClock clock(1h);  // the 2.5 s window lasts hours: every entry stays fresh
  const stdfs::path repo = fx::make_repo(tmp / "repo");
  fx::sh(repo, {"worktree", "add", "-q", "-b", "feature", (tmp / "feature").string()});
  Registry r;
  r.projects = {project("g", repo, {worktree("main", repo, true), worktree("feature", tmp / "feature")})};
  protocol::Snapshot warm = snapshot_bare(r);
  fill_git(warm);
  ASSERT_EQ(view_of(warm, "feature").branch, "feature");

  fx::FakeGit fake(tmp, "git-record");
  write_file(tmp / "feature/new", "x");  // git would now say dirty
  for (const bool fast : {true, false}) {
    protocol::Snapshot s = snapshot_bare(r);
    fill_git_mode(s, fast);
    EXPECT_EQ(s, warm) << "fast " << fast;
  }
  EXPECT_TRUE(fake.runs().empty());
  EXPECT_FALSE(GIT_SWR_ACTIVE.load());
}

// A fast fill serves entries past the fresh window at once and refreshes them on one background
// thread; a second fast fill while it runs starts no other; a fresh fill recomputes before it
// returns.
TEST_F(GitColumns, FastFillServesStaleEntriesAndRefreshesOneAtATime) {
  // No git run here can time out, the one held at the gate included; entries age in 200 ms.
  const fx::ShortClock clock(1h);
  const fx::ShortWindow window(200ms);
  const stdfs::path alpha = fx::make_repo(tmp / "alpha");
  const stdfs::path beta = fx::make_repo(tmp / "beta");
  Registry ra, rb;
  ra.projects = {project("a", alpha, {worktree("a", alpha, true)})};
  rb.projects = {project("b", beta, {worktree("b", beta, true)})};
  protocol::Snapshot sa = snapshot_bare(ra), sb = snapshot_bare(rb);
  fill_git(sa);
  fill_git(sb);
  write_file(alpha / "new", "x");
  write_file(beta / "new", "x");
  const auto stale = [](const stdfs::path& p) {
    const auto cols = git::cached_git_cols(p, true, std::string("main"), 1h);
    return cols && !cols->fresh;
  };
  ASSERT_TRUE(testing::eventually([&] { return stale(alpha) && stale(beta); }));

  // Every `git status` is logged with its folder and waits for the gate.
  ScopedEnv env;
  env.set("STATUS_LOG", (tmp / "status.log").string()).set("STATUS_GATE", (tmp / "gate").string());
  fx::FakeGit fake(tmp, "git-script");
  fake.script(R"(case " $* " in *" status "*) pwd >>"$STATUS_LOG"; )" +
              testing::until_exists(tmp / "gate", "0.01") +
              R"(;; esac
exec "$GIT_REAL" "$@")");
  const auto status_runs = [&] {
    std::vector<std::string> out;
    std::stringstream lines(fx::read_text(tmp / "status.log"));
    for (std::string line; std::getline(lines, line);) out.push_back(stdfs::path(line).filename().string());
    return out;
  };

  protocol::Snapshot fast_a = snapshot_bare(ra);
  fill_git_fast(fast_a);
  EXPECT_FALSE(fast_a.projects[0].worktrees[0].dirty);  // the old entry, served at once
  EXPECT_EQ(fast_a.projects[0].worktrees[0].branch, "main");
  EXPECT_TRUE(GIT_SWR_ACTIVE.load());
  ASSERT_TRUE(testing::eventually([&] { return status_runs().size() == 1; }));

  // The refresh is held at the gate: this fill neither waits for it nor starts another.
  protocol::Snapshot fast_b = snapshot_bare(rb);
  fill_git_fast(fast_b);
  EXPECT_FALSE(fast_b.projects[0].worktrees[0].dirty);

  write_file(tmp / "gate", "");
  wait_refresh_done();
  EXPECT_EQ(status_runs(), (std::vector<std::string>{"alpha"}));
  EXPECT_TRUE(git::cached_git_cols(alpha, true, std::string("main"), 1h)->dirty);
  EXPECT_FALSE(git::cached_git_cols(beta, true, std::string("main"), 1h)->dirty);

  protocol::Snapshot fresh_b = snapshot_bare(rb);
  fill_git(fresh_b);
  EXPECT_TRUE(fresh_b.projects[0].worktrees[0].dirty);
  EXPECT_EQ(status_runs(), (std::vector<std::string>{"alpha", "beta"}));
}

// A fault inside one worker (here a failed allocation) reaches the caller, which serves bare
// columns; it never ends the process from a worker's thread.
TEST(GitWorkers, AFaultInAWorkerReachesTheCaller) {
  std::vector<GitQuery> queries;
  for (int i = 0; i < 9; ++i) queries.push_back({"/repo/" + std::to_string(i), "main", false});
  std::atomic<int> calls{0};
  const auto faulty = [&](const GitQuery& q) {
    ++calls;
    if (q.path == "/repo/4") throw std::bad_alloc();
    return GitAnswer{"main", false, false};
  };
  EXPECT_THROW((void)compute_git_queries_parallel(queries, faulty), std::bad_alloc);
  EXPECT_LE(calls.load(), 9);

  const auto fine = compute_git_queries_parallel(queries, [](const GitQuery&) {
    return GitAnswer{"b", true, false};
  });
  EXPECT_EQ(fine.size(), queries.size());
}

TEST_F(GitColumns, MissesRunOnAtMostSixWorkers) {
  std::vector<GitQuery> queries;
  for (int i = 0; i < 7; ++i) {
    const stdfs::path repo = fx::make_repo(tmp / ("r" + std::to_string(i)));
    queries.push_back({repo.string(), "main", true});
  }
  // Each `git status` holds a slot for a while and logs how many slots are taken.
  stdfs::create_directories(tmp / "slots");
  ScopedEnv env;
  env.set("SLOTS", (tmp / "slots").string()).set("SLOT_LOG", (tmp / "slots.log").string());
  fx::FakeGit fake(tmp, "git-script");
  fake.script(R"(case " $* " in *" status "*) mkdir "$SLOTS/$$"; ls "$SLOTS" | wc -l >>"$SLOT_LOG"; sleep 0.3;
rmdir "$SLOTS/$$";; esac
exec "$GIT_REAL" "$@")");

  const auto answers = compute_git_queries_parallel(queries);
  ASSERT_EQ(answers.size(), 7u);
  for (const auto& q : queries) {
    const auto n = std::ranges::count_if(answers, [&](const auto& a) { return a.first == q; });
    EXPECT_EQ(n, 1) << q.path;
  }
  for (const auto& [q, a] : answers) EXPECT_EQ(a, (GitAnswer{"main", false, false})) << q.path;

  int most = 0;
  std::stringstream counts(fx::read_text(tmp / "slots.log"));
  for (int n = 0; counts >> n;) most = std::max(most, n);
  EXPECT_LE(most, 6);
  EXPECT_GE(most, 2);  // they did run side by side
}

TEST_F(GitColumns, EqualQueriesShareOneAnswer) {
  const stdfs::path repo = fx::make_repo(tmp / "repo");
  const GitQuery q{repo.string(), "main", false};
  const GitQuery other_base{repo.string(), std::nullopt, false};
  const GitAnswers answers = resolve_git_queries({q, q, other_base}, false);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers.at(q).branch, "main");
  EXPECT_EQ(answers.at(other_base).branch, "main");
}

}  // namespace
}  // namespace talvo::registry
