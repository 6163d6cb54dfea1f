// The socket server's listener: binds the runtime's socket, accepts the connections of this user
// (each on a thread of its own, see server_reactor.cpp) and watches the socket file and the
// data root's lock until the runtime stops.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/common/text.h"
#include "base/sync/task_group.h"
#include "wire/server_connection.h"

namespace talvo::server {
namespace {

// Without a stop descriptor the accept loop looks at the stop flag this often.
constexpr auto kStopPoll = std::chrono::milliseconds(100);

// How much longer than the exit's answer grace the server's stop waits for the answers of its
// connections before it joins them: the exit's own wait begins a little after the stop.
constexpr auto kSettleMargin = std::chrono::seconds(5);

// The socket is bound inside the data root, which only its owner may enter, and set 0600 before
// anyone can connect (connecting needs `listen`). The file-creation mask is left alone: it is
// the whole process's, and other threads create files meanwhile.
Result<int> bind_listener(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() >= sizeof(addr.sun_path)) {
    return fail(error::Error::io(fmt::format("socket path is too long ({} bytes, at most {}): {}", p.size(),
                                             sizeof(addr.sun_path) - 1, text::lossy_utf8(p))));
  }
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  detail::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail(error::Error::last_os_error());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(error::Error::last_os_error());
  }
  if (::chmod(p.c_str(), 0600) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    auto e = error::Error::last_os_error();
    ::unlink(p.c_str());
    return fail(std::move(e));
  }
  return fd.release();
}

// The uid of the process at the other end, or none when the system cannot tell.
std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

// True when `runtime.lock` at `path` is no longer the file this runtime locked (`held`) and
// another process holds the lock of the one there now. A lock file that is gone, or replaced but
// unlocked, leaves the data root to nobody else.
bool lock_taken_over(const std::filesystem::path& path, int held) {
  struct stat mine {};
  if (::fstat(held, &mine) != 0) return false;
  detail::UniqueFd now(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (now.get() < 0) return false;
  struct stat there {};
  if (::fstat(now.get(), &there) != 0) return false;
  if (there.st_dev == mine.st_dev && there.st_ino == mine.st_ino) return false;
  if (::flock(now.get(), LOCK_EX | LOCK_NB) == 0) {
    ::flock(now.get(), LOCK_UN);
    return false;
  }
  return errno == EWOULDBLOCK;
}

// An eventfd that becomes readable when the runtime stops, so the accept loop can sleep in poll.
// When no thread can be started for it, fd() is -1 and the loop looks at the flag in short naps.
// The watcher is one of the server's threads: it also ends when the server's group stops.
class StopFd {
 public:
  StopFd(std::shared_ptr<Host> host, sync::TaskGroup& threads) : fd_(::eventfd(0, EFD_CLOEXEC)) {
    if (fd_ < 0) return;
    // The waiter holds its own reference to the descriptor's owner state.
    auto shared = std::make_shared<std::atomic<int>>(::dup(fd_));
    watcher_ = shared;
    auto started = threads.start("serve-stop", [host = std::move(host), shared](std::stop_token token) {
      while (!host->stopping().wait_for(kStopPoll)) {
        if (token.stop_requested()) return;
      }
      const int fd = shared->exchange(-1);
      if (fd >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
        ::close(fd);
      }
    });
    if (!started) {
      if (const int fd = shared->exchange(-1); fd >= 0) ::close(fd);
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~StopFd() {
    if (auto w = watcher_.lock()) {
      const int fd = w->exchange(-1);
      if (fd >= 0) ::close(fd);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  StopFd(const StopFd&) = delete;
  StopFd& operator=(const StopFd&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
  std::weak_ptr<std::atomic<int>> watcher_;
};

}  // namespace

bool socket_moved(std::optional<std::uint64_t> bound, std::optional<std::uint64_t> now) {
  return bound != now;
}

Result<void> serve(std::shared_ptr<Host> host, const paths::Paths& paths, ServeOptions options) {
  // The connections and the stop watcher. Whichever way serve() returns, the group is stopped
  // and joined on the way out: connections finish what is in flight and close.
  sync::TaskGroup threads("server");
  // Before the group is joined, the connections get the time their answers have: they close once
  // their clients took them, or once the exit's wait for them is over, so none is reported left
  // running while the exit still waits for its answers.
  const struct Settle {
    sync::TaskGroup& threads;
    ~Settle() {
      threads.stop();
      if (threads.running() > 0) detail::settle_answers(sync::deadline_after(kAnswerGrace + kSettleMargin));
    }
  } settle{threads};
  StopFd stop(host, threads);
  const auto path = paths.socket();
  ::unlink(path.c_str());
  if (auto r = paths.create_root(); !r) return r;
  auto bound = bind_listener(path);
  if (!bound) return fail(std::move(bound.error()));
  detail::UniqueFd listener(*bound);
  std::optional<std::uint64_t> recorded = inode(path);
  life("listening");

  auto next_tick = std::chrono::steady_clock::now();  // the first check comes at once
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= next_tick) {
      next_tick = now + options.watch_every;
      const auto taken_over = [&] {
        return options.lock_fd >= 0 && lock_taken_over(paths.runtime_lock(), options.lock_fd);
      };
      // The socket at the path is that runtime's now: leave it alone.
      const auto leave = [&] {
        const std::string message =
            fmt::format("another runtime took over {}", text::lossy_utf8(paths.root.native()));
        life(message);
        return fail(error::Error::msg(message));
      };
      if (taken_over()) return leave();
      if (options.between_checks) options.between_checks();
      if (socket_moved(recorded, inode(path))) {
        // A runtime that took the data root over since the check above replaced the socket after
        // it took the lock, so the lock, read after the socket, tells.
        if (taken_over()) return leave();
        ::unlink(path.c_str());
        if (auto again = bind_listener(path)) {
          listener = detail::UniqueFd(*again);
          recorded = inode(path);
          life("socket file was gone or replaced; bound it again");
        } else {
          life(fmt::format("socket file gone; rebind failed: {}", again.error().fmt()));
        }
      }
    }
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - now);
    if (stop.fd() < 0) wait = std::min<std::chrono::milliseconds>(wait, kStopPoll);
    const int ready = ::poll(fds, stop.fd() >= 0 ? 2 : 1, static_cast<int>(std::max<long>(wait.count(), 1)));
    if (host->stopping().is_set()) {
      ::unlink(path.c_str());
      return {};
    }
    if (ready <= 0 || !(fds[0].revents & POLLIN)) continue;
    detail::UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.get() < 0) {
      if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    const auto uid = peer_uid(conn.get());
    if (!uid || *uid != ::geteuid()) {
      life(uid ? fmt::format("refused connection from uid {}", *uid)
               : std::string("refused connection from uid unknown"));
      continue;
    }
    // When no thread can be started, the client is told why and this connection closed, and the
    // listener goes on: clients are served again once others have left. The descriptor is the
    // task's once it runs; a task that never runs leaves it here.
    auto owned = std::make_shared<detail::UniqueFd>(std::move(conn));
    auto started = threads.start("conn", [host, owned](std::stop_token token) {
      detail::serve_socket_until(host, owned->release(), std::move(token));
    });
    if (!started) detail::refuse_connection(owned->get(), started.error());
  }
}

}  // namespace talvo::server
