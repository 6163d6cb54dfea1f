// How long a lock stays out of reach while some work runs: another thread takes it every
// millisecond for as long as the work lasts, and the longest wait is the answer.
//
// A wait is the time the taking thread spent asleep: neither running nor queued for a CPU. On a
// machine loaded far beyond its cores a thread can queue for a CPU for longer than any work the
// test measures against; that is not a wait for the lock, and the kernel tells the two apart.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

namespace talvo::testing {

// The calling thread's time on a CPU and queued for one so far, from the kernel's scheduler
// statistics; none where the kernel keeps none.
inline std::optional<std::chrono::nanoseconds> time_scheduled() {
  std::ifstream stat("/proc/thread-self/schedstat");
  long long running = 0;
  long long queued = 0;
  if (!(stat >> running >> queued)) return std::nullopt;
  return std::chrono::nanoseconds(running + queued);
}

// The time the calling thread spends asleep in `work` (a wait for a lock or for I/O); where the
// kernel keeps no scheduler statistics, the whole time `work` takes.
inline std::chrono::steady_clock::duration time_asleep(const std::function<void()>& work) {
  const auto scheduled = time_scheduled();
  const auto a = std::chrono::steady_clock::now();
  work();
  const auto whole = std::chrono::steady_clock::now() - a;
  const auto scheduled_after = time_scheduled();
  if (!scheduled || !scheduled_after) return whole;
  return std::max<std::chrono::steady_clock::duration>(whole - (*scheduled_after - *scheduled), {});
}

inline std::chrono::steady_clock::duration longest_wait(const std::function<void()>& take_and_release,
                                                        const std::function<void()>& work) {
  std::atomic<bool> done{false};
  std::chrono::steady_clock::duration longest{};
  std::thread other([&] {
    while (!done.load()) {
      longest = std::max(longest, time_asleep(take_and_release));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  work();
  done = true;
  other.join();
  return longest;
}

// Whole milliseconds, for messages.
inline long long whole_ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace talvo::testing
