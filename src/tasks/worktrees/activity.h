// A task's activity feed: one list of readable rows, newest first, rebuilt on every call from the
// task's events on the bus, the journals of its agentflow runs, the commits on its worktrees and
// the agents working on them. Nothing is stored.
//
// The row makers are pure. `task_activity` takes the bus, agentflow and registry locks one at a
// time, never nested, each only while it copies what it needs; git runs afterwards with no lock
// held, so it blocks the calling request worker, not the runtime.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/common/error.h"
#include "base/json/json.h"
#include "core/state/runtime_state.h"
#include "store/registry/registry.h"
#include "tasks/worktrees/git_actions.h"
#include "wire/bus_event.h"

namespace talvo::tasks {

// One row of the feed.
struct Activity {
  std::uint64_t ts = 0;  // milliseconds since the Unix epoch
  std::string kind;      // the event topic, "commit", "agent_opened", "agent_turn" or a journal kind
  std::string text;
  std::string tier = "detail";    // "highlight" for what matters most, else "detail"
  std::optional<std::string> by;  // an agent id, a provider or a source kind
  std::optional<Json> ref;        // what the row points at

  // A detail row without "by" and "ref".
  static Activity make(std::uint64_t ts, std::string kind, std::string text);
  // The same row pointing at `ref`.
  Activity at(Json ref) &&;

  // {"ts", "kind", "text", "tier", "by"?, "ref"?}.
  Json to_json() const;
  friend bool operator==(const Activity&, const Activity&) = default;
};

// How a stored bus event reads in the feed: its topic's sentence (never the task's title) and
// whether it is a highlight.
std::string event_text(const bus::BusEvent& event);
std::string event_tier(const bus::BusEvent& event);
// The event's row: its time and topic, text and tier, who caused it and its run.
Activity event_row(const bus::BusEvent& event);

// The row of one entry of a run's journal, timed by the entry's "ts" or else the run's start;
// none for an entry of a kind the feed does not show.
std::optional<Activity> journal_row(const Json& entry, std::string_view run_id, std::uint64_t run_created_ts);

// One commit on a worktree; `alias` is the name a task hub mounts the worktree under.
Activity commit_row(const TreeCommit& commit, std::string_view worktree_id,
                    const std::optional<std::string>& alias);

// The rows of an agent: when it was opened and, when later, its last activity.
std::vector<Activity> agent_rows(const registry::AgentRec& agent,
                                 const registry::BackendNameFn& backend_name);

// Newest first, rows of equal time in the order given; cut to `limit` rows.
void newest_first(std::vector<Activity>& rows, std::size_t limit);

// The task's feed: unknown_task for an id no task has.
Result<std::vector<Activity>> task_activity(state::RuntimeState& shared, std::string_view task_id,
                                            std::size_t limit);

}  // namespace talvo::tasks
