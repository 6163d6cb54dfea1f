/*
 * Builds, writes and reads protocol frames. The factories stamp the current protocol number, and
 * writing goes through one function whose text may be kept in the frame's line cache for other
 * threads. Reading tries a quick pass over a short line first and hands whatever that pass
 * declines to the strict reader, the one source of error messages. Both readers share the table of
 * kind names and store the number found in "v" without comparing it with ours. The handshake's
 * params and answer are converted here too.
 */
#include "wire/protocol.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json/json_dom.h"

namespace talvo::protocol {

Frame Frame::req(std::string id, std::string method, Json params) {
  return Frame{Req{PROTOCOL, std::move(id), std::move(method), std::move(params)}};
}

Frame Frame::res(std::string id, Json body) { return Frame{Res{PROTOCOL, std::move(id), std::move(body)}}; }

Frame Frame::event(std::string method, Json params) {
  return Frame{Event{PROTOCOL, std::move(method), std::move(params)}};
}

// The cache of the new frame is empty, so the given line is the one kept. Its text is not checked
// against `method` and `params`; a line that differs would be sent in their place by to_line and
// shared_line.
Frame Frame::event(std::string method, Json params, std::string line) {
  Frame frame = event(std::move(method), std::move(params));
  (void)frame.line.keep(std::move(line));
  return frame;
}

// Const because readers of a shared frame call it; the pointer is mutable and changes atomically.
// The reference returned lasts until the cache is reset, assigned to or destroyed.
const std::string& LineCache::keep(std::string line) const {
  auto* mine = new std::string(std::move(line));
  const std::string* kept = nullptr;
  // The exchange succeeds only while the pointer is null. Release publishes the finished string to
  // threads that load it with acquire; on failure `kept` receives the winner's pointer, so this
  // thread's copy can be deleted and the winner's returned.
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
  // Indexed by the variant's alternative, so the order must stay that of `body`: Req, Res, Err,
  // Event.
  static constexpr std::string_view kinds[] = {"req", "res", "err", "event"};
  return kinds[body.index()];
}

std::size_t Frame::weight() const {
  // Loaded once, so the null test and the size use the same pointer even if another thread keeps a
  // line meanwhile. The result can therefore grow after the first shared_line call.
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

// Begins with a comma, so something must already stand in the object; write_line puts "kind" there
// by hand. The key is not escaped, which suits the plain literals passed here.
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
          // Absent data leaves the key out, while data holding a JSON null is written as null.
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

// Writes afresh when no line is kept and does not keep the result; shared_line is the one that
// stores it.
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

// Used by both readers, so a name added here is recognised by both.
constexpr json::EnumName<Kind> kKinds[] = {
    {"req", Kind::req}, {"res", Kind::res}, {"err", Kind::err}, {"event", Kind::event}};

void decode(const Json& v, Kind& out, json::Reader& r) {
  json::decode_enum(v, out, r, kKinds, "variant identifier");
}

// Takes a free-form member out of the parsed document (which the caller owns) instead of copying
// it: params and bodies are most of a frame's bytes.
void take_value(json::Fields& f, Json& root, std::string_view key, Json& out, bool required) {
  // The array form has no keys to look up in `root`, so the value is read through `f` like any
  // other field.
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
  // Leaves a moved-from value under this key in the caller's document, so it must not be read from
  // there again.
  out = std::move(root.find(key).value());
}

void decode_frame(Json& root, Frame& out, json::Reader& r) {
  json::Fields f(root, r, "internally tagged enum Frame", /*allow_array=*/true);
  if (!f.valid()) return;
  Kind kind{};
  f.req("kind", kind);
  // Without a valid kind there is no telling which members to read.
  if (!r.ok()) return;
  switch (kind) {
    case Kind::req: {
      Req q;
      f.req("v", q.v);
      f.req("id", q.id);
      f.req("method", q.method);
      // The params are moved out only if the fields before them were read well. A request without
      // them keeps null params.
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
      // A null "data" and a missing one both end as absent, so such an error written back has no
      // "data" key.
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

// The members of a frame the quick reader takes, each at most once.
enum Member : unsigned { kKindMember = 1, kVMember = 2, kIdMember = 4, kMethodMember = 8, kValueMember = 16 };

// The value member a kind carries ("params" or "body"), and the members it must have.
struct Shape {
  std::string_view value_key;
  unsigned required;
};

// A request lacks the value bit because its params are optional. The masks come to 15 for a
// request, 23 for an answer and 27 for an event.
std::optional<Shape> shape_of(Kind kind) {
  switch (kind) {
    case Kind::req: return Shape{"params", kKindMember | kVMember | kIdMember | kMethodMember};
    case Kind::res: return Shape{"body", kKindMember | kVMember | kIdMember | kValueMember};
    case Kind::event: return Shape{"params", kKindMember | kVMember | kMethodMember | kValueMember};
    case Kind::err: return std::nullopt;  // rare: the strict reader takes it
  }
  return std::nullopt;
}

}  // namespace

namespace detail {

Result<Frame> parse_strict(std::string_view line, json::Tail tail) {
  // The document must be mutable, as decode_frame moves the large values out of it.
  auto doc = json::parse(line, {.max_values = kMaxFrameValues}, tail);
  if (!doc) return fail(std::move(doc.error()));
  json::Reader r(&*doc);
  Frame frame;
  decode_frame(doc->root(), frame, r);
  if (!r.ok()) return fail(json::to_error(*r.error(), line));
  return frame;
}

std::optional<Frame> parse_quick(std::string_view line) {
  // The vectorised parser reads "-0" as the unsigned 0, the strict one as the signed 0.
  if (line.size() > kQuickFrameBytes || line.find("-0") != std::string_view::npos) return std::nullopt;
  // One per thread, its buffers kept for the next line: a line this short holds far fewer values
  // than a frame may.
  thread_local json::dom::Parsed parsed;
  if (!parsed.parse(line)) return std::nullopt;
  // The elements and key views gathered below point into this thread's parser and last only until
  // its next parse, so everything kept is copied out before returning.
  simdjson::dom::object members;
  if (parsed.root().get_object().get(members) != simdjson::SUCCESS) return std::nullopt;
  unsigned seen = 0;
  std::optional<Kind> kind;
  std::uint32_t v = 0;
  std::string id;
  std::string method;
  // "params" and "body": which one the frame carries is known once "kind" is.
  std::optional<json::dom::Element> params;
  std::optional<json::dom::Element> body;
  std::vector<std::string_view> others;
  // Sets the bit and tells whether it was clear before. With `seen` at 1, once(2) gives true and
  // leaves 3; a second once(2) finds the bit and gives false.
  const auto once = [&](unsigned bit) { return (std::exchange(seen, seen | bit) & bit) == 0; };
  for (const auto member : members) {
    const std::string_view key = member.key;
    bool ok = true;
    if (key == "kind") {
      std::string_view text;
      ok = once(kKindMember) && member.value.get_string().get(text) == simdjson::SUCCESS;
      if (ok) {
        const auto* found = std::ranges::find_if(kKinds, [&](const auto& k) { return k.name == text; });
        ok = found != std::end(kKinds);
        if (ok) kind = found->value;
      }
    } else if (key == "v") {
      ok = once(kVMember) && json::dom::read_parsed(member.value, v);
    } else if (key == "id") {
      ok = once(kIdMember) && json::dom::read_parsed(member.value, id);
    } else if (key == "method") {
      ok = once(kMethodMember) && json::dom::read_parsed(member.value, method);
    } else if (key == "params" || key == "body") {
      auto& slot = key == "params" ? params : body;
      ok = !slot.has_value();
      slot = member.value;
    } else {
      // Any other member is skipped, unless it repeats (the strict reader's call).
      ok = std::ranges::find(others, key) == others.end();
      others.push_back(key);
    }
    if (!ok) return std::nullopt;
  }
  if (!kind) return std::nullopt;
  const auto shape = shape_of(*kind);
  if (!shape) return std::nullopt;
  const std::optional<json::dom::Element>& value = shape->value_key == "params" ? params : body;
  // Set only now, since "kind" may come after the value. An answer with kind, v and id but no body
  // has 7 of the required 23, and is left to the strict reader.
  if (value) seen |= kValueMember;
  // A member this kind does not read was only checked as JSON, as the strict reader does.
  if ((seen & shape->required) != shape->required) return std::nullopt;
  // Stays null for a request without params.
  Json taken;
  if (value) {
    auto doc = json::dom::to_doc(*value);
    if (!doc) return std::nullopt;
    taken = std::move(doc->root());
  }
  switch (*kind) {
    case Kind::req: return Frame{Req{v, std::move(id), std::move(method), std::move(taken)}};
    case Kind::res: return Frame{Res{v, std::move(id), std::move(taken)}};
    // An "id" on an event had to be a readable text above, and is dropped here.
    case Kind::event: return Frame{Event{v, std::move(method), std::move(taken)}};
    case Kind::err: break;
  }
  return std::nullopt;
}

}  // namespace detail

Result<Frame> Frame::parse(std::string_view line, json::Tail tail) {
  // An empty result means only that the quick pass declined, so a malformed line is parsed twice
  // and refused by the strict reader. `tail` matters only there.
  if (auto quick = detail::parse_quick(line)) return std::move(*quick);
  return detail::parse_strict(line, tail);
}

// ---------------------------------------------------------------------------------------------
// Handshake

Result<Handshake> Handshake::from_params(const Json& params) {
  json::Reader r;
  json::Fields f(params, r, "struct Handshake", /*allow_array=*/true);
  Handshake h;
  if (f.valid()) {
    // Fields is told no names beforehand, so the array form follows the order of these calls:
    // protocol first, then client.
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
  // Client 13 with runtime 12 asks for a runtime restart; client 11 with runtime 12 asks to
  // upgrade the workbench. Equal numbers would also get the second sentence.
  if (client > runtime) return "Restart runtime to finish upgrade. Agents mid-turn stop; conversations stay.";
  return "Upgrade or reopen the workbench so it matches this runtime.";
}

}  // namespace talvo::protocol
