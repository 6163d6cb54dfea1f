// Captures what this process writes to standard error while the object lives (for checking log
// lines). Process-wide: only one at a time.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace talvo::testing {

class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written to standard error from the start until this call.
  std::string text() const;
  // Waits until the captured text contains `needle`.
  bool wait_for(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  // Appends what the pipe holds now; false once it has ended (or failed).
  bool take_locked() const;

  int saved_ = -1;
  int read_fd_ = -1;
  std::thread drain_;
  mutable std::mutex mu_;
  mutable std::string text_;
};

}  // namespace talvo::testing
