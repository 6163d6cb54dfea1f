/*
 * Serialises work on one engine by numbered turns and gives readers snapshots that never need its
 * lock. A taker draws a number, waits for its turn, takes the engine lock and drains the inbox up
 * to the count seen when it drew. The guard's destructor then publishes a view, unlocks, passes
 * the turn and runs the leftover work. Turns and inbox share one mutex, the view has another, so
 * offering and reading stay possible while the engine is held.
 */
#include "core/flows/flow_gate.h"

#include <fmt/format.h>

#include "base/common/log.h"

namespace talvo::flow {

Gate::Gate(Engine engine) : engine_(std::move(engine)) {
  auto held = engine_.lock();
  view_ = builder_.build(*held, true);
  held->runs.published();
}

Gate::Guard::Guard(Gate& gate, sync::Synchronized<Engine, Rank>::Guard held)
    : gate_(&gate), held_(std::move(held)), engine_(&**held_) {
  gate_->holder_.store(std::this_thread::get_id());
  gate_->held_engine_ = engine_;
}

Gate::Guard::Guard(Guard&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)),
      held_(std::move(other.held_)),
      engine_(other.engine_),
      after_(std::move(other.after_)) {
  // A moved-from optional still holds a value, so it is emptied here; the null gate_ makes the
  // source's destructor return without passing the turn twice.
  other.held_.reset();
}

Gate::Guard::~Guard() {
  if (gate_ == nullptr || !held_) return;
  gate_->make_view(*engine_, true);
  // What the table named is in the view now (or, after a view that failed, the next one is made
  // from every run).
  engine_->runs.published();
  // The holder is cleared before the unlock, since afterwards the next holder may already have
  // stored its own id here.
  gate_->held_engine_ = nullptr;
  gate_->holder_.store(std::thread::id());
  held_.reset();
  gate_->pass_turn();
  // Runs last, so this work may take the gate again without waiting for its own turn.
  for (auto& work : after_) {
    if (const auto fault = sync::contain(work))
      log::write_stderr(fmt::format("agentflow: work after routing failed: {}\n", *fault));
  }
}

Gate::Guard Gate::lock() {
  std::uint64_t upto = 0;
  take_turn(true, upto);
  Guard guard(*this, engine_.lock());
  drain(*guard, guard.after_, upto);
  return guard;
}

void Gate::route_offered() {
  std::uint64_t upto = 0;
  take_turn(false, upto);
  Guard guard(*this, engine_.lock());
  drain(*guard, guard.after_, upto);
}

void Gate::take_turn(bool operation, std::uint64_t& upto) {
  if constexpr (sync::kCheckedLocks) {
    // The order is checked before the wait for the turn: a wrong order aborts, never deadlocks.
    sync::detail::rank_acquire(Rank::order, Rank::name, this);
    sync::detail::rank_release(this);
  }
  std::unique_lock lock(inbox_mu_);
  if (!operation) none_waiting_.wait(lock, [&] { return waiting_ == 0; });
  // Read under the same mutex hold as the draw: with 5 items offered, upto is 5, and a sixth
  // arriving during the wait stays queued for a later pass.
  upto = offered_;
  const std::uint64_t mine = drawn_++;
  if (operation) ++waiting_;
  turn_passed_.wait(lock, [&] { return turn_ == mine; });
  if (operation && --waiting_ == 0) none_waiting_.notify_all();
}

void Gate::pass_turn() {
  {
    const std::lock_guard lock(inbox_mu_);
    ++turn_;
  }
  turn_passed_.notify_all();
}

std::shared_ptr<const View> Gate::view() const {
  const std::lock_guard lock(view_mu_);
  return view_;
}

void Gate::publish(const Engine& engine) { make_view(engine, false); }

void Gate::make_view(const Engine& engine, bool letting_go) {
  std::shared_ptr<const View> next;
  if (const auto fault = sync::contain([&] { next = builder_.build(engine, letting_go); })) {
    log::write_stderr(fmt::format("agentflow: couldn't publish the engine's state: {}\n", *fault));
    return;
  }
  const std::lock_guard lock(view_mu_);
  // The swap leaves the old view in `next`, which is destroyed after the lock, so freeing it never
  // holds up readers.
  view_.swap(next);
}

void Gate::publish_if_held() {
  // Only a thread that stored its own id can match, so held_engine_ is read by the holder alone.
  if (holder_.load() != std::this_thread::get_id()) return;
  publish(*held_engine_);
}

void Gate::set_router(Router router) {
  const std::lock_guard lock(inbox_mu_);
  router_ = std::move(router);
}

bool Gate::offer(bus::BusEvent event) { return queue(std::move(event)); }

bool Gate::offer(Work work) { return queue(std::move(work)); }

bool Gate::queue(std::variant<bus::BusEvent, Work> item) {
  const std::lock_guard lock(inbox_mu_);
  inbox_.push_back(Offered{++offered_, std::move(item)});
  if (drainer_) return false;
  drainer_ = true;
  return true;
}

bool Gate::drainer_may_stop() {
  const std::lock_guard lock(inbox_mu_);
  // Without a router a pass takes nothing, so the drainer stops even with items queued instead of
  // looping. Sharing the mutex with `queue` means an item is either seen here or finds drainer_
  // false and asks for a new drainer.
  if (!inbox_.empty() && router_) return false;
  drainer_ = false;
  return true;
}

void Gate::drainer_gone() {
  const std::lock_guard lock(inbox_mu_);
  drainer_ = false;
}

std::size_t Gate::waiting_operations() const {
  const std::lock_guard lock(inbox_mu_);
  return waiting_;
}

void Gate::drain(Engine& engine, After& after, std::uint64_t upto) {
  // What is offered is queued in the order of its numbers: one pass takes all up to `upto`.
  std::deque<Offered> batch;
  Router router;
  {
    const std::lock_guard lock(inbox_mu_);
    if (!router_) return;
    while (!inbox_.empty() && inbox_.front().seq <= upto) {
      batch.push_back(std::move(inbox_.front()));
      inbox_.pop_front();
    }
    // Copied so that routing runs without inbox_mu_, which `offer` locks; what routing offers is
    // numbered above `upto` and stays queued.
    router = router_;
  }
  for (const auto& [seq, item] : batch) {
    if (const auto* work = std::get_if<Work>(&item)) {
      if (const auto fault = sync::contain([&] { (*work)(engine, after); }))
        log::write_stderr(fmt::format("agentflow: queued work failed: {}\n", *fault));
      continue;
    }
    const auto& event = std::get<bus::BusEvent>(item);
    // The item has already left the inbox, so a fault is logged, the item is not retried here, and
    // the rest of the batch still runs.
    if (const auto fault = sync::contain([&] { router(engine, event, after); }))
      log::write_stderr(
          fmt::format("agentflow: couldn't route event {} ({}): {}\n", event.id, event.topic, *fault));
  }
}

}  // namespace talvo::flow
