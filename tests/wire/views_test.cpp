// The client views: which keys each record writes and when it leaves them out, the folder-listing
// order, the tagged file and git records, and the one view that is read back from a file.
#include "wire/views.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/json.h"

namespace talvo::protocol {
namespace {

// ---------------------------------------------------------------------------------------------
// Omission rules: each record written bare, then with every optional part set.

TEST(ViewJson, SnapshotKeepsItsListsAndDropsEmptyAliases) {
  Snapshot s;
  // A default snapshot still writes its six lists as [], while lineup_aliases has no key at all
  // until it holds an entry. A reader can loop over the lists without testing for them but has to
  // allow for missing aliases.
  EXPECT_EQ(s.to_json(), Json::parse(R"({"projects":[],"agents":[],"tasks":[],"flows":[],
                                          "recent_lineups":[],"integrations":[]})"));
  // A lineup goes out as a plain array of project ids, and here the alias key is those same ids
  // joined by a plus sign.
  s.recent_lineups = {{"p1", "p2"}};
  s.lineup_aliases = {{"p1+p2", "Web"}};
  s.integrations = {{"github", "GitHub", {"pr.opened", "pr.merged", "pr.closed"}}};
  const Json j = s.to_json();
  EXPECT_EQ(j["recent_lineups"], Json::parse(R"([["p1","p2"]])"));
  EXPECT_EQ(j["lineup_aliases"], Json::parse(R"({"p1+p2":"Web"})"));
  EXPECT_EQ(
      j["integrations"],
      Json::parse(
          R"([{"provider":"github","label":"GitHub","topics":["pr.opened","pr.merged","pr.closed"]}])"));
}

TEST(ViewJson, ProjectAndWorktreeViews) {
  ProjectView p{.id = "p", .path = "/code/app", .name = "app", .kind = ProjectKind::folder};
  p.worktrees.push_back({.id = "w", .path = "/code/app", .name = "main", .is_main = true});
  // The bare form shows which side each field falls on: managed, is_main, lost and dirty are
  // written even when false, but an unset merged has no key, like alias, base_branch, branch,
  // task, setup and run.
  EXPECT_EQ(p.to_json(),
            Json::parse(R"({"id":"p","path":"/code/app","name":"app","kind":"folder","managed":false,
      "worktrees":[{"id":"w","path":"/code/app","name":"main","is_main":true,"lost":false,"dirty":false}]})"));

  // The padding has to survive: to_json writes the alias exactly as stored and leaves name at
  // "app". Trimming for display happens earlier, when the snapshot is assembled, not here.
  p.alias = " App ";
  p.base_branch = "main";
  p.worktree_dir = "/wt";
  p.setup_script = "make";
  p.managed = true;
  // A reference, so the settings below land in p itself and show up nested in the second
  // p.to_json().
  WorktreeView& w = p.worktrees[0];
  w.merged = true;
  w.branch = "feature";
  w.task = "t";
  w.run = WorktreeRun{"f", "Flow", "r0000abcd", "running", "busy", "review"};
  // The exit code travels beside the state, so failed(3) becomes {"state":"failed","code":3}.
  w.setup = Setup::failed(3);
  EXPECT_EQ(p.to_json(),
            Json::parse(R"({"id":"p","path":"/code/app","name":"app","alias":" App ","kind":"folder",
      "base_branch":"main","worktree_dir":"/wt","setup_script":"make","managed":true,
      "worktrees":[{"id":"w","path":"/code/app","name":"main","is_main":true,"lost":false,"dirty":false,
                    "merged":true,"branch":"feature","task":"t","setup":{"state":"failed","code":3},
                    "run":{"flow_id":"f","flow_name":"Flow","run_id":"r0000abcd","status":"running",
                           "pip":"busy","stuck_node":"review"}}]})"));
}

TEST(ViewJson, TaskHubAndMountViews) {
  TaskView t{.id = "t", .created_ts = 5, .stage = registry::Stage::in_progress, .stage_ts = 6};
  // An empty sources list is written as [], yet empty mount_history and plan_runs leave no key, so
  // the two kinds of empty list must not be treated alike.
  EXPECT_EQ(t.to_json(), Json::parse(R"({"id":"t","title_locked":false,"sources":[],"created_ts":5,
                                          "stage":"in_progress","stage_ts":6})"));

  t.project_id = "p";
  t.title = "Fix";
  t.brief = "b";
  t.sources = {{"github", "issue", "7", "https://example.invalid/7"}};
  t.done_ts = 7;
  t.canceled_ts = 8;
  t.worktree_id = "w";
  t.branch = "fix";
  t.lead_agent_id = "a";
  t.last_update = registry::TaskUpdateSummary{9, "progress", "half", "a"};
  t.archived_ts = 10;
  // The path stays unset on purpose: a lost mount still writes "path":"", whereas its unset branch
  // and merged are left out.
  TaskMountView m{
      .alias = "api", .project_id = "p", .project_name = "p", .worktree_id = "missing", .lost = true};
  // The braces copy m into the hub, so the changes made to m at the end of this test do not reach
  // t.
  t.hub = TaskHubView{"fix-it", "/tasks/fix-it", "root", {m}};
  t.mount_history = {{"api", "p", "fix", true}};
  // Fields not named here keep their defaults, which the written run shows as "paused":false,
  // "started_ts":0 and "nodes":[]. The unset finish time, stuck node and replan are absent.
  t.plan_runs = TaskPlanRuns(TaskPlanRuns::List{
      {.flow_id = "plan", .flow_name = "Plan", .run_id = "r1", .status = "done", .pip = "ok"}});
  // The plan runs are handed over as their written text: the value is what the text says.
  EXPECT_EQ(Json::parse(json::dump(t.to_json())),
            Json::parse(R"({"id":"t","project_id":"p","title":"Fix","title_locked":false,"brief":"b",
      "sources":[{"source":"github","kind":"issue","id":"7","url":"https://example.invalid/7"}],
      "done_ts":7,"canceled_ts":8,"created_ts":5,"stage":"in_progress","stage_ts":6,"worktree_id":"w",
      "branch":"fix","lead_agent_id":"a","last_update":{"ts":9,"kind":"progress","text":"half","by":"a"},
      "archived_ts":10,
      "hub":{"slug":"fix-it","root_dir":"/tasks/fix-it","root_worktree_id":"root",
             "mounts":[{"alias":"api","project_id":"p","project_name":"p","worktree_id":"missing","path":"",
                        "is_main":false,"created_by_task":false,"dirty":false,"lost":true}]},
      "mount_history":[{"alias":"api","project_id":"p","branch":"fix","created_by_task":true}],
      "plan_runs":[{"flow_id":"plan","flow_name":"Plan","run_id":"r1","status":"done","paused":false,"pip":"ok",
                    "started_ts":0,"nodes":[]}]})"));

  // The same mount was written above without these two keys; setting them is what makes them
  // appear.
  m.branch = "b";
  m.merged = true;
  const Json mj = m.to_json();
  EXPECT_EQ(mj["branch"], "b");
  EXPECT_EQ(mj["merged"], true);
}

TEST(ViewJson, AgentView) {
  // With nothing queued, queue_len is 0 and both queued and queued_ids are written as [], but
  // queued_attachments is left out. Likewise auto_allow is written as false while the unset
  // force_off and skip_permissions are not.
  AgentView a{
      .id = "a", .worktree_id = "w", .summary = "s", .status = AgentStatus::running, .backend = "codex"};
  EXPECT_EQ(a.to_json(), Json::parse(R"({"id":"a","worktree_id":"w","summary":"s","status":"running",
      "unread_done":false,"unread":0,"last_activity":0,"created_ts":0,"queue_len":0,"queued":[],"queued_ids":[],
      "backend":"codex","starting":false,"alive":false,"stale":false,"can_reload":false,"can_steer":false,
      "auto_allow":false})"));

  a.title_override = "T";
  a.session_id = "sess";
  a.queue_len = 1;
  a.queued = {"next"};
  a.queued_ids = {4};
  // Two levels of list: the outer one has an entry for each queued text, the inner one holds that
  // text's files. One text with one file therefore gives [[{...}]].
  a.queued_attachments = {{Json{{"kind", "file"}, {"path", "/x"}, {"name", "x"}}}};
  a.flow = FlowTag{"f", "r", "n", "root"};
  a.flow_editor = "fe";
  a.council_editor = "ce";
  a.force_off = true;
  a.skip_permissions = true;
  a.spawned_by = "parent";
  a.notify = {"waiter"};
  a.background = {{"shell", "1", "npm test", true}};
  const Json j = a.to_json();
  // This loop checks just that the optional keys appear once set, none of them being in the bare
  // form above. The nested ones whose shape matters are compared by value afterwards.
  for (const char* key :
       {"title_override", "session_id", "queued_attachments", "flow", "flow_editor", "council_editor",
        "force_off", "skip_permissions", "spawned_by", "notify", "background"}) {
    EXPECT_TRUE(j.contains(key)) << key;
  }
  EXPECT_EQ(j["queued_attachments"], Json::parse(R"([[{"kind":"file","path":"/x","name":"x"}]])"));
  EXPECT_EQ(j["flow"], Json::parse(R"({"flow_id":"f","run_id":"r","node_id":"n","scope":"root"})"));
  EXPECT_EQ(j["background"],
            Json::parse(R"([{"kind":"shell","id":"1","label":"npm test","cancellable":true}])"));
  EXPECT_EQ(j["force_off"], true);

  // The holder compares lists item by item.
  const std::vector<BgItem> list{{"shell", "1", "npm test", true}};
  EXPECT_EQ(a.background, list);
  // The two items differ in nothing but the cancellable flag, so comparing ids or labels alone
  // would not pass here.
  EXPECT_NE(a.background, (std::vector<BgItem>{{"shell", "1", "npm test", false}}));
}

TEST(ViewJson, AgentflowViews) {
  FlowSummary f{.id = "f", .name = "Nightly", .rev = 3, .enabled = true, .pip = "idle"};
  EXPECT_EQ(f.to_json(),
            Json::parse(R"({"id":"f","name":"Nightly","rev":3,"enabled":true,"pip":"idle","runs":[]})"));
  f.hint = "in app";
  f.cron = "0 3 * * *";
  // ended_ts and task_id are set here and written; the running summary below sets neither and
  // produces four keys.
  f.runs = {
      {.id = "r00000001", .status = "done", .pip = "ok", .created_ts = 1, .ended_ts = 2, .task_id = "t"}};
  EXPECT_EQ(f.to_json(), Json::parse(R"({"id":"f","name":"Nightly","rev":3,"enabled":true,"pip":"idle",
      "hint":"in app","cron":"0 3 * * *",
      "runs":[{"id":"r00000001","status":"done","pip":"ok","created_ts":1,"ended_ts":2,"task_id":"t"}]})"));

  // A run-list row: the summary's keys at the row's own level, beside the row's.
  const RunSummary running{.id = "r00000002", .status = "running", .pip = "busy", .created_ts = 9};
  // The row has its own keys before write_into runs, so this also proves that the call adds to an
  // object and does not replace it. The expected text lists these two keys last and still compares
  // equal: key order does not count in these Json comparisons.
  Json row{{"title", "Nightly"}, {"trigger", "cron"}};
  running.write_into(row);
  EXPECT_EQ(row, Json::parse(R"({"id":"r00000002","status":"running","pip":"busy","created_ts":9,
                                  "title":"Nightly","trigger":"cron"})"));

  TaskPlanNodeView n{.id = "n", .name = "Build", .kind = "agent", .status = "pending"};
  EXPECT_EQ(n.to_json(), Json::parse(R"({"id":"n","name":"Build","kind":"agent","wait_all":false,
                                          "status":"pending","rounds":0})"));
  n.target = "t";
  n.outcome = "ok";
  n.agent_id = "a";
  n.council_run_id = "c";
  n.worktree_id = "w";
  n.checkpoint = "cp";
  // Six keys are in the bare form (id, name, kind, wait_all, status, rounds) and six optional ones
  // were just set, which makes 12. A dropped or an extra key changes the count.
  EXPECT_EQ(n.to_json().size(), 12u);

  TaskPlanRunView r{.flow_id = "p",
                    .flow_name = "Plan",
                    .run_id = "r",
                    .status = "running",
                    .pip = "busy",
                    .started_ts = 1};
  // text() returns the written JSON as a string, so each check calls it again after the fields
  // change and parses the result.
  EXPECT_FALSE(Json::parse(r.text()).contains("replan"));
  EXPECT_EQ(Json::parse(r.text())["nodes"], Json::array());
  r.finished_ts = 2;
  r.stuck_node = "n";
  r.replan = ReplanInfo{"n", "e1", "scope grew"};
  EXPECT_EQ(Json::parse(r.text())["replan"],
            Json::parse(R"({"node":"n","event_id":"e1","reason":"scope grew"})"));
  EXPECT_EQ(Json::parse(r.text())["finished_ts"], 2);

  // The inner parentheses are required: the preprocessor splits macro arguments at commas inside
  // braces, but not at commas inside parentheses. The other brace-built values passed to these
  // macros are wrapped for the same reason.
  EXPECT_FALSE((WorktreeRun{"f", "F", "r", "done", "ok", std::nullopt}).to_json().contains("stuck_node"));
}

// ---------------------------------------------------------------------------------------------
// ReplanInfo in a run's state file

TEST(ReplanInfoFile, WritesInTableOrderAndReadsBothForms) {
  const ReplanInfo info{"n1", "e1", "why"};
  // Here the dumped text is compared rather than a parsed value, so the key order node, event_id,
  // reason is itself under test.
  EXPECT_EQ(json::dump(info.to_ojson()), R"({"node":"n1","event_id":"e1","reason":"why"})");
  // Accepted forms: an object with its keys in any order, an object with an unknown key, which is
  // skipped, and a bare array whose items are taken in field order.
  for (const char* text :
       {R"({"reason":"why","node":"n1","event_id":"e1"})",
        R"({"node":"n1","extra":[1],"event_id":"e1","reason":"why"})", R"(["n1","e1","why"])"}) {
    auto read = json::from_str<ReplanInfo>(text);
    // The streamed part runs only when the assertion fails, so error() is not touched on a
    // successful read.
    ASSERT_TRUE(read.has_value()) << text << ": " << read.error().fmt();
    EXPECT_EQ(*read, info) << text;
  }
  // The optional field of a run record: null is absent.
  auto absent = json::from_str<std::optional<ReplanInfo>>("null");
  // Two layers: the outer check says the read succeeded, the inner one that the value read is
  // empty. A null is therefore not an error.
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
}

// The messages are compared whole, position included, so rewording one or reporting it at another
// point of the read breaks this test.
TEST(ReplanInfoFile, RefusesWithTheReadersTexts) {
  // Columns count from 1 and show when a fault is noticed. A missing field is known at the closing
  // brace: the first text is 29 characters long, hence column 29. A repeated key is reported at
  // the end of its second value, where "m" closes at column 22. A wrong array length is reported
  // at the closing bracket (9 and 17), and a wrong item type at the item, the 3 at column 10.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"event_id":"e","reason":"r"})", "missing field `node` at line 1 column 29"},
      {R"({"node":"n","reason":"r"})", "missing field `event_id` at line 1 column 25"},
      {R"({"node":"n","node":"m","event_id":"e","reason":"r"})",
       "duplicate field `node` at line 1 column 22"},
      {R"(["n","e"])", "invalid length 2, expected struct ReplanInfo at line 1 column 9"},
      {R"(["n","e","r","x"])", "invalid length 4, expected fewer elements in array at line 1 column 17"},
      {R"(["n","e",3])", "invalid type: integer `3`, expected a string at line 1 column 10"},
      {R"("n")", "invalid type: string \"n\", expected struct ReplanInfo at line 1 column 3"},
      {R"(7)", "invalid type: integer `7`, expected struct ReplanInfo at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto read = json::from_str<ReplanInfo>(c.text);
    // ASSERT rather than EXPECT, so the test stops before asking a successful read for its error.
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().fmt(), c.message) << c.text;
  }
}

// ---------------------------------------------------------------------------------------------
// Files, changes, commits, diffs

std::vector<std::string> names(const std::vector<FileEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

// The name doubles as the path and there are no hits, since the sort cases look at names and the
// folder flag alone.
FileEntry file(std::string name) { return {name, name, false, {}}; }
FileEntry folder(std::string name) { return {name, name, true, {}}; }

TEST(Listing, FoldersFirstThenLowerCasedBytesStable) {
  // The two README cases feed the same names in opposite orders, so a tie broken by the original
  // spelling would fail one of them. In the last case Z compares as z (0x7A) and lands after the
  // underscore (0x5F); compared as the capital (0x5A) it would land before it. The letter ä starts
  // with byte 0xC3 in UTF-8, so it follows b.
  const struct {
    std::vector<FileEntry> in;
    std::vector<std::string> want;
  } cases[] = {
      {{file("b.txt"), folder("A"), file("a.txt"), folder("c")}, {"A", "c", "a.txt", "b.txt"}},
      // Equal once lower-cased: the reading order stays.
      {{file("Readme"), file("README"), file("readme")}, {"Readme", "README", "readme"}},
      {{file("README"), file("Readme")}, {"README", "Readme"}},
      // A prefix sorts first; non-ASCII letters lower-case with Unicode rules and sort by bytes.
      {{file("ab"), file("a"), file("Äb"), file("b"), file("äa")}, {"a", "ab", "b", "äa", "Äb"}},
      {{file("_x"), file("Z"), file("1")}, {"1", "_x", "Z"}},
  };
  // Taken by value because the table is const and sort_listing reorders its argument in place.
  for (auto c : cases) {
    sort_listing(c.in);
    EXPECT_EQ(names(c.in), c.want);
  }
}

TEST(Listing, EntryKindAndHits) {
  EXPECT_EQ(folder("src").to_json(), Json::parse(R"({"name":"src","path":"src","kind":"folder"})"));
  EXPECT_EQ(folder("src").kind(), FileKind::folder);
  // The hits fit the path, not the name: counted from 0, places 2 and 3 of a/ab are its last two
  // letters, while the name ab has only places 0 and 1. Entries without hits write no hits key.
  const FileEntry hit{"ab", "a/ab", false, {2, 3}};
  EXPECT_EQ(hit.to_json(), Json::parse(R"({"name":"ab","path":"a/ab","kind":"file","hits":[2,3]})"));
}

TEST(FileBodyJson, EachFormCarriesTheCommonKeysAndItsOwn) {
  const auto body = [](FileBody::Text t) {
    return FileBody{"d/a.rs", "a.rs", 12, "text/x-rust", std::move(t)};
  };
  EXPECT_EQ(body({"rust", "fn main(){}"}).to_json(),
            Json::parse(R"({"kind":"text","path":"d/a.rs","name":"a.rs","bytes":12,"mime":"text/x-rust",
                            "language":"rust","text":"fn main(){}"})"));

  // The alternative held in form decides the kind that is written, so no separate tag has to be
  // kept in step with it. Video, audio and too_large add nothing to the common keys, and unknown
  // adds data only when it was given some.
  const struct {
    decltype(FileBody::form) form;
    const char* want;
  } cases[] = {
      {FileBody::Image{"aGk="},
       R"({"kind":"image","path":"p","name":"n","bytes":1,"mime":"m","data":"aGk="})"},
      {FileBody::Video{}, R"({"kind":"video","path":"p","name":"n","bytes":1,"mime":"m"})"},
      {FileBody::Audio{}, R"({"kind":"audio","path":"p","name":"n","bytes":1,"mime":"m"})"},
      {FileBody::Unknown{}, R"({"kind":"unknown","path":"p","name":"n","bytes":1,"mime":"m"})"},
      {FileBody::Unknown{"AA=="},
       R"({"kind":"unknown","path":"p","name":"n","bytes":1,"mime":"m","data":"AA=="})"},
      {FileBody::TooLarge{}, R"({"kind":"too_large","path":"p","name":"n","bytes":1,"mime":"m"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((FileBody{"p", "n", 1, "m", c.form}).to_json(), Json::parse(c.want)) << c.want;
  }
}

TEST(GitViewJson, ChangesCommitsDiffsAndState) {
  const ChangeView renamed{"new", "R", "old", true};
  EXPECT_EQ(renamed.to_json(), Json::parse(R"({"path":"new","status":"R","old_path":"old","staged":true})"));
  // Without a rename old_path disappears, but staged is written even when false.
  EXPECT_EQ((ChangeView{"a", "M", std::nullopt, false}).to_json(),
            Json::parse(R"({"path":"a","status":"M","staged":false})"));

  // A commit nests its changes in the same shape as a change written on its own, old_path and
  // staged included.
  const CommitView c{"abc1234", "Fix", "Ann", "3 hours ago", {renamed}, {"def5678"}, {"main"}};
  EXPECT_EQ(c.to_json(), Json::parse(R"({"hash":"abc1234","subject":"Fix","author":"Ann","when":"3 hours ago",
      "files":[{"path":"new","status":"R","old_path":"old","staged":true}],"parents":["def5678"],"refs":["main"]})"));
  EXPECT_EQ((DiffBody{"a", "@@", true, false}).to_json(),
            Json::parse(R"({"path":"a","patch":"@@","truncated":true,"binary":false})"));
  EXPECT_EQ((GrepHit{"p", 2, "t"}).to_json(), Json::parse(R"({"path":"p","line":2,"text":"t"})"));

  EXPECT_EQ(GitState{GitState::Lost{}}.to_json(), Json::parse(R"({"kind":"lost"})"));
  EXPECT_EQ(GitState{GitState::None{}}.to_json(), Json::parse(R"({"kind":"none"})"));
  // A repository without an upstream omits that key, while empty changes and commits stay as [].
  GitState::Repo repo{"HEAD", 0, 0, 0, std::nullopt, {}, {}};
  EXPECT_EQ(GitState{repo}.to_json(),
            Json::parse(R"({"kind":"repo","branch":"HEAD","ahead":0,"behind":0,"dirty":0,
                                                        "changes":[],"commits":[]})"));
  // The braces replace all the fields at once, in the order branch, ahead, behind, dirty,
  // upstream, changes, commits. The negative behind checks that the count is signed and written as
  // it stands, not clamped to 0.
  repo = {"main", 2, -1, 1, "origin/main", {renamed}, {c}};
  const Json j = GitState{repo}.to_json();
  EXPECT_EQ(j["upstream"], "origin/main");
  EXPECT_EQ(j["behind"], -1);
  EXPECT_EQ(j["commits"][0]["hash"], "abc1234");
}

}  // namespace
}  // namespace talvo::protocol
