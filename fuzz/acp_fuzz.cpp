// One line of an agent child's stdout: it reads as a JSON-RPC message or is dropped; a message
// read writes back to a line that reads as the same message, sorted into the same queue. The fast
// reader the child's read loop uses agrees with the full parse on every line: the same outcome,
// the same message and the same queue, also when the line sits inside a longer read. A text chunk
// the fast reader types is exactly the params the full parse gives, written the same way, and
// one the update mapping leaves as it is.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "../tests/support/json_tree.h"
#include "agents/acp/acp.h"
#include "agents/acp/acp_updates.h"
#include "fuzz_check.h"

namespace {

using talvo::testing::same_tree;

bool same_member(const talvo::acp::Member& a, const talvo::acp::Member& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a.has_value() || same_tree(*a, *b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using talvo::acp::Rpc;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto msg = Rpc::parse(line);

  // The same bytes between the neighbours a read gives them, so nothing may look past the line.
  auto read_text = std::make_shared<std::string>("{\"x\":\n");
  read_text->append(line);
  read_text->append("\n\"}]");
  auto fast = Rpc::read(read_text, 6, size);
  FUZZ_CHECK(fast.has_value() == msg.has_value());
  if (!msg) return 0;
  FUZZ_CHECK(*fast == *msg);
  FUZZ_CHECK(fast->to_line() == msg->to_line());
  FUZZ_CHECK(fast->jsonrpc == msg->jsonrpc);
  FUZZ_CHECK(fast->method == msg->method);
  FUZZ_CHECK(fast->id.has_value() == msg->id.has_value());
  if (msg->id) FUZZ_CHECK(same_tree(*fast->id, *msg->id));
  FUZZ_CHECK(same_member(fast->params, msg->params));
  FUZZ_CHECK(same_member(fast->result, msg->result));
  FUZZ_CHECK(same_member(fast->error, msg->error));
  FUZZ_CHECK(talvo::acp::is_incoming(*fast) == talvo::acp::is_incoming(*msg));
  if (fast->chunk) {
    FUZZ_CHECK(msg->method == "session/update" && !msg->id && msg->params.has_value());
    FUZZ_CHECK(same_tree(fast->chunk->to_json(), *msg->params));
    std::string typed;
    fast->chunk->dump_into(typed);
    FUZZ_CHECK(typed == talvo::json::dump(*msg->params));
    const auto mapped = talvo::acp::map_update(*msg);
    FUZZ_CHECK(mapped && same_tree(*mapped, *msg->params));
    FUZZ_CHECK(talvo::acp::read_text_chunk(typed) == fast->chunk);
  }

  const std::string out = msg->to_line();
  auto again = Rpc::parse(out);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->to_line() == out);
  FUZZ_CHECK(talvo::acp::is_incoming(*again) == talvo::acp::is_incoming(*msg));
  if (msg->id) FUZZ_CHECK(talvo::acp::same_id(*msg->id, *again->id));
  return 0;
}
