#include "cli/conn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/common/env.h"
#include "base/common/random.h"
#include "base/common/text.h"
#include "cli/run.h"
#include "store/root/paths.h"

namespace talvo::cli {

namespace {

constexpr std::size_t kReadChunk = 8192;

// A connected stream socket to `path`, or the errno of the failure. A path too long for an
// address fails like a refused connect.
std::expected<int, int> connect_unix(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.empty() || p.size() >= sizeof addr.sun_path) return std::unexpected(ENOENT);
  std::memcpy(addr.sun_path, p.data(), p.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(errno);
  int err = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    err = errno;
    if (err == EINPROGRESS || err == EAGAIN) {
      // Wait until writable, then read the connect's own outcome.
      pollfd pfd{fd, POLLOUT, 0};
      while (::poll(&pfd, 1, -1) < 0 && errno == EINTR) {
      }
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
  }
  if (err != 0) {
    ::close(fd);
    return std::unexpected(err);
  }
  // The exchange itself blocks: one request is outstanding at a time.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

Client::Client(Client&& o) noexcept
    : fd_(o.fd_), buf_(std::move(o.buf_)), start_(o.start_), scanned_(o.scanned_) {
  o.fd_ = -1;
}

Client& Client::operator=(Client&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    buf_ = std::move(o.buf_);
    start_ = o.start_;
    scanned_ = o.scanned_;
    o.fd_ = -1;
  }
  return *this;
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string_view> Client::read_line() {
  // The line given out last is done with.
  buf_.consume(start_);
  scanned_ -= std::min(scanned_, start_);
  start_ = 0;
  for (;;) {
    // Only the bytes not searched yet: a long line arrives in many reads, and searching all of it
    // again after each one would make it cost its length squared.
    const auto nl = buf_.view().find('\n', scanned_);
    if (nl != std::string_view::npos) {
      start_ = scanned_ = nl + 1;
      return buf_.view().substr(0, nl);
    }
    scanned_ = buf_.size();
    // Straight into the buffer's free room (at least a chunk): a long line is never copied as it
    // grows.
    const std::size_t room = std::max(kReadChunk, buf_.capacity() - buf_.size());
    char* at = buf_.room(room);
    if (at == nullptr) return fail(error::Error::io("out of memory reading an answer"));
    const ssize_t n = ::read(fd_, at, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(error::Error::last_os_error());
    }
    if (n == 0) {
      // A last line without its line feed still counts; then the stream has ended.
      if (!buf_.empty()) {
        start_ = scanned_ = buf_.size();
        return buf_.view();
      }
      return fail(error::Error::io("socket closed"));
    }
    buf_.commit(static_cast<std::size_t>(n));
  }
}

Result<protocol::Frame> Client::request(std::string_view method, Json params) {
  const std::string id = random::uuid_v4();
  std::string out;
  out.reserve(128);
  out += protocol::Frame::req(id, std::string(method), std::move(params)).to_line();
  out += '\n';
  // A runtime that refuses the connection writes why and closes it, perhaps before the request
  // goes out: the write then fails, and what the runtime wrote is read all the same. Only when it
  // wrote no answer is the write's failure the outcome.
  std::optional<error::Error> unwritten;
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::send(fd_, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      const bool closed = errno == EPIPE || errno == ECONNRESET;
      auto failed = error::Error::last_os_error();
      if (!closed) return fail(std::move(failed));
      unwritten = std::move(failed);
      break;
    }
    if (n == 0) return fail(error::Error::io("failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  const auto failure = [&](error::Error read_error) {
    return fail(unwritten ? *unwritten : std::move(read_error));
  };
  for (;;) {
    auto line = read_line();
    if (!line) return failure(line.error());
    if (text::trim(*line).empty()) continue;
    auto frame = protocol::Frame::parse(*line, json::Tail::padded);
    if (!frame) return failure(error::Error::io(frame.error().fmt()));
    if (const auto* res = frame->as_res(); res && res->id == id) return std::move(*frame);
    // An error with id "0" is the runtime's about the connection itself (one it cannot serve):
    // the answer to whatever was asked.
    if (const auto* err = frame->as_err(); err && (err->id == id || err->id == "0")) return std::move(*frame);
  }
}

std::filesystem::path Conn::socket_path() {
  if (auto v = env::raw("VESK_SOCK")) return std::filesystem::path(*v);
  return paths::Paths::default_user().socket();
}

Result<Conn> Conn::open() { return open_at(socket_path()); }

Result<Conn> Conn::open_at(const std::filesystem::path& socket) {
  auto fd = connect_unix(socket);
  if (!fd) {
    const int err = fd.error();
    return error_text(std::string(err == EACCES || err == EPERM ? kSandboxed : kNotRunning));
  }
  Conn conn{Client(*fd)};
  protocol::Handshake hs;
  hs.protocol = protocol::PROTOCOL;
  hs.client = "vesk";
  auto answer = conn.client_.request("handshake", hs.to_json());
  if (!answer) return error_text(answer.error().fmt());
  if (const auto* err = answer->as_err()) return error_text(err->message);
  return conn;
}

Result<protocol::Frame> Conn::call_raw(std::string_view method, Json params) {
  auto frame = client_.request(method, std::move(params));
  if (!frame) {
    broken_ = true;
    return error_text(std::string(kNotRunning));
  }
  if (const auto* err = frame->as_err(); err && err->id == "0") broken_ = true;
  return frame;
}

bool Conn::reusable() const {
  if (broken_ || client_.descriptor() < 0) return false;
  pollfd pfd{client_.descriptor(), POLLRDHUP, 0};
  int n = 0;
  do {
    n = ::poll(&pfd, 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  return (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0;
}

Result<Json> Conn::call(std::string_view method, Json params) {
  auto frame = call_raw(method, std::move(params));
  if (!frame) return fail(frame.error());
  if (auto* res = std::get_if<protocol::Res>(&frame->body)) return std::move(res->body);
  if (const auto* err = frame->as_err()) return error_text(err->message);
  return error_text("bad answer from the runtime");
}

Result<Json> Conn::snapshot() { return call("snapshot", Json::object()); }

}  // namespace talvo::cli
