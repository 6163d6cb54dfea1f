/*
 * Answers client requests about runs: the rows of one definition's runs, a run's subject, events
 * from the bus or a run's journal, and a run's folder opened as a worktree. Reads start from the
 * published view, a snapshot taken without the engine lock, and then consult the registry, the bus
 * or the journal on disk. Opening a worktree is the one path that writes: it settles the worktree
 * id, unhides it in the registry and saves, then records the id in the run and announces the
 * change. Registry and engine locks are held in separate scopes, never together.
 */
#include "flow/views/run_requests.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <system_error>

#include "core/flows/flow_run_views.h"
#include "flow/starts/workspace.h"
#include "store/flows/flow_def.h"

namespace talvo::flow {

namespace stdfs = std::filesystem;

namespace {

// Applies only to bus reads; a journal read without a limit is not cut.
constexpr std::size_t kBusEventsShown = 50;

// "r" and eight lower-case hexadecimal digits: the ids runs are given.
bool run_requests_run_id_shape(std::string_view id) {
  // The length test comes first, so an empty id never reaches `id[0]`. "r00ff12ab" passes;
  // "r00FF12ab" does not.
  return id.size() == 9 && id[0] == 'r' && std::ranges::all_of(id.substr(1), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

error::Error run_requests_no_record(std::string_view run_id) {
  return error::Error::msg(fmt::format("No record of run {}.", run_id));
}

// The run's journal file, when the run may have one; none for an id that names no run and has not
// the shape of one.
std::optional<stdfs::path> run_requests_journal(state::RuntimeState& shared, const std::string& run_id) {
  // A run the view lists passes whatever its id looks like; any other id must have the shape
  // before it is used to find a folder.
  const auto view = shared.flows.view();
  if (!view->runs.contains(run_id) && !run_requests_run_id_shape(run_id)) return std::nullopt;
  auto dir = view->run_dir(run_id);
  if (!dir) return std::nullopt;
  std::error_code ec;
  // The file is only tested for; the folder is what goes back, because `read_journal` takes the
  // folder.
  const auto status = stdfs::status(*dir / "journal.jsonl", ec);
  if (ec || !stdfs::exists(status)) return std::nullopt;
  return *dir;
}

}  // namespace

Result<std::vector<FlowRunRow>> flow_runs(state::RuntimeState& shared, std::string_view flow_id) {
  if (!def_id_ok(flow_id)) return fail(error::Error::msg(fmt::format("No agentflow named {}.", flow_id)));
  const auto view = shared.flows.view();
  if (auto def = view->def(flow_id); !def) return fail(std::move(def.error()));
  // These pointers borrow from `view`, which must stay alive until `run_rows` is done.
  std::vector<const Run*> mine;
  for (const auto& [id, run] : view->runs) {
    if (run->flow_id == flow_id) mine.push_back(run.get());
  }
  auto reg = shared.registry.lock();
  return run_rows(std::move(mine), *reg);
}

RunSubject run_subject(state::RuntimeState& shared, std::string_view run_id) {
  return shared.flows.view()->run_subject(run_id);
}

Result<std::vector<Json>> run_events_filtered(state::RuntimeState& shared, const EventsQuery& query) {
  std::vector<Json> out;
  if (!query.run_id) {
    for (const auto& event : bus::list_events(shared.bus, std::nullopt, query.node_id, query.topic,
                                              query.limit.value_or(kBusEventsShown)))
      out.push_back(event.to_json());
    return out;
  }
  const auto dir = run_requests_journal(shared, *query.run_id);
  if (!dir) return fail(run_requests_no_record(*query.run_id));
  // A limit of 0 counts as a filter too: it drops the lines that are not events, yet cuts nothing
  // below.
  const bool filtered = query.limit || query.node_id || query.topic;
  for (auto& line : read_journal(*dir)) {
    std::optional<bus::BusEvent> event;
    // An event that cannot be decoded leaves `event` empty: its line is kept as written when
    // nothing filters and dropped otherwise.
    if (line.is_object() && line.value("kind", Json()) == "event" && line.contains("event")) {
      if (auto read = json::from_value<bus::BusEvent>(line["event"])) event = std::move(*read);
    }
    if (event) line["event"] = event->to_json();
    if (filtered && (!event || (query.node_id && event->subject.node_id != query.node_id) ||
                     (query.topic && event->topic != *query.topic)))
      continue;
    out.push_back(std::move(line));
  }
  // With 5 lines and a limit of 2 the first 3 go. The size test keeps the iterator from landing
  // before the beginning.
  if (query.limit && *query.limit > 0 && *query.limit < out.size())
    out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(*query.limit));
  return out;
}

Result<std::string> open_worktree(state::RuntimeState& shared, std::string_view run_id) {
  const auto held = shared.flows.view()->run(run_id);
  if (!held) return fail(error::Error::msg(fmt::format("No run {}.", run_id)));
  const Run& run = *held;
  std::error_code ec;
  if (!stdfs::is_directory(run.workdir, ec)) return fail(error::Error::msg("The run folder is gone."));
  std::optional<std::string> worktree_id;
  // The registry lock lasts only for this condition, so it is free again before
  // `ensure_fixed_or_worktree` runs. An id the registry no longer has counts as none.
  if (run.worktree_id && shared.registry.lock()->worktree(*run.worktree_id)) worktree_id = run.worktree_id;
  if (!worktree_id) {
    auto made = ensure_fixed_or_worktree(shared, run);
    if (!made) return fail(std::move(made.error()));
    worktree_id = std::move(*made);
  }
  {
    auto reg = shared.registry.lock();
    registry::Change change(*reg);
    registry::WorktreeRec* shown = nullptr;
    for (auto& project : reg->projects) {
      for (auto& wt : project.worktrees) {
        // The scan does not stop at a match, so the null test makes the first one win.
        if (wt.id == *worktree_id && shown == nullptr) {
          shown = &wt;
          project.hidden = false;
        }
      }
    }
    // The lock was released after the id was settled, so the worktree may have gone since.
    if (shown == nullptr) {
      auto missing = reg->project_for_worktree(*worktree_id);
      return fail(missing ? error::Error::msg(fmt::format("No worktree {}.", *worktree_id))
                          : std::move(missing.error()));
    }
    shown->hidden = false;
    // A failed save returns here, before the run is touched or anything is announced.
    if (auto saved = change.commit(shared.paths.registry()); !saved) return fail(std::move(saved.error()));
  }
  // The run remembers the worktree, which its folder leads back to whatever the save does. Only
  // this step waits for the engine lock, and only when the run does not know the worktree yet; a
  // run that went meanwhile has nothing to remember.
  if (run.worktree_id != worktree_id) {
    auto engine = shared.flows.lock();
    // Looked up afresh, since `run` is the earlier reading and the change must go into the
    // engine's own record.
    if (const auto found = engine->runs.find(std::string(run_id)); found != engine->runs.end()) {
      found->second.worktree_id = worktree_id;
      engine->keep_run(run_id);
    }
  }
  shared.send_event("registry.changed", Json::object());
  return *std::move(worktree_id);
}

}  // namespace talvo::flow
