// Creating agents through the create request on real holders whose backend child is the scriptable
// fake agent (a user-defined backend), and the two agent requests the method table answers itself
// (cancelling an item of a turn, reading the worktree's setup state).
#include "runtime/agent/agent_create.h"

#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agents/backends/backend.h"
#include "agents/holder/holder.h"
#include "agents/supervisor/boot.h"
#include "base/system/fs.h"
#include "core/state/agent_tables.h"
#include "fixtures/fake-acp-agent/fake_agent.h"
#include "runtime/methods/agents_handlers.h"
#include "support/agents.h"
#include "support/base/processes.h"
#include "support/base/temp_dir.h"
#include "support/fake_program.h"
#include "support/test_runtime.h"

namespace talvo::runtime {
namespace agent_create_test {

using testing::eventually;
using testing::TempDir;

// One bound serves both the wait for a boot to end and the waits for killed agents to disappear,
// so a child that hangs fails an expectation instead of blocking the test for good.
constexpr auto kCreateWait = talvo::testing::kPatience;
// The ids of the two backends the fixture registers: the first starts the fake agent, the second
// names a program path that is not created, so a create on it must be refused.
constexpr const char* kFake = "fakecreate";
constexpr const char* kMissing = "fakemissing";

// Opens "fresh-1" at once; prompts are logged and never answered.
constexpr const char* kCreateReady = R"({"on": {
    "initialize": [{"result": {"protocolVersion": 1, "agentCapabilities": {"loadSession": true}}}],
    "session/new": [{"result": {"sessionId": "fresh-1"}}],
    "session/prompt": []}})";

// Each test gets its own folder, runtime and fake agent, but the list of custom backends is set
// through a free function outside the runtime, so the destructor has to empty it again. Tests call
// the request functions directly and then look at the registry, the supervisor, the saved files
// and the event stream.
class CreateAgentTest : public ::testing::Test {
 protected:
  // The scenario file must be written before any agent starts, because the child gets its path as
  // an argument. A test that needs other behaviour rewrites that file before it calls create.
  CreateAgentTest() : fake_(dir_.path(), kCreateReady) {
    std::filesystem::create_directories(wt_);
    auto config = testing::test_config();
    // The built-in Antigravity backend stands on the fake program; its boots fail, which the
    // skip-permissions rules do not care about.
    config.bin_overrides = {{"agy", fake_.program().string()}};
    auto rt = Runtime::create(testing::test_layout(dir_.path()), config, nullptr);
    EXPECT_TRUE(rt) << rt.error().fmt();
    rt_ = *rt;
    backend::CustomBackend fake;
    fake.id = kFake;
    fake.name = "Fake create";
    fake.command = fake_.program().string();
    // The scenario path is the whole argument list, and the log path travels in the environment.
    // received() later reads that log back to see what the holder sent.
    fake.args = {fake_.scenario().string()};
    fake.env = {{"FAKE_ACP_LOG", fake_.log().string()}};
    backend::CustomBackend missing;
    missing.id = kMissing;
    missing.name = "Fake missing";
    missing.command = (dir_.path() / "no-such-program").string();
    backend::set_custom({fake, missing});
    {
      auto reg = shared().registry.lock();
      // This project supplies the worktree "w1" that the successful creates use.
      registry::ProjectRec project = testing::one_tree_project(wt_);
      registry::WorktreeRec lost;
      lost.id = "w-lost";
      // The lost worktree points at the same folder as the good one, and that folder exists. A
      // create on "w-lost" is therefore refused because of the lost flag, not because the path is
      // missing on disk.
      lost.path = wt_;
      lost.lost = true;
      project.worktrees.push_back(lost);
      reg->projects.push_back(project);
    }
    // Subscribing comes after the registry is filled, so the setup adds nothing to the counts that
    // the refusal tests compare with 0.
    events_.emplace(shared().events.subscribe());
  }

  // Agents have to be gone before the members are destroyed, since their children use the program,
  // scenario and log under the temporary folder. The backend list is emptied once nothing runs on
  // it.
  ~CreateAgentTest() override {
    stop_all();
    backend::set_custom({});
  }

  state::RuntimeState& shared() { return rt_->shared(); }

  // Kills every agent and waits until their holders and children are gone.
  void stop_all() {
    // Killing comes first and the wait for child processes second: an agent can be gone from the
    // supervisor's view while its process is still exiting.
    EXPECT_TRUE(testing::kill_all_agents(shared(), kCreateWait));
    EXPECT_TRUE(eventually([] { return testing::live_children().empty(); }, kCreateWait));
  }

  Result<Reply> create(Json params) { return create_agent(*rt_, Params(params)); }

  // The agent's boot has ended (it is no longer starting).
  bool booted(const std::string& id) {
    // The supervisor lock is taken anew for each poll and released at the end of the expression,
    // so the boot can take it in between. A true answer means the boot ended, whether it succeeded
    // or failed; tests that need success check the session id or the holder as well.
    return eventually([&] { return !shared().supervisor.lock()->is_starting(id); }, kCreateWait);
  }

  registry::AgentRec record(const std::string& id) { return testing::agent_record(shared(), id); }

  std::size_t count_events(std::string_view method) { return testing::count_events(*events_, method); }

  // The methods the fake agent received, with their params.
  std::vector<Json> received() const {
    std::vector<Json> out;
    for (const auto& line : fake_.received()) {
      // Parsing without exceptions gives a discarded value for a line that is not valid JSON, for
      // example one still being written. Such a value is no object, so the line is skipped instead
      // of failing the test.
      Json j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("method")) out.push_back(std::move(j));
    }
    return out;
  }

  // Members are built in this order and destroyed in reverse. The folder comes first because the
  // worktree path and the fake agent are built from it, and so it also outlives the runtime.
  TempDir dir_;
  std::filesystem::path wt_ = dir_.path() / "wt";
  testing::FakeAgent fake_;
  std::shared_ptr<Runtime> rt_;
  // Optional because a subscriber can be made only from a runtime, which does not exist until the
  // constructor's body has run.
  std::optional<sync::Subscriber<protocol::Frame>> events_;
};

// -------------------------------------------------------------------------------------------
// Creating

TEST_F(CreateAgentTest, WaitingCreateAnswersOnceTheAgentIsUp) {
  // Taken before the request, this is a lower bound for the agent's creation time, which cannot be
  // known exactly.
  const auto before = registry::now_ms();
  // The backend and the summary carry extra blanks on purpose: "  fakecreate " must still find the
  // backend, and "  fix the parser " must be stored as "fix the parser".
  auto reply = create(Json{{"backend", std::string("  ") + kFake + " "},
                           {"worktree_id", "w1"},
                           {"summary", "  fix the parser "},
                           {"auto_allow", true},
                           {"from_agent", "a-parent"},
                           {"wait", true},
                           {"wait_secs", 20}});
  ASSERT_TRUE(reply) << reply.error().fmt();
  const Json& body = reply->body;
  const Json& agent = body["agent"];
  const std::string id = agent["id"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(agent["backend"], kFake) << "the catalogue id, not the text sent";
  EXPECT_EQ(agent["worktree_id"], "w1");
  EXPECT_EQ(agent["status"], "idle");
  EXPECT_EQ(agent["summary"], "fix the parser");
  EXPECT_EQ(agent["auto_allow"], true);
  EXPECT_EQ(agent["spawned_by"], "a-parent");
  // A create that waited comes back already marked as unread with a count of 1. The test without a
  // wait sees false and 0 for the same two fields.
  EXPECT_EQ(agent["unread_done"], true);
  EXPECT_EQ(agent["unread_count"], 1);
  EXPECT_EQ(agent["grok_session_id"], "fresh-1") << "the reply is read after the boot";
  EXPECT_GE(agent["created_ts"].get<std::uint64_t>(), before);
  EXPECT_EQ(body["config_skipped"], Json::array());
  // A new agent is answered with a complete snapshot that already contains it. A request answered
  // with an existing agent carries the registry kind instead.
  ASSERT_TRUE(reply->snapshot);
  EXPECT_EQ(reply->kind, SnapshotKind::complete);
  EXPECT_TRUE(std::ranges::any_of(reply->snapshot->agents, [&](const auto& a) { return a.id == id; }));

  {
    // Not starting is also true after a failed boot, so the holder is checked too: both together
    // show that the boot succeeded. The block releases the lock before the file is read.
    auto sup = shared().supervisor.lock();
    EXPECT_FALSE(sup->is_starting(id));
    EXPECT_TRUE(sup->has_holder(id));
  }
  const auto saved = fs::read_file(shared().paths.registry());
  ASSERT_TRUE(saved);
  // The id is looked for as plain text in the saved file, so this check does not depend on the
  // layout of the registry.
  EXPECT_NE(saved->find(id), std::string::npos);
  EXPECT_GE(count_events("registry.changed"), 2u) << "once registered, once up";
}

TEST_F(CreateAgentTest, CreateWithoutWaitLeavesTheBootRunning) {
  auto reply =
      create(Json{{"backend", kFake}, {"worktree_id", "w1"}, {"wait", "yes"}, {"flow_editor", "  "}});
  ASSERT_TRUE(reply) << reply.error().fmt();
  const std::string id = reply->body["agent"]["id"];
  // The record is copied right after the reply, while the boot may still be running. What is
  // compared on this copy is what the request itself decided; the session id, which comes from the
  // boot, is polled for below.
  const auto rec = record(id);
  EXPECT_FALSE(rec.unread_done) << "a wait given as text does not wait";
  EXPECT_EQ(rec.unread_count, 0u);
  EXPECT_FALSE(rec.auto_allow) << "a blank agentflow editor is no editor";
  EXPECT_FALSE(rec.flow_editor);
  EXPECT_FALSE(rec.spawned_by);
  // The end of the boot is awaited first, and the session id is then polled on its own, so the
  // test does not rely on the two becoming visible at the same moment.
  ASSERT_TRUE(booted(id));
  EXPECT_TRUE(
      eventually([&] { return record(id).grok_session_id == std::optional<std::string>("fresh-1"); }));
}

// The probe cache holds one backend that is not ok and no default is set, so a request without a
// backend has nothing to fall back on. The cases share one runtime, which means that anything a
// refused request left behind would also show up in the cases after it.
TEST_F(CreateAgentTest, RefusalsCreateNothing) {
  *shared().probe_cache.lock() =
      std::vector<backend::BackendProbe>{{.id = kFake, .name = "Fake", .ok = false}};
  struct Case {
    const char* name;
    Json params;
    const char* code;
    std::string message;
  };
  // Values of the wrong type and blank values count as absent: worktree 7 gives "missing
  // worktree_id", and the backend " \t" gives the same answer as no backend at all. An unknown
  // worktree, a lost one and a missing program each keep an error code of their own.
  const Case cases[] = {
      {"unknown backend", {{"backend", "x"}, {"worktree_id", "w1"}}, "error", "unknown backend: x"},
      {"no worktree", {{"backend", kFake}}, "error", "missing worktree_id"},
      {"worktree not a text", {{"backend", kFake}, {"worktree_id", 7}}, "error", "missing worktree_id"},
      {"unknown worktree",
       {{"backend", kFake}, {"worktree_id", "w-none"}},
       "unknown_worktree",
       "unknown worktree"},
      {"lost worktree", {{"backend", kFake}, {"worktree_id", "w-lost"}}, "lost", "worktree path is gone"},
      {"no backend usable",
       {{"worktree_id", "w1"}},
       "backend_missing",
       "no agent CLI found. Install one, or pass --backend."},
      {"blank backend",
       {{"backend", " \t"}, {"worktree_id", "w1"}},
       "backend_missing",
       "no agent CLI found. Install one, or pass --backend."},
      {"backend program missing",
       {{"backend", kMissing}, {"worktree_id", "w1"}},
       "backend_missing",
       (dir_.path() / "no-such-program").string() +
           " not found. Check the command in Settings. No program is at that path on this machine."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = create(c.params);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code(), c.code);
    EXPECT_EQ(reply.error().fmt(), c.message);
    // A refusal must leave no record, no supervisor slot and no event. A leftover slot would look
    // like an agent that is starting, and an event would tell clients to reload a registry that
    // has not changed.
    EXPECT_TRUE(shared().registry.lock()->agents.empty());
    EXPECT_TRUE(shared().supervisor.lock()->slots.empty());
    EXPECT_EQ(count_events("registry.changed"), 0u);
  }
}

// The stored default wins when it can run, even with no probes cached. Otherwise the first ok
// probe in list order is taken. With "fakemissing" as default and the probes claude (not ok) and
// fakecreate (ok), the answer is fakecreate; with no ok probe it is the backend_missing message.
TEST_F(CreateAgentTest, DefaultBackendRule) {
  struct Case {
    const char* name;
    std::optional<std::string> preferred;
    std::vector<backend::BackendProbe> probes;
    std::optional<std::string> want;  // none: backend_missing
  };
  const Case cases[] = {
      {"the default runs", kFake, {}, kFake},
      {"a default that cannot run falls back to the probes",
       kMissing,
       {{.id = "claude", .name = "Claude", .ok = false}, {.id = kFake, .name = "Fake", .ok = true}},
       kFake},
      {"an unknown default falls back to the probes", "nope", {{.id = kFake, .ok = true}}, kFake},
      {"the first ok probe in order",
       std::nullopt,
       {{.id = kFake, .ok = true}, {.id = "claude", .ok = true}},
       kFake},
      {"no probe ok", std::nullopt, {{.id = kFake, .ok = false}}, std::nullopt},
      {"no probe at all", kMissing, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both inputs of the rule are overwritten for each case, so no case depends on the one before
    // it.
    shared().settings.lock()->default_backend = c.preferred;
    *shared().probe_cache.lock() = c.probes;
    auto got = default_backend(shared());
    if (c.want) {
      ASSERT_TRUE(got) << got.error().fmt();
      EXPECT_EQ((*got)->id, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().fmt(), "no agent CLI found. Install one, or pass --backend.");
    }
  }
  // A blank backend in the request takes the same road.
  shared().settings.lock()->default_backend = kFake;
  auto reply = create(Json{{"backend", "   "}, {"worktree_id", "w1"}});
  ASSERT_TRUE(reply) << reply.error().fmt();
  EXPECT_EQ(reply->body["agent"]["backend"], kFake);
  EXPECT_TRUE(booted(reply->body["agent"]["id"]));
}

// The request names another backend and an unknown worktree, which alone would be refused as
// unknown_worktree. Getting "a-held" back shows that the lookup by session comes before the
// worktree check, and the unchanged registry shows that nothing was created.
TEST_F(CreateAgentTest, AnAgentHoldingTheSessionIsAnsweredInstead) {
  registry::AgentRec held;
  held.id = "a-held";
  held.worktree_id = "w1";
  held.backend = "claude";
  held.grok_session_id = "sess-9";
  shared().registry.lock()->agents.push_back(held);
  auto reply = create(Json{{"backend", kFake}, {"worktree_id", "w-none"}, {"session_id", "sess-9"}});
  ASSERT_TRUE(reply) << reply.error().fmt();
  EXPECT_EQ(reply->body["existing"], true);
  EXPECT_EQ(reply->body["agent"]["id"], "a-held");
  ASSERT_TRUE(reply->snapshot);
  EXPECT_EQ(reply->kind, SnapshotKind::registry);
  EXPECT_EQ(shared().registry.lock()->agents.size(), 1u);
  EXPECT_TRUE(shared().supervisor.lock()->slots.empty());
  EXPECT_EQ(count_events("registry.changed"), 0u);
}

TEST_F(CreateAgentTest, FailedRegistrySaveRefusesTheCreateAndLeavesNothing) {
  // A folder where the file should be: every save fails.
  std::filesystem::remove(shared().paths.registry());
  // The folder is left empty, so that a plain remove can clear the path again for the retry below;
  // remove fails on a folder with something in it.
  std::filesystem::create_directories(shared().paths.registry());
  auto reply = create(Json{{"backend", kFake}, {"worktree_id", "w1"}, {"wait", true}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code(), "io");
  EXPECT_TRUE(shared().registry.lock()->agents.empty()) << "no record stays for a later save";
  EXPECT_TRUE(shared().supervisor.lock()->slots.empty()) << "nothing starting";
  EXPECT_TRUE(testing::live_children().empty()) << "no boot began";
  EXPECT_EQ(count_events("registry.changed"), 0u);

  // The retry, once the disk takes it, makes the one agent.
  std::filesystem::remove(shared().paths.registry());
  // The retry must not meet a leftover of the failed attempt, hence the final count of exactly one
  // agent.
  auto again = create(Json{{"backend", kFake}, {"worktree_id", "w1"}});
  ASSERT_TRUE(again) << again.error().fmt();
  EXPECT_TRUE(booted(again->body["agent"]["id"]));
  EXPECT_EQ(shared().registry.lock()->agents.size(), 1u);
}

// Unlike a failed save, a failed or slow boot keeps the agent's record, and the error data names
// it so that the caller can find it. In the first case the child exits long before the 20 s limit;
// in the second it sleeps 2.5 s against a limit of 1 s, so the wait ends first.
TEST_F(CreateAgentTest, BootFailureAndTimeOutOfAWaitingCreate) {
  struct Case {
    const char* name;
    const char* scenario;
    std::uint64_t wait_secs;
    const char* code;
    const char* message_start;
  };
  const Case cases[] = {
      {"the child exits", R"({"on": {"initialize": [{"exit": 3}]}})", 20, "boot_failed",
       "holder: agent exited during startup"},
      {"the child is slow", R"({"on": {"initialize": [{"sleep_ms": 2500}, {"result": {"protocolVersion": 1}}],
           "session/new": [{"result": {"sessionId": "late-1"}}]}})",
       1, "spawn_timeout", "still starting after 1s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is rewritten before the create because each new child is started with this path; a
    // child that already runs is not the one under test.
    testing::write_file(fake_.scenario(), c.scenario);
    auto reply =
        create(Json{{"backend", kFake}, {"worktree_id", "w1"}, {"wait", true}, {"wait_secs", c.wait_secs}});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code(), c.code);
    EXPECT_TRUE(reply.error().fmt().starts_with(c.message_start)) << reply.error().fmt();
    // New records are appended, so the last one belongs to the create that just failed.
    const std::string id = shared().registry.lock()->agents.back().id;
    EXPECT_EQ(reply.error().data()["agent_id"], id);
    // Either way the boot runs to its end; the slow one still comes up.
    ASSERT_TRUE(booted(id));
    // The agents of this case are killed before the next one starts, but their records stay in the
    // registry, which the check after the loop relies on.
    stop_all();
  }
  // The slow case ran last, so the last record is its agent. It holds "late-1" although its
  // creator was told spawn_timeout: giving up the wait does not stop the boot.
  const std::string slow = shared().registry.lock()->agents.back().id;
  EXPECT_EQ(record(slow).grok_session_id, std::optional<std::string>("late-1"));

  // A wait of a fraction or a text is no wait limit: the default one outlasts the slow child.
  for (const Json& secs : {Json(1.5), Json("1")}) {
    SCOPED_TRACE(secs.dump());
    // The slow scenario is still in place. If 1.5 or "1" were read as one second, this create
    // would end in spawn_timeout, because the child sleeps for 2.5 s.
    auto reply = create(Json{{"backend", kFake}, {"worktree_id", "w1"}, {"wait", true}, {"wait_secs", secs}});
    ASSERT_TRUE(reply) << reply.error().fmt();
    EXPECT_EQ(reply->body["agent"]["grok_session_id"], "late-1");
  }
}

// A waiting create that names no limit outlasts the boot's own limit by 2 s, so a boot that gives
// up at its limit answers with its failure, not with "still starting".
TEST_F(CreateAgentTest, TheDefaultWaitOutlastsTheBootsOwnLimit) {
  // The boot limits are set through a free function and would leak into later tests. Resetting
  // them in a destructor also covers the case where an ASSERT leaves the test early.
  struct ShortBoot {
    ShortBoot() {
      agent::set_ready_timeouts_for_testing(
          {.boot = std::chrono::seconds(1), .boot_with_session = std::chrono::seconds(40)});
    }
    ~ShortBoot() { agent::set_ready_timeouts_for_testing({}); }
  } short_boot;
  // The wait is the boot limit plus 2 s: 1 + 2 = 3 without a session and 40 + 2 = 42 with one. The
  // create below can thus wait 3 s, while the boot gives up after 1 s and its error arrives first.
  EXPECT_EQ(default_wait_secs(false), 3u);
  EXPECT_EQ(default_wait_secs(true), 42u);

  testing::write_file(fake_.scenario(), R"({"on": {"initialize": []}})");  // never answers
  auto reply = create(Json{{"backend", kFake}, {"worktree_id", "w1"}, {"wait", true}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code(), "boot_failed");
  EXPECT_EQ(reply.error().fmt(), "holder: agent didn't come up in time");
  EXPECT_EQ(reply.error().data()["agent_id"], shared().registry.lock()->agents.back().id);
}

TEST_F(CreateAgentTest, AntigravitySkipPermissionsRules) {
  // stored_before is put into the settings before the request, agent_skips is what the new agent
  // must carry, and stored_after is the setting left for later agents. The last two can differ
  // within one request.
  struct Case {
    const char* name;
    Json params;
    bool stored_before;
    bool agent_skips;
    bool stored_after;
  };
  // For the agent, an editor comes first, then the top-level flag, then config, then the stored
  // default. The stored default moves only where no session, editor or spawning agent is named,
  // and config then beats the top level: top level true with config false gives an agent that
  // skips and a stored false.
  const Case cases[] = {
      {"the stored default", Json::object(), true, true, true},
      {"top level, no session", {{"skip_permissions", true}}, false, true, true},
      {"top level with a session keeps the default",
       {{"skip_permissions", true}, {"session_id", "s-1"}},
       false,
       true,
       false},
      {"top level wins for the agent, config for the default",
       {{"skip_permissions", true}, {"config", {{"skip_permissions", false}}}},
       true,
       true,
       false},
      {"camel case inside config", {{"config", {{"skipPermissions", true}}}}, false, true, true},
      {"an unusable snake-case key hides the camel-case one",
       {{"config", {{"skip_permissions", "yes"}, {"skipPermissions", true}}}},
       false,
       false,
       false},
      {"an editor always skips and leaves the default",
       {{"flow_editor", "f1"}, {"skip_permissions", false}},
       false,
       true,
       false},
      {"a spawning agent leaves the default",
       {{"from_agent", "a-1"}, {"config", {{"skip_permissions", true}}}},
       false,
       true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Changed in memory only, so the settings file keeps whatever the last request wrote to it.
    // The check after the loop depends on this.
    shared().settings.lock()->agy_skip_permissions = c.stored_before;
    Json params = c.params;
    params["backend"] = "agy";
    params["worktree_id"] = "w1";
    auto reply = create(params);
    // The create does not wait, so it succeeds although the fake program cannot boot as this
    // backend. The failed boot is awaited at the end of the loop.
    ASSERT_TRUE(reply) << reply.error().fmt();
    EXPECT_EQ(reply->body["agent"].value("skip_permissions", false), c.agent_skips);
    EXPECT_EQ(shared().settings.lock()->agy_skip_permissions, c.stored_after);
    ASSERT_TRUE(booted(reply->body["agent"]["id"]));
  }
  // The last change of the default (camel case inside config) reached settings.json.
  const auto file = fs::read_file(shared().paths.settings());
  ASSERT_TRUE(file);
  // The cases after the camel-case one put false into memory. The file still saying true shows
  // that none of them saved the settings.
  EXPECT_EQ(Json::parse(*file)["agy_skip_permissions"], true);

  // Other backends ignore the flag and leave the setting alone.
  shared().settings.lock()->agy_skip_permissions = true;
  auto other =
      create(Json{{"backend", kFake}, {"worktree_id", "w1"}, {"config", {{"skip_permissions", false}}}});
  ASSERT_TRUE(other) << other.error().fmt();
  EXPECT_EQ(other->body["agent"].value("skip_permissions", false), false);
  EXPECT_TRUE(shared().settings.lock()->agy_skip_permissions);
  EXPECT_TRUE(booted(other->body["agent"]["id"]));
}

// Choices are matched against the options cached for the backend. One that has no matching option
// does not fail the create but is listed in config_skipped.
TEST_F(CreateAgentTest, OptionChoices) {
  // No cached options: effort has nowhere to go, the empty model is no choice at all.
  auto bare = create(
      Json{{"backend", kFake}, {"worktree_id", "w1"}, {"config", {{"model", ""}, {"effort", "High"}}}});
  ASSERT_TRUE(bare) << bare.error().fmt();
  EXPECT_EQ(bare->body["config_skipped"], Json::array({"effort"}));
  ASSERT_TRUE(booted(bare->body["agent"]["id"]));

  // The cache offers a single option, the model, with "small" as its current value and "big" as
  // the alternative. Any other choice therefore has to be skipped.
  const Json cached{{"options",
                     {{{"id", "model"},
                       {"category", "model"},
                       {"currentValue", "small"},
                       {"options", {{{"value", "small"}}, {{"value", "big"}}}}}}},
                    {"usage", nullptr}};
  ASSERT_TRUE(shared().config_cache.lock()->put(kFake, cached));
  // The remembered default is the current value in the cached options; index 0 is the model, the
  // one option stored above.
  const auto model_of = [&] {
    return (*shared().config_cache.lock()->get(kFake))["options"][0]["currentValue"].get<std::string>();
  };
  struct Case {
    const char* name;
    Json params;
    Json skipped;
    const char* remembered;
  };
  // "BIG" has to match the value "big" whatever its case. The order matters: the spawned agent's
  // choice must leave "small" in place before the second case turns it into "big". "fast" and
  // "mode" are not among the cached options and are reported as skipped.
  const Case cases[] = {
      {"an agent's choice is not remembered",
       {{"from_agent", "a-1"}, {"config", {{"model", "BIG"}, {"fast", "on"}}}},
       Json::array({"fast"}),
       "small"},
      {"a person's choice becomes the next default",
       {{"config", {{"model", "BIG"}, {"mode", "plan"}}}},
       Json::array({"mode"}),
       "big"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json params = c.params;
    params["backend"] = kFake;
    params["worktree_id"] = "w1";
    auto reply = create(params);
    ASSERT_TRUE(reply) << reply.error().fmt();
    EXPECT_EQ(reply->body["config_skipped"], c.skipped);
    EXPECT_EQ(model_of(), c.remembered);
    ASSERT_TRUE(booted(reply->body["agent"]["id"]));
  }
}

// -------------------------------------------------------------------------------------------
// The table's own agent requests

TEST_F(CreateAgentTest, CancelItemReachesTheAgentsHolder) {
  // Waiting here means the holder is attached and the session "fresh-1" is open before the first
  // cancel is sent.
  auto reply = create(Json{{"backend", kFake}, {"worktree_id", "w1"}, {"wait", true}});
  ASSERT_TRUE(reply) << reply.error().fmt();
  const std::string id = reply->body["agent"]["id"];
  struct Case {
    Json params;
    const char* method;  // what the holder sends the agent
    Json want;
  };
  // An empty session_id falls back to the agent's own session, and an empty terminal_id counts as
  // none, so the second case cancels the tool call. With neither a terminal nor a tool call the
  // whole session is cancelled, here the one named in the request.
  const Case cases[] = {
      {{{"session_id", ""}, {"terminal_id", "t1"}, {"tool_call_id", 42}},
       "terminal/cancel",
       {{"sessionId", "fresh-1"}, {"terminalId", "t1"}}},
      {{{"tool_call_id", "c1"}, {"terminal_id", ""}},
       "tool_call/cancel",
       {{"sessionId", "fresh-1"}, {"toolCallId", "c1"}}},
      {{{"session_id", "other"}}, "session/cancel", {{"sessionId", "other"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    Json params = c.params;
    params["agent_id"] = id;
    auto done = cancel_item(*rt_, Params(params));
    ASSERT_TRUE(done) << done.error().fmt();
    EXPECT_EQ(done->body, Json::object());
    // The reply can arrive before the child has logged the message, so the log is polled. The
    // params are compared as a whole, so an extra key would fail the case too.
    EXPECT_TRUE(eventually([&] {
      const auto got = received();
      return std::ranges::any_of(
          got, [&](const Json& m) { return m["method"] == c.method && m["params"] == c.want; });
    })) << "the agent received "
        << c.method;
  }

  auto missing = cancel_item(*rt_, Params(Json{{"tool_call_id", "c1"}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().fmt(), "missing agent_id");

  // Asleep: no holder channel, nothing sent.
  {
    auto sup = shared().supervisor.lock();
    agent::sleep_agent(shared(), *sup, id);
  }
  // The count is taken after the agent went to sleep, so that a difference could come only from
  // the cancel request.
  const auto before = received().size();
  auto asleep = cancel_item(*rt_, Params(Json{{"agent_id", id}}));
  ASSERT_FALSE(asleep);
  EXPECT_EQ(asleep.error().fmt(), "holder: disconnected");
  EXPECT_EQ(received().size(), before);
}

TEST_F(CreateAgentTest, AgentSetupNamesItsWorktreesSetupState) {
  registry::AgentRec rec;
  rec.id = "a-1";
  rec.worktree_id = "w1";
  rec.backend = kFake;
  registry::AgentRec orphan = rec;
  orphan.id = "a-orphan";
  orphan.worktree_id = "w-gone";
  // The records are written straight into the registry and no agent is started, which shows that
  // the setup state is read without a holder.
  shared().registry.lock()->agents = {rec, orphan};

  const auto setup_of = [&](Json params) { return agent_setup(*rt_, Params(params)); };
  auto none = setup_of(Json{{"agent_id", "a-1"}});
  ASSERT_TRUE(none) << none.error().fmt();
  // A worktree without a recorded setup is answered with an explicit null, not with a missing key.
  EXPECT_EQ(none->body, (Json{{"setup", nullptr}}));

  (*shared().registry.lock()->worktree_mut("w1"))->setup = protocol::Setup::failed(2);
  auto failed = setup_of(Json{{"agent_id", "a-1"}});
  ASSERT_TRUE(failed) << failed.error().fmt();
  EXPECT_EQ(failed->body, (Json{{"setup", {{"state", "failed"}, {"code", 2}}}}));

  struct Case {
    Json params;
    const char* message;
  };
  // The agent is looked up before its worktree, so each broken link has its own message: "a-none"
  // has no record, while "a-orphan" has one that points at a worktree the registry does not hold.
  const Case cases[] = {
      {Json::object(), "missing agent_id"},
      {{{"agent_id", "a-none"}}, "unknown agent"},
      {{{"agent_id", "a-orphan"}}, "unknown worktree"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto got = setup_of(c.params);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().fmt(), c.message);
  }
}

}  // namespace agent_create_test
}  // namespace talvo::runtime
