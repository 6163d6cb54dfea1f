// The narrow faces of the shared state that lower modules take instead of the whole record: an
// event sink (frames to every connected client) and a publisher (events stored on the bus, then
// broadcast). The shared state implements both; tests fake them.
#pragma once

#include <optional>
#include <string>

#include "base/common/error.h"
#include "base/json/json.h"
#include "wire/bus_event.h"

namespace talvo::agent {

class EventSink {
 public:
  // Sends an event frame to every connected client; a send nobody hears is fine.
  virtual void send_event(std::string method, Json params) = 0;

 protected:
  ~EventSink() = default;
};

class Publisher {
 public:
  // Stores the draft on the bus and broadcasts it as "bus.event"; none for a known dedup key.
  virtual Result<std::optional<bus::BusEvent>> publish(bus::Draft draft) = 0;

 protected:
  ~Publisher() = default;
};

}  // namespace talvo::agent
