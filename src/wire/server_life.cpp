// The process lock, the runtime log line and file identity.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/common/log.h"
#include "base/system/fs.h"
#include "wire/server.h"

namespace talvo::server {

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<LockFile> lock(const paths::Paths& paths) {
  if (auto r = paths.create_root(); !r) return fail(r.error());

  const auto file = paths.runtime_lock();
  // Never through a link: the pid written below would land in whatever file it points at.
  auto opened = fs::open_no_follow(file, O_RDWR | O_CREAT, 0666);
  if (!opened) return fail(opened.error());
  LockFile lf(opened->release());

  constexpr int kAttempts = 20;
  for (int attempt = 1;; ++attempt) {
    if (::flock(lf.fd(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) return fail(error::Error::last_os_error(file));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (attempt == kAttempts) return fail(error::Error::already_running());
  }

  const std::string pid = fmt::format("{}", ::getpid());
  if (::ftruncate(lf.fd(), 0) != 0) return fail(error::Error::last_os_error(file));
  if (::pwrite(lf.fd(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    return fail(error::Error::last_os_error(file));
  }
  return lf;
}

void life(std::string_view message) {
  log::write_stderr(fmt::format("[{}] runtime pid {} build {}: {}\n",
                                log::local_datetime(std::chrono::system_clock::now()), ::getpid(),
                                paths::own_build_id(), message));
}

std::optional<std::uint64_t> inode(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_ino);
}

}  // namespace talvo::server
