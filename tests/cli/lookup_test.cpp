// Lookups of agents, worktrees, projects and tasks in a workbench snapshot, and the lines they are
// shown in.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli/lookup.h"
#include "cli/tasks.h"
#include "support/base/temp_dir.h"

namespace talvo::cli {
namespace {

namespace stdfs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// The first eight digits of the two ids differ, so each agent can also be named by its short id,
// abcdef01 or 12345678.
constexpr const char* kAgentA = "abcdef01-2345-4678-9abc-def012345678";
constexpr const char* kAgentB = "12345678-aaaa-4bbb-8ccc-dddddddddddd";

// The fields in extra are merged last, so a case can replace a default such as the status as well
// as add new fields.
Json agent(std::string id, std::string wt, Json extra = Json::object()) {
  Json a{{"id", std::move(id)}, {"worktree_id", std::move(wt)}, {"backend", "claude"}, {"status", "idle"}};
  a.update(extra);
  return a;
}

TEST(ShortId, FirstEightHexDigitsLowerCased) {
  // The short id gathers hex digits, skipping other characters, and stops at eight. "r0123456789"
  // loses its r and gives 01234567; "zz12" has only two digits and gives 12. With no digit to
  // gather, the id itself is used, in lower case.
  const std::pair<const char*, const char*> cases[] = {
      {kAgentA, "abcdef01"},
      {"ABCDEF01-2345-4678-9ABC-DEF012345678", "abcdef01"},
      {"r0123456789", "01234567"},  // a leading letter is skipped
      {"Run-XYZ", "run-xyz"},       // no hex digit at all: the whole id
      {"zz12", "12"},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(short_id(id), want) << id;
}

TEST(FindAgent, ByExactIdIgnoringCaseThenByShortId) {
  // The agent most cases look for comes second, so a lookup that just took the first entry would
  // fail.
  const Json snap{{"agents", {agent(kAgentB, "w1"), agent(kAgentA, "w1")}}};
  // A key without an exact match is shortened like an id and compared with the short ids for
  // equality, not as a prefix: "abcdef" stays six digits and differs from abcdef01. "nobody"
  // shortens to bd, which is no agent's short id.
  const std::pair<std::string, const char*> cases[] = {
      {"ABCDEF01-2345-4678-9ABC-DEF012345678", kAgentA},
      {"  abcdef01 ", kAgentA},
      {"abcdef01-ffff-wrong", kAgentA},  // a wrong tail still matches on the first 8 digits
      {"abcdef", nullptr},               // fewer digits match only an id that has no more
      {"12345678", kAgentB},
      {"nobody", nullptr},
  };
  for (const auto& [key, want] : cases) {
    const auto found = find_agent(snap, key);
    if (want == nullptr) {
      EXPECT_FALSE(found) << key;
    } else {
      ASSERT_TRUE(found) << key;
      EXPECT_EQ((*found)["id"], want) << key;
    }
  }
  // A snapshot of the wrong shape, with agents as a string or an array at the top, gives no match
  // instead of an exception.
  EXPECT_FALSE(find_agent(Json{{"agents", "not an array"}}, "abcdef01"));
  EXPECT_FALSE(find_agent(Json::array(), "abcdef01"));
}

TEST(AgentLine, SummaryStatusAndQueue) {
  const Json snap{{"projects", {{{"id", "p"}, {"worktrees", {{{"id", "w1"}, {"name", "main"}}}}}}}};
  struct Case {
    Json extra;
    std::string line;
  };
  // The parts are the short id, summary, backend, worktree name and status. A dash stands for a
  // missing summary, "starting" takes the place of the status while that flag is set, and the
  // queue is shown only when it is above zero.
  const Case cases[] = {
      {Json::object(), "agent abcdef01  \u2014  claude  main  idle\n"},
      {{{"starting", true}, {"status", "working"}, {"queue_len", 2}},
       "agent abcdef01  \u2014  claude  main  starting  queued=2\n"},
      {{{"queue_len", 0}, {"summary", "fix the build"}},
       "agent abcdef01  fix the build  claude  main  idle\n"},
      // The override wins; white space runs fold, a long text is cut at 24 characters.
      {{{"title_override", "  abcdefghij  klmnopqrstuvwxyz0123"}, {"summary", "s"}},
       "agent abcdef01  abcdefghij klmnopqrstuvw\u2026  claude  main  idle\n"},
      // The sender tag of an agent-to-agent message is not part of the label.
      {{{"summary", "[from x agent_id=1] hello\nthere"}},
       "agent abcdef01  hello there  claude  main  idle\n"},
  };
  // Traced for the override: trimmed and folded it reads "abcdefghij klmnopqrstuvwxyz0123". The
  // first 24 characters are the ten letters, one space and the thirteen letters k to w, and the
  // ellipsis is added after them.
  for (const auto& c : cases) EXPECT_EQ(agent_line(snap, agent(kAgentA, "w1", c.extra)), c.line) << c.extra;
  // An unknown worktree shows its id; the label pairs the short id with the worktree.
  EXPECT_EQ(label(snap, agent(kAgentA, "w9")), "abcdef01 (w9)");
  EXPECT_EQ(label(snap, agent(kAgentA, "w1")), "abcdef01 (main)");
  // Exactly 24 characters after the cut, with trailing spaces removed before the mark.
  EXPECT_EQ(agent_summary(Json{{"title_override", "123456789012345678901234 67890"}}),
            "123456789012345678901234\u2026");
  // The 24th character here is the space after 23 digits. It is trimmed after the cut, so 23
  // digits stand before the mark.
  EXPECT_EQ(agent_summary(Json{{"title_override", "12345678901234567890123 567890"}}),
            "12345678901234567890123\u2026");
}

// Two projects with a worktree each, both named "feat", and a hub task whose root folder holds a
// mounted worktree.
struct Workbench {
  // Declared before snap and so ready when the constructor body builds the paths in it. Real
  // folders are needed because some keys are resolved on disk, through a symbolic link or a "..".
  TempDir tmp;
  Json snap;

  Workbench() {
    // Parent folders are made along the way, so a and b exist as project folders without being
    // listed.
    for (const char* d : {"a/feat", "b/feat", "hub", "hub/repo", "a/feat/sub/deeper"})
      stdfs::create_directories(tmp / d);
    // Two entries are built to catch shortcuts. Worktree wr belongs to project pb although its
    // folder lies under hub, and agent B works in w-root, an id found in no project's worktrees
    // but only in the hub of task t-hub.
    snap = Json{
        {"projects",
         {{{"id", "pa"},
           {"name", "Alpha"},
           {"path", (tmp / "a").string()},
           {"worktrees", {{{"id", "wa"}, {"name", "feat"}, {"path", (tmp / "a/feat").string()}}}}},
          {{"id", "pb"},
           {"name", "beta"},
           {"path", (tmp / "b").string()},
           {"worktrees",
            {{{"id", "wb"}, {"name", "feat"}, {"path", (tmp / "b/feat").string()}},
             {{"id", "wr"}, {"name", "repo"}, {"path", (tmp / "hub/repo").string()}, {"task", "t-hub"}}}}}}},
        {"tasks",
         {{{"id", "t-hub"},
           {"title", "Hub work"},
           {"hub",
            {{"root_worktree_id", "w-root"},
             {"root_dir", (tmp / "hub").string()},
             {"mounts", Json::array()}}}}}},
        {"agents", {agent(kAgentA, "wa"), agent(kAgentB, "w-root")}},
    };
  }
};

TEST(Worktrees, HubRootsJoinTheListAndCanBeFound) {
  Workbench wb;
  const auto all = all_worktrees(wb.snap);
  ASSERT_EQ(all.size(), 4u);
  // Hub roots come after the three project worktrees, hence index 3. The entry is put together
  // from the task: its id is root_worktree_id, its name the task title and its path root_dir.
  EXPECT_EQ(all[3], (Json{{"id", "w-root"},
                          {"name", "Hub work"},
                          {"path", (wb.tmp / "hub").string()},
                          {"is_main", false},
                          {"lost", false},
                          {"task", "t-hub"}}));
  for (const std::string& key : {std::string("w-root"), (wb.tmp / "hub").string(), std::string("Hub work")}) {
    const auto w = find_worktree(wb.snap, key);
    ASSERT_TRUE(w) << key;
    EXPECT_EQ((*w)["id"], "w-root") << key;
  }
  EXPECT_FALSE(find_worktree(wb.snap, "hub work"));  // case matters
  // The lookup covers hub roots too, so the name shown for w-root is the task title.
  EXPECT_EQ(tree_of(wb.snap, "w-root"), "Hub work");
}

TEST(Worktrees, PickByIdPathCanonicalPathOrUniqueName) {
  Workbench wb;
  // The link has another path than the one in the snapshot, so only comparing canonical paths can
  // match it to wb.
  stdfs::create_directory_symlink(wb.tmp / "b/feat", wb.tmp / "link");
  const stdfs::path old = stdfs::current_path();
  // The key "a/feat" names a folder only relative to the temporary folder, so that has to be the
  // current folder while the picks are made.
  stdfs::current_path(wb.tmp.path());
  const std::pair<std::string, const char*> found[] = {
      {"wb", "wb"},
      {(wb.tmp / "a/feat").string(), "wa"},
      {"a/feat", "wa"},                    // relative to the current folder
      {(wb.tmp / "link").string(), "wb"},  // through a symbolic link
      {"repo", "wr"},
  };
  for (const auto& [key, id] : found) {
    auto w = pick_worktree(wb.snap, key);
    ASSERT_TRUE(w) << key << ": " << w.error().fmt();
    EXPECT_EQ((*w)["id"], id) << key;
  }
  // Both projects have a worktree called feat. A shared name is refused rather than settled by
  // order, and the error lists both paths so that the user can pass one of them.
  auto shared = pick_worktree(wb.snap, "feat");
  auto none = pick_worktree(wb.snap, "nope");
  stdfs::current_path(old);
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().fmt(), "2 worktrees are called feat; pass the path instead: " +
                                      (wb.tmp / "a/feat").string() + ", " + (wb.tmp / "b/feat").string());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().fmt(), "no such worktree: nope");
}

TEST(Worktrees, TheInnermostWorktreeHoldsAFolder) {
  Workbench wb;
  // Among the worktrees whose folder encloses the given one, the deepest wins: hub/repo lies in
  // both w-root and wr, and wr is picked. Folder a encloses a worktree but lies in none, so it has
  // no answer.
  const std::pair<std::string, const char*> cases[] = {
      {"a/feat/sub/deeper", "wa"}, {"a/feat", "wa"},
      {"hub/repo", "wr"},  // the mounted worktree inside the hub root, not the root
      {"hub", "w-root"},           {"a", nullptr},
  };
  for (const auto& [dir, id] : cases) {
    const auto w = worktree_containing(wb.snap, wb.tmp / dir);
    if (id == nullptr) {
      EXPECT_FALSE(w) << dir;
    } else {
      ASSERT_TRUE(w) << dir;
      EXPECT_EQ((*w)["id"], id) << dir;
    }
  }
  // "a/featx" starts with the text of "a/feat" but is not inside it.
  stdfs::create_directories(wb.tmp / "a/featx");
  EXPECT_FALSE(worktree_containing(wb.snap, wb.tmp / "a/featx"));
}

TEST(PickProject, ByIdPathFolderNameOrNameAndByTheCallersWorktree) {
  Workbench wb;
  ScopedEnv env;
  // With no calling agent, the named picks below cannot lean on the caller's worktree.
  env.unset("VESK_AGENT_ID");
  Json snap = wb.snap;
  // A project whose id is another project's name, in other letter case.
  snap["projects"].push_back(Json{{"id", "BETA"}, {"name", "gamma"}, {"path", "/nowhere/gamma"}});
  // The id is compared first and with its case, the names after it without case. So "BETA" is the
  // id of the added project, while "beta" is no id and falls through to the name of pb. "A"
  // matches the last part of the path of pa. The result is the project id in each case.
  const std::pair<std::string, const char*> found[] = {
      {"pa", "pa"},
      {" Alpha ", "pa"},  // trimmed, case ignored
      {"BETA", "BETA"},   // the id wins over the name
      {"beta", "pb"},
      {(wb.tmp / "b").string(), "pb"},
      {(wb.tmp / "b/../a").string(), "pa"},  // the same folder, canonically
      {"A", "pa"},                           // folder name
      {"GAMMA", "BETA"},
  };
  for (const auto& [arg, id] : found) {
    auto p = pick_project(snap, arg);
    ASSERT_TRUE(p) << arg << ": " << p.error().fmt();
    EXPECT_EQ(*p, id) << arg;
  }
  auto unknown = pick_project(snap, " nope ");
  ASSERT_FALSE(unknown);
  // The message repeats the argument as typed, blanks included, although the comparison trims it.
  EXPECT_EQ(unknown.error().fmt(), "no such project:  nope  (see `vesk projects`)");

  auto outside = pick_project(snap, std::nullopt);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().fmt(), "no worktree: run this inside a Vesk agent");
  // The caller may be given by short id. It leads from agent A to worktree wa and from there to
  // project pa.
  env.set("VESK_AGENT_ID", std::string(kAgentA).substr(0, 8));
  EXPECT_EQ(pick_project(snap, std::nullopt), "pa");
  env.set("VESK_AGENT_ID", kAgentB);  // works in a hub root, which belongs to no project
  // The agent and its worktree are known here, so the error differs from the one for a caller
  // outside Vesk.
  auto hub = pick_project(snap, std::nullopt);
  ASSERT_FALSE(hub);
  EXPECT_EQ(hub.error().fmt(), "no project for this worktree");
  EXPECT_EQ(project_name(snap, "pb"), "beta");
  // An id without a project is shown as it is, so a line never has a gap where the name belongs.
  EXPECT_EQ(project_name(snap, "px"), "px");
}

// --- task references and task lines

Json task(std::string id, Json extra = Json::object()) {
  Json t{{"id", std::move(id)}};
  t.update(extra);
  return t;
}

// The source is fixed to github and the url is empty unless given, which leaves the link off the
// end of a task line.
Json source(const char* kind, const char* id, const char* url = "") {
  return Json{{"source", "github"}, {"kind", kind}, {"id", id}, {"url", url}};
}

TEST(FindTask, ExactIdThenSourceNumberThenShortId) {
  // The ids are chosen to collide: the first and last task share the short id abcd1234, and the id
  // of the second, 42, is also the pull request number of the third.
  const Json snap{
      {"tasks",
       {task("abcd1234-0000-4000-8000-000000000001"), task("42", {{"sources", {source("issue", "7")}}}),
        task("ffff0000-0000-4000-8000-000000000002", {{"sources", {source("pr", "42")}}}),
        task("abcd1234-9999-4000-8000-000000000003")}}};
  // The steps run from strict to loose. A full id matches without regard to case, so the third key
  // finds the last task although its short id would give the first. A leading # rules out the id,
  // which is why "#42" finds the pull request and "42" the task of that id. Several # signs are
  // stripped like one.
  const std::pair<std::string, const char*> found[] = {
      {"abcd1234", "abcd1234-0000-4000-8000-000000000001"},  // the first of two short-id matches
      {"ABCD1234-anything", "abcd1234-0000-4000-8000-000000000001"},
      {"ABCD1234-9999-4000-8000-000000000003", "abcd1234-9999-4000-8000-000000000003"},
      {"42", "42"},  // an exact id wins over the source number
      {"#42", "ffff0000-0000-4000-8000-000000000002"},
      {"##7", "42"},
      {"7", "42"},
  };
  for (const auto& [ref, id] : found) {
    auto t = find_task(snap, ref);
    ASSERT_TRUE(t) << ref << ": " << t.error().fmt();
    EXPECT_EQ((*t)["id"], id) << ref;
  }
  // Four digits are not a short id of these tasks, and no prefix search takes over. The error
  // keeps the blanks around the reference.
  auto abcd = find_task(snap, " abcd ");
  ASSERT_FALSE(abcd);
  EXPECT_EQ(abcd.error().fmt(), "no such task:  abcd ");

  // Now tasks 42 and t5 both follow issue 7. Unlike a shared short id, where the first task wins,
  // a shared source number is refused.
  Json twice = snap;
  twice["tasks"].push_back(task("t5", {{"sources", {source("issue", "7")}}}));
  auto several = find_task(twice, "#7");
  ASSERT_FALSE(several);
  EXPECT_EQ(several.error().fmt(), "#7 matches several tasks; use the id from `vesk task list`");
  EXPECT_EQ(find_task(Json::object(), "x").error().fmt(), "no such task: x");
}

TEST(FindTask, TheCurrentTaskIsThatOfTheCallersWorktree) {
  ScopedEnv env;
  env.unset("VESK_AGENT_ID");
  const Json snap{
      {"projects",
       {{{"id", "p"},
         {"worktrees", {{{"id", "w1"}, {"name", "one"}, {"task", "t1"}}, {{"id", "w2"}, {"name", "two"}}}}}}},
      {"agents", {agent(kAgentA, "w1"), agent(kAgentB, "w2")}},
      {"tasks", {task("t1")}}};
  // Without a reference or a calling agent there is nothing to resolve, and the usage text passed
  // in becomes the error.
  auto outside = resolve_task_or_current(snap, std::nullopt, "usage: vesk task show [<task>]");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().fmt(), "usage: vesk task show [<task>]");
  env.set("VESK_AGENT_ID", kAgentA);
  EXPECT_EQ((*resolve_task_or_current(snap, std::nullopt, "u"))["id"], "t1");
  env.set("VESK_AGENT_ID", kAgentB);
  // Agent B's worktree w2 has no task field. The error names the worktree by its name, two, so the
  // user sees which one was looked at.
  EXPECT_EQ(resolve_task_or_current(snap, std::nullopt, "u").error().fmt(),
            "no Task on this Worktree (two) \u00b7 vesk task list");
  // A given reference is used even though the caller's own worktree has no task.
  EXPECT_EQ((*resolve_task_or_current(snap, "t1", "u"))["id"], "t1");
}

TEST(TaskLine, TitleStageActivityProjectsSizeAndLink) {
  // Worktree w1 has two agents in different states, to show which one decides the activity. Agent
  // a4 sits in w-root, which only the hub of t-hub refers to.
  const Json snap{
      {"projects",
       {{{"id", "p1"},
         {"name", "web"},
         {"worktrees", {{{"id", "w1"}, {"task", "t-busy"}}, {{"id", "w2"}, {"task", "t-done"}}}}},
        {{"id", "p2"}, {"name", "api"}, {"worktrees", Json::array()}}}},
      {"agents",
       {agent("a1", "w1", {{"status", "running"}}), agent("a2", "w1", {{"status", "needs"}}),
        agent("a3", "w2", {{"status", "error"}}), agent("a4", "w-root", {{"status", "idle"}})}},
  };
  // The activity comes from the most pressing source. For t-busy one agent is running and one
  // needs input, and "needs you" wins. A null done_ts does not close t-cut; its stage does. In
  // t-plan no agent is involved, and the running plan alone gives "running".
  struct Case {
    Json task;
    std::string line;
  };
  // The line shows the short id: the hex digits of these ids.
  const Case cases[] = {
      {task("t-busy", {{"title", "Busy"}, {"stage", "in_progress"}, {"project_id", "p1"}}),
       "task b  Busy  stage in_progress  needs you  web  1 tree\n"},
      // Closed is closed, whatever its agents do.
      {task("t-done", {{"done_ts", 5}, {"project_id", "p1"}}),
       "task de  (untitled)  stage new  done  web  1 tree\n"},
      {task("t-cut", {{"stage", "canceled"}, {"done_ts", nullptr}}),
       "task c  (untitled)  stage canceled  canceled  multi-repo  0 trees\n"},
      {task("t-pr", {{"sources", {source("pr", "12", "https://x/pr/12")}}, {"project_id", "p9"}}),
       "task t-pr  pr #12  stage new  todo  p9  0 trees  https://x/pr/12\n"},
      {task("t-hub", {{"hub", {{"root_worktree_id", "w-root"}, {"mounts", {{{"project_id", "p2"}}}}}},
                      {"mount_history", {{{"project_id", "p1"}}, {{"project_id", "p2"}}}}}),
       "task b  (untitled)  stage new  in progress  api + web  1 mount\n"},
      {task("t-plan", {{"hub", Json::object()}, {"plan_runs", {{{"pip", "running"}}}}}),
       "task a  (untitled)  stage new  running  multi-repo  0 mounts\n"},
  };
  // A plain task counts the worktrees that carry its id, a hub its current mounts: t-hub has one
  // mount, yet names both projects, since the mount history adds web and repeats api without
  // showing it twice. A task with no project reads multi-repo, and the unknown p9 is shown as its
  // id.
  for (const auto& c : cases) EXPECT_EQ(task_line(snap, c.task), c.line) << c.task;
  // The source number is preferred because it can be typed back as a reference; without a source
  // the short id serves.
  EXPECT_EQ(task_ref(task("abcdef0123", {{"sources", {source("issue", "9")}}})), "#9");
  EXPECT_EQ(task_ref(task("ABCDEF0123")), "abcdef01");
}

TEST(ParseSource, GithubIssuesAndPullRequests) {
  // The plural "issues" and the word "pull" are stored as issue and pr, and either # or / may
  // stand before the number. The url stays empty because the text holds none.
  const std::pair<const char*, Json> good[] = {
      {" github:issue#3 ", {{"id", "3"}, {"kind", "issue"}, {"source", "github"}, {"url", ""}}},
      {"github:issues#3", {{"id", "3"}, {"kind", "issue"}, {"source", "github"}, {"url", ""}}},
      {"github:pull/15", {{"id", "15"}, {"kind", "pr"}, {"source", "github"}, {"url", ""}}},
      {"github:pr#15", {{"id", "15"}, {"kind", "pr"}, {"source", "github"}, {"url", ""}}},
  };
  for (const auto& [text, want] : good) EXPECT_EQ(parse_source(text), want) << text;
  // In turn: no number, a letter after the digits, another host, a capital in the kind, and a
  // second separator inside the number. Each is refused whole instead of being read up to the bad
  // character.
  for (const char* bad :
       {"github:issue#", "github:issue#12a", "gitlab:issue#1", "github:Issue#1", "github:pr/1#2"}) {
    auto r = parse_source(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().fmt(), std::string("--source wants github:issue#N or github:pr#N, not \"") + bad +
                                   "\" (see `vesk task new`)");
  }
  // A quote inside the value is escaped, so it cannot be taken for the end of the quoted text in
  // the message.
  EXPECT_EQ(parse_source("x\"y").error().fmt(),
            "--source wants github:issue#N or github:pr#N, not \"x\\\"y\" (see `vesk task new`)");
}

}  // namespace
}  // namespace talvo::cli
