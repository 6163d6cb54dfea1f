// Agentflow saves that fail, through the socket of a real runtime: a request whose save fails is
// refused with the save's error, and after the obstacle goes and the runtime is killed and started
// again nothing that was refused exists and everything answered does; a start no request waits for
// (taken from the queue at a run's end, caused by an emitted event) stays where it was and starts
// once after the restart. The saves fail on a folder where the ".tmp" file of a write goes, or on a
// plain file where the runs' folder belongs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/system/fs.h"
#include "e2e/repo_runtime.h"
#include "support/fake_program.h"

namespace talvo::e2e {
namespace {

Json gates(const std::string& id, Json workdir) {
  return Json{
      {"id", id},
      {"name", "Gates"},
      {"rev", 0},
      {"enabled", true},
      {"max_concurrent_runs", 1},
      {"workdir", std::move(workdir)},
      {"nodes", Json::array({{{"id", "g"}, {"kind", "approval"}}, {{"id", "h"}, {"kind", "approval"}}})},
      {"edges", Json::array({{{"from", "g"}, {"to", "h"}, {"on", "approved"}}})}};
}

class FlowSavesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(s_.start({}));
    stdfs::create_directories(fixed_);
  }
  void TearDown() override {
    if (s_.c) s_.quit();
  }

  stdfs::path flows() const { return s_.tmp / "data/flows"; }
  // The ids and states of the definition's runs.
  std::vector<Json> runs(const std::string& flow) {
    const Json listed = s_.ok("flow_runs", {{"id", flow}});
    return listed.value("runs", std::vector<Json>{});
  }
  // The starts the start queue's file holds for the definition.
  std::size_t waiting_in_file(const std::string& flow) const {
    const Json file = Json::parse(fs::read_file(flows() / "pending.json").value_or("{}"), nullptr, false);
    if (!file.is_object() || !file.contains("starts")) return 0;
    return file["starts"].value(flow, Json::array()).size();
  }
  std::string exec_status(const std::string& run_id, const std::string& node) {
    const Json state = s_.ok("flow_run_state", {{"run_id", run_id}});
    for (const auto& e : state.value("executions", Json::array())) {
      if (e.value("node", "") == node) return e.value("status", "");
    }
    return "none";
  }
  // Every event offered before is routed once an agentflow write answers.
  void routed(const std::string& flow) { s_.ok("flow_enable", {{"id", flow}}); }

  static void block(const stdfs::path& file) { stdfs::create_directories(fs::tmp_sibling(file)); }
  static void unblock(const stdfs::path& file) { stdfs::remove_all(fs::tmp_sibling(file)); }

  RepoRuntime s_;
  const stdfs::path fixed_ = s_.tmp / "fixed";
};

// A start whose run cannot be saved, an approval whose run cannot be saved and a start that queues
// where the start queue's file cannot be written are each refused with the "io" error; after a
// kill and a restart the run that was answered waits at its gate as it did, and no refused start
// begins a run, then or once the run is over.
TEST_F(FlowSavesE2E, RefusedRequestsLeaveNothingAndAnsweredOnesStay) {
  s_.ok("flow_put", {{"def", gates("gates", {{"mode", "fixed"}, {"path", fixed_.string()}})}});
  testing::write_file(flows() / "runs", "not a folder\n");
  const std::string refused_start = s_.refused("flow_run", {{"id", "gates"}});
  EXPECT_TRUE(refused_start.starts_with("io: ")) << refused_start;
  EXPECT_TRUE(runs("gates").empty());
  stdfs::remove(flows() / "runs");

  const Json started = s_.ok("flow_run", {{"id", "gates"}});
  const std::string first = started.value("run_id", "");
  ASSERT_FALSE(first.empty()) << started.dump();
  const stdfs::path state = flows() / "runs" / first / "state.json";
  block(state);
  const std::string refused_approval = s_.refused("flow_approve", {{"run_id", first}, {"node_id", "g"}});
  EXPECT_TRUE(refused_approval.starts_with("io: ")) << refused_approval;
  EXPECT_EQ(exec_status(first, "g"), "pending");
  unblock(state);

  block(flows() / "pending.json");
  const std::string refused_queue = s_.refused("flow_run", {{"id", "gates"}});
  EXPECT_TRUE(refused_queue.starts_with("io: ")) << refused_queue;
  unblock(flows() / "pending.json");

  ASSERT_NO_FATAL_FAILURE(s_.crash_and_restart());
  ASSERT_EQ(runs("gates").size(), 1u);
  EXPECT_EQ(exec_status(first, "g"), "pending") << "the refused approval was kept";
  EXPECT_EQ(waiting_in_file("gates"), 0u) << "the refused start waits";
  s_.ok("flow_approve", {{"run_id", first}, {"node_id", "g"}});
  s_.ok("flow_approve", {{"run_id", first}, {"node_id", "h"}});
  EXPECT_TRUE(testing::eventually([&] {
    return s_.ok("flow_run_state", {{"run_id", first}})["status"] == "done";
  }));
  routed("gates");
  EXPECT_EQ(runs("gates").size(), 1u) << "a refused start began a run";
}

// The start queued behind a run of a worktree definition is taken at the run's end while the
// registry cannot be saved: its worktree is taken back and it stays queued, and after a kill and a
// restart it starts, once, in a worktree of its own.
TEST_F(FlowSavesE2E, AStartTakenAtARunsEndThatCannotBeSavedStartsOnceAfterARestart) {
  s_.ok("flow_put", {{"def", gates("wt", {{"mode", "worktree"}, {"project", "p1"}})}});
  const std::string first = s_.ok("flow_run", {{"id", "wt"}}).value("run_id", "");
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(s_.ok("flow_run", {{"id", "wt"}}), (Json{{"queued", true}}));
  // The run worktrees on disk, beside the first run's.
  const stdfs::path worktrees =
      stdfs::path(s_.ok("flow_run_state", {{"run_id", first}})["workdir"].get<std::string>()).parent_path();
  const auto made = [&] {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator(worktrees, ec)) {
      if (entry.path().filename().string().starts_with("run-"))
        out.push_back(entry.path().filename().string());
    }
    return out;
  };
  ASSERT_EQ(made(), std::vector<std::string>{"run-" + first.substr(1)});

  block(s_.tmp / "data/registry.json");
  s_.ok("flow_approve", {{"run_id", first}, {"node_id", "g"}});
  s_.ok("flow_approve", {{"run_id", first}, {"node_id", "h"}});
  EXPECT_EQ(s_.ok("flow_run_state", {{"run_id", first}})["status"], "done");
  EXPECT_EQ(runs("wt").size(), 1u) << "the queued start began a run the disk would not take";
  EXPECT_EQ(waiting_in_file("wt"), 1u);
  EXPECT_TRUE(testing::eventually([&] { return made().empty(); }))
      << "a worktree of the refused start stays: " << Json(made()).dump();

  unblock(s_.tmp / "data/registry.json");
  ASSERT_NO_FATAL_FAILURE(s_.crash_and_restart());
  ASSERT_TRUE(testing::eventually([&] { return runs("wt").size() == 2u; }, kTurn)) << Json(runs("wt")).dump();
  std::string second;
  for (const auto& row : runs("wt")) {
    if (row.value("id", "") != first) second = row.value("id", "");
  }
  // Listed as soon as it is on disk, its gate opens once the step that reads its worktree is done.
  EXPECT_TRUE(testing::eventually([&] { return exec_status(second, "g") == "pending"; }, kTurn))
      << exec_status(second, "g");
  EXPECT_TRUE(testing::eventually([&] { return waiting_in_file("wt") == 0u; }));
  EXPECT_EQ(made(), std::vector<std::string>{"run-" + second.substr(1)});

  ASSERT_NO_FATAL_FAILURE(s_.crash_and_restart());
  EXPECT_EQ(runs("wt").size(), 2u) << "the start was made again";
}

// An emitted event whose start cannot be saved starts nothing while the disk refuses, and its run
// once after a kill and a restart, not again at the next.
TEST_F(FlowSavesE2E, AnEmittedEventWhoseStartCannotBeSavedStartsItsRunOnce) {
  Json def = gates("listen", {{"mode", "fixed"}, {"path", fixed_.string()}});
  def["nodes"][0]["event"] = "load.test";
  s_.ok("flow_put", {{"def", def}});
  testing::write_file(flows() / "runs", "not a folder\n");
  ASSERT_FALSE(s_.ok("emit", {{"topic", "load.test"}}).value("event_id", "").empty());
  routed("listen");
  EXPECT_TRUE(runs("listen").empty());
  // The start queue's file is written by its own writer once the routing let the engine go.
  EXPECT_TRUE(testing::eventually([&] { return waiting_in_file("listen") == 1u; }))
      << "the event's start is not kept to be made again";

  stdfs::remove(flows() / "runs");
  ASSERT_NO_FATAL_FAILURE(s_.crash_and_restart());
  ASSERT_TRUE(testing::eventually([&] { return runs("listen").size() == 1u; }, kTurn));
  EXPECT_TRUE(testing::eventually([&] { return waiting_in_file("listen") == 0u; }));
  ASSERT_NO_FATAL_FAILURE(s_.crash_and_restart());
  routed("listen");
  EXPECT_EQ(runs("listen").size(), 1u) << "the event started its run again";
}

}  // namespace
}  // namespace talvo::e2e
