// Restart, clear, respawn and wake on agents with real holders: a restart comes back on the saved
// session with the conversation kept, a clear opens a fresh session with the conversation dropped,
// a respawn boots only an agent whose holder died, a wake resumes only a sleeping agent; the
// refusals leave a running agent untouched. With them, every other way a turn ends (a cancel, the
// holder's death) as to the requests the turn left waiting.
#include "runtime/agent/agent_lifecycle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agents/holder/holder.h"
#include "runtime/agent/agent_close.h"
#include "runtime/agent/agent_control.h"
#include "runtime/agent/agent_send.h"
#include "runtime/intake.h"
#include "runtime/live_agents.h"
#include "tasks/hubs/hub_mount.h"

namespace talvo::runtime {
namespace {

using testing::eventually;

// The fixture checks agents from two sides: the messages the fake agent program received, and the
// runtime's shared state, meaning the supervisor slots, the live transcripts and the transcript
// files. The helpers that read shared state take its locks themselves, except keepalive, which
// works under a lock the caller already holds.
class LifecycleTest : public testing::LiveAgents {
 protected:
  // How each fake agent opened its session, in order: "new", or "load <session id>".
  std::vector<std::string> session_opens() const {
    // The list covers all the boots of a test, so a restart shows up as a second entry after the
    // first "new". Parsing is told not to throw: a broken line becomes a discarded value, which is
    // not an object and is skipped.
    std::vector<std::string> out;
    for (const auto& line : fake_.received()) {
      const Json j = Json::parse(line, nullptr, false);
      if (!j.is_object()) continue;
      const auto method = j.value("method", "");
      if (method == "session/new") out.push_back("new");
      if (method == "session/load") out.push_back("load " + j["params"].value("sessionId", ""));
    }
    return out;
  }

  // Replaces the agent's whole entry, so whatever the boot put on screen is gone and later
  // comparisons can use exact block lists.
  void set_live(const std::string& id, agent::Blocks blocks) {
    shared_->live_transcripts.lock()->insert_or_assign(id,
                                                       std::make_shared<agent::Blocks>(std::move(blocks)));
  }
  // Tells an agent without an entry (nullopt) from one whose transcript is empty. The result is a
  // copy, so callers can compare it without holding the transcript lock.
  std::optional<agent::Blocks> live(const std::string& id) {
    auto blocks = agent::blocks_of(*shared_->live_transcripts.lock(), id);
    if (!blocks) return std::nullopt;
    return *blocks;
  }

  // The reference points into the supervisor's slot, so it may be used only while the caller's
  // lock lasts. In a one-line use such as keepalive(*lock(), id) = 2 the temporary guard lives
  // until the end of that statement, which is long enough.
  std::uint32_t& keepalive(agent::Supervisor& sup, const std::string& id) { return sup.slot(id).keepalive; }

  // The statuses of the need blocks in the agent's live transcript, in order.
  std::vector<std::string> live_need_statuses(const std::string& id) {
    std::vector<std::string> out;
    // value_or returns a new list by value, and the loop keeps that temporary alive while it runs.
    // Looping over *live(id) instead could leave a reference into a destroyed optional.
    for (const auto& b : live(id).value_or(agent::Blocks{})) {
      if (const auto* need = b.as<transcript::Block::Need>()) out.push_back(need->status);
    }
    return out;
  }
  // The same of its saved transcript, read as the file stands; nothing without a file.
  std::optional<std::vector<std::string>> saved_need_statuses(const std::string& id) {
    // There are three outcomes: nullopt without a file, an empty list for a file that does not
    // parse or has no "blocks", and otherwise the statuses found. A file caught half written
    // therefore gives an empty list, and a caller that polls simply tries again.
    std::ifstream in(shared_->paths.agent_transcript(id).value());
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    const Json saved = Json::parse(text.str(), nullptr, false);
    std::vector<std::string> out;
    if (!saved.is_object() || !saved.contains("blocks")) return out;
    for (const auto& b : saved["blocks"]) {
      if (b.value("kind", "") == "need") out.push_back(b.value("status", ""));
    }
    return out;
  }

  // Returns once the supervisor itself has dropped the holder, not just once the kill was asked
  // for. A respawn sent earlier would still find a holder and leave the agent as it is. The poll
  // takes the lock anew on each try, so other threads can update the supervisor in between.
  void kill_holder(const std::string& id) {
    shared_->supervisor.lock()->slot(id).handle->kill();
    ASSERT_TRUE(eventually([&] { return !shared_->supervisor.lock()->has_holder(id); }, kWait));
  }
};

transcript::Block said(std::string text) {
  return transcript::Block(transcript::Block::Assistant{std::move(text), {}});
}

// A request the agent is waiting on when its turn ends, however it ends, can no longer be
// answered: it shows as cancelled on screen and in the saved transcript (a clear drops both).
TEST_F(LifecycleTest, EveryWayATurnEndsCancelsTheRequestsItLeftPending) {
  ASSERT_TRUE(rt_);
  struct Case {
    const char* name;
    std::function<void(const std::string& id)> end;
    bool kept;  // the conversation stays
  };
  // Each entry ends the turn in its own way. A failed ASSERT inside one of these lambdas leaves
  // just that lambda, so the checks after c.end still run and report under the case's name.
  const Case cases[] = {
      {"cancel",
       [&](const std::string& id) {
         ASSERT_TRUE(call(interrupt_agent, {{"agent_id", id}}));
       },
       true},
      {"restart",
       [&](const std::string& id) {
         ASSERT_TRUE(call(restart_agent, {{"agent_id", id}}));
       },
       true},
      {"clear",
       [&](const std::string& id) {
         ASSERT_TRUE(call(clear_agent, {{"agent_id", id}}));
       },
       false},
      {"respawn",
       [&](const std::string& id) {
         // The holder has to be gone first, because a respawn of a healthy agent does nothing and
         // would leave the request pending.
         kill_holder(id);
         ASSERT_TRUE(call(respawn_agent, {{"agent_id", id}}));
       },
       true},
      {"holder's death",
       [&](const std::string& id) {
         // The event is handed to ingest directly, so its handling has run by the time the checks
         // start, whether or not the real holder's end was reported as well.
         kill_holder(id);
         ingest(shared_, protocol::Frame::event("agent.holder_gone", Json{{"agent_id", id}}));
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = boot_agent();
    ASSERT_TRUE(send_agent(*rt_, Params(Json{{"agent_id", id}, {"text", "go"}})));
    // The pending request is planted in the transcript instead of being raised by the fake agent,
    // so all cases start from the same two blocks: one assistant text and one need.
    set_live(id, {said("may I?"),
                  transcript::Block::Need{"7", "session/request_permission", Json::object(), "pending", ""}});

    c.end(id);

    // With the conversation kept, the one planted need must read "cancelled"; the assistant block
    // is not a need and adds nothing. After a clear the expected list is empty.
    const std::vector<std::string> cancelled =
        c.kept ? std::vector<std::string>{"cancelled"} : std::vector<std::string>{};
    EXPECT_EQ(live_need_statuses(id), cancelled);
    if (c.kept) {
      // The screen is checked at once, but the file may be written later, so it is polled. A
      // missing file gives nullopt, which never equals a list, and the poll goes on.
      EXPECT_TRUE(eventually([&] { return saved_need_statuses(id) == cancelled; }, kWait))
          << ::testing::PrintToString(saved_need_statuses(id));
    } else {
      // This asks for no file at all: an existing file without needs would give an empty list,
      // which counts as a value here.
      EXPECT_FALSE(saved_need_statuses(id));
    }
  }
}

TEST_F(LifecycleTest, RefusalsLeaveARunningAgentAsItWas) {
  ASSERT_TRUE(rt_);
  const auto lost = boot_agent();
  const auto pid = record(lost).grok_pid;
  ASSERT_TRUE(pid);
  // Only the status is changed. The holder and its process keep running, so a refusal that stopped
  // or rebooted the agent anyway would show in the pid, the holder or the boot number.
  shared_->registry.lock()->agent_mut(lost).value()->status = protocol::AgentStatus::lost;
  const auto seq = shared_->supervisor.lock()->boot_seq_of(lost);
  (void)count_events("registry.changed");

  // The table has three groups: an agent_id that is absent or not a string (a number and a null
  // count as missing), an id that no record has, and an agent whose status is lost. Each row gives
  // the expected error kind and text.
  const testing::Refusal cases[] = {
      {"restart_agent", restart_agent, Json::object(), error::Kind::error, "missing agent_id"},
      {"clear_agent", clear_agent, {{"agent_id", 7}}, error::Kind::error, "missing agent_id"},
      {"respawn", respawn_agent, {{"agent_id", nullptr}}, error::Kind::error, "missing agent_id"},
      {"wake_agent", wake_agent, Json::object(), error::Kind::error, "missing agent_id"},
      {"restart_agent", restart_agent, {{"agent_id", "nobody"}}, error::Kind::unknown_agent, "unknown agent"},
      {"clear_agent", clear_agent, {{"agent_id", "nobody"}}, error::Kind::unknown_agent, "unknown agent"},
      {"respawn", respawn_agent, {{"agent_id", "nobody"}}, error::Kind::unknown_agent, "unknown agent"},
      {"wake_agent", wake_agent, {{"agent_id", "nobody"}}, error::Kind::unknown_agent, "unknown agent"},
      {"restart_agent", restart_agent, {{"agent_id", lost}}, error::Kind::lost, "worktree path is gone"},
      {"clear_agent", clear_agent, {{"agent_id", lost}}, error::Kind::lost, "worktree path is gone"},
      {"respawn", respawn_agent, {{"agent_id", lost}}, error::Kind::lost, "worktree path is gone"},
  };
  testing::expect_refusals(*rt_, cases);

  // Nothing was stopped, restarted or announced.
  EXPECT_EQ(count_events("registry.changed"), 0u);
  EXPECT_EQ(record(lost).grok_pid, pid);
  // One guard covers both checks, so they see the same state of the supervisor.
  auto sup = shared_->supervisor.lock();
  EXPECT_TRUE(sup->has_holder(lost));
  EXPECT_EQ(sup->boot_seq_of(lost), seq);
}

TEST_F(LifecycleTest, RestartComesBackOnTheSavedSessionWithTheConversationKept) {
  ASSERT_TRUE(rt_);
  const auto id = boot_agent();
  const auto old_pid = record(id).grok_pid;
  ASSERT_TRUE(old_pid);
  set_live(id, {said("earlier answer")});
  {
    // The registry is locked before the supervisor, the same order in which lock_in_order is given
    // them elsewhere; the opposite order could deadlock with code that follows this one. The
    // values are all non-zero or true, so that the resets checked below can be seen.
    auto reg = shared_->registry.lock();
    auto* rec = reg->agent_mut(id).value();
    rec->unread_done = true;
    rec->unread_count = 3;
    keepalive(*shared_->supervisor.lock(), id) = 2;
  }
  (void)count_events("registry.changed");

  auto r = call(restart_agent, {{"agent_id", id}});
  ASSERT_TRUE(r) << r.error().fmt();
  EXPECT_EQ(r->body, (Json{{"ok", true}}));
  ASSERT_TRUE(r->snapshot);
  EXPECT_EQ(r->kind, SnapshotKind::complete);
  EXPECT_GE(count_events("registry.changed"), 1u);
  EXPECT_EQ(keepalive(*shared_->supervisor.lock(), id), 0u);
  // The conversation is compared twice, here right after the reply and again once the agent is up,
  // so neither the stop nor the loading of the old session may drop or double a block.
  EXPECT_EQ(live(id), std::optional<agent::Blocks>(agent::Blocks{said("earlier answer")}))
      << "the conversation stays on screen while the agent restarts";

  // The pid and the session list are read only after the new boot is done; before that they could
  // still describe the old process.
  ASSERT_TRUE(up(id));
  const auto rec = record(id);
  EXPECT_FALSE(rec.unread_done);
  EXPECT_EQ(rec.unread_count, 0u);
  ASSERT_TRUE(rec.grok_pid);
  EXPECT_NE(*rec.grok_pid, *old_pid);
  EXPECT_TRUE(testing::reaped(static_cast<pid_t>(*old_pid))) << "the old agent process ended";
  // The first boot opened session "fresh-1", and the restart must load that same id. A second
  // "new" here would mean that the agent lost its context.
  EXPECT_EQ(session_opens(), (std::vector<std::string>{"new", "load fresh-1"}));
  EXPECT_EQ(live(id), std::optional<agent::Blocks>(agent::Blocks{said("earlier answer")}));
}

TEST_F(LifecycleTest, ClearOpensAFreshSessionAndDropsTheConversation) {
  ASSERT_TRUE(rt_);
  const auto id = boot_agent();
  set_live(id, {said("earlier answer")});
  const auto cache = shared_->paths.agent_transcript(id);
  ASSERT_TRUE(cache);
  std::filesystem::create_directories(cache->parent_path());
  // The content does not matter, only that there is a file for the clear to delete. The unnamed
  // stream closes at the end of the statement, so the file is complete before the call.
  std::ofstream(*cache) << "{}";

  auto r = call(clear_agent, {{"agent_id", id}});
  ASSERT_TRUE(r) << r.error().fmt();
  EXPECT_FALSE(std::filesystem::exists(*cache));
  // Either a missing entry or an empty one passes, since both mean that nothing is on screen.
  EXPECT_TRUE(live(id).value_or(agent::Blocks{}).empty());
  ASSERT_TRUE(up(id));
  EXPECT_EQ(session_opens(), (std::vector<std::string>{"new", "new"}));

  // Again, with no cache file left to delete.
  ASSERT_TRUE(call(clear_agent, {{"agent_id", id}}));
  ASSERT_TRUE(up(id));
  EXPECT_EQ(session_opens(), (std::vector<std::string>{"new", "new", "new"}));
}

TEST_F(LifecycleTest, RespawnBootsOnlyAnAgentWhoseHolderDied) {
  ASSERT_TRUE(rt_);
  const auto id = boot_agent();
  const auto old_pid = record(id).grok_pid;
  ASSERT_TRUE(old_pid);
  keepalive(*shared_->supervisor.lock(), id) = 2;
  // The boot number and the keepalive value of 2 separate the two effects of a healthy respawn:
  // the number must stay the same while the count goes back to 0.
  const auto seq = shared_->supervisor.lock()->boot_seq_of(id);
  (void)count_events("registry.changed");

  // Healthy: nothing happens beyond the fresh restart count.
  auto healthy = call(respawn_agent, {{"agent_id", id}});
  ASSERT_TRUE(healthy) << healthy.error().fmt();
  EXPECT_EQ(healthy->body, (Json{{"ok", true}}));
  EXPECT_EQ(healthy->kind, SnapshotKind::complete);
  EXPECT_EQ(count_events("registry.changed"), 0u);
  {
    auto sup = shared_->supervisor.lock();
    EXPECT_EQ(sup->boot_seq_of(id), seq);
    EXPECT_EQ(keepalive(*sup, id), 0u);
  }

  // The holder dies: the respawn boots the agent on its saved session.
  {
    auto sup = shared_->supervisor.lock();
    sup->slot(id).handle->kill();
  }
  // The dead holder must have left the supervisor first, or the call would take the healthy path
  // tested above and boot nothing.
  ASSERT_TRUE(eventually([&] { return !shared_->supervisor.lock()->has_holder(id); }, kWait));
  ASSERT_TRUE(call(respawn_agent, {{"agent_id", id}}));
  EXPECT_GE(count_events("registry.changed"), 1u);
  ASSERT_TRUE(up(id));
  const auto pid = record(id).grok_pid;
  ASSERT_TRUE(pid);
  EXPECT_NE(*pid, *old_pid);
  EXPECT_EQ(session_opens(), (std::vector<std::string>{"new", "load fresh-1"}));
}

TEST_F(LifecycleTest, RespawnLeavesABootUnderWayAlone) {
  ASSERT_TRUE(rt_);
  const auto id = add_sleeping();
  // Marks a boot as started without running one, so the agent stays in the starting state for the
  // whole test. A respawn that began its own boot would be given another number.
  const auto seq = shared_->supervisor.lock()->mark_starting(id);
  (void)count_events("registry.changed");
  ASSERT_TRUE(call(respawn_agent, {{"agent_id", id}}));
  auto sup = shared_->supervisor.lock();
  EXPECT_EQ(sup->boot_seq_of(id), seq) << "the running boot is not superseded";
  EXPECT_TRUE(sup->is_starting(id));
  EXPECT_EQ(count_events("registry.changed"), 0u);
}

TEST_F(LifecycleTest, WakeResumesASleepingAgentOnlyOnce) {
  ASSERT_TRUE(rt_);
  const auto id = add_sleeping();
  auto first = call(wake_agent, {{"agent_id", id}});
  ASSERT_TRUE(first) << first.error().fmt();
  EXPECT_EQ(first->body, (Json{{"ok", true}, {"woke", true}}));
  {
    auto sup = shared_->supervisor.lock();
    EXPECT_TRUE(sup->has_holder(id)) << "the reply waits for the resume";
    EXPECT_FALSE(sup->is_starting(id));
  }
  // The pid is kept to show that the second wake starts no other process; the single "new" at the
  // end shows the same from the agent's side.
  const auto pid = record(id).grok_pid;

  auto second = call(wake_agent, {{"agent_id", id}});
  ASSERT_TRUE(second) << second.error().fmt();
  EXPECT_EQ(second->body, (Json{{"ok", true}, {"woke", false}}));
  EXPECT_EQ(record(id).grok_pid, pid);
  EXPECT_EQ(session_opens(), (std::vector<std::string>{"new"}));
}

TEST_F(LifecycleTest, PromotedChatRestartsOnItsSessionBeforeItsNextPrompt) {
  ASSERT_TRUE(rt_);
  const auto id = boot_agent();
  const auto old_pid = record(id).grok_pid;
  ASSERT_TRUE(old_pid);
  // The flag is set by hand in place of a real promotion. The next send must then restart the
  // agent before it delivers the text.
  shared_->supervisor.lock()->slot(id).promote_restart = true;

  auto sent = send_agent(*rt_, Params(Json{{"agent_id", id}, {"text", "carry on"}}));
  ASSERT_TRUE(sent) << sent.error().fmt();
  ASSERT_TRUE(up(id));
  EXPECT_NE(record(id).grok_pid, old_pid);
  EXPECT_EQ(session_opens(), (std::vector<std::string>{"new", "load fresh-1"}));
  // Exactly one prompt must arrive, so the text is neither lost in the restart nor sent to both
  // processes. It is searched for, not compared, because a prompt may carry more than the user's
  // words.
  ASSERT_TRUE(eventually([&] { return prompts().size() == 1; }, kWait));
  EXPECT_NE(prompts()[0].find("carry on"), std::string::npos);
}

// A promoted chat's entry (the note owed to its next prompt) goes with the agent: closed by hand,
// or stopped with the other agents of its worktree.
TEST_F(LifecycleTest, APromotedChatsEntryGoesWithTheAgent) {
  ASSERT_TRUE(rt_);
  const auto closed = boot_agent();
  const auto killed = boot_agent();
  // Both agents get an entry, so the close can be shown to remove its own and leave the other. The
  // values are arbitrary; only the keys are checked.
  for (const auto& id : {closed, killed}) {
    shared_->promoted_leads.lock()->insert_or_assign(id, PromotedLead{"/p", "/p-task", "task/x"});
  }
  auto r = close_agent(*rt_, Params(Json{{"agent_id", closed}}));
  ASSERT_TRUE(r) << r.error().fmt();
  EXPECT_FALSE(shared_->promoted_leads.lock()->contains(closed));
  EXPECT_TRUE(shared_->promoted_leads.lock()->contains(killed));
  {
    auto reg = shared_->registry.lock();
    // The tree id is copied before the call, because kill_worktree_agents receives the registry
    // itself and may change the record the id was read from. The block then releases the registry
    // before the last check.
    const std::string tree = (*reg->agent(killed))->worktree_id;
    kill_worktree_agents(*rt_, *reg, tree);
  }
  EXPECT_TRUE(shared_->promoted_leads.lock()->empty());
}

// Mounting a second repository from a plain worktree moves the calling agent into the new hub:
// it restarts on its next prompt there, and that prompt carries the hub note.
TEST_F(LifecycleTest, AgentMovedIntoAHubRestartsAndGetsTheHubNoteWithItsNextPrompt) {
  ASSERT_TRUE(rt_);
  const auto id = boot_agent();
  set_live(id, {said("earlier work")});  // not its first prompt: no leading note stands in for it
  const std::filesystem::path other = dir_.path() / "other";
  std::filesystem::create_directories(other);
  {
    // The project gets its own id, which is the name the mount request uses to find it.
    auto project = testing::one_tree_project(other, "w-other");
    project.id = "p-other";
    shared_->registry.lock()->projects.push_back(std::move(project));
  }
  auto mounted =
      task_hub::mount(*shared_, *rt_, params::Params(Json{{"project", "p-other"}, {"agent_id", id}}));
  ASSERT_TRUE(mounted) << mounted.error().fmt();
  // The move shows in the record at once, while the process still runs in its old place until the
  // next prompt restarts it.
  EXPECT_EQ(record(id).worktree_id, mounted->task.hub->root_worktree_id);

  auto sent = send_agent(*rt_, Params(Json{{"agent_id", id}, {"text", "carry on"}}));
  ASSERT_TRUE(sent) << sent.error().fmt();
  ASSERT_TRUE(up(id));
  EXPECT_EQ(session_opens(), (std::vector<std::string>{"new", "load fresh-1"}));
  ASSERT_TRUE(eventually([&] { return prompts().size() == 1; }, kWait));
  // The note and the user's text must be in the same single prompt; two separate ones would
  // already fail the count above.
  EXPECT_NE(prompts()[0].find("is now a multi-repo task hub"), std::string::npos) << prompts()[0];
  EXPECT_NE(prompts()[0].find("carry on"), std::string::npos);
}

}  // namespace
}  // namespace talvo::runtime
