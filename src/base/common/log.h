// Writing diagnostic lines to standard error. Each line goes out in one write(2), so lines of
// concurrent writers never interleave. Safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace talvo::log {

// Writes `line` (which should end with "\n") to standard error in one piece; errors are dropped.
void write_stderr(std::string_view line);

// The local time of `t` as "YYYY-MM-DD HH:MM:SS".
std::string local_datetime(std::chrono::system_clock::time_point t);

}  // namespace talvo::log
