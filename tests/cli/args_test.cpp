// The argument functions every command reads its words with.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "cli/args.h"
#include "support/base/temp_dir.h"

namespace talvo::cli {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Checks how the argument helpers split command words into flags, switches and positionals, and
// how they turn single words into values. The cases run from whole word lists, through values
// trimmed, clipped or read from the environment, to text taken from a file or a stream. Most tests
// compare the complete result, so a word that is lost, duplicated or reordered fails as surely as
// a wrong value. Error texts are compared literally, so rewording a message means changing its
// expectation here.
TEST(ParseFlags, ReadsValueFlagsAndLeavesEverythingElsePositional) {
  struct Case {
    Args words;
    std::map<std::string, std::string, std::less<>> flags;
    Args positional;
  };
  const Case cases[] = {
      // A later occurrence replaces the earlier value.
      {{"--project", "a", "x", "--project", "b"}, {{"project", "b"}}, {"x"}},
      // A value flag as the last word has no value and stays positional.
      {{"x", "--project"}, {}, {"x", "--project"}},
      // The next word is taken as the value even when it looks like a flag.
      {{"--project", "--all", "y"}, {{"project", "--all"}}, {"y"}},
      // "=" is not split; switches, "--" and unknown flags are positional.
      {{"--project=a", "--force", "--", "--other", "v"},
       {},
       {"--project=a", "--force", "--", "--other", "v"}},
      {{"--branch", "b1", "label", "--project", "p"}, {{"branch", "b1"}, {"project", "p"}}, {"label"}},
  };
  for (const auto& c : cases) {
    const Flags f = parse_flags(c.words, {"project", "branch"});
    EXPECT_EQ(f.flags, c.flags) << c.words.front();
    EXPECT_EQ(f.positional, c.positional) << c.words.front();
  }
  // Without value flags every word is positional.
  const Args words{"--project", "a"};
  EXPECT_EQ(parse_flags(words, {}).positional, words);
}

TEST(TakeSwitch, RemovesEveryOccurrenceAndKeepsTheOrder) {
  // "--forced" shows that a switch matches only as a whole word, not as a prefix. The list is
  // edited in place, so the second call below finds nothing left to take.
  Args words{"a", "--force", "b", "--force", "--forced"};
  EXPECT_TRUE(take_switch(words, "force"));
  EXPECT_EQ(words, (Args{"a", "b", "--forced"}));
  EXPECT_FALSE(take_switch(words, "force"));
  EXPECT_EQ(words, (Args{"a", "b", "--forced"}));
}

TEST(TakeBoolFlag, ReadsOnAndOffWordsAndTheLastOneWins) {
  struct Case {
    Args words;
    // Empty means the flag was not given, which stays distinct from an explicit false.
    std::optional<bool> value;
    Args rest;
  };
  // A separate next word is consumed only when it reads as a boolean: "false" is taken, while "x"
  // stays in the rest and the bare flag counts as true.
  const Case cases[] = {
      {{"x"}, std::nullopt, {"x"}},
      {{"--skip-permissions", "false", "x"}, false, {"x"}},
      {{"--skip-permissions", "x"}, true, {"x"}},
      {{"--skip-permissions=TRUE"}, true, {}},
      {{"--dangerously-skip-permissions=false"}, false, {}},
      {{"--no-skip-permissions", "a", "--skip-permissions"}, true, {"a"}},
      {{"--skip-permissions", "--no-skip-permissions"}, false, {}},
  };
  for (const auto& c : cases) {
    auto r = take_bool_flag(c.words, {"--skip-permissions", "--dangerously-skip-permissions"},
                            {"--no-skip-permissions"});
    ASSERT_TRUE(r) << c.words.front();
    EXPECT_EQ(r->value, c.value) << c.words.front();
    EXPECT_EQ(r->rest, c.rest) << c.words.front();
  }
  // A value joined with "=" cannot be left over as a positional, so one that is not a boolean is
  // an error naming both the flag and the value.
  auto bad = take_bool_flag({"--skip-permissions=yes"}, {"--skip-permissions"}, {"--no-skip-permissions"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().fmt(), "--skip-permissions wants true or false, not \"yes\"");
}

TEST(ArgumentHelpers, TrimmedFlagsMembersAndClipping) {
  // "x" is accepted as a value flag but never given, so the lookups cover a padded, a blank and an
  // absent value.
  const Flags f = parse_flags({"--title", "  t  ", "--note", "   "}, {"title", "note", "x"});
  EXPECT_EQ(opt_trimmed_flag(f, "title"), "t");
  EXPECT_EQ(opt_trimmed_flag(f, "note"), std::nullopt);
  EXPECT_EQ(opt_trimmed_flag(f, "x"), std::nullopt);

  // A number, a missing key and a value that is not an object all read as the empty string instead
  // of failing.
  const Json v{{"a", "text"}, {"n", 3}};
  EXPECT_EQ(s(v, "a"), "text");
  EXPECT_EQ(s(v, "n"), "");
  EXPECT_EQ(s(v, "missing"), "");
  EXPECT_EQ(s(Json::array({"a"}), "a"), "");

  // The limit counts the characters kept and the ellipsis comes on top, so six characters clipped
  // to 3 give four; text of exactly 3 is untouched.
  EXPECT_EQ(clip("abcdef", 3), "abc\u2026");
  EXPECT_EQ(clip("abc", 3), "abc");
  EXPECT_EQ(clip("\u00e9\u00e9\u00e9\u00e9", 3), "\u00e9\u00e9\u00e9\u2026");  // characters, not bytes

  // A blank or absent id must add no key at all, so the object stays empty until real ids arrive.
  Json params = Json::object();
  attach_agent_id(params, "  ");
  attach_caller_agent_id(params, std::nullopt);
  EXPECT_EQ(params, Json::object());
  attach_agent_id(params, " a1 ");
  attach_caller_agent_id(params, "c1");
  EXPECT_EQ(params, (Json{{"agent_id", "a1"}, {"caller_agent_id", "c1"}}));
}

TEST(ArgumentHelpers, EnvironmentAndCallingAgent) {
  ScopedEnv env;
  env.unset("VESK_AGENT_ID").set("W21_BLANK", "  \t").set("W21_PADDED", " v ");
  EXPECT_EQ(non_empty_env("W21_BLANK"), std::nullopt);
  EXPECT_EQ(non_empty_env("W21_PADDED"), "v");
  EXPECT_EQ(non_empty_env("W21_UNSET_FOR_SURE"), std::nullopt);
  auto outside = me();
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().fmt(), "not running inside a Vesk agent");
  // Unlike non_empty_env, a blank value is neither trimmed nor treated as unset here.
  env.set("VESK_AGENT_ID", " ");
  EXPECT_EQ(me(), " ");  // exactly as set
}

TEST(TextArg, ReadsStandardInputFilesOrTheWordItself) {
  TempDir tmp;
  { std::ofstream(tmp / "note.md") << "from a file\n"; }
  EXPECT_EQ(text_arg("plain"), "plain");
  // The stream above is a temporary, destroyed at the end of its statement, so the text is flushed
  // to disk before this read. The final line feed is kept.
  EXPECT_EQ(text_arg("@" + (tmp / "note.md").string()), "from a file\n");

  auto missing = text_arg("@" + (tmp / "nope").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().fmt(),
            "failed to read " + (tmp / "nope").string() + ": No such file or directory");
  // A lone "@" names no file and fails; it is not passed through as literal text.
  EXPECT_FALSE(text_arg("@"));

  std::FILE* in = std::tmpfile();
  ASSERT_NE(in, nullptr);
  // An empty stream gives empty text, not an error.
  EXPECT_EQ(text_arg("-", in), "");
  std::fputs("piped", in);
  // Writing left the position at the end; without going back to the start the next read would find
  // nothing.
  std::rewind(in);
  EXPECT_EQ(text_arg("-", in), "piped");
  std::fclose(in);
}

}  // namespace
}  // namespace talvo::cli
