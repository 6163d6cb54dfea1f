// Threads with an owner. A TaskGroup starts named threads, hands each the group's stop token, and
// at the end asks them to stop and waits for them, so whoever owns a piece of background work (the
// socket server, a child's readers, the exit path) can tell when it is over.
//
// A thread that does not end by the deadline of `join` is reported on standard error and left
// running, never waited for without end: the process may still leave on time. A thread that ends
// its own group skips itself when joining. A thread that ends leaves its group at once, so a group
// whose threads come and go keeps nothing of those that are over.
//
// Starting follows `sync::try_spawn`: a thread that cannot be started is the caller's error and
// the function is destroyed without running. A fault inside a thread (an exception, memory running
// out) is contained with `sync::contain` and becomes that unit's error: it goes to the fault
// handler given with the thread, or else to a line on standard error; the process goes on.
//
// Every group alive is known to `stop_all_groups`, which the exit path calls before the process
// ends. Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/common/error.h"
#include "base/sync/basics.h"
#include "base/sync/threads.h"

namespace talvo::sync {

class TaskGroup {
 public:
  using Task = std::move_only_function<void(std::stop_token)>;
  // Told the thread's name and the text of the fault that ended it.
  using OnFault = std::move_only_function<void(std::string_view name, std::string_view fault)>;

  // How long the destructor waits for the group's threads after asking them to stop.
  static constexpr Clock::duration kDropGrace = std::chrono::seconds(2);

  // `name` is the group's, used in its reports ("server", "snapshot").
  explicit TaskGroup(std::string name, Clock::duration drop_grace = kDropGrace);
  // Stops the group and joins it with the drop grace.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts a thread named `name` (cut like `sync::spawn` names) that runs fn(token). Fails with
  // "cannot start thread {name}: {why}" (kind io) when the system refuses a thread, and with
  // "cannot start thread {name}: {group} is stopping" once the group was asked to stop.
  Result<void> start(std::string_view name, Task fn);
  Result<void> start(std::string_view name, Task fn, OnFault on_fault);

  // Asks every thread, running or started later, to stop: their tokens report it and their stop
  // callbacks run. Returns at once.
  void stop();
  bool stopping() const;

  // Waits for every thread started so far to end, until `deadline`. Returns the names of those
  // still running then, which are reported and left to end on their own.
  std::vector<std::string> join(Deadline deadline);
  std::vector<std::string> stop_and_join(Deadline deadline) {
    stop();
    return join(deadline);
  }

  // Threads started and not yet ended.
  std::size_t running() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  Clock::duration drop_grace_;
};

// The stop token of the group whose thread runs this (the one `start` handed its function), so
// that work deep inside such a thread (a request on a pool worker) ends at its group's stop; on
// any other thread a token that never stops.
std::stop_token this_thread_stop();

// Asks every group alive now to stop, as `stop_all_groups` does first, and returns at once.
void ask_all_groups_to_stop();

// Stops every group alive now, then joins each until `deadline`: the names of the threads left
// running. For the exit path, which must not wait without end.
std::vector<std::string> stop_all_groups(Deadline deadline);

}  // namespace talvo::sync
