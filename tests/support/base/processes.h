// The processes the system runs, read from /proc: for tests that check that nothing they started
// is left behind.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::testing {

struct ProcStat {
  pid_t pid = 0;
  std::string name;  // the command name, as the kernel keeps it (at most 15 bytes)
  char state = 0;    // 'Z' for a zombie waiting for its reaper
  pid_t ppid = 0;
  pid_t pgrp = 0;
};

// Every process that can be read now.
std::vector<ProcStat> processes();
// Children of this process that have not ended and whose name starts with `prefix` (any name
// when empty).
std::vector<pid_t> live_children(std::string_view prefix = {});
// Children of this process that ended but were not reaped yet (zombies waiting for its wait).
std::size_t zombie_children();
// Members of process group `pgid` that have not ended (zombies count as ended).
std::vector<pid_t> live_members(pid_t pgid);
// Whether process `pid` exists and has not ended (a zombie has ended).
bool running(pid_t pid);

// Kills a process group when it goes, so that nothing a failing test started outlives it.
struct GroupKiller {
  pid_t group = 0;
  GroupKiller() = default;
  explicit GroupKiller(pid_t g) : group(g) {}
  GroupKiller(const GroupKiller&) = delete;
  GroupKiller& operator=(const GroupKiller&) = delete;
  ~GroupKiller();
};

}  // namespace talvo::testing
