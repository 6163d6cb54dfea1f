/*
 * Tests how queued flow starts and held events reach pending.json, first through a PendingWriter
 * alone, then through an Engine. States posted to the writer are written on its own thread, a
 * newer one replacing one that still waits, and flush waits for them and answers with the outcome.
 * The engine tests change `queued` and `held`, call save_pending to hand over the state, and then
 * flush or destroy the engine. A second engine loaded from the same folder, or the file itself,
 * shows what was saved.
 */
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sync/latch.h"
#include "base/sync/locks.h"
#include "base/system/fs.h"
#include "core/flows/flow_engine.h"
#include "support/base/stderr_capture.h"
#include "support/base/temp_dir.h"

namespace talvo::flow {
namespace {

namespace stdfs = std::filesystem;

// Gives a test its own folder as the root, so that engines loaded one after another share one
// pending.json. Build it before any engine or writer that uses it: those still write while they
// are destroyed, and the folder has to outlive them.
struct PendingFixture {
  testing::TempDir dir;
  paths::Paths paths;

  PendingFixture() { paths.root = dir.path(); }
  stdfs::path file() const { return paths.flows_dir() / "pending.json"; }
  Engine load() const { return Engine::load(paths); }
};

// The number ends up in the node name, so cron_cause(7) has node "n7" and two causes with
// different numbers compare unequal.
StartCause cron_cause(int n) {
  return StartCause{.kind = StartCause::Kind::cron, .node = "n" + std::to_string(n)};
}

// Events made here differ in their id alone, unless `text_bytes` pads the summary to make a large
// one.
bus::BusEvent event_named(std::string id, std::size_t text_bytes = 0) {
  bus::BusEvent e;
  e.id = std::move(id);
  e.ts = 1;
  e.topic = "task.updated";
  e.source = bus::EventSource::flow();
  e.summary = std::string(text_bytes, 'x');
  e.data = Json::object();
  return e;
}

// The state with one cron cause per node given, under definition "a".
PendingState state_of(const std::vector<int>& nodes) {
  // With no nodes the map gets no "a" entry at all, so the state is empty. A test below relies on
  // that to have the file removed.
  std::map<std::string, CauseQueue> queued;
  for (int n : nodes) queued["a"].push_back(cron_cause(n));
  return PendingState::of(queued, HeldEvents());
}

// A writer whose writes are recorded (as the file's text) and whose first write waits for
// `release`, with `entered` set once it started.
struct HeldWriter {
  // Filled on the writer's thread and read by the test's, hence the lock.
  sync::Synchronized<std::vector<std::string>> written;
  sync::Latch entered;
  sync::Latch release;
  // Declared last so that it is destroyed first: its destruction can still run the callback, which
  // uses the list and both latches through `this`.
  std::unique_ptr<PendingWriter> writer =
      std::make_unique<PendingWriter>([this](const PendingState& state) -> Saved {
        // An empty list marks the first write. The lock is dropped before the wait below, and the
        // text is added only after it, so a held write does not show up in texts() yet.
        const bool first = written.with([](const auto& w) { return w.empty(); });
        if (first) {
          entered.set();
          release.wait();
        }
        written.with([&](auto& w) { w.push_back(state.text()); });
        return {};
      });

  std::vector<std::string> texts() const {
    return written.with([](const auto& w) { return w; });
  }
};

TEST(FlowPendingWriter, StatesPostedDuringAWriteBecomeOneWriteOfTheLatest) {
  HeldWriter w;
  w.writer->post(state_of({0}));
  // Without this wait the posts below could replace state {0} before its write began, and one
  // write would be seen instead of two.
  w.entered.wait();
  // State n holds nodes 0 to n, so the last has 51 causes. Each replaces the one before it, as the
  // first write is still held.
  for (int n = 1; n <= 50; ++n) {
    std::vector<int> nodes;
    for (int i = 0; i <= n; ++i) nodes.push_back(i);
    w.writer->post(state_of(nodes));
  }
  w.release.set();
  EXPECT_TRUE(w.writer->flush());
  std::vector<int> all;
  for (int i = 0; i <= 50; ++i) all.push_back(i);
  EXPECT_EQ(w.texts(), (std::vector<std::string>{state_of({0}).text(), state_of(all).text()}));
}

TEST(FlowPendingWriter, AStoppedOrDestroyedWriterStillWritesTheStatePostedLast) {
  {
    // Stopped while a write runs and another state waits: the waiting one is written before the
    // thread ends, and a post after that is written all the same.
    HeldWriter w;
    w.writer->post(state_of({0}));
    w.entered.wait();
    w.writer->post(state_of({1}));
    // This has to return while the first write is still held, because `release` is set only after
    // it.
    w.writer->stop();
    w.release.set();
    EXPECT_TRUE(w.writer->flush());
    EXPECT_EQ(w.texts(), (std::vector<std::string>{state_of({0}).text(), state_of({1}).text()}));
    w.writer->post(state_of({2}));
    EXPECT_TRUE(w.writer->flush());
    EXPECT_EQ(w.texts().back(), state_of({2}).text());
  }
  {
    HeldWriter w;
    w.writer->post(state_of({0}));
    w.entered.wait();
    w.writer->post(state_of({1}));
    // The destructor waits for the held write and then for the waiting state, so it runs on a
    // second thread. Run on this one, it would never reach the line that sets `release`.
    std::thread destroy([&] { w.writer.reset(); });
    w.release.set();
    destroy.join();
    EXPECT_EQ(w.texts(), (std::vector<std::string>{state_of({0}).text(), state_of({1}).text()}));
  }
}

// A write that fails is what a flush of the states it holds answers, and it is logged once; the
// state stays kept: a retry writes it again (and only a retry, or a later post, does), and the
// first write that succeeds is what flushes answer from then on.
TEST(FlowPendingWriter, AFailedWriteIsTheFlushsAnswerAndIsWrittenAgainOnRetry) {
  PendingFixture f;
  testing::StderrCapture log;
  PendingWriter writer(f.file());
  writer.post(state_of({1}));
  ASSERT_TRUE(writer.flush());
  // A folder standing where the temporary file goes makes the write fail before it touches the
  // real file, which is why the text of state {1} is still found below.
  stdfs::create_directories(fs::tmp_sibling(f.file()));
  writer.post(state_of({1, 2}));
  const Saved failed = writer.flush();
  ASSERT_FALSE(failed) << "a flush answered a write that failed";
  EXPECT_EQ(failed.error().code(), "io");
  writer.retry();
  EXPECT_FALSE(writer.flush());
  EXPECT_EQ(fs::read_file(f.file()).value_or(""), state_of({1}).text()) << "the file before stays";

  stdfs::remove(fs::tmp_sibling(f.file()));
  writer.retry();
  EXPECT_TRUE(writer.flush());
  EXPECT_EQ(fs::read_file(f.file()).value_or(""), state_of({1, 2}).text());
  writer.retry();  // nothing is kept now
  EXPECT_TRUE(writer.flush());
  const std::string said = log.text();
  // Two lines for the whole test: one for the first failure and one for the success that ends it.
  // The retry that failed again adds none.
  EXPECT_EQ(std::ranges::count(said, '\n'), 2) << said;
  EXPECT_NE(said.find("agentflow start queue: could not save"), std::string::npos) << said;
  EXPECT_NE(said.find("agentflow start queue: saved again"), std::string::npos) << said;
}

TEST(FlowPendingWriter, WithoutItsThreadAPostWritesAtOnce) {
  PendingFixture f;
  // Makes the next thread start fail, which is the one in the writer's constructor. The count goes
  // back to 0 at once so that later starts work.
  sync::testing::fail_thread_starts(1);
  PendingWriter writer(f.file());
  sync::testing::fail_thread_starts(0);
  writer.post(state_of({1, 2}));
  EXPECT_EQ(fs::read_file(f.file()).value_or(""), state_of({1, 2}).text());
  // An empty state removes the file instead of writing one without entries.
  writer.post(state_of({}));
  EXPECT_FALSE(stdfs::exists(f.file()));
}

TEST(FlowPendingEngine, ADefinitionQueuesAtMostItsBoundAndDropsTheRestWithOneLine) {
  PendingFixture f;
  {
    Engine e = f.load();
    for (std::size_t i = 0; i < Engine::kMaxQueued; ++i) ASSERT_TRUE(e.queue_start("busy", cron_cause(1)));
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(e.queue_start("busy", cron_cause(2)));
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::ranges::count(said, '\n'), 1) << said;
    EXPECT_NE(said.find("flow busy:"), std::string::npos) << said;
    EXPECT_TRUE(e.queue_start("other", cron_cause(3))) << "the bound is per definition";
    EXPECT_EQ(e.queued.at("busy").size(), Engine::kMaxQueued);
    e.save_pending();
    EXPECT_TRUE(e.flush_pending());
  }
  const Json file = Json::parse(*fs::read_file(f.file()));
  EXPECT_EQ(file["starts"]["busy"].size(), Engine::kMaxQueued);
  // The refused cause was n2. Finding n1 at the end shows that it did not push out a cause already
  // queued.
  EXPECT_EQ(file["starts"]["busy"].back(), (Json{{"cause", "cron"}, {"node", "n1"}}));
  EXPECT_EQ(f.load().queued.at("busy").size(), Engine::kMaxQueued);
}

TEST(FlowPendingEngine, TheFileIsTheUsersOnly) {
  for (const bool older : {false, true}) {
    SCOPED_TRACE(older ? "over an older file readable by all" : "new");
    PendingFixture f;
    if (older) {
      stdfs::create_directories(f.file().parent_path());
      // Starts from a file with mode 0644, so the check below also shows that a replaced file does
      // not pass on its wider mode.
      ASSERT_TRUE(fs::write_atomic(f.file(), "{\"starts\": {}}", 0644));
    }
    Engine e = f.load();
    // One held event keeps the state from being empty, so there is a file to look at.
    e.held.insert_or_assign({"a", "t1"}, event_named("e1"));
    e.save_pending();
    EXPECT_TRUE(e.flush_pending());
    struct stat st {};
    ASSERT_EQ(::stat(f.file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST(FlowPendingEngine, ManyQuickChangesEndWithTheLatestStateOnDiskInOrder) {
  PendingFixture f;
  {
    Engine e = f.load();
    // Mixes adding, taking and replacing. Two starts in three go to "b", which gains at least
    // three in any five steps and loses one, so take(0) finds an entry. The held keys run from
    // "t0" to "t3", so later events replace earlier ones.
    for (int i = 0; i < 300; ++i) {
      e.queue_start(i % 3 == 0 ? "a" : "b", cron_cause(i));
      if (i % 5 == 4) (void)e.queued.at("b").take(0);
      if (i % 7 == 0)
        e.held.insert_or_assign({"a", "t" + std::to_string(i % 4)}, event_named("e" + std::to_string(i)));
      if (i % 11 == 0 && !e.held.empty()) e.held.erase(e.held.begin());
      e.save_pending();
    }
    EXPECT_TRUE(e.flush_pending());
    const Engine read = f.load();
    EXPECT_EQ(read.queued, e.queued);
    EXPECT_EQ(read.held, e.held);
    // Reads the file a second way, without an engine, so that a fault shared by saving and loading
    // would not hide a wrong count.
    const auto file = json::parse(*fs::read_file(f.file()));
    ASSERT_TRUE(file);
    auto pending = json::from_value<PendingFile>(file->root(), &*file);
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->starts.at("a").size(), e.queued.at("a").size());

    // Emptied, then refilled and destroyed without a flush: the last state is what stays.
    e.queued.clear();
    e.held.clear();
    e.save_pending();
    e.queue_start("c", cron_cause(7));
    e.save_pending();
  }
  // Had the removal for the emptied state been carried out after the last write, no file would be
  // left to load.
  const Engine read = f.load();
  ASSERT_EQ(read.queued.size(), 1u);
  EXPECT_EQ(read.queued.at("c"), (CauseQueue{cron_cause(7)}));
  EXPECT_TRUE(read.held.empty());
  {
    Engine e = f.load();
    e.queued.clear();
    e.save_pending();
  }
  EXPECT_FALSE(stdfs::exists(f.file())) << "a removal is written in order with the writes";
}

// 200 starts whose causes are events of 256 KiB each are all on disk once the queue is flushed
// (what queueing them costs is held by bench/flow_large_bench).
TEST(FlowPendingEngine, QueuedLargeCausesAreAllSaved) {
  PendingFixture f;
  Engine e = f.load();
  for (int i = 0; i < 200; ++i) {
    e.queue_start("big", StartCause{.kind = StartCause::Kind::event,
                                    .node = "n",
                                    .event = event_named("e" + std::to_string(i), 256 * 1024)});
    // Saves after each start, so the writer is handed a growing state 200 times while earlier
    // writes may still run.
    e.save_pending();
  }
  EXPECT_TRUE(e.flush_pending());
  std::error_code ec;
  // The summaries alone take 200 * 262144 = 52428800 bytes, and the JSON around them brings the
  // file above that. The test also needs kMaxQueued to be at least 200.
  EXPECT_GT(stdfs::file_size(f.file(), ec), 200u * 256 * 1024);
  EXPECT_EQ(f.load().queued["big"].size(), 200u);
}

}  // namespace
}  // namespace talvo::flow
