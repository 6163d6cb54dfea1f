#include "remote/replay_guard.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/common/log.h"
#include "base/json/json_dom.h"
#include "base/sync/locks.h"
#include "base/sync/task_group.h"
#include "base/system/fs.h"
#include "store/settings/remote_prefs.h"

namespace talvo::remote {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kSaveEvery = std::chrono::seconds(1);

// The file's first line; a file that begins otherwise is one an earlier version wrote whole as
// one JSON object, or none the guard wrote.
constexpr std::string_view kHeader = "{\"version\":2}\n";

// The longest name of a key and nonce in the file, in hex digits.
constexpr std::size_t kNameHex = 2 * 32;
constexpr std::size_t kNonceHex = 2 * kNonceBytes;

// The most bytes a line takes: `["` name `"` and `]` and its line feed; each nonce `,"` hex `"`.
constexpr std::uint64_t kLineBytes = kNameHex + 5;
constexpr std::uint64_t kNonceEntry = kNonceHex + 3;

// The most bytes appended after the file was last written whole before it is written whole again.
constexpr std::uint64_t kAppendBound = std::uint64_t{4} << 20;

// The most bytes the file takes written whole: every key full.
constexpr std::uint64_t kWholeBound =
    kHeader.size() + ReplayGuard::kMaxKeys * (kLineBytes + ReplayGuard::kPerKey * kNonceEntry);

constexpr char kDigits[] = "0123456789abcdef";

// The value of a lowercase hex digit, or -1.
int digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Whether `text` is hex digits as the guard writes names and nonces, at most `most` of them.
bool is_hex(std::string_view text, std::size_t most) {
  return text.size() <= most && std::ranges::all_of(text, [](char c) { return digit(c) >= 0; });
}

using Identity = ReplayGuard::FileIdentity;

Identity identity_of(const struct stat& st) {
#ifdef __APPLE__
  const struct timespec& changed = st.st_ctimespec;
#else
  const struct timespec& changed = st.st_ctim;
#endif
  return Identity{st.st_dev, st.st_ino, st.st_size, changed.tv_sec, changed.tv_nsec};
}

std::optional<Identity> identity_of_open(const fs::File& file) {
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return std::nullopt;
  return identity_of(st);
}

// A nonce as the guard keeps it: an envelope's first `kNonceBytes` bytes (fewer only for one that
// short), without the cost of a text of its own.
struct Nonce {
  std::array<std::uint8_t, kNonceBytes> bytes{};
  std::uint8_t size = 0;

  static Nonce of(std::string_view raw) {
    Nonce out;
    out.size = static_cast<std::uint8_t>(std::min(raw.size(), kNonceBytes));
    std::copy_n(reinterpret_cast<const std::uint8_t*>(raw.data()), out.size, out.bytes.begin());
    return out;
  }

  // The nonce an even count of at most `kNonceHex` hex digits spells; none otherwise.
  static std::optional<Nonce> of_hex(std::string_view hex) {
    if (hex.size() % 2 != 0 || hex.size() > kNonceHex) return std::nullopt;
    Nonce out;
    out.size = static_cast<std::uint8_t>(hex.size() / 2);
    for (std::size_t i = 0; i < out.size; ++i) {
      const int hi = digit(hex[2 * i]);
      const int lo = digit(hex[2 * i + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
  }

  void append_hex(std::string& out) const {
    for (std::size_t i = 0; i < size; ++i) {
      out += kDigits[bytes[i] >> 4];
      out += kDigits[bytes[i] & 0x0f];
    }
  }

  // Mixed from every byte: nonces are random, but need not be.
  std::uint64_t hash() const {
    std::uint64_t h = 0xcbf29ce484222325ull ^ size;
    for (const std::uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
    return h ^ (h >> 29);
  }

  friend bool operator==(const Nonce&, const Nonce&) = default;
};

// The newest `kPerKey` nonces of one key in the order seen, in a ring, with an open-addressing
// index of their places in it (linear probing, a removal shifting the entries after it back), so a
// full key costs about 23 bytes a nonce.
class Nonces {
 public:
  // Adds `nonce` (the oldest goes when the ring is full); false when it is held already.
  bool add(const Nonce& nonce) {
    if (slots_.empty()) slots_.assign(kFirstSlots, 0);
    std::size_t slot = probe(nonce);
    if (slots_[slot] != 0) return false;
    if (ring_.size() < ReplayGuard::kPerKey) {
      if ((ring_.size() + 1) * 2 > slots_.size()) {
        grow();
        slot = probe(nonce);
      }
      ring_.push_back(nonce);
      slots_[slot] = static_cast<std::uint32_t>(ring_.size());
      return true;
    }
    const std::size_t place = start_;
    remove(probe(ring_[place]));
    ring_[place] = nonce;
    slots_[probe(nonce)] = static_cast<std::uint32_t>(place + 1);
    start_ = (start_ + 1) % ring_.size();
    return true;
  }

  std::size_t size() const { return ring_.size(); }
  bool empty() const { return ring_.empty(); }
  // The `i`th oldest nonce held.
  const Nonce& at(std::size_t i) const { return ring_[(start_ + i) % ring_.size()]; }

 private:
  static constexpr std::size_t kFirstSlots = 16;

  // The slot holding `nonce`, or the empty slot where its probe ends.
  std::size_t probe(const Nonce& nonce) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = nonce.hash() & mask;
    while (slots_[at] != 0 && !(ring_[slots_[at] - 1] == nonce)) at = (at + 1) & mask;
    return at;
  }

  // Empties `slot`, moving back the entries after it that its emptiness would cut off.
  void remove(std::size_t slot) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t hole = slot;
    for (std::size_t at = (slot + 1) & mask; slots_[at] != 0; at = (at + 1) & mask) {
      const std::size_t home = ring_[slots_[at] - 1].hash() & mask;
      // An entry whose home lies after the hole, up to where it sits, is found without the hole.
      const bool found_anyway = hole <= at ? (hole < home && home <= at) : (hole < home || home <= at);
      if (found_anyway) continue;
      slots_[hole] = slots_[at];
      hole = at;
    }
    slots_[hole] = 0;
  }

  void grow() {
    slots_.assign(slots_.size() * 2, 0);
    for (std::size_t place = 0; place < ring_.size(); ++place) {
      slots_[probe(ring_[place])] = static_cast<std::uint32_t>(place + 1);
    }
  }

  std::vector<Nonce> ring_;
  std::size_t start_ = 0;             // the oldest nonce's place once the ring is full
  std::vector<std::uint32_t> slots_;  // a place in the ring + 1; 0 is empty
};

// The nonces of one key; when the key was last seen (the guard's count of sightings then), and how
// many nonces were added to it and how many of those are on disk: the newest `unsaved()` are not.
// A save takes the count it writes and marks it saved only once the write is on disk, so a save
// that fails leaves the same nonces owed to the next one, and those added meanwhile after them.
struct Seen {
  Nonces nonces;
  std::uint64_t last = 0;
  std::uint64_t added = 0;
  std::uint64_t saved = 0;

  bool add(const Nonce& nonce) {
    if (!nonces.add(nonce)) return false;
    ++added;
    return true;
  }
  std::size_t unsaved() const {
    return added > saved ? static_cast<std::size_t>(std::min<std::uint64_t>(added - saved, nonces.size()))
                         : 0;
  }
};

// The name of a key in the file: its SHA-256 digest in hex.
std::string key_name(const Key& key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(key.data(), key.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
  return settings::hex(digest, len);
}

// One line of the file, `["name","nonce",...]` without its line feed: the key's name and its
// nonces; false when the line is not one.
bool read_line(std::string_view line, std::string_view& name, std::vector<Nonce>& nonces) {
  nonces.clear();
  // The text of a quoted run of hex digits at `at`, moving past it; none when there is none.
  std::size_t at = 0;
  const auto quoted = [&]() -> std::optional<std::string_view> {
    if (at >= line.size() || line[at] != '"') return std::nullopt;
    const std::size_t close = line.find('"', at + 1);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view text = line.substr(at + 1, close - at - 1);
    at = close + 1;
    return text;
  };
  if (line.empty() || line[0] != '[') return false;
  at = 1;
  const auto first = quoted();
  if (!first || !is_hex(*first, kNameHex)) return false;
  name = *first;
  while (at < line.size() && line[at] == ',') {
    ++at;
    const auto hex = quoted();
    if (!hex) return false;
    const auto nonce = Nonce::of_hex(*hex);
    if (!nonce) return false;
    nonces.push_back(*nonce);
  }
  return at + 1 == line.size() && line[at] == ']';
}

// The line of key `name` with its nonces from the `from`th oldest on, line feed included.
std::string line_of(const std::string& name, const Nonces& nonces, std::size_t from) {
  std::string out;
  out.reserve(kLineBytes + (nonces.size() - from) * kNonceEntry);
  out += "[\"";
  out += name;
  out += '"';
  for (std::size_t i = from; i < nonces.size(); ++i) {
    out += ",\"";
    nonces.at(i).append_hex(out);
    out += '"';
  }
  out += "]\n";
  return out;
}

// The file's text when something is there (read only from a regular file, a link not followed,
// of at most kMaxFile bytes), and what it was as it was read; none when nothing is; why not
// otherwise.
Result<std::optional<std::string>> read_file(const std::filesystem::path& file,
                                             std::optional<Identity>& read) {
  std::error_code ec;
  if (std::filesystem::symlink_status(file, ec).type() == std::filesystem::file_type::not_found) {
    return std::optional<std::string>();
  }
  auto opened = fs::open_read(file);
  if (!opened) return fail(std::move(opened.error()));
  const auto size = opened->size();
  if (!size) return fail(std::move(size.error()));
  if (*size > ReplayGuard::kMaxFile) {
    return fail(error::Error::msg(fmt::format("larger than {} bytes", ReplayGuard::kMaxFile)));
  }
  auto text = opened->read_prefix(*size);
  if (!text) return fail(std::move(text.error()));
  read = identity_of_open(*opened);
  return std::optional<std::string>(std::move(*text));
}

// Keeps what is at `file` as the first free "<file>.corrupt-N" (N from the clock in seconds), so
// that a new file can take its place; says so on standard error. The new file is renamed over
// `file` afterwards, so what stands at `file` until then is the old one, and a kill meanwhile
// leaves it to be read (and set aside) again at the next start, never a start with nothing: the
// old file takes a second name (a link) where it can, else a regular one is copied; only what
// is not a regular file, of which nothing read, is moved out of the way.
void set_aside(const std::filesystem::path& file, std::string_view why) {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::filesystem::path aside;
  std::error_code ec;
  for (auto n = std::max<std::int64_t>(secs, 0);; ++n) {
    aside = file;
    aside += fmt::format(".corrupt-{}", n);
    if (::linkat(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), 0) == 0) break;
    if (errno == EEXIST) continue;
    // No second name to be had: a folder, or a file system without links.
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      std::filesystem::copy_file(file, aside, ec);
    } else {
      std::filesystem::rename(file, aside, ec);
    }
    break;
  }
  if (ec) {
    log::write_stderr(
        fmt::format("relay: {} does not read ({}) and could not be set aside ({}); replays are "
                    "checked from now on\n",
                    file.native(), why, ec.message()));
    return;
  }
  log::write_stderr(fmt::format("relay: {} does not read ({}); set it aside as {} and began a new one\n",
                                file.native(), why, aside.native()));
}

// Whether the file system holding `file` shows room for `bytes` more; true when it cannot tell.
bool room_for(const std::filesystem::path& file, std::uint64_t bytes) {
  struct statvfs fs_stat {};
  if (::statvfs(file.parent_path().c_str(), &fs_stat) != 0) return true;
  return static_cast<std::uint64_t>(fs_stat.f_bavail) * fs_stat.f_frsize >= bytes;
}

// The file as the guard last read or wrote it. After a write of the guard's own it is what the
// path names then, and only when that is the file the write predicts: a copy put back, or renamed
// over it, while the write went in is never taken for the guard's file.
class KnownFile {
 public:
  const std::optional<Identity>& get() const { return known_; }
  // The file as it was read.
  void read(const std::optional<Identity>& as_read) { known_ = as_read; }
  void forget() { known_.reset(); }
  // After a write of `written` bytes onto `before` (none: a new file put in place), what `path`
  // names when it is the predicted file; false, and no file known, otherwise.
  [[nodiscard]] bool wrote(const std::filesystem::path& path, const std::optional<Identity>& before,
                           std::uint64_t written) {
    known_ = ReplayGuard::written_file(before, written, Identity::at(path));
    return known_.has_value();
  }

 private:
  std::optional<Identity> known_;
};

// What one save takes to write: the records to append, the file whole, or both when the records
// are due to be folded into the file written whole, the append standing in for a compaction that
// fails.
struct Owed {
  enum class How : std::uint8_t { append, whole, compact };
  How how = How::append;
  std::string appended;
  std::vector<std::string> whole;
};

}  // namespace

struct ReplayGuard::State {
  explicit State(std::filesystem::path f)
      : file(std::move(f)),
        unsaved(std::make_shared<fs::Unsaved>(fmt::format("relay: replay guard {}", file.native()))) {}

  std::filesystem::path file;
  // Held across a whole save, so that one write never cuts into another and a save that finds
  // nothing new returns only once what the last one took is on disk. `appending`, `file_size`,
  // `left`, `checked_at`, `compact_after` and `compact_failing` belong to it.
  sync::Mutex<sync::Unordered<"replay guard writing">> writing;
  fs::File appending;                 // the file opened for appending, once it was read or written clean
  std::uint64_t file_size = 0;        // its length as this guard left it
  KnownFile left;                     // the file as this guard last read or wrote it
  Clock::time_point checked_at{};     // when a save no one asked for last looked at the file
  Clock::time_point compact_after{};  // when a compaction is tried again after one that failed
  bool compact_failing = false;       // told once on standard error, until one succeeds
  // Whether the last save failed: its failure is logged once, and so is the save that ends it. A
  // guard opened again from what the process kept goes on with the same.
  std::shared_ptr<fs::Unsaved> unsaved;
  sync::Mutex<sync::Unordered<"replay guard">> lock;
  std::map<std::string, Seen> keys;  // by key name
  std::unordered_set<std::string> in_use;
  std::uint64_t sightings = 0;
  bool dirty = false;  // nonces are not on disk yet, or the file is owed a whole write
  bool whole = false;  // the next save writes the file whole
  Clock::time_point saved_at{};

  // The nonces of the key named `name`; a new key beyond the bound drops another.
  Seen& of_key(const std::string& name) {
    auto [at, added] = keys.try_emplace(name);
    if (added) {
      while (keys.size() > kMaxKeys) drop_one(name);
    }
    return at->second;
  }

  // Drops a key other than `spared`: one not in use before one in use, the least recently seen
  // first. The file still names it, so it is written whole next time.
  void drop_one(const std::string& spared) {
    auto victim = keys.end();
    const auto rank = [&](const auto& at) { return std::pair{in_use.contains(at->first), at->second.last}; };
    for (auto at = keys.begin(); at != keys.end(); ++at) {
      if (at->first != spared && (victim == keys.end() || rank(at) < rank(victim))) victim = at;
    }
    if (victim == keys.end()) return;
    keys.erase(victim);
    dirty = true;
    whole = true;
  }

  // Takes the lines of a file this version wrote: each line's key counts as seen then, and its
  // nonces are added. A last line without its line feed was cut by a crash before its save
  // returned (its requests never ran): it is left out, and `whole_lines` is where it begins. Why
  // the file does not read when a line does not; the lines that read are taken all the same.
  std::optional<std::string> load_lines(std::string_view text, std::size_t& whole_lines) {
    std::vector<Nonce> nonces;
    std::size_t bad = 0;
    whole_lines = text.size();
    for (std::size_t at = kHeader.size(); at < text.size();) {
      const std::size_t end = text.find('\n', at);
      if (end == std::string_view::npos) {
        whole_lines = at;
        break;
      }
      std::string_view name;
      if (read_line(text.substr(at, end - at), name, nonces)) {
        // A line without nonces keeps nothing: it takes no place among the keys.
        if (nonces.empty()) {
          at = end + 1;
          continue;
        }
        Seen& seen = of_key(std::string(name));
        seen.last = ++sightings;
        for (const Nonce& nonce : nonces) (void)seen.nonces.add(nonce);
      } else {
        ++bad;
      }
      at = end + 1;
    }
    std::erase_if(keys, [](const auto& entry) { return entry.second.nonces.empty(); });
    if (bad == 0) return std::nullopt;
    return fmt::format("{} line(s) do not read", bad);
  }

  // Takes a file an earlier version wrote: one JSON object whose "keys" give each key's nonces and
  // whose "order" lists the keys in the order last seen (keys it does not name count as seen before
  // all others); the most recently seen keys within the bound are kept. Only the names "keys" holds
  // are looked up in "order", so a long list costs its length and nothing more. Written whole next
  // time; why not when it does not read.
  std::optional<std::string> load_object(std::string_view text) {
    json::dom::Parsed parsed;
    if (!parsed.parse(text)) return "not JSON";
    simdjson::dom::object root;
    simdjson::dom::object all;
    if (parsed.root().get_object().get(root) != simdjson::SUCCESS ||
        root["keys"].get_object().get(all) != simdjson::SUCCESS) {
      return "not a list of nonces";
    }
    struct Candidate {
      std::uint64_t last = 0;
      simdjson::dom::array nonces;
    };
    std::unordered_map<std::string_view, Candidate> candidates;
    for (const auto member : all) {
      simdjson::dom::array nonces;
      if (member.value.get_array().get(nonces) != simdjson::SUCCESS || !is_hex(member.key, kNameHex))
        continue;
      candidates.insert_or_assign(member.key, Candidate{0, nonces});
    }
    simdjson::dom::array order;
    std::uint64_t seen = 0;
    if (root["order"].get_array().get(order) == simdjson::SUCCESS) {
      for (const auto name : order) {
        std::string_view text_name;
        if (name.get_string().get(text_name) != simdjson::SUCCESS) continue;
        if (const auto found = candidates.find(text_name); found != candidates.end())
          found->second.last = ++seen;
      }
    }
    std::vector<std::pair<std::uint64_t, std::string_view>> by_sight;
    for (const auto& [name, candidate] : candidates) by_sight.emplace_back(candidate.last, name);
    std::ranges::sort(by_sight, std::greater<>());
    for (const auto& [last, name] : by_sight) {
      if (keys.size() == kMaxKeys) break;
      Seen held;
      for (const auto nonce : candidates.at(name).nonces) {
        std::string_view hex;
        if (nonce.get_string().get(hex) != simdjson::SUCCESS) continue;
        if (const auto read = Nonce::of_hex(hex)) (void)held.nonces.add(*read);
      }
      if (held.nonces.empty()) continue;
      held.last = last;
      keys.emplace(std::string(name), std::move(held));
    }
    // The order as counted here, before any sighting of this process.
    sightings = seen;
    dirty = true;
    whole = true;
    return std::nullopt;
  }

  // Adds what `kept` holds, its keys counting as seen after this guard's.
  void add(State& kept) {
    std::vector<std::pair<std::uint64_t, std::string>> by_sight;
    for (const auto& [name, seen] : kept.keys) by_sight.emplace_back(seen.last, name);
    std::ranges::sort(by_sight);
    for (const auto& [last, name] : by_sight) {
      Seen& mine = of_key(name);
      const Nonces& theirs = kept.keys[name].nonces;
      for (std::size_t i = 0; i < theirs.size(); ++i) dirty = mine.add(theirs.at(i)) || dirty;
      mine.last = ++sightings;
    }
  }

  // Cuts the file open for appending back to the length this guard left it at, dropping what an
  // append that did not finish left of its lines (or a line a crash cut), so that appending goes
  // on after the last whole line. False when it cannot be cut.
  bool cut_back() {
    std::optional<Identity> cut = left.get();
    if (!cut || !appending.is_open() || ::ftruncate(appending.fd(), static_cast<off_t>(file_size)) != 0)
      return false;
    cut->size = static_cast<off_t>(file_size);
    return left.wrote(file, cut, 0);
  }

  // The file, as it was read, ends in a line a crash cut at `whole_lines`: the line goes in place,
  // so that the next save appends its record and needs no room for a second copy of the file.
  // One that cannot be cut is written whole at the next save.
  void drop_cut_line(std::uint64_t whole_lines) {
    const bool own = appends_to_own_file();
    file_size = whole_lines;
    if (own && cut_back()) return;
    appending = fs::File();
    left.forget();
    dirty = true;
    whole = true;
  }

  // Whether the path still names the file as this guard last read or wrote it, open for appending.
  // A file put in its place since (a copy of it restored, or renamed over it), rewritten by
  // someone else, or gone, does not take an append: what the guard wrote before would be missing
  // from what the next start reads.
  bool appends_to_own_file() {
    if (!left.get()) return false;
    if (!appending.is_open()) {
      auto opened = fs::open_no_follow(file, O_WRONLY | O_APPEND);
      if (!opened) return false;
      appending = std::move(*opened);
    }
    if (identity_of_open(appending) == left.get() && Identity::at(file) == left.get()) return true;
    appending = fs::File();
    return false;
  }

  // The most the file takes written whole now.
  std::uint64_t whole_bound() const {
    std::uint64_t out = kHeader.size();
    for (const auto& [name, seen] : keys) out += kLineBytes + seen.nonces.size() * kNonceEntry;
    return out;
  }

  // The keys by when they were last seen, oldest first.
  std::vector<std::pair<std::uint64_t, const std::string*>> by_sight() const {
    std::vector<std::pair<std::uint64_t, const std::string*>> out;
    out.reserve(keys.size());
    for (const auto& [name, seen] : keys) out.emplace_back(seen.last, &name);
    std::ranges::sort(out, [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
  }

  // The file written whole: the header, then a line per key, oldest seen first.
  std::vector<std::string> whole_text() const {
    std::vector<std::string> out{std::string(kHeader)};
    for (const auto& [last, name] : by_sight()) out.push_back(line_of(*name, keys.at(*name).nonces, 0));
    return out;
  }

  // The lines to append: a line per key with nonces not on disk yet, oldest seen first.
  std::string appended_text() const {
    std::string out;
    for (const auto& [last, name] : by_sight()) {
      const Seen& seen = keys.at(*name);
      if (const std::size_t unsaved = seen.unsaved(); unsaved > 0)
        out += line_of(*name, seen.nonces, seen.nonces.size() - unsaved);
    }
    return out;
  }

  // What a save took, on disk: the file whole, or the records appended after a compaction when
  // one is due (`writing` held).
  Saved write_out(const Owed& owed, Clock::time_point now) {
    if (owed.how == Owed::How::whole) return write_whole(owed.whole);
    if (owed.how == Owed::How::append) return append(owed.appended);
    Saved compacted = write_whole(owed.whole);
    if (compacted) {
      compact_failing = false;
      return compacted;
    }
    // The file is as it was (unless one replaced it as it was written): the records go on being
    // appended, and the compaction is tried again later, also after a restart.
    compact_after = now + kSaveEvery;
    if (!compact_failing) {
      log::write_stderr(
          fmt::format("relay: replay guard {}: could not write it whole ({}); appending to it meanwhile\n",
                      file.native(), compacted.error().fmt()));
      compact_failing = true;
    }
    if (!left.get()) return compacted;
    return append(owed.appended);
  }

  // Appends `records` to the file as this guard left it, open for appending. Cut back to the last
  // whole line when it fails; when the path then names another file or one of another length than
  // predicted (a copy put back meanwhile), the records count as not written and the whole guard
  // takes the file's place now.
  Saved append(const std::string& records) {
    const std::optional<Identity> before = left.get();
    Saved written = appending.write_all(records);
    if (written && ::fdatasync(appending.fd()) != 0) written = fail(error::Error::last_os_error(file));
    if (!written) {
      // What the append wrote goes, cut lines and all: the file ends at its last whole line
      // again, and the same records are appended once the disk has room for them.
      if (!cut_back()) {
        appending = fs::File();
        left.forget();
      }
      return written;
    }
    if (left.wrote(file, before, records.size())) {
      file_size += records.size();
      return written;
    }
    appending = fs::File();
    std::vector<std::string> text;
    {
      std::lock_guard hold(lock);
      text = whole_text();
    }
    return write_whole(text);
  }

  // Writes the file whole through a temporary file and a rename; the file as it was stays when
  // that fails. One replaced again before it could be looked at counts as not written.
  Saved write_whole(const std::vector<std::string>& text) {
    Saved written = fs::write_atomic(file, text, 0600);
    if (!written) return written;
    appending = fs::File();
    std::uint64_t size = 0;
    for (const auto& piece : text) size += piece.size();
    if (!left.wrote(file, std::nullopt, size))
      return fail(error::Error::io(fmt::format("{} was replaced as it was written", file.native())));
    file_size = size;
    return written;
  }
};

// Past the bound the records are appended while the file cannot be written whole, up to as many
// bytes again past the file with every key full.
const std::uint64_t ReplayGuard::kMaxFile = kWholeBound + 2 * kAppendBound;

std::optional<ReplayGuard::FileIdentity> ReplayGuard::FileIdentity::at(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return identity_of(st);
}

std::optional<ReplayGuard::FileIdentity> ReplayGuard::written_file(const std::optional<FileIdentity>& before,
                                                                   std::uint64_t written,
                                                                   const std::optional<FileIdentity>& after) {
  if (!after || (before && (after->dev != before->dev || after->ino != before->ino))) return std::nullopt;
  const std::uint64_t predicted = (before ? static_cast<std::uint64_t>(before->size) : 0) + written;
  if (static_cast<std::uint64_t>(after->size) != predicted) return std::nullopt;
  return after;
}

namespace {

// One guard per file: the guard while anyone holds it, and what the last one held once no one does;
// and whether the file is watched, for as long as `watched_while` holds (each `watch` counted, so
// that a watch ending never misses a newer one).
struct Slot {
  std::unique_ptr<ReplayGuard> guard;
  std::size_t holders = 0;
  std::unique_ptr<ReplayGuard::State> kept;
  std::function<bool()> watched_while;
  std::uint64_t watches = 0;
  bool watching = false;
};

sync::Mutex<sync::Unordered<"replay guards">>& guards_lock() {
  static auto* lock = new sync::Mutex<sync::Unordered<"replay guards">>;
  return *lock;
}

std::map<std::filesystem::path, Slot>& guards() {
  static auto* all = new std::map<std::filesystem::path, Slot>;
  return *all;
}

sync::TaskGroup& watch_group() {
  static auto* group = new sync::TaskGroup("relay-guard");
  return *group;
}

}  // namespace

ReplayGuard::ReplayGuard(std::filesystem::path file, std::unique_ptr<State> kept)
    : state_(std::make_unique<State>(std::move(file))) {
  State& state = *state_;
  std::optional<Identity> read;
  auto text = read_file(state.file, read);
  std::optional<std::string> why;
  if (!text) {
    why = text.error().fmt();
  } else if (!*text) {
    state.whole = true;
  } else if ((*text)->starts_with(kHeader)) {
    std::size_t whole_lines = 0;
    why = state.load_lines(**text, whole_lines);
    state.file_size = (*text)->size();
    state.left.read(read);
    // A file that does not read is written whole below anyway.
    if (!why && whole_lines < state.file_size) state.drop_cut_line(whole_lines);
  } else {
    why = state.load_object(**text);
    if (why) state.keys.clear();
  }
  // Everything this process saw stays refused: nonces the last save could not write, and any the
  // file no longer holds (put back to an earlier copy, or deleted, while no one held the guard).
  if (kept) {
    state.add(*kept);
    state.unsaved = kept->unsaved;
  }
  if (why) {
    // The file that does not read gives way only to one holding everything that did.
    set_aside(state.file, *why);
    state.dirty = true;
    state.whole = true;
    // A save that fails says why on standard error and leaves the nonces owed (`dirty`, `whole`):
    // the next save writes them whole.
    settle(true);
  }
}

ReplayGuard::~ReplayGuard() = default;

std::shared_ptr<ReplayGuard> ReplayGuard::of(const std::filesystem::path& file) {
  std::lock_guard hold(guards_lock());
  Slot& slot = guards()[file];
  if (!slot.guard) slot.guard.reset(new ReplayGuard(file, std::move(slot.kept)));
  ++slot.holders;
  return std::shared_ptr<ReplayGuard>(slot.guard.get(), [file](ReplayGuard*) { release(file); });
}

void ReplayGuard::release(const std::filesystem::path& file) {
  std::lock_guard hold(guards_lock());
  Slot& slot = guards()[file];
  if (--slot.holders > 0) return;
  // The last look at the file before the process may end: also when nothing new is owed to it, a
  // file deleted or put back since the last save gets the whole guard.
  slot.guard->settle(true);
  {
    std::lock_guard writing(slot.guard->state_->writing);
    slot.guard->state_->appending = fs::File();
  }
  slot.kept = std::move(slot.guard->state_);
  slot.guard.reset();
}

void ReplayGuard::settle_kept(const std::filesystem::path& file) {
  {
    std::lock_guard hold(guards_lock());
    const auto found = guards().find(file);
    if (found == guards().end() || found->second.guard || !found->second.kept) return;
    // No one holds the guard, so nothing changes what it kept meanwhile.
    const State& kept = *found->second.kept;
    if (kept.keys.empty() || (kept.left.get() && Identity::at(file) == kept.left.get())) return;
  }
  // Opened and let go: the file is read, what the process kept is added, and what the file lacks
  // is written.
  (void)of(file);
}

void ReplayGuard::watch(const std::filesystem::path& file, std::function<bool()> running) {
  bool unknown = false;  // the process never read the file
  {
    std::lock_guard hold(guards_lock());
    Slot& slot = guards()[file];
    slot.watched_while = std::move(running);
    ++slot.watches;
    if (slot.watching) return;
    slot.watching = true;
    unknown = !slot.guard && !slot.kept;
  }
  // What the file holds now is kept from here on, so that a file deleted or put back before anyone
  // holds its guard (a start while the link is down) is written again with it.
  if (unknown) (void)of(file);
  auto started =
      watch_group().start("relay-guard", [file](std::stop_token stop) { look_while_watched(file, stop); });
  if (started) return;
  log::write_stderr(
      fmt::format("relay: {}; {} is looked at only by its holders\n", started.error().fmt(), file.native()));
  std::lock_guard hold(guards_lock());
  guards()[file].watching = false;
}

void ReplayGuard::look_while_watched(const std::filesystem::path& file, const std::stop_token& stop) {
  sync::Mutex<sync::Unordered<"replay guard saver pause">> pause_lock;
  std::condition_variable_any pause;
  for (;;) {
    {
      std::unique_lock held(pause_lock);
      (void)pause.wait_for(held, stop, kSaveEvery, [] { return false; });
    }
    std::function<bool()> running;
    std::uint64_t watches = 0;
    {
      std::lock_guard hold(guards_lock());
      const Slot& slot = guards()[file];
      running = slot.watched_while;
      watches = slot.watches;
    }
    // Asked with no lock held: what it looks at may end with the answer.
    const bool go_on = !stop.stop_requested() && running && running();
    std::shared_ptr<ReplayGuard> held;
    {
      std::lock_guard hold(guards_lock());
      Slot& slot = guards()[file];
      if (!go_on) {
        // A newer watch is asked on the next round.
        if (slot.watches == watches || stop.stop_requested()) {
          slot.watching = false;
          return;
        }
        continue;
      }
      if (slot.guard) {
        ++slot.holders;
        held = std::shared_ptr<ReplayGuard>(slot.guard.get(), [file](ReplayGuard*) { release(file); });
      }
    }
    if (held) {
      held->settle();
    } else {
      settle_kept(file);
    }
  }
}

bool ReplayGuard::first_sight(const Key& key, std::string_view nonce) {
  const std::string name = key_name(key);
  {
    std::lock_guard hold(state_->lock);
    Seen& seen = state_->of_key(name);
    seen.last = ++state_->sightings;
    if (!seen.add(Nonce::of(nonce))) return false;
    state_->dirty = true;
  }
  settle(false);
  return true;
}

void ReplayGuard::in_use(const KeySet& keys) {
  std::unordered_set<std::string> names;
  for (const auto& entry : keys) names.insert(key_name(entry.key));
  std::lock_guard hold(state_->lock);
  state_->in_use = std::move(names);
}

Saved ReplayGuard::save(bool now_anyway) {
  bool wrote = false;
  Saved saved = write_owed(now_anyway, wrote);
  if (wrote) state_->unsaved->note(saved);
  return saved;
}

void ReplayGuard::settle(bool now_anyway) {
  bool wrote = false;
  Saved saved = write_owed(now_anyway, wrote);
  if (wrote) state_->unsaved->note(saved);
}

Saved ReplayGuard::write_owed(bool now_anyway, bool& wrote) {
  State& state = *state_;
  const std::lock_guard writing(state.writing);
  const auto now = Clock::now();
  bool looks = false;  // nothing new is owed: only whether the path still names the file
  bool appends = false;
  {
    std::lock_guard hold(state.lock);
    if (!state.dirty) {
      // Nothing to keep yet, or looked at less than a second ago.
      if (state.keys.empty() || (!now_anyway && now - state.checked_at < kSaveEvery)) return {};
      looks = true;
    } else if (!now_anyway && now - state.saved_at < kSaveEvery) {
      return {};
    }
    appends = !state.whole;
  }
  // Nothing but a save clears `dirty`, and this one holds `writing`: the nonces are still owed.
  const bool own_file = appends && state.appends_to_own_file();
  if (looks) {
    // Only the looks no one asked for are spaced out.
    if (!now_anyway) state.checked_at = now;
    if (own_file) return {};
  }
  // A compaction when the appended records passed their bound, unless one failed less than a
  // second ago or the disk shows no room for the copy (looked at again a second later).
  bool may_compact = now >= state.compact_after;
  if (may_compact && !room_for(state.file, state.file_size)) {
    may_compact = false;
    state.compact_after = now + kSaveEvery;
  }
  Owed owed;
  // Each key's count of nonces this save writes, marked saved once they are on disk.
  std::vector<std::pair<std::string, std::uint64_t>> taken;
  {
    std::lock_guard hold(state.lock);
    if (!own_file) state.whole = true;
    if (state.whole) {
      owed.how = Owed::How::whole;
    } else {
      owed.appended = state.appended_text();
      // Past the bound the records are folded into the file written whole when the disk allows,
      // and appended otherwise; past the largest file the guard reads only a whole write goes on.
      const std::uint64_t grown = state.file_size + owed.appended.size();
      if (grown > kMaxFile) {
        owed.how = Owed::How::whole;
      } else if (may_compact && grown > state.whole_bound() + kAppendBound) {
        owed.how = Owed::How::compact;
      }
    }
    if (owed.how != Owed::How::append) owed.whole = state.whole_text();
    taken.reserve(state.keys.size());
    for (const auto& [name, seen] : state.keys) taken.emplace_back(name, seen.added);
    state.dirty = false;
    state.whole = false;
    state.saved_at = now;
  }
  wrote = true;
  const Saved written = state.write_out(owed, now);
  std::lock_guard hold(state.lock);
  if (!written) {
    // A file no longer known (an append that could not be cut back, a copy put back as it was
    // written) is written whole by the next save; so is one owed that already.
    state.whole = state.whole || owed.how == Owed::How::whole || !state.left.get();
    state.dirty = true;
    return written;
  }
  for (const auto& [name, added] : taken) {
    if (const auto found = state.keys.find(name); found != state.keys.end()) {
      found->second.saved = std::max(found->second.saved, std::min(added, found->second.added));
    }
  }
  return written;
}

}  // namespace talvo::remote
