/*
 * Builds a paused run in memory whose fan-out batch is already in a chosen state, runs
 * evaluate_joins on it once, and checks what that pass changed. BatchRun stores the run in the
 * shared flow engine, evaluate() works on it there under the engine's lock, and run() hands back a
 * copy for the assertions. The first test walks a table of member and producer states through to
 * the producer's status, the joined flag and the queue. The second looks at the event a join hands
 * to its target, with the event log writable and not.
 */
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "flow/runs.h"
#include "support/base/temp_dir.h"
#include "support/test_shared.h"

namespace talvo::flow {
namespace {

namespace stdfs = std::filesystem;

NodeDef batch_node(std::string id) {
  NodeDef n;
  n.id = std::move(id);
  n.kind = NodeKind::agent;
  return n;
}

// The summary shows up again in the results: "Branch m2" is both the name in a blocked producer's
// reason and the member's root_text in the joined event.
bus::BusEvent batch_root(std::string summary) {
  bus::BusEvent e;
  e.id = "ev-" + summary;
  e.topic = "node.done";
  e.summary = std::move(summary);
  return e;
}

// A paused run (queued work stays queued) whose node "fan" in the root chain fanned out to member
// chains; "fan" goes on to "merge" when they have joined and back to "plan" (a back edge) too.
struct BatchRun {
  // Declared before the shared state, which is built from its path and so must also be destroyed
  // first.
  testing::TempDir dir;
  std::shared_ptr<state::RuntimeState> shared = testing::make_test_shared(dir.path());

  explicit BatchRun(const std::vector<ExecStatus>& members, ExecStatus producer = ExecStatus::done) {
    flow::Run run;
    run.id = "r1";
    run.flow_id = "f";
    run.def.id = "f";
    run.def.nodes = {batch_node("plan"), batch_node("fan"), batch_node("work"), batch_node("merge")};
    run.def.edges = {{"plan", "fan", "completed", std::nullopt},
                     {"fan", "work", "completed", std::nullopt},
                     {"fan", "merge", "joined", std::nullopt},
                     {"fan", "plan", "joined", 2}};
    run.workdir = dir.path().string();
    run.paused = true;
    run.scopes.push_back(Scope{.id = "root", .workdir = run.workdir});
    run.exec_or_new("root", "plan").status = ExecStatus::done;
    run.exec_or_new("root", "fan").status = producer;
    Batch batch;
    batch.producer = BatchProducer{.scope = "root", .node = "fan"};
    // Counted from zero, edge 1 is fan to work, the node that each member chain runs.
    batch.edge = 1;
    for (std::size_t i = 0; i < members.size(); ++i) {
      // Member 0 becomes chain "m1" on branch "b-m1", with the last text "did m1" and an end time
      // of 10.
      const std::string id = "m" + std::to_string(i + 1);
      run.scopes.push_back(Scope{.id = id,
                                 .parent = "root",
                                 .root_event = batch_root("Branch " + id),
                                 .workdir = run.workdir,
                                 .branch = "b-" + id});
      Execution& e = run.exec_or_new(id, "work");
      e.status = members[i];
      e.ended_ts = 10 + i;
      e.last_text = "did " + id;
      batch.members.push_back(id);
    }
    run.batches.push_back(batch);
    shared->flows.lock()->runs.emplace("r1", std::move(run));
  }

  // A copy, so a result taken before evaluate() doesn't show what evaluate() changed.
  flow::Run run() { return shared->flows.lock()->runs.at("r1"); }
  void evaluate() {
    auto engine = shared->flows.lock();
    evaluate_joins(*shared, *engine, "r1");
  }
  // The chain/node pairs of queued executions.
  std::vector<std::string> queued() {
    std::vector<std::string> out;
    for (const auto& e : run().executions) {
      if (e.status == ExecStatus::queued) out.push_back(e.scope + "/" + e.node);
    }
    return out;
  }
};

TEST(BatchJoins, WaitForEveryMemberAndBlockTheProducerOnAFailedOne) {
  using S = ExecStatus;
  const struct {
    std::string what;
    std::vector<S> members;
    S producer;
    S producer_after;
    std::optional<std::string> reason;
    bool joined;
  } cases[] = {
      {"one member still running", {S::done, S::running}, S::done, S::done, std::nullopt, false},
      {"every member canceled", {S::canceled, S::canceled}, S::done, S::done, std::nullopt, false},
      {"one of three failed",
       {S::done, S::failed, S::done},
       S::done,
       S::blocked,
       "1 of 3 branches didn't finish: Branch m2",
       false},
      {"a failed and a canceled member",
       {S::failed, S::canceled},
       S::blocked,
       S::blocked,
       "2 of 2 branches didn't finish: Branch m1, Branch m2",
       false},
      {"a running producer is left alone", {S::failed, S::done}, S::running, S::running, std::nullopt, false},
      {"all done joins and unblocks", {S::done, S::done, S::done}, S::blocked, S::done, std::nullopt, true},
  };
  for (const auto& c : cases) {
    BatchRun f(c.members, c.producer);
    {
      // The lock is confined to this block because evaluate() takes it again.
      auto engine = f.shared->flows.lock();
      // An old reason lets the cases tell a change from a leftover: a failed batch must replace it
      // with its own text, and a join must clear it.
      if (c.producer == S::blocked) engine->runs.at("r1").exec_mut("root", "fan")->blocked_reason = "earlier";
    }
    f.evaluate();
    flow::Run run = f.run();
    const Execution* fan = run.exec_mut("root", "fan");
    EXPECT_EQ(fan->status, c.producer_after) << c.what;
    // Cases without a reason compare only the status, the joined flag and the queue.
    if (c.reason) {
      EXPECT_EQ(fan->blocked_reason, c.reason) << c.what;
    }
    if (c.joined) {
      EXPECT_FALSE(fan->blocked_reason) << c.what;
    }
    EXPECT_EQ(run.batches[0].joined, c.joined) << c.what;
    // Only "merge" is expected after a join: "plan" hangs on a joined edge too, but a back edge
    // isn't followed here.
    EXPECT_EQ(f.queued(), c.joined ? std::vector<std::string>{"root/merge"} : std::vector<std::string>{})
        << c.what;
  }
}

TEST(BatchJoins, AJoinPublishesTheMembersAndQueuesItsForwardTargetsEvenWhenTheBusFails) {
  for (const bool bus_fails : {false, true}) {
    BatchRun f({ExecStatus::done, ExecStatus::done});
    // A directory in the log file's place makes opening it for writing fail, even when the tests
    // run as root.
    if (bus_fails) stdfs::create_directories(f.shared->paths.flows_dir() / "events.jsonl");
    f.evaluate();
    flow::Run run = f.run();
    ASSERT_TRUE(run.batches[0].joined) << bus_fails;
    ASSERT_EQ(f.queued(), std::vector<std::string>{"root/merge"}) << bus_fails;
    const auto& trigger = run.exec_mut("root", "merge")->last_trigger;
    const auto& pending = run.exec_mut("root", "merge")->pending_trigger;
    // The event may sit in either trigger field of the queued execution; both pointers lead into
    // the local copy of the run.
    const bus::BusEvent* event = trigger ? &*trigger : (pending ? &*pending : nullptr);
    ASSERT_NE(event, nullptr) << bus_fails;
    EXPECT_EQ(event->topic, "node.joined");
    EXPECT_EQ(event->summary, "fan joined its branches");
    EXPECT_EQ(event->subject.node_id, "fan");
    EXPECT_EQ(event->data["text"], "2 branches finished");
    ASSERT_EQ(event->data["members"].size(), 2u);
    // The second entry is m2, so members keep the batch's order; its checkpoint is null because
    // the fixture sets none.
    EXPECT_EQ(event->data["members"][1], (Json{{"branch", "b-m2"},
                                               {"checkpoint", nullptr},
                                               {"last_node", "work"},
                                               {"last_text", "did m2"},
                                               {"root_text", "Branch m2"},
                                               {"scope", "m2"}}));
  }
}

}  // namespace
}  // namespace talvo::flow
