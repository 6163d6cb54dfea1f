#include "runtime/reactor.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <stop_token>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/common/log.h"
#include "base/sync/task_group.h"
#include "council/answers.h"
#include "flow/nodes/settle.h"
#include "runtime/intake.h"

namespace talvo::runtime {

namespace {

// How long a wait for the next frame lasts before the stop is looked at again.
constexpr auto kStopCheck = std::chrono::milliseconds(100);

// The agent events the intake acts on, and the intake's own report of a failed turn that the
// council step acts on: a lost one would leave an agent or a council member running, waiting or
// starting for ever (a failed turn's "agent.error" is the only frame that frees its queue) or its
// options and commands out of date, so the reactor never loses them however far it falls behind.
// Session updates ("agent.update") come in floods and may be lost.
bool is_agent_control(const protocol::Frame& frame) {
  static constexpr std::string_view kControl[] = {
      "agent.turn_done", "agent.status",  "agent.need",   "agent.boot_failed", "agent.holder_gone",
      "agent.error",     "agent.steered", "agent.config", "agent.commands",    "agent.turn_failed"};
  const auto* event = frame.as_event();
  return event != nullptr && std::ranges::find(kControl, event->method) != std::end(kControl);
}

sync::TaskGroup& reactors() {
  static auto* group = new sync::TaskGroup("reactor");
  return *group;
}

void handle(const std::shared_ptr<state::RuntimeState>& shared, const protocol::Frame& frame) {
  if (auto fault = sync::contain([&] { ingest(shared, frame); })) {
    log::write_stderr(fmt::format("reactor: agent event intake failed: {}\n", *fault));
  }
  if (frame.as_event() == nullptr) return;
  if (auto fault = sync::contain([&] {
        flow::ingest(*shared, frame);
        council::ingest(*shared, frame);
      })) {
    log::write_stderr(fmt::format("reactor: event step failed: {}\n", *fault));
  }
}

void run(std::weak_ptr<state::RuntimeState> weak, sync::Subscriber<protocol::Frame> frames,
         const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    auto got = frames.recv_for(kStopCheck);
    auto shared = weak.lock();
    if (!shared || shared->stop_notify.is_set()) return;
    if (!got) continue;
    if (std::holds_alternative<sync::Closed>(*got)) return;
    if (std::holds_alternative<sync::Lagged>(*got)) {
      // Frames were lost: settle what they would have moved on.
      if (auto fault = sync::contain([&] { flow::resync(*shared); })) {
        log::write_stderr(fmt::format("reactor: agentflow resync failed: {}\n", *fault));
      }
      continue;
    }
    handle(shared, *std::get<std::shared_ptr<const protocol::Frame>>(*got));
  }
}

}  // namespace

Result<void> start_event_reactor(const std::shared_ptr<state::RuntimeState>& shared) {
  auto frames = shared->events.subscribe_keeping(is_agent_control);
  return reactors().start(
      "reactor", [weak = std::weak_ptr<state::RuntimeState>(shared), frames = std::move(frames)](
                     std::stop_token stop) mutable { run(std::move(weak), std::move(frames), stop); });
}

std::size_t reactor_threads() { return reactors().running(); }

}  // namespace talvo::runtime
