// What the events a runtime stored start across a stop and the next start: every answered event is
// routed exactly once, against the definitions as they were when it was routed, and a definition
// that is enabled again gives its waiting starts their turn, oldest first.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "flow/defs/defs.h"
#include "flow/reruns/revise.h"
#include "flow/runs.h"
#include "support/base/temp_dir.h"
#include "support/test_shared.h"

namespace talvo::flow {
namespace {

namespace stdfs = std::filesystem;

class RestartRouting : public ::testing::Test {
 public:
  // The runtime state a start makes on the data root: the engine loaded, events routed to it and
  // offered as they are stored, and the stored events its last runtime never routed routed now.
  // What the start wrote on standard error is kept in `said_`.
  void start() {
    shared_ = testing::make_test_shared(dir_.path());
    shared_->flows.set_router(
        [shared = shared_.get()](Engine& engine, const bus::BusEvent& event, Gate::After& after) {
          route_published(*shared, engine, event, after);
        });
    shared_->hooks.published.set(on_published);
    ::testing::internal::CaptureStderr();
    reroute_stored(*shared_);
    said_ = ::testing::internal::GetCapturedStderr();
  }
  // Ends the runtime once the engine routed what was offered and its start queue's file is
  // written, as a stop does; its files stay as they are.
  void stop() {
    EXPECT_TRUE(shared_->flows.lock()->flush_pending());
    shared_.reset();
  }
  void restart() {
    stop();
    start();
  }

  // An approval-gate definition that starts on "gh.ev" events, in the fixed folder.
  FlowDef listener(bool enabled, std::uint64_t limit = 3) {
    FlowDef def;
    def.id = "listen";
    def.name = "Listen";
    def.workdir = Workdir::fixed(fixed_.string());
    def.enabled = enabled;
    def.max_concurrent_runs = limit;
    NodeDef gate;
    gate.id = "g";
    gate.kind = NodeKind::approval;
    gate.event = "gh.ev";
    gate.provider = "github";
    def.nodes = {gate};
    return def;
  }
  FlowDef put(FlowDef def) {
    if (auto stored = shared_->flows.lock()->store.get_global(def.id)) def.rev = stored->rev;
    auto saved = put_def(*shared_, std::move(def));
    EXPECT_TRUE(saved) << (saved ? "" : saved.error().fmt());
    return saved ? *saved : FlowDef{};
  }

  bus::Draft draft(const std::string& text) {
    bus::Draft d;
    d.topic = "gh.ev";
    d.source = bus::EventSource::integration("github", "o/r#1");
    d.summary = text;
    d.data = Json{{"text", text}};
    return d;
  }
  // Stores the event as an emit does and returns its id once the engine routed it.
  std::string emit(const std::string& text) {
    auto stored = shared_->publish_offered(draft(text));
    EXPECT_TRUE(stored && *stored);
    { auto routed = shared_->flows.lock(); }
    return stored && *stored ? (**stored).id : std::string();
  }
  // Stores the event as an emit answered just before a stop does: the engine never saw it.
  void store_unrouted(const std::string& text) {
    auto stored = shared_->publish(draft(text));
    EXPECT_TRUE(stored && *stored);
  }

  // The text of the event that started each run, in the order the runs started.
  std::vector<std::string> started() {
    auto engine = shared_->flows.lock();
    std::vector<const flow::Run*> runs;
    for (const auto& [id, run] : engine->runs) runs.push_back(&run);
    std::ranges::sort(runs,
                      [](const flow::Run* a, const flow::Run* b) { return a->created_ts < b->created_ts; });
    std::vector<std::string> out;
    for (const flow::Run* run : runs) {
      const auto& root = run->scopes.front().root_event;
      out.push_back(root ? root->data.value("text", "?") : "?");
    }
    return out;
  }
  std::vector<std::string> waiting() {
    auto engine = shared_->flows.lock();
    std::vector<std::string> out;
    if (const auto queue = engine->queued.find("listen"); queue != engine->queued.end()) {
      for (const auto& cause : queue->second)
        out.push_back(cause.event ? cause.event->data.value("text", "?") : "?");
    }
    return out;
  }
  std::string run_of(const std::string& text) {
    auto engine = shared_->flows.lock();
    for (const auto& [id, run] : engine->runs) {
      const auto& root = run.scopes.front().root_event;
      if (root && root->data.value("text", "") == text) return id;
    }
    return "";
  }
  void approve_run_of(const std::string& text) {
    const auto done = approve(*shared_, run_of(text), "g", std::nullopt, true, std::nullopt);
    ASSERT_TRUE(done) << done.error().fmt();
  }

  // Enables the definition as `how` says: "flow_enable", "put" or "revise" (a revision of the live
  // run started by `live`).
  void enable(const std::string& how, const std::string& live) {
    if (how == "flow_enable") {
      ASSERT_TRUE(set_enabled(*shared_, "listen", true));
    } else if (how == "put") {
      auto def = shared_->flows.lock()->store.get_global("listen");
      ASSERT_TRUE(def);
      def->enabled = true;
      (void)put(*def);
    } else {
      FlowDef revision = listener(true);
      const auto revised = revise_run(*shared_, run_of(live), revision, std::nullopt,
                                      std::set<std::string>{"enabled", "nodes", "edges"});
      ASSERT_TRUE(revised) << revised.error().fmt();
    }
  }
  void disable() {
    auto def = shared_->flows.lock()->store.get_global("listen");
    ASSERT_TRUE(def);
    def->enabled = false;
    (void)put(*def);
  }

  testing::TempDir dir_;
  const stdfs::path fixed_ = dir_.path() / "fixed";
  std::shared_ptr<state::RuntimeState> shared_;
  std::string said_;

  void SetUp() override {
    stdfs::create_directories(fixed_);
    start();
  }
  void TearDown() override {
    if (shared_) stop();
  }
};

// Each case leaves events in the log, stops, starts again and looks at the runs the events
// started: an event routed before the stop starts nothing new whatever the definitions say now;
// one stored and never routed is routed once.
TEST_F(RestartRouting, AStartRoutesWhatWasNeverRoutedAndNothingElse) {
  struct Case {
    std::string what;
    std::function<void(RestartRouting&)> before_stop;
    std::vector<std::string> runs;    // after the restart, by the event that started each
    std::vector<std::string> queued;  // after the restart
  };
  std::vector<Case> cases = {
      {"an event that started a run",
       [](RestartRouting& t) {
         (void)t.put(t.listener(true));
         (void)t.emit("before");
       },
       {"before"},
       {}},
      {"an event stored before the definition existed",
       [](RestartRouting& t) {
         (void)t.emit("early");
         (void)t.put(t.listener(true));
       },
       {},
       {}},
      {"events stored on a fresh root and never routed",
       [](RestartRouting& t) {
         (void)t.put(t.listener(true));
         t.store_unrouted("missed-1");
         t.store_unrouted("missed-2");
       },
       {"missed-1", "missed-2"},
       {}},
      {"an event routed, then one stored and never routed",
       [](RestartRouting& t) {
         (void)t.put(t.listener(true));
         (void)t.emit("routed");
         t.store_unrouted("missed");
       },
       {"routed", "missed"},
       {}},
  };
  for (const std::string how : {"flow_enable", "put", "revise"}) {
    cases.push_back({"an event that came while the definition was off, enabled again by " + how,
                     [how](RestartRouting& t) {
                       (void)t.put(t.listener(true));
                       (void)t.emit("before");
                       t.disable();
                       (void)t.emit("ghost");
                       t.enable(how, "before");
                     },
                     {"before"},
                     {}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    stdfs::remove_all(dir_.path() / "data");
    start();
    c.before_stop(*this);
    restart();
    EXPECT_EQ(started(), c.runs);
    EXPECT_EQ(waiting(), c.queued);
    // A second start routes nothing again either.
    restart();
    EXPECT_EQ(started(), c.runs);
    EXPECT_EQ(waiting(), c.queued);
  }
}

// A message is told from the report of how an agent's turn ended by the mark the runtime stores
// with the report, never by its shape. Stored after the last event routed (answered just before a
// kill), a message shaped like a report from a sender that is no live agent starts its run once at
// the next start; the runtime's own report starts nothing, nor does a report in a line written
// before the mark was kept.
TEST_F(RestartRouting, AMessageShapedLikeATurnReportIsRoutedAndNoReportIs) {
  FlowDef on_message = listener(true);
  on_message.nodes.front().event = "message";
  on_message.nodes.front().provider.reset();
  (void)put(on_message);
  const auto report_data = [](const std::string& text) {
    return Json{{"to", "a-waiter"}, {"text", text}, {"notify", "done"}};
  };
  (void)emit("routed before");  // no message: it only moves the routed mark past the start
  ASSERT_TRUE(shared_->publish(bus::turn_report("a-node", "a-waiter", "report", "done")));
  // What `emit` stores for topic "message" with that data and the id of an agent that is gone.
  bus::Draft shaped;
  shaped.topic = "message";
  shaped.source = bus::EventSource::cli("a-gone");
  shaped.data = report_data("shaped");
  ASSERT_TRUE(shared_->publish(std::move(shaped)));
  const stdfs::path log = shared_->bus.with([](const bus::Bus& b) { return b.events_path(); });
  stop();
  bus::BusEvent older;
  older.id = "7f1c2d3e-0000-4000-8000-00000000a001";
  older.ts = 1;
  older.topic = "message";
  older.source = bus::EventSource::cli("a-node");
  older.summary = "older report";
  older.data = report_data("older report");
  std::ofstream(log, std::ios::app) << older.to_line() << "\n";
  start();
  EXPECT_EQ(started(), std::vector<std::string>{"shaped"});
  restart();
  EXPECT_EQ(started(), std::vector<std::string>{"shaped"}) << "routed once";
}

// A start the bound on waiting starts dropped stays dropped: the next start offers it no more.
TEST_F(RestartRouting, AStartDroppedByTheBoundStaysDropped) {
  (void)put(listener(true, 1));
  (void)emit("first");
  ::testing::internal::CaptureStderr();
  for (std::size_t i = 0; i <= Engine::kMaxQueued; ++i) (void)emit("e" + std::to_string(i));
  const std::string dropped = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(dropped.find("start dropped"), std::string::npos) << dropped;
  ASSERT_EQ(waiting().size(), Engine::kMaxQueued);
  restart();
  EXPECT_EQ(said_.find("start dropped"), std::string::npos) << said_;
  const auto queued = waiting();
  ASSERT_EQ(queued.size(), Engine::kMaxQueued);
  EXPECT_EQ(queued.front(), "e0");
  EXPECT_EQ(queued.back(), "e" + std::to_string(Engine::kMaxQueued - 1));
  EXPECT_EQ(started(), std::vector<std::string>{"first"});
}

// Enabling the definition again, however it is done, starts its waiting starts oldest first, and a
// newer event waits behind them.
TEST_F(RestartRouting, EnablingAgainTakesTheWaitingStartsOldestFirst) {
  for (const std::string how : {"flow_enable", "put", "revise"}) {
    SCOPED_TRACE(how);
    TearDown();
    stdfs::remove_all(dir_.path() / "data");
    start();
    (void)put(listener(true, 2));
    for (const char* text : {"e0", "e1", "e2", "e3"}) (void)emit(text);
    ASSERT_EQ(waiting(), (std::vector<std::string>{"e2", "e3"}));
    disable();
    approve_run_of("e0");
    EXPECT_EQ(waiting(), (std::vector<std::string>{"e2", "e3"})) << "a disabled definition starts nothing";
    enable(how, "e1");
    EXPECT_EQ(started(), (std::vector<std::string>{"e0", "e1", "e2"}));
    (void)emit("e4");
    EXPECT_EQ(waiting(), (std::vector<std::string>{"e3", "e4"}));
    approve_run_of("e1");
    EXPECT_EQ(started(), (std::vector<std::string>{"e0", "e1", "e2", "e3"}));
    EXPECT_EQ(waiting(), (std::vector<std::string>{"e4"}));
  }
}

}  // namespace
}  // namespace talvo::flow
