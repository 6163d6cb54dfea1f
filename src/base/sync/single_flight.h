// SingleFlight<K, V>: concurrent identical computations collapsed into one.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/sync/basics.h"

namespace talvo::sync {

// SingleFlight<K, V>: run(key, fn) computes fn() in the first caller for `key`; callers that
// arrive while it runs wait and get a copy of the same result (or the same exception, rethrown).
// Once it completes the key is free and the next call computes anew. fn runs without any lock
// held, so calls for different keys proceed in parallel. Like std::rethrow_exception, every
// caller rethrows the one shared exception object: handlers must only read it.
template <class K, class V, class Hash = std::hash<K>>
class SingleFlight {
 public:
  template <class F>
  V run(const K& key, F&& fn) {
    std::unique_lock lock(mu_);
    if (const auto it = calls_.find(key); it != calls_.end()) {
      const std::shared_ptr<Call> call = it->second;
      ++call->waiting;
      call->done_cv.wait(lock, [&] { return call->done; });
      --call->waiting;
      lock.unlock();
      return call->result();
    }
    const auto call = std::make_shared<Call>();
    calls_.emplace(key, call);
    lock.unlock();

    try {
      call->value.emplace(std::invoke(std::forward<F>(fn)));
    } catch (...) {
      call->error = std::current_exception();
    }

    lock.lock();
    call->done = true;
    calls_.erase(key);
    call->done_cv.notify_all();
    lock.unlock();
    return call->result();
  }

  // How many callers wait for the run of `key` going now (none when no run is going).
  std::size_t waiting(const K& key) {
    const std::lock_guard lock(mu_);
    const auto it = calls_.find(key);
    return it == calls_.end() ? 0 : it->second->waiting;
  }

 private:
  struct Call {
    // Read only after `done` was seen under the lock; never written again after that.
    V result() const {
      if (error) std::rethrow_exception(error);
      return *value;
    }

    std::condition_variable done_cv;
    bool done = false;
    std::size_t waiting = 0;  // callers inside the wait for `done`; guarded by the table lock
    std::optional<V> value;
    std::exception_ptr error;
  };

  std::mutex mu_;
  std::unordered_map<K, std::shared_ptr<Call>, Hash> calls_;
};

}  // namespace talvo::sync
