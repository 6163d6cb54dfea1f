#include "core/agents/transcript.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace talvo::transcript {
namespace {

// Reads `text`, which must succeed, and returns the block written back by the text writer.
std::string reread(std::string_view text) {
  auto b = read_block(text);
  EXPECT_TRUE(b.has_value()) << text << ": " << (b ? "" : b.error().fmt());
  return b ? to_text(*b) : std::string();
}

Block nested_subagents(std::size_t depth) {
  Block inner = Block::Assistant{"deep", std::nullopt};
  for (std::size_t i = 0; i < depth; ++i) inner = Block::Subagent{"s", "", "running", false, {inner}};
  return inner;
}

TEST(TranscriptBlocks, TextWriterKeepsDeclarationOrderAndSkipsOnlyAbsentMembers) {
  struct Case {
    Block block;
    const char* text;
  };
  const Case cases[] = {
      {Block::User{"hi", {}, {}}, R"({"kind":"user","text":"hi","files":[]})"},
      {Block::User{"", {"a.rs"}, {{"image", "/c/p.png", "Pasted image", "image/png", 0, "clipboard"}}},
       R"({"kind":"user","text":"","files":["a.rs"],"attachments":[{"kind":"image","path":"/c/p.png",)"
       R"("name":"Pasted image","mime":"image/png","size":0,"source":"clipboard"}]})"},
      {Block::Assistant{"a", "m1"}, R"({"kind":"assistant","text":"a","message_id":"m1"})"},
      {Block::Thought{"", std::nullopt}, R"({"kind":"thought","text":""})"},
      {Block::Tool{"t1", "Read", "completed", "", std::nullopt},
       R"({"kind":"tool","id":"t1","name":"Read","status":"completed","detail":""})"},
      {Block::Tool{"t1", "sh", "pending", "x", "task done 3"},
       R"({"kind":"tool","id":"t1","name":"sh","status":"pending","detail":"x","vesk":"task done 3"})"},
      {Block::Need{"7", "x.ai/ask_user_question", Json{{"z", 1}, {"a", nullptr}}, "pending", ""},
       R"({"kind":"need","id":"7","method":"x.ai/ask_user_question","params":{"a":null,"z":1},)"
       R"("status":"pending","answer":""})"},
      {Block::Plan{{}, std::nullopt, ""}, R"({"kind":"plan","entries":[],"markdown":""})"},
      {Block::Plan{{{"a", "done"}}, "p1", std::nullopt},
       R"({"kind":"plan","entries":[{"text":"a","status":"done"}],"plan_id":"p1"})"},
      {Block::Subagent{"s1", "", "", false, {Block::Thought{"t", std::nullopt}}},
       R"({"kind":"subagent","session_id":"s1","title":"","state":"","cancellable":false,)"
       R"("blocks":[{"kind":"thought","text":"t"}]})"},
      {Block::Changes{"a1", "b2", {{"src/x.cpp", 3, 0}}},
       R"({"kind":"changes","from":"a1","to":"b2","files":[{"path":"src/x.cpp","add":3,"del":0}]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_text(c.block), c.text);
    auto back = read_block(c.text);
    ASSERT_TRUE(back.has_value()) << c.text << ": " << back.error().fmt();
    EXPECT_EQ(*back, c.block) << c.text;
    // The value writer has the same members, only in key order.
    EXPECT_EQ(to_json(c.block), Json::parse(c.text)) << c.text;
  }
}

TEST(TranscriptBlocks, ValueWriterSortsMembers) {
  const Block tool = Block::Tool{"t", "n", "s", "d", "v"};
  EXPECT_EQ(json::dump(to_json(tool)),
            R"({"detail":"d","id":"t","kind":"tool","name":"n","status":"s","vesk":"v"})");
  const Block user = Block::User{"x", {}, {{"file", "/p", "p", std::nullopt, 5, std::nullopt}}};
  EXPECT_EQ(
      json::dump(to_json(user)),
      R"({"attachments":[{"kind":"file","name":"p","path":"/p","size":5}],"files":[],"kind":"user","text":"x"})");
  const std::vector<Block> list{user, tool};
  EXPECT_EQ(to_json(list), Json::parse(to_text(list)));
}

TEST(TranscriptBlocks, EscapesOnlyQuotesBackslashesAndControlCharacters) {
  const Block b = Block::Assistant{"\"\\\b\t\n\f\r\x01\x1f\x7f é ✓ /", std::nullopt};
  EXPECT_EQ(to_text(b),
            "{\"kind\":\"assistant\",\"text\":\"\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f é ✓ /\"}");
  EXPECT_EQ(*read_block(to_text(b)), b);
}

TEST(TranscriptBlocks, ReaderAcceptsLenientShapes) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      // "kind" anywhere; defaults for missing members.
      {R"({"text":"hi","kind":"user"})", R"({"kind":"user","text":"hi","files":[]})"},
      {R"({"kind":"user","text":"hi","attachments":[]})", R"({"kind":"user","text":"hi","files":[]})"},
      {R"({"kind":"grok","text":"a"})", R"({"kind":"assistant","text":"a"})"},
      // Unknown keys and keys of other kinds are skipped.
      {R"({"kind":"tool","id":"1","name":"n","status":"s","detail":"d","title":"x","extra":{"deep":[1]}})",
       R"({"kind":"tool","id":"1","name":"n","status":"s","detail":"d"})"},
      // Null optional members read as absent.
      {R"({"kind":"assistant","text":"a","message_id":null})", R"({"kind":"assistant","text":"a"})"},
      {R"({"kind":"plan","entries":[],"plan_id":null,"markdown":null})", R"({"kind":"plan","entries":[]})"},
      {R"({"kind":"tool","id":"1","name":"n","status":"s","detail":"d","vesk":null})",
       R"({"kind":"tool","id":"1","name":"n","status":"s","detail":"d"})"},
      {R"({"kind":"user","text":"","attachments":[{"kind":"file","path":"p","name":"n","mime":null,"size":null,"source":null}]})",
       R"({"kind":"user","text":"","files":[],"attachments":[{"kind":"file","path":"p","name":"n"}]})"},
      {R"({"kind":"need","id":"1","method":"m","status":"pending"})",
       R"({"kind":"need","id":"1","method":"m","params":null,"status":"pending","answer":""})"},
      {R"({"kind":"subagent","session_id":"s"})",
       R"({"kind":"subagent","session_id":"s","title":"","state":"","cancellable":false,"blocks":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(reread(c.in), c.out) << c.in;
}

TEST(TranscriptBlocks, ReaderRefusals) {
  struct Case {
    const char* in;
    const char* message;  // without the position suffix
  };
  const Case cases[] = {
      {R"({"text":"hi"})", "missing field `kind`"},
      {R"({"kind":"user","kind":"user","text":""})", "duplicate field `kind`"},
      {R"({"kind":"User","text":""})",
       "unknown variant `User`, expected one of `user`, `assistant`, `grok`, `thought`, `tool`, `need`, "
       "`plan`, "
       "`subagent`, `changes`"},
      {R"({"kind":3})", "invalid type: integer `3`, expected variant identifier"},
      {R"("user")", "invalid type: string \"user\", expected internally tagged enum Block"},
      {R"(null)", "invalid type: null, expected internally tagged enum Block"},
      {R"({"kind":"tool","id":"1","name":"n","status":"s"})", "missing field `detail`"},
      {R"({"kind":"plan"})", "missing field `entries`"},
      {R"({"kind":"changes","from":"a","to":"b"})", "missing field `files`"},
      {R"({"kind":"user","text":"a","text":"b"})", "duplicate field `text`"},
      {R"({"kind":"subagent","session_id":"s","title":null})", "invalid type: null, expected a string"},
      {R"({"kind":"need","id":"1","method":"m","status":"s","answer":null})",
       "invalid type: null, expected a string"},
      {R"({"kind":"subagent","session_id":"s","cancellable":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"kind":"user","text":"","files":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"kind":"user","text":"","attachments":[{"kind":"file","path":"p","name":"n","size":-1}]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"kind":"user","text":"","attachments":[{"kind":"file","path":"p","name":"n","size":1.5}]})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"kind":"user","text":"","attachments":["x"]})",
       "invalid type: string \"x\", expected struct UserAttachment"},
      {R"({"kind":"plan","entries":[7]})", "invalid type: integer `7`, expected struct PlanEntry"},
      {R"({"kind":"changes","from":"a","to":"b","files":[{"path":"p","add":4294967296,"del":0}]})",
       "invalid value: integer `4294967296`, expected u32"},
      // One bad nested block makes the whole block unreadable.
      {R"({"kind":"subagent","session_id":"s","blocks":[{"kind":"user","text":""},{"kind":"nope"}]})",
       "unknown variant `nope`, expected one of `user`, `assistant`, `grok`, `thought`, `tool`, `need`, "
       "`plan`, "
       "`subagent`, `changes`"},
  };
  for (const auto& c : cases) {
    auto r = read_block(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_TRUE(r.error().fmt().starts_with(std::string(c.message) + " at line 1 column "))
        << c.in << " -> " << r.error().fmt();
    // The value reader gives the same text without a position.
    auto v = block_from_value(Json::parse(c.in));
    if (std::string_view(c.message).starts_with("duplicate")) continue;  // a value cannot repeat a key
    ASSERT_FALSE(v.has_value()) << c.in;
    EXPECT_EQ(v.error().fmt(), c.message);
  }
}

TEST(TranscriptBlocks, ListsFailWholeAtTheFirstBadElement) {
  auto ok = read_blocks(R"([{"kind":"user","text":"a"},{"kind":"grok","text":"b"}])");
  ASSERT_TRUE(ok.has_value()) << ok.error().fmt();
  EXPECT_EQ(ok->size(), 2u);
  auto bad = read_blocks("[{\"kind\":\"user\",\"text\":\"a\"},\n{\"kind\":\"user\"}]");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().fmt(), "missing field `text` at line 2 column 15");
}

TEST(TranscriptBlocks, NestingIsWrittenToAnyDepthAndReadWithinTheLimit) {
  // Each subagent adds two levels (the block and its "blocks" array): 63 subagents around a block
  // reach 127 levels, one more reaches 129.
  const Block readable = nested_subagents(63);
  auto back = read_block(to_text(readable));
  ASSERT_TRUE(back.has_value()) << back.error().fmt();
  EXPECT_EQ(*back, readable);

  const std::string too_deep = to_text(nested_subagents(64));
  auto refused = read_block(too_deep);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().fmt().starts_with("recursion limit exceeded at line 1 column "))
      << refused.error().fmt();

  // A value built in memory is bounded the same way instead of exhausting the stack.
  auto from_value = block_from_value(to_json(nested_subagents(200)));
  ASSERT_FALSE(from_value.has_value());
  EXPECT_EQ(from_value.error().fmt(), "recursion limit exceeded");
}

TEST(TranscriptBlocks, CopiesAreDeep) {
  Block original =
      Block::Subagent{"s", "t", "running", true, {Block::User{"a", {"f"}, {{"file", "/f", "f"}}}}};
  Block copy = original;
  std::get<Block::User>(copy.as<Block::Subagent>()->blocks[0].v).attachments[0].path = "/g";
  EXPECT_EQ(std::get<Block::User>(original.as<Block::Subagent>()->blocks[0].v).attachments[0].path, "/f");
  EXPECT_NE(copy, original);
}

// Every kind, in place or out of line, behaves as a plain value: only its own accessor reaches it,
// copies are deep, equality looks at the contents, a move keeps them and a moved-from block takes a
// new value.
TEST(TranscriptBlocks, EveryKindIsAPlainValue) {
  struct Case {
    Block block;
    std::function<void(Block&)> change;  // changes one member through the kind's accessor
  };
  const std::vector<Case> cases = {
      {Block::User{"u", {"f"}, {}}, [](Block& b) { b.as<Block::User>()->files.push_back("g"); }},
      {Block::Assistant{"a", "m"}, [](Block& b) { b.as<Block::Assistant>()->text += "!"; }},
      {Block::Thought{"t", std::nullopt}, [](Block& b) { b.as<Block::Thought>()->message_id = "m"; }},
      {Block::Tool{"t1", "Read", "pending", "d", std::nullopt},
       [](Block& b) { b.as<Block::Tool>()->status = "completed"; }},
      {Block::Need{"n1", "session/request_permission", Json{{"k", 1}}, "pending", ""},
       [](Block& b) { b.as<Block::Need>()->params["k"] = 2; }},
      {Block::Plan{{{"step", "pending"}}, std::nullopt, std::nullopt},
       [](Block& b) { b.as<Block::Plan>()->entries[0].status = "completed"; }},
      {Block::Subagent{"s", "", "running", false, {Block::Assistant{"x", std::nullopt}}},
       [](Block& b) {
         b.as<Block::Subagent>()->blocks.emplace_back(Block::Thought{"y", std::nullopt});
       }},
      {Block::Changes{"a", "b", {}}, [](Block& b) { b.as<Block::Changes>()->to = "c"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.block.tag()));
    const Block& original = c.block;
    const int reached =
        (original.as<Block::User>() != nullptr) + (original.as<Block::Assistant>() != nullptr) +
        (original.as<Block::Thought>() != nullptr) + (original.as<Block::Tool>() != nullptr) +
        (original.as<Block::Need>() != nullptr) + (original.as<Block::Plan>() != nullptr) +
        (original.as<Block::Subagent>() != nullptr) + (original.as<Block::Changes>() != nullptr);
    EXPECT_EQ(reached, 1);
    const std::string text = to_text(original);

    Block copy = original;
    EXPECT_EQ(copy, original);
    c.change(copy);
    EXPECT_NE(copy, original);
    EXPECT_EQ(to_text(original), text);

    Block assigned = Block::Assistant{"other", std::nullopt};
    assigned = copy;
    EXPECT_EQ(assigned, copy);

    Block moved = std::move(copy);
    EXPECT_NE(moved, original);
    copy = original;  // a moved-from block takes a new value
    EXPECT_EQ(copy, original);
    EXPECT_EQ(to_text(copy), text);
    const auto reread_block = read_block(text);
    ASSERT_TRUE(reread_block.has_value());
    EXPECT_EQ(*reread_block, original);
  }

  // A list that grows moves its blocks; none loses its contents.
  std::vector<Block> list;
  for (int i = 0; i < 100; ++i)
    for (const auto& c : cases) list.push_back(c.block);
  for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i], cases[i % cases.size()].block);
}

}  // namespace
}  // namespace talvo::transcript
