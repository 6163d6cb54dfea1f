// Two runtimes of one account on two data roots, reaching each other through the loopback relay:
// pairing after comparing the code, driving the other runtime from a client of this one, the
// link's losses, sign-out and unpairing.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/system/fs.h"
#include "e2e/repo_runtime.h"
#include "store/settings/settings.h"
#include "support/fake_account.h"
#include "support/fake_program.h"
#include "support/loopback_relay.h"

namespace talvo::e2e {
namespace {

constexpr std::string_view kMacA = "relay-mac-a";
constexpr std::string_view kMacB = "relay-mac-b";
// Waits for work that crosses two runtimes and the relay on a loaded machine.
constexpr auto kRelayWait = 60s;

// One machine: its data root with a relay identity made beforehand, and a runtime on it.
struct RelayMac {
  std::string device_id;
  std::string name;
  std::string pubkey;
  std::string room;
  RuntimeSession s;

  Json account_entry() const {
    return Json{{"device_id", device_id}, {"name", name},   {"last_seen", "now"},
                {"pubkey", pubkey},       {"room", room},   {"approved", Json::array()},
                {"model", "Box"},         {"chip", nullptr}};
  }

  // Reads events (each kept in `s.seen`, which is searched first) until one of `method` whose
  // params satisfy `match` has come; false at the deadline.
  bool await_event(std::string_view method, const std::function<bool(const Json&)>& match = {},
                   std::chrono::milliseconds wait = kRelayWait) {
    const auto fits = [&](const std::pair<std::string, Json>& e) {
      return e.first == method && (!match || match(e.second));
    };
    if (std::ranges::any_of(s.seen, fits)) return true;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      auto frame = s.c->read_frame(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!frame) return false;
      if (const auto* ev = frame->as_event()) {
        s.seen.emplace_back(ev->method, ev->params);
        if (fits(s.seen.back())) return true;
      }
    }
    return false;
  }
  std::size_t count(std::string_view method) const {
    return static_cast<std::size_t>(std::ranges::count(s.seen, method, &std::pair<std::string, Json>::first));
  }

  Json macs() { return s.ok("remote_macs", Json{{"sync", false}}); }
  // This runtime's entry for the other machine in its Macs view (null when it lists none).
  Json entry_of(std::string_view other) {
    Json view = macs();
    for (const auto& m : view["macs"]) {
      if (m.value("device_id", "") == other) return m;
    }
    return nullptr;
  }
  // Polls the Macs view until `done` holds of it.
  bool macs_until(const std::function<bool(const Json&)>& done) {
    Json last;
    const bool ok = testing::eventually(
        [&] {
          last = macs();
          return done(last);
        },
        kRelayWait);
    EXPECT_TRUE(ok) << "last Macs view: " << last.dump();
    return ok;
  }
};

struct RelayPairing : ::testing::Test {
  void SetUp() override {
    a.device_id = std::string(kMacA);
    a.name = "Studio";
    b.device_id = std::string(kMacB);
    b.name = "Laptop";
  }

  // Prepares the machine's data root (device id, relay identity) without starting it.
  void prepare(RelayMac& mac, settings::Settings& set) {
    const stdfs::path root = tmp / mac.device_id;
    stdfs::create_directories(root);
    ASSERT_TRUE(fs::write_atomic(root / "device-id", mac.device_id));
    mac.pubkey = set.remote.ensure_identity();
    mac.room = set.remote.room;
    mac.s.env = {"VESK_ACCOUNT_URL=" + service.url(), "VESK_RELAY_URL=" + relay.url(),
                 "TALVO_PROGRAM_SECRET_TOOL=" + (tmp / "no-secret-tool").string()};
  }
  void start_signed_in(RelayMac& mac, const settings::Settings& set) {
    ASSERT_NO_FATAL_FAILURE(mac.s.start_on(tmp / mac.device_id, registry::Registry{}, set));
    sign_in(mac);
  }
  void sign_in(RelayMac& mac) {
    const Json in = mac.s.ok("sign_in", Json{{"token", signer.mint_for(mac.device_id)}});
    EXPECT_EQ(in["ok"], true) << in.dump();
    // The workbench shows the account's Macs after signing in, which fetches them.
    EXPECT_EQ(mac.s.ok("remote_macs", Json::object())["error"], nullptr);
  }

  // Both machines on the account, A started and signed in, and B too unless `b_started` is false
  // (B on the account is enough to make A's link wanted).
  void start_both(bool b_started = true) {
    settings::Settings set_a;
    settings::Settings set_b;
    ASSERT_NO_FATAL_FAILURE(prepare(a, set_a));
    ASSERT_NO_FATAL_FAILURE(prepare(b, set_b));
    service.devices(Json::array({a.account_entry(), b.account_entry()}));
    ASSERT_NO_FATAL_FAILURE(start_signed_in(a, set_a));
    if (b_started) {
      ASSERT_NO_FATAL_FAILURE(start_signed_in(b, set_b));
    }
  }

  // A asks to pair with B; B's user sees the same code and accepts.
  void pair() {
    // B's link has to hold its room before A's hellos can reach it.
    ASSERT_TRUE(testing::eventually([&] { return relay.has_mac(b.room); }, kRelayWait)) << b.s.stderr_tail();
    const Json asked = a.s.ok("remote_pair", Json{{"device_id", b.device_id}});
    Json outgoing = asked["pairing"]["outgoing"];
    ASSERT_TRUE(outgoing.is_object()) << asked.dump();
    EXPECT_EQ(outgoing["device_id"], b.device_id);
    EXPECT_EQ(outgoing["state"], "waiting");
    const std::string code = outgoing.value("code", "");
    EXPECT_EQ(code.size(), 7u) << code;

    ASSERT_TRUE(b.await_event("remote.pair")) << b.s.stderr_tail();
    ASSERT_TRUE(b.macs_until([&](Json v) { return v["pairing"]["incoming"].is_object(); }));
    Json incoming = b.macs()["pairing"]["incoming"];
    EXPECT_EQ(incoming["code"], code);
    EXPECT_EQ(incoming["device_id"], a.device_id);

    const Json accepted = b.s.ok("remote_pair_answer", Json{{"device_id", a.device_id}, {"accept", true}});
    EXPECT_EQ(accepted["pairing"]["incoming"], nullptr) << accepted.dump();
    EXPECT_TRUE(b.macs_until([&](Json v) {
      for (const auto& m : v["macs"]) {
        if (m["device_id"] == a.device_id) return m["paired"] == true;
      }
      return false;
    }));
    EXPECT_TRUE(a.macs_until([&](Json v) { return v["pairing"]["outgoing"].value("state", "") == "done"; }));
    Json b_on_a = a.entry_of(b.device_id);
    EXPECT_EQ(b_on_a["paired"], true) << b_on_a.dump();
    EXPECT_EQ(b_on_a["drivable"], true) << b_on_a.dump();
  }

  // A's client attaches to B.
  void attach() {
    const Call attached = a.s.call("remote_attach", Json{{"device_id", b.device_id}}, kRelayWait);
    ASSERT_TRUE(attached.answered && !attached.err) << attached.refusal() << "\n" << a.s.stderr_tail();
    EXPECT_TRUE(attached.body.contains("handshake")) << attached.body.dump();
  }
  Call remote(const std::string& method, Json params = Json::object()) {
    return a.s.call("remote_call", Json{{"method", method}, {"params", std::move(params)}}, kRelayWait);
  }

  // SIGTERM ends the machine's runtime, which leaves no thread behind.
  static void sigterm_leaves_nothing_running(RelayMac& mac) {
    ASSERT_EQ(::kill(mac.s.rt->pid(), SIGTERM), 0);
    ASSERT_TRUE(mac.s.rt->wait_exit()) << mac.s.stderr_tail();
    mac.s.c.reset();
    for (const std::string& line : mac.s.rt->lines()) {
      EXPECT_EQ(line.find("left running"), std::string::npos) << line;
    }
  }

  void quit_both() {
    for (RelayMac* mac : {&a, &b}) {
      if (mac->s.c) {
        ASSERT_NO_FATAL_FAILURE(mac->s.quit());
      }
    }
  }

  TempDir tmp;
  testing::SigningKey signer = testing::SigningKey::from_byte('\x41');
  testing::FakeAccountService service{signer};
  testing::LoopbackRelay relay;
  RelayMac a;
  RelayMac b;
};

TEST_F(RelayPairing, PairDriveSignOutAndUnpair) {
  ASSERT_NO_FATAL_FAILURE(start_both());
  ASSERT_NO_FATAL_FAILURE(pair());
  ASSERT_NO_FATAL_FAILURE(attach());

  // B's snapshot, as B's own client gets it.
  const Call snap = remote("snapshot");
  ASSERT_TRUE(snap.answered && !snap.err) << snap.refusal();
  const Json own = b.s.ok("snapshot", Json::object());
  EXPECT_EQ(snap.body, own);

  // What belongs to B itself stays on B.
  for (const auto& [method, params] :
       {std::pair{"quit_runtime", Json::object()}, std::pair{"set_settings", Json{{"remote_pair", true}}}}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(remote(method, params).refusal(),
              "forbidden: Not available remotely. Do this on the Mac itself.");
  }
  EXPECT_FALSE(b.s.rt->wait_exit(0ms)) << "B quit";
  EXPECT_EQ(b.s.ok("snapshot", Json::object()), own);

  // B's own change reaches A's attached client.
  const stdfs::path repo = testing::gitfx::make_repo(tmp / "repo");
  (void)b.s.changed("import_project", Json{{"path", repo.string()}});
  EXPECT_TRUE(a.await_event(
      "remote.event", [](const Json& p) { return p.dump().find("registry.changed") != std::string::npos; }))
      << "events on A: " << Json(a.s.seen).dump();

  // Sign-out closes the drive; its later calls say why.
  (void)a.s.changed("sign_out", Json::object());
  EXPECT_EQ(remote("snapshot").refusal(), "remote_unavailable: Sign in to work on another Mac.");
  EXPECT_EQ(a.count("remote.lost"), 0u) << "a cut drive is no lost link";

  // Signed in again, A drives B once more; unpairing cuts that drive and B, told, unpairs A.
  ASSERT_NO_FATAL_FAILURE(sign_in(a));
  ASSERT_NO_FATAL_FAILURE(attach());
  ASSERT_TRUE(remote("snapshot").answered);
  const Json unpaired = a.s.ok("remote_unpair", Json{{"device_id", b.device_id}});
  EXPECT_EQ(a.entry_of(b.device_id)["paired"], false) << unpaired.dump();
  const Call cut = remote("snapshot");
  ASSERT_TRUE(cut.err) << cut.refusal();
  EXPECT_EQ(cut.err->code, "remote_unavailable");
  EXPECT_TRUE(b.macs_until([&](Json v) {
    for (const auto& m : v["macs"]) {
      if (m["device_id"] == a.device_id) return m["paired"] == false;
    }
    return false;
  }));
  const Call again = a.s.call("remote_attach", Json{{"device_id", b.device_id}}, kRelayWait);
  EXPECT_EQ(again.refusal(), "remote_unavailable: Pair with Laptop first.");
  ASSERT_NO_FATAL_FAILURE(quit_both());
}

// SIGTERM ends each runtime's relay link with the rest: no thread is left behind at the exit.
TEST_F(RelayPairing, ASigtermEndsTheRelayLinkWithTheRuntime) {
  ASSERT_NO_FATAL_FAILURE(start_both());
  ASSERT_NO_FATAL_FAILURE(pair());
  ASSERT_NO_FATAL_FAILURE(attach());
  ASSERT_TRUE(remote("snapshot").answered);

  for (RelayMac* mac : {&a, &b}) {
    SCOPED_TRACE(mac->name);
    ASSERT_NO_FATAL_FAILURE(sigterm_leaves_nothing_running(*mac));
  }
}

// A relay that answers nothing, the close frame included, holds the close of the link only briefly:
// SIGTERM still leaves no thread behind.
TEST_F(RelayPairing, ASigtermEndsALinkWhoseRelayNeverAnswersTheClose) {
  ASSERT_NO_FATAL_FAILURE(start_both(/*b_started=*/false));
  ASSERT_TRUE(testing::eventually([&] { return relay.has_mac(a.room); }, kRelayWait)) << a.s.stderr_tail();
  relay.deafen(a.room);
  ASSERT_NO_FATAL_FAILURE(sigterm_leaves_nothing_running(a));
}

TEST_F(RelayPairing, AStoppedRelayIsReportedOnceAsLost) {
  ASSERT_NO_FATAL_FAILURE(start_both());
  ASSERT_NO_FATAL_FAILURE(pair());
  ASSERT_NO_FATAL_FAILURE(attach());
  ASSERT_TRUE(remote("snapshot").answered);

  relay.stop();
  ASSERT_TRUE(a.await_event("remote.lost")) << a.s.stderr_tail();
  EXPECT_EQ(remote("snapshot").refusal(), "remote_lost: Lost the connection to that Mac.");
  // Give a second report time to arrive: none may.
  (void)a.await_event("remote.never", {}, 2s);
  EXPECT_EQ(a.count("remote.lost"), 1u);
  ASSERT_NO_FATAL_FAILURE(quit_both());
}

// SIGTERM while the relay holds the connect unanswered ends the connect with the rest: the runtime
// leaves no thread behind, as it does with no link.
TEST_F(RelayPairing, ASigtermDuringAConnectNeverAnsweredEndsIt) {
  relay.set_mode(testing::LoopbackRelay::Mode::never_upgrade);
  ASSERT_NO_FATAL_FAILURE(start_both(/*b_started=*/false));
  ASSERT_TRUE(testing::eventually([&] { return relay.accepted() >= 1; }, kRelayWait)) << a.s.stderr_tail();
  ASSERT_NO_FATAL_FAILURE(sigterm_leaves_nothing_running(a));
}

// So does a SIGTERM while the relay holds a drive's connect unanswered.
TEST_F(RelayPairing, ASigtermDuringADrivesConnectNeverAnsweredEndsIt) {
  ASSERT_NO_FATAL_FAILURE(start_both());
  ASSERT_NO_FATAL_FAILURE(pair());
  relay.set_mode(testing::LoopbackRelay::Mode::never_upgrade);
  const std::size_t before = relay.accepted();
  ASSERT_TRUE(a.s.c->send(protocol::Frame::req("attach", "remote_attach", Json{{"device_id", b.device_id}})));
  ASSERT_TRUE(testing::eventually([&] { return relay.accepted() > before; }, kRelayWait))
      << a.s.stderr_tail();
  ASSERT_NO_FATAL_FAILURE(sigterm_leaves_nothing_running(a));
  ASSERT_NO_FATAL_FAILURE(b.s.quit());
}

TEST_F(RelayPairing, ARelayThatNeverUpgradesIsUnreachableWithinItsLimit) {
  relay.set_mode(testing::LoopbackRelay::Mode::never_upgrade);
  ASSERT_NO_FATAL_FAILURE(start_both(/*b_started=*/false));
  ASSERT_TRUE(a.await_event(
      "remote.status", [](const Json& p) { return p.value("status", "") == "unreachable"; }, kRelayWait))
      << "events: " << Json(a.s.seen).dump() << "\n"
      << "settings: " << a.s.ok("get_settings", Json::object()).dump() << "\n"
      << "macs: " << a.macs().dump() << "\n"
      << fs::read_file(tmp / a.device_id / "settings.json").value_or("no settings file") << "\n"
      << a.s.stderr_tail();
  // The relay never upgrades: its connect's own limit of 15 s, which the log names, ended the wait.
  EXPECT_TRUE(testing::eventually(
      [&] {
        for (const auto& line : a.s.rt->lines()) {
          if (line.find("relay: relay did not connect within 15s") != std::string::npos) return true;
        }
        return false;
      },
      5s))
      << a.s.stderr_tail();
  ASSERT_NO_FATAL_FAILURE(a.s.quit());
}

// A guard file that does not read is set aside when the link begins. A kill at each rename onto
// relay-seen.json on the way (and at the exit's save) leaves every nonce that did read where the
// next start reads it, and the damaged file kept beside it.
TEST_F(RelayPairing, AKillWhileTheGuardFileIsSetAsideLosesNoNonce) {
  // A paired phone makes the link wanted from the start, with no client.
  settings::Settings set;
  ASSERT_NO_FATAL_FAILURE(prepare(a, set));
  set.remote.devices.push_back(settings::Device{"a1b2c3d4e5f60718", "Pixel", std::string(64, '1'), 1, 1});
  service.devices(Json::array({a.account_entry()}));
  ASSERT_NO_FATAL_FAILURE(start_signed_in(a, set));
  ASSERT_TRUE(testing::eventually([&] { return !relay.texts(a.room).empty(); }, kRelayWait))
      << a.s.stderr_tail();
  ASSERT_NO_FATAL_FAILURE(a.s.quit());

  const stdfs::path root = tmp / a.device_id;
  const stdfs::path seen = root / "relay-seen.json";
  std::vector<std::string> nonces;
  std::string line = "[\"" + std::string(64, 'a') + "\"";
  for (int n = 0; n < 50; ++n) {
    nonces.push_back(fmt::format("{:024x}", 1000 + n));
    line += ",\"" + nonces.back() + "\"";
  }
  const std::string damaged = "{\"version\":2}\n" + line + "]\nnot a line of the guard\n";
  const auto set_aside = [&] {
    std::vector<stdfs::path> out;
    for (const auto& e : stdfs::directory_iterator(root)) {
      if (e.path().filename().string().starts_with("relay-seen.json.corrupt-")) out.push_back(e.path());
    }
    return out;
  };
  // Starts the runtime (signed in already, so its link begins by itself) until its link began and
  // then stops it; how it ended.
  const auto run = [&](const std::vector<std::string>& env) -> std::optional<proc::ExitStatus> {
    const std::size_t keeps = relay.texts(a.room).size();
    auto rt = RuntimeProcess::start(root, env);
    std::optional<proc::ExitStatus> ended;
    EXPECT_TRUE(testing::eventually(
        [&] {
          if (!ended) ended = rt->wait_exit(10ms);
          return ended || relay.texts(a.room).size() > keeps;
        },
        kRelayWait))
        << [&] {
             std::string out;
             for (const auto& l : rt->lines()) out += l + "\n";
             return out;
           }();
    if (!ended) {
      ::kill(rt->pid(), SIGTERM);
      ended = rt->wait_exit();
    }
    return ended;
  };
  for (int nth = 1;; ++nth) {
    SCOPED_TRACE("killed at rename " + std::to_string(nth));
    for (const auto& p : set_aside()) stdfs::remove(p);
    testing::write_file(seen, damaged);
    auto env = a.s.env;
    for (auto& entry : killed_before_rename("relay-seen.json", nth)) env.push_back(std::move(entry));
    const auto killed = run(env);
    ASSERT_TRUE(killed);
    if (killed->signal != SIGKILL) {
      EXPECT_GT(nth, 1) << "no rename onto relay-seen.json was made";
      break;
    }
    ASSERT_LT(nth, 10);

    const auto next = run(a.s.env);
    ASSERT_TRUE(next);
    EXPECT_NE(next->signal, SIGKILL);
    const std::string kept = fs::read_file(seen).value_or("");
    const auto forgotten = std::ranges::count_if(
        nonces, [&](const auto& nonce) { return kept.find(nonce) == std::string::npos; });
    EXPECT_EQ(forgotten, 0) << "nonces forgotten of " << nonces.size() << "; the guard file:\n" << kept;
    const auto aside = set_aside();
    EXPECT_TRUE(
        std::ranges::any_of(aside, [&](const auto& p) { return fs::read_file(p).value_or("") == damaged; }))
        << aside.size() << " file(s) set aside";
  }
}

}  // namespace
}  // namespace talvo::e2e
