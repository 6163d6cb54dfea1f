// The flag, title and viewed-mark requests. The skip-permissions flag runs on agy agents whose
// program is the fake ACP agent (through the backend's program override): a change restarts the
// agent on its saved session with its queued prompts and parked choices kept and its open
// permission requests cancelled; the same value only stores the default.
#include "runtime/agent/agent_flags.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agents/supervisor/prompt_entry.h"
#include "base/system/fs.h"
#include "runtime/agent/agent_send.h"
#include "runtime/live_agents.h"
#include "store/settings/settings.h"

namespace talvo::runtime {
namespace {

using testing::eventually;

constexpr const char* kAgy = "agy";

// The agents run on a small shell wrapper around the fake agent, so a test can check both the
// arguments each start received and the messages the agent then logged. Some tests boot a real
// agent, others only edit the record of a sleeping one.
class FlagsTest : public testing::LiveAgents {
 protected:
  // The wrapper sets the log path and replaces itself with the fake agent through exec, so the
  // process id stays the same. It does not pass its own arguments on; they are read back from the
  // wrapper's recorded runs. The quotes keep paths with blanks in one piece.
  FlagsTest()
      : agy_bin_(dir_.path(), "agy-bin",
                 "FAKE_ACP_LOG='" + fake_.log().string() + "' exec '" + fake_.program().string() + "' '" +
                     fake_.scenario().string() + "'") {
    ::setenv("VESK_BACKEND_BIN_AGY", agy_bin_.path().c_str(), 1);
  }
  // The agents are stopped first, while the override still points at the wrapper, so that no start
  // during teardown can pick up another program.
  ~FlagsTest() override {
    stop_all();
    ::unsetenv("VESK_BACKEND_BIN_AGY");
  }

  // The arguments of the latest start of the agy program.
  std::vector<std::string> last_agy_args(std::size_t runs) const {
    // The placeholder makes a start that did not happen show up as a readable difference in the
    // comparison. The run count matters: asking for 2 skips the first boot and gives the arguments
    // of the restart.
    if (!agy_bin_.wait_runs(runs)) return {"(not started)"};
    return agy_bin_.wait_run().value_or(testing::Run{}).args;
  }

  // An agy agent registered and booted as the create request does.
  std::string boot_agy(bool skip) {
    std::string id;
    std::uint64_t seq = 0;
    {
      // Registering the agent, setting its flag and reading its boot number happen under both
      // locks, so nothing can change the agent in between. The block then releases them, because
      // the boot awaited below runs while this thread blocks.
      auto [reg, sup] = sync::lock_in_order(shared_->registry, shared_->supervisor);
      auto rec = agent::register_agent(*reg, *sup, "w1", std::nullopt, kAgy, std::string("agy"));
      EXPECT_TRUE(rec) << rec.error().fmt();
      if (!rec) return {};
      id = rec->id;
      // The flag is set before the boot starts, so the first process already runs with the value
      // the test asked for.
      reg->agent_mut(id).value()->skip_permissions = skip;
      seq = sup->boot_seq_of(id);
    }
    // get() blocks until the boot has ended; a value in the result is the error text, an empty one
    // means success.
    auto failed = agent::boot_agent_seq(shared_, id, std::nullopt, seq).get();
    EXPECT_FALSE(failed.has_value()) << *failed;
    return id;
  }

  // Turns a sleeping agent into an agy one by editing its record. No process is started, which
  // suits the tests on refusals and on saving.
  std::string add_agy(bool skip) {
    const auto id = add_sleeping();
    auto reg = shared_->registry.lock();
    auto* rec = reg->agent_mut(id).value();
    rec->backend = kAgy;
    rec->skip_permissions = skip;
    return id;
  }

  // The reference points into the registry, so the caller has to hold the registry lock for as
  // long as it uses it.
  registry::AgentRec& rec_of(registry::Registry& reg, const std::string& id) {
    return *reg.agent_mut(id).value();
  }

  bool stored_default() {
    return shared_->settings.with([](const settings::Settings& s) { return s.agy_skip_permissions; });
  }

  // A folder where the file goes: every save of it fails.
  static void block_file(const std::filesystem::path& file) {
    // The inner folder keeps the path from being empty, so it cannot be replaced by a file or
    // cleared with a plain remove; the test that unblocks it uses remove_all.
    std::filesystem::remove(file);
    std::filesystem::create_directories(file / "blocker");
  }

  testing::FakeProgram agy_bin_;
};

// -------------------------------------------------------------------------------------------
// Skip permissions

TEST_F(FlagsTest, SkipPermissionsRefusals) {
  // Four agents cover the rules on the agent itself: a plain agy one, one marked lost, one that is
  // a node of an agentflow, and one on another backend.
  ASSERT_TRUE(rt_);
  const auto agy = add_agy(false);
  const auto lost = add_agy(false);
  const auto node = add_agy(false);
  const auto other = add_sleeping();
  {
    auto reg = shared_->registry.lock();
    rec_of(*reg, lost).status = protocol::AgentStatus::lost;
    rec_of(*reg, node).flow = protocol::FlowTag{"f-1", "run-9", "build", ""};
  }
  struct Case {
    Json params;
    error::Kind kind;
    std::string message;
  };
  // The flag must be a JSON boolean, so "yes" is refused just like a missing value. The other
  // refusals depend on the agent's record and use a valid flag, so that nothing else can cause
  // them.
  const Case cases[] = {
      {{{"on", true}}, error::Kind::error, "missing agent_id"},
      {{{"agent_id", agy}}, error::Kind::error, "missing on"},
      {{{"agent_id", agy}, {"on", "yes"}}, error::Kind::error, "missing on"},
      {{{"agent_id", "nobody"}, {"on", true}}, error::Kind::unknown_agent, "unknown agent"},
      {{{"agent_id", lost}, {"on", true}}, error::Kind::lost, "worktree path is gone"},
      {{{"agent_id", other}, {"on", true}}, error::Kind::error, "only Antigravity supports Skip Permissions"},
      {{{"agent_id", node}, {"on", true}},
       error::Kind::error,
       "Agentflow Antigravity nodes keep Skip Permissions on"},
  };
  for (const auto& c : cases) {
    auto r = call(set_skip_permissions, c.params);
    ASSERT_FALSE(r) << c.params.dump();
    EXPECT_EQ(r.error().kind(), c.kind) << c.params.dump();
    EXPECT_EQ(r.error().fmt(), c.message) << c.params.dump();
  }
  EXPECT_FALSE(stored_default()) << "a refused request stores no default";
  EXPECT_EQ(count_events("registry.changed"), 0u);
  EXPECT_FALSE(shared_->supervisor.lock()->is_starting(node));
}

TEST_F(FlagsTest, SameValueOnlyStoresTheDefault) {
  ASSERT_TRUE(rt_);
  // The agent already has the flag while the stored default is still false, so the default is the
  // one thing the request can change.
  const auto id = add_agy(true);
  auto r = call(set_skip_permissions, {{"agent_id", id}, {"on", true}});
  ASSERT_TRUE(r) << r.error().fmt();
  EXPECT_EQ(r->body, (Json{{"ok", true}}));
  EXPECT_EQ(r->kind, SnapshotKind::complete);
  EXPECT_TRUE(stored_default());
  // Loading the file anew separates what was saved from what is merely in memory.
  EXPECT_TRUE(settings::Settings::load(shared_->paths.settings()).agy_skip_permissions) << "and saved";
  EXPECT_EQ(count_events("registry.changed"), 0u);
  EXPECT_FALSE(shared_->supervisor.lock()->is_starting(id)) << "no restart";
}

TEST_F(FlagsTest, EditorRestartsWithoutTouchingTheDefault) {
  ASSERT_TRUE(rt_);
  const auto id = boot_agy(false);
  // With an editor the value belongs to this agent alone. The flag really changes here, from false
  // to true, so a restart is due but the stored default must stay false.
  shared_->registry.lock()->agent_mut(id).value()->flow_editor = "flow-1";
  const auto old_pid = record(id).grok_pid;
  ASSERT_TRUE(call(set_skip_permissions, {{"agent_id", id}, {"on", true}}));
  EXPECT_FALSE(stored_default());
  EXPECT_TRUE(record(id).skip_permissions);
  ASSERT_TRUE(up(id));
  // A different process id proves that a new child was started. Its arguments are those of run 2,
  // as run 1 was the boot without the flag.
  EXPECT_NE(record(id).grok_pid, old_pid);
  EXPECT_EQ(last_agy_args(2), std::vector<std::string>{"--dangerously-skip-permissions"});
}

TEST_F(FlagsTest, RestartKeepsQueuedPromptsAndParkedChoicesAndCancelsOpenRequests) {
  ASSERT_TRUE(rt_);
  const auto id = boot_agy(false);
  const auto old_pid = record(id).grok_pid;
  ASSERT_TRUE(old_pid);
  // The fake never ends a turn: the first prompt runs, the next two wait.
  for (const char* text : {"one", "two", "three"}) {
    auto sent = send_agent(*rt_, Params(Json{{"agent_id", id}, {"text", text}}));
    ASSERT_TRUE(sent) << sent.error().fmt();
  }
  // One prompt in the agent's log means "one" is running and "two" and "three" are still queued,
  // which is the state the restart has to keep.
  ASSERT_TRUE(eventually([&] { return prompts().size() == 1; }, kWait));
  // Two requests are planted in the transcript: the pending one must become cancelled, and the one
  // already answered with "allow" must stay untouched.
  const transcript::Block asked(
      transcript::Block::Need{"7", "session/request_permission", Json{{"tool", "rm"}}, "pending", ""});
  const transcript::Block answered(
      transcript::Block::Need{"6", "session/request_permission", Json{{"tool", "ls"}}, "answered", "allow"});
  {
    auto sup = shared_->supervisor.lock();
    sup->slot(id).parked = {{"model", Json("big")}};
    // Set to a value other than zero so that the reset by the restart can be seen.
    sup->slot(id).keepalive = 2;
    shared_->live_transcripts.lock()->insert_or_assign(
        id, std::make_shared<agent::Blocks>(agent::Blocks{answered, asked}));
  }
  (void)count_events("registry.changed");

  auto r = call(set_skip_permissions, {{"agent_id", id}, {"on", true}});
  ASSERT_TRUE(r) << r.error().fmt();
  EXPECT_EQ(r->kind, SnapshotKind::complete);
  EXPECT_TRUE(stored_default());
  EXPECT_TRUE(record(id).skip_permissions);
  EXPECT_EQ(count_events("agent.resync"), 1u);
  {
    auto sup = shared_->supervisor.lock();
    EXPECT_EQ(sup->queued_texts(id), (std::vector<std::string>{"two", "three"}));
    EXPECT_EQ(sup->slot(id).keepalive, 0u);
  }
  // The expected transcript is built from a copy of the pending request with just its status
  // changed, so a lost block, a changed order or any other altered field fails the comparison.
  auto cancelled = *asked.as<transcript::Block::Need>();
  cancelled.status = "cancelled";
  const agent::Blocks expected{answered, transcript::Block(cancelled)};
  EXPECT_EQ(*agent::blocks_of(*shared_->live_transcripts.lock(), id), expected);
  const auto cache = shared_->paths.agent_transcript(id);
  ASSERT_TRUE(cache);
  // The transcript file may be written after the reply, so it is polled instead of read once.
  ASSERT_TRUE(eventually(
      [&] {
        const auto text = fs::read_file(*cache);
        return text && text->find("cancelled") != std::string::npos;
      },
      kWait))
      << "the cancelled request is saved for the session";

  // Up again on the same session: the first waiting prompt goes out, the other still waits.
  ASSERT_TRUE(up(id));
  EXPECT_NE(record(id).grok_pid, old_pid);
  EXPECT_TRUE(testing::reaped(static_cast<pid_t>(*old_pid)));
  EXPECT_EQ(last_agy_args(2), std::vector<std::string>{"--dangerously-skip-permissions"});
  // The log spans both processes: the first entry is "one" from before the restart, so the second
  // must be "two". "three" stays queued because the fake does not end the turn "two" began.
  ASSERT_TRUE(eventually([&] { return prompts().size() == 2; }, kWait));
  EXPECT_NE(prompts()[1].find("two"), std::string::npos);
  EXPECT_EQ(shared_->supervisor.lock()->queued_texts(id), std::vector<std::string>{"three"});
  // The saved session has to be loaded again; a restart that opened a new one would lose the
  // conversation without failing the checks above.
  bool loaded = false;
  for (const auto& line : fake_.received()) loaded = loaded || line.find("session/load") != std::string::npos;
  EXPECT_TRUE(loaded) << "the saved session is resumed";
  EXPECT_TRUE(eventually(
      [&] {
        const auto lines = fake_.received();
        return std::ranges::any_of(
            lines, [](const std::string& l) { return l.find("\"big\"") != std::string::npos; });
      },
      kWait))
      << "the parked choice reaches the new session";
}

TEST_F(FlagsTest, SkipPermissionsSaveFailures) {
  ASSERT_TRUE(rt_);
  // settings.json cannot be written: nothing changes.
  const auto id = add_agy(false);
  // The default is saved before the agent is changed, so a failure here must leave the setting,
  // the agent's flag and its process as they were.
  block_file(shared_->paths.settings());
  auto r = call(set_skip_permissions, {{"agent_id", id}, {"on", true}});
  ASSERT_FALSE(r);
  EXPECT_FALSE(stored_default());
  EXPECT_FALSE(record(id).skip_permissions);
  EXPECT_FALSE(shared_->supervisor.lock()->is_starting(id));

  // registry.json cannot be written: the error is reported before the agent is touched, and the
  // flag stays as it was.
  std::filesystem::remove_all(shared_->paths.settings());
  // An editor does not touch the stored default, so the registry is the one file whose save can
  // fail in this half.
  const auto editor = add_agy(false);
  shared_->registry.lock()->agent_mut(editor).value()->flow_editor = "flow-1";
  block_file(shared_->paths.registry());
  r = call(set_skip_permissions, {{"agent_id", editor}, {"on", true}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::io) << r.error().fmt();
  EXPECT_FALSE(record(editor).skip_permissions);
  EXPECT_FALSE(shared_->supervisor.lock()->is_starting(editor));
}

// -------------------------------------------------------------------------------------------
// Auto-allow, title, viewed mark

TEST_F(FlagsTest, AutoAllowAndTheAgentflowOverride) {
  ASSERT_TRUE(rt_);
  const auto running = boot_agent();
  const auto node = add_sleeping();
  // The flow tag makes this agent a node of an agentflow, for which turning the flag off is also
  // recorded as force_off.
  shared_->registry.lock()->agent_mut(node).value()->flow = protocol::FlowTag{"f-1", "run-9", "build", ""};
  struct Case {
    std::string id;
    Json on;  // null: absent
    bool auto_allow;
    bool force_off;
  };
  // The cases run in order on the same two agents, so each starts from what the last one left: the
  // running agent is switched on first so that an absent value can be seen to switch it off. The
  // text "true" is no boolean and counts as off. On the node, off sets force_off and on clears it.
  const Case cases[] = {
      {running, true, true, false}, {running, nullptr, false, false}, {running, "true", false, false},
      {node, false, false, true},   {node, true, true, false},
  };
  for (const auto& c : cases) {
    Json params{{"agent_id", c.id}};
    if (!c.on.is_null()) params["on"] = c.on;
    (void)count_events("registry.changed");
    auto r = call(set_auto_allow, params);
    ASSERT_TRUE(r) << params.dump() << " " << r.error().fmt();
    EXPECT_EQ(r->body, (Json{{"ok", true}}));
    EXPECT_EQ(r->kind, SnapshotKind::registry);
    EXPECT_EQ(count_events("registry.changed"), 1u);
    const auto rec = record(c.id);
    EXPECT_EQ(rec.auto_allow, c.auto_allow) << params.dump();
    EXPECT_EQ(rec.force_off, c.force_off) << params.dump();
    // Each change must have reached the file by the time the reply is given, so the registry is
    // loaded from disk here.
    auto saved = registry::Registry::load(shared_->paths.registry());
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved->agent(c.id))->auto_allow, c.auto_allow) << params.dump();
  }
  // The holder is still attached after all the changes, which shows that this flag needs no
  // restart.
  EXPECT_TRUE(shared_->supervisor.lock()->has_holder(running));
}

TEST_F(FlagsTest, TitleIsTrimmedAndBlankClearsIt) {
  ASSERT_TRUE(rt_);
  const auto id = add_sleeping("the summary");
  struct Case {
    Json title;  // null: absent
    std::optional<std::string> stored;
    std::string label;
  };
  // Setting and clearing take turns, so each clearing case has a title to remove. A blank, absent
  // or non-text title clears the override, and the label then falls back to the summary.
  const Case cases[] = {
      {"  Fix the build \n", "Fix the build", "Fix the build"},
      {"  ", std::nullopt, "the summary"},
      {"Again", "Again", "Again"},
      {nullptr, std::nullopt, "the summary"},
      {"Once more", "Once more", "Once more"},
      {42, std::nullopt, "the summary"},
  };
  for (const auto& c : cases) {
    Json params{{"agent_id", id}};
    if (!c.title.is_null()) params["title"] = c.title;
    auto r = call(set_agent_title, params);
    ASSERT_TRUE(r) << params.dump() << " " << r.error().fmt();
    EXPECT_EQ(r->kind, SnapshotKind::registry);
    const auto rec = record(id);
    EXPECT_EQ(rec.title_override, c.stored) << params.dump();
    EXPECT_EQ(rec.display_label(), c.label) << params.dump();
  }
}

TEST_F(FlagsTest, MarkViewedClearsTheUnreadMarks) {
  ASSERT_TRUE(rt_);
  const auto id = add_sleeping();
  {
    auto reg = shared_->registry.lock();
    // Both marks start away from their cleared values, otherwise the checks below would pass
    // without any work done.
    rec_of(*reg, id).unread_done = true;
    rec_of(*reg, id).unread_count = 4;
  }
  auto r = call(mark_viewed, {{"agent_id", id}});
  ASSERT_TRUE(r) << r.error().fmt();
  EXPECT_EQ(r->body, (Json{{"ok", true}}));
  EXPECT_EQ(r->kind, SnapshotKind::registry);
  EXPECT_FALSE(record(id).unread_done);
  EXPECT_EQ(record(id).unread_count, 0u);
  EXPECT_EQ(count_events("registry.changed"), 1u);
  EXPECT_TRUE(call(mark_viewed, {{"agent_id", "nobody"}})) << "an unknown agent is no error";
}

TEST_F(FlagsTest, RefusalsAndSaveFailuresOfTheRecordRequests) {
  ASSERT_TRUE(rt_);
  const auto id = add_sleeping();
  // An id that is not text, such as 3, is refused like a missing one. mark_viewed has no case for
  // an unknown agent here because it answers that one with success.
  const testing::Refusal refusals[] = {
      {"set_auto_allow", set_auto_allow, {{"on", true}}, error::Kind::error, "missing agent_id"},
      {"set_agent_title", set_agent_title, {{"agent_id", 3}}, error::Kind::error, "missing agent_id"},
      {"mark_viewed", mark_viewed, Json::object(), error::Kind::error, "missing agent_id"},
      {"set_auto_allow",
       set_auto_allow,
       {{"agent_id", "nobody"}},
       error::Kind::unknown_agent,
       "unknown agent"},
      {"set_agent_title",
       set_agent_title,
       {{"agent_id", "nobody"}, {"title", "x"}},
       error::Kind::unknown_agent,
       "unknown agent"},
  };
  testing::expect_refusals(*rt_, refusals);

  // A registry that cannot be saved fails the requests that change a record, but not the mark.
  block_file(shared_->paths.registry());
  // The mark is the exception: losing it on a failed save is tolerated, while a title or an
  // auto-allow choice that was not saved has to be reported.
  struct Unsaved {
    const char* method;
    Handler handler;
    Json params;
    bool fails;
  };
  const Unsaved unsaved[] = {
      {"set_auto_allow", set_auto_allow, {{"agent_id", id}, {"on", true}}, true},
      {"set_agent_title", set_agent_title, {{"agent_id", id}, {"title", "x"}}, true},
      {"mark_viewed", mark_viewed, {{"agent_id", id}}, false},
  };
  for (const auto& c : unsaved) EXPECT_EQ(!call(c.handler, c.params).has_value(), c.fails) << c.method;
}

}  // namespace
}  // namespace talvo::runtime
