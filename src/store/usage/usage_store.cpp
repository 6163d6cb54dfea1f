// The file form of the usage ledger and its load and save.
#include "store/usage/usage_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <concepts>
#include <limits>
#include <set>
#include <span>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/common/log.h"
#include "base/common/saturate.h"
#include "base/common/text.h"
#include "base/json/json_dom.h"
#include "base/json/json_fields.h"
#include "base/system/fs.h"

namespace talvo::usage {
namespace {

// clang-format off
constexpr auto kTotals = json::record<Totals>(
    "struct Totals",
    json::def("input", &Totals::input),
    json::def("output", &Totals::output),
    json::def("cache_read", &Totals::cache_read),
    json::def("cache_write", &Totals::cache_write),
    json::def("cache_write_1h", &Totals::cache_write_1h),
    json::def("usd", &Totals::usd),
    json::def("usd_in", &Totals::usd_in),
    json::def("usd_out", &Totals::usd_out),
    json::def("usd_cache_read", &Totals::usd_cache_read),
    json::def("usd_cache_write", &Totals::usd_cache_write),
    json::def("usd_saved", &Totals::usd_saved),
    json::def("unpriced", &Totals::unpriced),
    json::def("unpriced_cache_read", &Totals::unpriced_cache_read));

constexpr auto kDayRow = json::record<DayRow>(
    "struct DayRow",
    json::req("day", &DayRow::day),
    json::req("model", &DayRow::model),
    json::req("totals", &DayRow::totals));

constexpr auto kSessionUsage = json::record<SessionUsage>(
    "struct SessionUsage",
    json::req("backend", &SessionUsage::backend),
    json::req("session_id", &SessionUsage::session_id),
    json::req("cwd", &SessionUsage::cwd),
    json::opt_or_null("base", &SessionUsage::base),
    json::req("days", &SessionUsage::days));

constexpr auto kStamp = json::record<Stamp>(
    "struct Stamp",
    json::req("mtime", &Stamp::mtime),
    json::req("size", &Stamp::size),
    json::opt("dev", &Stamp::dev),
    json::opt("ino", &Stamp::ino),
    json::opt("ctime", &Stamp::ctime),
    json::def_true("unsure", &Stamp::unsure));
// clang-format on

}  // namespace

// The quick readers of the records (json_dom.h), found by their argument's type: each reads what
// its `decode` reads, or gives up.
bool read_parsed(json::dom::Element v, Totals& out) { return kTotals.read_parsed(v, out); }
bool read_parsed(json::dom::Element v, DayRow& out) { return kDayRow.read_parsed(v, out); }
bool read_parsed(json::dom::Element v, SessionUsage& out) { return kSessionUsage.read_parsed(v, out); }
bool read_parsed(json::dom::Element v, Stamp& out) { return kStamp.read_parsed(v, out); }

namespace {

// The members of an object into a map, or false when a key repeats or a value does not read.
template <class T, class Less>
bool read_unique_map(json::dom::Element v, std::map<std::string, T, Less>& out) {
  using json::dom::read_parsed;
  simdjson::dom::object members;
  if (v.get_object().get(members) != simdjson::SUCCESS) return false;
  for (const auto member : members) {
    T item{};
    if (!read_parsed(member.value, item)) return false;
    // The keys of a file this runtime wrote come in order: each goes at the end.
    const std::size_t before = out.size();
    out.emplace_hint(out.end(), std::string(member.key), std::move(item));
    if (out.size() == before) return false;
  }
  return true;
}

// The ledger read straight from the vectorised parser's document; none wherever the strict reader
// must look (a record that does not read, a repeated key, anything unusual), which then reads the
// text again and words what it finds.
std::optional<Store> quick_store(std::string_view text) {
  json::dom::Parsed parsed;
  if (!parsed.parse(text)) return std::nullopt;
  simdjson::dom::object members;
  if (parsed.root().get_object().get(members) != simdjson::SUCCESS) return std::nullopt;
  Store out;
  out.version = 0;
  std::set<std::string_view> seen;
  for (const auto member : members) {
    const std::string_view key = member.key;
    if (!seen.insert(key).second) return std::nullopt;
    bool read = true;
    if (key == "version") {
      read = json::dom::read_parsed(member.value, out.version);
    } else if (key == "sessions") {
      read = read_unique_map(member.value, out.sessions);
    } else if (key == "sources") {
      read = read_unique_map(member.value, out.sources);
    } else if (key == "dirs") {
      read = read_unique_map(member.value, out.dirs);
    } else if (key == "roots") {
      std::vector<std::string> roots;
      read = json::dom::read_parsed(member.value, roots);
      out.roots.insert(roots.begin(), roots.end());
    } else if (key == "prices") {
      read = json::dom::read_parsed(member.value, out.prices);
    }
    if (!read) return std::nullopt;
  }
  return out;
}

// A text-keyed map whose keys must each appear once.
template <class T, class Less>
void decode_unique_map(const Json& v, std::map<std::string, T, Less>& out, json::Reader& r) {
  if (v.is_object()) {
    if (const auto* repeated = r.repeated_keys(v); repeated != nullptr && !repeated->empty()) {
      auto at = r.enter(std::string_view(repeated->front()));
      return r.fail(fmt::format("duplicate field `{}`", repeated->front()));
    }
  }
  json::decode(v, out, r);
}

std::uint64_t store_now_secs() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

// A ledger as read, with the keys of the session records and of the log stamps that did not read
// and were left out.
struct ReadStore {
  Store store;
  std::vector<std::string> dropped;
  std::vector<std::string> dropped_sources;
};

// Walks the structure of a JSON text without reading its values, so that a text holding invalid
// UTF-8 can be taken apart where it is well formed. Each step gives the offset after what it
// passed, or none where the text is not JSON.
class Skim {
 public:
  explicit Skim(std::string_view text) : text_(text) {}

  std::size_t space(std::size_t at) const {
    while (at < text_.size() &&
           (text_[at] == ' ' || text_[at] == '\t' || text_[at] == '\n' || text_[at] == '\r'))
      ++at;
    return at;
  }

  bool at(std::size_t i, char c) const { return i < text_.size() && text_[i] == c; }

  // A string that begins at `at` (its opening quote).
  std::optional<std::size_t> string(std::size_t at) const {
    if (!this->at(at, '"')) return std::nullopt;
    for (std::size_t i = at + 1; i < text_.size(); ++i) {
      if (text_[i] == '\\') {
        ++i;
      } else if (text_[i] == '"') {
        return i + 1;
      }
    }
    return std::nullopt;
  }

  // Any value that begins at `at`.
  std::optional<std::size_t> value(std::size_t at) const {
    if (this->at(at, '"')) return string(at);
    if (!this->at(at, '{') && !this->at(at, '[')) {
      while (at < text_.size() && text_[at] != ',' && text_[at] != '}' && text_[at] != ']' && space(at) == at)
        ++at;
      return at;
    }
    std::size_t depth = 0;
    for (std::size_t i = at; i < text_.size(); ++i) {
      const char c = text_[i];
      if (c == '"') {
        const auto end = string(i);
        if (!end) return std::nullopt;
        i = *end - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return std::nullopt;
  }

  // The members of the object that begins at `at`, each as the offsets of its key's opening quote,
  // of its value and after its value; and the offset after the object.
  struct Member {
    std::size_t key = 0;
    std::size_t value = 0;
    std::size_t end = 0;
  };
  std::optional<std::size_t> members(std::size_t at, std::vector<Member>& out) const {
    if (!this->at(at, '{')) return std::nullopt;
    std::size_t i = space(at + 1);
    if (this->at(i, '}')) return i + 1;
    for (;;) {
      const auto key_end = string(i);
      if (!key_end) return std::nullopt;
      const std::size_t colon = space(*key_end);
      if (!this->at(colon, ':')) return std::nullopt;
      const std::size_t value_at = space(colon + 1);
      const auto value_end = value(value_at);
      if (!value_end) return std::nullopt;
      out.push_back(Member{i, value_at, *value_end});
      i = space(*value_end);
      if (this->at(i, '}')) return i + 1;
      if (!this->at(i, ',')) return std::nullopt;
      i = space(i + 1);
    }
  }

 private:
  std::string_view text_;
};

// The text without the records of the top-level map `name` ("sessions", "sources") that do not read
// as JSON on their own (invalid UTF-8, a number out of range), whose keys are added to `dropped`
// (made readable); none when the text is not JSON around those records, or every record reads.
std::optional<std::string> without_unreadable_records(std::string_view text, std::string_view name,
                                                      std::vector<std::string>& dropped) {
  const Skim skim(text);
  std::vector<Skim::Member> top;
  if (!skim.members(skim.space(0), top)) return std::nullopt;
  const std::string quoted = fmt::format("\"{}\"", name);
  for (const auto& member : top) {
    if (text.substr(member.key, member.value - member.key).find(quoted) != 0) continue;
    std::vector<Skim::Member> records;
    if (!skim.members(member.value, records)) return std::nullopt;
    std::string out(text.substr(0, member.value));
    out.push_back('{');
    bool first = true;
    const std::size_t before = dropped.size();
    for (const auto& record : records) {
      const std::string_view whole = text.substr(record.key, record.end - record.key);
      const std::string_view value = text.substr(record.value, record.end - record.value);
      if (!text::is_utf8(whole) || !json::parse(value)) {
        const std::string_view key =
            text.substr(record.key + 1, skim.string(record.key).value_or(record.key + 2) - record.key - 2);
        dropped.push_back(text::lossy_utf8(key));
        continue;
      }
      if (!first) out.push_back(',');
      first = false;
      out.append(whole);
    }
    if (dropped.size() == before) return std::nullopt;
    out.push_back('}');
    out.append(text.substr(member.end));
    return out;
  }
  return std::nullopt;
}

// The records of the top-level map `name` taken out of `root`, to be read one by one.
Json take_records(Json& root, const char* name) {
  Json records = Json::object();
  if (root.is_object()) {
    if (const auto it = root.find(name); it != root.end() && it->is_object()) {
      records = std::move(*it);
      *it = Json::object();
    }
  }
  return records;
}

// Reads each record of `records` alone into `into`; the key of one that does not read (of the wrong
// form, or whose key repeats) goes to `dropped`.
template <class T, class Less>
void read_records(const json::Doc& doc, const Json& records, std::map<std::string, T, Less>& into,
                  std::vector<std::string>& dropped) {
  std::set<std::string_view> repeated;
  if (const auto* keys = doc.repeated_keys(records)) repeated.insert(keys->begin(), keys->end());
  for (auto it = records.begin(); it != records.end(); ++it) {
    json::Reader one(&doc);
    T item{};
    decode(it.value(), item, one);
    if (one.ok() && !repeated.contains(it.key())) {
      into.emplace(it.key(), std::move(item));
    } else {
      dropped.push_back(it.key());
    }
  }
}

// Why the text does not read as a ledger, or the ledger. The session records and the log stamps are
// read one by one: one that does not read (not JSON on its own, of the wrong form, or whose key
// repeats) is left out alone, while anything else that does not read makes the whole text
// unreadable.
Result<ReadStore> read_store(std::string_view text) {
  const bool utf8 = text::is_utf8(text);
  if (utf8) {
    if (auto quick = quick_store(text)) return ReadStore{std::move(*quick), {}};
  }
  Result<json::Doc> doc = fail(error::Error::msg("stream did not contain valid UTF-8"));
  if (utf8) doc = json::parse(text);
  if (!doc) {
    std::vector<std::string> dropped;
    std::vector<std::string> dropped_sources;
    const auto rest = without_unreadable_records(text, "sessions", dropped);
    const auto rest_of_rest = without_unreadable_records(rest ? *rest : text, "sources", dropped_sources);
    if (!rest && !rest_of_rest) return fail(std::move(doc.error()));
    auto read = read_store(rest_of_rest ? *rest_of_rest : *rest);
    if (read) {
      read->dropped.insert(read->dropped.begin(), dropped.begin(), dropped.end());
      read->dropped_sources.insert(read->dropped_sources.begin(), dropped_sources.begin(),
                                   dropped_sources.end());
    }
    return read;
  }
  Json& root = doc->root();
  const Json sessions = take_records(root, "sessions");
  const Json sources = take_records(root, "sources");
  ReadStore out;
  json::Reader r(&*doc);
  decode(root, out.store, r);
  if (!r.ok()) return fail(json::to_error(*r.error(), text));
  read_records(*doc, sessions, out.store.sessions, out.dropped);
  read_records(*doc, sources, out.store.sources, out.dropped_sources);
  return out;
}

// The first five of `keys`, for a log line.
std::string first_keys(const std::vector<std::string>& keys) {
  return fmt::format("{}", fmt::join(std::span(keys).first(std::min<std::size_t>(keys.size(), 5)), ", "));
}

// Why something at `path` cannot be read as a file, when it exists and cannot; a missing file is
// no reason. Opening it is enough: the ledger is never read whole to decide.
std::optional<std::string> unreadable(const stdfs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return error::Error::last_os_error(path).fmt();
  }
  struct stat st {};
  const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  ::close(fd);
  if (folder) return error::Error::from_errno(EISDIR, path).fmt();
  return std::nullopt;
}

// The members of `map` as an ordered object, in the map's order. The keys are unique already, so
// each member is appended as it is: the object's own insertion looks every key up among those
// before it.
template <class Map, class Value>
OJson object_of(const Map& map, const Value& value) {
  OJson out = OJson::object();
  auto& members = out.get_ref<OJson::object_t&>();
  members.reserve(map.size());
  for (const auto& [key, item] : map) members.emplace_back(key, value(item));
  return out;
}

// The file form written straight into a text, without building the document: byte for byte what
// the JSON library writes for `Store::to_ojson` (numbers as the library writes them, texts that
// need escaping written by the library itself).
struct LedgerText {
  std::string out;

  void text(std::string_view s) {
    const bool plain = std::ranges::all_of(s, [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
    });
    if (!plain) {
      out += json::dump(OJson(std::string(s)));
      return;
    }
    out += '"';
    out += s;
    out += '"';
  }

  void next_key(bool& first, std::string_view key) {
    if (!std::exchange(first, false)) out += ',';
    text(key);
    out += ':';
  }

  template <std::integral N>
  void number(N n) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, r.ptr);
  }

  void amount(double d) {
    if (!std::isfinite(d)) {
      out += "null";
      return;
    }
    char buf[64];
    out.append(buf, nlohmann::detail::to_chars(buf, buf + sizeof buf, d));
  }

  void totals(const Totals& t) {
    const std::pair<const char*, std::uint64_t> counts[] = {{"{\"input\":", t.input},
                                                            {",\"output\":", t.output},
                                                            {",\"cache_read\":", t.cache_read},
                                                            {",\"cache_write\":", t.cache_write},
                                                            {",\"cache_write_1h\":", t.cache_write_1h}};
    for (const auto& [key, n] : counts) {
      out += key;
      number(n);
    }
    const std::pair<const char*, double> amounts[] = {{",\"usd\":", t.usd},
                                                      {",\"usd_in\":", t.usd_in},
                                                      {",\"usd_out\":", t.usd_out},
                                                      {",\"usd_cache_read\":", t.usd_cache_read},
                                                      {",\"usd_cache_write\":", t.usd_cache_write},
                                                      {",\"usd_saved\":", t.usd_saved}};
    for (const auto& [key, d] : amounts) {
      out += key;
      amount(d);
    }
    out += ",\"unpriced\":";
    number(t.unpriced);
    out += ",\"unpriced_cache_read\":";
    number(t.unpriced_cache_read);
    out += '}';
  }

  void session(const SessionUsage& s) {
    out += "{\"backend\":";
    text(s.backend);
    out += ",\"session_id\":";
    text(s.session_id);
    out += ",\"cwd\":";
    text(s.cwd);
    out += ",\"base\":";
    if (s.base) {
      number(*s.base);
    } else {
      out += "null";
    }
    out += ",\"days\":[";
    bool first = true;
    for (const auto& row : s.days) {
      if (!std::exchange(first, false)) out += ',';
      out += "{\"day\":";
      text(row.day);
      out += ",\"model\":";
      text(row.model);
      out += ",\"totals\":";
      totals(row.totals);
      out += '}';
    }
    out += "]}";
  }
};

}  // namespace

double add_amount(double a, double b) {
  static constexpr double kMax = std::numeric_limits<double>::max();
  const auto finite = [](double v) { return std::isnan(v) ? 0.0 : std::clamp(v, -kMax, kMax); };
  return finite(finite(a) + finite(b));
}

void Totals::add(const Totals& o) {
  input = sat::add(input, o.input);
  output = sat::add(output, o.output);
  cache_read = sat::add(cache_read, o.cache_read);
  cache_write = sat::add(cache_write, o.cache_write);
  cache_write_1h = sat::add(cache_write_1h, o.cache_write_1h);
  usd = add_amount(usd, o.usd);
  usd_in = add_amount(usd_in, o.usd_in);
  usd_out = add_amount(usd_out, o.usd_out);
  usd_cache_read = add_amount(usd_cache_read, o.usd_cache_read);
  usd_cache_write = add_amount(usd_cache_write, o.usd_cache_write);
  usd_saved = add_amount(usd_saved, o.usd_saved);
  unpriced = sat::add(unpriced, o.unpriced);
  unpriced_cache_read = sat::add(unpriced_cache_read, o.unpriced_cache_read);
}

OJson Totals::to_ojson() const { return kTotals.to_ojson(*this); }
Json Totals::to_json() const { return kTotals.to_json(*this); }
OJson DayRow::to_ojson() const { return kDayRow.to_ojson(*this); }
OJson SessionUsage::to_ojson() const { return kSessionUsage.to_ojson(*this); }
OJson Stamp::to_ojson() const { return kStamp.to_ojson(*this); }

void decode(const Json& v, Totals& out, json::Reader& r) { kTotals.decode(v, out, r); }
void decode(const Json& v, DayRow& out, json::Reader& r) { kDayRow.decode(v, out, r); }
void decode(const Json& v, SessionUsage& out, json::Reader& r) { kSessionUsage.decode(v, out, r); }
void decode(const Json& v, Stamp& out, json::Reader& r) { kStamp.decode(v, out, r); }

void decode(const Json& v, Store& out, json::Reader& r) {
  json::Fields f(v, r, "struct Store");
  if (!f.valid()) return;
  out = Store{};
  out.version = 0;
  f.def("version", out.version);
  const auto map_member = [&](std::string_view key, auto& member) {
    if (const Json* m = f.take_member(key, {}, /*required=*/false)) {
      auto at = f.enter_taken();
      decode_unique_map(*m, member, r);
    }
  };
  map_member("sessions", out.sessions);
  map_member("sources", out.sources);
  map_member("dirs", out.dirs);
  std::vector<std::string> roots;
  f.def("roots", roots);
  out.roots.insert(roots.begin(), roots.end());
  f.def("prices", out.prices);
}

OJson Store::to_ojson() const {
  OJson o = OJson::object();
  o["version"] = version;
  o["sessions"] = object_of(sessions, [](const SessionUsage& session) { return session.to_ojson(); });
  o["sources"] = object_of(sources, [](const Stamp& stamp) { return stamp.to_ojson(); });
  o["dirs"] = object_of(dirs, [](const std::string& name) { return OJson(name); });
  OJson rs = OJson::array();
  for (const auto& root : roots) rs.push_back(root);
  o["roots"] = std::move(rs);
  o["prices"] = prices;
  return o;
}

std::string Store::to_text() const {
  LedgerText w;
  w.out.reserve(256 * sessions.size() + 96 * sources.size() + 4096);
  w.out += "{\"version\":";
  w.number(version);
  w.out += ",\"sessions\":{";
  bool first = true;
  for (const auto& [key, session] : sessions) {
    w.next_key(first, key);
    w.session(session);
  }
  w.out += "},\"sources\":{";
  first = true;
  for (const auto& [key, stamp] : sources) {
    w.next_key(first, key);
    w.out += "{\"mtime\":";
    w.number(stamp.mtime);
    w.out += ",\"size\":";
    w.number(stamp.size);
    if (stamp.dev) {
      w.out += ",\"dev\":";
      w.number(*stamp.dev);
    }
    if (stamp.ino) {
      w.out += ",\"ino\":";
      w.number(*stamp.ino);
    }
    if (stamp.ctime) {
      w.out += ",\"ctime\":";
      w.number(*stamp.ctime);
    }
    if (stamp.unsure) w.out += ",\"unsure\":true";
    w.out += '}';
  }
  w.out += "},\"dirs\":{";
  first = true;
  for (const auto& [key, name] : dirs) {
    w.next_key(first, key);
    w.text(name);
  }
  w.out += "},\"roots\":[";
  first = true;
  for (const auto& root : roots) {
    if (!std::exchange(first, false)) w.out += ',';
    w.text(root);
  }
  w.out += "],\"prices\":";
  w.text(prices);
  w.out += '}';
  return std::move(w.out);
}

Store Store::load(const stdfs::path& path) {
  const auto text = fs::read_file_if_exists(path);
  if (!text) {
    log::write_stderr(
        fmt::format("usage: {} couldn't be read ({}); started empty and won't save over it until it reads\n",
                    path.native(), text.error().fmt()));
    return Store{};
  }
  if (!*text) return Store{};
  auto read = read_store(**text);
  if (!read) {
    const stdfs::path aside = path.parent_path() / fmt::format("usage.json.corrupt-{}", store_now_secs());
    std::error_code ec;
    stdfs::rename(path, aside, ec);
    if (!ec) {
      log::write_stderr(
          fmt::format("usage: {}; kept it at {} and started empty\n", read.error().fmt(), aside.native()));
    }
    return Store{};
  }
  Store& store = read->store;
  if (!read->dropped_sources.empty()) {
    // A log whose stamp is left out is read again, as one never read.
    log::write_stderr(fmt::format(
        "usage: {}: left out {} log stamp(s) that did not read ({}); those logs will be read again\n",
        path.native(), read->dropped_sources.size(), first_keys(read->dropped_sources)));
  }
  if (!read->dropped.empty()) {
    // What the left-out sessions counted comes back from their logs: every log is read again.
    store.sources.clear();
    log::write_stderr(
        fmt::format("usage: {}: left out {} session record(s) that did not read ({}); every "
                    "log will be read again\n",
                    path.native(), read->dropped.size(), first_keys(read->dropped)));
  }
  if (store.version != kStoreVersion) {
    log::write_stderr(fmt::format(
        "usage: {}: written in version {} where this runtime writes {}; kept its sessions, and every "
        "log will be read again\n",
        path.native(), store.version, kStoreVersion));
    store.sources.clear();
    store.version = kStoreVersion;
  }
  return std::move(store);
}

Saved Store::save(const stdfs::path& path) const {
  if (auto why = unreadable(path)) {
    return fail(error::Error::io(
        fmt::format("{} couldn't be read ({}), so it was not overwritten", path.native(), *why)));
  }
  return fs::write_atomic(path, to_text());
}

}  // namespace talvo::usage
