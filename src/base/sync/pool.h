// A bounded pool of worker threads for short or long tasks ("a task" of the runtime): a task
// starts at once on an idle worker, or on a new worker when none is idle, so a slow task never
// delays another while the pool is below its cap. At the cap (kMaxWorkers by default) further
// tasks wait in the pool's queue, in order, until a worker is free: the number of threads stays
// bounded whatever the clients send. Idle workers wait for a while for more work and then end.
//
// The workers are threads of the pool's task group ("pool"), so they end like every other owned
// thread: stopping the group, through `stop_and_join` or the exit path's `sync::stop_all_groups`,
// ends idle workers at once and busy ones once they find the queue empty; a worker still busy at
// the deadline is reported and left to end on its own. Thread-safe.
//
// Which requests may hold a worker, and for how long: a request task on the request pool holds
// its worker only for the runtime's own work (reading and writing files, running git, starting or
// stopping a child), which ends by itself within that work's own time limit. A request that waits
// on someone else (a `browser` ask waiting for the workbench, `create_agent` waiting for a boot)
// never waits on the request pool: it runs on the waiting pool (`waits()`, kMaxWaiting workers at
// most), where it may wait for as long as its own time-out allows; past that pool's cap it is
// refused at once instead of queued. An agent's terminal requests wait on neither pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/common/error.h"
#include "base/sync/basics.h"
#include "base/sync/task_group.h"

namespace talvo::pool {

// The most workers the request pool runs at once. Each client connection keeps its own requests
// in flight far below this, so one busy client cannot take every worker.
inline constexpr std::size_t kMaxWorkers = 256;

// The most requests that wait on someone else at once, across every connection.
inline constexpr std::size_t kMaxWaiting = 128;

// The answer to a request that waits on someone else when no more may wait: the waiting pool is
// full, or an agent has as many terminal requests waiting as it may.
inline constexpr std::string_view kTooManyWaiting = "too many requests waiting";

class ThreadPool {
 public:
  // Workers idle for longer than `keep_alive` end; at most `max_idle` idle workers are kept and
  // at most `max_workers` run at once.
  explicit ThreadPool(std::chrono::milliseconds keep_alive = std::chrono::seconds(30),
                      std::size_t max_idle = 16, std::size_t max_workers = kMaxWorkers);
  // Stops and joins the workers, waiting for running tasks for the group's drop grace.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues `task` and starts a worker for it when none is idle and the cap allows. When the
  // system refuses to start a worker while others are alive, the task waits for them. When it
  // refuses and no worker is alive, nothing would ever run the task: it is dropped without running
  // and the failure is returned, so the caller can answer for it.
  //
  // A task that lets an exception escape is a bug: the process aborts. Tasks that serve one unit
  // of work (a client's request) contain their own faults and turn them into that unit's error.
  [[nodiscard]] Result<void> submit(std::function<void()> task);

  // Runs `task` at once on an idle worker or on a new one, ahead of any queued task, and never
  // leaves it waiting: true when it runs, false when the pool is at its cap with no idle worker,
  // the failure when the system refuses to start a worker. Unless it runs, the task is dropped
  // unrun. For work that is only worth doing now (a thread that stands by for more work).
  [[nodiscard]] Result<bool> try_start(std::function<void()> task);

  // True while tasks wait in the queue for a worker.
  bool has_queued() const;

  // Stops the pool's group and waits for its workers until `deadline`: the names of those still
  // running then. No worker starts afterwards; a task submitted later runs on a worker still
  // alive, or fails to start like one the system refuses a thread.
  std::vector<std::string> stop_and_join(sync::Deadline deadline) { return group_.stop_and_join(deadline); }

  // Workers currently alive (for tests).
  std::size_t workers() const;

  // Tasks running or waiting for a worker (for what removes a folder the tasks may write into).
  std::size_t busy() const;

  struct State;  // shared with the workers

 private:
  // Starts a worker; called with the pool's lock held.
  Result<void> start_worker();

  std::shared_ptr<State> state_;
  sync::TaskGroup group_{"pool"};
};

// The process-wide pool for request tasks and other short-lived work. Never destroyed.
ThreadPool& shared();

// The process-wide pool for requests that wait on someone else (kMaxWaiting workers at most).
// Start them with `try_start`: one that finds every worker busy is refused, never queued. Never
// destroyed.
ThreadPool& waits();

}  // namespace talvo::pool
