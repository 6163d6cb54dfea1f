// The one place where the GitHub command-line program `gh` is started. The runtime never speaks to
// GitHub itself and holds no GitHub credential: everything goes through the program the user
// installed and signed in to.
//
// A run has a hard deadline (20 s): the child leads a process group of its own, so a time-out kills
// everything it started. Its output is read as it comes, so a child that writes much never stalls,
// and at most 16 MiB of each stream is kept, as for every child. A child that exits while something
// it started keeps its output open is not waited for beyond a short grace. Whenever a run ends
// early, its group, what lives below it and every process still holding its output are killed,
// again and again (a bounded number of times) while anything new still holds the output.
//
// Blocking; any number of runs may go on at once from different threads, sharing nothing but the
// list of live runs that `end_runs` ends.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/common/error.h"
#include "base/json/json.h"
#include "base/system/proc.h"

namespace talvo::github {

// The program: VESK_GH_BIN when set (verbatim), else "gh". Read anew on every call.
std::string gh_bin();

// The cache key of a folder: the program name, the byte 0x01, the folder path.
std::string key(const std::filesystem::path& folder);

// How long a run may take and how long its output may stay open after the child exited (then after
// the group was killed). Tests shorten them; the runtime keeps the defaults.
struct Limits {
  std::chrono::milliseconds deadline{20000};
  std::chrono::milliseconds exit_grace{2000};
  std::chrono::milliseconds kill_grace{1000};
};
Limits limits();
void set_limits(Limits limits);

// What a finished run gave: its end and all it wrote.
struct RunOutput {
  proc::ExitStatus status;
  std::string out;
  std::string err;
};

// Runs the command (stdin from the null device) to its end. Errors: "project folder not found:
// <folder>" when the working folder is gone; gh_missing when the program does not exist; io with
// the system's text for another start failure; "gh timed out after 20s" (the deadline in whole
// seconds); "gh output too large" as soon as a stream passes 16 MiB; "gh left a process holding
// its output" when the output stayed open past the graces; "gh was not run: the runtime is
// stopping" after `end_runs`.
Result<RunOutput> run_gh_within(const proc::Command& command);

// For the exit path: ends every run going on now as a time-out would (the callers see their runs
// fail) and refuses every later one. Does not wait for the runs' threads.
void end_runs();

// `gh <args>` in `folder`: standard output (lossy UTF-8, untrimmed) on exit 0. Otherwise, from the
// trimmed standard error: gh_signed_out when it says "not logged", the text itself when there is
// one, else "gh <first argument> failed".
Result<std::string> gh(const std::filesystem::path& folder, const std::vector<std::string>& args);

// `gh` whose output is one JSON value; "gh returned bad JSON: <parser message>" otherwise.
Result<Json> json(const std::filesystem::path& folder, const std::vector<std::string>& args);

}  // namespace talvo::github
