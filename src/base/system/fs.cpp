#include "base/system/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "base/common/env.h"
#include "base/common/log.h"
#include "base/common/text.h"
#include "base/json/json.h"

namespace talvo::fs {
namespace {

std::string show(const stdfs::path& p) { return text::lossy_utf8(p.native()); }

bool is_link(const stdfs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The error of an open that did not follow a link: a link in the file's place is named as such,
// anything else is the system's error.
error::Error open_error(const stdfs::path& path) {
  const int err = errno;
  if (err == ELOOP && is_link(path)) {
    return error::Error::io(
        fmt::format("{} is a symbolic link, which is not followed here. Remove it so a regular file can take "
                    "its place.",
                    show(path)));
  }
  return error::Error::from_errno(err, path);
}

}  // namespace

Result<File> open_no_follow(const stdfs::path& path, int flags, mode_t mode) {
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return fail(open_error(path));
  File file(fd, path);
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return fail(error::Error::last_os_error(path));
  if (!S_ISREG(st.st_mode))
    return fail(error::Error::io(fmt::format("{} is not a regular file.", show(path))));
  return file;
}

namespace {

// Gives an open file exactly `mode`, whatever bits it had (the creation mode is cut by the umask,
// and an older file may be more open than the runtime now allows).
Result<void> set_mode(const File& file, mode_t mode) {
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return fail(error::Error::last_os_error(file.path()));
  if ((st.st_mode & 07777) == mode) return {};
  if (::fchmod(file.fd(), mode) != 0) return fail(error::Error::last_os_error(file.path()));
  return {};
}

// Reads until the end or `limit` bytes. The reported size only sizes the first allocation: a
// procfs file reports 0 and a device or a growing file more or less than it gives.
Result<std::string> read_all(File& file, std::uint64_t limit = UINT64_MAX) {
  std::string out;
  struct stat st {};
  // Room for the text and the padding the JSON parser reads past a text's end, so that a big
  // file can be parsed where it lies (json::Tail::padded).
  if (::fstat(file.fd(), &st) == 0 && st.st_size > 0)
    out.reserve(
        static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), limit)) +
        json::kReadPadding);
  char buf[65536];
  while (out.size() < limit) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, limit - out.size()));
    const ssize_t n = ::read(file.fd(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(error::Error::last_os_error(file.path()));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// File

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::uint64_t> File::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(error::Error::last_os_error(path_));
  return static_cast<std::uint64_t>(st.st_size);
}

Saved File::write_all(std::string_view bytes) const {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(error::Error::last_os_error(path_));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> File::read_prefix(std::uint64_t limit) const { return read_range(0, limit); }

Result<std::string> File::read_range(std::uint64_t offset, std::uint64_t length) const {
  std::string out;
  out.resize(static_cast<std::size_t>(length));
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(error::Error::last_os_error(path_));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

Result<void> File::close() {
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return fail(error::Error::last_os_error(path_));
  return {};
}

// ---------------------------------------------------------------------------------------------
// Paths and whole files

bool is_plain_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool exists(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::exists(path, ec);
}

stdfs::path tmp_sibling(const stdfs::path& path) {
  stdfs::path tmp = path;
  tmp += ".tmp";
  return tmp;
}

namespace {

// The ".tmp" sibling created afresh with `mode`, filled by `fill`, flushed and renamed over `path`.
template <typename Fill>
Result<void> write_through_sibling(const stdfs::path& path, mode_t mode, Fill&& fill) {
  const stdfs::path tmp = tmp_sibling(path);
  // A leftover of a crashed save, or a link planted in its place: gone either way. Whatever cannot
  // be removed (a folder) makes the exclusive create below fail with its own error.
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(open_error(tmp));
  File file(fd, tmp);
  auto written = [&]() -> Result<void> {
    if (::fchmod(file.fd(), mode) != 0) return fail(error::Error::last_os_error(tmp));
    if (auto r = fill(file); !r) return r;
    if (::fsync(file.fd()) != 0) return fail(error::Error::last_os_error(tmp));
    return file.close();
  }();
  if (!written) {
    ::unlink(tmp.c_str());
    return written;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto err = error::Error::last_os_error(path);
    ::unlink(tmp.c_str());
    return fail(std::move(err));
  }
  return {};
}

}  // namespace

bool Unsaved::note(const Saved& saved) {
  if (saved) {
    if (pending_.exchange(false, std::memory_order_acq_rel))
      log::write_stderr(fmt::format("{}: saved again; what was kept in memory is on disk\n", what_));
    return true;
  }
  if (!pending_.exchange(true, std::memory_order_acq_rel)) {
    log::write_stderr(fmt::format("{}: could not save ({}); kept in memory and tried again later\n", what_,
                                  saved.error().fmt()));
  }
  return false;
}

Saved write_atomic(const stdfs::path& path, std::string_view bytes, mode_t mode) {
  return write_through_sibling(path, mode, [&](File& file) { return file.write_all(bytes); });
}

Saved write_atomic(const stdfs::path& path, std::span<const std::string_view> pieces, mode_t mode) {
  return write_through_sibling(path, mode, [&](File& file) -> Result<void> {
    for (const auto& piece : pieces) {
      if (auto r = file.write_all(piece); !r) return r;
    }
    return {};
  });
}

Saved write_atomic(const stdfs::path& path, std::span<const std::string> pieces, mode_t mode) {
  const std::vector<std::string_view> views(pieces.begin(), pieces.end());
  return write_atomic(path, std::span<const std::string_view>(views), mode);
}

Saved write_in_place(const stdfs::path& path, std::string_view bytes, mode_t mode) {
  auto file = open_no_follow(path, O_WRONLY | O_CREAT, mode);
  if (!file) return fail(file.error());
  if (::ftruncate(file->fd(), 0) != 0) return fail(error::Error::last_os_error(path));
  if (auto r = set_mode(*file, mode); !r) return r;
  if (auto r = file->write_all(bytes); !r) return r;
  return file->close();
}

Result<File> open_append(const stdfs::path& path, mode_t mode) {
  // Read access too: appending a line looks at the last byte first.
  auto file = open_no_follow(path, O_RDWR | O_CREAT | O_APPEND, mode);
  if (!file) return file;
  if (auto r = set_mode(*file, mode); !r) return fail(r.error());
  return file;
}

namespace {

// Writes `bytes` at the end of a file open for appending whose length was `length`; a write that
// fails is cut back to it, so nothing of a failed append stays for a later line to follow.
Saved append_at_end(const File& file, std::uint64_t length, std::string_view bytes) {
  Saved written = file.write_all(bytes);
  if (written) return written;
  // A cut that fails too leaves the torn bytes, which the next line appended ends with a line feed.
  if (const Saved cut = cut_back(file, length); !cut) {
    return fail(error::Error::io(fmt::format("{}; what the write left could not be cut back: {}",
                                             written.error().fmt(), cut.error().fmt())));
  }
  return written;
}

}  // namespace

Saved append(const stdfs::path& path, std::string_view bytes, mode_t mode) {
  auto file = open_append(path, mode);
  if (!file) return fail(file.error());
  auto size = file->size();
  if (!size) return fail(size.error());
  if (auto r = append_at_end(*file, *size, bytes); !r) return r;
  return file->close();
}

Saved cut_back(const File& file, std::uint64_t length) {
  auto size = file.size();
  if (!size) return fail(size.error());
  if (*size <= length) return {};
  if (::ftruncate(file.fd(), static_cast<off_t>(length)) != 0)
    return fail(error::Error::last_os_error(file.path()));
  return {};
}

Saved cut_back(const stdfs::path& path, std::uint64_t length) {
  auto file = open_no_follow(path, O_WRONLY, 0);
  if (!file) return fail(file.error());
  if (auto r = cut_back(*file, length); !r) return r;
  return file->close();
}

Saved append_line(const File& file, std::string_view line) {
  auto size = file.size();
  if (!size) return fail(size.error());
  bool torn = false;
  if (*size > 0) {
    char last = '\n';
    ssize_t n;
    do {
      n = ::pread(file.fd(), &last, 1, static_cast<off_t>(*size - 1));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(error::Error::last_os_error(file.path()));
    torn = n == 1 && last != '\n';
  }
  std::string bytes;
  bytes.reserve(line.size() + 2);
  if (torn) bytes += '\n';
  bytes += line;
  bytes += '\n';
  return append_at_end(file, *size, bytes);
}

Result<File> open_read(const stdfs::path& path) { return open_no_follow(path, O_RDONLY, 0); }

Result<std::string> read_file_at_most(const stdfs::path& path, std::uint64_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(error::Error::last_os_error(path));
  File file(fd, path);
  return read_all(file, limit);
}

Result<std::string> read_file(const stdfs::path& path) { return read_file_at_most(path, UINT64_MAX); }

Result<std::optional<std::string>> read_file_if_exists(const stdfs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(error::Error::last_os_error(path));
  }
  File file(fd, path);
  auto text = read_all(file);
  if (!text) return fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

// ---------------------------------------------------------------------------------------------
// Files of other programs

std::string Unread::reason() const {
  switch (why) {
    case Why::missing:
    case Why::failed: return std::strerror(err);
    case Why::not_regular: {
      const char* kind = S_ISDIR(mode)    ? "a folder"
                         : S_ISLNK(mode)  ? "a symbolic link"
                         : S_ISCHR(mode)  ? "a character device"
                         : S_ISBLK(mode)  ? "a block device"
                         : S_ISFIFO(mode) ? "a fifo"
                         : S_ISSOCK(mode) ? "a socket"
                                          : "not a plain file";
      return fmt::format("not a regular file ({})", kind);
    }
    case Why::too_large:
      if (cap % (std::uint64_t{1} << 20) == 0) return fmt::format("larger than {} MiB", cap >> 20);
      return fmt::format("larger than {} bytes", cap);
  }
  return "unreadable";
}

namespace {

Unread unread_now() {
  const int err = errno;
  return Unread{.why = err == ENOENT ? Unread::Why::missing : Unread::Why::failed, .err = err};
}

Unread not_regular(mode_t mode) { return Unread{.why = Unread::Why::not_regular, .mode = mode}; }

}  // namespace

Outside<OutsideFile> open_outside(const stdfs::path& path, Links links) {
  // What the path leads to is examined first, so a device is never opened: opening one may do
  // something (a tape rewinds, a line rings).
  struct stat st {};
  const bool follow = links == Links::follow;
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
    return std::unexpected(unread_now());
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular(st.st_mode));
  const int fd =
      ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    // A link put in the file's place since it was examined.
    if (!follow && errno == ELOOP) return std::unexpected(not_regular(S_IFLNK));
    return std::unexpected(unread_now());
  }
  OutsideFile out{File(fd, path)};
  // What was opened may not be what was examined.
  if (::fstat(fd, &out.st) != 0) return std::unexpected(unread_now());
  if (!S_ISREG(out.st.st_mode)) return std::unexpected(not_regular(out.st.st_mode));
  return out;
}

Outside<std::string> read_outside(const OutsideFile& file, std::uint64_t cap) {
  const Unread too_large{.why = Unread::Why::too_large, .cap = cap};
  // A file larger than the cap when it was opened is not read at all.
  if (file.size() > cap) return std::unexpected(too_large);
  std::string out;
  out.reserve(static_cast<std::size_t>(file.size()) + json::kReadPadding);
  char buf[65536];
  // One byte past the cap tells a file that holds more than its size said (it grew since, or it
  // is one the kernel makes up as it is read) from one just at the cap.
  for (;;) {
    const std::uint64_t room = cap - out.size();
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, room == UINT64_MAX ? room : room + 1));
    const ssize_t n = ::pread(file.file.fd(), buf, want, static_cast<off_t>(out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(unread_now());
    }
    if (n == 0) return out;
    if (static_cast<std::uint64_t>(n) > room) return std::unexpected(too_large);
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Outside<std::string> read_outside(const stdfs::path& path, std::uint64_t cap) {
  auto file = open_outside(path);
  if (!file) return std::unexpected(file.error());
  return read_outside(*file, cap);
}

error::Error unread_error(const stdfs::path& path, const Unread& why) {
  return error::Error::msg(fmt::format("{}: {}", path.string(), why.reason()));
}

Result<void> create_dir_all(const stdfs::path& path) {
  std::error_code ec;
  stdfs::create_directories(path, ec);
  if (ec) return fail(from_ec(ec, path));
  return {};
}

bool is_private_dir(const stdfs::path& dir) {
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

Result<stdfs::path> private_temp_dir(std::string_view prefix, const stdfs::path& fallback) {
  stdfs::path base = fallback;
  if (auto xdg = env::var("XDG_RUNTIME_DIR");
      xdg && stdfs::path(*xdg).is_absolute() && is_private_dir(*xdg)) {
    base = *xdg;
  } else {
    if (::mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(error::Error::from_errno(errno));
    }
    if (!is_private_dir(fallback))
      return fail(error::Error::msg(fmt::format("{} is not private", fallback.string())));
  }
  std::string tmpl = (base / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return fail(error::Error::last_os_error());
  return stdfs::path(tmpl);
}

}  // namespace talvo::fs
