// The server's line loop on its streams: which lines get replies, how lines end, what ends the
// loop, and that a tool call holds the next line until its reply is out; then the same as the
// `talvo-cli mcp` program.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/common/text.h"
#include "base/json/json.h"
#include "base/system/fs.h"
#include "base/system/proc.h"
#include "cli/run.h"
#include "mcp/serve_harness.h"
#include "mcp/server.h"
#include "support/base/temp_dir.h"
#include "support/fake_program.h"
#include "support/runtime_process.h"
#include "support/scripted_runtime.h"

namespace talvo::mcp {
namespace {

namespace stdfs = std::filesystem;
using namespace cli::scripted;
using harness::serve_text;
using harness::Served;
using testing::ScopedEnv;
using testing::TempDir;

const std::string kPing7 = R"({"id":7,"jsonrpc":"2.0","result":{}})";

TEST(Serve, LinesAndTheirReplies) {
  ScopedEnv env;
  env.set("VESK_SOCK", "/nonexistent/runtime.sock").unset("VESK_AGENT_ID").unset("VESK_RUN");
  struct Case {
    const char* name;
    std::string input;
    std::string out;
    bool ok;
    // Replies waited for before the input ends (the end cancels the calls still running).
    std::size_t awaited = 0;
  };
  const std::string ping = R"({"id":7,"method":"ping"})";
  const std::string down =
      R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"vesk runtime is not running","type":"text"}],"isError":true}})";
  const Case cases[] = {
      {"nothing", "", "", true},
      {"blank and white-space lines", "\n   \n\t \r\n\n", "", true},
      {"spaces around JSON", "  " + ping + "  \n", kPing7 + "\n", true},
      {"CR LF endings", ping + "\r\n" + ping + "\r\n", kPing7 + "\n" + kPing7 + "\n", true},
      {"a last line without a line feed", ping + "\n" + ping, kPing7 + "\n" + kPing7 + "\n", true},
      {"notifications in between",
       R"({"method":"notifications/initialized"})"
       "\n" +
           ping + "\n",
       kPing7 + "\n", true},
      {"a broken line is answered and reading goes on", "{\n" + ping + "\n",
       R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"
       "\n" +
           kPing7 + "\n",
       true},
      {"the runtime down",
       ping + "\n" +
           R"({"id":2,"method":"tools/call","params":{"name":"task","arguments":{"action":"show"}}})"
           "\n",
       kPing7 + "\n" + down + "\n", true, 2},
      {"the runtime down for every tool",
       R"({"id":2,"method":"tools/call","params":{"name":"browser","arguments":{"action":"ls"}}})"
       "\n"
       R"({"id":2,"method":"tools/call","params":{"name":"flow","arguments":{"action":"emit","topic":"t"}}})"
       "\n"
       R"({"id":2,"method":"tools/call","params":{"name":"council","arguments":{"action":"list"}}})"
       "\n",
       down + "\n" + down + "\n" + down + "\n", true, 3},
      {"invalid UTF-8 ends it", ping + "\n\"\xff\"\n" + ping + "\n", kPing7 + "\n", false},
      {"invalid UTF-8 in a last line", ping + "\n\xc3", kPing7 + "\n", false},
  };
  for (const Case& c : cases) {
    const Served s = serve_text(c.input, c.awaited);
    EXPECT_EQ(s.out, c.out) << c.name;
    EXPECT_EQ(s.failure.empty(), c.ok) << c.name << ": " << s.failure;
  }
}

// The bytes waiting in a pipe.
int pending(int fd) {
  int n = 0;
  ::ioctl(fd, FIONREAD, &n);
  return n;
}

// The loop on pipes: `serve` runs on its own thread until the input closes.
class PipedLoop {
 public:
  PipedLoop() {
    EXPECT_EQ(::pipe(in_), 0);
    EXPECT_EQ(::pipe(out_), 0);
    in_file_ = ::fdopen(in_[0], "r");
    out_file_ = ::fdopen(out_[1], "w");
    loop_ = std::thread([this] {
      result_ = serve(in_file_, out_file_);
      std::fclose(out_file_);
    });
  }
  ~PipedLoop() { finish(); }

  void send(const std::string& lines) {
    ASSERT_EQ(::write(in_[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  }
  // The next reply line, once it is there.
  std::string reply() {
    std::string line;
    EXPECT_TRUE(testing::eventually([&] {
      for (;;) {
        if (const auto nl = got_.find('\n'); nl != std::string::npos) {
          line = got_.substr(0, nl);
          got_.erase(0, nl + 1);
          return true;
        }
        if (pending(out_[0]) <= 0) return false;
        char chunk[4096];
        const ssize_t n = ::read(out_[0], chunk, sizeof chunk);
        if (n > 0) got_.append(chunk, static_cast<std::size_t>(n));
      }
    }));
    return line;
  }
  // Closes the input and waits for the loop: its outcome and what it wrote after the last reply.
  Result<void> finish() {
    if (loop_.joinable()) {
      ::close(in_[1]);
      loop_.join();
      std::fclose(in_file_);
      char chunk[4096];
      for (ssize_t n; (n = ::read(out_[0], chunk, sizeof chunk)) > 0;)
        got_.append(chunk, static_cast<std::size_t>(n));
      ::close(out_[0]);
    }
    return result_;
  }
  const std::string& rest() const { return got_; }

 private:
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::FILE* in_file_ = nullptr;
  std::FILE* out_file_ = nullptr;
  std::thread loop_;
  Result<void> result_;
  std::string got_;
};

const std::string kLsCall =
    R"({"id":1,"method":"tools/call","params":{"name":"browser","arguments":{"action":"ls"}}})"
    "\n";

// A call the runtime has not answered yet holds nothing: the ping after it is answered first,
// and the call's reply follows when its answer comes.
TEST(Serve, AToolCallDoesNotHoldTheLinesAfterIt) {
  TempDir tmp;
  ScopedEnv env;
  env.set("VESK_SOCK", (tmp / "s").string()).set("VESK_AGENT_ID", "ag");
  std::atomic<bool> answer_now{false};
  ScriptedRuntime rt(tmp / "s", [&](Peer& p) {
    shake(p);
    const Json req = p.read_request();
    if (req.is_null()) return;
    while (!answer_now) std::this_thread::yield();
    p.answer(req, Json{{"text", "pages: 1"}});
  });
  PipedLoop loop;
  loop.send(kLsCall + R"({"id":7,"method":"ping"})" + "\n");
  const std::string first = loop.reply();
  answer_now = true;
  EXPECT_EQ(first, kPing7);
  EXPECT_EQ(loop.reply(),
            R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"pages: 1","type":"text"}]}})");
  const auto result = loop.finish();
  EXPECT_TRUE(result) << result.error().fmt();
  EXPECT_EQ(loop.rest(), "");
}

// "notifications/cancelled" ends the call it names, whatever it waits on: its connection to the
// runtime closes and it gets no reply. The calls: a page request the runtime holds, and a council
// run made outside an agent, which follows the run until it ends. A cancellation of another id
// leaves a call alone.
TEST(Serve, ACancellationEndsItsCall) {
  struct Case {
    const char* name;
    std::string call;
    std::optional<std::string> agent;
  };
  const Case cases[] = {
      {"a page request", kLsCall, "ag"},
      {"a council run outside an agent",
       R"({"id":1,"method":"tools/call","params":{"name":"council","arguments":{"action":"run","id":"c1","prompt":"p","worktree":"w1"}}})"
       "\n",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    ScopedEnv env;
    env.set("VESK_SOCK", (tmp / "s").string());
    if (c.agent) {
      env.set("VESK_AGENT_ID", *c.agent);
    } else {
      env.unset("VESK_AGENT_ID");
    }
    std::atomic<bool> asked{false};
    std::atomic<bool> closed{false};
    std::atomic<bool> release{false};
    ScriptedRuntime rt(tmp / "s", [&](Peer& p) {
      shake(p);
      for (;;) {
        const Json req = p.read_request();
        if (req.is_null()) {
          closed = true;
          return;
        }
        const std::string method = req["method"];
        if (method == "browser") {
          asked = true;
          // Held until the client closes the connection, or else until the test lets it go.
          while (!release) {
            pollfd pfd{p.fd(), POLLRDHUP, 0};
            if (::poll(&pfd, 1, 10) > 0 && (pfd.revents & (POLLRDHUP | POLLHUP)) != 0) {
              closed = true;
              return;
            }
          }
          p.answer(req, Json{{"text", "late"}});
        } else if (method == "snapshot") {
          p.answer(req,
                   Json{{"projects",
                         Json::array({Json{
                             {"worktrees",
                              Json::array({Json{{"id", "w1"}, {"path", "/w/one"}, {"name", "one"}}})}}})}});
        } else if (method == "council_run") {
          p.answer(req, Json{{"run_id", "r1"}, {"run", Json{{"council_name", "c"}, {"total", 2}}}});
        } else if (method == "council_status") {
          asked = true;
          p.answer(req, Json{{"run", Json{{"status", release ? "done" : "running"}}}});
        } else {
          p.answer(req, Json::object());
        }
      }
    });
    PipedLoop loop;
    loop.send(c.call);
    ASSERT_TRUE(testing::eventually([&] { return asked.load(); }));
    loop.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"1"}})"
              "\n"
              R"({"id":7,"method":"ping"})"
              "\n");
    EXPECT_EQ(loop.reply(), kPing7);
    EXPECT_FALSE(closed);
    loop.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1,"reason":"r"}})"
              "\n");
    EXPECT_TRUE(testing::eventually([&] { return closed.load(); }));
    release = true;
    const auto result = loop.finish();
    EXPECT_TRUE(result) << result.error().fmt();
    EXPECT_EQ(loop.rest(), "");
  }
}

// A runtime that holds every page request until its client leaves or the test lets them go,
// serving each connection on a thread of its own. It records the "for" argument of each request
// in the order they came, and how many connections the client closed.
class HoldingRuntime {
 public:
  explicit HoldingRuntime(const stdfs::path& path)
      : rt_(
            path, [this](Peer& p) { hold(p); }, true) {}
  ~HoldingRuntime() { release(); }
  std::vector<std::string> asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }
  int closed() const { return closed_.load(); }
  void release() { release_ = true; }

 private:
  void hold(Peer& p) {
    shake(p);
    const Json req = p.read_request();
    if (req.is_null()) return;
    {
      std::lock_guard lock(mu_);
      asked_.push_back(req["params"]["args"].value("for", ""));
    }
    while (!release_) {
      pollfd pfd{p.fd(), POLLRDHUP, 0};
      if (::poll(&pfd, 1, 10) > 0 && (pfd.revents & (POLLRDHUP | POLLHUP)) != 0) {
        ++closed_;
        return;
      }
    }
    p.answer(req, Json{{"text", "found"}});
  }

  mutable std::mutex mu_;
  std::vector<std::string> asked_;  // under mu_
  std::atomic<int> closed_{0};
  std::atomic<bool> release_{false};
  ScriptedRuntime rt_;  // last: its threads end before the state they use goes
};

// The tool call `id` waiting for the page element "#<id>".
std::string wait_call(int id) {
  return fmt::format(
      R"({{"id":{},"method":"tools/call","params":{{"name":"browser","arguments":{{"action":"wait","for":"#{}"}}}}}})"
      "\n",
      id, id);
}

std::string cancel_line(int id) {
  return fmt::format(R"({{"jsonrpc":"2.0","method":"notifications/cancelled","params":{{"requestId":{}}}}})"
                     "\n",
                     id);
}

// Calls made one after another go out on one connection to the runtime and its one handshake;
// calls side by side each have their own, and one of them is kept for the calls after. A
// connection the runtime ended is never used again: the next call opens a new one, and a call
// whose answer was cut off with its connection is answered with the failure.
TEST(Serve, CallsOneAfterAnotherShareAConnectionUntilTheRuntimeEndsIt) {
  TempDir tmp;
  ScopedEnv env;
  env.set("VESK_SOCK", (tmp / "s").string()).set("VESK_AGENT_ID", "ag");
  std::atomic<int> connections{0};
  std::atomic<int> ended{0};
  std::atomic<bool> hold_side_by_side{true};
  std::atomic<int> held{0};
  ScriptedRuntime rt(
      tmp / "s",
      [&](Peer& p) {
        ++connections;
        shake(p);
        for (;;) {
          const Json req = p.read_request();
          if (req.is_null()) return;
          const std::string seen = req["params"]["args"].value("for", "");
          // "#cut" ends the connection without an answer, "#last" after its answer; "#side"
          // requests are held until four of them wait, each on its own connection.
          if (seen == "#cut") {
            ::shutdown(p.fd(), SHUT_RDWR);
            ++ended;
            return;
          }
          if (seen.starts_with("#side")) {
            ++held;
            // Bounded for liveness only: calls that wrongly share a connection would wait forever.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (hold_side_by_side.load() && held.load() < 4 && std::chrono::steady_clock::now() < until)
              std::this_thread::sleep_for(std::chrono::milliseconds(5));
            hold_side_by_side = false;
          }
          p.answer(req, Json{{"text", "found " + seen}});
          if (seen == "#last") {
            ::shutdown(p.fd(), SHUT_RDWR);
            ++ended;
            return;
          }
        }
      },
      true);
  PipedLoop loop;
  const auto call = [&loop](int id, std::string_view what) {
    loop.send(fmt::format(
        R"({{"id":{},"method":"tools/call","params":{{"name":"browser","arguments":{{"action":"wait","for":"{}"}}}}}})"
        "\n",
        id, what));
    return loop.reply();
  };
  const auto found = [](int id, std::string_view what) {
    return fmt::format(R"({{"id":{},"jsonrpc":"2.0","result":{{"content":[{{"text":"found {}","type":"text"}}]}}}})",
                       id, what);
  };
  for (int id = 1; id <= 4; ++id) EXPECT_EQ(call(id, fmt::format("#{}", id)), found(id, fmt::format("#{}", id)));
  EXPECT_EQ(connections.load(), 1);

  // Four calls side by side: the runtime answers none until all four wait, so each has its own.
  std::string lines;
  for (int id = 11; id <= 14; ++id) lines += wait_call(id);
  for (int id = 11; id <= 14; ++id) lines.replace(lines.find(fmt::format("\"#{}\"", id)), 5, "\"#side\"");
  loop.send(lines);
  std::vector<int> replied;
  for (int i = 0; i < 4; ++i) replied.push_back(Json::parse(loop.reply())["id"].get<int>());
  std::sort(replied.begin(), replied.end());
  EXPECT_EQ(replied, (std::vector<int>{11, 12, 13, 14}));
  EXPECT_EQ(connections.load(), 4);
  EXPECT_EQ(call(15, "#15"), found(15, "#15"));
  EXPECT_EQ(connections.load(), 4) << "no connection was kept for the next call";

  // The runtime ends the connection after an answer: the next call opens a new one.
  EXPECT_EQ(call(20, "#last"), found(20, "#last"));
  ASSERT_TRUE(testing::eventually([&] { return ended.load() == 1; }));
  EXPECT_EQ(call(21, "#21"), found(21, "#21"));
  EXPECT_EQ(connections.load(), 5);

  // The runtime ends the connection before its answer: that call fails, the next is answered on a
  // new connection.
  EXPECT_EQ(
      call(30, "#cut"),
      R"({"id":30,"jsonrpc":"2.0","result":{"content":[{"text":"vesk runtime is not running","type":"text"}],"isError":true}})");
  EXPECT_EQ(call(31, "#31"), found(31, "#31"));
  EXPECT_EQ(connections.load(), 6);
  const auto result = loop.finish();
  EXPECT_TRUE(result) << result.error().fmt();
  EXPECT_EQ(loop.rest(), "");
}

// A loop whose calls go to a HoldingRuntime: `calls` page waits sent, ids from 1, and the first
// kMaxCallsInFlight of them held by the runtime.
struct HeldCalls {
  explicit HeldCalls(int calls) : rt(tmp / "s") {
    env.set("VESK_SOCK", (tmp / "s").string()).set("VESK_AGENT_ID", "ag");
    std::string lines;
    for (int id = 1; id <= calls; ++id) lines += wait_call(id);
    loop.send(lines);
    EXPECT_TRUE(testing::eventually([&] { return rt.asked().size() == kMaxCallsInFlight; }));
  }

  TempDir tmp;
  ScopedEnv env;
  HoldingRuntime rt;
  PipedLoop loop;
};

// More calls than may run at once: reading goes on, a ping and cancellations are answered at
// once, a waiting call cancelled never starts, and the calls past the bound start in the order
// they came as places come free.
TEST(Serve, CallsPastTheBoundWaitInOrderAndNothingStopsTheReading) {
  constexpr int kCalls = static_cast<int>(kMaxCallsInFlight) + 8;
  HeldCalls held(kCalls);
  HoldingRuntime& rt = held.rt;
  PipedLoop& loop = held.loop;
  loop.send(cancel_line(kCalls - 1) + R"({"id":7,"method":"ping"})" + "\n");
  EXPECT_EQ(loop.reply(), kPing7);

  // Each place that comes free goes to the first call waiting.
  for (int freed = 1; freed <= 3; ++freed) {
    loop.send(cancel_line(freed));
    ASSERT_TRUE(testing::eventually([&] { return rt.closed() == freed; }));
    ASSERT_TRUE(testing::eventually([&] { return rt.asked().size() == kMaxCallsInFlight + freed; }));
    EXPECT_EQ(rt.asked().back(), fmt::format("#{}", kMaxCallsInFlight + freed));
  }

  // Let go, every call left gets its reply, the cancelled ones none.
  rt.release();
  std::vector<int> replied;
  for (int i = 0; i < kCalls - 4; ++i) replied.push_back(Json::parse(loop.reply())["id"].get<int>());
  std::sort(replied.begin(), replied.end());
  std::vector<int> expected;
  for (int id = 4; id <= kCalls; ++id) {
    if (id != kCalls - 1) expected.push_back(id);
  }
  EXPECT_EQ(replied, expected);
  const auto asked = rt.asked();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), fmt::format("#{}", kCalls - 1)), 0);
  const auto result = loop.finish();
  EXPECT_TRUE(result) << result.error().fmt();
  EXPECT_EQ(loop.rest(), "");
}

// At the end of input nobody reads the replies: the calls running and waiting are cancelled (the
// runtime sees each connection close) and the loop ends without waiting for them.
TEST(Serve, TheEndOfInputCancelsEveryCall) {
  HeldCalls held(static_cast<int>(kMaxCallsInFlight) + 4);
  HoldingRuntime& rt = held.rt;
  PipedLoop& loop = held.loop;
  auto ended = std::async(std::launch::async, [&loop] { return loop.finish(); });
  const bool ended_soon = ended.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  const bool all_closed =
      testing::eventually([&] { return rt.closed() == static_cast<int>(kMaxCallsInFlight); });
  rt.release();  // a loop that waits for its calls ends now
  EXPECT_TRUE(ended_soon) << "the loop waited for its calls";
  const auto result = ended.get();
  EXPECT_TRUE(result) << result.error().fmt();
  EXPECT_EQ(loop.rest(), "");
  EXPECT_TRUE(all_closed) << rt.closed();
  EXPECT_EQ(rt.asked().size(), kMaxCallsInFlight);
}

// A line over the bound is refused under its id, written last here, and the lines after it are
// read; its bytes are never held, so a line of hundreds of MiB costs the loop next to nothing.
TEST(Serve, ALineOverTheBoundIsRefusedWithoutBeingHeld) {
  constexpr std::size_t kLine = std::size_t{256} << 20;
  int in[2];
  int out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child serves, and tells by its status how much its peak grew, in MiB.
    ::close(in[1]);
    ::close(out[0]);
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    std::FILE* in_file = ::fdopen(in[0], "r");
    std::FILE* out_file = ::fdopen(out[1], "w");
    const bool ok = serve(in_file, out_file).has_value();
    std::fflush(out_file);
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    const long grew_mib = (after.ru_maxrss - before.ru_maxrss) / 1024;
    ::_exit(ok ? static_cast<int>(std::min<long>(grew_mib, 250)) : 255);
  }
  ::close(in[0]);
  ::close(out[1]);
  std::thread feed([&] {
    const std::string head =
        R"({"method":"tools/call","params":{"name":"task","arguments":{"action":"new","brief":")";
    (void)!::write(in[1], head.data(), head.size());
    const std::string chunk(1 << 20, 'x');
    for (std::size_t sent = head.size(); sent < kLine; sent += chunk.size()) {
      if (::write(in[1], chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) break;
    }
    const std::string tail = std::string(R"("}},"id":"big"})") + "\n" + R"({"id":7,"method":"ping"})" + "\n";
    (void)!::write(in[1], tail.data(), tail.size());
    ::close(in[1]);
  });
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  feed.join();
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(
      got,
      R"({"error":{"code":-32600,"message":"invalid request: a line may hold at most 4194304 bytes"},"id":"big","jsonrpc":"2.0"})"
      "\n" +
          kPing7 + "\n");
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_LT(WEXITSTATUS(status), 64) << "the peak grew by this many MiB";
}

struct Ran {
  std::optional<int> code;
  std::optional<int> signal;
  std::string out;
  std::string err;
};

Ran talvo_cli(const cli::Args& words, const std::string& input) {
  proc::Command cmd;
  cmd.program = testing::talvo_cli_program();
  cmd.args = words;
  cmd.input = input;
  cmd.set_env("VESK_SOCK", "/nonexistent");
  cmd.unset_env("VESK_AGENT_ID");
  auto r = proc::run(cmd, {.timeout = std::chrono::seconds(30)});
  if (!r) return {std::nullopt, std::nullopt, "", r.error().fmt()};
  return {r->code, r->signal, r->out, r->err};
}

TEST(McpProgram, AnswersOnItsStandardStreams) {
  const Ran r = talvo_cli(
      {"mcp"},
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> lines;
  text::for_each_line(r.out, [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_TRUE(lines[0].starts_with(
      R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"instructions":)"))
      << lines[0];
  EXPECT_NE(lines[0].find(R"("protocolVersion":"2024-11-05","serverInfo":{"name":"vesk","version":"2.3.0"})"),
            std::string::npos)
      << lines[0];
  const Json tools = Json::parse(lines[1])["result"]["tools"];
  ASSERT_EQ(tools.size(), 4u);
  EXPECT_EQ(tools[0]["name"], "browser");
  EXPECT_EQ(tools[1]["name"], "task");
  EXPECT_EQ(tools[2]["name"], "flow");
  EXPECT_EQ(tools[3]["name"], "council");
  EXPECT_EQ(lines[2], R"({"id":3,"jsonrpc":"2.0","result":{}})");
}

TEST(McpProgram, HelpAndFailures) {
  const Ran help = talvo_cli({"mcp", "--help"}, "");
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out, cli::help_text());

  const Ran bad = talvo_cli({"mcp"}, R"({"id":7,"method":"ping"})"
                                     "\n\xfe\xff\n");
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.out, kPing7 + "\n");
  EXPECT_FALSE(bad.err.empty());
  EXPECT_TRUE(bad.err.ends_with("\n"));

  // Standard output closed by the reader: a write error on standard error and exit 1, not a
  // death by SIGPIPE. Enough replies to overflow any pipe buffer make sure a write fails.
  proc::Command cmd;
  cmd.program = "/bin/bash";
  cmd.args = {
      "-c",
      R"(yes '{"id":1,"method":"ping"}' | head -n 200000 | "$0" mcp 2>/dev/null | true; echo "${PIPESTATUS[2]}")",
      testing::talvo_cli_program().string()};
  auto closed = proc::run(cmd, {.timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(closed) << closed.error().fmt();
  EXPECT_EQ(closed->out, "1\n");
}

// Whether the process is waiting in poll(2): its current system call, as /proc shows it to its
// parent.
bool in_poll(pid_t pid) {
  const auto syscall = fs::read_file("/proc/" + std::to_string(pid) + "/syscall");
  if (!syscall) return false;
  const long number = std::strtol(syscall->c_str(), nullptr, 10);
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
  return number == SYS_ppoll;
}

// Whether the process has ended, without reaping it.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Standard input and output left non-blocking by the agent that shares them: the server waits for
// input rather than ending, and for room in a full pipe rather than cutting its reply.
TEST(McpProgram, WaitsOutNonBlockingStreams) {
  TempDir tmp;
  int in[2];
  int out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ::fcntl(in[0], F_SETFL, ::fcntl(in[0], F_GETFL) | O_NONBLOCK);
  const int room = ::fcntl(out[1], F_SETPIPE_SZ, 4096);
  ASSERT_GT(room, 0);
  ::fcntl(out[1], F_SETFL, ::fcntl(out[1], F_GETFL) | O_NONBLOCK);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const std::string err_path = (tmp / "err").string();
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string program = testing::talvo_cli_program().string();
  std::string word = "mcp";
  char* argv[] = {const_cast<char*>(program.c_str()), word.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  const auto reap = [pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  };
  // Nothing to read yet: the server waits for input instead of ending.
  ASSERT_TRUE(testing::eventually([&] { return in_poll(pid) || has_ended(pid); }));
  if (has_ended(pid)) {
    ::close(in[1]);
    ::close(out[0]);
    reap();
    FAIL() << "ended on empty input: " << fs::read_file(err_path).value_or("");
  }
  // The tools' list is larger than the pipe: the reply waits for room and arrives whole.
  const std::string list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
                           "\n";
  ASSERT_EQ(::write(in[1], list.data(), list.size()), static_cast<ssize_t>(list.size()));
  ASSERT_TRUE(testing::eventually([&] { return pending(out[0]) >= room || has_ended(pid); }));
  std::string got;
  const auto read_line = [&] {
    char chunk[4096];
    while (got.find('\n') == std::string::npos) {
      const ssize_t n = ::read(out[0], chunk, sizeof chunk);
      if (n <= 0) break;
      got.append(chunk, static_cast<std::size_t>(n));
    }
    const auto nl = got.find('\n');
    std::string line = got.substr(0, nl);
    got.erase(0, nl == std::string::npos ? got.size() : nl + 1);
    return line;
  };
  const std::string listed = read_line();
  ASSERT_GT(listed.size(), static_cast<std::size_t>(room));
  const Json reply = Json::parse(listed, nullptr, false);
  ASSERT_FALSE(reply.is_discarded()) << listed.size();
  EXPECT_EQ(reply["id"], 2);
  EXPECT_EQ(reply["result"]["tools"].size(), 4u);
  const std::string ping = R"({"id":7,"method":"ping"})"
                           "\n";
  ASSERT_EQ(::write(in[1], ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
  EXPECT_EQ(read_line(), kPing7);
  ::close(in[1]);
  const int status = reap();
  ::close(out[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(fs::read_file(err_path).value_or("?"), "");
}

}  // namespace
}  // namespace talvo::mcp
