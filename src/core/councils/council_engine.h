// The council run table: every council run the runtime knows, the live member agents and the
// drafts editor agents work on. One per runtime, in the shared state behind its own plain lock;
// every change of a run is saved under that lock, and nothing holds it across a wait.
//
// Runs are the authority: councils/<run_id>/state.json is written from them and read back only at
// start-up, when `load` also ends runs a previous runtime left running and dissolves the member
// and draft-editor agents it left in the registry. Member agents and drafts never survive a start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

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

  // Reads every run folder (an unreadable state.json skips its folder), ends the runs still marked
  // running as "failed" with reason "runtime_restarted" (their live members "failed", every member
  // settled) and saves them, then removes from `reg` every council member agent (its transcript
  // moved to the run's transcripts folder, its handle file deleted) and every draft editor (both
  // files deleted). File errors are ignored; load never fails.
  static Engine load(const paths::Paths& paths, registry::Registry& reg);

  // Writes councils/<run_id>/state.json through a temporary file; nothing for an unknown run.
  // Errors are ignored: the run in memory keeps its values for the next save.
  void save(std::string_view run_id) const;

  // The member with that index of that run; none when either is unknown.
  Member* member(std::string_view run_id, std::uint64_t index);
};

}  // namespace talvo::council
