// One computation shared by every caller that asks while it runs: the first caller to find its slot
// empty runs the work on its own thread; callers that arrive meanwhile wait for that run's outcome.
// Instances: the backend list (`probe_backends_singleflight`, slot `probe_flight`) and the
// subscription quotas (`probe_quota_singleflight`, slot `quota_flight`).
//
// The slot is emptied as soon as the work returns, before the value is handed out, so a caller that
// arrives after that starts a new run; a finished run never empties a slot that already holds a
// newer run. A run that ends without a value (the work left by an exception that is not a
// std::exception) gives every waiter the instance's cancellation text. Any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <expected>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/common/error.h"
#include "core/state/runtime_state.h"

namespace talvo::runtime {

namespace singleflight_detail {
inline std::atomic<std::uint64_t> runs{0};
}  // namespace singleflight_detail

// `work` gives std::expected<T, std::string>: the value, or the text of the failure; an escaping
// std::exception counts as a failure with its text.
template <class T, class Work>
Result<T> singleflight(state::FlightSlot<T>& slot, std::string_view cancelled, Work&& work) {
  using Outcome = std::expected<T, std::string>;
  std::shared_future<Outcome> outcome;
  std::optional<std::promise<Outcome>> mine;
  std::uint64_t run = 0;
  {
    auto held = slot.lock();
    if (*held) {
      outcome = (*held)->outcome;
      ++(*held)->joined;
    } else {
      mine.emplace();
      run = singleflight_detail::runs.fetch_add(1) + 1;
      outcome = mine->get_future().share();
      *held = state::Flight<T>{.outcome = outcome, .run = run};
    }
  }
  if (mine) {
    std::optional<Outcome> value;
    try {
      value.emplace(std::forward<Work>(work)());
    } catch (const std::exception& e) {
      value.emplace(std::unexpected(std::string(e.what())));
    } catch (...) {  // NOLINT(bugprone-empty-catch): the broken promise tells the waiters
    }
    {
      // A caller that arrives from here on starts the next run; a newer run is never cleared.
      auto held = slot.lock();
      if (*held && (*held)->run == run) held->reset();
    }
    if (value) mine->set_value(std::move(*value));
    mine.reset();
  }
  try {
    const Outcome& got = outcome.get();
    if (!got) return fail(error::Error::msg(got.error()));
    return *got;
  } catch (const std::future_error&) {
    return fail(error::Error::msg(std::string(cancelled)));
  }
}

}  // namespace talvo::runtime
