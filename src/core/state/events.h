// The narrow faces of the runtime state that lower modules take instead of the whole record: an
// event sink (frames to every connected client), the same sink for frames whose line the sender
// wrote already, and a publisher (events stored on the bus, then broadcast). The runtime state
// implements them; tests fake them.
#pragma once

#include <optional>
#include <string>

#include "base/common/error.h"
#include "base/json/json.h"
#include "wire/bus_event.h"

namespace talvo::state {

class EventSink {
 public:
  // Sends an event frame to every connected client; a send nobody hears is fine.
  virtual void send_event(std::string method, Json params) = 0;

 protected:
  ~EventSink() = default;
};

// An event sink that also takes a frame with its line: `line` is exactly what the frame of `method`
// and `params` writes (protocol::event_line), and every client connection writes it as it is.
class EventLines : public EventSink {
 public:
  using EventSink::send_event;
  virtual void send_event(std::string method, Json params, std::string line) = 0;

 protected:
  ~EventLines() = default;
};

class Publisher {
 public:
  // Stores the draft on the bus and broadcasts it as "bus.event"; none for a known dedup key.
  virtual Result<std::optional<bus::BusEvent>> publish(bus::Draft draft) = 0;

 protected:
  ~Publisher() = default;
};

}  // namespace talvo::state
