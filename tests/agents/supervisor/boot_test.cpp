// Registering, booting and resuming agents on real holders whose backend child is the scriptable
// fake agent (run as a user-defined backend), and the start-up rules around them: parked option
// choices and the readiness wait.
#include "agents/supervisor/boot.h"

#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agents/backends/backend.h"
#include "agents/backends/grok.h"
#include "agents/supervisor/prompt_entry.h"
#include "base/system/fs.h"
#include "core/state/agent_tables.h"
#include "fixtures/fake-acp-agent/fake_agent.h"
#include "support/agents.h"
#include "support/base/processes.h"
#include "support/base/temp_dir.h"
#include "support/fake_program.h"
#include "support/records.h"
#include "support/test_runtime.h"

namespace talvo::agent {
namespace {

using testing::eventually;
using testing::TempDir;

// An upper limit for things that are expected to happen, not a pause: wait_for returns as soon as
// the future is ready, so a generous value costs time only when a test is failing.
constexpr auto kWait = talvo::testing::kPatience;
// use_scenario installs the fake agent under this id, and records name their backend by it. The
// two must match, or a start ends with "unknown backend".
constexpr const char* kBackend = "fakeboot";

// Answers the handshake at once and opens (or reopens) "fresh-1" / the saved session; prompts
// are logged and never answered, so a sent prompt keeps its turn running.
constexpr const char* kReady = R"({"on": {
    "initialize": [{"result": {"protocolVersion": 1, "agentCapabilities": {"loadSession": true}}}],
    "session/new": [{"result": {"sessionId": "fresh-1"}}],
    "session/load": [{"result": {}}],
    "session/prompt": []}})";
// Never finishes the handshake.
constexpr const char* kHangs = R"({"on": {"initialize": [{"hang": true}]}})";

// Each test gets a runtime in its own temporary folder with one project and the worktree "w1",
// plus a subscription to the runtime's events. A test typically puts an agent into a starting or
// sleeping state, boots or resumes it, then checks four places: the registry record, the
// supervisor's slot, the drained events and the fake agent's log. Real child processes run
// underneath, and both the user-defined backends and the readiness limits live outside the
// fixture, so the destructor has to put all of that back.
class BootTest : public ::testing::Test {
 protected:
  // The order matters: the folders and stub program exist before the runtime is built on them, and
  // the subscription is opened before a test can act, so no event from the test body is missed.
  BootTest() {
    // The worktree's folder must really exist, because registering and resuming answer "worktree
    // path is gone" when it doesn't.
    std::filesystem::create_directories(wt_);
    std::filesystem::create_directories(dir_.path() / "data");
    paths::RuntimeConfig config;
    config.latest_lookups = false;
    // Built-in backends the registration checks need, standing in for their programs.
    const auto grok_stub = dir_.path() / "grok-stub";
    // The mode makes the script executable. It prints one line and exits, which is enough because
    // grok agents are registered in these tests but not booted.
    EXPECT_TRUE(fs::write_atomic(grok_stub, "#!/bin/sh\necho grok 1.0\n", 0755));
    // These two run the fake agent without a scenario argument. That is enough for the tests here,
    // which register claude and cline agents but don't start them.
    config.bin_overrides = {{"claude", testing::fake_acp_agent_program().string()},
                            {"cline", testing::fake_acp_agent_program().string()},
                            {"grok", grok_stub.string()}};
    registry::Registry reg;
    reg.projects.push_back(testing::one_tree_project(wt_));
    shared_ = std::make_shared<state::RuntimeState>(testing::test_layout(dir_.path()), config, nullptr,
                                                    std::move(reg), settings::Settings{});
    events_.emplace(shared_->events.subscribe());
    use_scenario(kReady);
    set_ready_timeouts_for_testing({});
  }

  // Runs even when an ASSERT has ended the test body early, so holders don't outlive a failed
  // test. The children go first; then the backend list and limits are cleared so that the next
  // test doesn't inherit them.
  ~BootTest() override {
    stop_all();
    backend::set_custom({});
    set_ready_timeouts_for_testing({});
  }

  // Points the fake backend at a scenario (a fresh log each time).
  void use_scenario(const std::string& scenario) {
    // Call this before starting an agent: the scenario travels as a command-line argument and the
    // log path as an environment variable, so a child gets them when it is launched.
    agent_.emplace(dir_.path(), scenario);
    // received_methods reads the whole log, so lines left by an earlier scenario in the same
    // folder would be added to the counts.
    std::filesystem::remove(agent_->log());
    backend::CustomBackend custom;
    custom.id = kBackend;
    custom.name = "Fake boot";
    custom.command = agent_->program().string();
    custom.args = {agent_->scenario().string()};
    custom.env = {{"FAKE_ACP_LOG", agent_->log().string()}};
    backend::set_custom({custom});
  }

  // Kills every agent and waits until their holders and children are gone.
  void stop_all() {
    // EXPECT rather than ASSERT, so that a failed kill still lets the second wait and the rest of
    // the destructor run.
    EXPECT_TRUE(testing::kill_all_agents(*shared_, kWait));
    EXPECT_TRUE(eventually([] { return testing::live_children("fake-acp").empty(); }, kWait));
  }

  // Two more worktrees of the project: one marked lost, one whose folder does not exist.
  void add_lost_and_deleted_worktrees() {
    auto reg = shared_->registry.lock();
    registry::WorktreeRec lost;
    lost.id = "w-lost";
    // This path is the existing worktree folder, so only the lost flag can cause a refusal. The
    // other record is the reverse: not flagged, but with a folder that was never created. Each one
    // therefore exercises a single check.
    lost.path = wt_;
    lost.lost = true;
    registry::WorktreeRec deleted;
    deleted.id = "w-deleted";
    deleted.path = dir_.path() / "deleted";
    reg->projects[0].worktrees.push_back(lost);
    reg->projects[0].worktrees.push_back(deleted);
  }

  // Registers an agent of the fake backend as the create request does (both locks held).
  std::string add_agent(std::optional<std::string> session = std::nullopt) {
    // Both locks are released on return, so the caller can start the boot afterwards. If
    // registration fails, the test is marked failed and an empty id comes back instead of a
    // dereferenced error.
    auto [reg, sup] = sync::lock_in_order(shared_->registry, shared_->supervisor);
    auto rec = register_agent(*reg, *sup, "w1", std::move(session), kBackend, std::string("test"));
    EXPECT_TRUE(rec) << rec.error().fmt();
    return rec ? rec->id : std::string();
  }

  // An agent left from before a restart: a record, nothing in the supervisor.
  std::string add_sleeping(std::string backend = kBackend,
                           std::optional<std::string> session = std::nullopt) {
    registry::AgentRec rec;
    rec.id = registry::new_id();
    rec.worktree_id = "w1";
    rec.backend = std::move(backend);
    rec.grok_session_id = std::move(session);
    // The lock lasts for this one statement. The record is copied into the registry, so its id can
    // still be returned below.
    shared_->registry.lock()->agents.push_back(rec);
    return rec.id;
  }

  // An agent to be booted on a saved session (user-defined backends cannot register one).
  std::string add_starting_on(std::string session) {
    // The record alone would count as sleeping. Marking it as starting gives it the boot number
    // that boot() then looks up.
    const auto id = add_sleeping(kBackend, std::move(session));
    (void)shared_->supervisor.lock()->mark_starting(id);
    return id;
  }

  // Runs one boot to its end and returns its failure message, or nullopt. Nullopt doesn't prove
  // that the agent is up: a boot cut short by a sleep or by the agent's removal also ends that
  // way. Tests that must act while the boot is waiting call boot_agent_seq themselves.
  std::optional<std::string> boot(const std::string& id, std::optional<std::string> expect = std::nullopt) {
    // The number is copied out under the lock and the lock released before the wait, since the
    // boot needs the supervisor to make progress.
    const auto seq = shared_->supervisor.with([&](const Supervisor& s) { return s.boot_seq_of(id); });
    auto done = boot_agent_seq(shared_, id, std::move(expect), seq);
    EXPECT_EQ(done.wait_for(kWait), std::future_status::ready);
    return done.get();
  }

  // Returns a copy, so callers can compare fields without holding the registry lock. An unknown id
  // fails the test and yields a default record.
  registry::AgentRec record(const std::string& id) {
    auto reg = shared_->registry.lock();
    auto rec = reg->agent(id);
    EXPECT_TRUE(rec);
    return rec ? **rec : registry::AgentRec{};
  }

  // Drains the subscription, so each call returns only what arrived since the previous one. Tests
  // use that to discard earlier events before the step they want to count. Received items that
  // aren't frames, and frames that aren't events, are dropped.
  std::vector<std::pair<std::string, Json>> events() {
    std::vector<std::pair<std::string, Json>> out;
    while (auto got = events_->try_recv()) {
      if (const auto* frame = std::get_if<std::shared_ptr<const protocol::Frame>>(&*got)) {
        if (const auto* e = (*frame)->as_event()) out.emplace_back(e->method, e->params);
      }
    }
    return out;
  }
  // Works on a list that is already drained, so one call to events() can be checked for several
  // methods.
  static std::size_t count(const std::vector<std::pair<std::string, Json>>& ev, std::string_view method) {
    return static_cast<std::size_t>(
        std::ranges::count_if(ev, [&](const auto& e) { return e.first == method; }));
  }

  // The methods the fake agents received, in order.
  std::vector<std::string> received_methods() const {
    std::vector<std::string> out;
    for (const auto& line : agent_->received()) {
      // Parsing is set not to throw: a line that isn't valid JSON, such as one the child is still
      // writing, becomes a discarded value and fails the is_object test. Messages without a
      // method, such as replies, are skipped too.
      const Json j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("method")) out.push_back(j["method"].get<std::string>());
    }
    return out;
  }

  // Tells a test that a start has got as far as having a holder, which under kHangs means that it
  // is now waiting for readiness. It says nothing about whether that holder is still alive.
  bool handle_stored(const std::string& id) {
    return shared_->supervisor.with([&](const Supervisor& s) {
      const auto* slot = s.find(id);
      return slot != nullptr && slot->handle != nullptr;
    });
  }

  // Declared first because wt_ is built from it. Members are destroyed in reverse order, so the
  // folder is removed after the runtime that uses it is gone.
  TempDir dir_;
  std::filesystem::path wt_ = dir_.path() / "wt";
  std::shared_ptr<state::RuntimeState> shared_;
  // Optional because the subscription can only be made once the constructor body has built
  // shared_.
  std::optional<sync::Subscriber<protocol::Frame>> events_;
  std::optional<testing::FakeAgent> agent_;
};

// -------------------------------------------------------------------------------------------
// Registration

TEST_F(BootTest, RegistrationMakesAStartingIdleRecord) {
  // Taken before the registration, so the timestamps can be checked as "not earlier" without
  // knowing the exact clock value.
  const auto before = registry::now_ms();
  // Both locks stay held to the end of the test, which is why it reads reg and sup directly
  // instead of using record(), which would lock the registry again.
  auto [reg, sup] = sync::lock_in_order(shared_->registry, shared_->supervisor);
  auto rec = register_agent(*reg, *sup, "w1", std::string("sess-1"), "claude", std::nullopt);
  ASSERT_TRUE(rec) << rec.error().fmt();
  EXPECT_EQ(rec->backend, "claude");
  EXPECT_EQ(rec->worktree_id, "w1");
  EXPECT_EQ(rec->grok_session_id, std::optional<std::string>("sess-1"));
  EXPECT_EQ(rec->summary, "") << "only a grok session lends its title";
  EXPECT_EQ(rec->status, protocol::AgentStatus::idle);
  EXPECT_GE(rec->created_ts, before);
  EXPECT_GE(rec->last_activity, before);
  EXPECT_EQ(rec->id.size(), 36u);
  ASSERT_EQ(reg->agents.size(), 1u);
  // The returned record is compared whole with the stored one, so a field set on only one of them
  // would show up here.
  EXPECT_EQ(reg->agents[0], *rec);
  EXPECT_TRUE(sup->is_starting(rec->id));
  // The first start of a new agent has number 1. A boot is handed this number to say which start
  // it belongs to.
  EXPECT_EQ(sup->boot_seq_of(rec->id), 1u);
  EXPECT_TRUE(sup->queue_of(rec->id).busy) << "prompts wait for the boot";
}

TEST_F(BootTest, RegisteredGrokSessionLendsItsTitleAsSummary) {
  testing::ScopedEnv env;
  env.set("GROK_HOME", (dir_.path() / "grok-home").string());
  // The history file's place is derived from the worktree path. Resolving links first matters
  // where the temporary folder is itself reached through a link, since the two spellings could
  // then lead to different files.
  const auto file = grok::chat_history_path(std::filesystem::canonical(wt_), "sess-1");
  ASSERT_TRUE(file);
  std::filesystem::create_directories(file->parent_path());
  ASSERT_TRUE(fs::write_atomic(*file, "{\"type\":\"user\",\"content\":\"rename the parser\"}\n", 0600));
  struct Case {
    const char* backend;
    std::optional<std::string> session;
    std::optional<std::string> summary;
    const char* want;
  };
  // The rows vary one thing at a time: the title is used, a given summary wins over it, no session
  // means no title, and another backend with the same session id gets none. The first two also
  // show that one session may be registered twice.
  const Case cases[] = {
      {"grok", std::string("sess-1"), std::nullopt, "rename the parser"},
      {"grok", std::string("sess-1"), std::string("given"), "given"},
      {"grok", std::nullopt, std::nullopt, ""},
      {"claude", std::string("sess-1"), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.backend) + " " + c.session.value_or("-") + " " + c.summary.value_or("-"));
    auto [reg, sup] = sync::lock_in_order(shared_->registry, shared_->supervisor);
    auto rec = register_agent(*reg, *sup, "w1", c.session, c.backend, c.summary);
    ASSERT_TRUE(rec) << rec.error().fmt();
    EXPECT_EQ(rec->summary, c.want);
  }
}

// Each refusal must leave no trace: neither a record in the registry nor a slot in the supervisor.
TEST_F(BootTest, RegistrationRefusals) {
  add_lost_and_deleted_worktrees();
  struct Case {
    const char* worktree;
    std::optional<std::string> session;
    const char* backend;
    const char* message;
  };
  const Case cases[] = {
      {"w1", std::string("s"), "cline", "Cline sessions can't be resumed here yet"},
      {"w1", std::nullopt, "nope", "unknown backend: nope"},
      {"w-lost", std::nullopt, kBackend, "worktree path is gone"},
      {"w-deleted", std::nullopt, kBackend, "worktree path is gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.worktree + std::string(" ") + c.backend);
    auto [reg, sup] = sync::lock_in_order(shared_->registry, shared_->supervisor);
    auto rec = register_agent(*reg, *sup, c.worktree, c.session, c.backend, std::nullopt);
    ASSERT_FALSE(rec);
    EXPECT_EQ(rec.error().fmt(), c.message);
    // This holds across the loop only because no row succeeds. The accepted cline registration
    // therefore has to come after it.
    EXPECT_TRUE(reg->agents.empty());
    EXPECT_TRUE(sup->slots.empty());
  }
  // Without a session the same backend registers.
  auto [reg, sup] = sync::lock_in_order(shared_->registry, shared_->supervisor);
  EXPECT_TRUE(register_agent(*reg, *sup, "w1", std::nullopt, "cline", std::nullopt));
}

// -------------------------------------------------------------------------------------------
// Boot

TEST_F(BootTest, BootAttachesWritesTheHandleAndSendsTheWaitingPrompt) {
  const auto id = add_agent();
  {
    // Entered while the agent starts: it waits for the boot.
    auto sup = shared_->supervisor.lock();
    auto entered = testing::enter_text(*shared_, *sup, wt_, id, "hello there");
    ASSERT_TRUE(entered) << entered.error().fmt();
    // The queue returns an action for the caller to carry out. Nothing means that the prompt was
    // only stored and there is nothing to send yet.
    EXPECT_TRUE(std::holds_alternative<queue::Nothing>(*entered));
  }
  EXPECT_EQ(boot(id), std::nullopt);

  const auto rec = record(id);
  EXPECT_EQ(rec.grok_session_id, std::optional<std::string>("fresh-1"));
  // ASSERT, because the pid is dereferenced in the handle comparison below.
  ASSERT_TRUE(rec.grok_pid);
  // Running rather than idle: the stored prompt went out as the boot finished, and kReady has no
  // answer for it, so the turn stays open.
  EXPECT_EQ(rec.status, protocol::AgentStatus::running);

  // The handle is a file named after the agent id. It is compared as parsed JSON, so spacing and
  // key order don't matter, but an extra or absent key does.
  const auto handle = fs::read_file(shared_->paths.agents_dir() / (id + ".json"));
  ASSERT_TRUE(handle);
  EXPECT_EQ(Json::parse(*handle), (Json{{"agent_id", id},
                                        {"worktree_id", "w1"},
                                        {"grok_session_id", "fresh-1"},
                                        {"grok_pid", *rec.grok_pid}}));
  // The saved registry knows the agent.
  const auto saved = fs::read_file(shared_->paths.registry());
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->find(id), std::string::npos);

  // The child writes its log in its own process, so the line may appear a little after the boot
  // has returned.
  EXPECT_TRUE(eventually([&] {
    const auto m = received_methods();
    return std::ranges::count(m, std::string("session/prompt")) == 1;
  }));
  {
    auto sup = shared_->supervisor.lock();
    EXPECT_FALSE(sup->is_starting(id));
    // Busy now means something else than before the boot: the start is over, and it is the
    // prompt's own turn that occupies the queue. That is why the queue length is 0 at the same
    // time.
    EXPECT_TRUE(sup->queue_of(id).busy);
    EXPECT_EQ(sup->queue_len(id), 0u);
  }
  const auto ev = events();
  // The boot changes the session, pid and status, but announces them together in one event.
  EXPECT_EQ(count(ev, "registry.changed"), 1u);
  EXPECT_EQ(count(ev, "agent.boot_failed"), 0u);
  EXPECT_EQ(count(ev, "agent.prompt_sent"), 1u);
}

TEST_F(BootTest, FailedBootsReportWhy) {
  add_lost_and_deleted_worktrees();
  // Only the agent that never comes up meets short limits; the others end in their own time.
  const ReadyTimeouts hurried{.boot = std::chrono::seconds(1),
                              .boot_with_session = std::chrono::seconds(1),
                              .resume = std::chrono::seconds(1)};
  struct Case {
    const char* name;
    const char* backend;
    const char* worktree;
    const char* scenario;
    const char* message;  // the start of the message
  };
  const Case cases[] = {
      {"unknown backend", "nope", "w1", kReady, "unknown backend: nope"},
      {"unknown worktree", kBackend, "w-none", kReady, "unknown worktree"},
      {"worktree marked lost", kBackend, "w-lost", kReady, "worktree path is gone"},
      {"worktree folder deleted", kBackend, "w-deleted", kReady, "worktree path is gone"},
      {"no readiness in time", kBackend, "w1", kHangs, "holder: agent didn't come up in time"},
      {"child exits during the handshake", kBackend, "w1", R"({"on": {"initialize": [{"exit": 3}]}})",
       "holder: agent exited during startup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_scenario(c.scenario);
    // The string_view makes this a comparison of the text; comparing the two const char* values
    // would compare addresses.
    set_ready_timeouts_for_testing(std::string_view(c.scenario) == kHangs ? hurried : ReadyTimeouts{});
    std::string id;
    {
      // The record is put together by hand because register_agent refuses "nope", "w-lost" and
      // "w-deleted" up front. This is the state of an agent whose worktree or backend went bad
      // after it was registered.
      auto [reg, sup] = sync::lock_in_order(shared_->registry, shared_->supervisor);
      registry::AgentRec rec;
      rec.id = registry::new_id();
      rec.worktree_id = c.worktree;
      rec.backend = c.backend;
      reg->agents.push_back(rec);
      id = rec.id;
      (void)sup->mark_starting(id);
      // Entered after mark_starting, so the prompt is held back. It has text but no content
      // blocks, since none of these boots gets far enough to send it.
      ASSERT_TRUE(sup->queue_of(id).on_enter([] {
        queue::QueuedPrompt p;
        p.text = "waits";
        return p;
      }()));
    }
    (void)events();
    // The events were drained just before, so the counts below belong to this boot alone.
    const auto message = boot(id);
    ASSERT_TRUE(message);
    EXPECT_TRUE(message->starts_with(c.message)) << *message;
    EXPECT_EQ(record(id).status, protocol::AgentStatus::error);
    {
      auto sup = shared_->supervisor.lock();
      EXPECT_FALSE(sup->is_starting(id));
      EXPECT_FALSE(sup->queue_of(id).busy) << "the turn is settled";
      EXPECT_EQ(sup->queue_len(id), 1u) << "the waiting prompt is kept";
      EXPECT_FALSE(sup->holder_alive(id));
    }
    const auto ev = events();
    ASSERT_EQ(count(ev, "agent.boot_failed"), 1u);
    for (const auto& [method, params] : ev) {
      if (method == "agent.boot_failed") {
        // The event must carry exactly these two fields, with the same message that the boot's
        // future returned.
        EXPECT_EQ(params, (Json{{"agent_id", id}, {"message", *message}}));
      }
    }
    EXPECT_EQ(count(ev, "registry.changed"), 1u);
    // The next row reuses the same folder and log, so a child from this row must not still be
    // running then.
    stop_all();
  }
}

TEST_F(BootTest, BootThatCannotReopenTheExpectedSessionKillsItsHolder) {
  // Loading the session fails while opening a new one would work. An agent that falls back to
  // "fresh-1" therefore comes up normally, and only the comparison with the expected session can
  // tell the boot that it got the wrong one.
  use_scenario(R"({"on": {
      "initialize": [{"result": {"protocolVersion": 1, "agentCapabilities": {"loadSession": true}}}],
      "session/load": [{"error": {"code": -32000, "message": "Session does not exist"}}],
      "session/new": [{"result": {"sessionId": "fresh-1"}}]}})");
  const auto id = add_starting_on("saved-7");
  // The second argument is the session the boot insists on. Without it, a boot accepts whatever
  // session the agent opens, as the test with "fresh-1" shows.
  auto message = boot(id, std::string("saved-7"));
  ASSERT_TRUE(message);
  EXPECT_EQ(*message, "couldn't load that session");
  EXPECT_EQ(record(id).status, protocol::AgentStatus::error);
  EXPECT_EQ(record(id).grok_session_id, std::optional<std::string>("saved-7"))
      << "the session asked for stays, not the one the agent opened instead";
  EXPECT_FALSE(handle_stored(id));
  EXPECT_TRUE(eventually([] { return testing::live_children("fake-acp").empty(); }, kWait));
}

TEST_F(BootTest, BootReopensTheExpectedSession) {
  const auto id = add_starting_on("saved-7");
  EXPECT_EQ(boot(id, std::string("saved-7")), std::nullopt);
  EXPECT_EQ(record(id).grok_session_id, std::optional<std::string>("saved-7"));
  // Idle, because no prompt was waiting to be sent when the boot finished.
  EXPECT_EQ(record(id).status, protocol::AgentStatus::idle);
  const auto m = received_methods();
  EXPECT_EQ(std::ranges::count(m, std::string("session/load")), 1);
}

TEST_F(BootTest, SleepDuringTheBootEndsItSilently) {
  use_scenario(kHangs);
  const auto id = add_agent();
  const auto seq = shared_->supervisor.with([&](const Supervisor& s) { return s.boot_seq_of(id); });
  auto done = boot_agent_seq(shared_, id, std::nullopt, seq);
  // Waiting for the handle makes sure that the sleep below hits a boot which already has a holder,
  // not one that is still on its way there.
  ASSERT_TRUE(eventually([&] { return handle_stored(id); }, kWait));
  std::optional<holder::Handle> started;
  {
    auto sup = shared_->supervisor.lock();
    // Copied out now, because the slot may no longer have the handle once the agent sleeps, and
    // the test still has to ask whether that holder died.
    started = *holder::handle_of(*sup->slot(id).handle);
  }
  (void)events();

  // A client reads the registry while the boot waits for its holder.
  auto read = std::async(std::launch::async, [&] {
    auto [reg, sup] = sync::lock_in_order(shared_->registry, shared_->supervisor);
    return reg->agents.size();
  });
  ASSERT_EQ(read.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(read.get(), 1u);
  // A zero wait only asks for the current state. Had the boot already ended, the read above would
  // prove nothing about locks.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "the boot still waits";

  {
    auto sup = shared_->supervisor.lock();
    // sleep_agent works on the supervisor that the caller has locked. The block ends before the
    // next wait so that the boot can take the lock and finish.
    sleep_agent(*shared_, *sup, id);
  }
  ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
  // The agent never became ready, yet no message comes back: a sleep is a wish of the user, not a
  // failed start.
  EXPECT_EQ(done.get(), std::nullopt);
  EXPECT_TRUE(eventually([&] { return !started->alive(); }, kWait));
  EXPECT_TRUE(eventually([] { return testing::live_children("fake-acp").empty(); }, kWait));
  const auto ev = events();
  EXPECT_EQ(count(ev, "agent.boot_failed"), 0u);
  EXPECT_EQ(count(ev, "registry.changed"), 0u);
  EXPECT_EQ(record(id).status, protocol::AgentStatus::idle);
  EXPECT_FALSE(std::filesystem::exists(shared_->paths.agents_dir() / (id + ".json")));
}

// The agent answers "initialize" only once the test has opened the gate file.
std::string gated_start(const std::filesystem::path& gate) {
  // dump() adds the quotes and escapes, so the path is valid inside the JSON whatever characters
  // it contains. The waiting step stands before the result in the same list and so holds it back.
  return R"({"on": {
      "initialize": [{"wait_file": )" +
         Json(gate.string()).dump() + R"(}, {"result": {"protocolVersion": 1}}],
      "session/new": [{"result": {"sessionId": "fresh-1"}}]}})";
}

TEST_F(BootTest, BootOfAnAgentRemovedMeanwhileStopsItsHolderQuietly) {
  const auto gate = dir_.path() / "initialize";
  use_scenario(gated_start(gate));
  const auto id = add_agent();
  const auto seq = shared_->supervisor.with([&](const Supervisor& s) { return s.boot_seq_of(id); });
  auto done = boot_agent_seq(shared_, id, std::nullopt, seq);
  ASSERT_TRUE(eventually([&] { return handle_stored(id); }, kWait));
  std::optional<holder::Handle> started;
  {
    auto [reg, sup] = sync::lock_in_order(shared_->registry, shared_->supervisor);
    started = *holder::handle_of(*sup->slot(id).handle);
    // Only the record goes; the slot and its handle stay. The boot gets no signal and has to
    // notice by itself, once the agent is ready, that there is no record left to update.
    std::erase_if(reg->agents, [&](const registry::AgentRec& r) { return r.id == id; });
  }
  (void)events();
  // The gate opens only after the removal, which fixes the order: the handshake completes for an
  // agent that is already out of the registry.
  testing::write_file(gate, "");
  ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(done.get(), std::nullopt);
  EXPECT_TRUE(eventually([&] { return !started->alive(); }, kWait));
  EXPECT_FALSE(handle_stored(id));
  const auto ev = events();
  EXPECT_EQ(count(ev, "agent.boot_failed"), 0u);
  // A removal still produces one change event, whereas the boot ended by a sleep produces none.
  EXPECT_EQ(count(ev, "registry.changed"), 1u);
  EXPECT_FALSE(std::filesystem::exists(shared_->paths.agents_dir() / (id + ".json")));
}

TEST_F(BootTest, BootOfAnAgentWithARunningHolderOnlyAttaches) {
  const auto id = add_agent();
  ASSERT_EQ(boot(id), std::nullopt);
  // Removed so that finding it again below proves that the second boot wrote it.
  std::filesystem::remove(shared_->paths.agents_dir() / (id + ".json"));
  // A choice the user made meanwhile stays parked; the boot parks nothing of its own.
  {
    auto [reg, sup] = sync::lock_in_order(shared_->registry, shared_->supervisor);
    (*reg->agent_mut(id))->config = Json{{"options", {{{"id", "model"}, {"currentValue", "big"}}}}};
    (void)sup->mark_starting(id);
  }
  ASSERT_EQ(boot(id), std::nullopt);
  // The log covers both boots, so a count of 1 means that the second one used the child that was
  // already running.
  EXPECT_EQ(std::ranges::count(received_methods(), std::string("initialize")), 1) << "no second child";
  EXPECT_TRUE(std::filesystem::exists(shared_->paths.agents_dir() / (id + ".json")));
  EXPECT_TRUE(shared_->supervisor.lock()->slot(id).parked.empty());
}

TEST_F(BootTest, BootWaitsLongerOnASavedSession) {
  use_scenario(kHangs);
  struct Case {
    std::optional<std::string> session;
    ReadyTimeouts timeouts;
  };
  // In each row the limit that should apply is 1 second and the other is 300, so choosing the
  // wrong one overruns the wait below.
  const Case cases[] = {
      {std::nullopt, {.boot = std::chrono::seconds(1), .boot_with_session = std::chrono::seconds(300)}},
      {std::string("saved-1"),
       {.boot = std::chrono::seconds(300), .boot_with_session = std::chrono::seconds(1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session.value_or("no session"));
    set_ready_timeouts_for_testing(c.timeouts);
    // The boot is given no expected session in either row, so the choice of limit has to come from
    // the session saved in this record.
    const auto id = add_sleeping(kBackend, c.session);
    const auto seq = shared_->supervisor.lock()->mark_starting(id);
    // Only the time-out meant for this start ends the wait within the test's patience.
    auto done = boot_agent_seq(shared_, id, std::nullopt, seq);
    ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(done.get(), std::optional<std::string>("holder: agent didn't come up in time"));
    // Clears away this row's agent before the next one starts.
    stop_all();
  }
}

// -------------------------------------------------------------------------------------------
// Resume

TEST_F(BootTest, ResumeStartsAHolderAndSendsTheWaitingPrompt) {
  const auto id = add_sleeping();
  {
    // A prompt that waited while the agent was held.
    auto sup = shared_->supervisor.lock();
    // hold() keeps the queue from sending, on_enter then stores the prompt, and settle() ends the
    // hold without sending. What remains is an idle queue with one prompt in it, ready for the
    // resume to pick up.
    sup->queue_of(id).hold();
    ASSERT_TRUE(sup->queue_of(id).on_enter([] {
      queue::QueuedPrompt p;
      p.text = "queued";
      // Unlike the prompt in the failed boots, this one is really sent, so it needs content blocks
      // as well as its text.
      p.blocks = {Json{{"type", "text"}, {"text", "queued"}}};
      return p;
    }()));
    sup->queue_of(id).settle();
  }
  // Blocks until the agent is ready or the start has failed, so the results can be checked right
  // away.
  auto resumed = resume_agent(*shared_, id);
  ASSERT_TRUE(resumed) << resumed.error().fmt();
  EXPECT_EQ(record(id).status, protocol::AgentStatus::running);
  EXPECT_TRUE(std::filesystem::exists(shared_->paths.agents_dir() / (id + ".json")));
  EXPECT_FALSE(shared_->supervisor.lock()->is_starting(id));
  const auto ev = events();
  EXPECT_EQ(count(ev, "registry.changed"), 1u);
  EXPECT_EQ(count(ev, "agent.prompt_sent"), 1u);
  EXPECT_TRUE(
      eventually([&] { return std::ranges::count(received_methods(), std::string("session/prompt")) == 1; }));
  EXPECT_FALSE(std::filesystem::exists(shared_->paths.registry())) << "a resume does not save the registry";

  // Alive: only attached again; no child, no handle file, no event.
  std::filesystem::remove(shared_->paths.agents_dir() / (id + ".json"));
  // A boot that finds a running holder writes the handle file again; a resume in the same
  // situation doesn't.
  ASSERT_TRUE(resume_agent(*shared_, id));
  EXPECT_EQ(std::ranges::count(received_methods(), std::string("initialize")), 1);
  EXPECT_FALSE(std::filesystem::exists(shared_->paths.agents_dir() / (id + ".json")));
  EXPECT_EQ(count(events(), "registry.changed"), 0u);
}

TEST_F(BootTest, TwoResumesAtOnceStartOneHolder) {
  // While this file doesn't exist the first resume can't finish, which gives the second one a
  // fixed moment to arrive in.
  const auto gate = dir_.path() / "initialize";
  use_scenario(gated_start(gate));
  const auto id = add_sleeping();
  auto first = std::async(std::launch::async, [&] { return resume_agent(*shared_, id); });
  // Without this wait the direct call below could be the one that starts the holder. It would then
  // block on the gate, which this same thread opens only later.
  ASSERT_TRUE(eventually([&] { return shared_->supervisor.lock()->is_starting(id); }, kWait));
  // The second returns at once: a start is under way.
  EXPECT_TRUE(resume_agent(*shared_, id));
  // The first call is still waiting, so the second one really did return before the agent was
  // ready.
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  testing::write_file(gate, "");
  ASSERT_EQ(first.wait_for(kWait), std::future_status::ready);
  auto got = first.get();
  ASSERT_TRUE(got) << got.error().fmt();
  EXPECT_EQ(std::ranges::count(received_methods(), std::string("initialize")), 1);
  EXPECT_EQ(record(id).grok_session_id, std::optional<std::string>("fresh-1"));
}

TEST_F(BootTest, ResumeRefusals) {
  const auto unknown_backend = add_sleeping("nope");
  const auto lost = add_sleeping();
  // The worktree's folder still exists here, so the record's status alone has to cause the
  // refusal.
  shared_->registry.lock()->agent_mut(lost).value()->status = protocol::AgentStatus::lost;
  struct Case {
    std::string id;
    error::Kind kind;
    const char* message;
  };
  const Case cases[] = {
      {"no-such-agent", error::Kind::unknown_agent, "unknown agent"},
      {unknown_backend, error::Kind::error, "unknown backend: nope"},
      {lost, error::Kind::lost, "worktree path is gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto got = resume_agent(*shared_, c.id);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), c.kind);
    EXPECT_EQ(got.error().fmt(), c.message);
    auto sup = shared_->supervisor.lock();
    // A refused resume must not leave the agent marked as starting or its queue busy, or later
    // prompts would wait for a start that isn't happening.
    EXPECT_FALSE(sup->is_starting(c.id));
    EXPECT_FALSE(sup->queue_of(c.id).busy);
  }
  EXPECT_TRUE(testing::live_children("fake-acp").empty());

  // A worktree folder that went away is marked lost with its agents.
  const auto on_deleted = add_sleeping();
  // Left to the end, because this removes the folder that all the agents on "w1" share.
  std::filesystem::remove_all(wt_);
  auto got = resume_agent(*shared_, on_deleted);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), error::Kind::lost);
  auto reg = shared_->registry.lock();
  // Nothing in the test set these flags: the resume found the folder gone and recorded it on both
  // the worktree and the agent.
  EXPECT_TRUE(reg->worktree("w1").value()->lost);
  EXPECT_EQ(reg->agent(on_deleted).value()->status, protocol::AgentStatus::lost);
}

TEST_F(BootTest, ResumeGivesWayToASleepWhileItWaits) {
  use_scenario(kHangs);
  const auto id = add_sleeping();
  auto resumed = std::async(std::launch::async, [&] { return resume_agent(*shared_, id); });
  ASSERT_TRUE(eventually([&] { return handle_stored(id); }, kWait));
  {
    auto sup = shared_->supervisor.lock();
    sleep_agent(*shared_, *sup, id);
  }
  ASSERT_EQ(resumed.wait_for(kWait), std::future_status::ready);
  // The caller of a resume gets an error when a sleep cuts it short, whereas the future of a boot
  // ends without a message.
  EXPECT_FALSE(resumed.get());
  EXPECT_TRUE(eventually([] { return testing::live_children("fake-acp").empty(); }, kWait));
  EXPECT_EQ(count(events(), "registry.changed"), 0u);
}

TEST_F(BootTest, ResumeThatTimesOutStopsItsHolder) {
  use_scenario(kHangs);
  // A resume waits its own time, even on a saved session.
  set_ready_timeouts_for_testing({.boot = std::chrono::seconds(300),
                                  .boot_with_session = std::chrono::seconds(300),
                                  .resume = std::chrono::seconds(1)});
  const auto id = add_sleeping(kBackend, std::string("saved-1"));
  const auto began = std::chrono::steady_clock::now();
  auto got = resume_agent(*shared_, id);
  // The resume runs on the test's own thread, so no wait_for can limit it. The elapsed time shows
  // which limit it used: about 1 second, not 300.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(300))
      << "it waited the boot's limit";
  ASSERT_FALSE(got);
  // The kind marks a problem with the holder, so callers can tell it from a lost worktree or an
  // unknown agent without reading the text.
  EXPECT_EQ(got.error().kind(), error::Kind::holder);
  EXPECT_EQ(got.error().fmt(), "holder: agent didn't come up in time");
  // Here a stored handle and a dead holder go together, so code that wants to know whether an
  // agent runs has to ask holder_alive. The boot that failed to reopen its session clears the
  // handle instead.
  EXPECT_TRUE(handle_stored(id)) << "the stopped holder's handle stays until the next start";
  EXPECT_FALSE(shared_->supervisor.lock()->holder_alive(id));
  EXPECT_TRUE(eventually([] { return testing::live_children("fake-acp").empty(); }, kWait));
}

// -------------------------------------------------------------------------------------------
// Parked option choices

TEST_F(BootTest, InheritedChoicesMergeWithThoseAlreadyParked) {
  auto sup = shared_->supervisor.lock();
  // No agent "a" is registered; asking for the slot is enough to create it, and parking needs
  // nothing more.
  sup->slot("a").parked = {{"model", "a"}, {"mode", "plan"}};
  // Two of the six options are usable. The others have a null value, an empty value, no value at
  // all, or an id that isn't a string, and each of them is dropped.
  const Json inherited{{"options",
                        {{{"id", "mode"}, {"currentValue", "auto"}},
                         {{"id", "effort"}, {"currentValue", "high"}},
                         {{"id", "nulled"}, {"currentValue", nullptr}},
                         {{"id", "blank"}, {"currentValue", ""}},
                         {{"id", "none"}},
                         {{"id", 7}, {"currentValue", "x"}}}}};
  park_inherited(*shared_, *sup, "a", inherited, kBackend);
  // The inherited options come first, in their own order, but a value parked earlier wins: "mode"
  // takes the first place with "plan", not "auto". "effort" is new and follows with "high".
  // "model" was only parked before, so it goes to the end.
  EXPECT_EQ(sup->slot("a").parked, (std::vector<std::pair<std::string, Json>>{
                                       {"mode", "plan"}, {"effort", "high"}, {"model", "a"}}));

  // Nothing usable and nothing parked before: nothing parked.
  park_inherited(*shared_, *sup, "b", Json{{"options", {{{"id", "x"}, {"currentValue", nullptr}}}}},
                 kBackend);
  EXPECT_TRUE(sup->slot("b").parked.empty());
}

TEST_F(BootTest, WithoutInheritedStateTheBackendsCachedStateIsParked) {
  // The cached state has the same shape as inherited state and is filed under the backend's id.
  shared_->config_cache.with([](config::Cache& c) {
    (void)c.put(kBackend, Json{{"options", {{{"id", "model"}, {"currentValue", "cached"}}}}});
  });
  auto sup = shared_->supervisor.lock();
  park_inherited(*shared_, *sup, "a", std::nullopt, kBackend);
  EXPECT_EQ(sup->slot("a").parked, (std::vector<std::pair<std::string, Json>>{{"model", "cached"}}));
  // The cache holds nothing for claude, and the fake backend's entry must not leak over to it.
  park_inherited(*shared_, *sup, "b", std::nullopt, "claude");
  EXPECT_TRUE(sup->slot("b").parked.empty());
}

// -------------------------------------------------------------------------------------------
// Grok history

TEST_F(BootTest, GrokHistoryFillsOnlyAnEmptyLiveTranscript) {
  testing::ScopedEnv env;
  env.set("GROK_HOME", (dir_.path() / "grok-home").string());
  const auto file = grok::chat_history_path(wt_, "sess-1");
  ASSERT_TRUE(file);
  std::filesystem::create_directories(file->parent_path());
  ASSERT_TRUE(fs::write_atomic(*file,
                               "{\"type\":\"user\",\"content\":\"hi there\"}\n"
                               "{\"type\":\"assistant\",\"content\":\"hello\"}\n",
                               0600));
  // Gives nullptr when the agent has no live transcript, which the checks below keep apart from a
  // transcript with no blocks.
  auto live_of = [&](const char* agent) {
    return shared_->live_transcripts.with([&](const LiveTranscripts& l) { return blocks_of(l, agent); });
  };
  shared_->live_transcripts.with([](LiveTranscripts& l) {
    // One agent has a block of its own and another has a transcript that exists but is empty. A
    // replay must treat the empty one like an agent with none.
    l["has-blocks"] = std::make_shared<Blocks>(Blocks{transcript::Block::User{.text = "mine"}});
    l["has-empty"] = std::make_shared<Blocks>();
  });

  replay_disk_history(*shared_, wt_, "sess-1", "fresh", "grok");
  replay_disk_history(*shared_, wt_, "sess-1", "has-empty", "grok");
  replay_disk_history(*shared_, wt_, "sess-1", "has-blocks", "grok");
  replay_disk_history(*shared_, wt_, "sess-1", "claude-agent", "claude");
  replay_disk_history(*shared_, wt_, "no-such-session", "missing", "grok");

  // The file has one user line and one assistant line, so a replay gives two blocks. Exactly two
  // also means that nothing was added twice.
  for (const char* agent : {"fresh", "has-empty"}) {
    auto blocks = live_of(agent);
    ASSERT_TRUE(blocks) << agent;
    ASSERT_EQ(blocks->size(), 2u) << agent;
    EXPECT_EQ(std::get<transcript::Block::User>((*blocks)[0].v).text, "hi there");
  }
  ASSERT_EQ(live_of("has-blocks")->size(), 1u);
  // The agent's own block is still there: the history neither replaced it nor was added after it.
  EXPECT_EQ(std::get<transcript::Block::User>((*live_of("has-blocks"))[0].v).text, "mine");
  // Still nullptr, not an empty transcript: a replay that doesn't apply, or finds no file, creates
  // no entry for the agent.
  EXPECT_EQ(live_of("claude-agent"), nullptr);
  EXPECT_EQ(live_of("missing"), nullptr);
  EXPECT_TRUE(events().empty()) << "a replay announces nothing";
}

TEST_F(BootTest, GrokHistoryThatIsNotRegularOrOverTheLimitIsNotReplayed) {
  testing::ScopedEnv env;
  env.set("GROK_HOME", (dir_.path() / "grok-home").string());
  const std::string history = "{\"type\":\"user\",\"content\":\"hi there\"}\n";
  // Over the limit with a readable start that an unbounded read would replay; a link to a device.
  const auto huge = grok::chat_history_path(wt_, "huge");
  const auto zero = grok::chat_history_path(wt_, "zero");
  ASSERT_TRUE(huge && zero);
  std::filesystem::create_directories(huge->parent_path());
  std::filesystem::create_directories(zero->parent_path());
  ASSERT_TRUE(fs::write_atomic(*huge, history, 0600));
  // One byte more than allowed is the smallest size that must be refused. Growing the file pads it
  // with zero bytes and leaves the valid first line in place, so a replay that read only the start
  // would produce a block.
  std::filesystem::resize_file(*huge, grok::kMaxSessionFile + 1);
  // Reading this device never reaches an end, so code that opened the link and read until end of
  // file would not return.
  std::filesystem::create_symlink("/dev/zero", *zero);

  for (const char* session : {"huge", "zero"}) {
    // The session name doubles as the agent id, so each row looks at its own transcript.
    replay_disk_history(*shared_, wt_, session, session, "grok");
    EXPECT_EQ(shared_->live_transcripts.with([&](const LiveTranscripts& l) { return blocks_of(l, session); }),
              nullptr)
        << session;
  }
}

}  // namespace
}  // namespace talvo::agent
