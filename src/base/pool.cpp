#include "base/pool.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "base/log.h"
#include "base/sync.h"

namespace talvo::pool {

struct ThreadPool::State {
  std::mutex mu;
  std::condition_variable work_cv;
  std::condition_variable done_cv;
  std::deque<std::function<void()>> queue;
  std::size_t idle = 0;
  std::size_t alive = 0;
  bool stopping = false;
  std::chrono::milliseconds keep_alive;
  std::size_t max_idle;
  std::size_t max_workers;
};

namespace {

void run_task(std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    log::write_stderr(fmt::format("pool task panicked: {}\n", e.what()));
    std::abort();
  } catch (...) {
    log::write_stderr("pool task panicked\n");
    std::abort();
  }
}

// A worker leaves only with the queue empty and the lock held, so a task queued while `alive`
// is above zero is always taken by some worker.
void worker(const std::shared_ptr<ThreadPool::State>& s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    if (!s->queue.empty()) {
      auto task = std::move(s->queue.front());
      s->queue.pop_front();
      lock.unlock();
      run_task(task);
      task = nullptr;  // destroy captured state outside the lock
      lock.lock();
      continue;
    }
    if (s->stopping || s->idle >= s->max_idle) break;
    ++s->idle;
    const bool woken =
        s->work_cv.wait_for(lock, s->keep_alive, [&] { return !s->queue.empty() || s->stopping; });
    --s->idle;
    if (!woken) break;
  }
  --s->alive;
  s->done_cv.notify_all();
}

}  // namespace

ThreadPool::ThreadPool(std::chrono::milliseconds keep_alive, std::size_t max_idle, std::size_t max_workers)
    : state_(std::make_shared<State>()) {
  state_->keep_alive = keep_alive;
  state_->max_idle = max_idle;
  state_->max_workers = max_workers == 0 ? 1 : max_workers;
}

ThreadPool::~ThreadPool() {
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  state_->work_cv.notify_all();
  state_->done_cv.wait(lock, [&] { return state_->alive == 0; });
}

Result<void> ThreadPool::submit(std::function<void()> task) {
  std::unique_lock lock(state_->mu);
  State& s = *state_;
  s.queue.push_back(std::move(task));
  // Every queued task beyond the idle workers gets a worker of its own, up to the cap.
  if (s.queue.size() <= s.idle || s.alive >= s.max_workers) {
    s.work_cv.notify_one();
    return {};
  }
  // The lock stays held while the worker starts: should the start fail with no worker alive,
  // the task just queued is still the last one and can be taken back.
  ++s.alive;
  auto started = sync::try_spawn("pool", [st = state_] { worker(st); });
  if (started) return {};
  --s.alive;
  if (s.alive > 0) return {};
  auto dropped = std::move(s.queue.back());
  s.queue.pop_back();
  lock.unlock();
  dropped = nullptr;  // its captured state goes outside the lock
  return started;
}

std::size_t ThreadPool::workers() const {
  std::lock_guard lock(state_->mu);
  return state_->alive;
}

ThreadPool& shared() {
  static auto* pool = new ThreadPool();  // outlives every static that may submit at exit
  return *pool;
}

}  // namespace talvo::pool
