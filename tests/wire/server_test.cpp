// The connection loop against a fake runtime, over real socket pairs.
#include "wire/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "support/base/stderr_capture.h"
#include "support/client.h"

namespace talvo::server {
namespace {

using testing::FrameClient;
using namespace std::chrono_literals;

class FakeHost : public Host {
 public:
  Result<protocol::HandshakeOk> handshake(const protocol::Handshake& h) override {
    if (h.protocol != 12) {
      return fail(
          error::Error::protocol_mismatch(h.protocol, 12, protocol::mismatch_message(h.protocol, 12)));
    }
    return protocol::HandshakeOk{12, "100:200"};
  }
  Result<Json> dispatch(const std::string& method, const Json& params) override {
    if (method == "echo") return params;
    if (method == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(params["ms"].get<int>()));
      return Json{{"slept", params["ms"]}};
    }
    if (method == "get_settings" || method == "set_settings") {
      return Json{{"theme", "dark"}, {"remote_pending", Json::array()}};
    }
    if (method == "fail") return fail(error::Error::unknown_agent());
    return fail(error::Error::msg("unknown method " + method));
  }
  protocol::Frame drive(const std::shared_ptr<DriveSlot>&, sync::Sender<protocol::Frame>,
                        const std::string& id, const std::string&, const Json&) override {
    return protocol::Frame::err(id, "error", "no drive");
  }
  EventChannel& events() override { return events_; }
  const sync::Latch& stopping() const override { return stopping_; }
  void workbench_joined() override { ++workbench; }
  void workbench_left() override { --workbench; }

  std::atomic<int> workbench{0};
  EventChannel events_;
  sync::Latch stopping_;
};

// One served socket connection and the client's end of it.
struct Served {
  explicit Served(std::shared_ptr<FakeHost> h) : host(std::move(h)), client(-1) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    client = FrameClient(fds[1]);
    server = std::thread([host = host, fd = fds[0]] { serve_socket(host, fd); });
  }
  ~Served() {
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

TEST(ConnectionLoop, AnswersInCompletionOrder) {
  Served s(std::make_shared<FakeHost>());
  auto& c = s.client;
  c.send(protocol::Frame::req("slow", "sleep", Json{{"ms", 300}}));
  c.send(protocol::Frame::req("fast", "echo", Json{{"x", 1}}));
  auto first = c.read_frame();
  auto second = c.read_frame();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->as_res()->id, "fast");
  EXPECT_EQ(second->as_res()->id, "slow");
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
    if (i % 500 == 499) {
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (got < i + 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    }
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

  EXPECT_TRUE(relay_refuses("remote_call", nullptr));
  EXPECT_FALSE(relay_refuses("set_settings", Json{{"theme", "x"}}));
  EXPECT_FALSE(relay_refuses("get_settings", nullptr));
  EXPECT_FALSE(relay_refuses("handshake", nullptr));
  EXPECT_FALSE(relay_refuses("Remote_x", nullptr));
}

}  // namespace
}  // namespace talvo::server
