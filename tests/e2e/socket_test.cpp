// The runtime's socket from the outside: handshake, permissions, peers of other users, rebinding,
// a second runtime taking the data root over, clients that pipeline without reading, and quitting.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/base/temp_dir.h"
#include "support/client.h"
#include "support/fake_program.h"
#include "support/runtime_process.h"

namespace talvo {
namespace {

using testing::eventually;
using testing::FrameClient;
using testing::RuntimeProcess;
using testing::TempDir;
using namespace std::chrono_literals;

TEST(Socket, HandshakeQuitAndNoSocketLeft) {
  TempDir tmp;
  auto rt = RuntimeProcess::start(tmp.path());
  ASSERT_NE(rt, nullptr);
  ASSERT_TRUE(rt->wait_listening());
  const auto sock = tmp / "runtime.sock";
  struct stat st {};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto c = FrameClient::connect(sock);
  ASSERT_TRUE(c);
  auto hello = c->request("1", "handshake", Json{{"protocol", 12}, {"client", "vesk"}});
  ASSERT_TRUE(hello && hello->as_res());
  EXPECT_TRUE(std::regex_match(
      hello->to_line(),
      std::regex(R"(\{"kind":"res","v":12,"id":"1","body":\{"build":"\d+:\d+","protocol":12\}\})")))
      << hello->to_line();
  auto unknown = c->request("2", "no_such_method");
  ASSERT_TRUE(unknown && unknown->as_err());
  EXPECT_EQ(unknown->as_err()->message, "unknown method no_such_method");

  auto bye = c->request("3", "quit_runtime", Json{{"agents", false}});
  ASSERT_TRUE(bye && bye->as_res());
  EXPECT_EQ(bye->to_line(), R"({"kind":"res","v":12,"id":"3","body":{"killed_agents":true,"ok":true}})");
  auto status = rt->wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  EXPECT_FALSE(std::filesystem::exists(sock));
  const auto lines = rt->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find(": exit"), std::string::npos) << lines.back();
  EXPECT_TRUE(rt->wait_for_line("quit_runtime (agents: false)"));
}

TEST(Socket, QuitWithAgentsTellsClients) {
  TempDir tmp;
  auto rt = RuntimeProcess::start(tmp.path());
  ASSERT_NE(rt, nullptr);
  auto watcher = rt->connect();
  auto c = FrameClient::connect(tmp / "runtime.sock");
  ASSERT_TRUE(watcher && c);
  ASSERT_TRUE(watcher->request("h", "handshake", Json{{"protocol", 12}}));
  ASSERT_TRUE(c->send(protocol::Frame::req("q", "quit_runtime", Json{{"agents", true}})));
  auto notice = watcher->read_frame();
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->to_line(), R"({"kind":"event","v":12,"method":"quit.all","params":{}})");
  auto status = rt->wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

// The answers a runtime made before its exit reach their client before the process ends, also when
// the client takes them only once the exit has begun, or 3 s later (past the server's own join of
// its connections), and the exit's log says what became of them: no thread is left running; the
// answer of a client that never reads is counted as not written once the exit's grace is over,
// and its connection is not left running either.
TEST(Socket, AnswersMadeBeforeTheExitReachLateClientsAndTheLogSaysWhatBecameOfThem) {
  struct Case {
    std::string name;
    std::optional<std::chrono::seconds> reads_after;  // none: never reads
  };
  const std::vector<Case> cases = {{"a client reading as the exit began", 0s},
                                   {"a client reading 3 s late", 3s},
                                   {"a client that never reads", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto rt = RuntimeProcess::start(tmp.path());
    ASSERT_NE(rt, nullptr);
    auto slow = FrameClient::connect(tmp / "runtime.sock");
    auto other = FrameClient::connect(tmp / "runtime.sock");
    ASSERT_TRUE(slow && other);
    ASSERT_TRUE(slow->request("h", "handshake", Json{{"protocol", 12}}));
    // Events far bigger than a socket holds, each published before its emit is answered: the slow
    // client's socket is full and the rest waits in the runtime, which then makes the quit's answer
    // behind it.
    const Json big{{"topic", "t"}, {"data", Json{{"blob", std::string(256 << 10, 'x')}}}};
    for (int i = 0; i < 16; ++i) {
      auto emitted = other->request("e" + std::to_string(i), "emit", big);
      ASSERT_TRUE(emitted && emitted->as_res()) << i;
    }
    ASSERT_TRUE(slow->send(protocol::Frame::req("q", "quit_runtime", Json{{"agents", false}})));
    EXPECT_TRUE(rt->wait_for_line("answer(s) made before the exit wait for their clients"));
    if (c.reads_after) {
      // The client's own lateness, not a wait for the runtime.
      std::this_thread::sleep_for(*c.reads_after);
      std::optional<protocol::Frame> bye;
      while (auto frame = slow->read_frame()) {
        if (frame->as_event() == nullptr) {
          bye = std::move(frame);
          break;
        }
      }
      ASSERT_TRUE(bye) << "the quit's answer never came";
      EXPECT_EQ(bye->to_line(), R"({"kind":"res","v":12,"id":"q","body":{"killed_agents":true,"ok":true}})");
    }
    auto status = rt->wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
    std::string log;
    for (const auto& line : rt->lines()) log += line + "\n";
    EXPECT_EQ(log.find("left running"), std::string::npos) << log;
    EXPECT_EQ(log.find("exit: 1 answer(s) not written: their clients did not take them") != std::string::npos,
              !c.reads_after)
        << log;
  }
}

TEST(Socket, RebindsWhenTheSocketFileIsDeleted) {
  TempDir tmp;
  auto rt = RuntimeProcess::start(tmp.path());
  ASSERT_NE(rt, nullptr);
  ASSERT_TRUE(rt->wait_listening());
  auto before = FrameClient::connect(tmp / "runtime.sock");
  ASSERT_TRUE(before);
  ASSERT_TRUE(before->request("0", "handshake", Json{{"protocol", 12}}));
  std::filesystem::remove(tmp / "runtime.sock");
  ASSERT_TRUE(rt->wait_for_line("socket file was gone or replaced; bound it again", 15s));
  auto after = FrameClient::connect(tmp / "runtime.sock", 2s);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->request("1", "handshake", Json{{"protocol", 12}}));
  // Connections open before stay open.
  EXPECT_TRUE(before->request("2", "handshake", Json{{"protocol", 12}}));
}

TEST(Socket, LeavesWhenAnotherRuntimeTookTheDataRootOver) {
  TempDir tmp;
  const auto home = tmp / "home";
  auto first = RuntimeProcess::start(home);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->wait_listening());
  // The data root is deleted under the running runtime and a second one starts on it.
  // The runtime may still be writing a file there (its process book, say): retry until it is gone.
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return !ec && !std::filesystem::exists(home);
  }));
  auto second = RuntimeProcess::start(home);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(second->wait_listening());

  // The first notices at its next socket check and leaves instead of taking the socket back.
  ASSERT_TRUE(first->wait_for_line("another runtime took over " + home.string(), 15s));
  auto status = first->wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1);
  EXPECT_TRUE(first->wait_for_line(": exit: serve: another runtime took over"));

  // The second runtime serves the data root. (Had the first's check fallen between the removal
  // and the second's start, when no runtime held the data root, it would have bound the socket
  // once more before leaving; the second then binds it back at its own next check.)
  auto c = FrameClient::connect(home / "runtime.sock", 15s);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->request("1", "handshake", Json{{"protocol", 12}}));
  EXPECT_FALSE(second->wait_for_line("another runtime took over", 1s));
}

TEST(Socket, AClientPipeliningWithoutReadingHoldsOnlyItsOwnShare) {
  TempDir tmp;
  // Many projects make every snapshot big and slow to build, so requests arrive far faster than
  // they are answered.
  Json projects = Json::array();
  for (int i = 0; i < 1000; ++i) {
    const std::string id = std::to_string(i);
    projects.push_back(Json{{"id", "p-" + id},
                            {"path", tmp.path().string()},
                            {"kind", "folder"},
                            {"alias", "project " + id},
                            {"worktrees", Json::array({Json{{"id", "w-" + id},
                                                            {"path", tmp.path().string()},
                                                            {"name", "main"},
                                                            {"is_main", true},
                                                            {"lost", false}}})}});
  }
  testing::write_file(
      tmp / "registry.json",
      Json{{"projects", projects}, {"agents", Json::array()}, {"tasks", Json::array()}}.dump());
  auto rt = RuntimeProcess::start(tmp.path());
  ASSERT_NE(rt, nullptr);
  auto greedy = rt->connect();
  auto other = FrameClient::connect(tmp / "runtime.sock");
  ASSERT_TRUE(greedy && other);
  ASSERT_TRUE(other->request("h", "handshake", Json{{"protocol", 12}}));
  const long before = rt->status_number("Threads");

  // Thousands of snapshot requests in big writes, none of whose answers is read: the writer
  // blocks once the runtime stops reading.
  std::string burst;
  for (int i = 0; i < 2000; ++i) {
    burst += protocol::Frame::req(std::to_string(i), "snapshot", Json::object()).to_line() + "\n";
  }
  std::atomic<std::size_t> written{0};
  std::thread writer([&, fd = greedy->fd()] {
    while (written < burst.size()) {
      const ssize_t n = ::send(fd, burst.data() + written, burst.size() - written, MSG_NOSIGNAL);
      if (n <= 0) return;
      written += static_cast<std::size_t>(n);
    }
  });
  std::atomic<long> most = before;
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) most = std::max(most.load(), rt->status_number("Threads"));
  });
  for (int round = 0; round < 6; ++round) {
    auto answer = other->request(std::to_string(round), "snapshot", Json::object(), 60s);
    EXPECT_TRUE(answer && answer->as_res()) << round;
  }
  done = true;
  sampler.join();
  // The greedy client's requests in flight are capped well below one thread per request.
  EXPECT_LT(most, before + 64) << "threads before " << before << ", written " << written;
  ::shutdown(greedy->fd(), SHUT_RDWR);
  writer.join();
  EXPECT_TRUE(other->request("last", "snapshot", Json::object()));
}

// Each connection holds descriptors in the runtime: started with a soft limit of 256 (some
// systems' default), it raises the limit, says so, and serves a fresh client beside 300 idle ones.
TEST(Socket, ALowDescriptorLimitAtStartStillServesHundredsOfClients) {
  constexpr int kIdle = 300;
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 4 * kIdle) GTEST_SKIP() << "hard limit too low";
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < kIdle + 64) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4 * kIdle);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  TempDir tmp;
  auto rt =
      RuntimeProcess::start(tmp.path(), {}, {}, {"/bin/sh", "-c", "ulimit -S -n 256 && exec \"$@\"", "sh"});
  ASSERT_NE(rt, nullptr);
  ASSERT_TRUE(rt->wait_listening());
  std::vector<FrameClient> idle;
  for (int i = 0; i < kIdle; ++i) {
    auto c = FrameClient::connect(tmp / "runtime.sock");
    ASSERT_TRUE(c) << i;
    auto hello = c->request("h", "handshake", Json{{"protocol", 12}, {"client", "vesk"}});
    ASSERT_TRUE(hello && hello->as_res()) << "client " << i << ": " << (hello ? hello->to_line() : "closed");
    idle.push_back(std::move(*c));
  }
  auto fresh = FrameClient::connect(tmp / "runtime.sock");
  ASSERT_TRUE(fresh);
  auto hello = fresh->request("h", "handshake", Json{{"protocol", 12}, {"client", "vesk"}});
  EXPECT_TRUE(hello && hello->as_res());
  auto settings = fresh->request("s", "get_settings");
  EXPECT_TRUE(settings && settings->as_res());
  for (const auto& line : rt->lines()) EXPECT_EQ(line.find("not served"), std::string::npos) << line;
  const auto said = rt->wait_for_line(": descriptor limit ", 0ms);
  ASSERT_TRUE(said);
  EXPECT_NE(said->find("(raised from 256)"), std::string::npos) << *said;
}

TEST(Socket, ServeFailsOnAPathTooLongForASocket) {
  TempDir tmp;
  const auto deep = tmp / std::string(120, 'd');
  auto rt = RuntimeProcess::start(deep);
  ASSERT_NE(rt, nullptr);
  auto status = rt->wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1);
  EXPECT_TRUE(rt->wait_for_line(": exit: serve: socket path is too long"));
}

TEST(Socket, RefusesPeersOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the runtime as another user";
  // The runtime runs as nobody; root connects (it may enter any folder) and is refused.
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  const auto home = tmp / "home";
  std::filesystem::create_directories(home);
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  std::filesystem::copy_file(testing::talvo_program(), tmp / "talvo");
  ::chmod((tmp / "talvo").c_str(), 0755);

  proc::Command cmd;
  cmd.program = "/usr/bin/setpriv";
  cmd.args = {"--reuid=65534", "--regid=65534", "--clear-groups", (tmp / "talvo").string()};
  cmd.set_env("TALVO_HOME", home.string())
      .set_env("TALVO_NO_TRAY", "1")
      .set_env("TERM", "dumb")
      .set_env("HOME", "/tmp");
  cmd.out = proc::Stdio::discard;
  cmd.err = proc::Stdio::capture;
  auto child = proc::Child::spawn(cmd);
  ASSERT_TRUE(child.has_value()) << child.error().fmt();
  proc::LineReader log(child->stderr_fd());
  bool listening = false;
  while (auto line = log.next()) {
    if (!*line) break;
    if ((*line)->text.find(": listening") != std::string::npos) {
      listening = true;
      break;
    }
  }
  ASSERT_TRUE(listening);
  auto c = FrameClient::connect(home / "runtime.sock");
  ASSERT_TRUE(c);
  c->send(protocol::Frame::req("1", "handshake", Json{{"protocol", 12}}));
  EXPECT_TRUE(c->wait_closed());
  bool refused = false;
  while (auto line = log.next()) {
    if (!*line) break;
    if ((*line)->text.find("refused connection from uid 0") != std::string::npos) {
      refused = true;
      break;
    }
  }
  EXPECT_TRUE(refused);
  child->kill_group(SIGTERM);
  (void)child->wait_for(5s);
}

}  // namespace
}  // namespace talvo
