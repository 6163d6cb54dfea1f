// The engine's table of runs, by run id, and the one door every change to a run passes through.
//
// It reads like the map it holds: a const table (and iteration, which is always const) reads and
// names nothing. Every access that can change a run names the run as changed: an insert, an
// erasure, a non-const `find`, `at` or `[]` (the run reached that way may be changed through the
// reference until the engine lock is let go). The published view (flow_view.h) takes those names
// at each publish and builds again only those runs, so a change that bypassed this door would go
// unseen; there is no other way to reach a run to change it, and the checked build compares each
// published view of a small table with one built whole from the table (flow_gate.cpp).
//
// The lookups a run start makes (live runs of a definition, of a task, the cause a run holds)
// answer from an index of the table as it was when the lock was last let go, with the runs named
// since looked at anew: their cost follows the runs changed under the lock, not the table's size.
//
// Guarded by the engine lock like the rest of the engine.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/flows/flow_records.h"

namespace talvo::flow {

class RunTable {
 public:
  using Map = std::map<std::string, Run>;
  using const_iterator = Map::const_iterator;
  using iterator = Map::iterator;
  using value_type = Map::value_type;

  // The runs named since the view last took them: `all` when any run may have changed.
  struct Changed {
    std::set<std::string, std::less<>> ids;
    bool all = false;

    bool empty() const { return ids.empty() && !all; }
  };

  RunTable() = default;
  // A copy starts with no index: its lookups pass over it until it is published.
  RunTable(const RunTable& other) : runs_(other.runs_) { all_changed(); }
  RunTable(RunTable&&) = default;
  // A whole table put in place counts as changed everywhere.
  RunTable(Map runs) : runs_(std::move(runs)) { all_changed(); }
  RunTable& operator=(const RunTable& other) {
    runs_ = other.runs_;
    all_changed();
    return *this;
  }
  RunTable& operator=(RunTable&& other) noexcept {
    runs_ = std::move(other.runs_);
    all_changed();
    return *this;
  }

  // ---- reading (names nothing)

  const_iterator begin() const { return runs_.begin(); }
  const_iterator end() const { return runs_.end(); }
  std::size_t size() const { return runs_.size(); }
  bool empty() const { return runs_.empty(); }
  bool contains(const std::string& id) const { return runs_.contains(id); }
  std::size_t count(const std::string& id) const { return runs_.count(id); }
  const_iterator find(const std::string& id) const { return runs_.find(id); }
  const Run& at(const std::string& id) const { return runs_.at(id); }
  operator const Map&() const { return runs_; }
  // The same runs (what was named as changed aside).
  friend bool operator==(const RunTable& a, const RunTable& b) { return a.runs_ == b.runs_; }

  // ---- changing (each names the runs it may change)

  iterator find(const std::string& id) {
    const auto it = runs_.find(id);
    name(id, it != runs_.end() ? &it->second : nullptr);
    return it;
  }
  Run& at(const std::string& id) {
    Run& run = runs_.at(id);
    name(id, &run);
    return run;
  }
  Run& operator[](const std::string& id) {
    Run& run = runs_[id];
    name(id, &run);
    return run;
  }
  template <class R>
  std::pair<iterator, bool> insert_or_assign(const std::string& id, R&& run) {
    return named(runs_.insert_or_assign(id, std::forward<R>(run)));
  }
  template <class... Args>
  std::pair<iterator, bool> emplace(const std::string& id, Args&&... args) {
    return named(runs_.try_emplace(id, std::forward<Args>(args)...));
  }
  template <class... Args>
  std::pair<iterator, bool> try_emplace(const std::string& id, Args&&... args) {
    return named(runs_.try_emplace(id, std::forward<Args>(args)...));
  }
  std::pair<iterator, bool> insert(value_type entry) { return named(runs_.insert(std::move(entry))); }
  std::size_t erase(const std::string& id) {
    // Named before it goes: `id` may be the key of the run erased.
    name(id, nullptr);
    return runs_.erase(id);
  }
  iterator erase(const_iterator at) {
    name(at->first, nullptr);
    return runs_.erase(at);
  }
  void clear() {
    runs_.clear();
    all_changed();
  }

  // ---- lookups that stay quick whatever the table holds (each answers what a pass over the
  //      table would)

  // How many live runs the definition id has: of any task, or only those whose definition copy
  // belongs to `def_task` (none: a global definition's).
  std::size_t live_count(std::string_view flow_id) const;
  std::size_t live_count(std::string_view flow_id, const std::optional<std::string>& def_task) const;
  // The first live run, by id, of the definition for the task.
  std::optional<std::string> first_live(std::string_view flow_id, std::string_view task_id) const;
  // Whether a run of the definition was started for the cause of this id.
  bool has_cause(std::string_view flow_id, std::string_view cause_id) const;

  // ---- what the published view takes

  // The runs named since the engine lock was taken (`published`): the view made as the lock is
  // let go takes them all, whatever a reference taken before a view made mid-way changed since.
  const Changed& changed() const { return changed_; }
  // The runs named since the last view was made, for a view made while the lock is held; each
  // call starts the list again.
  Changed take_fresh() const { return std::exchange(fresh_, Changed{}); }
  // What `changed` names is in the view now, and in the index of the lookups: nothing is named
  // until the next change.
  void published();

 private:
  // What the lookups know of one run, and the same read in place (of a run or of its keys).
  struct Keys {
    std::string flow_id;
    std::optional<std::string> def_task;
    std::optional<std::string> task;
    std::optional<std::string> cause;
    bool live = false;

    static Keys of(const Run& run);
  };
  struct KeysOf {
    const std::string& flow_id;
    const std::optional<std::string>& def_task;
    const std::optional<std::string>& task;
    const std::optional<std::string>& cause;
    bool live;

    KeysOf(const Keys& k)
        : flow_id(k.flow_id), def_task(k.def_task), task(k.task), cause(k.cause), live(k.live) {}
    KeysOf(const Run& r)
        : flow_id(r.flow_id), def_task(r.def.task_id), task(r.task_id), cause(r.cause_id), live(r.live()) {}
  };
  // The table's runs by what the lookups ask, as the table was at the last `published`.
  struct Index {
    std::map<std::string, Keys, std::less<>> of;  // by run id: what the entries below hold of it
    std::map<std::string, std::size_t, std::less<>> live_by_flow;
    std::map<std::pair<std::string, std::optional<std::string>>, std::size_t> live_by_def;
    std::set<std::tuple<std::string, std::string, std::string>> live_by_task;  // flow, task, run id
    std::map<std::pair<std::string, std::string>, std::size_t> causes;         // flow, cause

    void add(const std::string& id, Keys keys);
    void drop(const std::string& id);
  };

  // Counts the runs that `pred` (on `KeysOf`) takes: `indexed` from the index, then the runs
  // named since looked at anew (every run when the whole table changed).
  template <class Pred>
  std::size_t count_where(std::size_t indexed, const Pred& pred) const;
  // The same count by a pass over the table: what the checked build compares it with.
  template <class Pred>
  std::size_t scan_count(const Pred& pred) const;

  // A run named since the last `published`: where it is now (none once it went) and what the
  // index holds of it (none when it was not in the table then). Both stay valid until
  // `published`: runs stay where they are in the map until erased (the erasure names the run
  // first), and the index changes only at `published`.
  struct Named {
    const Run* now = nullptr;
    const Keys* was = nullptr;
  };

  void all_changed();
  // Names the run of that id, now at `now`.
  void name(const std::string& id, const Run* now);
  std::pair<iterator, bool> named(std::pair<iterator, bool> done) {
    name(done.first->first, &done.first->second);
    return done;
  }

  Map runs_;
  Index index_;
  // The runs named since the last `published`, for the lookups (empty while `changed_.all`).
  std::map<std::string, Named, std::less<>> named_;
  Changed changed_;
  // What the view made mid-way has not taken yet: bookkeeping of the view, not of the runs.
  mutable Changed fresh_;
};

// What a checked build does when the table's index or the published view differs from the runs:
// tells `what` differs in what and aborts.
[[noreturn]] void table_bypassed(std::string_view what, std::string_view differs);

}  // namespace talvo::flow
