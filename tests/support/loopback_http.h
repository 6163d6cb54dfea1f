// A small HTTP/1.1 server on 127.0.0.1 for tests of code that reaches web services through curl:
// answers each path with the reply a test set (status, body, delay), records every request
// (method, target, header lines, body), and closes each connection after its answer.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace talvo::testing {

// Answers HTTP requests on a loopback port with one acceptor thread and one thread per connection.
// The constructor opens the socket and starts accept_loop, which gives each connection to serve;
// serve reads one request, records it, copies the reply for its target and sends it. The routes,
// the requests and the list of handler threads are shared under mu_, while the stop flag and the
// extra delay are atomics. The destructor waits for every handler, so clients must have finished
// or closed their connections by then.
class LoopbackHttp {
 public:
  struct Reply {
    int status = 200;
    std::string body = "{}";
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};
  };
  struct Request {
    std::string method;
    std::string target;  // path and query
    std::vector<std::string> headers;
    std::string body;
  };

  LoopbackHttp() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 has the kernel pick a free port, which getsockname reads back below.
    addr.sin_port = 0;
    (void)::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    (void)::listen(listen_fd_, 64);
    socklen_t len = sizeof addr;
    (void)::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~LoopbackHttp() {
    // Set before the shutdown wakes accept4: accept_loop returns on a failed accept only if it
    // sees this flag.
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    // Once the acceptor has ended, no handler is added and nothing uses listen_fd_, so it can be
    // closed and the list taken whole.
    acceptor_.join();
    ::close(listen_fd_);
    // Taken out under the lock but joined without it, since serve locks mu_ itself and a join
    // under the lock could deadlock.
    std::vector<std::thread> handlers;
    {
      const std::lock_guard lock(mu_);
      handlers.swap(handlers_);
    }
    for (auto& t : handlers) t.join();
  }
  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;

  // "http://127.0.0.1:{port}", without a trailing "/".
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }

  // The reply for `target` (path, with the query when the request has one); 404 for others.
  void on(const std::string& target, Reply reply) {
    const std::lock_guard lock(mu_);
    routes_[target] = std::move(reply);
  }
  // Every reply gets `delay` more.
  void delay_all(std::chrono::milliseconds delay) { extra_delay_ms_ = delay.count(); }

  std::vector<Request> requests() const {
    const std::lock_guard lock(mu_);
    return requests_;
  }
  std::size_t count(const std::string& target) const {
    const std::lock_guard lock(mu_);
    std::size_t n = 0;
    // The query is part of the match: a request for "/a?x=1" does not count for "/a".
    for (const auto& r : requests_) n += r.target == target ? 1 : 0;
    return n;
  }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      const std::lock_guard lock(mu_);
      handlers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string in;
    char buf[4096];
    std::size_t head_end = std::string::npos;
    // Searches all the bytes so far, so a blank line split between two reads is still found.
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      const auto n = ::read(fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      in.append(buf, static_cast<std::size_t>(n));
    }
    Request req;
    const std::string head = in.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    req.method = first.substr(0, first.find(' '));
    // In "GET /a?x=1 HTTP/1.1" the first space is at 3, so the target starts at 4 and runs to the
    // space at 10: "/a?x=1".
    const auto target_start = first.find(' ') + 1;
    req.target = first.substr(target_start, first.find(' ', target_start) - target_start);
    std::size_t length = 0;
    // line_end is at the CRLF before the next header line. The head stops short of the blank line,
    // so the last header has no CRLF: next is npos, the rest is taken and the loop ends.
    while (line_end != std::string::npos && line_end < head.size()) {
      const auto next = head.find("\r\n", line_end + 2);
      const std::string line =
          head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
      req.headers.push_back(line);
      std::string lower = line;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // 15 is the length of "content-length:"; stoul skips the space after it.
      if (lower.starts_with("content-length:")) length = std::stoul(line.substr(15));
      line_end = next;
    }
    req.body = in.substr(head_end + 4);
    while (req.body.size() < length) {
      const auto n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      req.body.append(buf, static_cast<std::size_t>(n));
    }
    Reply reply{.status = 404, .body = "not found", .content_type = "text/plain"};
    {
      // Recorded before the delay and the answer, so a client that has its reply finds its request
      // in requests(). The reply is copied, so the wait and the send hold no lock.
      const std::lock_guard lock(mu_);
      requests_.push_back(req);
      if (const auto it = routes_.find(req.target); it != routes_.end()) reply = it->second;
    }
    const auto wait = reply.delay + std::chrono::milliseconds(extra_delay_ms_.load());
    // Not a wait: the slow service this stands in for.
    if (wait.count() > 0) std::this_thread::sleep_for(wait);
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) +
                      " Reply\r\nContent-Type: " + reply.content_type +
                      "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                      "\r\nConnection: close\r\n\r\n" + reply.body;
    std::size_t sent = 0;
    while (sent < out.size()) {
      // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a client that has
      // gone into an error here instead of a SIGPIPE that would end the test process.
      const auto n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::chrono::milliseconds::rep> extra_delay_ms_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::map<std::string, Reply> routes_;
  std::vector<Request> requests_;
  std::vector<std::thread> handlers_;
};

}  // namespace talvo::testing
