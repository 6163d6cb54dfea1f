/*
 * Carries out the task operations: it checks input, turns a typed reference into a full id, sends
 * the request and formats the answer as text. A reference is resolved against a snapshot fetched
 * for that one operation, and nothing is kept between calls. The caller's identity comes from the
 * environment, which also supplies fallbacks when no task is named. A failed lookup or main
 * request ends the operation with its error, while the extra requests behind the task sheet may
 * fail and merely leave details out. Parameter building for unmount and plan sits in separate
 * functions that work from their arguments alone.
 */
#include "cli/task_ops.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/common/env.h"
#include "base/common/text.h"
#include "cli/args.h"
#include "cli/converse.h"
#include "cli/lookup.h"
#include "cli/read_json.h"
#include "cli/tasks.h"
#include "store/registry/registry_records.h"

namespace talvo::cli {

namespace {

constexpr std::string_view kNewUsage =
    "usage: vesk task new <title> [--brief <md>] [--project <p>] [--source github:issue#N]";
constexpr std::string_view kEditUsage =
    "usage: vesk task edit [<task>] [--title <t>] [--brief <md>] [--stage <s>]";
constexpr std::string_view kLogUsage =
    "usage: vesk task log [<task>] \"<text>\" [--kind progress|decision|blocker|milestone]";
constexpr std::string_view kCancelUsage =
    "usage: vesk task cancel [<task>] [--reason <r>] [--keep-worktree] [--force]";

Result<Json> snapshot_of(const Call& call) { return call("snapshot", Json::object()); }

// Returns the registry's own name for a stage, so that listing compares one spelling. Editing uses
// it only to reject unknown stages.
Result<std::string> stage_name(std::string_view typed) {
  const auto stage = registry::Stage::parse(typed);
  if (!stage) return error_text(fmt::format("no such stage: {} (see `vesk task --help`)", typed));
  return std::string(stage->name());
}

// The calling agent for "from_agent": VESK_AGENT_ID trimmed, null when unset or blank.
Json from_agent() { return or_null(non_empty_env("VESK_AGENT_ID")); }

// The two spaces and agent line of a task sheet, "[lead]" after the lead's.
std::string sheet_agent_line(const Json& snap, const Json& agent, std::string_view lead) {
  std::string line = agent_line(snap, agent);
  // The empty check matters because a task without a lead would otherwise match an agent whose id
  // reads as empty.
  if (!lead.empty() && s(agent, "id") == lead) {
    // Trailing whitespace is trimmed so that the mark lands on the agent's own line, and the line
    // break is then put back.
    return "  " + std::string(text::trim_end(line)) + "  [lead]\n";
  }
  return "  " + line;
}

std::uint64_t count_of(const Json& v, std::string_view key) {
  return converse::count_member(v, key).value_or(0);
}

}  // namespace

// ---- listing and showing

Out task_list_via(const Call& call, const Args& words) {
  const Flags f = parse_flags(words, {"project", "stage"});
  auto snap = snapshot_of(call);
  if (!snap) return fail(snap.error());
  std::optional<std::string> project;
  // parse_flags isn't told about `--all`, so it turns up among the positional words. When present,
  // it leaves the project filter unset and `--project` is not looked up at all. Otherwise a
  // project must be resolved, or the command fails.
  if (std::find(f.positional.begin(), f.positional.end(), "--all") == f.positional.end()) {
    auto picked = pick_project(*snap, f.get("project"));
    if (!picked) return fail(picked.error());
    project = *picked;
  }
  std::optional<std::string> stage;
  if (const auto typed = f.get("stage")) {
    auto name = stage_name(*typed);
    if (!name) return fail(name.error());
    stage = *name;
  }
  std::string out;
  for (const Json& task : array_of(*snap, "tasks")) {
    if (project) {
      // A task can belong to several projects and is kept if one of them matches, so a task in p1
      // and p2 is listed under both.
      const auto ids = task_project_ids(task);
      if (std::find(ids.begin(), ids.end(), *project) == ids.end()) continue;
    }
    if (stage && task_stage(task) != *stage) continue;
    out += task_line(*snap, task);
  }
  // An empty result counts as success with this text, not as an error.
  if (out.empty()) out = "no tasks";
  return std::string(text::trim_end(out));
}

Out task_show_inner(const Call& call, const std::optional<std::string>& reference) {
  auto snap = snapshot_of(call);
  if (!snap) return fail(snap.error());
  auto found = resolve_task_or_current(*snap, reference, "usage: vesk task show <task>");
  if (!found) return fail(found.error());
  const Json& task = *found;
  const std::string id = s(task, "id");
  const std::string lead = s(task, "lead_agent_id");
  const Json& agents = array_of(*snap, "agents");

  std::string out = task_title(task) + "\n";
  out += "id:       " + id + "\n";
  out += "project:  " + task_project_label(*snap, task) + "\n";
  out += "stage:    " + task_stage(task) + "\n";
  out += "status:   " + task_activity(*snap, task) + "\n";
  if (const std::string branch = s(task, "branch"); !branch.empty()) out += "branch:   " + branch + "\n";
  if (!lead.empty()) {
    // The short id alone is the fallback when the lead is not among the snapshot's agents. When it
    // is found, its summary is preferred and its backend name stands in for an empty summary.
    std::string who = short_id(lead);
    for (const Json& a : agents) {
      if (s(a, "id") != lead) continue;
      std::string name = agent_summary(a);
      if (name.empty()) name = s(a, "backend");
      who = fmt::format("{} ({})", name, short_id(lead));
      break;
    }
    out += "lead:     " + who + "\n";
  }

  const Json& hub = member(task, "hub");
  if (hub.is_object()) {
    out += "hub root: " + s(hub, "root_dir") + "\n";
    const std::string root = s(hub, "root_worktree_id");
    for (const Json& a : agents) {
      // Agents working in the hub's root worktree are listed under the root; those in other
      // worktrees of the task appear with their sandbox further down.
      if (s(a, "worktree_id") == root) out += sheet_agent_line(*snap, a, lead);
    }
    // A failed request leaves the mounts section out, whereas "none" is printed only for an answer
    // with no mounts.
    if (auto info = call("task_hub_info", Json{{"task_id", id}})) {
      const Json& mounts = array_of(*info, "mounts");
      if (mounts.empty()) {
        out += "mounts:   none\n";
      } else {
        out += "mounts:\n";
        for (const Json& m : mounts) {
          std::string branch = s(m, "branch");
          if (branch.empty()) branch = "-";
          // The optional marks bring their own leading spaces, so an absent one leaves no gap. A
          // clean, merged reference two commits ahead reads "[ref]  clean  +2/-0  merged" and then
          // its path.
          out += fmt::format("  {}  {}  {}  [{}]  {}  +{}/-{}{}{}  {}\n", s(m, "alias"), s(m, "project"),
                             branch, is_true(m, "created_by_task") ? "worktree" : "ref",
                             is_true(m, "dirty") ? "dirty" : "clean", count_of(m, "ahead"),
                             count_of(m, "behind"), is_true(m, "merged") ? "  merged" : "",
                             is_true(m, "lost") ? "  (missing)" : "", s(m, "path"));
        }
      }
    }
  }

  for (const Json& run : array_of(task, "plan_runs")) {
    out += fmt::format("flow:     {}  run={}  {}{}  {}\n", s(run, "flow_id"), s(run, "run_id"),
                       s(run, "status"), is_true(run, "paused") ? "  [paused]" : "", s(run, "pip"));
  }

  for (const Json& source : task_sources(task)) {
    // This sends one request per source, since state, title and body come from the work item and
    // not from the task. If it fails, the source line is still printed without a state, and the
    // rest is skipped.
    auto item = call(
        "work_item",
        Json{{"project_id", s(task, "project_id")}, {"kind", s(source, "kind")}, {"id", s(source, "id")}});
    const std::string state = item ? s(*item, "state") : std::string();
    out += fmt::format("source:   {} #{}{}  {}\n", s(source, "kind"), s(source, "id"),
                       state.empty() ? std::string() : " \u00b7 " + state, s(source, "url"));
    if (!item) continue;
    if (const std::string title = s(*item, "title"); !title.empty()) out += "          " + title + "\n";
    if (const auto body = text::trim(s(*item, "body")); !body.empty()) out += "\n" + std::string(body) + "\n";
  }

  for (const Json& tree : task_trees(*snap, id)) {
    out += "sandbox:  " + s(tree, "name") + "  " + s(tree, "path");
    // The type is tested first so that a null or absent branch prints no empty brackets.
    if (member(tree, "branch").is_string()) out += "  (" + s(tree, "branch") + ")";
    out += "\n";
    for (const Json& a : agents) {
      if (s(a, "worktree_id") == s(tree, "id")) out += sheet_agent_line(*snap, a, lead);
    }
  }

  std::string brief = s(task, "brief");
  // Notes stand in for an empty brief. Text that is blank after trimming gets no section.
  if (brief.empty()) brief = s(task, "notes");
  if (const auto trimmed = text::trim(brief); !trimmed.empty())
    out += "\nbrief:\n" + std::string(trimmed) + "\n";

  // At most 20 entries are requested, and a failure only drops this section, so the sheet gathered
  // so far is still returned.
  if (auto activity = call("task_activity", Json{{"task_id", id}, {"limit", 20}})) {
    const Json& items = array_of(*activity, "items");
    if (!items.empty()) {
      out += "\nactivity:\n";
      for (const Json& item : items) out += "  " + s(item, "kind") + "  " + s(item, "text") + "\n";
    }
  }
  return std::string(text::trim_end(out));
}

// ---- creating, editing, logging

Out task_new_inner(const Call& call, const TaskNewInput& in) {
  std::optional<Json> source;
  // The source is parsed before the snapshot is fetched, so a malformed one costs no request.
  if (in.source) {
    auto parsed = parse_source(*in.source);
    if (!parsed) return fail(parsed.error());
    source = std::move(*parsed);
  }
  // These two checks leave exactly one of title and source set, which is why the title can be
  // dereferenced below without another test.
  if (in.title && source) return error_text("a sourced Task shows its issue / PR's title; drop the title");
  if (!in.title && !source) return error_text(std::string(kNewUsage));
  auto snap = snapshot_of(call);
  if (!snap) return fail(snap.error());
  auto project = pick_project(*snap, in.project);
  if (!project) return fail(project.error());
  // A missing brief is sent as null here, while create_hub leaves the key out.
  Json params{{"project_id", *project}, {"brief", or_null(in.brief)}};
  if (source) {
    params["source"] = std::move(*source);
  } else {
    params["title"] = *in.title;
  }
  auto answer = call("task_create", std::move(params));
  if (!answer) return fail(answer.error());
  return s(member(*answer, "task"), "id");
}

Out task_edit_inner(const Call& call, const TaskEditInput& in) {
  // An option that holds an empty string still counts as a change; only absent ones do not.
  if (!in.title && !in.brief && !in.notes && !in.stage) {
    return error_text("nothing to change: give --title, --brief (or --notes) and/or --stage");
  }
  if (in.stage) {
    // Only the check matters here: the name it returns is dropped and the stage goes out as typed.
    if (auto ok = stage_name(*in.stage); !ok) return fail(ok.error());
  }
  auto snap = snapshot_of(call);
  if (!snap) return fail(snap.error());
  auto task = resolve_task_or_current(*snap, in.reference, kEditUsage);
  if (!task) return fail(task.error());
  const std::string id = s(*task, "id");
  // Title and stage are always present, as null when not given. The brief and notes keys are added
  // only when given, and never both.
  Json params{{"task_id", id},
              {"title", or_null(in.title)},
              {"stage", or_null(in.stage)},
              {"from_agent", from_agent()}};
  if (in.brief) {
    params["brief"] = *in.brief;
  } else if (in.notes) {
    params["notes"] = *in.notes;
  }
  auto answer = call("task_update", std::move(params));
  if (!answer) return fail(answer.error());
  return "updated \u00b7 " + short_id(id);
}

Out task_log_rpc(const Call& call, const Args& positional, const std::optional<std::string>& kind_flag) {
  if (positional.empty()) return error_text(std::string(kLogUsage));
  // The kind is trimmed and lower-cased before the comparison, so " Decision " is accepted as
  // "decision". A missing or blank kind becomes "progress".
  std::string kind = text::ascii_lower(text::trim(kind_flag.value_or("")));
  if (kind.empty()) kind = "progress";
  if (kind != "progress" && kind != "decision" && kind != "blocker" && kind != "milestone") {
    return error_text(
        fmt::format("no such log kind: {} (pick progress, decision, blocker, or milestone)", kind));
  }
  auto snap = snapshot_of(call);
  if (!snap) return fail(snap.error());
  // The starting error is a placeholder; each branch below replaces it.
  Result<Json> task = error_text(std::string(kLogUsage));
  std::string text;
  // A single word is taken as the text for the current task, even if it would also name a task.
  if (positional.size() == 1) {
    task = resolve_task_or_current(*snap, std::nullopt, kLogUsage);
    text = positional.front();
  } else if (auto named = find_task(*snap, positional.front())) {
    task = std::move(named);
    text = join_words(positional, 1);
  } else if (auto current = resolve_task_or_current(*snap, std::nullopt, kLogUsage)) {
    task = std::move(current);
    text = join_words(positional);
  } else {
    // When neither lookup works, the error reported is the one for the word the user typed, not
    // the one about the current task.
    task = std::move(named);
  }
  if (!task) return fail(task.error());
  return task_log_send(call, s(*task, "id"), kind, text);
}

Out task_log_send(const Call& call, std::string_view task_id, std::string_view kind, std::string_view text) {
  auto answer = call(
      "task_log", Json{{"task_id", task_id}, {"kind", kind}, {"text", text}, {"from_agent", from_agent()}});
  if (!answer) return fail(answer.error());
  return fmt::format("logged ({}) \u00b7 {}", kind, short_id(task_id));
}

// ---- finishing

Out task_cancel_inner(const Call& call, const TaskCancelInput& in) {
  auto snap = snapshot_of(call);
  if (!snap) return fail(snap.error());
  auto task = resolve_task_or_current(*snap, in.reference, kCancelUsage);
  if (!task) return fail(task.error());
  const std::string id = s(*task, "id");
  // Both switches are always sent, but the reason key exists only when one was given.
  Json params{{"task_id", id},
              {"keep_worktree", in.keep_worktree},
              {"force", in.force},
              {"from_agent", from_agent()}};
  if (in.reason) params["reason"] = *in.reason;
  auto answer = call("task_cancel", std::move(params));
  if (!answer) return fail(answer.error());
  return "canceled \u00b7 " + short_id(id);
}

// ---- mounts and hubs

SpaceNewArgs parse_space_new_args(const Args& words) {
  // This loop reads the words itself so that repeated project flags add up, while a repeated name
  // or brief keeps the last value. A word it doesn't recognise, or a flag in last place with no
  // value after it, becomes a positional word.
  SpaceNewArgs out;
  Args positional;
  const auto add_projects = [&out](std::string_view list) {
    // "a, b,,a" yields a, b, a: pieces are trimmed and empty ones skipped. A failed search is
    // capped at the list's length, so the last piece is still taken, and the next start then lies
    // past the end and stops the loop.
    for (std::size_t start = 0; start <= list.size();) {
      const auto comma = std::min(list.find(',', start), list.size());
      if (const auto t = text::trim(list.substr(start, comma - start)); !t.empty())
        out.projects.emplace_back(t);
      start = comma + 1;
    }
  };
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // The separate-value forms step `i` forward onto the value, so they need this check to stay
    // within the list. The next word is taken as the value even if it begins with dashes.
    const bool has_next = i + 1 < words.size();
    if ((w == "--name") && has_next) {
      out.name = words[++i];
    } else if (w.starts_with("--name=")) {
      out.name = w.substr(7);
    } else if ((w == "--goal" || w == "--brief") && has_next) {
      out.brief = words[++i];
    } else if (w.starts_with("--goal=") || w.starts_with("--brief=")) {
      // Cutting at the first equals sign keeps later ones in the value: `--goal=a=b` gives "a=b".
      out.brief = w.substr(w.find('=') + 1);
    } else if ((w == "--project" || w == "--projects") && has_next) {
      add_projects(words[++i]);
    } else if (w.starts_with("--project=") || w.starts_with("--projects=")) {
      add_projects(std::string_view(w).substr(w.find('=') + 1));
    } else {
      positional.push_back(w);
    }
  }
  // Positional words become the name only when no name flag was given; otherwise they are dropped.
  if (!out.name && !positional.empty()) out.name = join_words(positional);
  return out;
}

Result<Json> create_hub(const Call& call, const SpaceNewArgs& args) {
  Json params{{"project_ids", args.projects}};
  if (args.name) params["title"] = *args.name;
  if (args.brief) params["brief"] = *args.brief;
  auto answer = call("task_create_hub", std::move(params));
  if (!answer) return fail(answer.error());
  return member(*answer, "task");
}

Out task_mount_inner(const Call& call, const TaskMountInput& in) {
  const auto caller = env::var("VESK_AGENT_ID");
  Json params{{"project", in.project}, {"caller_agent_id", caller.value_or("")}};
  auto snap = snapshot_of(call);
  if (!snap) return fail(snap.error());
  // A task given explicitly must be found. Falling through to the caller's own task would mount
  // the project in the wrong place.
  if (in.reference) {
    auto task = find_task(*snap, *in.reference);
    if (!task) return fail(task.error());
    params["task_id"] = s(*task, "id");
  } else if (auto current = resolve_task_or_current(*snap, std::nullopt, "")) {
    params["task_id"] = s(*current, "id");
  } else if (caller) {
    if (auto id = text::trim(*caller); !id.empty()) params["agent_id"] = std::string(id);
  } else if (const auto worktree = env::var("VESK_WORKTREE")) {
    if (auto wt = text::trim(*worktree); !wt.empty()) params["worktree_id"] = std::string(wt);
  } else {
    // The error-code form keeps an unreadable current directory from throwing; the key is then
    // left out. Otherwise the path itself is sent as the worktree id.
    std::error_code ec;
    const auto here = std::filesystem::current_path(ec);
    if (!ec) params["worktree_id"] = here.string();
  }
  if (in.branch) params["branch"] = *in.branch;
  if (in.alias) params["alias"] = *in.alias;
  if (in.title) params["title"] = *in.title;
  auto answer = call("task_mount", std::move(params));
  if (!answer) return fail(answer.error());
  const Json& mount = member(*answer, "mount");
  std::string branch = s(mount, "branch");
  if (branch.empty()) branch = "-";
  return fmt::format("mounted  {}  {}  {}  [{}]  {}{}", s(mount, "alias"), s(mount, "project_name"), branch,
                     is_true(mount, "created_by_task") ? "worktree" : "ref", s(mount, "path"),
                     is_true(*answer, "upgraded") ? "  (upgraded to multi-repo hub)" : "");
}

Json build_task_unmount_req(std::string_view task_id, std::string_view alias, bool force,
                            const std::optional<std::string>& caller) {
  // The caller is a parameter rather than read from the environment, so the result depends on the
  // arguments alone.
  Json params{{"task_id", task_id}, {"alias", alias}, {"force", force}};
  if (caller) {
    if (const auto id = text::trim(*caller); !id.empty()) params["caller_agent_id"] = std::string(id);
  }
  return params;
}

Out task_unmount_inner(const Call& call, const std::optional<std::string>& reference,
                       const std::string& alias, bool force) {
  auto snap = snapshot_of(call);
  if (!snap) return fail(snap.error());
  auto task = resolve_task_or_current(*snap, reference, kUnmountUsage);
  if (!task) return fail(task.error());
  auto answer =
      call("task_unmount", build_task_unmount_req(s(*task, "id"), alias, force, env::var("VESK_AGENT_ID")));
  if (!answer) return fail(answer.error());
  // The title and id come from the task as the answer returns it, while the alias is printed as
  // typed.
  const Json& after = member(*answer, "task");
  return fmt::format("unmounted  {}  ({} \u00b7 {})", alias, task_title(after), short_id(s(after, "id")));
}

// ---- plans

Json build_task_plan_req(std::string_view task_id, Json def, bool revise,
                         const std::optional<std::string>& notify, const std::optional<std::string>& caller) {
  Json params{{"task_id", task_id}, {"def", std::move(def)}, {"revise", revise}};
  if (notify) params["notify_agent"] = *notify;
  if (caller) params["caller_agent_id"] = *caller;
  return params;
}

Out task_plan_inner(const Call& call, Json def, const std::optional<std::string>& reference,
                    const std::optional<std::string>& notify_flag, bool revise) {
  const auto caller = non_empty_env("VESK_AGENT_ID");
  std::string task_id;
  // If the definition has a task_id key, space_id is not consulted, whatever the type of the
  // value. A task_id of null therefore leads on to the current task.
  const Json& named =
      def.is_object() && def.contains("task_id") ? member(def, "task_id") : member(def, "space_id");
  if (reference) {
    auto snap = snapshot_of(call);
    if (!snap) return fail(snap.error());
    auto task = find_task(*snap, *reference);
    if (!task) return fail(task.error());
    task_id = s(*task, "id");
  } else if (named.is_string() && !text::trim(named.get_ref<const std::string&>()).empty()) {
    // The definition's id is sent trimmed but otherwise as written. Unlike the other two ways of
    // choosing the task, this one fetches no snapshot and does no local lookup.
    task_id = std::string(text::trim(named.get_ref<const std::string&>()));
  } else {
    auto snap = snapshot_of(call);
    if (!snap) return fail(snap.error());
    auto task = resolve_task_or_current(*snap, std::nullopt,
                                        "pass --task <id> or set task_id in the Agentflow definition");
    if (!task) return fail(task.error());
    task_id = s(*task, "id");
  }
  // The calling agent is notified by default. A blank flag keeps that default, and with neither a
  // caller nor a flag the key is left out.
  std::optional<std::string> notify = caller;
  if (notify_flag) {
    if (const auto t = text::trim(*notify_flag); !t.empty()) notify = std::string(t);
  }
  // The definition is moved only here, after its task id has been copied out, and must not be read
  // afterwards.
  auto answer = call("task_plan", build_task_plan_req(task_id, std::move(def), revise, notify, caller));
  if (!answer) return fail(answer.error());
  return fmt::format("{}  flow={}  rev={}  run={}  task={}",
                     is_true(*answer, "revised") ? "revised" : "started", s(*answer, "flow_id"),
                     count_of(*answer, "rev"), s(*answer, "run_id"), short_id(s(*answer, "task_id")));
}

}  // namespace talvo::cli
