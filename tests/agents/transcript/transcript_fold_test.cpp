/*
 * Checks how JSON session updates fold into the list of transcript blocks. Most cases go through
 * run, which folds a few update texts from an empty list and compares the written text exactly, so
 * optional fields that are left out count as much as those present. Later updates find earlier
 * blocks by message, tool call, plan or session id, which makes the order of updates within a case
 * part of the case. Other tests grow one list step by step with apply_update, call the text
 * helpers directly, or fold a recorded session from the fixtures.
 */
#include "agents/transcript/transcript_fold.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fstream>
#include <sstream>

#include "agents/transcript/transcript_need.h"
#include "agents/transcript/transcript_user.h"
#include "base/system/fs.h"

namespace talvo::transcript {
namespace {

// Parses every update first and folds them as one batch, starting from no blocks.
std::vector<Block> fold(const std::vector<std::string>& updates) {
  std::vector<Json> values;
  for (const auto& u : updates) values.push_back(Json::parse(u));
  return fold_live(values);
}

// A chunk of agent message text, with an optional message id.
std::string chunk(std::string_view text, std::string_view id = "") {
  // The update sits one level down, beside a session id, so every case built with this also passes
  // through the search for the tagged update. An empty id leaves messageId out altogether, which
  // gives a block without message_id.
  Json u{{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}};
  if (!id.empty()) u["messageId"] = id;
  return Json{{"sessionId", "s"}, {"update", u}}.dump();
}

// `update` routed into the subagent list named by `path`.
std::string routed(const std::vector<std::string>& path, std::string_view update) {
  // The path runs from the outermost subagent inwards: {"s1", "s2"} means the list inside s2,
  // which itself lies in the list of s1. The update is parsed again so that it nests as an object
  // and not as a quoted string.
  return Json{{"sessionUpdate", "vesk_subagent"}, {"path", path}, {"update", Json::parse(update)}}.dump();
}

struct Case {
  const char* name;
  std::vector<std::string> updates;
  const char* blocks;  // the expected list, as the text writer writes it
};

// Each case starts from an empty list, so cases cannot affect one another. A mismatch is reported
// under the case's name and the remaining cases still run.
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const auto blocks = fold(c.updates);
    EXPECT_EQ(to_text(blocks), c.blocks) << c.name;
  }
}

// A chunk with a message id goes to the block with that id, even past a tool block: "a", a tool
// call, "b" gives "ab" and then the tool. A chunk without an id joins only a last block that has
// no id either, so "a" under m1 followed by a bare "b" makes two blocks. A whole message replaces
// the text under its id. Without content it changes nothing, and with empty content it empties a
// block that exists but adds none for a new id.
TEST(TranscriptFold, MessagesAndThoughts) {
  // In the last case the first chunk loses its <vesk> part and becomes "fix it", the second
  // repeats that text and is dropped, and the third is a replayed summary and is dropped as well,
  // which leaves one block.
  run({
      {"chunks join", {chunk("Hel"), chunk("lo")}, R"([{"kind":"assistant","text":"Hello"}])"},
      {"same message id",
       {chunk("Hel", "m1"), chunk("lo", "m1")},
       R"([{"kind":"assistant","text":"Hello","message_id":"m1"}])"},
      {"two message ids",
       {chunk("a", "m1"), chunk("b", "m2")},
       R"([{"kind":"assistant","text":"a","message_id":"m1"},{"kind":"assistant","text":"b","message_id":"m2"}])"},
      {"a message goes on after a tool call",
       {chunk("a", "m1"), R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"Read"})",
        chunk("b", "m1")},
       R"([{"kind":"assistant","text":"ab","message_id":"m1"},)"
       R"({"kind":"tool","id":"t1","name":"Read","status":"pending","detail":""}])"},
      {"a chunk without id after one with id",
       {chunk("a", "m1"), chunk("b")},
       R"([{"kind":"assistant","text":"a","message_id":"m1"},{"kind":"assistant","text":"b"}])"},
      {"a whole message replaces its chunks",
       {chunk("draft", "m1"), R"({"sessionUpdate":"agent_message","messageId":"m1","content":"final"})"},
       R"([{"kind":"assistant","text":"final","message_id":"m1"}])"},
      {"a whole message without content changes nothing",
       {chunk("draft", "m1"), R"({"sessionUpdate":"agent_message","messageId":"m1","text":"x"})"},
       R"([{"kind":"assistant","text":"draft","message_id":"m1"}])"},
      {"a whole empty message empties the block",
       {chunk("draft", "m1"), R"({"sessionUpdate":"agent_message","messageId":"m1","content":{"text":""}})"},
       R"([{"kind":"assistant","text":"","message_id":"m1"}])"},
      {"whole messages without id append",
       {R"({"sessionUpdate":"agent_message","content":"a"})",
        R"({"sessionUpdate":"agent_message","content":"b"})"},
       R"([{"kind":"assistant","text":"ab"}])"},
      {"a whole message with a new id is appended",
       {R"({"sessionUpdate":"agent_message","messageId":"m9","content":"new"})",
        R"({"sessionUpdate":"agent_message","messageId":"m8","content":""})"},
       R"([{"kind":"assistant","text":"new","message_id":"m9"}])"},
      {"thought chunks",
       {R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"a"}})",
        R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"b"}})"},
       R"([{"kind":"thought","text":"ab"}])"},
      {"content typed as thinking is thought text",
       {R"({"sessionUpdate":"AGENT_MESSAGE_CHUNK","content":{"type":"Thinking","text":"hmm"}})"},
       R"([{"kind":"thought","text":"hmm"}])"},
      {"a whole thought replaces, its chunks append anywhere",
       {R"({"sessionUpdate":"agent_thought_chunk","messageId":"r1","content":"x"})", chunk("said"),
        R"({"sessionUpdate":"agent_thought_chunk","messageId":"r1","content":"y"})",
        R"({"sessionUpdate":"agent_thought","messageId":"r2","content":"p"})",
        R"({"sessionUpdate":"agent_thought","messageId":"r2","content":"q"})",
        R"({"sessionUpdate":"reasoning","content":"z"})"},
       R"([{"kind":"thought","text":"xy","message_id":"r1"},{"kind":"assistant","text":"said"},)"
       R"({"kind":"thought","text":"q","message_id":"r2"},{"kind":"thought","text":"z"}])"},
      {"user messages: hints go, repeats and replayed summaries do not show",
       {R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"<vesk>\nnote\n</vesk>\n\nfix it"}})",
        R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"fix it"}})",
        R"({"sessionUpdate":"user_message_chunk","content":"This session is being continued from a previous conversation."})"},
       R"([{"kind":"user","text":"fix it","files":[]}])"},
  });
}

// A transcript lives as long as its agent: whichever way blocks join it (a prompt, streamed text, a
// tool call, a permission request), its list grows by a quarter at a time and never keeps room for
// as many blocks again as it holds.
TEST(TranscriptFold, LongTranscriptsKeepLittleEmptyRoom) {
  // The same call id is sent on every third turn. That still adds a block each time, because a
  // tool_call with a known id gets a block of its own.
  const std::string tool =
      R"({"sessionId":"s","update":{"sessionUpdate":"tool_call","toolCallId":"t","title":"Read","status":"completed"}})";
  std::vector<Block> blocks;
  std::size_t most_room = 0;
  for (int turn = 0; turn <= 400; ++turn) {
    // The prompt has to come first in the turn: it ends the previous answer, so the two chunks,
    // which carry no id, start a new assistant block and then join into "some text".
    push_user_with_attachments(blocks, "prompt " + std::to_string(turn), {}, {});
    for (const auto& piece : {"some ", "text"}) apply_update(blocks, Json::parse(chunk(piece)));
    if (turn % 3 == 0) apply_update(blocks, Json::parse(tool));
    if (turn % 7 == 0) apply_need(blocks, std::to_string(turn), "session/request_permission", Json::object());
    most_room = std::max(most_room, blocks.capacity() - blocks.size());
    // Spare room may be a quarter of the size, but at least 8 blocks, plus one for rounding. At 65
    // blocks the limit is 65 + 16 + 1 = 82, so a list that doubled from 64 to 128 would fail here.
    // The assertion is fatal so that the first bad turn ends the loop instead of every later turn
    // failing too.
    ASSERT_LE(blocks.capacity(), blocks.size() + std::max<std::size_t>(blocks.size() / 4, 8) + 1)
        << "after turn " << turn;
  }
  // The 401 turns give 802 prompts and answers, 134 tool calls and 58 permission requests, 994
  // blocks in all. The bound shows that the list really grew long enough for the limit above to
  // mean something.
  EXPECT_GT(blocks.size(), 900u);
  const auto* last = blocks.back().as<Block::Assistant>();  // turn 400 asks for no tool nor answer
  // A null here means the last block is of another kind, and the next line would dereference it.
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->text, "some text");
  EXPECT_GT(most_room, 0u);  // it does keep some room: growth is not one block at a time
}

TEST(TranscriptFold, FindsTheTaggedUpdate) {
  // Six "update" wrappers put the tagged object at depth 6, the deepest level still searched. One
  // more wrapper in the second case puts it at depth 7, and nothing is folded.
  const std::string six = R"({"update":{"update":{"update":{"update":{"update":{"update":)"
                          R"({"sessionUpdate":"agent_message_chunk","content":"deep"}}}}}}})";
  // The kind may be given as "type" as well as "sessionUpdate", but it must be text inside an
  // object: the number 7 and a bare string holding a known kind are both ignored. An outer kind
  // the fold does not use does not end the search, so the message within it is still found.
  run({
      {"six levels down", {six}, R"([{"kind":"assistant","text":"deep"}])"},
      {"seven levels down", {R"({"update":)" + six + "}"}, "[]"},
      {"through params, payload and chunk",
       {R"({"params":{"payload":{"chunk":{"type":"agent_message_chunk","content":"p"}}}})"},
       R"([{"kind":"assistant","text":"p"}])"},
      {"an unlisted outer kind yields to a listed inner one",
       {R"({"sessionUpdate":"available_commands_update","update":{"sessionUpdate":"agent_message_chunk","content":"in"}})"},
       R"([{"kind":"assistant","text":"in"}])"},
      {"unknown kinds and shapes change nothing",
       {R"({"sessionUpdate":"available_commands_update","availableCommands":[]})", R"({"foo":1})", "[1,2]",
        "null", R"("agent_message_chunk")", R"({"sessionUpdate":7,"content":"x"})",
        R"({"sessionUpdate":"Plan","entries":[]})"},
       "[]"},
  });
  // The second argument is the depth already used up. From 0 the tagged object is reached at depth
  // 6; from 1 the same object would lie at depth 7 and is not found.
  EXPECT_EQ(find_tagged_depth(Json::parse(six), 0),
            Json::parse(R"({"sessionUpdate":"agent_message_chunk","content":"deep"})"));
  EXPECT_EQ(find_tagged_depth(Json::parse(six), 1), std::nullopt);
}

// The three helpers differ in where they look and when they give up. collect_text reads any shape
// of content, body_text picks among the fields of an update, and content_text reads only a list
// under "content".
TEST(TranscriptFold, ContentText) {
  // Hides the Case of the enclosing namespace within this test, since these cases hold one content
  // value and not a list of updates.
  struct Case {
    const char* content;
    const char* text;
  };
  // Texts of a list are joined by line breaks and empty ones are skipped, so "a", "", "b" gives
  // "a\nb" without a blank line. A diff gives its patch text if it has one, else a line for each
  // change: a missing operation reads as "change", an old path adds the arrow, and an entry
  // without a path gives no line. With no changes at all the plain text is used.
  const Case cases[] = {
      {R"("[object Object]")", ""},
      {R"([{"type":"text","text":"a"},{"type":"text","text":""},{"type":"text","text":"b"}])", "a\nb"},
      {R"({"text":"[object Object]","data":"d"})", ""},
      {R"({"data":"d"})", "d"},
      {R"({"type":"content","content":{"type":"text","text":"nested"}})", "nested"},
      {R"({"type":"diff","patch":{"text":"@@ -1 +1 @@"},"changes":[{"path":"a"}]})", "@@ -1 +1 @@"},
      {R"({"changes":[{"operation":"add","path":"a"},{"oldPath":"x","path":"y","fileType":"binary"},{"operation":"del"}]})",
       "add a\nchange x -> y (binary)"},
      {R"({"type":"diff","changes":[],"text":"fallback"})", "fallback"},
      {R"(42)", ""},
      // Seven levels: the string itself sits at depth 7 and is not read.
      {R"([[[[[[["x"]]]]]]])", ""},
      {R"([[[[[["x"]]]]]])", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(collect_text(Json::parse(c.content), 0), c.text) << c.content;

  // The placeholder "[object Object]" counts as no content here, so the search moves on to data,
  // which comes before text. Inside collect_text the same placeholder in "text" ends the search
  // with nothing, even when data is present.
  EXPECT_EQ(body_text(Json::parse(R"({"content":"[object Object]","data":"d","text":"t"})")), "d");
  EXPECT_EQ(body_text(Json::parse(R"({"text":"t"})")), "t");
  // The item whose text is a number and the one without text are skipped without leaving an empty
  // line.
  EXPECT_EQ(content_text(Json::parse(R"({"content":[{"text":"a"},{"text":1},{"x":"y"},{"text":"b"}]})")),
            "a\nb");
  EXPECT_EQ(content_text(Json::parse(R"({"content":{"text":"a"}})")), "");
}

// An update to a known call overwrites only the fields it carries, and blank content does not
// count: "done" survives the later "   ". An unknown id adds a block instead, pending for an
// update and in_progress for a content chunk. An update or chunk without an id has nothing to
// attach to and is dropped. The title wins over the kind even when it is empty, and the detail is
// the content text, else the output, else the input.
TEST(TranscriptFold, ToolCalls) {
  // These fold into a user, a thought and an assistant block, so the tool call after them lands at
  // index 3 and is given the id "tool-3".
  const std::string three_blocks[] = {
      R"({"sessionUpdate":"user_message_chunk","content":"u"})",
      R"({"sessionUpdate":"agent_thought_chunk","content":"t"})",
      chunk("a"),
  };
  // Some calls do more than add a tool block. A to-do list sets the plan, which stands before its
  // tool block and is replaced as a whole by the next list. A question becomes a need under the
  // call's id: later input is merged into its params, completed makes it answered and failed makes
  // it cancelled. An update is taken for a question only by its own marks, not by its id, so a
  // bare status for q1 adds a plain tool block and the need stays pending.
  run({
      {"a tool call without id is numbered by position",
       {three_blocks[0], three_blocks[1], three_blocks[2], R"({"sessionUpdate":"tool_call","title":"Run"})",
        R"({"sessionUpdate":"tool_call_update","status":"completed"})"},
       R"([{"kind":"user","text":"u","files":[]},{"kind":"thought","text":"t"},{"kind":"assistant","text":"a"},)"
       R"({"kind":"tool","id":"tool-3","name":"Run","status":"pending","detail":""}])"},
      {"updates and chunks of unknown calls add blocks",
       {R"({"sessionUpdate":"tool_call_update","toolCallId":"t9"})",
        R"({"sessionUpdate":"tool_call_content_chunk","toolCallId":"t8","content":"out"})",
        R"({"sessionUpdate":"tool_call_content_chunk","toolCallId":"t8","content":" more"})",
        R"({"sessionUpdate":"tool_call_content_chunk","content":"no id"})"},
       R"([{"kind":"tool","id":"t9","name":"Tool","status":"pending","detail":""},)"
       R"({"kind":"tool","id":"t8","name":"Tool","status":"in_progress","detail":"out more"}])"},
      {"an update changes only what it carries",
       {R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"Bash","kind":"execute","rawInput":{"command":"ls"}})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed"})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","rawOutput":{"content":"done"}})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","title":"ls -la","content":"   "})"},
       R"([{"kind":"tool","id":"t1","name":"ls -la","status":"completed","detail":"done"}])"},
      {"names come from the title, else a kind that is not a tool-call kind",
       {R"({"sessionUpdate":"tool_call","toolCallId":"a","kind":"execute"})",
        R"({"sessionUpdate":"tool_call","toolCallId":"b","kind":"tool_call"})",
        R"({"sessionUpdate":"tool_call","toolCallId":"c","title":"","kind":"read"})"},
       R"([{"kind":"tool","id":"a","name":"execute","status":"pending","detail":""},)"
       R"({"kind":"tool","id":"b","name":"Tool","status":"pending","detail":""},)"
       R"({"kind":"tool","id":"c","name":"","status":"pending","detail":""}])"},
      {"a repeated id gets a block of its own; updates go to the last one",
       {R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"A"})",
        R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"B"})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"failed"})"},
       R"([{"kind":"tool","id":"t1","name":"A","status":"pending","detail":""},)"
       R"({"kind":"tool","id":"t1","name":"B","status":"failed","detail":""}])"},
      {"a non-text toolCallId is not replaced by tool_call_id",
       {R"({"sessionUpdate":"tool_call_update","toolCallId":5,"tool_call_id":"x","status":"completed"})",
        R"({"sessionUpdate":"tool_call_update","tool_call_id":"y"})"},
       R"([{"kind":"tool","id":"y","name":"Tool","status":"pending","detail":""}])"},
      {"details: text, else output, else input",
       {R"({"sessionUpdate":"tool_call","toolCallId":"d1","content":[{"type":"diff","patch":{"text":"@@"}}],"rawOutput":"o"})",
        R"({"sessionUpdate":"tool_call","toolCallId":"d2","content":"[object Object]","rawOutput":"o","rawInput":"i"})",
        R"({"sessionUpdate":"tool_call","toolCallId":"d3","rawOutput":{"x":1},"rawInput":["i"]})"},
       R"([{"kind":"tool","id":"d1","name":"Tool","status":"pending","detail":"@@"},)"
       R"({"kind":"tool","id":"d2","name":"Tool","status":"pending","detail":"o"},)"
       R"({"kind":"tool","id":"d3","name":"Tool","status":"pending","detail":"i"}])"},
      {"a to-do list refreshes the plan without id before the tool block",
       {R"({"sessionUpdate":"tool_call","toolCallId":"w1","title":"TodoWrite","rawInput":{"todos":[{"content":" a ","status":"completed"},{"content":""}]}})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"w1","rawInput":{"todos":[{"content":"b"}]}})"},
       R"([{"kind":"plan","entries":[{"text":"b","status":"pending"}]},)"
       R"({"kind":"tool","id":"w1","name":"TodoWrite","status":"pending","detail":""}])"},
      {"the system's own commands are named",
       {R"({"sessionUpdate":"tool_call","toolCallId":"b1","title":"Bash","rawInput":{"command":"$VESK_BIN ls"}})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"b1","rawOutput":"$VESK_BIN task new x"})",
        R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"mcp__vesk__council"})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","rawInput":{"action":"open"}})"},
       R"([{"kind":"tool","id":"b1","name":"Bash","status":"pending","detail":"$VESK_BIN task new x","vesk":"ls"},)"
       R"({"kind":"tool","id":"c1","name":"mcp__vesk__council","status":"pending","detail":"",)"
       R"("vesk":"mcp-council {\"action\":\"open\"}"}])"},
      {"questions asked through a tool become needs",
       {R"({"sessionUpdate":"tool_call","toolCallId":"toolu_1","title":"AskUserQuestion","rawInput":{"questions":[{"q":"?"}]}})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"toolu_1","title":"AskUserQuestion","rawInput":{"extra":1}})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"toolu_1","title":"AskUserQuestion","status":"completed"})",
        R"({"sessionUpdate":"tool_call","title":"Exit plan mode","status":"failed"})"},
       R"([{"kind":"need","id":"toolu_1","method":"x.ai/ask_user_question",)"
       R"("params":{"extra":1,"questions":[{"q":"?"}]},"status":"answered","answer":""},)"
       R"({"kind":"need","id":"tool-1","method":"x.ai/exit_plan_mode","params":{},"status":"cancelled","answer":""}])"},
      {"an update without the marks of a question is an ordinary tool update",
       {R"({"sessionUpdate":"tool_call","toolCallId":"q1","title":"AskUserQuestion"})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"q1","status":"completed"})"},
       R"([{"kind":"need","id":"q1","method":"x.ai/ask_user_question","params":{},"status":"pending","answer":""},)"
       R"({"kind":"tool","id":"q1","name":"Tool","status":"completed","detail":""}])"},
  });
}

// A plan without an id is a single block that each new plan replaces whole, so "a" and "b" give
// way to "c". Plans with an id each have their own block.
TEST(TranscriptFold, Plans) {
  // Blank entries are dropped, and a plan left with none adds no block. Removing p1 keeps its
  // block with an empty entry list, so the blocks after it do not move; removing the unknown p3
  // adds nothing.
  run({
      {"entries of a plan",
       {R"({"sessionUpdate":"plan","entries":[{"content":"a","status":"in_progress"},{"title":"b"},{"content":"  "}]})",
        R"({"sessionUpdate":"plan","entries":[{"content":"c"}]})"},
       R"([{"kind":"plan","entries":[{"text":"c","status":"pending"}]}])"},
      {"a plan without usable entries", {R"({"sessionUpdate":"plan","entries":[{"content":"  "}]})"}, "[]"},
      {"markdown plans by id, and their removal",
       {R"({"sessionUpdate":"plan_update","plan":{"planId":"p1","type":"markdown","content":"x"}})",
        R"({"sessionUpdate":"plan_update","plan":{"planId":"p2","entries":[{"content":"e"}]}})",
        R"({"sessionUpdate":"plan_removed","planId":"p1"})",
        R"({"sessionUpdate":"plan_removed","planId":"p3"})", R"({"sessionUpdate":"plan_update"})"},
       R"([{"kind":"plan","entries":[],"plan_id":"p1"},{"kind":"plan","entries":[{"text":"e","status":"pending"}],"plan_id":"p2"}])"},
  });
}

// An idle state is refined by its stop reason: error gives failed, cancelled gives cancelled, and
// end_turn stays idle. A null state leaves the one already there, and a new subagent without a
// readable state starts as running. For cancellable, the presence of the "cancel" key counts and
// not its value, so {"cancel":false} still gives true and {} gives false.
TEST(TranscriptFold, Subagents) {
  // Goes first in the routed cases because routing only finds subagents and does not create them.
  // With s1 alone, an update for {"s1", "s2"} is dropped whole and not put into s1.
  const std::string s1 = R"({"sessionUpdate":"subagent_update","sessionId":"s1"})";
  // In the last case the sender decides the kind of block within s1: "do x" from s0 becomes a user
  // block, "ok" from s1 itself an assistant block. A chunk goes by message id alone, so "!" from
  // s0 still joins m1 and gives "ok!", while a chunk without an id is lost. A session message
  // outside any subagent adds nothing.
  run({
      {"state and capabilities",
       {R"({"sessionUpdate":"subagent_update","sessionId":"s1","state":{"state":"idle","stopReason":"error"}})",
        R"({"sessionUpdate":"subagent_update","sessionId":"s1","capabilities":{"cancel":false}})"},
       R"([{"kind":"subagent","session_id":"s1","title":"","state":"failed","cancellable":true,"blocks":[]}])"},
      {"capabilities without cancel",
       {R"({"sessionUpdate":"subagent_update","sessionId":"s1","capabilities":{"cancel":true}})",
        R"({"sessionUpdate":"subagent_update","sessionId":"s1","capabilities":{}})"},
       R"([{"kind":"subagent","session_id":"s1","title":"","state":"running","cancellable":false,"blocks":[]}])"},
      {"title from description only while empty; state forms",
       {R"({"sessionUpdate":"subagent_update","sessionId":"s2","description":"desc","state":"done"})",
        R"({"sessionUpdate":"subagent_update","sessionId":"s2","title":"","description":"other","state":null})",
        R"({"sessionUpdate":"subagent_update","sessionId":"s3","title":"T","state":5})",
        R"({"sessionUpdate":"subagent_update","sessionId":"s4","state":{"state":"idle","stopReason":"cancelled"}})",
        R"({"sessionUpdate":"subagent_update","sessionId":"s5","state":{"state":"idle","stopReason":"end_turn"}})",
        R"({"sessionUpdate":"subagent_update","sessionId":5})"},
       R"([{"kind":"subagent","session_id":"s2","title":"desc","state":"done","cancellable":false,"blocks":[]},)"
       R"({"kind":"subagent","session_id":"s3","title":"T","state":"running","cancellable":false,"blocks":[]},)"
       R"({"kind":"subagent","session_id":"s4","title":"","state":"cancelled","cancellable":false,"blocks":[]},)"
       R"({"kind":"subagent","session_id":"s5","title":"","state":"idle","cancellable":false,"blocks":[]}])"},
      {"routing into nested subagents",
       {s1, routed({"s1"}, R"({"sessionUpdate":"subagent_update","sessionId":"s2"})"),
        routed({"s1", "s2"}, R"({"sessionUpdate":"agent_message_chunk","content":"deep"})"),
        routed({"s1"}, R"({"sessionUpdate":"agent_message_chunk","content":"mid"})")},
       R"([{"kind":"subagent","session_id":"s1","title":"","state":"running","cancellable":false,"blocks":[)"
       R"({"kind":"subagent","session_id":"s2","title":"","state":"running","cancellable":false,"blocks":[)"
       R"({"kind":"assistant","text":"deep"}]},{"kind":"assistant","text":"mid"}]}])"},
      {"routes to missing subagents and empty paths are dropped",
       {s1, routed({"s1", "s2"}, R"({"sessionUpdate":"agent_message_chunk","content":"x"})"),
        routed({}, R"({"sessionUpdate":"agent_message_chunk","content":"x"})"),
        R"({"sessionUpdate":"vesk_subagent","path":[1,null],"update":{"sessionUpdate":"agent_message_chunk","content":"x"}})",
        R"({"sessionUpdate":"vesk_subagent","path":["s1"]})"},
       R"([{"kind":"subagent","session_id":"s1","title":"","state":"running","cancellable":false,"blocks":[]}])"},
      {"messages inside a subagent",
       {s1, routed({"s1"}, R"({"sessionUpdate":"session_message","senderSessionId":"s0","content":"do x"})"),
        routed(
            {"s1"},
            R"({"sessionUpdate":"session_message","senderSessionId":"s1","messageId":"m1","content":"ok"})"),
        routed(
            {"s1"},
            R"({"sessionUpdate":"session_message_chunk","senderSessionId":"s0","messageId":"m1","content":"!"})"),
        routed({"s1"},
               R"({"sessionUpdate":"session_message_chunk","senderSessionId":"s0","content":"lost"})"),
        routed({"s1"}, R"({"sessionUpdate":"session_message","senderSessionId":"s0","content":"  "})"),
        R"({"sessionUpdate":"session_message","senderSessionId":"s1","content":"top"})"},
       R"([{"kind":"subagent","session_id":"s1","title":"","state":"running","cancellable":false,"blocks":[)"
       R"({"kind":"user","text":"do x","files":[]},{"kind":"assistant","text":"ok!","message_id":"m1"}]}])"},
  });
}

// The fold must not build a list that read_blocks would then refuse, so both have to keep to the
// same depth. Nesting to the limit and reading the text back checks the two against each other.
TEST(TranscriptFold, RoutingStopsAtTheDepthTheReadersAccept) {
  std::vector<Block> blocks;
  std::vector<std::string> path;
  for (std::size_t level = 0; level <= kMaxSubagentDepth; ++level) {
    const Json sub = {{"sessionUpdate", "subagent_update"}, {"sessionId", "s"}};
    // The first subagent goes in unrouted, since an update with an empty path is dropped. All of
    // them can share the id "s" because each lies in a list of its own, and the length of the path
    // tells them apart.
    apply_update(blocks, path.empty() ? sub : Json::parse(routed(path, sub.dump())));
    path.push_back("s");
  }
  // kMaxSubagentDepth + 1 nested subagents exist; the list inside the deepest is out of reach.
  apply_update(blocks, Json::parse(routed(path, R"({"sessionUpdate":"agent_message_chunk","content":"x"})")));
  const std::string text = to_text(blocks);
  // The chunk would have made an assistant block, so the absence of that word in the whole text
  // shows it was dropped at every level and not moved to a shallower list.
  EXPECT_EQ(text.find("assistant"), std::string::npos);
  auto back = read_blocks(text);
  ASSERT_TRUE(back.has_value()) << back.error().fmt();
  EXPECT_EQ(*back, blocks);
}

// Making an update and folding one follow different rules. changes_update makes none when both
// ends are equal or no file changed, yet a received update with an empty file list is folded into
// a block.
TEST(TranscriptFold, ChangedFiles) {
  const std::vector<git::FileStat> files{{"src/a.cpp", 3, 1}, {"b.md", 0, 2}};
  EXPECT_EQ(changes_update("a1", "a1", files), std::nullopt);
  EXPECT_EQ(changes_update("a1", "b2", {}), std::nullopt);
  const auto update = changes_update("a1", "b2", files);
  ASSERT_TRUE(update.has_value());
  // Keys stand in alphabetical order in this JSON, while the block writer used below has a fixed
  // order of its own: from, to, files, and within a file path, add, del.
  EXPECT_EQ(json::dump(*update),
            R"({"update":{"files":[{"add":3,"del":1,"path":"src/a.cpp"},{"add":0,"del":2,"path":"b.md"}],)"
            R"("from":"a1","sessionUpdate":"vesk_changes","to":"b2"}})");
  // A missing "to" or a negative count rejects the whole update, not just the bad file.
  run({
      {"every changes update appends; bad ones are dropped",
       {update->dump(), R"({"sessionUpdate":"vesk_changes","from":"a","files":[]})",
        R"({"sessionUpdate":"vesk_changes","from":"a","to":"b","files":[{"path":"x","add":-1,"del":0}]})",
        R"({"sessionUpdate":"vesk_changes","from":"b2","to":"c3","files":[]})"},
       R"([{"kind":"changes","from":"a1","to":"b2","files":[{"path":"src/a.cpp","add":3,"del":1},)"
       R"({"path":"b.md","add":0,"del":2}]},{"kind":"changes","from":"b2","to":"c3","files":[]}])"},
  });
  EXPECT_TRUE(fold_live({}).empty());
}

// A recorded turn of an agent (normalised session updates, one per line) and the transcript it
// must fold into.
TEST(TranscriptFold, RecordedSession) {
  // The fixtures are looked up from TALVO_SOURCE_DIR, which the build has to define as the root of
  // the source tree.
  const std::filesystem::path dir = std::filesystem::path(TALVO_SOURCE_DIR) / "tests/fixtures/transcript";
  auto updates = fs::read_file(dir / "session.jsonl");
  auto expected = fs::read_file(dir / "session.expected.json");
  // Both files are dereferenced below, so a missing fixture has to end the test here.
  ASSERT_TRUE(updates.has_value() && expected.has_value());
  std::vector<Json> values;
  std::istringstream lines(*updates);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) values.push_back(Json::parse(line));
  const auto blocks = fold_live(values);
  // Compared as parsed JSON, unlike in run, so the expected file may be laid out with any spacing
  // or key order.
  EXPECT_EQ(to_json(blocks), Json::parse(*expected));
  // Folding is deterministic: a second copy folded from the same updates agrees.
  EXPECT_EQ(fold_live(values), blocks);
}

}  // namespace
}  // namespace talvo::transcript
