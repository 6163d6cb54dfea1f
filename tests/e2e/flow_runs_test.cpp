// Agentflow runs through the socket of a real runtime: gate-only definitions started by hand or by
// an emitted event, queued behind their limit of concurrent runs, decided gate by gate until the
// run ends, paused and canceled, and runs that work in a worktree of their own, removed with its
// branch when the run is done and clean, or at the next start when a stop cut the run's start
// short.
#include <gtest/gtest.h>

#include <signal.h>

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "base/system/fs.h"
#include "e2e/repo_runtime.h"
#include "e2e/run_trees.h"
#include "support/base/processes.h"
#include "support/fake_program.h"

namespace talvo::e2e {
namespace {

Json gates_def(const std::string& id, Json workdir) {
  return Json{
      {"id", id},
      {"name", "Gates"},
      {"rev", 0},
      {"max_concurrent_runs", 1},
      {"workdir", std::move(workdir)},
      {"nodes", Json::array({{{"id", "g"}, {"kind", "approval"}}, {{"id", "h"}, {"kind", "approval"}}})},
      {"edges", Json::array({{{"from", "g"}, {"to", "h"}, {"on", "approved"}}})}};
}

class FlowRunsE2E : public ::testing::Test {
 protected:
  void TearDown() override {
    if (s_.c) s_.quit();
  }
  std::string start(const std::string& flow) {
    const Json started = s_.ok("flow_run", {{"id", flow}});
    EXPECT_EQ(started["queued"], false) << started.dump();
    return started.value("run_id", "");
  }
  void decide(const std::string& run_id, const std::string& node) {
    s_.ok("flow_approve", {{"run_id", run_id}, {"node_id", node}});
  }

  RepoRuntime s_;
};

TEST_F(FlowRunsE2E, GatesRunToTheEndAndTheQueuedStartFollows) {
  s_.start({});
  const stdfs::path folder = s_.tmp / "fixed";
  stdfs::create_directories(folder);
  s_.ok("flow_put", {{"def", gates_def("gates", {{"mode", "fixed"}, {"path", folder.string()}})}});

  const std::string first = start("gates");
  ASSERT_EQ(first.size(), 9u);
  EXPECT_EQ(first[0], 'r');
  EXPECT_EQ(s_.ok("flow_run", {{"id", "gates"}}), (Json{{"queued", true}}));
  // The start queue's file holds the start, with the id it is known by, before the answer.
  const stdfs::path pending = s_.tmp / "data/flows/pending.json";
  const auto waiting = [&] {
    const auto text = fs::read_file(pending);
    return text ? Json::parse(*text)["starts"].value("gates", Json::array()) : Json::array();
  };
  ASSERT_EQ(waiting().size(), 1u) << fs::read_file(pending).value_or("no file");
  EXPECT_EQ(waiting()[0]["cause"], "manual");
  EXPECT_FALSE(waiting()[0].value("id", "").empty());

  EXPECT_EQ(s_.refused("flow_approve", {{"run_id", first}, {"node_id", "h"}}),
            "error: This node isn't waiting for approval.");
  EXPECT_EQ(s_.refused("flow_run", {{"id", "../x"}}), "error: No agentflow named ../x.");
  decide(first, "g");
  decide(first, "h");
  const auto done = s_.bus_events("run.done", 1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["subject"]["run_id"], first);
  ASSERT_EQ(s_.bus_events("run.started", 2).size(), 2u) << "the queued start begins";
  EXPECT_TRUE(testing::eventually([&] { return waiting().empty(); }));
  EXPECT_EQ(s_.ok("flow_run_state", {{"run_id", first}})["status"], "done");
}

// A run's own worktree goes with its branch when the run ended done or canceled and left it
// clean; a dirty one stays on disk as a visible worktree of its project.
TEST_F(FlowRunsE2E, AWorktreeRunRemovesItsCleanWorktreeAndShowsAKeptOne) {
  s_.start({});
  s_.ok("flow_put", {{"def", gates_def("wt", {{"mode", "worktree"}, {"project", "p1"}})}});
  const stdfs::path repo = s_.tmp / "repo";

  const struct {
    bool canceled;
    bool dirty;
  } cases[] = {{false, false}, {false, true}, {true, false}, {true, true}};
  for (const auto& c : cases) {
    const std::string what =
        fmt::format("{} {}", c.canceled ? "canceled" : "done", c.dirty ? "dirty" : "clean");
    const std::string run_id = start("wt");
    const Json state = s_.ok("flow_run_state", {{"run_id", run_id}});
    const std::string name = "run-" + run_id.substr(1);
    const stdfs::path folder = state["workdir"].get<std::string>();
    EXPECT_EQ(folder.filename(), name);
    EXPECT_EQ(state["branch"], "vesk/" + name);
    ASSERT_TRUE(stdfs::is_directory(folder));
    EXPECT_EQ(testing::gitfx::head_branch(folder), "vesk/" + name);
    if (c.dirty) testing::write_file(folder / "notes.txt", "keep me\n");

    if (c.canceled) {
      s_.ok("flow_cancel_run", {{"run_id", run_id}});
    } else {
      decide(run_id, "g");
      decide(run_id, "h");
    }
    EXPECT_TRUE(testing::eventually([&] {
      return s_.ok("flow_run_state", {{"run_id", run_id}})["status"] != "running";
    })) << what;
    // The worktree is taken out, or shown, on a step of its own once the run has ended.
    bool shown = false;
    Json reg;
    const auto settled = [&] {
      shown = false;
      reg = Json::parse(*fs::read_file(s_.tmp / "data/registry.json"));
      for (const auto& p : reg["projects"]) {
        for (const auto& w : p["worktrees"]) {
          if (w.value("path", "") == folder.string())
            shown = !w.value("hidden", false) && !p.value("hidden", false);
        }
      }
      const auto branches = testing::gitfx::local_branches(repo);
      return stdfs::exists(folder) == c.dirty &&
             std::ranges::count(branches, "vesk/" + name) == (c.dirty ? 1 : 0) && shown == c.dirty;
    };
    EXPECT_TRUE(testing::eventually(settled)) << what << ": " << reg.dump();
  }
}

TEST_F(FlowRunsE2E, EmittedEventsStartRunsAndWaitForTheBusyTask) {
  s_.start({});
  const stdfs::path folder = s_.tmp / "fixed";
  stdfs::create_directories(folder);
  Json def = gates_def("listen", {{"mode", "fixed"}, {"path", folder.string()}});
  def["enabled"] = true;
  def["nodes"][0]["event"] = "task.ready";
  def["edges"] = Json::array();
  def["nodes"].erase(1);
  s_.ok("flow_put", {{"def", def}});

  for (const char* key : {"first", "second", "third"})
    s_.ok("emit", {{"topic", "task.ready"}, {"task_id", "t1"}, {"data", {{"text", key}}}});
  const auto started = s_.bus_events("run.started", 1);
  ASSERT_EQ(started.size(), 1u);
  const std::string run_id = started[0]["subject"]["run_id"];
  // Events reach the engine through its queue; an agentflow request that waits for the engine
  // sees them all routed (a read answers from what the engine published, without waiting).
  s_.ok("flow_enable", {{"id", "listen"}});
  const auto journal = *fs::read_file(s_.tmp / "data/flows/runs" / run_id / "journal.jsonl");
  std::size_t held = 0;
  for (std::size_t at = journal.find("\"task_pending\""); at != std::string::npos;
       at = journal.find("\"task_pending\"", at + 1))
    ++held;
  EXPECT_EQ(held, 2u);

  EXPECT_EQ(s_.ok("flow_pause_run", {{"run_id", run_id}}), (Json{{"ok", true}, {"paused", true}}));
  EXPECT_EQ(s_.refused("flow_cancel_scope", {{"run_id", run_id}, {"scope", "c9"}}),
            "error: This run has no chain c9.");
  s_.ok("flow_cancel_run", {{"run_id", run_id}});
  EXPECT_EQ(s_.refused("flow_cancel_run", {{"run_id", run_id}}), "error: This run is already over.");
  // The held event, the third, starts the task's next run.
  const auto again = s_.bus_events("run.started", 2);
  ASSERT_EQ(again.size(), 2u);
  const std::string next = again[1]["subject"]["run_id"];
  EXPECT_EQ(s_.ok("flow_run_state", {{"run_id", next}})["scopes"][0]["root_event"]["data"]["text"], "third");
}

// A run recorded with an execution that has no trigger event (as older runtimes could leave one)
// fails at start: the execution is closed, "run.failed" is stored and the user is notified.
TEST_F(FlowRunsE2E, AnUntriggeredExecutionFailsItsRunAtStart) {
  const stdfs::path posted = s_.tmp / "osascript.log";
  testing::write_program(s_.tmp / "osascript", "printf '%s\\n' \"$@\" >> " + posted.string() + "\n");
  s_.env = {"TALVO_PROGRAM_OSASCRIPT=" + (s_.tmp / "osascript").string()};
  s_.start({});
  const stdfs::path folder = s_.tmp / "fixed";
  stdfs::create_directories(folder);
  s_.ok("flow_put", {{"def", gates_def("gates", {{"mode", "fixed"}, {"path", folder.string()}})}});
  const std::string run = start("gates");
  s_.quit();

  const stdfs::path state_file = s_.tmp / "data/flows/runs" / run / "state.json";
  Json state = Json::parse(*fs::read_file(state_file));
  for (Json& e : state["executions"]) {
    e["status"] = "queued";
    e.erase("last_trigger");
    e.erase("pending_trigger");
  }
  testing::write_file(state_file, state.dump());

  ASSERT_NO_FATAL_FAILURE(s_.restart());
  EXPECT_TRUE(testing::eventually([&] {
    const auto events = fs::read_file(s_.tmp / "data/flows/events.jsonl");
    return events && events->find("\"run.failed\"") != std::string::npos;
  }));
  EXPECT_TRUE(testing::eventually([&] {
    const auto log = fs::read_file(posted);
    return log && log->find("Run failed") != std::string::npos;
  })) << "the notifier was not run";
  const Json after = s_.ok("flow_run_state", {{"run_id", run}});
  EXPECT_EQ(after["status"], "failed") << after.dump();
  EXPECT_NE(after.dump().find("Nothing to start: node g has no trigger event."), std::string::npos)
      << after.dump();
}

// A run that a kill left running with nothing to do between the saves of `flow_run` or of
// `flow_approve` is brought forward at the next start: the start completes, or the gate's decision
// is routed (once); a run left with nothing to do ends.
TEST_F(FlowRunsE2E, ARunStoppedBetweenItsSavesIsBroughtForwardAtTheNextStart) {
  struct Case {
    std::string what;
    std::function<void(Json& state)> as_left;  // the run's state as the kill left it
    std::string want_status;
    std::map<std::string, std::string> want_nodes;  // node: status
  };
  const auto decided = [](const std::string& word) {
    return [word](Json& state) {
      Json& g = state["executions"][0];
      g["status"] = "done";
      g["last_outcome"] = word;
      g["ended_ts"] = g["started_ts"].get<std::uint64_t>() + 1;
    };
  };
  const Case cases[] = {
      {"saved before its first node was queued",
       [](Json& state) { state["executions"] = Json::array(); },
       "running",
       {{"g", "pending"}}},
      {"the gate approved, nothing routed",
       decided("approved"),
       "running",
       {{"g", "done"}, {"h", "pending"}}},
      {"the gate rejected, nothing to route", decided("rejected"), "done", {{"g", "done"}}},
  };
  s_.start({});
  const stdfs::path folder = s_.tmp / "fixed";
  stdfs::create_directories(folder);
  s_.ok("flow_put", {{"def", gates_def("gates", {{"mode", "fixed"}, {"path", folder.string()}})}});
  for (const auto& c : cases) {
    const std::string run = start("gates");
    s_.quit();
    const stdfs::path state_file = s_.tmp / "data/flows/runs" / run / "state.json";
    Json state = Json::parse(*fs::read_file(state_file));
    c.as_left(state);
    testing::write_file(state_file, state.dump());
    ASSERT_NO_FATAL_FAILURE(s_.restart());

    const auto nodes = [&] {
      std::map<std::string, std::string> out;
      const Json now = s_.ok("flow_run_state", {{"run_id", run}});
      for (const auto& e : now["executions"])
        out[e["node"].get<std::string>()] = e["status"].get<std::string>();
      return out;
    };
    EXPECT_TRUE(testing::eventually([&] { return nodes() == c.want_nodes; }))
        << c.what << ": " << Json(nodes()).dump() << " want " << Json(c.want_nodes).dump();
    EXPECT_TRUE(testing::eventually([&] {
      return s_.ok("flow_run_state", {{"run_id", run}})["status"] == c.want_status;
    })) << c.what;
    if (c.want_status == "running") s_.ok("flow_cancel_run", {{"run_id", run}});
  }
}

// ---- run starts that a stop cut short

// The process group of process `pid`; 0 when it cannot be read.
pid_t group_of(pid_t pid) {
  for (const auto& p : testing::processes()) {
    if (p.pid == pid) return p.pgrp;
  }
  return 0;
}

// The folders in `dir` named like a run's worktree ("run-...").
std::vector<stdfs::path> run_folders(const stdfs::path& dir) {
  std::vector<stdfs::path> out;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().starts_with("run-")) out.push_back(e.path());
  }
  return out;
}

// A stop while git makes a run's worktree, here while it runs the repository's post-checkout
// hook: on a SIGTERM and on quit_runtime the runtime ends git and the hook on its way out; a kill
// cannot, so the next start ends the group its process-group book holds. Either way the worktree
// and branch the start made, which no run state holds, are taken back, by the start itself or at
// the next start.
TEST(FlowRunStarts, AStopEndsTheGitOfARunStartAndTheNextStartRemovesItsWorktree) {
  enum class Stop { term, quit, kill };
  const std::pair<Stop, std::string> stops[] = {
      {Stop::term, "SIGTERM"}, {Stop::quit, "quit_runtime"}, {Stop::kill, "SIGKILL"}};
  for (const auto& [stop, what] : stops) {
    SCOPED_TRACE(what);
    RepoRuntime s;
    ASSERT_NO_FATAL_FAILURE(s.start({}));
    const stdfs::path repo = s.tmp / "repo";
    const stdfs::path pid_file = s.tmp / "hook.pid";
    testing::write_program(repo / ".git/hooks/post-checkout",
                           fmt::format("echo $$ > {0}.tmp && mv {0}.tmp {0}\n{1}", pid_file.string(),
                                       testing::while_test_runs()));
    s.ok("flow_put", {{"def", gates_def("wt", {{"mode", "worktree"}, {"project", "p1"}})}});
    ASSERT_TRUE(s.c->send(protocol::Frame::req("start", "flow_run", Json{{"id", "wt"}})));
    ASSERT_TRUE(testing::eventually([&] { return stdfs::exists(pid_file); })) << s.stderr_tail();
    // The hook runs in the group of the git that runs it.
    const pid_t group = group_of(std::stoi(fs::read_file(pid_file).value_or("0")));
    ASSERT_GT(group, 1);
    const testing::GroupKiller killer(group);

    switch (stop) {
      case Stop::term: ASSERT_EQ(::kill(s.rt->pid(), SIGTERM), 0); break;
      case Stop::quit: {
        auto other = testing::FrameClient::connect(s.home / "runtime.sock");
        ASSERT_TRUE(other);
        ASSERT_TRUE(other->request("h", "handshake", Json{{"protocol", 12}, {"client", "vesk"}}));
        ASSERT_TRUE(other->request("bye", "quit_runtime"));
        break;
      }
      case Stop::kill:
        // The book on disk holds git's group: what the next start can end.
        ASSERT_TRUE(testing::eventually([&] {
          return fs::read_file(s.home / "procs.json").value_or("").find(fmt::format("\"{}\"", group)) !=
                 std::string::npos;
        }));
        ASSERT_EQ(::kill(s.rt->pid(), SIGKILL), 0);
        break;
    }
    ASSERT_TRUE(s.rt->wait_exit());
    if (stop != Stop::kill) {
      EXPECT_TRUE(testing::eventually([&] { return testing::live_members(group).empty(); },
                                      talvo::testing::kPatience))
          << "git and its hook outlived the runtime";
    }
    // The start's batch takes the worktree back once the stop ended its git, when the runtime
    // lived that long; otherwise the next start's recovery does.
    ASSERT_NO_FATAL_FAILURE(s.restart());
    EXPECT_TRUE(
        testing::eventually([&] { return testing::live_members(group).empty(); }, talvo::testing::kPatience));
    EXPECT_EQ(unowned_run_trees(s.home, {repo}), "") << s.stderr_tail();
    EXPECT_TRUE(run_folders(s.home / "worktrees/repo").empty()) << s.stderr_tail();
    for (const auto& branch : testing::gitfx::local_branches(repo))
      EXPECT_FALSE(branch.starts_with("vesk/run-"));
    EXPECT_EQ(testing::gitfx::sh(repo, {"worktree", "list", "--porcelain"}).find("run-"), std::string::npos);
    s.quit();
  }
}

// A SIGTERM while the recycle of an ended run deletes its branch, here while git runs the
// repository's reference-transaction hook: the exit ends git, and the recycle, whose git did not
// finish, leaves the run marked as still to recycle, so the next start takes its branch out.
TEST(FlowRunStarts, ARecycleTheExitCutShortIsDoneAtTheNextStart) {
  RepoRuntime s;
  ASSERT_NO_FATAL_FAILURE(s.start({}));
  const stdfs::path repo = s.tmp / "repo";
  const stdfs::path group_file = s.tmp / "hook.group";
  // Only the first deletion of a run's branch waits.
  testing::write_program(
      repo / ".git/hooks/reference-transaction",
      fmt::format("[ \"$1\" = prepared ] || exit 0\n"
                  "while read old new ref; do\n"
                  "  case \"$ref\" in refs/heads/vesk/run-*) [ \"$new\" = {0} ] && deleting=1;; esac\n"
                  "done\n"
                  "if [ -n \"$deleting\" ] && mkdir '{1}.once' 2>/dev/null; then\n"
                  "  awk '{{print $5}}' /proc/$$/stat > '{1}.part' && mv '{1}.part' '{1}'\n"
                  "  {2}\n"
                  "fi\n",
                  std::string(40, '0'), group_file.string(), testing::while_test_runs()));
  s.ok("flow_put", {{"def", gates_def("wt", {{"mode", "worktree"}, {"project", "p1"}})}});
  const std::string run_id = s.ok("flow_run", {{"id", "wt"}}).value("run_id", "");
  ASSERT_FALSE(run_id.empty());
  const std::string branch = "vesk/run-" + run_id.substr(1);
  const auto branch_there = [&] {
    const auto branches = testing::gitfx::local_branches(repo);
    return std::ranges::find(branches, branch) != branches.end();
  };
  ASSERT_TRUE(branch_there());
  s.ok("flow_approve", {{"run_id", run_id}, {"node_id", "g"}});
  s.ok("flow_approve", {{"run_id", run_id}, {"node_id", "h"}});
  ASSERT_TRUE(testing::eventually([&] { return stdfs::exists(group_file); })) << s.stderr_tail();
  const pid_t group = std::stoi(fs::read_file(group_file).value_or("0"));
  ASSERT_GT(group, 1);
  const testing::GroupKiller killer(group);

  ASSERT_EQ(::kill(s.rt->pid(), SIGTERM), 0);
  ASSERT_TRUE(s.rt->wait_exit());
  EXPECT_TRUE(testing::live_members(group).empty()) << "git and its hook outlived the runtime";
  ASSERT_TRUE(branch_there()) << "the branch went before the stop";

  ASSERT_NO_FATAL_FAILURE(s.restart());
  EXPECT_TRUE(testing::eventually([&] { return !branch_there(); })) << s.stderr_tail();
  EXPECT_TRUE(run_folders(s.home / "worktrees/repo").empty());
  EXPECT_EQ(s.ok("flow_run_state", {{"run_id", run_id}})["status"], "done");
  s.quit();
}

// A kill after the start of a run made its place and recorded it (hidden) in the registry, just
// before the run's first state.json: the run never was, and the next start leaves nothing of it,
// neither the worktree and its branch nor the registry's records (of a worktree of its own, or of a
// hub folder and the worktree mounted there); a new start works.
TEST(FlowRunStarts, AKillBeforeTheRunsFirstSaveLeavesNothingOfItsPlace) {
  const std::pair<std::string, Json> places[] = {
      {"a worktree of its own", Json{{"mode", "worktree"}, {"project", "p1"}}},
      {"a hub folder", Json{{"mode", "multi"}, {"projects", Json::array({"p1"})}}}};
  for (const auto& [what, workdir] : places) {
    SCOPED_TRACE(what);
    RepoRuntime s;
    s.env = killed_before_rename("state.json", 1);
    ASSERT_NO_FATAL_FAILURE(s.start({}));
    const stdfs::path repo = s.tmp / "repo";
    s.ok("flow_put", {{"def", gates_def("wt", workdir)}});
    const Call killed = s.call("flow_run", {{"id", "wt"}});
    const auto ended = s.rt->wait_exit();
    ASSERT_TRUE(ended && ended->signal == SIGKILL) << "answered " << killed.answered << "\n"
                                                   << s.stderr_tail();
    // What the kill left is the fault's ground: the worktree, its branch and its records.
    ASSERT_NE(unowned_run_trees(s.home, {repo}), "");

    s.env.clear();
    ASSERT_NO_FATAL_FAILURE(s.restart());
    EXPECT_EQ(unowned_run_trees(s.home, {repo}), "") << s.stderr_tail();
    EXPECT_TRUE(run_folders(s.home / "worktrees/repo").empty());
    for (const auto& p : s.snapshot()["projects"]) {
      for (const auto& w : p["worktrees"]) EXPECT_FALSE(w.value("lost", false)) << w.dump();
    }

    const std::string run_id = s.ok("flow_run", {{"id", "wt"}}).value("run_id", "");
    const Json state = s.ok("flow_run_state", {{"run_id", run_id}});
    const Json mounts = state.value("mounts", Json::array());
    const stdfs::path folder =
        mounts.empty() ? state["workdir"].get<std::string>() : mounts[0]["path"].get<std::string>();
    EXPECT_TRUE(stdfs::is_directory(folder));
    EXPECT_EQ(testing::gitfx::head_branch(folder), "vesk/" + folder.filename().string());
    EXPECT_EQ(unowned_run_trees(s.home, {repo}), "");
    s.quit();
  }
}

// The worktrees a next start removes are those a run start makes, at the place it makes them,
// for a run that no state holds, and that no registry record names; every other one stays, with
// its branch.
TEST(FlowRunStarts, TheNextStartRemovesOnlyWorktreesOfRunsThatWereNeverSaved) {
  TempDir tmp;
  const stdfs::path repo = testing::gitfx::make_repo(tmp / "repo");
  const stdfs::path two = testing::gitfx::make_repo(tmp / "two");
  registry::Registry reg;
  reg.projects.push_back(testing::one_tree_project(repo, "w-main", "repo"));
  reg.projects.push_back(testing::kind_project("p2", two, protocol::ProjectKind::git, "w-two"));
  RuntimeSession s;
  ASSERT_NO_FATAL_FAILURE(s.start_on(tmp / "data", reg));
  s.ok("flow_put", {{"def", gates_def("wt", {{"mode", "worktree"}, {"project", "p1"}})}});
  const std::string saved = s.ok("flow_run", {{"id", "wt"}}).value("run_id", "");
  ASSERT_EQ(saved.size(), 9u);
  const stdfs::path saved_folder = s.ok("flow_run_state", {{"run_id", saved}})["workdir"].get<std::string>();
  s.quit();

  const stdfs::path root = tmp / "data/worktrees";
  const struct {
    std::string what;
    stdfs::path repo;
    stdfs::path folder;
    std::string branch;
    bool removed;
  } cases[] = {
      {"a run's own worktree", repo, root / "repo/run-0badf00d", "vesk/run-0badf00d", true},
      {"a mount of a multi-repository run", repo, root / "api/run-0badf00e-api", "vesk/run-0badf00e-api",
       true},
      {"a mount of the saved run", repo, root / "api" / ("run-" + saved.substr(1) + "-api"),
       "vesk/run-" + saved.substr(1) + "-api", false},
      {"the user's, outside the worktree root", repo, tmp / "mine/run-0badf00f", "vesk/run-0badf00f", false},
      {"the user's, on a branch of their own", repo, root / "repo/feature", "feature", false},
      {"named by the registry", repo, root / "repo/run-0badf010", "vesk/run-0badf010", false},
      {"a folder not named for its branch", repo, root / "repo/run-0badf011", "vesk/run-0badf012", false},
      // The last project's: its line comes once the pass is over the first one.
      {"the second project's", two, root / "two/run-0badf013", "vesk/run-0badf013", true},
  };
  for (const auto& c : cases) testing::gitfx::add_git_worktree(c.repo, c.folder, c.branch);
  auto kept = registry::Registry::load(tmp / "data/registry.json");
  ASSERT_TRUE(kept);
  registry::WorktreeRec named;
  named.id = "w-named";
  named.path = root / "repo/run-0badf010";
  named.name = "run-0badf010";
  named.hidden = true;
  kept->projects.front().worktrees.push_back(named);
  ASSERT_TRUE(kept->save(tmp / "data/registry.json"));

  ASSERT_NO_FATAL_FAILURE(s.restart());
  ASSERT_TRUE(s.rt->wait_for_line("removed run worktree " + (root / "two/run-0badf013").string()))
      << s.stderr_tail();
  std::size_t removals = 0;
  for (const auto& line : s.rt->lines()) removals += line.find("removed run worktree ") != std::string::npos;
  EXPECT_EQ(removals, 3u) << s.stderr_tail();
  for (const auto& c : cases) {
    EXPECT_EQ(stdfs::exists(c.folder), !c.removed) << c.what;
    EXPECT_EQ(std::ranges::count(testing::gitfx::local_branches(c.repo), c.branch), c.removed ? 0 : 1)
        << c.what;
  }
  EXPECT_TRUE(stdfs::is_directory(saved_folder));
  EXPECT_EQ(s.ok("flow_run_state", {{"run_id", saved}})["status"], "running");
  s.quit();
}

}  // namespace
}  // namespace talvo::e2e
