// The listing commands (ls, projects, backends) and making a worktree.
#include "base/common/env.h"
#include "base/common/text.h"
#include "cli/args.h"
#include "cli/commands.h"
#include "cli/conn.h"
#include "cli/lookup.h"
#include "cli/read_json.h"
#include "cli/tasks.h"

namespace talvo::cli {

namespace {

// Cutting only the tail leaves the kept text at the front, so shrinking the string to the trimmed
// length is enough.
std::string trimmed_end(std::string s) {
  s.resize(text::trim_end(s).size());
  return s;
}

// The task is found by comparing whole ids against the snapshot's tasks. A worktree whose task id
// matches none of them still gets its line, just without the task part. The title is added only
// when it is more than blanks, cut by clip with a limit of 40.
std::string worktree_line(const Json& snap, const Json& w) {
  std::string line = "tree  " + s(w, "name") + "  " + s(w, "path");
  if (is_true(w, "lost")) line += "  (missing)";
  const std::string task_id = s(w, "task");
  if (!task_id.empty()) {
    for (const Json& t : array_of(snap, "tasks")) {
      if (!member(t, "id").is_string() || s(t, "id") != task_id) continue;
      line += "  task=" + task_ref(t);
      const std::string title = s(t, "title");
      if (!text::trim(title).empty()) line += " " + clip(title, 40);
      break;
    }
  }
  return line + "\n";
}

// What a take-back kept of a worktree being made: where its folder went, or the branch left.
std::string kept_line(const Json& k) {
  // The folder's present path is preferred; "was" is printed only when "path" is empty.
  const std::string path = s(k, "path");
  std::string line = "kept  " + (path.empty() ? s(k, "was") : path);
  const std::string branch = s(k, "branch");
  if (!branch.empty()) line += "  branch=" + branch;
  return line + "  (" + s(k, "why") + ")\n";
}

}  // namespace

// With words, the result is all or nothing: the first word that names no agent returns the error
// and drops the lines gathered so far. Without words, the order is project worktrees, task hubs,
// agents, then kept worktrees.
Out ls(Conn& conn, const Args& words) {
  auto snap = conn.snapshot();
  if (!snap) return fail(snap.error());
  std::string out;
  if (!words.empty()) {
    for (const std::string& word : words) {
      const auto agent = find_agent(*snap, word);
      if (!agent) return error_text("no such agent: " + word);
      out += agent_line(*snap, *agent);
    }
    return trimmed_end(std::move(out));
  }
  for (const Json& p : array_of(*snap, "projects")) {
    for (const Json& w : array_of(p, "worktrees")) out += worktree_line(*snap, w);
  }
  for (const Json& t : array_of(*snap, "tasks")) {
    const Json& hub = member(t, "hub");
    // Only a task whose "hub" is an object has a folder of its own to list; other tasks are
    // skipped.
    if (!hub.is_object()) continue;
    out += "hub   " + short_id(s(t, "id")) + "  " + task_title(t) + "  " + s(hub, "root_dir") + "  (" +
           std::to_string(array_of(hub, "mounts").size()) + " mounts)\n";
  }
  for (const Json& a : array_of(*snap, "agents")) out += agent_line(*snap, a);
  for (const Json& k : array_of(*snap, "kept_worktrees")) out += kept_line(k);
  if (out.empty()) out = "nothing open";
  return trimmed_end(std::move(out));
}

Out projects(Conn& conn, const Args&) {
  auto snap = conn.snapshot();
  if (!snap) return fail(snap.error());
  std::string out;
  for (const Json& p : array_of(*snap, "projects")) {
    // The plural follows the count: 1 gives "1 tree", while 0 and 2 give "0 trees" and "2 trees".
    const std::size_t n = array_of(p, "worktrees").size();
    out +=
        s(p, "name") + "  " + s(p, "path") + "  " + std::to_string(n) + " tree" + (n == 1 ? "" : "s") + "\n";
  }
  if (out.empty()) out = "no projects";
  return trimmed_end(std::move(out));
}

// A failed list_backends ends the command, but a failed get_settings only leaves the configured id
// empty, so the table is still printed.
Out backends(Conn& conn, const Args&) {
  auto list = conn.call("list_backends", Json::object());
  if (!list) return fail(list.error());
  // Without settings the default is the first installed backend.
  const auto settings = conn.call("get_settings", Json::object());
  const std::string configured = settings ? s(*settings, "default_backend") : std::string();
  std::string out;
  std::optional<std::string> first_ok;
  bool configured_ok = false;
  for (const Json& b : array_of(*list, "backends")) {
    const bool ok = is_true(b, "ok");
    const std::string id = s(b, "id");
    out +=
        pad_to(id, 10) + " " + pad_to(s(b, "name"), 18) + " " + (ok ? "installed" : "not installed") + "\n";
    if (ok && !first_ok) first_ok = id;
    // The configured backend counts only if it is in the list and installed. With "b" configured
    // but not installed and "a" installed, the default shown is "a".
    if (ok && !configured.empty() && id == configured) configured_ok = true;
  }
  std::string chosen;
  if (configured_ok) {
    chosen = configured;
  } else if (first_ok) {
    chosen = *first_ok;
  }
  if (!chosen.empty()) {
    out += "\ndefault: " + chosen + "  (vesk spawn with no --backend)";
  } else {
    out += "\ndefault: none \u2014 no agent CLI is installed";
  }
  return out;
}

// Prints the path of the new worktree. The project is settled from a snapshot before
// create_worktree is sent, so an unknown project ends the command with nothing created.
Out worktree_new(Conn& conn, const Args& words) {
  const Flags f = parse_flags(words, {"branch", "project"});
  if (f.positional.empty())
    return error_text("usage: vesk worktree new <label> [--branch <b>] [--project <p>]");
  const std::string& label = f.positional.front();
  auto snap = conn.snapshot();
  if (!snap) return fail(snap.error());
  auto project = pick_project(*snap, f.get("project"));
  if (!project) return fail(project.error());
  // Without --branch the label doubles as the branch name.
  const std::string branch = f.get("branch").value_or(label);
  Json params{{"project_id", *project},
              {"label", label},
              {"branch", branch},
              {"caller_agent_id", env::var("VESK_AGENT_ID").value_or("")}};
  auto answer = conn.call("create_worktree", std::move(params));
  if (!answer) return fail(answer.error());
  // The new worktree is looked up in the snapshot that came with the answer, since the one fetched
  // above predates it. If it isn't found there, the command still succeeds, with empty text.
  const Json& after = member(*answer, "snapshot");
  const auto made = find_worktree(after, s(*answer, "worktree_id"));
  if (!made) return std::string();
  return s(*made, "path");
}

}  // namespace talvo::cli
