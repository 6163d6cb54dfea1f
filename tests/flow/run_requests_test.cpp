/*
 * Checks two requests made about a run: listing its events and opening its folder as a worktree.
 * With a run id the events come from the run's journal, whose lines wrap each event; without one
 * they come from the bus, as bare events. The fixture fills both sources with known sequences, so
 * each filter and limit has an exact expected list. The worktree test builds its own state, opens
 * the same run twice and looks at the registry in memory and on disk in between.
 */
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "flow/views/run_requests.h"
#include "support/base/temp_dir.h"
#include "support/test_shared.h"

namespace talvo::flow {
namespace {

namespace stdfs = std::filesystem;

// The run id is fixed, so events made here differ in topic and node but not in the run they name.
bus::Draft requests_draft(std::string topic, std::optional<std::string> node) {
  bus::Draft d;
  d.topic = std::move(topic);
  d.source = bus::EventSource::flow();
  d.subject.run_id = "r0000000a";
  d.subject.node_id = std::move(node);
  return d;
}

// Run r0000000a with a journal: its definition line, six events of nodes a and b, a pause line
// and an event line that does not read as an event. The bus holds sixty events.
class RunRequestsTest : public ::testing::Test {
 protected:
  RunRequestsTest() {
    shared_ = testing::make_test_shared(dir_.path());
    auto engine = shared_->flows.lock();
    flow::Run run;
    run.id = "r0000000a";
    run.flow_id = "f";
    run.workdir = (dir_.path() / "work").string();
    // The table gets a copy, so run.id can still be used for the journal calls below.
    engine->runs.emplace(run.id, run);
    EXPECT_TRUE(engine->journal(run.id, Json{{"kind", "def"}, {"def", Json::object()}}));
    // The indexes decide the expected lists. e0 and e3 are notes and the other four are node.done;
    // even numbers belong to node a and odd ones to b. So e3 is a note of node b, and e4 is a
    // node.done of node a.
    for (int i = 0; i < 6; ++i) {
      bus::BusEvent e;
      e.id = fmt::format("e{}", i);
      e.topic = i % 3 == 0 ? "note" : "node.done";
      e.subject.node_id = i % 2 == 0 ? "a" : "b";
      Json written = e.to_json();
      written.erase("summary");  // filled back in when read
      EXPECT_TRUE(engine->journal(run.id, Json{{"kind", "event"}, {"event", std::move(written)}}));
    }
    EXPECT_TRUE(engine->journal(run.id, Json{{"kind", "paused"}}));
    // The event here is a string, not an object. A query without filters still returns this line,
    // while a limit or a filter leaves it out.
    EXPECT_TRUE(engine->journal(run.id, Json{{"kind", "event"}, {"event", "not an event"}}));
    auto bus = shared_->bus.lock();
    // Thirty events of each topic alternate, starting with "even" at 0, so the last one emitted,
    // number 59, is "odd".
    for (int i = 0; i < 60; ++i) EXPECT_TRUE(bus->emit(requests_draft(i % 2 ? "odd" : "even", "a")));
  }

  // Shortens each returned line to one word: the event id when the line holds an event object,
  // otherwise the line's kind. An error becomes the single element of the list, so refusals fit
  // the same table as results.
  std::vector<std::string> lines(const EventsQuery& q) {
    auto got = run_events_filtered(*shared_, q);
    if (!got) return {got.error().fmt()};
    std::vector<std::string> out;
    for (const auto& line : *got) {
      if (line.value("kind", Json()) == "event" && line["event"].is_object())
        out.push_back(line["event"].value("id", std::string("?")));
      else
        out.push_back(line.value("kind", std::string("?")));
    }
    return out;
  }

  testing::TempDir dir_;
  std::shared_ptr<state::RuntimeState> shared_;
};

TEST_F(RunRequestsTest, RunEventsComeFromTheJournalFilteredAndCutToTheLatest) {
  using V = std::vector<std::string>;
  const std::optional<std::string> run = "r0000000a";
  // Giving a limit also drops lines that are not events, even at 0, which otherwise means no cut.
  // Filters apply before the cut: the node.done events are e1, e2, e4 and e5, and a limit of 2
  // leaves e4 and e5. Ids shaped like paths get the same answer as an unknown run.
  const struct {
    std::string what;
    EventsQuery query;
    V want;
  } cases[] = {
      {"no filter keeps every line",
       {.run_id = run},
       V{"def", "e0", "e1", "e2", "e3", "e4", "e5", "paused", "event"}},
      {"a limit keeps only the latest event lines", {.limit = 3, .run_id = run}, V{"e3", "e4", "e5"}},
      {"limit 0 keeps every event line", {.limit = 0, .run_id = run}, V{"e0", "e1", "e2", "e3", "e4", "e5"}},
      {"by node", {.run_id = run, .node_id = "b"}, V{"e1", "e3", "e5"}},
      {"by node and topic", {.run_id = run, .node_id = "a", .topic = "note"}, V{"e0"}},
      {"by topic, limited", {.limit = 2, .run_id = run, .topic = "node.done"}, V{"e4", "e5"}},
      {"a run with no journal", {.run_id = "r0000000b"}, V{"No record of run r0000000b."}},
      {"a path for an id", {.run_id = "../.."}, V{"No record of run ../..."}},
      {"a nested path", {.run_id = "a/b"}, V{"No record of run a/b."}},
      {"an absolute path", {.run_id = "/etc"}, V{"No record of run /etc."}},
  };
  for (const auto& c : cases) EXPECT_EQ(lines(c.query), c.want) << c.what;

  // Event lines come back whole, their event written out with its defaults.
  auto all = run_events_filtered(*shared_, {.limit = 1, .run_id = run});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  // The constructor passed no ts with its lines, so a reader can count on one being added.
  EXPECT_TRUE((*all)[0].contains("ts"));
  EXPECT_EQ((*all)[0]["event"]["summary"], "");
}

TEST_F(RunRequestsTest, WithoutARunTheBusGivesItsLatestFiftyOrTheLimit) {
  auto latest = run_events_filtered(*shared_, {});
  ASSERT_TRUE(latest);
  // Sixty events wait on the bus, so the default cut drops the ten oldest. Bus events are not
  // wrapped, hence the topic sits at the top level here and not under "event".
  ASSERT_EQ(latest->size(), 50u);
  EXPECT_EQ(latest->back()["topic"], "odd");
  auto odd = run_events_filtered(*shared_, {.limit = 4, .topic = "odd"});
  ASSERT_TRUE(odd);
  ASSERT_EQ(odd->size(), 4u);
  for (const auto& e : *odd) EXPECT_EQ(e["topic"], "odd");
  // A filter that matches nothing gives an empty list, not an error, unlike a run without a
  // journal.
  auto none = run_events_filtered(*shared_, {.node_id = "zz"});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(OpenRunWorktree, ShowsTheRunsWorktreeAndProjectAndAnswersTheSameIdTwice) {
  testing::TempDir dir;
  const stdfs::path repo = dir.path() / "repo";
  const stdfs::path work = dir.path() / "run-folder";
  stdfs::create_directories(repo);
  stdfs::create_directories(work);
  registry::Registry reg;
  registry::ProjectRec project;
  project.id = "p1";
  project.path = repo;
  // Hidden at the start, so the test can see that opening a run's worktree shows its project
  // again.
  project.hidden = true;
  reg.projects.push_back(project);
  auto shared = testing::make_test_shared(dir.path() / "data", reg);
  {
    auto engine = shared->flows.lock();
    flow::Run run;
    run.id = "r00000001";
    run.flow_id = "f";
    run.def.workdir.mode = Workdir::Mode::worktree;
    run.workdir = work.string();
    run.repo = repo.string();
    // The registry has no worktree with this id. Opening the run must therefore register its
    // folder anew and write the new id back into the run.
    run.worktree_id = "wt-forgotten";
    engine->runs.emplace(run.id, run);
    // emplace copied the run, so the same local can be changed into a second one, whose folder is
    // never created.
    run.id = "r00000002";
    run.workdir = (dir.path() / "gone").string();
    engine->runs.emplace(run.id, run);
  }

  auto first = open_worktree(*shared, "r00000001");
  ASSERT_TRUE(first) << first.error().fmt();
  {
    auto r = shared->registry.lock();
    ASSERT_EQ(r->projects[0].worktrees.size(), 1u);
    EXPECT_EQ(r->projects[0].worktrees[0].id, *first);
    EXPECT_FALSE(r->projects[0].worktrees[0].hidden);
    EXPECT_FALSE(r->projects[0].hidden);
    // Both are hidden again in memory so that the second opening has something to undo, and it
    // must do so without adding another worktree.
    r->projects[0].hidden = true;
    r->projects[0].worktrees[0].hidden = true;
  }
  EXPECT_EQ(shared->flows.lock()->runs.at("r00000001").worktree_id, *first);
  auto saved = registry::Registry::load(shared->paths.registry());
  ASSERT_TRUE(saved);
  // The test hid the project in memory a moment ago without saving, so the false read from disk
  // comes from the save made while opening the worktree.
  EXPECT_FALSE(saved->projects[0].hidden);

  auto second = open_worktree(*shared, "r00000001");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_FALSE(shared->registry.lock()->projects[0].worktrees[0].hidden);
  EXPECT_EQ(shared->registry.lock()->projects[0].worktrees.size(), 1u);

  const struct {
    std::string run_id;
    std::string error;
  } refusals[] = {{"r00000009", "No run r00000009."}, {"r00000002", "The run folder is gone."}};
  for (const auto& c : refusals) {
    auto refused = open_worktree(*shared, c.run_id);
    ASSERT_FALSE(refused) << c.run_id;
    EXPECT_EQ(refused.error().fmt(), c.error);
  }
}

}  // namespace
}  // namespace talvo::flow
