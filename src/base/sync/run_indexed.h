// Running independent jobs of a list at once: for blocking work (a git run per folder, say) whose
// total time is the sum of waits that may overlap.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/common/log.h"
#include "base/sync/locks.h"

namespace talvo::par {

// Runs `job(i)` for every i below `n`: on the calling thread for fewer than two, else on
// min(n, `max_workers`) threads that each take the next index as soon as they are free, so slow
// jobs do not hold up the others. A fault in one job (a failed allocation, say) stops the others
// and reaches the caller as the exception it was, after every thread is joined; it never escapes
// a worker's thread. When no thread can start, the caller runs the jobs itself; a shortfall is
// written to standard error after `log_prefix`.
template <class Job>
void run_indexed(std::size_t n, std::size_t max_workers, std::string_view log_prefix, const Job& job) {
  if (n < 2 || max_workers < 2) {
    for (std::size_t i = 0; i < n; ++i) job(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  sync::Synchronized<std::exception_ptr> fault;
  const auto work = [&] {
    try {
      for (;;) {
        const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= n) return;
        job(i);
      }
    } catch (...) {
      next.store(n, std::memory_order_relaxed);
      auto f = fault.lock();
      if (!*f) *f = std::current_exception();
    }
  };
  std::size_t started = 0;
  {
    std::vector<std::jthread> workers;
    const std::size_t wanted = std::min(n, max_workers);
    workers.reserve(wanted);
    for (; started < wanted; ++started) {
      try {
        workers.emplace_back(work);
      } catch (const std::system_error& e) {
        // Those already running drain the whole list.
        log::write_stderr(
            fmt::format("{}: cannot start a worker ({} running): {}\n", log_prefix, started, e.what()));
        break;
      }
    }
  }                          // joins every worker
  if (started == 0) work();  // no thread could start: answer on the caller's own
  if (auto f = *fault.lock()) std::rethrow_exception(f);
}

}  // namespace talvo::par
