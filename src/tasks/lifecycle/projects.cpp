#include "tasks/lifecycle/projects.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/common/text.h"
#include "core/makings/makings.h"
#include "core/removals/removals.h"
#include "git/git.h"
#include "github/discover.h"
#include "platform/dirs.h"
#include "tasks/records/ops.h"
#include "tasks/records/serving.h"
#include "tasks/records/task_hub.h"
#include "tasks/worktrees/teardown.h"
#include "wire/snapshot.h"

namespace talvo::tasks {
namespace stdfs = std::filesystem;
using error::Error;

namespace {

constexpr std::size_t kMaxFolderNameBytes = 64;

// Commits the change and takes the answer's snapshot, still under the lock; a failed save takes
// the change back and is the answer.
Result<ProjectAnswer> saved_answer(state::RuntimeState& shared, registry::Change& change,
                                   const registry::Registry& reg, Json body) {
  if (auto saved = change.commit(shared.paths.registry()); !saved) return fail(std::move(saved.error()));
  return ProjectAnswer{std::move(body), registry::snapshot_bare(reg)};
}

// Whether `folder` lies strictly below `root`, compared as written.
bool lies_below_root(const stdfs::path& root, const stdfs::path& folder) {
  const stdfs::path rel = folder.lexically_relative(root);
  return !rel.empty() && rel != "." && *rel.begin() != "..";
}

// Whether a managed project's folder may be deleted with the project: only when it lies below the
// projects root and no link lies on the way to it (the recorded folder is its own canonical form).
bool managed_folder_may_go(const stdfs::path& projects_root, const stdfs::path& folder) {
  std::error_code ec;
  const stdfs::path root = stdfs::weakly_canonical(git::expand_tilde(projects_root), ec);
  if (ec) return false;
  const stdfs::path real = stdfs::canonical(folder, ec);
  return !ec && real == folder && lies_below_root(root, real) && stdfs::is_directory(real, ec);
}

bool is_name_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// The alias as stored: line breaks become spaces, then white space goes from both ends.
std::string one_line_alias(std::string alias) {
  std::ranges::replace(alias, '\n', ' ');
  std::ranges::replace(alias, '\r', ' ');
  return std::string(text::trim(alias));
}

std::optional<std::string> trimmed_setting(const params::Params& params, std::string_view key) {
  auto value = params.any_text(key);
  if (!value) return std::nullopt;
  return std::string(text::trim(*value));
}

// Sets an optional setting from its trimmed text: empty clears it.
template <class T>
void set_or_clear_setting(std::optional<T>& field, const std::optional<std::string>& value) {
  if (!value) return;
  if (value->empty()) {
    field.reset();
  } else {
    field = T(*value);
  }
}

// Runs git in `dir`, dropping its output.
Result<void> project_git(const stdfs::path& dir, git::Args args) {
  if (auto out = git::git(dir, args); !out) return fail(std::move(out.error()));
  return {};
}

// The new project's repository in its folder: on "main", with one empty commit.
Result<void> start_repository(const stdfs::path& folder) {
  if (auto r = project_git(folder, {"init", "-b", "main"}); !r) return r;
  git::Args commit = git::system_identity();
  commit.insert(commit.end(), {"commit", "--allow-empty", "-m", "init"});
  return project_git(folder, std::move(commit));
}

// A folder by its device and inode, which stay with it wherever it is moved.
struct FolderId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FolderId&, const FolderId&) = default;
};

std::optional<FolderId> folder_id(const stdfs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return FolderId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// The folder an unload a stop cut short hid, as its record names it; none in a record without it.
std::optional<FolderId> hidden_by(const Serving& cut) {
  if (!cut.folder_device || !cut.folder_inode) return std::nullopt;
  return FolderId{*cut.folder_device, *cut.folder_inode};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Import, unload, discovery

Result<ProjectAnswer> import_project(state::RuntimeState& shared, const std::string& path) {
  // git is read first, with the registry free: no lock is held across a child.
  (void)promote_git(shared);
  auto read = registry::Registry::read_import(stdfs::path(path));
  if (!read) return fail(std::move(read.error()));
  Result<ProjectAnswer> answer;
  {
    auto reg = shared.registry.lock();
    registry::Change change(*reg);
    auto outcome = reg->import(*read);
    if (!outcome) {
      change.take_back();
      return fail(std::move(outcome.error()));
    }
    Json body{{"project_id", outcome->project_id},
              {"created", outcome->created},
              {"focused", outcome->focused},
              {"preselect_worktree", nullptr}};
    if (outcome->preselect_worktree) body["preselect_worktree"] = *outcome->preselect_worktree;
    answer = saved_answer(shared, change, *reg, std::move(body));
  }
  if (answer) emit_registry(shared);
  return answer;
}

namespace {

// The unload, announcing nothing. `cut`: the record of the unload a stop cut short after it hid
// the project's folder, which is finished here; whatever is at the project's path now is another
// folder, made since, and is never taken for the project's.
Result<ProjectAnswer> unload_records(state::RuntimeState& shared, Host& host, std::string_view project_id,
                                     bool delete_dir, const Serving* cut = nullptr) {
  std::optional<stdfs::path> folder;
  {
    auto reg = shared.registry.lock();
    auto found = reg->project(project_id);
    if (!found) return fail(std::move(found.error()));
    if (delete_dir && (*found)->managed) folder = (*found)->path;
  }
  const std::optional<FolderId> found_folder = folder ? folder_id(*folder) : std::nullopt;
  if (cut && (!found_folder || found_folder != hidden_by(*cut))) folder.reset();
  Result<ProjectAnswer> answer;
  const auto records = [&]() -> Result<void> {
    auto reg = shared.registry.lock();
    auto found = reg->project(project_id);
    if (!found) return fail(std::move(found.error()));
    const registry::ProjectRec project = **found;
    registry::Change change(*reg);
    const auto affected = task_hub::affected_hubs_for_project(*reg, project_id);
    std::vector<std::string> trees;
    for (const auto& tree : project.worktrees) trees.push_back(tree.id);
    DroppedAgents agents(*reg, std::move(trees));
    if (auto gone = reg->unload_project(project_id); !gone) {
      change.take_back();
      return fail(std::move(gone.error()));
    }
    answer = saved_answer(shared, change, *reg, Json{{"ok", true}});
    if (!answer) return fail(answer.error());
    agents.forget(host);
    task_hub::cleanup_unlinked_mounts(*reg, affected);
    return {};
  };
  if (!folder || !managed_folder_may_go(projects_root(shared), *folder)) {
    if (auto changed = records(); !changed) return fail(std::move(changed.error()));
    return answer;
  }
  // The folder goes aside first, recorded as serving the unload, and is deleted in the background
  // once the change is saved: the request never waits on the size of the tree, and a stop after the
  // save leaves the folder to the next start's removals, never to no one.
  Serving serves;
  serves.request = Serving::Request::unload;
  serves.project_id = std::string(project_id);
  serves.force = true;
  if (found_folder) {
    serves.folder_device = found_folder->device;
    serves.folder_inode = found_folder->inode;
  }
  const std::vector<removals::Tree> plain{{{}, *folder, std::nullopt}};
  if (auto removed =
          removals::remove_trees(shared.remover, plain, true, removals::Records{serves.to_json(), records});
      !removed) {
    return fail(std::move(removed.error()));
  }
  return answer;
}

}  // namespace

Result<ProjectAnswer> unload_project(state::RuntimeState& shared, Host& host, std::string_view project_id,
                                     bool delete_dir) {
  auto unloaded = unload_records(shared, host, project_id, delete_dir);
  if (unloaded) emit_registry(shared);
  return unloaded;
}

bool unload_cut_short(const registry::Registry& reg, const Serving& cut, const stdfs::path& hidden,
                      const stdfs::path& from) {
  if (!cut.project_id) return false;
  const auto project = reg.project(*cut.project_id);
  if (!project || !git::same_path((*project)->path, from)) return false;
  if (const auto meant = hidden_by(cut)) return folder_id(hidden) == meant;
  std::error_code ec;
  return stdfs::symlink_status(from, ec).type() == stdfs::file_type::not_found;
}

Result<std::function<void()>> finish_cut_unload(state::RuntimeState& shared, Host& host, const Serving& cut) {
  if (!cut.project_id) return fail(Error::msg("the record names no project"));
  auto unloaded = unload_records(shared, host, *cut.project_id, true, &cut);
  if (!unloaded) return fail(std::move(unloaded.error()));
  return std::function<void()>([&shared] { emit_registry(shared); });
}

Json discover_projects(state::RuntimeState& shared) {
  const stdfs::path home = platform::home_dir().value_or("/");
  const auto known = shared.registry.with([](const registry::Registry& reg) {
    std::vector<stdfs::path> folders;
    for (const auto& p : reg.projects) {
      if (!p.hidden) folders.push_back(p.path);
    }
    return folders;
  });
  const auto excluded = shared.settings.with([&](const settings::Settings& s) {
    std::vector<stdfs::path> roots{shared.paths.worktrees, shared.paths.tasks, home / "VeskTasks"};
    if (s.worktree_root) roots.push_back(*s.worktree_root);
    if (s.tasks_hub_root) roots.push_back(*s.tasks_hub_root);
    return roots;
  });
  Json list = Json::array();
  for (const auto& found : discover::discover_projects(home, excluded, known))
    list.push_back(found.to_json());
  return Json{{"projects", std::move(list)}};
}

// ---------------------------------------------------------------------------------------------
// Managed projects

bool is_plain_folder_name(std::string_view name) {
  const std::string_view n = text::trim(name);
  if (n.empty() || n.size() > kMaxFolderNameBytes || n.front() == '.') return false;
  for (std::size_t i = 0; i < n.size();) {
    const char32_t c = text::decode_one(n, i);
    if (c == U'/' || c == U'\\' || is_name_control(c)) return false;
  }
  return true;
}

Result<ProjectAnswer> create_managed_project(state::RuntimeState& shared, std::string_view name,
                                             bool git_init) {
  if (!is_plain_folder_name(name)) return fail(Error::msg("name has to be a plain folder name"));
  const stdfs::path folder = git::expand_tilde(projects_root(shared)) / std::string(text::trim(name));
  std::error_code ec;
  if (stdfs::exists(stdfs::symlink_status(folder, ec))) return fail(Error::occupied_path(folder));
  // A project whose unload has moved its folder aside and not yet saved is not this request's:
  // taking its record over would leave the new folder to what that unload does next.
  const auto removing = shared.remover.still_hidden();
  const bool aside = std::ranges::any_of(
      removing, [&](const removals::Entry& e) { return e.from && git::same_path(*e.from, folder); });
  const bool recorded = aside && shared.registry.with([&](const registry::Registry& reg) {
    return std::ranges::any_of(reg.projects,
                               [&](const registry::ProjectRec& p) { return git::same_path(p.path, folder); });
  });
  if (recorded) return fail(Error::occupied_path(folder));
  // The folder is recorded before it is made and kept once the registry names the project: a
  // failed step or a stop before the save takes it back, so the request can be sent again.
  makings::Batch batch(shared.makings, "create_managed_project");
  const auto fill = [&]() -> Result<void> { return git_init ? start_repository(folder) : Result<void>(); };
  if (auto made = makings::make_project_folder(folder, git_init, fill); !made)
    return fail(std::move(made.error()));

  (void)promote_git(shared);
  auto read = registry::Registry::read_import(folder);
  if (!read) return fail(std::move(read.error()));
  Result<ProjectAnswer> answer;
  {
    auto reg = shared.registry.lock();
    registry::Change change(*reg);
    auto outcome = reg->import(*read);
    if (!outcome) {
      change.take_back();
      return fail(std::move(outcome.error()));
    }
    auto found = reg->project_mut(outcome->project_id);
    if (!found) {
      change.take_back();
      return fail(Error::unknown_project());
    }
    registry::ProjectRec& project = **found;
    // A plain folder inside another repository imports as that repository: nothing of it is ours.
    if (!git::same_path(project.path, folder)) {
      const std::string holder = project.path.string();
      change.take_back();
      return fail(Error::msg(fmt::format("{} lies inside the repository {}", folder.string(), holder)));
    }
    project.managed = true;
    answer = saved_answer(shared, change, *reg, Json{{"project_id", project.id}, {"path", folder.string()}});
  }
  if (answer) emit_registry(shared);
  return answer;
}

// ---------------------------------------------------------------------------------------------
// Project settings

ProjectSettings ProjectSettings::read(const params::Params& params) {
  ProjectSettings out;
  if (auto alias = params.any_text("alias")) out.alias = one_line_alias(std::move(*alias));
  out.base_branch = trimmed_setting(params, "base_branch");
  out.setup_script = trimmed_setting(params, "setup_script");
  out.worktree_dir = trimmed_setting(params, "worktree_dir");
  return out;
}

bool ProjectSettings::touches_git() const {
  return base_branch.has_value() || setup_script.has_value() || worktree_dir.has_value();
}

bool alias_taken(const registry::Registry& registry, std::string_view project_id, std::string_view alias) {
  const std::string want = text::ascii_lower(alias);
  return std::ranges::any_of(registry.projects, [&](const registry::ProjectRec& p) {
    if (p.hidden || p.id == project_id) return false;
    return text::ascii_lower(p.id) == want || text::ascii_lower(p.dir_name()) == want ||
           text::ascii_lower(task_hub::project_display_name(p)) == want;
  });
}

Result<ProjectAnswer> set_project_settings(state::RuntimeState& shared, std::string_view project_id,
                                           const ProjectSettings& change) {
  (void)promote_git(shared);
  stdfs::path folder;
  {
    auto reg = shared.registry.lock();
    auto found = reg->project(project_id);
    if (!found) return fail(std::move(found.error()));
    if (change.touches_git() && (*found)->kind == protocol::ProjectKind::folder)
      return fail(Error::not_git());
    folder = (*found)->path;
  }
  if (change.base_branch && !change.base_branch->empty()) {
    const auto there = git::branch_exists_on(folder, *change.base_branch, "origin");
    if (!there) return fail(std::move(there.error()));
    if (!*there) return fail(Error::msg(fmt::format("no branch named {}", *change.base_branch)));
  }

  Result<ProjectAnswer> answer;
  {
    auto reg = shared.registry.lock();
    registry::Change edit(*reg);
    auto found = reg->project_mut(project_id);
    if (!found) return fail(std::move(found.error()));
    registry::ProjectRec& project = **found;
    if (change.alias && !change.alias->empty() && project.alias != change.alias &&
        alias_taken(*reg, project_id, *change.alias)) {
      return fail(Error::msg(fmt::format("Another project is already called \"{}\".", *change.alias)));
    }
    set_or_clear_setting(project.alias, change.alias);
    set_or_clear_setting(project.base_branch, change.base_branch);
    set_or_clear_setting(project.setup_script, change.setup_script);
    set_or_clear_setting(project.worktree_dir, change.worktree_dir);
    answer = saved_answer(shared, edit, *reg, Json::object());
  }
  if (answer) emit_registry(shared);
  return answer;
}

Result<ProjectAnswer> set_lineup_alias(state::RuntimeState& shared,
                                       const std::vector<std::string>& project_ids, std::string_view alias) {
  const std::string key = registry::lineup_key(project_ids);
  std::vector<std::string> ids;
  for (const auto& id : project_ids) {
    if (const auto trimmed = text::trim(id); !trimmed.empty()) ids.emplace_back(trimmed);
  }
  std::ranges::sort(ids);
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.size() < 2) return fail(Error::msg("Multi-repo alias requires at least 2 projects."));

  Result<ProjectAnswer> answer;
  {
    auto reg = shared.registry.lock();
    registry::Change change(*reg);
    auto& aliases = reg->lineup_aliases;
    const auto at = aliases.find(key);
    if (!alias.empty()) {
      for (const auto& id : ids) {
        if (!reg->project(id)) return fail(Error::msg(fmt::format("No project with id {}.", id)));
      }
      aliases.insert_or_assign(key, std::string(alias));
    } else if (at != aliases.end()) {
      aliases.erase(at);
    }
    answer = saved_answer(shared, change, *reg, Json{{"key", key}});
  }
  if (answer) emit_registry(shared);
  return answer;
}

}  // namespace talvo::tasks
