// A stand-in for an outside program in tests: a shell script that records each run's process id
// and arguments (the record is replaced by a rename, so it is never seen half-written) and then
// ends as the test says. Plus the polling helpers such tests need.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/system/fs.h"
#include "support/base/patience.h"
#include "support/base/temp_dir.h"

namespace talvo::testing {

// Polls `done` until it holds or `timeout` passes.
template <class F>
bool eventually(F done, std::chrono::milliseconds timeout = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Shell code that waits for as long as this test program runs: a stand-in that must hang hangs
// until the test ends it, and ends on its own once the program is gone (killed by a time-out
// too), so nothing it left is still running afterwards.
// One process (it may be exec'd; found whatever PATH the test gives), which looks every `step`
// seconds. It needs an open standard output.
inline std::string while_test_runs(std::string_view step = "0.1") {
  return "/usr/bin/tail -f /dev/null --pid=" + std::to_string(::getpid()) + " -s " + std::string(step);
}

// Shell code that waits until `gate` exists, or this test program is gone.
inline std::string until_exists(const std::filesystem::path& gate, std::string_view step = "0.02") {
  return "while [ ! -e '" + gate.string() + "' ] && kill -0 " + std::to_string(::getpid()) +
         " 2>/dev/null; do sleep " + std::string(step) + "; done";
}

// True once `pid` no longer exists: it ended and somebody reaped it (a zombie keeps its entry).
inline bool reaped(pid_t pid) {
  return eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); });
}

struct Run {
  pid_t pid = 0;
  std::vector<std::string> args;
};

class FakeProgram {
 public:
  FakeProgram(const std::filesystem::path& dir, const std::string& name, const std::string& ending = "exit 0")
      : path_(dir / name), record_(dir / (name + ".rec")) {
    write_file(path_, "#!/bin/sh\nrec='" + record_.string() +
                          "'\n{ printf '%s\\n' \"$$\" \"$#\"; printf '%s\\0' \"$@\"; } > \"$rec.$$\" && "
                          "mv \"$rec.$$\" \"$rec\"\necho $$ >> \"$rec.runs\"\n" +
                          ending + "\n");
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
  }

  const std::filesystem::path& path() const { return path_; }

  // Waits until `n` runs have finished recording.
  bool wait_runs(std::size_t n) const {
    return eventually([&] {
      const std::string runs = fs::read_file(record_.string() + ".runs").value_or("");
      return static_cast<std::size_t>(std::count(runs.begin(), runs.end(), '\n')) >= n;
    });
  }

  // The latest run, waiting for the first one to finish.
  std::optional<Run> wait_run() const {
    if (!wait_runs(1)) return std::nullopt;
    const std::string text = fs::read_file(record_).value();
    // "<pid>\n<argc>\n" and then each argument ended by a NUL (printf prints one empty argument
    // when there are none, so the count decides).
    const auto pid_end = text.find('\n');
    const auto count_end = text.find('\n', pid_end + 1);
    Run run{static_cast<pid_t>(std::stoi(text.substr(0, pid_end))), {}};
    const int argc = std::stoi(text.substr(pid_end + 1, count_end - pid_end - 1));
    for (auto pos = count_end + 1; static_cast<int>(run.args.size()) < argc;) {
      const auto end = text.find('\0', pos);
      run.args.push_back(text.substr(pos, end - pos));
      pos = end + 1;
    }
    return run;
  }
  bool ran() const { return std::filesystem::exists(record_); }

 private:
  std::filesystem::path path_;
  std::filesystem::path record_;
};

}  // namespace talvo::testing
