// A stand-in for the runtime's socket that serves each connection with a script, for tests of what
// the client sends and how it reads the answers.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "wire/protocol.h"

namespace talvo::cli::scripted {

// One accepted connection, as the runtime's side sees it.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer() { close(); }

  // The next request frame; null when the client closed the connection.
  Json read_request() {
    for (;;) {
      const auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        const std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return Json::parse(line);
      }
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return nullptr;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // The whole text, unless the client has gone.
  void send(const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  void answer(const Json& req, const Json& body) {
    send(protocol::Frame::res(req["id"], body).to_line() + "\n");
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // The connection, for a script that watches it without reading.
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string buf_;
};

// A socket that serves connection after connection with `script` on its own thread, one at a time
// in the order they come (a client that opens a connection per call gets the script each time),
// or, `side_by_side`, each connection on a thread of its own as it comes.
class ScriptedRuntime {
 public:
  ScriptedRuntime(const std::filesystem::path& path, std::function<void(Peer&)> script,
                  bool side_by_side = false) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 128), 0);
    thread_ = std::thread([this, side_by_side, script = std::move(script)] {
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        if (side_by_side) {
          peers_.emplace_back([fd, &script] {
            Peer peer(fd);
            script(peer);
          });
          continue;
        }
        Peer peer(fd);
        script(peer);
      }
    });
  }
  ~ScriptedRuntime() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    for (auto& peer : peers_) peer.join();
    ::close(listener_);
  }

 private:
  int listener_ = -1;
  std::thread thread_;
  std::vector<std::thread> peers_;  // the accepting thread's until it ends
};

// The handshake the client must send, answered as the runtime does.
inline void shake(Peer& p) {
  const Json hs = p.read_request();
  EXPECT_EQ(hs["kind"], "req");
  EXPECT_EQ(hs["v"], 12);
  EXPECT_EQ(hs["method"], "handshake");
  EXPECT_EQ(hs["params"], (Json{{"client", "vesk"}, {"protocol", 12}}));
  p.answer(hs, Json{{"build", "t"}, {"protocol", 12}});
}

// The one agent of `serve_read`, as `vesk read` labels it.
inline constexpr const char* kReadAgent = "a1b2c3d4";
inline constexpr const char* kReadLabel = "a1b2c3d4 (w1)";

// Serves `vesk read a1b2c3d4 --last N`: the handshake, a snapshot holding that agent (up, on the
// worktree "w1") and `blocks` as the transcript's last blocks.
inline void serve_read(Peer& p, const Json& blocks) {
  shake(p);
  const Json snap = p.read_request();
  EXPECT_EQ(snap["method"], "snapshot");
  p.answer(snap,
           Json{{"agents", Json::array({Json{{"id", kReadAgent}, {"worktree_id", "w1"}, {"alive", true}}})}});
  const Json transcript = p.read_request();
  EXPECT_EQ(transcript["method"], "agent_transcript");
  p.answer(transcript, Json{{"blocks", blocks}, {"total", blocks.size()}});
}

}  // namespace talvo::cli::scripted
