// Agentflow run views through the socket of a real runtime started on a data root of recorded
// runs: the summaries of the agentflow list, one definition's run list, a run's events and
// opening a run's folder as a worktree.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "base/system/fs.h"
#include "e2e/repo_runtime.h"
#include "store/flows/flow_def.h"
#include "wire/bus_event.h"

namespace talvo::e2e {
namespace {

// Records 25 runs of one agentflow, a journal for the newest and a hidden project on disk, then
// starts a runtime on that data root and reads it all back through the socket. Nothing is run
// here, so the ids, counts and order the test expects follow from the numbers SetUp writes. The
// test's read requests come first and the opening of a run's folder last, since that one changes
// the saved registry.
class FlowViewsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(base_ / "app");
    talvo::flow::FlowDef def;
    def.id = "d";
    def.name = "Daily";
    def.rev = 1;
    def.workdir.path = (base_ / "app").string();
    testing::write_file(data_ / "flows/d.json", def.to_text());
    // 25 finished runs, the newest working for task t1 in a folder removed since.
    for (int i = 0; i < 25; ++i) {
      // The id is i + 1 in hex, so the newest run, i = 24, is r00000019, and i = 5 is r00000006.
      const std::string id = fmt::format("r{:08x}", i + 1);
      // The "removed" folder is never created, which is what makes opening the newest run's folder
      // fail.
      const std::string workdir = (base_ / (i == 24 ? "removed" : "app")).string();
      Json run{{"id", id},
               {"flow_id", "d"},
               {"trigger", "manual"},
               {"def", {{"id", "d"}, {"nodes", Json::array()}}},
               {"status", "done"},
               {"created_ts", 1000 + i},
               {"ended_ts", 2000 + i},
               {"workdir", workdir},
               {"worktree_id", "w1"},
               {"scopes", Json::array({{{"id", "root"}, {"workdir", workdir}}})},
               {"executions", Json::array()}};
      if (i == 24) run["task_id"] = "t1";
      testing::write_file(data_ / "flows/runs" / id / "state.json", run.dump());
    }
    // The newest run's journal: its definition line, then eight events.
    std::string journal = Json{{"kind", "def"}, {"ts", 1}}.dump() + "\n";
    // With the definition line this makes nine lines, and the last event is e7.
    for (int i = 0; i < 8; ++i) {
      talvo::bus::BusEvent e;
      e.id = fmt::format("e{}", i);
      e.ts = 10 + i;
      e.topic = "note";
      e.source = talvo::bus::EventSource::flow();
      e.subject.run_id = "r00000019";
      e.subject.node_id = "n";
      journal += Json{{"kind", "event"}, {"event", e.to_json()}, {"ts", 10 + i}}.dump() + "\n";
    }
    testing::write_file(data_ / "flows/runs/r00000019/journal.jsonl", journal);
    registry::Registry reg;
    auto project = testing::one_tree_project(base_ / "app");
    // Both the project and its worktree start hidden, so the test can tell that opening a run's
    // folder shows them again.
    project.hidden = true;
    project.worktrees[0].hidden = true;
    reg.projects.push_back(project);
    // Comes last in SetUp, so the runtime finds the definition, the runs and the journal already
    // on disk.
    ASSERT_NO_FATAL_FAILURE(s_.start_on(data_, reg));
  }
  // Runs even when SetUp failed, so the client may not be there to quit.
  void TearDown() override {
    if (s_.c) s_.quit();
  }

  testing::TempDir tmp_;
  // Members are initialized in the order they are declared: tmp_ must stay above base_, and base_
  // above data_.
  const stdfs::path base_ = stdfs::canonical(tmp_.path());
  const stdfs::path data_ = base_ / "data";
  RuntimeSession s_;
};

TEST_F(FlowViewsE2E, ListsRunsReadsEventsAndOpensARunFolder) {
  const Json list = s_.ok("flow_list", Json::object());
  ASSERT_EQ(list["flows"].size(), 1u) << list.dump();
  const Json& flow = list["flows"][0];
  EXPECT_EQ(flow["name"], "Daily");
  // The summary holds the newest 20 of the 25 runs, r00000019 down to r00000006, and leaves out
  // the task id that flow_runs gives.
  ASSERT_EQ(flow["runs"].size(), 20u);
  EXPECT_EQ(flow["runs"][0]["id"], "r00000019");
  EXPECT_FALSE(flow["runs"][0].contains("task_id"));
  EXPECT_EQ(flow["runs"][19]["id"], "r00000006");

  const Json rows = s_.ok("flow_runs", Json{{"id", "d"}})["runs"];
  ASSERT_EQ(rows.size(), 25u);
  EXPECT_EQ(rows[0]["task_id"], "t1");
  EXPECT_EQ(rows[0]["title"], "Manual run");
  EXPECT_EQ(rows[0]["trigger"], "manual");
  // An id shaped like a path gets the same refusal as an unknown one.
  for (const std::string id : {"../x", "nope"})
    EXPECT_EQ(s_.refused("flow_runs", Json{{"id", id}}), "error: No agentflow named " + id + ".");

  const Json latest = s_.ok("flow_events", Json{{"run_id", "r00000019"}, {"limit", 5}})["events"];
  ASSERT_EQ(latest.size(), 5u);
  for (const auto& line : latest) EXPECT_EQ(line["kind"], "event") << line.dump();
  EXPECT_EQ(latest[4]["event"]["id"], "e7");
  // A limit given as a string is not used as 5: all nine lines come back, the definition line
  // among them.
  EXPECT_EQ(s_.ok("flow_events", Json{{"run_id", "r00000019"}, {"limit", "5"}})["events"].size(), 9u);
  EXPECT_LE(s_.ok("flow_events", Json{{"run_id", "  "}})["events"].size(), 50u);
  // The last id is a recorded run, but only r00000019 was given a journal.
  for (const std::string id : {"../..", "a/b", "/etc", "r00000001"})
    EXPECT_EQ(s_.refused("flow_events", Json{{"run_id", id}}), "error: No record of run " + id + ".");

  EXPECT_EQ(s_.refused("flow_open_worktree", Json{{"run_id", "r000000ff"}}), "error: No run r000000ff.");
  EXPECT_EQ(s_.refused("flow_open_worktree", Json{{"run_id", "r00000019"}}),
            "error: The run folder is gone.");
  EXPECT_EQ(s_.refused("flow_open_worktree", Json::object()), "error: missing run_id");
  // The second pass opens a folder already shown: it must answer alike and add no second project.
  for (int i = 0; i < 2; ++i) {
    const Call opened = s_.call("flow_open_worktree", Json{{"run_id", "r00000001"}});
    ASSERT_TRUE(opened.answered && !opened.err) << opened.refusal();
    EXPECT_EQ(opened.body["worktree_id"], "w1");
    EXPECT_TRUE(s_.saw_change(opened));
    const Json& projects = opened.body["snapshot"]["projects"];
    ASSERT_EQ(projects.size(), 1u) << opened.body["snapshot"].dump();
  }
  // Read from disk, as the snapshot alone would not show that the change was saved.
  const auto saved = registry::Registry::load(data_ / "registry.json");
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->projects[0].hidden);
  EXPECT_FALSE(saved->projects[0].worktrees[0].hidden);
}

}  // namespace
}  // namespace talvo::e2e
