/*
 * Reads agent messages in two ways that must agree, and writes, compares and sorts them.
 * `Rpc::read` first tries `read_fast`, one pass over the line that decodes the routing members and
 * leaves params, result and error as places in the shared text; `Member::build` turns such a place
 * into JSON when it is first looked at. A line the fast pass does not take goes to `Rpc::parse`,
 * which builds the whole tree and is the one that words the errors. A change to what one reader
 * accepts therefore needs the same change in the other.
 */
#include "agents/acp/acp.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agents/acp/acp_names.h"
#include "agents/acp/acp_scan.h"
#include "base/common/text.h"

namespace talvo::acp {
namespace {

// The order is part of the fast reader: `field_of` returns these places as plain numbers and
// `read_fast` names them again as constants, so all three change together.
constexpr std::array<std::string_view, 6> kFields = {"jsonrpc", "id", "method", "params", "result", "error"};

// The place of `key` in kFields, or kFields.size(): by length first, so that no key costs more
// than one comparison.
std::size_t field_of(std::string_view key) {
  using scan::equals;
  constexpr std::size_t none = kFields.size();
  switch (key.size()) {
    case 2: return equals(key, "id") ? 1 : none;
    case 5: return equals(key, "error") ? 5 : none;
    case 7: return equals(key, "jsonrpc") ? 0 : none;
    case 6: return equals(key, "method") ? 2 : equals(key, "params") ? 3 : equals(key, "result") ? 4 : none;
    default: return none;
  }
}

// The methods that are the agent's own doing even without an id. Compared after leading "_" are
// skipped, without allocating.
bool incoming_method(std::string_view m) {
  using scan::equals;
  while (m.starts_with('_')) m.remove_prefix(1);
  if (equals(m, "session/update") || equals(m, "$/cancel_request") || equals(m, "claude/sdkMessage"))
    return true;
  if (!m.starts_with(kGrokExtPrefix)) return false;
  m.remove_prefix(kGrokExtPrefix.size());
  return equals(m, "/session/update") || equals(m, "/session_notification") || equals(m, "/models/update");
}

void append_member(std::string& out, std::string_view key, const Json& value) {
  out += ",\"";
  out += key;
  out += "\":";
  out += json::dump(value);
}

// Takes the member `key` out of `obj`; null counts as absent.
std::optional<Json> take(Json::object_t& obj, const std::string& key) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->second.is_null()) return std::nullopt;
  return std::move(it->second);
}

}  // namespace

Rpc Rpc::req(std::uint64_t id, std::string method, Json params) {
  return req_with_id(Json(id), std::move(method), std::move(params));
}

Rpc Rpc::req_with_id(Json id, std::string method, Json params) {
  Rpc r;
  r.id = std::move(id);
  r.method = std::move(method);
  r.params = std::move(params);
  return r;
}

Rpc Rpc::notify(std::string method, Json params) {
  Rpc r;
  r.method = std::move(method);
  r.params = std::move(params);
  return r;
}

Rpc Rpc::with_result(Json id, Json result) {
  Rpc r;
  r.id = std::move(id);
  r.result = std::move(result);
  return r;
}

Rpc Rpc::err(Json id, std::string_view message) {
  Rpc r;
  r.id = std::move(id);
  r.error = Json{{"code", -32000}, {"message", message}};
  return r;
}

// A params, result or error that is still text is built by the `*` here, so writing a message just
// read costs a parse of it and ends its hold on the shared text.
std::string Rpc::to_line() const {
  std::string out = "{\"jsonrpc\":";
  out += json::quote(jsonrpc);
  if (id) append_member(out, "id", *id);
  if (method) {
    out += ",\"method\":";
    out += json::quote(*method);
  }
  if (params) append_member(out, "params", *params);
  if (result) append_member(out, "result", *result);
  if (error) append_member(out, "error", *error);
  out += '}';
  return out;
}

Result<Rpc> Rpc::parse(std::string_view line) {
  auto doc = json::parse(line);
  if (!doc) return fail(std::move(doc.error()));
  Json& root = doc->root();
  if (!root.is_object()) {
    return fail(
        error::Error::msg(fmt::format("invalid type: {}, expected struct Rpc", json::unexpected(root))));
  }
  if (const auto* repeated = doc->repeated_keys(root)) {
    for (const auto& key : *repeated) {
      if (std::ranges::find(kFields, key) != kFields.end()) {
        return fail(error::Error::msg(fmt::format("duplicate field `{}`", key)));
      }
    }
  }
  auto& obj = root.get_ref<Json::object_t&>();
  Rpc r;
  auto tag = take(obj, "jsonrpc");
  if (!tag) return fail(error::Error::msg("missing field `jsonrpc`"));
  if (!tag->is_string()) {
    return fail(
        error::Error::msg(fmt::format("invalid type: {}, expected a string", json::unexpected(*tag))));
  }
  r.jsonrpc = std::move(tag->get_ref<std::string&>());
  if (auto method = take(obj, "method")) {
    if (!method->is_string()) {
      return fail(
          error::Error::msg(fmt::format("invalid type: {}, expected a string", json::unexpected(*method))));
    }
    r.method = std::move(method->get_ref<std::string&>());
  }
  r.id = take(obj, "id");
  r.params = take(obj, "params");
  r.result = take(obj, "result");
  r.error = take(obj, "error");
  return r;
}

Result<Rpc> Rpc::read(const std::shared_ptr<const std::string>& text, std::size_t offset,
                      std::size_t length) {
  Rpc r;
  // A refusal may leave `r` half filled, so `parse` starts from a message of its own rather than
  // from `r`.
  if (detail::read_fast(r, text, offset, length)) return r;
  return parse(std::string_view(*text).substr(offset, length));
}

// Places are narrowed to 32 bits unchecked: the caller must know that they fit, as `read_fast`
// does by refusing longer texts.
Member Member::from_text(std::shared_ptr<const std::string> text, std::size_t offset, std::size_t length) {
  Member m;
  m.text_ = std::move(text);
  m.offset_ = static_cast<std::uint32_t>(offset);
  m.length_ = static_cast<std::uint32_t>(length);
  return m;
}

void Member::build() const {
  // Dropping the text first leaves the member absent rather than half built should building throw.
  const auto text = std::exchange(text_, nullptr);
  // The local pointer keeps the bytes alive while they are read; the member's share of the text
  // ends with this call.
  value_ = scan::build(std::string_view(*text).substr(offset_, length_));
}

namespace detail {

bool read_fast(Rpc& r, const std::shared_ptr<const std::string>& text, std::size_t offset,
               std::size_t length) {
  // Members keep 32-bit places in their text.
  if (text->size() > std::numeric_limits<std::uint32_t>::max()) return false;
  const std::string_view line = std::string_view(*text).substr(offset, length);
  constexpr std::size_t kJsonrpc = 0, kId = 1, kMethod = 2, kParams = 3, kResult = 4;
  // The head of the notification agents send most, as the protocol's libraries write it, is read
  // at once: its routing members, up to the value of its params.
  constexpr std::string_view kUpdateHead = R"({"jsonrpc":"2.0","method":"session/update","params":)";
  // A line with this head skips the reading of its first keys, so the state they would have left
  // is set by hand: the cursor stands after the "params" key, `tagged` is true, the method is
  // filled in, and `seen` is 1 + 4 = 5, the bits of "jsonrpc" and "method".
  const bool usual = line.starts_with(kUpdateHead);
  scan::Cursor c(usual ? line.substr(kUpdateHead.size()) : line);
  if (!usual && !c.eat('{')) return false;
  bool tagged = usual;
  // Which of the six members were seen: a second one fails in `parse`, which says so.
  unsigned seen = usual ? (1u << kJsonrpc) | (1u << kMethod) : 0u;
  if (usual) r.method.emplace("session/update");
  std::string scratch;
  if (usual || !c.eat('}')) {
    // `at_params` holds for the first round alone, and only after the usual head, whose "params"
    // key is already behind the cursor. Its bit is still set below, giving 5 + 8 = 13, so a second
    // "params" is caught.
    for (bool at_params = usual;; at_params = false) {
      // The member's place in kFields, or kFields.size() for any other key.
      std::size_t field = kParams;
      if (!at_params) {
        c.skip_ws();
        std::string_view key;
        if (!c.read_string(key, scratch) || !c.eat(':')) return false;
        field = field_of(key);
      }
      if (field != kFields.size()) {
        const unsigned bit = 1u << static_cast<unsigned>(field);
        if (seen & bit) return false;
        // Set before the value is looked at, so a null member counts as seen too: null followed by
        // a second value is a repeat for `parse` as well.
        seen |= bit;
      }
      const char first = c.peek_after_ws();
      const char* start = c.pos();
      if (field == kFields.size()) {
        // A key that is skipped must still hold valid JSON, or a line that `parse` refuses would
        // pass here. Its repeats are not tracked, just as `parse` ignores them.
        if (!c.check_value(1)) return false;
      } else if (first == 'n') {
        // null counts as absent, but "jsonrpc" must be there: `parse` tells what is wrong.
        if (field == kJsonrpc || !c.check_value(1)) return false;
      } else if (field == kJsonrpc || field == kMethod) {
        std::string_view value;
        if (first != '"' || !c.read_string(value, scratch)) return false;
        if (field == kJsonrpc) {
          // A message as it is made says "2.0" already.
          if (!scan::equals(value, "2.0")) r.jsonrpc.assign(value);
          tagged = true;
        } else {
          r.method.emplace(value);
        }
      } else if (field == kId) {
        Json id;
        if (!c.build_value(id, 1)) return false;
        r.id = std::move(id);
      } else {
        // A text chunk's params are read in typed form in the same pass; any other value is
        // only checked.
        bool checked = false;
        if (field == kParams && first == '{') {
          // The typed reader gets a copy of the cursor: when it gives up partway, `c` still stands
          // at the value for the plain check.
          scan::Cursor typed = c;
          if (read_text_chunk(typed, text, r.chunk)) {
            c = typed;
            checked = true;
          }
        }
        if (!checked && !c.check_value(1)) return false;
        // `start` is measured from the line but a `Member` counts from the whole text, so the
        // line's offset is added: for a line at offset 100 with the usual head of 52 bytes and no
        // blank after it, params begin at 152.
        Member m = Member::from_text(text, offset + static_cast<std::size_t>(start - line.data()),
                                     static_cast<std::size_t>(c.pos() - start));
        if (field == kParams) {
          r.params = std::move(m);
        } else if (field == kResult) {
          r.result = std::move(m);
        } else {
          r.error = std::move(m);
        }
      }
      if (c.eat(',')) continue;
      if (!c.eat('}')) return false;
      break;
    }
  }
  c.skip_ws();
  if (!c.at_end() || !tagged) return false;
  // Params may stand before "method" or "id" in the line, so whether the chunk belongs to a
  // "session/update" notification is known only here. `params` stays as it was.
  if (r.chunk && (r.id || !r.method || !scan::equals(*r.method, "session/update"))) r.chunk.reset();
  return true;
}

}  // namespace detail

bool operator==(const Rpc& a, const Rpc& b) { return a.to_line() == b.to_line(); }

bool same_id(const Json& a, const Json& b) {
  const bool a_int = a.is_number_integer();  // signed or unsigned
  const bool b_int = b.is_number_integer();
  if (a_int && b_int) {
    if (a.is_number_unsigned() == b.is_number_unsigned()) return a == b;
    const Json& s = a.is_number_unsigned() ? b : a;
    const Json& u = a.is_number_unsigned() ? a : b;
    const auto sv = s.get<std::int64_t>();
    // Reached when one side is stored signed and the other unsigned: 7 equals 7 either way, while
    // -1 is stopped by the sign test before the cast could make it 18446744073709551615.
    return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
  }
  if (a.is_number_float() || b.is_number_float()) return a.is_number_float() && b.is_number_float() && a == b;
  return a.type() == b.type() && a == b;
}

bool is_incoming(const Rpc& msg) {
  if (msg.method && incoming_method(*msg.method)) return true;
  return msg.is_request();
}

OJson PromptCaps::to_ojson() const { return OJson{{"embedded_context", embedded_context}}; }

void decode(const Json& v, PromptCaps& out, json::Reader& r) {
  json::Fields f(v, r, "struct PromptCaps");
  if (!f.valid()) return;
  f.req("embedded_context", out.embedded_context);
}

ProtocolVersion ProtocolVersion::from_init_result(const Json& result) {
  if (!result.is_object()) return V1;
  const auto it = result.find("protocolVersion");
  if (it == result.end() || !it->is_number_integer()) return V1;
  return *it == 2 ? V2 : V1;
}

namespace {

// The member `key` of `v` when `v` is an object that has it.
const Json* member_of(const Json& v, std::string_view key) {
  // The pointer leads into `v` and lasts no longer than it. The null lets `err_text` ask for
  // members of a "data" that is plain text.
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

}  // namespace

std::string err_text(const Json& error) {
  const Json* data = member_of(error, "data");
  std::vector<std::string> kept;
  // The list sets the order of the output. For {"message": "Failed", "data": {"message": "Failed
  // ", "details": "no space"}} the second text is trimmed to a repeat and skipped, `data` itself
  // is no string, and the result is "Failed: no space".
  for (const Json* candidate : {member_of(error, "message"), data ? member_of(*data, "message") : nullptr,
                                data ? member_of(*data, "details") : nullptr, data}) {
    if (candidate == nullptr || !candidate->is_string()) continue;
    const std::string_view t = text::trim(candidate->get_ref<const std::string&>());
    if (t.empty() || std::ranges::find(kept, t) != kept.end()) continue;
    kept.emplace_back(t);
  }
  if (kept.empty()) return json::dump(error);
  std::string out = kept[0];
  for (std::size_t i = 1; i < kept.size(); ++i) out.append(": ").append(kept[i]);
  return out;
}

}  // namespace talvo::acp
