// The user's projects: importing, unloading and discovering them, managed projects, a project's
// own settings and a lineup's name.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/common/text.h"

#include "runtime/methods/tasks_handlers.h"
#include "runtime/runtime.h"
#include "tasks/lifecycle/projects.h"

namespace talvo::runtime {
namespace {

// Imports, unloads, creates and configures projects and names a lineup. The operations behind
// these handlers build the JSON body themselves, so `project_reply` only moves the body and the
// registry snapshot into the reply, or passes the error on. Discovery stands apart: it ignores its
// params, has no error path here and replies without a snapshot.
Result<Reply> project_reply(Result<tasks::ProjectAnswer> answer) {
  if (!answer) return fail(std::move(answer.error()));
  return Reply(std::move(answer->body), std::move(answer->snapshot), SnapshotKind::registry);
}

}  // namespace

Result<Reply> import_project(Runtime& rt, const Params& params) {
  auto path = params.text("path");
  if (!path) return fail(std::move(path.error()));
  return project_reply(tasks::import_project(rt.shared(), *path));
}

Result<Reply> unload_project(Runtime& rt, const Params& params) {
  auto id = params.text("project_id");
  if (!id) return fail(std::move(id.error()));
  // Only a JSON true asks for the folder to be deleted, so a missing or mistyped "delete_dir"
  // leaves that off.
  return project_reply(tasks::unload_project(rt.shared(), rt, *id, params.flag("delete_dir")));
}

Result<Reply> discover_projects(Runtime& rt, const Params& /*params*/) {
  return Reply(tasks::discover_projects(rt.shared()));
}

Result<Reply> create_managed_project(Runtime& rt, const Params& params) {
  auto name = params.text("name");
  if (!name) return fail(std::move(name.error()));
  // The default is the reverse of "delete_dir": git is set up unless "git_init" is a JSON false.
  return project_reply(
      tasks::create_managed_project(rt.shared(), *name, params.flag_default_true("git_init")));
}

Result<Reply> set_project_settings(Runtime& rt, const Params& params) {
  auto id = params.text("project_id");
  if (!id) return fail(std::move(id.error()));
  return project_reply(tasks::set_project_settings(rt.shared(), *id, tasks::ProjectSettings::read(params)));
}

Result<Reply> set_lineup_alias(Runtime& rt, const Params& params) {
  std::vector<std::string> ids;
  // An array wins even when it is empty or holds no strings; "key" is then not looked at. Elements
  // that are not strings are dropped.
  if (const Json* listed = params.member("project_ids"); listed != nullptr && listed->is_array()) {
    for (const Json& id : *listed) {
      if (id.is_string()) ids.push_back(id.get<std::string>());
    }
  } else if (auto key = params.any_text("key")) {
    // Empty parts are kept: "a+b" gives "a" and "b", "a+" gives "a" and an empty id, and an empty
    // key gives one empty id. `start` can reach the length of the key but not pass it, so `substr`
    // stays in range.
    for (std::size_t start = 0;;) {
      const std::size_t plus = key->find('+', start);
      ids.push_back(key->substr(start, plus == std::string::npos ? std::string::npos : plus - start));
      if (plus == std::string::npos) break;
      start = plus + 1;
    }
  }
  // A missing alias counts as empty, which removes the lineup's name.
  std::string alias = params.any_text("alias").value_or("");
  // Line breaks are replaced before the trim so that those at either end go too. Each character is
  // replaced on its own, so a "\r\n" inside the alias leaves two spaces.
  std::ranges::replace(alias, '\n', ' ');
  std::ranges::replace(alias, '\r', ' ');
  return project_reply(tasks::set_lineup_alias(rt.shared(), ids, text::trim(alias)));
}

}  // namespace talvo::runtime
