// The text shapes of the conversation commands: the read modes and views, the send receipt, the
// passes of a wait, and the params, lines and failures of a spawn.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/common/text.h"
#include "cli/conn.h"
#include "cli/converse.h"
#include "cli/run.h"
#include "support/base/temp_dir.h"
#include "support/scripted_runtime.h"

namespace talvo::cli::converse {
namespace {

using FlagMap = std::map<std::string, std::string, std::less<>>;

// A block with text that is not trimmed here, so the blanks and newlines a test passes in reach
// the view under test unchanged.
Json user(std::string text) { return Json{{"kind", "user"}, {"text", std::move(text)}}; }
Json said(std::string text) { return Json{{"kind", "assistant"}, {"text", std::move(text)}}; }
// An empty vesk argument leaves the key out, so tool("Edit", "") and tool("Edit") build the same
// block. A block with the key present but empty has to be written by hand, as BubblesAndToolLines
// does for "Edit".
Json tool(std::string name, std::string vesk = "") {
  Json b{{"kind", "tool"}, {"name", std::move(name)}};
  if (!vesk.empty()) b["vesk"] = std::move(vesk);
  return b;
}

TEST(ReadMode, ChoosesOneModeOrExplains) {
  // The refusal for combined choices ends with the usage text, so the expected string is built
  // from kReadUsage and follows it when the usage changes.
  const std::string pick = "pick one of --last, --turns, --turn, --grep\n" + std::string(kReadUsage);
  const std::string turn_err = "--turn takes a turn number from --turns, e.g. --turn 3";
  struct Case {
    bool turns;
    FlagMap flags;
    // An empty optional means the case must fail; error is compared in that branch and ignored in
    // the other.
    std::optional<ReadMode> mode;
    std::string error;
  };
  // The same bad text is treated differently by flag: "abc" or an overflowing number after --last
  // falls back to ReadMode{}, while --turn refuses "x", the empty string and "++2". Zero differs
  // too: --last 0 is kept as a count of zero, but turns are numbered from 1, so --turn 0 is an
  // error. A grep pattern of blanks is refused, yet " Foo" keeps its leading blank.
  const std::vector<Case> cases = {
      {false, {}, ReadMode{}, ""},
      {true, {}, ReadMode{.kind = ReadMode::Kind::turns}, ""},
      {false, {{"last", "5"}}, ReadMode{.number = 5}, ""},
      {false, {{"last", "+7"}}, ReadMode{.number = 7}, ""},
      {false, {{"last", "0"}}, ReadMode{.number = 0}, ""},
      // An unreadable count is no error: the default applies.
      {false, {{"last", "abc"}}, ReadMode{}, ""},
      {false, {{"last", "-3"}}, ReadMode{}, ""},
      {false, {{"last", ""}}, ReadMode{}, ""},
      {false, {{"last", "99999999999999999999999"}}, ReadMode{}, ""},
      {false, {{"turn", "3"}}, ReadMode{.kind = ReadMode::Kind::turn, .number = 3}, ""},
      {false, {{"turn", "0"}}, std::nullopt, turn_err},
      {false, {{"turn", "x"}}, std::nullopt, turn_err},
      {false, {{"turn", ""}}, std::nullopt, turn_err},
      {false, {{"turn", "++2"}}, std::nullopt, turn_err},
      {false,
       {{"grep", " Foo"}},
       ReadMode{.kind = ReadMode::Kind::grep, .number = kDefaultLast, .pattern = " Foo"},
       ""},
      {false, {{"grep", "  "}}, std::nullopt, "--grep needs a pattern"},
      {true, {{"last", "5"}}, std::nullopt, pick},
      // An empty value still counts as a choice.
      {false, {{"last", ""}, {"grep", "x"}}, std::nullopt, pick},
      {false, {{"turn", "1"}, {"grep", "x"}}, std::nullopt, pick},
  };
  for (const auto& c : cases) {
    const auto got = read_mode(c.turns, c.flags);
    // The trace names the flags of the failing row, since the rows share the same assertions
    // below.
    SCOPED_TRACE(Json(c.flags).dump() + (c.turns ? " --turns" : ""));
    if (c.mode) {
      // ASSERT rather than EXPECT, because the next line dereferences the result and would be
      // undefined on an error.
      ASSERT_TRUE(got.has_value()) << got.error().fmt();
      EXPECT_EQ(*got, *c.mode);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().fmt(), c.error);
    }
  }
}

TEST(ReadViews, BubblesAndToolLines) {
  // Text is trimmed at both ends, and the "> " mark goes on the first line alone, so "one\ntwo"
  // keeps a bare second line. A blank user message still gives a bubble, "> ", because it marks a
  // prompt; blank assistant text gives none.
  EXPECT_EQ(bubble(user("  hi there \n")), "> hi there");
  EXPECT_EQ(bubble(user("   ")), "> ");
  EXPECT_EQ(bubble(user("one\ntwo")), "> one\ntwo");
  EXPECT_EQ(bubble(said(" ok ")), "ok");
  EXPECT_EQ(bubble(said("  ")), std::nullopt);
  EXPECT_EQ(bubble(tool("Read file")), std::nullopt);
  EXPECT_EQ(bubble(Json{{"kind", "thought"}, {"text", "hm"}}), std::nullopt);
  // Text that is not a string counts as empty instead of raising a JSON type error.
  EXPECT_EQ(bubble(Json{{"kind", "user"}, {"text", 42}}), "> ");

  // A vesk command takes the place of the tool's name. Without one, the name is trimmed and cut at
  // its first line break, CRLF included, then capped: 170 characters become 160 plus an ellipsis.
  EXPECT_EQ(tool_what(tool("Run tests", "ls --all")), "vesk ls --all");
  EXPECT_EQ(tool_what(tool("  make check\r\nmore")), "make check");
  EXPECT_EQ(tool_what(tool(std::string(170, 'x'))), std::string(160, 'x') + "…");
  // An empty vesk value must fall back to the name, otherwise the line would read "vesk " with
  // nothing after it.
  EXPECT_EQ(tool_what(Json{{"kind", "tool"}, {"vesk", ""}, {"name", "Edit"}}), "Edit");
}

TEST(ReadViews, LastShowsBubblesUnderTheLabel) {
  const std::vector<Json> blocks = {said("before any prompt"), user("do it"), tool("Edit"), said("done\n\n")};
  // The tool block yields no bubble and leaves no blank line behind. Speech before the first
  // prompt is kept here, unlike in the views that work by turn.
  EXPECT_EQ(last_view("abcd1234 (repo)", blocks), "abcd1234 (repo)\nbefore any prompt\n> do it\ndone");
  EXPECT_EQ(last_view("L", {tool("Edit")}), "L");
}

TEST(ReadViews, OutlineTitlesEachTurn) {
  // A user block opens a turn, so the preamble belongs to none and the first prompt is #1. The
  // title is the first line of the prompt after its sender tag is stripped; 90 characters are cut
  // to 80 plus an ellipsis. An empty prompt still takes a number, which keeps the outline in step
  // with --turn. The plain "[from someone]" lacks what marks a sender tag and stays.
  const std::vector<Json> blocks = {
      said("preamble"),
      user("  [from ab12 · agent_id=ab12cd34]  fix the build\nthen test"),
      said("ok"),
      user(""),
      user(std::string(90, 'y')),
      user("[from someone] stays tagged"),
  };
  EXPECT_EQ(outline("L", blocks), "L\n#1  fix the build\n#2  (attachments only)\n#3  " +
                                      std::string(80, 'y') + "…\n#4  [from someone] stays tagged");
  EXPECT_EQ(outline("L", {said("x")}), "L\nNo turns yet.");
}

TEST(ReadViews, TurnShowsSpeechAndToolsOfOneTurn) {
  // The second turn mixes in what the view must drop: a thought, a plan and an empty assistant
  // text. Tool blocks are shown here, although bubble gives nothing for them.
  const std::vector<Json> blocks = {
      said("preamble"),
      user("first"),
      said("one"),
      user("second"),
      Json{{"kind", "thought"}, {"text", "hmm"}},
      tool("Edit", ""),
      tool("x", "send ab \"go\""),
      Json{{"kind", "plan"}},
      said(""),
      said("two  \n"),
  };
  // Turn 1 ends where the next user block starts, and the preamble is not pulled into it.
  auto one = turn_view("L", blocks, 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, "L · turn 1 of 2\n> first\none");
  auto two = turn_view("L", blocks, 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, "L · turn 2 of 2\n> second\n· tool: Edit\n· tool: vesk send ab \"go\"\ntwo");
  // One past the end is an error that names the real number of turns, not an empty view.
  auto three = turn_view("L", blocks, 3);
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().fmt(), "no turn 3 · this agent has 2 turns");
}

TEST(ReadViews, GrepTagsHitsWithTheirTurn) {
  // Hits are found line by line and without regard to case, so the first prompt gives two hits and
  // its middle line is left out. The text before any turn and the thought both hold the needle but
  // must not be reported.
  const std::vector<Json> blocks = {
      said("needle before any turn"), user("Find the NEEDLE\r\nno match here\nneedle again"),
      tool("grep needle", ""),        user("nothing"),
      said("a Needle in turn two"),   Json{{"kind", "thought"}, {"text", "needle in a thought"}},
  };
  EXPECT_EQ(grep_view("L", blocks, "NeEdle"),
            "L\n[turn 1] Find the NEEDLE\n[turn 1] needle again\n[turn 1] · tool: grep needle\n"
            "[turn 2] a Needle in turn two");
  // The pattern is kept as typed, a leading blank included, and the blank is part of the needle.
  EXPECT_EQ(grep_view("L", blocks, " Again"), "L\n[turn 1] needle again");
  // The pattern is quoted in the message so that its leading blank stays visible.
  EXPECT_EQ(grep_view("L", blocks, " Zed"), "L\nNo match for \" Zed\" in 2 turns.");
}

TEST(ReadViews, GrepSnippetKeepsFortyCharactersOfContext) {
  const std::string head(50, 'a');
  const std::string tail(200, 'b');
  // The outer blanks are trimmed before the cut. Of the 50 leading characters the last 40 stay;
  // with the 3 of the match that leaves 160 - 43 = 117 of the tail, and text lost at both ends
  // puts an ellipsis on both.
  const auto hit = grep_view("L", {user("  " + head + "KEY" + tail + "  ")}, "key");
  // 40 characters before the match, then 160 in all, marked on both sides.
  EXPECT_EQ(hit, "L\n[turn 1] …" + std::string(40, 'a') + "KEY" + std::string(117, 'b') + "…");
  // Characters, not bytes, are counted.
  const std::string wide = "é";
  // Each of these letters takes two bytes in UTF-8, so counting 40 bytes would keep just 20 of
  // them. The match starts at character 45, which drops 5 in front; it also ends the line, so no
  // ellipsis follows.
  std::string line;
  for (int i = 0; i < 45; ++i) line += wide;
  const auto w = grep_view("L", {user(line + "key")}, "key");
  std::string want = "L\n[turn 1] …";
  for (int i = 0; i < 40; ++i) want += wide;
  EXPECT_EQ(w, want + "key");
}

TEST(ReadViews, GrepShowsFortyHitsAndCountsTheRest) {
  std::vector<Json> blocks = {user("start")};
  // Numbered 0 to 42, so the 40 hits shown end with "hit 39" and 43 - 40 = 3 are counted in the
  // last line. The opening prompt "start" does not match and adds nothing to the count.
  for (int i = 0; i < 43; ++i) blocks.push_back(said("hit " + std::to_string(i)));
  const auto out = grep_view("L", blocks, "hit");
  EXPECT_NE(out.find("[turn 1] hit 39\n"), std::string::npos);
  EXPECT_EQ(out.find("hit 40"), std::string::npos);
  EXPECT_TRUE(out.ends_with("\n… 3 more hits not shown: narrow the pattern, or read one turn with --turn N"))
      << out;
}

TEST(Send, ReceiptSaysWhereTheMessageWent) {
  // Two snapshots that differ in the starting flag alone, so the receipts below differ for that
  // reason and no other.
  const Json starting_snap = {{"agents", {{{"id", "a1"}, {"starting", true}}}}};
  const Json idle_snap = {{"agents", {{{"id", "a1"}, {"starting", false}}}}};
  struct Case {
    Json answer;
    std::string want;
  };
  // Queued must be the boolean true; the string "yes" reads as delivered. A missing or negative
  // queue_len becomes position 1, since a queued message cannot stand before the first place.
  // While the agent is starting, the receipt says so in place of the position, even with a
  // queue_len of 2.
  const std::vector<Case> cases = {
      {Json::object(), "sent   · agent=L · delivered"},
      {{{"queued", "yes"}}, "sent   · agent=L · delivered"},
      {{{"queued", true}}, "queued · agent=L · position=1"},
      {{{"queued", true}, {"queue_len", 3}}, "queued · agent=L · position=3"},
      {{{"queued", true}, {"queue_len", -2}}, "queued · agent=L · position=1"},
      {{{"queued", true}, {"queue_len", 2}, {"snapshot", starting_snap}}, "queued · agent=L · starting"},
      {{{"queued", true}, {"queue_len", 2}, {"snapshot", idle_snap}}, "queued · agent=L · position=2"},
  };
  for (const auto& c : cases) EXPECT_EQ(send_receipt("L", "a1", c.answer), c.want) << c.answer;
}

TEST(Wait, EachPassReportsTheAgentsThatStopped) {
  // Takes the fields by value and adds the id, so one row can state just what matters for its
  // agent; "bare" has an id and nothing else.
  const auto agent = [](std::string id, Json fields) {
    fields["id"] = std::move(id);
    return fields;
  };
  const Json snap = {
      {"agents",
       {agent("idle", {{"status", "idle"}}), agent("queued", {{"status", "idle"}, {"queue_len", 2}}),
        agent("boot", {{"status", "idle"}, {"starting", true}}), agent("busy", {{"status", "running"}}),
        agent("asks", {{"status", "needs"}}), agent("broke", {{"status", "error"}}),
        agent("lost", {{"status", "lost"}}), agent("bare", Json::object())}}};
  // Pairs of agent id and printed label. "gone" is missing from the snapshot on purpose, and
  // "idle" is listed twice to show that duplicates are not merged: both entries get a line.
  std::vector<Waiting> waiting = {{"idle", "I"}, {"queued", "Q"}, {"gone", "G"},  {"boot", "B"},
                                  {"busy", "R"}, {"asks", "N"},   {"broke", "E"}, {"lost", "X"},
                                  {"bare", "Z"}, {"idle", "I"}};
  std::string report = "earlier\n";
  // The pass appends to the report and removes the reported entries from waiting, so a later pass
  // does not repeat them. An idle status is not enough to stop: "queued" still has 2 messages and
  // "boot" is starting. Of the 10 entries 7 are reported and 3 stay, in their old order.
  wait_pass(snap, waiting, report);
  EXPECT_EQ(report,
            "earlier\n"
            "done   · agent=I · idle\n"
            "gone   · agent=G · closed\n"
            "needs  · agent=N · waiting for the user to answer\n"
            "error  · agent=E · the turn didn't finish\n"
            "done   · agent=X · idle\n"
            "done   · agent=Z · idle\n"
            "done   · agent=I · idle\n");
  // Stops the test before the indexing below if the count is wrong.
  ASSERT_EQ(waiting.size(), 3u);
  EXPECT_EQ(waiting[0].label, "Q");
  EXPECT_EQ(waiting[1].label, "B");
  EXPECT_EQ(waiting[2].label, "R");
  // The first 8 characters are "earlier" and its newline. The timeout text must follow what was
  // already reported rather than replace it.
  EXPECT_EQ(wait_timeout(report.substr(0, 8), 0, waiting),
            "earlier\nstill running after 0s · Q, B, R · wait again, or vesk read to see progress");
}

TEST(Spawn, ParamsCarryOnlyWhatWasGiven) {
  const Json tree = {{"id", "w1"}, {"name", "repo"}};
  // Comparing the whole object also proves what is absent: skip_permissions is left out when not
  // given, while the config keys are sent as null and the missing caller as an empty string.
  const Json bare = spawn_params({}, tree, "");
  EXPECT_EQ(bare, (Json{{"worktree_id", "w1"},
                        {"backend", ""},
                        {"from_agent", ""},
                        {"caller_agent_id", ""},
                        {"config", {{"model", nullptr}, {"effort", nullptr}, {"mode", nullptr}}},
                        {"wait", true}}));
  SpawnOptions o;
  o.backend = "other";
  o.effort = "high";
  // An explicit false has to reach the runtime, because it is not the same as leaving the choice
  // unset.
  o.skip_permissions = false;
  // A worktree id that is not a string is sent as an empty one.
  const Json full = spawn_params(o, Json{{"id", 7}}, "me1");
  EXPECT_EQ(full["worktree_id"], "");
  EXPECT_EQ(full["backend"], "other");
  EXPECT_EQ(full["from_agent"], "me1");
  EXPECT_EQ(full["caller_agent_id"], "me1");
  EXPECT_EQ(full["config"], (Json{{"model", nullptr}, {"effort", "high"}, {"mode", nullptr}}));
  EXPECT_EQ(full["skip_permissions"], false);
}

TEST(Spawn, FailuresAndTheReadyLine) {
  // The id is printed as its first 8 characters in lower case, here 0a1b2c3d.
  const Json named = {{"agent_id", "0A1B2C3D-4E5F-0000-0000-000000000000"}};
  // A timeout has its own shape: the message comes first without its code, since the agent may
  // still come up. Other codes read "failed to start" with code and message. When the details are
  // null or the agent_id is not a string, the id and its separator both drop out.
  EXPECT_EQ(spawn_failure("spawn_timeout", "still starting after 30s", named, false),
            "still starting after 30s · 0a1b2c3d · check the workbench");
  EXPECT_EQ(spawn_failure("spawn_timeout", "still starting after 30s", Json(), false),
            "still starting after 30s · check the workbench");
  EXPECT_EQ(spawn_failure("boot_failed", "no such program", named, false),
            "failed to start · 0a1b2c3d · boot_failed: no such program");
  EXPECT_EQ(spawn_failure("unknown_worktree", "no worktree", Json{{"agent_id", 3}}, false),
            "failed to start · unknown_worktree: no worktree");
  // With a first prompt the failure says it was not sent.
  EXPECT_EQ(spawn_failure("boot_failed", "holder: agent didn't come up in time", named, true),
            "failed to start · 0a1b2c3d · boot_failed: holder: agent didn't come up in time\n"
            "the prompt was not sent");
  EXPECT_EQ(spawn_failure("spawn_timeout", "still starting after 32s", named, true),
            "still starting after 32s · 0a1b2c3d · check the workbench\nthe prompt was not sent");

  EXPECT_EQ(spawn_line("0a1b2c3d", "fake", "repo", Json::object()), "0a1b2c3d · ready · fake (repo)");
  // Entries that are not strings are skipped, so the 3 disappears between effort and mode. If
  // nothing is left, as with the lone 1 below, the whole "not applied" part goes too.
  EXPECT_EQ(
      spawn_line("0a1b2c3d", "fake", "repo", Json{{"config_skipped", {"effort", 3, "mode"}}}),
      "0a1b2c3d · ready · fake (repo) · not applied: effort, mode (this backend has no such option yet)");
  EXPECT_EQ(spawn_line("0a1b2c3d", "fake", "repo", Json{{"config_skipped", Json::array({1})}}),
            "0a1b2c3d · ready · fake (repo)");
}

// An agent that fails to come up gets no first prompt, and the command says so.
TEST(Spawn, AFailedBootSendsNoPromptAndSaysSo) {
  using namespace scripted;
  testing::TempDir tmp;
  // The peer's script runs in step with the command: handshake, snapshot, create_agent, then the
  // end. A request sent in another order would be read at the wrong step.
  ScriptedRuntime rt(tmp / "s", [](Peer& p) {
    shake(p);
    const Json snap = p.read_request();
    // The snapshot must contain w1, or the command would fail on --worktree before it asked for an
    // agent.
    p.answer(snap,
             Json{{"projects",
                   Json::array({Json{{"worktrees", Json::array({Json{{"id", "w1"}, {"name", "repo"}}})}}})}});
    const Json create = p.read_request();
    EXPECT_EQ(create["method"], "create_agent");
    EXPECT_FALSE(create["params"].contains("wait_secs")) << "the runtime's own wait applies";
    // The reply carries the id of the request it refuses, and the agent_id in its details is where
    // the 0a1b2c3d of the final message comes from.
    p.send(protocol::Frame::err(create["id"], "boot_failed", "holder: agent didn't come up in time",
                                Json{{"agent_id", "0a1b2c3d-0000-4000-8000-000000000000"}})
               .to_line() +
           "\n");
    // A prompt sent despite the failure would arrive here as one more request; null means the
    // connection ended without one.
    EXPECT_EQ(p.read_request(), nullptr) << "no request after the failure";
  });
  // Declared outside the block so the result outlives the connection, which has to close before
  // the peer's last read can return.
  Out out;
  {
    auto conn = Conn::open_at(tmp / "s");
    ASSERT_TRUE(conn) << conn.error().fmt();
    out = run_on(*conn, {"spawn", "--worktree", "w1", "--prompt", "fix it"});
  }  // closed: the runtime's side sees the end
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().fmt(),
            "failed to start · 0a1b2c3d · boot_failed: holder: agent didn't come up in time\n"
            "the prompt was not sent");
}

TEST(Text, CountsAndSenderTags) {
  // One leading plus is allowed, but not a blank or a plus without digits. The largest 64-bit
  // value is accepted, and one more is refused instead of wrapping to 0.
  EXPECT_EQ(parse_count("+12"), 12u);
  EXPECT_EQ(parse_count("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_count("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parse_count(" 1"), std::nullopt);
  EXPECT_EQ(parse_count("+"), std::nullopt);
  // The blanks after the tag go with it. A bracket with neither the dot nor agent_id= stays, and
  // so does a tag that is not closed, so ordinary text in brackets is not lost.
  EXPECT_EQ(talvo::text::strip_sender_tag("[from Vesk · task]  hi"), "hi");
  EXPECT_EQ(talvo::text::strip_sender_tag("[来自 x agent_id=1] 你好"), "你好");
  EXPECT_EQ(talvo::text::strip_sender_tag("[from x] hi"), "[from x] hi");
  EXPECT_EQ(talvo::text::strip_sender_tag("[from x agent_id=1 no close"), "[from x agent_id=1 no close");
}

}  // namespace
}  // namespace talvo::cli::converse
