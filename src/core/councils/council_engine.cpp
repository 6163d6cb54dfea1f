/*
 * Brings council runs back from disk at start-up and then keeps the table in memory and each run's
 * state.json in step. Both save paths end in `Engine::save`, which only writes and reports; they
 * differ in what a failure does. `RunChange` copies the run before it is touched and puts the copy
 * back, while `save_kept` leaves the change in memory and files the error in `owed`. `save_owed`
 * works through that map later, and `note_owed` passes its state on to the shared log helper.
 */
#include "core/councils/council_engine.h"

#include <chrono>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/common/log.h"
#include "base/system/fs.h"

namespace talvo::council {
namespace {

std::uint64_t council_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A system clock set before 1970 gives a negative count, which the cast would turn into a huge
  // timestamp; it becomes 0 instead.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// A failed read, a parse error and a decode error all come out as nothing, so a half-decoded run
// never reaches the table.
std::optional<RunState> read_run(const stdfs::path& file) {
  auto text = fs::read_file(file);
  if (!text) return std::nullopt;
  auto doc = json::parse(*text);
  if (!doc) return std::nullopt;
  json::Reader r(&*doc);
  RunState run;
  decode(doc->root(), run, r);
  if (!r.ok()) return std::nullopt;
  return run;
}

// Members that had already ended keep their state, error and end time: with one member done and
// one running, the first stays done and the second becomes failed, and both end up settled.
void end_restarted(RunState& run, std::uint64_t now) {
  run.status = RunStatus::failed;
  run.reason = "runtime_restarted";
  run.ended_ts = now;
  for (Member& m : run.members) {
    if (is_live(m.state)) {
      m.state = MemberState::failed;
      m.error = "runtime_restarted";
      m.ended_ts = now;
      m.action.reset();
    }
    m.settled = true;
  }
}

void remove_file_quietly(const std::optional<stdfs::path>& file) {
  std::error_code ec;
  if (file) stdfs::remove(*file, ec);
}

void drop_agent_records(registry::Registry& reg, const std::string& id) {
  std::erase_if(reg.agents, [&](const registry::AgentRec& a) { return a.id == id; });
}

// Logs once for a run of failures, whichever runs they hit, and once when none is owed any more.
void note_owed(Engine& engine) {
  // With several runs owed, the error passed on is that of the lowest run id in map order, not the
  // latest failure.
  engine.unsaved->note(engine.owed.empty() ? Saved() : Saved(fail(engine.owed.begin()->second)));
}

}  // namespace

Engine Engine::load(const paths::Paths& paths, registry::Registry& reg) {
  Engine engine;
  engine.councils_dir = paths.root / "councils";
  std::error_code ec;
  // A missing councils folder sets `ec` and gives an end iterator, so the table just starts empty.
  // The error-code forms keep start-up from throwing.
  for (stdfs::directory_iterator it(engine.councils_dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto run = read_run(it->path() / "state.json");
    if (!run) continue;
    // The id names the run's folder from now on: one plain path component, like a request's.
    if (!fs::is_plain_component(run->run_id)) {
      log::write_stderr(fmt::format("councils: {}: the run id is not a plain name; the run is left out\n",
                                    (it->path() / "state.json").native()));
      continue;
    }
    // The key comes from the file's content, not from the folder's name. It is copied out first
    // because the run that holds it is moved in the same call.
    std::string id = run->run_id;
    engine.runs.insert_or_assign(std::move(id), std::move(*run));
  }

  const std::uint64_t now = council_now_ms();
  // Saving inside this loop is fine because `save_kept` changes `owed` but never `runs`, so the
  // iteration stays valid.
  for (auto& [id, run] : engine.runs) {
    if (run.status != RunStatus::running) continue;
    end_restarted(run, now);
    // What the restart did to the run holds; a failed save is tried again by the sweep.
    engine.save_kept(id);
  }

  // Records are copied out first: removing one removes every record with its id.
  std::vector<registry::AgentRec> leftovers;
  for (const registry::AgentRec& a : reg.agents) {
    // An editor agent whose council id is not a draft id keeps its record.
    const bool draft_editor = a.council_editor && is_draft_id(*a.council_editor);
    if (a.council || draft_editor) leftovers.push_back(a);
  }
  for (const registry::AgentRec& a : leftovers) {
    // The run id from the registry becomes part of a path here, so it gets the same check as the
    // ids read from disk. A member with any other id has its transcript deleted like a draft
    // editor's. For member 2 of run "r1" the file ends up as councils/r1/transcripts/2.json.
    if (a.council && fs::is_plain_component(a.council->run_id)) {
      const stdfs::path transcripts = engine.councils_dir / a.council->run_id / "transcripts";
      stdfs::create_directories(transcripts, ec);
      if (const auto from = paths.agent_transcript(a.id)) {
        stdfs::rename(*from, transcripts / (std::to_string(a.council->member) + ".json"), ec);
      }
    } else {
      remove_file_quietly(paths.agent_transcript(a.id));
    }
    remove_file_quietly(paths.agent_handle(a.id));
    drop_agent_records(reg, a.id);
  }
  return engine;
}

Saved Engine::save(std::string_view run_id) const {
  const auto it = runs.find(run_id);
  // An unknown run counts as saved, which lets `save_kept` and `save_owed` drop the entry of a run
  // that is gone.
  if (it == runs.end()) return {};
  const stdfs::path folder = councils_dir / it->first;
  if (auto made = fs::create_dir_all(folder); !made) return made;
  return fs::write_atomic(folder / "state.json", json::dump_pretty(it->second.to_ojson()), 0600);
}

void Engine::save_kept(std::string_view run_id) {
  if (Saved saved = save(run_id); saved) {
    if (const auto it = owed.find(run_id); it != owed.end()) owed.erase(it);
  } else {
    owed.insert_or_assign(std::string(run_id), std::move(saved.error()));
  }
  // Noted after a success too: when "r1" is saved while "r2" is still owed, the helper still hears
  // of a failure.
  note_owed(*this);
}

void Engine::save_owed() {
  if (owed.empty()) return;
  for (auto it = owed.begin(); it != owed.end();) {
    if (Saved saved = save(it->first); saved || !runs.contains(it->first)) {
      it = owed.erase(it);
    } else {
      it->second = std::move(saved.error());
      ++it;
    }
  }
  note_owed(*this);
}

// The pointer goes into the run's member vector, so it must not be kept across anything that
// resizes the vector or replaces or erases the run.
Member* Engine::member(std::string_view run_id, std::uint64_t index) {
  const auto it = runs.find(run_id);
  if (it == runs.end() || index >= it->second.members.size()) return nullptr;
  return &it->second.members[index];
}

// An empty `before_` is how `commit` later tells a new run from a changed one, so this must be
// built before the run is inserted.
RunChange::RunChange(Engine& engine, std::string run_id) : engine_(&engine), run_id_(std::move(run_id)) {
  if (const auto it = engine.runs.find(run_id_); it != engine.runs.end()) before_ = it->second;
  for (const auto& [agent, tag] : engine.members_by_agent) {
    if (tag.run_id == run_id_) members_before_.emplace(agent, tag);
  }
}

Saved RunChange::commit() {
  Saved saved = engine_->save(run_id_);
  if (saved) {
    // What the request changed is on disk: whatever an earlier failure owed of this run is too.
    if (const auto it = engine_->owed.find(run_id_); it != engine_->owed.end()) {
      engine_->owed.erase(it);
      note_owed(*engine_);
    }
    return saved;
  }
  // Clearing the run's entries first removes agents added during the change, and the insert brings
  // back those it removed: with a1 before and a2 added, only a1 is left.
  std::erase_if(engine_->members_by_agent, [&](const auto& entry) { return entry.second.run_id == run_id_; });
  engine_->members_by_agent.insert(members_before_.begin(), members_before_.end());
  if (before_) {
    engine_->runs.insert_or_assign(run_id_, *before_);
  } else {
    engine_->runs.erase(run_id_);
    // A folder this save made, empty, would only hold the id back; anything in it stays.
    std::error_code ec;
    stdfs::remove(engine_->councils_dir / run_id_, ec);
  }
  return saved;
}

}  // namespace talvo::council
