#include "agents/acp/acp_chunk.h"

#include "agents/acp/acp_updates.h"

namespace talvo::acp {
namespace {

constexpr std::string_view kMessageChunk = "agent_message_chunk";
constexpr std::string_view kThoughtChunk = "agent_thought_chunk";

// Reads the members of one object at the cursor, handing each key to `member`, which reads the
// value and returns false to give up. An empty object passes with no member.
template <class Member>
bool read_members(scan::Cursor& c, std::string& key, Member&& member) {
  if (!c.eat('{')) return false;
  if (c.eat('}')) return true;
  for (;;) {
    key.clear();
    c.skip_ws();
    if (!c.check_string(&key) || !c.eat(':')) return false;
    if (!member(key)) return false;
    if (c.eat(',')) continue;
    return c.eat('}');
  }
}

// A string member seen at most once; an id longer than the clamp keeps whole is left to the
// full path, which cuts it.
bool read_id(scan::Cursor& c, std::optional<std::string>& out) {
  if (out || c.peek_after_ws() != '"') return false;
  out.emplace();
  return c.check_string(&*out) && out->size() <= kLongestKeptText;
}

bool read_content(scan::Cursor& c, std::string& key, std::string& text) {
  bool typed = false;
  bool has_text = false;
  std::string type;
  const bool ok = read_members(c, key, [&](const std::string& k) {
    if (k == "type") {
      if (typed || c.peek_after_ws() != '"') return false;
      typed = true;
      return c.check_string(&type) && type == "text";
    }
    if (k == "text") {
      if (has_text || c.peek_after_ws() != '"') return false;
      has_text = true;
      return c.check_string(&text);
    }
    return false;
  });
  return ok && typed && has_text;
}

bool read_update(scan::Cursor& c, std::string& key, TextChunk& out) {
  bool kinded = false;
  bool has_content = false;
  std::string kind;
  const bool ok = read_members(c, key, [&](const std::string& k) {
    if (k == "sessionUpdate") {
      if (kinded || c.peek_after_ws() != '"') return false;
      kinded = true;
      if (!c.check_string(&kind)) return false;
      if (kind == kMessageChunk) {
        out.kind = TextChunk::Kind::message;
      } else if (kind == kThoughtChunk) {
        out.kind = TextChunk::Kind::thought;
      } else {
        return false;
      }
      return true;
    }
    if (k == "messageId") return read_id(c, out.message_id);
    if (k == "content") {
      if (has_content) return false;
      has_content = true;
      std::string inner_key;
      return read_content(c, inner_key, out.text);
    }
    return false;
  });
  return ok && kinded && has_content;
}

void append_string_member(std::string& out, std::string_view key, std::string_view value) {
  out += '"';
  out += key;
  out += "\":\"";
  json::escape_into(out, value);
  out += '"';
}

}  // namespace

std::string_view TextChunk::kind_name() const {
  return kind == Kind::message ? kMessageChunk : kThoughtChunk;
}

Json TextChunk::to_json() const {
  Json update{{"sessionUpdate", kind_name()}, {"content", {{"type", "text"}, {"text", text}}}};
  if (message_id) update["messageId"] = *message_id;
  Json params{{"update", std::move(update)}};
  if (session_id) params["sessionId"] = *session_id;
  return params;
}

void TextChunk::dump_into(std::string& out) const {
  // Keys in sorted order, as the sorted JSON type writes them.
  out += '{';
  if (session_id) {
    append_string_member(out, "sessionId", *session_id);
    out += ',';
  }
  out += "\"update\":{\"content\":{";
  append_string_member(out, "text", text);
  out += ",\"type\":\"text\"}";
  if (message_id) {
    out += ',';
    append_string_member(out, "messageId", *message_id);
  }
  out += ",\"sessionUpdate\":\"";
  out += kind_name();
  out += "\"}}";
}

std::optional<TextChunk> read_text_chunk(scan::Cursor& c) {
  TextChunk chunk;
  bool has_update = false;
  std::string key;
  key.reserve(16);
  const bool ok = read_members(c, key, [&](const std::string& k) {
    if (k == "sessionId") return read_id(c, chunk.session_id);
    if (k == "update") {
      if (has_update) return false;
      has_update = true;
      std::string inner_key;
      return read_update(c, inner_key, chunk);
    }
    return false;
  });
  if (!ok || !has_update) return std::nullopt;
  return chunk;
}

std::optional<TextChunk> read_text_chunk(std::string_view params) {
  scan::Cursor c(params);
  auto chunk = read_text_chunk(c);
  if (!chunk) return std::nullopt;
  c.skip_ws();
  if (!c.at_end()) return std::nullopt;
  return chunk;
}

}  // namespace talvo::acp
