// The browser request broker: an agent's browser request goes to the workbench application as a
// "browser.request" event and waits for the workbench's "browser_reply".
//
// The broker counts the connected workbench clients (connections that handshook as "gui"); with
// none connected a request is refused at once. Each request gets a fresh UUID v4 `req_id`; its
// answer is taken once. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <stop_token>
#include <string>

#include "base/common/error.h"
#include "base/json/json.h"
#include "base/sync/channel.h"
#include "base/sync/locks.h"
#include "core/state/events.h"

namespace talvo::browser {

// The workbench's answer: a value, or the failure text it reported.
using Answer = std::expected<Json, std::string>;

// How long a request waits for its answer: args.timeout seconds (a non-negative integer) plus 5,
// at most 600; 60 when there is no usable timeout.
std::chrono::seconds wait_for(const Json& args);

class Broker {
 public:
  // A connection that handshook as "gui" counts while it lives.
  void workbench_joined() { workbench_.fetch_add(1, std::memory_order_relaxed); }
  void workbench_left() { workbench_.fetch_sub(1, std::memory_order_relaxed); }
  std::int64_t workbench_count() const { return workbench_.load(std::memory_order_relaxed); }
  bool has_gui() const { return workbench_count() > 0; }

  // Sends {agent_id, worktree_id, op, args} with a fresh "req_id" to the workbench as the event
  // "browser.request" through `events` and waits for the answer. Fails with the answer's text,
  // when nobody answers within `wait`, when the request is dropped, or at once when no workbench
  // is connected. Once `withdrawn` is stopped (at once or while it waits) the request leaves the
  // pending table, so a reply to it is not taken, and fails with "The request was withdrawn.".
  Result<Json> ask(state::EventSink& events, Json request, std::chrono::seconds wait,
                   std::stop_token withdrawn = {});

  // Completes the pending request `req_id`; false when none is pending under that id.
  bool reply(const std::string& req_id, Answer answer);

 private:
  std::atomic<std::int64_t> workbench_{0};
  sync::Synchronized<std::map<std::string, sync::Sender<Answer>>> pending_;
};

}  // namespace talvo::browser
