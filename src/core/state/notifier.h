// The notification service's face. The runtime state holds one shared instance; the platform's
// notifier implements it above, and tests fake it.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "wire/protocol.h"

namespace talvo::notify {

// Sends one event frame on the runtime's event channel; empty when there is none.
using SendEvent = std::function<void(protocol::Frame)>;

// Every operation may be called from any thread.
class Notifier {
 public:
  virtual ~Notifier() = default;

  // Asks the system for permission to notify, once per process; later calls do nothing.
  virtual void request_permission_if_needed() = 0;
  // Sends "agent.notify" {agent_id, title, body} to clients and shows the notification.
  virtual void post(std::string_view agent_id, std::string_view title, std::string_view body) = 0;
  // Binds the event channel, replacing any earlier one; clicks use it from now on as well.
  virtual void bind_events(SendEvent sender) = 0;
  // Whether notifications are allowed: none when the system has not said (or cannot say).
  virtual std::optional<bool> authorized() const = 0;
};

}  // namespace talvo::notify
