// The connection loop against a fake runtime, over real socket pairs.
#include "wire/server.h"
#include "wire/server_connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/base/stderr_capture.h"
#include "support/base/temp_dir.h"
#include "support/client.h"
#include "support/fake_program.h"

namespace talvo::server {
namespace {

using testing::eventually;
using testing::FrameClient;
using testing::TempDir;
using namespace std::chrono_literals;

class FakeHost : public Host {
 public:
  // The flags the runtime registers for the methods these tests send, and one of the fake's own
  // to show that the loop goes by the flags, not by names it knows.
  MethodRef find_method(std::string_view method) const override {
    static const std::map<std::string_view, MethodFlags> kFlags = {
        {"handshake", MethodFlag::handshake},
        {"quit_runtime", MethodFlag::in_loop | MethodFlag::relay_forbidden},
        {"browser_reply", MethodFlag::workbench_only},
        {"get_settings", MethodFlag::hides_pending_from_peers},
        {"set_settings", MethodFlag::hides_pending_from_peers | MethodFlag::relay_forbids_remote_keys},
        {"sign_in", MethodFlag::relay_forbidden},
        {"sign_out", MethodFlag::relay_forbidden},
        {"remote_call", MethodFlag::drive},
        {"remote_probe", MethodFlag::drive},
        {"remote_attach", MethodFlag::drive},
        {"remote_detach", MethodFlag::drive},
        {"local_only", MethodFlag::relay_forbidden},
        {"park", MethodFlag::waits},
        {"big", MethodFlag::large_answer},
        {"later", {}},
        {"boot", MethodFlag::waits_when_asked},
    };
    const auto it = kFlags.find(method);
    return it == kFlags.end() ? MethodRef{} : MethodRef{it->second};
  }
  Result<protocol::HandshakeOk> handshake(const protocol::Handshake& h) override {
    if (h.client == "explode") throw std::runtime_error("handshake blew up");
    // Not a wait: a slow handshake, and below the work of "sleep" and of a quit given "ms".
    if (h.client == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (h.protocol != 12) {
      return fail(
          error::Error::protocol_mismatch(h.protocol, 12, protocol::mismatch_message(h.protocol, 12)));
    }
    return protocol::HandshakeOk{12, "100:200"};
  }
  Result<Json> dispatch(const MethodRef&, const std::string& method, const Json& params) override {
    if (method == "echo") return params;
    if (method == "big") {
      ++bigs;
      return Json{{"blob", std::string(params["bytes"].get<std::size_t>(), 'x')}};
    }
    if (method == "sleep") {
      // Not a wait: the request's work.
      std::this_thread::sleep_for(std::chrono::milliseconds(params["ms"].get<int>()));
      return Json{{"slept", params["ms"]}};
    }
    if (method == "get_settings" || method == "set_settings") {
      return Json{{"theme", "dark"}, {"remote_pending", Json::array()}};
    }
    if (method == "park" || (method == "boot" && params.value("wait", false))) {
      ++parked;
      release.wait();
      return Json{{"released", true}};
    }
    if (method == "boot") return Json{{"booted", true}};
    if (method == "later") {
      // Takes its answer to give later: "keep" hands it to the test, "drop" lets it go unanswered,
      // "throw" fails after taking it.
      auto later = answer_later();
      if (!later || !*later) return fail(error::Error::msg("no later answer here"));
      const std::string how = params.value("how", "keep");
      if (how == "throw") throw std::runtime_error("boom");
      if (how == "keep") {
        std::lock_guard lock(laters_mu);
        laters.push_back(*later);
      }
      return Json{{"not", "sent"}};
    }
    if (method == "block") {
      ++blocked;
      release.wait();
      return Json{{"released", true}};
    }
    if (method == "gate") {
      // Waits until the test opens as many gates as have been entered, this one's included.
      std::unique_lock lock(gates_mu);
      const int mine = ++gates_entered;
      gates_cv.notify_all();
      if (!gates_cv.wait_for(lock, talvo::testing::kPatience, [&] { return gates_opened >= mine; }))
        return fail(error::Error::msg("the gate was never opened"));
      return Json{{"opened", mine}};
    }
    if (method == "quit_runtime") {
      if (params.value("hold", false)) {
        ++blocked;
        release.wait();
      }
      // Not a wait: the quit's own work.
      std::this_thread::sleep_for(std::chrono::milliseconds(params.value("ms", 0)));
      return Json{{"quitting", true}};
    }
    if (method == "fail") return fail(error::Error::unknown_agent());
    if (method == "throw") throw std::runtime_error("boom");
    if (method == "exhaust") throw std::bad_alloc();
    return fail(error::Error::msg("unknown method " + method));
  }
  protocol::Frame drive(const std::shared_ptr<DriveSlot>&, sync::Sender<protocol::Frame>,
                        const std::string& id, const std::string&, const Json& params) override {
    if (params.contains("throw")) throw std::runtime_error("drive blew up");
    return protocol::Frame::err(id, "error", "no drive");
  }
  EventChannel& events() override { return events_; }
  const sync::Latch& stopping() const override { return stopping_; }
  void workbench_joined() override { ++workbench; }
  void workbench_left() override { --workbench; }
  pool::ThreadPool& request_pool() override { return own_pool ? *own_pool : pool::shared(); }
  pool::ThreadPool& wait_pool() override { return own_wait_pool ? *own_wait_pool : pool::waits(); }

  std::atomic<int> workbench{0};
  std::atomic<int> blocked{0};  // "block" requests that have started
  std::atomic<int> parked{0};   // requests that wait on someone else and have started
  std::atomic<int> bigs{0};     // "big" requests that have run
  sync::Latch release;          // lets every "block" request finish
  std::unique_ptr<pool::ThreadPool> own_pool;
  std::unique_ptr<pool::ThreadPool> own_wait_pool;
  std::mutex laters_mu;
  std::vector<std::shared_ptr<LaterAnswer>> laters;  // "later" answers kept, in arrival order
  // "gate" requests that have started, and the gates the test opened.
  std::mutex gates_mu;
  std::condition_variable gates_cv;
  int gates_entered = 0;
  int gates_opened = 0;
  bool await_gates(int n) {
    std::unique_lock lock(gates_mu);
    return gates_cv.wait_for(lock, talvo::testing::kPatience, [&] { return gates_entered >= n; });
  }
  void open_gate() {
    std::lock_guard lock(gates_mu);
    ++gates_opened;
    gates_cv.notify_all();
  }
  std::size_t kept() {
    std::lock_guard lock(laters_mu);
    return laters.size();
  }
  EventChannel events_;
  sync::Latch stopping_;
};

// One served socket connection and the client's end of it; with `buffer`, the socket holds about
// that many bytes the client has not read.
struct Served {
  explicit Served(std::shared_ptr<FakeHost> h, int buffer = 0) : host(std::move(h)), client(-1) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    if (buffer > 0) ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    client = FrameClient(fds[1]);
    server = std::thread([host = host, fd = fds[0]] { serve_socket(host, fd); });
  }
  ~Served() {
    host->release.set();
    // Close both ways: a loop blocked writing to a client that stopped reading sees the end too.
    ::shutdown(client.fd(), SHUT_RDWR);
    server.join();
  }
  std::shared_ptr<FakeHost> host;
  FrameClient client;
  std::thread server;
};

TEST(ConnectionLoop, AnswersBadLinesVersionsAndHandshakes) {
  Served s(std::make_shared<FakeHost>());
  auto& c = s.client;
  c.send_line("hello");
  EXPECT_EQ(
      c.read_line(),
      R"({"kind":"err","v":12,"id":"0","code":"bad_frame","message":"expected value at line 1 column 1"})");
  // Blank lines and frames that are not requests get no answer.
  c.send_line("   ");
  c.send_line(R"({"kind":"res","v":12,"id":"x","body":1})");
  c.send_line(R"({"kind":"req","v":11,"id":"a","method":"echo"})");
  EXPECT_EQ(c.read_line(),
            R"({"kind":"err","v":12,"id":"a","code":"protocol_mismatch","message":"Upgrade or reopen )"
            R"(the workbench so it matches this runtime.","data":{"client":11,"runtime":12}})");
  c.send_line(R"({"kind":"req","v":13,"id":"b","method":"echo"})");
  EXPECT_EQ(
      c.read_line(),
      R"({"kind":"err","v":12,"id":"b","code":"protocol_mismatch","message":"Restart runtime )"
      R"(to finish upgrade. Agents mid-turn stop; conversations stay.","data":{"client":13,"runtime":12}})");
  // No handshake is needed first.
  c.send_line(R"({"kind":"req","v":12,"id":"1","method":"echo","params":{"b":1,"a":2}})");
  EXPECT_EQ(c.read_line(), R"({"kind":"res","v":12,"id":"1","body":{"a":2,"b":1}})");
  c.send_line(R"({"kind":"req","v":12,"id":"2","method":"fail"})");
  EXPECT_EQ(c.read_line(),
            R"({"kind":"err","v":12,"id":"2","code":"unknown_agent","message":"unknown agent","data":null})");

  // A handshake without a protocol falls back to the frame's v, and does not register "gui".
  c.send_line(R"({"kind":"req","v":11,"id":"h1","method":"handshake","params":{"client":"gui"}})");
  auto h1 = c.read_frame();
  ASSERT_TRUE(h1 && h1->as_err());
  EXPECT_EQ(h1->as_err()->code, "protocol_mismatch");
  EXPECT_EQ(s.host->workbench, 0);
  // The params decide, not v; a failed handshake still registers the workbench.
  c.send_line(
      R"({"kind":"req","v":11,"id":"h2","method":"handshake","params":{"protocol":11,"client":"gui"}})");
  auto h2 = c.read_frame();
  ASSERT_TRUE(h2 && h2->as_err());
  EXPECT_EQ(s.host->workbench, 1);
  c.send_line(
      R"({"kind":"req","v":11,"id":"h3","method":"handshake","params":{"protocol":12,"client":"gui"}})");
  EXPECT_EQ(c.read_line(), R"({"kind":"res","v":12,"id":"h3","body":{"build":"100:200","protocol":12}})");
  EXPECT_EQ(s.host->workbench, 1);  // counted once per connection
}

// The loop reads what has arrived and waits for more only when a read came up short: a line cut
// anywhere, several lines in one piece, and a line longer than one read are all read whole.
TEST(ConnectionLoop, ReadsLinesHoweverTheyArriveSplit) {
  Served s(std::make_shared<FakeHost>());
  auto& c = s.client;
  auto raw = [&](const std::string& bytes) {
    return ::send(c.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  };
  auto req = [](const std::string& id, const std::string& x) {
    return protocol::Frame::req(id, "echo", Json{{"x", x}}).to_line();
  };
  auto answered = [&](std::size_t n) {
    std::set<std::string> ids;
    for (std::size_t i = 0; i < n; ++i) {
      auto f = c.read_frame();
      if (!f || !f->as_res()) return std::set<std::string>{"(none)"};
      ids.insert(f->as_res()->id);
    }
    return ids;
  };
  // A line cut after a whole one: the first is answered, which shows the cut piece was read, and
  // the rest of the cut line (with a carriage return) completes it.
  const std::string cut = req("b", "second");
  ASSERT_TRUE(raw(req("a", "first") + "\n" + cut.substr(0, 10)));
  EXPECT_EQ(answered(1), std::set<std::string>{"a"});
  ASSERT_TRUE(raw(cut.substr(10, 7)));
  ASSERT_TRUE(raw(cut.substr(17) + "\r\n"));
  EXPECT_EQ(answered(1), std::set<std::string>{"b"});
  // Two lines in one piece; a line of several read buffers followed by a short one.
  ASSERT_TRUE(raw(req("c", "") + "\n" + req("d", "") + "\n"));
  EXPECT_EQ(answered(2), (std::set<std::string>{"c", "d"}));
  ASSERT_TRUE(raw(req("e", std::string(30000, 'x')) + "\n" + req("f", "") + "\n"));
  EXPECT_EQ(answered(2), (std::set<std::string>{"e", "f"}));
}

// The end of the input may arrive together with the last bytes, in one report of the socket: the
// last line still counts (a broken one is answered at once) and the connection then ends instead
// of waiting for more. Requests still running when the input ends may go unanswered.
TEST(ConnectionLoop, TheEndOfInputArrivingWithTheLastBytesEndsTheConnection) {
  struct Case {
    std::string bytes;
    std::optional<std::string> answer;  // the one answer the client must get first, if any
  };
  const std::vector<Case> cases = {
      {R"({"kind":"req","v":12,"id":"a","meth)",
       R"({"kind":"err","v":12,"id":"0","code":"bad_frame","message":"EOF while parsing a string at line 1 column 35"})"},
      {R"({"kind":"req","v":12,"id":"b","method":"echo","params":{"x":1}})", std::nullopt},
      {R"({"kind":"req","v":12,"id":"c","method":"echo"})"
       "\n{\"kind\":\"req\",\"v\":12,\"id\":\"d",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto host = std::make_shared<FakeHost>();
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    FrameClient client(fds[1]);
    // Sent and shut before the loop first looks, so one report tells of both.
    ASSERT_EQ(::send(client.fd(), c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.bytes.size()));
    ASSERT_EQ(::shutdown(client.fd(), SHUT_WR), 0);
    auto served = std::async(std::launch::async, [host, fd = fds[0]] { serve_socket(host, fd); });
    if (c.answer) {
      EXPECT_EQ(client.read_line(), *c.answer);
    }
    EXPECT_EQ(served.wait_for(talvo::testing::kPatience), std::future_status::ready);
    EXPECT_TRUE(client.wait_closed());
  }
}

// Reads the next two answers: the one of "fast" before the one of "slow".
void expect_fast_then_slow(FrameClient& c) {
  auto first = c.read_frame();
  auto second = c.read_frame();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->as_res()->id, "fast");
  EXPECT_EQ(second->as_res()->id, "slow");
}

TEST(ConnectionLoop, AnswersInCompletionOrder) {
  Served s(std::make_shared<FakeHost>());
  auto& c = s.client;
  c.send(protocol::Frame::req("slow", "sleep", Json{{"ms", 300}}));
  c.send(protocol::Frame::req("fast", "echo", Json{{"x", 1}}));
  expect_fast_then_slow(c);
}

// A slow request sent right after an answer is taken by the thread that waits on the socket for
// the client's next line; a line sent while it runs is still read and answered first, once the
// slow one ran its allowance: the connection's timer hands the reading over then, once, and not
// before. The reader is held where it waits for that line until the slow one is sent, so it finds
// that line alone.
TEST(ConnectionLoop, ALineSentWhileTheWaitingThreadRunsASlowRequestIsAnsweredFirst) {
  using Clock = std::chrono::steady_clock;
  struct Reader {
    std::mutex mu;
    std::condition_variable cv;
    bool hold = false;  // the next wait for a line waits until the slow line is sent
    bool sent = false;
    int unwatched = 0;  // requests the reader ran itself with the set's watch off
    std::vector<Clock::time_point> handed_over;
  } reader;
  const bool hooked = detail::set_reader_hook([&reader](detail::ReaderAt at) {
    std::unique_lock lock(reader.mu);
    if (at == detail::ReaderAt::running_unwatched) {
      ++reader.unwatched;
    } else if (at == detail::ReaderAt::handed_over) {
      reader.handed_over.push_back(Clock::now());
      reader.cv.notify_all();
    } else if (std::exchange(reader.hold, false)) {
      (void)reader.cv.wait_for(lock, talvo::testing::kPatience, [&] { return reader.sent; });
    }
  });
  if (!hooked) GTEST_SKIP() << "the reader says where it is only in the checked build";
  struct Unhook {
    ~Unhook() { (void)detail::set_reader_hook(nullptr); }
  } unhook;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // A connection of its own, which no reader of the round before still lingers on. In the
    // first round on a pool of its own, with no idle worker to stand by for the set's other
    // connections: the thread woken for the first line starts that spare itself.
    auto host = std::make_shared<FakeHost>();
    if (round == 0) host->own_pool = std::make_unique<pool::ThreadPool>();
    Served s(host);
    auto& c = s.client;
    {
      std::lock_guard lock(reader.mu);
      reader.hold = true;
      reader.sent = false;
      reader.unwatched = 0;
      reader.handed_over.clear();
    }
    c.send(protocol::Frame::req("warm", "echo", Json{{"x", round}}));
    auto warm = c.read_frame();
    ASSERT_TRUE(warm && warm->as_res());
    const auto slow_sent = Clock::now();
    c.send(protocol::Frame::req("slow", "gate", Json::object()));
    {
      std::lock_guard lock(reader.mu);
      reader.sent = true;
      reader.cv.notify_all();
    }
    ASSERT_TRUE(host->await_gates(1));
    {
      std::lock_guard lock(reader.mu);
      ASSERT_EQ(reader.unwatched, 1) << "the slow request was not run by the waiting reader";
    }
    c.send(protocol::Frame::req("fast", "echo", Json{{"x", 1}}));
    auto fast = c.read_frame();
    ASSERT_TRUE(fast && fast->as_res()) << "the line after the slow one was not read while it ran";
    EXPECT_EQ(fast->as_res()->id, "fast");
    {
      std::unique_lock lock(reader.mu);
      ASSERT_TRUE(
          reader.cv.wait_for(lock, talvo::testing::kPatience, [&] { return !reader.handed_over.empty(); }));
      EXPECT_GE(reader.handed_over.front() - slow_sent, detail::Reader::kAllowance) << "handed over early";
    }
    host->open_gate();
    auto slow = c.read_frame();
    ASSERT_TRUE(slow && slow->as_res());
    EXPECT_EQ(slow->as_res()->id, "slow");
    std::lock_guard lock(reader.mu);
    EXPECT_EQ(reader.handed_over.size(), 1u);
  }
}

TEST(ConnectionLoop, EventsReachEveryoneAndBrowserRequestsOnlyTheWorkbench) {
  auto host = std::make_shared<FakeHost>();
  Served gui(host), cli(host);
  gui.client.request("h", "handshake", Json{{"protocol", 12}, {"client", "gui"}});
  cli.client.request("h", "handshake", Json{{"protocol", 12}, {"client", "vesk"}});
  host->events().send(protocol::Frame::event("browser.request", Json{{"req_id", "r"}}));
  host->events().send(protocol::Frame::event("registry.changed", Json::object()));
  host->events().send(protocol::Frame::res("x", 1));  // not an event: never forwarded
  EXPECT_EQ(gui.client.read_line(),
            R"({"kind":"event","v":12,"method":"browser.request","params":{"req_id":"r"}})");
  EXPECT_EQ(gui.client.read_line(), R"({"kind":"event","v":12,"method":"registry.changed","params":{}})");
  EXPECT_EQ(cli.client.read_line(), R"({"kind":"event","v":12,"method":"registry.changed","params":{}})");
  EXPECT_FALSE(cli.client.read_line(100ms).has_value());
}

TEST(ConnectionLoop, SlowReaderLagsWithoutStallingOthers) {
  testing::StderrCapture log;
  auto host = std::make_shared<FakeHost>();
  Served idle(host), busy(host);
  // Both connections are subscribed once they answer a request.
  ASSERT_TRUE(idle.client.request("p", "echo"));
  ASSERT_TRUE(busy.client.request("p", "echo"));

  std::atomic<int> got{0};
  std::thread reader([&] {
    while (got < 5000) {
      auto f = busy.client.read_frame(5s);
      if (!f) return;
      if (f->as_event() && f->as_event()->method == "tick") ++got;
    }
  });
  // Sent in bursts the busy reader can keep up with; the idle one never reads.
  const std::string payload(400, 'x');
  for (int i = 0; i < 5000; ++i) {
    host->events().send(protocol::Frame::event("tick", Json{{"i", i}, {"pad", payload}}));
    if (i % 500 == 499 && !eventually([&] { return got >= i + 1; })) break;
  }
  reader.join();
  EXPECT_EQ(got, 5000);

  // The idle client finds a lag report among what it reads later.
  bool lagged = false;
  while (auto f = idle.client.read_frame(1s)) {
    if (f->as_event() && f->as_event()->method == "events.lagged") {
      EXPECT_EQ(f->to_line(), R"({"kind":"event","v":12,"method":"events.lagged","params":{}})");
      lagged = true;
      break;
    }
  }
  EXPECT_TRUE(lagged);
  EXPECT_TRUE(log.wait_for("client lagged, dropped "));
}

// Clients that fell behind get every event still waiting for them once they read, without a new
// event being sent, however their reads and the connection's writes cross: each socket fills and
// drains hundreds of times while its client reads, all of them at once.
TEST(ConnectionLoop, AClientThatFellBehindGetsEveryEventStillWaiting) {
  constexpr int kClients = 40;
  constexpr int kEvents = 400;  // well within the channel: none is lost
  auto host = std::make_shared<FakeHost>();
  std::vector<std::unique_ptr<Served>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Served>(host, 4096));
    ASSERT_TRUE(clients.back()->client.request("p", "echo"));  // subscribed from here on
  }
  const std::string pad(1500, 'e');
  for (int i = 0; i < kEvents; ++i) {
    host->events().send(protocol::Frame::event("tick", Json{{"i", i}, {"pad", pad}}));
  }
  std::vector<int> got(kClients, 0);
  std::vector<std::thread> readers;
  for (int c = 0; c < kClients; ++c) {
    readers.emplace_back([&, c] {
      auto& client = clients[c]->client;
      while (got[c] < kEvents) {
        auto f = client.read_frame(10s);
        if (!f || !f->as_event() || f->as_event()->params["i"] != got[c]) return;
        ++got[c];
      }
    });
  }
  for (auto& t : readers) t.join();
  for (int c = 0; c < kClients; ++c) {
    EXPECT_EQ(got[c], kEvents) << "client " << c << " got " << got[c]
                               << " events in order, then nothing more came";
  }
}

// A sink that fills as a socket does when its client reads in bursts: every third write takes only
// half of its line and the write after it finds no room, then the client has read and the next
// write goes through. Keeps the whole lines it took. Its first event waits until `go` is set.
class FillingSink : public Sink {
 public:
  bool send(std::string_view) override { return false; }
  std::optional<std::size_t> send_some(std::string_view text) override {
    if (text.find(R"("tick")") != std::string_view::npos && !holding.exchange(true)) {
      held.set();
      go.wait();
    }
    std::lock_guard lock(mu);
    if (std::exchange(full, false)) return 0;
    if (++writes % 3 == 0 && text.size() > 1) {
      partial.append(text.substr(0, text.size() / 2));
      full = true;
      return text.size() / 2;
    }
    partial.append(text);
    lines.push_back(std::exchange(partial, std::string()));
    cv.notify_all();
    return text.size() + 1;
  }
  bool wait_for_lines(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return lines.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  std::string partial;
  bool full = false;
  int writes = 0;
  std::atomic<bool> holding{false};
  sync::Latch held, go;
};

// The writer that stopped at a full socket and found, as it let go, that its last line went out
// after all (the client read in between) goes on with the events still in the channel.
TEST(ConnectionLoop, AWriterThatEmptiedTheSocketAsItLetGoTakesTheEventsLeft) {
  constexpr int kEvents = 50;
  auto host = std::make_shared<FakeHost>();
  FillingSink sink;
  auto [tx, rx] = sync::Channel<Line>::bounded(64);
  std::thread loop([&, rx = std::move(rx)]() mutable { serve_client(host, sink, std::move(rx), false); });
  tx.send(Line{R"({"kind":"req","v":12,"id":"1","method":"echo"})", false});
  ASSERT_TRUE(sink.wait_for_lines(1));  // subscribed from here on
  // The writer is held at the first event while the others come: it then finds them all waiting.
  host->events().send(protocol::Frame::event("tick", Json{{"i", 0}}));
  ASSERT_TRUE(sink.held.wait_for(talvo::testing::kPatience));
  for (int i = 1; i < kEvents; ++i) host->events().send(protocol::Frame::event("tick", Json{{"i", i}}));
  sink.go.set();
  EXPECT_TRUE(sink.wait_for_lines(1 + kEvents)) << sink.lines.size() - 1 << " of " << kEvents << " events";
  tx.close();
  loop.join();
  for (int i = 0; i < kEvents && 1 + i < static_cast<int>(sink.lines.size()); ++i) {
    EXPECT_EQ(sink.lines[1 + i], protocol::Frame::event("tick", Json{{"i", i}}).to_line());
  }
}

TEST(ConnectionLoop, BadUtf8AndOverlongLinesEndTheConnection) {
  {
    testing::StderrCapture log;
    Served s(std::make_shared<FakeHost>());
    s.client.send_line("{\"kind\":\"req\",\"v\":12,\"id\":\"\xff\",\"method\":\"echo\"}");
    EXPECT_TRUE(s.client.wait_closed());
    EXPECT_TRUE(log.wait_for("client read failed: stream did not contain valid UTF-8"));
  }
  Served s(std::make_shared<FakeHost>());
  std::thread writer([fd = s.client.fd()] {
    const std::string chunk(1 << 20, 'a');
    for (std::size_t sent = 0; sent <= kMaxLine + chunk.size(); sent += chunk.size()) {
      if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) return;
    }
  });
  auto answer = s.client.read_frame(30s);
  ASSERT_TRUE(answer && answer->as_err());
  EXPECT_EQ(answer->as_err()->code, "bad_frame");
  EXPECT_EQ(answer->as_err()->id, "0");
  EXPECT_TRUE(s.client.wait_closed(30s));
  ::shutdown(s.client.fd(), SHUT_RDWR);
  writer.join();
}

TEST(ConnectionLoop, ReadFailuresAreLogged) {
  testing::StderrCapture log;
  auto host = std::make_shared<FakeHost>();
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::thread server([host, fd = fds[0]] { serve_socket(host, fd); });
  {
    // The client leaves with an answer unread: its end resets the connection instead of closing it.
    FrameClient client(fds[1]);
    EXPECT_TRUE(client.send(protocol::Frame::req("1", "echo", Json{{"x", 1}})));
    pollfd p{client.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 10000), 1);
  }
  EXPECT_TRUE(log.wait_for("client read failed: Connection reset by peer"));
  server.join();
}

TEST(ConnectionLoop, FaultsInAHandlerAnswerThatRequestOnly) {
  testing::StderrCapture log;
  auto host = std::make_shared<FakeHost>();
  Served s(host);
  struct Case {
    std::string method;
    Json params;
    std::string message;
    std::string logged;
  };
  const Case cases[] = {
      {"throw", nullptr, "internal error: boom", "request throw failed: boom"},
      {"exhaust", nullptr, "internal error: out of memory", "request exhaust failed: out of memory"},
      {"remote_probe", Json{{"throw", true}}, "internal error: drive blew up",
       "request remote_probe failed: drive blew up"},
  };
  for (const auto& c : cases) {
    auto answer = s.client.request("r", c.method, c.params);
    ASSERT_TRUE(answer && answer->as_err()) << c.method;
    EXPECT_EQ(answer->as_err()->code, "error") << c.method;
    EXPECT_EQ(answer->as_err()->message, c.message);
    EXPECT_TRUE(log.wait_for(c.logged));
    // The connection goes on.
    EXPECT_TRUE(s.client.request("e", "echo", Json{{"after", c.method}}));
  }

  // A fault in the loop itself (here the handshake, answered in place) ends that connection only.
  Served other(host);
  other.client.send(protocol::Frame::req("h", "handshake", Json{{"protocol", 12}, {"client", "explode"}}));
  EXPECT_TRUE(other.client.wait_closed());
  EXPECT_TRUE(log.wait_for("connection failed: handshake blew up"));
  EXPECT_TRUE(s.client.request("e", "echo", Json{{"still", "here"}}));
}

TEST(ConnectionLoop, StopsReadingAtItsCapOfRequestsInFlight) {
  auto host = std::make_shared<FakeHost>();
  Served s(host);
  ASSERT_TRUE(s.client.request("p", "echo"));  // subscribed to events from here on
  const int sent = static_cast<int>(kMaxInFlight) + 8;
  for (int i = 0; i < sent; ++i)
    ASSERT_TRUE(s.client.send(protocol::Frame::req(std::to_string(i), "block", {})));
  ASSERT_TRUE(s.client.send(protocol::Frame::req("fast", "echo", Json{{"x", 1}})));
  // Every line above is in the socket before this event is sent, and the loop takes lines before
  // events: once the event arrives, the loop has read all it was willing to read.
  host->events().send(protocol::Frame::event("marker", Json::object()));
  auto marker = s.client.read_frame();
  ASSERT_TRUE(marker && marker->as_event());
  EXPECT_EQ(marker->as_event()->method, "marker");
  ASSERT_TRUE(eventually([&] { return host->blocked >= static_cast<int>(kMaxInFlight); }));
  EXPECT_FALSE(s.client.read_line(200ms).has_value());  // the echo was never read, so never answered
  EXPECT_EQ(host->blocked, static_cast<int>(kMaxInFlight));

  // As answers drain, reading goes on: every request is answered.
  host->release.set();
  std::set<std::string> answered;
  while (answered.size() < static_cast<std::size_t>(sent) + 1) {
    auto f = s.client.read_frame();
    ASSERT_TRUE(f && f->as_res()) << answered.size();
    answered.insert(f->as_res()->id);
  }
  EXPECT_TRUE(answered.contains("fast"));
}

// A client that asks for big answers one after another and reads none holds no more than
// its cap of answer bytes (set small here) in its connection, and the answer that passed it, however few
// requests are in flight: past it the connection reads no more requests. Once the client reads, the answers drain, reading goes
// on, and every answer comes whole, in the order the requests completed.
TEST(ConnectionLoop, StopsReadingAtItsCapOfAnswerBytesNotWritten) {
  std::atomic<std::size_t> most{0};
  std::atomic<int> queued{0};
  ASSERT_TRUE(detail::set_answer_bytes_hook([&](std::size_t bytes) {
    std::size_t seen = most.load();
    while (bytes > seen && !most.compare_exchange_weak(seen, bytes)) {
    }
    ++queued;
  }));
  // A cap of a few megabytes, reached by a few answers of a few hundred kilobytes each.
  constexpr std::size_t kCap = std::size_t{4} << 20;
  ASSERT_TRUE(set_unwritten_bytes_cap(kCap));
  struct Unhook {
    ~Unhook() {
      detail::set_answer_bytes_hook(nullptr);
      (void)set_unwritten_bytes_cap(0);
    }
  } unhook;
  // Eight such answers pass the cap, seven do not; sixteen are far fewer than kMaxInFlight.
  constexpr std::size_t kAnswer = kCap / 8 + 4096;
  constexpr int kToCap = 8;
  constexpr int kPipelined = 8;
  static_assert(kToCap + kPipelined < static_cast<int>(kMaxInFlight));
  auto host = std::make_shared<FakeHost>();
  Served s(host, 4096);
  auto big = [&](int i) {
    return s.client.send(protocol::Frame::req(std::to_string(i), "big", Json{{"bytes", kAnswer}}));
  };
  // Each answer made before the next request is sent: the cap is passed by the last of them.
  for (int i = 0; i < kToCap; ++i) {
    ASSERT_TRUE(big(i));
    ASSERT_TRUE(eventually([&] { return queued.load() == i + 1; })) << i;
  }
  for (int i = kToCap; i < kToCap + kPipelined; ++i) ASSERT_TRUE(big(i));
  EXPECT_FALSE(eventually([&] { return host->bigs.load() > kToCap; }, 300ms)) << "read past the cap";
  EXPECT_GE(most.load(), kCap);
  EXPECT_LE(most.load(), kCap + kAnswer) << "held past the cap and one answer";

  // Reading drains them; the requests read once they drained follow the ones before, in any order.
  std::set<std::string> after;
  for (int i = 0; i < kToCap + kPipelined; ++i) {
    auto f = s.client.read_frame();
    ASSERT_TRUE(f && f->as_res()) << i;
    EXPECT_EQ(f->as_res()->body["blob"].get_ref<const std::string&>().size(), kAnswer);
    if (i < kToCap) {
      EXPECT_EQ(f->as_res()->id, std::to_string(i));
    } else {
      after.insert(f->as_res()->id);
    }
  }
  EXPECT_EQ(after.size(), static_cast<std::size_t>(kPipelined));
  EXPECT_EQ(host->bigs.load(), kToCap + kPipelined);
}

// Requests of large answers that a client sends all at once, before any is answered, are made one
// at a time: the connection reads the next only once the one before is made, so it holds no more
// than its cap in bytes of answers and one answer, however many were sent. Reading the answers
// drains them all, whole and in order.
TEST(ConnectionLoop, ABurstOfLargeAnswersIsMadeOneAtATime) {
  std::atomic<std::size_t> most{0};
  ASSERT_TRUE(detail::set_answer_bytes_hook([&](std::size_t bytes) {
    std::size_t seen = most.load();
    while (bytes > seen && !most.compare_exchange_weak(seen, bytes)) {
    }
  }));
  constexpr std::size_t kCap = std::size_t{4} << 20;
  ASSERT_TRUE(set_unwritten_bytes_cap(kCap));
  struct Unhook {
    ~Unhook() {
      detail::set_answer_bytes_hook(nullptr);
      (void)set_unwritten_bytes_cap(0);
    }
  } unhook;
  constexpr std::size_t kAnswer = kCap / 8 + 4096;
  constexpr int kBurst = 16;
  static_assert(kBurst < static_cast<int>(kMaxInFlight));
  auto host = std::make_shared<FakeHost>();
  Served s(host, 4096);
  std::string burst;
  for (int i = 0; i < kBurst; ++i) {
    if (i > 0) burst += "\n";
    burst += protocol::Frame::req(std::to_string(i), "big", Json{{"bytes", kAnswer}}).to_line();
  }
  ASSERT_TRUE(s.client.send_line(burst));
  ASSERT_TRUE(eventually([&] { return host->bigs.load() >= 8; }));
  EXPECT_FALSE(eventually([&] { return host->bigs.load() > 9; }, 300ms)) << "made past the cap";
  EXPECT_LE(most.load(), kCap + kAnswer) << "held past the cap and one answer";

  for (int i = 0; i < kBurst; ++i) {
    auto f = s.client.read_frame();
    ASSERT_TRUE(f && f->as_res()) << i;
    EXPECT_EQ(f->as_res()->id, std::to_string(i));
    EXPECT_EQ(f->as_res()->body["blob"].get_ref<const std::string&>().size(), kAnswer);
  }
  EXPECT_EQ(host->bigs.load(), kBurst);
}

// The handshake and "quit_runtime" are answered in place: the lines after them are read only once
// they are answered, however long they take, even when all arrive in one piece.
TEST(ConnectionLoop, InPlaceRequestsAreAnsweredBeforeTheLinesAfterThem) {
  const struct {
    const char* line;
    const char* id;
  } cases[] = {
      {R"({"kind":"req","v":12,"id":"h","method":"handshake","params":{"protocol":12,"client":"slow"}})",
       "h"},
      {R"({"kind":"req","v":12,"id":"q","method":"quit_runtime","params":{"ms":200}})", "q"},
  };
  for (const auto& c : cases) {
    Served s(std::make_shared<FakeHost>());
    ASSERT_TRUE(s.client.send_line(std::string(c.line) + "\n" +
                                   R"({"kind":"req","v":12,"id":"e","method":"echo","params":{"x":1}})"));
    auto first = s.client.read_frame();
    auto second = s.client.read_frame();
    ASSERT_TRUE(first && second) << c.id;
    EXPECT_EQ(first->as_res()->id, c.id);
    EXPECT_EQ(second->as_res()->id, "e");
  }
}

// The answers made and not yet written are waited for: one behind a socket its client does not
// read, until the client reads (the wait ends at its deadline meanwhile), and one answered in place
// from before its handler runs, since a quit's handler begins the exit that waits for it.
TEST(ConnectionLoop, TheAnswersMadeAreWaitedForUntilWritten) {
  ASSERT_TRUE(eventually([] { return answers_unwritten() == 0; })) << "answers of earlier tests";
  {
    Served s(std::make_shared<FakeHost>(), 4096);
    ASSERT_TRUE(
        s.client.send(protocol::Frame::req("big", "echo", Json{{"blob", std::string(1 << 20, 'x')}})));
    ASSERT_TRUE(eventually([] { return answers_unwritten() == 1; }));
    EXPECT_EQ(wait_for_answers(sync::deadline_after(50ms)), 1u) << "written while its client reads nothing";
    auto big = s.client.read_frame();
    ASSERT_TRUE(big && big->as_res());
    EXPECT_EQ(wait_for_answers(sync::deadline_after(testing::kPatience)), 0u);
  }
  {
    Served s(std::make_shared<FakeHost>());
    ASSERT_TRUE(s.client.send(protocol::Frame::req("q", "quit_runtime", Json{{"hold", true}})));
    ASSERT_TRUE(eventually([&] { return s.host->blocked == 1; }));
    EXPECT_EQ(answers_unwritten(), 1u) << "the quit's answer is in the making";
    std::thread later([&] { s.host->release.set(); });
    EXPECT_EQ(wait_for_answers(sync::deadline_after(testing::kPatience)), 0u);
    later.join();
    EXPECT_EQ(s.client.read_line(), R"({"kind":"res","v":12,"id":"q","body":{"quitting":true}})");
  }
}

// The thread that reads a request may run it itself: the connection's next lines, its events and
// every other connection are served meanwhile, however many connections wait on a slow request.
TEST(ConnectionLoop, SlowRequestsKeepNoConnectionFromBeingServed) {
  auto host = std::make_shared<FakeHost>();
  std::vector<std::unique_ptr<Served>> conns;
  for (int i = 0; i < 12; ++i) {
    conns.push_back(std::make_unique<Served>(host));
    ASSERT_TRUE(conns.back()->client.request("p", "echo"));  // subscribed to events from here on
  }
  for (auto& s : conns) ASSERT_TRUE(s->client.send(protocol::Frame::req("b", "block", {})));
  ASSERT_TRUE(eventually([&] { return host->blocked == 12; }));
  host->events().send(protocol::Frame::event("marker", Json::object()));
  for (auto& s : conns) {
    auto marker = s->client.read_frame();
    ASSERT_TRUE(marker && marker->as_event());
    EXPECT_EQ(marker->as_event()->method, "marker");
    auto echo = s->client.request("e", "echo", Json{{"x", 1}});
    ASSERT_TRUE(echo && echo->as_res());
    EXPECT_EQ(echo->as_res()->body, (Json{{"x", 1}}));
  }
  host->release.set();
  for (auto& s : conns) {
    auto answer = s->client.read_frame();
    ASSERT_TRUE(answer && answer->as_res());
    EXPECT_EQ(answer->as_res()->id, "b");
  }
}

// A client that leaves while its request runs ends its connection at once; the answer computed
// later goes nowhere, and once the last connection is gone the threads that served it end (the
// request pool can be torn down).
TEST(ConnectionLoop, AClientLeavingMidRequestEndsItsConnectionAndLeavesNoThread) {
  auto host = std::make_shared<FakeHost>();
  host->own_pool = std::make_unique<pool::ThreadPool>();
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto served = std::async(std::launch::async, [host, fd = fds[0]] { serve_socket(host, fd); });
  {
    FrameClient client(fds[1]);
    ASSERT_TRUE(client.send(protocol::Frame::req("b", "block", {})));
    ASSERT_TRUE(eventually([&] { return host->blocked == 1; }));
  }
  EXPECT_EQ(served.wait_for(talvo::testing::kPatience), std::future_status::ready);
  host->release.set();
  auto torn_down = std::async(std::launch::async, [&] { host->own_pool.reset(); });
  EXPECT_EQ(torn_down.wait_for(talvo::testing::kPatience), std::future_status::ready);
}

// A thread that answered a request waits a moment on that connection for the client's next line;
// the connection's input is watched by its set again once it stops. Lines sent at every pause
// around that moment, two at once and as the client closes are all answered on every connection,
// and the connection ends once its client leaves.
TEST(ConnectionLoop, LinesSentAroundTheWaitForTheNextOneAreAllAnswered) {
  auto host = std::make_shared<FakeHost>();
  const std::chrono::microseconds pauses[] = {0us,    300us,  1500us, 1900us, 2000us,
                                              2100us, 2500us, 4000us, 0us};
  std::vector<std::thread> clients;
  for (int c = 0; c < 6; ++c) {
    clients.emplace_back([&, c] {
      int fds[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        ADD_FAILURE() << "no socket pair: " << std::strerror(errno);
        return;
      }
      auto served = std::async(std::launch::async, [host, fd = fds[0]] { serve_socket(host, fd); });
      FrameClient client(fds[1]);
      int n = 0;
      const auto expect_answer = [&](int want) {
        auto answer = client.read_frame();
        if (!answer || !answer->as_res() || answer->as_res()->body != Json{{"n", want}})
          ADD_FAILURE() << "client " << c << ": no answer " << want << " in its place";
      };
      const auto send = [&](const std::string& line) {
        if (!client.send_line(line)) ADD_FAILURE() << "client " << c << ": the line was not sent";
      };
      const auto echo = [](const std::string& id, int k) {
        return protocol::Frame::req(id, "echo", Json{{"n", k}}).to_line();
      };
      for (int round = 0; round < 4; ++round) {
        for (const auto pause : pauses) {
          std::this_thread::sleep_for(pause * (1 + (c + round) % 3) / 2);
          send(echo(std::to_string(n), n));
          expect_answer(n++);
        }
        // Two lines at once: they run side by side, and their answers go out as they complete.
        send(echo("a", n) + "\n" + echo("b", n + 1));
        std::map<std::string, Json> two;
        for (int k = 0; k < 2; ++k) {
          if (auto answer = client.read_frame(); answer && answer->as_res())
            two[answer->as_res()->id] = answer->as_res()->body;
        }
        if (two != std::map<std::string, Json>{{"a", Json{{"n", n}}}, {"b", Json{{"n", n + 1}}}})
          ADD_FAILURE() << "client " << c << ": not both answers of the two lines sent at once";
        n += 2;
      }
      // The last request, then the client leaves while the thread that answered may still wait.
      send(echo("z", n));
      expect_answer(n);
      client.shutdown_write();
      EXPECT_TRUE(client.wait_closed()) << "client " << c;
      EXPECT_EQ(served.wait_for(talvo::testing::kPatience), std::future_status::ready) << "client " << c;
    });
  }
  for (auto& t : clients) t.join();
}

// After a burst of slow requests on many connections, the extra threads that served them end once
// nothing came for a second, while the connections stay open and are served as before.
TEST(ConnectionLoop, ThreadsBeyondTheFirstWaitersEndWhenIdleWhileConnectionsRemain) {
  auto host = std::make_shared<FakeHost>();
  host->own_pool = std::make_unique<pool::ThreadPool>(100ms);  // idle workers of the pool end at once
  std::vector<std::unique_ptr<Served>> conns;
  for (int i = 0; i < 24; ++i) conns.push_back(std::make_unique<Served>(host));
  for (auto& s : conns) ASSERT_TRUE(s->client.send(protocol::Frame::req("b", "block", {})));
  ASSERT_TRUE(eventually([&] { return host->blocked == 24; }));
  const std::size_t busiest = host->own_pool->workers();
  host->release.set();
  for (auto& s : conns) {
    auto answer = s->client.read_frame();
    ASSERT_TRUE(answer && answer->as_res());
  }
  EXPECT_TRUE(eventually([&] { return host->own_pool->workers() < busiest; }, talvo::testing::kPatience));
  for (auto& s : conns) {
    auto echo = s->client.request("e", "echo", Json{{"x", 1}});
    ASSERT_TRUE(echo && echo->as_res());
  }
}

// Answers and events, big ones that the socket takes in parts among them, share one connection:
// every line arrives whole, every answer once, and the events in the order they were sent.
TEST(ConnectionLoop, EventsAndAnswersInterleaveWholeAndInOrder) {
  auto host = std::make_shared<FakeHost>();
  Served s(host);
  ASSERT_TRUE(s.client.request("p", "echo"));  // subscribed to events from here on
  constexpr int kRequests = 300;
  constexpr int kEvents = 2000;
  const std::string big(300 << 10, 'b');
  std::thread sender([&] {
    for (int i = 0; i < kRequests; ++i) {
      Json params{{"i", i}};
      if (i % 50 == 0) params["pad"] = big;
      if (!s.client.send(protocol::Frame::req(std::to_string(i), "echo", params))) return;
    }
  });
  std::thread publisher([&] {
    for (int i = 0; i < kEvents; ++i) {
      Json params{{"i", i}};
      if (i % 200 == 0) params["pad"] = big;
      host->events().send(protocol::Frame::event("tick", params));
    }
  });
  std::set<std::string> answered;
  int next_tick = 0;
  while (answered.size() < kRequests || next_tick < kEvents) {
    auto f = s.client.read_frame();
    if (!f) {
      ADD_FAILURE() << "after " << answered.size() << " answers and " << next_tick << " events";
      break;
    }
    if (const auto* ev = f->as_event()) {
      EXPECT_EQ(ev->method, "tick");
      EXPECT_EQ(ev->params["i"], next_tick);
      if (next_tick % 200 == 0) {
        EXPECT_EQ(ev->params["pad"], big);
      }
      ++next_tick;
      continue;
    }
    const auto* res = f->as_res();
    if (res == nullptr) {
      ADD_FAILURE() << f->to_line();
      break;
    }
    const int i = res->body["i"].get<int>();
    EXPECT_EQ(res->id, std::to_string(i));
    if (i % 50 == 0) {
      EXPECT_EQ(res->body["pad"], big);
    }
    EXPECT_TRUE(answered.insert(res->id).second);
  }
  ::shutdown(s.client.fd(), SHUT_RDWR);  // a sender held up by a failed read gets out
  sender.join();
  publisher.join();
}

TEST(ConnectionLoop, ARequestNoWorkerCanRunIsAnsweredWithTheFailure) {
  testing::StderrCapture log;
  auto host = std::make_shared<FakeHost>();
  host->own_pool = std::make_unique<pool::ThreadPool>();  // no worker alive yet
  Served s(host);
  // The thread that waits for the connection is up; the one that should stand by while it runs
  // the request cannot start.
  ASSERT_TRUE(eventually([&] { return host->own_pool->workers() == 1; }));
  sync::testing::fail_thread_starts(1);
  auto refused = s.client.request("1", "echo", Json{{"x", 1}});
  sync::testing::fail_thread_starts(0);
  ASSERT_TRUE(refused && refused->as_err());
  EXPECT_EQ(refused->as_err()->code, "io");
  EXPECT_EQ(refused->as_err()->message, "cannot start thread pool: Resource temporarily unavailable");
  EXPECT_TRUE(log.wait_for("request echo not started: cannot start thread pool"));
  // The next request finds a worker again.
  auto served = s.client.request("2", "echo", Json{{"x", 2}});
  ASSERT_TRUE(served && served->as_res());
  EXPECT_EQ(served->as_res()->body, (Json{{"x", 2}}));
}

// Requests that wait on someone else run on the waiting pool: while it is full the other requests
// still find request workers, one more waiting request is refused at once, and a method that waits
// only when asked runs as any other when not asked.
TEST(ConnectionLoop, RequestsThatWaitOnOthersHoldNoRequestWorker) {
  // As many requests wait as the request pool has workers.
  constexpr int kCap = 16;
  auto host = std::make_shared<FakeHost>();
  host->own_pool = std::make_unique<pool::ThreadPool>(30s, 16, kCap);
  host->own_wait_pool = std::make_unique<pool::ThreadPool>(30s, 16, kCap);
  std::vector<std::unique_ptr<Served>> conns;
  for (int i = 0; i < 2; ++i) conns.push_back(std::make_unique<Served>(host));
  FrameClient& a = conns[0]->client;
  FrameClient& b = conns[1]->client;
  for (int i = 0; i < kCap - 1; ++i)
    ASSERT_TRUE(a.send(protocol::Frame::req("p" + std::to_string(i), "park", {})));
  ASSERT_TRUE(b.send(protocol::Frame::req("b1", "boot", Json{{"wait", true}})));
  ASSERT_TRUE(eventually([&] { return host->parked == kCap; }));

  for (auto* c : {&a, &b}) {
    auto refused = c->request("p5", "park");
    ASSERT_TRUE(refused && refused->as_err()) << (refused ? refused->to_line() : "no answer");
    EXPECT_EQ(refused->as_err()->message, pool::kTooManyWaiting);
    auto quick = c->request("b2", "boot", Json{{"wait", false}});
    ASSERT_TRUE(quick && quick->as_res()) << (quick ? quick->to_line() : "no answer");
    for (int i = 0; i < 8; ++i) {
      auto echo = c->request("e", "echo", Json{{"x", i}});
      ASSERT_TRUE(echo && echo->as_res());
    }
  }
  EXPECT_EQ(host->own_wait_pool->workers(), static_cast<std::size_t>(kCap));

  host->release.set();
  std::set<std::string> released;
  for (int i = 0; i < kCap - 1; ++i) {
    auto f = a.read_frame();
    ASSERT_TRUE(f && f->as_res());
    released.insert(f->as_res()->id);
  }
  EXPECT_EQ(released.size(), static_cast<std::size_t>(kCap - 1));
  auto booted = b.read_frame();
  ASSERT_TRUE(booted && booted->as_res());
  EXPECT_EQ(booted->as_res()->id, "b1");
}

// A request that takes its answer to give later lets its thread go: more of them wait than the
// request pool has threads, the others are served meanwhile, and each is answered once, from
// whichever thread answers; a client that leaves drops its parked answers at once. One taken and
// never given, or whose handler fails after taking it, is answered with an error, once.
TEST(ConnectionLoop, AnswersGivenLaterHoldNoThreadAndGoOutOnce) {
  EXPECT_EQ(*answer_later(), nullptr);  // not on a request's thread

  // The request pool's threads also read the connections: as many as the other tests give it.
  constexpr int kCap = 16;
  constexpr int kEach = 20;
  auto host = std::make_shared<FakeHost>();
  host->own_pool = std::make_unique<pool::ThreadPool>(30s, 16, kCap);
  std::vector<std::unique_ptr<Served>> conns;
  for (int i = 0; i < 3; ++i) conns.push_back(std::make_unique<Served>(host));
  // Client by client, so that the answers kept are in the order of their clients.
  for (int c = 0; c < 3; ++c) {
    for (int i = 0; i < kEach; ++i) {
      ASSERT_TRUE(
          conns[c]->client.send(protocol::Frame::req(fmt::format("l{}-{}", c, i), "later", Json::object())));
    }
    const auto n = static_cast<std::size_t>((c + 1) * kEach);
    ASSERT_TRUE(eventually([&] { return host->kept() == n; })) << host->kept() << " of " << n;
  }
  EXPECT_LE(host->own_pool->workers(), static_cast<std::size_t>(kCap));
  for (auto& conn : conns) {
    auto echo = conn->client.request("e", "echo", Json{{"x", 1}});
    ASSERT_TRUE(echo && echo->as_res()) << (echo ? echo->to_line() : "no answer");
  }

  // The third client leaves: its answers are dropped as it goes.
  ::shutdown(conns[2]->client.fd(), SHUT_RDWR);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(host->laters_mu);
    return std::all_of(host->laters.begin() + 2 * kEach, host->laters.end(),
                       [](const auto& l) { return l->gone().stop_requested(); });
  }));

  // Answered from another thread, each twice: the second answer is dropped.
  std::thread answering([&] {
    std::lock_guard lock(host->laters_mu);
    for (std::size_t i = 0; i < host->laters.size(); ++i) {
      host->laters[i]->answer(Json{{"later", i}});
      host->laters[i]->answer(Json{{"again", i}});
    }
    host->laters.clear();
  });
  answering.join();
  for (int c = 0; c < 2; ++c) {
    std::set<std::string> ids;
    for (int i = 0; i < kEach; ++i) {
      auto f = conns[c]->client.read_frame();
      ASSERT_TRUE(f && f->as_res()) << (f ? f->to_line() : "no answer");
      EXPECT_TRUE(f->as_res()->body.contains("later"));
      ids.insert(f->as_res()->id);
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kEach));
  }

  FrameClient& a = conns[0]->client;
  for (const auto& [how, message] : std::vector<std::pair<std::string, std::string>>{
           {"drop", "internal error: the request ended without an answer"},
           {"throw", "internal error: boom"}}) {
    auto answered = a.request("x", "later", Json{{"how", how}});
    ASSERT_TRUE(answered && answered->as_err())
        << how << ": " << (answered ? answered->to_line() : "no answer");
    EXPECT_EQ(answered->as_err()->message, message) << how;
    // Nothing else came for it: the next answer is the next request's.
    auto echo = a.request("after", "echo", Json{{"x", 2}});
    ASSERT_TRUE(echo && echo->as_res()) << how;
    EXPECT_EQ(echo->as_res()->id, "after") << how;
  }
}

// A peer machine's connection: frames go to a sink, lines come from the relay link.
class RecordingSink : public Sink {
 public:
  bool send(std::string_view text) override {
    std::lock_guard lock(mu);
    texts.emplace_back(text);
    cv.notify_all();
    return true;
  }
  std::string wait_next(std::size_t index) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return texts.size() > index; });
    return texts.size() > index ? texts[index] : std::string();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> texts;
};

TEST(ConnectionLoop, RelayPeersAreRefusedWhatOnlyTheMachineItselfMayDo) {
  auto host = std::make_shared<FakeHost>();
  RecordingSink sink;
  auto [tx, rx] = sync::Channel<Line>::bounded(64);
  std::thread loop(
      [&, rx = std::move(rx)]() mutable { serve_client(host, sink, std::move(rx), /*remote=*/true); });
  const char* refused[] = {
      R"({"kind":"req","v":12,"id":"1","method":"quit_runtime"})",
      R"({"kind":"req","v":12,"id":"2","method":"sign_out"})",
      R"({"kind":"req","v":12,"id":"3","method":"remote_pair"})",
      R"({"kind":"req","v":12,"id":"4","method":"account_devices"})",
      R"({"kind":"req","v":12,"id":"5","method":"set_settings","params":{"theme":"x","remote_room":"r"}})",
      R"({"kind":"req","v":12,"id":"l","method":"local_only"})",
  };
  std::size_t i = 0;
  for (const char* line : refused) {
    tx.send(Line{line, false});
    auto f = protocol::Frame::parse(sink.wait_next(i++));
    ASSERT_TRUE(f && f->as_err()) << line;
    EXPECT_EQ(f->as_err()->code, "forbidden");
    EXPECT_EQ(f->as_err()->message, "Not available remotely. Do this on the Mac itself.");
    EXPECT_FALSE(f->as_err()->data.has_value());
  }
  tx.send(Line{R"({"kind":"req","v":12,"id":"6","method":"get_settings"})", false});
  EXPECT_EQ(sink.wait_next(i++), R"({"kind":"res","v":12,"id":"6","body":{"theme":"dark"}})");
  tx.send(Line{R"({"kind":"req","v":12,"id":"7","method":"set_settings","params":{"theme":"dark"}})", false});
  EXPECT_EQ(sink.wait_next(i++), R"({"kind":"res","v":12,"id":"7","body":{"theme":"dark"}})");
  tx.close();
  loop.join();

  // The machine's own clients see the pending pairing offer.
  RecordingSink local_sink;
  auto [local_tx, local_rx] = sync::Channel<Line>::bounded(64);
  std::thread local_loop([&, rx = std::move(local_rx)]() mutable {
    serve_client(host, local_sink, std::move(rx), /*remote=*/false);
  });
  local_tx.send(Line{R"({"kind":"req","v":12,"id":"8","method":"get_settings"})", false});
  EXPECT_EQ(local_sink.wait_next(0),
            R"({"kind":"res","v":12,"id":"8","body":{"remote_pending":[],"theme":"dark"}})");
  local_tx.close();
  local_loop.join();

  const struct {
    MethodFlags flags;
    const char* method;
    Json params;
    bool refused;
  } cases[] = {
      {MethodFlag::drive, "remote_call", nullptr, true},
      {{}, "remote_anything", nullptr, true},  // the prefix alone decides
      {{}, "account_x", nullptr, true},
      {MethodFlag::relay_forbidden, "whatever", nullptr, true},
      {MethodFlag::relay_forbids_remote_keys, "set_settings", Json{{"theme", "x"}}, false},
      {MethodFlag::relay_forbids_remote_keys, "set_settings", Json{{"remote_pair", true}}, true},
      {{}, "set_settings", Json{{"remote_pair", true}}, false},  // without the flag, keys do not matter
      {MethodFlag::relay_forbids_remote_keys, "x", Json::array({"remote_pair"}), false},
      {MethodFlag::hides_pending_from_peers, "get_settings", nullptr, false},
      {MethodFlag::handshake, "handshake", nullptr, false},
      {{}, "Remote_x", nullptr, false},
  };
  for (const auto& c : cases) EXPECT_EQ(relay_refuses(c.flags, c.method, c.params), c.refused) << c.method;
}

}  // namespace
}  // namespace talvo::server

namespace talvo::server {
namespace {

// serve() on a private data root, on a thread of its own, with a fast socket watch.
class Listening {
 public:
  explicit Listening(const std::filesystem::path& root, int lock_fd = -1,
                     std::function<void()> between_checks = {},
                     std::unique_ptr<pool::ThreadPool> pool = nullptr)
      : host(std::make_shared<FakeHost>()) {
    host->own_pool = std::move(pool);
    paths.root = root;
    done = std::async(std::launch::async, [this, lock_fd, hook = std::move(between_checks)] {
      return serve(host, paths, {.lock_fd = lock_fd, .watch_every = 20ms, .between_checks = hook});
    });
  }
  ~Listening() {
    host->stopping_.set();
    if (done.valid()) done.wait();
  }
  // True once a client can connect (the socket is set up whole by then).
  bool listening() const { return FrameClient::connect(paths.socket()).has_value(); }
  // serve()'s result once it returned within `timeout`.
  std::optional<Result<void>> result(std::chrono::milliseconds timeout) {
    if (done.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return done.get();
  }

  std::shared_ptr<FakeHost> host;
  paths::Paths paths;
  std::future<Result<void>> done;
};

// The process's file-creation mask as the kernel reports it.
std::string umask_now() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Umask:")) return line;
  }
  return {};
}

TEST(Listener, BindsAPrivateSocketWithoutTouchingTheFileCreationMask) {
  testing::StderrCapture log;
  TempDir tmp;
  const std::string before = umask_now();
  ASSERT_FALSE(before.empty());
  // Other threads create files all the time: the mask they see must never change.
  std::atomic<bool> stop{false};
  std::atomic<int> changed{0};
  std::thread watcher([&] {
    while (!stop) {
      if (umask_now() != before) ++changed;
    }
  });
  for (int i = 0; i < 100; ++i) {
    Listening l(tmp / "root");
    ASSERT_TRUE(l.listening());
    struct stat st {};
    ASSERT_EQ(::stat(l.paths.socket().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(l.paths.root.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  stop = true;
  watcher.join();
  EXPECT_EQ(changed, 0);
}

TEST(Listener, TheWatchRebindsOnlyWhileNoOtherRuntimeHoldsTheDataRoot) {
  enum class Then { rebinds, leaves };
  struct Case {
    const char* name;
    std::function<void(const paths::Paths&, std::optional<LockFile>&)> change;
    Then then;
  };
  const Case cases[] = {
      {"socket removed", [](const paths::Paths& p, auto&) { std::filesystem::remove(p.socket()); },
       Then::rebinds},
      {"socket and lock removed",
       [](const paths::Paths& p, auto&) {
         std::filesystem::remove(p.runtime_lock());
         std::filesystem::remove(p.socket());
       },
       Then::rebinds},
      {"lock replaced by a file nobody holds",
       [](const paths::Paths& p, auto&) {
         std::filesystem::remove(p.runtime_lock());
         testing::write_file(p.runtime_lock(), "1");
         std::filesystem::remove(p.socket());
       },
       Then::rebinds},
      {"data root deleted and taken by another runtime",
       [](const paths::Paths& p, std::optional<LockFile>& other) {
         // The other runtime sets its data root up aside and it appears whole in place of ours.
         paths::Paths next;
         next.root = p.root.parent_path() / "next";
         auto taken = lock(next);
         ASSERT_TRUE(taken.has_value());
         other.emplace(std::move(*taken));
         const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::strncpy(addr.sun_path, next.socket().c_str(), sizeof(addr.sun_path) - 1);
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(fd);
         // Swapped in one step: a watch between a removal and a rename would find no runtime there.
         ASSERT_EQ(::renameat2(AT_FDCWD, next.root.c_str(), AT_FDCWD, p.root.c_str(), RENAME_EXCHANGE), 0);
         std::filesystem::remove_all(next.root);
       },
       Then::leaves},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::StderrCapture log;
    TempDir tmp;
    paths::Paths p;
    p.root = tmp / "root";
    auto held = lock(p);
    ASSERT_TRUE(held.has_value());
    // The change lands between the watch's look at the lock and its look at the socket file.
    std::optional<LockFile> other;
    std::atomic<bool> armed{false};
    sync::Latch changed;
    Listening l(p.root, held->fd(), [&] {
      if (!armed.exchange(false)) return;
      c.change(p, other);
      changed.set();
    });
    ASSERT_TRUE(l.listening());
    ASSERT_TRUE(log.wait_for("listening"));
    armed = true;
    ASSERT_TRUE(changed.wait_for(talvo::testing::kPatience));
    const auto theirs = inode(p.socket());
    if (c.then == Then::rebinds) {
      EXPECT_TRUE(log.wait_for("socket file was gone or replaced; bound it again"));
      EXPECT_TRUE(FrameClient::connect(p.socket()).has_value());
      EXPECT_FALSE(l.result(0ms).has_value());
    } else {
      auto result = l.result(10s);
      ASSERT_TRUE(result.has_value()) << "serve did not leave";
      ASSERT_FALSE(result->has_value());
      const std::string message = "another runtime took over " + p.root.string();
      EXPECT_EQ(result->error().fmt(), message);
      EXPECT_TRUE(log.wait_for(message));
      EXPECT_NE(log.text().find(message), std::string::npos);
      EXPECT_EQ(log.text().find("bound it again"), std::string::npos);
      EXPECT_EQ(inode(p.socket()), theirs);  // the other runtime's socket is left alone
    }
  }
}

// Two quits at once: the first begins the stop while the second is still unread (here it waits
// behind the first on the same connection, whose reader the first holds). The connection reads
// no more requests once it winds down, but answers the quit its client sent before it closes.
// Whether the second is read before or after the connection began to wind down is up to the
// threads: over several rounds, both are answered every time.
TEST(Listener, AQuitSentAsAnotherBeginsTheStopIsAnswered) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir tmp;
    Listening l(tmp / "root");
    ASSERT_TRUE(eventually([&] { return l.listening(); }));
    auto c = FrameClient::connect(l.paths.socket());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send(protocol::Frame::req("q1", "quit_runtime", Json{{"hold", true}})));
    ASSERT_TRUE(eventually([&] { return l.host->blocked == 1; }));
    l.host->stopping_.set();
    ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(l.paths.socket()); }))
        << "the server did not stop";
    ASSERT_TRUE(c->send(protocol::Frame::req("q2", "quit_runtime", Json::object())));
    l.host->release.set();
    std::set<std::string> answered;
    while (auto frame = c->read_frame()) {
      if (const auto* res = frame->as_res()) answered.insert(res->id);
    }
    EXPECT_EQ(answered, (std::set<std::string>{"q1", "q2"}));
  }
}

TEST(Listener, TheWatchBindsAgainWhenTheSocketFileIsNotTheOneItBound) {
  struct Case {
    std::optional<std::uint64_t> bound, now;
    bool moved;
  };
  const Case cases[] = {
      {7, 7, false},
      {std::nullopt, std::nullopt, false},
      {7, 8, true},
      {7, std::nullopt, true},
      // Nothing could be read right after the bind, and a file stands there now.
      {std::nullopt, 8, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(socket_moved(c.bound, c.now), c.moved) << (c.bound ? std::to_string(*c.bound) : "none")
                                                     << " -> " << (c.now ? std::to_string(*c.now) : "none");
  }
}

TEST(Listener, ConnectionsWithoutAThreadAreClosedAndLaterOnesServed) {
  testing::StderrCapture log;
  TempDir tmp;
  Listening l(tmp / "root");
  // Once this client is answered, every connection made before it has its thread.
  auto first = FrameClient::connect(l.paths.socket());
  ASSERT_TRUE(first && first->request("0", "echo", Json{{"x", 0}}));
  sync::testing::fail_thread_starts(2);
  for (int i = 0; i < 2; ++i) {
    auto refused = FrameClient::connect(l.paths.socket());
    ASSERT_TRUE(refused.has_value());
    // Told why before the close.
    EXPECT_EQ(refused->read_line(),
              R"({"kind":"err","v":12,"id":"0","code":"io","message":"connection not served: )"
              R"(cannot start thread conn: Resource temporarily unavailable"})");
    EXPECT_TRUE(refused->wait_closed());
  }
  sync::testing::fail_thread_starts(0);
  EXPECT_TRUE(
      log.wait_for("connection not served: cannot start thread conn: Resource temporarily unavailable"));
  auto served = FrameClient::connect(l.paths.socket());
  ASSERT_TRUE(served.has_value());
  EXPECT_TRUE(served->request("1", "echo", Json{{"x", 1}}));
  EXPECT_TRUE(first->request("2", "echo", Json{{"x", 2}}));
  EXPECT_FALSE(l.result(0ms).has_value());
}

// A connection the process has no descriptor left for (its waker needs one) is told why before
// it is closed, and the next one is served once descriptors are free again.
TEST(ConnectionLoop, AConnectionWithoutADescriptorForItsWakerIsToldWhy) {
  testing::StderrCapture log;
  auto host = std::make_shared<FakeHost>();
  host->own_pool = std::make_unique<pool::ThreadPool>(100ms);  // idle workers of the pool end at once
  {
    // Served once before, and a system error worded, so that the checked build's type checks,
    // which need a descriptor the first time they see a type, have seen every type the refusal
    // below uses.
    Served before(host);
    ASSERT_TRUE(before.client.request("0", "echo", Json{{"x", 0}}));
    EXPECT_FALSE(error::Error::from_errno(EMFILE).fmt().empty());
  }
  // The threads that served it are gone, so none of their work meets those checks while no
  // descriptor is left.
  ASSERT_TRUE(eventually([&] { return host->own_pool->workers() == 0; }, talvo::testing::kPatience));
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  FrameClient client(fds[1]);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Every descriptor number under a lowered limit in use, then the connection served.
  std::vector<int> fillers;
  {
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(fds[0]) + 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = ::dup(fds[0])) >= 0;) fillers.push_back(fd);
    serve_socket(host, fds[0]);
    for (int fd : fillers) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  }
  auto line = client.read_frame();
  ASSERT_TRUE(line && line->as_err());
  EXPECT_EQ(line->as_err()->id, "0");
  EXPECT_TRUE(line->as_err()->message.starts_with("connection not served: ")) << line->to_line();
  EXPECT_TRUE(client.wait_closed());
  EXPECT_TRUE(log.wait_for("connection not served: "));
  Served served(host);
  EXPECT_TRUE(served.client.request("1", "echo", Json{{"x", 1}}));
}

// Whatever clients do, the listener stays up, serves every connection it has a thread for, and
// answers a fresh client in time: bursts of short connections (some beside requests left running
// by clients that went away, which fill the request pool), subscribers that never read while big
// events are sent, requesters that never read their big answers. The pool's cap is small, so the
// threads that serve the connections and those that run requests compete for it.
TEST(Listener, NoBurstOrSilentClientKeepsAFreshClientWaiting) {
  constexpr std::size_t kCap = 24;
  // A fresh client is answered while the silent clients still hold their connections and the
  // bursts go on; how long it takes is the machine's business (a sanitized build on a loaded
  // machine accepts a burst slowly), so the wait is long and only a client left waiting fails.
  // While requests left running hold every worker of the pool, a fresh client's request waits in
  // the pool's queue until they end (once the bursts are over), or its connection is refused.
  constexpr auto kInTime = 300s;
  struct Case {
    const char* name;
    int burst_rounds;  // rounds of 4 x 100 connections that each send a request and close soon after
    int left_running;  // requests whose clients leave while they run
    int silent_subscribers;
    int silent_requesters;
    bool may_refuse;  // the pool is full of running requests: a new connection may be refused
  };
  const Case cases[] = {
      {"bursts of short connections", 6, 0, 0, 0, false},
      {"bursts while requests left running fill the pool", 6, static_cast<int>(kCap) - 2, 0, 0, true},
      {"subscribers that never read", 0, 0, 40, 0, false},
      {"requesters that never read", 0, 0, 0, 30, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::StderrCapture log;
    TempDir tmp;
    Listening l(tmp / "root", -1, {}, std::make_unique<pool::ThreadPool>(30s, 16, kCap));
    ASSERT_TRUE(l.listening());
    // A fresh client's request, answered in time; where the pool may be full (`may_refuse`), the
    // connection may instead be refused before anything reads it: told why, then closed.
    std::string why_late;  // the prober's: how the first late request went
    const auto fresh = [&](bool may_refuse) {
      const auto started = std::chrono::steady_clock::now();
      std::string how = "no connection";
      if (auto client = FrameClient::connect(l.paths.socket(), kInTime)) {
        how = "the request was not sent";
        if (client->send(protocol::Frame::req("fresh", "echo", Json{{"x", 1}}))) {
          for (;;) {
            auto frame = client->read_frame(kInTime);
            if (!frame) {
              how = "no answer";
              break;
            }
            if (const auto* res = frame->as_res(); res && res->id == "fresh") return true;
            if (const auto* err = frame->as_err()) {
              if (may_refuse && err->message.starts_with("connection not served: ") && client->wait_closed())
                return true;
              how = frame->to_line();
              break;
            }
          }
        }
      }
      if (why_late.empty())
        why_late = fmt::format("after {} ms: {}",
                               std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - started)
                                   .count(),
                               how);
      return false;
    };
    std::vector<FrameClient> silent;  // clients that stay and do not read
    int owed = 0;                     // answers the first silent requester is owed
    std::atomic<bool> done{false};
    std::atomic<int> late{0};
    std::atomic<int> probes{0};
    std::thread prober([&] {
      while (!done) {
        if (!fresh(c.may_refuse)) ++late;
        ++probes;
        std::this_thread::sleep_for(50ms);
      }
    });

    for (int i = 0; i < c.left_running; ++i) {
      auto client = FrameClient::connect(l.paths.socket());
      ASSERT_TRUE(client && client->send(protocol::Frame::req("b", "block", {})));
    }
    // The pool's cap also counts the threads that wait on the connections, so the last of these
    // may start only once such a thread leaves: what matters here is the pool under pressure.
    (void)eventually([&] { return l.host->blocked == c.left_running; }, 5s);
    for (int round = 0; round < c.burst_rounds; ++round) {
      std::vector<std::thread> openers;
      for (int t = 0; t < 4; ++t) {
        openers.emplace_back([&] {
          std::vector<FrameClient> burst;
          for (int i = 0; i < 100; ++i) {
            auto client = FrameClient::connect(l.paths.socket());
            if (client && client->send(protocol::Frame::req("s", "get_settings", {})))
              burst.push_back(std::move(*client));
          }
          // Not a wait: the burst's clients stay connected a while before they all leave.
          std::this_thread::sleep_for(50ms);
        });
      }
      for (auto& t : openers) t.join();
      // Not a wait: the clients' pace, a quiet spell between bursts while the prober goes on.
      std::this_thread::sleep_for(300ms);
    }
    // The requests left running let their workers go: a request that waited in the pool's queue
    // behind them is answered now.
    if (c.left_running > 0) l.host->release.set();
    for (int i = 0; i < c.silent_subscribers; ++i) {
      auto client = FrameClient::connect(l.paths.socket());
      ASSERT_TRUE(client && client->request("p", "echo"));  // subscribed from here on
      silent.push_back(std::move(*client));
    }
    const std::string pad(20 << 10, 'e');
    for (int i = 0; i < (c.silent_subscribers > 0 ? 200 : 0); ++i) {
      l.host->events().send(protocol::Frame::event("tick", Json{{"i", i}, {"pad", pad}}));
    }
    const std::string big(64 << 10, 'a');
    for (int i = 0; i < c.silent_requesters; ++i) {
      auto client = FrameClient::connect(l.paths.socket());
      ASSERT_TRUE(client);
      // Requests with big answers until the client's own writes would block.
      const std::string line = protocol::Frame::req("r", "echo", Json{{"pad", big}}).to_line() + "\n";
      int sent = 0;
      while (sent < 200 && ::send(client->fd(), line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
                               static_cast<ssize_t>(line.size())) {
        ++sent;
      }
      if (i == 0) owed = sent;
      silent.push_back(std::move(*client));
    }
    // Fresh clients come while the silent ones hold their connections: a few probes made whole.
    const int before = probes.load();
    EXPECT_TRUE(eventually([&] { return probes.load() >= before + 3; }, 3 * kInTime));
    done = true;
    prober.join();
    const std::string so_far = log.text();
    EXPECT_EQ(late, 0) << why_late << "\n" << so_far.substr(so_far.size() > 4000 ? so_far.size() - 4000 : 0);
    l.host->release.set();
    EXPECT_TRUE(fresh(false)) << why_late;
    EXPECT_FALSE(l.result(0ms).has_value()) << "the listener left";
    // What waited for the silent clients was kept whole: once they read, a subscriber gets every
    // event in order and a requester every answer.
    if (c.silent_subscribers > 0) {
      int next = 0;
      while (next < 200) {
        auto f = silent.front().read_frame();
        ASSERT_TRUE(f && f->as_event()) << next;
        if (f->as_event()->method != "tick") continue;
        ASSERT_EQ(f->as_event()->params["i"], next);
        ASSERT_EQ(f->as_event()->params["pad"], pad);
        ++next;
      }
    }
    for (int answered = 0; answered < owed; ++answered) {
      auto f = silent.front().read_frame();
      ASSERT_TRUE(f && f->as_res()) << answered << " of " << owed;
      ASSERT_EQ(f->as_res()->body["pad"], big);
    }
    silent.clear();
    const std::string logged = log.text();
    for (const char* fault : {"connection failed", "client read failed: Bad file descriptor",
                              "client read failed: Socket operation on non-socket"}) {
      EXPECT_EQ(logged.find(fault), std::string::npos) << logged;
    }
    if (!c.may_refuse) {
      EXPECT_EQ(logged.find("connection not served"), std::string::npos) << logged;
    }
  }
}

}  // namespace
}  // namespace talvo::server
