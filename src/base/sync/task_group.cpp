#include "base/sync/task_group.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/common/log.h"

namespace talvo::sync {
namespace {

// One started thread. `done` is set once the function and everything it captured are gone, so
// joining after it never waits on the thread's own work.
struct Unit {
  std::string name;
  std::thread thread;
  std::shared_ptr<Latch> done;
};

}  // namespace

struct TaskGroup::State {
  explicit State(std::string n) : name(std::move(n)) {}

  const std::string name;
  std::stop_source stop;
  mutable std::mutex mu;
  std::vector<Unit> units;  // guarded by mu; a thread that ends takes itself out

  // Called by a thread whose work is over: it leaves the group detached, since only its exit is
  // left to run and nobody need join it. A joiner that took it out first joins it instead.
  void leave(std::thread::id self) {
    std::lock_guard lock(mu);
    const auto it = std::ranges::find_if(units, [&](const Unit& u) { return u.thread.get_id() == self; });
    if (it == units.end()) return;
    it->thread.detach();
    units.erase(it);
  }
};

namespace {

// Every group alive, for the exit path. Entries of groups gone are dropped as others register.
Synchronized<std::vector<std::weak_ptr<TaskGroup::State>>>& all_groups() {
  static Synchronized<std::vector<std::weak_ptr<TaskGroup::State>>> groups;
  return groups;
}

std::vector<std::shared_ptr<TaskGroup::State>> live_groups() {
  std::vector<std::shared_ptr<TaskGroup::State>> groups;
  all_groups().with([&](const std::vector<std::weak_ptr<TaskGroup::State>>& all) {
    for (const auto& g : all) {
      if (auto live = g.lock()) groups.push_back(std::move(live));
    }
  });
  return groups;
}

// The token `start` handed the function this thread runs (see `this_thread_stop`).
thread_local std::stop_token t_group_stop;

error::Error start_error(std::string_view name, std::string_view why) {
  return error::Error::io(fmt::format("cannot start thread {}: {}", name, why));
}

void report_fault(std::string_view name, std::string_view fault) {
  log::write_stderr(fmt::format("thread {} failed: {}\n", name, fault));
}

std::vector<std::string> join_units(const std::string& group, std::vector<Unit> units, Deadline deadline) {
  std::vector<std::string> left;
  for (auto& u : units) {
    if (u.thread.get_id() == std::this_thread::get_id()) {
      // The group is ended from one of its own threads (the exit path run by a root task).
      u.thread.detach();
      continue;
    }
    if (u.done->wait_until(deadline)) {
      u.thread.join();
    } else {
      left.push_back(u.name);
      u.thread.detach();
    }
  }
  if (!left.empty()) {
    std::string names;
    for (const auto& n : left) names += (names.empty() ? "" : ", ") + n;
    log::write_stderr(fmt::format("{}: left running, did not stop in time: {}\n", group, names));
  }
  return left;
}

}  // namespace

TaskGroup::TaskGroup(std::string name, Clock::duration drop_grace)
    : state_(std::make_shared<State>(std::move(name))), drop_grace_(drop_grace) {
  all_groups().with([&](std::vector<std::weak_ptr<State>>& groups) {
    std::erase_if(groups, [](const std::weak_ptr<State>& g) { return g.expired(); });
    groups.push_back(state_);
  });
}

TaskGroup::~TaskGroup() { (void)stop_and_join(deadline_after(drop_grace_)); }

Result<void> TaskGroup::start(std::string_view name, Task fn) {
  return start(name, std::move(fn), report_fault);
}

Result<void> TaskGroup::start(std::string_view name, Task fn, OnFault on_fault) {
  std::lock_guard lock(state_->mu);
  if (state_->stop.stop_requested()) {
    return fail(start_error(name, fmt::format("{} is stopping", state_->name)));
  }
  if (testing::take_thread_start_failure())
    return fail(start_error(name, "Resource temporarily unavailable"));
  try {
    // Room first, so the thread, once running, is never lost to a failed push.
    state_->units.reserve(state_->units.size() + 1);
    auto done = std::make_shared<Latch>();
    std::thread thread([name = std::string(name), fn = std::move(fn), on_fault = std::move(on_fault),
                        token = state_->stop.get_token(), group = std::weak_ptr<State>(state_),
                        done]() mutable {
      detail::set_thread_name(name);
      t_group_stop = token;
      auto fault = contain([&] {
        fn(token);
        fn = nullptr;
      });
      if (fault) {
        (void)contain([&] {
          fn = nullptr;
          on_fault(name, *fault);
        });
      }
      (void)contain([&] { on_fault = nullptr; });
      if (auto state = group.lock()) state->leave(std::this_thread::get_id());
      done->set();
    });
    state_->units.push_back(Unit{std::string(name), std::move(thread), std::move(done)});
  } catch (const std::system_error& e) {
    return fail(start_error(name, e.code().message()));
  } catch (const std::bad_alloc&) {
    return fail(start_error(name, "out of memory"));
  }
  return {};
}

void TaskGroup::stop() { state_->stop.request_stop(); }

bool TaskGroup::stopping() const { return state_->stop.stop_requested(); }

std::vector<std::string> TaskGroup::join(Deadline deadline) {
  std::vector<Unit> units;
  {
    std::lock_guard lock(state_->mu);
    units.swap(state_->units);
  }
  return join_units(state_->name, std::move(units), deadline);
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(state_->mu);
  return static_cast<std::size_t>(std::count_if(state_->units.begin(), state_->units.end(),
                                                [](const Unit& u) { return !u.done->is_set(); }));
}

std::stop_token this_thread_stop() { return t_group_stop; }

void ask_all_groups_to_stop() {
  for (const auto& g : live_groups()) g->stop.request_stop();
}

std::vector<std::string> stop_all_groups(Deadline deadline) {
  const auto groups = live_groups();
  // Every group hears the stop before any is waited for, so they wind down side by side.
  for (const auto& g : groups) g->stop.request_stop();
  std::vector<std::string> left;
  for (const auto& g : groups) {
    std::vector<Unit> units;
    {
      std::lock_guard lock(g->mu);
      units.swap(g->units);
    }
    for (auto& name : join_units(g->name, std::move(units), deadline)) left.push_back(std::move(name));
  }
  return left;
}

}  // namespace talvo::sync
