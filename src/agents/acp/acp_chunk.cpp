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

  // The quoted string as it stands in the line.
  std::string_view quoted() const { return {bytes.data() - 1, bytes.size() + 2}; }
  // Appends the string's text to `out`.
  void decode_into(std::string& out) const {
    if (!escaped) {
      out += bytes;
      return;
    }
    scan::Cursor d(quoted());
    (void)d.check_string(&out);
  }
  std::string text() const {
    std::string out;
    decode_into(out);
    return out;
  }
  bool is(std::string_view word) const { return escaped ? text() == word : bytes == word; }
};

bool read_raw(scan::Cursor& c, Raw& out) {
  if (c.peek_after_ws() != '"') return false;
  const char* start = c.pos();
  out.escaped = false;
  if (!c.check_string(nullptr, &out.escaped)) return false;
  out.bytes = std::string_view(start + 1, static_cast<std::size_t>(c.pos() - start) - 2);
  return true;
}

// The strings of a chunk as they stand in the line.
struct RawChunk {
  TextChunk::Kind kind = TextChunk::Kind::message;
  std::optional<Raw> session_id;
  std::optional<Raw> message_id;
  Raw text;
};

// A string member seen at most once; an id longer than the clamp keeps whole is left to the
// full path, which cuts it.
bool read_id(scan::Cursor& c, std::optional<Raw>& out) {
  if (out) return false;
  out.emplace();
  if (!read_raw(c, *out)) return false;
  return (out->escaped ? out->text().size() : out->bytes.size()) <= kLongestKeptText;
}

bool read_content(scan::Cursor& c, std::string& key, Raw& text) {
  bool typed = false;
  bool has_text = false;
  const bool ok = read_members(c, key, [&](std::string_view k) {
    if (k == "type") {
      if (typed) return false;
      typed = true;
      Raw type;
      return read_raw(c, type) && type.is("text");
    }
    if (k == "text") {
      if (has_text) return false;
      has_text = true;
      return read_raw(c, text);
    }
    return false;
  });
  return ok && typed && has_text;
}

bool read_update(scan::Cursor& c, std::string& key, RawChunk& out) {
  bool kinded = false;
  bool has_content = false;
  const bool ok = read_members(c, key, [&](std::string_view k) {
    if (k == "sessionUpdate") {
      if (kinded) return false;
      kinded = true;
      Raw kind;
      if (!read_raw(c, kind)) return false;
      if (kind.is(kMessageChunk)) {
        out.kind = TextChunk::Kind::message;
      } else if (kind.is(kThoughtChunk)) {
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

// The chunk of `raw`: viewing `line` where no string needs decoding, else one copy of its texts.
TextChunk finish(const RawChunk& raw, const std::shared_ptr<const std::string>& line) {
  TextChunk chunk;
  chunk.kind = raw.kind;
  const auto escaped = [](const std::optional<Raw>& r) { return r && r->escaped; };
  if (line && !raw.text.escaped && !escaped(raw.session_id) && !escaped(raw.message_id)) {
    if (raw.session_id) chunk.session_id = raw.session_id->bytes;
    if (raw.message_id) chunk.message_id = raw.message_id->bytes;
    chunk.text = raw.text.bytes;
    chunk.keep = line;
    return chunk;
  }
  auto own = std::make_shared<std::string>();
  own->reserve(raw.text.bytes.size() + (raw.session_id ? raw.session_id->bytes.size() : 0) +
               (raw.message_id ? raw.message_id->bytes.size() : 0));
  // Places first: the views are taken once every text is in.
  const auto put = [&](const Raw& r) {
    const std::size_t at = own->size();
    r.decode_into(*own);
    return std::pair{at, own->size() - at};
  };
  const auto text_at = put(raw.text);
  std::optional<std::pair<std::size_t, std::size_t>> session_at;
  std::optional<std::pair<std::size_t, std::size_t>> message_at;
  if (raw.session_id) session_at = put(*raw.session_id);
  if (raw.message_id) message_at = put(*raw.message_id);
  const std::string_view all = *own;
  chunk.text = all.substr(text_at.first, text_at.second);
  if (session_at) chunk.session_id = all.substr(session_at->first, session_at->second);
  if (message_at) chunk.message_id = all.substr(message_at->first, message_at->second);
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

std::optional<TextChunk> read_text_chunk(scan::Cursor& c, const std::shared_ptr<const std::string>& line) {
  RawChunk raw;
  bool has_update = false;
  std::string key;
  const bool ok = read_members(c, key, [&](std::string_view k) {
    if (k == "sessionId") return read_id(c, raw.session_id);
    if (k == "update") {
      if (has_update) return false;
      has_update = true;
      std::string inner_key;
      return read_update(c, inner_key, raw);
    }
    return false;
  });
  if (!ok || !has_update) return std::nullopt;
  return finish(raw, line);
}

std::optional<TextChunk> read_text_chunk(std::string_view params) {
  scan::Cursor c(params);
  auto chunk = read_text_chunk(c, nullptr);
  if (!chunk) return std::nullopt;
  c.skip_ws();
  if (!c.at_end()) return std::nullopt;
  return chunk;
}

}  // namespace talvo::acp
