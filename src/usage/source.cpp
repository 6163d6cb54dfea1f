#include "usage/source.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/common/saturate.h"
#include "base/common/text.h"
#include "base/system/fs.h"

namespace talvo::usage {
namespace {

constexpr std::size_t kChunk = kLineBuffer;
constexpr std::size_t kMarkTail = 1024;

thread_local std::uint64_t unreadable_times = 0;
thread_local std::uint64_t read_total = 0;

std::string system_error(const stdfs::path& path) {
  return fmt::format("{}: {}", path_key(path), std::strerror(errno));
}

// Why the file at `path` was not read, as the scan records it.
std::string not_read(const stdfs::path& path, const fs::Unread& why) {
  return fmt::format("{}: {}", path_key(path), why.reason());
}

Stamp stamp_of(const struct stat& st) {
  Stamp out;
  out.mtime = st.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0;
  out.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  out.dev = static_cast<std::uint64_t>(st.st_dev);
  out.ino = static_cast<std::uint64_t>(st.st_ino);
  out.ctime = ns_of(st.st_ctim);
  return out;
}

// One entry of a folder as the listing gives it.
struct Named {
  std::string name;
  bool folder = false;
  friend auto operator<=>(const Named&, const Named&) = default;
};

// The entries of the open folder `dir` (closed here) sorted by name, each with its kind as the
// listing gives it (an lstat when it gives none; never a link's target).
std::vector<Named> read_names(DIR* dir) {
  std::vector<Named> names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool folder_here = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      folder_here = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    names.push_back(Named{std::string(name), folder_here});
  }
  ::closedir(dir);
  std::ranges::sort(names);
  return names;
}

// "{folder}/{name}".
std::string joined(const std::string& folder, std::string_view name) {
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  out.append(folder);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// The entries of the folder open as `fd` (left open), as `read_names` gives them; empty when it
// cannot be read.
std::vector<Named> names_at(int fd, const char* relative, int flags) {
  const int listing = ::openat(fd, relative, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
  if (listing < 0) return {};
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    ::close(listing);
    return {};
  }
  return read_names(dir);
}

// What `Folder::own_files` last read of a folder, and the folder's identity and change times then.
struct KnownFolder {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  std::vector<Named> names;
};

// The folders `Folder::own_files` remembers, by path.
Memo<KnownFolder>& known_folders() {
  static auto* known = new Memo<KnownFolder>(std::size_t{16} << 20);
  return *known;
}

// About how many bytes `folder` takes in memory.
std::size_t weight_of(const std::string& path, const KnownFolder& folder) {
  std::size_t out = sizeof(KnownFolder) + path.size();
  for (const auto& named : folder.names) out += sizeof(Named) + named.name.size();
  return out;
}

std::vector<stdfs::path> paths(std::vector<Entry>&& listed) {
  std::vector<stdfs::path> out;
  out.reserve(listed.size());
  for (auto& entry : listed) out.push_back(std::move(entry.path));
  return out;
}

std::vector<Entry> listed(const stdfs::path& folder, bool follow_link) {
  const auto open = Folder::open(folder, follow_link);
  return open ? open->entries() : std::vector<Entry>{};
}

// One line of a walk: filtered by `needle`, trimmed of its "\r", blank ones skipped; what parsed
// is noted in `mark`.
LineTaken walk_line(std::string_view line, std::uint64_t at, json::Tail tail, std::string_view needle,
                    LineMark& mark, const LineAt& take) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find(needle) == std::string_view::npos) {
    // Only asked while nothing parsed, and only until one line does.
    if (!mark.parsed && !mark.skipped_parses && !text::trim(line).empty()) {
      mark.skipped_parses = Json::accept(line);
      mark.failed = mark.failed || !mark.skipped_parses;
    }
    return true;
  }
  if (text::trim(line).empty()) return true;
  auto taken = take(line, at, tail);
  if (!taken) return taken;
  if (*taken) {
    mark.parsed = true;
  } else {
    mark.failed = true;
  }
  return true;
}

Read<void> walk_end(const stdfs::path& path, const LineMark& mark) {
  if (!mark.parsed && !mark.skipped_parses && mark.failed) {
    return std::unexpected(fmt::format("{}: no line parses as JSON", path_key(path)));
  }
  return {};
}

// Reads up to `n` bytes at `at`; fewer only at the end of the file.
Read<std::size_t> read_at(const stdfs::path& path, const Source& source, char* into, std::size_t n,
                          std::uint64_t at) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(source.file.fd(), into + got, n - got, static_cast<off_t>(at + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error(path));
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
    read_total = sat::add(read_total, static_cast<std::uint64_t>(r));
  }
  return got;
}

// How far ahead of the system's clock `own_files` reads the time (`detail::advance_folder_clock`).
std::atomic<std::int64_t> g_folder_clock_ahead_ns{0};

}  // namespace

// Moves the bytes that follow `tail` in the file onto its end, keeping its last `kMarkTail`.
void roll_tail(std::string& tail, std::string_view more) {
  if (more.size() >= kMarkTail) {
    tail.assign(more.substr(more.size() - kMarkTail));
    return;
  }
  const std::size_t drop = tail.size() + more.size() > kMarkTail ? tail.size() + more.size() - kMarkTail : 0;
  tail.erase(0, drop);
  tail.append(more);
}

std::optional<std::string> irregular(const stdfs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
  return not_read(path, fs::Unread{.why = fs::Unread::Why::not_regular, .mode = st.st_mode});
}

Read<Source> open_source(const stdfs::path& path) {
  auto opened = fs::open_outside(path);
  if (!opened) return std::unexpected(not_read(path, opened.error()));
  Source out;
  static_cast<FileState&>(out) = FileState::of(opened->st);
  out.file = std::move(opened->file);
  return out;
}

Read<Whole> read(const stdfs::path& path) {
  auto opened = fs::open_outside(path);
  if (!opened) return std::unexpected(not_read(path, opened.error()));
  Whole out;
  // A file past kChunk by its size waits for the turn before it is read; one that holds more than
  // its size said is read again in the turn.
  const bool large = opened->size() > kChunk;
  if (large && opened->size() <= kMaxLine) out.turn_.take();
  auto text = fs::read_outside(*opened, large || LongTurn::here() ? kMaxLine : kChunk);
  if (!text && text.error().why == fs::Unread::Why::too_large && !large && !LongTurn::here()) {
    read_total = sat::add(read_total, kChunk + 1);
    out.turn_.take();
    text = fs::read_outside(*opened, kMaxLine);
  }
  if (!text) {
    // A file over the cap by its size is not read; one that held more than its size said was read
    // to one byte past the cap.
    if (text.error().why == fs::Unread::Why::too_large && opened->size() <= kMaxLine)
      read_total = sat::add(read_total, kMaxLine + 1);
    return std::unexpected(not_read(path, text.error()));
  }
  read_total = sat::add(read_total, static_cast<std::uint64_t>(text->size()));
  out.text_ = std::move(*text);
  return out;
}

std::optional<Folder> Folder::open(const stdfs::path& path, bool follow_link) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW));
  if (fd < 0) return std::nullopt;
  return Folder(fs::File(fd, path));
}

std::vector<Entry> Folder::entries(const Keep* keep) const {
  std::vector<Entry> out;
  const std::string& base = file_.path().native();
  for (auto& [name, folder_here] : names_at(file_.fd(), ".", 0)) {
    if (folder_here || keep == nullptr) {
      out.push_back(Entry{joined(base, name), folder_here, std::nullopt, std::nullopt});
      continue;
    }
    if (!(*keep)(name)) continue;
    struct stat st {};
    const bool there = ::fstatat(file_.fd(), name.c_str(), &st, 0) == 0;
    out.push_back(Entry{joined(base, name), false, there ? std::optional(stamp_of(st)) : std::nullopt,
                        there ? std::optional(FileState::of(st)) : std::nullopt});
  }
  return out;
}

std::vector<Entry> Folder::stamped(const Keep& keep) const { return entries(&keep); }

std::vector<Entry> Folder::own_files(const std::string& relative, const Keep& keep) const {
  struct stat st {};
  if (::fstatat(file_.fd(), relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
    return {};
  KnownFolder now{static_cast<std::uint64_t>(st.st_dev),
                  static_cast<std::uint64_t>(st.st_ino),
                  ns_of(st.st_mtim),
                  ns_of(st.st_ctim),
                  {}};
  const std::string folder = joined(file_.path().native(), relative);
  auto held = known_folders().take(folder);
  if (held && held->dev == now.dev && held->ino == now.ino && held->mtime_ns == now.mtime_ns &&
      held->ctime_ns == now.ctime_ns) {
    now.names = std::move(held->names);
  } else {
    now.names = names_at(file_.fd(), relative.c_str(), O_NOFOLLOW);
  }
  // A folder changed within the last two seconds may change again within the same tick of its
  // clock, which its times would not show: it is read again next time.
  struct timespec clock {};
  ::clock_gettime(CLOCK_REALTIME, &clock);
  const bool settled =
      std::max(now.mtime_ns, now.ctime_ns) < ns_of(clock) + g_folder_clock_ahead_ns.load() - 2'000'000'000;
  std::vector<Entry> out;
  for (const auto& [name, folder_here] : now.names) {
    if (folder_here || !keep(name)) continue;
    const std::string inner = joined(relative, name);
    struct stat file_st {};
    const bool there = ::fstatat(file_.fd(), inner.c_str(), &file_st, 0) == 0;
    out.push_back(Entry{joined(folder, name), false, there ? std::optional(stamp_of(file_st)) : std::nullopt,
                        there ? std::optional(FileState::of(file_st)) : std::nullopt});
  }
  if (settled) {
    const std::size_t weight = weight_of(folder, now);
    known_folders().put(folder, std::move(now), weight);
  }
  return out;
}

namespace detail {
void advance_folder_clock(std::chrono::seconds ahead) {
  g_folder_clock_ahead_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(ahead).count());
}
}  // namespace detail

std::vector<stdfs::path> list(const stdfs::path& folder) { return paths(listed(folder, true)); }

std::vector<stdfs::path> own_list(const stdfs::path& folder) { return paths(listed(folder, false)); }

Read<std::vector<Json>> json_lines(const stdfs::path& path, std::string_view text) {
  return json_lines_with(path, text, {});
}

namespace {

// The JSON values of the lines `walk` offers (it takes the per-line callback), in order; lines
// that do not parse are passed over.
template <class Walk>
Read<std::vector<Json>> collect_json_lines(Walk&& walk) {
  std::vector<Json> out;
  auto walked = walk([&](std::string_view line, json::Tail) -> LineTaken {
    Json value = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return false;
    out.push_back(std::move(value));
    return true;
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return out;
}

}  // namespace

Read<std::vector<Json>> json_lines_with(const stdfs::path& path, std::string_view text,
                                        std::string_view needle) {
  return collect_json_lines([&](const auto& take) { return each_json_line(path, text, needle, take); });
}

Read<void> each_json_line(const stdfs::path& path, std::string_view text, std::string_view needle,
                          const std::function<LineTaken(std::string_view line, json::Tail tail)>& take) {
  LineMark mark;
  const LineAt at_take = [&](std::string_view line, std::uint64_t, json::Tail tail) {
    return take(line, tail);
  };
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    const std::size_t after =
        text.size() - (static_cast<std::size_t>(line.data() - text.data()) + line.size());
    auto walked = walk_line(line, 0, after >= json::kReadPadding ? json::Tail::padded : json::Tail::none,
                            needle, mark, at_take);
    if (!walked) return std::unexpected(std::move(walked.error()));
  }
  return walk_end(path, mark);
}

namespace {

// Whether `source` is the file the walk that made `mark` read, as it stood when that walk ended at
// its end: the same identity, length and times, and the walk ended on a line feed at the length.
bool stands_at(const Source& source, const LineMark& mark) {
  return mark.end > 0 && !mark.torn && mark.dev == source.dev && mark.ino == source.ino &&
         mark.end == source.size && mark.size == source.size && mark.mtime_ns == source.mtime_ns &&
         mark.ctime_ns == source.ctime_ns;
}

}  // namespace

bool continues(const Source& source, const LineMark& mark) {
  if (mark.torn || mark.dev != source.dev || mark.ino != source.ino) return false;
  const bool unchanged =
      source.size == mark.size && source.mtime_ns == mark.mtime_ns && source.ctime_ns == mark.ctime_ns;
  if (!unchanged && source.size <= mark.end) return false;
  if (mark.tail.size() > mark.end || mark.head_size > mark.end) return false;
  if (mark.head_size > 0) {
    std::string head(static_cast<std::size_t>(mark.head_size), '\0');
    const auto got = read_at({}, source, head.data(), head.size(), 0);
    if (!got || *got != head.size() || std::hash<std::string_view>{}(head) != mark.head) return false;
  }
  std::string now(mark.tail.size(), '\0');
  const auto got = read_at({}, source, now.data(), now.size(), mark.end - mark.tail.size());
  return got && *got == now.size() && now == mark.tail;
}

namespace {

// The line buffers of every walk on every thread: their bytes now and the most they came to, the
// cap of one line (kMaxLine unless a test set it), and the one turn that lets a walk's buffer
// grow past kChunk. A walk holds at most kChunk until one of its lines outgrows that; then it
// waits for the turn, so however many threads walk at once, one buffer at a time holds a long
// line: the walks take at most one kChunk each and one line cap among them.
std::atomic<std::size_t> buffers_held{0};
std::atomic<std::size_t> buffers_peak{0};
std::atomic<std::size_t> line_cap_set{0};
std::atomic<bool> long_line_busy{false};
// Whether this thread holds the turn (a walk inside another's line does not wait for it again).
thread_local bool long_line_here = false;

}  // namespace

void LongTurn::take() {
  if (held_ || long_line_here) return;
  while (long_line_busy.exchange(true, std::memory_order_acquire)) long_line_busy.wait(true, std::memory_order_relaxed);
  held_ = long_line_here = true;
}

void LongTurn::let_go() noexcept {
  if (!held_) return;
  held_ = long_line_here = false;
  long_line_busy.store(false, std::memory_order_release);
  long_line_busy.notify_one();
}

bool LongTurn::here() { return long_line_here; }

namespace {

std::size_t line_cap() {
  const std::size_t set = line_cap_set.load(std::memory_order_relaxed);
  return set != 0 ? set : kMaxLine;
}

// A walk's buffer, padded past its room, counted in `buffers_held` while it lives.
class LineBuffer {
 public:
  explicit LineBuffer(std::size_t room) { place(room); }
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  ~LineBuffer() {
    std::free(data_);
    buffers_held.fetch_sub(bytes(), std::memory_order_relaxed);
  }

  char* data() const { return data_; }
  std::size_t room() const { return room_; }

  // Room for `room` bytes, what it holds kept; past kChunk only once the turn is this walk's.
  void grow(std::size_t room) {
    if (room > kChunk) turn_.take();
    place(room);
  }

  // Back to kChunk once what is kept fits there, letting the turn go.
  void settle(std::size_t keep) {
    if (room_ <= kChunk || keep > kChunk) return;
    place(kChunk);
    turn_.let_go();
  }

 private:
  std::size_t bytes() const { return room_ + json::kReadPadding; }

  // A buffer of `room` takes the place of the old one, whose first min(room, old room) bytes it
  // keeps (realloc may move a large buffer's pages instead of copying them).
  void place(std::size_t room) {
    const std::size_t before = data_ != nullptr ? bytes() : 0;
    auto* moved = static_cast<char*>(std::realloc(data_, room + json::kReadPadding));
    if (moved == nullptr) throw std::bad_alloc();
    data_ = moved;
    room_ = room;
    const std::size_t change = bytes() - before;  // modulo: a smaller buffer takes bytes off
    const std::size_t now = buffers_held.fetch_add(change, std::memory_order_relaxed) + change;
    std::size_t peak = buffers_peak.load(std::memory_order_relaxed);
    while (now > peak && !buffers_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
  }

  char* data_ = nullptr;
  std::size_t room_ = 0;
  LongTurn turn_;  // let go after the buffer, which is freed first
};

// How many bytes the line that goes on at `at` still holds before its line feed (or the end of the
// file), read in pieces that are dropped; one past `most` once it holds more, without reading on.
Read<std::uint64_t> line_length(const stdfs::path& path, const Source& source, std::uint64_t at,
                                std::uint64_t most) {
  char piece[64 * 1024];
  std::uint64_t length = 0;
  for (;;) {
    const auto got = read_at(path, source, piece, sizeof piece, at + length);
    if (!got) return std::unexpected(std::move(got.error()));
    if (const void* nl = std::memchr(piece, '\n', *got))
      return length + static_cast<std::uint64_t>(static_cast<const char*>(nl) - piece);
    length += *got;
    if (length > most) return most + 1;
    if (*got < sizeof piece) return length;
  }
}

std::string longer_than(const stdfs::path& path, std::size_t cap) {
  const std::string size = cap % (std::size_t{1} << 20) == 0 ? fmt::format("{} MiB", cap >> 20)
                                                            : fmt::format("{} bytes", cap);
  return fmt::format("{}: a line is longer than {}", path_key(path), size);
}

// The walk under `each_json_line` and `each_line`: hands `line_at` every line of `source` from
// `mark.end` on as it stands (without its line feed), and moves `mark` to where it stopped. A line
// longer than the cap ends the walk as soon as its length shows it, found in pieces that are
// dropped: it is never gathered.
Read<void> walk_lines(const stdfs::path& path, Source& source, LineMark& mark, const LineAt& line_at) {
  mark.dev = source.dev;
  mark.ino = source.ino;
  mark.torn = false;
  if (mark.end == 0) {
    mark.tail.clear();
    mark.head_size = 0;
  }
  const std::size_t cap = line_cap();
  std::uint64_t from = mark.end;
  // buf[0, have) holds the file's bytes from `from`; the padding past the room is always there.
  // A small file gets a small buffer.
  const std::uint64_t left = source.size > from ? source.size - from : 0;
  LineBuffer buf(static_cast<std::size_t>(std::clamp<std::uint64_t>(left + 1, 4096, kChunk)));
  std::size_t have = 0;
  for (;;) {
    if (have == buf.room()) {
      // One line fills the buffer: how long it is is found first, by reading on in pieces that
      // are dropped, so a line past the cap is never gathered; one within it gets its room.
      auto length = line_length(path, source, from + have, cap - std::min(cap, have));
      if (!length) return std::unexpected(std::move(length.error()));
      if (have + *length > cap) return std::unexpected(longer_than(path, cap));
      buf.grow(have + *length + 1);
    }
    const auto got = read_at(path, source, buf.data() + have, buf.room() - have, from + have);
    if (!got) return std::unexpected(std::move(got.error()));
    const bool at_end = *got < buf.room() - have;
    have += *got;
    std::size_t start = 0;
    for (;;) {
      const void* nl = std::memchr(buf.data() + start, '\n', have - start);
      if (nl == nullptr) break;
      const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data());
      auto walked = line_at({buf.data() + start, end - start}, from + start, json::Tail::padded);
      if (!walked) return std::unexpected(std::move(walked.error()));
      start = end + 1;
    }
    // A line that grew past the cap while it was read.
    if (have - start > cap) return std::unexpected(longer_than(path, cap));
    if (at_end) {
      if (have > start) {
        // The last line lacks its line feed: read as it stands, but a later walk starts before it.
        mark.torn = true;
        auto walked = line_at({buf.data() + start, have - start}, from + start, json::Tail::padded);
        if (!walked) return std::unexpected(std::move(walked.error()));
      }
      mark.end = from + start;
      roll_tail(mark.tail, {buf.data(), start});
      break;
    }
    roll_tail(mark.tail, {buf.data(), start});
    std::memmove(buf.data(), buf.data() + start, have - start);
    have -= start;
    from += start;
    // A long line handed over, the buffer goes back to its usual size and the turn to the others.
    buf.settle(have);
  }
  if (struct stat st{}; ::fstat(source.file.fd(), &st) == 0) {
    mark.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    mark.mtime_ns = ns_of(st.st_mtim);
    mark.ctime_ns = ns_of(st.st_ctim);
  } else {
    // Nothing tells a later walk the file stayed as it was: it reads whole.
    mark.torn = true;
  }
  if (mark.head_size == 0 && mark.end > 0) {
    std::string head(static_cast<std::size_t>(std::min<std::uint64_t>(mark.end, kMarkTail)), '\0');
    const auto got = read_at(path, source, head.data(), head.size(), 0);
    if (!got) return std::unexpected(std::move(got.error()));
    head.resize(*got);
    mark.head = std::hash<std::string_view>{}(head);
    mark.head_size = head.size();
  }
  return {};
}

}  // namespace

void set_line_cap(std::size_t cap) { line_cap_set.store(cap, std::memory_order_relaxed); }
std::size_t line_buffers_peak() { return buffers_peak.load(std::memory_order_relaxed); }
void reset_line_buffers_peak() {
  buffers_peak.store(buffers_held.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

Read<void> each_json_line(const stdfs::path& path, Source& source, LineMark& mark, std::string_view needle,
                          const LineAt& take) {
  // A file that stands as the walk that made the mark left it has nothing past the mark: there is
  // nothing to read, and the mark stays as it is.
  if (stands_at(source, mark)) return walk_end(path, mark);
  auto walked = walk_lines(path, source, mark, [&](std::string_view line, std::uint64_t at, json::Tail tail) {
    return walk_line(line, at, tail, needle, mark, take);
  });
  if (!walked) return walked;
  return walk_end(path, mark);
}

Read<void> each_json_line(const stdfs::path& path, std::string_view needle,
                          const std::function<LineTaken(std::string_view line, json::Tail tail)>& take) {
  auto source = open_source(path);
  if (!source) return std::unexpected(std::move(source.error()));
  LineMark mark;
  return each_json_line(
      path, *source, mark, needle,
      [&](std::string_view line, std::uint64_t, json::Tail tail) { return take(line, tail); });
}

Read<void> each_line(const stdfs::path& path, const std::function<bool(std::string_view line)>& take) {
  auto source = open_source(path);
  if (!source) return std::unexpected(std::move(source.error()));
  LineMark mark;
  bool stopped = false;
  auto walked =
      walk_lines(path, *source, mark, [&](std::string_view line, std::uint64_t, json::Tail) -> LineTaken {
        if (take(line)) return true;
        stopped = true;
        return std::unexpected(std::string());
      });
  if (!walked && stopped) return {};
  return walked;
}

Read<std::vector<Json>> json_file_lines(const stdfs::path& path) {
  return collect_json_lines([&](const auto& take) { return each_json_line(path, {}, take); });
}

void note_unreadable_time(std::uint64_t n) { unreadable_times = sat::add(unreadable_times, n); }

std::uint64_t take_unreadable_times() { return std::exchange(unreadable_times, 0); }

namespace {

// 0 until set.
std::atomic<std::size_t> g_read_workers{0};

}  // namespace

std::size_t read_workers() {
  static const std::size_t cores = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  const std::size_t set = g_read_workers.load();
  return set == 0 ? cores : set;
}

void set_read_workers(std::size_t workers) { g_read_workers.store(workers); }

std::uint64_t bytes_read() { return read_total; }

void count_bytes_read(std::uint64_t bytes) { read_total = sat::add(read_total, bytes); }

std::uint64_t count_of(json::View v) {
  if (const auto n = v.unsigned_number()) return *n;
  if (v.signed_number()) return 0;
  if (const auto f = v.fraction()) {
    const double d = std::trunc(*f);
    if (!(d > 0)) return 0;
    if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(d);
  }
  return 0;
}

std::uint64_t num(const Json& v, std::string_view key) { return count_of(json::View::of(v)[key]); }

std::optional<Stamp> stamp(const stdfs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stamp_of(st);
}

std::vector<Entry> entries(const stdfs::path& folder) { return listed(folder, true); }

std::vector<stdfs::path> subfolders(const stdfs::path& folder) {
  std::vector<stdfs::path> out;
  for (auto& entry : entries(folder)) {
    if (entry.folder) out.push_back(std::move(entry.path));
  }
  return out;
}

bool is_own_folder(const stdfs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string path_key(const stdfs::path& path) { return text::lossy_utf8(path.native()); }

std::string path_key(const std::string& path) { return text::lossy_utf8(path); }

FileState FileState::of(const struct stat& st) {
  return FileState{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0, ns_of(st.st_mtim),
                   ns_of(st.st_ctim)};
}

std::int64_t ns_of(const struct timespec& t) {
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(std::int64_t{t.tv_sec}, std::int64_t{1'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, std::int64_t{t.tv_nsec}, &ns)) {
    return t.tv_sec < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return ns;
}

}  // namespace talvo::usage
