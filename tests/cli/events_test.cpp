// vesk emit and vesk event: the params each command sends, its receipts and event lines, and the
// whole commands against a real runtime.
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/commands.h"
#include "cli/conn.h"
#include "cli/events.h"
#include "support/base/temp_dir.h"
#include "support/runtime_process.h"

namespace talvo::cli {
namespace {

using testing::RuntimeProcess;
using testing::ScopedEnv;
using testing::TempDir;

// What `parse` gave, as one comparable text: the params or "error: " and the message.
template <class R>
std::string outcome(const R& r) {
  if (!r) return "error: " + r.error().fmt();
  if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, Json>) {
    return r->dump();
  } else {
    return *r;
  }
}

// Records each request and answers it with a fixed body.
struct FakeCall {
  std::vector<std::pair<std::string, Json>> sent;
  Result<Json> answer = Json::object();

  Call fn() {
    return [this](std::string_view method, Json params) -> Result<Json> {
      sent.emplace_back(std::string(method), std::move(params));
      return answer;
    };
  }
};

const std::string kEmitUsageText(kEmitUsage);
const std::string kListUsageText(kEventListUsage);

TEST(EmitParams, WordsBecomeParams) {
  struct Case {
    Args words;
    std::optional<std::string> agent;
    std::string want;
  };
  const Case cases[] = {
      {{"review.done"}, std::nullopt, R"({"topic":"review.done"})"},
      {{"  review.done \t"}, std::nullopt, R"({"topic":"review.done"})"},
      // A blank key is no key; a blank text is sent as it is; an empty one is not sent.
      {{"t", "--key", "   ", "--text", "   "}, std::nullopt, R"({"text":"   ","topic":"t"})"},
      {{"t", "--text", ""}, std::nullopt, R"({"topic":"t"})"},
      {{"t", "--summary", "  done  ", "--key", " k1 "},
       std::nullopt,
       R"({"key":"k1","summary":"done","topic":"t"})"},
      {{"t", "--data", R"({"b":[1,2],"a":null})"},
       std::nullopt,
       R"({"data":{"a":null,"b":[1,2]},"topic":"t"})"},
      {{"--data", "\"x\"", "t"}, std::nullopt, R"({"data":"x","topic":"t"})"},
      {{"t"}, "ag-1", R"({"agent_id":"ag-1","from_agent":"ag-1","topic":"t"})"},
      // Errors, each before any request.
      {{}, std::nullopt, "error: " + kEmitUsageText},
      {{"   "}, std::nullopt, "error: " + kEmitUsageText},
      {{"--text", "x"}, std::nullopt, "error: " + kEmitUsageText},
      {{"a", "b"}, std::nullopt, "error: unexpected argument: b\n" + kEmitUsageText},
      // A value flag as the last word is a word of its own.
      {{"t", "--text"}, std::nullopt, "error: unexpected argument: --text\n" + kEmitUsageText},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(parse_emit_req(c.words, c.agent)), c.want) << ::testing::PrintToString(c.words);
  }
}

TEST(EmitParams, DataThatIsNotJsonIsRefusedBeforeAnyRequest) {
  for (const char* data : {"{a:1}", "", "[1,"}) {
    FakeCall fake;
    auto out = emit_via(fake.fn(), {"t", "--data", data});
    ASSERT_FALSE(out) << data;
    const std::string msg = out.error().fmt();
    const std::string head = "--data is not valid JSON: ";
    EXPECT_TRUE(msg.starts_with(head) && msg.size() > head.size()) << msg;
    EXPECT_TRUE(fake.sent.empty());
  }
}

TEST(EmitReceipt, AnswersBecomeOneLine) {
  struct Case {
    std::optional<std::string> key;
    Json answer;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, Json::object(), "emitted · topic=review.done"},
      {std::nullopt,
       {{"deduped", false}, {"event_id", "e1"}, {"key", nullptr}},
       "emitted · topic=review.done · event_id=e1"},
      {std::nullopt, {{"event", {{"id", "e2"}}}}, "emitted · topic=review.done · event_id=e2"},
      // The answer's own event_id wins over the one inside its event.
      {"k",
       {{"event_id", "e1"}, {"event", {{"id", "e2"}}}, {"key", "flow:k"}},
       "emitted · topic=review.done · event_id=e1 · key=flow:k"},
      {"k", {{"event_id", ""}, {"key", ""}}, "emitted · topic=review.done"},
      {"k",
       {{"deduped", true}, {"key", "f:k"}},
       "deduped · topic=review.done · key=f:k was already sent, this one was dropped"},
      // Without a key in the answer the key that was sent is named.
      {"k",
       {{"deduped", true}, {"key", nullptr}},
       "deduped · topic=review.done · key=k was already sent, this one was dropped"},
      {std::nullopt,
       {{"deduped", true}},
       "deduped · topic=review.done · key= was already sent, this one was dropped"},
      // Only the boolean true counts as deduplicated.
      {"k", {{"deduped", "true"}, {"event_id", "e3"}}, "emitted · topic=review.done · event_id=e3"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_emit_result("review.done", c.key, c.answer), c.want) << c.answer;
}

TEST(EmitCommand, SendsTheCallersAgentAndShowsTheAnswer) {
  ScopedEnv env;
  env.set("VESK_AGENT_ID", "  ag-7  ");
  FakeCall fake;
  fake.answer = Json{{"deduped", true}, {"key", nullptr}};
  auto out = emit_via(fake.fn(), {"build.ok", "--key", " k "});
  ASSERT_TRUE(out) << out.error().fmt();
  EXPECT_EQ(*out, "deduped · topic=build.ok · key=k was already sent, this one was dropped");
  ASSERT_EQ(fake.sent.size(), 1u);
  EXPECT_EQ(fake.sent[0].first, "emit");
  EXPECT_EQ(fake.sent[0].second,
            (Json{{"topic", "build.ok"}, {"key", "k"}, {"agent_id", "ag-7"}, {"from_agent", "ag-7"}}));

  // A runtime refusal is the command's error, as it came.
  env.set("VESK_AGENT_ID", "   ");
  fake.answer = std::unexpected(error::Error::msg("missing topic"));
  out = emit_via(fake.fn(), {"x"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().fmt(), "missing topic");
  EXPECT_EQ(fake.sent.back().second, (Json{{"topic", "x"}}));
}

TEST(EventListParams, WordsAndCallersRunBecomeParams) {
  struct Case {
    Args words;
    std::optional<std::string> run;
    std::string want;
  };
  const std::string bad_limit = "error: --limit takes a positive integer";
  const Case cases[] = {
      {{}, std::nullopt, "{}"},
      {{}, "r1", R"({"run_id":"r1"})"},
      {{"--run", " r2 "}, "r1", R"({"run_id":"r2"})"},
      {{"--run", "  "}, "r1", R"({"run_id":"r1"})"},
      {{"--all"}, "r1", "{}"},
      {{"--all", "--run", "r2", "--all"}, "r1", R"({"run_id":"r2"})"},
      {{"--all", "--node", " n1 ", "--topic", "t", "--limit", "5"},
       "r1",
       R"({"limit":5,"node_id":"n1","topic":"t"})"},
      {{"--node", "", "--topic", " "}, std::nullopt, "{}"},
      {{"--limit", " +12 "}, std::nullopt, R"({"limit":12})"},
      {{"--limit", "0"}, std::nullopt, bad_limit},
      {{"--limit", "-3"}, std::nullopt, bad_limit},
      {{"--limit", ""}, std::nullopt, bad_limit},
      {{"--limit", "2x"}, std::nullopt, bad_limit},
      {{"--limit", "++2"}, std::nullopt, bad_limit},
      {{"--limit", "99999999999999999999"}, std::nullopt, bad_limit},
      {{"r9", "extra"}, std::nullopt, "error: unexpected argument: r9\n" + kListUsageText},
      {{"--run"}, std::nullopt, "error: unexpected argument: --run\n" + kListUsageText},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(parse_event_list_req(c.words, c.run)), c.want) << ::testing::PrintToString(c.words);
  }
}

TEST(EventSource, DescribesWhereAnEventCameFrom) {
  const std::pair<Json, std::string> cases[] = {
      {{{"source", {{"kind", "integration"}, {"provider", "github"}, {"ref", "acme/app#42"}}}},
       "github (acme/app#42)"},
      {{{"source", {{"kind", "task"}, {"provider", "github"}}}}, "github"},
      {{{"source", {{"kind", "flow"}}}, {"subject", {{"node_id", "review"}}}}, "node review"},
      {{{"source", {{"kind", "flow"}}}, {"node_id", "old"}}, "node old"},
      {{{"source", {{"kind", "flow"}, {"ref", "f1"}}}}, "flow"},
      {{{"source", {{"kind", "cli"}, {"ref", "ag-1"}}}}, "cli (ag-1)"},
      {{{"source", {{"kind", "user"}, {"provider", ""}, {"ref", ""}}}}, "user"},
      {{{"source", Json::object()}}, "unknown"},
      {{{"source", {{"kind", 3}}}}, "unknown"},
      // Older records: a text source, a sender or a node.
      {{{"source", "cron"}, {"from", "plan"}, {"node_id", "n"}}, "node plan"},
      {{{"source", "cron"}, {"from", ""}, {"node_id", "n"}}, "node n"},
      {{{"source", "cron"}}, "cron"},
      {{{"source", ""}}, "unknown"},
      {Json::object(), "unknown"},
  };
  for (const auto& [event, want] : cases) EXPECT_EQ(event_source_desc(event), want) << event;
}

TEST(EventSummary, FirstNonBlankSourceFirstLine) {
  const std::pair<Json, std::string> cases[] = {
      {{{"summary", "  s1 \nmore"}, {"text", "t"}}, "s1"},
      {{{"summary", " \n "}, {"data", {{"text", "from data\r\nsecond"}}}}, "from data"},
      {{{"summary", 5}, {"data", {{"text", ""}}}, {"payload", {{"text", "old"}}}}, "old"},
      {{{"data", "flat"}, {"text", "plain"}}, "plain"},
      // A first line that is blank hides the rest.
      {{{"summary", "\n  second"}}, ""},
      {Json::object(), ""},
  };
  for (const auto& [event, want] : cases) EXPECT_EQ(event_summary_line(event), want) << event;
}

TEST(EventList, OneLinePerShownRecord) {
  const std::string long_line(130, 'x');
  const Json events = Json::array({
      // A bus record from a flow node.
      {{"id", "e1"},
       {"ts", 1700},
       {"topic", "review.done"},
       {"source", {{"kind", "flow"}}},
       {"subject", {{"node_id", "review"}}},
       {"summary", "looks good\nmore"}},
      // A journal entry of kind event, with an issue source.
      {{"kind", "event"},
       {"event",
        {{"id", "e2"},
         {"ts", 5},
         {"topic", "issue.opened"},
         {"source", {{"kind", "integration"}, {"provider", "github"}, {"ref", "o/r#7"}}}}}},
      // Other journal kinds, a kind without an event, and a record without a topic are skipped.
      {{"kind", "node_started"}, {"topic", "x"}},
      {{"kind", "event"}},
      {{"id", "e9"}},
      // An older flat record: event_id, a text ts, payload text; the long line is clipped.
      {{"event_id", "e3"},
       {"ts", "late"},
       {"topic", "old"},
       {"from", "plan"},
       {"payload", {{"text", long_line}}}},
      // Ids and topics of other types show as empty, with no summary.
      {{"id", 4}, {"topic", 7}, {"kind", 1}, {"source", "cron"}},
  });
  EXPECT_EQ(format_event_list(events),
            "e1  1700  review.done  node=review  looks good\n"
            "e2  5  issue.opened  src=github (o/r#7)\n"
            "e3  0  old  src=node plan  " +
                std::string(120, 'x') + "…\n" + "  0    src=cron");
  for (const Json& none : {Json(), Json::array(), Json::array({{{"kind", "decision"}}}), Json("e1")}) {
    EXPECT_EQ(format_event_list(none), "no events") << none;
  }
}

TEST(EventCommands, SendTheirRequestAndShowTheAnswer) {
  ScopedEnv env;
  env.set("VESK_RUN", " r1 ");
  FakeCall fake;
  fake.answer = Json{{"events", Json::array({{{"id", "e1"}, {"ts", 1}, {"topic", "a"}, {"source", "cli"}}})}};
  auto out = event_list_via(fake.fn(), {"--topic", "a"});
  ASSERT_TRUE(out) << out.error().fmt();
  EXPECT_EQ(*out, "e1  1  a  src=cli");
  EXPECT_EQ(fake.sent.back(),
            (std::pair<std::string, Json>{"flow_events", {{"run_id", "r1"}, {"topic", "a"}}}));

  fake.answer = Json{{"events", "none"}};
  EXPECT_EQ(outcome(event_list_via(fake.fn(), {"--all"})), "no events");
  EXPECT_EQ(fake.sent.back().second, Json::object());

  fake.answer = std::unexpected(error::Error::msg("No record of run r1."));
  EXPECT_EQ(outcome(event_list_via(fake.fn(), {})), "error: No record of run r1.");

  // show: the answer's event (or the whole answer) as sorted, indented JSON.
  fake.answer = Json{{"event", {{"topic", "t"}, {"data", {{"z", 1}, {"a", true}}}}}};
  EXPECT_EQ(outcome(event_show_via(fake.fn(), {" e1 ", "ignored"})),
            "{\n  \"data\": {\n    \"a\": true,\n    \"z\": 1\n  },\n  \"topic\": \"t\"\n}");
  EXPECT_EQ(fake.sent.back(), (std::pair<std::string, Json>{"event_get", {{"event_id", "e1"}}}));
  fake.answer = Json{{"b", 1}, {"a", 2}};
  EXPECT_EQ(outcome(event_show_via(fake.fn(), {"e1"})), "{\n  \"a\": 2,\n  \"b\": 1\n}");

  const std::size_t before = fake.sent.size();
  for (const Args& words : {Args{}, Args{"  "}}) {
    EXPECT_EQ(outcome(event_show_via(fake.fn(), words)), "error: " + std::string(kEventShowUsage));
  }
  EXPECT_EQ(outcome(event_list_via(fake.fn(), {"--limit", "0"})), "error: --limit takes a positive integer");
  EXPECT_EQ(fake.sent.size(), before);
}

// The commands on a real runtime: the receipt of an emit and of its repeat, and the stored event
// shown back in full.
TEST(EventCommands, AgainstARealRuntime) {
  TempDir tmp;
  ScopedEnv env;
  env.unset("VESK_AGENT_ID").unset("VESK_RUN");
  auto rt = RuntimeProcess::start(tmp.path());
  ASSERT_NE(rt, nullptr);
  ASSERT_TRUE(rt->wait_listening());
  auto conn = Conn::open_at(tmp / "runtime.sock");
  ASSERT_TRUE(conn) << conn.error().fmt();

  const Args words = {
      "review.done", "--text", "line one\nline two", "--data", R"({"zeta":1,"alpha":{"b":2,"a":1}})",
      "--key",       "k1"};
  auto first = emit(*conn, words);
  ASSERT_TRUE(first) << first.error().fmt();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(*first, m,
                               std::regex("emitted · topic=review.done · event_id=([0-9a-f-]{36}) · key=k1")))
      << *first;
  const std::string id = m[1];

  auto again = emit(*conn, words);
  ASSERT_TRUE(again) << again.error().fmt();
  EXPECT_EQ(*again, "deduped · topic=review.done · key=k1 was already sent, this one was dropped");

  auto shown = event_show(*conn, {id});
  ASSERT_TRUE(shown) << shown.error().fmt();
  // The id and time vary; everything else is pinned.
  std::string pinned = std::regex_replace(*shown, std::regex("\"ts\": [0-9]+\n"), "\"ts\": TS\n");
  ASSERT_NE(pinned.find(id), std::string::npos) << pinned;
  pinned.replace(pinned.find(id), id.size(), "ID");
  EXPECT_EQ(pinned, R"({
  "data": {
    "alpha": {
      "a": 1,
      "b": 2
    },
    "text": "line one\nline two",
    "zeta": 1
  },
  "dedup_key": "k1",
  "id": "ID",
  "source": {
    "kind": "cli"
  },
  "subject": {},
  "summary": "line one",
  "topic": "review.done",
  "ts": TS
})");

  EXPECT_EQ(outcome(event_show(*conn, {"nope"})), "error: Event not found: nope");
}

}  // namespace
}  // namespace talvo::cli
