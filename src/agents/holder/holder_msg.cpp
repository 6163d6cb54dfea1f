/*
 * Converts holder messages to one-line JSON text and back. On the way out, `encode` visits the
 * variant, overload resolution picks the `write` for the held type, and that chains
 * `LineWriter::field` calls whose values pass through `value_of`. On the way in, `decode` parses
 * the line, checks "t" itself, and lets `read_tagged` find the alternative whose record table then
 * fills the struct; field errors collect in the `json::Reader`, which `decode` checks last. The
 * tag and direction tables are indexed by variant position, so they must change together with
 * `HoldMsg`. The two chunk functions bypass this path for text chunk updates, and their fixed text
 * must agree with `write` for `msg::Update`.
 */
#include "agents/holder/holder_msg.h"

#include <array>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "base/json/json_fields.h"

namespace talvo::holder {

// Named rather than file-local: a unity batch may put other holder files beside this one.
namespace line_codec {

// The tags in the order of the variant's alternatives.
constexpr std::array<std::string_view, std::variant_size_v<HoldMsg>> kTags = {
    "hello",         "steer",         "steered",
    "prompt",        "set_config",    "config_state",
    "config_done",   "context_usage", "context_usage_done",
    "auto_allow",    "set_cwd",       "cancel",
    "cancel_item",   "update",        "need",
    "need_resolved", "answer",        "prompt_done",
    "status",        "background",    "settled",
    "error"};

// Which alternatives the supervisor writes.
constexpr std::array<bool, std::variant_size_v<HoldMsg>> kToHolder = {
    false, true, false, true,  true,  false, false, true,  false, true,  true,
    true,  true, false, false, false, true,  false, false, false, false, false};

// ---------------------------------------------------------------------------------------------
// Writing: "t" first, then every field in order, each every time.

Json value_of(const std::string& v) { return v; }
Json value_of(bool v) { return v; }
Json value_of(std::uint64_t v) { return v; }
// Needed beside the 64-bit overload: without it a `std::uint32_t` such as the pid would convert
// equally well to `bool` and `std::uint64_t`, and the call would be ambiguous.
Json value_of(std::uint32_t v) { return v; }
Json value_of(const Json& v) { return v; }
Json value_of(const acp::PromptCaps& v) { return Json{{"embedded_context", v.embedded_context}}; }
Json value_of(const holder::Need& n) {
  // An object keeps its members sorted, so the need's order (id, method, params) is written by hand
  // only at the top level of a "need" line; inside "hello" the members' order carries no meaning.
  return Json{{"id", n.id}, {"method", n.method}, {"params", n.params}};
}
// Blocks and attachments have their own list conversion. As a non-template, this overload wins
// over the generic vector template below on an equal match.
Json value_of(const std::vector<transcript::Block>& v) { return transcript::to_json(std::span(v)); }
Json value_of(const std::vector<transcript::UserAttachment>& v) { return transcript::to_json(std::span(v)); }
template <class T>
Json value_of(const std::optional<T>& v) {
  // The template recurses by ordinary lookup, so the overload for the inner type has to be
  // declared above it. Argument-dependent lookup does not search `line_codec` for standard types.
  return v ? value_of(*v) : Json(nullptr);
}
template <class T>
Json value_of(const std::vector<T>& v) {
  // Starts as an explicit array because a default-constructed Json is null; without this an empty
  // vector would be written as null, not [].
  Json out = Json::array();
  for (const auto& item : v) out.push_back(value_of(item));
  return out;
}

// Builds the line as text, since a JSON object would sort its members and "t" could not be kept
// first. For example, tag "steered" with id 7 and injected true gives
// {"t":"steered","id":7,"injected":true}.
class LineWriter {
 public:
  // Opens the object and writes the tag without escaping, so a tag must hold no quote, backslash
  // or control character. Every later field can then start with a comma, because "t" is already
  // there.
  explicit LineWriter(std::string_view tag) {
    out_ = R"({"t":")";
    out_ += tag;
    out_ += '"';
  }
  // Appends one member and returns the writer for chaining; the order of the calls is the order on
  // the line. Names go in unescaped, while values are serialized by `json::dump`. A `value_of`
  // overload for a new field type belongs above this class, or the call here may not find it.
  template <class T>
  LineWriter& field(std::string_view name, const T& v) {
    out_ += ",\"";
    out_ += name;
    out_ += "\":";
    out_ += json::dump(value_of(v));
    return *this;
  }
  // Closes the object and moves the buffer out, so it must be the last call on a writer.
  std::string done() {
    out_ += '}';
    return std::move(out_);
  }

 private:
  std::string out_;
};

// The tag comes from the caller, so the pairing of type and tag rests on `kTags` alone. `needs`
// goes through the generic vector template, which turns each entry into an object, while
// `transcript` takes the dedicated block conversion. A field added here also needs an entry of the
// same name in the matching record table, or the reader skips it as unknown.
std::string write(std::string_view tag, const msg::Hello& m) {
  return LineWriter(tag)
      .field("session_id", m.session_id)
      .field("status", m.status)
      .field("pid", m.pid)
      .field("live", m.live)
      .field("transcript", m.transcript)
      .field("needs", m.needs)
      .field("commands", m.commands)
      .field("config", m.config)
      .field("prompt_caps", m.prompt_caps)
      .field("can_load", m.can_load)
      .field("steering", m.steering)
      .field("seq", m.seq)
      .done();
}
std::string write(std::string_view tag, const msg::Steer& m) {
  return LineWriter(tag)
      .field("id", m.id)
      .field("blocks", m.blocks)
      .field("attachments", m.attachments)
      .done();
}
std::string write(std::string_view tag, const msg::Steered& m) {
  return LineWriter(tag).field("id", m.id).field("injected", m.injected).done();
}
std::string write(std::string_view tag, const msg::Prompt& m) {
  return LineWriter(tag)
      .field("id", m.id)
      .field("blocks", m.blocks)
      .field("retry", m.retry)
      .field("attachments", m.attachments)
      .done();
}
std::string write(std::string_view tag, const msg::SetConfig& m) {
  return LineWriter(tag).field("id", m.id).field("config_id", m.config_id).field("value", m.value).done();
}
std::string write(std::string_view tag, const msg::ConfigState& m) {
  return LineWriter(tag).field("config", m.config).done();
}
std::string write(std::string_view tag, const msg::ConfigDone& m) {
  return LineWriter(tag)
      .field("id", m.id)
      .field("ok", m.ok)
      .field("message", m.message)
      .field("config", m.config)
      .done();
}
std::string write(std::string_view tag, const msg::ContextUsage& m) {
  return LineWriter(tag).field("id", m.id).done();
}
std::string write(std::string_view tag, const msg::ContextUsageDone& m) {
  return LineWriter(tag).field("id", m.id).field("result", m.result).done();
}
std::string write(std::string_view tag, const msg::AutoAllow& m) {
  return LineWriter(tag).field("on", m.on).done();
}
std::string write(std::string_view tag, const msg::SetCwd& m) {
  return LineWriter(tag).field("cwd", m.cwd).done();
}
// The unnamed parameter serves overload selection alone; with no fields, the line is just the tag.
std::string write(std::string_view tag, const msg::Cancel&) { return LineWriter(tag).done(); }
std::string write(std::string_view tag, const msg::CancelItem& m) {
  return LineWriter(tag)
      .field("session_id", m.session_id)
      .field("terminal_id", m.terminal_id)
      .field("tool_call_id", m.tool_call_id)
      .done();
}
// `encode_chunk_update` reproduces this line by hand. Changing the names or order of these two
// fields, or adding a third, means changing `kUpdateHead`, `kSeqMember` and both chunk functions
// as well.
std::string write(std::string_view tag, const msg::Update& m) {
  return LineWriter(tag).field("update", m.update).field("seq", m.seq).done();
}
// A need waiting on its own line carries its change number, which the entries inside a hello do
// not have; there the one `seq` of the hello covers them.
std::string write(std::string_view tag, const msg::Need& m) {
  return LineWriter(tag)
      .field("id", m.id)
      .field("method", m.method)
      .field("params", m.params)
      .field("seq", m.seq)
      .done();
}
std::string write(std::string_view tag, const msg::NeedResolved& m) {
  return LineWriter(tag).field("id", m.id).field("status", m.status).field("seq", m.seq).done();
}
std::string write(std::string_view tag, const msg::Answer& m) {
  return LineWriter(tag).field("id", m.id).field("result", m.result).done();
}
std::string write(std::string_view tag, const msg::PromptDone& m) {
  return LineWriter(tag).field("id", m.id).field("stop_reason", m.stop_reason).done();
}
std::string write(std::string_view tag, const msg::Status& m) {
  return LineWriter(tag).field("status", m.status).done();
}
std::string write(std::string_view tag, const msg::Background&) { return LineWriter(tag).done(); }
std::string write(std::string_view tag, const msg::Settled& m) {
  return LineWriter(tag).field("finished", m.finished).done();
}
std::string write(std::string_view tag, const msg::Error& m) {
  return LineWriter(tag).field("message", m.message).field("turn", m.turn).done();
}

// ---------------------------------------------------------------------------------------------
// Reading: one table per message; unknown members are skipped, a repeated one fails.

constexpr auto kNeed = json::record<holder::Need>("struct Need", json::req("id", &holder::Need::id),
                                                  json::req("method", &holder::Need::method),
                                                  json::req("params", &holder::Need::params));

// Only the session id, status and pid must be present. The other members may be left out, so a
// hello from a holder that does not write them still decodes.
constexpr auto kHello = json::record<msg::Hello>(
    "struct Hello", json::req("session_id", &msg::Hello::session_id),
    json::req("status", &msg::Hello::status), json::req("pid", &msg::Hello::pid),
    json::def("live", &msg::Hello::live), json::def("transcript", &msg::Hello::transcript),
    json::def("needs", &msg::Hello::needs), json::def("commands", &msg::Hello::commands),
    json::def("config", &msg::Hello::config), json::def("prompt_caps", &msg::Hello::prompt_caps),
    json::def("can_load", &msg::Hello::can_load), json::def("steering", &msg::Hello::steering),
    json::def("seq", &msg::Hello::seq));
constexpr auto kSteer = json::record<msg::Steer>("struct Steer", json::req("id", &msg::Steer::id),
                                                 json::req("blocks", &msg::Steer::blocks),
                                                 json::def("attachments", &msg::Steer::attachments));
constexpr auto kSteered = json::record<msg::Steered>("struct Steered", json::req("id", &msg::Steered::id),
                                                     json::req("injected", &msg::Steered::injected));
constexpr auto kPrompt = json::record<msg::Prompt>(
    "struct Prompt", json::req("id", &msg::Prompt::id), json::req("blocks", &msg::Prompt::blocks),
    json::def("retry", &msg::Prompt::retry), json::def("attachments", &msg::Prompt::attachments));
constexpr auto kSetConfig = json::record<msg::SetConfig>(
    "struct SetConfig", json::req("id", &msg::SetConfig::id),
    json::req("config_id", &msg::SetConfig::config_id), json::req("value", &msg::SetConfig::value));
constexpr auto kConfigState =
    json::record<msg::ConfigState>("struct ConfigState", json::req("config", &msg::ConfigState::config));
// `message` may be absent or null, but `config` has to be present. A null config still satisfies
// that, since a null Json value is written out as a member like any other.
constexpr auto kConfigDone = json::record<msg::ConfigDone>(
    "struct ConfigDone", json::req("id", &msg::ConfigDone::id), json::req("ok", &msg::ConfigDone::ok),
    json::opt("message", &msg::ConfigDone::message), json::req("config", &msg::ConfigDone::config));
constexpr auto kContextUsage =
    json::record<msg::ContextUsage>("struct ContextUsage", json::req("id", &msg::ContextUsage::id));
constexpr auto kContextUsageDone = json::record<msg::ContextUsageDone>(
    "struct ContextUsageDone", json::req("id", &msg::ContextUsageDone::id),
    json::req("result", &msg::ContextUsageDone::result));
constexpr auto kAutoAllow =
    json::record<msg::AutoAllow>("struct AutoAllow", json::req("on", &msg::AutoAllow::on));
constexpr auto kSetCwd = json::record<msg::SetCwd>("struct SetCwd", json::req("cwd", &msg::SetCwd::cwd));
// With all three members optional, {"t":"cancel_item"} alone decodes, giving three empty values.
constexpr auto kCancelItem =
    json::record<msg::CancelItem>("struct CancelItem", json::opt("session_id", &msg::CancelItem::session_id),
                                  json::opt("terminal_id", &msg::CancelItem::terminal_id),
                                  json::opt("tool_call_id", &msg::CancelItem::tool_call_id));
// `seq` is not required, so unnumbered lines stay readable: {"t":"update","update":{}} decodes
// with seq 0. Making it required would reject them and break the agreement with
// `decode_chunk_update`, which also yields 0 there.
constexpr auto kUpdate = json::record<msg::Update>("struct Update", json::req("update", &msg::Update::update),
                                                   json::def("seq", &msg::Update::seq));
// Distinct from `kNeed`, which fills `holder::Need` for the list inside a hello. This one fills
// the message type and also accepts `seq`; both use the same label, so that label does not tell
// the two apart.
constexpr auto kNeedMsg = json::record<msg::Need>(
    "struct Need", json::req("id", &msg::Need::id), json::req("method", &msg::Need::method),
    json::req("params", &msg::Need::params), json::def("seq", &msg::Need::seq));
constexpr auto kNeedResolved = json::record<msg::NeedResolved>(
    "struct NeedResolved", json::req("id", &msg::NeedResolved::id),
    json::req("status", &msg::NeedResolved::status), json::def("seq", &msg::NeedResolved::seq));
constexpr auto kAnswer = json::record<msg::Answer>("struct Answer", json::req("id", &msg::Answer::id),
                                                   json::req("result", &msg::Answer::result));
constexpr auto kPromptDone =
    json::record<msg::PromptDone>("struct PromptDone", json::req("id", &msg::PromptDone::id),
                                  json::req("stop_reason", &msg::PromptDone::stop_reason));
constexpr auto kStatus =
    json::record<msg::Status>("struct Status", json::req("status", &msg::Status::status));
constexpr auto kSettled =
    json::record<msg::Settled>("struct Settled", json::def("finished", &msg::Settled::finished));
// `encode` writes an empty `turn` as null, and the optional entry reads that back as empty, so an
// error that ended no turn survives the round trip.
constexpr auto kError = json::record<msg::Error>("struct Error", json::req("message", &msg::Error::message),
                                                 json::opt("turn", &msg::Error::turn));

// Each instantiation keeps just the branch for its own type. A type without a branch still
// compiles and comes out default-constructed, which is what the two messages without fields rely
// on; a new message that has fields needs its own line here.
template <class M>
void read(const Json& v, M& out, json::Reader& r) {
  if constexpr (std::is_same_v<M, msg::Hello>) kHello.decode(v, out, r);
  if constexpr (std::is_same_v<M, msg::Steer>) kSteer.decode(v, out, r);
  if constexpr (std::is_same_v<M, msg::Steered>) kSteered.decode(v, out, r);
  if constexpr (std::is_same_v<M, msg::Prompt>) kPrompt.decode(v, out, r);
  if constexpr (std::is_same_v<M, msg::SetConfig>) kSetConfig.decode(v, out, r);
  if constexpr (std::is_same_v<M, msg::ConfigState>) kConfigState.decode(v, out, r);
  if constexpr (std::is_same_v<M, msg::ConfigDone>) kConfigDone.decode(v, out, r);
  if constexpr (std::is_same_v<M, msg::ContextUsage>) kContextUsage.decode(v, out, r);
  if constexpr (std::is_same_v<M, msg::ContextUsageDone>) kContextUsageDone.decode(v, out, r);
  if constexpr (std::is_same_v<M, msg::AutoAllow>) kAutoAllow.decode(v, out, r);
  if constexpr (std::is_same_v<M, msg::SetCwd>) kSetCwd.decode(v, out, r);
  if constexpr (std::is_same_v<M, msg::CancelItem>) kCancelItem.decode(v, out, r);
  if constexpr (std::is_same_v<M, msg::Update>) kUpdate.decode(v, out, r);
  if constexpr (std::is_same_v<M, msg::Need>) kNeedMsg.decode(v, out, r);
  if constexpr (std::is_same_v<M, msg::NeedResolved>) kNeedResolved.decode(v, out, r);
  if constexpr (std::is_same_v<M, msg::Answer>) kAnswer.decode(v, out, r);
  if constexpr (std::is_same_v<M, msg::PromptDone>) kPromptDone.decode(v, out, r);
  if constexpr (std::is_same_v<M, msg::Status>) kStatus.decode(v, out, r);
  if constexpr (std::is_same_v<M, msg::Settled>) kSettled.decode(v, out, r);
  if constexpr (std::is_same_v<M, msg::Error>) kError.decode(v, out, r);
  // "cancel" and "background" have no fields: every other member is ignored.
}

// Decodes the alternative with index I when `tag` names it.
template <std::size_t I = 0>
std::optional<HoldMsg> read_tagged(std::string_view tag, const Json& v, json::Reader& r) {
  // Ends the recursion after the last alternative. An empty result therefore means one thing: no
  // tag matched.
  if constexpr (I == std::variant_size_v<HoldMsg>) {
    return std::nullopt;
  } else {
    // Compares tags one index at a time. For "steer", index 0 ("hello") does not match, index 1
    // does, and a `msg::Steer` is read.
    if (tag != kTags[I]) return read_tagged<I + 1>(tag, v, r);
    std::variant_alternative_t<I, HoldMsg> out{};
    // A field error is recorded in `r` and does not change the return value, so a partly filled
    // message can come back. The caller must check `r.ok()` before using it.
    read(v, out, r);
    return HoldMsg(std::in_place_index<I>, std::move(out));
  }
}

}  // namespace line_codec

// Stands in this namespace, outside `line_codec`, so that argument-dependent lookup on
// `holder::Need` can find it.
void decode(const Json& v, holder::Need& out, json::Reader& r) { line_codec::kNeed.decode(v, out, r); }

// Looks the tag up by variant index, so `m` must hold a value. The array takes its size from the
// variant, and a list one entry short would still compile, leaving the last tag empty; a new
// alternative needs its tag at the same position.
std::string_view tag_of(const HoldMsg& m) { return line_codec::kTags[m.index()]; }

// Same indexing as `tag_of`. An entry forgotten at the end of `kToHolder` would read as false.
bool to_holder(const HoldMsg& m) { return line_codec::kToHolder[m.index()]; }

// A result of 0 is a carried value and differs from no result. A hello yields nothing although it
// has a `seq`, because its number tells what the snapshot already holds and is not a change of its
// own.
std::optional<std::uint64_t> change_number(const HoldMsg& m) {
  if (const auto* u = std::get_if<msg::Update>(&m)) return u->seq;
  if (const auto* n = std::get_if<msg::Need>(&m)) return n->seq;
  if (const auto* r = std::get_if<msg::NeedResolved>(&m)) return r->seq;
  return std::nullopt;
}

std::string encode(const HoldMsg& m) {
  // An alternative without a matching `write` overload fails to compile here, so a new message
  // cannot be left out of encoding unnoticed.
  return std::visit([&](const auto& alt) { return line_codec::write(tag_of(m), alt); }, m);
}

// Checks run from the outside in: JSON syntax, object, "t", known tag, then fields. The first
// failure in that order is the one reported.
Result<HoldMsg> decode(std::string_view line) {
  auto doc = json::parse(line);
  if (!doc) return fail(std::move(doc.error()));
  const Json& root = doc->root();
  // The reader keeps a pointer to the parsed document, so `doc` must outlive it.
  json::Reader r(&*doc);
  if (!root.is_object()) {
    r.invalid_type(root, "a holder message");
    return fail(json::to_error(*r.error(), line));
  }
  // The record tables do not list "t" and would pass over it as an unknown member, so its
  // repetition is caught by hand. This runs before the lookup, which would find a single "t" and
  // hide the duplicate.
  if (const auto* repeated = r.repeated_keys(root)) {
    for (const auto& key : *repeated) {
      if (key == "t") return fail(error::Error::msg("duplicate field `t`"));
    }
  }
  auto t = root.find("t");
  if (t == root.end()) return fail(error::Error::msg("missing field `t`"));
  if (!t->is_string()) {
    return fail(
        error::Error::msg(fmt::format("invalid type: {}, expected a message tag", json::unexpected(*t))));
  }
  // A reference into the document, not a copy; the string check above is what makes `get_ref`
  // valid.
  const auto& tag = t->get_ref<const std::string&>();
  auto m = line_codec::read_tagged(tag, root, r);
  // No table has run in this case, so the reader holds no error and the message is built here from
  // the tag and the list of known names.
  if (!m) {
    std::vector<std::string_view> names(line_codec::kTags.begin(), line_codec::kTags.end());
    return fail(error::Error::msg(
        fmt::format("unknown variant `{}`, expected {}", tag, json::expected_variants(names))));
  }
  // Must come before the return: `read_tagged` hands back a message even when one of its fields
  // failed.
  if (!r.ok()) return fail(json::to_error(*r.error(), line));
  return std::move(*m);
}

// What an update line holds before its update.
constexpr std::string_view kUpdateHead = R"({"t":"update","update":)";

// What an update line holds after a chunk's update: its number, then the line's end.
constexpr std::string_view kSeqMember = R"(,"seq":)";

// For seq 42 the result is the head, the chunk's JSON, then ,"seq":42}. Equality with `encode`
// depends on `dump_into` giving the same bytes as the dumped JSON tree would.
std::string encode_chunk_update(const acp::TextChunk& chunk, std::uint64_t seq) {
  std::string out;
  // The reserved size is a hint against reallocation, not a limit; text that grows through
  // escaping still fits, because the string expands as needed.
  out.reserve(kUpdateHead.size() + chunk.text.size() + 180);
  out += kUpdateHead;
  chunk.dump_into(out);
  out += kSeqMember;
  out += std::to_string(seq);
  out += '}';
  return out;
}

// Works by peeling known text off both ends until the chunk's JSON is left. An empty result is no
// verdict that the line is bad, just that it has to go through `decode`.
std::optional<ChunkLine> decode_chunk_update(std::string_view line) {
  // "\r\n" is tested first because such a line also ends in "\n"; removing that alone would leave
  // a "\r" and fail the closing brace test. At most one line ending is removed.
  if (line.ends_with("\r\n")) {
    line.remove_suffix(2);
  } else if (line.ends_with('\n')) {
    line.remove_suffix(1);
  }
  // The head ends in a colon, so a line that passes both tests is longer than the head and the two
  // removals cannot overlap.
  if (!line.starts_with(kUpdateHead) || !line.ends_with('}')) return std::nullopt;
  line.remove_prefix(kUpdateHead.size());
  line.remove_suffix(1);
  // The number ends the line; a line written before lines were numbered ends with the update.
  std::uint64_t seq = 0;
  // A chunk's JSON object ends in a brace, so a digit here can only belong to a number. The
  // emptiness test guards `back()` when nothing stood between head and brace.
  if (!line.empty() && line.back() >= '0' && line.back() <= '9') {
    std::size_t digits = 0;
    // Counts digits from the end, up to 20, the length of the largest 64-bit value,
    // 18446744073709551615. With 21 digits one stays in front, so the `kSeqMember` test below
    // fails and the line is refused.
    while (digits < line.size() && digits < 20 && line[line.size() - 1 - digits] >= '0' &&
           line[line.size() - 1 - digits] <= '9')
      ++digits;
    // `number` views the same characters as `line`, so it stays valid after the suffix is removed
    // from `line`.
    const std::string_view number = line.substr(line.size() - digits);
    line.remove_suffix(digits);
    // Leading zeros are refused because the encoder does not write them: "0" passes, "042" does
    // not.
    if (!line.ends_with(kSeqMember) || (number.size() > 1 && number[0] == '0')) return std::nullopt;
    line.remove_suffix(kSeqMember.size());
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), seq);
    // Catches 20-digit values above the 64-bit range, which `from_chars` reports as an error.
    if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  }
  // What is left should be the chunk alone: ...,"seq":42} has lost its brace, then 42, then the
  // member name. An update that is not such a chunk is left to `decode`.
  auto chunk = acp::read_text_chunk(line);
  if (!chunk) return std::nullopt;
  return ChunkLine{std::move(*chunk), seq};
}

}  // namespace talvo::holder
