// Council runs through the socket of a real runtime, the fake ACP agent answering as two members
// on two user-defined backends: a dirty worktree is copied into each member's tree, one member
// answers with fenced JSON and the other in prose (reminded once, then given up on), the caller
// agent is woken with one report, and the members' trees are opened or cleaned up afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "e2e/repo_runtime.h"
#include "fixtures/fake-acp-agent/fake_agent.h"
#include "git/git_fixture.h"

namespace talvo::e2e {
namespace {

namespace gitfx = testing::gitfx;

// Each backend has a fake and a log of its own, so a test can tell what a member was sent from
// what the caller was sent. The `Review` council holds `fjson` as member 0 and `fprose` as member
// 1, and the checks rely on that order.
class CouncilRunsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(s_.tmp / "f1");
    stdfs::create_directories(s_.tmp / "f2");
    stdfs::create_directories(s_.tmp / "fc");
    json_ = std::make_unique<testing::FakeAgent>(
        s_.tmp / "f1", agent_answering("Summary first.\n```json\n{\"summary\":\"ok\"}\n```"));
    prose_ = std::make_unique<testing::FakeAgent>(s_.tmp / "f2", agent_answering("Only prose here."));
    caller_ = std::make_unique<testing::FakeAgent>(s_.tmp / "fc", agent_answering("noted"));
    // The caller is not created over the socket: its record is in the registry the runtime starts
    // on, and its id is kept for the tests to pass as `agent_id`.
    const registry::AgentRec caller = sleeping_agent("fcaller", "s-1");
    caller_id_ = caller.id;
    ASSERT_NO_FATAL_FAILURE(s_.start(
        {fake_backend(*json_, "fjson"), fake_backend(*prose_, "fprose"), fake_backend(*caller_, "fcaller")},
        {caller}));
    const Json members = Json::array({{{"backend", "fjson"}}, {{"backend", "fprose"}}});
    // The id is made from the name, so the tests run this council as `review`.
    s_.ok("council_create", {{"name", "Review"}, {"members", members}});
  }
  void TearDown() override {
    if (s_.c) s_.quit();
  }
  // Asks the runtime anew on each call, which lets a test poll it until the run ends.
  Json run_view(const std::string& run_id) { return s_.ok("council_result", {{"run_id", run_id}})["run"]; }

  RepoRuntime s_;
  std::unique_ptr<testing::FakeAgent> json_;
  std::unique_ptr<testing::FakeAgent> prose_;
  std::unique_ptr<testing::FakeAgent> caller_;
  std::string caller_id_;
};

TEST_F(CouncilRunsE2E, MembersWorkOnACopyOfTheDirtyTreeAndTheCallerGetsOneReport) {
  // Written before the run starts and never committed, so a plain checkout of the branch would not
  // hold it.
  testing::write_file(s_.tmp / "repo" / "wip.txt", "unsaved\n");
  // The schema asks for `summary`, which the JSON member's fenced block has and the prose member's
  // answer cannot supply.
  const Json started = s_.ok("council_run", {{"id", "review"},
                                             {"prompt", "Check it."},
                                             {"agent_id", caller_id_},
                                             {"key", "k1"},
                                             {"schema", Json{{"required", {"summary"}}}}});
  const std::string run_id = started["run_id"];
  EXPECT_EQ(started["existing"], false);
  EXPECT_EQ(started["run"]["status"], "running");
  // The same key from the same caller is the same run.
  const Json again =
      s_.ok("council_run", {{"id", "review"}, {"prompt", "Other."}, {"agent_id", caller_id_}, {"key", "k1"}});
  // The second call has another prompt and no schema, yet still gets the first run: the caller and
  // key decide.
  EXPECT_EQ(again["run_id"], run_id);
  EXPECT_EQ(again["existing"], true);

  ASSERT_TRUE(testing::eventually([&] { return run_view(run_id)["status"] != "running"; }, kTurn))
      << run_view(run_id).dump();
  const Json run = run_view(run_id);
  // `partial` because one member is done and the other ended without valid output.
  EXPECT_EQ(run["status"], "partial");
  const Json& first = run["members"][0];
  const Json& second = run["members"][1];
  EXPECT_EQ(first["state"], "done");
  EXPECT_EQ(first["data"], (Json{{"summary", "ok"}}));
  EXPECT_EQ(first["first_line"], "Summary first.");
  EXPECT_EQ(second["state"], "invalid_output");
  EXPECT_EQ(second["error"], "No valid JSON after one reminder.");
  EXPECT_EQ(second["data_error"], "/: no JSON was submitted");
  for (const Json& m : run["members"]) {
    // An assert, since the lines below read the first tree.
    ASSERT_EQ(m["trees"].size(), 1U) << m.dump();
    const stdfs::path tree = m["trees"][0]["path"].get<std::string>();
    EXPECT_EQ(gitfx::read_text(tree / "wip.txt"), "unsaved\n") << tree;
    // Folder names count members from 1 while `index` counts from 0, so member 0 has the tree
    // ending in `-1`.
    EXPECT_EQ(tree.filename().string(), fmt::format("council-{}-{}", run_id, m["index"].get<int>() + 1));
    // A member that has ended no longer names an agent.
    EXPECT_TRUE(m["agent_id"].is_null());
  }
  // The prose member was reminded once: two prompts, the second the reminder.
  const auto reminders = std::ranges::count_if(prose_->received(), [](const std::string& line) {
    return line.find("none valid has been submitted yet") != std::string::npos;
  });
  EXPECT_EQ(reminders, 1);

  const auto reports = [&] {
    return std::ranges::count_if(caller_->received(), [](const std::string& line) {
      return line.find("[from Vesk \\u00b7 Review council] run_id=") != std::string::npos ||
             line.find("[from Vesk \u00b7 Review council] run_id=") != std::string::npos;
    });
  };
  ASSERT_TRUE(testing::eventually([&] { return reports() > 0; }, kTurn));
  EXPECT_EQ(reports(), 1);

  // `member` is the index from 0, while the branch name counts from 1 like the folder. Opening the
  // same member again, below, gives the same branch rather than another one.
  const Json opened = s_.ok("council_open", {{"run_id", run_id}, {"member", 0}});
  EXPECT_EQ(opened["branches"], Json::array({fmt::format("vesk/council-{}-1", run_id)}));
  EXPECT_TRUE(opened.contains("snapshot"));
  EXPECT_EQ(s_.ok("council_open", {{"run_id", run_id}, {"member", 0}})["branches"], opened["branches"]);
  const Json cleaned = s_.ok("council_cleanup", Json::object());
  // Cleanup takes only the tree of member 1, since member 0 was opened. Both paths come from the
  // view read before the opening, so the last check also shows that the opened tree stayed where
  // it was.
  EXPECT_EQ(cleaned["removed"], Json::array({second["trees"][0]["path"]}));
  // Repeating the cleanup is no error: it finds nothing more to remove and answers with an empty
  // list.
  EXPECT_EQ(s_.ok("council_cleanup", Json::object())["removed"], Json::array());
  EXPECT_TRUE(stdfs::exists(first["trees"][0]["path"].get<std::string>()));
}

}  // namespace
}  // namespace talvo::e2e
