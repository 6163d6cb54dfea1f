#include "support/base/stderr_capture.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace talvo::testing {

StderrCapture::StderrCapture() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  saved_ = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);
  read_fd_ = fds[0];
  // Reads take the lock and never block, so `text()` can take what is still in the pipe itself.
  ::fcntl(read_fd_, F_SETFL, ::fcntl(read_fd_, F_GETFL) | O_NONBLOCK);
  drain_ = std::thread([this] {
    for (;;) {
      pollfd ready{.fd = read_fd_, .events = POLLIN, .revents = 0};
      if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return;
      std::lock_guard lock(mu_);
      if (!take_locked()) return;
    }
  });
}

bool StderrCapture::take_locked() const {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(read_fd_, buf, sizeof buf);
    if (n > 0) {
      text_.append(buf, static_cast<std::size_t>(n));
    } else {
      return n < 0 && (errno == EAGAIN || errno == EINTR);
    }
  }
}

StderrCapture::~StderrCapture() {
  if (saved_ < 0) return;
  ::dup2(saved_, STDERR_FILENO);  // closes the pipe's last write end, so the drain sees the end
  ::close(saved_);
  drain_.join();
  ::close(read_fd_);
}

std::string StderrCapture::text() const {
  // What was written before this call is in the pipe or taken already: take the rest now.
  std::lock_guard lock(mu_);
  if (read_fd_ >= 0) (void)take_locked();
  return text_;
}

bool StderrCapture::wait_for(std::string_view needle, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (text().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return text().find(needle) != std::string::npos;
}

}  // namespace talvo::testing
