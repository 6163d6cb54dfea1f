#include "usage/claude.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/base/temp_dir.h"
#include "usage/claude_home.h"

namespace talvo::usage {
namespace {

using testing::ClaudeHome;
using testing::ClaudeTokens;

constexpr const char* kModel = "claude-opus-4-5";
constexpr const char* kWhen = "2026-01-05T12:00:00Z";

std::vector<std::string> names_of(const std::vector<stdfs::path>& unit) {
  std::vector<std::string> out;
  for (const auto& p : unit) out.push_back(p.parent_path().filename().string() + "/" + p.filename().string());
  return out;
}

TEST(ClaudeUsage, UnitsGroupEachSessionsLogsAcrossProjects) {
  testing::TempDir dir;
  ClaudeHome h(dir.path());
  EXPECT_TRUE(claude::units(h.home()).empty());  // no .claude/projects

  const auto rec = ClaudeHome::assistant("s", "m", kModel, kWhen, "/p", {});
  ClaudeHome::append(h.main_log("-p-app", "s1"), {rec});
  ClaudeHome::append(h.subagent_log("-p-app", "s1", "agent-b"), {rec});
  ClaudeHome::append(h.subagent_log("-p-app", "s1", "agent-a"), {rec});
  ClaudeHome::append(h.main_log("-p-web", "s1"), {rec});                 // the same session name elsewhere
  ClaudeHome::append(h.subagent_log("-p-app", "s2", "agent-a"), {rec});  // subagents only
  std::filesystem::create_directories(h.project("-p-app") / "s3" / "subagents");  // nothing in it
  ClaudeHome::append(h.project("-p-app") / "s3" / "subagents" / "notes.txt", {rec});
  ClaudeHome::append(h.project("-p-app") / "readme.md", {rec});

  const auto units = claude::units(h.home());
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(names_of(units[0]),
            (std::vector<std::string>{"subagents/agent-a.jsonl", "subagents/agent-b.jsonl", "-p-app/s1.jsonl",
                                      "-p-web/s1.jsonl"}));
  EXPECT_EQ(names_of(units[1]), (std::vector<std::string>{"subagents/agent-a.jsonl"}));
}

struct SessionSum {
  std::string session_id;
  std::string cwd;
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cache_write = 0;
  std::uint64_t cache_write_1h = 0;
  std::size_t rows = 0;
  friend bool operator==(const SessionSum&, const SessionSum&) = default;
};

std::vector<SessionSum> sums(const std::vector<SessionUsage>& sessions) {
  std::vector<SessionSum> out;
  for (const auto& s : sessions) {
    EXPECT_EQ(s.backend, "claude");
    SessionSum sum{s.session_id, s.cwd};
    for (const auto& d : s.days) {
      sum.input += d.totals.input;
      sum.output += d.totals.output;
      sum.cache_write += d.totals.cache_write;
      sum.cache_write_1h += d.totals.cache_write_1h;
      ++sum.rows;
    }
    out.push_back(sum);
  }
  return out;
}

TEST(ClaudeUsage, ParseCountsEachMessageOnceAndSkipsWhatIsNotUsage) {
  testing::TempDir dir;
  ClaudeHome h(dir.path());
  struct Case {
    const char* name;
    std::vector<Json> main;
    std::vector<Json> subagent;
    std::vector<SessionSum> want;
  };
  auto a = [](const char* session, const char* id, const char* model, ClaudeTokens t,
              const char* when = kWhen) {
    return ClaudeHome::assistant(session, id, model, when, "/p/app", t);
  };
  Json user = a("s", "u1", kModel, {.input = 50});
  user["type"] = "user";
  Json no_stamp = a("s", "t1", kModel, {.input = 50});
  no_stamp.erase("timestamp");
  Json no_id = a("s", "i1", kModel, {.input = 50});
  no_id["message"].erase("id");
  const std::vector<Case> cases = {
      {"repeated message ids count once, the last copy",
       {a("s", "m1", kModel, {.input = 10, .output = 1}), a("s", "m1", kModel, {.input = 20, .output = 2})},
       {},
       {{"s", "/p/app", 20, 2, 0, 0, 1}}},
      {"synthetic, user, unstamped and id-less records are skipped",
       {a("s", "m1", "<synthetic>", {.input = 99}), user, no_stamp, no_id, a("s", "m2", kModel, {.input = 1}),
        a("s", "m3", kModel, {.input = 1}, "yesterday")},
       {},
       {{"s", "/p/app", 1, 0, 0, 0, 1}}},
      {"an empty session id is skipped",
       {a("", "m1", kModel, {.input = 5}), a("s", "m2", kModel, {.input = 1})},
       {},
       {{"s", "/p/app", 1, 0, 0, 0, 1}}},
      {"one-hour writes are capped at the writes",
       {a("s", "m1", kModel, {.input = 1, .cache_write = 10, .cache_1h = 25})},
       {},
       {{"s", "/p/app", 1, 0, 10, 10, 1}}},
      {"subagent logs add to the parent session; other ids make other sessions",
       {a("s", "m1", kModel, {.input = 1})},
       {a("s", "m2", kModel, {.input = 2}), a("t", "m3", "", {.input = 4})},
       {{"s", "/p/app", 3, 0, 0, 0, 1}, {"t", "/p/app", 4, 0, 0, 0, 1}}},
      {"a session with nothing counted is left out", {a("s", "m1", kModel, {.input = 0})}, {}, {}},
      {"a session keeps the folder of its first message",
       {ClaudeHome::assistant("s", "m1", kModel, kWhen, "/p/first", {.input = 1}),
        a("s", "m2", kModel, {.input = 2})},
       {},
       {{"s", "/p/first", 3, 0, 0, 0, 1}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string session = "case" + std::to_string(n++);
    std::vector<stdfs::path> unit;
    if (!c.subagent.empty()) {
      unit.push_back(h.subagent_log("-p", session, "agent"));
      ClaudeHome::append(unit.back(), c.subagent);
    }
    unit.push_back(h.main_log("-p", session));
    ClaudeHome::append(unit.back(), c.main);
    const auto got = claude::parse(unit);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(sums(*got), c.want);
  }
}

TEST(ClaudeUsage, ParseFailsTheUnitNamingTheFile) {
  testing::TempDir dir;
  ClaudeHome h(dir.path());
  const auto good = h.main_log("-p", "good");
  ClaudeHome::append(good, {ClaudeHome::assistant("s", "m1", kModel, kWhen, "/p", {.input = 1})});
  const auto no_input = h.main_log("-p", "no-input");
  ClaudeHome::append(no_input,
                     {ClaudeHome::assistant("s", "m1", kModel, kWhen, "/p", {.input = std::nullopt})});
  const auto garbage = h.main_log("-p", "garbage");
  ClaudeHome::append(garbage, {}, "not json\n{torn");
  const auto missing = h.main_log("-p", "missing");
  struct Case {
    std::vector<stdfs::path> unit;
    std::string message;  // a prefix of the error
  };
  const std::vector<Case> cases = {
      {{good, no_input}, no_input.string() + ": usage has no input_tokens (format changed?)"},
      {{garbage, good}, garbage.string() + ": no line parses as JSON"},
      {{good, missing}, missing.string() + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto got = claude::parse(c.unit);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error(), ::testing::StartsWith(c.message));
  }
}

}  // namespace
}  // namespace talvo::usage
