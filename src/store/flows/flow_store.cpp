/*
 * Turns definition ids into JSON file paths and reads, writes and deletes the definitions behind
 * them. A file that can't be read answers as missing, one that can't be parsed as broken. Beside
 * the disk there is a snapshot held in two shared pointers, filled together by the first call that
 * needs it. Saves and removals touch the disk first and then put a changed copy in place of the
 * snapshot; a null `globals_` means there is nothing to refresh yet.
 */
#include "store/flows/flow_store.h"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "base/common/text.h"
#include "base/system/fs.h"
#include "store/flows/flow_validate.h"

namespace talvo::flow {

namespace stdfs = std::filesystem;

namespace {

bool store_is_file(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}

error::Error store_missing(std::string_view id) {
  return error::Error::msg(fmt::format("No agentflow named {}.", id));
}

std::optional<std::string> store_read_text(const stdfs::path& p) {
  auto text = fs::read_file(p);
  if (!text || !text::is_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

Result<FlowDef> store_parse(std::string_view text) {
  auto def = FlowDef::from_text(text);
  if (!def)
    return fail(error::Error::msg(fmt::format("The definition on disk is broken: {}", def.error().fmt())));
  return migrate_loaded_def(std::move(*def));
}

// Reads the file at `p`; `missing` when it cannot be read.
Result<FlowDef> store_load(const stdfs::path& p, error::Error missing) {
  auto text = store_read_text(p);
  if (!text) return fail(std::move(missing));
  return store_parse(*text);
}

}  // namespace

Store::Store(const paths::Paths& paths)
    : flows_dir_(paths.flows_dir()), tasks_dir_(paths.root / "tasks"), spaces_dir_(paths.root / "spaces") {}

std::optional<stdfs::path> Store::global_path(std::string_view id) const {
  if (!def_id_ok(id)) return std::nullopt;
  return flows_dir_ / (std::string(id) + ".json");
}

// The checks look only at the two ids, not at `tasks`, so the tasks/ and spaces/ paths for the
// same ids are both present or both empty. `get_in_task` and `reread_plan` rely on this when they
// dereference the spaces/ path untested.
std::optional<stdfs::path> Store::task_plan_path(const stdfs::path& tasks, std::string_view task_id,
                                                 std::string_view id) {
  if (!def_id_ok(id) || !fs::is_plain_component(task_id)) return std::nullopt;
  return tasks / std::string(task_id) / "plans" / (std::string(id) + ".json");
}

// Joins `id` into the path unchecked, so callers must check it first, as `get` and `remove` do
// through `global_path`. When several tasks hold the id, directory order decides which one wins.
std::optional<stdfs::path> Store::find_plan(std::string_view id) const {
  for (const auto* dir : {&tasks_dir_, &spaces_dir_}) {
    std::error_code ec;
    stdfs::directory_iterator it(*dir, ec);
    if (ec) continue;
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      auto candidate = it->path() / "plans" / (std::string(id) + ".json");
      if (store_is_file(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

Result<FlowDef> Store::get_global(std::string_view id) const {
  const auto p = global_path(id);
  if (!p) return fail(store_missing(id));
  return store_load(*p, store_missing(id));
}

Result<FlowDef> Store::get_in_task(std::string_view task_id, std::string_view id) const {
  auto missing = error::Error::msg(fmt::format("No plan flow named {} in task {}.", id, task_id));
  const auto primary = task_plan_path(tasks_dir_, task_id, id);
  if (!primary) return fail(std::move(missing));
  const auto p = store_is_file(*primary) ? *primary : *task_plan_path(spaces_dir_, task_id, id);
  return store_load(p, std::move(missing));
}

Result<FlowDef> Store::get(std::string_view id) const {
  const auto global = global_path(id);
  if (!global) return fail(store_missing(id));
  // The presence of the global file decides, not its content: a broken global definition answers
  // with its own error and doesn't fall through to a plan flow.
  if (store_is_file(*global)) return get_global(id);
  const auto plan = find_plan(id);
  if (!plan) return fail(store_missing(id));
  return store_load(*plan, store_missing(id));
}

const std::vector<FlowDef>& Store::list() const { return *shared_list(); }

std::shared_ptr<const std::vector<FlowDef>> Store::shared_list() const {
  if (!globals_) load();
  return globals_;
}

std::shared_ptr<const Store::Unlisted> Store::shared_unlisted() const {
  if (!globals_) load();
  return unlisted_;
}

void Store::load() const {
  auto listed = std::make_shared<std::vector<FlowDef>>();
  auto unlisted = std::make_shared<Unlisted>();
  std::error_code ec;
  for (stdfs::directory_iterator it(flows_dir_, ec); !ec && it != stdfs::directory_iterator();
       it.increment(ec)) {
    const auto& p = it->path();
    if (p.extension() != ".json") continue;
    auto text = store_read_text(p);
    auto def = text ? store_parse(*text) : Result<FlowDef>(fail(store_missing(p.stem().string())));
    // A global file that parses but names a task stays out of the list and goes to `unlisted` as a
    // good result, so `get_global` and the snapshot agree on it.
    if (def && !def->task_id) {
      listed->push_back(std::move(*def));
    } else if (def_id_ok(p.stem().string())) {
      unlisted->globals.insert_or_assign(p.stem().string(), std::move(def));
    }
  }
  // `save` finds its insertion point by binary search, so the list must be sorted before it is
  // published.
  sort_by_id(*listed);
  // A plan flow's file in tasks/ is read over one of the same names in spaces/.
  for (const auto* dir : {&tasks_dir_, &spaces_dir_}) {
    for (stdfs::directory_iterator task(*dir, ec); !ec && task != stdfs::directory_iterator();
         task.increment(ec)) {
      const std::string task_id = task->path().filename().string();
      if (!fs::is_plain_component(task_id)) continue;
      // The inner walk has its own error code because a task folder may have no plans/; sharing
      // `ec` would end the walk over the remaining tasks.
      std::error_code plan_ec;
      for (stdfs::directory_iterator plan(task->path() / "plans", plan_ec);
           !plan_ec && plan != stdfs::directory_iterator(); plan.increment(plan_ec)) {
        const auto& p = plan->path();
        const std::string id = p.stem().string();
        if (p.extension() != ".json" || !def_id_ok(id) || !store_is_file(p) ||
            unlisted->plans.contains(std::pair(id, task_id)))
          continue;
        unlisted->plans.emplace(std::pair(id, task_id), store_load(p, store_missing(id)));
      }
    }
    ec.clear();
  }
  // Both pointers are set together at the end, so a non-null `globals_` implies a non-null
  // `unlisted_`; `save`, `remove` and `reread_plan` depend on that.
  globals_ = std::move(listed);
  unlisted_ = std::move(unlisted);
}

// Needs a loaded snapshot, since it copies `*unlisted_`; callers test `globals_` first. If the
// tasks/ file is gone but a spaces/ file of the same names remains, the entry stays and answers
// with that one.
void Store::reread_plan(std::string_view task_id, std::string_view id) const {
  auto next = std::make_shared<Unlisted>(*unlisted_);
  const std::pair<std::string, std::string> key(id, task_id);
  const auto primary = task_plan_path(tasks_dir_, task_id, id);
  if (primary && (store_is_file(*primary) || store_is_file(*task_plan_path(spaces_dir_, task_id, id)))) {
    next->plans.insert_or_assign(key, get_in_task(task_id, id));
  } else {
    next->plans.erase(key);
  }
  unlisted_ = std::move(next);
}

Result<FlowDef> Store::Unlisted::get(std::string_view id) const {
  if (const auto global = globals.find(id); global != globals.end()) return global->second;
  // Plans are ordered by id, then task id, so this lands on the first task holding the id. With
  // keys (a, t2) and (c, t1), asking for a finds t2's plan, while b lands on (c, t1) and is turned
  // away by the id comparison.
  const auto plan = plans.lower_bound(std::pair(std::string(id), std::string()));
  if (plan != plans.end() && plan->first.first == id) return plan->second;
  return fail(store_missing(id));
}

Saved Store::save(const FlowDef& def) const {
  const auto target = def.task_id ? task_plan_path(tasks_dir_, *def.task_id, def.id) : global_path(def.id);
  if (!target) return fail(store_missing(def.id));
  if (auto made = fs::create_dir_all(target->parent_path()); !made) return made;
  if (auto written = fs::write_atomic(*target, def.to_text()); !written) return written;
  if (globals_ && !def.task_id) {
    // Copied, not changed in place: views handed out earlier keep the list they were given.
    auto next = std::make_shared<std::vector<FlowDef>>(*globals_);
    auto& defs = *next;
    const auto at = std::ranges::lower_bound(defs, def.id, std::less<>{}, &FlowDef::id);
    if (at != defs.end() && at->id == def.id) {
      *at = def;
    } else {
      defs.insert(at, def);
    }
    globals_ = std::move(next);
    auto rest = std::make_shared<Unlisted>(*unlisted_);
    // The id is now in the list, so an answer kept from an earlier broken or task-owned file of
    // that name must go.
    rest->globals.erase(def.id);
    unlisted_ = std::move(rest);
  }
  if (globals_ && def.task_id) reread_plan(*def.task_id, def.id);
  return {};
}

Result<void> Store::remove_in_task(std::string_view task_id, std::string_view id) const {
  const auto plan = task_plan_path(tasks_dir_, task_id, id);
  if (!plan) return fail(store_missing(id));
  std::error_code ec;
  // `remove` returns false with a clear `ec` when there was no file, so deleting an absent plan
  // succeeds and only a real error is reported.
  if (!stdfs::remove(*plan, ec) && ec) return fail(fs::from_ec(ec, *plan));
  if (globals_) reread_plan(task_id, id);
  return {};
}

Result<void> Store::remove(std::string_view id) const {
  const auto global = global_path(id);
  if (!global) return fail(store_missing(id));
  std::error_code ec;
  // `symlink_status` doesn't follow links, so a dangling link at the global path still counts as
  // the global file and is itself removed.
  if (!stdfs::exists(stdfs::symlink_status(*global, ec))) {
    if (const auto plan = find_plan(id)) {
      if (!stdfs::remove(*plan, ec) && ec) return fail(fs::from_ec(ec, *plan));
      // The task id is read back from the path: tasks/t1/plans/a.json gives plans, then t1.
      if (globals_) reread_plan(plan->parent_path().parent_path().filename().string(), id);
      return {};
    }
  }
  ec.clear();
  if (!stdfs::remove(*global, ec)) {
    // An absent file is an error here, unlike in `remove_in_task`. `ec` is clear in that case, so
    // a code has to be supplied.
    return fail(fs::from_ec(ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory), *global));
  }
  if (globals_) {
    auto next = std::make_shared<std::vector<FlowDef>>(*globals_);
    std::erase_if(*next, [&](const FlowDef& d) { return d.id == id; });
    globals_ = std::move(next);
    auto rest = std::make_shared<Unlisted>(*unlisted_);
    rest->globals.erase(std::string(id));
    unlisted_ = std::move(rest);
  }
  return {};
}

}  // namespace talvo::flow
