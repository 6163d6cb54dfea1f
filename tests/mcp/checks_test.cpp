// The tools' argument checks: what each action sends on (params exactly as the runtime or the
// performer gets them) and the failure text of every refused call. No connection is involved.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/common/text.h"
#include "base/json/json.h"
#include "mcp/browser.h"
#include "mcp/council.h"
#include "mcp/flow.h"
#include "mcp/task.h"
#include "support/base/temp_dir.h"

namespace talvo::mcp {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;

// One row of a table. An action name followed by a JSON object stands for an accepted call, any
// other text for a refusal.
struct Case {
  const char* args;     // the tool's arguments as an agent writes them
  std::string outcome;  // the action and its params as JSON, or the failure text
};

// Folds success and failure into one string, so a row that expects a refusal fails when the call
// is accepted, and the other way round. The keys are dumped in sorted order, so expected JSON must
// be written alphabetically whatever order the arguments had.
std::string outcome_of(const Check& c) {
  if (!c) return c.error().fmt();
  return c->action + " " + json::dump(c->args);
}

Json parsed(const char* text) {
  auto doc = json::parse(text);
  // This is EXPECT because the ASSERT macros return without a value and cannot stand in a function
  // that returns Json. A text that does not parse fails the test but gives a null Json, so the
  // remaining rows still run.
  EXPECT_TRUE(doc) << text;
  return doc ? doc->root() : Json();
}

// Any callable that takes the parsed arguments and returns a Check will do, so a tool that needs
// more than the arguments is wrapped in a lambda. The tool name only labels a failure.
template <class F>
void check_table(const char* tool, std::span<const Case> cases, F check) {
  for (const Case& c : cases)
    EXPECT_EQ(outcome_of(check(parsed(c.args))), c.outcome) << tool << " " << c.args;
}

// Arguments are passed on with few changes. Numbers for target, tab and to become strings, so 12
// is sent as "12" and 2.5 as "2.5"; keys the tool does not know, such as extra, go through
// untouched. For read, text_only is renamed to text and wins over a text given beside it; for ls
// it is dropped.
TEST(BrowserCheck, NormalisesWhatTheRuntimeGets) {
  // A default fills in for a missing key, not for null: scroll without to sends "down", scroll
  // with null sends null. Empty strings differ by action: type accepts an empty text, while select
  // refuses an empty value and wait an empty for. Action names match by exact case, so Click is
  // refused, and arguments that are no object read as an action of null.
  const Case cases[] = {
      {R"({"action":"click","target":12})", R"(click {"target":"12"})"},
      {R"({"action":"click","target":"#go","tab":3,"extra":[1]})",
       R"(click {"extra":[1],"tab":"3","target":"#go"})"},
      {R"({"action":"read","text_only":true,"text":"x","max":5})", R"(read {"max":5,"text":true})"},
      {R"({"action":"read","text_only":"yes"})", R"(read {"text":"yes"})"},
      {R"({"action":"ls","text_only":true})", R"(ls {})"},
      {R"({"action":"scroll"})", R"(scroll {"to":"down"})"},
      {R"({"action":"scroll","to":3})", R"(scroll {"to":"3"})"},
      {R"({"action":"scroll","to":null})", R"(scroll {"to":null})"},
      {R"({"action":"type","target":1,"text":""})", R"(type {"target":"1","text":""})"},
      {R"({"action":"type","target":1})", "type needs text"},
      {R"({"action":"type","target":1,"text":5})", "type needs text"},
      {R"({"action":"type","text":"a"})", "type needs target"},
      {R"({"action":"select","target":"s","value":""})", "select needs value"},
      {R"({"action":"select","value":"v"})", "select needs target"},
      {R"({"action":"find","query":5})", "find needs query"},
      {R"({"action":"press"})", "press needs key"},
      {R"({"action":"wait","for":""})", "wait needs for"},
      {R"({"action":"eval","js":"return 1","page":true})", R"(eval {"js":"return 1","page":true})"},
      {R"({"action":"hover","target":2.5})", R"(hover {"target":"2.5"})"},
      {R"({"action":"open"})", "open needs url"},
      {R"({"action":"screenshot","full":true})", R"(screenshot {"full":true})"},
      {R"({"action":"Click"})",
       "action must be one of open, ls, read, find, click, hover, type, select, press, scroll, wait, eval, "
       "screenshot, back, forward, reload, close, got \"Click\""},
      {R"(["click"])",
       "action must be one of open, ls, read, find, click, hover, type, select, press, scroll, wait, eval, "
       "screenshot, back, forward, reload, close, got null"},
  };
  // No worktree is given here; how open uses one is the subject of the next test.
  check_table("browser", cases, [](const Json& a) { return browser_call(a, std::nullopt); });
}

// A bare name is taken as a path when it exists in the worktree, and otherwise sent as written,
// since it could be a host name. A leading ./ or ../ marks a path even when nothing is there.
TEST(BrowserCheck, OpensRelativePathsInTheWorktree) {
  TempDir tmp;
  const std::string wt = tmp.path().string();
  // The file and the folder have to exist before the calls, because bare names are looked up on
  // disk: index.html and docs get the worktree in front, missing.html does not.
  testing::write_file(tmp / "index.html", "<p>");
  stdfs::create_directory(tmp / "docs");
  struct UrlCase {
    std::string url;
    std::optional<std::string> worktree;
    std::string sent;
  };
  // The join is textual and keeps the dots: "./missing.html" becomes the worktree followed by
  // "/./missing.html". Absolute paths, host:port and full URLs stay as they are, and without a
  // worktree even "./index.html" is sent unchanged.
  const UrlCase cases[] = {
      {"index.html", wt, wt + "/index.html"},
      {"docs", wt, wt + "/docs"},
      {"missing.html", wt, "missing.html"},
      {"example", wt, "example"},
      {"./missing.html", wt, wt + "/./missing.html"},
      {"../up.html", wt, wt + "/../up.html"},
      {"/abs/page.html", wt, "/abs/page.html"},
      {"localhost:3000", wt, "localhost:3000"},
      {"https://example.com/index.html", wt, "https://example.com/index.html"},
      {"index.html", std::nullopt, "index.html"},
      {"./index.html", std::nullopt, "./index.html"},
  };
  for (const UrlCase& c : cases) {
    // The extra key new must come through beside the resolved url, while action itself is taken
    // out of the params.
    auto got = browser_call(Json{{"action", "open"}, {"url", c.url}, {"new", true}}, c.worktree);
    ASSERT_TRUE(got) << c.url;
    EXPECT_EQ(got->args, (Json{{"url", c.sent}, {"new", true}}))
        << c.url << " in " << c.worktree.value_or("-");
  }
}

// Null counts as missing for a required key, but its type is not checked: a prompt of 5 passes, a
// prompt of null does not. An optional key may be null and is sent that way, as key is in the run
// row, and unknown keys such as more go through.
TEST(CouncilCheck, RequiredKeysAndMembers) {
  // A member must be a whole number from 1 up, so 0, -1, 1.5 and the string "2" are refused. It is
  // checked whenever it is given, even for list, which does not need it; only when it is missing
  // does read answer "read needs member". A data of false is a value and not a missing key, so
  // submit accepts it.
  const Case cases[] = {
      {R"({"action":"list"})", R"(list {})"},
      {R"({"action":"run","id":"c1","prompt":5,"key":null,"worktree":"w"})",
       R"(run {"id":"c1","key":null,"prompt":5,"worktree":"w"})"},
      {R"({"action":"run","id":"c1"})", "run needs prompt"},
      {R"({"action":"run","id":"c1","prompt":null})", "run needs prompt"},
      {R"({"action":"run","prompt":"p"})", "run needs id"},
      {R"({"action":"get"})", "get needs id"},
      {R"({"action":"result"})", "result needs run_id"},
      {R"({"action":"read","run_id":"r","member":2})", R"(read {"member":2,"run_id":"r"})"},
      {R"({"action":"read","run_id":"r"})", "read needs member"},
      {R"({"action":"open","run_id":"r","member":0})", "open: member is a number from status, starting at 1"},
      {R"({"action":"read","run_id":"r","member":"2"})",
       "read: member is a number from status, starting at 1"},
      {R"({"action":"read","run_id":"r","member":1.5})",
       "read: member is a number from status, starting at 1"},
      {R"({"action":"list","member":-1})", "list: member is a number from status, starting at 1"},
      {R"({"action":"submit","data":false})", R"(submit {"data":false})"},
      {R"({"action":"edit","id":"c","instruction":"x","more":1})",
       R"(edit {"id":"c","instruction":"x","more":1})"},
      {R"({"action":"edit","id":"c"})", "edit needs instruction"},
      {"5",
       "action must be one of list, get, run, status, result, read, cancel, cleanup, submit, edit, open, got "
       "null"},
  };
  check_table("council", cases, council_call);
}

// Unlike the browser and council checks, this one picks the keys an action knows and drops the
// rest, as the stray task in a new call shows. Strings are trimmed, except that brief keeps its
// blanks. An optional null is left out, while false is sent. A task number becomes a string, but a
// boolean task is refused.
TEST(TaskCheck, ParamsOfEachAction) {
  // " In-Progress " is trimmed, lowered and its dash turned into an underscore, giving
  // in_progress; a log kind is trimmed but keeps its case, so Decision is refused, and a missing
  // kind becomes progress. An empty brief is sent by edit but left out by new. For new, an empty
  // projects list does not replace a title or source, and one project may go with a source but two
  // may not. A def given as a string is parsed first and must then be an object, so "[1]" is
  // refused.
  const Case cases[] = {
      {R"({"action":"show","task":12})", R"(show {"task":"12"})"},
      {R"({"action":"show"})", R"(show {})"},
      {R"({"action":"show","task":true})", "show: task must be a string"},
      {R"({"action":"edit","brief":""})", R"(edit {"brief":""})"},
      {R"({"action":"edit","task":" t1 ","title":" New ","brief":"  b  ","stage":" In-Progress "})",
       R"(edit {"brief":"  b  ","stage":"in_progress","task":"t1","title":"New"})"},
      {R"({"action":"edit","title":"   "})", "edit: title must be a non-empty string"},
      {R"({"action":"edit","brief":3})", "edit: brief must be a string"},
      {R"({"action":"edit","stage":1})", "edit: stage must be a string"},
      {R"({"action":"edit","task":"t1"})", "edit needs at least one of title, brief, or stage"},
      {R"({"action":"edit","stage":" later "})",
       "edit: stage must be one of new, planning, confirming, ready, in_progress, in_review, blocked, "
       "on_hold, "
       "done, canceled, got \"later\""},
      {R"({"action":"log","text":" shipped "})", R"(log {"kind":"progress","text":"shipped"})"},
      {R"({"action":"log","text":"x","kind":" blocker "})", R"(log {"kind":"blocker","text":"x"})"},
      {R"({"action":"log","text":"x","kind":"Decision"})",
       "log: kind must be one of progress, decision, blocker, milestone, got \"Decision\""},
      {R"({"action":"log","kind":"decision"})", "log needs text"},
      {R"({"action":"new","projects":[]})", "new needs title or source"},
      {R"({"action":"new","projects":["a"," "]})", "new: projects entries must be non-empty strings"},
      {R"({"action":"new","projects":"a"})", "new: projects must be an array of strings"},
      {R"({"action":"new","projects":[" a ","b"]})", R"(new {"projects":["a","b"]})"},
      {R"({"action":"new","projects":["a"]})", R"(new {"projects":["a"]})"},
      {R"({"action":"new","title":"T","source":"github:issue#1"})",
       "new cannot take both title and source (a sourced task uses its issue/PR title)"},
      {R"({"action":"new","source":"github:issue#1","projects":["a","b"]})",
       "new cannot combine source with multiple projects"},
      {R"({"action":"new","source":" github:issues/5 ","project":"p","task":"ignored"})",
       R"(new {"project":"p","source":"github:issues/5"})"},
      {R"({"action":"new","title":"T","brief":"  "})", R"(new {"title":"T"})"},
      {R"({"action":"new","title":"T","brief":" b "})", R"(new {"brief":" b ","title":"T"})"},
      {R"({"action":"new","title":"T","brief":4})", "new: brief must be a string"},
      {R"({"action":"new","source":"GitHub:pr#12"})",
       R"(new: source must be github:issue#N or github:pr#N, got "GitHub:pr#12")"},
      {R"({"action":"cancel","reason":" r ","keep_worktree":true,"force":null})",
       R"(cancel {"keep_worktree":true,"reason":"r"})"},
      {R"({"action":"cancel","keep_worktree":"yes"})", "cancel: keep_worktree must be a boolean"},
      {R"({"action":"mount","project":"api","branch":" f ","alias":null})",
       R"(mount {"branch":"f","project":"api"})"},
      {R"({"action":"mount","branch":"f"})", "mount needs project"},
      {R"({"action":"unmount","alias":"api","force":false})", R"(unmount {"alias":"api","force":false})"},
      {R"({"action":"unmount","alias":"api","force":"true"})", "unmount: force must be a boolean"},
      {R"({"action":"unmount"})", "unmount needs alias"},
      {R"({"action":"plan","def":"{\"id\":\"f\"}","revise":true})",
       R"(plan {"def":{"id":"f"},"revise":true})"},
      {R"({"action":"plan","def":{"id":"f"},"revise":1})", "plan: revise must be a boolean"},
      {R"({"action":"plan","def":"[1]"})", "plan: def must be a JSON object"},
      {R"({"action":"plan","def":5})", "plan: def must be a JSON object or JSON string"},
      {R"({"action":"plan","def":null})", "plan needs def"},
      {R"({"action":"delete"})",
       "action must be one of show, edit, log, new, cancel, mount, unmount, plan, got \"delete\""},
  };
  // The tool needs nothing but the arguments, so the function is passed as it is.
  check_table("task", cases, task_call);
  // The reader's own description of the fault follows the prefix.
  auto bad = task_call(Json{{"action", "plan"}, {"def", "{nope"}});
  // Stops here if the call was accepted, because error() may only be read from a failed result.
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().fmt().starts_with("plan: def JSON is invalid: ")) << bad.error().fmt();
  // The fault's wording belongs to the JSON reader, so the test asks only that something follows
  // the prefix.
  EXPECT_GT(bad.error().fmt().size(), std::string_view("plan: def JSON is invalid: ").size());
}

// A source is github, a colon, a kind, one separator and digits. Both # and / separate, and the
// kinds seen here are issue, issues, pr and pull.
TEST(TaskCheck, Sources) {
  // Outer blanks are allowed, and so are leading zeros, as in "github:pr/0012".
  const char* passing[] = {"github:issue#96", "github:pull/7", " github:pr#12 ", "github:issues#3",
                           "github:pr/0012"};
  for (const char* s : passing) EXPECT_TRUE(validate_task_source(s)) << s;
  // Each value breaks one rule: wrong case, no digits, a letter after the digits, an unknown kind,
  // no number part, no kind, another provider, a sign, a second number, or both separators at
  // once.
  const char* failing[] = {"GitHub:pr#12", "github:pr#",  "github:pr#12a", "github:story#3", "github:pr",
                           "github:#4",    "gitlab:pr#1", "github:pr#-1",  "github:pr#1 2",  "github:pr/#1"};
  for (const char* s : failing) {
    auto got = validate_task_source(s);
    ASSERT_FALSE(got) << s;
    // The refusal repeats the value as a JSON string. Quoting it with json::quote here keeps the
    // expected text right for values that need escaping.
    EXPECT_EQ(got.error().fmt(),
              "new: source must be github:issue#N or github:pr#N, got " + json::quote(text::trim(s)))
        << s;
  }
}

// The two values after the arguments stand for the current run and the calling agent. The run
// fills in a missing run_id for events, run and node_output; state, pause and the other actions
// that need a run must name it. The agent is added as agent_id to actions that change something,
// such as emit, put, pause and cancel, but not to those that read. Both node and node_id are
// accepted and sent as node_id, and a type error names the key that was used.
TEST(FlowCheck, ParamsOfEachAction) {
  // A data string holding a JSON object or array is parsed, so "[1,2]" becomes an array, while
  // "plain words" stays a string. An id beside def replaces the one inside: f2 wins over old, and
  // a blank def.id counts as none. Emit keeps the blanks in text but trims summary, and leaves out
  // an empty text. Pause and resume differ in the paused flag they send, and approve is true
  // unless given. List does not look at run_id, so a wrong type there is no error.
  const Case cases[] = {
      {R"({"action":"event","event_id":" e1 "})", R"(event {"event_id":"e1"})"},
      {R"({"action":"event"})", "event needs event_id"},
      {R"({"action":"events"})", R"(events {"run_id":"cur"})"},
      {R"({"action":"events","run_id":"r","node":"n","topic":"t","limit":1})",
       R"(events {"limit":1,"node_id":"n","run_id":"r","topic":"t"})"},
      {R"({"action":"events","node_id":"n2"})", R"(events {"node_id":"n2","run_id":"cur"})"},
      {R"({"action":"events","node":5})", "events: node must be a string"},
      {R"({"action":"events","node_id":5})", "events: node_id must be a string"},
      {R"({"action":"events","limit":0})", "events: limit must be a positive integer"},
      {R"({"action":"events","limit":-1})", "events: limit must be a positive integer"},
      {R"({"action":"events","limit":2.5})", "events: limit must be a positive integer"},
      {R"({"action":"run"})", R"(run {"run_id":"cur"})"},
      {R"({"action":"node_output","node_id":"n","round":2})",
       R"(node_output {"node_id":"n","round":2,"run_id":"cur"})"},
      {R"({"action":"node_output"})", "node_output needs node"},
      {R"({"action":"emit","topic":"demo","text":" hi "})",
       R"(emit {"agent_id":"ag","text":" hi ","topic":"demo"})"},
      {R"({"action":"emit","topic":"demo","text":""})", R"(emit {"agent_id":"ag","topic":"demo"})"},
      {R"({"action":"emit","topic":"demo","text":3})", "emit: text must be a string"},
      {R"({"action":"emit","topic":"t","data":" {\"a\":1} "})",
       R"(emit {"agent_id":"ag","data":{"a":1},"topic":"t"})"},
      {R"({"action":"emit","topic":"t","data":"[1,2]"})",
       R"(emit {"agent_id":"ag","data":[1,2],"topic":"t"})"},
      {R"({"action":"emit","topic":"t","data":"plain words"})",
       R"(emit {"agent_id":"ag","data":"plain words","topic":"t"})"},
      {R"({"action":"emit","topic":"t","data":5,"summary":" s ","key":"k"})",
       R"(emit {"agent_id":"ag","data":5,"key":"k","summary":"s","topic":"t"})"},
      {R"({"action":"emit","text":"x"})", "emit needs topic"},
      {R"({"action":"get","id":"f"})", R"(get {"id":"f"})"},
      {R"({"action":"get"})", "get needs id"},
      {R"({"action":"put","id":"f2","def":{"name":"n"}})",
       R"(put {"agent_id":"ag","def":{"id":"f2","name":"n"}})"},
      {R"({"action":"put","id":"f2","def":"{\"id\":\"old\"}"})",
       R"(put {"agent_id":"ag","def":{"id":"f2"}})"},
      {R"({"action":"put","def":{"id":"f"}})", R"(put {"agent_id":"ag","def":{"id":"f"}})"},
      {R"({"action":"put","def":{"name":"n"}})", "put needs id (pass id or set def.id)"},
      {R"({"action":"put","def":{"id":"  "}})", "put needs id (pass id or set def.id)"},
      {R"({"action":"put","id":"f"})", "put needs def"},
      {R"({"action":"list","run_id":5})", R"(list {})"},
      {R"({"action":"state"})", "state needs run_id"},
      {R"({"action":"pause"})", "pause needs run_id"},
      {R"({"action":"pause","run_id":"r"})", R"(pause {"agent_id":"ag","paused":true,"run_id":"r"})"},
      {R"({"action":"resume","run_id":"r"})", R"(resume {"agent_id":"ag","paused":false,"run_id":"r"})"},
      {R"({"action":"approve","run_id":"r","node":"n"})",
       R"(approve {"agent_id":"ag","approve":true,"node_id":"n","run_id":"r"})"},
      {R"({"action":"approve","run_id":"r","node_id":"n","approve":false,"note":" no "})",
       R"(approve {"agent_id":"ag","approve":false,"node_id":"n","note":"no","run_id":"r"})"},
      {R"({"action":"approve","run_id":"r","node":"n","approve":"false"})",
       "approve: approve must be a boolean"},
      {R"({"action":"approve","run_id":"r"})", "approve needs node"},
      {R"({"action":"rerun","run_id":"r","node":"n"})",
       R"(rerun {"agent_id":"ag","node_id":"n","run_id":"r"})"},
      {R"({"action":"cancel","run_id":"r"})", R"(cancel {"agent_id":"ag","run_id":"r"})"},
      {R"({"action":"revise","run_id":"r","def":{"id":"f"}})",
       R"(revise {"agent_id":"ag","def":{"id":"f"},"run_id":"r"})"},
      {R"({"action":"revise","run_id":"r"})", "revise needs def"},
  };
  // The blanks around cur and ag are deliberate: the rows expect both ids trimmed.
  check_table("flow", cases, [](const Json& a) { return flow_call_with_env(a, " cur ", " ag "); });
  // This data opens like a JSON object but does not parse, so it is refused instead of being sent
  // as a plain string the way "plain words" is.
  auto bad = flow_call_with_env(Json{{"action", "emit"}, {"topic", "t"}, {"data", "{oops"}}, std::nullopt,
                                std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().fmt().starts_with("emit: data JSON is invalid: ")) << bad.error().fmt();
}

// With no current run or agent the keys run_id and agent_id are left out, not sent as null, and
// the calls are still accepted.
TEST(FlowCheck, OutsideARunAndAnAgent) {
  const Case cases[] = {
      {R"({"action":"events"})", R"(events {})"},
      {R"({"action":"run"})", R"(run {})"},
      {R"({"action":"node_output","node":"n"})", R"(node_output {"node_id":"n"})"},
      {R"({"action":"emit","topic":"t"})", R"(emit {"topic":"t"})"},
      {R"({"action":"cancel","run_id":"r"})", R"(cancel {"run_id":"r"})"},
  };
  check_table("flow", cases, [](const Json& a) { return flow_call_with_env(a, std::nullopt, std::nullopt); });
  // The same rows again: a blank or empty value must behave exactly like an unset one.
  check_table("flow", cases, [](const Json& a) { return flow_call_with_env(a, "  ", ""); });
}

// The receipt has the same four keys whatever the answer held. The event id comes from event_id
// or, when that key is missing, from event.id; deduped falls back to false and key to null.
TEST(FlowCheck, EmitReceipt) {
  struct ReceiptCase {
    const char* answer;
    const char* text;
  };
  // In the third row event_id is present but null, and it wins over the id e3 inside event, so the
  // fallback depends on the key being absent and not on its value. The ok there is "yes" and still
  // comes out as true, as it does for an empty object and for an answer that is an array.
  const ReceiptCase cases[] = {
      {R"({"ok":true,"event_id":"e1","deduped":false,"key":"k"})",
       R"({"deduped":false,"event_id":"e1","key":"k","ok":true})"},
      {R"({"event":{"id":"e2"}})", R"({"deduped":false,"event_id":"e2","key":null,"ok":true})"},
      {R"({"deduped":true,"event_id":null,"event":{"id":"e3"},"ok":"yes"})",
       R"({"deduped":true,"event_id":null,"key":null,"ok":true})"},
      {R"({})", R"({"deduped":false,"event_id":null,"key":null,"ok":true})"},
      {R"([])", R"({"deduped":false,"event_id":null,"key":null,"ok":true})"},
  };
  // The receipt is compared as text, so its key order and spacing are part of the check.
  for (const ReceiptCase& c : cases) EXPECT_EQ(format_emit_mcp_result(parsed(c.answer)), c.text) << c.answer;
}

}  // namespace
}  // namespace talvo::mcp
