/*
 * Exercises saving, reading, listing and removing flow definitions as files under a temporary
 * root. A flow without a task lives in the flows folder, and one with a task lives in that task's
 * plans folder; lookups differ in which of these they search. The first list loads the global
 * flows into memory, and later saves and removals through the same store keep that copy current.
 * Files are also written directly to the disk, to show what the store skips, reports or doesn't
 * notice.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/system/fs.h"
#include "store/flows/flow_store.h"
#include "support/base/temp_dir.h"

namespace talvo::flow {
namespace {

namespace stdfs = std::filesystem;

struct StoreFixture {
  testing::TempDir dir;
  paths::Paths paths;
  // Built by make_paths, which uses dir and paths, so both must be declared before it: members are
  // initialised in declaration order.
  Store store{make_paths()};

  paths::Paths make_paths() {
    paths.root = dir.path();
    return paths;
  }

  // The smallest definition with a node. Passing a task makes it a plan flow, and leaving it out
  // makes it a global one.
  static FlowDef def(std::string id, std::optional<std::string> task = std::nullopt) {
    FlowDef d;
    d.id = std::move(id);
    d.task_id = std::move(task);
    d.rev = 1;
    NodeDef n;
    n.id = "n";
    d.nodes.push_back(n);
    return d;
  }
};

TEST(FlowStore, SavesReadsAndListsGlobalAndPlanFlows) {
  StoreFixture f;
  ASSERT_TRUE(f.store.save(StoreFixture::def("b")));
  ASSERT_TRUE(f.store.save(StoreFixture::def("a")));
  ASSERT_TRUE(f.store.save(StoreFixture::def("plan", "t1")));
  EXPECT_TRUE(stdfs::is_regular_file(f.dir / "tasks/t1/plans/plan.json"));
  EXPECT_FALSE(stdfs::exists(f.dir / "flows/plan.json"));
  // Saving leaves no temporary file behind.
  EXPECT_FALSE(stdfs::exists(f.dir / "flows/a.json.tmp"));
  EXPECT_EQ(*fs::read_file(f.dir / "flows/a.json"), StoreFixture::def("a").to_text());

  // Beside the good files: a broken one, a stray temporary file, the pending file, a plan flow in
  // the flows folder and the event log.
  testing::write_file(f.dir / "flows/broken.json", "{\"id\": \"broken\"}");
  testing::write_file(f.dir / "flows/c.json.tmp", StoreFixture::def("c").to_text());
  testing::write_file(f.dir / "flows/pending.json", "{\"starts\": {}}");
  testing::write_file(f.dir / "flows/stray.json", StoreFixture::def("stray", "t9").to_text());
  testing::write_file(f.dir / "flows/events.jsonl", "{}\n");
  const auto listed = f.store.list();
  // The five files beside the good ones are passed over without failing the list, and the result
  // is sorted by id although b was saved first.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, "a");
  EXPECT_EQ(listed[1].id, "b");

  // get is given no task and still finds the plan flow; get_global and get_in_task below each keep
  // to their own place.
  EXPECT_EQ(f.store.get("plan")->task_id, "t1");
  EXPECT_EQ(f.store.get_in_task("t1", "plan")->id, "plan");
  EXPECT_EQ(f.store.get_global("plan").error().fmt(), "No agentflow named plan.");
  EXPECT_EQ(f.store.get_in_task("t2", "plan").error().fmt(), "No plan flow named plan in task t2.");
  EXPECT_EQ(
      f.store.get("broken").error().fmt().rfind("The definition on disk is broken: missing field `nodes`", 0),
      0u);
  EXPECT_EQ(f.store.get("nothing").error().fmt(), "No agentflow named nothing.");

  // A broken global file does not fall back to a plan flow of the same id.
  testing::write_file(f.dir / "flows/plan.json", "[");
  EXPECT_EQ(f.store.get("plan").error().fmt().rfind("The definition on disk is broken: ", 0), 0u);
}

// After the first list the global definitions come from memory: files changed behind the store's
// back are not read again, while the store's own saves and removals show at once.
TEST(FlowStore, ListedDefinitionsStayInMemoryAndFollowSavesAndRemovals) {
  StoreFixture f;
  ASSERT_TRUE(f.store.save(StoreFixture::def("b")));
  ASSERT_TRUE(f.store.save(StoreFixture::def("d")));
  // Adds the revision to each id, so an outdated copy in memory would show.
  const auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& d : f.store.list()) out.push_back(d.id + "@" + std::to_string(d.rev));
    return out;
  };
  // This first call loads the folder, and the direct file changes below must come after it.
  EXPECT_EQ(ids(), (std::vector<std::string>{"b@1", "d@1"}));

  testing::write_file(f.dir / "flows/x.json", StoreFixture::def("x").to_text());
  testing::write_file(f.dir / "flows/b.json", "[");
  // The new x isn't listed, and b keeps its loaded form although its file is now broken.
  EXPECT_EQ(ids(), (std::vector<std::string>{"b@1", "d@1"}));

  FlowDef b2 = StoreFixture::def("b");
  b2.rev = 2;
  ASSERT_TRUE(f.store.save(b2));
  ASSERT_TRUE(f.store.save(StoreFixture::def("c")));
  ASSERT_TRUE(f.store.save(StoreFixture::def("a")));
  ASSERT_TRUE(f.store.save(StoreFixture::def("plan", "t1")));
  ASSERT_TRUE(f.store.remove("d"));
  // b is replaced, a and c are put in at their sorted places and d is gone. The plan flow belongs
  // to a task and isn't listed.
  EXPECT_EQ(ids(), (std::vector<std::string>{"a@1", "b@2", "c@1"}));
  ASSERT_TRUE(f.store.remove("plan"));
  EXPECT_EQ(ids(), (std::vector<std::string>{"a@1", "b@2", "c@1"}));
}

TEST(FlowStore, OlderPlanFoldersAreReadAndDeletedButNeverWritten) {
  StoreFixture f;
  testing::write_file(f.dir / "spaces/t1/plans/old.json", StoreFixture::def("old", "t1").to_text());
  EXPECT_TRUE(f.store.get("old"));
  EXPECT_TRUE(f.store.get_in_task("t1", "old"));

  // The save goes to the tasks folder and leaves the older file alone. With both present the tasks
  // copy is the one read, hence revision 2.
  auto changed = StoreFixture::def("old", "t1");
  changed.rev = 2;
  ASSERT_TRUE(f.store.save(changed));
  EXPECT_TRUE(stdfs::exists(f.dir / "tasks/t1/plans/old.json"));
  EXPECT_TRUE(stdfs::exists(f.dir / "spaces/t1/plans/old.json"));
  EXPECT_EQ(f.store.get_in_task("t1", "old")->rev, 2u);

  // Each call deletes one copy: first the one under tasks, whose folder stays, then the older one
  // under spaces.
  ASSERT_TRUE(f.store.remove("old"));
  EXPECT_FALSE(stdfs::exists(f.dir / "tasks/t1/plans/old.json"));
  EXPECT_TRUE(stdfs::exists(f.dir / "tasks/t1/plans"));
  ASSERT_TRUE(f.store.remove("old"));
  EXPECT_FALSE(stdfs::exists(f.dir / "spaces/t1/plans/old.json"));

  auto gone = f.store.remove("old");
  ASSERT_FALSE(gone);
  // With no copy left, removing is an error and not a silent success.
  EXPECT_EQ(gone.error().code(), "io");
}

TEST(FlowStore, IdsThatAreNotFileNamesNeverReachTheDisk) {
  StoreFixture f;
  // Lies where "../registry" would lead from the flows folder, so an id used as a path without a
  // check would reach it.
  testing::write_file(f.dir / "registry.json", "{}");
  testing::write_file(f.dir / "flows/x.json", StoreFixture::def("x").to_text());
  for (const std::string& id : std::vector<std::string>{"../registry", "a/b", "..", ".", ""}) {
    // An ill-formed id gets the same message as an unknown one.
    EXPECT_EQ(f.store.get(id).error().fmt(), "No agentflow named " + id + ".") << id;
    EXPECT_FALSE(f.store.get_global(id)) << id;
    EXPECT_FALSE(f.store.remove(id)) << id;
    EXPECT_FALSE(f.store.save(StoreFixture::def(id))) << id;
  }
  // Here the flow id is well formed and the task id is at fault; it becomes a folder name and so
  // has to pass as well.
  EXPECT_FALSE(f.store.get_in_task("..", "x"));
  EXPECT_FALSE(f.store.save(StoreFixture::def("x", "../flows")));
  EXPECT_EQ(*fs::read_file(f.dir / "registry.json"), "{}");
  EXPECT_FALSE(Store::task_plan_path(f.dir / "tasks", "a/b", "x"));
  EXPECT_EQ(*Store::task_plan_path(f.dir / "tasks", "t", "x"), f.dir / "tasks/t/plans/x.json");
}

}  // namespace
}  // namespace talvo::flow
