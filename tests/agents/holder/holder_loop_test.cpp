// The child message loop: its order of work, its end, session updates and the vendors'
// notifications.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agents/holder/holder_rig.h"
#include "support/base/temp_dir.h"
#include "support/base/patience.h"

namespace talvo::holder::loop_test {

using rig::Rig;

// Both messages are queued before start, so the order of the lines shows the loop's own choice and
// not the order of arrival.
TEST(HolderLoop, RequestsGoBeforeRepliesAndTheEndStopsTheHolder) {
  Rig rig;
  // The reply queued below carries the same number, 3, which ties it to this running turn.
  rig.with_state([](HoldState& s) {
    s.turn = 3;
    s.status = "running";
  });
  // Both wait before the loop starts: the turn-ending reply arrived first, yet the agent's
  // question is raised before the turn's end is told.
  rig.agent_replies(acp::Rpc::with_result(3, {{"stopReason", "end_turn"}}));
  rig.agent_sends(acp::Rpc::req_with_id(
      11, "session/request_permission",
      {{"sessionId", "s1"}, {"options", Json::array({{{"optionId", "a"}, {"kind", "allow_once"}}})}}));
  rig.start();
  std::vector<std::string> tags;
  for (int i = 0; i < 4; ++i) {
    const auto line = rig.line();
    // Stops at the first missing line, because the next step dereferences it.
    ASSERT_TRUE(line) << i;
    tags.push_back((*line)["t"]);
  }
  // The need stands ahead of prompt_done although the reply was queued first, with a status line
  // on either side of the pair.
  EXPECT_EQ(tags, (std::vector<std::string>{"status", "need", "prompt_done", "status"}));
  // No replay was marked in this state, so caught_up is set without a replay_complete update.
  EXPECT_TRUE(rig.caught_up->is_set());
  rig.close();
  EXPECT_TRUE(rig.session->stop->is_set());
}

// Turn 8 gets no reply before the channels close. The stop event must still be set, no line such
// as prompt_done may follow, and the turn number stays in the state.
TEST(HolderLoop, ChannelsClosingDuringATurnEndTheLoopWithoutATurnEnd) {
  Rig rig;
  rig.with_state([](HoldState& s) {
    s.turn = 8;
    s.status = "running";
  });
  rig.start();
  rig.agent_sends(rig::agent_message("half"));
  // Takes the update's line out, so that pending_line below can find only something written after
  // it.
  ASSERT_TRUE(rig.line());
  rig.close();
  EXPECT_TRUE(rig.session->stop->is_set());
  EXPECT_FALSE(rig.pending_line());
  // with_state hands back what the lambda returns, here an optional that must still hold 8.
  EXPECT_EQ(rig.with_state([](HoldState& s) { return s.turn; }), std::optional<std::uint64_t>(8));
}

// During a replay an ordinary update is still passed on, but it leaves caught_up unset until
// replay_complete arrives.
TEST(HolderLoop, CaughtUpWaitsForTheReplayToComplete) {
  Rig rig(/*speaks_v2=*/true);
  rig.with_state([](HoldState& s) { s.replaying = true; });
  rig.start();
  rig.agent_sends(rig::agent_message("old"));
  // Having this line shows that the loop has handled the old update, so the check for an unset
  // event does not come too early.
  ASSERT_TRUE(rig.line());
  EXPECT_FALSE(rig.caught_up->is_set());
  rig.agent_sends(rig::session_update({{"sessionUpdate", "replay_complete"}}));
  // The loop handles replay_complete while the test runs on, so the event is waited for with a
  // limit instead of being read at once.
  EXPECT_TRUE(rig.caught_up->wait_for(talvo::testing::kPatience));
}

// Sends one update more than the live list is expected to hold. Of m0 to m200 the oldest drops out
// and m1 to m200 stay, so the test passes with kLiveUpdates at 200; if that limit changes, the
// counts and texts here must change with it.
TEST(HolderLoop, SessionUpdatesAreFoldedKeptAndSent) {
  Rig rig;
  rig.with_state([](HoldState& s) {
    s.turn = 1;
    // Starts as true so that the check further down shows the agent's messages clearing it.
    s.no_reply = true;
  });
  rig.start();
  for (int i = 0; i < 201; ++i) rig.agent_sends(rig::agent_message(("m" + std::to_string(i) + " ").c_str()));
  // All 201 lines must come back: trimming the live list takes nothing away from what is sent.
  // Reading them also puts the state check after the last update.
  for (int i = 0; i < 201; ++i) {
    const auto line = rig.line();
    ASSERT_TRUE(line);
    ASSERT_EQ((*line)["t"], "update");
    if (i == 0) {
      // The line carries the notification's params, session id included.
      EXPECT_EQ((*line)["update"]["sessionId"], "s1");
      EXPECT_EQ((*line)["update"]["update"]["sessionUpdate"], "agent_message_chunk");
    }
  }
  rig.with_state([](HoldState& s) {
    // A failed ASSERT in here leaves only the lambda, not the test. It comes first so that front
    // and back are not called on an empty list.
    ASSERT_EQ(s.live.size(), kLiveUpdates);
    EXPECT_EQ(s.live.front()["update"]["content"]["text"], "m1 ");
    EXPECT_EQ(s.live.back()["update"]["content"]["text"], "m200 ");
    EXPECT_FALSE(s.no_reply);
    ASSERT_FALSE(s.transcript.empty());
  });

  rig.agent_sends(rig::session_update({{"sessionUpdate", "available_commands_update"},
                                       {"availableCommands", Json::array({{{"name", "review"}}})}}));
  // The line is awaited before the state is read, since the command list is in place only once the
  // loop has handled the update.
  ASSERT_TRUE(rig.line());
  EXPECT_EQ(rig.with_state([](HoldState& s) { return s.commands; }),
            (std::vector<Json>{{{"name", "review"}}}));
}

// A usage_update goes out as a config_state line instead of an update line. It is kept in usage,
// while the live list and the transcript stay as they were.
TEST(HolderLoop, OptionUpdatesChangeTheOptionsOnly) {
  Rig rig;
  rig.start();
  // Measured beforehand, so the test does not depend on the transcript starting empty.
  const std::size_t blocks_before = rig.with_state([](HoldState& s) { return s.transcript.size(); });
  rig.agent_sends(rig::session_update({{"sessionUpdate", "usage_update"}, {"used", 5}, {"size", 100}}));
  const auto line = rig.line();
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["t"], "config_state");
  EXPECT_EQ((*line)["config"]["usage"]["used"], 5);
  rig.with_state([&](HoldState& s) {
    EXPECT_TRUE(s.live.empty());
    EXPECT_EQ(s.transcript.size(), blocks_before);
    ASSERT_TRUE(s.usage);
  });
}

acp::Rpc sdk_message(Json message) {
  return rig::notification("_claude/sdkMessage", {{"message", std::move(message)}});
}

// Runs each state through a new Rig and checks two effects: the busy mark and whether a settled
// line is written. In the table, settled takes an idle state, no running turn and a mark that was
// set; the same idle inside turn 4 clears the mark without a line.
TEST(HolderLoop, ClaudeSessionStateMovesTheOffturnBusyMark) {
  struct Case {
    const char* name;
    bool in_turn;
    bool busy_before;
    const char* state;
    bool busy_after;
    bool settled;
  };
  const std::vector<Case> cases = {
      {"running inside a turn is ignored", true, false, "running", false, false},
      {"running outside a turn", false, false, "running", true, false},
      {"requires_action outside a turn", false, false, "requires_action", true, false},
      {"idle after busy settles", false, true, "idle", false, true},
      {"idle inside a turn clears quietly", true, true, "idle", false, false},
      {"idle when not busy changes nothing", false, false, "idle", false, false},
      {"an unknown state is ignored", false, true, "compacting", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.with_state([&](HoldState& s) {
      if (c.in_turn) s.turn = 4;
      // The mark is read back through offturn by agent id and not from the HoldState, so both
      // starting values are put in place explicitly, after the turn is set.
      recompute_offturn(s, rig.session->agent_id, c.busy_before ? BusyMode::set : BusyMode::clear);
    });
    rig.start();
    rig.agent_sends(
        sdk_message({{"type", "system"}, {"subtype", "session_state_changed"}, {"state", c.state}}));
    // The state message may write no line at all. With an ordinary update sent behind it, the
    // first line is either settled or this update, so silence is shown without waiting for a
    // timeout.
    rig.agent_sends(rig::agent_message("sync"));
    const auto line = rig.line();
    ASSERT_TRUE(line);
    if (c.settled) {
      EXPECT_EQ(*line, (Json{{"t", "settled"}, {"finished", false}}));
      // The sync update comes second here and is still owed.
      ASSERT_TRUE(rig.line());
    } else {
      EXPECT_EQ((*line)["t"], "update");
    }
    EXPECT_EQ(offturn(rig.session->agent_id).busy, c.busy_after);
  }
}

// A task is listed by its description, else by its task_type, else as "background task", and an
// ambient one is left out. The four entries here therefore give three names.
TEST(HolderLoop, ClaudeBackgroundTasksReplaceTheTaskList) {
  Rig rig;
  rig.start();
  rig.agent_sends(sdk_message({{"subtype", "background_tasks_changed"},
                               {"tasks", Json::array({{{"description", "build"}},
                                                      {{"task_type", "shell"}},
                                                      {{"ambient", true}, {"description", "hidden"}},
                                                      Json::object()})}}));
  rig.agent_sends(rig::agent_message("sync"));
  ASSERT_TRUE(rig.line());
  const auto entry = offturn(rig.session->agent_id);
  EXPECT_EQ(entry.tasks, (std::vector<std::string>{"build", "shell", "background task"}));
  EXPECT_TRUE(entry.busy) << "an idle agent whose tasks moved counts as busy for a while";
}

TEST(HolderLoop, BusyFromAMovedTaskListLapsesAfterTheGrace) {
  Rig rig;
  rig.start();
  rig.agent_sends(sdk_message(
      {{"subtype", "background_tasks_changed"}, {"tasks", Json::array({{{"description", "index"}}})}}));
  rig.agent_sends(rig::agent_message("sync"));
  ASSERT_TRUE(rig.line());
  ASSERT_TRUE(offturn(rig.session->agent_id).busy);
  // Nothing more is sent to the holder, so the mark has to clear through time alone. The poll
  // gives up after kPatience, which must therefore be longer than the grace.
  EXPECT_TRUE(
      testing::eventually([&] { return !offturn(rig.session->agent_id).busy; }, talvo::testing::kPatience));
  EXPECT_EQ(offturn(rig.session->agent_id).tasks, std::vector<std::string>{"index"})
      << "the tasks stay listed";
  // The lapse writes no line, unlike the idle state above, which is told as settled.
  EXPECT_FALSE(rig.pending_line());
}

// The prompt_id is text that is compared as a number with the running turn, 42. "42" and "+42"
// match and leave the mark set; "-42", "41", an empty text and a number too large for 64 bits do
// not match, and the mark is cleared.
TEST(HolderLoop, GrokTurnCompletedClearsBusyUnlessItNamesTheRunningTurn) {
  struct Case {
    Json prompt_id;
    bool busy_after;
  };
  const std::vector<Case> cases = {{"42", true},  {"+42", true}, {"-42", false},
                                   {"41", false}, {"", false},   {"99999999999999999999999", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt_id.dump());
    Rig rig;
    rig.with_state([&](HoldState& s) {
      s.turn = 42;
      // The mark starts set even though a turn is running, so that clearing it can be seen.
      recompute_offturn(s, rig.session->agent_id, BusyMode::set);
    });
    rig.start();
    rig.agent_sends(
        rig::notification("_x.ai/session_notification",
                          {{"sessionId", "s1"},
                           {"update", {{"sessionUpdate", "turn_completed"}, {"prompt_id", c.prompt_id}}}}));
    rig.agent_sends(rig::agent_message("sync"));
    ASSERT_TRUE(rig.line());
    EXPECT_EQ(offturn(rig.session->agent_id).busy, c.busy_after);
  }
}

// Sends the same models message with grok_models on and off. When it is off the message is
// dropped: the catalog stays null and the first line is the sync update.
TEST(HolderLoop, GrokModelUpdatesReplaceTheCatalogOfGrokStyleBackends) {
  const Json models = {{"currentModelId", "fast"},
                       {"availableModels", Json::array({{{"modelId", "fast"}, {"name", "Fast"}},
                                                        {{"modelId", "deep"}, {"name", "Deep"}}})}};
  for (const bool grok_models : {true, false}) {
    SCOPED_TRACE(grok_models);
    Rig rig;
    rig.with_state([&](HoldState& s) { s.grok_models = grok_models; });
    rig.start();
    rig.agent_sends(rig::notification("_x.ai/models/update", models));
    rig.agent_sends(rig::agent_message("sync"));
    const auto line = rig.line();
    ASSERT_TRUE(line);
    if (grok_models) {
      EXPECT_EQ((*line)["t"], "config_state");
      EXPECT_EQ((*line)["config"]["options"][0]["currentValue"], "fast");
      // The catalog is the notification's params exactly as sent, and the current value above
      // comes from its currentModelId.
      EXPECT_EQ(rig.with_state([](HoldState& s) { return s.grok_catalog; }), models);
    } else {
      EXPECT_EQ((*line)["t"], "update");
      EXPECT_TRUE(rig.with_state([](HoldState& s) { return s.grok_catalog.is_null(); }));
    }
  }
}

// The method has no leading underscore here, unlike the turn_completed test, and is accepted as
// well. The finished task is dropped even though it has a description; a running one is named by
// its command, or "background task" when it has nothing to show.
TEST(HolderLoop, GrokBackgroundTasksListOnlyRunningOnes) {
  Rig rig;
  rig.start();
  rig.agent_sends(rig::notification(
      "x.ai/session_notification", {{"sessionId", "s1"},
                                    {"update",
                                     {{"sessionUpdate", "background_tasks"},
                                      {"tasks", Json::array({{{"status", "running"}, {"command", "npm test"}},
                                                             {{"status", "done"}, {"description", "old"}},
                                                             {{"status", "running"}}})}}}}));
  rig.agent_sends(rig::agent_message("sync"));
  ASSERT_TRUE(rig.line());
  EXPECT_EQ(offturn(rig.session->agent_id).tasks, (std::vector<std::string>{"npm test", "background task"}));
}

TEST(HolderLoop, AFollowedTerminalShowsItsFinalOutputOnlyWhenThereIsSome) {
  for (const bool prints : {true, false}) {
    SCOPED_TRACE(prints ? "prints" : "silent");
    testing::TempDir dir;
    Rig rig;
    rig.session->workdir.cwd = dir.path();
    rig.with_state([&](HoldState& s) {
      s.turn = 1;
      recompute_offturn(s, rig.session->agent_id, BusyMode::keep);
    });
    rig.start();
    const std::string gate = (dir.path() / "gate").string();
    // cat blocks while opening the fifo until the test opens it for writing, so the command cannot
    // end before the tool call update is handled. Closing the writer then ends cat's input and
    // lets it exit.
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    rig.agent_sends(acp::Rpc::req_with_id(1, "terminal/create",
                                          {{"sessionId", "s1"}, {"command", "cat"}, {"args", {gate}}}));
    const auto created = rig.to_agent();
    ASSERT_TRUE(created);
    const std::string id = (*created)["result"]["terminalId"];
    rig.agent_sends(
        rig::session_update({{"sessionUpdate", "tool_call_update"},
                             {"toolCallId", "call-1"},
                             {"content", Json::array({{{"type", "terminal"}, {"terminalId", id}}})}}));
    const auto shown = rig.line();
    ASSERT_TRUE(shown);
    // The agent sent an entry of type terminal; it goes out rewritten as one of type content.
    EXPECT_EQ((*shown)["update"]["update"]["content"][0]["type"], "content");
    { std::ofstream(gate) << (prints ? "all done" : ""); }
    if (prints) {
      const auto final = rig.line();
      ASSERT_TRUE(final);
      // The late output is a second update under the same tool call id, so it belongs to the call
      // already shown.
      EXPECT_EQ((*final)["update"]["update"]["toolCallId"], "call-1");
      EXPECT_EQ((*final)["update"]["update"]["content"][0]["content"]["text"], "all done");
    } else {
      auto term = acp_term::terms().by_id(rig.session->agent_id, id);
      ASSERT_TRUE(term);
      // The silent case gives no line to wait for, so the command's exit is awaited instead.
      term->wait();
      // The follower's last step is behind the exit; a later update shows nothing came before it.
      rig.agent_sends(rig::agent_message("after"));
      const auto next = rig.line();
      ASSERT_TRUE(next);
      EXPECT_EQ((*next)["update"]["update"]["sessionUpdate"], "agent_message_chunk");
    }
  }
}

}  // namespace talvo::holder::loop_test
