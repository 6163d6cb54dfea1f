/*
 * Pins, as exact strings, the text that a council run is shown as: one line per member, a status
 * line for the run, and the full result. The tests go from the small pieces to the whole, and the
 * full result contains the same status and member lines, so a change of wording there breaks the
 * last test too. The inputs are plain JSON, and several cases leave keys out, set them to null or
 * give them the wrong type, which the formatters must survive.
 */
#include "store/councils/council_format.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace talvo::council {
namespace {

// Keys in `extra` replace the defaults whole and are not merged into them, so a case names only
// what differs from a finished first member without a model or a reply.
Json member_view(Json extra) {
  Json m = {{"index", 0}, {"backend_name", "Claude"}, {"model", nullptr}, {"state", "done"}};
  for (auto it = extra.begin(); it != extra.end(); ++it) m[it.key()] = it.value();
  return m;
}

TEST(CouncilFormat, MemberLinesSayWhatEachMemberDid) {
  struct Case {
    Json member;
    std::optional<std::string> reason;
    std::string want;
  };
  // The index counts from zero and is printed plus one: 2 gives "3.". An index that is no number
  // reads as 0, and a name that is no string as empty. For a stopped member its own error beats
  // the run's reason, and "canceled" stands in when both are absent. A diff of zero files adds
  // nothing to the line.
  const std::vector<Case> cases = {
      {member_view({{"first_line", "Looks fine."}}), std::nullopt, "1. Claude: Looks fine."},
      {member_view({{"index", 2}, {"model", "opus"}}), std::nullopt, "3. Claude (opus): (no reply)"},
      {member_view({{"index", "x"}, {"backend_name", 7}}), std::nullopt, "1. : (no reply)"},
      {member_view({{"state", "failed"}}), std::nullopt, "1. Claude: failed: unknown error"},
      {member_view({{"state", "failed"}, {"error", "boom"}}), std::nullopt, "1. Claude: failed: boom"},
      {member_view({{"state", "stopped"}}), "canceled by user", "1. Claude: stopped (canceled by user)"},
      {member_view({{"state", "stopped"}}), std::nullopt, "1. Claude: stopped (canceled)"},
      {member_view({{"state", "stopped"}, {"error", "own"}}), "run", "1. Claude: stopped (own)"},
      {member_view({{"state", "invalid_output"}, {"first_line", "prose"}}), std::nullopt,
       "1. Claude: invalid output: prose"},
      {member_view({{"state", "running"}, {"action", "Read a.txt"}}), std::nullopt,
       "1. Claude: running · Read a.txt"},
      {member_view({{"state", "running"}}), std::nullopt, "1. Claude: running"},
      {member_view({{"state", "starting"}}), std::nullopt, "1. Claude: starting"},
      {member_view({{"diff", {{"add", 3}, {"del", 1}, {"files", 1}}}, {"json", true}}), std::nullopt,
       "1. Claude: (no reply) · +3 -1 in 1 file · JSON"},
      {member_view({{"diff", {{"add", 3}, {"del", 0}, {"files", 2}}}}), std::nullopt,
       "1. Claude: (no reply) · +3 -0 in 2 files"},
      {member_view({{"diff", {{"add", 0}, {"del", 0}, {"files", 0}}}}), std::nullopt,
       "1. Claude: (no reply)"},
  };
  for (const auto& c : cases) EXPECT_EQ(member_line(c.member, c.reason), c.want) << c.member.dump();
}

TEST(CouncilFormat, StatusLinesShowElapsedTime) {
  const Json base = {{"run_id", "c1"}, {"status", "running"}, {"reason", nullptr},
                     {"done", 1},      {"total", 3},          {"created_ts", 1000}};
  struct Case {
    Json changes;
    std::uint64_t now;
    std::string want;
  };
  // Elapsed time is the end, or `now` while there is no end, minus the start, in milliseconds cut
  // to seconds: 126000 - 1000 is 125 s, so "2m 5s". The ended run ignores its `now` of 999999. A
  // start later than `now`, or a negative one, must give "0s" and not a wrapped unsigned
  // difference.
  const std::vector<Case> cases = {
      {Json::object(), 60'000, "run_id=c1 · running · 1/3 replied · 59s"},
      {Json::object(), 126'000, "run_id=c1 · running · 1/3 replied · 2m 5s"},
      {{{"ended_ts", 61'000}, {"status", "partial"}, {"reason", "canceled"}},
       999'999,
       "run_id=c1 · partial (canceled) · 1/3 replied · 1m 0s"},
      {{{"created_ts", 5000}}, 1000, "run_id=c1 · running · 1/3 replied · 0s"},
      {{{"created_ts", -1}}, 9000, "run_id=c1 · running · 1/3 replied · 0s"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one case's changes out of the next.
    Json run = base;
    for (auto it = c.changes.begin(); it != c.changes.end(); ++it) run[it.key()] = it.value();
    EXPECT_EQ(status_line(run, c.now), c.want) << run.dump();
  }
}

TEST(CouncilFormat, ResultHoldsEveryMembersWorkAndAnswer) {
  // The two members take opposite branches: trees, a changed file, data and a reply against an
  // empty file list, a data error and a blank reply. Neither has "diff" or "json", so their
  // summary lines carry no such suffix although files and data are there.
  const Json run = {
      {"run_id", "c1"},
      {"status", "partial"},
      {"reason", nullptr},
      {"done", 1},
      {"total", 2},
      {"created_ts", 0},
      {"ended_ts", 5000},
      {"council_name", "Review"},
      {"members",
       Json::array(
           {member_view({{"first_line", "ok"},
                         {"trees", Json::array({{{"alias", "api"}, {"path", "/wt/1"}}, {{"path", "/wt/2"}}})},
                         {"files", Json::array({{{"path", "a.txt"}, {"add", 2}, {"del", 1}}})},
                         {"data", {{"summary", "s"}}},
                         {"reply", "  ok\n"}}),
            member_view({{"index", 1},
                         {"state", "invalid_output"},
                         {"first_line", "prose"},
                         {"files", Json::array()},
                         {"data", nullptr},
                         {"data_error", "/: missing required property \"summary\""},
                         {"reply", " "}})})},
  };
  // `now` is 0, so the "5s" can come only from `ended_ts`. The section headings print the raw
  // state, "invalid_output", where the member line says "invalid output". Replies are trimmed,
  // which is why a reply of one space ends as "(no reply)".
  EXPECT_EQ(format_result(run, 0),
            "run_id=c1 · partial · 1/2 replied · 5s · Review\n"
            "1. Claude: ok\n"
            "2. Claude: invalid output: prose\n\n"
            "## 1. Claude · done\n"
            "Tree: api: /wt/1\n"
            "Tree: /wt/2\n"
            "  a.txt +2 -1\n"
            "JSON: {\"summary\":\"s\"}\n\n"
            "ok\n\n"
            "## 2. Claude · invalid_output\n"
            "Changed nothing.\n"
            "JSON errors:\n"
            "/: missing required property \"summary\"\n\n"
            "(no reply)");
}

}  // namespace
}  // namespace talvo::council
