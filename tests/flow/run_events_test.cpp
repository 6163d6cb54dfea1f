#include "flow/routing/run_events.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/system/fs.h"
#include "support/base/temp_dir.h"
#include "support/test_shared.h"

namespace talvo::flow {
namespace {

namespace stdfs = std::filesystem;

// What follows the kept part of a reply of `bytes` bytes.
std::string sentence(std::size_t bytes) {
  return "\u2026 (" + std::to_string(bytes) + " bytes in all; the whole reply is in the node's output)";
}

TEST(RunEvents, AReplyOverTheBoundKeepsItsStartUpToACharacterAndSaysItsSize) {
  constexpr std::size_t kBound = 64 * 1024;
  const std::string a(kBound, 'a');
  struct Case {
    std::string what;
    std::string reply;
    std::string kept;  // the reply as it is when not cut
    bool cut;
  };
  const Case cases[] = {
      {"empty", "", "", false},
      {"exactly the bound", a, a, false},
      {"one byte over", a + "b", a, true},
      {"a 2-byte character across the bound", a.substr(1) + "\xC3\xA9z", a.substr(1), true},
      {"a 2-byte character ending at the bound", a.substr(2) + "\xC3\xA9z", a.substr(2) + "\xC3\xA9", true},
      {"a 3-byte character across the bound", a.substr(2) + "\xE2\x82\xAC", a.substr(2), true},
      {"a 4-byte character across the bound", a.substr(1) + "\xF0\x9F\x98\x80", a.substr(1), true},
      {"far over", std::string(5 * kBound, 'x'), std::string(kBound, 'x'), true},
  };
  for (const auto& c : cases) {
    const std::string bounded = bounded_reply(c.reply);
    EXPECT_EQ(bounded, c.cut ? c.kept + sentence(c.reply.size()) : c.reply) << c.what;
  }
  EXPECT_TRUE(bounded_reply(a + "b").ends_with(
      "a\xE2\x80\xA6 (65537 bytes in all; the whole reply is in the node's output)"));
}

// A run's events on a private data root: what the bus file and the run's journal hold, and what
// routing is handed.
struct Published {
  testing::TempDir dir;
  std::shared_ptr<state::RuntimeState> shared = testing::make_test_shared(dir.path());

  // The data of each event line of `file`.
  std::vector<Json> event_data(const stdfs::path& file, bool journal) {
    std::vector<Json> out;
    const auto text = fs::read_file(file);
    if (!text) return out;
    for (std::size_t at = 0; at < text->size();) {
      const auto nl = text->find('\n', at);
      const Json line = Json::parse(text->substr(at, nl - at));
      out.push_back(journal ? line["event"]["data"] : line["data"]);
      at = nl == std::string::npos ? text->size() : nl + 1;
    }
    return out;
  }
  std::vector<Json> stored() { return event_data(shared->paths.flows_dir() / "events.jsonl", false); }
  std::vector<Json> journaled() {
    return event_data(shared->paths.flows_dir() / "runs" / "r1" / "journal.jsonl", true);
  }
};

TEST(RunEvents, TheStoredAndJournaledCopiesBoundEachReplyWhileRoutingGetsThemWhole) {
  const std::string big(300 * 1024, 'r');
  const std::string bounded = bounded_reply(big);
  // A node's end, a wait-all join's branches and a batch join's members.
  const Json data{
      {"checkpoint", "c1"},
      {"text", big},
      {"branches", Json::array({Json{{"node", "a"}, {"text", big}}, Json{{"node", "b"}, {"text", "ok"}}})},
      {"members", Json::array({Json{{"last_text", big}, {"scope", "m1"}}})}};
  const Json bounded_data{{"checkpoint", "c1"},
                          {"text", bounded},
                          {"branches", Json::array({Json{{"node", "a"}, {"text", bounded}},
                                                    Json{{"node", "b"}, {"text", "ok"}}})},
                          {"members", Json::array({Json{{"last_text", bounded}, {"scope", "m1"}}})}};

  for (const bool bus_fails : {false, true}) {
    Published p;
    if (bus_fails) stdfs::create_directories(p.shared->paths.flows_dir() / "events.jsonl");
    auto engine = p.shared->flows.lock();
    const bus::BusEvent routed = publish_for_routing(*p.shared, *engine, "r1", "node.completed", "impl",
                                                     "root", "impl completed", data);
    EXPECT_EQ(routed.topic, "node.completed") << bus_fails;
    EXPECT_EQ(routed.data, data) << bus_fails;
    if (bus_fails) {
      EXPECT_TRUE(p.journaled().empty());
      continue;
    }
    EXPECT_EQ(p.stored(), std::vector<Json>{bounded_data});
    EXPECT_EQ(p.journaled(), std::vector<Json>{bounded_data});

    // An event that does not route, such as a gate's announcement, is stored bounded too.
    const auto gate = publish_run_event(*p.shared, *engine, "r1", "gate.pending", "g", "root",
                                        "g needs approval", Json{{"text", big}});
    ASSERT_TRUE(gate);
    EXPECT_EQ(gate->data, (Json{{"text", bounded}}));
    EXPECT_EQ(p.journaled().back(), (Json{{"text", bounded}}));
  }
}

// After a restart the journal is where a closed execution's end is read back from: its text gets
// the whole reply back from the execution only when it is that reply's bounded form.
TEST(RunEvents, AJournaledEndGetsTheWholeReplyBackFromItsExecution) {
  const std::string big(100 * 1024, 'r');
  const std::string other(100 * 1024, 'o');
  struct Case {
    std::string what;
    std::string last_text;  // the execution's
    Json data;              // the journaled event's
    Json want;
  };
  const Case cases[] = {
      {"the reply bounded", big, Json{{"text", bounded_reply(big)}}, Json{{"text", big}}},
      {"another reply bounded", big, Json{{"text", bounded_reply(other)}},
       Json{{"text", bounded_reply(other)}}},
      {"a short reply", "done", Json{{"text", "done"}}, Json{{"text", "done"}}},
      {"a gate's note", big, Json{{"approved", true}, {"text", "ship it"}},
       Json{{"approved", true}, {"text", "ship it"}}},
      {"no text", big, Json{{"approved", true}}, Json{{"approved", true}}},
  };
  for (const auto& c : cases) {
    Execution e;
    e.last_text = c.last_text;
    bus::BusEvent event;
    event.data = c.data;
    restore_whole_reply(event, e);
    EXPECT_EQ(event.data, c.want) << c.what;
  }
}

}  // namespace
}  // namespace talvo::flow
