/*
 * Turns transcript blocks into JSON and back. Both writers visit a block's variant through
 * `Unboxing`, which hands the concrete kind to `TextWriter` or `ValueWriter`; subagent blocks lead
 * back into the same entry points, so nesting is handled by recursion. Reading goes through
 * `decode`, which checks the nesting depth and the `kind` tag, then lets `read_as` and the
 * matching `read_kind` fill a fresh value. The member names are spelled out separately in the two
 * writers and the readers, so the three must change together. The only shared state is a
 * per-thread nesting counter, which is raised only while a block is being decoded.
 */
#include "core/agents/transcript.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace talvo::transcript {
namespace {

// Tags in kind order, then the one alias that reads as an assistant block.
constexpr std::array<std::string_view, 8> kTags = {"user", "assistant", "thought",  "tool",
                                                   "need", "plan",      "subagent", "changes"};
// Used only in the unknown-variant error. It is written by hand, so a kind added to `kTags` has to
// be added here too.
constexpr std::string_view kExpectedKinds =
    "one of `user`, `assistant`, `grok`, `thought`, `tool`, `need`, `plan`, `subagent`, `changes`";

// Subagent blocks nest two JSON levels each; values built in memory have no parser to bound them,
// so the reader bounds them itself at the depth the text reader accepts.
constexpr std::size_t kMaxBlockNesting = json::kMaxDepth / 2;
// Blocks being decoded right now on this thread, one inside the other. Being per thread, parallel
// reads do not add to each other's depth.
thread_local std::size_t g_block_nesting = 0;

// Counts one level for as long as it lives, so every early return in `decode` gives the level
// back. A copy would lower the counter twice for one raise, hence no copying.
class NestingGuard {
 public:
  NestingGuard() { ++g_block_nesting; }
  ~NestingGuard() { --g_block_nesting; }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
  // The count already includes the block that asks, so a block exactly at the limit passes and the
  // next one inside it is refused.
  bool too_deep() const { return g_block_nesting > kMaxBlockNesting; }
};

// ----- text writer -----

void put_str(std::string& out, std::string_view s) {
  out += '"';
  json::escape_into(out, s);
  out += '"';
}

// ,"key":"value"
void put_member(std::string& out, std::string_view key, std::string_view value) {
  // The leading comma means some member must already be in the object; callers write the first one
  // (`kind`, `text` or `path`) by hand. The key goes out unescaped, so it must be a plain literal.
  out += ",\"";
  out += key;
  out += "\":";
  put_str(out, value);
}

// An absent value leaves the key out altogether rather than writing null; a present but empty
// string is still written as "".
void put_opt(std::string& out, std::string_view key, const std::optional<std::string>& value) {
  if (value) put_member(out, key, *value);
}

// An empty list still writes its key with `[]`; a caller that wants the key gone has to test for
// emptiness first, as the user block does for attachments.
template <class T, class Fn>
void put_list(std::string& out, std::string_view key, const std::vector<T>& items, Fn&& one) {
  out += ",\"";
  out += key;
  out += "\":[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    one(out, items[i]);
  }
  out += ']';
}

void put_attachment(std::string& out, const UserAttachment& a) {
  out += R"({"kind":)";
  put_str(out, a.kind);
  put_member(out, "path", a.path);
  put_member(out, "name", a.name);
  put_opt(out, "mime", a.mime);
  // Tests presence, not value: a size of 0 is written as `"size":0`.
  if (a.size) {
    out += R"(,"size":)";
    out += std::to_string(*a.size);
  }
  put_opt(out, "source", a.source);
  out += '}';
}

void put_entry(std::string& out, const PlanEntry& e) {
  out += R"({"text":)";
  put_str(out, e.text);
  put_member(out, "status", e.status);
  out += '}';
}

void put_string_item(std::string& out, const std::string& s) { put_str(out, s); }

// The text form spells out the members here, while the value form calls `FileStat::to_json`; both
// have to give the same names.
void put_file_stat(std::string& out, const git::FileStat& f) {
  out += R"({"path":)";
  put_str(out, f.path);
  out += R"(,"add":)";
  out += std::to_string(f.add);
  out += R"(,"del":)";
  out += std::to_string(f.del);
  out += '}';
}

// Hands a writer the kind itself, whether the block holds it in place or out of line.
template <class Writer>
struct Unboxing {
  Writer w;
  template <class T>
  void operator()(const Boxed<T>& box) const {
    if (const T* kind = box.get()) {
      w(*kind);
    } else {
      w(T{});  // a moved-from block: written as an empty one of its kind
    }
  }
  // For a `Boxed<T>` the overload above is the more specialized one and wins, so this one receives
  // only the kinds held in place.
  template <class T>
  void operator()(const T& kind) const {
    w(kind);
  }
};

// Each call adds members to an object that `write_json` has opened with `kind` and will close, so
// every member can start with a comma. An assistant block with text `hi` and no message id ends up
// as `{"kind":"assistant","text":"hi"}`.
struct TextWriter {
  std::string& out;

  void operator()(const Block::User& b) const {
    put_member(out, "text", b.text);
    put_list(out, "files", b.files, put_string_item);
    // `files` is written even when empty but `attachments` is not: a bare message `hi` gives
    // `{"kind":"user","text":"hi","files":[]}`. The reader takes both through `def`, so the
    // missing key is accepted.
    if (!b.attachments.empty()) put_list(out, "attachments", b.attachments, put_attachment);
  }
  void operator()(const Block::Assistant& b) const {
    put_member(out, "text", b.text);
    put_opt(out, "message_id", b.message_id);
  }
  void operator()(const Block::Thought& b) const {
    put_member(out, "text", b.text);
    put_opt(out, "message_id", b.message_id);
  }
  void operator()(const Block::Tool& b) const {
    put_member(out, "id", b.id);
    put_member(out, "name", b.name);
    put_member(out, "status", b.status);
    put_member(out, "detail", b.detail);
    put_opt(out, "vesk", b.vesk);
  }
  void operator()(const Block::Need& b) const {
    put_member(out, "id", b.id);
    put_member(out, "method", b.method);
    out += R"(,"params":)";
    // `params` is any JSON value and is embedded as JSON, not as a quoted string.
    out += json::dump(b.params);
    put_member(out, "status", b.status);
    put_member(out, "answer", b.answer);
  }
  void operator()(const Block::Plan& b) const {
    put_list(out, "entries", b.entries, put_entry);
    put_opt(out, "plan_id", b.plan_id);
    put_opt(out, "markdown", b.markdown);
  }
  void operator()(const Block::Subagent& b) const {
    put_member(out, "session_id", b.session_id);
    put_member(out, "title", b.title);
    put_member(out, "state", b.state);
    out += b.cancellable ? R"(,"cancellable":true)" : R"(,"cancellable":false)";
    // Calls back into `write_json`, so each nested block carries its own `kind` and may itself be
    // a subagent.
    put_list(out, "blocks", b.blocks, [](std::string& o, const Block& nested) { write_json(o, nested); });
  }
  void operator()(const Block::Changes& b) const {
    put_member(out, "from", b.from);
    put_member(out, "to", b.to);
    put_list(out, "files", b.files, put_file_stat);
  }
};

// ----- value writer -----

void set_opt(Json& o, const char* key, const std::optional<std::string>& value) {
  if (value) o[key] = *value;
}

template <class T>
Json list_json(const std::vector<T>& items) {
  Json arr = Json::array();
  for (const auto& item : items) arr.push_back(to_json(item));
  return arr;
}

// Fills the object that `to_json` owns, through a reference. It must leave out the same members as
// `TextWriter`, or the two forms of one block would differ in more than key order.
struct ValueWriter {
  Json& o;

  void operator()(const Block::User& b) const {
    o["text"] = b.text;
    o["files"] = b.files;
    if (!b.attachments.empty()) o["attachments"] = list_json(b.attachments);
  }
  void operator()(const Block::Assistant& b) const {
    o["text"] = b.text;
    set_opt(o, "message_id", b.message_id);
  }
  void operator()(const Block::Thought& b) const {
    o["text"] = b.text;
    set_opt(o, "message_id", b.message_id);
  }
  void operator()(const Block::Tool& b) const {
    o["id"] = b.id;
    o["name"] = b.name;
    o["status"] = b.status;
    o["detail"] = b.detail;
    set_opt(o, "vesk", b.vesk);
  }
  void operator()(const Block::Need& b) const {
    o["id"] = b.id;
    o["method"] = b.method;
    o["params"] = b.params;
    o["status"] = b.status;
    o["answer"] = b.answer;
  }
  void operator()(const Block::Plan& b) const {
    o["entries"] = list_json(b.entries);
    set_opt(o, "plan_id", b.plan_id);
    set_opt(o, "markdown", b.markdown);
  }
  void operator()(const Block::Subagent& b) const {
    o["session_id"] = b.session_id;
    o["title"] = b.title;
    o["state"] = b.state;
    o["cancellable"] = b.cancellable;
    o["blocks"] = list_json(b.blocks);
  }
  void operator()(const Block::Changes& b) const {
    o["from"] = b.from;
    o["to"] = b.to;
    Json files = Json::array();
    for (const auto& f : b.files) files.push_back(f.to_json());
    o["files"] = std::move(files);
  }
};

// ----- reader -----

void read_kind(json::Fields& f, Block::User& b) {
  f.req("text", b.text);
  f.def("files", b.files);
  f.def("attachments", b.attachments);
}
void read_kind(json::Fields& f, Block::Assistant& b) {
  f.req("text", b.text);
  f.opt("message_id", b.message_id);
}
void read_kind(json::Fields& f, Block::Thought& b) {
  f.req("text", b.text);
  f.opt("message_id", b.message_id);
}
void read_kind(json::Fields& f, Block::Tool& b) {
  f.req("id", b.id);
  f.req("name", b.name);
  f.req("status", b.status);
  f.req("detail", b.detail);
  f.opt("vesk", b.vesk);
}
void read_kind(json::Fields& f, Block::Need& b) {
  f.req("id", b.id);
  f.req("method", b.method);
  f.def("params", b.params);  // any value, null included; missing stays null
  f.req("status", b.status);
  f.def("answer", b.answer);
}
void read_kind(json::Fields& f, Block::Plan& b) {
  f.req("entries", b.entries);
  f.opt("plan_id", b.plan_id);
  f.opt("markdown", b.markdown);
}
// Only the session id is required; a subagent without the other members reads as empty texts, not
// cancellable and no blocks. Reading `blocks` re-enters `decode` for each nested block, which is
// where the nesting counter climbs.
void read_kind(json::Fields& f, Block::Subagent& b) {
  f.req("session_id", b.session_id);
  f.def("title", b.title);
  f.def("state", b.state);
  f.def("cancellable", b.cancellable);
  f.def("blocks", b.blocks);
}
void read_kind(json::Fields& f, Block::Changes& b) {
  f.req("from", b.from);
  f.req("to", b.to);
  f.req("files", b.files);
}

// Reads into a fresh value, so nothing from an earlier content of `out` survives in members the
// input leaves out. `out` is assigned even when a member failed to read, so success is told by the
// reader, not by `out`.
template <class T>
void read_as(json::Fields& f, Block& out) {
  T kind{};
  read_kind(f, kind);
  out.v = std::move(kind);
}

}  // namespace

// The variant index picks the tag, so `kTags` and `Block::Variant` must keep the same order: index
// 5 is the boxed plan and gives `plan`. A block read under the alias `grok` is therefore written
// back as `assistant`.
std::string_view Block::tag() const { return kTags[v.index()]; }

void make_room(std::vector<Block>& blocks) {
  // With room left nothing happens, so the list reallocates only when full. A full list of 100
  // asks for 125 places, one of 20 for 28 (a quarter would be just 5), and an empty one for 8.
  if (blocks.size() < blocks.capacity()) return;
  blocks.reserve(blocks.size() + std::max<std::size_t>(blocks.size() / 4, 8));
}

void write_json(std::string& out, const Block& b) {
  out += R"({"kind":")";
  // Needs no escaping, as the tag comes from the fixed words in `kTags`.
  out += b.tag();
  out += '"';
  std::visit(Unboxing<TextWriter>{TextWriter{out}}, b.v);
  out += '}';
}

void write_json(std::string& out, std::span<const Block> blocks) {
  out += '[';
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i) out += ',';
    write_json(out, blocks[i]);
  }
  out += ']';
}

std::string to_text(const Block& b) {
  std::string out;
  write_json(out, b);
  return out;
}

std::string to_text(std::span<const Block> blocks) {
  std::string out;
  write_json(out, blocks);
  return out;
}

Json to_json(const Block& b) {
  Json o = Json::object();
  o["kind"] = b.tag();
  std::visit(Unboxing<ValueWriter>{ValueWriter{o}}, b.v);
  return o;
}

Json to_json(std::span<const Block> blocks) {
  Json arr = Json::array();
  for (const auto& b : blocks) arr.push_back(to_json(b));
  return arr;
}

Json to_json(const UserAttachment& a) {
  Json o{{"kind", a.kind}, {"path", a.path}, {"name", a.name}};
  set_opt(o, "mime", a.mime);
  if (a.size) o["size"] = *a.size;
  set_opt(o, "source", a.source);
  return o;
}

Json to_json(std::span<const UserAttachment> attachments) {
  Json arr = Json::array();
  for (const auto& a : attachments) arr.push_back(to_json(a));
  return arr;
}

// Each inner pair starts with a string, which makes the JSON library build an object here and not
// an array of arrays.
Json to_json(const PlanEntry& e) { return Json{{"text", e.text}, {"status", e.status}}; }

Json to_json(std::span<const PlanEntry> entries) {
  Json arr = Json::array();
  for (const auto& e : entries) arr.push_back(to_json(e));
  return arr;
}

void decode(const Json& v, Block& out, json::Reader& r) {
  // Must come before the checks so that this block is counted, and must stay a named local so that
  // the level lasts through the nested reads below.
  const NestingGuard nesting;
  if (nesting.too_deep()) return r.fail("recursion limit exceeded");
  if (!v.is_object()) return r.invalid_type(v, "internally tagged enum Block");
  json::Fields f(v, r, "internally tagged enum Block");
  const Json* kind = f.find("kind");
  // An error already recorded in the reader ends the read here, before a missing `kind` could be
  // reported.
  if (!r.ok()) return;
  if (kind == nullptr) return r.fail_at_end("missing field `kind`");
  std::string_view tag;
  {
    // The inner scope confines the `kind` position to errors about the tag itself; member errors
    // raised below are not placed under it.
    auto at = r.enter("kind");
    if (!kind->is_string()) return r.invalid_type(*kind, "variant identifier");
    // Only a view into the string inside `v`, which stays valid because `v` outlives the call.
    tag = kind->get_ref<const std::string&>();
    if (tag != "grok" && std::find(kTags.begin(), kTags.end(), tag) == kTags.end())
      return r.fail(fmt::format("unknown variant `{}`, expected {}", tag, kExpectedKinds));
  }
  if (tag == "user") return read_as<Block::User>(f, out);
  if (tag == "assistant" || tag == "grok") return read_as<Block::Assistant>(f, out);
  if (tag == "thought") return read_as<Block::Thought>(f, out);
  if (tag == "tool") return read_as<Block::Tool>(f, out);
  if (tag == "need") return read_as<Block::Need>(f, out);
  if (tag == "plan") return read_as<Block::Plan>(f, out);
  if (tag == "subagent") return read_as<Block::Subagent>(f, out);
  // Whatever is left can only be `changes`, since the tag was checked against `kTags`. A new kind
  // needs its own branch above, or it would be read as a changes block.
  return read_as<Block::Changes>(f, out);
}

void decode(const Json& v, UserAttachment& out, json::Reader& r) {
  json::Fields f(v, r, "struct UserAttachment");
  if (!f.valid()) return;
  // `kind` and `source` are taken as any text; this reader does not compare them with the values
  // named in the header.
  f.req("kind", out.kind);
  f.req("path", out.path);
  f.req("name", out.name);
  f.opt("mime", out.mime);
  f.opt("size", out.size);
  f.opt("source", out.source);
}

void decode(const Json& v, PlanEntry& out, json::Reader& r) {
  json::Fields f(v, r, "struct PlanEntry");
  if (!f.valid()) return;
  f.req("text", out.text);
  f.req("status", out.status);
}

Result<Block> read_block(std::string_view text) { return json::from_str<Block>(text); }
Result<std::vector<Block>> read_blocks(std::string_view text) {
  return json::from_str<std::vector<Block>>(text);
}
Result<Block> block_from_value(const Json& v) { return json::from_value<Block>(v); }
Result<std::vector<Block>> blocks_from_value(const Json& v) {
  return json::from_value<std::vector<Block>>(v);
}

}  // namespace talvo::transcript
