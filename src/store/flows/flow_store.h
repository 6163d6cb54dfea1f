// The file store of agentflow definitions: global ones in <root>/flows/<id>.json, task plan flows
// in <root>/tasks/<task id>/plans/<id>.json (older data roots kept them under <root>/spaces/, read
// and deleted there, never written). Every definition read passes `migrate_loaded_def`. The
// global definitions are read from disk on the first `list` (or `shared_unlisted`), with what
// `get` answers for every other id, and then kept in memory, refreshed by `save` and `remove`;
// every other call reads or writes the disk.
//
// Ids become file and folder names, so a definition id that is not a plain id (`def_id_ok`) or a
// task id that is not one plain path component never reaches the disk: reads answer "No agentflow
// named {}." (or the plan flow's message), writes and removals refuse it.
//
// The store has no lock: it lives in the agentflow engine and is used under the engine's lock.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/common/error.h"
#include "store/flows/flow_def.h"
#include "store/root/paths.h"

namespace talvo::flow {

class Store {
 public:
  // What `get` answers for the ids the list does not hold, as the disk was when first read (and
  // changed by `save` and `remove` since). Never changes once handed out.
  struct Unlisted {
    // The global files the list leaves out (unreadable, broken, or a task's): `get_global`'s answer.
    std::map<std::string, Result<FlowDef>, std::less<>> globals;
    // The task plan flows by id, then task id: `get_in_task`'s answer.
    std::map<std::pair<std::string, std::string>, Result<FlowDef>, std::less<>> plans;

    // `get` for an id the list does not hold.
    Result<FlowDef> get(std::string_view id) const;
  };

  explicit Store(const paths::Paths& paths);

  // The global definition, else the first task plan flow of that id.
  Result<FlowDef> get(std::string_view id) const;
  Result<FlowDef> get_global(std::string_view id) const;
  Result<FlowDef> get_in_task(std::string_view task_id, std::string_view id) const;
  // The readable global definitions, sorted by id (from memory after the first call).
  const std::vector<FlowDef>& list() const;
  // The same list, shared: it never changes once handed out (a save or removal makes a new one).
  std::shared_ptr<const std::vector<FlowDef>> shared_list() const;
  std::shared_ptr<const Unlisted> shared_unlisted() const;
  // Writes the definition's file through its ".tmp" sibling; what the store keeps in memory
  // changes only once the file is written.
  Saved save(const FlowDef& def) const;
  // Removes the global file, else the first task plan file of that id.
  Result<void> remove(std::string_view id) const;
  // Removes the task's plan file of that id that `save` writes (under tasks/).
  Result<void> remove_in_task(std::string_view task_id, std::string_view id) const;

  // <tasks>/<task id>/plans/<id>.json; none when either id cannot be a file name.
  static std::optional<std::filesystem::path> task_plan_path(const std::filesystem::path& tasks,
                                                             std::string_view task_id, std::string_view id);

  const std::filesystem::path& flows_dir() const { return flows_dir_; }

 private:
  std::optional<std::filesystem::path> global_path(std::string_view id) const;
  // The first plan file of that id in the task folders (tasks/, then spaces/).
  std::optional<std::filesystem::path> find_plan(std::string_view id) const;

  // Reads the global definitions and the plan flows from disk.
  void load() const;
  // Sets the plan flow's answer to what its files hold now (none when it has no file).
  void reread_plan(std::string_view task_id, std::string_view id) const;

  // The global definitions as `list` answers them, and the rest, once read.
  mutable std::shared_ptr<const std::vector<FlowDef>> globals_;
  mutable std::shared_ptr<const Unlisted> unlisted_;
  std::filesystem::path flows_dir_;
  std::filesystem::path tasks_dir_;
  std::filesystem::path spaces_dir_;
};

}  // namespace talvo::flow
