// Blocking jobs on a few threads where finishing one job may give rise to others: the jobs that
// follow from finished work run as soon as a worker is free, without waiting for the whole list
// before them (a git run per folder, then one run per repository once its folders are read).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string_view>

namespace talvo::par {

class JobQueue {
 public:
  using Job = std::function<void(JobQueue&)>;

  // Queues `job` behind every job waiting.
  void add(Job job);
  // Queues `job` ahead of every job waiting: for work that follows from a finished job.
  void add_next(Job job);

  // Runs the queued jobs, and every job they add, on the calling thread and at most
  // `max_workers` - 1 others; returns when none is left or running. A fault in one job (a failed
  // allocation, say) drops the jobs still waiting and reaches the caller as the exception it was,
  // after every thread is joined. A worker that cannot start is written to standard error after
  // `log_prefix`; those that run, the caller among them, take the whole queue.
  void run(std::size_t max_workers, std::string_view log_prefix);

 private:
  void work();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::size_t running_ = 0;
  std::exception_ptr fault_;
};

}  // namespace talvo::par
