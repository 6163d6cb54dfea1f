#include "agents/transcript/transcript_user.h"

#include <gtest/gtest.h>

namespace talvo::transcript {
namespace {

TEST(TranscriptUser, Hints) {
  const std::string h = hint("  check the tests\n");
  EXPECT_EQ(h, "<vesk>\nWorkbench note, not typed by the user.\ncheck the tests\n</vesk>");
  EXPECT_EQ(strip_hints(h), "");

  struct Case {
    std::string text;
    const char* stripped;
  };
  const Case cases[] = {
      {h + "\n\nfix the bug", "fix the bug"},
      {"fix the bug\n" + h, "fix the bug"},
      {h + "\nfix the bug\n" + hint("b"), "fix the bug"},
      {"fix the bug\n" + hint("a") + "\n" + hint("b"), "fix the bug"},
      {hint("a") + hint("b") + " words", "words"},
      {"a <vesk>x</vesk> b", "a <vesk>x</vesk> b"},
      {"<vesk>x", "<vesk>x"},
      {"x</vesk>", "x</vesk>"},
      {"  plain  ", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_hints(c.text), c.stripped) << c.text;
}

TEST(TranscriptUser, VisibleText) {
  struct Case {
    std::string text;
    std::optional<std::string> visible;
  };
  const Case cases[] = {
      {"This session is being continued from a previous conversation that ran out of context…", std::nullopt},
      {"\n  This session is being continued from a previous conversation", std::nullopt},
      {"<user_query>\n  hi\n</user_query>", "hi"},
      {"context <user_query>q</user_query> tail", "q"},
      {"<user_query></user_query>", std::nullopt},
      {"</user_query><user_query>", "</user_query><user_query>"},
      {"<system-reminder>x</system-reminder>", std::nullopt},
      {"<a>x</a>\n<b_2>y</b_2>  ", std::nullopt},
      {"<system-reminder>x</system-reminder>\nhello", "<system-reminder>x</system-reminder>\nhello"},
      {"<a b>x</a b> hi", "<a b>x</a b> hi"},
      {"<1a>x</1a>", "<1a>x</1a>"},
      {"<a>unclosed", "<a>unclosed"},
      {hint("note"), std::nullopt},
      {hint("note") + "\nhello", "hello"},
  };
  for (const auto& c : cases) EXPECT_EQ(visible_user_text(c.text), c.visible) << c.text;
}

TEST(TranscriptUser, PromptContent) {
  const Json prompt = Json::parse(R"([
    {"type":"text","text":"first"},
    {"type":"image","data":"AAAA","mimeType":"image/png"},
    {"type":"text","text":"second\n<vesk>\nnote\n</vesk>"},
    {"type":"text","text":5},
    {"type":"resource","resource":{"uri":"file:///w/p/src/a.rs","text":"..."}},
    {"type":"resource_link","uri":"file:///tmp/b.txt","name":"b.txt"},
    {"type":"resource_link","uri":"file:///w/p"},
    {"type":"resource_link","uri":"notes.md"},
    {"type":"resource_link","uri":"file:///w/pq/c.txt"},
    {"type":"resource_link","uri":"file:///w/p/dir/"},
    {"type":"resource_link","uri":"file:///"},
    {"type":"resource","resource":{"uri":7}},
    {"type":"resource_link"}
  ])");
  EXPECT_EQ(user_text_from_prompt(prompt), "first\nsecond");
  EXPECT_EQ(user_text_from_prompt(Json::array()), "");
  EXPECT_EQ(user_files_from_prompt(prompt, "/w/p"),
            (std::vector<std::string>{"src/a.rs", "b.txt", "", "notes.md", "c.txt", "dir", "/"}));
  EXPECT_EQ(user_files_from_prompt(prompt, std::nullopt),
            (std::vector<std::string>{"a.rs", "b.txt", "p", "notes.md", "c.txt", "dir", "/"}));
}

TEST(TranscriptUser, PushWithoutDuplicates) {
  const UserAttachment shot{"image", "/c/1.png", "Pasted image", "image/png", 10, "clipboard"};
  const UserAttachment same_path_as_file{"file", "/c/1.png", "1.png"};
  const std::vector<std::string> ab{"a.rs", "b.rs"};
  const std::vector<std::string> a{"a.rs"};
  const std::vector<std::string> c{"c.rs", "a.rs"};

  std::vector<Block> blocks;
  push_user_with_attachments(blocks, "hi", {}, {});
  push_user_with_attachments(blocks, " hi\n", {}, {});
  EXPECT_EQ(blocks.size(), 1u);

  blocks = {Block::User{"hi", ab, {}}};
  push_user_with_attachments(blocks, "hi", a, {});
  EXPECT_EQ(blocks, (std::vector<Block>{Block::User{"hi", ab, {}}}));
  push_user_with_attachments(blocks, "hi", c, std::vector{shot, shot, same_path_as_file});
  EXPECT_EQ(blocks,
            (std::vector<Block>{Block::User{"hi", {"a.rs", "b.rs", "c.rs"}, {shot, same_path_as_file}}}));

  push_user_with_attachments(blocks, "  ", {}, {});
  EXPECT_EQ(blocks.size(), 1u);

  blocks = {Block::Assistant{"a", std::nullopt}};
  push_user_with_attachments(blocks, "", {}, std::vector{shot});
  EXPECT_EQ(blocks, (std::vector<Block>{Block::Assistant{"a", std::nullopt}, Block::User{"", {}, {shot}}}));
}

TEST(TranscriptUser, MergeCachedAttachments) {
  const UserAttachment one{"file", "/1", "1"};
  const UserAttachment two{"file", "/2", "2"};
  const std::vector<Block> cached{Block::User{"a", {}, {one}}, Block::User{"b", {}, {}},
                                  Block::Assistant{"x", std::nullopt}, Block::User{"a", {}, {two}}};
  std::vector<Block> rebuilt{Block::User{"a", {}, {}}, Block::User{"b", {}, {}}, Block::User{"a", {}, {}},
                             Block::User{"a", {}, {}}};
  merge_cached_attachments(rebuilt, cached);
  EXPECT_EQ(rebuilt, (std::vector<Block>{Block::User{"a", {}, {one}}, Block::User{"b", {}, {}},
                                         Block::User{"a", {}, {two}}, Block::User{"a", {}, {}}}));

  // The cursor only moves on a pairing: "c" finds nothing and the next "a" still pairs with one.
  std::vector<Block> skipping{Block::User{"c", {}, {}}, Block::User{"a", {}, {}}, Block::User{"x", {}, {two}},
                              Block::User{"a", {}, {}}};
  merge_cached_attachments(skipping, cached);
  EXPECT_EQ(skipping, (std::vector<Block>{Block::User{"c", {}, {}}, Block::User{"a", {}, {one}},
                                          Block::User{"x", {}, {two}}, Block::User{"a", {}, {two}}}));
}

TEST(TranscriptUser, MentionsWeb) {
  EXPECT_TRUE(mentions_web("Open LOCALHOST:3000"));
  EXPECT_FALSE(mentions_web("localhost"));
  EXPECT_TRUE(mentions_web("帮我截图"));
  EXPECT_TRUE(mentions_web("see HTTPS://x.dev"));
  EXPECT_TRUE(mentions_web("take a ScreenShot"));
  EXPECT_FALSE(mentions_web("run the tests"));
}

TEST(TranscriptUser, CommandPositions) {
  using Kind = CmdPrefix::Kind;
  struct Case {
    const char* before;
    CmdPrefix position;
  };
  const Case cases[] = {
      {"", {Kind::command}},
      {"   ", {Kind::command}},
      {"cd repo &&", {Kind::command}},
      {"x | ", {Kind::command}},
      {"$(", {Kind::command}},
      {"`", {Kind::command}},
      {"FOO=1", {Kind::command}},
      {"A=1 B_2=x", {Kind::command}},
      {"sudo", {Kind::command}},
      {"if true; then", {Kind::command}},
      {"NOHUP", {Kind::command}},
      {"x=", {Kind::command}},
      {"bash -lc '", {Kind::quoted, '\''}},
      {"sh -c \"", {Kind::quoted, '"'}},
      {"ssh host -xc  '", {Kind::quoted, '\''}},
      {"echo '", {Kind::none}},
      {"echo", {Kind::none}},
      {"# run", {Kind::none}},
      {"=1", {Kind::none}},
      {"1x=2", {Kind::none}},
      {"bash -l -c '", {Kind::quoted, '\''}},
      {"bash -c1 '", {Kind::none}},
      {"git commit -m '", {Kind::none}},
  };
  for (const auto& c : cases) EXPECT_EQ(is_cmd_prefix(c.before), c.position) << "[" << c.before << "]";
}

}  // namespace
}  // namespace talvo::transcript
