/*
 * Drives whole agentflow runs through the engine, from a start or a published event to the run's
 * end, and checks the state, journal, notifications and files they leave. Most definitions are
 * made of approval gates, which wait for a decision and need no agent, so a test moves a run on by
 * deciding its gates one at a time. The fixture's state holds the engine, registry and notifier;
 * its helpers take the engine lock for a moment and hand back copies, while tests that need an
 * unusual situation write it straight into the engine's tables. Work with git finishes on separate
 * steps that a test must wait for before it looks at the disk. The last tests check edge
 * conditions, entry subscriptions and the drawing of run ids directly.
 */
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/system/fs.h"
#include "flow/defs/defs.h"
#include "flow/nodes/finish.h"
#include "flow/reruns/revise.h"
#include "flow/runs.h"
#include "flow/starts/steps.h"
#include "git/git_fixture.h"
#include "support/base/temp_dir.h"
#include "support/records.h"
#include "support/test_shared.h"

namespace talvo::flow {
namespace {

namespace stdfs = std::filesystem;

// Keeps every notification posted.
class RecordingNotifier final : public notify::Notifier {
 public:
  void request_permission_if_needed() override {}
  void post(std::string_view agent_id, std::string_view title, std::string_view body) override {
    const std::lock_guard lock(mu_);
    // The first field is whatever id the caller posts under. For the posts checked below that is
    // the run id, as in "r0000000a|Gates|Run failed".
    posts_.push_back(fmt::format("{}|{}|{}", agent_id, title, body));
  }
  void bind_events(notify::SendEvent) override {}
  std::optional<bool> authorized() const override { return true; }
  std::vector<std::string> posts() const {
    // The list is copied under the mutex, so a caller can compare it while another thread posts.
    // The mutex is mutable because this method is const.
    const std::lock_guard lock(mu_);
    return posts_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> posts_;
};

// The default kind is a gate: it becomes pending and waits for a decision, so a test controls
// exactly when the run moves on.
NodeDef node(std::string id, NodeKind kind = NodeKind::approval) {
  NodeDef n;
  n.id = std::move(id);
  n.kind = kind;
  return n;
}

// Leaving max out means the engine's own limit on traversals applies to a loop; the back edge test
// below sees it stop after three.
EdgeDef edge(std::string from, std::string to, std::string on,
             std::optional<std::uint32_t> max = std::nullopt) {
  return EdgeDef{std::move(from), std::move(to), std::move(on), max};
}

class FlowRunsTest : public ::testing::Test {
 protected:
  FlowRunsTest() {
    shared_ = testing::make_test_shared(dir_.path());
    notifier_ = std::make_shared<RecordingNotifier>();
    // The notifier is put in place before a run can start, so no post is missed. The fixture keeps
    // its own pointer of the concrete type, through which tests read the posts.
    shared_->notifier = notifier_;
    // The router is stored inside the very state it works on, so it captures a plain pointer. A
    // shared pointer there would form a cycle and the state would never be freed.
    shared_->flows.set_router(
        [shared = shared_.get()](Engine& engine, const bus::BusEvent& event, Gate::After& after) {
          route_published(*shared, engine, event, after);
        });
    stdfs::create_directories(fixed_);
  }
  // Routes the event on this thread, then does what the routing left for after the lock.
  void route(const bus::BusEvent& event) {
    Gate::After after;
    // The guard is a temporary that ends with this statement, so the lock is free again before the
    // work collected in after runs below.
    route_published(*shared_, *shared_->flows.lock(), event, after);
    for (auto& work : after) work();
  }

  // A gate-only definition working in the fixed folder, stored enabled.
  FlowDef define(std::string id, std::vector<NodeDef> nodes, std::vector<EdgeDef> edges) {
    FlowDef def;
    def.id = std::move(id);
    def.name = "Gates";
    def.workdir = Workdir::fixed(fixed_.string());
    def.enabled = true;
    def.nodes = std::move(nodes);
    def.edges = std::move(edges);
    // The store has its own saved form, so changing the returned definition has no effect on runs
    // until the test saves it again, as those that set a limit do.
    EXPECT_TRUE(shared_->flows.lock()->store.save(def));
    return def;
  }
  // Returns an empty string when the start failed or was queued, since neither answer carries a
  // run id. Tests that expect queueing call start_run themselves.
  std::string start(std::string_view flow_id) {
    auto started = start_run(*shared_, flow_id, StartCause{});
    EXPECT_TRUE(started) << (started ? "" : started.error().fmt());
    return started && started->contains("run_id") ? (*started)["run_id"].get<std::string>() : std::string();
  }
  // A copy taken under the lock: it stays as it was while the run goes on, so take a new one after
  // each step. An unknown id throws from at().
  flow::Run run(const std::string& id) { return shared_->flows.lock()->runs.at(id); }
  ExecStatus status(const std::string& run_id, std::string_view node, std::string_view scope = "root") {
    const flow::Run r = run(run_id);
    for (const auto& e : r.executions) {
      if (e.scope == scope && e.node == node) return e.status;
    }
    // A missing execution is recorded as a failure; the value returned after it is a status no
    // test here expects, so the caller's comparison fails too.
    ADD_FAILURE() << "no execution " << node;
    return ExecStatus::superseded;
  }
  // The topics of the events in the run's journal, in order.
  std::vector<std::string> journal_topics(const std::string& run_id) {
    std::vector<std::string> out;
    // The journal is read back from disk, not from the engine, so these helpers prove what was
    // really written.
    for (const auto& entry : read_journal(shared_->paths.flows_dir() / "runs" / run_id)) {
      if (entry["kind"] == "event") out.push_back(entry["event"]["topic"].get<std::string>());
    }
    return out;
  }
  std::vector<std::string> journal_kinds(const std::string& run_id) {
    std::vector<std::string> out;
    for (const auto& entry : read_journal(shared_->paths.flows_dir() / "runs" / run_id))
      out.push_back(entry["kind"].get<std::string>());
    return out;
  }
  // With no scope given, the engine has to find the waiting chain by itself, which works as long
  // as just one chain waits at that node.
  Result<void> decide(const std::string& run_id, std::string_view node, bool yes,
                      std::optional<std::string> scope = std::nullopt) {
    return approve(*shared_, run_id, node, std::move(scope), yes, std::nullopt);
  }

  testing::TempDir dir_;
  const stdfs::path fixed_ = dir_.path() / "fixed";
  std::shared_ptr<state::RuntimeState> shared_;
  std::shared_ptr<RecordingNotifier> notifier_;
};

// Scheduled starts of a definition whose run waits at a gate do not pile up: one cron cause per
// node waits; disabling the definition, however it is done, drops it (a manual start stays) and
// queues no more, and an event start waits, even once the run at the gate ends, until the
// definition is enabled again; a deleted definition starts nothing.
TEST_F(FlowRunsTest, ScheduledStartsWaitOncePerNodeAndNotForADisabledOrDeletedDefinition) {
  struct Case {
    std::string what;
    std::function<void(const std::string& run_id)> then;  // after the first scheduled start waits
    std::vector<std::string> want;                        // the causes waiting afterwards
    bool fails = false;                                   // whether a scheduled start then fails
  };
  // The stored definition, disabled, as a user would send it (a gate carries no schedule).
  const auto stored_disabled = [&] {
    auto def = shared_->flows.lock()->store.get("tick");
    EXPECT_TRUE(def);
    def->enabled = false;
    for (auto& n : def->nodes) n.cron.reset();
    return *def;
  };
  // Each case starts with three causes waiting: a manual one, an event and a single cron.
  // Disabling takes the cron cause out and leaves the other two; deleting takes all of them.
  const Case cases[] = {
      {"while the run waits at its gate", [](const std::string&) {}, {"manual", "event", "cron:g"}},
      {"disabled",
       [&](const std::string&) { ASSERT_TRUE(set_enabled(*shared_, "tick", false)); },
       {"manual", "event"}},
      {"disabled by a put",
       [&](const std::string&) {
         auto put = put_def(*shared_, stored_disabled());
         ASSERT_TRUE(put) << put.error().fmt();
       },
       {"manual", "event"}},
      {"disabled by a revision of the waiting run",
       [&](const std::string& run_id) {
         auto revised = revise_run(*shared_, run_id, stored_disabled(), std::nullopt, std::nullopt);
         ASSERT_TRUE(revised) << revised.error().fmt();
       },
       {"manual", "event"}},
      {"deleted",
       [&](const std::string& run_id) {
         // The run is marked canceled by hand first, so the definition has no live run when it is
         // deleted.
         shared_->flows.lock()->runs.at(run_id).status = RunStatus::canceled;
         ASSERT_TRUE(delete_def(*shared_, "tick"));
       },
       {},
       true},
  };
  for (const auto& c : cases) {
    NodeDef g = node("g");
    g.cron = "* * * * *";
    auto def = define("tick", {g, node("h")}, {edge("g", "h", "approved")});
    // With one slot, taken by the first run at its gate, the starts that follow have to queue.
    def.max_concurrent_runs = 1;
    ASSERT_TRUE(shared_->flows.lock()->store.save(def));
    const std::string run_id = start("tick");
    ASSERT_TRUE(start_run(*shared_, "tick", StartCause{}));
    bus::BusEvent picked;
    picked.id = "e1";
    picked.topic = "task.ready";
    ASSERT_TRUE(start_run(*shared_, "tick",
                          StartCause{.kind = StartCause::Kind::event, .node = "g", .event = picked}));
    // Three scheduled minutes pass and each call succeeds, yet one cron cause for g is kept.
    for (int minute = 0; minute < 3; ++minute) ASSERT_TRUE(start_cron(*shared_, "tick", "g")) << c.what;
    c.then(run_id);
    // For a disabled definition this still counts as success although nothing is queued. Only the
    // deleted one gives an error.
    EXPECT_EQ(start_cron(*shared_, "tick", "g").has_value(), !c.fails) << c.what;

    std::vector<std::string> waiting;
    // The queue file has to be flushed before it is read. If there is no file, the text falls back
    // to an empty object and the list of waiting causes stays empty, as the deleted case expects.
    EXPECT_TRUE(shared_->flows.lock()->flush_pending());
    const auto pending =
        Json::parse(fs::read_file(shared_->paths.flows_dir() / "pending.json").value_or("{}"));
    if (pending.contains("starts") && pending["starts"].contains("tick")) {
      for (const auto& cause : pending["starts"]["tick"]) {
        const std::string kind = cause["cause"].get<std::string>();
        waiting.push_back(kind == "cron" ? "cron:" + cause.value("node", "") : kind);
      }
    }
    EXPECT_EQ(waiting, c.want) << c.what << ": " << pending.dump();
    // Two expected causes single out the three ways of disabling; the untouched case has three and
    // the deleted one none.
    if (c.want.size() == 2) {
      // The run at the gate ends: the manual start runs, the event start waits for the switch.
      ASSERT_TRUE(decide(run_id, "g", false)) << c.what;
      std::vector<std::string> causes;
      {
        auto engine = shared_->flows.lock();
        // Live runs are listed before queued causes, so "manual" then "event" means the manual
        // start took the free slot and the event start is still in the queue.
        for (const auto& [id, r] : engine->runs) {
          if (r.live()) causes.push_back(r.trigger == RunTrigger::manual ? "manual" : "other");
        }
        for (const auto& cause : engine->queued["tick"])
          causes.push_back(cause.kind == StartCause::Kind::event ? "event" : "other");
      }
      EXPECT_EQ(causes, (std::vector<std::string>{"manual", "event"})) << c.what;
      // The manual run ends too: the event start still waits, and starts once enabled again.
      std::string manual;
      for (const auto& [id, r] : shared_->flows.lock()->runs) {
        if (r.live()) manual = id;
      }
      // No edge leaves g on a rejection, so rejecting it ends the run and frees the slot again.
      // The event start must not take that slot while the definition is disabled.
      ASSERT_TRUE(decide(manual, "g", false)) << c.what;
      const auto live_events = [&] {
        return std::ranges::count_if(shared_->flows.lock()->runs, [](const auto& r) {
          return r.second.live() && r.second.trigger == RunTrigger::event;
        });
      };
      EXPECT_EQ(live_events(), 0) << c.what;
      // Enabling is enough by itself: the waiting event start leaves the queue and becomes a live
      // run without a further call.
      ASSERT_TRUE(set_enabled(*shared_, "tick", true));
      EXPECT_TRUE(shared_->flows.lock()->queued["tick"].empty()) << c.what;
      EXPECT_EQ(live_events(), 1) << c.what;
    }
    {
      auto engine = shared_->flows.lock();
      // Clears the table for the next case, which uses the same definition id. The queue goes
      // first, and the runs are marked canceled in place, which starts nothing new the way a
      // normal end would.
      engine->queued.clear();
      engine->save_pending();
      std::vector<std::string> ids;
      for (const auto& [id, run] : engine->runs) ids.push_back(id);
      for (const auto& id : ids) engine->runs.at(id).status = RunStatus::canceled;
    }
    (void)delete_def(*shared_, "tick");
  }
}

TEST_F(FlowRunsTest, ARunsStateAndJournalAreOnlyTheUsers) {
  define("gates", {node("g")}, {});
  const std::string id = start("gates");
  const auto folder = shared_->paths.flows_dir() / "runs" / id;
  for (const char* name : {"state.json", "journal.jsonl"}) {
    SCOPED_TRACE(name);
    std::error_code ec;
    const auto perms = stdfs::status(folder / name, ec).permissions();
    ASSERT_FALSE(ec) << ec.message();
    // The mask keeps the nine permission bits and drops special ones such as sticky. What is left
    // must be exactly read and write for the owner, with nothing for group or others.
    EXPECT_EQ(perms & stdfs::perms::all, stdfs::perms::owner_read | stdfs::perms::owner_write);
  }
}

TEST_F(FlowRunsTest, StartsQueueBehindTheLimitAndTheNextStartsWhenARunEnds) {
  auto def = define("gates", {node("g"), node("h")}, {edge("g", "h", "approved")});
  def.max_concurrent_runs = 1;
  ASSERT_TRUE(shared_->flows.lock()->store.save(def));

  const std::string first = start("gates");
  // A run id is the letter r and eight more characters.
  ASSERT_EQ(first.size(), 9u);
  EXPECT_EQ(first[0], 'r');
  auto queued = start_run(*shared_, "gates", StartCause{});
  ASSERT_TRUE(queued);
  // A queued start succeeds but has no run id to give, because the run is made later, when a slot
  // becomes free.
  EXPECT_EQ(*queued, (Json{{"queued", true}}));
  const auto pending = shared_->paths.flows_dir() / "pending.json";
  EXPECT_TRUE(shared_->flows.lock()->flush_pending());
  EXPECT_EQ(Json::parse(*fs::read_file(pending))["starts"]["gates"][0]["cause"], "manual");

  EXPECT_EQ(status(first, "g"), ExecStatus::pending);
  EXPECT_EQ(notifier_->posts(), (std::vector<std::string>{first + "|Gates|Waiting for your approval"}));
  ASSERT_TRUE(decide(first, "g", true));
  EXPECT_EQ(status(first, "h"), ExecStatus::pending);
  // h has no edge leading on, so approving it ends the run. That end frees the single slot, and
  // the queued start begins as part of the same call.
  ASSERT_TRUE(decide(first, "h", true));

  const flow::Run done = run(first);
  EXPECT_EQ(done.status, RunStatus::done);
  EXPECT_EQ(journal_topics(first), (std::vector<std::string>{"run.started", "gate.pending", "gate.approved",
                                                             "gate.pending", "gate.approved", "run.done"}));
  EXPECT_TRUE(shared_->flows.lock()->flush_pending());
  // An empty queue leaves no file behind, so a missing pending.json means that nothing waits.
  EXPECT_FALSE(stdfs::exists(pending));
  std::vector<std::string> live;
  for (const auto& r : shared_->flows.lock()->live_runs()) live.push_back(r.id);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_NE(live[0], first);
  EXPECT_EQ(status(live[0], "g"), ExecStatus::pending);
}

TEST_F(FlowRunsTest, RefusalsNameTheRunChainOrGate) {
  define("gates", {node("g"), node("h")}, {edge("g", "h", "approved")});
  // Every node has a forward edge into it (from a name that is no node).
  define("headless", {node("a")}, {edge("ghost", "a", "approved")});
  const std::string id = start("gates");
  {
    // A second chain waiting at the same gate.
    auto engine = shared_->flows.lock();
    flow::Run& r = engine->runs.at(id);
    // The chain is written straight into the run, under the root chain. Both now wait at g, so a
    // decision that names no chain is ambiguous.
    r.scopes.push_back(Scope{.id = "c1", .parent = "root", .workdir = r.workdir});
    r.exec_or_new("c1", "g").status = ExecStatus::pending;
  }
  // The cases share one run and run in order, so each refusal must leave the run as it was; the
  // approval of c1 further down still finds its gate waiting.
  const struct {
    std::string what;
    std::function<Result<void>()> call;
    std::string error;
  } cases[] = {
      {"approve unknown run", [&] { return decide("r00000000", "g", true); }, "No run r00000000."},
      {"two chains wait", [&] { return decide(id, "g", true); },
       "Which one? This node has 2 pending approvals."},
      {"gate not waiting", [&] { return decide(id, "h", true); }, "This node isn't waiting for approval."},
      {"chain not waiting", [&] { return decide(id, "g", true, "c9"); },
       "That chain isn't waiting for approval."},
      {"unknown chain", [&] { return cancel_scope(*shared_, id, "c9"); }, "This run has no chain c9."},
      {"pause unknown run", [&] { return pause_run(*shared_, "r1", true); }, "No run r1."},
  };
  for (const auto& c : cases) {
    auto got = c.call();
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().fmt(), c.error) << c.what;
  }
  // A name shaped like a path and an empty name are refused with the same words as an unknown one;
  // the empty one reads "No agentflow named .".
  for (const auto& bad : {"../x", ""}) {
    auto got = start_run(*shared_, bad, StartCause{});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().fmt(), fmt::format("No agentflow named {}.", bad));
  }
  auto no_entry = start_run(*shared_, "headless", StartCause{});
  ASSERT_FALSE(no_entry);
  EXPECT_EQ(no_entry.error().fmt(), "No node to start from — every node has an incoming edge.");

  // Naming the chain settles which of the two gates is meant. The run then has work in both
  // chains, and the cancel below must end all of it.
  ASSERT_TRUE(decide(id, "g", true, "c1"));
  ASSERT_TRUE(cancel_run(*shared_, id));
  const flow::Run over = run(id);
  EXPECT_EQ(over.status, RunStatus::canceled);
  for (const auto& e : over.executions) EXPECT_FALSE(is_live(e.status)) << e.node << "@" << e.scope;
  EXPECT_EQ(journal_topics(id).back(), "run.canceled");
  // Once the run is over, this answer comes before any check of the chain or gate, so all three
  // calls get the same words.
  for (auto call : {std::function<Result<void>()>([&] { return cancel_run(*shared_, id); }),
                    std::function<Result<void>()>([&] { return cancel_scope(*shared_, id, "c1"); }),
                    std::function<Result<void>()>([&] { return decide(id, "g", true); })}) {
    auto got = call();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().fmt(), "This run is already over.");
  }
}

TEST_F(FlowRunsTest, BackEdgesCountTraversalsAndExhaustOnce) {
  // b loops back to a on rejection; its exhaustion routes on to c.
  define("review", {node("a"), node("b"), node("c")},
         {edge("a", "b", "approved"), edge("b", "a", "rejected"), edge("b", "c", "exhausted")});
  const std::string id = start("review");
  // No max is set on the loop, so the default applies. The first three rejections of b go back to
  // a and raise the count to 3. The fourth leaves it at 3 and takes the "exhausted" edge to c.
  const struct {
    std::string node;
    bool yes;
    std::uint32_t traversals;
    std::string next_pending;
  } steps[] = {
      {"a", true, 0, "b"}, {"b", false, 1, "a"}, {"a", true, 1, "b"}, {"b", false, 2, "a"},
      {"a", true, 2, "b"}, {"b", false, 3, "a"}, {"a", true, 3, "b"}, {"b", false, 3, "c"},
  };
  for (const auto& s : steps) {
    ASSERT_TRUE(decide(id, s.node, s.yes)) << s.node;
    const flow::Run r = run(id);
    // Counts are kept per chain and indexed by the edge's position in the definition. Index 1 is
    // the edge from b to a, so reordering the edges above would break this check.
    EXPECT_EQ(r.scopes[0].traversals[1], s.traversals) << s.node;
    EXPECT_EQ(status(id, s.next_pending), ExecStatus::pending) << s.node;
  }
  const auto topics = journal_topics(id);
  // The event is journaled once, and the exhausted flag of that edge stays set in the chain.
  EXPECT_EQ(std::ranges::count(topics, "node.exhausted"), 1);
  EXPECT_TRUE(run(id).scopes[0].exhausted[1]);
  ASSERT_TRUE(decide(id, "c", true));
  EXPECT_EQ(run(id).status, RunStatus::done);
}

TEST_F(FlowRunsTest, TheExecutionBudgetBlocksWhatIsStillQueued) {
  auto def = define("chain", {node("a"), node("b"), node("c"), node("d")},
                    {edge("a", "b", "approved"), edge("b", "c", "approved"), edge("c", "d", "approved")});
  // The budget counts executions over the whole run: a, b and c use up the three, so d, made by
  // the third approval, is blocked instead of waiting at its gate.
  def.max_executions = 3;
  ASSERT_TRUE(shared_->flows.lock()->store.save(def));
  const std::string id = start("chain");
  for (const char* n : {"a", "b", "c"}) ASSERT_TRUE(decide(id, n, true)) << n;
  // The reference d below points into this copy, so the copy needs a name and has to outlive it.
  const flow::Run r = run(id);
  const Execution& d = r.executions.back();
  EXPECT_EQ(d.node, "d");
  EXPECT_EQ(d.status, ExecStatus::blocked);
  EXPECT_EQ(d.blocked_reason,
            "This run hit its execution budget (3). Raise max_executions to let it continue.");
  EXPECT_EQ(r.status, RunStatus::running) << "a blocked execution keeps the run live";
}

TEST_F(FlowRunsTest, FailuresRouteOnFailedEdgesOrFailTheRun) {
  // An agent node cannot start here, so it fails at once.
  define("rescued", {node("x", NodeKind::agent), node("y")}, {edge("x", "y", "failed")});
  define("unrescued", {node("x", NodeKind::agent), node("y")}, {edge("x", "y", "completed")});

  const std::string rescued = start("rescued");
  // A failure that an edge catches counts as handled: x ends as done and y takes over. Without
  // such an edge, as in the second definition, x stays failed and takes the run down with it.
  EXPECT_EQ(status(rescued, "x"), ExecStatus::done);
  EXPECT_EQ(status(rescued, "y"), ExecStatus::pending);
  ASSERT_TRUE(decide(rescued, "y", true));
  EXPECT_EQ(run(rescued).status, RunStatus::done);

  const std::string failed = start("unrescued");
  EXPECT_EQ(status(failed, "x"), ExecStatus::failed);
  EXPECT_EQ(run(failed).status, RunStatus::failed);
  EXPECT_EQ(journal_topics(failed).back(), "run.failed");
  EXPECT_EQ(notifier_->posts().back(), failed + "|Gates|Run failed");
}

TEST_F(FlowRunsTest, WaitAllJoinsFireOnceEveryBranchArrivedAndBlockOnAFailedOne) {
  NodeDef join = node("j");
  // A join with wait_all gets its execution once each edge into it has delivered, not at the first
  // arrival.
  join.wait_all = true;
  define("fan", {node("a"), node("b"), join}, {edge("a", "j", "approved"), edge("b", "j", "approved")});
  const std::string id = start("fan");
  // The comment has spaces around it and a second line so the test can show how it is shortened:
  // the join's text below carries just "first line".
  ASSERT_TRUE(approve(*shared_, id, "a", std::nullopt, true, "  first line\nmore  "));
  // The two executions are those of the entry nodes a and b. The join has none yet.
  EXPECT_EQ(run(id).executions.size(), 2u) << "one branch is not enough";
  ASSERT_TRUE(decide(id, "b", true));
  const flow::Run fired = run(id);
  const Execution& j = fired.executions.back();
  EXPECT_EQ(j.node, "j");
  EXPECT_EQ(j.status, ExecStatus::pending);
  ASSERT_TRUE(j.last_trigger);
  EXPECT_EQ(j.last_trigger->topic, "node.wait_all");
  // One line per branch, in the order of the edges. b was approved without a comment, so its line
  // ends after the colon and a space.
  EXPECT_EQ(j.last_trigger->data["text"],
            "All 2 upstream branches finished:\n- a (target: root, checkpoint: none): first line\n"
            "- b (target: root, checkpoint: none): ");
  EXPECT_EQ(j.join_inputs.by_edge.size(), 2u);

  define("broken", {node("a"), node("x", NodeKind::agent), join},
         {edge("a", "j", "approved"), edge("x", "j", "completed")});
  const std::string other = start("broken");
  const flow::Run blocked = run(other);
  const Execution* b = nullptr;
  // Keeps the last execution of j, or null if there is none. The pointer refers to the local copy
  // of the run, which stays alive to the end of the test.
  for (const auto& e : blocked.executions) b = e.node == "j" ? &e : b;
  ASSERT_NE(b, nullptr);
  // x fails as soon as it starts, while a still waits at its gate. The join is blocked at once,
  // since it can no longer be completed, and the run stays running.
  EXPECT_EQ(b->status, ExecStatus::blocked);
  EXPECT_EQ(b->blocked_reason, "Upstream branch \"x\" failed to arrive: node \"x\" ended with failed.");
  EXPECT_EQ(blocked.status, RunStatus::running);
}

TEST_F(FlowRunsTest, AnExecutionThatCannotStartFailsAndFailsTheRun) {
  define("gates", {node("g"), node("h")}, {edge("g", "h", "approved")});
  const std::string id = start("gates");
  {
    // As after a restart of an older run: one execution never got a trigger, one names a node
    // that left the definition.
    auto engine = shared_->flows.lock();
    flow::Run& r = engine->runs.at(id);
    // Each statement looks its execution up again instead of keeping a reference, because adding
    // another execution may move the earlier ones in memory.
    r.exec_or_new("root", "h").status = ExecStatus::queued;
    r.exec_or_new("root", "gone").status = ExecStatus::queued;
    // g is closed by hand so that no waiting gate keeps the run live. Both queued executions then
    // fail when dispatched, and the run can end as failed.
    r.exec_mut("root", "g")->status = ExecStatus::done;
    dispatch_queued(*shared_, *engine, id);
  }
  const flow::Run r = run(id);
  EXPECT_EQ(r.status, RunStatus::failed);
  const struct {
    std::string node;
    std::string text;
  } cases[] = {{"h", "Nothing to start: node h has no trigger event."},
               {"gone", "Node gone is no longer in this agentflow."}};
  for (const auto& c : cases) {
    // Searches by node name through the member pointer. That is enough here because the run has a
    // single chain, so no node appears twice.
    const auto e = std::ranges::find(r.executions, c.node, &Execution::node);
    ASSERT_NE(e, r.executions.end());
    EXPECT_EQ(e->status, ExecStatus::failed);
    EXPECT_EQ(e->last_text, c.text);
  }
  EXPECT_EQ(journal_topics(id).back(), "run.failed");
  EXPECT_EQ(notifier_->posts().back(), id + "|Gates|Run failed");
}

// Handing an event to the engine never waits on an operation holding the engine lock: it waits in
// the engine's queue, readers keep the state published before, and the next holder of the lock
// routes it before its own work.
TEST_F(FlowRunsTest, EventsWaitInTheQueueWhileTheEngineIsBusy) {
  NodeDef entry = node("g");
  // An event topic on an entry node is its subscription: a matching published event starts a run
  // there.
  entry.event = "task.ready";
  define("listen", {entry}, {});
  bus::BusEvent e;
  e.id = "e1";
  e.topic = "task.ready";
  e.source.kind = "task";
  e.subject.task_id = "t1";
  e.data = Json::object();
  {
    auto busy = shared_->flows.lock();
    on_published(*shared_, e);  // on the lock holder's own thread: it must not take the lock
    // Neither the holder's own table nor the published view shows a run yet, so the event is still
    // waiting and has not been routed behind the holder's back.
    EXPECT_TRUE(busy->runs.empty());
    EXPECT_TRUE(shared_->flows.view()->runs.empty());
  }
  // Taking the lock again is what routes the waiting event, so the run is already there when this
  // holder first looks. The view fetched below was published after that and shows it too.
  EXPECT_EQ(shared_->flows.lock()->runs.size(), 1u);
  const auto view = shared_->flows.view();
  ASSERT_EQ(view->runs.size(), 1u);
  EXPECT_EQ(view->summaries().at(0).runs.size(), 1u);
}

TEST_F(FlowRunsTest, PublishedEventsStartRunsAndHoldTheBusyTasksNext) {
  NodeDef entry = node("g");
  entry.event = "task.ready";
  define("listen", {entry}, {});
  const auto event = [](std::string id) {
    bus::BusEvent e;
    e.id = std::move(id);
    e.topic = "task.ready";
    e.source.kind = "task";
    e.subject.task_id = "t1";
    e.data = Json::object();
    return e;
  };
  // The three events name the same task. e1 starts a run, e2 is held because the task is busy, and
  // e3 then takes the place of e2.
  on_published(*shared_, event("e1"));
  on_published(*shared_, event("e2"));
  on_published(*shared_, event("e3"));
  std::string first;
  {
    auto engine = shared_->flows.lock();
    ASSERT_EQ(engine->runs.size(), 1u);
    first = engine->runs.begin()->first;
    // Held events are keyed by definition and task, one for each pair, so the newest wins.
    EXPECT_EQ(engine->held.at({"listen", "t1"}).id, "e3");
  }
  // One line for each held event, e2 and e3, even though e2 never starts a run.
  EXPECT_EQ(std::ranges::count(journal_kinds(first), "task_pending"), 2);
  // Approving the only gate ends the first run. The task is then free, and the held e3 starts the
  // second run within the same call.
  ASSERT_TRUE(decide(first, "g", true));
  auto engine = shared_->flows.lock();
  EXPECT_TRUE(engine->held.empty());
  ASSERT_EQ(engine->runs.size(), 2u);
  for (const auto& [id, r] : engine->runs) {
    if (id == first) continue;
    EXPECT_EQ(r.scopes[0].root_event->id, "e3");
    EXPECT_EQ(r.task_id, "t1");
  }
}

TEST_F(FlowRunsTest, PausedRunsStartNothingAndCanceledChainsEndTheirWork) {
  define("gates", {node("g"), node("h")}, {edge("g", "h", "approved")});
  const std::string id = start("gates");
  ASSERT_TRUE(pause_run(*shared_, id, true));
  ASSERT_TRUE(pause_run(*shared_, id, true));  // already paused: nothing journaled
  // A decision is still accepted while the run is paused, but the node it leads to stays queued
  // until the run is resumed.
  ASSERT_TRUE(decide(id, "g", true));
  EXPECT_EQ(status(id, "h"), ExecStatus::queued) << "a paused run starts nothing";
  ASSERT_TRUE(pause_run(*shared_, id, false));
  EXPECT_EQ(status(id, "h"), ExecStatus::pending);
  const auto kinds = journal_kinds(id);
  EXPECT_EQ(std::ranges::count(kinds, "run_paused"), 1);
  EXPECT_EQ(std::ranges::count(kinds, "run_resumed"), 1);

  {
    auto engine = shared_->flows.lock();
    flow::Run& r = engine->runs.at(id);
    // Builds root, c1 and c2 as a line of three chains. c2 has a gate still waiting, while c1 has
    // finished work that a cancel must not rewrite.
    r.scopes.push_back(Scope{.id = "c1", .parent = "root", .workdir = r.workdir});
    r.scopes.push_back(Scope{.id = "c2", .parent = "c1", .workdir = r.workdir});
    r.exec_or_new("c2", "g").status = ExecStatus::pending;
    r.exec_or_new("c1", "g").status = ExecStatus::done;
  }
  ASSERT_TRUE(cancel_scope(*shared_, id, "c1"));
  EXPECT_EQ(status(id, "g", "c2"), ExecStatus::canceled) << "chains below go too";
  EXPECT_EQ(status(id, "g", "c1"), ExecStatus::done);
  EXPECT_EQ(run(id).status, RunStatus::running) << "the root chain still waits";
  EXPECT_TRUE(run(id).touched);
  // Canceling the root chain leaves nothing live in the run, so the run itself ends as canceled.
  ASSERT_TRUE(cancel_scope(*shared_, id, "root"));
  EXPECT_EQ(run(id).status, RunStatus::canceled);
}

TEST_F(FlowRunsTest, AnAgentThatCannotComeBackClosesItsExecution) {
  define("gates", {node("g"), node("h")}, {edge("g", "h", "approved")});
  registry::AgentRec kept;
  kept.id = "a1";
  kept.worktree_id = "w1";
  // a1 is given a record and a9 is not. That difference alone decides which of the two texts the
  // closed execution gets; for a9 the reason "boom" is not used.
  shared_->registry.lock()->agents.push_back(kept);
  // The agent still has its record: it could not resume; "a9" has none: it is gone.
  for (const auto& [agent, text] : {std::pair{"a1", "Couldn't resume the node's agent: boom"},
                                    std::pair{"a9", "The node's agent is gone."}}) {
    const std::string id = start("gates");
    {
      auto engine = shared_->flows.lock();
      Execution& g = *engine->runs.at(id).exec_mut("root", "g");
      g.status = ExecStatus::running;
      g.agent_id = agent;
      // Another agent than the one asked about leaves the execution alone.
      close_unresumed(*shared_, *engine, ResumeAgent{id, "root", "g", "a2"}, "boom");
      EXPECT_EQ(g.status, ExecStatus::running);
      close_unresumed(*shared_, *engine, ResumeAgent{id, "root", "g", agent}, "boom");
    }
    const flow::Run r = run(id);
    EXPECT_EQ(r.executions[0].status, ExecStatus::failed);
    EXPECT_EQ(r.executions[0].last_text, text);
    EXPECT_EQ(r.status, RunStatus::failed);
  }
}

TEST_F(FlowRunsTest, AnOutcomeCountsForTheChainItsNodeRunsIn) {
  NodeDef g = node("g");
  g.outcomes = {"ship"};
  define("gates", {g}, {});
  const std::string id = start("gates");
  {
    auto engine = shared_->flows.lock();
    flow::Run& r = engine->runs.at(id);
    Scope chain;
    chain.id = "c1";
    chain.parent = "root";
    r.scopes.push_back(chain);
    // Node g now has an execution in both chains, with an agent on the one in c1. The event below
    // names just the run and the node, so its source agent is what points to c1.
    Execution& e = r.exec_or_new("c1", "g");
    e.status = ExecStatus::running;
    e.agent_id = "agent-c1";
  }
  bus::BusEvent e;
  e.id = "e1";
  e.topic = "ship";
  e.source = bus::EventSource::flow("agent-c1", "gates");
  e.subject.run_id = id;
  e.subject.node_id = "g";
  on_published(*shared_, e);
  const flow::Run r = run(id);
  const auto in = [&](std::string_view scope) {
    return std::ranges::find_if(r.executions,
                                [&](const Execution& x) { return x.scope == scope && x.node == "g"; });
  };
  ASSERT_NE(in("c1"), r.executions.end());
  EXPECT_EQ(in("c1")->last_outcome, "ship");
  EXPECT_TRUE(in("c1")->reported);
  EXPECT_EQ(in("c1")->outputs, (std::vector<std::string>{"e1"}));
  ASSERT_NE(in("root"), r.executions.end());
  // The root chain's own execution of g must stay untouched: a lookup by node name alone could
  // have given it the outcome.
  EXPECT_FALSE(in("root")->last_outcome);
  EXPECT_TRUE(in("root")->outputs.empty());
}

TEST_F(FlowRunsTest, EventsOfARunAreItsNodesOutputsAndAReplanRequestPausesIt) {
  NodeDef g = node("g");
  g.outcomes = {"ship"};
  define("gates", {g}, {});
  const std::string id = start("gates");
  const auto event = [&](std::string ev_id, std::string topic, std::optional<std::string> node_id, Json data,
                         std::string summary) {
    bus::BusEvent e;
    e.id = std::move(ev_id);
    e.topic = std::move(topic);
    e.subject.run_id = id;
    e.subject.node_id = std::move(node_id);
    e.summary = std::move(summary);
    e.data = std::move(data);
    return e;
  };
  // Both events become outputs of g, whatever their topic. Only the second, whose topic is among
  // the node's declared outcomes, also counts as its report.
  on_published(*shared_, event("e1", "note", "g", Json::object(), "a note"));
  on_published(*shared_, event("e2", "ship", "g", Json::object(), "shipped"));
  const flow::Run r = run(id);
  EXPECT_EQ(r.executions[0].outputs, (std::vector<std::string>{"e1", "e2"}));
  EXPECT_TRUE(r.executions[0].reported) << "a declared outcome is a report";
  EXPECT_EQ(r.executions[0].last_outcome, "ship");

  // The reason is looked for in order. A blank text falls back to the summary, kept with its
  // spaces. A text that is not a string hides the reason field, and with a blank summary a fixed
  // phrase is used. With no text, the reason field is taken and trimmed. An event without a node
  // shows as "unknown".
  const struct {
    std::optional<std::string> node;
    Json data;
    std::string summary, reason, replan_node;
  } cases[] = {
      {"g", {{"text", "  "}}, " keep the summary ", " keep the summary ", "g"},
      {"g", {{"text", 3}, {"reason", "ignored"}}, " ", "Replan requested", "g"},
      {std::nullopt, {{"reason", " split it "}}, "s", "split it", "unknown"},
  };
  for (const auto& c : cases) {
    // Each case needs a run that is not paused. In the first round it is running already, and the
    // call still succeeds.
    ASSERT_TRUE(pause_run(*shared_, id, false));
    // route finishes the work left for after the lock before it returns, on this thread, so the
    // notification can be read right away.
    route(event("e-replan", "replan_needed", c.node, c.data, c.summary));
    const flow::Run paused = run(id);
    EXPECT_TRUE(paused.paused);
    ASSERT_TRUE(paused.replan);
    EXPECT_EQ(paused.replan->reason, c.reason);
    EXPECT_EQ(paused.replan->node, c.replan_node);
    EXPECT_EQ(notifier_->posts().back(),
              fmt::format("{}|Gates|Paused · {} requested replan: {}", id, c.replan_node, c.reason));
  }
  ASSERT_TRUE(pause_run(*shared_, id, false));
  // Resuming also clears the request, so an old reason does not stay on a running run.
  EXPECT_FALSE(run(id).replan);
  EXPECT_EQ(std::ranges::count(journal_kinds(id), "replan_needed"), 3);
}

// A definition's full queue takes no more: the start is refused to its caller and noted once on
// standard error, and the queue keeps its oldest causes.
TEST_F(FlowRunsTest, AFullQueueRefusesTheNextStart) {
  auto def = define("gates", {node("g")}, {});
  def.max_concurrent_runs = 1;
  ASSERT_TRUE(shared_->flows.lock()->store.save(def));
  (void)start("gates");
  // The run started above holds the single slot, so these starts go to the queue and fill it to
  // the last place.
  for (std::size_t i = 0; i < Engine::kMaxQueued; ++i)
    ASSERT_TRUE(start_run(*shared_, "gates", StartCause{}));
  ::testing::internal::CaptureStderr();
  // The refused start is a cron one while the queued ones are manual, so the check on the last
  // queued cause can tell whether it pushed one out.
  const auto refused = start_run(*shared_, "gates", StartCause{.kind = StartCause::Kind::cron, .node = "g"});
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().fmt(), "Too many starts wait for agentflow gates already; this one was dropped.");
  // Standard error was captured around this one call, so a single newline means a single note.
  EXPECT_EQ(std::ranges::count(said, '\n'), 1) << said;
  EXPECT_NE(said.find("flow gates:"), std::string::npos) << said;
  auto engine = shared_->flows.lock();
  ASSERT_EQ(engine->queued.at("gates").size(), Engine::kMaxQueued);
  EXPECT_EQ(engine->queued.at("gates")[Engine::kMaxQueued - 1].kind, StartCause::Kind::manual);
}

TEST_F(FlowRunsTest, WaitingStartsBeginBelowTheLimitAndUnloadableOnesAreDropped) {
  auto def = define("gates", {node("g")}, {});
  def.max_concurrent_runs = 2;
  ASSERT_TRUE(shared_->flows.lock()->store.save(def));
  {
    auto engine = shared_->flows.lock();
    // The queue is written by hand while no run exists. With a limit of two, the first two causes
    // start and the third stays; "gone" has no stored definition, so its cause is dropped instead
    // of being tried again and again.
    engine->queued["gates"] = {StartCause{}, StartCause{}, StartCause{}};
    engine->queued["gone"] = {StartCause{}};
    start_waiting(*shared_, *engine);
    EXPECT_EQ(engine->active_count("gates"), 2u);
    EXPECT_EQ(engine->queued["gates"].size(), 1u) << "the third waits for a free slot";
    EXPECT_TRUE(engine->queued["gone"].empty());
    EXPECT_TRUE(engine->flush_pending());
  }
  // The file has to agree with the table: the one remaining cause is saved, so it is not lost at a
  // stop.
  const auto pending = Json::parse(*fs::read_file(shared_->paths.flows_dir() / "pending.json"));
  EXPECT_EQ(pending["starts"]["gates"].size(), 1u);
}

TEST_F(FlowRunsTest, AMultiRepositoryRunWorksInAHubOfItsOwnAndClearsItWhenDone) {
  const stdfs::path api = testing::gitfx::make_repo(dir_.path() / "src/api");
  const stdfs::path web = testing::gitfx::make_repo(dir_.path() / "src/web");
  const stdfs::path docs = dir_.path() / "src/docs";
  stdfs::create_directories(docs);
  {
    auto reg = shared_->registry.lock();
    reg->projects.push_back(testing::kind_project("p-api", api, protocol::ProjectKind::git, "w-api"));
    reg->projects.push_back(testing::kind_project("p-web", web, protocol::ProjectKind::git, "w-web"));
    reg->projects.push_back(testing::kind_project("p-docs", docs, protocol::ProjectKind::folder, "w-docs"));
  }
  auto def = define("multi", {node("g")}, {});
  // The list mixes two ways of naming a project: "web" is not an id, yet it is resolved to p-web,
  // as the project ids below show.
  def.workdir = Workdir::multi({"p-api", "web", "p-docs"});
  ASSERT_TRUE(shared_->flows.lock()->store.save(def));
  const std::string id = start("multi");
  ASSERT_FALSE(id.empty());
  const flow::Run r = run(id);
  // The hub lies inside the run's own folder. It holds a link per git project, named by the
  // project's alias, and the run works there instead of in one of the repositories.
  const stdfs::path hub = shared_->paths.flows_dir() / "runs" / id / "hub";
  EXPECT_EQ(r.workdir, hub.string());
  ASSERT_EQ(r.mounts.size(), 3u);
  EXPECT_EQ(r.branch, std::nullopt) << "several mounts name no one branch";
  EXPECT_EQ(r.project_ids, (std::vector<std::string>{"p-api", "p-web", "p-docs"}));
  const std::string short_id = id.substr(1);
  for (std::size_t i = 0; i < 2; ++i) {
    const RunMount& m = r.mounts[i];
    // Drops the leading r of the run id, so run r0000000a gives the folder run-0000000a-api, and
    // its branch is the same name behind a prefix.
    const std::string name = fmt::format("run-{}-{}", short_id, m.alias);
    EXPECT_EQ(m.alias, i == 0 ? "api" : "web");
    EXPECT_TRUE(m.is_git);
    EXPECT_EQ(stdfs::path(m.path).filename(), name);
    EXPECT_EQ(m.branch, "vesk/" + name);
    EXPECT_EQ(testing::gitfx::head_branch(m.path), "vesk/" + name);
    EXPECT_EQ(stdfs::read_symlink(hub / m.alias), stdfs::path(m.path));
  }
  // A plain folder project is mounted where it is, under its existing worktree w-docs, with no
  // branch and no copy.
  EXPECT_EQ(r.mounts[2], (RunMount{"docs", "p-docs", "w-docs", docs.string(), std::nullopt, false}));

  ASSERT_TRUE(decide(id, "g", true));
  EXPECT_EQ(run(id).status, RunStatus::done);
  wait_for_steps(sync::deadline_after(std::chrono::seconds(60)));  // the recycle runs git on a step
  for (std::size_t i = 0; i < 2; ++i) {
    // r was copied before the run ended, so it still has the paths and branches needed to check
    // that they are gone.
    EXPECT_FALSE(stdfs::exists(r.mounts[i].path)) << r.mounts[i].alias;
    const auto branches = testing::gitfx::local_branches(i == 0 ? api : web);
    EXPECT_EQ(std::ranges::count(branches, *r.mounts[i].branch), 0) << r.mounts[i].alias;
  }
  EXPECT_FALSE(stdfs::exists(hub));
  EXPECT_TRUE(stdfs::is_directory(docs)) << "a folder project is never removed";
  EXPECT_TRUE(shared_->registry.lock()->worktree("w-docs"));
}

// A stop between a run's end and the taking out of its worktrees leaves the end saved with the
// work still to do: the next start does it.
TEST_F(FlowRunsTest, ARunWhoseEndWasSavedBeforeItsWorktreesWentIsRecycledAtTheNextStart) {
  const stdfs::path api = testing::gitfx::make_repo(dir_.path() / "src/api");
  shared_->registry.lock()->projects.push_back(
      testing::kind_project("p-api", api, protocol::ProjectKind::git, "w-api"));
  auto def = define("multi", {node("g")}, {});
  def.workdir = Workdir::multi({"p-api"});
  ASSERT_TRUE(shared_->flows.lock()->store.save(def));
  const std::string id = start("multi");
  ASSERT_FALSE(id.empty());
  const RunMount mount = run(id).mounts.at(0);
  const stdfs::path state = shared_->paths.flows_dir() / "runs" / id / "state.json";
  {
    auto engine = shared_->flows.lock();
    flow::Run& ended = engine->runs.at(id);
    // Puts the run by hand into the state a stop would leave: its end is saved and recycling is
    // set, but its worktree and branch are still on disk.
    ended.status = RunStatus::done;
    settle_canceled_nodes(ended, 1);
    ended.recycling = true;
    EXPECT_TRUE(engine->save_run(id));
  }
  // Read from the file, because the state built below has nothing else to learn this from.
  ASSERT_TRUE(flow::Run::from_text(*fs::read_file(state))->recycling);
  ASSERT_TRUE(stdfs::exists(mount.path));

  // The registry is copied out before the old state is replaced. The new state on the same folder
  // stands for a fresh start; the router and notifier set up by the fixture are not carried over
  // to it.
  registry::Registry reg = *shared_->registry.lock();
  shared_ = testing::make_test_shared(dir_.path(), std::move(reg));
  recycle_unrecycled(*shared_, *shared_->flows.lock());
  wait_for_steps(sync::deadline_after(std::chrono::seconds(60)));  // the recycle runs git on a step
  EXPECT_FALSE(stdfs::exists(mount.path));
  EXPECT_EQ(std::ranges::count(testing::gitfx::local_branches(api), *mount.branch), 0);
  EXPECT_FALSE(stdfs::exists(shared_->paths.flows_dir() / "runs" / id / "hub"));
  // The flag is cleared in the saved file too, so a later start does not take the same work up
  // again.
  EXPECT_FALSE(flow::Run::from_text(*fs::read_file(state))->recycling);
  EXPECT_TRUE(shared_->flows.lock()->unrecycled().empty());
}

// A recycle that cannot learn from git whether the run's branch is left (the run's folder already
// went, as a recycle a kill cut short leaves it) does not count the worktree as gone: it is shown
// among its project's worktrees with its branch, never forgotten while the branch may stay.
TEST_F(FlowRunsTest, ARecycleGitGivesNoAnswerKeepsTheRunsWorktreeShown) {
  const stdfs::path api = testing::gitfx::make_repo(dir_.path() / "src/api");
  shared_->registry.lock()->projects.push_back(
      testing::kind_project("p-api", api, protocol::ProjectKind::git, "w-api"));
  auto def = define("own", {node("g")}, {});
  def.workdir = Workdir::worktree("p-api");
  ASSERT_TRUE(shared_->flows.lock()->store.save(def));
  // Runs once for each way in which git can fail to answer, with a new run every time.
  for (const auto& no : testing::gitfx::no_answers()) {
    SCOPED_TRACE(no.how);
    const std::string id = start("own");
    ASSERT_FALSE(id.empty());
    const flow::Run r = run(id);
    ASSERT_TRUE(r.worktree_id && r.branch);
    // The folder is removed while the run still waits, so when the run ends the recycle finds no
    // folder and has to ask git about the branch.
    stdfs::remove_all(r.workdir);
    {
      // The fake git is in place for this block alone. The wait for the steps must stay inside, or
      // the recycle could reach the real git and get an answer; the branch check below needs the
      // real one again.
      testing::gitfx::FakeGit fake(dir_, "git-script");
      fake.script(testing::gitfx::failing("show-ref", no.ending));
      ASSERT_TRUE(decide(id, "g", true));
      wait_for_steps(sync::deadline_after(std::chrono::seconds(60)));  // the recycle runs git on a step
    }
    EXPECT_EQ(run(id).status, RunStatus::done);
    EXPECT_EQ(std::ranges::count(testing::gitfx::local_branches(api), *r.branch), 1);
    auto reg = shared_->registry.lock();
    // The branch still exists, so the worktree's record has to stay and be visible; without it
    // nothing would show the user what is left.
    const auto tree = reg->worktree(*r.worktree_id);
    ASSERT_TRUE(tree) << "forgotten while its branch stays";
    EXPECT_FALSE((*tree)->hidden);
  }
}

TEST_F(FlowRunsTest, ARunThatFollowsItsTaskWorksInTheTasksWorktreeAndLeavesIt) {
  const stdfs::path api = testing::gitfx::make_repo(dir_.path() / "src/api");
  {
    auto reg = shared_->registry.lock();
    reg->projects.push_back(testing::kind_project("p-api", api, protocol::ProjectKind::git, "w-api"));
    registry::TaskRec task;
    task.id = "t1";
    task.project_id = "p-api";
    task.worktree_id = "w-api";
    task.branch = "main";
    reg->tasks.push_back(task);
  }
  auto def = define("follow", {node("g")}, {});
  // An empty project list means the run follows the task that triggers it, so a start that names
  // no task is refused.
  def.workdir = Workdir::multi({});
  ASSERT_TRUE(shared_->flows.lock()->store.save(def));
  auto refused = start_run(*shared_, "follow", StartCause{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().fmt(),
            "This agentflow follows a triggering task; pick a task or configure repositories on it.");

  bus::BusEvent picked;
  picked.id = "e1";
  picked.topic = "task.ready";
  picked.subject.task_id = "t1";
  auto started = start_run(*shared_, "follow",
                           StartCause{.kind = StartCause::Kind::event, .node = "g", .event = picked});
  ASSERT_TRUE(started) << started.error().fmt();
  const std::string id = (*started)["run_id"];
  const flow::Run r = run(id);
  EXPECT_EQ(r.workdir, api.string());
  EXPECT_EQ(r.worktree_id, "w-api");
  EXPECT_EQ(r.task_id, "t1");
  EXPECT_EQ(r.branch, "main");
  // The worktree belongs to the task, so the run is marked as borrowing it and counts as touched
  // from its beginning.
  EXPECT_TRUE(r.touched && r.borrowed);
  ASSERT_EQ(r.mounts.size(), 1u);
  // The one mount is the task's own worktree on its own branch. No hub or new branch is made, and
  // the run's folder is the repository itself.
  EXPECT_EQ(r.mounts[0], (RunMount{"api", "p-api", "w-api", api.string(), "main", true}));

  ASSERT_TRUE(decide(id, "g", true));
  EXPECT_EQ(run(id).status, RunStatus::done);
  EXPECT_TRUE(stdfs::is_directory(api));
  EXPECT_TRUE(shared_->registry.lock()->worktree("w-api"))
      << "the task's worktree is borrowed, never recycled";
}

TEST(FlowEdges, ConditionsMatchTheirTopics) {
  const struct {
    std::string on, topic;
    bool matches;
  } cases[] = {
      {"completed", "node.completed", true},
      {"failed", "node.completed", false},
      {"approved", "gate.approved", true},
      {"rejected", "gate.approved", false},
      {"exhausted", "node.exhausted", true},
      {"outcome:ship", "ship", true},
      {"event:ship", "ship", true},
      {"outcome:ship", "shipped", false},
      {"outcome:run.done", "run.done", false},
      {"event:node.stuck", "node.stuck", false},
      {"outcome:node.completed", "node.completed", false},
      {"ship", "ship", false},
  };
  for (const auto& c : cases) EXPECT_EQ(on_matches(c.on, c.topic), c.matches) << c.on << " / " << c.topic;
}

TEST(FlowEntries, SubscriptionsMatchTopicProviderStageAndChanges) {
  const auto event = [](std::string topic, std::optional<std::string> provider, Json data) {
    bus::BusEvent e;
    e.topic = std::move(topic);
    e.source.provider = std::move(provider);
    e.data = std::move(data);
    return e;
  };
  NodeDef legacy = node("n");
  // An older form that carries the provider in the topic. It matches today's pr.merged when the
  // event's provider is github; another provider, or none, is not enough.
  legacy.event = "github.pr.merged";
  NodeDef staged = node("n");
  staged.event = "task.updated";
  // Having the stage is not enough: the event must also list "stage" among its changes, so editing
  // the title of a task already in review does not match.
  staged.stage = registry::Stage::parse("in_review");
  NodeDef changes = node("n");
  changes.event = "task.updated";
  // One listed field among the event's changes is enough; the others may be missing.
  changes.changes = {"title", "body"};
  const NodeDef none = node("n");
  const Json review{{"changes", Json::array({"stage"})}, {"stage", "in_review"}};
  const struct {
    std::string what;
    // Refers to the nodes above instead of copying them, so they must be named locals that outlive
    // the table.
    const NodeDef& node;
    bus::BusEvent event;
    bool matches;
  } cases[] = {
      {"retired topic from github", legacy, event("pr.merged", "github", Json::object()), true},
      {"retired topic elsewhere", legacy, event("pr.merged", "gitlab", Json::object()), false},
      {"retired topic without provider", legacy, event("pr.merged", std::nullopt, Json::object()), false},
      {"stage reached", staged, event("task.updated", std::nullopt, review), true},
      {"stage not among changes", staged,
       event("task.updated", std::nullopt, Json{{"changes", Json::array({"title"})}, {"stage", "in_review"}}),
       false},
      {"one of the changes", changes,
       event("task.updated", std::nullopt, Json{{"changes", Json::array({"body"})}}), true},
      {"none of the changes", changes, event("task.updated", std::nullopt, review), false},
      {"no subscription", none, event("task.updated", std::nullopt, review), false},
  };
  for (const auto& c : cases) EXPECT_EQ(entry_matches(c.node, c.event), c.matches) << c.what;
}

// A drawn id that a run of the table or a run folder on disk already has is drawn again.
TEST_F(FlowRunsTest, ANewRunIdIsNeverOneInUse) {
  auto engine = shared_->flows.lock();
  flow::Run held;
  held.id = "r11111111";
  engine->runs.emplace(held.id, held);
  // This id is taken by a folder alone, with no run in the table, as a run that was not loaded
  // would leave it.
  stdfs::create_directories(*engine->run_dir("r22222222"));
  std::vector<std::string> draws{"11111111-0000-4000-8000-000000000000",
                                 "22222222-0000-4000-8000-000000000000",
                                 "33333333-0000-4000-8000-000000000000"};
  std::size_t drawn = 0;
  // An id is r and the first eight characters of a draw. The first draw meets the run in the table
  // and the second the folder, so the third is used. A fourth draw would throw from at().
  EXPECT_EQ(new_run_id(*engine, [&] { return draws.at(drawn++); }), "r33333333");
  EXPECT_EQ(drawn, 3u);
}

}  // namespace
}  // namespace talvo::flow
