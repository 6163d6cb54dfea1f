/*
 * Parses JSON text into a Doc, decodes typed values from it and writes values back as compact or
 * indented text. Parsing has two routes into the same DomBuilder: long texts go through simdjson
 * and feed(), while short ones, and long ones that route gives up on, go through the JSON
 * library's SAX parser, which also supplies the error. Decoding runs over finished values, and
 * Reader keeps the first error with its path. to_error then scans the text again to turn that path
 * into a line and column. CompactWriter and PrettyWriter copy plain strings themselves and leave
 * escaping to the library's serializer.
 */
#include "base/json/json.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>
#include <simdjson.h>

#include "base/common/log.h"
#include "base/common/text.h"
#include "base/json/json_dom.h"

namespace talvo::json {

// ---------------------------------------------------------------------------------------------
// Parsing

Doc::Doc() : root_(std::make_unique<Json>()) {}

// Finds the notes by the address of the object's member table, so `obj` must be the object inside
// this Doc. A copy has another table and yields null, as if no key were repeated.
const std::vector<std::string>* Doc::repeated_keys(const Json& obj) const {
  if (repeats_.empty() || !obj.is_object()) return nullptr;
  auto it = repeats_.find(&obj.get_ref<const Json::object_t&>());
  return it == repeats_.end() ? nullptr : &it->second;
}

namespace {

// Offset just past the bracket that opens nesting level kMaxDepth, for the depth error.
std::size_t depth_limit_offset(std::string_view text) {
  // Runs after the builder refused a bracket, so the text before that bracket has already parsed
  // and its brackets are balanced. Brackets inside strings must not count, hence the small string
  // tracker.
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character, so that \" does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
    else if (c == '{' || c == '[') {
      // The same limit as DomBuilder::open: the bracket that would bring the depth to kMaxDepth is
      // the one refused.
      if (++depth >= kMaxDepth) return i + 1;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return text.size();
}

// Maps the JSON library's syntax error to the house wording.
std::string syntax_message(std::string_view what, std::string_view last_token) {
  // The tests go from narrow to broad, and their order matters. A missing quote or a control
  // character is also reported as an "invalid string", and "while parsing object" is the start of
  // the key and separator wordings, so the broader test would hide the narrower one if it came
  // first.
  auto has = [&](std::string_view s) { return what.find(s) != std::string_view::npos; };
  const bool eof = has("unexpected end of input");
  if (eof && has("while parsing value")) return "EOF while parsing a value";
  if (has("missing closing quote")) return "EOF while parsing a string";
  if (has("control character")) return "control character (\\u0000-\\u001F) found while parsing a string";
  if (has("ill-formed UTF-8") || has("surrogate") || has("invalid string"))
    return "invalid unicode code point";
  if (has("; expected end of input")) return "trailing characters";
  if (has("invalid number")) return "invalid number";
  // The same place in the grammar has two wordings: one for text that stops there and one for a
  // wrong token.
  if (has("while parsing object key")) return eof ? "EOF while parsing an object" : "key must be a string";
  if (has("while parsing object separator")) return eof ? "EOF while parsing an object" : "expected `:`";
  if (has("while parsing object")) return eof ? "EOF while parsing an object" : "expected `,` or `}`";
  if (has("while parsing array")) return eof ? "EOF while parsing a list" : "expected `,` or `]`";
  if (eof) return "EOF while parsing a value";
  (void)last_token;
  return "expected value";
}

}  // namespace

// Builds the value and notes repeated keys. Mirrors the JSON library's own DOM builder, so parse
// speed stays that of the library.
//
// A note is keyed on the object's member table, which lives on the heap and keeps its address
// while the Json holding it moves (arrays grow and relocate their elements during the build). A
// repeated key frees the subtree it replaces, so the notes inside that subtree go first: a later
// object may be given the same address.
class DomBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // Keeps a reference to `doc`, which must outlive the builder. The budget counts containers as
  // well as leaves but not keys: with a limit of 3, `[1,2]` just fits and `[1,2,3]` fails at its
  // last number.
  DomBuilder(Doc& doc, std::size_t max_values) : doc_(doc), budget_(max_values) {}

  bool null() { return value(nullptr) != nullptr; }
  bool boolean(bool b) { return value(b) != nullptr; }
  bool number_integer(number_integer_t n) { return value(n) != nullptr; }
  bool number_unsigned(number_unsigned_t n) { return value(n) != nullptr; }
  // The number's source text is ignored; the double alone is stored.
  bool number_float(number_float_t n, const string_t&) { return value(n) != nullptr; }
  bool string(string_t& s) { return value(std::move(s)) != nullptr; }
  // JSON text has no binary values, so such an event stops the parse.
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    auto& obj = stack_.back()->get_ref<Json::object_t&>();
    // `k` may have been moved from after this call, so the code below uses it->first for the key's
    // text.
    auto [it, inserted] = obj.try_emplace(std::move(k));
    if (!inserted) {
      // Must run before the old value is replaced, while its objects can still be walked. With no
      // notes at all there is nothing to forget, and the walk is saved.
      if (!doc_.repeats_.empty()) forget(it->second);
      it->second = Json();
      // A key is noted once however often it repeats: for {"a":1,"a":2,"a":3} the list holds a
      // single "a", and the member ends as 3.
      auto& keys = doc_.repeats_[&obj];
      if (std::find(keys.begin(), keys.end(), it->first) == keys.end()) keys.push_back(it->first);
    }
    // The next value event fills this slot. The object gets no further key before then, so the
    // pointer stays good.
    pending_ = &it->second;
    return true;
  }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) {
    error_offset_ = position;
    error_message_ = syntax_message(ex.what(), last_token);
    // Returning false ends the parse; parse() picks up the message and the offset afterwards.
    return false;
  }

  bool too_deep() const { return too_deep_; }
  bool too_many() const { return too_many_; }
  const std::optional<std::string>& error_message() const { return error_message_; }
  std::size_t error_offset() const { return error_offset_; }

 private:
  template <class V>
  Json* value(V&& v) {
    // A null result travels back as false through the event methods and stops the parser. The flag
    // tells parse() that the limit was the cause and not the syntax.
    if (budget_ == 0) {
      too_many_ = true;
      return nullptr;
    }
    --budget_;
    // With no open container this is the document's root value.
    if (stack_.empty()) {
      *doc_.root_ = Json(std::forward<V>(v));
      return doc_.root_.get();
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      auto& arr = top.get_ref<Json::array_t&>();
      // Growing the array may move its elements, but none of them is on stack_ now: the array
      // itself is the innermost open container. Pointers held for outer containers are therefore
      // not affected.
      arr.emplace_back(std::forward<V>(v));
      return &arr.back();
    }
    *pending_ = Json(std::forward<V>(v));
    return pending_;
  }

  bool open(Json::value_t t) {
    // Checked before the value is made, so at most kMaxDepth - 1 containers are open at once. This
    // also bounds the recursion in feed() and forget().
    if (stack_.size() + 1 >= kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    // An empty container is stored in its parent first and then filled in place through the
    // pointer, so closing it only pops the stack.
    Json* node = value(t);
    if (node == nullptr) return false;
    stack_.push_back(node);
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  // Drops the notes of every object inside `v`, which is about to be freed. The nesting is bounded
  // by kMaxDepth.
  void forget(const Json& v) {
    if (v.is_object()) {
      const auto& obj = v.get_ref<const Json::object_t&>();
      // Erasing a table that has no note does nothing, so the walk need not ask first.
      doc_.repeats_.erase(&obj);
      for (const auto& [k, member] : obj) forget(member);
    } else if (v.is_array()) {
      for (const auto& item : v.get_ref<const Json::array_t&>()) forget(item);
    }
  }

  Doc& doc_;
  std::size_t budget_;
  // The open containers, outermost first. They point into the document being built.
  std::vector<Json*> stack_;
  // The member slot made by the last key(), waiting for its value.
  Json* pending_ = nullptr;
  bool too_deep_ = false;
  bool too_many_ = false;
  std::optional<std::string> error_message_;
  std::size_t error_offset_ = 0;
};

namespace {

static_assert(kReadPadding == simdjson::SIMDJSON_PADDING);

// Below this the JSON library's own parser is as quick as any, and it gives the error texts.
constexpr std::size_t kFastParseBytes = std::size_t{1} << 20;

// Hands a value the vectorised parser has checked to the builder, in the calls the JSON library's
// parser makes for the same text, so that both build the same document. Integers without a sign
// are unsigned there, and so "-0" is the one text that comes out differently: as unsigned 0,
// equal to the signed 0 the library makes.
bool feed(DomBuilder& b, simdjson::dom::element e) {
  using T = simdjson::dom::element_type;
  // number_float takes the source text by reference but ignores it, so one shared empty string
  // will do.
  static const std::string no_text;
  switch (e.type()) {
    case T::ARRAY: {
      // The builder ignores the size argument, so 0 is as good as the real count.
      if (!b.start_array(0)) return false;
      const simdjson::dom::array items = e.get_array().value_unsafe();
      for (const auto item : items)
        if (!feed(b, item)) return false;
      return b.end_array();
    }
    case T::OBJECT: {
      if (!b.start_object(0)) return false;
      const simdjson::dom::object fields = e.get_object().value_unsafe();
      for (const auto field : fields) {
        // key() moves from its argument, so it needs a string of its own and not the parser's
        // view.
        std::string key(field.key);
        if (!b.key(key) || !feed(b, field.value)) return false;
      }
      return b.end_object();
    }
    case T::INT64: {
      const std::int64_t n = e.get_int64().value_unsafe();
      // simdjson gives 5 as a signed integer, while the library's parser would report it as
      // unsigned. Without this step the stored type would depend on the length of the text.
      return n >= 0 ? b.number_unsigned(static_cast<std::uint64_t>(n)) : b.number_integer(n);
    }
    case T::UINT64: return b.number_unsigned(e.get_uint64().value_unsafe());
    case T::DOUBLE: return b.number_float(e.get_double().value_unsafe(), no_text);
    case T::STRING: {
      std::string s(e.get_string().value_unsafe());
      return b.string(s);
    }
    case T::BOOL: return b.boolean(e.get_bool().value_unsafe());
    case T::NULL_VALUE: return b.null();
  }
  return false;
}

// A long text, parsed with the vectorised parser: many times quicker than the library's parser,
// which builds every string a character at a time. Anything it does not accept whole (a syntax
// error, a number past 64 bits, a value over a limit) gives nothing, and the library's parser
// then reads the text again for its result and its error text.
std::optional<Doc> parse_long(std::string_view text, const ParseLimits& limits, Tail tail) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  // A padded text can be parsed where it lies, because the parser may read past its end. Any other
  // text is first copied into a buffer with the padding it needs.
  const auto parsed = tail == Tail::padded
                          ? parser.parse(text.data(), text.size(), /*realloc_if_needed=*/false)
                          : parser.parse(simdjson::padded_string(text));
  if (parsed.get(root) != simdjson::SUCCESS) return std::nullopt;
  Doc doc;
  DomBuilder builder(doc, limits.max_values);
  // A builder that stopped at a limit leaves a half-built Doc, which is dropped here; parse()
  // starts again with a fresh one.
  if (!feed(builder, root)) return std::nullopt;
  return doc;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reading straight from the vectorised parser's document

namespace dom {

bool Parsed::parse(std::string_view text, Tail tail) {
  // The strict parser refuses the container that opens level kMaxDepth; this parser takes as many
  // levels as its limit, so kMaxDepth - 1 levels pass either. Parsing again keeps the buffers
  // while the text fits them.
  if (parser_.capacity() < text.size() || parser_.max_depth() != kMaxDepth - 1) {
    // The capacity grows to the largest text seen, so a run of texts of similar size settles on
    // one allocation.
    if (parser_.allocate(text.size(), kMaxDepth - 1) != simdjson::SUCCESS) return false;
  }
  // The elements and string views from an earlier parse refer to the parser's buffers, which this
  // call overwrites; they must not be used afterwards.
  return parser_.parse(text.data(), text.size(), /*realloc_if_needed=*/tail != Tail::padded).get(root_) ==
         simdjson::SUCCESS;
}

std::optional<Doc> to_doc(Element v) {
  Doc doc;
  // There is no limit on the number of values here, but the builder's depth limit still applies.
  DomBuilder builder(doc, std::numeric_limits<std::size_t>::max());
  if (!feed(builder, v)) return std::nullopt;
  return doc;
}

bool read_parsed(Element v, std::string& out) {
  std::string_view s;
  // On a type mismatch `out` is left as it was.
  if (v.get_string().get(s) != simdjson::SUCCESS) return false;
  out.assign(s);
  return true;
}

bool read_parsed(Element v, bool& out) { return v.get_bool().get(out) == simdjson::SUCCESS; }

namespace {

// Integers of the text: non-negative ones up to 2^63 - 1 come as signed, larger ones as unsigned.
template <class U>
bool read_unsigned(Element v, U& out) {
  // Widens to 64 bits first and then checks the target's range, so that nothing is cut off
  // silently: 300 for a std::uint8_t returns false, and so does -1.
  std::uint64_t n;
  if (v.type() == simdjson::dom::element_type::UINT64) {
    n = v.get_uint64().value_unsafe();
  } else if (v.type() == simdjson::dom::element_type::INT64) {
    const std::int64_t s = v.get_int64().value_unsafe();
    if (s < 0) return false;
    n = static_cast<std::uint64_t>(s);
  } else {
    return false;
  }
  if (n > std::numeric_limits<U>::max()) return false;
  out = static_cast<U>(n);
  return true;
}

template <class S>
bool read_signed(Element v, S& out) {
  // A value of type UINT64 lies above 2^63 - 1 and fits no signed target, so the type test alone
  // rejects it.
  if (v.type() != simdjson::dom::element_type::INT64) return false;
  const std::int64_t n = v.get_int64().value_unsafe();
  if (n < std::numeric_limits<S>::min() || n > std::numeric_limits<S>::max()) return false;
  out = static_cast<S>(n);
  return true;
}

}  // namespace

bool read_parsed(Element v, std::uint8_t& out) { return read_unsigned(v, out); }
bool read_parsed(Element v, std::uint16_t& out) { return read_unsigned(v, out); }
bool read_parsed(Element v, std::uint32_t& out) { return read_unsigned(v, out); }
bool read_parsed(Element v, std::uint64_t& out) { return read_unsigned(v, out); }
bool read_parsed(Element v, std::int32_t& out) { return read_signed(v, out); }
bool read_parsed(Element v, std::int64_t& out) { return read_signed(v, out); }

bool read_parsed(Element v, double& out) {
  using T = simdjson::dom::element_type;
  switch (v.type()) {
    // Integers are accepted as doubles; above 2^53 in size they may be rounded.
    case T::INT64: out = static_cast<double>(v.get_int64().value_unsafe()); return true;
    case T::UINT64: out = static_cast<double>(v.get_uint64().value_unsafe()); return true;
    case T::DOUBLE: out = v.get_double().value_unsafe(); return true;
    default: return false;
  }
}

bool read_parsed(Element v, Json& out) {
  auto doc = to_doc(v);
  if (!doc) return false;
  // Moves only the value out. The notes on repeated keys go away with the temporary Doc, and the
  // last value of a repeated key is the one kept.
  out = std::move(doc->root());
  return true;
}

bool read_parsed(Element v, std::filesystem::path& out) {
  std::string_view s;
  if (v.get_string().get(s) != simdjson::SUCCESS) return false;
  out = std::string(s);
  return true;
}

bool read_parsed(Element v, std::vector<bool>& out) {
  simdjson::dom::array items;
  if (v.get_array().get(items) != simdjson::SUCCESS) return false;
  // From here on a failure leaves `out` changed, holding the flags read before the bad element.
  out.clear();
  out.reserve(items.size());
  for (const Element item : items) {
    // std::vector<bool> has no real bool elements to refer to, so each flag is read into a local
    // first.
    bool flag = false;
    if (!read_parsed(item, flag)) return false;
    out.push_back(flag);
  }
  return true;
}

}  // namespace dom

Result<Doc> parse(std::string_view text, const ParseLimits& limits, Tail tail) {
  // Giving up on the fast route is not yet an error: the same text is read again below, and that
  // second reading decides the result.
  if (text.size() >= kFastParseBytes) {
    if (auto doc = parse_long(text, limits, tail)) return std::move(*doc);
  }
  Doc doc;
  DomBuilder builder(doc, limits.max_values);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder);
  if (!ok) {
    // The limits are checked before the syntax message, because a builder that stopped on its own
    // has no message from the library.
    if (builder.too_many()) {
      return fail(error::Error::msg(
          fmt::format("too many values: a document may hold at most {}", limits.max_values)));
    }
    std::string message;
    std::size_t offset;
    if (builder.too_deep()) {
      message = "recursion limit exceeded";
      // The builder does not know its place in the text, so the offending bracket is searched for
      // again.
      offset = depth_limit_offset(text);
    } else {
      message = builder.error_message().value_or("expected value");
      // The reported position can lie past the last byte when the text ends too soon, so it is
      // clamped.
      offset = std::min(builder.error_offset(), text.size());
    }
    auto [line, col] = line_col(text, offset);
    return fail(error::Error::msg(fmt::format("{} at line {} column {}", message, line, col)));
  }
  return doc;
}

std::pair<std::size_t, std::size_t> line_col(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, offset - line_start};
}

// ---------------------------------------------------------------------------------------------
// Locating a value in its text (only on the error path)

namespace {

// A small cursor over JSON text that is expected to be well formed. It steps over colons and
// closing brackets without checking them, while its reads are bounded by the size of the text.
class Scanner {
 public:
  explicit Scanner(std::string_view t) : t_(t) {}

  void ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  char peek() const { return i_ < t_.size() ? t_[i_] : '\0'; }
  std::size_t pos() const { return i_; }
  void seek(std::size_t p) { i_ = p; }

  // Expects the cursor on the opening quote and leaves it just past the closing one. The text is
  // unescaped, so that a key written with escapes still compares equal to the key in the path.
  std::string string() {
    std::string out;
    ++i_;  // opening quote
    while (i_ < t_.size() && t_[i_] != '"') {
      if (t_[i_] == '\\' && i_ + 1 < t_.size()) {
        const char e = t_[++i_];
        switch (e) {
          case 'n': out += '\n'; break;
          case 't': out += '\t'; break;
          case 'r': out += '\r'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'u': {
            char32_t cp = hex4(i_ + 1);
            // Moves from the "u" to the last hex digit; the common step after the switch then
            // passes that digit.
            i_ += 4;
            // A high surrogate needs its partner. The cursor is on the last digit, so the second
            // escape takes up the next six bytes.
            if (cp >= 0xD800 && cp <= 0xDBFF && i_ + 6 < t_.size() && t_[i_ + 1] == '\\' &&
                t_[i_ + 2] == 'u') {
              const char32_t lo = hex4(i_ + 3);
              // D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              i_ += 6;
            }
            text::append_utf8(out, cp);
            break;
          }
          // For a quote, a backslash or a slash, the character after the backslash stands for
          // itself.
          default: out += e;
        }
        ++i_;
      } else {
        out += t_[i_++];
      }
    }
    ++i_;  // closing quote
    return out;
  }

  // Leaves the cursor just past the value. Containers are walked member by member and not by
  // counting brackets, so brackets inside strings do no harm.
  void skip_value() {
    ws();
    const char c = peek();
    if (c == '"') {
      string();
    } else if (c == '{' || c == '[') {
      ++i_;
      ws();
      // An empty container needs its own exit, since the loop below expects at least one member.
      if (peek() == '}' || peek() == ']') {
        ++i_;
        return;
      }
      for (;;) {
        ws();
        if (c == '{') {
          string();
          ws();
          ++i_;  // ':'
        }
        skip_value();
        ws();
        if (peek() == ',') {
          ++i_;
          continue;
        }
        ++i_;  // closing bracket
        return;
      }
    } else {
      while (i_ < t_.size() && std::string_view(",}] \t\r\n").find(t_[i_]) == std::string_view::npos) ++i_;
    }
  }

 private:
  // Reads up to four digits and stops at the end of the text, so a cut-off escape is not read out
  // of bounds.
  char32_t hex4(std::size_t at) const {
    char32_t v = 0;
    for (std::size_t k = 0; k < 4 && at + k < t_.size(); ++k) {
      const char h = t_[at + k];
      v <<= 4;
      if (h >= '0' && h <= '9')
        v |= static_cast<char32_t>(h - '0');
      else if (h >= 'a' && h <= 'f')
        v |= static_cast<char32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F')
        v |= static_cast<char32_t>(h - 'A' + 10);
    }
    return v;
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

}  // namespace

// Follows the path one container at a time and returns the offset just past the value it leads to.
// In {"a": 1, "b": [true, 7]} the path "b", 1 gives 22, the offset after the 7, which line_col
// reports as column 22.
std::size_t locate(std::string_view text, const std::vector<PathSeg>& path) {
  Scanner s(text);
  s.ws();
  for (const auto& seg : path) {
    const char open = s.peek();
    std::optional<std::size_t> found;
    if (open == '{' && std::holds_alternative<std::string>(seg)) {
      s.seek(s.pos() + 1);
      s.ws();
      // Reads on to the end of the object even after a match, because a later repeat of the key
      // replaces the earlier one.
      while (s.peek() == '"') {
        const std::string key = s.string();
        s.ws();
        s.seek(s.pos() + 1);  // ':'
        s.ws();
        if (key == std::get<std::string>(seg)) found = s.pos();  // the last one wins, as in the value
        s.skip_value();
        s.ws();
        if (s.peek() != ',') break;
        s.seek(s.pos() + 1);
        s.ws();
      }
    } else if (open == '[' && std::holds_alternative<std::size_t>(seg)) {
      s.seek(s.pos() + 1);
      s.ws();
      // Counts elements by skipping them. The test for NUL, which peek() returns at the end of the
      // text, keeps an unclosed array from looping forever.
      for (std::size_t i = 0; s.peek() != ']' && s.peek() != '\0'; ++i) {
        s.ws();
        if (i == std::get<std::size_t>(seg)) {
          found = s.pos();
          break;
        }
        s.skip_value();
        s.ws();
        if (s.peek() == ',') s.seek(s.pos() + 1);
      }
    }
    // A step that leads nowhere still gives a usable place: the bracket that closes the searched
    // container, or the start of a value of the wrong kind.
    if (!found) return s.pos();
    s.seek(*found);
  }
  s.skip_value();
  return s.pos();
}

// ---------------------------------------------------------------------------------------------
// Reading

std::string unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_float: {
      std::string n = fmt::format("{}", v.get<double>());
      // Keeps a whole number recognisable as floating point: "2" becomes "2.0". An exponent, "inf"
      // and "nan" contain one of the listed letters and stay as they are.
      if (n.find_first_of(".eEin") == std::string::npos) n += ".0";
      return fmt::format("floating point `{}`", n);
    }
    case Json::value_t::string: {
      std::string out = "string \"";
      for (const char c : v.get_ref<const std::string&>()) {
        switch (c) {
          case '"': out += "\\\""; break;
          case '\\': out += "\\\\"; break;
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '\t': out += "\\t"; break;
          default:
            if (static_cast<unsigned char>(c) < 0x20)
              out += fmt::format("\\u{{{:x}}}", static_cast<int>(c));
            else
              out += c;
        }
      }
      out += '"';
      return out;
    }
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

void Reader::record(std::string message, bool at_end) {
  // The first error wins. Later ones are often only its consequences, and the path must belong to
  // the message that is kept.
  if (error_) return;
  DecodeError e;
  e.message = std::move(message);
  e.at_object_end = at_end;
  // The live path holds views of keys; the error gets strings of its own, so it can outlive them.
  e.path.reserve(path_.size());
  for (const auto& seg : path_) {
    if (const auto* k = std::get_if<std::string_view>(&seg))
      e.path.emplace_back(std::string(*k));
    else
      e.path.emplace_back(std::get<std::size_t>(seg));
  }
  error_ = std::move(e);
}

void Reader::fail(std::string message) { record(std::move(message), false); }
void Reader::fail_at_end(std::string message) { record(std::move(message), true); }

void Reader::invalid_type(const Json& v, std::string_view expected) {
  fail(fmt::format("invalid type: {}, expected {}", unexpected(v), expected));
}

void Reader::invalid_value(const Json& v, std::string_view expected) {
  fail(fmt::format("invalid value: {}, expected {}", unexpected(v), expected));
}

// Like the scalar overloads after it, records an error and leaves `out` unchanged when the value
// does not fit.
void decode(const Json& v, std::string& out, Reader& r) {
  if (!v.is_string()) return r.invalid_type(v, "a string");
  out = v.get_ref<const std::string&>();
}

void decode(const Json& v, bool& out, Reader& r) {
  if (!v.is_boolean()) return r.invalid_type(v, "a boolean");
  out = v.get<bool>();
}

namespace {

// Parsed text holds non-negative integers as unsigned; values built in code may hold them signed.
template <class U>
void decode_unsigned(const Json& v, U& out, Reader& r, std::string_view name) {
  // Separates the two kinds of error: a non-number is an invalid type, while a number out of range
  // is an invalid value. 256 for a u8 reads "invalid value: integer `256`, expected u8".
  std::uint64_t n;
  if (v.type() == Json::value_t::number_unsigned) {
    n = v.get<std::uint64_t>();
  } else if (v.type() == Json::value_t::number_integer) {
    const auto s = v.get<std::int64_t>();
    if (s < 0) return r.invalid_value(v, name);
    n = static_cast<std::uint64_t>(s);
  } else {
    return r.invalid_type(v, name);
  }
  if (n > std::numeric_limits<U>::max()) return r.invalid_value(v, name);
  out = static_cast<U>(n);
}

template <class S>
void decode_signed(const Json& v, S& out, Reader& r, std::string_view name) {
  if (v.type() == Json::value_t::number_unsigned) {
    const auto n = v.get<std::uint64_t>();
    // Compared as unsigned before the cast; casting first could turn a number above the signed
    // range into a negative one.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<S>::max())) return r.invalid_value(v, name);
    out = static_cast<S>(n);
  } else if (v.type() == Json::value_t::number_integer) {
    const auto n = v.get<std::int64_t>();
    if (n < std::numeric_limits<S>::min() || n > std::numeric_limits<S>::max())
      return r.invalid_value(v, name);
    out = static_cast<S>(n);
  } else {
    return r.invalid_type(v, name);
  }
}

}  // namespace

void decode(const Json& v, std::uint8_t& out, Reader& r) { decode_unsigned(v, out, r, "u8"); }
void decode(const Json& v, std::uint16_t& out, Reader& r) { decode_unsigned(v, out, r, "u16"); }
void decode(const Json& v, std::uint32_t& out, Reader& r) { decode_unsigned(v, out, r, "u32"); }
void decode(const Json& v, std::uint64_t& out, Reader& r) { decode_unsigned(v, out, r, "u64"); }
void decode(const Json& v, std::int32_t& out, Reader& r) { decode_signed(v, out, r, "i32"); }
void decode(const Json& v, std::int64_t& out, Reader& r) { decode_signed(v, out, r, "i64"); }

void decode(const Json& v, double& out, Reader& r) {
  // Takes integers as well as floating point numbers.
  if (!v.is_number()) return r.invalid_type(v, "f64");
  out = v.get<double>();
}

// Takes a value of any type and copies the whole subtree, so it records no error.
void decode(const Json& v, Json& out, Reader&) { out = v; }

// The wording depends on the count: "`a`", "`a` or `b`", and from three names on "one of `a`, `b`,
// `c`".
std::string expected_variants(const std::vector<std::string_view>& names) {
  if (names.empty()) return "no variants";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

std::string expected_variants(std::initializer_list<std::string_view> names) {
  return expected_variants(std::vector<std::string_view>(names));
}

// Sets at most one of obj_ and arr_. With neither set an error is on record, and the lookups then
// return null without adding another.
Fields::Fields(const Json& v, Reader& r, std::string_view what, bool allow_array) : r_(r), what_(what) {
  if (v.is_object())
    obj_ = &v;
  else if (allow_array && v.is_array())
    arr_ = &v;
  else
    r_.invalid_type(v, what_);
}

const Json* Fields::find(std::string_view key, std::initializer_list<std::string_view> aliases) {
  return find_member(key, std::span<const std::string_view>(aliases.begin(), aliases.size()));
}

const Json* Fields::find_member(std::string_view key, std::span<const std::string_view> aliases) {
  // Arrays have no names, so a lookup by name finds nothing there; take_member handles them by
  // position.
  if (obj_ == nullptr) return nullptr;
  const auto* repeated = r_.repeated_keys(*obj_);
  auto is_repeated = [&](std::string_view k) {
    if (repeated == nullptr) return false;
    for (const auto& rk : *repeated)
      if (rk == k) return true;
    return false;
  };
  const Json* hit = nullptr;
  auto look = [&](std::string_view k) -> bool {
    auto it = obj_->find(k);
    if (it == obj_->end()) return true;
    // Two ways to be a duplicate: the key occurs twice in the text, or the field is present under
    // two of its names. The value alone cannot show the first case, since it keeps one member per
    // key, so the parser's notes are asked.
    if (hit != nullptr || is_repeated(k)) {
      auto at = r_.enter(k);
      // The message names the main key even when an alias caused the clash.
      r_.fail(fmt::format("duplicate field `{}`", key));
      return false;
    }
    hit = &it.value();
    found_key_ = k;
    return true;
  };
  if (!look(key)) return nullptr;
  for (auto a : aliases)
    if (!look(a)) return nullptr;
  return hit;
}

const Json* Fields::take_member(std::string_view key, std::span<const std::string_view> aliases,
                                bool required) {
  // After an error nothing more is taken, so callers can ask for all their fields in a row and
  // check once at the end.
  if (!r_.ok()) return nullptr;
  if (arr_ != nullptr) {
    // In an array the fields are taken by position, so the order of the take calls is part of the
    // format.
    if (next_ < arr_->size()) {
      seg_ = next_;
      return &(*arr_)[next_++];
    }
    // Goes on counting past the end, which tells finish() that no elements are left over.
    ++next_;
    if (required) r_.fail(fmt::format("invalid length {}, expected {}", arr_->size(), what_));
    return nullptr;
  }
  if (obj_ == nullptr) return nullptr;
  const Json* v = find_member(key, aliases);
  seg_ = found_key_;
  // The error is marked as lying at the object's end, because a missing member has no place of its
  // own. find_member may already have recorded a duplicate, hence the test of ok().
  if (v == nullptr && required && r_.ok()) r_.fail_at_end(fmt::format("missing field `{}`", key));
  return v;
}

bool Fields::finish() {
  // Call this after the last field has been taken: it rejects array elements that no field used.
  // Extra members of an object are not reported here.
  if (arr_ != nullptr && r_.ok() && next_ < arr_->size()) {
    r_.fail(fmt::format("invalid length {}, expected fewer elements in array", arr_->size()));
  }
  return r_.ok();
}

error::Error to_error(const DecodeError& e, std::optional<std::string_view> text) {
  // Without the source text there is nothing to locate, so the message stands alone.
  if (!text) return error::Error::msg(e.message);
  auto [line, col] = line_col(*text, locate(*text, e.path));
  return error::Error::msg(fmt::format("{} at line {} column {}", e.message, line, col));
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

// The subtype that marks a binary value as a written text.
constexpr std::uint64_t kWrittenText = 0x77726974;  // "writ"

// Text the library writes unchanged between quotes: printable ASCII other than '"' and '\\'.
bool plain_text(std::string_view s) {
  // Looks at single bytes, so any non-ASCII text counts as not plain and goes to the library,
  // which also checks its UTF-8.
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x80 || u == '"' || u == '\\') return false;
  }
  return true;
}

std::string_view written_text(const Json& v) {
  // The view points into `v` and is valid only while that value is alive and unchanged.
  const auto& bytes = v.get_binary();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The library's compact text, but for written texts, which are copied as they are. The library
// writes every leaf and every key that needs escaping, so those come out as it writes them.
class CompactWriter {
 public:
  // Both this class and the serializer append to the same string, so their output interleaves in
  // call order. Invalid UTF-8 is replaced and does not throw.
  explicit CompactWriter(std::string& out)
      : out_(out),
        library_(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                 Json::error_handler_t::replace) {}

  void value(const Json& v) {
    switch (v.type()) {
      case Json::value_t::object: return object(v.get_ref<const Json::object_t&>());
      case Json::value_t::array: return array(v.get_ref<const Json::array_t&>());
      case Json::value_t::binary:
        // The stored bytes are already JSON text and go in without quotes or escapes. Other binary
        // values fall through to the library.
        if (is_written(v)) {
          out_ += written_text(v);
          return;
        }
        break;
      default: break;
    }
    library_.dump(v, false, false, 0, 0);
  }

 private:
  void object(const Json::object_t& members) {
    out_ += '{';
    bool first = true;
    for (const auto& [key, member] : members) {
      if (!first) out_ += ',';
      first = false;
      if (plain_text(key)) {
        out_ += '"';
        out_ += key;
        out_ += '"';
      } else {
        // Wrapping the key in a Json string lets the library quote and escape it.
        library_.dump(Json(key), false, false, 0, 0);
      }
      out_ += ':';
      value(member);
    }
    out_ += '}';
  }

  void array(const Json::array_t& items) {
    out_ += '[';
    bool first = true;
    for (const auto& item : items) {
      if (!first) out_ += ',';
      first = false;
      value(item);
    }
    out_ += ']';
  }

  std::string& out_;
  nlohmann::detail::serializer<Json> library_;
};

// Walks the whole tree when there is no written text in it; the only call is in the debug check of
// dump_pretty.
bool holds_written(const Json& v) {
  if (is_written(v)) return true;
  if (v.is_object()) {
    for (const auto& [key, member] : v.get_ref<const Json::object_t&>()) {
      if (holds_written(member)) return true;
    }
  } else if (v.is_array()) {
    for (const auto& item : v.get_ref<const Json::array_t&>()) {
      if (holds_written(item)) return true;
    }
  }
  return false;
}

// Misuse is a programming error and not bad input, so the process ends with a message and no Error
// is returned.
[[noreturn]] void written_misused(std::string_view what) {
  log::write_stderr(fmt::format("json: {}\n", what));
  std::abort();
}

}  // namespace

std::string dump(const Json& v) {
  std::string out;
  CompactWriter(out).value(v);
  return out;
}

std::string dump(const OJson& v) { return v.dump(-1, ' ', false, OJson::error_handler_t::replace); }

std::string dump_pretty(const Json& v) {
#ifndef NDEBUG
  // The library writes the indented form by itself and does not know the marker, so a written text
  // would come out as binary data. The search costs a full walk and is therefore left to debug
  // builds.
  if (holds_written(v)) written_misused("a value holding a written text was to be written pretty");
#endif
  return v.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string dump_pretty(const OJson& v) { return v.dump(2, ' ', false, OJson::error_handler_t::replace); }

Json written(std::string_view text) {
#ifndef NDEBUG
  // Debug builds check that the text is exactly what dump gives: {"a":1} passes, while the same
  // object with spaces aborts. Release builds take the text on trust, so the caller must keep to
  // this rule.
  const Json read = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (read.is_discarded() || dump(read) != text)
    written_misused(fmt::format("a written text is not what dump writes: {}", text));
#endif
  // The text travels as a binary value, with the subtype telling it apart from real binary data.
  return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kWrittenText);
}

bool is_written(const Json& v) {
  // has_subtype must be asked first: a binary value without a subtype is not a written text.
  return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kWrittenText;
}

// Appends the escaped text without the surrounding quotes; quote() adds those. Here `continue`
// inside the switch goes on with the outer loop, so each case must advance `i` itself.
void escape_into(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      // Copy the run of plain ASCII in one go.
      std::size_t j = i + 1;
      while (j < s.size()) {
        const auto d = static_cast<unsigned char>(s[j]);
        if (d < 0x20 || d == '"' || d == '\\' || d >= 0x80) break;
        ++j;
      }
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\b':
        out += "\\b";
        ++i;
        continue;
      case '\f':
        out += "\\f";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      default: break;
    }
    if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
      ++i;
      continue;
    }
    const std::size_t start = i;
    const char32_t cp = text::decode_one(s, i);
    // Ill-formed bytes become U+FFFD, while a U+FFFD that was really in the text is copied like
    // any other character.
    if (cp == 0xFFFD && !(i - start == 3 && s.substr(start, 3) == "\xEF\xBF\xBD"))
      text::append_utf8(out, 0xFFFD);
    else
      out.append(s.substr(start, i - start));
  }
}

// ---------------------------------------------------------------------------------------------
// Streaming pretty writer

namespace {

constexpr unsigned kIndentStep = 2;

}  // namespace

// One serializer for each of the two Json types, both appending to the writer's own output string.
struct PrettyWriter::Library {
  explicit Library(std::string& out)
      : sorted(nlohmann::detail::output_adapter<char, std::string>(out), ' ', Json::error_handler_t::replace),
        ordered(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                OJson::error_handler_t::replace) {}
  nlohmann::detail::serializer<Json> sorted;
  nlohmann::detail::serializer<OJson> ordered;
};

PrettyWriter::PrettyWriter(std::string& out) : out_(out) {}
// Defined here because destroying the owned Library needs its full definition, which this source
// file holds.
PrettyWriter::~PrettyWriter() = default;

PrettyWriter::Library& PrettyWriter::library() {
  // Made on first use, so a document of plain strings and numbers never builds the serializers.
  if (!library_) library_ = std::make_unique<Library>(out_);
  return *library_;
}

// Opens the next element of the innermost container: the separator, a new line and the indent.
void PrettyWriter::element_start() {
  // A value at the top level gets neither a separator nor an indent.
  if (open_.empty()) return;
  // open_ has one flag per open container, telling whether it already holds an element. The first
  // element gets just a new line, later ones a comma as well.
  out_ += open_.back() ? ",\n" : "\n";
  open_.back() = true;
  out_.append(open_.size() * kIndentStep, ' ');
}

void PrettyWriter::before_value() {
  // A value after a key stays on the key's line; the key has already written the separator and the
  // indent.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  element_start();
}

void PrettyWriter::begin_object() { open('{'); }
void PrettyWriter::begin_array() { open('['); }
void PrettyWriter::end_object() { close('}'); }
void PrettyWriter::end_array() { close(']'); }

void PrettyWriter::open(char bracket) {
  before_value();
  out_ += bracket;
  // Pushed after before_value(), so the bracket itself is indented at the level of the outer
  // container.
  open_.push_back(false);
}

void PrettyWriter::close(char bracket) {
  // Needs an open container, so begin and end calls must balance; the kind of bracket is not
  // checked.
  const bool any = open_.back();
  open_.pop_back();
  // An empty container closes on the same line, as {} or []. Otherwise the flag is popped first,
  // so that the closing bracket lines up with the line that opened it.
  if (any) {
    out_ += '\n';
    out_.append(open_.size() * kIndentStep, ' ');
  }
  out_ += bracket;
}

void PrettyWriter::key(std::string_view k) {
  // A key is the element here, so it takes the separator; after_key_ then stops the value from
  // writing another. A value must follow before the next key.
  element_start();
  text(k);
  out_ += ": ";
  after_key_ = true;
}

void PrettyWriter::text(std::string_view s) {
  if (plain_text(s)) {
    out_ += '"';
    out_ += s;
    out_ += '"';
    return;
  }
  // Escapes and invalid UTF-8 are rare: the library writes those itself, so they come out as it
  // writes them everywhere else.
  library().sorted.dump(Json(s), true, false, kIndentStep, 0);
}

void PrettyWriter::string(std::string_view s) {
  before_value();
  text(s);
}

void PrettyWriter::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void PrettyWriter::null() {
  before_value();
  out_ += "null";
}

void PrettyWriter::number(std::uint64_t n) {
  before_value();
  // Room for the longest case: 20 digits for the largest unsigned value, or 19 digits and a sign
  // for the smallest signed one. to_chars cannot fail with that much space, and it writes no NUL,
  // hence the end pointer.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
}

void PrettyWriter::number(std::int64_t n) {
  before_value();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
}

void PrettyWriter::value(const Json& v) {
  before_value();
  // The current indent is passed on, so the inner lines of `v` line up with the text around them:
  // inside two open containers its members start at column 6.
  library().sorted.dump(v, true, false, kIndentStep, static_cast<unsigned>(open_.size() * kIndentStep));
}

void PrettyWriter::value(const OJson& v) {
  before_value();
  library().ordered.dump(v, true, false, kIndentStep, static_cast<unsigned>(open_.size() * kIndentStep));
}

std::string quote(std::string_view s) {
  std::string out;
  // Exact when nothing needs escaping; otherwise the string grows.
  out.reserve(s.size() + 2);
  out += '"';
  escape_into(out, s);
  out += '"';
  return out;
}

// Estimates memory use from content sizes, leaving out spare capacity and allocator overhead. For
// {"ab":"xyz"} it gives two Json sizes plus 2 and 3 bytes.
std::size_t weight(const Json& v) {
  std::size_t total = 0;
  // An explicit list of pending values replaces recursion, so deep nesting cannot exhaust the call
  // stack. The pointers stay good because `v` is not changed.
  std::vector<const Json*> left{&v};
  while (!left.empty()) {
    const Json& at = *left.back();
    left.pop_back();
    total += sizeof(Json);
    if (at.is_string()) {
      total += at.get_ref<const std::string&>().size();
    } else if (at.is_binary()) {
      total += at.get_binary().size();
    } else if (at.is_object()) {
      for (const auto& [key, member] : at.items()) {
        total += key.size();
        left.push_back(&member);
      }
    } else if (at.is_array()) {
      for (const Json& element : at) left.push_back(&element);
    }
  }
  return total;
}

}  // namespace talvo::json
