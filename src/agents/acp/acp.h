// The Agent Client Protocol's message layer: one JSON-RPC 2.0 message (`Rpc`) as it is read from
// and written to an agent child's stdio, the builders every part of the runtime uses for its own
// messages, the prompt capabilities an agent announces, and the protocol generation of a child.
//
// Message ids compare strictly: the integer 1, the float 1.0 and the text "1" are three different
// ids. Everything here is a pure function of its inputs and safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents/acp/acp_chunk.h"
#include "base/json/json.h"

namespace talvo::acp {

// A member of a message that reads like std::optional<Json>. One read from a child may still be
// its text (checked already, shared with the other messages of the same read), which is built into
// the value on first access: on the thread that uses the message, which then also frees it, and
// only when someone looks. Whether it is present needs no build. Because the first access may
// build, one message is used by one thread at a time (copies are independent).
class Member {
 public:
  Member() = default;
  Member(std::nullopt_t) {}                                // NOLINT: reads like std::optional
  Member(Json v) : value_(std::move(v)) {}                 // NOLINT
  Member(std::optional<Json> v) : value_(std::move(v)) {}  // NOLINT
  // The value of `text[offset, offset + length)`, which must be one valid JSON value.
  static Member from_text(std::shared_ptr<const std::string> text, std::size_t offset, std::size_t length);

  bool has_value() const { return value_.has_value() || text_ != nullptr; }
  explicit operator bool() const { return has_value(); }

  const Json& operator*() const& { return load(); }
  Json& operator*() & { return load(); }
  Json&& operator*() && { return std::move(load()); }
  const Json* operator->() const { return &load(); }
  Json* operator->() { return &load(); }
  Json value_or(Json fallback) const& { return has_value() ? load() : std::move(fallback); }
  Json value_or(Json fallback) && { return has_value() ? std::move(load()) : std::move(fallback); }
  void reset() {
    value_.reset();
    text_.reset();
  }

  // As std::optional compares: absent equals only absent, a present one compares its value.
  friend bool operator==(const Member& m, const Json& v) { return m.has_value() && *m == v; }
  friend bool operator==(const Member& m, std::nullopt_t) { return !m.has_value(); }
  friend bool operator==(const Member& a, const Member& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a.has_value() || *a == *b;
  }

 private:
  Json& load() const {
    if (text_) build();
    return *value_;
  }
  void build() const;

  mutable std::optional<Json> value_;
  // The text not built yet, or null.
  mutable std::shared_ptr<const std::string> text_;
  // A line is at most kMaxLineBytes long, and its read no longer than a line plus a block.
  std::uint32_t offset_ = 0;
  std::uint32_t length_ = 0;
};

// One JSON-RPC message. A request has `id` and `method` and neither `result` nor `error`; a
// notification has `method` and no `id`; a reply has `id` and `result` or `error`.
struct Rpc {
  // Made once per line read: a constructor of its own builds the members without first clearing
  // the whole record, which value-initialising a class without one does.
  Rpc() {}  // NOLINT(modernize-use-equals-default)

  std::string jsonrpc = std::string(std::string_view("2.0"));
  std::optional<Json> id;
  std::optional<std::string> method;
  Member params;
  Member result;
  Member error;
  // The params in typed form when `read` found a "session/update" notification that is a plain
  // text chunk (see acp_chunk.h); `params` holds the same value all the same. A consumer may use
  // either and must reach the same outcome.
  std::optional<TextChunk> chunk;

  // {"jsonrpc":"2.0","id":<id>,"method":...,"params":...}, the id a JSON integer.
  static Rpc req(std::uint64_t id, std::string method, Json params);
  // The same with any id.
  static Rpc req_with_id(Json id, std::string method, Json params);
  // A notification: no id.
  static Rpc notify(std::string method, Json params);
  // The success reply to the request `id` (the `result` builder; the field has that name).
  static Rpc with_result(Json id, Json result);
  // The error reply {"code":-32000,"message":<message>} to the request `id`.
  static Rpc err(Json id, std::string_view message);

  bool is_request() const { return id && method && !result && !error; }
  bool is_notification() const { return method && !id; }

  // One compact line (without its line end), keys in field order, absent fields left out.
  std::string to_line() const;

  // Reads one line. It must hold a JSON object with "jsonrpc" as a string; "method" must be a
  // string when present; null anywhere counts as absent; other keys are skipped; a field given
  // twice fails with "duplicate field `x`". Invalid UTF-8 fails as a syntax error.
  static Result<Rpc> parse(std::string_view line);

  // Reads the line `text[offset, offset + length)` as `parse` does, with the same outcome, but
  // faster: the routing members (jsonrpc, id, method) are read at once and params, result and
  // error stay text inside `text` until first access. A line of an unusual shape (a repeated
  // member, deep nesting, anything invalid) goes through `parse` itself.
  static Result<Rpc> read(const std::shared_ptr<const std::string>& text, std::size_t offset,
                          std::size_t length);

  friend bool operator==(const Rpc&, const Rpc&);
};

namespace detail {
// The fast half of Rpc::read, into `out`, a message as it is made (a message is large, so it is
// read where it is kept): false when the line is left to Rpc::parse, and `out` may then hold
// anything.
bool read_fast(Rpc& out, const std::shared_ptr<const std::string>& text, std::size_t offset,
               std::size_t length);
}  // namespace detail

// Strict id equality: same JSON type and value, where integers written signed or unsigned count as
// one type but a fractional number never equals an integer.
bool same_id(const Json& a, const Json& b);

// Whether the child's read loop hands `msg` to the incoming queue (what the agent initiates: its
// requests, streamed session updates, cancellations) rather than to the replies queue.
bool is_incoming(const Rpc& msg);

// What the agent accepts in prompts.
struct PromptCaps {
  bool embedded_context = false;

  // {"embedded_context": bool}
  OJson to_ojson() const;
  friend bool operator==(const PromptCaps&, const PromptCaps&) = default;
};
// "embedded_context" is required.
void decode(const Json& v, PromptCaps& out, json::Reader& r);

// The ACP generation a child speaks.
struct ProtocolVersion {
  enum Value : std::uint8_t { V1 = 1, V2 = 2 };
  Value value = V1;

  // Implicit, so that `version == ProtocolVersion::V2` reads as it should.
  constexpr ProtocolVersion(Value v = V1) : value(v) {}
  // V2 exactly when the result's "protocolVersion" is the JSON integer 2.
  static ProtocolVersion from_init_result(const Json& result);
  friend bool operator==(ProtocolVersion, ProtocolVersion) = default;
};

// The readable text of a JSON-RPC error: the texts among its "message", "/data/message",
// "/data/details" and "data" (when it is a text), trimmed, without empty ones and repeats, joined
// by ": "; when none is left, the error written as compact JSON.
std::string err_text(const Json& error);

// This client's identity in the handshakes.
inline constexpr std::string_view kClientName = "vesk";
inline constexpr std::string_view kClientTitle = "Vesk";
inline constexpr std::string_view kClientVersion = "0.1.0";

}  // namespace talvo::acp
