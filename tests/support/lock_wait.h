// How long a lock stays out of reach while some work runs: another thread takes it every
// millisecond for as long as the work lasts, and the longest wait is the answer.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace talvo::testing {

inline std::chrono::steady_clock::duration longest_wait(const std::function<void()>& take_and_release,
                                                        const std::function<void()>& work) {
  std::atomic<bool> done{false};
  std::chrono::steady_clock::duration longest{};
  std::thread other([&] {
    while (!done.load()) {
      const auto a = std::chrono::steady_clock::now();
      take_and_release();
      longest = std::max(longest, std::chrono::steady_clock::now() - a);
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
