// The hidden `vesk space` command: the older words for the task and hub commands.
#include <fmt/format.h>

#include "cli/args.h"
#include "cli/commands.h"
#include "cli/lookup.h"
#include "cli/read_json.h"
#include "cli/task_ops.h"
#include "cli/tasks.h"

namespace talvo::cli {

namespace {

// The empty case is split off because begin() + 1 is not valid on an empty vector.
Args after_first(const Args& words) { return words.empty() ? Args{} : Args(words.begin() + 1, words.end()); }

// `--task` wins when both spellings are given.
std::optional<std::string> task_flag(const Flags& f) {
  if (auto t = f.get("task")) return t;
  return f.get("space");
}

// The task is named by flag or else by the first plain word; with neither, the empty reference
// goes to resolve_task_or_current.
Out space_close(const Call& call, const Args& words) {
  Args rest = words;
  const bool force = take_switch(rest, "force");
  const Flags f = parse_flags(rest, {"space", "task"});
  std::optional<std::string> reference = task_flag(f);
  if (!reference && !f.positional.empty()) reference = f.positional.front();
  auto snap = call("snapshot", Json::object());
  if (!snap) return fail(snap.error());
  auto task = resolve_task_or_current(*snap, reference, kTaskDoneUsage);
  if (!task) return fail(task.error());
  const std::string id = s(*task, "id");
  // `keep_worktree` is fixed to false: this older form has no switch for it.
  auto answer = call("task_complete", Json{{"task_id", id}, {"keep_worktree", false}, {"force", force}});
  if (!answer) return fail(answer.error());
  return "archived  " + short_id(id);
}

Out space_rename(const Call& call, const Args& words) {
  const Flags f = parse_flags(words, {"space", "task"});
  if (f.positional.empty()) return error_text("usage: vesk task edit [<task>] --title <name>");
  // The title is the first plain word alone, so a name with spaces needs quotes. The task itself
  // can be named only by flag.
  TaskEditInput in;
  in.reference = task_flag(f);
  in.title = f.positional.front();
  return task_edit_inner(call, in);
}

}  // namespace

// One line without a final line feed, for example "task  1a2b3c4d  Login  /hubs/login  [api:main,
// web]", where `web` has no branch. Without mounts it ends after the folder.
std::string format_hub_receipt(const Json& task) {
  const Json& hub = member(task, "hub");
  std::string out =
      fmt::format("task  {}  {}  {}", short_id(s(task, "id")), task_title(task), s(hub, "root_dir"));
  const Json& mounts = array_of(hub, "mounts");
  if (mounts.empty()) return out;
  std::string list;
  for (const Json& m : mounts) {
    if (!list.empty()) list += ", ";
    const std::string branch = s(m, "branch");
    list += branch.empty() ? s(m, "alias") : s(m, "alias") + ":" + branch;
  }
  return out + "  [" + list + "]";
}

// run_on passes these words on unchecked. Without any, the task is shown as for a bare `info`.
Out space_via(const Call& call, const Args& words) {
  if (words.empty()) return task_show_inner(call, std::nullopt);
  const std::string& sub = words.front();
  const Args rest = after_first(words);
  if (sub == "info") {
    return task_show_inner(call, rest.empty() ? std::nullopt : std::optional<std::string>(rest.front()));
  }
  if (sub == "new") {
    auto task = create_hub(call, parse_space_new_args(rest));
    if (!task) return fail(task.error());
    return format_hub_receipt(*task);
  }
  if (sub == "mount" || sub == "expand") return task_mount_via(call, rest);
  if (sub == "unmount") return task_unmount_via(call, rest);
  if (sub == "plan") return task_plan_via(call, rest);
  if (sub == "close") return space_close(call, rest);
  if (sub == "rename") return space_rename(call, rest);
  // A word that is no subcommand is taken as a task reference, so `vesk space 12` equals `vesk
  // space info 12`. A new subcommand therefore hides a task referred to by that same word, except
  // through `info`.
  return task_show_inner(call, sub);
}

// Wraps the connection as a Call, the only thing the functions above need to send requests.
Out space(Conn& conn, const Args& words) { return space_via(conn_call(conn), words); }

}  // namespace talvo::cli
