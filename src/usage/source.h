// The small routines every usage reader shares: opening a source file safely, reading it whole or
// line by line, listing a folder, splitting JSON lines, reading a count out of a JSON object, and a
// source file's change stamp. Failures are whole texts that begin with the path. Pure functions of
// the file system; any thread.
//
// Other programs' files are read the safe way, through fs's door for them (fs::open_outside): only
// regular files (a link to one is followed; a device, a fifo or a folder in its place is refused
// before a byte is read, and the file is opened without blocking), a whole file or one line at most
// `kMaxLine` bytes, lines read a piece at a time so no log is held whole.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "base/json/json_pick.h"
#include "base/sync/locks.h"
#include "base/sync/run_indexed.h"
#include "base/system/fs.h"
#include "store/usage/usage_store.h"

namespace talvo::usage {

namespace stdfs = std::filesystem;

// A reader's outcome: the value, or the one-line error text the scan records as broken.
template <class T>
using Read = std::expected<T, std::string>;

// The most one line of a log, or one whole JSON file, may hold.
inline constexpr std::size_t kMaxLine = std::size_t{64} << 20;

// What a line walk's buffer holds but while one of its lines is longer.
inline constexpr std::size_t kLineBuffer = std::size_t{1} << 20;

// A file as it stands to the nanosecond: its identity, length, and modification and change times.
// A file written again and given back its modification time still shows a new change time.
struct FileState {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;

  // The state `st` describes.
  static FileState of(const struct stat& st);
  friend bool operator==(const FileState&, const FileState&) = default;
};

// A source file opened for reading, with its identity and length when it was opened.
struct Source : FileState {
  fs::File file;
};

// Opens the regular file at `path` (a link to one is followed) without blocking. Errors:
// "{path}: {system error}", "{path}: not a regular file ({kind})" for a folder, a device, a fifo
// or a socket.
Read<Source> open_source(const stdfs::path& path);

// Why the thing at `path` is not a regular file (a link to one is followed): "{path}: not a
// regular file ({kind})"; none when it is one or cannot be examined.
std::optional<std::string> irregular(const stdfs::path& path);

// The one turn among the threads of a scan to hold more than kLineBuffer of another program's
// file at once: a line walk's buffer grown for a long line, or a whole file's text (`Whole`) and
// what is made of it while it lives. A thread that holds the turn takes it again at once; one that
// waits for it holds none. It stays on the thread that took it, and no thread that holds it waits
// for another reader (`read_files_at_once` is not called in it).
class LongTurn {
 public:
  LongTurn() = default;
  LongTurn(LongTurn&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  LongTurn& operator=(LongTurn&&) = delete;
  LongTurn(const LongTurn&) = delete;
  ~LongTurn() { let_go(); }

  void take();
  void let_go() noexcept;
  bool held() const { return held_; }
  // Whether this thread holds the turn, by this LongTurn or another.
  static bool here();

 private:
  bool held_ = false;
};

// A file's whole text as `read` read it. A text past kLineBuffer holds the long turn while it
// lives, so the texts and the long lines of a scan take one cap among all its threads at most:
// what is made of it (a parsed document) is made and dropped before it goes.
class Whole {
 public:
  const std::string& text() const { return text_; }
  operator std::string_view() const { return text_; }  // NOLINT(google-explicit-constructor)

 private:
  friend Read<Whole> read(const stdfs::path& path);
  LongTurn turn_;
  std::string text_;
};

// The file's whole text, or "{path}: {system error}", the errors of `open_source`, or
// "{path}: larger than 64 MiB".
Read<Whole> read(const stdfs::path& path);

// The entries of a folder (not recursive), sorted; empty when the folder cannot be read.
std::vector<stdfs::path> list(const stdfs::path& folder);

// The same for a folder that is a folder itself: empty when `folder` is a link.
std::vector<stdfs::path> own_list(const stdfs::path& folder);

// A file time in nanoseconds, held at the ends of the range for times past them.
std::int64_t ns_of(const struct timespec& t);

// An entry of a folder, whether it is a folder itself (a link to one is not), and for a file its
// stamp when the listing took one, with the same examination to the nanosecond.
struct Entry {
  std::string path;
  bool folder = false;
  std::optional<Stamp> stamp;
  std::optional<FileState> state;

  std::string_view name() const { return std::string_view(path).substr(path.rfind('/') + 1); }
};

// Which files of a folder a listing keeps, by name.
using Keep = std::function<bool(std::string_view name)>;

// The files of one unit and their stamps as its listing took them: `stamps` is empty when the
// listing took none, and the scan takes them by path. `states` holds the same examinations to the
// nanosecond, when the listing kept them.
struct Listed {
  std::vector<std::string> files;
  std::vector<std::optional<Stamp>> stamps;
  std::vector<std::optional<FileState>> states;
};

// The entries of a folder (not recursive), sorted, each with its kind as the listing gives it;
// empty when the folder cannot be read.
std::vector<Entry> entries(const stdfs::path& folder);

// An open folder, for listing it and examining what lies under it without walking its path again.
class Folder {
 public:
  // Opens the folder at `path` (a link to one is followed unless `follow_link` is false); none
  // when it cannot be opened as a folder.
  static std::optional<Folder> open(const stdfs::path& path, bool follow_link = true);

  // Its entries as `usage::entries` gives them; with `keep`, of its files only those whose name it
  // takes, each with its stamp (links followed).
  std::vector<Entry> entries(const Keep* keep = nullptr) const;
  std::vector<Entry> stamped(const Keep& keep) const;

  // The files whose name `keep` takes of the folder at `relative` under this one (none when that is
  // a link or cannot be read), sorted, each with its stamp. A folder whose identity and change times
  // are those of an earlier listing, which saw it unchanged for two seconds, is not read again: its
  // names are remembered.
  std::vector<Entry> own_files(const std::string& relative, const Keep& keep) const;

 private:
  explicit Folder(fs::File file) : file_(std::move(file)) {}
  fs::File file_;
};

// The entries of a folder that are folders themselves, not links to one, sorted.
std::vector<stdfs::path> subfolders(const stdfs::path& folder);

// Whether something at `path` is a folder itself, not a link to one.
bool is_own_folder(const stdfs::path& path);

// The JSON value of every line of `text` that parses, in order; blank lines and lines that do not
// parse are skipped. "{path}: no line parses as JSON" when lines were there and none parsed.
Read<std::vector<Json>> json_lines(const stdfs::path& path, std::string_view text);

// The same, keeping only the lines that contain `needle`: the others are never parsed, except to
// tell whether any line parses at all when none of the kept ones did.
Read<std::vector<Json>> json_lines_with(const stdfs::path& path, std::string_view text,
                                        std::string_view needle);

// What a line reader made of one line: whether it parsed as JSON, or the error that ends the read.
using LineTaken = Read<bool>;

// The walk under both: hands `take` every line of `text` that contains `needle` and is not blank,
// in order, with `json::Tail::padded` when at least `json::kReadPadding` bytes of `text` follow it;
// an error of `take` ends the walk and is returned. Errors as `json_lines_with`.
Read<void> each_json_line(const stdfs::path& path, std::string_view text, std::string_view needle,
                          const std::function<LineTaken(std::string_view line, json::Tail tail)>& take);

// Where a walk over a file's lines stopped, and what it must know to go on from there when the
// file only grew: the file's identity, the offset after its last whole line, a digest of the file's
// first bytes and the bytes before that offset (to tell the earlier bytes are unchanged) and what
// the walk learned of the lines so far.
struct LineMark {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t end = 0;
  std::string tail;             // at most the last 1 KiB before `end`
  std::uint64_t head = 0;       // digest of the first `head_size` bytes
  std::uint64_t head_size = 0;  // at most 1 KiB, fixed by the first walk
  std::uint64_t size = 0;       // the file's length, modification and change times when the walk ended
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool torn = false;            // the file ended inside a line, which was read as it stood
  bool parsed = false;          // a kept line parsed
  bool skipped_parses = false;  // a line left out for lacking the needle parses
  bool failed = false;          // a line did not parse
};

// Whether `mark` (from an earlier walk of a file) goes on in `source`: the same file, unchanged
// since the walk or longer than where it stopped, its first bytes and its bytes before the mark
// unchanged, and that walk did not end inside a line. A file of the same length whose modification
// or change time changed was written over, not added to: it does not go on (the change time tells
// a file written again and given back its modification time).
bool continues(const Source& source, const LineMark& mark);

// What readers keep in memory between scans (what a walk learned of a log, a folder's names), by
// key, up to about `limit` bytes: an item that does not fit pushes out those used longest ago.
// Taking an item out and putting it back marks it used. Any thread.
template <class T>
class Memo {
 public:
  explicit Memo(std::size_t limit) : limit_(limit) {}

  // What is kept for `key`, taken out; none when nothing is.
  std::optional<T> take(const std::string& key) {
    std::lock_guard hold(lock_);
    const auto it = items_.find(key);
    if (it == items_.end()) return std::nullopt;
    T out = std::move(it->second->value);
    drop(it);
    return out;
  }

  // Keeps `value` for `key`, about `weight` bytes of it; nothing when it alone is over the limit.
  void put(const std::string& key, T value, std::size_t weight) {
    std::lock_guard hold(lock_);
    if (const auto it = items_.find(key); it != items_.end()) drop(it);
    if (weight > limit_) return;
    while (weight_ + weight > limit_ && !order_.empty()) drop(items_.find(order_.front().key));
    order_.push_back(Item{key, std::move(value), weight});
    items_.emplace(key, std::prev(order_.end()));
    weight_ += weight;
  }

 private:
  struct Item {
    std::string key;
    T value;
    std::size_t weight = 0;
  };
  using Order = std::list<Item>;

  void drop(typename std::unordered_map<std::string, typename Order::iterator>::iterator it) {
    weight_ -= it->second->weight;
    order_.erase(it->second);
    items_.erase(it);
  }

  sync::Mutex<sync::Unordered<"usage source cache">> lock_;
  Order order_;  // least recently kept first
  std::unordered_map<std::string, typename Order::iterator> items_;
  std::size_t weight_ = 0;
  const std::size_t limit_;
};

// A line reader's view of one line: its text and the offset of its first byte in the file.
using LineAt = std::function<LineTaken(std::string_view line, std::uint64_t at, json::Tail tail)>;

// Walks the lines of `source` from `mark.end` (0 for a fresh mark) to its end, a piece at a time,
// as `each_json_line` walks a text, and moves `mark` to where it stopped. A line over `kMaxLine`
// ends the walk with "{path}: a line is longer than 64 MiB" as soon as its length shows it (read on
// in pieces that are dropped, never gathered); a read error with "{path}: {system error}". Every
// line is handed over padded. However many threads walk at once, one buffer at a time grows past
// kLineBuffer to hold a longer line (the others wait for their turn), so the walks of a scan hold
// kLineBuffer per thread and one line cap among them at most.
Read<void> each_json_line(const stdfs::path& path, Source& source, LineMark& mark, std::string_view needle,
                          const LineAt& take);

// Opens the file at `path` and walks all of its lines.
Read<void> each_json_line(const stdfs::path& path, std::string_view needle,
                          const std::function<LineTaken(std::string_view line, json::Tail tail)>& take);

// Hands `take` every line of the file at `path` as it stands (without its line feed; blank lines
// and lines that are no JSON too), in order, read a piece at a time as `each_json_line` reads,
// until `take` says false. Errors: those of `open_source`, "{path}: a line is longer than 64 MiB",
// "{path}: {system error}".
Read<void> each_line(const stdfs::path& path, const std::function<bool(std::string_view line)>& take);

// For tests: the cap of one line the walks take (0 sets kMaxLine back), and the most bytes the
// walks' line buffers held at once, all threads together, since the last reset.
void set_line_cap(std::size_t cap);
std::size_t line_buffers_peak();
void reset_line_buffers_peak();

// Every line of the file at `path` that parses, as `json_lines` gives them from a text.
Read<std::vector<Json>> json_file_lines(const stdfs::path& path);

// Records whose time does not read, counted on this thread while a unit is read: a reader notes
// each one it skips (or `n` of them), the scan takes the count after each unit.
void note_unreadable_time(std::uint64_t n = 1);
std::uint64_t take_unreadable_times();

// The bytes read from source files on this thread so far (saturating), with those other threads
// read on its behalf (`count_bytes_read`).
std::uint64_t bytes_read();
// Counts `bytes` as read on this thread: a scan that reads its units on other threads counts what
// they read as its own.
void count_bytes_read(std::uint64_t bytes);

// A value as a count: a negative number is 0, a fraction is cut towards zero, a number past the
// range is the largest count; absent or not a number: 0.
std::uint64_t count_of(json::View v);
// The member `key` of an object as a count by that rule; missing, or no object: 0.
std::uint64_t num(const Json& v, std::string_view key);

// How many threads read at once, the units of a scan or the files of one unit: one per core, at
// most eight, unless set (tests compare reads on one thread with reads on several; 0 sets it back).
std::size_t read_workers();
void set_read_workers(std::size_t workers);

// Below this many bytes in all, the files of a unit are read on one thread: starting others
// would cost more than it saves.
inline constexpr std::uint64_t kReadAtOnceBytes = std::uint64_t{4} << 20;

// Runs `job(i)` for every file i below `n` of a unit whose files hold `bytes` in all: on
// `read_workers()` threads from `kReadAtOnceBytes` on, else on this one. What the jobs read, and
// the records whose time did not read that they noted, count on this thread as if it had read
// them. A job touches nothing another job touches.
template <class Job>
void read_files_at_once(std::size_t n, std::uint64_t bytes, const Job& job) {
#ifndef NDEBUG
  // The jobs may wait for the long turn: a caller that holds it would wait for them in turn.
  if (LongTurn::here()) std::abort();
#endif
  const std::size_t workers = read_workers();
  if (n < 2 || bytes < kReadAtOnceBytes || workers < 2) {
    for (std::size_t i = 0; i < n; ++i) job(i);
    return;
  }
  const auto caller = std::this_thread::get_id();
  std::vector<std::uint64_t> read(n), unreadable(n);
  par::run_indexed(n, workers, "usage", [&](std::size_t i) {
    if (std::this_thread::get_id() == caller) return job(i);
    const std::uint64_t before = bytes_read();
    job(i);
    read[i] = bytes_read() - before;
    unreadable[i] = take_unreadable_times();
  });
  for (std::size_t i = 0; i < n; ++i) {
    count_bytes_read(read[i]);
    if (unreadable[i] != 0) note_unreadable_time(unreadable[i]);
  }
}

// The file's stamp (links followed), or none when it cannot be examined.
std::optional<Stamp> stamp(const stdfs::path& path);

// The path as the ledger keys it: its text with invalid UTF-8 replaced.
std::string path_key(const stdfs::path& path);
std::string path_key(const std::string& path);

namespace detail {
// Tests: moves the clock that `Folder::own_files` holds a folder's times against `ahead` into the
// future (0 puts it back), so that a folder just written counts as unchanged for long enough.
void advance_folder_clock(std::chrono::seconds ahead);
}  // namespace detail

}  // namespace talvo::usage
