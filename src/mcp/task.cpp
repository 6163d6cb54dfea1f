/*
 * Offers the task tool to agents and turns its calls into the cli layer's task operations. A call
 * passes two stages: task_call checks the raw arguments and copies the accepted ones into a fresh
 * params object, then mcp_task reads those params and hands them to the cli function for the
 * action. Only the second stage is given a connection, so a badly formed argument is refused
 * before the runtime is asked for anything. Absence carries meaning between the two: a text
 * missing from params is read back as no value and a missing switch as false. No state is kept
 * from one call to the next.
 */
#include "mcp/task.h"

#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/common/text.h"
#include "cli/args.h"
#include "cli/task_ops.h"
#include "cli/tasks.h"
#include "store/registry/registry_records.h"

namespace talvo::mcp {

namespace {

// The order here is the order agents see in the schema's choices and in the "action must be one
// of" error. A new name also needs a branch in task_call and in mcp_task: without the first its
// own arguments are dropped unchecked, without the second the call ends as "unknown task action".
constexpr std::array<std::string_view, 8> kTaskActions = {"show",   "edit",  "log",     "new",
                                                          "cancel", "mount", "unmount", "plan"};
// Feeds the schema, check_log and log_task. The usage line, the tool description and log_task's
// error text spell the same kinds by hand, so a change here has to be made there too.
constexpr std::array<std::string_view, 4> kLogKinds = {"progress", "decision", "blocker", "milestone"};
constexpr std::string_view kTaskLogUsage =
    "usage: vesk task log [<task>] \"<text>\" [--kind progress|decision|blocker|milestone]";

// The text agents read to choose an action. The names in braces must match the keys the checks
// below read, and "?" marks an argument that may be left out.
constexpr std::string_view kTaskDescription =
    "Vesk's task manager: inspect, create, update, log milestones, manage multi-repo mounts, and run "
    "task-scoped Agentflows on tasks in this workbench. Omit `task` to operate on the current worktree's "
    "bound task.\n"
    "\n"
    "Actions:\n"
    "- show {task?}: inspect stage, status, lead agent, branch, source, sandbox/mounts, agentflow runs, "
    "brief, and the last 20 activity entries.\n"
    "- edit {task?, title?, brief?, stage?}: update the task brief (Markdown goal, scope, acceptance "
    "criteria; empty string clears it), advance stage, or refine an unlocked draft title once (locks it; "
    "rejected on locked or sourced tasks).\n"
    "- log {task?, text, kind?}: record a one-line semantic milestone update (`progress`, `decision`, "
    "`blocker`, or `milestone`; default `progress`). Log real checkpoints only \u2014 not routine tool "
    "calls or every turn.\n"
    "- new {title?, brief?, project?, projects?, source?}: create a task in the current (or specified) "
    "project, or a multi-repo task when `projects` has 2+ entries. Pass either `title` or `source` (e.g. "
    "`github:issue#96`, `github:pr#12`), never both.\n"
    "- cancel {task?, reason?, keep_worktree?, force?}: cancel the task (stage `canceled`, optional "
    "one-line reason). Removes its worktree (branch stays) unless `keep_worktree: true`; refuses "
    "uncommitted changes unless `force: true`. Canceling the task you are working in? Pass "
    "`keep_worktree: true`, or your own session is stopped along with the worktree.\n"
    "- mount {task?, project, branch?, alias?}: mount a repository onto the task (upgrades a single-repo "
    "task into a multi-repo hub in place; omit `branch` for a read-only `main` reference mount, pass "
    "`branch` to create/upgrade a feature worktree).\n"
    "- unmount {task?, alias, force?}: unmount a repository from a multi-repo task.\n"
    "- plan {task?, def, revise?}: submit a task-scoped Agentflow DAG (object or JSON string) for this task "
    "(works for both single-repo and multi-repo tasks), or hot-revise an active task-scoped Agentflow when "
    "`revise: true`.";

// A text argument stored under its own key when given.
Result<void> keep_text(Json& params, std::string_view action, const Json& args, std::string_view key) {
  // Two layers come back: a failure when the value has the wrong type, else an optional that is
  // empty for missing, null or blank. Only a real text creates the key, so "  " leaves params as
  // if the argument had not been given.
  auto value = opt_trimmed_str(action, args, key);
  if (!value) return fail(value.error());
  if (*value) params[std::string(key)] = std::move(**value);
  return {};
}

// A switch stored when it is a boolean; missing or null is not stored.
Result<void> keep_switch(Json& params, std::string_view action, const Json& args, std::string_view key) {
  // An explicit false is stored as well, and switch_param later reads it the same as a missing
  // key. The text "true" is refused, not converted.
  const auto it = args.find(key);
  if (it == args.end() || it->is_null()) return {};
  if (!it->is_boolean()) return check_error(fmt::format("{}: {} must be a boolean", action, key));
  params[std::string(key)] = it->get<bool>();
  return {};
}

// A required text argument: "<action> needs <key>" when it is not given.
Result<void> need_text(Json& params, std::string_view action, const Json& args, std::string_view key) {
  // The key's presence after keep_text is the test, so params must not hold it beforehand. A blank
  // text counts as not given: {"text": " "} for log fails with "log needs text".
  if (auto kept = keep_text(params, action, args, key); !kept) return kept;
  if (!params.contains(key)) return check_error(fmt::format("{} needs {}", action, key));
  return {};
}

// Each field has its own rule for blanks, which is why keep_text is not used: it would silently
// drop a blank title and an empty brief, where here the first is an error and the second a valid
// edit.
Result<void> check_edit(Json& params, const Json& args) {
  if (const auto it = args.find("title"); it != args.end() && !it->is_null()) {
    if (!it->is_string() || text::trim(it->get_ref<const std::string&>()).empty()) {
      return check_error("edit: title must be a non-empty string");
    }
    params["title"] = std::string(text::trim(it->get_ref<const std::string&>()));
  }
  if (const auto it = args.find("brief"); it != args.end() && !it->is_null()) {
    if (!it->is_string()) return check_error("edit: brief must be a string");
    // Kept exactly as given, without trimming. An empty text must survive, since it is the request
    // to clear the brief.
    params["brief"] = *it;
  }
  if (const auto it = args.find("stage"); it != args.end() && !it->is_null()) {
    if (!it->is_string()) return check_error("edit: stage must be a string");
    const std::string_view typed = text::trim(it->get_ref<const std::string&>());
    // What is stored is the parsed stage's own name, not the typed text, so the later stage sees
    // one spelling only.
    const auto stage = registry::Stage::parse(typed);
    if (!stage) {
      return check_error(fmt::format("edit: stage must be one of {}, got {}",
                                     join_names(registry::Stage::names()), json::quote(typed)));
    }
    params["stage"] = stage->name();
  }
  // Tests for presence, not content, so {"brief": ""} is a complete edit, while {"task": "12"}
  // alone is refused.
  if (!params.contains("title") && !params.contains("brief") && !params.contains("stage")) {
    return check_error("edit needs at least one of title, brief, or stage");
  }
  return {};
}

Result<void> check_log(Json& params, const Json& args) {
  if (auto ok = need_text(params, "log", args, "text"); !ok) return ok;
  auto kind = opt_trimmed_str("log", args, "kind");
  if (!kind) return fail(kind.error());
  // The default is written into params, so the checked call already carries its final kind.
  if (!*kind) {
    params["kind"] = "progress";
    return {};
  }
  // The match is exact after trimming: " decision " passes, "Decision" is refused with the list of
  // kinds.
  if (std::find(kLogKinds.begin(), kLogKinds.end(), **kind) == kLogKinds.end()) {
    return check_error(
        fmt::format("log: kind must be one of {}, got {}", join_names(kLogKinds), json::quote(**kind)));
  }
  params["kind"] = **kind;
  return {};
}

// Reads title, source and projects before storing them, because the rules between them depend on
// which are present. A blank title or source counts as not given, so {"title": "", "source":
// "github:pr#12"} is not a conflict.
Result<void> check_new(Json& params, const Json& args) {
  auto title = opt_trimmed_str("new", args, "title");
  if (!title) return fail(title.error());
  auto source = opt_trimmed_str("new", args, "source");
  if (!source) return fail(source.error());
  std::vector<std::string> projects;
  if (const auto it = args.find("projects"); it != args.end() && !it->is_null()) {
    if (!it->is_array()) return check_error("new: projects must be an array of strings");
    // One bad entry refuses the whole call, so a list is never shortened without the agent being
    // told. Duplicates are kept as they come.
    for (const Json& entry : *it) {
      if (!entry.is_string() || text::trim(entry.get_ref<const std::string&>()).empty()) {
        return check_error("new: projects entries must be non-empty strings");
      }
      projects.emplace_back(text::trim(entry.get_ref<const std::string&>()));
    }
  }
  // A projects list is enough on its own, even with one entry and no title; a lone "project" or
  // "brief" is not.
  if (!*title && !*source && projects.empty()) return check_error("new needs title or source");
  if (*title && *source) {
    return check_error("new cannot take both title and source (a sourced task uses its issue/PR title)");
  }
  // A single entry may go with a source, because new_task then treats it as the plain project. For
  // example, source "github:pr#12" with projects ["api"] passes.
  if (*source && projects.size() >= 2) return check_error("new cannot combine source with multiple projects");
  if (*title) params["title"] = **title;
  if (*source) {
    if (auto ok = validate_task_source(**source); !ok) return ok;
    params["source"] = **source;
  }
  if (const auto it = args.find("brief"); it != args.end() && !it->is_null()) {
    if (!it->is_string()) return check_error("new: brief must be a string");
    // Trimming only decides whether there is a brief; the text kept is the untrimmed original. A
    // blank one is dropped here, unlike in check_edit, as a new task has no brief to clear.
    if (!text::trim(it->get_ref<const std::string&>()).empty()) params["brief"] = *it;
  }
  if (auto ok = keep_text(params, "new", args, "project"); !ok) return ok;
  // An empty list is left out, so it reads the same as no list.
  if (!projects.empty()) params["projects"] = projects;
  return {};
}

// The params member `key` when it is a text.
std::optional<std::string> text_param(const Json& params, std::string_view key) {
  // A value of another type reads as missing, while an empty text is still a value. That
  // difference lets an edit tell "clear the brief" from "leave it alone".
  const auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool switch_param(const Json& params, std::string_view key) {
  const auto it = params.find(key);
  return it != params.end() && it->is_boolean() && it->get<bool>();
}

cli::Out log_task(const cli::Call& call, const Json& params) {
  const auto text = text_param(params, "text");
  // Tolerates case and outer blanks and falls back to "progress", so it accepts params that did
  // not come through check_log.
  const std::string kind = text::ascii_lower(text::trim(text_param(params, "kind").value_or("progress")));
  if (!text) return cli::error_text("log needs text");
  if (std::find(kLogKinds.begin(), kLogKinds.end(), kind) == kLogKinds.end()) {
    return cli::error_text(
        fmt::format("no such log kind: {} (pick progress, decision, blocker, or milestone)", kind));
  }
  // The task is looked up in a snapshot fetched for this call, after the local checks, so a bad
  // kind costs no request. Without a "task" param the lookup falls back to the current one.
  auto snap = call("snapshot", Json::object());
  if (!snap) return fail(snap.error());
  auto task = cli::resolve_task_or_current(*snap, text_param(params, "task"), kTaskLogUsage);
  if (!task) return fail(task.error());
  return cli::task_log_send(call, cli::s(*task, "id"), kind, *text);
}

cli::Out new_task(const cli::Call& call, const Json& params) {
  std::vector<std::string> projects;
  if (const auto it = params.find("projects"); it != params.end() && it->is_array()) {
    for (const Json& p : *it) {
      if (p.is_string()) projects.push_back(p.get<std::string>());
    }
  }
  // Two or more projects make a hub. This path passes on neither "source", which check_new refuses
  // in that combination, nor "project", which is ignored when both are given. The reply is the new
  // task's id.
  if (projects.size() >= 2) {
    auto task = cli::create_hub(
        call, cli::SpaceNewArgs{projects, text_param(params, "title"), text_param(params, "brief")});
    if (!task) return fail(task.error());
    return cli::s(*task, "id");
  }
  auto project = text_param(params, "project");
  // An explicit "project" wins; a one-entry list stands in only when there is none. So projects
  // ["api"] alone acts like project "api".
  if (!project && projects.size() == 1) project = projects.front();
  return cli::task_new_inner(call, cli::TaskNewInput{text_param(params, "title"), text_param(params, "brief"),
                                                     project, text_param(params, "source")});
}

}  // namespace

Json task_tool() {
  // One flat set of properties serves all actions, with just "action" marked required, so what
  // each action needs is enforced in task_call. Each element must stay a pair starting with a
  // text, or the list would become a JSON array instead of an object. "def" has no type because it
  // may be an object or a text. The stage choices come from registry::Stage, but the names in
  // their description are written by hand.
  const Json properties{
      {"action",
       choice_property(kTaskActions,
                       "Operation to perform: show, edit, log, new, cancel, mount, unmount, or plan")},
      {"task",
       property("string",
                "Task id, 8-char short prefix, or #N; omit to operate on the current worktree's bound task")},
      {"title",
       property("string", "new / edit: task title (edit refines an unlocked draft title once and locks it)")},
      {"brief",
       property(
           "string",
           "new / edit: Markdown goal, scope, and acceptance criteria (pass empty string to clear on edit)")},
      {"stage",
       choice_property(registry::Stage::names(),
                       "edit: task stage (new, planning, confirming, ready, in_progress, in_review, blocked, "
                       "on_hold, done, canceled)")},
      {"kind",
       choice_property(kLogKinds,
                       "log: milestone kind (progress, decision, blocker, milestone; default: progress)")},
      {"text", property("string", "log: one-line milestone update")},
      {"reason", property("string", "cancel: one-line reason recorded on the task")},
      {"keep_worktree", property("boolean", "cancel: keep the worktree instead of removing it")},
      {"project",
       property("string",
                "new / mount: project name, id, or path (for `new`, omit to use the current project)")},
      {"projects",
       Json{{"type", "array"},
            {"items", Json{{"type", "string"}}},
            {"description", "new: list of 2+ project names/ids/paths to create a multi-repo hub task"}}},
      {"source",
       property("string",
                "new: claim an issue or PR such as github:issue#96 or github:pr#12 (cannot be combined "
                "with title)")},
      {"branch",
       property("string",
                "mount: feature branch name to create or upgrade to (omit for read-only main reference "
                "mount)")},
      {"alias", property("string", "mount / unmount: mount alias inside the multi-repo hub")},
      {"force",
       property("boolean", "unmount / cancel: force removal even if the worktree has uncommitted changes")},
      {"def", property("",
                       "plan: task-scoped Agentflow definition (JSON object or JSON string with id, name, "
                       "nodes, edges)")},
      {"revise",
       property("boolean",
                "plan: hot-revise the task's active Agentflow run while preserving completed nodes")},
  };
  return tool_definition("task", kTaskDescription, properties);
}

// Builds params from nothing, so arguments the chosen action doesn't read are ignored and never
// reach the performer. The first failure is the one reported.
Check task_call(Json arguments) {
  Json args = args_object(std::move(arguments));
  auto action = extract_action(args, kTaskActions);
  if (!action) return fail(action.error());
  const std::string& a = *action;
  // Has to come before keep_text, which refuses numbers: an agent sending 12 for the task gets
  // "12" instead of a type error.
  number_to_text(args, "task");
  Json params = Json::object();
  // A new task has no existing one to name, so a "task" argument is ignored there, whatever its
  // type.
  if (a != "new") {
    if (auto kept = keep_text(params, a, args, "task"); !kept) return fail(kept.error());
  }
  // Starts out as success, which is the whole check for "show". In the chains below, `if (ok)`
  // keeps a later check from overwriting an earlier failure.
  Result<void> ok;
  if (a == "edit") {
    ok = check_edit(params, args);
  } else if (a == "log") {
    ok = check_log(params, args);
  } else if (a == "new") {
    ok = check_new(params, args);
  } else if (a == "cancel") {
    ok = keep_text(params, a, args, "reason");
    if (ok) ok = keep_switch(params, a, args, "keep_worktree");
    if (ok) ok = keep_switch(params, a, args, "force");
  } else if (a == "mount") {
    ok = need_text(params, a, args, "project");
    if (ok) ok = keep_text(params, a, args, "branch");
    if (ok) ok = keep_text(params, a, args, "alias");
  } else if (a == "unmount") {
    ok = need_text(params, a, args, "alias");
    if (ok) ok = keep_switch(params, a, args, "force");
  } else if (a == "plan") {
    // The definition is stored as an object whichever form the agent sent, so the performer
    // handles one shape.
    auto def = parse_def_object(a, args);
    if (!def) return fail(def.error());
    params["def"] = std::move(*def);
    ok = keep_switch(params, a, args, "revise");
  }
  if (!ok) return fail(ok.error());
  return Checked{a, std::move(params)};
}

// Accepts the definition directly or as JSON text, since agents send both forms. The action name
// only prefixes the errors.
Result<Json> parse_def_object(std::string_view action, const Json& args) {
  const auto it = args.find("def");
  if (it == args.end() || it->is_null()) return check_error(fmt::format("{} needs def", action));
  if (it->is_object()) return *it;
  if (!it->is_string())
    return check_error(fmt::format("{}: def must be a JSON object or JSON string", action));
  auto doc = json::parse(it->get_ref<const std::string&>());
  if (!doc) return check_error(fmt::format("{}: def JSON is invalid: {}", action, doc.error().fmt()));
  // Valid JSON is not enough: the text "[1]" parses, but is refused here because its root is an
  // array.
  if (!doc->root().is_object()) return check_error(fmt::format("{}: def must be a JSON object", action));
  return std::move(doc->root());
}

// Only tests that the text parses as a source; the parsed result is dropped and check_new stores
// the text itself.
Result<void> validate_task_source(std::string_view source) {
  if (!cli::parse_source(source)) {
    return check_error(fmt::format("new: source must be github:issue#N or github:pr#N, got {}",
                                   json::quote(text::trim(source))));
  }
  return {};
}

// Expects params shaped by task_call. Required values are still tested before use, so params built
// another way give an error text instead of reading an empty optional. The fixed std::nullopt
// arguments below fill places for which this tool has no argument.
cli::Out mcp_task(const cli::Call& call, std::string_view action, const Json& params) {
  const auto task = text_param(params, "task");
  if (action == "show") return cli::task_show_inner(call, task);
  if (action == "edit") {
    // Fields left out stay empty optionals, so title, brief and stage each arrive only when the
    // agent gave them.
    return cli::task_edit_inner(
        call, cli::TaskEditInput{task, text_param(params, "title"), text_param(params, "brief"), std::nullopt,
                                 text_param(params, "stage")});
  }
  if (action == "log") return log_task(call, params);
  if (action == "new") return new_task(call, params);
  if (action == "cancel") {
    return cli::task_cancel_inner(
        call, cli::TaskCancelInput{task, text_param(params, "reason"), switch_param(params, "keep_worktree"),
                                   switch_param(params, "force")});
  }
  if (action == "mount") {
    const auto project = text_param(params, "project");
    if (!project) return cli::error_text("mount needs project");
    return cli::task_mount_inner(call, cli::TaskMountInput{*project, task, text_param(params, "branch"),
                                                           text_param(params, "alias"), std::nullopt});
  }
  if (action == "unmount") {
    const auto alias = text_param(params, "alias");
    if (!alias) return cli::error_text("unmount needs alias");
    return cli::task_unmount_inner(call, task, *alias, switch_param(params, "force"));
  }
  if (action == "plan") {
    // Checks presence only; that the value is an object was settled by parse_def_object.
    const auto it = params.find("def");
    if (it == params.end()) return cli::error_text("plan needs def");
    return cli::task_plan_inner(call, *it, task, std::nullopt, switch_param(params, "revise"));
  }
  // Reached by a name that has no branch above; the agent gets it as a failed result.
  return cli::error_text(fmt::format("unknown task action: {}", action));
}

}  // namespace talvo::mcp
