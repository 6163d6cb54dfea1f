/*
 * Holds a single yes-or-no answer that other threads can wait for, and renders the pairing state
 * as JSON. Whichever of `set` and `close` comes first settles the answer and wakes the waiters;
 * later calls of either change nothing.
 */
#include "core/pairing.h"

namespace talvo::pair {

void Answer::set(bool accept) {
  {
    const std::lock_guard lock(mu_);
    if (value_ || closed_) return;
    value_ = accept;
  }
  cv_.notify_all();
}

void Answer::close() {
  {
    const std::lock_guard lock(mu_);
    if (value_ || closed_) return;
    closed_ = true;
  }
  cv_.notify_all();
}

// A deadline that passes first gives `timeout` and settles nothing, so a later wait can still get
// the answer.
Answer::Outcome Answer::wait_until(sync::Deadline deadline) const {
  std::unique_lock lock(mu_);
  sync::detail::wait_until(cv_, lock, deadline, [&] { return value_.has_value() || closed_; });
  if (value_) return *value_ ? Outcome::yes : Outcome::no;
  return closed_ ? Outcome::closed : Outcome::timeout;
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
    // A default `Json` is null, so a side with no request is shown as null, not left out.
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
