// The process lock, the runtime log line and file identity.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/common/log.h"
#include "base/system/fs.h"
#include "wire/server.h"

namespace talvo::server {

// Closing the descriptor gives up the flock that lock() took, unless a duplicate of it is still
// open; a negative fd_ owns nothing.
LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<LockFile> lock(const paths::Paths& paths) {
  if (auto r = paths.create_root(); !r) return fail(r.error());

  const auto file = paths.runtime_lock();
  // Never through a link: the pid written below would land in whatever file it points at.
  auto opened = fs::open_no_follow(file, O_RDWR | O_CREAT, 0666);
  if (!opened) return fail(opened.error());
  // From here on, each early return closes the descriptor through LockFile's destructor.
  LockFile lf(opened->release());

  constexpr int kAttempts = 20;
  // Twenty tries with a 50 ms sleep after each failure give a previous holder about one second to
  // exit before already_running is reported; an interrupted call uses up a try too.
  for (int attempt = 1;; ++attempt) {
    if (::flock(lf.fd(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) return fail(error::Error::last_os_error(file));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (attempt == kAttempts) return fail(error::Error::already_running());
  }

  const std::string pid = fmt::format("{}", ::getpid());
  // Done only with the lock held, so a running holder's pid is never wiped. Without it a shorter
  // pid would keep old digits: 99 written over 1234 would read 9934.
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

namespace {

// RLIM_INFINITY is a marker value, so it is named rather than printed as a number.
std::string limit_text(rlim_t limit) {
  return limit == RLIM_INFINITY ? std::string("unlimited")
                                : fmt::format("{}", static_cast<std::uint64_t>(limit));
}

}  // namespace

std::string raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return fmt::format("descriptor limit unknown: {}", std::strerror(errno));
  }
  rlim_t most = limit.rlim_max;
#ifdef __APPLE__
  // The system refuses a soft limit past OPEN_MAX whatever the hard limit says.
  most = std::min<rlim_t>(most, OPEN_MAX);
#endif
  const rlim_t was = limit.rlim_cur;
  // Only ever raises: a soft limit of 1024 under a hard limit of 4096 becomes 4096, while one
  // already unlimited or at the ceiling stays as it is.
  if (was != RLIM_INFINITY && (most == RLIM_INFINITY || was < most)) {
    limit.rlim_cur = most;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      return fmt::format("descriptor limit {} (raising it to {} failed: {})", limit_text(was),
                         limit_text(most), std::strerror(errno));
    }
    return fmt::format("descriptor limit {} (raised from {})", limit_text(most), limit_text(was));
  }
  return fmt::format("descriptor limit {}", limit_text(was));
}

// Follows symbolic links. Any stat failure gives nullopt, which serve() sees as a moved socket if
// it had recorded an inode.
std::optional<std::uint64_t> inode(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_ino);
}

}  // namespace talvo::server
