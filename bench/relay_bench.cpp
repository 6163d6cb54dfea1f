// Driving another machine through the relay, measured whole: two `talvo` programs (built beside
// this benchmark) on private data roots, paired beforehand, signed in to the account service's
// stand-in and holding their rooms at the loopback relay.
//
// BM_RemoteSnapshot: a client of runtime A asks, with `remote_call`, for runtime B's snapshot, so
// the request goes sealed through A's drive, the relay and B's session; its floor is a peer in B's
// room at the relay sending the same snapshot request sealed and opening and parsing B's sealed
// answer.
//
// BM_SealedFrames: a peer in B's room sends 100 sealed requests at once and opens B's 100 sealed
// answers; its floor is the relay passing the same number of frames of the same size on unsealed,
// to a machine connection that sends each straight back. Frames per second are the counter.
//
// BM_GuardedCall: a client of runtime A asks B for its settings with `remote_call` after B was
// started again on a full replay guard (16 keys of 100,000 nonces, some 43 MB on disk, written
// before B starts); each request's nonce is on B's disk before the request runs there. Its floor
// is the same call while B's guard holds only what the runs before it saw. B's resident size in
// MB after the run is the counter "rss_mb".
#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "base/system/fs.h"
#include "base/system/proc.h"
#include "remote/envelope.h"
#include "remote/replay_guard.h"
#include "remote/websocket.h"
#include "store/registry/registry.h"
#include "store/settings/settings.h"
#include "support/client.h"
#include "support/data_root.h"
#include "support/fake_account.h"
#include "support/fake_program.h"
#include "support/loopback_relay.h"
#include "support/ratios.h"
#include "support/runtime_child.h"
#include "wire/protocol.h"

namespace {

using namespace talvo;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

constexpr int kFrames = 100;
constexpr std::string_view kEchoRoom = "00112233445566778899aabbccddeeff";

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "relay_bench: %s\n", why.c_str());
  std::exit(1);
}

struct Machine {
  std::string device_id;
  settings::Settings set;
  std::string pubkey;
  std::optional<proc::Child> child;
  std::optional<testing::FrameClient> client;
};

Json account_entry(const Machine& m, const Machine& other) {
  return Json{{"device_id", m.device_id},
              {"name", m.device_id},
              {"last_seen", "now"},
              {"pubkey", m.pubkey},
              {"room", m.set.remote.room},
              {"approved", Json::array({other.device_id})},
              {"model", "Box"},
              {"chip", nullptr}};
}

Json answered(const std::optional<protocol::Frame>& frame, std::string_view what) {
  if (!frame) die(std::string(what) + ": no answer");
  if (const auto* res = frame->as_res()) return res->body;
  die(std::string(what) + ": " + frame->to_line());
}

// Joins `room` at `relay` in `role`.
std::shared_ptr<remote::WebSocket> join_relay(const testing::LoopbackRelay& relay, std::string_view room,
                                              std::string_view role) {
  auto ws = remote::WebSocket::connect(
      relay.url() + "/ws/" + std::string(room) + "?role=" + std::string(role), {}, 30s);
  if (!ws) die("cannot join the relay room: " + ws.error().fmt());
  return *ws;
}

// The two runtimes, the account service and the relay, made once for every benchmark.
struct World {
  bench::TempRoot root{"relay-bench"};
  testing::SigningKey signer = testing::SigningKey::from_byte('\x51');
  testing::FakeAccountService service{signer};
  testing::LoopbackRelay relay;
  Machine a;
  Machine b;
  settings::Key shared_key{};
  std::shared_ptr<remote::WebSocket> echo_mac;
  std::thread echo;
  bool full_guard = false;

  World() {
    a.device_id = "bench-mac-a";
    b.device_id = "bench-mac-b";
    a.pubkey = a.set.remote.ensure_identity();
    b.pubkey = b.set.remote.ensure_identity();
    for (auto [me, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      me->set.remote.pair_mac(other->device_id, other->device_id, other->pubkey);
      me->set.remote.macs.back().confirmed = true;
    }
    service.devices(Json::array({account_entry(a, b), account_entry(b, a)}));
    const auto key = settings::mac_key(a.set.remote.secret, b.pubkey, b.set.remote.room);
    if (!key) die("no shared key");
    shared_key = *key;
    for (Machine* m : {&a, &b}) start(*m);
    if (!testing::eventually([&] { return relay.has_mac(b.set.remote.room); }, 60s))
      die("B never held its room");
    answered(a.client->request("at", "remote_attach", Json{{"device_id", b.device_id}}, 60s),
             "remote_attach");
  }
  ~World() {
    if (echo_mac) echo_mac->close();
    if (echo.joinable()) echo.join();
    for (Machine* m : {&a, &b}) {
      if (m->child) m->child->kill_group(SIGKILL);
      if (m->child) (void)m->child->wait();
    }
  }

  // Starts B again on a replay guard with every key full: the key A's envelopes open with and 15
  // others, each with 100,000 nonces no envelope carries. The file is written before B starts.
  void restart_b_with_full_guard() {
    if (full_guard) return;
    full_guard = true;
    b.client.reset();
    b.child->kill_group(SIGKILL);
    (void)b.child->wait();
    b.child.reset();
    if (!testing::eventually([&] { return !relay.has_mac(b.set.remote.room); }, 60s))
      die("the relay kept B's room");
    {
      auto guard = remote::ReplayGuard::of(root.dir / b.device_id / "relay-seen.json");
      std::vector<remote::Key> keys{shared_key};
      for (std::uint8_t k = 1; keys.size() < remote::ReplayGuard::kMaxKeys; ++k)
        keys.push_back(remote::Key{k});
      for (const auto& key : keys) {
        for (std::uint64_t n = 0; n < remote::ReplayGuard::kPerKey; ++n) {
          std::string nonce(remote::kNonceBytes, '\xff');
          for (std::size_t i = 0; i < sizeof n; ++i) nonce[i] = static_cast<char>(n >> (8 * i));
          (void)guard->first_sight(key, nonce);
        }
      }
    }
    start(b);
    if (!testing::eventually([&] { return relay.has_mac(b.set.remote.room); }, 60s))
      die("B never held its room again");
    answered(a.client->request("at", "remote_attach", Json{{"device_id", b.device_id}}, 60s),
             "remote_attach");
  }

  // B's resident size in MB; 0 when it cannot be read.
  double b_resident_mb() const {
    std::ifstream status("/proc/" + std::to_string(b.child->pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
  }

  // A machine connection in a room of its own that sends every binary message straight back.
  void hold_echo_room() {
    if (echo_mac) return;
    echo_mac = join_relay(relay, kEchoRoom, "mac");
    echo = std::thread([mac = echo_mac] {
      while (auto got = mac->messages().recv()) {
        if (got->binary) (void)mac->send_binary(got->data);
      }
    });
    if (!testing::eventually([&] { return relay.has_mac(kEchoRoom); }, 30s)) die("echo room not held");
  }

  void start(Machine& m) {
    const stdfs::path home = root.dir / m.device_id;
    stdfs::create_directories(home);
    if (!fs::write_atomic(home / "device-id", m.device_id)) die("cannot write the device id");
    if (!registry::Registry{}.save(home / "registry.json")) die("cannot save the registry");
    if (!m.set.save(home / "settings.json")) die("cannot save the settings");
    proc::Command cmd;
    cmd.program = bench::beside_me("talvo");
    cmd.set_env("TALVO_HOME", home.string());
    cmd.set_env("TALVO_NO_TRAY", "1");
    cmd.set_env("VESK_ACCOUNT_URL", service.url());
    cmd.set_env("VESK_RELAY_URL", relay.url());
    cmd.set_env("TALVO_PROGRAM_SECRET_TOOL", (root.dir / "no-secret-tool").string());
    cmd.null_stdin = true;
    cmd.out = proc::Stdio::discard;
    cmd.err = proc::Stdio::discard;
    auto child = proc::Child::spawn(cmd);
    if (!child) die("cannot start talvo: " + child.error().fmt());
    m.child = std::move(*child);
    m.client = testing::FrameClient::connect(home / "runtime.sock", 60s);
    if (!m.client) die("talvo did not listen");
    answered(m.client->request("h", "handshake", Json{{"protocol", protocol::PROTOCOL}, {"client", "vesk"}}),
             "handshake");
    answered(m.client->request("in", "sign_in", Json{{"token", signer.mint_for(m.device_id)}}, 30s),
             "sign_in");
  }
};

World& world() {
  static World w;
  return w;
}

void BM_RemoteSnapshot(benchmark::State& state) {
  auto& client = *world().a.client;
  const Json params{{"method", "snapshot"}, {"params", Json::object()}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(answered(client.request("rs", "remote_call", params, 60s), "remote_call"));
  }
}
BENCHMARK(BM_RemoteSnapshot)->UseRealTime()->MinTime(2.0);

// The least a program on another machine does for B's snapshot: B is reached only through the
// relay, and only sealed, so it seals the request, sends it into B's room, and opens and parses
// the answer; what A adds (its client's socket, its drive) is the runtime's cost.
void BM_RemoteSnapshot_Floor(benchmark::State& state);

BENCHMARK(BM_RemoteSnapshot_Floor)->UseRealTime()->MinTime(2.0);

std::shared_ptr<remote::WebSocket> join(std::string_view room, std::string_view role) {
  return join_relay(world().relay, room, role);
}

// The next binary message within a minute.
std::string next_binary(remote::WebSocket& ws) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    auto got = ws.messages().recv_until(deadline);
    if (!got) die("the relay sent nothing more: " + ws.end_reason());
    if (got->binary) return std::move(got->data);
  }
}

// A peer in B's room that sends sealed requests one at a time and reads their answers. It joins
// once: the benchmark's function runs several times, and B's session serves few peers at once.
class SealedPeer {
 public:
  SealedPeer()
      : cipher_(world().shared_key), ws_(join_relay(world().relay, world().b.set.remote.room, "phone")) {
    call(protocol::Frame::req("h", "handshake", Json{{"protocol", protocol::PROTOCOL}, {"client", "vesk"}}),
         "handshake");
  }

  // The body of the answer to `request`; the events B's session sends every peer are passed over.
  Json call(const protocol::Frame& request, std::string_view what) {
    auto sealed = remote::seal(cipher_, "", request.to_line());
    if (!sealed || !ws_->send_binary(*sealed)) die(std::string(what) + ": send failed");
    for (;;) {
      auto line = remote::open(cipher_, next_binary(*ws_));
      if (!line) die(std::string(what) + ": the answer does not open");
      auto frame = protocol::Frame::parse(*line);
      if (!frame) die(std::string(what) + ": the answer does not parse");
      if (std::as_const(*frame).as_event() != nullptr) continue;
      return answered(std::move(*frame), what);
    }
  }

 private:
  remote::Cipher cipher_;
  std::shared_ptr<remote::WebSocket> ws_;
};

void BM_RemoteSnapshot_Floor(benchmark::State& state) {
  static SealedPeer peer;
  // Each request has an id of its own, as the drive's have: B's session answers an id once.
  static std::uint64_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        peer.call(protocol::Frame::req("s" + std::to_string(++n), "snapshot", Json::object()), "snapshot"));
  }
}

std::string request_line(std::uint64_t n) {
  return protocol::Frame::req("f" + std::to_string(n), "get_settings", Json::object()).to_line();
}

void BM_SealedFrames(benchmark::State& state) {
  const remote::Cipher cipher(world().shared_key);
  auto peer = join(world().b.set.remote.room, "phone");
  std::uint64_t n = 0;
  const auto sealed = [&](std::string_view text) {
    auto out = remote::seal(cipher, "", text);
    if (!out) die("seal failed");
    return std::move(*out);
  };
  (void)peer->send_binary(sealed(
      protocol::Frame::req("h", "handshake", Json{{"protocol", protocol::PROTOCOL}, {"client", "vesk"}})
          .to_line()));
  if (!remote::open(cipher, next_binary(*peer))) die("the handshake's answer does not open");
  for (auto _ : state) {
    for (int i = 0; i < kFrames; ++i) {
      if (!peer->send_binary(sealed(request_line(++n)))) die("send failed");
    }
    for (int i = 0; i < kFrames; ++i) {
      if (!remote::open(cipher, next_binary(*peer))) die("an answer does not open");
    }
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_SealedFrames)->UseRealTime()->MinTime(2.0);

void BM_SealedFrames_Floor(benchmark::State& state) {
  world().hold_echo_room();
  auto peer = join(kEchoRoom, "phone");
  std::uint64_t n = 0;
  // The same bytes a sealed request takes: nonce and tag around the same line.
  const auto padded = [](std::string line) { return std::string(12, 'n') + line + std::string(16, 't'); };
  for (auto _ : state) {
    for (int i = 0; i < kFrames; ++i) {
      if (!peer->send_binary(padded(request_line(++n)))) die("send failed");
    }
    for (int i = 0; i < kFrames; ++i) benchmark::DoNotOptimize(next_binary(*peer));
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_SealedFrames_Floor)->UseRealTime()->MinTime(2.0);

// One `remote_call` for B's settings, through A's drive, the relay and B's session.
void guarded_calls(benchmark::State& state) {
  auto& client = *world().a.client;
  const Json params{{"method", "get_settings"}, {"params", Json::object()}};
  // The first call after a start pays for what the start left (a drive to set up, a file to write
  // whole); the loop measures the calls after it.
  answered(client.request("gc", "remote_call", params, 60s), "remote_call");
  for (auto _ : state) {
    benchmark::DoNotOptimize(answered(client.request("gc", "remote_call", params, 60s), "remote_call"));
  }
  state.counters["rss_mb"] = world().b_resident_mb();
}

void BM_GuardedCall_Floor(benchmark::State& state) { guarded_calls(state); }
BENCHMARK(BM_GuardedCall_Floor)->UseRealTime()->MinTime(2.0);

void BM_GuardedCall(benchmark::State& state) {
  world().restart_b_with_full_guard();
  guarded_calls(state);
}
BENCHMARK(BM_GuardedCall)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) { return talvo::bench::run_with_ratios(argc, argv, ""); }
