// The client protocol's frame reader: a line either reads as a frame or is refused with a message;
// a frame read writes back to a line that reads as the same frame. Whether the quick reader or the
// strict one took the line, the outcome is the strict reader's.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "wire/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using talvo::protocol::Frame;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto frame = Frame::parse(line);
  const auto strict = talvo::protocol::detail::parse_strict(line);
  FUZZ_CHECK(frame.has_value() == strict.has_value());
  if (!frame) {
    FUZZ_CHECK(!frame.error().fmt().empty());
    FUZZ_CHECK(frame.error().fmt() == strict.error().fmt());
    return 0;
  }
  FUZZ_CHECK(frame->to_line() == strict->to_line());
  const std::string out = frame->to_line();
  auto again = Frame::parse(out);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->to_line() == out);
  FUZZ_CHECK(again->kind() == frame->kind());
  if (const auto* req = frame->as_req()) {
    if (auto h = talvo::protocol::Handshake::from_params(req->params)) {
      FUZZ_CHECK(talvo::protocol::Handshake::from_params(h->to_json()).has_value());
    }
  }
  return 0;
}
