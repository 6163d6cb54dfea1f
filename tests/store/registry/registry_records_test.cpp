/*
 * Checks the registry's file format in both directions, from whole fixture files down to single
 * status, stage and source values. Text can be read by a strict reader, which defines the result
 * and the error texts, or by a quick one that may decline; from_text has to give what the strict
 * one gives. Loading also runs the migrations and saves the file when they changed it. Writing is
 * streamed and must match, byte for byte, the pretty text of the document built in memory. Many
 * tests read, write and read again, since a lost key or altered number shows up there.
 */
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/system/fs.h"
#include "store/registry/registry.h"
#include "support/base/temp_dir.h"

namespace talvo::registry {
namespace {

namespace stdfs = std::filesystem;

// A missing fixture is reported with EXPECT, because ASSERT cannot be used in a function that
// returns a value. The caller then goes on with an empty text and fails there as well.
std::string fixture(const std::string& name) {
  auto text = fs::read_file(stdfs::path(TALVO_SOURCE_DIR) / "tests/fixtures/registry" / name);
  EXPECT_TRUE(text.has_value()) << name;
  return text.value_or("");
}

// Every migration once more: a registry that load brought to the current model stays as it is.
void expect_migrations_settled(Registry& reg) {
  // Each migration returns true if it changed something, so false three times means that the
  // registry is settled. They edit in place, hence the non-const parameter.
  EXPECT_FALSE(reg.migrate_spaces_into_tasks());
  EXPECT_FALSE(reg.migrate_tasks_and_worktrees());
  EXPECT_FALSE(reg.promote_git());
}

// ---------------------------------------------------------------------------------------------
// Whole files

TEST(RegistryFile, GoldenFileWithEveryFieldRoundTripsByteForByte) {
  const std::string golden = fixture("golden.json");
  auto reg = Registry::from_text(golden);
  // Has to be an ASSERT: the lines below dereference the result, which holds no registry after a
  // failed read.
  ASSERT_TRUE(reg) << reg.error().fmt();
  EXPECT_EQ(reg->to_text(), golden);

  // A few values whose form is easy to get subtly wrong.
  const WorktreeRec& feat = **reg->worktree("w-alpha-feat");
  // The code of a failed setup is signed, so a negative value must come back as it was.
  EXPECT_EQ(feat.setup, protocol::Setup::failed(-2));
  const AgentRec& lead = **reg->agent("a-lead");
  EXPECT_EQ(lead.flow->scope, "c1");
  EXPECT_EQ(lead.council, (council::CouncilTag{"k-77", 2}));
  EXPECT_EQ(lead.grok_pid, 4242u);
  // A fraction inside the free-form configuration must stay a fraction.
  EXPECT_EQ(lead.config->at("models").at(2), 1.5);
  EXPECT_EQ((*reg->task("t-feat"))->stage, Stage::in_review);
  EXPECT_EQ((*reg->project("p-notes"))->kind, protocol::ProjectKind::folder);
}

TEST(RegistryFile, GoldenFileLoadsWithoutChangeAndIsNotRewritten) {
  testing::TempDir dir;
  const std::string golden = fixture("golden.json");
  const stdfs::path file = dir / "registry.json";
  testing::write_file(file, golden);
  // Taken before loading. An equal time afterwards stands for load not having saved, which it does
  // by itself for a file that needed migrating.
  const auto before = stdfs::last_write_time(file);

  auto reg = Registry::load(file);
  ASSERT_TRUE(reg) << reg.error().fmt();
  EXPECT_EQ(reg->to_text(), golden);
  EXPECT_EQ(stdfs::last_write_time(file), before);
  expect_migrations_settled(*reg);

  ASSERT_TRUE(reg->save(file));
  // An explicit save must reproduce the bytes as well, so saving an untouched registry does not
  // alter the file.
  EXPECT_EQ(*fs::read_file(file), golden);
}

TEST(RegistryFile, MinimalFileTakesEveryDefault) {
  testing::TempDir dir;
  const stdfs::path file = dir / "registry.json";
  testing::write_file(file, fixture("minimal.json"));
  auto reg = Registry::load(file);
  ASSERT_TRUE(reg) << reg.error().fmt();

  const ProjectRec& p = reg->projects.at(0);
  EXPECT_FALSE(p.alias || p.base_branch || p.worktree_dir || p.setup_script);
  EXPECT_FALSE(p.managed || p.hidden);
  const WorktreeRec& w = p.worktrees.at(0);
  EXPECT_FALSE(w.hidden || w.task || w.setup || w.work_item);

  const AgentRec& a = reg->agents.at(0);
  EXPECT_EQ(a.summary, "");
  EXPECT_EQ(a.unread_count, 0u);
  EXPECT_EQ(a.last_activity, 0u);
  // Optional members that the file leaves out have to stay unset, not become empty strings or
  // zeros.
  EXPECT_FALSE(a.title_override || a.grok_session_id || a.session_cwd || a.grok_pid || a.flow ||
               a.flow_editor || a.council || a.council_editor || a.config || a.spawned_by);
  EXPECT_FALSE(a.unread_done || a.summary_locked || a.auto_allow || a.force_off || a.skip_permissions ||
               a.can_reload);
  EXPECT_TRUE(a.notify.empty());

  const TaskRec& t = reg->tasks.at(0);
  // A task without a stage starts as new, with stage time 0, not the time of loading.
  EXPECT_EQ(t.stage, Stage::new_);
  EXPECT_EQ(t.stage_ts, 0u);
  EXPECT_FALSE(t.title_locked || t.project_id || t.title || t.brief || t.worktree_id || t.branch || t.hub ||
               t.lead_agent_id || t.last_update || t.done_ts || t.canceled_ts || t.archived_ts);
  EXPECT_TRUE(t.sources.empty() && t.mount_history.empty());
  EXPECT_TRUE(reg->recent_lineups.empty() && reg->lineup_aliases.empty());

  // The hub without its folder record gets one (lost: the folder is missing), and the file
  // gains every always-written key but none of the optional ones.
  EXPECT_EQ(reg->to_text(), fixture("minimal.expected.json"));
}

TEST(RegistryFile, LegacyFileLoadsUnderOlderNamesAndIsSavedInTheCurrentForm) {
  testing::TempDir dir;
  const stdfs::path file = dir / "registry.json";
  testing::write_file(file, fixture("legacy.json"));
  auto reg = Registry::load(file);
  ASSERT_TRUE(reg) << reg.error().fmt();

  // Load saved on its own: the work item became a task link and the space a task.
  const std::string expected = fixture("legacy.expected.json");
  // The test has not called save, so the new content can come only from load.
  EXPECT_EQ(*fs::read_file(file), expected);
  EXPECT_EQ(reg->to_text(), expected);
  expect_migrations_settled(*reg);

  auto again = Registry::load(file);
  ASSERT_TRUE(again);
  // The second load reads the saved form and must arrive at equal records, which shows that saving
  // lost nothing of the migrated state.
  EXPECT_EQ(*again, *reg);
}

// A registry with every record kind and the values a writer gets wrong: text to escape or
// replace (control characters, quotes, invalid UTF-8), multi-byte text, extreme numbers, empty
// lists and objects, and optional members both set and unset.
Registry odd_registry() {
  // The literal has 11 characters, so the length 12 takes in its terminating zero as well, and a
  // second zero is added after it. The tail holds a byte that is invalid in UTF-8 and a three-byte
  // character cut off after two bytes.
  const std::string odd = std::string("q\"b\\ \x01\x1f\n\t\x7f ", 12) + '\0' + " bad\xFF cut\xE2\x82";
  // One character each of two, three and four bytes; the last lies outside the basic plane.
  const std::string unicode = "caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x98\x80";
  // Invalid UTF-8 alone, with nothing else to escape around it.
  const std::string bad = "bad \xFF \xC0\xAF cut \xE2\x82";
  // This value fits neither a signed 64-bit integer nor, exactly, a double, so a writer that went
  // through either would change it.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

  Registry r;
  ProjectRec git;
  git.id = "p-" + unicode;
  git.path = "/code/" + bad;
  git.alias = odd;
  git.base_branch = "main";
  git.worktree_dir = "/worktrees/" + unicode;
  git.setup_script = "make setup\nmake test";
  git.managed = true;
  git.hidden = true;
  // The values are matched to members by position. Reordering the bool members of WorktreeRec
  // would still compile and silently set other flags here.
  WorktreeRec main{"w-main", "/code/main", "main",       true,        false,
                   false,    std::nullopt, std::nullopt, std::nullopt};
  WorktreeRec feat{"w-feat" + odd,
                   "/code/feat",
                   unicode,
                   false,
                   true,
                   true,
                   "t-1",
                   WorkItemRef{"github", "issue", "1", "u"},
                   protocol::Setup::failed(-2)};
  // Copies main and changes just the id and setup. The same record serves below as the hub's root
  // worktree.
  WorktreeRec running = main;
  running.id = "w-running";
  running.setup = protocol::Setup::running();
  // Together these cover setup unset, failed with a code, and running without one.
  git.worktrees = {main, feat, running};
  r.projects.push_back(git);
  ProjectRec folder;
  folder.id = "p-empty";
  folder.path = "";
  folder.kind = protocol::ProjectKind::folder;
  // A project without worktrees, for the empty list in the output.
  r.projects.push_back(folder);

  TaskRec full;
  full.id = "t-1";
  full.project_id = "p-" + unicode;
  full.title = odd;
  full.title_locked = true;
  full.brief = unicode + "\n" + odd;
  full.sources = {{"github", "issue", "1", "https://example.invalid/1"}, {odd, unicode, "", ""}};
  full.done_ts = kMax;
  // Set to zero, which is not the same as unset: the key must be written. The zero pid and the
  // empty branch and council_editor below test the same distinction.
  full.canceled_ts = 0;
  full.created_ts = kMax;
  full.stage = Stage::canceled;
  full.stage_ts = kMax - 1;
  full.worktree_id = "w-feat" + odd;
  full.branch = "";
  full.hub =
      TaskHub{"slug", "/hubs/" + odd, "w-hub", running, {{"a", "p-1", "w-1", true}, {odd, "", "", false}}};
  full.mount_history = {{"a", "p-1", std::nullopt, false}, {odd, unicode, "feature/x", true}};
  full.lead_agent_id = "a-1";
  full.last_update = TaskUpdateSummary{kMax, "blocker", odd, unicode};
  full.archived_ts = 1;
  r.tasks.push_back(full);
  TaskRec bare;
  bare.id = "t-bare";
  // A hub with nothing but empty members and no root record, beside the full one above.
  bare.hub = TaskHub{"", "", "", std::nullopt, {}};
  r.tasks.push_back(bare);

  AgentRec a;
  a.id = "a-1";
  a.worktree_id = "w-main";
  a.summary = odd;
  a.title_override = unicode;
  a.status = protocol::AgentStatus::needs;
  a.unread_done = true;
  // The largest 32-bit value, 4294967295. One more is outside the counter's range, as a quick
  // reader case below shows.
  a.unread_count = std::numeric_limits<std::uint32_t>::max();
  a.last_activity = kMax;
  a.created_ts = 0;
  a.backend = bad;
  a.grok_session_id = odd;
  a.session_cwd = "/cwd/" + unicode;
  a.grok_pid = 0;
  a.summary_locked = true;
  a.flow = protocol::FlowTag{"f", odd, "n", "c1"};
  a.flow_editor = "fe";
  a.council = council::CouncilTag{"k-77", kMax};
  a.council_editor = "";
  a.auto_allow = true;
  a.force_off = true;
  a.skip_permissions = true;
  // The keys are deliberately not in alphabetical order here. The numbers include a fraction, a
  // negative, the largest unsigned and the smallest signed 64-bit value.
  a.config = Json{{"zeta", Json::array({1.5, -7, kMax, std::numeric_limits<std::int64_t>::min(), nullptr})},
                  {"alpha", Json::object()},
                  {"mid", {{"list", Json::array()}, {"text", odd}, {unicode, true}}}};
  a.notify = {"a-2", odd, ""};
  a.spawned_by = "a-0";
  r.agents.push_back(a);
  AgentRec plain;
  plain.id = "a-plain";
  // An empty object is a configuration that is present, unlike the unset one of other agents.
  plain.config = Json::object();
  r.agents.push_back(plain);

  // One lineup is itself empty, which gives an empty list inside a list.
  r.recent_lineups = {{}, {"p-1", odd}, {unicode, bad}};
  // Map keys need the same escaping and replacement as values, so an empty key and keys with odd
  // text are included.
  r.lineup_aliases = {{"", "empty key"}, {odd, unicode}, {bad, bad}, {"p-1+p-2", odd}};
  return r;
}

TEST(RegistryFile, StreamedTextIsTheDocumentsPrettyText) {
  auto golden = Registry::from_text(fixture("golden.json"));
  ASSERT_TRUE(golden) << golden.error().fmt();
  Registry first_empty = odd_registry();
  // Clears the lists of a registry that otherwise has content, so the writer's form for an empty
  // list is tested between filled neighbours.
  first_empty.projects.front().worktrees.clear();
  first_empty.recent_lineups.clear();
  first_empty.lineup_aliases.clear();

  const std::pair<const char*, Registry> cases[] = {
      {"empty", Registry{}},
      {"every record kind with odd values", odd_registry()},
      {"empty lists and no aliases", first_empty},
      {"golden file", *golden},
  };
  for (const auto& [name, reg] : cases) {
    // The streaming writer and the document builder are separate routes to the same text. A member
    // added to one but not to the other shows up here.
    EXPECT_EQ(reg.to_text(), json::dump_pretty(reg.to_ojson())) << name;
  }

  // What the writer produced reads back, and writes again as the same text.
  const Registry odd = odd_registry();
  auto back = Registry::from_text(odd.to_text());
  ASSERT_TRUE(back) << back.error().fmt();
  // This is the largest 64-bit value, which must survive the trip without rounding.
  EXPECT_EQ(back->tasks.at(0).created_ts, odd.tasks.at(0).created_ts);
  // The texts are compared and not the records: invalid UTF-8 was replaced in the first writing,
  // so the strings read back differ from those in odd.
  EXPECT_EQ(back->to_text(), odd.to_text());
}

// ---------------------------------------------------------------------------------------------
// Files that do not read: the codec's own texts, with the place

struct BadFile {
  // Becomes part of the test's name, so it may contain only letters, digits and underscores, and
  // must be unique within the suite.
  const char* name;
  const char* text;
  const char* error;
};

class RegistryBadFile : public ::testing::TestWithParam<BadFile> {};

TEST_P(RegistryBadFile, FailsWholeWithTheCodecText) {
  const auto r = Registry::from_text(GetParam().text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fmt(), GetParam().error);
  // The quick reader has to refuse these texts as well; it gives no reason, so the error text
  // comes from the strict reader.
  EXPECT_FALSE(Registry::from_text_quick(GetParam().text));
}

// A missing field is reported at the closing brace of its object: the NoAgents text is 15
// characters long, hence column 15. A duplicate is reported at the end of the second value, as
// with column 31 in KeyGivenTwice. An older name counts as the same field as the current one, so
// giving both is a duplicate.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryBadFile,
    ::testing::Values(
        BadFile{"Empty", "", "EOF while parsing a value at line 1 column 0"},
        BadFile{"NoAgents", R"({"projects":[]})", "missing field `agents` at line 1 column 15"},
        BadFile{"TrailingText", R"({"projects":[],"agents":[]} x)",
                "trailing characters at line 1 column 29"},
        BadFile{"TopLevelArray", R"([])",
                "invalid type: sequence, expected struct Registry at line 1 column 2"},
        BadFile{"ProjectWithoutKind", R"({"projects":[{"id":"p","path":"/p"}],"agents":[]})",
                "missing field `kind` at line 1 column 35"},
        BadFile{"ProjectNotAnObject", R"({"projects":[7],"agents":[]})",
                "invalid type: integer `7`, expected struct ProjectRec at line 1 column 14"},
        BadFile{"KindInOtherCase", R"({"projects":[{"id":"p","path":"/p","kind":"Git"}],"agents":[]})",
                "unknown variant `Git`, expected `git` or `folder` at line 1 column 47"},
        BadFile{
            "WorktreesUnderBothNames",
            R"({"projects":[{"id":"p","path":"/p","kind":"git","worktrees":[],"workspaces":[]}],"agents":[]})",
            "duplicate field `worktrees` at line 1 column 78"},
        BadFile{"KeyGivenTwice", R"({"projects":[{"id":"p","id":"q","path":"/p","kind":"git"}],"agents":[]})",
                "duplicate field `id` at line 1 column 31"},
        BadFile{
            "WorktreeWithoutLost",
            R"({"projects":[{"id":"p","path":"/p","kind":"git","worktrees":[{"id":"w","path":"/p","name":"n","is_main":true}]}],"agents":[]})",
            "missing field `lost` at line 1 column 109"},
        BadFile{
            "SetupFailedWithoutCode",
            R"({"projects":[{"id":"p","path":"/p","kind":"git","worktrees":[{"id":"w","path":"/p","name":"n","is_main":true,"lost":false,"setup":{"state":"failed"}}]}],"agents":[]})",
            "missing field `code` at line 1 column 148"},
        BadFile{
            "AgentTitleBesideSummary",
            R"({"projects":[],"agents":[{"id":"a","worktree_id":"w","status":"idle","backend":"b","summary":"x","title":"y"}]})",
            "duplicate field `summary` at line 1 column 108"},
        BadFile{"AgentWithoutBackend",
                R"({"projects":[],"agents":[{"id":"a","worktree_id":"w","status":"idle"}]})",
                "missing field `backend` at line 1 column 69"},
        BadFile{
            "CounterAsText",
            R"({"projects":[],"agents":[{"id":"a","worktree_id":"w","status":"idle","backend":"b","unread_count":"3"}]})",
            "invalid type: string \"3\", expected u32 at line 1 column 101"},
        BadFile{
            "FlowTagWithoutRun",
            R"({"projects":[],"agents":[{"id":"a","worktree_id":"w","status":"idle","backend":"b","flow":{"flow_id":"f","node_id":"n"}}]})",
            "missing field `run_id` at line 1 column 119"},
        BadFile{"TaskBriefUnderBothNames",
                R"({"projects":[],"agents":[],"tasks":[{"id":"t","created_ts":1,"brief":"a","notes":"b"}]})",
                "duplicate field `brief` at line 1 column 84"},
        BadFile{"TaskWithoutCreated", R"({"projects":[],"agents":[],"tasks":[{"id":"t"}]})",
                "missing field `created_ts` at line 1 column 46"},
        BadFile{"NullForDefaultedBool",
                R"({"projects":[],"agents":[],"tasks":[{"id":"t","created_ts":1,"title_locked":null}]})",
                "invalid type: null, expected a boolean at line 1 column 80"},
        BadFile{"StageThatOnlyTypedTextAccepts",
                R"({"projects":[],"agents":[],"tasks":[{"id":"t","created_ts":1,"stage":"paused"}]})",
                "unknown variant `paused`, expected one of `new`, `planning`, `confirming`, `ready`, "
                "`in_progress`, "
                "`in_review`, `blocked`, `on_hold`, `done`, `canceled` at line 1 column 77"},
        BadFile{
            "RememberedMountUnderTheSpaceName",
            R"({"projects":[],"agents":[],"tasks":[{"id":"t","created_ts":1,"mount_history":[{"alias":"a","project_id":"p","created_by_space":true}]}]})",
            "missing field `created_by_task` at line 1 column 132"},
        BadFile{
            "HubMountUnderBothNames",
            R"({"projects":[],"agents":[],"tasks":[{"id":"t","created_ts":1,"hub":{"slug":"s","root_dir":"/h","root_worktree_id":"r","mounts":[{"alias":"a","project_id":"p","worktree_id":"w","created_by_task":true,"created_by_space":true}]}}]})",
            "duplicate field `created_by_task` at line 1 column 222"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The quick reader beside the strict one

// Nested arrays `depth` deep as an agent's configuration (itself three levels down).
std::string deep_config(std::size_t depth) {
  // The brackets are balanced, so the text is well formed at each depth and can be refused only
  // for its nesting.
  return R"({"projects":[],"agents":[{"id":"a","worktree_id":"w","status":"idle","backend":"b","config":)" +
         std::string(depth, '[') + std::string(depth, ']') + "}]}";
}

TEST(RegistryQuickRead, ReadsWhatTheStrictReaderReadsOrLeavesTheTextToIt) {
  // Holds the required members except status, so that each case can supply status in its own form,
  // or twice. A case also has to close the agent, the list and the document.
  const std::string agent = R"({"projects":[],"agents":[{"id":"a","worktree_id":"w","backend":"b",)";
  struct Case {
    std::string name;
    std::string text;
    // False does not mean that the quick reader must refuse the text, only that it may.
    bool quick;  // the quick reader must take it (the common files)
  };
  // The cases marked true are forms the quick reader must handle itself. The others concern number
  // ranges, escapes, encodings and nesting, where it may hand over to the strict reader but must
  // not accept something different.
  std::vector<Case> cases = {
      {"golden file", fixture("golden.json"), true},
      {"odd values", odd_registry().to_text(), true},
      {"older names", fixture("legacy.json"), true},
      {"every default", fixture("minimal.json"), true},
      {"repeated key in a configuration", agent + R"("status":"idle","config":{"k":1,"k":[2]}}]})", true},
      {"repeated unknown key", agent + R"("status":"idle","x":1,"x":2}]})", true},
      {"nulls on optional members",
       agent + R"("status":"idle","title_override":null,"grok_pid":null,"config":null}]})", true},
      {"status as a tagged object", agent + R"("status":{"needs":null}}]})", true},
      {"flow tag as a list", agent + R"("status":"idle","flow":["f","r","n"]}]})", true},
      {"negative zero and the largest counter",
       agent + R"("status":"idle","created_ts":-0,"last_activity":18446744073709551615}]})", false},
      {"numbers past 64 bits in a configuration",
       agent + R"("status":"idle","config":[18446744073709551616,-9223372036854775809,1e308]})", false},
      {"fraction for a counter", agent + R"("status":"idle","unread_count":1.0}]})", false},
      {"counter past its range", agent + R"("status":"idle","unread_count":4294967296}]})", false},
      {"negative counter", agent + R"("status":"idle","unread_count":-1}]})", false},
      {"status repeated", agent + R"("status":"idle","status":"idle"}]})", false},
      {"escaped nul and surrogate pair", agent + R"("status":"idle","summary":"a\u0000b\ud83d\ude00"}]})",
       false},
      {"lone surrogate", agent + R"("status":"idle","summary":"\ud800"}]})", false},
      {"invalid UTF-8", agent + "\"status\":\"idle\",\"summary\":\"\xFF\"}]}", false},
      {"byte order mark", "\xEF\xBB\xBF{\"projects\":[],\"agents\":[]}", false},
      {"trailing comma", R"({"projects":[],"agents":[],})", false},
      {"trailing text", R"({"projects":[],"agents":[]} [])", false},
  };
  // Around the nesting limit, where the two parsers count levels each their own way.
  for (std::size_t depth = 120; depth <= 130; ++depth)
    cases.push_back({"configuration " + std::to_string(depth) + " deep", deep_config(depth), false});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The strict reader's result is the standard for the other two.
    const auto strict = Registry::from_text_strict(c.text);
    const auto quick = Registry::from_text_quick(c.text);
    if (c.quick) {
      EXPECT_TRUE(quick);
    }
    if (quick) {
      // Accepting a text that the strict reader refuses would be an error. The ASSERT also
      // protects the comparison below from dereferencing a failed result.
      ASSERT_TRUE(strict) << strict.error().fmt();
      EXPECT_EQ(*quick, *strict);
      // Comparing the written text as well catches differences in how a value is output.
      EXPECT_EQ(quick->to_text(), strict->to_text());
    }
    const auto both = Registry::from_text(c.text);
    // A caller of from_text must not be able to tell which reader did the work, so success,
    // content and error text all have to agree with the strict one.
    ASSERT_EQ(both.has_value(), strict.has_value());
    if (strict) {
      EXPECT_EQ(both->to_text(), strict->to_text());
    } else {
      EXPECT_EQ(both.error().fmt(), strict.error().fmt());
    }
  }
  // Both take the deepest text the strict reader takes (127 levels in all).
  EXPECT_TRUE(Registry::from_text_quick(deep_config(124)));
  // The document, the agent list and the agent add three levels: 124 gives 127, which is accepted,
  // and 125 gives 128, which is refused.
  EXPECT_FALSE(Registry::from_text_strict(deep_config(125)));
}

// ---------------------------------------------------------------------------------------------
// Status, kind, setup and flow tag

TEST(StatusRecords, ReadEveryAcceptedFormAndRefuseTheRest) {
  using protocol::AgentStatus;
  using protocol::ProjectKind;
  // A value without data may be written as its plain name or as an object with that name as its
  // one key and null as the value.
  EXPECT_EQ(json::from_value<AgentStatus>(Json("needs")), AgentStatus::needs);
  EXPECT_EQ(json::from_value<AgentStatus>(Json::parse(R"({"lost":null})")), AgentStatus::lost);
  EXPECT_EQ(json::from_value<ProjectKind>(Json::parse(R"({"folder":null})")), ProjectKind::folder);
  // Names match exactly, including case, unlike the stage names that Stage::parse takes from typed
  // text.
  EXPECT_EQ(json::from_value<AgentStatus>(Json("Idle")).error().fmt(),
            "unknown variant `Idle`, expected one of `running`, `idle`, `needs`, `error`, `lost`");
  EXPECT_EQ(json::from_value<ProjectKind>(Json(1)).error().fmt(),
            "invalid type: integer `1`, expected enum ProjectKind");

  using protocol::Setup;
  EXPECT_EQ(json::from_value<Setup>(Json::parse(R"({"code":3,"state":"failed"})")), Setup::failed(3));
  // A code beside a state other than failed is accepted and ignored.
  EXPECT_EQ(json::from_value<Setup>(Json::parse(R"({"code":3,"state":"ok"})")), Setup::ok());
  EXPECT_EQ(json::from_value<Setup>(Json::parse(R"({"code":3})")).error().fmt(), "missing field `state`");
  EXPECT_EQ(json::from_value<Setup>(Json::parse(R"({"state":"done"})")).error().fmt(),
            "unknown variant `done`, expected one of `running`, `ok`, `failed`, `interrupted`");
  // The ordered form writes state before code, where sorting the keys would put code first.
  EXPECT_EQ(json::dump(Setup::failed(-1).to_ojson()), R"({"state":"failed","code":-1})");
  EXPECT_EQ(json::dump(Setup::interrupted().to_ojson()), R"({"state":"interrupted"})");

  using protocol::FlowTag;
  // The list form goes by position: flow, run, node, then an optional scope that defaults to
  // "root".
  EXPECT_EQ(json::from_value<FlowTag>(Json::parse(R"(["f","r","n"])")), (FlowTag{"f", "r", "n", "root"}));
  EXPECT_EQ(json::from_value<FlowTag>(Json::parse(R"(["f","r","n","c"])")), (FlowTag{"f", "r", "n", "c"}));
  // Keys may come in any order, and the unknown key x is skipped.
  EXPECT_EQ(json::from_value<FlowTag>(Json::parse(R"({"node_id":"n","run_id":"r","flow_id":"f","x":1})")),
            (FlowTag{"f", "r", "n", "root"}));
  EXPECT_EQ(json::from_value<FlowTag>(Json("f")).error().fmt(),
            "invalid type: string \"f\", expected struct FlowTag");
  // The default scope is written out and not omitted.
  EXPECT_EQ(json::dump(FlowTag{"f", "r", "n", "root"}.to_ojson()),
            R"({"flow_id":"f","run_id":"r","node_id":"n","scope":"root"})");
}

// ---------------------------------------------------------------------------------------------
// Task stage

struct Typed {
  const char* text;
  // Unset means that the text is not a stage.
  std::optional<Stage> stage;
};

TEST(StageParse, ReadsWhatPeopleType) {
  // Surrounding blanks are trimmed, including Unicode ones such as the no-break space, a hyphen
  // counts as an underscore, and ASCII case is ignored. A few other spellings are known, such as
  // "paused" for on_hold. A space inside the name is not accepted as a separator.
  const Typed cases[] = {
      {" In-Progress ", Stage::in_progress},
      {"ON-HOLD", Stage::on_hold},
      {"Hold", Stage::on_hold},
      {"paused", Stage::on_hold},
      {"Cancelled", Stage::canceled},
      {"canceled", Stage::canceled},
      {"done\n", Stage::done},
      {"\u00a0review\u00a0", std::nullopt},
      {"\u00a0in_review\u2003", Stage::in_review},
      {"\u3000NEW", Stage::new_},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {"in progress", std::nullopt},
      {"closed", std::nullopt},
      {"\u0130n_progress", std::nullopt},  // only ASCII letters fold
  };
  // The brackets in the message make leading and trailing blanks visible.
  for (const auto& c : cases) EXPECT_EQ(Stage::parse(c.text), c.stage) << "[" << c.text << "]";
  // Runs over the list of names itself, so a stage added there is checked without a new case.
  for (const auto name : Stage::names()) EXPECT_EQ(Stage::parse(name)->name(), name);
}

TEST(StageParse, JsonFormIsTheExactName) {
  EXPECT_EQ(Stage(Stage::on_hold).to_json(), Json("on_hold"));
  EXPECT_EQ(json::from_value<Stage>(Json("in_review")), Stage::in_review);
  // Stored values get none of the leniency for typed text: neither another case nor a short form
  // such as "hold" is read.
  EXPECT_FALSE(json::from_value<Stage>(Json("In_review")));
  EXPECT_FALSE(json::from_value<Stage>(Json("hold")));
}

// ---------------------------------------------------------------------------------------------
// Records that also travel as values

TEST(RecordValues, WorkItemLogEntryAndMemoryRoundTripAsSortedValues) {
  const WorkItemRef item{"github", "pr", "12", "https://example.invalid/pull/12"};
  // The value form sorts its keys, so id comes first, whatever order the members are declared in.
  EXPECT_EQ(json::dump(item.to_json()),
            R"({"id":"12","kind":"pr","source":"github","url":"https://example.invalid/pull/12"})");
  EXPECT_EQ(json::from_value<WorkItemRef>(item.to_json()), item);
  // An empty url can be stored, but leaving the key out is an error.
  EXPECT_EQ(
      json::from_value<WorkItemRef>(Json::parse(R"({"source":"github","kind":"pr","id":"1"})")).error().fmt(),
      "missing field `url`");

  const TaskUpdateSummary entry{7, "blocker", "Waiting on review", "a-1"};
  EXPECT_EQ(json::from_value<TaskUpdateSummary>(entry.to_json()), entry);

  const TaskMountMemory no_branch{"web", "p-1", std::nullopt, false};
  // An unset branch leaves its key out instead of writing null, and reading the result gives an
  // unset branch again.
  EXPECT_EQ(json::dump(no_branch.to_json()), R"({"alias":"web","created_by_task":false,"project_id":"p-1"})");
  EXPECT_EQ(json::from_value<TaskMountMemory>(no_branch.to_json()), no_branch);
}

TEST(RecordValues, AgentValueHasTheFileKeysSorted) {
  auto reg = Registry::from_text(fixture("golden.json"));
  ASSERT_TRUE(reg);
  for (const auto& a : reg->agents) {
    const Json value = a.to_json();
    const OJson file = a.to_ojson();
    // Equal sizes, together with finding each file key below, prove that both forms have the same
    // keys. Without this check an extra key in the value form would go unnoticed.
    ASSERT_EQ(value.size(), file.size());
    // The file form keeps its own key order, so values are looked up by key and converted to the
    // sorted type before they are compared.
    for (const auto& [key, v] : file.items()) EXPECT_EQ(Json(v), value.at(key)) << key;
    // The reader also takes the sorted form, so key order carries no meaning when an agent is
    // read.
    EXPECT_EQ(json::from_value<AgentRec>(value), a);
  }
}

}  // namespace
}  // namespace talvo::registry
