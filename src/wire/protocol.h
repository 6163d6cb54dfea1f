// The client protocol's message: newline-delimited JSON frames over the runtime socket.
//
// A frame is one of four kinds: "req" {v, id, method, params}, "res" {v, id, body},
// "err" {v, id, code, message, data?} and "event" {v, method, params}. Frames are written compactly
// with "kind" first and the fields in that order; objects inside params, body and data come out
// with their keys sorted. Reading is strict (see `Frame::parse`). Frames are plain values.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/common/error.h"
#include "base/json/json.h"

namespace talvo::protocol {

// The protocol number every frame carries in `v`.
inline constexpr std::uint32_t PROTOCOL = 12;

// The runtime's event channel keeps at most this much of the frames its slowest reader has not
// read (by Frame::weight), besides its limit in frames.
inline constexpr std::size_t kEventRingBytes = std::size_t{64} << 20;

// Values one frame may hold: a line of tiny values ("[{},{},...]") costs ~100 bytes each to build.
inline constexpr std::size_t kMaxFrameValues = 1'000'000;

struct Req {
  std::uint32_t v = PROTOCOL;
  std::string id;
  std::string method;
  Json params;  // null when the request gave none
};

struct Res {
  std::uint32_t v = PROTOCOL;
  std::string id;
  Json body;
};

struct Err {
  std::uint32_t v = PROTOCOL;
  std::string id;
  std::string code;
  std::string message;
  std::optional<Json> data;  // absent: the key is left out
};

struct Event {
  std::uint32_t v = PROTOCOL;
  std::string method;
  Json params;
};

// A frame's line, written at most once while the frame is shared between threads: an event goes
// to every client connection and each of them writes the same text. Racing first writers each
// write it and one of them keeps it. A copy starts empty (the copy may then be changed).
class LineCache {
 public:
  LineCache() = default;
  LineCache(const LineCache&) noexcept {}
  LineCache(LineCache&& other) noexcept : line_(other.line_.exchange(nullptr)) {}
  LineCache& operator=(const LineCache& other) noexcept {
    if (this != &other) reset();
    return *this;
  }
  LineCache& operator=(LineCache&& other) noexcept {
    if (this != &other) delete line_.exchange(other.line_.exchange(nullptr));
    return *this;
  }
  ~LineCache() { delete line_.load(); }

  // The line kept, if any.
  const std::string* get() const { return line_.load(std::memory_order_acquire); }
  // Keeps `line` unless another is kept already; gives the one kept.
  const std::string& keep(std::string line) const;
  void reset() { delete line_.exchange(nullptr); }

 private:
  mutable std::atomic<const std::string*> line_{nullptr};
};

struct Frame {
  std::variant<Req, Res, Err, Event> body;
  // The line once written (see to_line); the mutable accessors below let it go.
  LineCache line;

  static Frame req(std::string id, std::string method, Json params);
  static Frame res(std::string id, Json body);
  static Frame event(std::string method, Json params);
  // An event whose line the sender wrote already: `line` is exactly what to_line() gives for
  // `method` and `params` (see event_line).
  static Frame event(std::string method, Json params, std::string line);
  static Frame err(std::string id, std::string code, std::string message,
                   std::optional<Json> data = std::nullopt);
  // The answer to a failed request: the error's wire code, message and detail (null included).
  static Frame from_error(std::string id, const error::Error& e);

  // Reads one line (without its newline). Refusals carry the reader's description and position; a
  // line of more than kMaxFrameValues values is refused before it is built. A short line of the
  // usual shape is read by the vectorised parser (detail::parse_quick), to the same frame.
  static Result<Frame> parse(std::string_view line, json::Tail tail = json::Tail::none);

  // The compact JSON text, without a line end: the kept line if there is one.
  std::string to_line() const;
  // The same text, written once and kept for every other thread that writes this frame (each
  // client connection an event goes to). A frame must not be changed through `body` once its line
  // is kept: as_req and as_event let it go.
  const std::string& shared_line() const;

  // "req", "res", "err" or "event".
  std::string_view kind() const;

  // About the memory the frame holds (see json::weight).
  std::size_t weight() const;

  const Req* as_req() const { return std::get_if<Req>(&body); }
  const Res* as_res() const { return std::get_if<Res>(&body); }
  const Err* as_err() const { return std::get_if<Err>(&body); }
  const Event* as_event() const { return std::get_if<Event>(&body); }
  Req* as_req() {
    line.reset();
    return std::get_if<Req>(&body);
  }
  Event* as_event() {
    line.reset();
    return std::get_if<Event>(&body);
  }
};

// The line of an event whose params the caller appends itself: `write_params(out)` appends them as
// compact JSON with the keys sorted, as json::dump writes them. The same text as
// Frame::event(method, params).to_line() for those params.
template <class WriteParams>
std::string event_line(std::string_view method, WriteParams&& write_params) {
  std::string out;
  out.reserve(256);
  out += R"({"kind":"event","v":)";
  out += std::to_string(PROTOCOL);
  out += R"(,"method":")";
  json::escape_into(out, method);
  out += R"(","params":)";
  write_params(out);
  out += '}';
  return out;
}

// The params of a `handshake` request.
struct Handshake {
  std::uint32_t protocol = 0;
  std::string client;  // "gui", "vesk", "vesk-drive"; empty when not given

  // An object {protocol, client?} or an array [protocol, client?].
  static Result<Handshake> from_params(const Json& params);
  Json to_json() const;
};

// The body of a successful handshake answer.
struct HandshakeOk {
  std::uint32_t protocol = PROTOCOL;
  std::string build;

  Json to_json() const;
};

// The sentence of every "protocol_mismatch" error: which side to upgrade or restart.
std::string mismatch_message(std::uint32_t client, std::uint32_t runtime);

namespace detail {
// The longest line the quick reader takes: each thread that reads frames keeps the vectorised
// parser's buffers for a line this long.
inline constexpr std::size_t kQuickFrameBytes = 4096;
// The quick half of Frame::parse: a request, answer or event written as an object with each
// member once, read with the vectorised parser into the very frame the strict reader makes;
// nothing for any other line (an error, the array form, a repeated member, a wrong type, a longer
// line), which the strict reader then reads and, if need be, refuses with its message.
std::optional<Frame> parse_quick(std::string_view line);
// The strict reader alone.
Result<Frame> parse_strict(std::string_view line, json::Tail tail = json::Tail::none);
}  // namespace detail

}  // namespace talvo::protocol
