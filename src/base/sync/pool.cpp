#include "base/sync/pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <stop_token>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/common/log.h"
#include "base/sync/basics.h"

namespace talvo::pool {

namespace {

// An idle worker: the pool hands it its next task directly, so waking it wakes only it, and it
// does not take the pool's lock on the way back to work. The hand-over (and the stop of the pool's
// group) notifies under the worker's own lock, so the worker (and this object on its stack) cannot
// be gone before the notification is done.
struct Idle {
  std::mutex mu;
  std::condition_variable cv;
  bool handed = false;
  bool stopped = false;  // the pool's group was asked to stop
  std::function<void()> task;

  void hand(std::function<void()> t) {
    std::lock_guard lock(mu);
    task = std::move(t);
    handed = true;
    cv.notify_one();
  }
  void stop() {
    std::lock_guard lock(mu);
    stopped = true;
    cv.notify_one();
  }
  // True when handed something, false when `keep_alive` ran out or the pool stopped first.
  bool wait(std::chrono::milliseconds keep_alive) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, keep_alive, [&] { return handed || stopped; });
    return std::exchange(handed, false);
  }
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return handed; });
    handed = false;
  }
};

}  // namespace

struct ThreadPool::State {
  std::mutex mu;
  std::deque<std::function<void()>> queue;  // only while no worker is idle
  std::atomic<std::size_t> queued{0};       // queue.size(), read without the lock
  std::vector<Idle*> idle;                  // the last one to go idle is woken first
  std::size_t alive = 0;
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
// is above zero is always taken by some worker, stopped or not.
void worker(const std::shared_ptr<ThreadPool::State>& st, const std::stop_token& token) {
  ThreadPool::State& s = *st;
  Idle me;
  const std::stop_callback wake_on_stop(token, [&me] { me.stop(); });
  std::unique_lock lock(s.mu);
  for (;;) {
    std::function<void()> task;
    if (!s.queue.empty()) {
      task = std::move(s.queue.front());
      s.queue.pop_front();
      s.queued.store(s.queue.size(), std::memory_order_relaxed);
      lock.unlock();
    } else {
      if (token.stop_requested() || s.idle.size() >= s.max_idle) break;
      s.idle.push_back(&me);
      lock.unlock();
      if (!me.wait(s.keep_alive)) {
        lock.lock();
        if (const auto it = std::find(s.idle.begin(), s.idle.end(), &me); it != s.idle.end()) {
          s.idle.erase(it);
          break;
        }
        // Handed a task just as the time ran out or the pool stopped: it is on its way.
        lock.unlock();
        me.wait();
      }
      task = std::move(me.task);
      me.task = nullptr;
    }
    run_task(task);
    task = nullptr;  // destroy captured state outside the lock
    lock.lock();
  }
  --s.alive;
}

}  // namespace

ThreadPool::ThreadPool(std::chrono::milliseconds keep_alive, std::size_t max_idle, std::size_t max_workers)
    : state_(std::make_shared<State>()) {
  state_->keep_alive = keep_alive;
  state_->max_idle = max_idle;
  state_->max_workers = max_workers == 0 ? 1 : max_workers;
}

ThreadPool::~ThreadPool() { (void)stop_and_join(sync::deadline_after(sync::TaskGroup::kDropGrace)); }

Result<void> ThreadPool::start_worker() {
  return group_.start("pool", [st = state_](std::stop_token token) { worker(st, token); });
}

namespace {

// Hands `task` to the worker that went idle last, if any, letting go of the pool's lock first.
bool hand_to_idle(ThreadPool::State& s, std::unique_lock<std::mutex>& lock, std::function<void()>& task) {
  if (s.idle.empty()) return false;
  Idle* w = s.idle.back();
  s.idle.pop_back();
  lock.unlock();
  w->hand(std::move(task));
  return true;
}

}  // namespace

Result<void> ThreadPool::submit(std::function<void()> task) {
  std::unique_lock lock(state_->mu);
  State& s = *state_;
  if (hand_to_idle(s, lock, task)) return {};
  s.queue.push_back(std::move(task));
  s.queued.store(s.queue.size(), std::memory_order_relaxed);
  // Every queued task gets a worker of its own, up to the cap; beyond it, a busy worker takes it.
  if (s.alive >= s.max_workers) return {};
  // The lock stays held while the worker starts: should the start fail with no worker alive,
  // the task just queued is still the last one and can be taken back.
  ++s.alive;
  auto started = start_worker();
  if (started) return {};
  --s.alive;
  if (s.alive > 0) return {};
  auto dropped = std::move(s.queue.back());
  s.queue.pop_back();
  s.queued.store(s.queue.size(), std::memory_order_relaxed);
  lock.unlock();
  dropped = nullptr;  // its captured state goes outside the lock
  return started;
}

Result<bool> ThreadPool::try_start(std::function<void()> task) {
  std::unique_lock lock(state_->mu);
  State& s = *state_;
  if (hand_to_idle(s, lock, task)) return true;
  if (s.alive >= s.max_workers) {
    lock.unlock();
    task = nullptr;  // its captured state goes outside the lock
    return false;
  }
  // The new worker takes the front of the queue first. The lock stays held while it starts, so
  // a failed start finds the task still at the front.
  s.queue.push_front(std::move(task));
  s.queued.store(s.queue.size(), std::memory_order_relaxed);
  ++s.alive;
  auto started = start_worker();
  if (started) return true;
  --s.alive;
  auto dropped = std::move(s.queue.front());
  s.queue.pop_front();
  s.queued.store(s.queue.size(), std::memory_order_relaxed);
  lock.unlock();
  dropped = nullptr;
  return fail(std::move(started.error()));
}

bool ThreadPool::has_queued() const { return state_->queued.load(std::memory_order_relaxed) != 0; }

std::size_t ThreadPool::workers() const {
  std::lock_guard lock(state_->mu);
  return state_->alive;
}

std::size_t ThreadPool::busy() const {
  std::lock_guard lock(state_->mu);
  return state_->alive - state_->idle.size() + state_->queue.size();
}

ThreadPool& shared() {
  static auto* pool = new ThreadPool();  // outlives every static that may submit at exit
  return *pool;
}

ThreadPool& waits() {
  static auto* pool = new ThreadPool(std::chrono::seconds(30), 16, kMaxWaiting);  // as `shared()`
  return *pool;
}

}  // namespace talvo::pool
