// The `vesk task` subcommands: each reads its words and runs its operation of cli/task_ops.h over
// the command's connection.
#include <utility>

#include <fmt/format.h>

#include "base/common/env.h"
#include "base/common/text.h"
#include "cli/args.h"
#include "cli/commands.h"
#include "cli/flow_json.h"
#include "cli/lookup.h"
#include "cli/read_json.h"
#include "cli/task_ops.h"
#include "cli/tasks.h"

namespace talvo::cli {

namespace {

// Returning nullopt for an empty list lets show, edit and cancel fall back to the current task.
// Words after the first are ignored here.
std::optional<std::string> first_word(const Args& words) {
  if (words.empty()) return std::nullopt;
  return words.front();
}

// The flag's value, else the older flag's.
std::optional<std::string> either(const Flags& f, std::string_view name, std::string_view older) {
  // The test is whether the newer flag was given, not whether its value has content, so the older
  // flag is read only when the newer one is absent.
  if (auto v = f.get(name)) return v;
  return f.get(older);
}

}  // namespace

Out task_show_via(const Call& call, const Args& words) { return task_show_inner(call, first_word(words)); }

Out task_new_via(const Call& call, const Args& words) {
  // The same words are parsed twice, because the number of project references decides which kind
  // of task is made. Both `--project a,b` and `--project a --project b` give two references and
  // take the hub path. Duplicates count too, so `--project a,a` also goes there.
  SpaceNewArgs hub = parse_space_new_args(words);
  if (hub.projects.size() >= 2) {
    auto task = create_hub(call, hub);
    if (!task) return fail(task.error());
    return s(*task, "id");
  }
  const Flags f = parse_flags(words, {"brief", "notes", "project", "projects", "source"});
  TaskNewInput in;
  // The title stays unset rather than empty when no words are given, because task_new_inner uses
  // its absence to tell a sourced task from a missing title.
  if (!f.positional.empty()) {
    in.title = join_words(f.positional);
  }
  in.brief = either(f, "brief", "notes");
  in.project = either(f, "project", "projects");
  in.source = f.get("source");
  return task_new_inner(call, in);
}

Out task_edit_via(const Call& call, const Args& words) {
  const Flags f = parse_flags(words, {"title", "brief", "notes", "stage"});
  // The braces fill TaskEditInput by position, and its five fields share one type, so a swapped
  // pair would still compile. Brief and notes are passed separately because task_edit_inner sends
  // them under different keys.
  return task_edit_inner(
      call, {first_word(f.positional), f.get("title"), f.get("brief"), f.get("notes"), f.get("stage")});
}

Out task_log_via(const Call& call, const Args& words) {
  const Flags f = parse_flags(words, {"kind"});
  // All the positional words are handed on, since whether the first one names a task depends on
  // their count and on the snapshot.
  return task_log_rpc(call, f.positional, f.get("kind"));
}

Out task_done_via(const Call& call, const Args& words) {
  // There is no fallback to the current task here, unlike show, edit and cancel: the task must be
  // named.
  if (words.empty()) return error_text(std::string(kTaskDoneUsage));
  auto snap = call("snapshot", Json::object());
  if (!snap) return fail(snap.error());
  auto task = find_task(*snap, words.front());
  if (!task) return fail(task.error());
  // A task with sources is refused before `task_done` is sent.
  if (!task_sources(*task).empty()) {
    return error_text("this task follows its issue / PR; close or merge that instead");
  }
  const std::string id = s(*task, "id");
  auto answer = call("task_done", Json{{"task_id", id}});
  if (!answer) return fail(answer.error());
  return "done \u00b7 " + short_id(id);
}

Out task_cancel_via(const Call& call, const Args& words) {
  Args rest = words;
  TaskCancelInput in;
  // Switches are taken out of a copy first, because parse_flags is told only about flags that
  // carry a value. Left in, `--force` in `cancel --force t1` would count as a positional word and
  // be read as the task reference.
  in.force = take_switch(rest, "force");
  in.keep_worktree = take_switch(rest, "keep-worktree");
  const Flags f = parse_flags(rest, {"reason"});
  in.reference = first_word(f.positional);
  in.reason = f.get("reason");
  return task_cancel_inner(call, in);
}

Out task_delete_via(const Call& call, const Args& words) {
  Args rest = words;
  const bool force = take_switch(rest, "force");
  // The check comes after the switch is removed, so `delete --force` on its own prints the usage
  // instead of looking up a task.
  if (rest.empty()) return error_text("usage: vesk task delete <task> [--force]");
  auto snap = call("snapshot", Json::object());
  if (!snap) return fail(snap.error());
  auto task = find_task(*snap, rest.front());
  if (!task) return fail(task.error());
  const std::string id = s(*task, "id");
  auto answer = call("task_delete", Json{{"task_id", id}, {"force", force}});
  if (!answer) return fail(answer.error());
  return "deleted \u00b7 " + short_id(id);
}

Out task_promote_via(const Call& call, const Args& words) {
  const Flags f = parse_flags(words, {"title", "branch"});
  auto agent = me();
  if (!agent) return fail(agent.error());
  // The request is keyed by the agent rather than by a task, so no snapshot is fetched; the
  // promoted task comes back in the answer. Title and branch are sent as null when not given.
  auto answer = call(
      "task_promote",
      Json{{"agent_id", *agent}, {"title", or_null(f.get("title"))}, {"branch", or_null(f.get("branch"))}});
  if (!answer) return fail(answer.error());
  const Json& task = member(*answer, "task");
  return fmt::format("promoted \u00b7 {}  {}  ({})  {}", short_id(s(task, "id")), task_title(task),
                     s(task, "branch"), s(*answer, "path"));
}

Out task_start_via(const Call& call, const Args& words) {
  const Flags f = parse_flags(words, {"branch", "label"});
  if (f.positional.empty()) return error_text("usage: vesk task start <task> [--branch <b>] [--label <l>]");
  auto snap = call("snapshot", Json::object());
  if (!snap) return fail(snap.error());
  auto found = find_task(*snap, f.positional.front());
  if (!found) return fail(found.error());
  const Json& task = *found;
  const std::string id = s(task, "id");
  const auto sources = task_sources(task);
  const std::string label = f.get("label").value_or(text::one_line(task_title(task), 24));
  // The branch is chosen in order: the flag, the branch recorded on the task, a name built from
  // the first source, then the task's short id. A first source of kind "pr" with id "12" gives
  // "pr-12"; a task with neither branch nor source gives "task-" and its short id.
  std::string branch;
  if (auto given = f.get("branch")) {
    branch = *given;
  } else if (!s(task, "branch").empty()) {
    branch = s(task, "branch");
  } else if (!sources.empty()) {
    branch = fmt::format("{}-{}", s(sources.front(), "kind"), s(sources.front(), "id"));
  } else {
    branch = "task-" + short_id(id);
  }
  // Only a pull request in first place is passed on as the work item. An issue still shapes the
  // branch name above but sends null here.
  const Json work_item =
      !sources.empty() && s(sources.front(), "kind") == "pr" ? sources.front() : Json(nullptr);
  auto answer = call("create_worktree", Json{{"project_id", s(task, "project_id")},
                                             {"label", label},
                                             {"branch", branch},
                                             {"task_id", id},
                                             {"work_item", work_item},
                                             {"caller_agent_id", env::var("VESK_AGENT_ID").value_or("")}});
  if (!answer) return fail(answer.error());
  // The worktree is looked up in the snapshot carried by the answer, because the one fetched
  // earlier predates it. If it isn't listed there, the command still succeeds and returns empty
  // text.
  const auto made = find_worktree(member(*answer, "snapshot"), s(*answer, "worktree_id"));
  return made ? s(*made, "path") : std::string();
}

Out task_mount_via(const Call& call, const Args& words) {
  const Flags f = parse_flags(words, {"branch", "alias", "task", "space", "title", "name"});
  if (f.positional.empty()) {
    return error_text("usage: vesk task mount <project> [--branch <b>] [--alias <a>] [--task <t>]");
  }
  // These values also fill TaskMountInput by position: project, task reference, branch, alias,
  // title. Positional words after the project are ignored.
  return task_mount_inner(call, {f.positional.front(), either(f, "task", "space"), f.get("branch"),
                                 f.get("alias"), either(f, "title", "name")});
}

Out task_unmount_via(const Call& call, const Args& words) {
  Args rest = words;
  const bool force = take_switch(rest, "force");
  const Flags f = parse_flags(rest, {"task", "space"});
  if (f.positional.empty()) return error_text(std::string(kUnmountUsage));
  // The positional word is the mount's alias; the task comes only from a flag, and goes first in
  // the call.
  return task_unmount_inner(call, either(f, "task", "space"), f.positional.front(), force);
}

Out task_plan_via(const Call& call, const Args& words) {
  Args rest = words;
  const bool revise = take_switch(rest, "revise");
  const Flags f = parse_flags(rest, {"task", "space", "file", "notify"});
  // Reading the definition first means that an unreadable one fails before any request is sent.
  auto def = read_flow_json("Agentflow", f.get("file"));
  if (!def) return fail(def.error());
  return task_plan_inner(call, std::move(*def), either(f, "task", "space"), f.get("notify"), revise);
}

// Each of these wraps the connection as a Call and runs the matching `_via` function, so behaviour
// belongs there and not in the wrapper.
Out task_list(Conn& conn, const Args& words) { return task_list_via(conn_call(conn), words); }
Out task_show(Conn& conn, const Args& words) { return task_show_via(conn_call(conn), words); }
Out task_new(Conn& conn, const Args& words) { return task_new_via(conn_call(conn), words); }
Out task_edit(Conn& conn, const Args& words) { return task_edit_via(conn_call(conn), words); }
Out task_log(Conn& conn, const Args& words) { return task_log_via(conn_call(conn), words); }
Out task_done(Conn& conn, const Args& words) { return task_done_via(conn_call(conn), words); }
Out task_cancel(Conn& conn, const Args& words) { return task_cancel_via(conn_call(conn), words); }
Out task_delete(Conn& conn, const Args& words) { return task_delete_via(conn_call(conn), words); }
Out task_promote(Conn& conn, const Args& words) { return task_promote_via(conn_call(conn), words); }
Out task_start(Conn& conn, const Args& words) { return task_start_via(conn_call(conn), words); }
Out task_mount(Conn& conn, const Args& words) { return task_mount_via(conn_call(conn), words); }
Out task_unmount(Conn& conn, const Args& words) { return task_unmount_via(conn_call(conn), words); }
Out task_plan(Conn& conn, const Args& words) { return task_plan_via(conn_call(conn), words); }

}  // namespace talvo::cli
