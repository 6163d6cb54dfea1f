/*
 * Checks the bus event record: how it is written, how current and older layouts are read back, and
 * how summaries, project ids and references are derived from its data. Written forms go back
 * through parse or from_value and are compared as whole records. Several tests start from a fresh
 * copy of one sample event and change single fields. The turn_report mark takes a narrower path
 * than the rest: to_line and parse carry it, to_json and from_value do not.
 */
#include "wire/bus_event.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "wire/bus_backfill.h"

namespace talvo::bus {
namespace {

// Sets everything but turn_report, so a comparison with this sample also shows that no mark is
// there. The data keys go in unsorted, zeta before alpha, to make sorting visible in the output.
BusEvent full_event() {
  BusEvent e;
  e.id = "0b7c1f3e-2d4a-4c5b-8e6f-7a8b9c0d1e2f";
  e.ts = 1765700000123;
  e.topic = "task.created";
  e.source = EventSource::task("github", "org/repo#7", "a-1");
  e.subject = EventSubject{{"p1", "p2"}, "t-1", "r0000abcd", "review"};
  e.dedup_key = "github:org/repo#7";
  e.summary = "Fix the parser";
  e.data = Json{{"zeta", 1}, {"alpha", Json{{"b", 2}, {"a", 1}}}};
  return e;
}

TEST(BusEventWrite, KeepsDeclarationOrderInFilesAndSortsValues) {
  const BusEvent e = full_event();
  // The record's own members keep their declared order here, but the keys inside data are sorted.
  // to_json below sorts at each level, so id comes after dedup_key there.
  EXPECT_EQ(
      e.to_line(),
      R"({"id":"0b7c1f3e-2d4a-4c5b-8e6f-7a8b9c0d1e2f","ts":1765700000123,"topic":"task.created",)"
      R"("source":{"kind":"task","provider":"github","ref":"org/repo#7","agent_id":"a-1"},)"
      R"("subject":{"project_ids":["p1","p2"],"task_id":"t-1","run_id":"r0000abcd","node_id":"review"},)"
      R"("dedup_key":"github:org/repo#7","summary":"Fix the parser","data":{"alpha":{"a":1,"b":2},"zeta":1}})");
  EXPECT_EQ(
      json::dump(e.to_json()),
      R"({"data":{"alpha":{"a":1,"b":2},"zeta":1},"dedup_key":"github:org/repo#7",)"
      R"("id":"0b7c1f3e-2d4a-4c5b-8e6f-7a8b9c0d1e2f",)"
      R"("source":{"agent_id":"a-1","kind":"task","provider":"github","ref":"org/repo#7"},)"
      R"("subject":{"node_id":"review","project_ids":["p1","p2"],"run_id":"r0000abcd","task_id":"t-1"},)"
      R"("summary":"Fix the parser","topic":"task.created","ts":1765700000123})");
  EXPECT_THAT(e.to_pretty(), ::testing::StartsWith("{\n  \"id\": \"0b7c1f3e"));

  // Reading back any of the three forms gives the same record.
  EXPECT_EQ(BusEvent::parse(e.to_line()).value(), e);
  EXPECT_EQ(BusEvent::parse(e.to_pretty()).value(), e);
  EXPECT_EQ(BusEvent::from_value(e.to_json()).value(), e);

  // Unset optionals and an empty project list are left out of the line, which reduces the subject
  // to {}. ts, summary and data are written even when they hold 0, an empty string and null.
  BusEvent bare;
  bare.id = "x";
  bare.topic = "t";
  bare.source = EventSource::cli();
  EXPECT_EQ(bare.to_line(),
            R"({"id":"x","ts":0,"topic":"t","source":{"kind":"cli"},"subject":{},"summary":"","data":null})");
  EXPECT_EQ(BusEvent::parse(bare.to_line()).value(), bare);
}

TEST(BusEventRead, MapsTheOlderLayout) {
  struct Case {
    const char* line;
    EventSource source;
    EventSubject subject;
    // Derived from the data when the line has no summary key.
    std::string summary;
    Json data;
  };
  const Json title = Json{{"title", "Short"}};
  // Older lines give the source as one word, which is resolved with the rest of the record. The
  // word runtime becomes a task for task.created and a flow for run.done. A github topic gives a
  // task if there is a work item id (o/r and 7 make o/r#7), otherwise an integration, even where
  // the word is cli. An unknown word such as a-7 is passed on to a cli source, or to a flow source
  // when the record has a run id. Top-level ids move into the subject.
  const Case cases[] = {
      {R"({"id":"1","ts":1,"topic":"run.done","source":"flow","run_id":"r1","payload":{"title":"Short"}})",
       EventSource::flow(), EventSubject{{}, std::nullopt, "r1", std::nullopt}, "Short", title},
      {R"({"id":"1","ts":1,"topic":"task.created","source":"runtime"})",
       EventSource::task(),
       {},
       "",
       nullptr},
      {R"({"id":"1","ts":1,"topic":"run.done","source":"runtime"})", EventSource::flow(), {}, "", nullptr},
      {R"({"id":"1","ts":1,"topic":"github.changed","source":"github"})",
       EventSource{"integration", "github", std::nullopt, std::nullopt},
       {},
       "",
       nullptr},
      {R"({"id":"1","ts":1,"topic":"github.issue.opened","source":"github","payload":{"repo":"o/r","work_item":{"id":"7","title":"Bug"}}})",
       EventSource::task("github", "o/r#7"),
       {},
       "Bug",
       Json::parse(R"({"repo":"o/r","work_item":{"id":"7","title":"Bug"}})")},
      {R"({"id":"1","ts":1,"topic":"github.pr","source":"cli","payload":{"repo":"o/r","work_item":{"id":""}}})",
       EventSource{"integration", "github", "o/r", std::nullopt},
       {},
       "",
       Json::parse(R"({"repo":"o/r","work_item":{"id":""}})")},
      {R"({"id":"1","ts":1,"topic":"x","source":"cli"})", EventSource::cli(), {}, "", nullptr},
      {R"({"id":"1","ts":1,"topic":"x","source":"user"})", EventSource::user(), {}, "", nullptr},
      {R"({"id":"1","ts":1,"topic":"x","source":"task","payload":{"work_item":{"id":"9"}}})",
       EventSource::task(std::nullopt, "9"),
       {},
       "",
       Json::parse(R"({"work_item":{"id":"9"}})")},
      {R"({"id":"1","ts":1,"topic":"x","source":"a-7"})", EventSource::cli("a-7"), {}, "", nullptr},
      {R"({"id":"1","ts":1,"topic":"x","source":"","subject":{"run_id":"r2"}})", EventSource::flow(""),
       EventSubject{{}, std::nullopt, "r2", std::nullopt}, "", nullptr},
      {R"({"id":"1","ts":1,"topic":"x","source":"a-7","run_id":"r3","node_id":"n","task_id":"t"})",
       EventSource::flow("a-7"), EventSubject{{}, "t", "r3", "n"}, "", nullptr},
      // Current keys win over older ones; the payload's task id only fills a gap.
      {R"({"id":"1","ts":1,"topic":"x","source":{"kind":"cli"},"subject":{"task_id":"own","run_id":"r"},"run_id":"old","data":{"task_id":"other","summary":"S"},"payload":{"text":"dropped"}})",
       EventSource::cli(), EventSubject{{}, "own", "r", std::nullopt}, "S",
       Json{{"task_id", "other"}, {"summary", "S"}}},
      {R"({"id":"1","ts":1,"topic":"x","source":{"kind":"cli"},"data":null,"payload":{"task_id":"t9"}})",
       EventSource::cli(), EventSubject{{}, "t9", std::nullopt, std::nullopt}, "", Json{{"task_id", "t9"}}},
      // A present summary is kept, even empty; any kind is read as it stands.
      {R"({"id":"1","ts":1,"topic":"x","source":{"kind":"robot"},"summary":"","data":{"title":"T"}})",
       EventSource{"robot", std::nullopt, std::nullopt, std::nullopt},
       {},
       "",
       Json{{"title", "T"}}},
  };
  for (const auto& c : cases) {
    auto e = BusEvent::parse(c.line);
    // The streamed text is evaluated only on failure, so error() is not called on a good result.
    ASSERT_TRUE(e.has_value()) << c.line << ": " << e.error().fmt();
    EXPECT_EQ(e->source, c.source) << c.line;
    EXPECT_EQ(e->subject, c.subject) << c.line;
    EXPECT_EQ(e->summary, c.summary) << c.line;
    EXPECT_EQ(e->data, c.data) << c.line;
    EXPECT_THAT(e->to_line(), ::testing::Not(::testing::HasSubstr("payload")))
        << "written in the current layout";
  }
}

TEST(BusEventRead, RefusesBrokenRecordsWithTheReadersTexts) {
  struct Case {
    const char* line;
    const char* message;
  };
  // A repeated key is refused instead of the last one winning, in the record as well as inside
  // source. ts has to be a non-negative integer: the string "1", -1 and 1.5 all fail. A subject
  // may be missing, but one given as a list is an error.
  const Case cases[] = {
      {R"({"ts":1,"topic":"x","source":"cli"})", "missing field `id`"},
      {R"({"id":"1","topic":"x","source":"cli"})", "missing field `ts`"},
      {R"({"id":"1","ts":1,"source":"cli"})", "missing field `topic`"},
      {R"({"id":"1","ts":1,"topic":"x"})", "missing field `source`"},
      {R"({"id":"1","id":"2","ts":1,"topic":"x","source":"cli"})", "duplicate field `id`"},
      {R"({"id":"1","ts":1,"topic":"x","source":{"kind":"a","kind":"b"}})", "duplicate field `kind`"},
      {R"({"id":"1","ts":1,"topic":"x","source":7})",
       "data did not match any variant of untagged enum SourceWire"},
      {R"({"id":"1","ts":1,"topic":"x","source":{"agent_id":"a"}})", "missing field `kind`"},
      {R"({"id":"1","ts":"1","topic":"x","source":"cli"})", "invalid type: string \"1\", expected u64"},
      {R"({"id":"1","ts":-1,"topic":"x","source":"cli"})", "expected u64"},
      {R"({"id":"1","ts":1.5,"topic":"x","source":"cli"})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"id":"1","ts":1,"topic":"x","source":"cli","subject":{"project_ids":"p"}})",
       "invalid type: string \"p\", expected a sequence"},
      {R"({"id":"1","ts":1,"topic":"x","source":"cli","subject":[]})", "expected struct EventSubject"},
      {R"([1])", "expected struct BusEventWire"},
      {"", "EOF while parsing"},
      {"not json", "expected value"},
  };
  for (const auto& c : cases) {
    auto e = BusEvent::parse(c.line);
    ASSERT_FALSE(e.has_value()) << c.line;
    EXPECT_THAT(e.error().fmt(), ::testing::HasSubstr(c.message)) << c.line;
  }
}

// The mark of a turn's report is kept by the event log's line alone: frames, answers and records
// that embed events show the event as without it, and no value read from them brings one in.
TEST(BusEventMark, OnlyTheLogLineCarriesIt) {
  for (const bool mark : {true, false}) {
    SCOPED_TRACE(mark);
    BusEvent e = full_event();
    e.turn_report = mark;
    // Both values are written, false too, as the last member; an unset mark writes nothing, which
    // keeps it distinct from false.
    EXPECT_THAT(e.to_line(),
                ::testing::EndsWith(std::string(R"(,"turn_report":)") + (mark ? "true}" : "false}")));
    EXPECT_EQ(BusEvent::parse(e.to_line()).value(), e);
    EXPECT_EQ(e.to_json(), full_event().to_json());
    EXPECT_EQ(e.to_pretty(), full_event().to_pretty());
    // Adding the member by hand shows that from_value ignores it even when it is present in the
    // value.
    Json named = e.to_json();
    named["turn_report"] = mark;
    EXPECT_EQ(BusEvent::from_value(named).value(), full_event());
  }
}

// A turn's report is known by the mark the bus stored with it, whatever its shape; an event of a
// line written before the mark was kept is known by its shape, as then.
TEST(BusEventMark, AReportIsKnownByItsMarkAndAnUnmarkedLineByItsShape) {
  const Draft draft = turn_report("a-node", "a-waiter", "stopped: done", "done");
  EXPECT_TRUE(draft.turn_report);
  EXPECT_FALSE(Draft{}.turn_report) << "a draft built elsewhere is no report";
  // Copies what a report looks like but not its mark, so each case can set the mark apart from the
  // shape.
  BusEvent shaped;
  shaped.id = "1";
  shaped.topic = draft.topic;
  shaped.source = draft.source;
  shaped.summary = draft.summary;
  shaped.data = draft.data;
  struct Case {
    std::string what;
    // Three states: true and false decide by themselves, and an unset mark falls back to the
    // shape.
    std::optional<bool> mark;
    Json data;
    bool report;
  };
  const Case cases[] = {
      {"marked as a report", true, shaped.data, true},
      {"marked as no report, in the same shape", false, shaped.data, false},
      {"unmarked, in the shape of a report", std::nullopt, shaped.data, true},
      {"unmarked, without an outcome (a send)", std::nullopt, Json{{"to", "a-waiter"}, {"text", "hi"}},
       false},
  };
  for (const auto& c : cases) {
    BusEvent e = shaped;
    e.turn_report = c.mark;
    e.data = c.data;
    EXPECT_EQ(is_turn_report(e), c.report) << c.what;
  }
}

TEST(BusEventSummary, TakesTheFirstLineCollapsedAndCut) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The limit is 200 characters with the ellipsis included: 250 letters become 199 and the
  // ellipsis, while 200 stay whole. In the row of c and d the cut after 199 characters ends on the
  // space, which is dropped, so 198 letters and the ellipsis remain. A vesk block is removed at
  // the start or end of the text but stays in the middle or when unterminated. Non-ASCII spaces
  // collapse like plain ones.
  const Case cases[] = {
      {"\n\n  first   line\t with  gaps \nsecond", "first line with gaps"},
      {"\r\n \r\nline\r\nnext", "line"},
      {std::string(200, 'a'), std::string(200, 'a')},
      {std::string(250, 'b'), std::string(199, 'b') + "\u2026"},
      {std::string(198, 'c') + " " + std::string(10, 'd'), std::string(198, 'c') + "\u2026"},
      {"<vesk>\nWorkbench note, not typed by the user.\nx\n</vesk>", ""},
      {"<vesk>note</vesk>\n\nfix the bug", "fix the bug"},
      {"fix the bug <vesk>tail</vesk>", "fix the bug"},
      {"a <vesk>x</vesk> b", "a <vesk>x</vesk> b"},
      {"<vesk>unterminated\nrest", "<vesk>unterminated"},
      {"\u00a0\u2003word\u3000word\u2003", "word word"},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(BusEvent::summarize(c.text), c.want) << c.text;
  // Characters, not bytes, are counted.
  std::string wide;
  // This letter takes two bytes in UTF-8. 201 of them are one over the limit, so 199 and the
  // ellipsis are left; counting bytes would cut after about half as many.
  for (int i = 0; i < 201; ++i) wide += "\u00e9";
  std::string want;
  for (int i = 0; i < 199; ++i) want += "\u00e9";
  EXPECT_EQ(BusEvent::summarize(wide), want + "\u2026");
}

TEST(BusEventSummary, FromThePayload) {
  struct Case {
    const char* payload;
    const char* want;
  };
  // The fields are tried in turn, and one that is blank, not a string or nothing but a note is
  // passed over: 7 gives way to reason, and the title holding a note to the work item's title. A
  // work_item that is a string has no title to offer, and a payload that is not an object gives an
  // empty summary.
  const Case cases[] = {
      {R"({"summary":"S","text":"T"})", "S"},
      {R"({"summary":"  ","text":"T"})", "T"},
      {R"({"summary":7,"reason":"R"})", "R"},
      {R"({"title":"<vesk>only a note</vesk>","work_item":{"title":"W"}})", "W"},
      {R"({"work_item":{"title":"Issue\nbody"}})", "Issue"},
      {R"({"work_item":"title"})", ""},
      {R"("summary")", ""},
      {R"(null)", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BusEvent::summarize_data(Json::parse(c.payload)), c.want) << c.payload;
}

TEST(BusEventSubject, CollectsProjectIdsOnceInOrder) {
  EventSubject s{{"b"}, std::nullopt, std::nullopt, std::nullopt};
  // The list is read before project_id, which appends a and c and then d. The empty string, the
  // number 7 and ids already present are skipped, so b keeps its first place.
  collect_project_ids(s, Json::parse(R"({"project_ids":["a","","b",7,"c","a"],"project_id":"d"})"));
  EXPECT_EQ(s.project_ids, (std::vector<std::string>{"b", "a", "c", "d"}));
  // A project_ids that is not a list is ignored, so e is not added.
  collect_project_ids(s, Json::parse(R"({"project_ids":"e","project_id":"b"})"));
  EXPECT_EQ(s.project_ids, (std::vector<std::string>{"b", "a", "c", "d"}));
}

TEST(BusEventSubject, LegacyReference) {
  // Repo and id are joined by #. An empty part drops out together with the sign, and when neither
  // is a non-empty string there is no reference.
  EXPECT_EQ(legacy_ref_id(Json::parse(R"({"repo":"o/r","work_item":{"id":"7"}})")), "o/r#7");
  EXPECT_EQ(legacy_ref_id(Json::parse(R"({"repo":"o/r","work_item":{"id":""}})")), "o/r");
  EXPECT_EQ(legacy_ref_id(Json::parse(R"({"repo":"","work_item":{"id":"7"}})")), "7");
  EXPECT_EQ(legacy_ref_id(Json::parse(R"({"repo":1,"work_item":{"id":7}})")), std::nullopt);
  EXPECT_EQ(legacy_ref_id(Json()), std::nullopt);
}

TEST(OutcomeBackfill, AddsTheOutcomeWithoutReplacingAnything) {
  struct Case {
    Json data;
    std::string summary;
    std::string reply;
    std::optional<std::string> checkpoint;
    Json want_data;
    std::string want_summary;
  };
  // Data that is not an object is left alone, so text and null gain no keys, but an empty summary
  // still takes the first line of the reply. Keys already there are kept: checkpoint stays old,
  // not c2. An empty reply adds no reply_summary and leaves a blank summary as it is.
  const Case cases[] = {
      {Json("text"), "", "Reply\nmore", "c1", Json("text"), "Reply"},
      {Json{{"reply_summary", "kept"}, {"x", 1}}, "Own", "new", std::nullopt,
       Json{{"reply_summary", "kept"}, {"x", 1}}, "Own"},
      {Json{{"checkpoint", "old"}}, "  ", "", "c2", Json{{"checkpoint", "old"}}, "  "},
      {nullptr, "", "Reply", "c3", nullptr, "Reply"},
      {Json::object(), "", "Reply", "c4", Json{{"reply_summary", "Reply"}, {"checkpoint", "c4"}}, "Reply"},
  };
  for (const auto& c : cases) {
    BusEvent e = full_event();
    e.data = c.data;
    e.summary = c.summary;
    flow::apply_outcome_backfill(e, c.reply, c.checkpoint);
    EXPECT_EQ(e.data, c.want_data) << c.data;
    EXPECT_EQ(e.summary, c.want_summary) << c.data;
  }
}

}  // namespace
}  // namespace talvo::bus
