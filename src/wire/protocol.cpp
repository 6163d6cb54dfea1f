#include "wire/protocol.h"

#include <fmt/format.h>

namespace talvo::protocol {

Frame Frame::req(std::string id, std::string method, Json params) {
  return Frame{Req{PROTOCOL, std::move(id), std::move(method), std::move(params)}};
}

Frame Frame::res(std::string id, Json body) { return Frame{Res{PROTOCOL, std::move(id), std::move(body)}}; }

Frame Frame::event(std::string method, Json params) {
  return Frame{Event{PROTOCOL, std::move(method), std::move(params)}};
}

Frame Frame::event(std::string method, Json params, std::string line) {
  Frame frame = event(std::move(method), std::move(params));
  (void)frame.line.keep(std::move(line));
  return frame;
}

const std::string& LineCache::keep(std::string line) const {
  auto* mine = new std::string(std::move(line));
  const std::string* kept = nullptr;
  if (line_.compare_exchange_strong(kept, mine, std::memory_order_acq_rel, std::memory_order_acquire))
    return *mine;
  delete mine;
  return *kept;
}

Frame Frame::err(std::string id, std::string code, std::string message, std::optional<Json> data) {
  return Frame{Err{PROTOCOL, std::move(id), std::move(code), std::move(message), std::move(data)}};
}

Frame Frame::from_error(std::string id, const error::Error& e) {
  return err(std::move(id), std::string(e.code()), e.fmt(), e.data());
}

std::string_view Frame::kind() const {
  static constexpr std::string_view kinds[] = {"req", "res", "err", "event"};
  return kinds[body.index()];
}

std::size_t Frame::weight() const {
  const std::string* kept = line.get();
  return std::visit(
      [&](const auto& f) -> std::size_t {
        using F = std::decay_t<decltype(f)>;
        std::size_t bytes = sizeof(Frame) + (kept != nullptr ? kept->size() : 0);
        if constexpr (std::is_same_v<F, Req>) {
          bytes += f.id.size() + f.method.size() + json::weight(f.params);
        } else if constexpr (std::is_same_v<F, Res>) {
          bytes += f.id.size() + json::weight(f.body);
        } else if constexpr (std::is_same_v<F, Err>) {
          bytes += f.id.size() + f.code.size() + f.message.size() + (f.data ? json::weight(*f.data) : 0);
        } else {
          bytes += f.method.size() + json::weight(f.params);
        }
        return bytes;
      },
      body);
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

void put_key(std::string& out, std::string_view key) {
  out += ",\"";
  out += key;
  out += "\":";
}

void put_text(std::string& out, std::string_view key, std::string_view value) {
  put_key(out, key);
  out += '"';
  json::escape_into(out, value);
  out += '"';
}

void put_value(std::string& out, std::string_view key, const Json& value) {
  put_key(out, key);
  out += json::dump(value);
}

std::string write_line(const Frame& frame) {
  std::string out;
  out.reserve(128);
  out += "{\"kind\":\"";
  out += frame.kind();
  out += '"';
  std::visit(
      [&](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        put_key(out, "v");
        out += fmt::format("{}", f.v);
        if constexpr (std::is_same_v<F, Req>) {
          put_text(out, "id", f.id);
          put_text(out, "method", f.method);
          put_value(out, "params", f.params);
        } else if constexpr (std::is_same_v<F, Res>) {
          put_text(out, "id", f.id);
          put_value(out, "body", f.body);
        } else if constexpr (std::is_same_v<F, Err>) {
          put_text(out, "id", f.id);
          put_text(out, "code", f.code);
          put_text(out, "message", f.message);
          if (f.data) put_value(out, "data", *f.data);
        } else {
          put_text(out, "method", f.method);
          put_value(out, "params", f.params);
        }
      },
      frame.body);
  out += '}';
  return out;
}

}  // namespace

std::string Frame::to_line() const {
  if (const std::string* kept = line.get()) return *kept;
  return write_line(*this);
}

const std::string& Frame::shared_line() const {
  if (const std::string* kept = line.get()) return *kept;
  return line.keep(write_line(*this));
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

enum class Kind { req, res, err, event };

constexpr json::EnumName<Kind> kKinds[] = {
    {"req", Kind::req}, {"res", Kind::res}, {"err", Kind::err}, {"event", Kind::event}};

void decode(const Json& v, Kind& out, json::Reader& r) {
  json::decode_enum(v, out, r, kKinds, "variant identifier");
}

// Takes a free-form member out of the parsed document (which the caller owns) instead of copying
// it: params and bodies are most of a frame's bytes.
void take_value(json::Fields& f, Json& root, std::string_view key, Json& out, bool required) {
  if (f.is_array_form()) {
    if (required)
      f.req(key, out);
    else
      f.def(key, out);
    return;
  }
  if (f.find(key) == nullptr) {
    if (required) f.req(key, out);  // records "missing field"
    return;
  }
  out = std::move(root.find(key).value());
}

void decode_frame(Json& root, Frame& out, json::Reader& r) {
  json::Fields f(root, r, "internally tagged enum Frame", /*allow_array=*/true);
  if (!f.valid()) return;
  Kind kind{};
  f.req("kind", kind);
  if (!r.ok()) return;
  switch (kind) {
    case Kind::req: {
      Req q;
      f.req("v", q.v);
      f.req("id", q.id);
      f.req("method", q.method);
      if (r.ok()) take_value(f, root, "params", q.params, false);
      out.body = std::move(q);
      break;
    }
    case Kind::res: {
      Res s;
      f.req("v", s.v);
      f.req("id", s.id);
      if (r.ok()) take_value(f, root, "body", s.body, true);
      out.body = std::move(s);
      break;
    }
    case Kind::err: {
      Err e;
      f.req("v", e.v);
      f.req("id", e.id);
      f.req("code", e.code);
      f.req("message", e.message);
      Json data;
      if (r.ok()) take_value(f, root, "data", data, false);
      if (!data.is_null()) e.data = std::move(data);
      out.body = std::move(e);
      break;
    }
    case Kind::event: {
      Event e;
      f.req("v", e.v);
      f.req("method", e.method);
      if (r.ok()) take_value(f, root, "params", e.params, true);
      out.body = std::move(e);
      break;
    }
  }
  f.finish();
}

}  // namespace

Result<Frame> Frame::parse(std::string_view line, json::Tail tail) {
  auto doc = json::parse(line, {.max_values = kMaxFrameValues}, tail);
  if (!doc) return fail(std::move(doc.error()));
  json::Reader r(&*doc);
  Frame frame;
  decode_frame(doc->root(), frame, r);
  if (!r.ok()) return fail(json::to_error(*r.error(), line));
  return frame;
}

// ---------------------------------------------------------------------------------------------
// Handshake

Result<Handshake> Handshake::from_params(const Json& params) {
  json::Reader r;
  json::Fields f(params, r, "struct Handshake", /*allow_array=*/true);
  Handshake h;
  if (f.valid()) {
    f.req("protocol", h.protocol);
    f.def("client", h.client);
    f.finish();
  }
  if (!r.ok()) return fail(json::to_error(*r.error()));
  return h;
}

Json Handshake::to_json() const { return Json{{"client", client}, {"protocol", protocol}}; }

Json HandshakeOk::to_json() const { return Json{{"build", build}, {"protocol", protocol}}; }

std::string mismatch_message(std::uint32_t client, std::uint32_t runtime) {
  if (client > runtime) return "Restart runtime to finish upgrade. Agents mid-turn stop; conversations stay.";
  return "Upgrade or reopen the workbench so it matches this runtime.";
}

}  // namespace talvo::protocol
