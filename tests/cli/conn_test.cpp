// The client's connection over a scripted peer socket: the handshake, skipping what is not the
// answer, and the texts a failed connection or request ends a command with.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "cli/conn.h"
#include "support/base/temp_dir.h"

namespace talvo::cli {
namespace {

namespace stdfs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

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
  void send(const std::string& text) { (void)!::write(fd_, text.data(), text.size()); }
  void answer(const Json& req, const Json& body) {
    send(protocol::Frame::res(req["id"], body).to_line() + "\n");
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  std::string buf_;
};

// A socket that serves one connection with `script` on its own thread.
class ScriptedRuntime {
 public:
  ScriptedRuntime(const stdfs::path& path, std::function<void(Peer&)> script) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    thread_ = std::thread([this, script = std::move(script)] {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      Peer peer(fd);
      script(peer);
    });
  }
  ~ScriptedRuntime() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

 private:
  int listener_ = -1;
  std::thread thread_;
};

// The handshake the client must send, answered as the runtime does.
void shake(Peer& p) {
  const Json hs = p.read_request();
  EXPECT_EQ(hs["kind"], "req");
  EXPECT_EQ(hs["v"], 12);
  EXPECT_EQ(hs["method"], "handshake");
  EXPECT_EQ(hs["params"], (Json{{"client", "vesk"}, {"protocol", 12}}));
  p.answer(hs, Json{{"build", "t"}, {"protocol", 12}});
}

TEST(Conn, SkipsEventsBlankLinesAndOtherAnswers) {
  TempDir tmp;
  ScriptedRuntime rt(tmp / "s", [](Peer& p) {
    shake(p);
    const Json req = p.read_request();
    EXPECT_EQ(req["method"], "snapshot");
    EXPECT_EQ(req["params"], Json::object());
    // The request line: kind first, then v, id, method, params.
    EXPECT_EQ(req.size(), 5u);
    p.send("\n   \n");
    p.send(protocol::Frame::event("agent.update", Json{{"x", 1}}).to_line() + "\n");
    p.send(protocol::Frame::res("someone-else", Json{{"wrong", true}}).to_line() + "\n");
    p.answer(req, Json{{"projects", Json::array()}});
    const Json next = p.read_request();
    EXPECT_NE(next["id"], req["id"]);  // a fresh id per request
    p.send(protocol::Frame::err(next["id"], "unknown_agent", "no such agent", Json{{"d", 1}}).to_line() +
           "\n");
    const Json third = p.read_request();
    p.send(protocol::Frame::req(third["id"], "odd", nullptr).to_line() + "\n");
    p.answer(third, Json{{"ok", true}});
  });
  auto conn = Conn::open_at(tmp / "s");
  ASSERT_TRUE(conn) << conn.error().fmt();
  EXPECT_EQ(conn->snapshot(), (Json{{"projects", Json::array()}}));
  auto refused = conn->call("send", Json{{"agent_id", "x"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().fmt(), "no such agent");  // its message alone
  EXPECT_EQ(conn->call("third", Json::object()), (Json{{"ok", true}}));
}

TEST(Conn, FailuresReadAsTheirTexts) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::function<void(Peer&)> script;
    bool opens;
    std::string text;  // of the open, or of the first request after it
  };
  const Case cases[] = {
      {"closed in the handshake", [](Peer& p) { p.read_request(); }, false, "socket closed"},
      {"handshake refused",
       [](Peer& p) {
         const Json hs = p.read_request();
         p.send(protocol::Frame::err(hs["id"], "protocol_mismatch", "Upgrade the workbench.").to_line() +
                "\n");
       },
       false, "Upgrade the workbench."},
      {"closed in a request",
       [](Peer& p) {
         shake(p);
         p.read_request();
       },
       true, std::string(kNotRunning)},
      {"garbage answer",
       [](Peer& p) {
         shake(p);
         p.read_request();
         p.send("{not json\n");
       },
       true, std::string(kNotRunning)},
  };
  int n = 0;
  for (const auto& c : cases) {
    const stdfs::path sock = tmp / ("s" + std::to_string(n++));
    ScriptedRuntime rt(sock, c.script);
    auto conn = Conn::open_at(sock);
    if (!c.opens) {
      ASSERT_FALSE(conn) << c.name;
      EXPECT_EQ(conn.error().fmt(), c.text) << c.name;
      continue;
    }
    ASSERT_TRUE(conn) << c.name << ": " << conn.error().fmt();
    auto r = conn->call("x", Json::object());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().fmt(), c.text) << c.name;
  }
}

TEST(Conn, NobodyListeningIsNotRunning) {
  TempDir tmp;
  ScopedEnv env;
  // A socket file nobody listens on any more.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (tmp / "dead").c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  const std::string long_path = (tmp / std::string(200, 'x')).string();
  for (const std::string& sock :
       {(tmp / "missing").string(), (tmp / "dead").string(), std::string(), long_path}) {
    env.set("VESK_SOCK", sock);
    EXPECT_EQ(Conn::socket_path(), stdfs::path(sock));
    auto conn = Conn::open();
    ASSERT_FALSE(conn) << sock;
    EXPECT_EQ(conn.error().fmt(), kNotRunning) << sock;
  }
  // Without VESK_SOCK the data root's socket.
  env.unset("VESK_SOCK").unset("VESK_HOME").set("TALVO_HOME", (tmp / "home").string());
  EXPECT_EQ(Conn::socket_path(), tmp / "home" / "runtime.sock");
}

TEST(Conn, ARefusedSocketPointsAtTheSandbox) {
  if (::geteuid() == 0) GTEST_SKIP() << "root is never refused a socket";
  TempDir tmp;
  ScriptedRuntime rt(tmp / "s", [](Peer&) {});
  stdfs::permissions(tmp / "s", stdfs::perms::none);
  auto conn = Conn::open_at(tmp / "s");
  stdfs::permissions(tmp / "s", stdfs::perms::owner_all);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().fmt(), kSandboxed);
  (void)Conn::open_at(tmp / "s");  // lets the peer's accept end
}

}  // namespace
}  // namespace talvo::cli
