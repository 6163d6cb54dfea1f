/*
 * Keeps the runs and waiting starts of agentflows in memory and mirrors them to disk: each run as
 * a state.json beside an append-only journal, the queues as one pending.json. Writes come in two
 * kinds: `save_run` and `journal` hand a failure to the caller, while the `keep_` methods record
 * it in `owed_`, from which `save_kept` tries again later. Journal order is held throughout, since
 * lines that failed before are appended ahead of newer ones. `RunChange` builds on the first kind
 * to make a request's change to one run take effect whole or be undone. The remaining methods
 * answer questions about live, starting and waiting work.
 */
#include "core/flows/flow_engine.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/common/log.h"
#include "base/common/text.h"
#include "base/system/fs.h"
#include "git/git.h"
#include "store/registry/registry_records.h"
#include "wire/bus_backfill.h"

namespace talvo::flow {

namespace stdfs = std::filesystem;

namespace {

// The pending file's tables, or nothing of it when any part fails to read.
void engine_load_pending(Engine& e, const stdfs::path& file) {
  auto text = fs::read_file(file);
  auto doc = json::parse(text ? std::string_view(*text) : std::string_view());
  if (!doc || !doc->root().is_object()) return;
  const Json& v = doc->root();
  PendingFile pending;
  // Two layouts are read: an object with "starts" or "tasks", and a bare map from flow id to its
  // causes, which fills only the queues.
  if (v.contains("starts") || v.contains("tasks")) {
    auto read = json::from_value<PendingFile>(v, &*doc);
    if (!read) return;
    pending = std::move(*read);
  } else {
    auto read = json::from_value<std::map<std::string, std::vector<StartCause>>>(v, &*doc);
    if (!read) return;
    pending.starts = std::move(*read);
  }
  for (auto& [flow, causes] : pending.starts) {
    e.queued[flow];  // an emptied queue stays listed
    // Going through `queue_start` applies the `kMaxQueued` limit to the file as well, so causes
    // beyond it are logged and dropped.
    for (auto& cause : causes) e.queue_start(flow, std::move(cause));
  }
  // One event is held per pair of flow and task; when the file lists a pair twice, the later entry
  // wins.
  for (auto& t : pending.tasks) e.held.insert_or_assign({t.flow, t.task}, std::move(t.event));
  e.routed = std::move(pending.routed);
}

// How an agent to bring back is known among those of the state loaded at start.
std::string resume_key(const ResumeAgent& a) {
  // The separator keeps neighbouring parts apart: without it, scope "ab" with node "c" would give
  // the same key as scope "a" with node "bc".
  return fmt::format("{}\x1f{}\x1f{}\x1f{}", a.run_id, a.scope, a.node, a.agent_id);
}

// The journal's lines, each without its line ending ("\r\n" or "\n").
template <class F>
void engine_each_line(std::string_view text, F&& f) {
  // "a\r\nb\n" yields "a" and "b", with no empty line after the last ending. A final line without
  // "\n" is passed on too, and keeps a trailing "\r".
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    auto line = text.substr(start, end - start);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    start = end + 1;
  }
}

// The journal line with the fills added to the event it holds; none when the line holds no event
// that `fills` names.
std::optional<std::string> engine_backfilled(std::string_view line, const Backfills& fills) {
  auto doc = json::parse(line);
  if (!doc) return std::nullopt;
  Json& entry = doc->root();
  const auto kind = entry.is_object() ? entry.find("kind") : entry.end();
  // A value that is not an object got `end()` as its `kind`, so this one test also turns away
  // arrays, numbers and the like.
  if (kind == entry.end() || *kind != "event" || !entry.contains("event")) return std::nullopt;
  auto event = bus::BusEvent::from_value(entry["event"]);
  if (!event) return std::nullopt;
  const auto fill = fills.find(event->id);
  if (fill == fills.end()) return std::nullopt;
  const auto& [reply, checkpoint] = fill->second;
  apply_outcome_backfill(*event, reply,
                         checkpoint ? std::optional<std::string_view>(*checkpoint) : std::nullopt);
  entry["event"] = event->to_json();
  return json::dump(entry);
}

// Appends one line to the journal in the run's folder, creating both.
Saved engine_append(const stdfs::path& dir, std::string_view line) {
  if (auto made = fs::create_dir_all(dir); !made) return made;
  auto file = fs::open_append(dir / "journal.jsonl", 0600);
  if (!file) return fail(std::move(file.error()));
  return fs::append_line(*file, line);
}

// Writes a whole file private to its owner, creating its folder.
Saved engine_write_file(const stdfs::path& path, std::string_view text) {
  if (auto made = fs::create_dir_all(path.parent_path()); !made) return made;
  return fs::write_atomic(path, text, 0600);
}

}  // namespace

Engine Engine::load(const paths::Paths& paths) {
  Engine e(paths);
  std::error_code ec;
  // When the runs folder cannot be opened, as before any run was saved, the table stays empty and
  // the pending file is still read.
  stdfs::directory_iterator it(paths.flows_dir() / "runs", ec);
  if (!ec) {
    // The files are read and decoded on this thread, one reader keeping its buffers across them:
    // the runtime's threads share one malloc arena (bin/talvo.cpp), and decoding, which allocates
    // at every member, went slower on several threads waiting on each other for it (and reading
    // ahead of it on them faulted in fresh memory for every text held).
    RunReader reader;
    // Put in place whole: the first view takes every run once, none named one by one.
    RunTable::Map found;
    std::vector<stdfs::path> unsaved;
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      auto text = fs::read_file(it->path() / "state.json");
      if (!text) {
        // A stop inside a run's first save: its start was never answered, nothing refers to it.
        // A stop right after its folder was made leaves the folder empty.
        std::error_code none;
        // `none` must be clear as well: if the check itself fails, state.json may exist, and the
        // folder must not be listed for removal.
        if (!stdfs::exists(it->path() / "state.json", none) && !none &&
            (stdfs::is_regular_file(it->path() / "journal.jsonl", none) ||
             (it->is_directory(none) && stdfs::is_empty(it->path(), none) && !none)))
          unsaved.push_back(it->path());
        continue;
      }
      auto run = reader.read(*text);
      // A state that cannot be decoded leaves its run out of the table, but its folder stays on
      // disk.
      if (!run) continue;
      run->migrate();
      std::string id = run->id;
      found.insert_or_assign(std::move(id), std::move(*run));
    }
    e.runs = RunTable(std::move(found));
    // Folders are removed only after the walk has ended, so the directory is not changed under its
    // iterator.
    for (const auto& folder : unsaved) {
      const std::string id = text::lossy_utf8(folder.filename().native());
      std::error_code failed;
      stdfs::remove_all(folder, failed);
      log::write_stderr(
          failed ? fmt::format("flow run {}: its first save never finished; could not remove its "
                               "folder: {}\n",
                               id, failed.message())
                 : fmt::format("flow run {}: its first save never finished; removed its folder\n", id));
    }
  }
  engine_load_pending(e, paths.flows_dir() / "pending.json");
  // A stop between a run's first save and the save of the queue it was taken from leaves its cause
  // waiting: it started already.
  std::set<std::string> started;
  for (const auto& [id, run] : e.runs) {
    if (run.cause_id) started.insert(*run.cause_id);
  }
  for (auto& [flow, queue] : e.queued)
    queue.erase_if([&](const StartCause& c) { return started.contains(c.id); });
  // Remembers which runs and agents were live in the loaded state. `resume_set` later uses this to
  // tell them from those started since.
  ResumeSet loaded = e.running_now();
  e.loaded_runs_.insert(loaded.run_ids.begin(), loaded.run_ids.end());
  for (const auto& a : loaded.agents) e.loaded_agents_.insert(resume_key(a));
  return e;
}

std::optional<stdfs::path> Engine::run_dir(std::string_view run_id) const {
  // The id becomes a folder name, so one that is not a single plain path component gets no folder;
  // callers then write nothing.
  if (!fs::is_plain_component(run_id)) return std::nullopt;
  return paths.flows_dir() / "runs" / std::string(run_id);
}

// Succeeds without writing when the run is unknown or its id gives no folder.
Saved Engine::save_run(std::string_view run_id) const {
  const auto it = runs.find(std::string(run_id));
  if (it == runs.end()) return {};
  const auto dir = run_dir(run_id);
  if (!dir) return {};
  Saved saved = fs::create_dir_all(*dir);
  // Kept journal lines go first: if they cannot be appended, state.json is not written either, so
  // the stored state does not get ahead of the lines owed before it.
  if (saved) saved = append_kept_lines(run_id);
  if (saved) saved = fs::write_atomic(*dir / "state.json", it->second.to_text(), 0600);
  // Only a run that was behind reports its success here. The entry is erased first because `note`
  // passes a success on only once nothing is owed.
  if (saved && owed_.runs.erase(it->first) > 0) note(saved);
  return saved;
}

void Engine::keep_run(std::string_view run_id) const {
  // The run in memory stays as it is when the write fails; its id is marked so that `save_kept`
  // writes whatever state the run has by then.
  Saved saved = save_run(run_id);
  if (!saved) owed_.runs.insert(std::string(run_id));
  note(saved);
}

bool Engine::run_behind(std::string_view run_id) const { return owed_.runs.contains(run_id); }

void Engine::forget_unsaved_run(std::string_view run_id) {
  const std::string id(run_id);
  // Everything owed for the run goes along with it, otherwise a later `save_kept` would create its
  // folder again.
  runs.erase(id);
  owed_.runs.erase(id);
  owed_.lines.erase(id);
  owed_.backfills.erase(id);
  const auto dir = run_dir(run_id);
  if (!dir) return;
  // Compares whole path components: for the folder "runs/a" this drops "runs/a/x" but keeps
  // "runs/ab/x", which a plain text prefix would also match.
  std::erase_if(owed_.files, [&](const auto& kept) {
    const auto& path = kept.first;
    return std::mismatch(dir->begin(), dir->end(), path.begin(), path.end()).first == dir->end();
  });
  std::error_code ec;
  if (!stdfs::is_directory(*dir, ec)) return;  // none was made
  stdfs::remove_all(*dir, ec);
  if (ec)
    log::write_stderr(
        fmt::format("flow run {}: was never saved; could not remove its folder: {}\n", id, ec.message()));
}

void Engine::note(const Saved& saved) const {
  // A failure is passed on at once, a success only when `owed_` is empty. One file that gets
  // through while another is still owed therefore does not report that saving works again.
  if (!saved || owed_.empty()) unsaved_->note(saved);
}

bool Engine::queue_start(std::string_view flow_id, StartCause cause) {
  CauseQueue& queue = queued[std::string(flow_id)];
  // Checked before adding, so a queue grows to `kMaxQueued` causes at most. False means the cause
  // was dropped and only the log tells of it.
  if (queue.size() >= kMaxQueued) {
    log::write_stderr(
        fmt::format("flow {}: start dropped: {} starts wait for it already\n", flow_id, kMaxQueued));
    return false;
  }
  queue.push_back(std::move(cause));
  return true;
}

void Engine::save_pending() {
  // The writer is made at the first save and then reused; until then `flush_pending` has nothing
  // to wait for and succeeds.
  if (!pending_writer_) pending_writer_ = std::make_shared<PendingWriter>(paths.flows_dir() / "pending.json");
  pending_writer_->post(PendingState::of(queued, held, routed, taking));
}

Saved Engine::flush_pending() {
  if (!pending_writer_) return {};
  return pending_writer_->flush();
}

std::function<Saved()> Engine::pending_flusher() {
  // The target is fixed now, so the returned function asks only for the saves posted up to this
  // call. It shares ownership of the writer and uses nothing of the engine, so it can be called
  // after the engine has changed.
  const std::uint64_t target = pending_writer_ ? pending_writer_->posted() : 0;
  return [writer = pending_writer_, target]() -> Saved {
    if (!writer) return {};
    return writer->flush_upto(target);
  };
}

// The strict form: when the line or an older kept one cannot be appended, the caller gets the
// error and this entry is not kept for later.
Saved Engine::journal(std::string_view run_id, Json entry) const {
  const auto dir = run_dir(run_id);
  if (!dir) return {};
  if (entry.is_object() && !entry.contains("ts")) entry["ts"] = registry::now_ms();
  if (auto kept = append_kept_lines(run_id); !kept) return kept;
  return engine_append(*dir, json::dump(entry));
}

void Engine::keep_journal(std::string_view run_id, Json entry) const {
  const auto dir = run_dir(run_id);
  if (!dir) return;
  if (entry.is_object() && !entry.contains("ts")) entry["ts"] = registry::now_ms();
  // The entry is turned into text with its "ts" before any write, so a line appended much later
  // still tells when it was journaled.
  std::string line = json::dump(entry);
  Saved saved = append_kept_lines(run_id);
  // While older lines are still stuck this one is not tried, but queued behind them; appending it
  // now would put it ahead of them in the file.
  if (saved) saved = engine_append(*dir, line);
  if (!saved) owed_.lines[std::string(run_id)].push_back(std::move(line));
  note(saved);
}

Saved Engine::append_kept_lines(std::string_view run_id) const {
  const auto kept = owed_.lines.find(run_id);
  if (kept == owed_.lines.end()) return {};
  const auto dir = run_dir(run_id);
  if (!dir) {
    owed_.lines.erase(kept);
    return {};
  }
  auto& lines = kept->second;
  Saved saved;
  std::size_t done = 0;
  // Stops at the first failure to preserve the order. With three lines kept and the second
  // failing, `done` is 1: the first is erased from the list, the second and third stay.
  for (; done < lines.size(); ++done) {
    saved = engine_append(*dir, lines[done]);
    if (!saved) break;
  }
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(done));
  if (lines.empty()) owed_.lines.erase(kept);
  // Comes after the erasures above, since `note` looks at whether `owed_` is empty.
  if (saved) note(saved);
  return saved;
}

void Engine::keep_backfill(std::string_view run_id, const Backfills& fills) const {
  if (fills.empty()) return;
  const auto dir = run_dir(run_id);
  if (!dir) return;
  Backfills all = fills;
  if (const auto kept = owed_.backfills.find(run_id); kept != owed_.backfills.end()) {
    // `try_emplace` leaves an existing entry alone, so for an event named in both, the new fill
    // wins over the one kept earlier.
    for (const auto& [id, fill] : kept->second) all.try_emplace(id, fill);
  }
  // A line not yet appended takes the fill in memory; it reaches the file as filled.
  if (const auto lines = owed_.lines.find(run_id); lines != owed_.lines.end()) {
    for (auto& line : lines->second) {
      if (auto filled = engine_backfilled(line, all)) line = std::move(*filled);
    }
  }
  const Saved saved = backfill_journal_events(*dir, all);
  if (saved) {
    owed_.backfills.erase(std::string(run_id));
  } else {
    // The merged set replaces the kept one, so one later rewrite covers the old and the new fills.
    owed_.backfills.insert_or_assign(std::string(run_id), std::move(all));
  }
  note(saved);
}

void Engine::keep_file(const stdfs::path& path, std::string text) const {
  const Saved saved = engine_write_file(path, text);
  if (saved) {
    owed_.files.erase(path);
  } else {
    // Only the latest text per path is kept; an earlier one that never reached the disk is
    // superseded.
    owed_.files.insert_or_assign(path, std::move(text));
  }
  note(saved);
}

// Returns the ids of the runs whose state was written in this pass; lines, fills and files that
// got through are not reported.
std::vector<std::string> Engine::save_kept() {
  std::vector<std::string> written;
  if (pending_writer_) pending_writer_->retry();
  if (owed_.empty()) return written;
  // Each loop below walks a copy, because saving erases entries from the very containers in
  // `owed_` that it would otherwise iterate.
  const std::vector<std::string> behind(owed_.runs.begin(), owed_.runs.end());
  for (const auto& id : behind) {
    if (!runs.contains(id)) {
      owed_.runs.erase(id);
      continue;
    }
    const Saved saved = save_run(id);
    note(saved);
    if (saved) written.push_back(id);
  }
  std::vector<std::string> with_lines;
  for (const auto& [id, lines] : owed_.lines) with_lines.push_back(id);
  for (const auto& id : with_lines) note(append_kept_lines(id));
  // Rewrites read the journal on disk, so they come after its kept lines.
  std::vector<std::pair<std::string, Backfills>> fills(owed_.backfills.begin(), owed_.backfills.end());
  for (const auto& [id, fill] : fills) {
    // The journal still lacks some lines, so the fill waits for a later pass.
    if (owed_.lines.contains(id)) continue;
    const auto dir = run_dir(id);
    // An id without a folder counts as saved, which drops its fills instead of retrying them
    // forever.
    const Saved saved = dir ? backfill_journal_events(*dir, fill) : Saved();
    if (saved) owed_.backfills.erase(id);
    note(saved);
  }
  std::vector<std::pair<stdfs::path, std::string>> files(owed_.files.begin(), owed_.files.end());
  for (const auto& [path, text] : files) {
    const Saved saved = engine_write_file(path, text);
    if (saved) owed_.files.erase(path);
    note(saved);
  }
  return written;
}

void Engine::note_routed(const bus::BusEvent& event, bool done) {
  // An event still to be finished is listed once, however often it is noted.
  if (!done && std::ranges::none_of(unrouted, [&](const bus::BusEvent& e) { return e.id == event.id; }))
    unrouted.push_back(event);
  newest_routed_ = event.id;
  // `routed` moves only while nothing is unfinished. If A is noted as not done and then B as done,
  // it stays where it was before A; once `note_rerouted` clears A, it jumps to B. A restart
  // reading the saved mark thus does not find it past unfinished A.
  if (unrouted.empty()) routed = event.id;
}

void Engine::note_rerouted(std::string_view event_id) {
  std::erase_if(unrouted, [&](const bus::BusEvent& e) { return e.id == event_id; });
  if (unrouted.empty() && newest_routed_) routed = newest_routed_;
}

bool Engine::has_live_run(std::string_view flow_id) const {
  // Starts still under way count as live, though they have no run in the table yet.
  return steps.starting_count(flow_id) > 0 || runs.live_count(flow_id) > 0;
}

bool Engine::drop_waiting(std::string_view flow_id) {
  // An emptied queue that is still listed counts as dropped too, so true does not prove that a
  // cause was waiting.
  bool dropped = queued.erase(std::string(flow_id)) > 0;
  for (auto it = held.begin(); it != held.end();) {
    if (it->first.first == flow_id) {
      it = held.erase(it);
      dropped = true;
    } else {
      ++it;
    }
  }
  return dropped;
}

const Run* Engine::live_run_at(const stdfs::path& folder, std::string_view except) const {
  const Run* best = nullptr;
  for (const auto& [id, run] : runs) {
    // A run matches by its own folder or by that of one of its chains. Among several the newest
    // wins, and on equal times the one met first. The result points into `runs` and is not the
    // caller's to free.
    if (!run.live() || id == except) continue;
    bool here = git::same_path(run.workdir, folder);
    for (const auto& scope : run.scopes) here = here || git::same_path(scope.workdir, folder);
    if (here && (!best || run.created_ts > best->created_ts)) best = &run;
  }
  return best;
}

std::optional<std::string> Engine::live_run_of(std::string_view flow_id, std::string_view task_id) const {
  return runs.first_live(flow_id, task_id);
}

const Run* Engine::current_run(std::string_view flow_id, const std::function<bool(const Run&)>& keep) const {
  const Run* best = nullptr;
  for (const auto& [id, run] : runs) {
    // An empty `keep` accepts every run; otherwise it is asked only about live runs of this flow.
    if (!run.live() || run.flow_id != flow_id || (keep && !keep(run))) continue;
    if (!best || run.created_ts > best->created_ts) best = &run;
  }
  return best;
}

std::size_t Engine::active_count(std::string_view flow_id) const {
  return steps.starting_count(flow_id) + runs.live_count(flow_id);
}

std::size_t Engine::active_count(const FlowDef& def) const {
  // Counts only the work that belongs to the definition's own task, where the overload by id
  // counts the flow's work for all tasks.
  return steps.starting_count(def.id, def.task_id) + runs.live_count(def.id, def.task_id);
}

bool Engine::cause_known(std::string_view flow_id, std::string_view cause_id) const {
  // Causes without an id cannot be told apart, so an empty one is never known.
  if (cause_id.empty()) return false;
  if (steps.cause_starting(flow_id, cause_id)) return true;
  // Follows a cause through its stages: a start under way, the queue, the causes in `taking`, and
  // last the runs. Leaving one out would make a cause look new while it is there.
  for (const auto* waiting : {&queued, &taking}) {
    const auto queue = waiting->find(std::string(flow_id));
    if (queue == waiting->end()) continue;
    if (std::ranges::any_of(queue->second, [&](const StartCause& c) { return c.id == cause_id; }))
      return true;
  }
  return runs.has_cause(flow_id, cause_id);
}

Result<FlowDef> Engine::cause_def(std::string_view flow_id, const StartCause& cause) const {
  // A plan start naming its task reads that task's definition alone; a global one with the same id
  // is not considered.
  if (cause.kind == StartCause::Kind::plan && cause.task_id)
    return store.get_in_task(*cause.task_id, flow_id);
  // A start for a task never runs another task's plan: the global definition, else its own.
  if (const auto task = cause_task(cause)) {
    if (auto global = store.get_global(flow_id)) return global;
    if (auto own = store.get_in_task(*task, flow_id)) return own;
    return fail(error::Error::msg(fmt::format("No agentflow named {}.", flow_id)));
  }
  return store.get(flow_id);
}

bool Engine::task_busy(std::string_view flow_id, std::string_view task_id) const {
  if (live_run_of(flow_id, task_id) || steps.task_starting(flow_id, task_id)) return true;
  // Runs listed in `steps.runs` keep the task busy whether or not they are still live, which the
  // check above would miss.
  if (std::ranges::any_of(steps.runs, [&](const std::string& id) {
        const auto run = runs.find(id);
        return run != runs.end() && run->second.flow_id == flow_id && run->second.task_id == task_id;
      }))
    return true;
  const auto queue = queued.find(std::string(flow_id));
  if (queue == queued.end()) return false;
  // A cause without a task compares unequal to any id, so it does not make a task busy.
  return std::ranges::any_of(queue->second, [&](const StartCause& c) { return cause_task(c) == task_id; });
}

ResumeSet Engine::running_now() const {
  ResumeSet out;
  for (const auto& [id, run] : runs) {
    if (!run.live()) continue;
    out.run_ids.push_back(id);
    for (const auto& e : run.executions) {
      // An execution without an agent id has nothing to bring back and is left out, though its run
      // is still listed.
      if ((e.status == ExecStatus::running || e.status == ExecStatus::stuck) && e.agent_id)
        out.agents.push_back({id, e.scope, e.node, *e.agent_id});
    }
  }
  return out;
}

ResumeSet Engine::resume_set() const {
  // Takes what is live now and removes what was not live at load. Runs that ended since are thus
  // missing, and so are those started since.
  ResumeSet now = running_now();
  std::erase_if(now.run_ids, [&](const std::string& id) { return !loaded_runs_.contains(id); });
  std::erase_if(now.agents, [&](const ResumeAgent& a) { return !loaded_agents_.contains(resume_key(a)); });
  return now;
}

std::vector<std::string> Engine::unrecycled() const {
  std::vector<std::string> out;
  for (const auto& [id, run] : runs) {
    // A run whose state is still owed to the disk is held back: the stored copy may yet show it as
    // live.
    if (!run.live() && run.recycling && !owed_.runs.contains(id)) out.push_back(id);
  }
  return out;
}

std::optional<std::string> cause_task(const StartCause& cause) {
  switch (cause.kind) {
    case StartCause::Kind::plan:
    case StartCause::Kind::item: return cause.task_id;
    case StartCause::Kind::event:
      // A task named by the cause itself goes before the subject of its event.
      if (cause.task_id) return cause.task_id;
      if (cause.event) return cause.event->subject.task_id;
      return std::nullopt;
    default: return std::nullopt;
  }
}

// The dot is part of each prefix, so "run.x" matches and "runner" does not; "replan_needed" must
// match as a whole.
bool lifecycle(std::string_view topic) {
  return topic.starts_with("node.") || topic.starts_with("run.") || topic.starts_with("gate.") ||
         topic == "replan_needed";
}

std::string_view worse(std::string_view a, std::string_view b) {
  const auto rank = [](std::string_view w) {
    if (w == "error") return 3;
    if (w == "needs") return 2;
    if (w == "running") return 1;
    return 0;
  };
  // A tie keeps `a`, and unknown words rank 0: "running" and "needs" give "needs", two unknown
  // words give the first. The result views one of the arguments, so it lives no longer than that
  // text.
  return rank(b) > rank(a) ? b : a;
}

std::vector<Json> read_journal(const stdfs::path& run_dir) {
  std::vector<Json> out;
  auto text = fs::read_file(run_dir / "journal.jsonl");
  if (!text) return out;
  engine_each_line(*text, [&](std::string_view line) {
    auto doc = json::parse(line);
    // A line that does not parse, such as one cut short by a stop, is skipped and the rest are
    // still read.
    if (doc) out.push_back(std::move(doc->root()));
  });
  return out;
}

Saved backfill_journal_events(const stdfs::path& run_dir, const Backfills& fills) {
  if (fills.empty()) return {};
  const auto file = run_dir / "journal.jsonl";
  auto text = fs::read_file(file);
  if (!text) return {};
  std::string next;
  next.reserve(text->size());
  bool changed = false;
  engine_each_line(*text, [&](std::string_view line) {
    if (auto filled = engine_backfilled(line, fills)) {
      next += *filled;
      changed = true;
    } else {
      // Lines without a fill keep their text, but a rewrite ends each with "\n", so "\r\n" endings
      // and a missing last one are evened out.
      next += line;
    }
    next += '\n';
  });
  // With no event filled the file is left untouched; otherwise it is replaced whole.
  if (!changed) return {};
  return fs::write_atomic(file, next, 0600);
}

// ---------------------------------------------------------------------------------------------
// A request's change to one run

RunChange::RunChange(Engine& engine, std::string run_id) : engine_(&engine), run_id_(std::move(run_id)) {
  // A copy of the run as it was. When there is none the run is new, and undoing means forgetting
  // it altogether.
  if (const auto it = engine.runs.find(run_id_); it != engine.runs.end()) before_ = it->second;
  kept_run_ = engine.owed_.runs.contains(run_id_);
  // The lines kept from before come first, so the length taken below is the journal's own: those
  // that cannot be appended now stay kept, and a line of this change then fails behind them.
  engine.note(engine.append_kept_lines(run_id_));
  if (const auto kept = engine.owed_.lines.find(run_id_); kept != engine.owed_.lines.end())
    kept_lines_ = kept->second;
  if (const auto dir = engine.run_dir(run_id_)) {
    std::error_code ec;
    const auto size = stdfs::file_size(*dir / "journal.jsonl", ec);
    // Stays unset when there is no journal yet, which tells `take_back` to remove the file instead
    // of cutting it.
    if (!ec) journal_size_ = size;
  }
}

void RunChange::journal(Json entry) {
  // After the first failure later entries are skipped, so the journal gets no line that follows a
  // lost one. The error waits for `commit`.
  if (failed_) return;
  if (auto saved = engine_->journal(run_id_, std::move(entry)); !saved) failed_ = std::move(saved.error());
}

Saved RunChange::commit() {
  // A journal error fails the commit without trying to save the run. Either failure undoes the
  // change in memory and on disk before the error is returned.
  Saved saved = failed_ ? Saved(fail(*failed_)) : engine_->save_run(run_id_);
  if (!saved) take_back();
  return saved;
}

void RunChange::take_back() {
  if (!before_) {
    engine_->forget_unsaved_run(run_id_);
    return;
  }
  engine_->runs.insert_or_assign(run_id_, *before_);
  Owed& owed = engine_->owed_;
  if (kept_run_) {
    owed.runs.insert(run_id_);
  } else {
    owed.runs.erase(run_id_);
  }
  // The kept lines and the journal's length were both taken after the same append, so restoring
  // the two together neither repeats a line nor loses one.
  if (kept_lines_) {
    owed.lines.insert_or_assign(run_id_, *kept_lines_);
  } else {
    owed.lines.erase(run_id_);
  }
  const auto dir = engine_->run_dir(run_id_);
  if (!dir) return;
  const stdfs::path file = *dir / "journal.jsonl";
  // Cutting a file back needs no room on the disk.
  if (journal_size_) {
    // If the journal had 500 bytes and this change added lines of 40 and 60, the file is cut from
    // 600 back to 500. A failed cut is only logged; the run in memory is restored already.
    if (const Saved cut = fs::cut_back(file, *journal_size_); !cut)
      log::write_stderr(fmt::format("flow run {}: could not take back its journal lines: {}\n", run_id_,
                                    cut.error().fmt()));
  } else {
    std::error_code ec;
    stdfs::remove(file, ec);
  }
}

}  // namespace talvo::flow
