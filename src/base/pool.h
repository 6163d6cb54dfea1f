// A cached pool of worker threads for short or long tasks ("a task" of the runtime): a task
// starts at once on an idle worker, or on a new worker when none is idle, so a slow task never
// delays another. Idle workers wait for a while for more work and then end. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace talvo::pool {

class ThreadPool {
 public:
  // Workers idle for longer than `keep_alive` end; at most `max_idle` idle workers are kept.
  explicit ThreadPool(std::chrono::milliseconds keep_alive = std::chrono::seconds(30),
                      std::size_t max_idle = 16);
  // Waits for running tasks to finish.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Runs `task` on a worker. A task that lets an exception escape is a bug: the process aborts.
  void submit(std::function<void()> task);

  // Workers currently alive (for tests).
  std::size_t workers() const;

  struct State;  // shared with the workers

 private:
  std::shared_ptr<State> state_;
};

// The process-wide pool for request tasks and other short-lived work. Never destroyed.
ThreadPool& shared();

}  // namespace talvo::pool
