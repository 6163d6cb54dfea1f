/*
 * Moves a user's data from the legacy folder to the current one by copying, leaving the legacy
 * folder in place. Cheap checks come first, then a file lock admits one process at a time and the
 * checks are repeated. The tree is copied into a staging folder beside the target, a marker is
 * added, and one rename puts the whole in place. The marker therefore arrives together with the
 * data, and its presence ends later runs early. Failures after staging begins remove the staging
 * folder and return an error.
 */
#include "store/root/migrate.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "base/common/env.h"
#include "base/common/log.h"
#include "base/common/text.h"
#include "base/json/json_fields.h"
#include "platform/dirs.h"

namespace talvo::migrate {
namespace {

// An I/O error as the failure messages quote it: the system's text and its number.
std::string io_text(std::error_code ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }
std::string errno_text(int err) { return io_text(std::error_code(err, std::system_category())); }

std::string show(const stdfs::path& p) { return text::lossy_utf8(p.native()); }

Result<MigrationOutcome> failure(std::string message) { return fail(error::Error::msg(std::move(message))); }

// Entries that hold no data to copy; opening a fifo for reading could also block until a writer
// appears.
bool is_special(stdfs::file_type t) {
  using stdfs::file_type;
  return t == file_type::socket || t == file_type::fifo || t == file_type::block || t == file_type::character;
}

// Looks at the entry itself, so a dangling link counts as existing. A lookup that fails, for
// example for lack of permission, counts as absent.
bool exists_no_follow(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::exists(stdfs::symlink_status(p, ec));
}

// The files must be regular ones, with links followed; for the other three names anything of that
// name is enough, even an empty folder.
bool holds_user_state(const stdfs::path& dir) {
  std::error_code ec;
  if (!stdfs::is_directory(dir, ec)) return false;
  for (const char* name : {"registry.json", "config.json", "settings.json"}) {
    if (stdfs::is_regular_file(dir / name, ec)) return true;
  }
  for (const char* name : {"tasks", "flows", "councils"}) {
    if (exists_no_follow(dir / name)) return true;
  }
  return false;
}

// Removes the staging folder and everything in it; a failure leaves it for the next attempt,
// which removes it first.
void drop_staging(const stdfs::path& staging) {
  std::error_code ignored;
  stdfs::remove_all(staging, ignored);
}

// The exclusive lock on "<name>.migrating.lock", held for the life of the object.
class MigrationLock {
 public:
  static Result<MigrationLock> take(const stdfs::path& file) {
    // O_CLOEXEC keeps a started program from inheriting the descriptor and with it the lock.
    // O_NOFOLLOW makes a link at this path an error.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
      return fail(
          error::Error::msg(fmt::format("open migration lock {}: {}", show(file), errno_text(errno))));
    // The object owns the descriptor before the wait, so the failure return below closes it too.
    MigrationLock lock(fd);
    // Waits until the holder lets go; a signal only restarts the wait.
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      return fail(error::Error::msg(fmt::format("lock migration {}: {}", show(file), errno_text(errno))));
    }
    return lock;
  }
  // The source is left with -1, so the descriptor is closed once and the lock is not dropped by
  // the moved-from object.
  MigrationLock(MigrationLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  MigrationLock& operator=(MigrationLock&&) = delete;
  ~MigrationLock() {
    // Closing the descriptor releases the flock.
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit MigrationLock(int fd) : fd_(fd) {}
  int fd_;
};

std::string utc_now() {
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so month 0 prints as 01.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Files that hold keys, secrets or conversation text, by their place under the data root: owner
// only, whatever bits the legacy copy had.
bool holds_private_data(const stdfs::path& rel) {
  const std::string r = rel.generic_string();
  if (r == "settings.json" || r == "registry.json" || r == "procs.json" || r == "flows/events.jsonl" ||
      r == "flows/dedup-keys.txt") {
    return true;
  }
  // Only files directly in agents match: "agents/a.json" does, "agents/x/a.json" does not.
  return rel.parent_path() == "agents" && r.ends_with(".json");
}

// Copies one regular file with its permission bits (0600 for a private file). ENOENT on the
// source means it vanished.
std::error_code copy_regular_file(const stdfs::path& from, const stdfs::path& to, bool private_file) {
  auto last = [] { return std::error_code(errno, std::system_category()); };
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return last();
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    // The error is taken before close, which may overwrite errno.
    auto ec = last();
    ::close(in);
    return ec;
  }
  // Drops the file type bits and keeps the permissions: 0100644 becomes 0644.
  const mode_t mode = private_file ? 0600 : st.st_mode & 07777;
  // Private until the bits are copied; never through a link or over something already there.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    auto ec = last();
    ::close(in);
    return ec;
  }
  std::error_code ec;
  std::array<char, 65536> buf{};
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = last();
      break;
    }
    if (n == 0) break;
    // write may take less than asked: if 40960 of 65536 bytes go out, the next round writes the
    // remaining 24576.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        ec = last();
        break;
      }
      done += w;
    }
    // The break above leaves only the inner loop; this one ends the copy.
    if (ec) break;
  }
  // Set last, so the file stays owner-only while it is being filled. fchmod is not subject to the
  // umask, so the bits come out exactly as chosen.
  if (!ec && ::fchmod(out, mode) != 0) ec = last();
  // close can report a late write error, which counts as a failed copy unless an earlier error is
  // already held.
  if (::close(out) != 0 && !ec) ec = last();
  ::close(in);
  return ec;
}

// Writes a new file whole (permission bits 0644 before the umask); never over something already
// there.
std::error_code write_new_file(const stdfs::path& path, std::string_view bytes) {
  auto last = [] { return std::error_code(errno, std::system_category()); };
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return last();
  std::error_code ec;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = last();
      break;
    }
    // A short write leaves the rest of the view for the next round.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0 && !ec) ec = last();
  return ec;
}

Result<std::uint64_t> copy_error(std::string message) { return fail(error::Error::msg(std::move(message))); }

// Tells a listening socket from a leftover file: connecting to a socket nobody listens on is
// refused. Nothing is sent.
bool connects(const stdfs::path& socket_path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = socket_path.native();
  // The closing NUL must fit as well, so an array of 108 bytes takes a path of at most 107.
  if (p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// Only a migration that really copied has something to log; the other outcomes give nothing.
std::optional<std::string> MigrationOutcome::log_message() const {
  const auto* m = std::get_if<Migrated>(&value);
  if (m == nullptr) return std::nullopt;
  return fmt::format("migrated {} file(s) from {} to {} (vesk_was_running={})", m->files, show(m->from),
                     show(m->to), m->vesk_was_running);
}

namespace {

// clang-format off
constexpr auto kMigrationMarker = json::record<MigrationMarker>(
    "struct MigrationMarker",
    json::req("from", &MigrationMarker::from),
    json::req("at", &MigrationMarker::at),
    json::req("vesk_was_running", &MigrationMarker::vesk_was_running));
// clang-format on

}  // namespace

// Writing and reading share kMigrationMarker, so the keys cannot differ between the two.
std::string MigrationMarker::to_text() const {
  return json::dump_pretty(kMigrationMarker.to_ojson(*this)) + "\n";
}

void decode(const Json& v, MigrationMarker& out, json::Reader& r) { kMigrationMarker.decode(v, out, r); }

// Applied at each level of the tree and to folders too, so a folder "x.tmp" is left out with all
// it holds. These names belong to a running process or are temporary; the marker is left out
// because the migration writes its own.
bool should_skip_entry(std::string_view name, bool is_dir) {
  static constexpr std::string_view kNames[] = {"vesk.sock",          "talvo.sock",   "daemon.sock",
                                                "runtime.sock",       "runtime.lock", "procs.json",
                                                "pending-focus.json", kMarkerName};
  for (auto n : kNames) {
    if (name == n) return true;
  }
  for (auto suffix : {".sock", ".lock", ".pid", ".tmp"}) {
    if (name.ends_with(suffix)) return true;
  }
  // Only a folder of this name is skipped; a file called "logs" is copied.
  return is_dir && name == "logs";
}

// True as soon as one entry worth copying is found at any depth. Folders holding nothing but
// skipped entries do not count, and a folder that cannot be opened counts as empty.
bool source_has_migratable_state(const stdfs::path& dir) {
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return false;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    // Links are not followed, so a link to a parent folder cannot cause endless recursion.
    const auto status = it->symlink_status(ec);
    if (ec) continue;
    const std::string name = it->path().filename().native();
    if (!text::is_utf8(name) || is_special(status.type())) continue;
    const bool is_dir = status.type() == stdfs::file_type::directory;
    if (should_skip_entry(name, is_dir)) continue;
    if (!is_dir) return true;
    if (source_has_migratable_state(it->path())) return true;
  }
  return false;
}

namespace {

// `rel` is the place of `src` under the legacy root.
Result<std::uint64_t> copy_tree(const stdfs::path& src, const stdfs::path& dst, const stdfs::path& rel) {
  std::error_code ec;
  stdfs::directory_iterator it(src, ec);
  // A folder that vanished after it was listed adds nothing and is no error, since the legacy
  // program may still be running.
  if (ec == std::errc::no_such_file_or_directory) return 0;
  if (ec) return copy_error(fmt::format("read_dir {}: {}", show(src), io_text(ec)));

  std::uint64_t count = 0;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return copy_error(fmt::format("read_dir entry in {}: {}", show(src), io_text(ec)));
    const stdfs::path from = it->path();
    const auto status = stdfs::symlink_status(from, ec);
    // The entry was removed between the listing and this look at it.
    if (ec == std::errc::no_such_file_or_directory || (!ec && status.type() == stdfs::file_type::not_found)) {
      ec.clear();
      continue;
    }
    if (ec) return copy_error(fmt::format("metadata {}: {}", show(from), io_text(ec)));
    const auto type = status.type();
    if (is_special(type)) continue;
    const bool is_dir = type == stdfs::file_type::directory;
    if (should_skip_entry(text::lossy_utf8(from.filename().native()), is_dir)) continue;
    const stdfs::path to = dst / from.filename();

    if (is_dir) {
      stdfs::create_directories(to, ec);
      if (ec) return copy_error(fmt::format("create_dir_all {}: {}", show(to), io_text(ec)));
      // rel grows along with the paths, so holds_private_data sees "agents/a.json" and not just
      // the file name.
      auto inner = copy_tree(from, to, rel / from.filename());
      if (!inner) return inner;
      count += *inner;
    } else if (type == stdfs::file_type::regular) {
      // Something already at the destination wins and is not counted.
      if (exists_no_follow(to)) continue;
      const auto copy_ec = copy_regular_file(from, to, holds_private_data(rel / from.filename()));
      // The same error could come from the destination side, so it is forgiven only when the
      // source is really gone.
      if (copy_ec == std::errc::no_such_file_or_directory && !exists_no_follow(from)) continue;
      if (copy_ec == std::errc::file_exists) continue;  // appeared meanwhile: left as it is
      if (copy_ec)
        return copy_error(fmt::format("copy {} -> {}: {}", show(from), show(to), io_text(copy_ec)));
      ++count;
    } else if (type == stdfs::file_type::symlink) {
      if (exists_no_follow(to)) continue;
      // The link is recreated with its target text unchanged, so a relative target is resolved
      // from the new place.
      const auto target = stdfs::read_symlink(from, ec);
      if (ec) {
        ec.clear();
        continue;
      }
      stdfs::create_symlink(target, to, ec);
      if (ec == std::errc::file_exists) {
        ec.clear();
        continue;
      }
      if (ec) return copy_error(fmt::format("symlink {}: {}", show(to), io_text(ec)));
      ++count;
    }
  }
  // Counts files and links, not folders; a nonzero total is not required for success.
  return count;
}

}  // namespace

// The relative path starts empty, so a file at the top is matched by its bare name, as
// "settings.json".
Result<std::uint64_t> copy_dir_recursive(const stdfs::path& src, const stdfs::path& dst) {
  return copy_tree(src, dst, {});
}

bool detect_live_vesk_socket(const stdfs::path& legacy) {
  std::vector<stdfs::path> candidates;
  static constexpr std::string_view kKnown[] = {"vesk.sock", "daemon.sock", "runtime.sock"};
  // The known names are tried even when the folder cannot be listed.
  for (auto name : kKnown) candidates.push_back(legacy / name);
  std::error_code ec;
  for (stdfs::directory_iterator it(legacy, ec); !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    // "x.sock" has the extension "sock"; a name that is only ".sock" has none.
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "sock") continue;
    // Already a candidate, so it is not probed twice.
    if (std::ranges::find(kKnown, std::string_view(name)) != std::end(kKnown)) continue;
    candidates.push_back(it->path());
  }
  for (const auto& c : candidates) {
    if (exists_no_follow(c) && connects(c)) return true;
  }
  return false;
}

Result<MigrationOutcome> migrate_default_user() {
  // With either variable set the data root is chosen explicitly, so the default folders are left
  // alone.
  if (env::first_raw({"TALVO_HOME", "VESK_HOME"})) return MigrationOutcome{Skipped{}};
  const stdfs::path home = platform::home_dir().value_or("/tmp");
  // The same folder Paths::default_user puts the data root in.
  const stdfs::path config = platform::config_dir().value_or(home / ".config");
  return migrate_from_vesk(config / "vesk", config / "talvo");
}

Result<MigrationOutcome> migrate_from_vesk(const stdfs::path& legacy, const stdfs::path& current_in) {
  const stdfs::path marker = current_in / kMarkerName;
  if (exists_no_follow(marker)) return MigrationOutcome{AlreadyMigrated{}};
  if (holds_user_state(current_in)) return MigrationOutcome{TargetHasUserState{}};
  std::error_code ec;
  // Tested before anything is created, so a user without legacy data gets no new folder or lock
  // file.
  if (!stdfs::is_directory(legacy, ec) || !source_has_migratable_state(legacy)) {
    return MigrationOutcome{NoSource{}};
  }

  // "a/talvo/" names the folder "talvo", as "a/talvo" does.
  const stdfs::path current =
      current_in.filename().empty() && current_in.has_relative_path() ? current_in.parent_path() : current_in;
  // Stops "/" and the empty path, neither of which has a name to build the staging name from.
  if (!current.has_relative_path()) return failure(fmt::format("{} has no parent directory", show(current)));
  const stdfs::path parent = current.parent_path();
  const std::string name = text::lossy_utf8(current.filename().native());
  if (name.empty() || name == "." || name == "..") {
    return failure(fmt::format("{} has no directory name", show(current)));
  }
  // A sibling of the target, so the final rename stays within the parent folder: "/d/talvo" is
  // staged in "/d/talvo.migrating".
  const stdfs::path staging = parent / (name + ".migrating");
  // A bare name such as "talvo" has an empty parent, which means the working folder and needs no
  // creating.
  if (!parent.empty()) {
    stdfs::create_directories(parent, ec);
    if (ec) return failure(fmt::format("create {}: {}", show(parent), io_text(ec)));
  }

  // Kept outside both staging and target, because those are removed or renamed while the lock is
  // held.
  const stdfs::path lock_file = parent / (name + ".migrating.lock");
  auto lock = MigrationLock::take(lock_file);
  if (!lock) return fail(lock.error());

  // Another runtime may have finished while this one waited for the lock.
  if (exists_no_follow(marker)) return MigrationOutcome{AlreadyMigrated{}};
  if (holds_user_state(current)) return MigrationOutcome{TargetHasUserState{}};

  // A live socket does not stop the migration; it leads to a warning and is recorded in the marker
  // and the outcome.
  const bool running = detect_live_vesk_socket(legacy);
  if (running) {
    log::write_stderr(fmt::format(
        "talvo: warning: detected a live Vesk runtime socket in {}; copying static state without "
        "disrupting Vesk (quit Vesk to avoid both runtimes resuming the same worktrees or agentflows "
        "concurrently)\n",
        show(legacy)));
  }

  // With the lock held, a staging folder found here is left over from an attempt that ended early.
  // It is removed whole, because copy_tree would keep its old files.
  if (exists_no_follow(staging)) {
    stdfs::remove_all(staging, ec);
    if (ec) return failure(fmt::format("clean stale staging {}: {}", show(staging), io_text(ec)));
  }
  stdfs::create_directories(staging, ec);
  if (ec) return failure(fmt::format("create {}: {}", show(staging), io_text(ec)));

  auto copied = copy_dir_recursive(legacy, staging);
  if (!copied) {
    drop_staging(staging);
    return fail(copied.error());
  }

  const MigrationMarker record{show(legacy), utc_now(), running};
  // The marker is written under another name and then renamed, so the marker name never stands for
  // a half-written file.
  const stdfs::path tmp_marker = staging / ".migrated-from-vesk.migrating-tmp";
  const stdfs::path staged_marker = staging / kMarkerName;
  if (const auto w = write_new_file(tmp_marker, record.to_text())) {
    drop_staging(staging);
    return failure(fmt::format("write {}: {}", show(tmp_marker), io_text(w)));
  }
  if (::rename(tmp_marker.c_str(), staged_marker.c_str()) != 0) {
    // Saved first, because removing the staging folder may change errno.
    const int err = errno;
    drop_staging(staging);
    return failure(
        fmt::format("rename {} -> {}: {}", show(tmp_marker), show(staged_marker), errno_text(err)));
  }

  // rmdir removes only an empty folder, so a target with any content, even content
  // holds_user_state does not look for, stops the migration instead of being replaced.
  if (exists_no_follow(current) && ::rmdir(current.c_str()) != 0) {
    const int err = errno;
    drop_staging(staging);
    return failure(fmt::format("cannot replace non-empty target {} during migration: {}", show(current),
                               errno_text(err)));
  }
  // The commit point: until this rename succeeds the target has no marker, and a later run starts
  // over from the legacy folder.
  if (::rename(staging.c_str(), current.c_str()) != 0) {
    const int err = errno;
    drop_staging(staging);
    return failure(
        fmt::format("commit migration {} -> {}: {}", show(staging), show(current), errno_text(err)));
  }

  ::unlink(lock_file.c_str());
  return MigrationOutcome{Migrated{legacy, current, *copied, running}};
}

}  // namespace talvo::migrate
