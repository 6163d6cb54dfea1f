// One line of an agent child's stdout: it reads as a JSON-RPC message or is dropped; a message
// read writes back to a line that reads as the same message, sorted into the same queue.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agents/acp.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using talvo::acp::Rpc;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto msg = Rpc::parse(line);
  if (!msg) return 0;
  const std::string out = msg->to_line();
  auto again = Rpc::parse(out);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->to_line() == out);
  FUZZ_CHECK(talvo::acp::is_incoming(*again) == talvo::acp::is_incoming(*msg));
  if (msg->id) FUZZ_CHECK(talvo::acp::same_id(*msg->id, *again->id));
  return 0;
}
