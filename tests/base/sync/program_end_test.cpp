// The end of a test program: every task group is stopped and joined, and a thread still running
// after that is named. Each case ends its own process, since the end stops every group for good.
#include "support/program/end.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/sync/latch.h"
#include "base/sync/task_group.h"
#include "support/base/patience.h"

namespace talvo::sync {
namespace {

using namespace std::chrono_literals;

// A group alive to the end of the process, as the runtime's own are.
TaskGroup& lasting_group(const char* name) { return *new TaskGroup(name); }

// Never set: what waits on it waits for as long as the process runs.
Latch& never() {
  static auto* latch = new Latch;
  return *latch;
}

struct EndCase {
  const char* what;
  std::function<void()> start;  // the threads a test leaves behind it
  std::chrono::milliseconds bound;
  int code;
  const char* left;  // what the end names
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << c.what; }

class ProgramEndDeathTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(ProgramEndDeathTest, StopsEveryGroupAndNamesTheThreadsLeft) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const EndCase& c = GetParam();
  const auto scenario = [&] {
    c.start();
    std::string names;
    for (const auto& name : talvo::testing::end_threads(c.bound)) names += (names.empty() ? "" : ", ") + name;
    std::fprintf(stderr, "left: [%s]\n", names.c_str());
    std::_Exit(names.empty() ? 0 : 1);
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(c.code), c.left) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramEndDeathTest,
    ::testing::Values(
        EndCase{"a thread waiting out a long pause on its stop token, and one whose work is over and is "
                "ending, leave nothing running",
                [] {
                  (void)lasting_group("watch").start("watcher", [](std::stop_token stop) {
                    std::mutex lock;
                    std::condition_variable_any pause;
                    std::unique_lock held(lock);
                    while (!pause.wait_for(held, stop, 1h, [] { return false; }) && !stop.stop_requested()) {
                    }
                  });
                  auto done = std::make_shared<Latch>();
                  (void)lasting_group("once").start("one-off", [done](std::stop_token) { done->set(); });
                  done->wait();
                },
                talvo::testing::kPatience, 0, R"(left: \[\])"},
        EndCase{
            "a group's thread deaf to its stop is named",
            [] { (void)lasting_group("deaf").start("deaf-worker", [](std::stop_token) { never().wait(); }); },
            300ms, 1, R"(left: \[deaf-worker \([0-9]+\)\])"},
        EndCase{"a thread no group owns is named",
                [] {
                  auto named = std::make_shared<Latch>();
                  std::thread([named] {
                    pthread_setname_np(pthread_self(), "loner");
                    named->set();
                    never().wait();
                  }).detach();
                  named->wait();
                },
                300ms, 1, R"(left: \[loner \([0-9]+\)\])"}));

}  // namespace
}  // namespace talvo::sync
