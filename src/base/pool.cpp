#include "base/pool.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"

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

ThreadPool::ThreadPool(std::chrono::milliseconds keep_alive, std::size_t max_idle)
    : state_(std::make_shared<State>()) {
  state_->keep_alive = keep_alive;
  state_->max_idle = max_idle;
}

ThreadPool::~ThreadPool() {
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  state_->work_cv.notify_all();
  state_->done_cv.wait(lock, [&] { return state_->alive == 0; });
}

void ThreadPool::submit(std::function<void()> task) {
  std::unique_lock lock(state_->mu);
  state_->queue.push_back(std::move(task));
  // Every queued task beyond the idle workers gets a worker of its own.
  if (state_->queue.size() <= state_->idle) {
    state_->work_cv.notify_one();
    return;
  }
  ++state_->alive;
  lock.unlock();
  std::thread([s = state_] { worker(s); }).detach();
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
