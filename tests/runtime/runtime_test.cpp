// Building the runtime: what it repairs and resets on the data root, and what stops it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/system/fs.h"
#include "core/state/hooks.h"
#include "remote/plan.h"
#include "runtime/runtime.h"
#include "support/base/stderr_capture.h"
#include "support/base/temp_dir.h"
#include "support/test_runtime.h"

namespace talvo::runtime {
namespace {

namespace stdfs = std::filesystem;
using testing::test_config;
using testing::test_layout;

TEST(RuntimeCreate, AgentsComeUpIdleOnDisk) {
  testing::TempDir dir;
  const auto paths = test_layout(dir.path());
  registry::Registry reg;
  registry::AgentRec a;
  a.id = "a1";
  a.worktree_id = "w";
  a.backend = "pi";
  a.status = protocol::AgentStatus::running;
  a.unread_count = 4;
  a.unread_done = true;
  a.grok_pid = 1234;
  reg.agents.push_back(a);
  ASSERT_TRUE(reg.save(paths.registry()).has_value());

  auto rt = testing::make_test_runtime(dir.path());
  ASSERT_TRUE(rt);
  const auto on_disk = registry::Registry::load(paths.registry());
  ASSERT_TRUE(on_disk.has_value());
  const auto& back = on_disk->agents.at(0);
  EXPECT_EQ(back.status, protocol::AgentStatus::idle);
  EXPECT_EQ(back.unread_count, 0u);
  EXPECT_FALSE(back.unread_done);
  EXPECT_FALSE(back.grok_pid.has_value());
}

TEST(RuntimeCreate, AnUnreadableRegistryStopsIt) {
  testing::TempDir dir;
  const auto paths = test_layout(dir.path());
  // A folder where the file should be cannot be read, whoever runs the test.
  stdfs::create_directories(paths.registry());
  auto rt = Runtime::create(paths, test_config(), nullptr);
  ASSERT_FALSE(rt.has_value());
  EXPECT_EQ(rt.error().code(), "io");
  EXPECT_TRUE(stdfs::is_directory(paths.registry()));
}

// A data root last used on another machine: one line, a new device id, the remote part emptied,
// and the next start is quiet.
TEST(RuntimeCreate, DataRootFromAnotherMachine) {
  const auto hw = plan::hardware_uuid();
  if (!hw) GTEST_SKIP() << "this machine has no machine id";
  testing::TempDir dir;
  const auto paths = test_layout(dir.path());
  ASSERT_TRUE(paths.ensure().has_value());
  testing::write_file(paths.root / "device-hw", "another-machine\n");
  testing::write_file(paths.root / "device-id", "old-device");
  settings::Settings s;
  s.remote.room = std::string(32, 'a');
  s.remote.pending = "code";
  ASSERT_TRUE(s.save(paths.settings()).has_value());

  {
    testing::StderrCapture err;
    auto rt = testing::make_test_runtime(dir.path());
    ASSERT_TRUE(rt);
    EXPECT_TRUE(
        err.wait_for("device: data root came from another Mac; new device id, signed out, Remote reset"));
    EXPECT_EQ(rt->shared().settings.lock()->remote, settings::RemotePrefs{});
  }
  EXPECT_EQ(settings::Settings::load(paths.settings()).remote, settings::RemotePrefs{});
  const std::string id = fs::read_file(paths.root / "device-id").value_or("");
  EXPECT_FALSE(id.empty());
  EXPECT_NE(id, "old-device");
  EXPECT_EQ(fs::read_file(paths.root / "device-hw").value_or(""), *hw);

  testing::StderrCapture err;
  auto again = testing::make_test_runtime(dir.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(err.text().find("device:"), std::string::npos);
  EXPECT_EQ(fs::read_file(paths.root / "device-id").value_or(""), id);
}

// A relay peer's lines reach the runtime through the drive hook the runtime sets: the handshake
// is answered as on the socket, and what only the machine itself may do is refused.
TEST(RuntimeHooks, ARelayPeerIsServedByTheRuntimesConnectionLoop) {
  testing::TempDir dir;
  auto rt = testing::make_test_runtime(dir.path());
  ASSERT_TRUE(rt);
  struct Frames : server::Sink {
    bool send(std::string_view text) override {
      const std::lock_guard lock(mu);
      texts.emplace_back(text);
      cv.notify_all();
      return true;
    }
    std::string at(std::size_t i) {
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return texts.size() > i; });
      return texts.size() > i ? texts[i] : std::string();
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> texts;
  } sink;
  auto [tx, rx] = sync::Channel<server::Line>::bounded(8);
  std::thread peer(
      [&, rx = std::move(rx)]() mutable { hooks::serve_peer(rt->shared(), sink, std::move(rx)); });

  tx.send(
      {R"({"kind":"req","v":12,"id":"h","method":"handshake","params":{"protocol":12,"client":"vesk"}})"});
  auto hello = protocol::Frame::parse(sink.at(0));
  ASSERT_TRUE(hello && hello->as_res()) << sink.at(0);
  tx.send({R"({"kind":"req","v":12,"id":"q","method":"quit_runtime"})"});
  auto refused = protocol::Frame::parse(sink.at(1));
  ASSERT_TRUE(refused && refused->as_err()) << sink.at(1);
  EXPECT_EQ(refused->as_err()->code, "forbidden");
  EXPECT_FALSE(rt->is_stopping());
  tx.close();
  peer.join();
}

}  // namespace
}  // namespace talvo::runtime
