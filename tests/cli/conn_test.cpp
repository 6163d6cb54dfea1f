// The client's connection over a scripted peer socket: the handshake, skipping what is not the
// answer, the texts a failed connection or request ends a command with, and a long answer read whole.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "cli/conn.h"
#include "support/base/temp_dir.h"
#include "support/base/without_root.h"
#include "support/scripted_runtime.h"

namespace talvo::cli {
namespace {

namespace stdfs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using namespace scripted;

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
      {"connection not served",
       [](Peer& p) {
         p.read_request();
         p.send(protocol::Frame::err("0", "io",
                                     "connection not served: no descriptor for the connection's waker")
                    .to_line() +
                "\n");
       },
       false, "connection not served: no descriptor for the connection's waker"},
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

// A runtime that cannot serve a connection writes why and closes it, which may come before the
// client writes its request: the failed write still reads and gives what the runtime wrote. A peer
// that closed without a word leaves the write's own failure.
TEST(Conn, AWriteToAClosedPeerReadsWhatItWrote) {
  const std::string refusal =
      protocol::Frame::err("0", "io", "connection not served: cannot start thread conn").to_line();
  struct Case {
    const char* name;
    std::string written;  // by the peer before it closes
    std::string outcome;  // the refusal's message, or the request's failure
  };
  const Case cases[] = {
      {"refusal then close", refusal + "\n", "connection not served: cannot start thread conn"},
      {"refusal without its line feed", refusal, "connection not served: cannot start thread conn"},
      {"events before the refusal",
       protocol::Frame::event("agent.update", Json::object()).to_line() + "\n\n" + refusal + "\n",
       "connection not served: cannot start thread conn"},
      {"closed without a word", "", "Broken pipe (os error 32)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ASSERT_EQ(::write(fds[1], c.written.data(), c.written.size()), static_cast<ssize_t>(c.written.size()));
    ::close(fds[1]);
    Client client(fds[0]);
    auto answer = client.request("handshake", Json::object());
    if (c.outcome.starts_with("connection not served")) {
      ASSERT_TRUE(answer) << answer.error().fmt();
      ASSERT_NE(answer->as_err(), nullptr) << answer->to_line();
      EXPECT_EQ(answer->as_err()->message, c.outcome);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().fmt(), c.outcome);
    }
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
  TempDir tmp;
  ScriptedRuntime rt(tmp / "s", [](Peer&) {});
  stdfs::permissions(tmp / "s", stdfs::perms::none);
  auto conn = [&] {
    const testing::WithoutRoot nobody(tmp.path());
    EXPECT_TRUE(nobody.dropped());
    return Conn::open_at(tmp / "s");
  }();
  stdfs::permissions(tmp / "s", stdfs::perms::owner_all);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().fmt(), kSandboxed);
}

// A line far longer than one read arrives in thousands of reads and is read whole: 60 MiB of
// blanks, which the client trims and skips, then a long answer with an event right behind it (what
// reading a long line costs is held by bench/vesk_bench's long read).
TEST(Conn, ALineOfManyReadsIsReadWhole) {
  TempDir tmp;
  const std::string blank(std::size_t{60} << 20, ' ');
  std::string long_text(std::size_t{3} << 20, 'x');
  for (std::size_t at = 0; at < long_text.size(); at += 101) long_text[at] = at % 2 ? '\n' : '"';
  ScriptedRuntime rt(tmp / "s", [&](Peer& p) {
    shake(p);
    const Json req = p.read_request();
    p.send(blank + "\n");
    p.answer(req, Json{{"after", "the long line"}});
    const Json next = p.read_request();
    p.answer(next, Json{{"next", true}});
    // A long answer, parsed where it lies in the read buffer, with an event right behind it.
    const Json big = p.read_request();
    p.send(protocol::Frame::res(big["id"], Json{{"text", long_text}}).to_line() + "\n" +
           protocol::Frame::event("note", Json::object()).to_line() + "\n");
    const Json after = p.read_request();
    p.answer(after, Json{{"after", "the long answer"}});
  });
  auto conn = Conn::open_at(tmp / "s");
  ASSERT_TRUE(conn) << conn.error().fmt();
  EXPECT_EQ(conn->call("x", Json::object()), (Json{{"after", "the long line"}}));
  EXPECT_EQ(conn->call("y", Json::object()), (Json{{"next", true}}));
  EXPECT_EQ(conn->call("z", Json::object()), (Json{{"text", long_text}}));
  EXPECT_EQ(conn->call("w", Json::object()), (Json{{"after", "the long answer"}}));
}

}  // namespace
}  // namespace talvo::cli
