// Running the backend layer's short-lived outside programs (a backend's `--version`, the grok
// checks, release-feed queries, update commands) under a time limit, so none of them can hang the
// runtime.
//
// `output_within` starts the program in a process group of its own with standard input from the
// null device and both output streams captured, reads the two streams while the program runs
// (so a chatty program never stalls on a full pipe), and kills the whole group with SIGKILL when
// the limit passes. The child is always reaped before the call returns. Blocks its caller for up
// to the time-out plus 2 s; safe to call from any number of threads at once.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "base/system/proc.h"

namespace talvo::backend {

enum class RunFailure {
  CouldNotRun,  // the program did not start, or its state could not be read
  TimedOut,     // still running at the deadline; killed with its group, its output dropped
};

struct RunOutput {
  proc::ExitStatus status;
  std::string out;
  std::string err;
};

using RunResult = std::expected<RunOutput, RunFailure>;

// Runs `cmd` (its `input`, `out` and `err` are overridden: no input, both streams captured). When
// the program ends by itself, what its streams delivered up to 2 s after its end is the output;
// a descendant that keeps a stream open past that is left alone and its later output is lost.
// Each stream keeps at most 16 MiB.
RunResult output_within(proc::Command cmd, std::chrono::milliseconds timeout);

// The line that explains a failed run: the last non-blank line of stderr, else of stdout, trimmed,
// else "command failed". Invalid UTF-8 is replaced.
std::string last_output_line(const RunOutput& output);

}  // namespace talvo::backend
