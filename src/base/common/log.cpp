#include "base/common/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

namespace talvo::log {

void write_stderr(std::string_view line) {
  // One write for the whole line keeps it whole when several threads log; loop only on a short
  // write (a pipe nearly full), which the kernel does not split below PIPE_BUF anyway.
  while (!line.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string local_datetime(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace talvo::log
