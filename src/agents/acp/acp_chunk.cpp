#include "agents/acp/acp_chunk.h"

#include <utility>

#include "agents/acp/acp_updates.h"

namespace talvo::acp {
namespace {

constexpr std::string_view kMessageChunk = "agent_message_chunk";
constexpr std::string_view kThoughtChunk = "agent_thought_chunk";

using scan::equals;

// Reads the members of one object at the cursor, handing each key to `member`, which reads the
// value and returns false to give up. An empty object passes with no member.
template <class Member>
[[gnu::always_inline]] inline bool read_members(scan::Cursor& c, std::string& key, Member&& member) {
  if (!c.eat('{')) return false;
  if (c.eat('}')) return true;
  for (;;) {
    c.skip_ws();
    std::string_view name;
    if (!c.read_string(name, key) || !c.eat(':')) return false;
    if (!member(name)) return false;
    if (c.eat(',')) continue;
    return c.eat('}');
  }
}

// A string read where it stands: its bytes between the quotes, and whether they hold an escape
// (only then does its text differ from them).
struct Raw {
  std::string_view bytes;
  bool escaped = false;

  // Appends the string's text to `out`.
  void decode_into(std::string& out) const {
    if (escaped) {
      scan::Cursor::decode_into(bytes, out);
    } else {
      out += bytes;
    }
  }
  std::string text() const {
    std::string out;
    decode_into(out);
    return out;
  }
  template <std::size_t N>
  bool is(const char (&word)[N]) const {
    return escaped ? text() == std::string_view(word, N - 1) : equals(bytes, word);
  }
};

[[gnu::always_inline]] inline bool read_raw(scan::Cursor& c, Raw& out) {
  return c.peek_after_ws() == '"' && c.raw_string(out.bytes, out.escaped);
}

// The strings of a chunk as they stand in the line; each is read once at most.
struct RawChunk {
  TextChunk::Kind kind = TextChunk::Kind::message;
  bool has_session_id = false;
  bool has_message_id = false;
  bool has_text = false;
  Raw session_id;
  Raw message_id;
  Raw text;
};

// A string member seen at most once; an id longer than the clamp keeps whole is left to the
// full path, which cuts it.
bool read_id(scan::Cursor& c, bool& seen, Raw& out) {
  if (std::exchange(seen, true) || !read_raw(c, out)) return false;
  return (out.escaped ? out.text().size() : out.bytes.size()) <= kLongestKeptText;
}

bool read_content(scan::Cursor& c, std::string& key, RawChunk& out) {
  bool typed = false;
  const bool ok = read_members(c, key, [&](std::string_view k) {
    if (equals(k, "type")) {
      if (std::exchange(typed, true)) return false;
      Raw type;
      return read_raw(c, type) && type.is("text");
    }
    if (equals(k, "text")) return !std::exchange(out.has_text, true) && read_raw(c, out.text);
    return false;
  });
  return ok && typed && out.has_text;
}

bool read_update(scan::Cursor& c, std::string& key, RawChunk& out) {
  bool kinded = false;
  bool has_content = false;
  const bool ok = read_members(c, key, [&](std::string_view k) {
    if (equals(k, "sessionUpdate")) {
      if (std::exchange(kinded, true)) return false;
      Raw kind;
      if (!read_raw(c, kind)) return false;
      if (kind.is("agent_message_chunk")) {
        out.kind = TextChunk::Kind::message;
      } else if (kind.is("agent_thought_chunk")) {
        out.kind = TextChunk::Kind::thought;
      } else {
        return false;
      }
      return true;
    }
    if (equals(k, "messageId")) return read_id(c, out.has_message_id, out.message_id);
    if (equals(k, "content")) return !std::exchange(has_content, true) && read_content(c, key, out);
    return false;
  });
  return ok && kinded && has_content;
}

// The params agents send most, as the protocol's libraries write them: the session id, then the
// update with its kind and its content, in this order and without white space. Read by comparing
// the fixed parts and scanning the two strings; false when the params are written any other way
// (the member by member read then takes them, to the same chunk).
bool read_usual(scan::Cursor& c, RawChunk& raw) {
  if (!c.eat_text(R"({"sessionId":)") || !read_id(c, raw.has_session_id, raw.session_id) ||
      !c.eat_text(R"(,"update":{"sessionUpdate":"agent_)"))
    return false;
  if (c.eat_text(R"(message_chunk")")) {
    raw.kind = TextChunk::Kind::message;
  } else if (c.eat_text(R"(thought_chunk")")) {
    raw.kind = TextChunk::Kind::thought;
  } else {
    return false;
  }
  raw.has_text = true;
  return c.eat_text(R"(,"content":{"type":"text","text":)") && read_raw(c, raw.text) && c.eat_text("}}}");
}

// The chunk of `raw`: viewing `line` where no string needs decoding, else one copy of its texts.
TextChunk finish(const RawChunk& raw, const std::shared_ptr<const std::string>& line) {
  TextChunk chunk;
  chunk.kind = raw.kind;
  const bool escaped = raw.text.escaped || (raw.has_session_id && raw.session_id.escaped) ||
                       (raw.has_message_id && raw.message_id.escaped);
  if (line && !escaped) {
    if (raw.has_session_id) chunk.session_id = raw.session_id.bytes;
    if (raw.has_message_id) chunk.message_id = raw.message_id.bytes;
    chunk.text = raw.text.bytes;
    chunk.keep = line;
    return chunk;
  }
  auto own = std::make_shared<std::string>();
  own->reserve(raw.text.bytes.size() + (raw.has_session_id ? raw.session_id.bytes.size() : 0) +
               (raw.has_message_id ? raw.message_id.bytes.size() : 0));
  // Places first: the views are taken once every text is in.
  const auto put = [&](const Raw& r) {
    const std::size_t at = own->size();
    r.decode_into(*own);
    return std::pair{at, own->size() - at};
  };
  const auto text_at = put(raw.text);
  std::pair<std::size_t, std::size_t> session_at;
  std::pair<std::size_t, std::size_t> message_at;
  if (raw.has_session_id) session_at = put(raw.session_id);
  if (raw.has_message_id) message_at = put(raw.message_id);
  const std::string_view all = *own;
  chunk.text = all.substr(text_at.first, text_at.second);
  if (raw.has_session_id) chunk.session_id = all.substr(session_at.first, session_at.second);
  if (raw.has_message_id) chunk.message_id = all.substr(message_at.first, message_at.second);
  chunk.keep = std::move(own);
  return chunk;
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

bool read_text_chunk(scan::Cursor& c, const std::shared_ptr<const std::string>& line,
                     std::optional<TextChunk>& out) {
  {
    scan::Cursor usual = c;
    RawChunk raw;
    if (read_usual(usual, raw)) {
      c = usual;
      out.emplace(finish(raw, line));
      return true;
    }
  }
  RawChunk raw;
  bool has_update = false;
  std::string key;
  const bool ok = read_members(c, key, [&](std::string_view k) {
    if (equals(k, "sessionId")) return read_id(c, raw.has_session_id, raw.session_id);
    if (equals(k, "update")) return !std::exchange(has_update, true) && read_update(c, key, raw);
    return false;
  });
  if (!ok || !has_update) return false;
  // Built whole, then moved in: an optional's emplace() would clear the record first.
  out.emplace(finish(raw, line));
  return true;
}

std::optional<TextChunk> read_text_chunk(std::string_view params) {
  scan::Cursor c(params);
  std::optional<TextChunk> chunk;
  if (!read_text_chunk(c, nullptr, chunk)) return std::nullopt;
  c.skip_ws();
  if (!c.at_end()) return std::nullopt;
  return chunk;
}

}  // namespace talvo::acp
