// What the kernel says about other processes: when one started and which processes belong to a
// process group, read from /proc. The process-group book records start stamps and compares them
// later, in this process or the next runtime, so a stamp must come out the same every time it is
// read for the same process: it is computed in integers only, from the boot time read once per
// process and the start time in clock ticks.
//
// Pure reads of /proc; safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace talvo::platform {

// The two fields of /proc/<pid>/stat the book needs.
struct ProcStat {
  pid_t pgrp = 0;
  std::uint64_t start_ticks = 0;  // clock ticks after boot
};

// Parses one /proc/<pid>/stat line. The command name sits in parentheses and may itself hold
// spaces and ")", so fields are counted after the last ")".
std::optional<ProcStat> parse_stat(std::string_view line);

// The start time of `pid` in microseconds since the Unix epoch: boot time × 1000000 plus the start
// ticks converted to microseconds. None when the process does not exist or /proc cannot be read.
// A zombie still has its stamp.
std::optional<std::uint64_t> start_stamp_us(pid_t pid);

// The positive ids of the processes whose process group is `pgid`, at most `max` of them, in
// /proc's listing order. None when /proc cannot be listed.
std::optional<std::vector<pid_t>> pgrp_members(pid_t pgid, std::size_t max = 256);

}  // namespace talvo::platform
