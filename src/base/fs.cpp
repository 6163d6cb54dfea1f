/*
 * Reads and writes whole files through POSIX descriptors and reports failures as Error values made
 * from errno. Both whole-file writers go through write_with, and write_atomic adds a temporary
 * file and a rename around it. Each error is captured before any further system call, including
 * the close in Fd's destructor, can change errno.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace talvo::fs {
namespace {

// Owns one descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports a failure of close itself (a late write error shows up here).
  bool close() {
    // The member is cleared first, so the destructor cannot close the same number again after
    // another thread has been given it.
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Result<void> write_with(const stdfs::path& path, std::string_view bytes, mode_t mode, int flags, bool sync) {
  Fd fd(::open(path.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC, mode));
  if (fd.get() < 0) return fail(error::Error::last_os_error());
  // open applies `mode` only to a file it creates, and then minus the umask; fchmod sets the exact
  // bits in both cases.
  if (::fchmod(fd.get(), mode) != 0) return fail(error::Error::last_os_error());
  if (!write_all(fd.get(), bytes)) return fail(error::Error::last_os_error());
  if (sync && ::fsync(fd.get()) != 0) return fail(error::Error::last_os_error());
  if (!fd.close()) return fail(error::Error::last_os_error());
  return {};
}

}  // namespace

bool is_plain_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

stdfs::path tmp_sibling(const stdfs::path& path) {
  stdfs::path tmp = path;
  tmp += ".tmp";
  return tmp;
}

Result<void> write_atomic(const stdfs::path& path, std::string_view bytes, mode_t mode) {
  const stdfs::path tmp = tmp_sibling(path);
  // The data must be on disk before the rename, or a crash could leave `path` naming an incomplete
  // file.
  if (auto r = write_with(tmp, bytes, mode, O_TRUNC, /*sync=*/true); !r) {
    ::unlink(tmp.c_str());
    return r;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved before unlink, which may overwrite errno.
    auto err = error::Error::last_os_error();
    ::unlink(tmp.c_str());
    return fail(std::move(err));
  }
  return {};
}

Result<void> write_in_place(const stdfs::path& path, std::string_view bytes, mode_t mode) {
  return write_with(path, bytes, mode, O_TRUNC, /*sync=*/false);
}

Result<void> append(const stdfs::path& path, std::string_view bytes, mode_t mode) {
  // No fchmod here: an existing file keeps its bits, and a new one gets `mode` minus the umask.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode));
  if (fd.get() < 0) return fail(error::Error::last_os_error());
  if (!write_all(fd.get(), bytes)) return fail(error::Error::last_os_error());
  if (!fd.close()) return fail(error::Error::last_os_error());
  return {};
}

Result<std::string> read_file(const stdfs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(error::Error::last_os_error());
  std::string out;
  struct stat st {};
  // The size is only a hint for the reservation; the loop reads until end of file, so a file that
  // grows or reports size 0 is still read whole.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(error::Error::last_os_error());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<void> create_dir_all(const stdfs::path& path) {
  std::error_code ec;
  stdfs::create_directories(path, ec);
  if (ec) return fail(from_ec(ec));
  return {};
}

}  // namespace talvo::fs
