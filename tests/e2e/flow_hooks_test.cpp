// Hooks that call the runtime while the agentflow engine runs git for them, through the socket of a
// real runtime: a run start's post-checkout hook and a node checkpoint's pre-commit hook read
// another run with `vesk flow state`, and a second client approves that run's gate, while the hook
// still runs; the start then succeeds and the checkpoint commits the agent's file. A start being
// made counts against its definition's limit, and a cancel or pause sent while its hook runs is
// done when the start ends: a canceled one takes back the worktree and branch it made. A start from
// an event whose checkout hook fails is logged with the hook's reason. A stop while a checkpoint's hook
// runs leaves the node to be closed at the next start, with exactly one checkpoint commit; one while
// a start's checkout hook runs leaves the start to be made after it.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/common/text.h"
#include "base/system/fs.h"
#include "e2e/repo_runtime.h"
#include "fixtures/fake-acp-agent/fake_agent.h"
#include "git/git.h"
#include "support/base/processes.h"
#include "support/fake_program.h"
#include "support/runtime_process.h"
#include "wire/protocol.h"

namespace talvo::e2e {
namespace {

// Another client of the runtime, for requests made while the first waits on one.
struct SecondClient {
  std::optional<FrameClient> c;
  int seq = 0;

  explicit SecondClient(const stdfs::path& home) {
    c = FrameClient::connect(home / "runtime.sock");
    EXPECT_TRUE(c);
    if (c) {
      EXPECT_TRUE(c->request("h", "handshake", Json{{"protocol", 12}, {"client", "vesk"}}));
    }
  }
  // The answer's body, or {"error": message} for a refusal; {"error": "no answer"} when none came.
  Json call(const std::string& method, Json params) {
    const std::string id = "o" + std::to_string(++seq);
    if (!c || !c->send(protocol::Frame::req(id, method, std::move(params))))
      return Json{{"error", "not sent"}};
    while (auto frame = c->read_frame(kTurn)) {
      if (const auto* res = frame->as_res(); res != nullptr && res->id == id) return res->body;
      if (const auto* err = frame->as_err(); err != nullptr && err->id == id)
        return Json{{"error", err->message}};
    }
    return Json{{"error", "no answer"}};
  }
};

Json one_gate_def(const std::string& id, const Json& workdir, int limit = 10) {
  return Json{{"id", id},
              {"name", id},
              {"rev", 0},
              {"max_concurrent_runs", limit},
              {"workdir", workdir},
              {"nodes", Json::array({{{"id", "g"}, {"kind", "approval"}}})},
              {"edges", Json::array()}};
}

class FlowHooksE2E : public ::testing::Test {
 protected:
  void TearDown() override {
    if (s_.c) s_.quit();
  }

  stdfs::path repo() { return s_.tmp / "repo"; }
  Json in_worktree() { return Json{{"mode", "worktree"}, {"project", "p1"}}; }
  Json in_repo() { return Json{{"mode", "fixed"}, {"path", repo().string()}}; }

  // A run whose gate waits for the user, in the repository's own folder (no git runs for it).
  std::string waiting_run() {
    s_.ok("flow_put", {{"def", one_gate_def("gates", in_repo())}});
    const Json started = s_.ok("flow_run", {{"id", "gates"}});
    return started.value("run_id", "");
  }

  // The repository's hook `name`: it writes where it runs to `where` (when given), reads the run
  // with `vesk flow state` into `got`, then waits until `release` exists.
  void hook(const std::string& name, const std::string& run_id, const stdfs::path& got,
            const stdfs::path& release, const std::optional<stdfs::path>& where = std::nullopt) {
    const stdfs::path file = repo() / ".git/hooks" / name;
    const std::string pwd =
        where ? fmt::format("pwd > '{0}.part'\nmv '{0}.part' '{0}'\n", where->string()) : "";
    ASSERT_TRUE(fs::write_atomic(
        file, fmt::format("#!/bin/sh\n{0}TALVO_HOME='{1}' '{2}' flow state {3} > '{4}.part' 2>&1\n"
                          "mv '{4}.part' '{4}'\n{5}\n",
                          pwd, s_.home.string(), testing::talvo_cli_program().string(), run_id, got.string(),
                          testing::until_exists(release, "0.05"))));
    stdfs::permissions(file, stdfs::perms::owner_all);
  }

  Json state(const std::string& run_id) { return s_.ok("flow_run_state", {{"run_id", run_id}}); }
  std::string exec_status(const Json& run, const std::string& node) {
    for (const auto& e : run["executions"]) {
      if (e.value("node", "") == node) return e.value("status", "");
    }
    return "none";
  }

  RepoRuntime s_;
  std::unique_ptr<testing::FakeAgent> fake_;
};

TEST_F(FlowHooksE2E, ARunStartsCheckoutHookReadsAnotherRunWhileTheStartWaitsForIt) {
  ASSERT_NO_FATAL_FAILURE(s_.start({}));
  const std::string other = waiting_run();
  ASSERT_FALSE(other.empty());
  const stdfs::path got = s_.tmp / "hook-got";
  const stdfs::path release = s_.tmp / "hook-release";
  ASSERT_NO_FATAL_FAILURE(hook("post-checkout", other, got, release));
  s_.ok("flow_put", {{"def", one_gate_def("slow", in_worktree(), 1)}});

  auto start = std::async(std::launch::async, [&] {
    return SecondClient(s_.home).call("flow_run", {{"id", "slow"}});
  });
  ASSERT_TRUE(testing::eventually([&] { return stdfs::exists(got); }, kTurn))
      << "the hook's read waited for the run start that waits for the hook";
  const std::string read = fs::read_file(got).value_or("");
  EXPECT_NE(read.find(other), std::string::npos) << read;
  EXPECT_NE(read.find("pending"), std::string::npos) << read;

  // While the hook still runs: another client decides the other run's gate, and a second start of
  // the definition waits behind the one being made, which holds its only slot.
  SecondClient side(s_.home);
  EXPECT_EQ(side.call("flow_approve", {{"run_id", other}, {"node_id", "g"}, {"approve", true}}),
            Json({{"ok", true}}));
  EXPECT_EQ(side.call("flow_run", {{"id", "slow"}}), Json({{"queued", true}}));
  EXPECT_EQ(start.wait_for(0s), std::future_status::timeout) << "the hook ended before the checks";
  EXPECT_EQ(state(other)["status"], "done");

  ASSERT_TRUE(fs::write_atomic(release, ""));
  const Json started = start.get();
  ASSERT_TRUE(started.contains("run_id")) << started;
  const Json run = state(started["run_id"].get<std::string>());
  EXPECT_EQ(run["status"], "running");
  EXPECT_EQ(exec_status(run, "g"), "pending");
  EXPECT_TRUE(stdfs::is_directory(run["workdir"].get<std::string>()));
}

TEST_F(FlowHooksE2E, AStartCanceledOrPausedWhileItsHookRunsEndsAsAsked) {
  ASSERT_NO_FATAL_FAILURE(s_.start({}));
  const std::string other = waiting_run();
  s_.ok("flow_put", {{"def", one_gate_def("slow", in_worktree())}});
  struct Case {
    std::string name;
    std::string method;
    Json params;
  };
  const std::vector<Case> cases = {
      {"canceled", "flow_cancel_run", Json::object()},
      {"paused", "flow_pause_run", Json{{"paused", true}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path got = s_.tmp / fmt::format("got-{}", n);
    const stdfs::path release = s_.tmp / fmt::format("release-{}", n);
    const stdfs::path where = s_.tmp / fmt::format("where-{}", n++);
    ASSERT_NO_FATAL_FAILURE(hook("post-checkout", other, got, release, where));
    auto start = std::async(std::launch::async, [&] {
      return SecondClient(s_.home).call("flow_run", {{"id", "slow"}});
    });
    ASSERT_TRUE(testing::eventually([&] { return stdfs::exists(got); }, kTurn));
    // The hook runs in the run's new worktree, run-<short id>.
    const stdfs::path folder = std::string(text::trim(fs::read_file(where).value_or("")));
    const std::string run_id = "r" + folder.filename().string().substr(4);
    Json params = c.params;
    params["run_id"] = run_id;
    EXPECT_TRUE(s_.ok(c.method, params).value("ok", false));
    EXPECT_EQ(s_.refused("flow_approve", {{"run_id", run_id}, {"node_id", "g"}}),
              "error: This node isn't waiting for approval.");
    ASSERT_TRUE(fs::write_atomic(release, ""));
    const Json started = start.get();
    if (c.method == "flow_cancel_run") {
      EXPECT_EQ(started.value("error", ""), "The run was canceled while it was being started.") << started;
      EXPECT_TRUE(testing::eventually([&] { return !stdfs::exists(folder); }, kTurn)) << folder;
      const auto branches = git::git(repo(), {"branch", "--list", "vesk/" + folder.filename().string()});
      EXPECT_TRUE(branches && text::trim(*branches).empty())
          << (branches ? *branches : branches.error().fmt());
      const Call gone = s_.call("flow_run_state", {{"run_id", run_id}});
      EXPECT_TRUE(gone.err) << gone.refusal();
    } else {
      ASSERT_EQ(started.value("run_id", ""), run_id) << started;
      const Json run = state(run_id);
      EXPECT_TRUE(run.value("paused", false)) << run;
      EXPECT_EQ(exec_status(run, "g"), "queued") << "a paused run starts no node";
    }
  }
}

TEST_F(FlowHooksE2E, ACheckpointsPreCommitHookReadsAnotherRunAndTheFileIsCommitted) {
  Json on = Json::parse(R"({
    "initialize": [{"result": {"protocolVersion": 1, "agentCapabilities": {}}}],
    "session/new": [{"result": {"sessionId": "s-1"}}]})");
  on["session/prompt"] =
      Json::array({Json{{"write_file", "work.txt"}, {"text", "written\n"}}, fake_agent_says("done"),
                   Json::parse(R"({"result": {"stopReason": "end_turn"}})")});
  fake_ = std::make_unique<testing::FakeAgent>(s_.tmp.path(), Json{{"on", on}}.dump());
  ASSERT_NO_FATAL_FAILURE(s_.start({fake_backend(*fake_, "fake")}));
  const std::string other = waiting_run();
  const stdfs::path got = s_.tmp / "hook-got";
  const stdfs::path release = s_.tmp / "hook-release";
  ASSERT_NO_FATAL_FAILURE(hook("pre-commit", other, got, release));
  s_.ok(
      "flow_put",
      {{"def",
        Json{{"id", "work"},
             {"name", "Work"},
             {"rev", 0},
             {"workdir", in_worktree()},
             {"nodes",
              Json::array(
                  {{{"id", "impl"}, {"kind", "agent"}, {"backend", "fake"}, {"prompt", "Write the file."}}})},
             {"edges", Json::array()}}}});
  const std::string run_id = s_.ok("flow_run", {{"id", "work"}}).value("run_id", "");
  ASSERT_FALSE(run_id.empty());

  ASSERT_TRUE(testing::eventually([&] { return stdfs::exists(got); }, kTurn))
      << "the hook's read waited for the checkpoint that waits for the hook";
  const std::string read = fs::read_file(got).value_or("");
  EXPECT_NE(read.find(other), std::string::npos) << read;
  SecondClient side(s_.home);
  EXPECT_EQ(side.call("flow_approve", {{"run_id", other}, {"node_id", "g"}, {"approve", true}}),
            Json({{"ok", true}}));
  EXPECT_EQ(exec_status(state(run_id), "impl"), "running") << "the checkpoint ended before the checks";

  ASSERT_TRUE(fs::write_atomic(release, ""));
  ASSERT_TRUE(testing::eventually([&] { return state(run_id)["status"] == "done"; }, kTurn));
  const Json run = state(run_id);
  ASSERT_EQ(exec_status(run, "impl"), "done");
  std::string checkpoint;
  for (const auto& e : run["executions"]) checkpoint = e.value("checkpoint", "");
  EXPECT_FALSE(checkpoint.empty()) << run;
  const stdfs::path folder = run["workdir"].get<std::string>();
  const auto files = git::git(folder, {"show", "--name-only", "--format=%s", checkpoint});
  ASSERT_TRUE(files) << files.error().fmt();
  EXPECT_NE(files->find("[vesk] checkpoint after impl"), std::string::npos) << *files;
  EXPECT_NE(files->find("work.txt"), std::string::npos) << *files;
  const auto status = git::git(folder, {"status", "--porcelain"});
  EXPECT_TRUE(status && text::trim(*status).empty()) << (status ? *status : status.error().fmt());
}

// A stop while a node's checkpoint commit runs its pre-commit hook, the agent's file written and its
// turn over: on a SIGTERM the runtime ends git and the hook on its way out; a kill cannot, and git
// either commits while no runtime runs or is ended by the next start, which finds its group in the
// process-group book. Either way the next start closes the node as done, its checkpoint the one
// commit that holds the agent's file: the commit git made meanwhile, or one made again.
TEST(FlowCheckpointStops, ANodeWhoseCheckpointAStopCutIsDoneWithOneCheckpointAfterTheRestart) {
  enum class Stop { term, kill_then_commit, kill_in_hook };
  const std::pair<Stop, std::string> stops[] = {{Stop::term, "SIGTERM"},
                                                {Stop::kill_then_commit, "SIGKILL, git commits meanwhile"},
                                                {Stop::kill_in_hook, "SIGKILL, the restart ends git"}};
  for (const auto& [stop, what] : stops) {
    SCOPED_TRACE(what);
    RepoRuntime s;
    const testing::FakeAgent fake(
        s.tmp.path(), agent_doing(Json::array({Json{{"write_file", "work.txt"}, {"text", "written\n"}},
                                               fake_agent_says("done")})));
    ASSERT_NO_FATAL_FAILURE(s.start({fake_backend(fake, "fake")}));
    const stdfs::path repo = s.tmp / "repo";
    const stdfs::path group_file = s.tmp / "hook.group";
    const stdfs::path release = s.tmp / "hook.release";
    // The first run of the hook says its group and waits; any later one lets the commit go on.
    testing::write_program(
        repo / ".git/hooks/pre-commit",
        fmt::format("if mkdir '{0}.once' 2>/dev/null; then\n"
                    "  awk '{{print $5}}' /proc/$$/stat > '{0}.part' && mv '{0}.part' '{0}'\n"
                    "  {1}\nfi\n",
                    group_file.string(), testing::until_exists(release)));
    const std::string base = testing::gitfx::sh(repo, {"rev-parse", "HEAD"});
    s.ok("flow_put", {{"def", Json{{"id", "work"},
                                   {"name", "Work"},
                                   {"rev", 0},
                                   {"workdir", Json{{"mode", "worktree"}, {"project", "p1"}}},
                                   {"nodes", Json::array({{{"id", "impl"},
                                                           {"kind", "agent"},
                                                           {"backend", "fake"},
                                                           {"prompt", "Write the file."}}})},
                                   {"edges", Json::array()}}}});
    const std::string run_id = s.ok("flow_run", {{"id", "work"}}).value("run_id", "");
    ASSERT_FALSE(run_id.empty());
    ASSERT_TRUE(testing::eventually([&] { return stdfs::exists(group_file); }, kTurn)) << s.stderr_tail();
    const pid_t group = std::stoi(fs::read_file(group_file).value_or("0"));
    ASSERT_GT(group, 1);
    const testing::GroupKiller killer(group);
    const stdfs::path folder = s.ok("flow_run_state", {{"run_id", run_id}})["workdir"].get<std::string>();

    if (stop == Stop::term) {
      ASSERT_EQ(::kill(s.rt->pid(), SIGTERM), 0);
      ASSERT_TRUE(s.rt->wait_exit());
      EXPECT_TRUE(testing::live_members(group).empty()) << "git and its hook outlived the runtime";
    } else {
      if (stop == Stop::kill_in_hook) {
        // The book on disk holds git's group: what the next start can end.
        ASSERT_TRUE(testing::eventually([&] {
          return fs::read_file(s.home / "procs.json").value_or("").find(fmt::format("\"{}\"", group)) !=
                 std::string::npos;
        })) << "the checkpoint's git is not in the process-group book";
      }
      ASSERT_EQ(::kill(s.rt->pid(), SIGKILL), 0);
      ASSERT_TRUE(s.rt->wait_exit());
      if (stop == Stop::kill_then_commit) {
        ASSERT_TRUE(fs::write_atomic(release, ""));
        ASSERT_TRUE(testing::eventually([&] { return testing::live_members(group).empty(); }));
        ASSERT_NE(testing::gitfx::sh(folder, {"rev-parse", "HEAD"}), base) << "git made no commit";
      }
    }

    ASSERT_NO_FATAL_FAILURE(s.restart());
    const auto node = [&] {
      const Json run = s.ok("flow_run_state", {{"run_id", run_id}});
      for (const auto& e : run["executions"]) {
        if (e.value("node", "") == "impl") return e;
      }
      return Json();
    };
    EXPECT_TRUE(
        testing::eventually([&] { return !node().is_null() && node()["status"] != "running"; }, kTurn))
        << node();
    const Json impl = node();
    EXPECT_EQ(impl.value("status", ""), "done") << impl;
    const std::string checkpoint = impl.contains("checkpoint") && impl["checkpoint"].is_string()
                                       ? impl["checkpoint"].get<std::string>()
                                       : std::string("none");
    EXPECT_EQ(checkpoint, testing::gitfx::sh(folder, {"rev-parse", "--short", "HEAD"})) << impl;
    const std::string subjects = testing::gitfx::sh(folder, {"log", "--format=%s", base + "..HEAD"});
    EXPECT_EQ(subjects, "[vesk] checkpoint after impl") << "one checkpoint commit, and only one";
    EXPECT_EQ(testing::gitfx::sh(folder, {"show", "--name-only", "--format=", "HEAD"}), "work.txt");
    EXPECT_EQ(testing::gitfx::sh(folder, {"status", "--porcelain"}), "");
    EXPECT_TRUE(testing::eventually([&] { return testing::live_members(group).empty(); }));
    EXPECT_TRUE(testing::eventually(
        [&] {
          return s.ok("flow_run_state", {{"run_id", run_id}})["status"] == "done";
        },
        kTurn));
    s.quit();
  }
}

// How a test stops the runtime: a kill, or a SIGTERM (the runtime ends git on its way out).
enum class RuntimeStop { kill, term };

class FlowHooksStopE2E : public FlowHooksE2E, public ::testing::WithParamInterface<RuntimeStop> {};

// The event counts as routed once its start is begun, while its worktree is still being made: a
// stop then loses nothing, the start queue's file keeps the start until its run is on disk, also
// when the exit ended git (the start then leaves it there).
TEST_P(FlowHooksStopE2E, AnEventsStartCutByAStopWhileItsWorktreeIsMadeIsMadeAfterTheRestart) {
  ASSERT_NO_FATAL_FAILURE(s_.start({}));
  const std::string other = waiting_run();
  const stdfs::path got = s_.tmp / "hook-got";
  const stdfs::path release = s_.tmp / "hook-release";
  ASSERT_NO_FATAL_FAILURE(hook("post-checkout", other, got, release));
  Json def = one_gate_def("listen", in_worktree());
  def["enabled"] = true;
  def["nodes"][0]["event"] = "go.event";
  s_.ok("flow_put", {{"def", def}});
  s_.ok("emit", {{"topic", "go.event"}});
  ASSERT_TRUE(testing::eventually([&] { return stdfs::exists(got); }, kTurn));
  ASSERT_TRUE(testing::eventually(
      [&] {
        const auto text = fs::read_file(s_.tmp / "data/flows/pending.json");
        return text && text->find("go.event") != std::string::npos;
      },
      kTurn))
      << "the start is kept on disk while it is made";
  if (GetParam() == RuntimeStop::kill) {
    ASSERT_TRUE(fs::write_atomic(release, ""));
    ASSERT_NO_FATAL_FAILURE(s_.crash_and_restart());
  } else {
    ASSERT_EQ(::kill(s_.rt->pid(), SIGTERM), 0);
    ASSERT_TRUE(s_.rt->wait_exit());
    ASSERT_TRUE(fs::write_atomic(release, ""));
    ASSERT_NO_FATAL_FAILURE(s_.restart());
  }
  const auto runs = [&] { return s_.ok("flow_runs", {{"id", "listen"}})["runs"]; };
  ASSERT_TRUE(testing::eventually([&] { return runs().size() == 1; }, kTurn)) << runs();
  const std::string run_id = runs()[0].value("id", "");
  ASSERT_TRUE(testing::eventually([&] { return exec_status(state(run_id), "g") == "pending"; }, kTurn));
  // Once, whatever the queue's file held: the start is out of it, so nothing more will start.
  EXPECT_TRUE(testing::eventually(
      [&] {
        return fs::read_file(s_.tmp / "data/flows/pending.json").value_or("").find("go.event") ==
               std::string::npos;
      },
      kTurn));
  EXPECT_EQ(runs().size(), 1u) << runs();
}

INSTANTIATE_TEST_SUITE_P(Stops, FlowHooksStopE2E, ::testing::Values(RuntimeStop::kill, RuntimeStop::term),
                         [](const ::testing::TestParamInfo<RuntimeStop>& info) {
                           return info.param == RuntimeStop::kill ? std::string("Kill")
                                                                  : std::string("Sigterm");
                         });

TEST_F(FlowHooksE2E, AnEventsStartWhoseCheckoutHookFailsIsLoggedWithItsReason) {
  ASSERT_NO_FATAL_FAILURE(s_.start({}));
  const stdfs::path file = repo() / ".git/hooks/post-checkout";
  ASSERT_TRUE(fs::write_atomic(file, "#!/bin/sh\necho 'checkout refused by the hook' >&2\nexit 1\n"));
  stdfs::permissions(file, stdfs::perms::owner_all);
  Json def = one_gate_def("listen", in_worktree());
  def["enabled"] = true;
  def["nodes"][0]["event"] = "go.event";
  s_.ok("flow_put", {{"def", def}});
  s_.ok("emit", {{"topic", "go.event"}});
  // The line names the definition and the event, then the hook's own words, not git's progress.
  const auto logged = [&] {
    return std::ranges::any_of(s_.rt->lines(), [](const std::string& line) {
      const auto at = line.find("flow listen: the start for event");
      return at != std::string::npos && line.find("checkout refused by the hook", at) != std::string::npos;
    });
  };
  EXPECT_TRUE(testing::eventually(logged, kTurn)) << s_.stderr_tail();
  EXPECT_TRUE(s_.ok("flow_runs", {{"id", "listen"}})["runs"].empty());
}

}  // namespace
}  // namespace talvo::e2e
