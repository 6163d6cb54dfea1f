// The task commands of vesk over a scripted request function: the requests each command sends
// (and the local checks that send none), how the words of task new, log and mount are read, and
// the task sheet of task show with the sections its extra requests fill or leave out.
#include "cli/task_ops.h"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/flow_json.h"
#include "support/base/temp_dir.h"

namespace talvo::cli {
namespace task_ops_test {
namespace {

using testing::ScopedEnv;

// Project api (main worktree w-api, the task worktree w-fix of task 1a2b3c4d "Fix login" with
// agent a1 on it, its lead) and web; task 9f8e7d6c is a hub following issue 12, agent a2 on its root.
const Json kSnap = Json::parse(R"({
  "projects": [
    {"id": "p-api", "name": "api", "path": "/src/api", "worktrees": [
      {"id": "w-api", "name": "api", "path": "/src/api", "is_main": true},
      {"id": "w-fix", "name": "fix", "path": "/wt/fix", "branch": "task/fix-login", "task": "1a2b3c4d-0000"}]},
    {"id": "p-web", "name": "web", "path": "/src/web", "worktrees": [
      {"id": "w-web", "name": "web", "path": "/src/web", "is_main": true}]}],
  "tasks": [
    {"id": "1a2b3c4d-0000", "title": "Fix login", "project_id": "p-api", "stage": "in_progress",
     "branch": "task/fix-login", "lead_agent_id": "a1000000", "brief": "", "notes": "  the notes \n"},
    {"id": "9f8e7d6c-0000", "project_id": "p-api", "stage": "on_hold",
     "sources": [{"kind": "issue", "id": "12", "url": "https://github.com/o/api/issues/12"}],
     "hub": {"root_dir": "/hubs/sync", "root_worktree_id": "w-root",
             "mounts": [{"alias": "api", "project_id": "p-api"}, {"alias": "web", "project_id": "p-web"}]},
     "plan_runs": [{"flow_id": "plan", "run_id": "r1", "status": "running", "paused": true, "pip": "needs"}]}],
  "agents": [
    {"id": "a1000000", "worktree_id": "w-fix", "backend": "claude", "summary": "Fixer", "status": "idle"},
    {"id": "a2000000", "worktree_id": "w-root", "backend": "codex", "status": "running"}]
})");

// Answers "snapshot" with kSnap and the other methods from `answers` (an empty object when not
// listed); records every request but the snapshot.
struct Script {
  // Keyed by method name. The value is a Result, so a test can make a single request fail and see
  // what the command does without it.
  std::map<std::string, Result<Json>> answers;
  // Kept in the order of sending, which tests use to check the sequence as well as the parameters.
  std::vector<std::pair<std::string, Json>> sent;

  Call fn() {
    // The function holds a pointer to this Script, so the Script must outlive each Call made from
    // it and must not be moved meanwhile.
    return [this](std::string_view method, Json params) -> Result<Json> {
      if (method == "snapshot") return kSnap;
      // Recorded before the answer is looked up, so a request that gets an error is counted too.
      sent.emplace_back(std::string(method), std::move(params));
      const auto it = answers.find(std::string(method));
      // An unlisted method succeeds with an empty object. Receipts are then printed with their
      // gaps: a mount answer without alias, project, branch or path gives "mounted", two blank
      // columns, a dash and [ref].
      return it == answers.end() ? Result<Json>(Json::object()) : it->second;
    };
  }
};

// Folds success and failure into one string, so a table can hold either kind of outcome in one
// field.
std::string text_of(const Out& out) { return out ? *out : "error: " + out.error().fmt(); }

TEST(TaskCommands, EachSendsItsRequestOrRefusesBeforeAny) {
  using Op = Out (*)(const Call&, const Args&);
  // Each row is one command line with the agent it runs under. Parameters are compared as dumped
  // text, in which the keys are in alphabetical order, so a new parameter has to be added to the
  // expected string at its sorted place.
  const struct {
    const char* name;
    Op op;
    // How the words are read depends on the command. With --projects, task new takes the hub path,
    // where --notes is no option and ends up in the title "Sync --notes x". In task log a lone
    // word is the text even if it looks like a task id; with more words, the first may name the
    // task. For task edit, --brief wins over --notes.
    Args words;
    // No value means a shell outside Vesk, which differs from a blank one. Commands that log or
    // edit send the trimmed id as from_agent, or null without one. A mount sends agent_id only if
    // something is left after trimming, while its caller_agent_id is passed on as it was set.
    std::optional<std::string> agent;  // VESK_AGENT_ID
    // An empty string means the output is not compared, as for the create commands that get an
    // empty answer here.
    std::string printed;
    std::string sent;  // "<method> <params>", or "" for no request
  } cases[] = {
      {"new",
       task_new_via,
       {"Fix", "the", "flaky", "test", "--project", "web"},
       std::nullopt,
       "",
       R"(task_create {"brief":null,"project_id":"p-web","title":"Fix the flaky test"})"},
      {"new-own-project",
       task_new_via,
       {"--notes", "n", "Do", "it"},
       "a1000000",
       "",
       R"(task_create {"brief":"n","project_id":"p-api","title":"Do it"})"},
      {"new-source",
       task_new_via,
       {"--source", "github:issue#12", "--project", "api"},
       std::nullopt,
       "",
       R"(task_create {"brief":null,"project_id":"p-api","source":{"id":"12","kind":"issue","source":"github","url":""}})"},
      {"new-hub",
       task_new_via,
       {"--projects", "api,,web", "Sync", "--notes", "x"},
       std::nullopt,
       "",
       R"(task_create_hub {"project_ids":["api","web"],"title":"Sync --notes x"})"},
      {"new-title-and-source",
       task_new_via,
       {"t", "--source", "github:pr#3"},
       std::nullopt,
       "error: a sourced Task shows its issue / PR's title; drop the title",
       ""},
      {"new-shell",
       task_new_via,
       {"Fix"},
       std::nullopt,
       "error: no worktree: run this inside a Vesk agent",
       ""},
      {"edit-notes",
       task_edit_via,
       {"1a2b3c4d", "--notes", "n", "--stage", "paused"},
       "a1000000",
       "updated · 1a2b3c4d",
       R"(task_update {"from_agent":"a1000000","notes":"n","stage":"paused","task_id":"1a2b3c4d-0000","title":null})"},
      {"edit-brief-wins",
       task_edit_via,
       {"--brief", "b", "--notes", "n"},
       " a1000000 ",
       "updated · 1a2b3c4d",
       R"(task_update {"brief":"b","from_agent":"a1000000","stage":null,"task_id":"1a2b3c4d-0000","title":null})"},
      {"edit-nothing",
       task_edit_via,
       {"1a2b3c4d"},
       std::nullopt,
       "error: nothing to change: give --title, --brief (or --notes) and/or --stage",
       ""},
      {"edit-stage",
       task_edit_via,
       {"--stage", "paused2"},
       std::nullopt,
       "error: no such stage: paused2 (see `vesk task --help`)",
       ""},
      {"log-one-word",
       task_log_via,
       {"1a2b3c4d"},
       "a1000000",
       "logged (progress) · 1a2b3c4d",
       R"(task_log {"from_agent":"a1000000","kind":"progress","task_id":"1a2b3c4d-0000","text":"1a2b3c4d"})"},
      {"log-named",
       task_log_via,
       {"#12", "done", "with", "review", "--kind", " DECISION "},
       std::nullopt,
       "logged (decision) · 9f8e7d6c",
       R"(task_log {"from_agent":null,"kind":"decision","task_id":"9f8e7d6c-0000","text":"done with review"})"},
      {"log-current",
       task_log_via,
       {"fix", "tests", "--kind", ""},
       "a1000000",
       "logged (progress) · 1a2b3c4d",
       R"(task_log {"from_agent":"a1000000","kind":"progress","task_id":"1a2b3c4d-0000","text":"fix tests"})"},
      {"log-nowhere", task_log_via, {"fix", "tests"}, std::nullopt, "error: no such task: fix", ""},
      {"log-kind",
       task_log_via,
       {"x", "--kind", "Note"},
       "a1000000",
       "error: no such log kind: note (pick progress, decision, blocker, or milestone)",
       ""},
      {"done-sourced",
       task_done_via,
       {"#12"},
       std::nullopt,
       "error: this task follows its issue / PR; close or merge that instead",
       ""},
      {"done-option-word", task_done_via, {"--force"}, std::nullopt, "error: no such task: --force", ""},
      {"cancel",
       task_cancel_via,
       {"--force", "#12", "--reason", "dup", "--force"},
       std::nullopt,
       "canceled · 9f8e7d6c",
       R"(task_cancel {"force":true,"from_agent":null,"keep_worktree":false,"reason":"dup","task_id":"9f8e7d6c-0000"})"},
      {"cancel-own",
       task_cancel_via,
       {"--keep-worktree"},
       "a1000000",
       "canceled · 1a2b3c4d",
       R"(task_cancel {"force":false,"from_agent":"a1000000","keep_worktree":true,"task_id":"1a2b3c4d-0000"})"},
      {"delete",
       task_delete_via,
       {"--force", "1a2b3c4d"},
       std::nullopt,
       "deleted · 1a2b3c4d",
       R"(task_delete {"force":true,"task_id":"1a2b3c4d-0000"})"},
      {"promote-shell",
       task_promote_via,
       {"--title", "x"},
       std::nullopt,
       "error: not running inside a Vesk agent",
       ""},
      {"start-sourced",
       task_start_via,
       {"#12"},
       std::nullopt,
       "",
       R"(create_worktree {"branch":"issue-12","caller_agent_id":"","label":"issue #12","project_id":"p-api","task_id":"9f8e7d6c-0000","work_item":null})"},
      {"mount-task",
       task_mount_via,
       {"web", "--task", "1a2b3c4d", "--branch", "b"},
       std::nullopt,
       "mounted      -  [ref]  ",
       R"(task_mount {"branch":"b","caller_agent_id":"","project":"web","task_id":"1a2b3c4d-0000"})"},
      {"mount-agent",
       task_mount_via,
       {"web", "--name", "N"},
       " a9 ",
       "mounted      -  [ref]  ",
       R"(task_mount {"agent_id":"a9","caller_agent_id":" a9 ","project":"web","title":"N"})"},
      {"mount-blank-agent",
       task_mount_via,
       {"web"},
       "  ",
       "mounted      -  [ref]  ",
       R"(task_mount {"caller_agent_id":"  ","project":"web"})"},
      {"mount-usage",
       task_mount_via,
       {"--branch", "b"},
       std::nullopt,
       "error: usage: vesk task mount <project> [--branch <b>] [--alias <a>] [--task <t>]",
       ""},
      {"unmount",
       task_unmount_via,
       {"web", "--force", "--space", "#12", "--force"},
       " a1000000 ",
       "unmounted  web  ((untitled) · )",
       R"(task_unmount {"alias":"web","caller_agent_id":"a1000000","force":true,"task_id":"9f8e7d6c-0000"})"},
      {"unmount-usage",
       task_unmount_via,
       {"--force"},
       std::nullopt,
       "error: usage: vesk task unmount <alias> [--force] [--task <t>]",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    // Cleared because a mount outside an agent would send it as the worktree, and the developer's
    // own shell may have it set.
    env.unset("VESK_WORKTREE");
    // Set or unset on each pass, so no agent carries over from the row before or from the shell
    // that runs the tests.
    if (c.agent) {
      env.set("VESK_AGENT_ID", *c.agent);
    } else {
      env.unset("VESK_AGENT_ID");
    }
    Script script;
    const std::string printed = text_of(c.op(script.fn(), c.words));
    if (!c.printed.empty()) {
      EXPECT_EQ(printed, c.printed);
    }
    if (c.sent.empty()) {
      // The text after << is evaluated only when the check fails, so front() is not called on an
      // empty list.
      EXPECT_TRUE(script.sent.empty()) << script.sent.front().first;
    } else {
      // An assertion and not an expectation, because the next line reads the first element. The
      // printed text usually tells why nothing was sent.
      ASSERT_EQ(script.sent.size(), 1u) << printed;
      EXPECT_EQ(script.sent[0].first + " " + script.sent[0].second.dump(), c.sent);
    }
  }
}

TEST(TaskCommands, MountOutsideAnyAgentNamesTheCurrentFolder) {
  ScopedEnv env;
  env.unset("VESK_AGENT_ID").unset("VESK_WORKTREE");
  Script script;
  // The answer has no branch, which is printed as a dash. The created_by_task flag turns [ref]
  // into [worktree], and upgraded adds the remark about the hub at the end.
  script.answers["task_mount"] = Json{
      {"mount", {{"alias", "web"}, {"project_name", "web"}, {"created_by_task", true}, {"path", "/wt/web"}}},
      {"upgraded", true}};
  EXPECT_EQ(text_of(task_mount_via(script.fn(), {"web"})),
            "mounted  web  web  -  [worktree]  /wt/web  (upgraded to multi-repo hub)");
  // With neither an agent nor VESK_WORKTREE to go by, the current folder is sent as worktree_id
  // and so tells the runtime where the command was run.
  EXPECT_EQ(script.sent.at(0).second["worktree_id"], std::filesystem::current_path().string());
  env.set("VESK_WORKTREE", " /wt/x ");
  ASSERT_TRUE(task_mount_via(script.fn(), {"web"}));
  // The variable is trimmed and takes precedence over the current folder. Index 1 is right because
  // the same Script also recorded the first mount.
  EXPECT_EQ(script.sent.at(1).second["worktree_id"], "/wt/x");
}

TEST(TaskCommands, HubArgumentsGatherProjectsAndName) {
  // The expected fields are the projects, the name and the brief. An empty part between commas is
  // dropped, and repeated --project options add up. A name given by option discards the loose
  // words, even when it is empty as in "--name=". An option at the end with no value after it is
  // kept as a word, giving "t --projects".
  const struct {
    Args words;
    SpaceNewArgs want;
  } cases[] = {
      {{"--projects", "api,,web", "Sync", "schemas"}, {{"api", "web"}, "Sync schemas", std::nullopt}},
      {{"--project", "api", "--project=web", "--brief="}, {{"api", "web"}, std::nullopt, ""}},
      {{"--name", "N", "words", "dropped", "--goal", "g"}, {{}, "N", "g"}},
      {{"--name=", "x"}, {{}, "", std::nullopt}},
      {{"t", "--projects"}, {{}, "t --projects", std::nullopt}},
  };
  // An absent value and an empty one are kept apart: "--brief=" gives an empty brief, while a
  // missing option gives none.
  for (const auto& c : cases) EXPECT_EQ(parse_space_new_args(c.words), c.want);
  // A blank caller id is left out of the request instead of being sent as an empty string.
  EXPECT_EQ(build_task_unmount_req("t", "a", false, "  "),
            (Json{{"task_id", "t"}, {"alias", "a"}, {"force", false}}));
}

TEST(TaskCommands, ListFiltersByProjectAndStage) {
  ScopedEnv env;
  env.unset("VESK_AGENT_ID");
  Script script;
  const auto list = [&](Args words) { return text_of(task_list_via(script.fn(), words)); };
  // Without --project or --all the list is that of the caller's project, which cannot be known
  // outside an agent.
  EXPECT_EQ(list({}), "error: no worktree: run this inside a Vesk agent");
  // Both values are wrong here; the project is checked first, so its error is the one shown.
  EXPECT_EQ(list({"--project", "nope", "--stage", "x"}),
            "error: no such project: nope (see `vesk projects`)");
  EXPECT_EQ(list({"--all", "--stage", "x"}), "error: no such stage: x (see `vesk task --help`)");
  // The filter word paused selects the stage stored as on_hold. The line says "needs you" although
  // agent a2 is running, since the plan run of this task has the pip needs.
  EXPECT_EQ(list({"--all", "--stage", "paused"}),
            "task 9f8e7d6c  issue #12  stage on_hold  needs you  api + web  2 mounts  "
            "https://github.com/o/api/issues/12");
  EXPECT_EQ(list({"--project", "web", "--stage", "done"}), "no tasks");
  // The task has p-api as its project_id but mounts web as well, and a hub is listed under the
  // projects it mounts.
  EXPECT_EQ(list({"--project", "web"}).substr(0, 14), "task 9f8e7d6c ");
  // Filtering is done on the snapshot alone; no list request goes to the runtime.
  EXPECT_TRUE(script.sent.empty());
}

TEST(TaskCommands, ShowPrintsTheSheetAndLeavesOutWhatFailed) {
  ScopedEnv env;
  env.unset("VESK_AGENT_ID");
  Script script;
  // The two mounts cover opposite cases. The first is a plain reference with changes and two
  // commits ahead; the second was created by the task, is behind, merged and lost. Each leaves out
  // fields the other has, so the defaults show as well.
  script.answers["task_hub_info"] = Json{{"mounts",
                                          {{{"alias", "api"},
                                            {"project", "api"},
                                            {"branch", "main"},
                                            {"dirty", true},
                                            {"ahead", 2},
                                            {"path", "/src/api"}},
                                           {{"alias", "web"},
                                            {"project", "web"},
                                            {"created_by_task", true},
                                            {"behind", 1},
                                            {"merged", true},
                                            {"lost", true},
                                            {"path", "/wt/web"}}}}};
  // This failure must cost only the details of the issue. The source line is still printed, as it
  // is taken from the snapshot.
  script.answers["work_item"] = error_text("unknown method work_item");
  script.answers["task_activity"] =
      Json{{"items", {{{"kind", "log"}, {"text", "newest"}}, {{"kind", "commit"}, {"text", "older"}}}}};
  // The task has no title, so its source gives the heading and the worktree name on the agent
  // line. Missing counts print as 0: the first mount has ahead 2 and no behind, hence +2/-0, and
  // the second the reverse, +0/-1. The absent dirty flag reads as clean.
  EXPECT_EQ(text_of(task_show_inner(script.fn(), "#12")),
            "issue #12\n"
            "id:       9f8e7d6c-0000\n"
            "project:  api + web\n"
            "stage:    on_hold\n"
            "status:   needs you\n"
            "hub root: /hubs/sync\n"
            "  agent a2000000  \u2014  codex  issue #12  running\n"
            "mounts:\n"
            "  api  api  main  [ref]  dirty  +2/-0  /src/api\n"
            "  web  web  -  [worktree]  clean  +0/-1  merged  (missing)  /wt/web\n"
            "flow:     plan  run=r1  running  [paused]  needs\n"
            "source:   issue #12  https://github.com/o/api/issues/12\n"
            "\n"
            "activity:\n"
            "  log  newest\n"
            "  commit  older");
  // The order is task_hub_info, work_item, task_activity. The failed second request does not stop
  // the third.
  ASSERT_EQ(script.sent.size(), 3u);
  EXPECT_EQ(script.sent[1].second, (Json{{"id", "12"}, {"kind", "issue"}, {"project_id", "p-api"}}));
  EXPECT_EQ(script.sent[2].second, (Json{{"limit", 20}, {"task_id", "9f8e7d6c-0000"}}));

  Script plain;
  // With the request refused, the whole activity section disappears, heading included, and the
  // sheet ends with the brief.
  plain.answers["task_activity"] = error_text("unknown method task_activity");
  // The brief in the snapshot is empty, so the notes take its place, trimmed of blanks and the
  // line end. Agent a1000000 is the lead_agent_id of the task, which gives both the lead line and
  // the [lead] mark. The sandbox line is the worktree that carries the task id.
  EXPECT_EQ(text_of(task_show_inner(plain.fn(), "1a2b3c4d")),
            "Fix login\n"
            "id:       1a2b3c4d-0000\n"
            "project:  api\n"
            "stage:    in_progress\n"
            "status:   in progress\n"
            "branch:   task/fix-login\n"
            "lead:     Fixer (a1000000)\n"
            "sandbox:  fix  /wt/fix  (task/fix-login)\n"
            "  agent a1000000  Fixer  claude  fix  idle  [lead]\n"
            "\n"
            "brief:\n"
            "the notes");
  // No reference and no calling agent leave nothing to show, so the usage is printed.
  EXPECT_EQ(text_of(task_show_inner(plain.fn(), std::nullopt)), "error: usage: vesk task show <task>");
}

TEST(TaskCommands, PlansGoToTheNamedTheDefinedOrTheCurrentTask) {
  // The target is sought in this order: the reference given by the caller, then task_id in the
  // definition, then the older key space_id, then the task of the caller's worktree. Only if all
  // of them fail is the plan refused, without a request.
  const struct {
    const char* name;
    // Sent on unchanged. Its task_id is trimmed only in the separate parameter: " 77 " goes out as
    // 77 beside the untouched definition. A task_id that is present but null skips space_id and
    // means the current task.
    Json def;
    // A reference is resolved through the snapshot, so "#12" is sent as the full id; an id from
    // the definition is sent without needing a match there.
    std::optional<std::string> reference;
    // The agent to notify. A blank value falls back to the calling agent, and without either the
    // key is left out.
    std::optional<std::string> notify;
    std::optional<std::string> agent;
    std::string printed;
    std::string sent;
  } cases[] = {
      {"defined",
       {{"task_id", " 77 "}},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "started  flow=f  rev=0  run=  task=77",
       R"({"def":{"task_id":" 77 "},"revise":false,"task_id":"77"})"},
      {"older-key",
       {{"space_id", "s1"}},
       std::nullopt,
       " ",
       "a1000000",
       "started  flow=f  rev=0  run=  task=",
       R"({"caller_agent_id":"a1000000","def":{"space_id":"s1"},"notify_agent":"a1000000","revise":false,"task_id":"s1"})"},
      {"null-id-is-current",
       {{"task_id", nullptr}, {"space_id", "s1"}},
       std::nullopt,
       "n2",
       "a1000000",
       "",
       R"({"caller_agent_id":"a1000000","def":{"space_id":"s1","task_id":null},"notify_agent":"n2","revise":false,"task_id":"1a2b3c4d-0000"})"},
      {"named-wins",
       {{"task_id", "other"}},
       "#12",
       std::nullopt,
       std::nullopt,
       "",
       R"({"def":{"task_id":"other"},"revise":false,"task_id":"9f8e7d6c-0000"})"},
      {"nowhere",
       {{"task_id", "  "}},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       "error: pass --task <id> or set task_id in the Agentflow definition",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    if (c.agent) {
      env.set("VESK_AGENT_ID", *c.agent);
    } else {
      env.unset("VESK_AGENT_ID");
    }
    Script script;
    // The answer has no rev or run_id, so the receipt shows rev=0 and an empty run. Its task_id is
    // filled only when the definition names one, which gives task=77 in the first row and a bare
    // task= in the second.
    script.answers["task_plan"] =
        Json{{"flow_id", "f"}, {"task_id", s(c.def, "task_id").empty() ? "" : "77"}};
    const std::string printed = text_of(task_plan_inner(script.fn(), c.def, c.reference, c.notify, false));
    if (!c.printed.empty()) {
      EXPECT_EQ(printed, c.printed);
    }
    if (c.sent.empty()) {
      EXPECT_TRUE(script.sent.empty());
    } else {
      ASSERT_EQ(script.sent.size(), 1u) << printed;
      EXPECT_EQ(script.sent[0].second.dump(), c.sent);
    }
  }
  Script revised;
  // The receipt shortens the returned id: ABCDEF12-x becomes abcdef12.
  revised.answers["task_plan"] =
      Json{{"revised", true}, {"flow_id", "f"}, {"rev", 3}, {"run_id", "r"}, {"task_id", "ABCDEF12-x"}};
  EXPECT_EQ(text_of(task_plan_inner(revised.fn(), Json{{"task_id", "t"}}, std::nullopt, std::nullopt, true)),
            "revised  flow=f  rev=3  run=r  task=abcdef12");
  EXPECT_EQ(revised.sent[0].second["revise"], true);
}

TEST(SpaceCommand, OlderWordsReachTheTaskCommands) {
  ScopedEnv env;
  env.unset("VESK_AGENT_ID");
  // The older words map to the same requests as the task commands, with a few differences. "new"
  // creates a hub even for one project or none. For "close", --task wins over the word #12, and
  // the receipt says archived. "rename" takes just the first word as the title, so "name" is
  // dropped. A first word that is no subcommand is read as a task to show.
  const struct {
    Args words;
    std::string printed;  // "" when not checked
    std::string sent;     // "<method> <params>", or "" for none
  } cases[] = {
      {{"new"}, "task  abcdef12  Hub  /hubs/h  [api:feat/x, web]", R"(task_create_hub {"project_ids":[]})"},
      {{"new", "--project", "api", "Solo"}, "", R"(task_create_hub {"project_ids":["api"],"title":"Solo"})"},
      {{"expand", "web", "--task", "1a2b3c4d"},
       "",
       R"(task_mount {"caller_agent_id":"","project":"web","task_id":"1a2b3c4d-0000"})"},
      {{"mount"}, "error: usage: vesk task mount <project> [--branch <b>] [--alias <a>] [--task <t>]", ""},
      {{"close", "#12", "--task", "1a2b3c4d", "--force"},
       "archived  1a2b3c4d",
       R"(task_complete {"force":true,"keep_worktree":false,"task_id":"1a2b3c4d-0000"})"},
      {{"close"}, "error: usage: vesk task done <task>", ""},
      {{"rename", "New", "name", "--space", "#12"},
       "updated · 9f8e7d6c",
       R"(task_update {"from_agent":null,"stage":null,"task_id":"9f8e7d6c-0000","title":"New"})"},
      {{"rename", "--task", "#12"}, "error: usage: vesk task edit [<task>] --title <name>", ""},
      {{"nope", "x"}, "error: no such task: nope", ""},
      {{}, "error: usage: vesk task show <task>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    Script script;
    // Only the rows that create a hub use this answer. A mount with a branch prints as
    // alias:branch, one with an empty branch as the alias alone.
    script.answers["task_create_hub"] = Json{
        {"task",
         {{"id", "ABCDEF12-9"},
          {"title", "Hub"},
          {"hub",
           {{"root_dir", "/hubs/h"},
            {"mounts", {{{"alias", "api"}, {"branch", "feat/x"}}, {{"alias", "web"}, {"branch", ""}}}}}}}}};
    const std::string printed = text_of(space_via(script.fn(), c.words));
    if (!c.printed.empty()) {
      EXPECT_EQ(printed, c.printed);
    }
    if (c.sent.empty()) {
      EXPECT_TRUE(script.sent.empty());
    } else {
      ASSERT_EQ(script.sent.size(), 1u) << printed;
      EXPECT_EQ(script.sent[0].first + " " + script.sent[0].second.dump(), c.sent);
    }
  }
  // A task without a hub still gets a receipt: no root folder, no mount list. The id zz has no hex
  // digit and is shown whole.
  EXPECT_EQ(format_hub_receipt(Json{{"id", "zz"}}), "task  zz  (untitled)  ");
  Script info;
  // The word after the reference is ignored. Ten characters cover the nine of the title and its
  // line end.
  EXPECT_EQ(text_of(space_via(info.fn(), {"info", "1a2b3c4d", "extra"})).substr(0, 10), "Fix login\n");
}

// What the definition reader makes of a terminal, a pipe nothing is written to, a blank file,
// bytes that are not UTF-8, text that is not JSON and a file that is not there.
TEST(FlowJson, ReadsAFileOrAPipeAndRefusesWhatHoldsNoDefinition) {
  testing::TempDir dir;
  const auto read_fd = [](int fd) {
    // The wait is cut to 100 milliseconds so that the silent pipe and the terminal do not hold up
    // the test run.
    auto r = read_flow_json_from(fd, "Agentflow", std::nullopt, std::chrono::milliseconds(100));
    return r ? r->dump() : "error: " + r.error().fmt();
  };
  const auto piped = [&](const std::string& bytes, bool close_writer = true) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // All bytes are written before anyone reads, which works because these short texts fit in the
    // buffer of a pipe; a text larger than that would block here.
    EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // Closing the write end is what gives the reader an end of input.
    if (close_writer) ::close(fds[1]);
    std::string out = read_fd(fds[0]);
    // Kept open until the read has returned, so that the reader gets no end of input and only its
    // time limit can finish the read.
    if (!close_writer) ::close(fds[1]);
    return out;
  };
  // Shared by the silent pipe, the blank input, the terminal and the blank file: each of them
  // counts as no definition rather than as broken JSON.
  const std::string none = "error: no Agentflow JSON on stdin (pass --file <path> or pipe JSON)";
  EXPECT_EQ(piped(R"({"id": "plan", "nodes": []})"), R"({"id":"plan","nodes":[]})");
  EXPECT_EQ(piped("", false), none) << "an open pipe that stays silent counts as no input";
  EXPECT_EQ(piped(" \n\t"), none);
  // The offset names the first byte that does not start a valid sequence, after any valid
  // multi-byte characters before it.
  const std::pair<std::string, int> bad_bytes[] = {
      {"{\"id\": \"\xff\"}", 8},
      {"\xc3\xa9\xff", 2},
      {"{\"t\":\"\xe2\x82\xac\xe2\x82\xac\xe2\x82\" }", 12},
      {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80 \xc0\xaf", 13},
      {"ok \xed\xa0\x80", 3},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\x80", 16},
  };
  // Offsets count bytes, not characters. In the third text six bytes of ASCII and two three-byte
  // characters put the broken sequence at 12, and the offset is that of its first byte, not of the
  // quote that cuts it short. In the last, eight two-byte characters come before a stray
  // continuation byte at 16.
  for (const auto& [bytes, at] : bad_bytes) {
    EXPECT_EQ(piped(bytes),
              "error: stdin is not valid UTF-8: invalid byte sequence at byte " + std::to_string(at))
        << ::testing::PrintToString(bytes);
  }
  // These bytes are valid UTF-8, so the text gets past that check and fails in the JSON parser,
  // whose own wording after the prefix is not compared.
  EXPECT_TRUE(piped("{\"id\":").starts_with("error: invalid Agentflow JSON: ")) << piped("{\"id\":");

  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // The slave end behaves as a terminal with nobody typing. The master stays open during the read,
  // since closing it would hang the terminal up.
  EXPECT_EQ(read_fd(slave), none);
  ::close(master);
  ::close(slave);

  const auto file = [&](const std::string& name) {
    // The descriptor -1 cannot be read, so a result here shows that the path is used instead of
    // standard input.
    auto r = read_flow_json_from(-1, "Agentflow", (dir.path() / name).string());
    return r ? r->dump() : "error: " + r.error().fmt();
  };
  testing::write_file(dir.path() / "blank.json", "  \n");
  testing::write_file(dir.path() / "plan.json", R"({"id":"p"})");
  // A blank file gets the same message as blank input, even though the path was given.
  EXPECT_EQ(file("blank.json"), none);
  EXPECT_EQ(file("plan.json"), R"({"id":"p"})");
  // Only the part up to the path is compared; the reason that follows is left open.
  EXPECT_TRUE(
      file("gone.json").starts_with("error: failed to read " + (dir.path() / "gone.json").string() + ": "))
      << file("gone.json");
}

}  // namespace
}  // namespace task_ops_test
}  // namespace talvo::cli
