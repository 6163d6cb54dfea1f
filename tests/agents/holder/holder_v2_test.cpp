// Sessions that speak ACP protocol version 2: the agent's own turn state, background work,
// subagent routing and terminals the agent runs itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/holder/holder_rig.h"

namespace talvo::holder::v2_test {

using rig::Rig;

// Checks how the holder handles version 2 updates, on two levels. The first tests work on V2Term
// and V2Terminals directly; the others feed updates to the loop through a Rig and look at the
// lines it sends, the session's HoldState and the agent's off-turn entry. A test that needs an
// open turn sets the state before start(), and it reads the line that an update causes before it
// checks the state, since the loop runs on its own thread. To show that an update gives no line, a
// later one that does is sent after it.
acp::Rpc state_update(Json fields) {
  Json update = std::move(fields);
  update["sessionUpdate"] = "state_update";
  return rig::session_update(std::move(update));
}

// Encodes terminal data as padded base64. "out" is one whole group and gives "b3V0"; "hello" is
// one group and two bytes left over, and gives "aGVsbG8=".
std::string b64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // Three bytes make one 24-bit number, cut into four 6-bit indexes. The casts matter where char
    // is signed: a byte such as 0xff would be negative and spoil the higher bits.
    const unsigned n =
        (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
    out += {kAlphabet[n >> 18 & 63], kAlphabet[n >> 12 & 63], kAlphabet[n >> 6 & 63], kAlphabet[n & 63]};
  }
  // One byte left gives 8 bits, which need two symbols and two "="; two bytes left give 16 bits,
  // which need three symbols and one "=".
  if (bytes.size() - i == 1) {
    const unsigned n = (unsigned char)bytes[i] << 16;
    out += {kAlphabet[n >> 18 & 63], kAlphabet[n >> 12 & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    const unsigned n = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
    out += {kAlphabet[n >> 18 & 63], kAlphabet[n >> 12 & 63], kAlphabet[n >> 6 & 63], '='};
  }
  return out;
}

TEST(HolderV2, TerminalTextKeepsTheNewestBytesAndShowsHowItEnded) {
  struct Case {
    const char* name;
    std::string output;
    std::optional<std::int64_t> exit_code;
    std::optional<std::string> signal;
    std::string text;
  };
  // The ending goes on a line of its own, and a line feed is added only when there is output that
  // does not already end with one. A signal hides the exit code, and exit 0 shows nothing. The
  // byte 0xff is not valid UTF-8 and becomes U+FFFD, written here as EF BF BD.
  const std::vector<Case> cases = {
      {"exit 2 after unterminated output", "built", 2, std::nullopt, "built\n[exit 2]"},
      {"exit 2 after a line", "built\n", 2, std::nullopt, "built\n[exit 2]"},
      {"signal alone", "", std::nullopt, "SIGKILL", "[signal SIGKILL]"},
      {"signal wins over the code", "x", 1, "SIGTERM", "x\n[signal SIGTERM]"},
      {"exit 0 adds nothing", "ok", 0, std::nullopt, "ok"},
      {"invalid UTF-8 replaced", "a\xff", std::nullopt, std::nullopt, "a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    V2Term t;
    t.append_bytes(c.output);
    t.exit_code = c.exit_code;
    t.signal = c.signal;
    EXPECT_EQ(t.render(), c.text);
  }

  V2Term big;
  std::string chunk(300'000, 'a');
  // Puts the B at the first of the last kV2TermBytes bytes, so it leads the kept text only if
  // exactly the oldest bytes were dropped.
  chunk.replace(chunk.size() - kV2TermBytes, 1, "B");
  big.append_bytes(chunk);
  ASSERT_EQ(big.output.size(), kV2TermBytes);
  EXPECT_EQ(big.output.front(), 'B');
  // One more byte on a full buffer: the size must stay the same, with the new byte at the end.
  big.append_bytes("z");
  EXPECT_EQ(big.output.size(), kV2TermBytes);
  EXPECT_EQ(big.output.back(), 'z');
}

TEST(HolderV2, TerminalItemsShowOutputOnceThereIsSome) {
  V2Terminals terms;
  Json params = {{"sessionId", "s1"},
                 {"update",
                  {{"sessionUpdate", "tool_call"},
                   {"toolCallId", "c1"},
                   {"content", Json::array({{{"type", "terminal"}, {"terminalId", "t1"}}})}}}};
  // Changes params in place and also ties t1 to the tool call c1, which is how the chunk below
  // finds its call.
  terms.inline_tool_terminals(params);
  EXPECT_EQ(params["update"]["content"][0]["type"], "terminal") << "no output yet: the item stays";
  // The result pairs the tool call's id with the whole text so far, not just the new chunk.
  const auto shown = terms.on_terminal_chunk({{"terminalId", "t1"}, {"data", b64("hello")}});
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, std::make_pair(std::string("c1"), std::string("hello")));
  const auto undecodable = terms.on_terminal_chunk({{"terminalId", "t1"}, {"data", "not base64!"}});
  ASSERT_TRUE(undecodable);
  EXPECT_EQ(undecodable->second, "hello") << "undecodable data adds nothing";
  // The same pair, with the ending rendered under the output that was kept.
  const auto exited = terms.on_terminal_update({{"terminalId", "t1"}, {"exitStatus", {{"exitCode", 3}}}});
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->second, "hello\n[exit 3]");
  // The terminal has text, but a command does not change it, so there is nothing to send; the
  // command is still stored.
  EXPECT_FALSE(terms.on_terminal_update({{"terminalId", "t1"}, {"command", "make"}})) << "nothing to show";
  EXPECT_EQ(terms.find("t1")->command, "make");
  // An explicit null clears a field, unlike a missing one: the command update above left the
  // output and the exit status alone.
  const auto cleared =
      terms.on_terminal_update({{"terminalId", "t1"}, {"output", nullptr}, {"exitStatus", nullptr}});
  EXPECT_FALSE(cleared) << "an empty text is not shown";
}

TEST(HolderV2, TerminalChunksReachTheToolCallThroughTheLoop) {
  Rig rig(true);
  rig.start();
  rig.agent_sends(
      rig::session_update({{"sessionUpdate", "tool_call"},
                           {"toolCallId", "c1"},
                           {"title", "Run"},
                           {"content", Json::array({{{"type", "terminal"}, {"terminalId", "t1"}}})}}));
  const auto call = rig.line();
  ASSERT_TRUE(call);
  // Without output yet, the terminal item passes through the loop unchanged.
  EXPECT_EQ((*call)["update"]["update"]["content"][0]["type"], "terminal");
  rig.agent_sends(rig::session_update(
      {{"sessionUpdate", "terminal_output_chunk"}, {"terminalId", "t1"}, {"data", b64("out")}}));
  const auto chunk = rig.line();
  ASSERT_TRUE(chunk);
  // The agent's terminal chunk comes out as an update of the tool call c1 with ordinary text
  // content, so a reader of the lines needs to know nothing of t1.
  EXPECT_EQ((*chunk)["update"]["update"],
            (Json{{"sessionUpdate", "tool_call_update"},
                  {"toolCallId", "c1"},
                  {"content",
                   Json::array({{{"type", "content"}, {"content", {{"type", "text"}, {"text", "out"}}}}})}}));
}

// One state update against a turn in a given condition. The four flags are copied into HoldState
// before the loop starts, and `lines` is what must come out before the next ordinary update; an
// empty list means that the turn stays open.
struct TurnCase {
  const char* name;
  bool answered;
  bool echoed;
  bool running;
  bool echoes_user;
  Json end;  // the state_update fields
  std::vector<Json> lines;
};

TEST(HolderV2, IdleEndsTheTurnOnlyWhenTheTurnShowedItself) {
  const Json done = {{"t", "prompt_done"}, {"id", 5}, {"stop_reason", "end_turn"}};
  const Json idle = {{"t", "status"}, {"status", "idle"}};
  // Idle ends the turn if the prompt was answered or its echo was seen. Having seen "running" is
  // enough only for an agent that is not known to echo. A turn that ends with an error gives the
  // error line alone, with no idle status after it.
  const std::vector<TurnCase> cases = {
      {"no answer, no echo, no running: not an end", false, false, false, false, {{"state", "idle"}}, {}},
      {"prompt answered", true, false, false, false, {{"state", "idle"}}, {done, idle}},
      {"echo seen", false, true, false, false, {{"state", "idle"}}, {done, idle}},
      {"running seen, agent never echoes", false, false, true, false, {{"state", "idle"}}, {done, idle}},
      {"running seen, but this agent echoes and did not", false, false, true, true, {{"state", "idle"}}, {}},
      {"stop reason error without a text",
       true,
       false,
       false,
       false,
       {{"state", "idle"}, {"stopReason", "error"}},
       {{{"t", "error"}, {"message", "The agent ended the turn with an error."}, {"turn", 5}}}},
      {"stop reason error with the agent's error",
       true,
       false,
       false,
       false,
       {{"state", "idle"}, {"stopReason", "error"}, {"error", {{"message", "rate limited"}}}},
       {{{"t", "error"}, {"message", "rate limited"}, {"turn", 5}}}},
      {"cancelled",
       true,
       false,
       false,
       false,
       {{"state", "idle"}, {"stopReason", "cancelled"}},
       {{{"t", "prompt_done"}, {"id", 5}, {"stop_reason", "cancelled"}}, idle}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(true);
    rig.session->unattended = true;
    rig.with_state([&](HoldState& s) {
      s.turn = 5;
      s.status = "running";
      s.prompt_answered = c.answered;
      s.echo_seen = c.echoed;
      s.running_seen = c.running;
      s.echoes_user = c.echoes_user;
      // Marks the agent as busy before the loop starts, so that the check at the end sees idle
      // clear the mark.
      recompute_offturn(s, rig.session->agent_id, BusyMode::set);
    });
    rig.start();
    // This message's line is read at once, so the lines gathered below come from the state update.
    rig.agent_sends(rig::agent_message("working"));
    ASSERT_TRUE(rig.line());
    rig.agent_sends(state_update(c.end));
    // Serves as an end marker: the loop below stops at its line, so a case that expects no lines
    // need not wait for a timeout.
    rig.agent_sends(rig::session_update({{"sessionUpdate", "plan"}, {"entries", Json::array()}}));
    std::vector<Json> lines;
    while (auto line = rig.line()) {
      if ((*line)["t"] == "update") break;
      lines.push_back(*line);
    }
    EXPECT_EQ(lines, c.lines);
    // The turn is still open exactly in the cases that expect no lines.
    EXPECT_EQ(rig.with_state([](HoldState& s) { return s.turn.has_value(); }), c.lines.empty());
    EXPECT_FALSE(offturn(rig.session->agent_id).busy) << "idle clears the busy mark either way";
  }
}

TEST(HolderV2, ATurnWithoutAnyOutputEndsWithTheNoResponseText) {
  Rig rig(true);
  rig.session->unattended = true;
  // prompt_answered lets idle end the turn, and no_reply turns that end into an error. The same
  // update gives a plain prompt_done in the table above.
  rig.with_state([](HoldState& s) {
    s.turn = 5;
    s.no_reply = true;
    s.prompt_answered = true;
  });
  rig.start();
  rig.agent_sends(state_update({{"state", "idle"}}));
  EXPECT_EQ(rig.line(), (Json{{"t", "error"}, {"message", std::string(kNoResponseText)}, {"turn", 5}}));
}

TEST(HolderV2, RunningStatesInsideATurnAreShownOnce) {
  Rig rig(true);
  rig.with_state([](HoldState& s) {
    s.turn = 5;
    s.status = "running";
  });
  rig.start();
  // The status is "running" already, so this gives no line. Lines keep their order, so one sent
  // for it would arrive before "needs" and fail the first check below.
  rig.agent_sends(state_update({{"state", "running"}}));
  rig.agent_sends(state_update({{"state", "requires_action"}}));
  rig.agent_sends(state_update({{"state", "running"}}));
  EXPECT_EQ(rig.line(), (Json{{"t", "status"}, {"status", "needs"}}));
  EXPECT_EQ(rig.line(), (Json{{"t", "status"}, {"status", "running"}}));
  EXPECT_FALSE(rig.line(std::chrono::milliseconds(50)));
  // Noted even though the first running state was not shown, since a later idle may depend on it.
  EXPECT_TRUE(rig.with_state([](HoldState& s) { return s.running_seen; }));
}

TEST(HolderV2, BackgroundItemsAndWhatCanBeCancelled) {
  Rig rig(true);
  rig.start();
  // These two updates give titles to sub-1 and c1 before the background list names them.
  rig.agent_sends(rig::session_update(
      {{"sessionUpdate", "subagent_update"}, {"sessionId", "sub-1"}, {"title", "Researcher"}}));
  rig.agent_sends(
      rig::session_update({{"sessionUpdate", "tool_call_update"}, {"toolCallId", "c1"}, {"title", "Build"}}));
  ASSERT_TRUE(rig.line());
  ASSERT_TRUE(rig.line());
  // Covers how an item gets its title: from an earlier update for c1 and sub-1, the plain
  // "Subagent" for the unknown sub-2, and the type itself for an item without an id. The entry
  // without a type is left out.
  rig.agent_sends(state_update({{"background", Json::array({{{"type", "tool_call"}, {"toolCallId", "c1"}},
                                                            {{"type", "subagent"}, {"sessionId", "sub-1"}},
                                                            {{"type", "subagent"}, {"sessionId", "sub-2"}},
                                                            {{"type", "compaction"}},
                                                            {{"kind", "no type"}}})}}));
  // The line says only that the background work changed; the items themselves are read from the
  // off-turn entry.
  EXPECT_EQ(rig.line(), (Json{{"t", "background"}}));
  const std::vector<protocol::BgItem> expected = {
      {"tool_call", "c1", "Build", false},
      {"subagent", "sub-1", "Researcher", false},
      {"subagent", "sub-2", "Subagent", false},
      {"compaction", "", "compaction", false},
  };
  EXPECT_EQ(offturn(rig.session->agent_id).items, expected);
  EXPECT_EQ(offturn(rig.session->agent_id).tasks,
            (std::vector<std::string>{"Build", "Researcher", "Subagent", "compaction"}));

  // Sends a tool call update that carries only a cancel capability. The default id, c1, is the
  // first listed item, which is why items[0] is checked below.
  const auto capability = [&](Json cancel, std::string id = "c1") {
    Json caps = Json::object();
    if (!cancel.is_discarded()) caps["cancel"] = std::move(cancel);
    rig.agent_sends(rig::session_update(
        {{"sessionUpdate", "tool_call_update"}, {"toolCallId", id}, {"capabilities", caps}}));
  };
  capability(Json::object());
  // The background line comes before the line of the update that caused it, so the two are read in
  // this order.
  EXPECT_EQ(rig.line(), (Json{{"t", "background"}}));
  ASSERT_TRUE(rig.line());  // the update itself
  EXPECT_TRUE(offturn(rig.session->agent_id).items[0].cancellable);
  capability(Json::object());  // no change: no background line
  EXPECT_EQ((*rig.line())["t"], "update");
  capability(Json::object(), "c9");  // not listed: no line
  EXPECT_EQ((*rig.line())["t"], "update");
  // An unlisted call is remembered under its type and id, although it changes no listed item now.
  EXPECT_TRUE(rig.with_state([](HoldState& s) { return s.cancellable.contains("tool_call:c9"); }));
  // Null takes the capability back, while the empty object above granted it.
  capability(nullptr);
  EXPECT_EQ(rig.line(), (Json{{"t", "background"}}));
  EXPECT_FALSE(offturn(rig.session->agent_id).items[0].cancellable);
}

TEST(HolderV2, SubagentUpdatesAreRoutedByTheirChainOfSessions) {
  Rig rig(true);
  rig.start();
  // Reported by the main session, which makes "a" its direct subagent.
  rig.agent_sends(rig::session_update({{"sessionUpdate", "subagent_update"}, {"sessionId", "a"}}));
  ASSERT_TRUE(rig.line());
  // Reported by the subagent "a": its own subagent "b".
  rig.agent_sends(rig::session_update({{"sessionUpdate", "subagent_update"}, {"sessionId", "b"}}, "a"));
  const auto nested = rig.line();
  ASSERT_TRUE(nested);
  // The path names the subagent that reported the update, so "b" itself is not in it yet.
  EXPECT_EQ((*nested)["update"]["update"]["path"], (Json::array({"a"})));
  rig.agent_sends(rig::session_update(
      {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "lost"}}}},
      "stranger"));
  rig.agent_sends(rig::session_update({{"sessionUpdate", "usage_update"}, {"used", 1}, {"size", 2}}, "b"));
  rig.agent_sends(rig::session_update(
      {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "deep"}}}}, "b"));
  // The next line is already the deep one, so neither the stranger's message nor b's usage update
  // gave a line.
  const auto deep = rig.line();
  ASSERT_TRUE(deep);
  EXPECT_EQ((*deep)["update"]["sessionId"], "s1");
  EXPECT_EQ((*deep)["update"]["update"]["sessionUpdate"], "vesk_subagent");
  // The path runs from the outside in: the parent of b is a, and the parent of a is the main
  // session, where the walk ends.
  EXPECT_EQ((*deep)["update"]["update"]["path"], (Json::array({"a", "b"})));
  EXPECT_EQ((*deep)["update"]["update"]["update"]["content"]["text"], "deep");

  rig.with_state([](HoldState& s) {
    // The main session has an empty path, which is not the same as none: none means that the chain
    // never leads to it.
    EXPECT_EQ(subagent_path(s, "s1"), std::optional<std::vector<std::string>>(std::vector<std::string>{}));
    EXPECT_FALSE(subagent_path(s, "stranger"));
    // x and y are each other's parent, so a walk that only followed parents would never end.
    s.subagent_parents["x"] = "y";
    s.subagent_parents["y"] = "x";
    EXPECT_FALSE(subagent_path(s, "x")) << "a loop never reaches the main session";
  });
}

TEST(HolderV2, UserEchoesMarkTheTurnAndAreNotShownAgain) {
  Rig rig(true);
  rig.with_state([](HoldState& s) { s.turn = 5; });
  rig.start();
  rig.agent_sends(rig::session_update(
      {{"sessionUpdate", "user_message_chunk"}, {"content", {{"type", "text"}, {"text", "hi"}}}}));
  rig.agent_sends(rig::agent_message("reply"));
  const auto line = rig.line();
  ASSERT_TRUE(line);
  // The first line is the agent's reply, so the echo sent before it gave none.
  EXPECT_EQ((*line)["update"]["update"]["sessionUpdate"], "agent_message_chunk");
  rig.with_state([](HoldState& s) {
    EXPECT_TRUE(s.echo_seen);
    // echo_seen lets idle end the turn. echoes_user records that this agent echoes at all, after
    // which "running" alone no longer counts as a sign of the turn.
    EXPECT_TRUE(s.echoes_user);
    // Only the reply is kept in the live list; the echo is left out there too.
    EXPECT_EQ(s.live.size(), 1U);
  });
}

}  // namespace talvo::holder::v2_test
