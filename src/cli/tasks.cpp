/*
 * Derives what a task displays and which task an argument means, from JSON snapshots it reads and
 * never changes. The small readers for sources, title, stage, worktrees and projects feed
 * task_activity and task_project_label, and task_line joins the results into one row. Explicit
 * references and the caller's own worktree both end in find_task, so they are matched alike.
 * parse_source builds a source object with the same id and kind keys that the readers look up.
 */
#include "cli/tasks.h"

#include <algorithm>

#include "base/common/text.h"
#include "cli/args.h"
#include "cli/lookup.h"
#include "cli/read_json.h"
#include "cli/run.h"

namespace talvo::cli {

namespace {

std::string plural(std::size_t n) { return n == 1 ? "" : "s"; }

// Orders statuses by urgency so that std::max can merge several into one: error beats needs, needs
// beats running, and an unrecognised status is 0 and never raises the result.
int rank(std::string_view status) {
  if (status == "running" || status == "working") return 1;
  if (status == "needs") return 2;
  if (status == "error") return 3;
  return 0;
}

// A key holding JSON null counts as missing, so a null done_ts doesn't make a task done.
bool present(const Json& task, std::string_view key) {
  const Json& v = member(task, key);
  return task.is_object() && task.contains(key) && !v.is_null();
}

}  // namespace

std::vector<Json> task_sources(const Json& task) {
  const Json& a = array_of(task, "sources");
  return {a.begin(), a.end()};
}

std::string task_ref(const Json& task) {
  const auto sources = task_sources(task);
  if (!sources.empty()) return "#" + s(sources.front(), "id");
  return short_id(s(task, "id"));
}

std::string task_title(const Json& task) {
  std::string title = s(task, "title");
  if (!title.empty()) return title;
  const auto sources = task_sources(task);
  if (!sources.empty()) return s(sources.front(), "kind") + " #" + s(sources.front(), "id");
  return "(untitled)";
}

std::string task_stage(const Json& task) {
  std::string stage = s(task, "stage");
  return stage.empty() ? "new" : stage;
}

std::vector<Json> task_trees(const Json& snap, std::string_view task_id) {
  std::vector<Json> out;
  for (const Json& p : array_of(snap, "projects")) {
    for (const Json& w : array_of(p, "worktrees")) {
      // The string check keeps a null task from matching, whatever task_id is.
      if (member(w, "task").is_string() && s(w, "task") == task_id) out.push_back(w);
    }
  }
  return out;
}

// Keeps first-seen order and drops empty ids and repeats: project_id "a", mounts "b" and "a",
// history "c" give a, b, c. task_project_label shows them in this order.
std::vector<std::string> task_project_ids(const Json& task) {
  std::vector<std::string> out;
  const auto add = [&](std::string id) {
    if (!id.empty() && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
  };
  add(s(task, "project_id"));
  for (const Json& m : array_of(member(task, "hub"), "mounts")) add(s(m, "project_id"));
  for (const Json& m : array_of(task, "mount_history")) add(s(m, "project_id"));
  return out;
}

std::string task_project_label(const Json& snap, const Json& task) {
  const auto ids = task_project_ids(task);
  if (ids.empty()) return "multi-repo";
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += " + ";
    out += project_name(snap, id);
  }
  return out;
}

// A closed task returns before any agent is looked at, and cancellation wins when both endings are
// recorded. Otherwise the highest rank among the task's agents and plan runs decides: one running
// agent (1) and one in needs (2) give 2, "needs you".
std::string task_activity(const Json& snap, const Json& task) {
  const std::string stage = s(task, "stage");
  if (present(task, "canceled_ts") || stage == "canceled") return "canceled";
  if (present(task, "done_ts") || stage == "done") return "done";
  std::vector<std::string> trees;
  for (const Json& w : task_trees(snap, s(task, "id"))) trees.push_back(s(w, "id"));
  // task_trees only walks the worktrees under projects, so the hub's root is added here; without
  // it, agents working in the root would be ignored.
  const std::string root = s(member(task, "hub"), "root_worktree_id");
  if (!root.empty()) trees.push_back(root);
  int best = 0;
  for (const Json& a : array_of(snap, "agents")) {
    const Json& wt = member(a, "worktree_id");
    if (!wt.is_string() || std::find(trees.begin(), trees.end(), wt.get<std::string>()) == trees.end())
      continue;
    best = std::max(best, rank(s(a, "status")));
  }
  for (const Json& r : array_of(task, "plan_runs")) best = std::max(best, rank(s(r, "pip")));
  switch (best) {
    case 3: return "error";
    case 2: return "needs you";
    case 1: return "running";
    default: return trees.empty() ? "todo" : "in progress";
  }
}

std::string task_line(const Json& snap, const Json& task) {
  std::string size;
  const Json& hub = member(task, "hub");
  if (hub.is_object()) {
    const std::size_t n = array_of(hub, "mounts").size();
    size = std::to_string(n) + " mount" + plural(n);
  } else {
    const std::size_t n = task_trees(snap, s(task, "id")).size();
    size = std::to_string(n) + " tree" + plural(n);
  }
  std::string link;
  const auto sources = task_sources(task);
  if (!sources.empty()) link = "  " + s(sources.front(), "url");
  return "task " + short_id(s(task, "id")) + "  " + task_title(task) + "  stage " + task_stage(task) + "  " +
         task_activity(snap, task) + "  " + task_project_label(snap, task) + "  " + size + link + "\n";
}

Result<Json> find_task(const Json& snap, std::string_view reference) {
  const Json& tasks = array_of(snap, "tasks");
  const std::string q = text::ascii_lower(text::trim(reference));
  for (const Json& t : tasks) {
    const Json& id = member(t, "id");
    if (id.is_string() && text::ascii_lower(id.get<std::string>()) == q) return t;
  }
  // A view into q, so q must stay unchanged while it is used. Leading # signs are dropped: "#12"
  // and "12" both look for source id 12.
  std::string_view number = q;
  while (number.starts_with('#')) number.remove_prefix(1);
  std::vector<const Json*> sourced;
  for (const Json& t : tasks) {
    const auto sources = task_sources(t);
    // any_of adds a task once even if several of its sources carry the number, so the size checked
    // below counts tasks, not sources.
    if (std::any_of(sources.begin(), sources.end(),
                    [&](const Json& src) { return s(src, "id") == number; })) {
      sourced.push_back(&t);
    }
  }
  if (sourced.size() == 1) return *sourced.front();
  if (sourced.size() > 1) {
    return error_text("#" + std::string(number) + " matches several tasks; use the id from `vesk task list`");
  }
  const std::string qs = short_id(q);
  for (const Json& t : tasks) {
    if (short_id(s(t, "id")) == qs) return t;
  }
  return error_text("no such task: " + std::string(reference));
}

Result<Json> resolve_task_or_current(const Json& snap, const std::optional<std::string>& reference,
                                     std::string_view usage) {
  if (reference) return find_task(snap, *reference);
  const auto own = own_worktree(snap);
  if (!own) return error_text(std::string(usage));
  const std::string task = s(*own, "task");
  if (!task.empty()) return find_task(snap, task);
  return error_text("no Task on this Worktree (" + s(*own, "name") + ") \u00b7 vesk task list");
}

Result<Json> parse_source(std::string_view original) {
  const auto refuse = [&] {
    return error_text("--source wants github:issue#N or github:pr#N, not " + json::quote(original) +
                      " (see `vesk task new`)");
  };
  const std::string_view t = text::trim(original);
  const auto colon = t.find(':');
  if (colon == std::string_view::npos || t.substr(0, colon) != "github") return refuse();
  const std::string_view rest = t.substr(colon + 1);
  // The slash only splits when there is no #: "github:pull/12" gives kind "pull" and number "12",
  // stored as kind "pr" with id "12".
  auto cut = rest.find('#');
  if (cut == std::string_view::npos) cut = rest.find('/');
  if (cut == std::string_view::npos) return refuse();
  const std::string_view kind = rest.substr(0, cut);
  const std::string_view number = rest.substr(cut + 1);
  std::string stored;
  if (kind == "pr" || kind == "pull") {
    stored = "pr";
  } else if (kind == "issue" || kind == "issues") {
    stored = "issue";
  } else {
    return refuse();
  }
  // The empty check is needed because all_of is true for an empty range, which would let
  // "github:pr#" through.
  if (number.empty() ||
      !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return refuse();
  }
  return Json{{"id", std::string(number)}, {"kind", stored}, {"source", "github"}, {"url", ""}};
}

}  // namespace talvo::cli
