/*
 * Runs jobs from one shared deque on the calling thread and helper threads. A worker takes a job
 * under the mutex, runs it unlocked so that it can add more, then locks again to count it done.
 * Work ends once the deque is empty with no job running, or on a fault.
 */
#include "base/sync/job_queue.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/common/log.h"

namespace talvo::par {

void JobQueue::add(Job job) {
  {
    const std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void JobQueue::add_next(Job job) {
  {
    const std::lock_guard lock(mu_);
    jobs_.push_front(std::move(job));
  }
  cv_.notify_one();
}

void JobQueue::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return fault_ || !jobs_.empty() || running_ == 0; });
    if (fault_ || jobs_.empty()) {
      // A fault, or nothing waiting and nothing running that could add more: every worker ends.
      lock.unlock();
      cv_.notify_all();
      return;
    }
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    // Counted under the same lock as the pop, so no idle worker sees an empty deque and a zero
    // count while this job may still add work.
    ++running_;
    lock.unlock();
    std::exception_ptr failed;
    try {
      job(*this);
    } catch (...) {
      failed = std::current_exception();
    }
    job = nullptr;  // what the job holds goes before the count says it is done
    lock.lock();
    --running_;
    if (failed && !fault_) fault_ = failed;
    if (fault_) jobs_.clear();  // and whatever a job still running added since
    if (fault_ || (running_ == 0 && jobs_.empty())) cv_.notify_all();
  }
}

void JobQueue::run(std::size_t max_workers, std::string_view log_prefix) {
  std::size_t queued = 0;
  {
    const std::lock_guard lock(mu_);
    queued = jobs_.size();
  }
  {
    std::vector<std::jthread> workers;
    // The caller is a worker too: 5 queued with a limit of 4 gives min(5, 4) - 1 = 3 threads.
    const std::size_t wanted = std::min(queued, std::max<std::size_t>(max_workers, 1)) - (queued > 0 ? 1 : 0);
    workers.reserve(wanted);
    for (std::size_t started = 0; started < wanted; ++started) {
      try {
        workers.emplace_back([this] { work(); });
      } catch (const std::system_error& e) {
        log::write_stderr(
            fmt::format("{}: cannot start a worker ({} running): {}\n", log_prefix, started + 1, e.what()));
        break;
      }
    }
    work();
  }  // joins every worker
  std::exception_ptr fault;
  {
    const std::lock_guard lock(mu_);
    // Cleared as it is taken, or workers of a later run would end at once on the old fault.
    fault = std::exchange(fault_, nullptr);
  }
  if (fault) std::rethrow_exception(fault);
}

}  // namespace talvo::par
