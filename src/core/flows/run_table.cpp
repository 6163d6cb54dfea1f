/*
 * Answers questions about live runs and causes from an index frozen at the last `published`,
 * corrected by the runs named since. `name` records such a run with its old index keys and its
 * present place; the lookups discount the old keys and judge the run as it stands now. `published`
 * folds the named runs into the index and clears the change lists. After a whole-table change the
 * lookups pass over the runs themselves until the next `published`.
 */
#include "core/flows/run_table.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace talvo::flow {

void table_bypassed(std::string_view what, std::string_view differs) {
  std::fputs(fmt::format("agentflow: {} ({}): a run changed without passing through the table's door\n", what,
                         differs)
                 .c_str(),
             stderr);
  std::abort();
}

namespace {

// Tables up to this size check every lookup against a pass over the table in a checked build.
constexpr std::size_t kCheckedRuns = 200;

[[noreturn]] void run_table_differs(std::string_view differs) {
  table_bypassed("the run table's index differs from its runs", differs);
}

}  // namespace

RunTable::Keys RunTable::Keys::of(const Run& run) {
  return Keys{.flow_id = run.flow_id,
              .def_task = run.def.task_id,
              .task = run.task_id,
              .cause = run.cause_id,
              .live = run.live()};
}

// Expects an id the index does not hold, or the counts would take the run twice; `published` drops
// it first or starts from an empty index.
void RunTable::Index::add(const std::string& id, Keys keys) {
  if (keys.live) {
    ++live_by_flow[keys.flow_id];
    ++live_by_def[{keys.flow_id, keys.def_task}];
    if (keys.task) live_by_task.emplace(keys.flow_id, *keys.task, id);
  }
  if (keys.cause) ++causes[{keys.flow_id, *keys.cause}];
  of.insert_or_assign(id, std::move(keys));
}

// Undoes `add` from the keys stored then, not from the run, which may have changed or gone since.
// `keys` refers into `of`, so that entry is erased last.
void RunTable::Index::drop(const std::string& id) {
  const auto found = of.find(id);
  if (found == of.end()) return;
  const Keys& keys = found->second;
  // Takes one off the count, and the entry once it is none.
  const auto less = [](auto& counts, const auto& key) {
    const auto at = counts.find(key);
    if (at != counts.end() && --at->second == 0) counts.erase(at);
  };
  if (keys.live) {
    less(live_by_flow, keys.flow_id);
    less(live_by_def, std::pair{keys.flow_id, keys.def_task});
    if (keys.task) live_by_task.erase({keys.flow_id, *keys.task, id});
  }
  if (keys.cause) less(causes, std::pair{keys.flow_id, *keys.cause});
  of.erase(found);
}

void RunTable::all_changed() {
  changed_ = Changed{.all = true};
  fresh_ = Changed{.all = true};
  named_.clear();
}

void RunTable::name(const std::string& id, const Run* now) {
  // Comes before the early return because `take_fresh` may have emptied this list while `changed_`
  // still covers the whole table.
  if (!fresh_.all) fresh_.ids.insert(id);
  if (changed_.all) return;
  changed_.ids.insert(id);
  const auto [at, first] = named_.try_emplace(id);
  // Later namings move `now` alone, so a run erased and inserted again is still set against what
  // the index holds of it.
  if (first) {
    const auto was = index_.of.find(id);
    at->second.was = was != index_.of.end() ? &was->second : nullptr;
  }
  at->second.now = now;
}

void RunTable::published() {
  if (changed_.all) {
    index_ = Index{};
    for (const auto& [id, run] : runs_) index_.add(id, Keys::of(run));
  } else {
    for (const auto& [id, named] : named_) {
      index_.drop(id);
      // The keys are read from the run here, not when it was named, so changes made through a
      // reference since then are included.
      if (named.now != nullptr) index_.add(id, Keys::of(*named.now));
    }
  }
  named_.clear();
  changed_ = {};
  fresh_ = {};
}

template <class Pred>
std::size_t RunTable::scan_count(const Pred& pred) const {
  std::size_t n = 0;
  for (const auto& [id, run] : runs_) n += pred(KeysOf(run)) ? 1 : 0;
  return n;
}

// With 3 live runs indexed, one of them ended and one started since, the count is 3 - 1 + 1 = 3. A
// run named but left as it was cancels itself out. `n` cannot pass below zero, as each `was` that
// matches is already part of `indexed`.
template <class Pred>
std::size_t RunTable::count_where(std::size_t indexed, const Pred& pred) const {
  if (changed_.all) return scan_count(pred);
  std::size_t n = indexed;
  for (const auto& [id, named] : named_) {
    if (named.was != nullptr && pred(KeysOf(*named.was))) --n;
    if (named.now != nullptr && pred(KeysOf(*named.now))) ++n;
  }
#ifndef NDEBUG
  if (runs_.size() <= kCheckedRuns && n != scan_count(pred)) run_table_differs("a count of runs");
#endif
  return n;
}

std::size_t RunTable::live_count(std::string_view flow_id) const {
  const auto at = index_.live_by_flow.find(flow_id);
  return count_where(at != index_.live_by_flow.end() ? at->second : 0,
                     [&](const KeysOf& k) { return k.live && k.flow_id == flow_id; });
}

std::size_t RunTable::live_count(std::string_view flow_id, const std::optional<std::string>& def_task) const {
  const auto at = index_.live_by_def.find({std::string(flow_id), def_task});
  return count_where(at != index_.live_by_def.end() ? at->second : 0, [&](const KeysOf& k) {
    return k.live && k.flow_id == flow_id && k.def_task == def_task;
  });
}

// Ended runs count too: the test does not ask whether a run is live.
bool RunTable::has_cause(std::string_view flow_id, std::string_view cause_id) const {
  const auto at = index_.causes.find({std::string(flow_id), std::string(cause_id)});
  return count_where(at != index_.causes.end() ? at->second : 0,
                     [&](const KeysOf& k) { return k.flow_id == flow_id && k.cause == cause_id; }) > 0;
}

std::optional<std::string> RunTable::first_live(std::string_view flow_id, std::string_view task_id) const {
  const auto takes = [&](const KeysOf& k) { return k.live && k.flow_id == flow_id && k.task == task_id; };
  std::optional<std::string> first;
  const auto offer = [&](const std::string& id) {
    if (!first || id < *first) first = id;
  };
  if (changed_.all) {
    for (const auto& [id, run] : runs_) {
      if (takes(KeysOf(run))) return id;
    }
    return std::nullopt;
  }
  // The first indexed run not named since (those are looked at anew below).
  const std::tuple<std::string, std::string, std::string> from{std::string(flow_id), std::string(task_id),
                                                               ""};
  for (auto at = index_.live_by_task.lower_bound(from);
       at != index_.live_by_task.end() && std::get<0>(*at) == flow_id && std::get<1>(*at) == task_id; ++at) {
    // With live runs "b" and "d" indexed, "b" ended and "c" started since, "b" is skipped, "d" is
    // offered here, and "c" is offered below and wins as the smaller id. The set is ordered by run
    // id within a flow and task, so the search stops at the first one offered.
    if (named_.contains(std::get<2>(*at))) continue;
    offer(std::get<2>(*at));
    break;
  }
  for (const auto& [id, named] : named_) {
    if (named.now != nullptr && takes(KeysOf(*named.now))) offer(id);
  }
#ifndef NDEBUG
  if (runs_.size() <= kCheckedRuns) {
    std::optional<std::string> scanned;
    for (const auto& [id, run] : runs_) {
      if (takes(KeysOf(run))) {
        scanned = id;
        break;
      }
    }
    if (scanned != first) run_table_differs("the first live run of a task");
  }
#endif
  return first;
}

}  // namespace talvo::flow
