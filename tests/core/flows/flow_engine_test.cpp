#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/system/fs.h"
#include "core/flows/flow_engine.h"
#include "support/base/stderr_capture.h"
#include "support/base/temp_dir.h"

namespace talvo::flow {
namespace {

namespace stdfs = std::filesystem;

const stdfs::path kFixtures = stdfs::path(TALVO_SOURCE_DIR) / "tests/fixtures/flows";

// Every regular file under `dir` with its bytes and modification time.
std::map<std::string, std::pair<std::string, stdfs::file_time_type>> files_under(const stdfs::path& dir) {
  std::map<std::string, std::pair<std::string, stdfs::file_time_type>> out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) {
      out[stdfs::relative(e.path(), dir).string()] = {*fs::read_file(e.path()),
                                                      stdfs::last_write_time(e.path())};
    }
  }
  return out;
}

struct EngineFixture {
  testing::TempDir dir;
  paths::Paths paths;

  EngineFixture() { paths.root = dir.path(); }
  // The fixture data root copied in.
  void copy_root() { stdfs::copy(kFixtures / "root", dir.path(), stdfs::copy_options::recursive); }
  Engine load() const { return Engine::load(paths); }
  // Puts a folder where the run's journal is, as a disk that refuses its appends would; the
  // journal waits beside it until `unblock_journal`.
  void block_journal(const stdfs::path& run_dir) const {
    stdfs::rename(run_dir / "journal.jsonl", dir.path() / "journal-aside");
    stdfs::create_directories(run_dir / "journal.jsonl");
  }
  void unblock_journal(const stdfs::path& run_dir) const {
    stdfs::remove(run_dir / "journal.jsonl");
    stdfs::rename(dir.path() / "journal-aside", run_dir / "journal.jsonl");
  }
};

TEST(FlowEngineLoad, FixtureRootLoadsRunsAndPendingWithoutTouchingAFile) {
  EngineFixture f;
  f.copy_root();
  const auto before = files_under(f.dir.path());
  const Engine e = f.load();
  EXPECT_EQ(files_under(f.dir.path()), before);

  ASSERT_EQ(e.runs.size(), 2u);
  const flow::Run& legacy = e.runs.at("r0000aaaa");
  std::string order;
  for (const auto& x : legacy.executions) order += x.node;
  EXPECT_EQ(order, "cab");
  EXPECT_EQ(legacy.worktree_id, "w-legacy");
  EXPECT_EQ(legacy.scopes.at(0).traversals, (std::vector<std::uint32_t>{2, 0}));
  EXPECT_EQ(legacy.def.nodes[0].event, "pr.merged");
  EXPECT_EQ(e.runs.at("r0000bbbb").status, RunStatus::done);  // its folder is named otherwise

  ASSERT_EQ(e.queued.at("good").size(), 2u);
  EXPECT_EQ(e.queued.at("good")[1].kind, StartCause::Kind::cron);
  EXPECT_TRUE(e.queued.at("emptied").empty());
  EXPECT_EQ(e.held.at({"good", "t1"}).topic, "task.updated");
}

// A stop inside a run's first save leaves a folder with the run's journal and no state, and one
// right after the folder was made leaves it empty: loading removes both, with a line naming each.
// A folder with a state, and one holding something else, stay.
TEST(FlowEngineLoad, ARunFolderWhoseFirstSaveNeverFinishedIsRemoved) {
  testing::StderrCapture log;
  EngineFixture f;
  f.copy_root();
  const stdfs::path runs = f.dir / "flows/runs";
  stdfs::create_directories(runs / "r-unsaved");
  testing::write_file(runs / "r-unsaved/journal.jsonl", R"({"kind":"def","def":{}})"
                                                        "\n");
  testing::write_file(runs / "r-unsaved/state.json.tmp", R"({"id":"r-unsa)");
  stdfs::create_directories(runs / "r-nothing");
  testing::write_file(runs / "r-nothing/notes.txt", "kept");
  stdfs::create_directories(runs / "r-empty");
  const Engine e = f.load();
  EXPECT_FALSE(stdfs::exists(runs / "r-unsaved"));
  EXPECT_FALSE(stdfs::exists(runs / "r-empty"));
  EXPECT_TRUE(stdfs::exists(runs / "r-nothing/notes.txt"));
  EXPECT_TRUE(stdfs::exists(runs / "r0000aaaa/journal.jsonl"));
  EXPECT_EQ(e.runs.size(), 2u);
  EXPECT_TRUE(log.wait_for("flow run r-unsaved: its first save never finished; removed its folder"));
  EXPECT_TRUE(log.wait_for("flow run r-empty: its first save never finished; removed its folder"));
}

TEST(FlowEngineLoad, PendingFileLayouts) {
  struct Case {
    std::string file;  // under tests/fixtures/flows/pending; empty: no file
    std::size_t queued;
    std::size_t held;
  };
  const Case cases[] = {
      {"", 0, 0},          {"legacy.json", 2, 0}, {"task-without-event.json", 0, 0}, {"bad-cause.json", 0, 0},
      {"list.json", 0, 0}, {"torn.json", 0, 0},   {"held-twice.json", 0, 1},
  };
  for (const auto& c : cases) {
    EngineFixture f;
    if (!c.file.empty()) {
      stdfs::create_directories(f.dir / "flows");
      stdfs::copy_file(kFixtures / "pending" / c.file, f.dir / "flows/pending.json");
    }
    const Engine e = f.load();
    std::size_t queued = 0;
    for (const auto& [flow, q] : e.queued) queued += q.size();
    EXPECT_EQ(queued, c.queued) << c.file;
    EXPECT_EQ(e.held.size(), c.held) << c.file;
    if (c.file == "held-twice.json") {
      EXPECT_EQ(e.held.begin()->second.topic, "task.updated") << "the later entry wins";
    }
  }
  EngineFixture empty;
  EXPECT_TRUE(empty.load().runs.empty());
  EXPECT_FALSE(stdfs::exists(empty.dir / "flows"));
}

TEST(FlowEngineSave, RunsAndPendingGoThroughTmpFilesAndComeBack) {
  EngineFixture f;
  f.copy_root();
  Engine e = f.load();
  EXPECT_TRUE(e.save_run("r0000bbbb"));
  EXPECT_TRUE(stdfs::exists(f.dir / "flows/runs/r0000bbbb/state.json"));
  EXPECT_FALSE(stdfs::exists(f.dir / "flows/runs/r0000bbbb/state.json.tmp"));
  EXPECT_TRUE(e.save_run("r0000aaaa"));
  const auto written = *fs::read_file(f.dir / "flows/runs/r0000aaaa/state.json");
  EXPECT_EQ(written, e.runs.at("r0000aaaa").to_text());
  EXPECT_EQ(written.find("\"nodes\": {"), std::string::npos);
  EXPECT_TRUE(e.save_run("missing"));
  EXPECT_FALSE(stdfs::exists(f.dir / "flows/runs/missing"));

  const Engine again = f.load();
  EXPECT_EQ(again.runs, e.runs);

  e.save_pending();
  EXPECT_TRUE(e.flush_pending());
  const Engine pending = f.load();
  EXPECT_EQ(pending.queued, e.queued);
  EXPECT_EQ(pending.held, e.held);
  EXPECT_EQ(json::parse(*fs::read_file(f.dir / "flows/pending.json"))->root().at("starts").at("emptied"),
            Json::array());

  e.queued.clear();
  e.held.clear();
  e.save_pending();
  EXPECT_TRUE(e.flush_pending());
  EXPECT_FALSE(stdfs::exists(f.dir / "flows/pending.json"));
  e.save_pending();  // nothing to remove: no failure
  EXPECT_TRUE(e.flush_pending());
  EXPECT_FALSE(stdfs::exists(f.dir / "flows/pending.json"));
}

TEST(FlowEngineSave, RunIdsThatAreNotFolderNamesWriteNothing) {
  EngineFixture f;
  Engine e = f.load();
  flow::Run run;
  run.id = "../escape";
  e.runs[run.id] = run;
  EXPECT_TRUE(e.save_run(run.id));
  EXPECT_TRUE(e.journal(run.id, Json{{"kind", "def"}}));
  EXPECT_FALSE(e.run_dir(run.id));
  EXPECT_FALSE(stdfs::exists(f.dir / "flows"));
  EXPECT_FALSE(stdfs::exists(f.dir.path().parent_path() / "escape"));
}

// A request's change whose save fails puts the run back as it was and cuts its journal back to
// the length it had; a new run's is forgotten with its folder. One that saves is kept.
TEST(FlowRunChange, AChangeWhoseSaveFailsIsTakenBackWithItsJournalLines) {
  EngineFixture f;
  f.copy_root();
  Engine e = f.load();
  const stdfs::path dir = *e.run_dir("r0000aaaa");
  const flow::Run before = e.runs.at("r0000aaaa");
  const std::string journal = *fs::read_file(dir / "journal.jsonl");
  stdfs::create_directories(dir / "state.json.tmp");
  {
    RunChange change(e, "r0000aaaa");
    change.journal(Json{{"kind", "run_paused"}});
    e.runs.at("r0000aaaa").paused = true;
    const Saved saved = change.commit();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().code(), "io");
  }
  EXPECT_EQ(e.runs.at("r0000aaaa"), before);
  EXPECT_EQ(*fs::read_file(dir / "journal.jsonl"), journal);
  EXPECT_FALSE(e.run_behind("r0000aaaa"));

  flow::Run made = before;
  made.id = "r0000cccc";
  {
    RunChange change(e, made.id);
    change.journal(Json{{"kind", "def"}});
    e.runs.insert_or_assign(made.id, made);
    testing::write_file(*e.run_dir(made.id) / "state.json.tmp/x", "");
    EXPECT_FALSE(change.commit());
  }
  EXPECT_FALSE(e.runs.contains(made.id));
  EXPECT_FALSE(stdfs::exists(*e.run_dir(made.id)));

  stdfs::remove_all(dir / "state.json.tmp");
  {
    RunChange change(e, "r0000aaaa");
    change.journal(Json{{"kind", "run_paused"}});
    e.runs.at("r0000aaaa").paused = true;
    ASSERT_TRUE(change.commit());
  }
  EXPECT_TRUE(f.load().runs.at("r0000aaaa").paused);
  EXPECT_EQ(read_journal(dir).back().at("kind"), "run_paused");
}

// What a writer no request waits for could not write stays in memory, logged once: journal lines
// go to disk in their order before any later line of the run, and `save_kept` writes the run's
// state, its lines and its files once the disk takes them.
TEST(FlowKeptWrites, WhatCouldNotBeWrittenIsWrittenLaterInOrder) {
  EngineFixture f;
  f.copy_root();
  Engine e = f.load();
  const stdfs::path dir = *e.run_dir("r0000aaaa");
  f.block_journal(dir);
  stdfs::create_directories(dir / "state.json.tmp");
  const stdfs::path transcript = dir / "transcripts" / "g.json";
  stdfs::create_directories(fs::tmp_sibling(transcript));

  std::string said;
  {
    testing::StderrCapture log;
    e.runs.at("r0000aaaa").paused = true;
    e.keep_run("r0000aaaa");
    e.keep_journal("r0000aaaa", Json{{"kind", "one"}, {"ts", 1}});
    e.keep_journal("r0000aaaa", Json{{"kind", "two"}, {"ts", 2}});
    e.keep_file(transcript, "[]");
    EXPECT_TRUE(e.run_behind("r0000aaaa"));
    EXPECT_TRUE(e.unrecycled().empty());
    EXPECT_TRUE(e.save_kept().empty()) << "written while the disk refuses";

    f.unblock_journal(dir);
    // A line of a request comes after those kept before it.
    EXPECT_TRUE(e.journal("r0000aaaa", Json{{"kind", "three"}, {"ts", 3}}));
    stdfs::remove_all(dir / "state.json.tmp");
    stdfs::remove_all(fs::tmp_sibling(transcript));
    EXPECT_EQ(e.save_kept(), std::vector<std::string>{"r0000aaaa"});
    EXPECT_TRUE(e.save_kept().empty()) << "nothing is left to write";
    said = log.text();
  }
  EXPECT_FALSE(e.run_behind("r0000aaaa"));
  EXPECT_TRUE(f.load().runs.at("r0000aaaa").paused);
  EXPECT_EQ(fs::read_file(transcript).value_or(""), "[]");
  std::vector<std::string> kinds;
  for (const auto& entry : read_journal(dir)) kinds.push_back(entry.value("kind", ""));
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(kinds.end() - 3, kinds.end()),
            (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(std::ranges::count(said, '\n'), 2) << said;
  EXPECT_NE(said.find("agentflow runs: could not save"), std::string::npos) << said;
  EXPECT_NE(said.find("agentflow runs: saved again"), std::string::npos) << said;
}

// A run's state is not written past journal lines that are still only in memory: a stop then
// finds the run where its journal ends, not a state whose lines are lost.
TEST(FlowKeptWrites, AStateWaitsForTheJournalLinesBeforeIt) {
  EngineFixture f;
  f.copy_root();
  Engine e = f.load();
  const stdfs::path dir = *e.run_dir("r0000aaaa");
  f.block_journal(dir);
  {
    testing::StderrCapture log;
    e.keep_journal("r0000aaaa", Json{{"kind", "gate_opened"}, {"ts", 1}});
    e.runs.at("r0000aaaa").paused = true;
    EXPECT_FALSE(e.save_run("r0000aaaa"));
    e.keep_run("r0000aaaa");
    EXPECT_TRUE(e.run_behind("r0000aaaa"));
    EXPECT_FALSE(f.load().runs.at("r0000aaaa").paused) << "the state went to disk before its line";

    f.unblock_journal(dir);
    EXPECT_TRUE(e.save_run("r0000aaaa"));
  }
  EXPECT_TRUE(f.load().runs.at("r0000aaaa").paused);
  EXPECT_EQ(read_journal(dir).back().value("kind", ""), "gate_opened");
}

TEST(FlowEngineState, LiveRunsAndDroppingWhatWaits) {
  EngineFixture f;
  f.copy_root();
  Engine e = f.load();
  EXPECT_TRUE(e.has_live_run("good"));
  e.runs.at("r0000aaaa").paused = true;
  EXPECT_TRUE(e.has_live_run("good")) << "a paused run is still live";
  e.runs.at("r0000aaaa").status = RunStatus::canceled;
  EXPECT_FALSE(e.has_live_run("good"));

  EXPECT_TRUE(e.drop_waiting("mine"));
  EXPECT_FALSE(e.queued.contains("mine"));
  EXPECT_FALSE(e.held.contains({"mine", "t2"}));
  EXPECT_EQ(e.queued.at("good").size(), 2u);
  EXPECT_EQ(e.held.size(), 1u);
  EXPECT_FALSE(e.drop_waiting("nothing-waits"));
}

TEST(FlowJournal, AppendsReadsAndSkipsDamagedLines) {
  EngineFixture f;
  const Engine e = f.load();
  EXPECT_TRUE(e.journal("r1", Json{{"kind", "run_paused"}}));
  EXPECT_TRUE(e.journal("r1", Json{{"kind", "def"}, {"ts", 1}}));
  const auto dir = *e.run_dir("r1");
  auto entries = read_journal(dir);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_GT(entries[0].at("ts").get<std::uint64_t>(), 1u);
  EXPECT_EQ(entries[1].at("ts"), 1);
  const auto text = *fs::read_file(dir / "journal.jsonl");
  EXPECT_EQ(text.substr(text.find('\n') + 1), "{\"kind\":\"def\",\"ts\":1}\n");

  // The fixture journal: a torn last line, a line that is not JSON and an empty one.
  EXPECT_EQ(read_journal(kFixtures / "root/flows/runs/r0000aaaa").size(), 3u);
  EXPECT_TRUE(read_journal(f.dir / "nowhere").empty());
  // After a torn line the next entry still reads.
  testing::write_file(dir / "journal.jsonl", "{\"kind\":\"a\",\"ts\":1}\r\n{\"kind\":\"to");
  EXPECT_TRUE(e.journal("r1", Json{{"kind", "b"}}));
  entries = read_journal(dir);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].at("kind"), "b");
}

TEST(FlowJournal, BackfillRewritesOnlyMatchingEventLines) {
  EngineFixture f;
  f.copy_root();
  const auto dir = f.dir / "flows/runs/r0000aaaa";
  const auto before = *fs::read_file(dir / "journal.jsonl");
  const auto stamp = stdfs::last_write_time(dir / "journal.jsonl");
  EXPECT_TRUE(backfill_journal_events(dir, {{"no-such-event", {"reply", std::nullopt}}}));
  EXPECT_EQ(stdfs::last_write_time(dir / "journal.jsonl"), stamp);
  EXPECT_TRUE(backfill_journal_events(dir, {}));
  EXPECT_EQ(*fs::read_file(dir / "journal.jsonl"), before);

  EXPECT_TRUE(backfill_journal_events(
      dir, {{"e1a2b3c4-0000-4000-8000-000000000001", {"All good", std::string("abc123")}}}));
  const auto after = *fs::read_file(dir / "journal.jsonl");
  EXPECT_FALSE(stdfs::exists(dir / "journal.jsonl.tmp"));
  const auto entries = read_journal(dir);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].at("event").at("data").at("checkpoint"), "abc123");
  EXPECT_EQ(entries[1].at("event").at("data").at("reply_summary"), "All good");
  EXPECT_EQ(entries[1].at("ts"), 5);
  EXPECT_FALSE(entries[2].at("event").at("data").is_object()) << "only event lines are changed";
  // The lines that do not parse stay as they were.
  EXPECT_NE(after.find("\nnot json at all\n\n"), std::string::npos);
  EXPECT_TRUE(after.ends_with("{\"event\":{\"id\":\"e1a2b3c4-ffff\n"));
}

}  // namespace
}  // namespace talvo::flow
