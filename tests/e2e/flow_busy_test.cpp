// While an agentflow operation does slow work under the engine lock (a run start whose git hook
// takes seconds, the close of a node whose reply is tens of MB, a burst of large events that each
// queue a start), the rest of the runtime answers: `snapshot`, a `send` to another agent and a
// `task_log` from a second client while the slow work still holds, and every `emit` about as fast
// as one that starts nothing. An agentflow request sent while events that each start a run keep
// coming is answered while their starts wait in their hooks. A git hook of a run start reads the
// definitions while the start holds the engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/system/fs.h"
#include "base/system/proc.h"
#include "e2e/repo_runtime.h"
#include "fixtures/fake-acp-agent/fake_agent.h"
#include "git/git.h"
#include "support/fake_program.h"
#include "support/runtime_process.h"
#include "wire/protocol.h"

namespace talvo::e2e {
namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t);
}

// A second client of the runtime, for the requests timed while the first waits on a slow one.
struct Side {
  std::optional<FrameClient> c;
  int seq = 0;
  // The slowest answer of each method, printed when the client goes.
  std::map<std::string, std::chrono::milliseconds> slowest;

  explicit Side(const stdfs::path& home) {
    c = FrameClient::connect(home / "runtime.sock");
    EXPECT_TRUE(c);
    if (c) {
      EXPECT_TRUE(c->request("h", "handshake", Json{{"protocol", 12}, {"client", "vesk"}}));
    }
  }
  // The time one request took to be answered (events before the answer are skipped); a failure
  // is reported with the method.
  ~Side() {
    for (const auto& [method, took] : slowest)
      std::cerr << "slowest " << method << ": " << took.count() << " ms\n";
  }
  std::chrono::milliseconds timed(const std::string& method, Json params) {
    const auto took = answer(method, std::move(params));
    slowest[method] = std::max(slowest[method], took);
    return took;
  }
  std::chrono::milliseconds answer(const std::string& method, Json params) {
    const auto t = Clock::now();
    const std::string id = "s" + std::to_string(++seq);
    EXPECT_TRUE(c->send(protocol::Frame::req(id, method, std::move(params))));
    while (auto frame = c->read_frame(60s)) {
      if (const auto* res = frame->as_res(); res != nullptr && res->id == id) return since(t);
      if (const auto* err = frame->as_err(); err != nullptr && err->id == id) {
        ADD_FAILURE() << method << ": " << err->message;
        return since(t);
      }
    }
    ADD_FAILURE() << method << " was not answered";
    return since(t);
  }
};

Json agent_says(const std::string& text) { return fake_agent_says(text); }

// Answers every prompt with `reply_lines` (each a streamed reply chunk) and ends the turn.
std::string answering_scenario(const Json& reply) {
  Json on = Json::parse(R"({
    "initialize": [{"result": {"protocolVersion": 1, "agentCapabilities": {}}}],
    "session/new": [{"result": {"sessionId": "s-1"}}]})");
  Json prompt = reply;
  prompt.push_back(Json::parse(R"({"result": {"stopReason": "end_turn"}})"));
  on["session/prompt"] = prompt;
  return Json{{"on", on}}.dump();
}

class FlowBusyE2E : public ::testing::Test {
 protected:
  void TearDown() override {
    if (s_.c) s_.quit();
  }

  // An agent of the fake backend in the project's main worktree, started and idle.
  std::string idle_agent() {
    const Json created =
        s_.ok("create_agent",
              {{"backend", "fake"}, {"worktree_id", "w-main"}, {"auto_allow", true}, {"wait", true}});
    return created["agent"]["id"].get<std::string>();
  }
  std::string task() {
    const Json created = s_.ok("task_create", {{"title", "busy"}, {"project_id", "p1"}});
    return created["task"]["id"].get<std::string>();
  }
  // The requests asked while the engine is busy: a snapshot, a send to `agent` and a line in the
  // task's log.
  struct Probe {
    std::string method;
    Json params;
  };
  static std::vector<Probe> probes(const std::string& agent, const std::string& task_id) {
    return {{"snapshot", Json::object()},
            {"send", {{"agent_id", agent}, {"text", "hello"}}},
            {"task_log", {{"task_id", task_id}, {"text", "still here"}}}};
  }

  // Puts "slow": a worktree-mode definition whose one node is an approval gate, so that its run
  // start runs the repository's checkout hook.
  void put_slow_gate() {
    s_.ok("flow_put", {{"def", Json{{"id", "slow"},
                                    {"name", "Slow"},
                                    {"rev", 0},
                                    {"workdir", {{"mode", "worktree"}, {"project", "p1"}}},
                                    {"nodes", Json::array({{{"id", "g"}, {"kind", "approval"}}})},
                                    {"edges", Json::array()}}}});
  }

  RepoRuntime s_;
  std::unique_ptr<testing::FakeAgent> fake_;
};

TEST_F(FlowBusyE2E, ARunStartWhoseGitHookIsSlowHoldsUpNothingElse) {
  fake_ = std::make_unique<testing::FakeAgent>(s_.tmp.path(),
                                               answering_scenario(Json::array({agent_says("hi")})));
  ASSERT_NO_FATAL_FAILURE(s_.start({fake_backend(*fake_, "fake")}));
  // The hook of every checkout in the repository waits until the test lets it go.
  const stdfs::path started = s_.tmp / "hook-started";
  const stdfs::path release = s_.tmp / "hook-release";
  const stdfs::path hook = s_.tmp / "repo/.git/hooks/post-checkout";
  ASSERT_TRUE(fs::write_atomic(hook, fmt::format("#!/bin/sh\ntouch '{}'\n{}\n", started.string(),
                                                 testing::until_exists(release, "0.05"))));
  stdfs::permissions(hook, stdfs::perms::owner_all);
  const std::string agent = idle_agent();
  const std::string task_id = task();
  put_slow_gate();

  Side side(s_.home);
  auto run = std::async(std::launch::async, [&] {
    Side starter(s_.home);
    return starter.timed("flow_run", {{"id", "slow"}});
  });
  ASSERT_TRUE(testing::eventually([&] { return stdfs::exists(started); }))
      << "the run start never ran the hook";

  // Each is answered while the hook holds the run start, until the test lets it go.
  for (const auto& p : probes(agent, task_id)) side.timed(p.method, p.params);
  EXPECT_EQ(run.wait_for(0s), std::future_status::timeout) << "the hook ended before the checks";
  ASSERT_TRUE(fs::write_atomic(release, ""));
  run.get();
  const Json list = s_.ok("flow_list", Json::object());
  ASSERT_EQ(list["flows"].size(), 1u);
  EXPECT_EQ(list["flows"][0]["runs"].size(), 1u);
}

TEST_F(FlowBusyE2E, TheCloseOfANodeWithAHugeReplyHoldsUpNothingElse) {
  // 40 chunks of 1 MiB: the node's transcript and final reply are 40 MiB.
  const std::string mib(std::size_t{1} << 20, 'x');
  const Json chunk{{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", agent_says(mib)["params"]}};
  // The node's agent answers with the huge reply; the other agent, which the test talks to, briefly.
  const Json reply =
      Json::array({Json{{"by_env", "VESK_FLOW_NODE"},
                        {"cases", {{"talk", Json::array({Json{{"send_repeat", chunk}, {"times", 40}}})}}},
                        {"else", Json::array({agent_says("hi")})}}});
  fake_ = std::make_unique<testing::FakeAgent>(s_.tmp.path(), answering_scenario(reply));
  ASSERT_NO_FATAL_FAILURE(s_.start({fake_backend(*fake_, "fake")}));
  const std::string agent = idle_agent();
  const std::string task_id = task();
  s_.ok("flow_put",
        {{"def",
          Json{{"id", "big"},
               {"name", "Big"},
               {"rev", 0},
               {"workdir", {{"mode", "fixed"}, {"path", (s_.tmp / "repo").string()}}},
               {"nodes",
                Json::array({{{"id", "talk"}, {"kind", "agent"}, {"backend", "fake"}, {"prompt", "Talk."}},
                             {{"id", "g"}, {"kind", "approval"}}})},
               {"edges", Json::array({{{"from", "talk"}, {"to", "g"}, {"on", "completed"}}})}}}});
  Side side(s_.home);
  const auto checks = probes(agent, task_id);
  const std::string run_id = s_.ok("flow_run", {{"id", "big"}})["run_id"].get<std::string>();
  // The gate after the node waits, in the run's state on disk.
  const auto gate_waits = [&] {
    const Json state = Json::parse(
        fs::read_file(s_.home / "flows/runs" / run_id / "state.json").value_or("{}"), nullptr, false);
    if (!state.is_object() || !state.contains("executions")) return false;
    return std::ranges::any_of(state["executions"], [](const Json& e) {
      return e.value("node", "") == "g" && e.value("status", "") == "pending";
    });
  };

  // Round after round until the node has closed and the gate after it waits: an agentflow
  // request that waits for the engine (switching the disabled definition off again changes
  // nothing), which waits while the node closes, and right behind it on the same connection the
  // probes. Their answers come back in the order they were given: a round whose probes are all
  // answered before the agentflow request shows them answered while the engine was held.
  // The close is slow work (tens of MB through a sanitized build) that a loaded machine stretches
  // many times over: the rounds go on until it is done.
  const auto deadline = Clock::now() + 10 * testing::kPatience;
  bool closed = false;
  int answered_while_held = 0;
  while (!closed && Clock::now() < deadline) {
    const std::string waits_id = "waits" + std::to_string(++side.seq);
    ASSERT_TRUE(
        side.c->send(protocol::Frame::req(waits_id, "flow_enable", {{"id", "big"}, {"enabled", false}})));
    std::set<std::string> probes_left;
    for (const auto& p : checks) {
      const std::string id = "p" + std::to_string(++side.seq);
      ASSERT_TRUE(side.c->send(protocol::Frame::req(id, p.method, p.params)));
      probes_left.insert(id);
    }
    bool waited = false;
    bool probes_first = false;
    while (!waited || !probes_left.empty()) {
      // The agentflow request waits for the close itself, which a loaded machine stretches.
      auto frame = side.c->read_frame(4 * testing::kPatience);
      ASSERT_TRUE(frame) << "unanswered: " << (waited ? "" : "flow_enable ") << probes_left.size()
                         << " probes";
      if (const auto* err = frame->as_err()) FAIL() << err->id << ": " << err->message;
      const auto* res = frame->as_res();
      if (res == nullptr) continue;
      if (res->id == waits_id) {
        waited = true;
      } else if (probes_left.erase(res->id) > 0 && probes_left.empty() && !waited) {
        probes_first = true;
      }
    }
    if (probes_first) ++answered_while_held;
    closed = gate_waits();
  }
  ASSERT_TRUE(closed) << "the node never closed";
  EXPECT_GT(answered_while_held, 0) << "no probe was answered while an agentflow request waited";
}

TEST_F(FlowBusyE2E, ABurstOfLargeEventsThatEachQueueAStartHoldsUpNothing) {
  ASSERT_NO_FATAL_FAILURE(s_.start({}));
  const stdfs::path folder = s_.tmp / "fixed";
  stdfs::create_directories(folder);
  s_.ok("flow_put",
        {{"def", Json{{"id", "listen"},
                      {"name", "Listen"},
                      {"rev", 0},
                      {"enabled", true},
                      {"max_concurrent_runs", 1},
                      {"workdir", {{"mode", "fixed"}, {"path", folder.string()}}},
                      {"nodes", Json::array({{{"id", "g"}, {"kind", "approval"}, {"event", "big.event"}}})},
                      {"edges", Json::array()}}}});
  const std::string text(std::size_t{256} << 10, 'e');
  // Each queued start's cause is as large, so the queue's file grows to some 20 MB and every save
  // of it takes longer than the last.
  constexpr int kEvents = 80;
  Side side(s_.home);
  // Every fifth emit is followed by an emit of an event as large that nothing listens for and by a
  // snapshot, each answered while the queue grows (what an emit costs as the queue grows is held
  // by bench/flow_large_bench's queueing of large causes).
  for (int i = 0; i < kEvents; ++i) {
    (void)side.answer("emit", {{"topic", "big.event"}, {"data", {{"n", i}, {"text", text}}}});
    if (i % 5 == 4) {
      (void)side.answer("emit", {{"topic", "quiet.event"}, {"data", {{"n", i}, {"text", text}}}});
      (void)side.answer("snapshot", Json::object());
    }
  }
  // One run waits at its gate; the other starts wait in the queue, on disk as well.
  const auto queued = [&] {
    const auto file = fs::read_file(s_.tmp / "data/flows/pending.json");
    if (!file) return std::size_t{0};
    const Json pending = Json::parse(*file, nullptr, false);
    return pending.is_object() && pending.contains("starts") && pending["starts"].contains("listen")
               ? pending["starts"]["listen"].size()
               : std::size_t{0};
  };
  // Each look parses the whole file, so the last look is the one checked.
  const auto deadline = Clock::now() + 4 * testing::kPatience;
  std::size_t waiting = queued();
  while (waiting < kEvents - 1 && Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    waiting = queued();
  }
  EXPECT_EQ(waiting, std::size_t{kEvents - 1});
  const Json runs = s_.ok("flow_runs", {{"id", "listen"}});
  EXPECT_EQ(runs["runs"].size(), 1u);
}

// Which events an agentflow request routes before its own work (those offered before it, none
// after) is held by the gate's own tests, where the test decides what is offered when; here the
// runtime answers the request while the run starts of those events, before and after it, still
// wait in their hooks.
TEST_F(FlowBusyE2E, AnAgentflowRequestIsAnsweredWhileTheRunStartsOfEventsAroundItWaitInTheirHooks) {
  ASSERT_NO_FATAL_FAILURE(s_.start({}));
  // The n-th checkout in the repository (the n-th run start) waits until the test lets it go; it
  // gives up on its own after two minutes.
  const stdfs::path hook = s_.tmp / "repo/.git/hooks/post-checkout";
  const stdfs::path marks = s_.tmp / "marks";
  stdfs::create_directories(marks);
  ASSERT_TRUE(fs::write_atomic(
      hook, fmt::format("#!/bin/sh\ncd '{}'\nn=$(($(cat count 2>/dev/null || echo 0) + 1))\necho $n > count\n"
                        "touch started-$n\ni=0\nwhile [ ! -e release-$n ] && [ $i -lt 1200 ]; do sleep 0.1; "
                        "i=$((i+1)); done\n",
                        marks.string())));
  stdfs::permissions(hook, stdfs::perms::owner_all);
  const auto mark = [&](const std::string& name) { return marks / name; };
  s_.ok("flow_put",
        {{"def", Json{{"id", "slow"},
                      {"name", "Slow"},
                      {"rev", 0},
                      {"enabled", true},
                      {"max_concurrent_runs", 10},
                      {"workdir", {{"mode", "worktree"}, {"project", "p1"}}},
                      {"nodes", Json::array({{{"id", "g"}, {"kind", "approval"}, {"event", "slow.event"}}})},
                      {"edges", Json::array()}}}});
  s_.ok("flow_put", {{"def", Json{{"id", "other"},
                                  {"name", "Other"},
                                  {"rev", 0},
                                  {"enabled", false},
                                  {"workdir", {{"mode", "fixed"}, {"path", (s_.tmp / "repo").string()}}},
                                  {"nodes", Json::array({{{"id", "g"}, {"kind", "approval"}}})},
                                  {"edges", Json::array()}}}});
  // The first event's run start waits in its hook; the request comes, then four more events.
  s_.ok("emit", {{"topic", "slow.event"}});
  ASSERT_TRUE(testing::eventually([&] { return stdfs::exists(mark("started-1")); }, kTurn));
  Side other(s_.home);
  ASSERT_TRUE(other.c);
  auto got = std::async(std::launch::async, [&] { other.answer("flow_enable", {{"id", "other"}}); });
  for (int i = 0; i < 4; ++i) s_.ok("emit", {{"topic", "slow.event"}});
  // Answered while every hook still holds its start.
  EXPECT_EQ(got.wait_for(kTurn), std::future_status::ready) << "the request waited for a run start's hook";
  EXPECT_FALSE(stdfs::exists(mark("release-1")));
  const Json enabled = s_.ok("flow_get", {{"id", "other"}});
  EXPECT_TRUE(enabled.value("enabled", false)) << enabled.dump();
  for (int n = 1; n <= 5; ++n) ASSERT_TRUE(fs::write_atomic(mark("release-" + std::to_string(n)), ""));
  got.wait();
  // Each event started its run.
  EXPECT_TRUE(testing::eventually(
      [&] {
        return s_.ok("flow_runs", {{"id", "slow"}})["runs"].size() == 5;
      },
      kTurn));
}

// The reads of a run an agent or a hook makes with the client: a run start's checkout hook makes
// each of them for a run that exists already, while the start holds the engine, and gets the same
// answer the same command gives once the start is done.
TEST_F(FlowBusyE2E, AGitHookOfARunStartReadsAnotherRunWhileTheStartHoldsTheEngine) {
  ASSERT_NO_FATAL_FAILURE(s_.start({}));
  put_slow_gate();
  // The run read: started before the hook is there, its gate waiting.
  const std::string read_run = s_.ok("flow_run", {{"id", "slow"}})["run_id"].get<std::string>();
  ASSERT_FALSE(read_run.empty());
  // Each read by the name of its answer's file, its words, and what its answer shows.
  struct Read {
    std::string name;
    std::string words;
    std::string shows;
  };
  const std::vector<Read> commands{
      {"state", fmt::format("flow state {}", read_run), "pending  g"},
      {"output", fmt::format("run output g --run {}", read_run), "node g"},
      {"events", fmt::format("event list --run {}", read_run), "gate.pending"},
      {"ledger", fmt::format("run {}", read_run), read_run},
  };
  // reads.sh <folder>: each read's answer into a file of the folder.
  const stdfs::path reads = s_.tmp / "reads.sh";
  std::string script = "#!/bin/sh\nunset VESK_RUN VESK_WORKTREE VESK_AGENT_ID\n";
  for (const auto& [name, words, shows] : commands) {
    script +=
        fmt::format("TALVO_HOME='{0}' '{1}' {2} > \"$1/{3}.part\" 2>&1\nmv \"$1/{3}.part\" \"$1/{3}\"\n",
                    s_.home.string(), testing::talvo_cli_program().string(), words, name);
  }
  ASSERT_TRUE(fs::write_atomic(reads, script));
  const stdfs::path held = s_.tmp / "answers-held";
  const stdfs::path free = s_.tmp / "answers-free";
  stdfs::create_directories(held);
  stdfs::create_directories(free);
  const stdfs::path release = s_.tmp / "hook-release";
  const stdfs::path hook = s_.tmp / "repo/.git/hooks/post-checkout";
  ASSERT_TRUE(fs::write_atomic(hook, fmt::format("#!/bin/sh\nsh '{}' '{}'\n{}\n", reads.string(),
                                                 held.string(), testing::until_exists(release, "0.05"))));
  stdfs::permissions(hook, stdfs::perms::owner_all);

  auto run = std::async(std::launch::async, [&] {
    Side starter(s_.home);
    return starter.timed("flow_run", {{"id", "slow"}});
  });
  // Every read is answered while the start waits for the hook, until the test lets it go.
  for (const auto& [name, words, shows] : commands) {
    EXPECT_TRUE(testing::eventually([&] { return stdfs::exists(held / name); }, kTurn))
        << "vesk " << words << " waited for the run start that waits for the hook";
  }
  EXPECT_EQ(run.wait_for(0s), std::future_status::timeout) << "the hook ended before the reads";
  ASSERT_TRUE(fs::write_atomic(release, ""));
  run.get();

  // The same answers as once the engine is free.
  const auto again = proc::run(proc::Command{.program = "sh", .args = {reads.string(), free.string()}});
  ASSERT_TRUE(again && again->success());
  for (const auto& [name, words, shows] : commands) {
    const std::string answer = fs::read_file(held / name).value_or("");
    EXPECT_EQ(answer, fs::read_file(free / name).value_or("")) << "vesk " << words;
    EXPECT_NE(answer.find(shows), std::string::npos) << "vesk " << words << ": " << answer;
  }
  EXPECT_EQ(s_.ok("flow_runs", {{"id", "slow"}})["runs"].size(), 2u);
}

TEST_F(FlowBusyE2E, AGitHookOfARunStartReadsTheDefinitionsWhileTheStartHoldsTheEngine) {
  ASSERT_NO_FATAL_FAILURE(s_.start({}));
  // The hook of every checkout reads the definition with the client, then waits until the test
  // lets it go.
  const stdfs::path got = s_.tmp / "hook-got";
  const stdfs::path release = s_.tmp / "hook-release";
  const stdfs::path hook = s_.tmp / "repo/.git/hooks/post-checkout";
  ASSERT_TRUE(fs::write_atomic(
      hook,
      fmt::format(
          "#!/bin/sh\nTALVO_HOME='{0}' '{1}' flow get slow > '{2}.part' 2>&1\nmv '{2}.part' '{2}'\n{3}\n",
          s_.home.string(), testing::talvo_cli_program().string(), got.string(),
          testing::until_exists(release, "0.05"))));
  stdfs::permissions(hook, stdfs::perms::owner_all);
  put_slow_gate();

  auto run = std::async(std::launch::async, [&] {
    Side starter(s_.home);
    return starter.timed("flow_run", {{"id", "slow"}});
  });
  // The read is answered while the start still waits for the hook, until the test lets it go.
  ASSERT_TRUE(testing::eventually([&] { return stdfs::exists(got); }, kTurn))
      << "the hook's read waited for the run start that waits for the hook";
  EXPECT_EQ(run.wait_for(0s), std::future_status::timeout) << "the hook ended before the read";
  const std::string read = fs::read_file(got).value_or("");
  EXPECT_NE(read.find("\"Slow\""), std::string::npos) << read;
  ASSERT_TRUE(fs::write_atomic(release, ""));
  run.get();
  const Json list = s_.ok("flow_list", Json::object());
  ASSERT_EQ(list["flows"].size(), 1u);
  EXPECT_EQ(list["flows"][0]["runs"].size(), 1u);
}

}  // namespace
}  // namespace talvo::e2e
