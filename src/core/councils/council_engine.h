// The council run table: every council run the runtime knows, the live member agents and the
// drafts editor agents work on. One per runtime, in the runtime state behind its own plain lock;
// every change of a run is saved under that lock, and nothing holds it across a wait.
//
// Runs are the authority: councils/<run_id>/state.json is written from them and read back only at
// start-up, when `load` also ends runs a previous runtime left running and dissolves the member
// and draft-editor agents it left in the registry. Member agents and drafts never survive a start.
//
// Saves. A request's change of a run goes through a `RunChange`: kept only once the run is on disk,
// taken back when its save fails, so the request answers the save's error and nothing of it stays.
// A change no request waits for (a member's progress or end, a run's completion) records what
// happened and stays whatever the save does: `save_kept` logs the first failure and marks the run
// owed, and `save_owed` (the council sweep, at every tick) saves the owed runs again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/common/error.h"
#include "base/system/fs.h"
#include "core/councils/council_runs.h"
#include "store/councils/council_records.h"
#include "store/councils/council_tag.h"
#include "store/registry/registry.h"
#include "store/root/paths.h"

namespace talvo::council {

struct Engine {
  stdfs::path councils_dir;                                         // <data root>/councils
  std::map<std::string, RunState, std::less<>> runs;                // by run id
  std::map<std::string, CouncilTag, std::less<>> members_by_agent;  // live member agents only
  std::map<std::string, CouncilDef, std::less<>> drafts;            // by draft id
  // The runs whose kept change is not on disk yet, with the error of their last save.
  std::map<std::string, error::Error, std::less<>> owed;
  // Logs the first failed save of a kept change and the save that ends the failures.
  std::shared_ptr<fs::Unsaved> unsaved = std::make_shared<fs::Unsaved>("council runs");

  // Reads every run folder (an unreadable state.json skips its folder), ends the runs still marked
  // running as "failed" with reason "runtime_restarted" (their live members "failed", every member
  // settled) and saves them, then removes from `reg` every council member agent (its transcript
  // moved to the run's transcripts folder, its handle file deleted) and every draft editor (both
  // files deleted). File errors are ignored; load never fails.
  static Engine load(const paths::Paths& paths, registry::Registry& reg);

  // Writes councils/<run_id>/state.json through a temporary file (the folder made when missing);
  // nothing for an unknown run.
  Saved save(std::string_view run_id) const;
  // Saves a change no request waits for: the run keeps it whatever the save does. A failure marks
  // the run owed (the first of a run of failures is logged).
  void save_kept(std::string_view run_id);
  // Saves each owed run again; a run that is gone is owed no more.
  void save_owed();

  // The member with that index of that run; none when either is unknown.
  Member* member(std::string_view run_id, std::uint64_t index);
};

// A change a request makes to one run, begun before the run (or the live-member table's entries of
// its agents) is changed: `commit` saves the run and, when the save fails, puts the run and those
// entries back as they were (a run that did not exist is removed again, with the folder its save
// made), so nothing of the refused request stays in memory for a later save to write. Pointers into
// the run taken during the change are invalid after a failed commit. The caller holds the engine's
// lock from the beginning of the change to its commit.
class RunChange {
 public:
  RunChange(Engine& engine, std::string run_id);
  RunChange(const RunChange&) = delete;
  RunChange& operator=(const RunChange&) = delete;

  Saved commit();

 private:
  Engine* engine_;
  std::string run_id_;
  std::optional<RunState> before_;
  std::map<std::string, CouncilTag, std::less<>> members_before_;  // the run's live member agents
};

}  // namespace talvo::council
