// The agentflow engine behind its lock, with what the engine shows to everything else.
//
// Agentflow operations take the lock (`lock`, `with`) and may hold it across their own git steps,
// hooks and transcript writes, so that they never interleave. Nothing outside them waits on it:
//  - readers take `view()`, the copy of the engine's state published when the last holder let go
//    (or when an operation publishes mid-way with `publish`);
//  - an event the bus stored is handed to the engine with `offer`, which queues it and returns at
//    once. An operation routes, in the order offered, the events offered before it began and not
//    routed yet, before its own work: it always sees every one of them, and never waits for one
//    offered after it began. A drainer thread (see `flow::on_published`) routes the rest; it lets
//    every operation that waits for the lock go first.
//
// Thread safety: every member may be called from any thread. `lock` is the first lock of the
// shared state's order (rank "flows").
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/sync/sync.h"
#include "core/flows/flow_engine.h"
#include "core/flows/flow_view.h"
#include "wire/bus_event.h"

namespace talvo::flow {

using FlowsRank = sync::Rank<10, "flows">;

class Gate {
 public:
  using Rank = FlowsRank;
  // Work a router leaves for after the lock is let go (notices, messages to agents).
  using After = std::vector<std::function<void()>>;
  // Routes one offered event into the engine, under its lock.
  using Router = std::function<void(Engine&, const bus::BusEvent&, After&)>;

  explicit Gate(Engine engine);
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Holds the engine lock for as long as it lives. When it goes it publishes the engine's state,
  // lets the lock go, then runs the work the routing left for after.
  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&&) = delete;
    ~Guard();

    Engine& operator*() const { return *engine_; }
    Engine* operator->() const { return engine_; }

   private:
    friend class Gate;
    Guard(Gate& gate, sync::Synchronized<Engine, Rank>::Guard held);

    Gate* gate_;
    std::optional<sync::Synchronized<Engine, Rank>::Guard> held_;
    Engine* engine_;
    After after_;
  };

  // Takes the lock, then routes every event offered before the call that is still queued.
  Guard lock();
  // A drainer's pass: waits until no operation waits for the lock, takes it, routes what was
  // offered until then, and lets the lock go.
  void route_offered();
  template <class F>
  auto with(F&& fn) {
    Guard held = lock();
    return std::invoke(std::forward<F>(fn), *held);
  }

  // The state published last; never waits on the engine lock.
  std::shared_ptr<const View> view() const;
  // Publishes the engine's state now; the caller holds the lock (`engine` is the locked engine).
  void publish(const Engine& engine);

  // Sets the router (once, at start); offered events wait until one is set.
  void set_router(Router router);
  // Queues a stored event for the engine; never waits on the engine lock. True when no drainer
  // is marked running: the caller then starts one (and the gate counts it running).
  bool offer(bus::BusEvent event);
  // A drainer's question after each pass: true (and the drainer is counted gone) when nothing is
  // queued, false when it must take the lock again.
  bool drainer_may_stop();
  // The drainer could not start or ended early: the queue waits for the next holder of the lock.
  void drainer_gone();
  // How many operations wait for the lock now (the drainer lets them go first).
  std::size_t waiting_operations() const;

 private:
  struct Offered {
    std::uint64_t seq = 0;  // 1 for the first event offered, then one more for each
    bus::BusEvent event;
  };

  // Routes, in order, what is queued up to the event numbered `upto`; the caller holds the lock.
  void drain(Engine& engine, After& after, std::uint64_t upto);

  sync::Synchronized<Engine, Rank> engine_;
  mutable std::mutex view_mu_;
  std::shared_ptr<const View> view_;
  mutable std::mutex inbox_mu_;
  std::deque<Offered> inbox_;
  std::uint64_t offered_ = 0;  // events offered so far
  // Operations between their call of `lock` and taking the engine lock; the drainer waits for
  // none before it takes the lock, so that a stream of events never keeps one waiting.
  std::size_t waiting_ = 0;
  std::condition_variable none_waiting_;
  bool drainer_ = false;
  Router router_;
};

}  // namespace talvo::flow
