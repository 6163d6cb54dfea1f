// Every read of a run answers while something else holds the engine lock (a run start in its git
// hook, a node's close), and answers what it answers once the lock is free.
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/system/fs.h"
#include "flow/defs/defs.h"
#include "flow/nodes/finish.h"
#include "flow/views/node_views.h"
#include "flow/views/run_requests.h"
#include "support/base/patience.h"
#include "support/base/temp_dir.h"
#include "support/test_shared.h"

namespace talvo::flow {
namespace {

namespace stdfs = std::filesystem;

// A definition "f" and its run r0000000a, whose root chain ran node impl once (an event in its
// journal, a saved transcript), working in a folder the registry knows as worktree w1.
class RunReadsTest : public ::testing::Test {
 protected:
  RunReadsTest() {
    stdfs::create_directories(work_);
    registry::Registry reg;
    registry::ProjectRec project;
    project.id = "p1";
    project.path = dir_.path() / "repo";
    registry::WorktreeRec wt;
    // The lock is taken on a thread of its own, so the reads below contend with a real second
    // holder. The future is moved into the lambda, and the guard is kept until released.wait()
    // returns, which happens once the test fulfils release.
    wt.id = "w1";
    wt.path = work_;
    project.worktrees.push_back(wt);
    reg.projects.push_back(project);
    shared_ = testing::make_test_shared(dir_.path(), reg);
    FlowDef def;
    def.id = "f";
    def.name = "Reads";
    def.workdir = Workdir::fixed(work_.string());
    def.nodes.resize(1);
    def.nodes[0].id = "impl";
    // This guard lives to the end of the constructor, so the definition, the run, its journal and
    // its transcript are all written under one hold of the engine lock. It is gone before a test
    // body starts, which lets the holder thread take the lock.
    auto engine = shared_->flows.lock();
    EXPECT_TRUE(engine->store.save(def));
    flow::Run run;
    run.id = kRun;
    run.flow_id = "f";
    run.def = def;
    run.workdir = work_.string();
    run.worktree_id = "w1";
    run.task_id = "t1";
    run.project_ids = {"p1"};
    run.created_ts = 5;
    run.scopes.push_back(Scope{.id = "root", .workdir = run.workdir});
    Execution& e = run.exec_or_new("root", "impl");
    e.rounds = 1;
    e.status = ExecStatus::running;
    e.last_text = "working on it";
    // The run is moved into the table, so neither run nor the reference e may be used below this
    // line. The calls that follow name the run by kRun instead, and they come after the move
    // because they work on the run the engine knows.
    engine->runs.emplace(kRun, std::move(run));
    EXPECT_TRUE(engine->save_run(kRun));
    bus::BusEvent event;
    event.id = "e1";
    event.topic = "note";
    event.ts = 10;
    event.source = bus::EventSource::flow();
    event.subject.run_id = kRun;
    event.subject.node_id = "impl";
    event.summary = "a note";
    EXPECT_TRUE(engine->journal(kRun, Json{{"event", event.to_json()}, {"kind", "event"}}));
    const std::vector<transcript::Block> blocks{
        transcript::Block{transcript::Block::User{"Do it.", {}, {}}},
        transcript::Block{transcript::Block::Assistant{"working on it", std::nullopt}}};
    const stdfs::path transcripts = *engine->run_dir(kRun) / "transcripts";
    stdfs::create_directories(transcripts);
    EXPECT_TRUE(fs::write_atomic(transcripts / transcript_name("root", "impl"),
                                 json::dump(transcript::to_json(blocks))));
  }

  // Success and failure both become text, so two answers can be compared as strings. An error
  // shows as its message, which the test later recognises by how it begins.
  static std::string text_of(const Result<Json>& got) { return got ? json::dump(*got) : got.error().fmt(); }

  // Each read of the run, its answer as text.
  std::vector<std::pair<std::string, std::function<std::string()>>> reads() {
    // The readers hold a reference to the state, and one also holds this, so they must not outlive
    // the fixture.
    state::RuntimeState& s = *shared_;
    return {
        {"the run's state",
         [&s] {
           auto run = run_state(s, kRun);
           return run ? json::dump(*run) : run.error().fmt();
         }},
        {"the definition's runs",
         [&s] {
           auto rows = flow_runs(s, "f");
           if (!rows) return rows.error().fmt();
           Json out = Json::array();
           for (const auto& row : *rows) out.push_back(row.to_json());
           return json::dump(out);
         }},
        {"the run's journal",
         [&s] {
           auto lines = run_events_filtered(s, {.run_id = std::string(kRun)});
           return lines ? json::dump(Json(*lines)) : lines.error().fmt();
         }},
        {"a node's output", [&s] { return text_of(node_output(s, kRun, "impl", std::nullopt)); }},
        {"a node's transcript",
         [&s] {
           return text_of(node_transcript(s, kRun, "impl", std::nullopt, std::nullopt, std::nullopt));
         }},
        {"the run's ledger by id", [&s] { return text_of(run_context(s, std::string(kRun), std::nullopt)); }},
        {"the run's ledger by folder", [&s, this] { return text_of(run_context(s, std::nullopt, work_)); }},
        {"the run's subject",
         [&s] {
           // The subject is a plain value with no error to show. A missing task is written as a
           // dash, so a lost task id differs from "t1" in the comparison.
           const RunSubject subject = run_subject(s, kRun);
           return subject.task_id.value_or("-") + " " + Json(subject.project_ids).dump();
         }},
        {"opening the run's folder as a worktree",
         [&s] {
           // This read runs twice, once under the held lock and once after it, and has to give the
           // same worktree id both times. The folder is already registered as w1.
           auto opened = open_worktree(s, kRun);
           return opened ? *opened : opened.error().fmt();
         }},
    };
  }

  static constexpr const char* kRun = "r0000000a";
  testing::TempDir dir_;
  // Members are initialised in the order they are declared, so dir_ has to stay above work_, which
  // is built from its path.
  const stdfs::path work_ = dir_.path() / "work";
  std::shared_ptr<state::RuntimeState> shared_;
};

TEST_F(RunReadsTest, EveryRunReadAnswersWhileTheEngineLockIsHeldAndAsItDoesOnceItIsFree) {
  std::promise<void> holding;
  std::promise<void> release;
  std::thread holder([&, released = release.get_future()] {
    auto engine = shared_->flows.lock();
    // Signalled after the lock is taken. Were it signalled earlier, the reads could run before the
    // lock is held and the test would prove nothing.
    holding.set_value();
    released.wait();
  });
  holding.get_future().wait();

  const auto all = reads();
  std::vector<std::future<std::string>> answers;
  // The async policy gives each read its own thread. A deferred one would not start by itself, and
  // wait_until would never report it ready.
  for (const auto& [what, read] : all) answers.push_back(std::async(std::launch::async, read));
  // A bound for liveness only: a read that waits for the lock waits until it is let go.
  const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
  // A slot left empty marks a read that did not answer in time; the comparison loop skips it
  // because its failure is already recorded.
  std::vector<std::optional<std::string>> held(all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    // The deadline is shared by the nine reads, so the whole loop waits for one kPatience at most,
    // not for one per read.
    if (answers[i].wait_until(deadline) == std::future_status::ready) {
      held[i] = answers[i].get();
    } else {
      // The failure is recorded without leaving the test. An early return here would destroy the
      // holder thread while it is still joinable, and that ends the process.
      ADD_FAILURE() << all[i].first << " waited for the engine lock";
    }
  }
  release.set_value();
  holder.join();
  for (auto& answer : answers) {
    // get() above left the answered futures invalid, so this waits for the late reads alone,
    // before the reads are repeated below.
    if (answer.valid()) answer.wait();
  }

  for (std::size_t i = 0; i < all.size(); ++i) {
    if (!held[i]) continue;
    EXPECT_EQ(*held[i], all[i].second()) << all[i].first;
    // Two equal refusals would pass the comparison above, so an answer that begins like an error
    // message is rejected as well.
    EXPECT_FALSE(held[i]->starts_with("No ") || held[i]->starts_with("This run"))
        << all[i].first << ": " << *held[i];
  }
}

}  // namespace
}  // namespace talvo::flow
