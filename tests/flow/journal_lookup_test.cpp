#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flow/routing/engine.h"
#include "support/base/temp_dir.h"
#include "support/test_shared.h"

namespace talvo::flow {
namespace {

namespace stdfs = std::filesystem;

std::string event_line(const std::string& id, const std::string& kind = "event") {
  bus::BusEvent e;
  e.id = id;
  e.ts = 1;
  e.topic = "node.done";
  e.source.kind = "flow";
  return json::dump(Json{{"event", e.to_json()}, {"kind", kind}, {"ts", 1}});
}

TEST(FlowJournalLookup, WholeIdsAndUniquePrefixes) {
  testing::TempDir dir;
  const auto runs = dir / "runs";
  // Run one: two events sharing their first 8 characters, one kept under another kind.
  testing::write_file(runs / "r1/journal.jsonl", event_line("aaaaaaaa-1111") + "\n" +
                                                     event_line("aaaaaaaa-2222") + "\n" +
                                                     event_line("cccccccc-0000", "task_pending") + "\n");
  // Run two: an event recorded in two journals, a damaged line and a torn last line.
  testing::write_file(runs / "r2/journal.jsonl",
                      "{oops\n" + event_line("bbbbbbbb-0000") + "\n{\"kind\":\"ev");
  testing::write_file(runs / "r3/journal.jsonl",
                      event_line("bbbbbbbb-0000") + "\n" + event_line("dddddd") + "\n");
  testing::write_file(runs / "r4/state.json", "{}");  // a run without a journal

  struct Case {
    std::string asked;
    std::string found;  // empty: nothing
  };
  const Case cases[] = {
      {"aaaaaaaa-1111", "aaaaaaaa-1111"},  // exact, although another shares the prefix
      {"aaaaaaaa-2", "aaaaaaaa-2222"},     // unique prefix
      {"aaaaaa", ""},                      // prefix of two
      {"bbbbbbbb-0000", "bbbbbbbb-0000"},  // exact, recorded twice
      {"bbbbbbbb", ""},                    // recorded twice: two candidates
      {"cccccccc", ""},                    // only under another kind
      {"dddd", ""},                        // shorter than 6 characters
      {"dddddd", "dddddd"},                // but a whole id of any length
      {"ddddd", ""},
      {"a\"aaaa", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const auto found = find_event_in_run_journals(runs, c.asked);
    EXPECT_EQ(found ? found->id : "", c.found) << c.asked;
  }
  EXPECT_FALSE(find_event_in_run_journals(dir / "nowhere", "aaaaaaaa-1111"));
}

TEST(FlowJournalLookup, ThroughTheSharedStateUnderTheEngineLock) {
  testing::TempDir dir;
  auto shared = testing::make_test_shared(dir.path());
  EXPECT_FALSE(find_event_in_journals(*shared, "eeeeeeee"));
  testing::write_file(shared->paths.flows_dir() / "runs/r9/journal.jsonl",
                      event_line("eeeeeeee-9999") + "\n");
  const auto found = find_event_in_journals(*shared, "eeeeeeee");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "eeeeeeee-9999");
  // The lock is free again.
  EXPECT_TRUE(shared->flows.lock()->runs.empty());
}

}  // namespace
}  // namespace talvo::flow
