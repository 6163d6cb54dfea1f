// The process-group book: the process groups of the runtime's children that are alive, each with
// the start stamp of its leader, mirrored into `procs.json` so that the next runtime can kill the
// groups a crashed one left behind without touching an unrelated group that reused the number.
//
// One process-wide book behind one mutex; `add` and `remove` may run on any thread and never
// block on the file: they wake a single writer thread (started by `persist_to`), which coalesces
// bursts and rewrites the file whole through `procs.json.tmp` and a rename, mode 0600. A write that
// fails is logged once and made again every few seconds until one succeeds; the children go on.
// `reap` runs once at start, before `persist_to`.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/system/proc.h"

namespace talvo::procs {

// Process group id -> the leader's start stamp (microseconds since the epoch), by ascending id.
using Book = std::map<std::int32_t, std::uint64_t>;

// Records `pgid` with the start stamp of the process whose id it is (the group's leader); records
// nothing when that stamp cannot be read.
void add(pid_t pgid);

// Forgets `pgid`. Wakes the writer only when there was an entry.
void remove(pid_t pgid);

// Starts the writer thread that keeps `path` equal to the book. Once per process; later calls do
// nothing. Nothing is written before the first add or remove.
void persist_to(const std::filesystem::path& path);

// Reads and deletes the book a previous runtime left at `path`, and ends each recorded group that
// is still the same group: its leader alive with exactly the recorded stamp, or, with the leader
// gone, every member started at or after that stamp. Each gets SIGTERM, and SIGKILL after a grace
// of two seconds when members are left; group ids <= 1 and this process's own group are never
// signalled. Waits, a few seconds at most, until no member of those groups is left that has not
// ended. Returns the number of groups ended.
std::uint64_t reap(const std::filesystem::path& path);

// The git a request runs to change a repository (a commit, a stage, a rollback, a push, a rerun's
// reset, a branch's rename, a council member's branch), with the hooks git runs: each run's group
// is in the book while it runs, so that the next start ends what a killed runtime left running,
// and the exit path ends them all early (`end_requests`), so that no request waiting on a hook
// holds the exit up. A request binds its thread for the stretch of work (`Booked`).
proc::RunSet& request_runs();

// While it lives, the runs of the thread that made it are booked (`request_runs`).
class Booked {
 public:
  Booked() : bound_(request_runs()) {}
  Booked(const Booked&) = delete;
  Booked& operator=(const Booked&) = delete;

 private:
  proc::RunSet::Bind bound_;
};

// For the exit path: ends the booked runs (SIGTERM, SIGKILL after `grace`); those a booked thread
// starts later are killed at their start.
void end_requests(std::chrono::milliseconds grace);

// A copy of the book as it stands.
Book snapshot();

// The file form: one compact object, decimal ids as keys in ascending order, stamps as integers.
std::string encode(const Book& book);
// The file form back; none unless the whole text is one object of i32 keys and u64 values.
std::optional<Book> decode(std::string_view text);

}  // namespace talvo::procs
