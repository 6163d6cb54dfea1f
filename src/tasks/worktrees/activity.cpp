/*
 * Builds a task's activity feed by turning events, journal entries, commits and agents into one
 * common row type and sorting them by time. task_activity drives it: bus events and run journals
 * are read first, then the registry records are copied under the lock, and git is asked for
 * commits from those copies once the lock is released. The row makers work on their arguments
 * alone, and the wording comes from the sentence helpers, which use an empty result to say that a
 * topic is not theirs.
 */
#include "tasks/worktrees/activity.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "agents/backends/backend.h"
#include "base/common/text.h"
#include "core/flows/flow_engine.h"
#include "tasks/records/tasks.h"
#include "wire/bus.h"

namespace talvo::tasks {

namespace stdfs = std::filesystem;

namespace activity_impl {

// A string member of an object, else `fallback`.
std::string str_or(const Json& object, const char* key, std::string_view fallback) {
  // The type checks come first because payloads vary: a non-object, a missing key and a value that
  // is not a string all give the fallback instead of throwing.
  if (object.is_object()) {
    const auto found = object.find(key);
    if (found != object.end() && found->is_string()) return found->get<std::string>();
  }
  return std::string(fallback);
}

bool data_has_change(const Json& data, std::initializer_list<std::string_view> wanted) {
  if (!data.is_object()) return false;
  const auto changes = data.find("changes");
  if (changes == data.end() || !changes->is_array()) return false;
  // One match is enough. Entries that are not strings are passed over, so get_ref is reached with
  // a string in hand and cannot throw.
  return std::ranges::any_of(*changes, [&](const Json& c) {
    return c.is_string() && std::ranges::find(wanted, c.get_ref<const std::string&>()) != wanted.end();
  });
}

std::string node_sentence(std::string_view topic, std::string_view node) {
  struct Pattern {
    std::string_view topic;
    std::string_view suffix;
  };
  static constexpr Pattern kNodeTopics[] = {
      {"node.started", " started"},
      {"node.completed", " finished"},
      {"node.failed", " failed"},
      {"node.stuck", " is waiting for you"},
      {"node.waiting", " is waiting on its background tasks"},
      {"node.nudged", " was reminded to finish"},
      {"node.exhausted", " ran out of retries"},
      {"node.joined", " joined its branches"},
      {"node.wait_all", " joined its branches"},
      {"gate.pending", " needs approval"},
      {"gate.approved", " approved"},
      {"gate.rejected", " rejected"},
  };
  // The suffixes carry their own leading space, so node "build" with topic "node.failed" reads
  // "build failed". An unlisted topic gives an empty string, which event_text takes as a sign to
  // try its fallbacks.
  for (const auto& p : kNodeTopics) {
    if (p.topic == topic) return fmt::format("{}{}", node, p.suffix);
  }
  return {};
}

std::string_view fixed_sentence(std::string_view topic) {
  struct Fixed {
    std::string_view topic;
    std::string_view text;
  };
  static constexpr Fixed kFixed[] = {
      {"task.created", "Task created"},           {"task.deleted", "Task deleted"},
      {"task.picked", "Handed to an agentflow"},  {"run.started", "Agentflow run started"},
      {"run.resumed", "Agentflow run resumed"},   {"run.paused", "Agentflow run paused"},
      {"run.done", "Agentflow run finished"},     {"run.failed", "Agentflow run failed"},
      {"run.canceled", "Agentflow run canceled"},
  };
  // The returned view points at a string literal and so stays valid after the call. Empty means
  // the topic has no fixed sentence.
  for (const auto& f : kFixed) {
    if (f.topic == topic) return f.text;
  }
  return {};
}

std::string log_text(const Json& data, const std::string& first) {
  const std::string kind = str_or(data, "kind", "");
  if (kind == "blocker") return "Blocker: " + first;
  if (kind == "milestone") return "Milestone: " + first;
  if (kind == "decision") return "Decision: " + first;
  // An unknown or missing kind leaves the line without a prefix.
  return first;
}

std::string updated_text(const Json& data) {
  const std::string changes = joined(data);
  // Each key is checked with contains before it is read, because operator[] on a const Json
  // requires the key to exist. Both stages must be strings for the stage sentence to be used.
  const bool stages = data.is_object() && data.contains("prev_stage") && data["prev_stage"].is_string() &&
                      data.contains("stage") && data["stage"].is_string();
  if (stages && changes.find("stage") != std::string::npos) {
    return fmt::format("Stage {} → {}", data["prev_stage"].get<std::string>(),
                       data["stage"].get<std::string>());
  }
  if (!changes.empty()) return "Updated " + changes;
  return "Task updated";
}

std::string canceled_text(const Json& data) {
  const bool by_source = str_or(data, "by", "") == "source";
  // Trimmed first, so a reason of nothing but white space counts as none and the sentence without
  // a reason is used.
  const std::string reason(text::trim(str_or(data, "reason", "")));
  if (!reason.empty()) return (by_source ? "Canceled — " : "Canceled: ") + reason;
  return by_source ? "Canceled — issue / pull request closed without merging" : "Marked canceled";
}

bool ascii_equal_fold(std::string_view a, std::string_view b) {
  return text::ascii_lower(a) == text::ascii_lower(b);
}

// A copy of what the feed needs of one task worktree.
struct FeedTree {
  std::string id;
  std::optional<std::string> alias;
  stdfs::path folder;
  stdfs::path repo;
  std::optional<std::string> base;
};

// What the feed copies out of the registry.
struct FeedRecords {
  std::vector<FeedTree> trees;
  std::vector<registry::AgentRec> agents;
};

Result<FeedRecords> copy_records(state::RuntimeState& shared, std::string_view task_id) {
  // The lock is held until this function returns, so everything placed in the result must be a
  // copy; nothing in it may point into the registry.
  auto reg = shared.registry.lock();
  auto task = reg->task(task_id);
  if (!task) return fail(std::move(task.error()));
  const registry::TaskRec& t = **task;
  std::map<std::string, std::string, std::less<>> aliases;
  if (t.hub) {
    // Keyed by worktree id for the lookup below. Should two mounts name the same worktree, the
    // later one's alias wins.
    for (const auto& m : t.hub->mounts) aliases.insert_or_assign(m.worktree_id, m.alias);
  }
  FeedRecords out;
  // Starts with the worktrees the task itself names and grows by those linked to it in the scan
  // below. Agents are matched against this wider list, while commits are read just for the linked
  // trees.
  std::vector<std::string> ids = t.owned_worktree_ids();
  for (const auto& project : reg->projects) {
    for (const auto& tree : project.worktrees) {
      if (tree.task != t.id) continue;
      std::optional<std::string> alias;
      if (t.hub) {
        if (const auto found = aliases.find(tree.id); found != aliases.end()) alias = found->second;
      }
      // The worktree's folder and its project's folder are both kept, since tree_commits needs the
      // two together with the base branch.
      out.trees.push_back(FeedTree{tree.id, std::move(alias), tree.path, project.path, project.base_branch});
      if (std::ranges::find(ids, tree.id) == ids.end()) ids.push_back(tree.id);
    }
  }
  for (const auto& agent : reg->agents) {
    if (std::ranges::find(ids, agent.worktree_id) != ids.end()) out.agents.push_back(agent);
  }
  return out;
}

void add_journal_rows(state::RuntimeState& shared, std::string_view task_id, std::vector<Activity>& rows) {
  // From the engine's published state, and read with no lock held: a journal may be large.
  const auto view = shared.flows.view();
  for (const auto& [id, run] : view->runs) {
    const auto dir = view->run_dir(id);
    // Runs of other tasks are skipped, as is a run without a directory, which has no journal to
    // read.
    if (run->task_id != task_id || !dir) continue;
    for (const Json& entry : flow::read_journal(*dir)) {
      // Passes the run's creation time as the fallback, so an entry without a usable "ts" still
      // lands near its run in the feed.
      if (auto row = journal_row(entry, id, run->created_ts)) rows.push_back(std::move(*row));
    }
  }
}

}  // namespace activity_impl

Activity Activity::make(std::uint64_t ts, std::string kind, std::string text) {
  Activity row;
  row.ts = ts;
  row.kind = std::move(kind);
  row.text = std::move(text);
  return row;
}

Activity Activity::at(Json value) && {
  // The && qualifier limits this to temporaries or moved rows, so a call chained onto make moves
  // the row along instead of copying it.
  ref = std::move(value);
  return std::move(*this);
}

Json Activity::to_json() const {
  Json out{{"ts", ts}, {"kind", kind}, {"text", text}, {"tier", tier}};
  // Unset members are left out rather than written as null, so a reader tests for the key.
  if (by) out["by"] = *by;
  if (ref) out["ref"] = *ref;
  return out;
}

std::string event_text(const bus::BusEvent& event) {
  using namespace activity_impl;
  // Topics whose wording depends on the payload are handled first, then the fixed and node
  // sentences. Other topics fall back to the first line, then the summary, then the bare topic:
  // "pr.opened" with the first line "Fix login" reads "pr.opened: Fix login".
  const std::string& topic = event.topic;
  const std::string node = event.subject.node_id.value_or("");
  const std::string first = first_line(event.data);
  if (topic == "message") return first.empty() ? "Message" : "Message: " + first;
  if (topic == "task.log") return log_text(event.data, first);
  if (topic == "task.updated") return updated_text(event.data);
  if (topic == "task.done") {
    return str_or(event.data, "by", "") == "source" ? "Done — every issue / pull request is closed"
                                                    : "Marked done";
  }
  if (topic == "task.canceled") return canceled_text(event.data);
  if (topic == "replan_needed") {
    return first.empty() ? node + " requested replan" : fmt::format("{} requested replan: {}", node, first);
  }
  if (const auto fixed = fixed_sentence(topic); !fixed.empty()) return std::string(fixed);
  if (auto sentence = node_sentence(topic, node); !sentence.empty()) return sentence;
  if (!first.empty()) return fmt::format("{}: {}", topic, first);
  if (!event.summary.empty()) return fmt::format("{}: {}", topic, event.summary);
  return topic;
}

std::string event_tier(const bus::BusEvent& event) {
  static constexpr std::string_view kHighlights[] = {"task.log",     "task.done",     "task.created",
                                                     "task.deleted", "task.canceled", "replan_needed",
                                                     "pr.opened",    "pr.merged",     "pr.closed"};
  // The source outranks the topic: an integration's event is a highlight even when its topic is
  // not listed.
  if (event.source.kind == "integration") return "highlight";
  if (std::ranges::find(kHighlights, event.topic) != std::end(kHighlights)) return "highlight";
  // Most kinds of update stay details; one of these changes in the payload lifts the event.
  if (event.topic == "task.updated" &&
      activity_impl::data_has_change(event.data,
                                     {"pr_opened", "pr_merged", "pr_closed", "reopened", "stage"})) {
    return "highlight";
  }
  return "detail";
}

Activity event_row(const bus::BusEvent& event) {
  Activity row = Activity::make(event.ts, event.topic, event_text(event));
  row.tier = event_tier(event);
  // The most specific origin wins: agent id, then provider, then source kind. An event with
  // provider "github" and no agent id is shown as by "github". An empty result leaves "by" unset.
  const std::string by = event.source.agent_id   ? *event.source.agent_id
                         : event.source.provider ? *event.source.provider
                                                 : event.source.kind;
  if (!by.empty()) row.by = by;
  if (event.subject.run_id) row.ref = Json{{"run_id", *event.subject.run_id}};
  return row;
}

std::optional<Activity> journal_row(const Json& entry, std::string_view run_id,
                                    std::uint64_t run_created_ts) {
  using activity_impl::str_or;
  // A malformed entry yields no row instead of an error, so one bad journal line does not cost the
  // task its whole feed.
  if (!entry.is_object()) return std::nullopt;
  const auto kind_it = entry.find("kind");
  if (kind_it == entry.end() || !kind_it->is_string()) return std::nullopt;
  const std::string kind = kind_it->get<std::string>();
  const std::string node = str_or(entry, "node", "a node");
  std::string text;
  if (kind == "scope") {
    text = "New chain " + str_or(entry, "scope", "");
  } else if (kind == "scope_canceled") {
    text = fmt::format("Chain {} canceled", str_or(entry, "scope", ""));
  } else if (kind == "rerun_of") {
    text = fmt::format("Rerun of {} from {}", str_or(entry, "run", ""), node);
  } else if (kind == "rerun_in_place") {
    text = fmt::format("Rerun {} in place", node);
  } else if (kind == "checkpoint") {
    // substr cuts a long hash to its first eight characters and returns a shorter or empty one
    // whole, so a missing "sha" does not throw.
    text = fmt::format("Checkpoint after {} ({})", node, str_or(entry, "sha", "").substr(0, 8));
  } else if (kind == "replan_needed") {
    text = fmt::format("{} requested replan: {}", node, str_or(entry, "reason", ""));
  } else if (kind == "plan_revised" || kind == "flow_revised") {
    text = "Agentflow revised";
  } else if (kind == "task_pending") {
    text = "Event held for the next run";
  } else {
    // Adding a journal kind to the feed means adding a branch above; until then its entries are
    // dropped here.
    return std::nullopt;
  }
  std::uint64_t ts = run_created_ts;
  if (const auto t = entry.find("ts"); t != entry.end()) {
    // The library tells unsigned from signed integers, so a non-negative value stored as signed is
    // accepted separately. A negative number, a fraction or a string keeps the run's creation
    // time: "ts" -5 with a run created at 1000 gives 1000.
    if (t->is_number_unsigned()) {
      ts = t->get<std::uint64_t>();
    } else if (t->is_number_integer() && t->get<std::int64_t>() >= 0) {
      ts = static_cast<std::uint64_t>(t->get<std::int64_t>());
    }
  }
  return Activity::make(ts, kind, std::move(text)).at(Json{{"run_id", run_id}});
}

Activity commit_row(const TreeCommit& commit, std::string_view worktree_id,
                    const std::optional<std::string>& alias) {
  // Clamped before the cast: -1 would otherwise wrap to the largest 64-bit value and put the
  // commit at the top of the feed.
  const std::uint64_t ts = commit.time_ms < 0 ? 0 : static_cast<std::uint64_t>(commit.time_ms);
  std::string text = alias ? fmt::format("[{}] {}", *alias, commit.subject) : commit.subject;
  return Activity::make(ts, "commit", std::move(text))
      .at(Json{{"worktree_id", worktree_id},
               {"sha", commit.hash},
               {"alias", alias ? Json(*alias) : Json(nullptr)}});
}

std::vector<Activity> agent_rows(const registry::AgentRec& agent,
                                 const registry::BackendNameFn& backend_name) {
  const std::string label = agent.display_label(backend_name);
  const Json ref{{"agent_id", agent.id}};
  std::vector<Activity> out;
  // Zero stands for an unknown time and gives no row.
  if (agent.created_ts != 0) {
    // Avoids saying the same name twice: label "Foo" with backend "foo" reads "Opened Foo", while
    // label "Reviewer" reads "Opened Reviewer (foo)".
    std::string text = activity_impl::ascii_equal_fold(label, agent.backend)
                           ? fmt::format("Opened {}", label)
                           : fmt::format("Opened {} ({})", label, agent.backend);
    Activity row = Activity::make(agent.created_ts, "agent_opened", std::move(text)).at(ref);
    row.by = agent.id;
    out.push_back(std::move(row));
  }
  // An agent that has done nothing since it was opened has equal times, and a second row would add
  // nothing.
  if (agent.last_activity != 0 && agent.last_activity != agent.created_ts) {
    Activity row = Activity::make(agent.last_activity, "agent_turn", label + " last said something").at(ref);
    row.by = agent.id;
    out.push_back(std::move(row));
  }
  return out;
}

void newest_first(std::vector<Activity>& rows, std::size_t limit) {
  // Stability makes the order in which task_activity adds its sources the tie-break: events,
  // journal entries, commits, agents. Sorting must come before the cut, or newer rows could be
  // lost. A limit of 0 empties the list.
  std::ranges::stable_sort(rows, [](const Activity& a, const Activity& b) { return a.ts > b.ts; });
  if (rows.size() > limit) rows.resize(limit);
}

Result<std::vector<Activity>> task_activity(state::RuntimeState& shared, std::string_view task_id,
                                            std::size_t limit) {
  std::vector<Activity> rows;
  for (const auto& event : bus::for_task(shared.bus, task_id)) rows.push_back(event_row(event));
  activity_impl::add_journal_rows(shared, task_id, rows);
  // This is where an unknown task id is found out; rows gathered so far are then discarded. The
  // registry lock is already released when the call returns, so the git work below does not hold
  // up other users of the registry.
  auto records = activity_impl::copy_records(shared, task_id);
  if (!records) return fail(std::move(records.error()));
  for (const auto& tree : records->trees) {
    for (const auto& commit : tree_commits(tree.folder, tree.repo, tree.base)) {
      rows.push_back(commit_row(commit, tree.id, tree.alias));
    }
  }
  for (const auto& agent : records->agents) {
    for (auto& row : agent_rows(agent, backend::display_name)) rows.push_back(std::move(row));
  }
  newest_first(rows, limit);
  return rows;
}

}  // namespace talvo::tasks
