/*
 * Turns request parameters into a registered task whose hub folder mounts the main worktree of
 * each project named. Parameters are read before the registry is locked; under the lock the
 * references are resolved, title, slug and aliases are chosen, the folder is built, and the task
 * is added and saved. A failure while building or saving removes the folder again. Events go out
 * only after a successful save, once the lock is released.
 */
#include "tasks/hubs/hub_create.h"

#include <algorithm>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/common/text.h"
#include "core/makings/makings.h"
#include "git/git.h"
#include "tasks/hubs/hub_mount.h"
#include "tasks/records/ops.h"
#include "tasks/records/task_hub.h"
#include "tasks/records/tasks.h"
#include "tasks/worktrees/teardown.h"
#include "wire/snapshot.h"

namespace talvo::task_hub {
namespace hub_create_impl {

namespace stdfs = std::filesystem;

// Optional fields stay unset when the request gave nothing usable, which lets `create_hub` tell a
// given title from a default one.
struct Request {
  std::optional<std::string> title;
  std::optional<std::string> brief;
  std::optional<bool> title_locked;
  std::vector<std::string> references;
  std::map<std::string, std::string, std::less<>> aliases;  // project id -> wanted alias
};

// The order of `keys` is their priority: with {"title", "name"}, "name" counts only when "title"
// yields no text.
std::optional<std::string> first_text(const params::Params& params,
                                      std::initializer_list<std::string_view> keys) {
  for (const std::string_view key : keys) {
    if (auto text = params.trimmed(key)) return text;
  }
  return std::nullopt;
}

// Entries of the wrong type are skipped, not refused, so a malformed list can end up as no
// references at all.
Request read_request(const params::Params& params) {
  Request req;
  req.title = first_text(params, {"title", "name"});
  req.brief = first_text(params, {"brief", "goal", "notes"});
  req.title_locked = params.boolean("title_locked");
  const Json* list = params.present("project_ids");
  // "projects" is consulted only when "project_ids" is not present; a "project_ids" that is no
  // array does not fall back to it.
  if (list == nullptr) list = params.member("projects");
  if (list != nullptr && list->is_array()) {
    for (const Json& element : *list) {
      if (!element.is_string()) continue;
      const std::string_view ref = text::trim(element.get_ref<const std::string&>());
      if (!ref.empty()) req.references.emplace_back(ref);
    }
  }
  if (const Json* wanted = params.member("aliases"); wanted != nullptr && wanted->is_object()) {
    for (const auto& [project_id, alias] : wanted->items()) {
      if (!alias.is_string()) continue;
      // An alias that fails validation is dropped, and its project later gets an automatic one.
      if (auto valid = validate_alias(alias.get_ref<const std::string&>())) req.aliases[project_id] = *valid;
    }
  }
  return req;
}

// A project to mount, with the worktree that goes in.
struct Mounted {
  // Borrowed, not owned: `create_hub` uses it only while it holds the registry lock.
  const registry::ProjectRec* project = nullptr;
  std::string worktree_id;
};

// One reference that does not resolve, or a project without a usable main worktree, fails the
// whole request. Order of first mention is kept.
Result<std::vector<Mounted>> resolve_all(const registry::Registry& reg,
                                         const std::vector<std::string>& refs) {
  std::vector<Mounted> out;
  for (const std::string& ref : refs) {
    auto project = resolve_project(reg, ref);
    if (!project) return fail(std::move(project.error()));
    const registry::ProjectRec& p = **project;
    // Compared by id after resolving, because two different references may lead to the same
    // project; it is mounted once.
    if (std::ranges::any_of(out, [&](const Mounted& m) { return m.project->id == p.id; })) continue;
    auto main = usable_main_worktree(p);
    if (!main) return fail(std::move(main.error()));
    out.push_back({&p, (*main)->id});
  }
  return out;
}

std::string default_title(const std::vector<Mounted>& mounted) {
  if (mounted.empty()) return "Multi-repo task";
  // Four projects give the first name "+ 3 more"; three are all written out, joined by " + ".
  if (mounted.size() > 3) {
    return fmt::format("{} + {} more", project_display_name(*mounted.front().project), mounted.size() - 1);
  }
  std::string title;
  for (const Mounted& m : mounted) {
    if (!title.empty()) title += " + ";
    title += project_display_name(*m.project);
  }
  return title;
}

// Wanted aliases first (the first project to want one gets it), then automatic ones that repeat
// none of them.
std::vector<std::string> choose_aliases(const std::vector<Mounted>& mounted, const Request& req) {
  // If the second project wants "api", this pass reserves it before the first gets an automatic
  // alias. If both want "api", the second falls through to an automatic one.
  std::vector<std::optional<std::string>> claimed(mounted.size());
  std::set<std::string, std::less<>> taken;
  for (std::size_t i = 0; i < mounted.size(); ++i) {
    const auto wanted = req.aliases.find(mounted[i].project->id);
    if (wanted == req.aliases.end() || taken.contains(wanted->second)) continue;
    claimed[i] = wanted->second;
    taken.insert(wanted->second);
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < mounted.size(); ++i) {
    if (!claimed[i]) {
      claimed[i] = unique_alias_checking(taken, *mounted[i].project);
      taken.insert(*claimed[i]);
    }
    // One alias per project, in the order of `mounted`; `create_hub` pairs the two lists by index.
    out.push_back(std::move(*claimed[i]));
  }
  return out;
}

}  // namespace hub_create_impl

Result<CreatedHub> create_hub(state::RuntimeState& shared, const params::Params& params) {
  using namespace hub_create_impl;
  const Request req = read_request(params);
  const stdfs::path hubs_root = git::expand_tilde(tasks::tasks_hub_root(shared));

  CreatedHub out;
  // The hub folder made: taken back unless the task is registered when the request ends.
  makings::Batch batch(shared.makings, "task_create_hub");
  {
    // Held until the snapshot is taken, so the project pointers and the chosen slug rest on one
    // state of the registry.
    auto reg = shared.registry.lock();
    auto mounted = resolve_all(*reg, req.references);
    if (!mounted) return fail(std::move(mounted.error()));

    registry::TaskRec task;
    task.id = registry::new_id();
    task.title = req.title ? *req.title : default_title(*mounted);
    // An explicit flag wins; without one, a title from the request is locked and a default title
    // is not.
    task.title_locked = req.title_locked.value_or(req.title.has_value());
    task.brief = req.brief;
    task.stage = registry::Stage::in_progress;
    task.created_ts = task.stage_ts = registry::now_ms();
    registry::TaskHub hub;
    hub.slug = unique_slug(hubs_root, *reg, *task.title, task.id);
    hub.root_dir = hubs_root / hub.slug;
    hub.root_worktree_id = registry::new_id();
    hub.root_worktree = make_root_worktree(task.id, *task.title, hub.root_dir, hub.root_worktree_id);
    const std::vector<std::string> aliases = choose_aliases(*mounted, req);
    std::vector<std::string> project_ids;
    for (std::size_t i = 0; i < mounted->size(); ++i) {
      const Mounted& m = (*mounted)[i];
      hub.mounts.push_back({aliases[i], m.project->id, m.worktree_id, false});
      project_ids.push_back(m.project->id);
    }
    task.hub = std::move(hub);

    // The hub folder is made here, under a name nothing used: it goes with a refused task.
    const registry::TaskHub made = *task.hub;
    if (auto built = ensure_synthetic_root(task, *reg); !built) {
      tasks::remove_hub_folder(shared, made.root_dir, aliases, made.slug);
      return fail(std::move(built.error()));
    }
    // Opened ahead of the first registry edit, so the lineup and the new task belong to the same
    // change.
    registry::Change change(*reg);
    reg->record_lineup(project_ids);
    // The view and both ids are read out before `task` is moved from below.
    out.task = registry::build_task_view(*reg, task);
    out.task_id = task.id;
    out.worktree_id = task.hub->root_worktree_id;
    reg->tasks.push_back(std::move(task));
    if (auto saved = change.commit(shared.paths.registry()); !saved) {
      tasks::remove_hub_folder(shared, made.root_dir, aliases, made.slug);
      return fail(std::move(saved.error()));
    }
    // Taken after the commit and under the same lock, so it includes the new task.
    out.snapshot = registry::snapshot_bare(*reg);
  }
  tasks::emit_registry(shared);
  tasks::emit_task(shared, "task.created", out.task_id, tasks::created_key(out.task_id), {});
  return out;
}

}  // namespace talvo::task_hub
