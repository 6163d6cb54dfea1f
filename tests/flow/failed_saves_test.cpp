// What the engine does when a save fails. A request answers the failure and leaves nothing of its
// change behind, in memory or on disk; work no request waits for (a start taken from the queue at a
// run's end, an event's start) stays where it was and is done once, after the disk takes it again
// and after a restart. The saves are made to fail by a folder where write_atomic puts its ".tmp"
// file, or by a plain file where the runs' folder belongs.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/system/fs.h"
#include "flow/defs/defs.h"
#include "flow/nodes/finish.h"
#include "flow/reruns/rerun.h"
#include "flow/reruns/revise.h"
#include "flow/runs.h"
#include "support/base/stderr_capture.h"
#include "support/base/temp_dir.h"
#include "support/records.h"
#include "support/test_shared.h"

namespace talvo::flow {
namespace {

namespace stdfs = std::filesystem;

NodeDef gate(std::string id) {
  NodeDef n;
  n.id = std::move(id);
  n.kind = NodeKind::approval;
  return n;
}

// A data root and the runtime state a runtime keeps on it, which can stop and start again.
class FailedSaves : public ::testing::Test {
 public:
  void SetUp() override {
    stdfs::create_directories(fixed_);
    start();
  }
  void TearDown() override { shared_.reset(); }

  // Goes on with a data root of its own, under `name`.
  void fresh(const std::string& name) {
    shared_.reset();
    home_ = dir_.path() / name;
    start();
  }
  // The runtime state a start makes: the engine loaded from the data root, events routed to it as
  // they are offered.
  void start() {
    shared_ = testing::make_test_shared(home_);
    shared_->flows.set_router(
        [shared = shared_.get()](Engine& engine, const bus::BusEvent& event, Gate::After& after) {
          route_published(*shared, engine, event, after);
        });
    shared_->hooks.published.set(on_published);
    reroute_stored(*shared_);
  }
  // A stop and a start on the same data root; the start queue's writer writes its last state as
  // it goes.
  void restart() {
    shared_.reset();
    start();
  }
  // The start-up pass that starts what waits in the queues (and the tick's).
  void start_waiting_runs() { start_waiting(*shared_, *shared_->flows.lock()); }

  // Stores an enabled definition of the gates in the fixed folder: g, then h once g is approved,
  // with at most `limit` runs at once; g listens for `topic` when one is given.
  FlowDef define(std::string id, std::size_t limit = 1, std::optional<std::string> topic = std::nullopt,
                 bool second = true) {
    FlowDef def;
    def.id = std::move(id);
    def.name = "Gates";
    def.workdir = Workdir::fixed(fixed_.string());
    def.enabled = true;
    def.max_concurrent_runs = limit;
    def.nodes = {gate("g")};
    def.nodes.front().event = std::move(topic);
    if (second) {
      def.nodes.push_back(gate("h"));
      def.edges = {EdgeDef{"g", "h", "approved", std::nullopt}};
    }
    auto put = put_def(*shared_, def);
    EXPECT_TRUE(put) << put.error().fmt();
    return put ? *put : def;
  }
  std::string start_gates(std::string_view flow_id = "gates") {
    auto started = start_run(*shared_, flow_id, StartCause{});
    EXPECT_TRUE(started) << (started ? "" : started.error().fmt());
    return started ? started->value("run_id", "") : "";
  }

  std::map<std::string, flow::Run> runs() { return shared_->flows.lock()->runs; }
  std::size_t queued(const std::string& flow_id = "gates") {
    auto engine = shared_->flows.lock();
    const auto queue = engine->queued.find(flow_id);
    return queue == engine->queued.end() ? 0 : queue->second.size();
  }
  ExecStatus status(const std::string& run_id, std::string_view node) {
    flow::Run r = shared_->flows.lock()->runs.at(run_id);
    const Execution* e = r.exec_mut("root", node);
    return e != nullptr ? e->status : ExecStatus::superseded;
  }
  stdfs::path flows_dir() const { return home_ / "data/flows"; }
  stdfs::path run_dir(const std::string& run_id) const { return flows_dir() / "runs" / run_id; }
  std::string journal(const std::string& run_id) const {
    return fs::read_file(run_dir(run_id) / "journal.jsonl").value_or("");
  }
  // How many stored events have this topic.
  std::size_t stored(std::string_view topic) const {
    const auto text = fs::read_file(flows_dir() / "events.jsonl").value_or("");
    std::size_t n = 0;
    for (std::size_t at = text.find(fmt::format("\"topic\":\"{}\"", topic)); at != std::string::npos;
         at = text.find(fmt::format("\"topic\":\"{}\"", topic), at + 1))
      ++n;
    return n;
  }
  // A folder where write_atomic makes its ".tmp" file: every write of `file` fails.
  static void block(const stdfs::path& file) { stdfs::create_directories(fs::tmp_sibling(file)); }
  static void unblock(const stdfs::path& file) { stdfs::remove_all(fs::tmp_sibling(file)); }
  // A plain file where the runs' folder belongs: no run's folder can be made or written. Only for a
  // data root whose runs' folder holds nothing yet, or whose runs may be kept aside meanwhile.
  void block_runs() {
    const stdfs::path runs = flows_dir() / "runs";
    if (stdfs::exists(runs)) stdfs::rename(runs, home_ / "runs-aside");
    testing::write_file(runs, "not a folder\n");
  }
  void unblock_runs() {
    const stdfs::path runs = flows_dir() / "runs";
    stdfs::remove(runs);
    if (stdfs::exists(home_ / "runs-aside")) stdfs::rename(home_ / "runs-aside", runs);
  }

  testing::TempDir dir_;
  stdfs::path home_ = dir_.path();
  const stdfs::path fixed_ = dir_.path() / "fixed";
  std::shared_ptr<state::RuntimeState> shared_;
};

// Each of the user's operations on a run answers the failed save ("io") and changes nothing: the
// run in memory and on disk, its journal and the events stored are as they were, and after the
// obstacle goes and a restart the run is where it was, so the same operation then works.
TEST_F(FailedSaves, AnOperationWhoseSaveFailsAnswersItAndLeavesTheRunAsItWas) {
  struct Case {
    std::string what;
    bool finished;  // the run is over first (g approved, no h)
    std::function<Result<void>(FailedSaves&, const std::string&)> op;
    std::string topic;  // the event the operation announces once it is saved
  };
  const Case cases[] = {
      {"approve", false,
       [](FailedSaves& t, const std::string& id) {
         return approve(*t.shared_, id, "g", std::nullopt, true, std::nullopt);
       },
       "gate.approved"},
      {"reject", false,
       [](FailedSaves& t, const std::string& id) {
         return approve(*t.shared_, id, "g", std::nullopt, false, std::string("no"));
       },
       "gate.rejected"},
      {"cancel", false, [](FailedSaves& t, const std::string& id) { return cancel_run(*t.shared_, id); },
       "run.canceled"},
      {"pause", false, [](FailedSaves& t, const std::string& id) { return pause_run(*t.shared_, id, true); },
       ""},
      {"revise", false,
       [](FailedSaves& t, const std::string& id) -> Result<void> {
         FlowDef next = t.shared_->flows.lock()->runs.at(id).def;
         next.name = "Gates, revised";
         auto revised = revise_run(*t.shared_, id, next, std::nullopt, std::set<std::string>{"name"});
         if (!revised) return fail(std::move(revised.error()));
         return {};
       },
       ""},
      {"rerun", true,
       [](FailedSaves& t, const std::string& id) -> Result<void> {
         auto again = rerun(*t.shared_, id, "g", std::nullopt);
         if (!again) return fail(std::move(again.error()));
         return {};
       },
       "run.started"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh(c.what);
    define("gates", 1, std::nullopt, !c.finished);
    const std::string id = start_gates();
    if (c.finished) {
      ASSERT_TRUE(approve(*shared_, id, "g", std::nullopt, true, std::nullopt));
    }
    const flow::Run before = runs().at(id);
    const std::string journal_before = journal(id);
    const std::size_t announced = c.topic.empty() ? 0 : stored(c.topic);
    const stdfs::path state = run_dir(id) / "state.json";
    const std::string state_before = *fs::read_file(state);

    block(state);
    const auto refused = c.op(*this, id);
    ASSERT_FALSE(refused) << "answered although the run could not be saved";
    EXPECT_EQ(refused.error().code(), "io") << refused.error().fmt();
    EXPECT_EQ(runs().at(id), before) << "the refused change stays in memory";
    EXPECT_EQ(runs().size(), 1u);
    EXPECT_EQ(journal(id), journal_before);
    EXPECT_EQ(*fs::read_file(state), state_before);
    if (!c.topic.empty()) {
      EXPECT_EQ(stored(c.topic), announced) << "a refused change was announced";
    }

    unblock(state);
    restart();
    EXPECT_EQ(runs().at(id), before) << "after a restart";
    EXPECT_EQ(journal(id), journal_before);
    const auto done = c.op(*this, id);
    EXPECT_TRUE(done) << done.error().fmt();
  }
}

// A run's start whose first save fails answers the failure and leaves no run, no folder and no
// journal behind; after a restart there is none either, and the next start works.
TEST_F(FailedSaves, AStartWhoseFirstSaveFailsLeavesNoRun) {
  define("gates");
  block_runs();
  const auto refused = start_run(*shared_, "gates", StartCause{});
  ASSERT_FALSE(refused) << "answered " << refused->dump();
  EXPECT_EQ(refused.error().code(), "io") << refused.error().fmt();
  EXPECT_TRUE(runs().empty());

  unblock_runs();
  restart();
  EXPECT_TRUE(runs().empty());
  EXPECT_TRUE(!stdfs::exists(flows_dir() / "runs") || stdfs::is_empty(flows_dir() / "runs"))
      << "the refused run left its folder";
  const std::string id = start_gates();
  EXPECT_EQ(status(id, "g"), ExecStatus::pending);
}

// A start that queues behind a live run is answered once the start queue's file holds it; when
// that write fails the start is refused and taken out of the queue, so that no restart starts it.
TEST_F(FailedSaves, AQueuedStartWhoseQueueCannotBeWrittenIsRefusedAndNotKept) {
  define("gates");
  const std::string first = start_gates();
  const stdfs::path pending = flows_dir() / "pending.json";
  block(pending);
  const auto refused = start_run(*shared_, "gates", StartCause{});
  ASSERT_FALSE(refused) << "answered " << refused->dump();
  EXPECT_EQ(refused.error().code(), "io") << refused.error().fmt();
  EXPECT_EQ(queued(), 0u);

  unblock(pending);
  restart();
  EXPECT_EQ(queued(), 0u);
  ASSERT_TRUE(approve(*shared_, first, "g", std::nullopt, true, std::nullopt));
  ASSERT_TRUE(approve(*shared_, first, "h", std::nullopt, true, std::nullopt));
  start_waiting_runs();
  EXPECT_EQ(runs().size(), 1u) << "the refused start began a run";
}

// A start taken from the queue at the end of a run (an end no request waits for) whose run cannot
// be saved stays first in the queue, with the start behind it, and the run's end stays in memory;
// each is logged once. Once the disk takes them again the tick writes the end and begins the start,
// once, and a restart finds the first run over and the started one where it was.
TEST_F(FailedSaves, AStartTakenAtARunsEndThatCannotBeSavedWaitsAndStartsOnce) {
  define("gates");
  const std::string first = start_gates();
  ASSERT_EQ(start_run(*shared_, "gates", StartCause{})->value("queued", false), true);
  ASSERT_EQ(start_run(*shared_, "gates", StartCause{})->value("queued", false), true);
  std::vector<std::string> causes;
  for (const auto& cause : shared_->flows.lock()->queued.at("gates")) causes.push_back(cause.id);

  std::string said;
  {
    testing::StderrCapture log;
    block_runs();
    finish_run(*shared_, *shared_->flows.lock(), first, RunStatus::done);
    {
      auto engine = shared_->flows.lock();
      EXPECT_EQ(engine->runs.size(), 1u) << "a run began that is not on disk";
      EXPECT_EQ(engine->runs.at(first).status, RunStatus::done);
      std::vector<std::string> now;
      for (const auto& cause : engine->queued.at("gates")) now.push_back(cause.id);
      EXPECT_EQ(now, causes) << "the start left its place in the queue";
    }
    // The tick while the disk still refuses: tried again, not logged again.
    save_kept(*shared_);
    start_waiting_runs();
    EXPECT_EQ(runs().size(), 1u);

    unblock_runs();
    save_kept(*shared_);
    start_waiting_runs();
    said = log.text();
  }
  const auto count = [&](std::string_view needle) {
    std::size_t n = 0;
    for (auto at = said.find(needle); at != std::string::npos; at = said.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("agentflow runs: could not save"), 1u) << said;
  EXPECT_EQ(count("agentflow runs: saved again"), 1u) << said;
  EXPECT_EQ(count("agentflow starts and routing: could not save"), 1u) << said;
  auto all = runs();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(queued(), 1u);
  std::string second;
  for (const auto& [id, run] : all) {
    if (id != first) second = id;
  }
  EXPECT_EQ(all.at(second).cause_id, causes.front());
  EXPECT_FALSE(all.at(first).recycling) << "the ended run was never taken out";

  restart();
  start_waiting_runs();
  all = runs();
  ASSERT_EQ(all.size(), 2u) << "the start was lost, or made twice";
  EXPECT_EQ(all.at(first).status, RunStatus::done);
  EXPECT_EQ(all.at(second).status, RunStatus::running);
  EXPECT_EQ(status(second, "g"), ExecStatus::pending);
  EXPECT_EQ(queued(), 1u);
}

// An event whose start cannot be saved waits in the definition's queue, saved with the event's
// routing, and starts its run once: not again when the event is routed again after a restart.
TEST_F(FailedSaves, AnEventWhoseStartCannotBeSavedStartsItsRunOnce) {
  define("listen", 3, std::string("gh.ev"), false);
  block_runs();
  bus::Draft draft;
  draft.topic = "gh.ev";
  draft.source = bus::EventSource::integration("github", "o/r#1");
  draft.summary = "an opened pull request";
  draft.data = Json{{"text", "an opened pull request"}};
  auto offered = shared_->publish_offered(std::move(draft));
  ASSERT_TRUE(offered && *offered);
  { auto routed = shared_->flows.lock(); }
  EXPECT_TRUE(runs().empty());
  EXPECT_EQ(queued("listen"), 1u) << "the event's start was dropped";

  unblock_runs();
  restart();
  start_waiting_runs();
  const auto all = runs();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all.begin()->second.scopes.front().root_event->id, (**offered).id);
  restart();
  start_waiting_runs();
  EXPECT_EQ(runs().size(), 1u);
  EXPECT_EQ(queued("listen"), 0u);
}

// An event of a run that the run's state cannot take is taken back whole (not on the node, not in
// the journal) and its routing not marked done, so the start queue's file keeps it to be routed
// again; the tick routes it once the disk takes it, and a restart does not apply it again.
TEST_F(FailedSaves, ARunsEventThatCannotBeSavedIsRoutedAgainOnce) {
  define("gates");
  const std::string id = start_gates();
  const stdfs::path state = run_dir(id) / "state.json";
  const auto outputs = [&] {
    flow::Run r = runs().at(id);
    return r.exec_mut("root", "g")->outputs;
  };
  const auto lines_of = [&](const std::string& event_id) {
    std::size_t n = 0;
    for (const auto& entry : read_journal(run_dir(id))) {
      if (entry.value("kind", "") == "event" && entry["event"].value("id", "") == event_id) ++n;
    }
    return n;
  };
  block(state);
  bus::Draft draft;
  draft.topic = "note";
  draft.source = bus::EventSource::cli();
  draft.subject.run_id = id;
  draft.subject.node_id = "g";
  draft.summary = "a note from the gate";
  auto offered = shared_->publish_offered(std::move(draft));
  ASSERT_TRUE(offered && *offered);
  const std::string event_id = (**offered).id;
  { auto routed = shared_->flows.lock(); }
  EXPECT_TRUE(outputs().empty()) << "the refused event stays on its node";
  EXPECT_EQ(lines_of(event_id), 0u);
  EXPECT_NE(shared_->flows.with([](const Engine& e) { return e.routed; }), event_id);

  save_kept(*shared_);
  EXPECT_TRUE(outputs().empty()) << "routed while the disk still refuses";
  unblock(state);
  save_kept(*shared_);
  EXPECT_EQ(outputs(), std::vector<std::string>{event_id});
  EXPECT_EQ(lines_of(event_id), 1u);
  EXPECT_EQ(shared_->flows.with([](const Engine& e) { return e.routed; }), event_id);

  restart();
  EXPECT_EQ(outputs(), std::vector<std::string>{event_id}) << "after a restart";
  EXPECT_EQ(lines_of(event_id), 1u);
}

// A definition's delete whose start queue cannot be written is refused and keeps the definition
// and the starts that wait for it, in memory and after a restart.
TEST_F(FailedSaves, ADeleteWhoseStartQueueCannotBeWrittenKeepsTheDefinitionAndItsWaitingStarts) {
  define("listen", 1, std::string("gh.ev"), false);
  const auto emit = [&](const std::string& text) {
    bus::Draft draft;
    draft.topic = "gh.ev";
    draft.source = bus::EventSource::integration("github", "o/r#1");
    draft.summary = text;
    draft.data = Json{{"text", text}};
    ASSERT_TRUE(shared_->publish_offered(std::move(draft)));
    auto routed = shared_->flows.lock();
  };
  emit("first");
  emit("second");
  ASSERT_EQ(runs().size(), 1u);
  ASSERT_EQ(queued("listen"), 1u);
  // Disabled, the event's start waits on once the live run is over.
  ASSERT_TRUE(set_enabled(*shared_, "listen", false));
  ASSERT_TRUE(cancel_run(*shared_, runs().begin()->first));
  ASSERT_EQ(queued("listen"), 1u);

  const stdfs::path pending = flows_dir() / "pending.json";
  block(pending);
  const auto refused = delete_def(*shared_, "listen");
  ASSERT_FALSE(refused) << "answered although the start queue could not be written";
  EXPECT_EQ(refused.error().code(), "io") << refused.error().fmt();
  EXPECT_TRUE(shared_->flows.lock()->store.get_global("listen"));
  EXPECT_EQ(queued("listen"), 1u);

  unblock(pending);
  restart();
  EXPECT_TRUE(shared_->flows.lock()->store.get_global("listen"));
  EXPECT_EQ(queued("listen"), 1u);
  ASSERT_TRUE(delete_def(*shared_, "listen"));
  restart();
  EXPECT_FALSE(shared_->flows.lock()->store.get_global("listen"));
  EXPECT_EQ(queued("listen"), 0u);
}

}  // namespace
}  // namespace talvo::flow
