// Supervision of the relay link: the published statuses, the wake-up, the pauses between
// connections, the keep-awake child and the end at the runtime's stop.
#include "runtime/relay_link.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <variant>
#include <vector>

#include "runtime/runtime.h"
#include "support/base/stderr_capture.h"
#include "support/base/temp_dir.h"
#include "support/fake_program.h"
#include "support/test_runtime.h"

namespace talvo::runtime {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// 32 characters is the one length keep_awake_wanted accepts: the table in the last test has 31 and
// 33 refused.
const std::string kRoom(32, 'a');

class RelayLinkTest : public ::testing::Test {
 protected:
  // The subscription is taken here, before a test can call start(), so the supervisor's first
  // status is already queued for statuses().
  RelayLinkTest()
      : rt_(testing::make_test_runtime(dir_.path())),
        shared_(rt_->shared_ptr()),
        events_(shared_->events.subscribe()) {}

  ~RelayLinkTest() override {
    // Tests whose layer captures locals by reference stop the runtime and wait in their own body,
    // because those locals are gone by the time this runs. The wait here keeps a leftover thread
    // from being counted by the next test, since relay_threads() is not tied to one runtime.
    rt_->stop();
    EXPECT_TRUE(eventually([] { return relay_threads() == 0; }));
  }

  // The statuses published so far, in order; each event carries the text under both keys.
  std::vector<std::string> statuses() {
    // Takes what is queued without blocking. The texts pile up in seen_, so a later call returns
    // the earlier statuses too.
    while (auto got = events_.try_recv()) {
      // get_if wants a pointer and answers null for another alternative, so an item that is not a
      // frame is skipped instead of throwing.
      const auto* frame = std::get_if<std::shared_ptr<const protocol::Frame>>(&*got);
      if (frame == nullptr) continue;
      const auto* e = (*frame)->as_event();
      if (e == nullptr || e->method != "remote.status") continue;
      EXPECT_EQ(e->params["status"], e->params["state"]);
      seen_.push_back(e->params["status"].get<std::string>());
    }
    return seen_;
  }

  void start(RelayLayer layer, RelayTimes times) {
    ASSERT_TRUE(start_relay_supervisor(*rt_, {std::move(layer), std::move(times)}).has_value());
  }

  // Declaration order matters: the runtime is built on this folder's path, shared_ comes from rt_
  // and events_ from shared_. Destruction runs the other way, so the folder outlives the runtime.
  testing::TempDir dir_;
  std::shared_ptr<Runtime> rt_;
  std::shared_ptr<state::RuntimeState> shared_;
  sync::Subscriber<protocol::Frame> events_;
  std::vector<std::string> seen_;
};

// Starts from "linked" so that going offline is a real change; five or more looks without a link
// must then add up to one published status.
TEST_F(RelayLinkTest, WithoutALinkOfflineIsPublishedOnceAndAWakeUpLooksAgain) {
  *shared_->link_status.lock() = "linked";
  std::atomic<int> looks{0};
  RelayLayer layer;
  layer.link_from_settings = [&](state::RuntimeState&) {
    ++looks;
    return std::optional<remote::Link>();
  };
  RelayTimes times;
  times.no_link_wait = 5ms;
  start(layer, times);
  // At 5 ms a wait, five looks show that the loop keeps running after it has published "offline".
  ASSERT_TRUE(eventually([&] { return looks >= 5; }));
  EXPECT_EQ(statuses(), std::vector<std::string>{"offline"});
  EXPECT_EQ(*shared_->link_status.lock(), "offline");

  // A long wait without a link is cut short by the wake-up.
  rt_->stop();
  // The first supervisor has to be gone before the second starts, or the count at the end of the
  // test would cover both.
  ASSERT_TRUE(eventually([] { return relay_threads() == 0; }));
  auto rt2 = testing::make_test_runtime(dir_.path() / "second");
  std::atomic<int> looks2{0};
  layer.link_from_settings = [&](state::RuntimeState&) {
    ++looks2;
    return std::optional<remote::Link>();
  };
  // With an hour between looks, a second look within the test's patience can come only from the
  // notify below.
  times.no_link_wait = std::chrono::hours(1);
  ASSERT_TRUE(start_relay_supervisor(*rt2, {layer, times}).has_value());
  // The count rises inside the hook, before the long wait begins, so the notify may arrive ahead
  // of that wait. The test passes only if such an early wake-up still counts.
  ASSERT_TRUE(eventually([&] { return looks2 == 1; }));
  rt2->shared().link_wake.notify();
  EXPECT_TRUE(eventually([&] { return looks2 == 2; }));
  rt2->stop();
  // The wait is an hour long: ending at all, it ended on the stop.
  EXPECT_TRUE(eventually([] { return relay_threads() == 0; })) << "a stop ends the wait at once";
}

TEST_F(RelayLinkTest, FailedConnectionsPublishUnreachableAndWaitLongerEachTime) {
  // The session hook appends on the supervisor's side while the test polls the size, so both take
  // this lock.
  std::mutex mu;
  std::vector<sync::Clock::time_point> attempts;
  RelayLayer layer;
  layer.link_from_settings = [](state::RuntimeState&) {
    return std::optional<remote::Link>(remote::Link{"wss://relay", kRoom});
  };
  layer.session = [&](state::RuntimeState&, const remote::Link& link) {
    EXPECT_EQ(link.room, kRoom);
    std::lock_guard lock(mu);
    attempts.push_back(sync::Clock::now());
    // A returned text means the connection failed and gives the reason, which is looked for in the
    // log below as "relay: refused". An empty optional is a clean end.
    return std::optional<std::string>("refused");
  };
  RelayTimes times;
  // Doubling from 10 ms gives 10, 20 and 40 ms; the next step would be 80, so the cap holds the
  // pause at 40 from there on.
  times.backoff_first = 10ms;
  times.backoff_max = 40ms;
  testing::StderrCapture log;
  start(layer, times);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    // Six attempts have five gaps between them, one for each entry of pauses.
    return attempts.size() >= 6;
  }));
  rt_->stop();
  ASSERT_TRUE(eventually([] { return relay_threads() == 0; }));
  const std::vector<sync::Clock::duration> pauses = {10ms, 20ms, 40ms, 40ms, 40ms};
  for (std::size_t i = 0; i < pauses.size(); ++i) {
    // Checked from below only: a busy machine may stretch a pause, but none may be shorter than
    // its step. The supervisor has ended, so attempts is read without the lock.
    EXPECT_GE(attempts[i + 1] - attempts[i], pauses[i]) << "pause " << i;
  }
  EXPECT_NE(log.text().find("relay: refused\n"), std::string::npos);
  const auto seen = statuses();
  ASSERT_GE(seen.size(), 6u);
  // One failed connection publishes three statuses. The stop may cut the last group short, so an
  // incomplete one is left out: of 17 statuses, five groups are compared and two ignored.
  for (std::size_t i = 0; i + 3 <= seen.size(); i += 3) {
    EXPECT_EQ(std::vector<std::string>(seen.begin() + i, seen.begin() + i + 3),
              (std::vector<std::string>{"connecting", "unreachable", "offline"}));
  }
}

// Each case leaves a single reason for the pause to start over, then checks by elapsed time that
// it stays at the first step.
TEST_F(RelayLinkTest, CleanOrSettledConnectionsStartThePausesOver) {
  struct Case {
    const char* name;
    std::optional<std::string> ending;
    // How long a connection must have lasted to count as settled. One hour rules that out for the
    // clean end, so the clean end alone must reset the pause; 0 ms makes even an instant failure
    // count as settled.
    sync::Clock::duration settled;
  };
  const std::vector<Case> cases = {
      {"clean end", std::nullopt, std::chrono::hours(1)},
      {"failure after a settled connection", "dropped", 0ms},
  };
  for (const auto& c : cases) {
    auto rt = testing::make_test_runtime(dir_.path() / c.name);
    std::mutex mu;
    std::vector<sync::Clock::time_point> sessions;
    RelayLayer layer;
    layer.link_from_settings = [](state::RuntimeState&) {
      return std::optional<remote::Link>(remote::Link{"wss://relay", kRoom});
    };
    layer.session = [&](state::RuntimeState&, const remote::Link&) {
      std::lock_guard lock(mu);
      sessions.push_back(sync::Clock::now());
      return c.ending;
    };
    RelayTimes times;
    times.backoff_first = 300ms;
    times.settled = c.settled;
    // The cap lies above the eighth doubled pause, 38.4 s, so it cannot flatten the growth and
    // hide a missing reset.
    times.backoff_max = 60s;
    ASSERT_TRUE(start_relay_supervisor(*rt, {layer, times}).has_value());
    // Eight pauses of 300 ms take 2.4 s; doubling ones (300 ms up to the 60 s cap) would take 76.5 s,
    // past this wait, which is only there so that a broken supervisor ends the test.
    EXPECT_TRUE(eventually(
        [&] {
          std::lock_guard lock(mu);
          return sessions.size() >= 9;
        },
        60s))
        << c.name;
    rt->stop();
    // The hooks refer to mu, sessions and c, which end with this turn of the loop, so the thread
    // must be gone first.
    ASSERT_TRUE(eventually([] { return relay_threads() == 0; }));
    ASSERT_GE(sessions.size(), 2u);
    // Starting over means going back to the first pause, not reconnecting without one.
    EXPECT_GE(sessions[1] - sessions[0], 300ms) << c.name;
  }
}

TEST_F(RelayLinkTest, KeepAwakeChildFollowsThePairings) {
  // exec replaces the shell, so the process that stays alive keeps the recorded pid and killing
  // that pid ends it.
  testing::FakeProgram keep_awake(dir_.path(), "keep-awake", "exec " + testing::while_test_runs());
  std::atomic<bool> wanted{true};
  RelayLayer layer;
  layer.link_from_settings = [&](state::RuntimeState&) {
    return wanted ? std::optional<remote::Link>(remote::Link{"wss://relay", kRoom}) : std::nullopt;
  };
  // Clean ends keep the pause at 5 ms, so a change in the settings or in wanted is soon seen by a
  // new pass.
  layer.session = [](state::RuntimeState&, const remote::Link&) { return std::optional<std::string>(); };
  RelayTimes times;
  times.backoff_first = 5ms;
  times.no_link_wait = 5ms;
  // The first element is the program and the rest its arguments, which is why the recorded args
  // below begin at "-i".
  times.keep_awake = {keep_awake.path().string(), "-i", "-w", std::to_string(::getpid())};
  shared_->settings.lock()->remote.room = kRoom;
  shared_->settings.lock()->remote.pending = "secret";
  start(layer, times);

  auto run = keep_awake.wait_run();
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->args, (std::vector<std::string>{"-i", "-w", std::to_string(::getpid())}));

  // Nothing paired any more: the next pass kills it.
  shared_->settings.lock()->remote.pending.reset();
  EXPECT_TRUE(testing::reaped(run->pid));

  // Paired again, then no link at all.
  shared_->settings.lock()->remote.pending = "secret";
  ASSERT_TRUE(keep_awake.wait_runs(2));
  auto second = keep_awake.wait_run();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->pid, run->pid);
  // The settings still hold a pairing here, so it is the missing link alone that must end the
  // child.
  wanted = false;
  EXPECT_TRUE(testing::reaped(second->pid));

  // The supervisor's end takes the child with it.
  wanted = true;
  ASSERT_TRUE(keep_awake.wait_runs(3));
  auto third = keep_awake.wait_run();
  ASSERT_TRUE(third.has_value());
  rt_->stop();
  EXPECT_TRUE(eventually([] { return relay_threads() == 0; }));
  EXPECT_TRUE(testing::reaped(third->pid));
}

// A program that cannot be started must not stop the supervisor: its passes go on, and a later
// pass tries and logs again.
TEST_F(RelayLinkTest, KeepAwakeThatCannotStartIsLoggedAndTriedAgain) {
  std::atomic<int> looks{0};
  RelayLayer layer;
  layer.link_from_settings = [&](state::RuntimeState&) {
    ++looks;
    return std::optional<remote::Link>(remote::Link{"wss://relay", kRoom});
  };
  layer.session = [](state::RuntimeState&, const remote::Link&) { return std::optional<std::string>(); };
  RelayTimes times;
  times.backoff_first = 5ms;
  times.keep_awake = {(dir_.path() / "missing").string()};
  shared_->settings.lock()->remote.room = kRoom;
  shared_->settings.lock()->remote.pending = "secret";
  testing::StderrCapture log;
  start(layer, times);
  // The third look means two passes are complete, and each of them should have logged a failed
  // start.
  ASSERT_TRUE(eventually([&] { return looks >= 3; }));
  rt_->stop();
  ASSERT_TRUE(eventually([] { return relay_threads() == 0; }));
  // The lines reach the capture through its drain, which may lag behind the stop.
  const auto lines = [&] {
    const std::string text = log.text();
    std::size_t n = 0;
    for (auto at = text.find("caffeinate: "); at != std::string::npos; at = text.find("caffeinate: ", at + 1))
      ++n;
    return n;
  };
  EXPECT_TRUE(eventually([&] { return lines() >= 2; })) << log.text();
}

// On Linux the keep-awake child is systemd-inhibit holding an idle lock around a tail that ends
// with this process; without a system bus it fails at once, which counts as no child: one line
// per turn, and a fresh try on the next.
TEST_F(RelayLinkTest, KeepAwakeThatEndsAtOnceIsLoggedOncePerTurn) {
  testing::FakeProgram inhibit(dir_.path(), "systemd-inhibit",
                               "echo 'Failed to connect to bus: No such file or directory' >&2; exit 1");
  testing::ScopedEnv env;
  // Set before RelayTimes is built below, because its default keep_awake command is taken from the
  // programs table, which reads this variable.
  env.set("TALVO_PROGRAM_SYSTEMD_INHIBIT", inhibit.path().string());
  std::atomic<int> turns{0};
  RelayLayer layer;
  layer.link_from_settings = [&](state::RuntimeState&) {
    ++turns;
    return std::optional<remote::Link>(remote::Link{"wss://relay", kRoom});
  };
  layer.session = [](state::RuntimeState&, const remote::Link&) { return std::optional<std::string>(); };
  RelayTimes times;  // the platform's command, read through the programs table
  times.backoff_first = 20ms;
  times.backoff_max = 20ms;
  shared_->settings.lock()->remote.room = kRoom;
  shared_->settings.lock()->remote.pending = "secret";
  testing::StderrCapture log;
  start(layer, times);

  ASSERT_TRUE(inhibit.wait_runs(3));
  const auto run = inhibit.wait_run();
  ASSERT_TRUE(run.has_value());
  const auto want = programs::keep_awake_command(::getpid());
  // The first element of the command is the program itself, which the fake does not record among
  // its arguments.
  EXPECT_EQ(run->args, std::vector<std::string>(want.begin() + 1, want.end()));
  rt_->stop();
  ASSERT_TRUE(eventually([] { return relay_threads() == 0; }));
  const auto lines = [&] {
    const std::string text = log.text();
    // The supervisor puts its own prefix before what the child wrote to stderr. Matching up to the
    // newline counts whole lines only.
    const std::string line = "caffeinate: Failed to connect to bus: No such file or directory\n";
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };
  EXPECT_TRUE(eventually([&] { return lines() >= 2; })) << log.text();
  // The upper bound is what shows one line per turn: three turns may give three lines at most.
  // Output still on its way can only make the count smaller.
  EXPECT_LE(lines(), static_cast<std::size_t>(turns.load())) << log.text();
}

TEST(KeepAwakeTest, LinuxCommandComesFromTheProgramsTable) {
  testing::ScopedEnv env;
  env.unset("TALVO_PROGRAM_SYSTEMD_INHIBIT").unset("TALVO_PROGRAM_TAIL");
  // tail follows a file that never grows and, through --pid, ends once that process is gone, which
  // releases the lock held around it.
  const std::vector<std::string> tail = {"--pid=4321", "-f", "/dev/null"};
  auto plain = programs::keep_awake_command(4321);
  // Nine parts: the inhibitor at 0, its options at 1 to 4, tail at 5 and its three arguments at 6
  // to 8.
  ASSERT_EQ(plain.size(), 9u);
  EXPECT_EQ(plain[0], "systemd-inhibit");
  EXPECT_EQ(plain[1], "--what=idle");
  EXPECT_EQ(plain[5], "tail");
  EXPECT_EQ(std::vector<std::string>(plain.begin() + 6, plain.end()), tail);

  env.set("TALVO_PROGRAM_SYSTEMD_INHIBIT", "/opt/x/inhibit").set("TALVO_PROGRAM_TAIL", "/opt/x/tail");
  auto moved = programs::keep_awake_command(4321);
  EXPECT_EQ(moved[0], "/opt/x/inhibit");
  EXPECT_EQ(moved[5], "/opt/x/tail");
  // Compared while the overrides are still set, so the default must follow the table as well, with
  // this process's own pid.
  EXPECT_EQ(RelayTimes{}.keep_awake, programs::keep_awake_command(::getpid()));
}

TEST(KeepAwakeTest, NeedsAFullRoomAndSomethingPaired) {
  settings::Device device;
  device.id = "d1";
  settings::AllowedMac mac;
  mac.device_id = "m1";
  struct Case {
    std::string room;
    bool device, pending, mac;
    bool wanted;
  };
  // The first three rows show that one kind of pairing is enough, the fourth that a room alone is
  // not. The others show that a room of the wrong length outweighs any pairing.
  const std::vector<Case> cases = {
      {kRoom, true, false, false, true},
      {kRoom, false, true, false, true},
      {kRoom, false, false, true, true},
      {kRoom, false, false, false, false},
      {std::string(31, 'a'), true, true, true, false},
      {std::string(33, 'a'), true, true, true, false},
      {"", true, false, false, false},
  };
  for (const auto& c : cases) {
    settings::RemotePrefs remote;
    remote.room = c.room;
    if (c.device) remote.devices.push_back(device);
    if (c.pending) remote.pending = "secret";
    if (c.mac) remote.macs.push_back(mac);
    EXPECT_EQ(remote::keep_awake_wanted(remote), c.wanted)
        << c.room.size() << " " << c.device << c.pending << c.mac;
  }
}

}  // namespace
}  // namespace talvo::runtime
