// The end of a test program. A thread that a test started and nobody ended (a process-wide task
// group's loop, a watch waiting for its next look) is still running when the process exits, where
// the leak check runs: that check finds each thread by its kernel id, and a thread whose id an
// earlier thread of this process had (ids wrap at the system's pid limit, within minutes on a
// loaded machine) is not found, so neither its stack nor its thread-local storage is scanned and
// whatever only it holds is reported as leaked. So every test program, once its tests ran, does
// what the runtime's exit path does before the process ends: it stops every task group and waits
// for its threads, and fails, naming them, when a thread is still running after that.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace talvo::testing {

// Stops every task group alive and joins them, then waits until no thread of this process is left
// but the calling one and those that ran before the tests (a sanitizer's own), all within `bound`.
// Returns the names of the threads still running then ("name (tid)"), empty when none is.
std::vector<std::string> end_threads(std::chrono::milliseconds bound);

}  // namespace talvo::testing
