// The agentflow engine behind its lock, with what the engine shows to everything else.
//
// Agentflow operations take the lock (`lock`, `with`) for their work on the engine's state and never
// hold it across git, a hook or any other child: a step that runs one (a run's start, an
// execution's start or its checkpoint, a recycle or a rerun) is reserved under the lock, runs
// outside it and commits its outcome under the lock again (flow/steps.h); the checked build aborts
// when a child is started with the lock held. Nothing outside the operations waits on it:
//  - readers take `view()`, the copy of the engine's state published when the last holder let go
//    (or when an operation publishes mid-way with `publish`, or announces something while it
//    holds the lock: `publish_if_held`); each view is made from the last one and the runs that
//    changed since (flow_view.h), so publishing costs the same whatever the table holds. A read
//    answers from the view as it stands: it does not wait for events offered and not yet routed;
//  - an event the bus stored is handed to the engine with `offer`, which queues it and returns at
//    once; so is work for the engine that routing leaves (a run's own events for the other
//    definitions), queued behind what was offered before it.
// The lock goes to its takers in the order they asked for it, each by the number it drew on
// asking: a taker that asks later never goes first. An operation routes, in the order offered, what
// was offered before it began and not routed yet, before its own work: it always sees every one
// of them, and never waits for one offered after it began. A drainer thread (see
// `flow::on_published`) routes the rest: it asks only when no operation waits for the lock, and
// routes what was offered before it asked, so an operation that asks after it waits only for that.
//
// Thread safety: every member may be called from any thread. `lock` is the first lock of the
// runtime state's order (rank "flows"), checked before the taker waits for its turn.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/sync/locks.h"
#include "core/flows/flow_engine.h"
#include "core/flows/flow_view.h"
#include "wire/bus_event.h"

namespace talvo::flow {

// No child runs under the engine lock: a hook or an agent it starts may call the runtime, which
// waits for this lock.
using FlowsRank = sync::Rank<10, "flows", sync::Holds::no_children>;

class Gate {
 public:
  using Rank = FlowsRank;
  // Work a router leaves for after the lock is let go (notices, messages to agents).
  using After = std::vector<std::function<void()>>;
  // Routes one offered event into the engine, under its lock.
  using Router = std::function<void(Engine&, const bus::BusEvent&, After&)>;
  // Work queued for the engine among the offered events, done under its lock in their order.
  using Work = std::function<void(Engine&, After&)>;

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

  // Takes the lock in its turn, then routes everything offered before the call that is still
  // queued.
  Guard lock();
  // A drainer's pass: waits until no operation waits for the lock, then takes it in its turn,
  // routes what was offered until it asked, and lets the lock go.
  void route_offered();
  template <class F>
  auto with(F&& fn) {
    Guard held = lock();
    return std::invoke(std::forward<F>(fn), *held);
  }

  // The state published last; never waits on the engine lock.
  std::shared_ptr<const View> view() const;
  // Publishes the engine's state now; the caller holds the lock (`engine` is the locked engine).
  // Only the runs the table named since the last view are made again.
  void publish(const Engine& engine);
  // Publishes the engine's state now when the calling thread holds the lock, and does nothing
  // otherwise: what an operation announces (an event, a notice to clients) is then in the view
  // before anyone hears of it, so a reader that answers to it reads what it announced.
  void publish_if_held();

  // Sets the router (once, at start); offered events wait until one is set.
  void set_router(Router router);
  // Queues a stored event for the engine; never waits on the engine lock. True when no drainer
  // is marked running: the caller then starts one (and the gate counts it running).
  bool offer(bus::BusEvent event);
  // Queues work for the engine behind everything offered so far, as `offer` queues an event.
  bool offer(Work work);
  // A drainer's question after each pass: true (and the drainer is counted gone) when nothing is
  // queued, false when it must take the lock again.
  bool drainer_may_stop();
  // The drainer could not start or ended early: the queue waits for the next holder of the lock.
  void drainer_gone();
  // How many operations wait for the lock now (the drainer lets them go first).
  std::size_t waiting_operations() const;

 private:
  struct Offered {
    std::uint64_t seq = 0;  // 1 for the first one offered, then one more for each
    std::variant<bus::BusEvent, Work> item;
  };

  // Draws the caller's number and waits for its turn; `upto` gets what was offered until then.
  // An operation counts as waiting meanwhile; a drainer first waits until none does.
  void take_turn(bool operation, std::uint64_t& upto);
  // The holder let go: the next number's turn.
  void pass_turn();
  bool queue(std::variant<bus::BusEvent, Work> item);
  // Publishes the engine's state: made mid-way, or as the lock is let go (`ViewBuilder::build`).
  void make_view(const Engine& engine, bool letting_go);
  // Routes, in order, what is queued up to the one numbered `upto`; the caller holds the lock.
  void drain(Engine& engine, After& after, std::uint64_t upto);

  sync::Synchronized<Engine, Rank> engine_;
  // Makes the views; used under the engine lock.
  ViewBuilder builder_;
  mutable sync::Mutex<sync::Unordered<"flow gate view">> view_mu_;
  std::shared_ptr<const View> view_;
  // The thread holding the engine lock now (none between holders) and the engine it holds: set
  // and read by that thread only, but for the check of who holds it.
  std::atomic<std::thread::id> holder_;
  Engine* held_engine_ = nullptr;
  mutable sync::Mutex<sync::Unordered<"flow gate inbox">> inbox_mu_;
  std::deque<Offered> inbox_;
  std::uint64_t offered_ = 0;  // events and work offered so far
  // The takers' numbers: drawn so far, and the one whose turn it is (the holder's, or the next).
  std::uint64_t drawn_ = 0;
  std::uint64_t turn_ = 0;
  sync::CondVar turn_passed_;
  // Operations between their call of `lock` and their turn; the drainer waits for none before it
  // draws, so that a stream of events never keeps one waiting.
  std::size_t waiting_ = 0;
  sync::CondVar none_waiting_;
  bool drainer_ = false;
  Router router_;
};

}  // namespace talvo::flow
