/*
 * Exchanges newline-ended frames with a peer over a stream descriptor that the client owns and
 * closes. Received bytes collect in one buffer, from which read_line cuts lines; read_frame parses
 * one line, and request reads frames until one answers its id. Each waiting call fixes its
 * deadline on the steady clock at the start and polls only for the time left, so early wake-ups
 * and unrelated traffic do not extend it.
 */
#include "support/client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

namespace talvo::testing {

std::optional<FrameClient> FrameClient::connect(const std::filesystem::path& path,
                                                std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Each try gets a fresh socket, since the state of one whose connect failed is unspecified.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return FrameClient(fd);
    ::close(fd);
    // Checked after the attempt, so even a zero timeout tries once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

FrameClient& FrameClient::operator=(FrameClient&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    // The source is left with -1, so its destructor closes nothing.
    fd_ = std::exchange(o.fd_, -1);
    buf_ = std::move(o.buf_);
    scanned_ = o.scanned_;
  }
  return *this;
}

FrameClient::~FrameClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool FrameClient::send_line(std::string_view line) {
  std::string data(line);
  data.push_back('\n');
  std::string_view rest = data;
  while (!rest.empty()) {
    // A peer that has gone gives an error here, not a SIGPIPE that would end the test program. The
    // call may take only part of the data, hence the loop.
    const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void FrameClient::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

std::optional<std::string> FrameClient::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Only what came since the last look is searched: a line of many MiB arrives in thousands of
    // reads.
    if (const auto nl = buf_.find('\n', scanned_); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      // The rest has not been searched and may already hold whole lines: with "a\nb\n" buffered,
      // this call returns "a" and the next finds "b" without reading.
      scanned_ = 0;
      return line;
    }
    scanned_ = buf_.size();
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Comes after the search, so a line already buffered is returned even when no time is left.
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    // At end of input an unfinished last line is not returned.
    if (n <= 0) return std::nullopt;
    buf_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<protocol::Frame> FrameClient::read_frame(std::chrono::milliseconds timeout) {
  auto line = read_line(timeout);
  if (!line) return std::nullopt;
  auto f = protocol::Frame::parse(*line);
  if (!f) return std::nullopt;
  return std::move(*f);
}

std::optional<protocol::Frame> FrameClient::request(const std::string& id, const std::string& method,
                                                    Json params, std::chrono::milliseconds timeout) {
  if (!send(protocol::Frame::req(id, method, std::move(params)))) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto f = read_frame(left);
    if (!f) return std::nullopt;
    // Success and error answers both end the wait. Frames passed over on the way are dropped, so a
    // later read_frame does not see them.
    if (const auto* r = f->as_res(); r && r->id == id) return f;
    if (const auto* e = f->as_err(); e && e->id == id) return f;
  }
}

// Reads the descriptor directly and leaves `buf_` alone, so lines buffered earlier can still be
// read afterwards.
bool FrameClient::wait_closed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    // A reset counts as closed too: a Unix socket reports it when the peer closes with data from
    // this side still unread.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
  }
}

}  // namespace talvo::testing
