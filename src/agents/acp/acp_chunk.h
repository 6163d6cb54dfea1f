// The typed form of the update agents send most: a message or thought chunk that carries nothing
// but text. The reader recognises it while it scans a line (see Rpc::read), so the holder, the
// transcript fold and the holder line it sends on need no generic JSON tree for it.
//
// Only one exact shape is taken: params {"sessionId": text?, "update": {"sessionUpdate":
// "agent_message_chunk" | "agent_thought_chunk", "messageId": text?, "content": {"type": "text",
// "text": text}}}, each member once, in any order, none null, the ids no longer than the payload
// clamp keeps whole. Anything else (an extra member, a repeated one, another content type, an
// invalid line) is no chunk: the caller reads the params as JSON instead, so the outcome never
// depends on which way a line went. `to_json` gives exactly what the full parse gives.
//
// Pure values and functions, safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents/acp/acp_scan.h"
#include "base/json/json.h"

namespace talvo::acp {

struct TextChunk {
  enum class Kind : std::uint8_t { message, thought };

  Kind kind = Kind::message;
  // Views into `keep` (or into text that outlives the chunk, such as a literal).
  std::optional<std::string_view> session_id;
  std::optional<std::string_view> message_id;
  std::string_view text;
  // What the views point into: the line the chunk was read from, where its strings stand there
  // as they read, else one copy of its own. Copies of a chunk share it.
  std::shared_ptr<const void> keep;

  // "agent_message_chunk" or "agent_thought_chunk".
  std::string_view kind_name() const;

  // The params as the full parse reads them.
  Json to_json() const;
  // Appends the params as compact JSON, byte for byte what json::dump(to_json()) gives.
  void dump_into(std::string& out) const;

  // Equal when the kind and the texts are.
  friend bool operator==(const TextChunk& a, const TextChunk& b) {
    return a.kind == b.kind && a.session_id == b.session_id && a.message_id == b.message_id &&
           a.text == b.text;
  }
};

// The chunk whose params object starts at the cursor (after white space) into `out`, leaving the
// cursor after it; false when the value is anything else, and then the cursor stands anywhere
// and `out` is as it was. The cursor reads inside `*line`, which the chunk then shares for the
// strings that need no decoding; with no `line` every string is copied.
bool read_text_chunk(scan::Cursor& c, const std::shared_ptr<const std::string>& line,
                     std::optional<TextChunk>& out);

// The chunk that `params` (one JSON value, white space around it allowed) is, if it is one; its
// strings are copied.
std::optional<TextChunk> read_text_chunk(std::string_view params);

}  // namespace talvo::acp
