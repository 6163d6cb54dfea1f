// The socket server's threads (the stop watcher, one per connection) end before serve() returns.
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/base/temp_dir.h"
#include "support/client.h"
#include "support/fake_program.h"
#include "wire/server.h"

namespace talvo::server {
namespace {

using testing::eventually;
using testing::FrameClient;
using testing::TempDir;
using namespace std::chrono_literals;

// Every thread the server starts holds a reference to its host, so the host's use count tells
// whether any of them is still alive.
class CountedHost : public Host {
 public:
  Result<protocol::HandshakeOk> handshake(const protocol::Handshake&) override {
    return protocol::HandshakeOk{12, "100:200"};
  }
  Result<Json> dispatch(const MethodRef&, const std::string& method, const Json& params) override {
    if (method == "block") {
      ++blocked;
      release.wait();
      return Json{{"released", true}};
    }
    return params;
  }
  MethodRef find_method(std::string_view method) const override {
    return method == "handshake" ? MethodRef{MethodFlag::handshake} : MethodRef{};
  }
  protocol::Frame drive(const std::shared_ptr<DriveSlot>&, sync::Sender<protocol::Frame>,
                        const std::string& id, const std::string&, const Json&) override {
    return protocol::Frame::err(id, "error", "no drive");
  }
  EventChannel& events() override { return events_; }
  const sync::Latch& stopping() const override { return stopping_; }
  void workbench_joined() override {}
  void workbench_left() override {}

  std::atomic<int> blocked{0};
  sync::Latch release;
  EventChannel events_;
  sync::Latch stopping_;
};

// serve() on its own thread. The host is passed by reference so that the thread holds no copy.
struct Serving {
  explicit Serving(const std::filesystem::path& root) : host(std::make_shared<CountedHost>()) {
    paths.root = root;
    done = std::async(std::launch::async, [this] { return serve(host, paths, {.watch_every = 20ms}); });
  }
  ~Serving() {
    host->release.set();
    host->stopping_.set();
    if (done.valid()) done.wait();
  }
  // A client whose connection thread is known to run: its handshake, answered by that thread,
  // came back.
  std::optional<FrameClient> connected() const {
    auto c = FrameClient::connect(paths.socket());
    if (!c) return std::nullopt;
    auto hello = c->request("h", "handshake", Json::object());
    if (!hello || !hello->as_res()) return std::nullopt;
    return c;
  }

  std::shared_ptr<CountedHost> host;
  paths::Paths paths;
  std::future<Result<void>> done;
};

TEST(ServerThreads, EveryConnectionAndTheStopWatcherAreOverWhenServeReturns) {
  TempDir tmp;
  Serving s(tmp / "root");
  std::vector<FrameClient> clients;
  for (int i = 0; i < 3; ++i) {
    auto c = s.connected();
    ASSERT_TRUE(c);
    clients.push_back(std::move(*c));
  }
  // The clients stay connected: only the server ends their connections.
  s.host->stopping_.set();
  ASSERT_EQ(s.done.wait_for(talvo::testing::kPatience), std::future_status::ready);
  EXPECT_TRUE(s.done.get().has_value());
  EXPECT_EQ(s.host.use_count(), 1);
  for (auto& c : clients) EXPECT_TRUE(c.wait_closed());
}

TEST(ServerThreads, AServeThatCannotSetUpItsSocketLeavesNoThreadBehind) {
  TempDir tmp;
  auto host = std::make_shared<CountedHost>();
  paths::Paths paths;
  paths.root = tmp / std::string(120, 'r');
  auto served = serve(host, paths);
  ASSERT_FALSE(served);
  EXPECT_TRUE(served.error().fmt().starts_with("socket path is too long")) << served.error().fmt();
  EXPECT_EQ(host.use_count(), 1);
}

TEST(ServerThreads, AClientThatLeavesWhileItsRequestRunsKeepsNoNewConnectionWaiting) {
  TempDir tmp;
  Serving s(tmp / "root");
  for (int left = 1; left <= 2; ++left) {
    SCOPED_TRACE(left);
    {
      auto c = s.connected();
      ASSERT_TRUE(c);
      ASSERT_TRUE(c->send(protocol::Frame::req("b", "block", Json::object())));
      ASSERT_TRUE(eventually([&] { return s.host->blocked == left; }));
    }
    // The abandoned requests run on until the end of the test; a new client is served meanwhile.
    auto next = s.connected();
    ASSERT_TRUE(next);
    auto echoed = next->request("e", "echo", Json{{"n", left}});
    ASSERT_TRUE(echoed && echoed->as_res());
  }
}

TEST(ServerThreads, AConnectionAnswersTheRequestsInFlightBeforeItCloses) {
  TempDir tmp;
  Serving s(tmp / "root");
  auto c = s.connected();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send(protocol::Frame::req("b", "block", Json::object())));
  ASSERT_TRUE(eventually([&] { return s.host->blocked == 1; }));
  s.host->stopping_.set();
  s.host->release.set();
  auto answer = c->read_frame();
  ASSERT_TRUE(answer && answer->as_res());
  EXPECT_EQ(answer->as_res()->id, "b");
  EXPECT_EQ(answer->as_res()->body, (Json{{"released", true}}));
  EXPECT_TRUE(c->wait_closed());
  ASSERT_EQ(s.done.wait_for(talvo::testing::kPatience), std::future_status::ready);
  EXPECT_TRUE(s.done.get().has_value());
}

}  // namespace
}  // namespace talvo::server
