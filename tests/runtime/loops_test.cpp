// The background loops: the tick's steps and their order, the cron fired-set, idle sleep, the
// project watcher, and the loops' end at the runtime's stop.
#include "runtime/loops.h"

#include <gtest/gtest.h>

#include <atomic>

#include <cstdlib>
#include <mutex>
#include <variant>

#include "agents/acp/acp_term.h"
#include "agents/backends/backend.h"
#include "agents/holder/holder.h"
#include "base/system/fs.h"
#include "runtime/live_agents.h"
#include "runtime/reactor.h"
#include "support/base/temp_dir.h"
#include "support/fake_program.h"
#include "support/test_runtime.h"

namespace talvo::runtime {
namespace {

using testing::eventually;

constexpr std::uint64_t kMinute = 60'000;

// Records the stand-in calls in order, from any thread.
struct Recorder {
  // Guards `calls`, since callbacks run on loop threads while the test thread reads the log.
  std::mutex mu;
  std::vector<std::string> calls;

  void add(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }
  // Hands over the log and leaves it empty, so a second call returns what was added since the
  // first. Use `count` to look without clearing.
  std::vector<std::string> taken() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }
  // Counts exact matches of the whole text, so "dispatch r1" is not found by asking for
  // "dispatch". The log stays as it is, which lets a wait poll it repeatedly.
  std::size_t count(std::string_view call) {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
  }
};

// The callbacks hold a reference to `rec`, so it must outlive the returned work and any loop that
// runs it. One cron node that matches every minute is offered, which makes a start due on the
// first tick, and the list of base fetches is empty, so a tick with this work starts no fetch.
LoopWork recording(Recorder& rec) {
  LoopWork work;
  work.cron_nodes = [&rec](state::RuntimeState&, const std::vector<flow::FlowDef>&) {
    rec.add("cron nodes");
    return std::vector<CronNode>{{"f1", "n1", [](std::uint64_t) { return true; }}};
  };
  work.start_cron_run = [&rec](state::RuntimeState&, std::string_view flow, std::string_view node) {
    rec.add(fmt::format("start {}/{}", flow, node));
  };
  work.start_waiting = [&rec](state::RuntimeState&, flow::Engine&) { rec.add("queued starts"); };
  work.council_sweep = [&rec](state::RuntimeState&) { rec.add("council sweep"); };
  work.flow_resync = [&rec](state::RuntimeState&) { rec.add("resync"); };
  work.github_tick = [&rec](state::RuntimeState&, std::uint64_t) { rec.add("github"); };
  work.base_fetches = [&rec](state::RuntimeState&) {
    rec.add("base fetches");
    return std::vector<BaseFetch>{};
  };
  work.sweep_auto_archive = [&rec](state::RuntimeState&, std::uint64_t age) {
    rec.add(fmt::format("archive {}", age));
  };
  return work;
}

// The two readings are independent: seconds choose the cron minute, milliseconds the age of
// agents. Time stands still between ticks unless the caller passes a new clock.
LoopTimes fixed_clock(std::uint64_t secs, std::uint64_t ms) {
  LoopTimes t;
  t.now_secs = [secs] { return secs; };
  t.now_ms = [ms] { return ms; };
  return t;
}

// Holds a runtime on a temporary folder with no loops started; a test that wants them calls
// `start_background` itself.
class LoopsTest : public ::testing::Test {
 protected:
  LoopsTest() : rt_(testing::make_test_runtime(dir_.path())), shared_(rt_->shared_ptr()) {}

  // The thread counts cover the whole process, so a loop left by one test would spoil the counts
  // of the next. A test that starts a second runtime must stop it itself, because this stops `rt_`
  // alone and then waits for the count of all of them.
  ~LoopsTest() override {
    rt_->stop();
    EXPECT_TRUE(eventually([] { return loop_threads() == 0 && reactor_threads() == 0; }));
  }

  // Empties the subscription while counting, so events of other methods are dropped and a later
  // call counts from here on. The result is what has been published up to now; nothing is waited
  // for.
  std::size_t count_events(sync::Subscriber<protocol::Frame>& events, std::string_view method) {
    std::size_t n = 0;
    while (auto got = events.try_recv()) {
      if (const auto* frame = std::get_if<std::shared_ptr<const protocol::Frame>>(&*got)) {
        if (const auto* e = (*frame)->as_event(); e != nullptr && e->method == method) ++n;
      }
    }
    return n;
  }

  // Declared before the runtime so that the folder exists when the runtime is made on it, and is
  // removed after the runtime has been released by the fixture.
  testing::TempDir dir_;
  std::shared_ptr<Runtime> rt_;
  std::shared_ptr<state::RuntimeState> shared_;
};

TEST_F(LoopsTest, TickRunsItsStepsInOrder) {
  Recorder rec;
  const LoopWork work = recording(rec);
  CronMemory cron;
  // 600 s is the start of minute 10. With an empty cron memory the tick looks at that minute
  // alone, so the node that matches everything starts once. The archive age at the end is the
  // default of 7 days: 7 * 86,400,000 = 604,800,000 ms.
  tick_once(*shared_, work, fixed_clock(600, 600'000), cron);
  EXPECT_EQ(rec.taken(),
            (std::vector<std::string>{"cron nodes", "start f1/n1", "queued starts", "council sweep", "resync",
                                      "github", "base fetches", "archive 604800000"}));
}

TEST_F(LoopsTest, AutoArchiveAgeFollowsTheSetting) {
  struct Case {
    std::optional<std::uint64_t> days;
    std::vector<std::string> expected;
  };
  // The setting is in days and the sweep takes milliseconds: 2 days give 2 * 86,400,000 =
  // 172,800,000. Zero turns the sweep off, which differs from unset, where the 7 days apply. The
  // largest number of days must stay at the largest value; a product that wrapped round would give
  // a short age and archive far too much.
  const std::vector<Case> cases = {
      {std::nullopt, {"archive 604800000"}},
      {0, {}},
      {2, {"archive 172800000"}},
      {std::numeric_limits<std::uint64_t>::max(),
       {fmt::format("archive {}", std::numeric_limits<std::uint64_t>::max())}},
  };
  for (const auto& c : cases) {
    shared_->settings.lock()->auto_archive_days = c.days;
    Recorder rec;
    LoopWork work;
    // Takes over just the sweep callback, so the log holds nothing from the other steps and can be
    // compared whole.
    work.sweep_auto_archive = recording(rec).sweep_auto_archive;
    CronMemory cron;
    tick_once(*shared_, work, fixed_clock(600, 600'000), cron);
    EXPECT_EQ(rec.taken(), c.expected) << (c.days ? std::to_string(*c.days) : "unset");
  }
}

TEST_F(LoopsTest, CronNodeStartsOncePerMinute) {
  struct Case {
    const char* name;
    // Matches the minute holding these seconds.
    std::function<bool(std::uint64_t)> matches;
    std::vector<std::uint64_t> ticks;  // Unix seconds of each tick
    std::size_t starts;
  };
  const auto every = [](std::uint64_t) { return true; };
  const auto only_minute_1 = [](std::uint64_t secs) { return secs / 60 == 1; };
  // A tick covers the minutes after the last one it saw, up to its own. Ticks at 10 s and 250 s
  // are minutes 0 and 4, so the second starts 1, 2, 3 and 4, five in all with minute 0; 260 s is
  // minute 4 again and adds none. In the last case 7200 s is minute 120 and the look back is
  // capped at 60 minutes: 60 to 120 are 61 starts, plus the one at minute 0 makes 62.
  const std::vector<Case> cases = {
      {"three ticks a minute", every, {600, 620, 640, 660, 680, 700, 720}, 3},
      {"a late tick fires the minute it passed", only_minute_1, {50, 130, 135, 150}, 1},
      {"a late tick fires every minute it passed once", every, {10, 250, 260}, 5},
      {"the first tick looks at its own minute only", every, {3000}, 1},
      {"a clock that goes back does not repeat a minute", every, {70, 100, 65, 119}, 1},
      {"a tick an hour late looks back one hour", every, {0, 7200}, 62},
  };
  for (const auto& c : cases) {
    std::size_t starts = 0;
    LoopWork work;
    work.cron_nodes = [&](state::RuntimeState&, const std::vector<flow::FlowDef>&) {
      return std::vector<CronNode>{{"f1", "n1", c.matches}};
    };
    work.start_cron_run = [&](state::RuntimeState&, std::string_view, std::string_view) { ++starts; };
    // Fresh for each case but kept across its ticks: this memory is what stops a minute from
    // starting twice.
    CronMemory cron;
    for (const std::uint64_t secs : c.ticks) tick_once(*shared_, work, fixed_clock(secs, secs * 1000), cron);
    EXPECT_EQ(starts, c.starts) << c.name;
    // The third part of a key is its minute. After the last tick at 720 s, minute 12, keys of
    // minutes 11 and 12 may remain and older ones must be gone, or the set would grow for as long
    // as the runtime runs.
    for (const auto& key : cron.fired) {
      EXPECT_GE(std::get<2>(key) + 1, c.ticks.back() / 60) << c.name << ": old keys are dropped";
    }
  }
}

// Uses an empty `LoopWork`, so the tick falls back to its real steps and reads the cron text from
// the stored definition.
TEST_F(LoopsTest, StoredCronNodesStartRunsOfTheirDefinition) {
  const auto folder = dir_.path() / "fixed";
  std::filesystem::create_directories(folder);
  flow::FlowDef def;
  def.id = "nightly";
  def.workdir = flow::Workdir::fixed(folder.string());
  def.enabled = true;
  // Above the four runs expected below, so the limit on concurrent runs cannot hide a missing or
  // surplus start.
  def.max_concurrent_runs = 10;
  flow::NodeDef gate;
  gate.id = "g";
  gate.kind = flow::NodeKind::approval;
  gate.cron = "* * * * *";
  def.nodes = {gate};
  ASSERT_TRUE(shared_->flows.lock()->store.save(def));
  CronMemory cron;
  // Three ticks a minute, then a gap of 150 s: each minute passed starts once.
  for (const std::uint64_t secs : {600, 620, 640, 660, 810})
    tick_once(*shared_, LoopWork{}, fixed_clock(secs, secs * 1000), cron);
  // 600, 620 and 640 s share minute 10, 660 s is minute 11, and 810 s is minute 13, which also
  // picks up the skipped minute 12. That makes four runs.
  auto engine = shared_->flows.lock();
  EXPECT_EQ(engine->runs.size(), 4u);
  for (const auto& [id, run] : engine->runs) EXPECT_EQ(run.trigger, flow::RunTrigger::schedule) << id;
}

TEST_F(LoopsTest, BaseFetchesAreSpacedPerFolder) {
  Recorder rec;
  LoopWork work;
  const auto a = dir_.path() / "a";
  const auto b = dir_.path() / "b";
  work.base_fetches = [&](state::RuntimeState&) {
    // Folder `a` is listed twice so that a single tick already asks for the same folder again.
    return std::vector<BaseFetch>{{a, "main"}, {b, std::nullopt}, {a, "main"}};
  };
  // While `hold` is set, a fetch stays running until `release` is.
  std::atomic<bool> hold{false};
  std::atomic<bool> release{false};
  work.fetch_base = [&](const BaseFetch& f) {
    rec.add(f.folder.filename().string());
    // The limit of 30 s lets the fetch thread end even if the test gives up before setting
    // `release`.
    if (hold) (void)eventually([&] { return release.load(); }, std::chrono::seconds(30));
    return false;
  };
  LoopTimes times = fixed_clock(600, 600'000);
  CronMemory cron;
  // Both ticks see the same time, so the second falls inside the spacing and must add no fetch.
  tick_once(*shared_, work, times, cron);
  tick_once(*shared_, work, times, cron);
  ASSERT_TRUE(eventually([&] { return rec.count("a") + rec.count("b") >= 2; }));
  // Fetches run on threads of their own. Waiting until none is left, and not just until two were
  // logged, gives a surplus fetch the time to show up in the counts below.
  EXPECT_TRUE(eventually([] { return loop_threads() == 0; }));
  EXPECT_EQ(rec.count("a"), 1u);
  EXPECT_EQ(rec.count("b"), 1u);

  // Past the spacing every folder is fetched again, but never while its last fetch still runs: the
  // second mention of a folder in one tick finds its fetch going.
  times.fetch_spacing = std::chrono::milliseconds(0);
  // Set before the tick, because a fetch that returned at once could be over before the second
  // mention of `a` is reached, and a third fetch would then be allowed with a spacing of zero.
  hold = true;
  tick_once(*shared_, work, times, cron);
  EXPECT_TRUE(eventually([&] { return rec.count("a") == 2 && rec.count("b") == 2; }));
  release = true;
  // Also keeps the fetch threads from using `hold`, `release` and `rec` after the test body has
  // ended.
  EXPECT_TRUE(eventually([] { return loop_threads() == 0; }));
  EXPECT_EQ(rec.count("a"), 2u);
}

// ---------------------------------------------------------------------------------------------
// Idle sleep

class FakeLink final : public agent::HolderLink {
 public:
  void kill() const override { killed = true; }
  bool alive() const override { return !killed; }
  // Mutable because the link's interface declares `kill` as const.
  mutable bool killed = false;
};

class IdleSleepTest : public LoopsTest {
 protected:
  // An idle agent whose holder is attached (a message channel and a handle) and whose session
  // can be loaded again; last active at `last_ms`.
  std::string attached_agent(std::uint64_t last_ms) {
    // Meets every condition for sleep once enough time has passed, so a test can break a single
    // one and know that this one decided. Activity and attachment get the same time, as the later
    // of the two counts.
    registry::AgentRec rec;
    rec.id = registry::new_id();
    rec.worktree_id = "w1";
    rec.backend = "fake";
    rec.last_activity = last_ms;
    rec.can_reload = true;
    rec.grok_pid = 4242;
    shared_->registry.lock()->agents.push_back(rec);
    // The registry lock was released at the end of the statement above, so the two locks are not
    // held together here and their order does not matter.
    auto sup = shared_->supervisor.lock();
    auto& slot = sup->slot(rec.id);
    slot.sender = channel_.sender;
    slot.handle = link_;
    slot.attached_at = last_ms;
    return rec.id;
  }

  bool has_holder(const std::string& id) { return shared_->supervisor.lock()->has_holder(id); }

  // The channel and the link are shared by all agents of a test. Once one agent's link is killed
  // it reads as dead for the others too, so tell agents apart by `has_holder` and not by the link.
  sync::Channel<std::string> channel_ = sync::Channel<std::string>::unbounded();
  std::shared_ptr<FakeLink> link_ = std::make_shared<FakeLink>();
};

TEST_F(IdleSleepTest, EveryConditionKeepsAnAgentAwake) {
  const std::uint64_t last = 1'000'000;
  // Exactly the default limit of 1440 minutes after the last activity, the first moment at which
  // an unchanged agent goes to sleep. Each case below therefore stays awake through its one change
  // alone.
  const std::uint64_t late = last + 1440 * kMinute;
  struct Case {
    const char* name;
    std::function<void(registry::AgentRec&, agent::Supervisor&, const std::string&)> change;
  };
  // The last two cases show that activity and attachment are checked separately: moving either one
  // close to `late` is enough, even by a single millisecond short of it, while the other stays a
  // full day old.
  const std::vector<Case> cases = {
      {"agentflow member", [](auto& r, auto&, auto&) { r.flow = protocol::FlowTag{}; }},
      {"agentflow editor", [](auto& r, auto&, auto&) { r.flow_editor = "f1"; }},
      {"council member", [](auto& r, auto&, auto&) { r.council = council::CouncilTag{}; }},
      {"council editor", [](auto& r, auto&, auto&) { r.council_editor = "c1"; }},
      {"running", [](auto& r, auto&, auto&) { r.status = protocol::AgentStatus::running; }},
      {"needs attention", [](auto& r, auto&, auto&) { r.status = protocol::AgentStatus::needs; }},
      {"session cannot be loaded again", [](auto& r, auto&, auto&) { r.can_reload = false; }},
      {"no holder", [](auto&, auto& sup, auto& id) { sup.slot(id).sender.reset(); }},
      {"starting", [](auto&, auto& sup, auto& id) { sup.slot(id).starting = true; }},
      {"queued prompt",
       [](auto&, auto& sup, auto& id) { sup.queue_of(id).waiting.push_back({.text = "next", .id = 1}); }},
      {"recently active", [late](auto& r, auto&, auto&) { r.last_activity = late - kMinute; }},
      {"recently attached", [late](auto&, auto& sup, auto& id) { sup.slot(id).attached_at = late - 1; }},
  };
  for (const auto& c : cases) {
    const std::string id = attached_agent(last);
    {
      // The block ends before the idle check, which works on the same registry and supervisor and
      // needs these locks free.
      auto [reg, sup] = sync::lock_in_order(shared_->registry, shared_->supervisor);
      c.change(**reg->agent_mut(id), *sup, id);
    }
    EXPECT_EQ(sleep_idle_agents(*shared_, late), std::vector<std::string>{}) << c.name;
    // The check goes over all agents, so one left from this case would turn up in the result of
    // the next.
    shared_->registry.lock()->agents.clear();
    shared_->supervisor.lock()->slots.clear();
  }

  // Work outside a turn: a background task, or a terminal the agent started.
  const std::string busy = attached_agent(last);
  holder::HoldState state;
  state.tasks = {"bg-1"};
  holder::recompute_offturn(state, busy, holder::BusyMode::keep);
  EXPECT_EQ(sleep_idle_agents(*shared_, late), std::vector<std::string>{}) << "off-turn task";
  // The off-turn mark is kept by agent id outside this runtime's state, so it has to be taken away
  // explicitly; otherwise it would also keep the agent awake in the terminal check and hide its
  // result.
  holder::forget_offturn(busy);

  // The command runs for 30 s, well past the check, so the terminal is still live when it is
  // looked at.
  const Json params{{"command", "sleep"}, {"args", Json::array({"30"})}};
  auto term = acp_term::terms().create(busy, {}, params, dir_.path());
  ASSERT_TRUE(term.has_value()) << term.error();
  EXPECT_EQ(sleep_idle_agents(*shared_, late), std::vector<std::string>{}) << "live terminal";
  acp_term::terms().kill_owner(busy);

  EXPECT_EQ(sleep_idle_agents(*shared_, late), std::vector<std::string>{busy})
      << "nothing keeps it awake now";
}

TEST_F(IdleSleepTest, LimitFollowsTheSetting) {
  const std::uint64_t last = 1'000'000;
  struct Case {
    std::optional<std::uint64_t> mins;
    std::uint64_t awake_at;  // still awake this long after the last activity
    std::optional<std::uint64_t> asleep_at;
  };
  // The limit is inclusive: with 5 minutes the agent is awake at 299,999 ms and asleep at 300,000.
  // Zero turns sleep off, and its time is chosen so that `last + awake_at` is exactly the largest
  // value and does not wrap round.
  const std::vector<Case> cases = {
      {std::nullopt, 1440 * kMinute - 1, 1440 * kMinute},
      {5, 5 * kMinute - 1, 5 * kMinute},
      {0, std::numeric_limits<std::uint64_t>::max() - last, std::nullopt},
  };
  for (const auto& c : cases) {
    shared_->settings.lock()->sleep_after_mins = c.mins;
    const std::string id = attached_agent(last);
    const auto label = c.mins ? std::to_string(*c.mins) : std::string("unset");
    // Must come before the check at the limit, since that one puts the same agent to sleep.
    EXPECT_TRUE(sleep_idle_agents(*shared_, last + c.awake_at).empty()) << label;
    if (c.asleep_at) {
      EXPECT_EQ(sleep_idle_agents(*shared_, last + *c.asleep_at), std::vector<std::string>{id}) << label;
    }
    shared_->registry.lock()->agents.clear();
    shared_->supervisor.lock()->slots.clear();
  }
}

TEST_F(IdleSleepTest, TickClearsSettledKeepAliveCountsAndSleepsIdleAgents) {
  const std::uint64_t now = registry::now_ms();
  const std::string settled = attached_agent(now - 70'000);
  const std::string fresh = attached_agent(now);
  {
    auto sup = shared_->supervisor.lock();
    sup->slot(settled).keepalive = 2;
    sup->slot(fresh).keepalive = 2;
  }
  shared_->settings.lock()->sleep_after_mins = 1;
  CronMemory cron;
  // The tick's clock is 30 s ahead of `now`. The settled agent is then 100 s old and past the
  // one-minute limit, the fresh one 30 s and short of it.
  tick_once(*shared_, LoopWork{}, fixed_clock(now / 1000, now + 30'000), cron);
  EXPECT_FALSE(has_holder(settled)) << "idle for more than a minute at the tick's clock";
  EXPECT_TRUE(has_holder(fresh));
  // Taken after the `has_holder` calls, which lock the supervisor themselves.
  auto sup = shared_->supervisor.lock();
  EXPECT_EQ(sup->slot(fresh).keepalive, 2u) << "attached too recently";
  EXPECT_EQ(sup->slot(settled).keepalive, 0u) << "attached for more than a minute";
}

class IdleSleepLiveTest : public testing::LiveAgents {};

TEST_F(IdleSleepLiveTest, IdleAgentOnARealHolderGoesToSleep) {
  const std::string id = boot_agent();
  ASSERT_FALSE(id.empty());
  // The end of the boot does not by itself promise these two fields in the record, and sleep
  // depends on `can_reload`, so the test waits for both.
  ASSERT_TRUE(eventually([&] { return record(id).can_reload && record(id).grok_pid; }, kWait));
  // Subscribed after the boot, so that the events read at the end are not those of the start.
  auto events = shared_->events.subscribe();
  std::uint64_t last = record(id).last_activity;
  {
    auto sup = shared_->supervisor.lock();
    ASSERT_TRUE(sup->has_holder(id));
    // The idle time runs from the later of activity and attachment. Without the maximum, the check
    // one millisecond short of a day could be aimed at the wrong moment.
    last = std::max(last, sup->find(id)->attached_at.value_or(0));
  }

  EXPECT_TRUE(sleep_idle_agents(*shared_, last + 1440 * kMinute - 1).empty()) << "a day has not passed";
  EXPECT_EQ(sleep_idle_agents(*shared_, last + 1440 * kMinute), std::vector<std::string>{id});

  // Sleep takes away the process but not the agent: the holder and its pid go from memory and from
  // the agent's file, while the saved registry still has the id.
  EXPECT_FALSE(shared_->supervisor.lock()->has_holder(id));
  EXPECT_FALSE(record(id).grok_pid);
  const auto handle = fs::read_file(shared_->paths.root / "agents" / (id + ".json"));
  ASSERT_TRUE(handle.has_value());
  // A missing key and a null value both count as no pid.
  EXPECT_FALSE(Json::parse(*handle).contains("grok_pid") && !Json::parse(*handle)["grok_pid"].is_null());
  const auto saved = fs::read_file(shared_->paths.registry());
  ASSERT_TRUE(saved.has_value());
  EXPECT_NE(saved->find(id), std::string::npos);
  bool announced = false;
  while (auto got = events.try_recv()) {
    if (const auto* frame = std::get_if<std::shared_ptr<const protocol::Frame>>(&*got)) {
      if (const auto* e = (*frame)->as_event(); e != nullptr && e->method == "registry.changed")
        announced = true;
    }
  }
  EXPECT_TRUE(announced);
}

class ResumePassTest : public testing::LiveAgents {
 protected:
  // Runs before the base destructor, so the loops have ended before the agents are killed and no
  // resume pass can start one again meanwhile. `rt_` is null if the runtime could not be made.
  ~ResumePassTest() override {
    if (rt_) rt_->stop();
    EXPECT_TRUE(eventually([] { return loop_threads() == 0 && reactor_threads() == 0; }));
  }
};

TEST_F(ResumePassTest, SleepingAgentflowAgentsAreResumedAndRunningOnesLeftAlone) {
  const std::string running = boot_agent("running");
  const std::string sleeping = add_sleeping("sleeping");
  ASSERT_FALSE(running.empty());
  // A new boot would give the agent another sequence number, so an unchanged one at the end shows
  // that it was left running.
  const std::uint64_t running_seq = shared_->supervisor.lock()->boot_seq_of(running);
  Recorder rec;
  BackgroundOptions options;
  options.work.flow_resume_set = [&](state::RuntimeState&, flow::Engine&) {
    // Three situations in one run: an agent with a holder, one with a record only, and an id
    // without any record, whose resume must fail.
    return FlowResumeSet{
        {{"r1", "root", "a", running}, {"r1", "c1", "b", sleeping}, {"r1", "root", "c", "gone"}}, {"r1"}};
  };
  options.work.dispatch_queued = [&rec](state::RuntimeState&, flow::Engine&, std::string_view run) {
    rec.add(fmt::format("dispatch {}", run));
  };
  // Every execution cut short closes before any agent comes back; an agent that cannot come back
  // closes its execution; the others are not closed.
  options.work.close_interrupted = [&rec](state::RuntimeState&, flow::Engine&,
                                          const flow::ResumeAgent& agent) {
    rec.add(fmt::format("interrupted {}/{}/{}", agent.run_id, agent.scope, agent.node));
  };
  options.work.close_unresumed = [&rec](state::RuntimeState&, flow::Engine&, const flow::ResumeAgent& agent,
                                        std::string_view error) {
    // Logs whether there was an error and not its text, so the expected list does not depend on
    // the wording.
    rec.add(fmt::format("close {}/{}/{} {}", agent.run_id, agent.scope, agent.node,
                        error.empty() ? "" : "failed"));
  };
  options.work.flow_resync = [&rec](state::RuntimeState&) { rec.add("resync"); };
  options.times.resume_settle = std::chrono::milliseconds(10);
  ASSERT_TRUE(start_background(*rt_, std::move(options)).has_value());

  // The resync closes the pass, so once it is logged the other calls are in the list too.
  ASSERT_TRUE(eventually([&] { return rec.count("resync") == 1; }, kWait));
  EXPECT_EQ(rec.taken(),
            (std::vector<std::string>{"interrupted r1/root/a", "interrupted r1/c1/b", "interrupted r1/root/c",
                                      "close r1/root/c failed", "dispatch r1", "resync"}));
  // Waited for separately, because the pass does not have to wait for the boot it began.
  EXPECT_TRUE(eventually([&] { return shared_->supervisor.lock()->has_holder(sleeping); }, kWait));
  EXPECT_EQ(shared_->supervisor.lock()->boot_seq_of(running), running_seq)
      << "a running agent is not resumed";
}

// A stop between a run's end and the removal of its agents left them behind: at start-up the
// agents of a run that ended and of a run whose state did not load are forgotten; the agent of a
// live run stays.
TEST_F(ResumePassTest, AgentsOfRunsThatAreNotLiveAreForgottenAtStart) {
  std::map<std::string, std::string> agents;  // run id -> its agent
  for (const char* run_id : {"r-ended", "r-unloaded", "r-live"}) {
    // Called before `reg` is taken, as it locks the registry itself.
    agents[run_id] = add_sleeping(run_id);
    auto reg = shared_->registry.lock();
    auto rec = std::ranges::find(reg->agents, agents[run_id], &registry::AgentRec::id);
    rec->flow = protocol::FlowTag{"f", run_id, "a", "root"};
  }
  {
    auto flows = shared_->flows.lock();
    // "r-unloaded" gets a tagged agent but no run here, which is how a run whose state did not
    // load looks to the engine.
    for (const char* run_id : {"r-ended", "r-live"}) {
      flow::Run run;
      run.id = run_id;
      run.flow_id = "f";
      run.status = std::string_view(run_id) == "r-live" ? flow::RunStatus::running : flow::RunStatus::done;
      flow::Execution e;
      e.node = "a";
      e.scope = "root";
      e.agent_id = agents[run_id];
      // Done in both runs, so the run's own status is the one difference between the agent that is
      // kept and the one that is forgotten.
      e.status = flow::ExecStatus::done;
      run.executions.push_back(e);
      flows->runs[run_id] = run;
    }
  }
  Recorder rec;
  BackgroundOptions options;
  // An empty set gives the resume step nothing to do, so the agents that vanish were removed by
  // the clean-up.
  options.work.flow_resume_set = [](state::RuntimeState&, flow::Engine&) { return FlowResumeSet{}; };
  options.work.flow_resync = [&rec](state::RuntimeState&) { rec.add("resync"); };
  options.times.resume_settle = std::chrono::milliseconds(10);
  ASSERT_TRUE(start_background(*rt_, std::move(options)).has_value());
  ASSERT_TRUE(eventually([&] { return rec.count("resync") == 1; }, kWait));
  const auto kept = [&](const std::string& id) { return shared_->registry.lock()->agent(id).has_value(); };
  EXPECT_FALSE(kept(agents["r-ended"]));
  EXPECT_FALSE(kept(agents["r-unloaded"]));
  EXPECT_TRUE(kept(agents["r-live"]));
}

// ---------------------------------------------------------------------------------------------
// Project watcher

int git(const std::filesystem::path& dir, const std::string& args) {
  // Returns the status of the shell command, zero on success. Output is thrown away, so a failure
  // shows up just as a nonzero result in the caller's assertion.
  return std::system(fmt::format("git -C '{}' {} >/dev/null 2>&1", dir.string(), args).c_str());
}

TEST_F(LoopsTest, FolderProjectTurnedGitBecomesAGitProject) {
  const auto folder = dir_.path() / "plain";
  std::filesystem::create_directories(folder);
  {
    registry::ProjectRec project;
    project.id = "p1";
    project.path = folder;
    project.kind = protocol::ProjectKind::folder;
    shared_->registry.lock()->projects.push_back(project);
  }
  auto events = shared_->events.subscribe();
  HeadMemory heads;
  EXPECT_FALSE(watch_projects_once(*shared_, heads));
  EXPECT_EQ(count_events(events, "registry.changed"), 0u);

  // A repository around the folder does not make the folder a main checkout.
  const auto inner = folder / "sub";
  std::filesystem::create_directories(inner);
  // The project points at the subfolder while the repository is created in its parent. Git run in
  // the subfolder would find that repository, so finding one is not enough; the project's path has
  // to be its top.
  shared_->registry.lock()->projects[0].path = inner;
  ASSERT_EQ(git(folder, "init -q"), 0);
  EXPECT_FALSE(watch_projects_once(*shared_, heads));
  EXPECT_EQ(shared_->registry.lock()->projects[0].kind, protocol::ProjectKind::folder);

  shared_->registry.lock()->projects[0].path = folder;
  EXPECT_TRUE(watch_projects_once(*shared_, heads));
  EXPECT_EQ(shared_->registry.lock()->projects[0].kind, protocol::ProjectKind::git);
  // The count covers both watches since the last one, so it also shows that the pass over the
  // subfolder sent nothing.
  EXPECT_EQ(count_events(events, "registry.changed"), 1u);
  const auto saved = fs::read_file(shared_->paths.registry());
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(Json::parse(*saved)["projects"][0]["kind"], "git");
}

TEST_F(LoopsTest, AWatcherChangeThatCouldNotBeSavedIsWrittenByTheTickOnceItCanBe) {
  const auto folder = dir_.path() / "plain";
  std::filesystem::create_directories(folder);
  ASSERT_EQ(git(folder, "init -q"), 0);
  {
    registry::ProjectRec project;
    project.id = "p1";
    project.path = folder;
    project.kind = protocol::ProjectKind::folder;
    shared_->registry.lock()->projects.push_back(project);
  }
  // Reads the file afresh at each call and copes with a missing file or an empty project list, as
  // the first save may not have happened yet. A project without a `kind` reads as a folder.
  const auto kind_on_disk = [&]() -> std::string {
    const auto text = fs::read_file(shared_->paths.registry());
    if (!text) return "(no file)";
    const Json saved = Json::parse(*text);
    if (!saved.contains("projects") || saved["projects"].empty()) return "(no project)";
    return saved["projects"][0].value("kind", "folder");
  };
  // Saves fail while a folder stands where the atomic writer puts its temporary file.
  const auto obstacle = fs::tmp_sibling(shared_->paths.registry());
  ASSERT_TRUE(std::filesystem::create_directory(obstacle));
  HeadMemory heads;
  // Reports a change although the save fails: the return value speaks of the registry in memory,
  // not of the file.
  EXPECT_TRUE(watch_projects_once(*shared_, heads));
  EXPECT_EQ(shared_->registry.lock()->projects[0].kind, protocol::ProjectKind::git)
      << "what the folder became is kept in memory";
  EXPECT_NE(kind_on_disk(), "git");

  CronMemory cron;
  // A tick that fails to save must leave the change pending, or the next tick would have nothing
  // to write.
  tick_once(*shared_, LoopWork{}, fixed_clock(600, 600'000), cron);
  EXPECT_NE(kind_on_disk(), "git") << "the save still fails";
  std::filesystem::remove(obstacle);
  // The watcher is not called again, so the write now comes from the tick alone.
  tick_once(*shared_, LoopWork{}, fixed_clock(660, 660'000), cron);
  EXPECT_EQ(kind_on_disk(), "git");
}

TEST_F(LoopsTest, BranchSwitchIsNoticedAfterTheFirstReading) {
  const auto repo = dir_.path() / "repo";
  std::filesystem::create_directories(repo);
  ASSERT_EQ(git(repo, "init -q"), 0);
  shared_->registry.lock()->projects.push_back(testing::one_tree_project(repo));
  auto events = shared_->events.subscribe();
  HeadMemory heads;

  EXPECT_FALSE(watch_projects_once(*shared_, heads)) << "the first reading is no change";
  // Rewrites HEAD without needing a commit, which this new repository does not have.
  ASSERT_EQ(git(repo, "symbolic-ref HEAD refs/heads/feature"), 0);
  EXPECT_TRUE(watch_projects_once(*shared_, heads));
  EXPECT_FALSE(watch_projects_once(*shared_, heads)) << "the same HEAD again";
  EXPECT_EQ(count_events(events, "registry.changed"), 1u);

  // A lost main checkout is not read.
  shared_->registry.lock()->projects[0].worktrees[0].lost = true;
  ASSERT_EQ(git(repo, "symbolic-ref HEAD refs/heads/other"), 0);
  EXPECT_FALSE(watch_projects_once(*shared_, heads));
}

// ---------------------------------------------------------------------------------------------
// The running loops

TEST_F(LoopsTest, LoopsRunOnTheirPeriodsAndEndOnStop) {
  Recorder rec;
  BackgroundOptions options;
  options.work = recording(rec);
  options.work.usage_scan = [&rec](state::RuntimeState&) { rec.add("usage"); };
  options.work.github_warmup = [&rec](state::RuntimeState&) { rec.add("github warm-up"); };
  options.work.flow_resume_set = [&rec](state::RuntimeState&, flow::Engine&) {
    rec.add("resume set");
    // A run with no agents to resume is still listed, and must get its dispatch all the same.
    return FlowResumeSet{{}, {"r1"}};
  };
  options.work.dispatch_queued = [&rec](state::RuntimeState&, flow::Engine&, std::string_view run) {
    rec.add(fmt::format("dispatch {}", run));
  };
  options.times.tick_period = std::chrono::milliseconds(20);
  options.times.usage_first = std::chrono::milliseconds(10);
  options.times.usage_period = std::chrono::milliseconds(10);
  options.times.watch_period = std::chrono::milliseconds(10);
  options.times.resume_settle = std::chrono::milliseconds(10);
  ASSERT_TRUE(start_background(*rt_, std::move(options)).has_value());

  // Two calls of each show that the loops repeat; one could come from the first pass alone. The
  // resume set, the dispatch and the warm-up belong to the start and are expected once.
  EXPECT_TRUE(eventually([&] { return rec.count("github") >= 2 && rec.count("usage") >= 2; }));
  EXPECT_EQ(rec.count("resume set"), 1u);
  EXPECT_EQ(rec.count("dispatch r1"), 1u);
  EXPECT_EQ(rec.count("github warm-up"), 1u);
  EXPECT_GE(reactor_threads(), 1u);

  // Stopped in the test body and not left to the fixture, because the callbacks write to `rec`,
  // which is gone by the time the destructor runs.
  rt_->stop();
  EXPECT_TRUE(
      eventually([] { return loop_threads() == 0 && reactor_threads() == 0; }, talvo::testing::kPatience));
  const std::size_t ticks = rec.count("github");
  EXPECT_EQ(rec.count("github"), ticks) << "no tick after the stop";
}

// A runtime whose configuration has the start-up probe and the accounts on.
std::shared_ptr<Runtime> runtime_with(const std::filesystem::path& dir, bool probe, bool accounts) {
  paths::RuntimeConfig config = testing::test_config();
  config.probe_at_start = probe;
  config.accounts = accounts;
  auto rt = Runtime::create(testing::test_layout(dir), config, nullptr);
  EXPECT_TRUE(rt.has_value()) << rt.error().fmt();
  return rt ? *rt : nullptr;
}

TEST_F(LoopsTest, StartupProbePicksTheBackendWhoseOptionsToProbe) {
  testing::FakeProgram usable(dir_.path(), "usable-cli", "echo 'usable 1.0'; exit 0");
  backend::CustomBackend mine;
  mine.id = "mine";
  mine.name = "Mine";
  mine.command = usable.path().string();
  // A copy that differs in id and name of command, the latter pointing at a file that does not
  // exist, so this backend is known but cannot run.
  backend::CustomBackend gone = mine;
  gone.id = "gone";
  gone.command = (dir_.path() / "missing-cli").string();
  backend::set_custom({mine, gone});
  struct Case {
    const char* name;
    bool probe_on;
    std::optional<std::string> default_backend;
    std::vector<std::pair<std::string, bool>> probed;  // (id, ok) in list order
    std::vector<std::string> expected;
  };
  // The default wins if it can run, even though "mine" is not in the probed list. Otherwise the
  // first usable entry in list order is taken: with `a` failed and `b` and `c` fine, that is `b`.
  // With nothing usable the probe runs but no options are asked for.
  const std::vector<Case> cases = {
      {"the usable default", true, "mine", {{"a", true}}, {"probe", "config mine"}},
      {"a default that cannot run",
       true,
       "gone",
       {{"a", false}, {"b", true}, {"c", true}},
       {"probe", "config b"}},
      {"an unknown default", true, "nobody", {{"c", true}}, {"probe", "config c"}},
      {"no default", true, std::nullopt, {{"a", true}}, {"probe", "config a"}},
      {"nothing usable", true, std::nullopt, {{"a", false}}, {"probe"}},
      {"probe off", false, "mine", {{"a", true}}, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own folder, so no settings or caches carry over from the case before.
    auto rt = runtime_with(dir_.path() / fmt::format("probe{}", n++), c.probe_on, false);
    ASSERT_TRUE(rt);
    rt->shared().settings.lock()->default_backend = c.default_backend;
    Recorder rec;
    BackgroundOptions options;
    options.work.probe_backends =
        [&](state::RuntimeState& shared) -> Result<std::vector<backend::BackendProbe>> {
      std::vector<backend::BackendProbe> list;
      for (const auto& [id, ok] : c.probed) list.push_back({.id = id, .ok = ok});
      *shared.probe_cache.lock() = list;
      rec.add("probe");
      return list;
    };
    options.work.probe_backend_config = [&](state::RuntimeState&, std::string_view id) {
      rec.add(fmt::format("config {}", id));
    };
    ASSERT_TRUE(start_background(*rt, std::move(options)).has_value());
    // The stop follows at once, so the expected calls also show that a probe begun at the start is
    // carried through. The log is read after the threads have ended, when nothing more can be
    // added.
    rt->stop();
    EXPECT_TRUE(eventually([] { return loop_threads() == 0 && reactor_threads() == 0; }));
    EXPECT_EQ(rec.taken(), c.expected) << c.name;
  }
  // The custom backends are shared by the whole process and would otherwise still be there for
  // later tests.
  backend::set_custom({});
}

TEST_F(LoopsTest, MacsAreSyncedWhileSignedIn) {
  auto rt = runtime_with(dir_.path() / "accounts", false, true);
  ASSERT_TRUE(rt);
  Recorder rec;
  BackgroundOptions options;
  options.work.sync_macs = [&rec](state::RuntimeState&) { rec.add("macs"); };
  options.work.usage_scan = [&rec](state::RuntimeState&) { rec.add("usage"); };
  options.times.macs_period = std::chrono::milliseconds(5);
  options.times.usage_first = std::chrono::milliseconds(5);
  options.times.usage_period = std::chrono::milliseconds(5);
  ASSERT_TRUE(start_background(*rt, std::move(options)).has_value());
  // Signed out, many periods go by without a sync.
  ASSERT_TRUE(eventually([&] { return rec.count("usage") >= 10; }));
  EXPECT_EQ(rec.count("macs"), 0u);
  // Set while the loops are running: the flag is looked at again each period, so signing in needs
  // no restart.
  rt->shared().signed_in = true;
  EXPECT_TRUE(eventually([&] { return rec.count("macs") >= 2; }));
  rt->stop();
  EXPECT_TRUE(eventually([] { return loop_threads() == 0 && reactor_threads() == 0; }));
}

// Every period an hour long: the loops end on the stop while each still waits out its period.
TEST_F(LoopsTest, LongPeriodsStillEndPromptlyOnStop) {
  BackgroundOptions options;
  for (auto* period : {&options.times.macs_period, &options.times.watch_period, &options.times.resume_settle,
                       &options.times.tick_period, &options.times.usage_first, &options.times.usage_period}) {
    *period = std::chrono::hours(1);
  }
  ASSERT_TRUE(start_background(*rt_, std::move(options)).has_value());
  // Without this check the wait for zero threads below would also pass if no loop had been
  // started.
  EXPECT_GT(loop_threads(), 0u);
  // The stop has to wake loops in the middle of an hour's wait; one that looked for the stop just
  // between periods would outlast the wait below.
  rt_->stop();
  EXPECT_TRUE(eventually([] { return loop_threads() == 0 && reactor_threads() == 0; }));
}

}  // namespace
}  // namespace talvo::runtime
