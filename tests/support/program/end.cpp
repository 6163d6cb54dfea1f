#include "support/program/end.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "base/sync/task_group.h"
#include "support/base/patience.h"
#include "support/fake_program.h"

namespace talvo::testing {
namespace {

// The threads of this process now, by id.
std::set<pid_t> threads_now() {
  std::set<pid_t> ids;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    try {
      ids.insert(static_cast<pid_t>(std::stol(it->path().filename().string())));
    } catch (const std::exception&) {
      // Not a thread's entry.
    }
  }
  return ids;
}

// How many threads the kernel counts for this process: unlike a listing of /proc/self/task, which
// may skip a thread while another one ends, it never misses one.
std::size_t thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
  }
  return 0;
}

std::string thread_name(pid_t id) {
  std::ifstream comm("/proc/self/task/" + std::to_string(id) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name + " (" + std::to_string(id) + ")";
}

// The threads that ran before the tests: a sanitizer's own, which it starts with the first thread
// the program starts and keeps to the end.
std::set<pid_t>& before_tests() {
  static std::set<pid_t> ids;
  return ids;
}

// Threads running now that are neither the calling one nor one of those before the tests.
std::vector<pid_t> started_by_tests() {
  const pid_t self = ::gettid();
  std::vector<pid_t> left;
  std::ranges::copy_if(threads_now(), std::back_inserter(left),
                       [&](pid_t id) { return id != self && !before_tests().contains(id); });
  return left;
}

class ProgramEnd : public ::testing::Environment {
 public:
  void SetUp() override {
    // A thread started and ended first, so that one a sanitizer starts with the first thread is
    // running already and counted among those before the tests.
    std::thread([] {}).join();
    before_tests() = threads_now();
    before_tests().erase(::gettid());
  }

  void TearDown() override {
    // Repeated for ever, or set up anew for each round, the tests run again after this: the
    // groups, once stopped, would refuse their threads.
    if (GTEST_FLAG_GET(repeat) < 0 || GTEST_FLAG_GET(recreate_environments_when_repeating)) return;
    const auto left = end_threads(kPatience);
    if (left.empty()) return;
    std::string names;
    for (const auto& name : left) names += (names.empty() ? "" : ", ") + name;
    ADD_FAILURE() << "threads still running once the tests ran and every task group was stopped: " << names;
  }
};

// Registered before main runs, so that every program linked with this file ends this way.
[[maybe_unused]] ::testing::Environment* const kProgramEnd =
    ::testing::AddGlobalTestEnvironment(new ProgramEnd);

}  // namespace

std::vector<std::string> end_threads(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  (void)sync::stop_all_groups(deadline);
  const auto rest = std::max(
      std::chrono::milliseconds(0),
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  // A thread that left its group when its work was over is still ending; so is one that no group
  // owns. Settled once the kernel counts no thread but those.
  (void)eventually([] { return started_by_tests().empty() && thread_count() <= before_tests().size() + 1; },
                   rest);
  std::vector<std::string> names;
  for (const pid_t id : started_by_tests()) names.push_back(thread_name(id));
  if (names.empty() && thread_count() > before_tests().size() + 1) names.push_back("a thread not listed yet");
  return names;
}

}  // namespace talvo::testing
