/*
 * Settles and awaits the answer to a pairing request, and renders the pairing state as JSON. The
 * first outcome stored is final, and every waiter reads that one.
 */
#include "core/state/pairing.h"

namespace talvo::pair {

void Answer::settle(Outcome outcome) {
  {
    const std::lock_guard lock(mu_);
    if (outcome_) return;
    outcome_ = outcome;
  }
  // Notified after the lock is released, so a woken waiter doesn't block on a mutex still held
  // here.
  cv_.notify_all();
}

Answer::Outcome Answer::wait_until(sync::Deadline deadline) const {
  std::unique_lock lock(mu_);
  // The predicate lets an answer settled before the wait return at once and ignores spurious
  // wakeups.
  cv_.wait_until(lock, deadline, [&] { return outcome_.has_value(); });
  return outcome_.value_or(Outcome::timeout);
}

std::string_view state_name(OutgoingState state) {
  switch (state) {
    case OutgoingState::waiting: return "waiting";
    case OutgoingState::done: return "done";
    case OutgoingState::declined: return "declined";
    case OutgoingState::expired: return "expired";
    case OutgoingState::unreachable: return "unreachable";
  }
  return "waiting";
}

Json Pairing::view() const {
  return state.with([](const State& s) {
    // Stays null when there is no request, so both keys are present in the view.
    Json incoming;
    if (s.incoming) {
      incoming =
          Json{{"code", s.incoming->code}, {"device_id", s.incoming->device_id}, {"name", s.incoming->name}};
    }
    Json outgoing;
    if (s.outgoing) {
      outgoing = Json{{"code", s.outgoing->code},
                      {"device_id", s.outgoing->device_id},
                      {"state", state_name(s.outgoing->state)}};
    }
    return Json{{"incoming", std::move(incoming)}, {"outgoing", std::move(outgoing)}};
  });
}

}  // namespace talvo::pair
