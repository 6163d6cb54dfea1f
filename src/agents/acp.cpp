/*
 * Turns one JSON-RPC message between its line of text and an `Rpc`, and decides where a received
 * message belongs. The builders fill only the fields their kind of message has, and `to_line`
 * writes just the fields that are present; `parse` goes the other way through a whole JSON tree,
 * from which it moves the members out. `is_incoming` then sorts by method and shape, and `same_id`
 * tells whether two ids match. Nothing here keeps state between calls.
 */
#include "agents/acp.h"

#include <array>

#include <fmt/format.h>

#include "agents/acp_names.h"
#include "agents/turn_failure.h"

namespace talvo::acp {
namespace {

constexpr std::array<std::string_view, 6> kFields = {"jsonrpc", "id", "method", "params", "result", "error"};

// The methods that are the agent's own doing even without an id. Compared after leading "_" are
// skipped, without allocating.
bool incoming_method(std::string_view m) {
  while (m.starts_with('_')) m.remove_prefix(1);
  if (m == "session/update" || m == "$/cancel_request" || m == "claude/sdkMessage") return true;
  if (!m.starts_with(kGrokExtPrefix)) return false;
  m.remove_prefix(kGrokExtPrefix.size());
  return m == "/session/update" || m == "/session_notification" || m == "/models/update";
}

// The key is written without escaping, so it must need none. The leading comma relies on "jsonrpc"
// having been written before.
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
  // The key stays in `obj` with a moved-from value, so a member is to be taken once.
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
  // The object holds one value per key, so a repeat shows only in the document's own record.
  // Repeats of keys outside `kFields` are let through.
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

bool operator==(const Rpc& a, const Rpc& b) { return a.to_line() == b.to_line(); }

bool same_id(const Json& a, const Json& b) {
  const bool a_int = a.is_number_integer();  // signed or unsigned
  const bool b_int = b.is_number_integer();
  if (a_int && b_int) {
    if (a.is_number_unsigned() == b.is_number_unsigned()) return a == b;
    const Json& s = a.is_number_unsigned() ? b : a;
    const Json& u = a.is_number_unsigned() ? a : b;
    const auto sv = s.get<std::int64_t>();
    // Without the sign test -1 would pass for 18446744073709551615, which is what the cast makes
    // of it.
    return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
  }
  // The library's `==` finds 1 and 1.0 equal, so a float beside an integer must be turned away
  // before that comparison is reached.
  if (a.is_number_float() || b.is_number_float()) return a.is_number_float() && b.is_number_float() && a == b;
  return a.type() == b.type() && a == b;
}

// A listed method counts even when the message has no id. A reply without a method gives false,
// and so does a notification whose method is not listed.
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
  // A missing or fractional version, such as 2.0, and any integer but 2 fall back to V1.
  return *it == 2 ? V2 : V1;
}

std::string err_text(const Json& error) { return turn_failure::error_text(error); }

}  // namespace talvo::acp
