/*
 * Exercises WebSocket links against a relay on this machine and checks both ends of each exchange.
 * Each test of a link builds its own LoopbackRelay, connects through open_ws or
 * WebSocket::connect, and compares what it reads from a link's message queue with what the relay
 * recorded for the room. Relay modes, set before connecting, produce refusal, silence, a missing
 * upgrade or an early close. The relay runs alongside the test, so its view of a room is polled
 * with eventually before it is compared.
 */
#include "remote/websocket.h"

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "remote/envelope.h"
#include "support/fake_program.h"
#include "support/loopback_relay.h"

namespace talvo::remote {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::LoopbackRelay;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kRoom = "0123456789abcdef0123456789abcdef";

std::shared_ptr<WebSocket> open_ws(const std::string& url, Headers headers = {}) {
  auto ws = WebSocket::connect(url, std::move(headers), 5s);
  EXPECT_TRUE(ws) << (ws ? "" : ws.error().fmt());
  return ws ? *ws : nullptr;
}

// A timeout and an ended link both come back as nullopt. Tests that must tell the two apart call
// recv_for themselves and look at the error.
std::optional<WsMessage> next(WebSocket& ws) {
  auto m = ws.messages().recv_for(5s);
  if (!m) return std::nullopt;
  return std::move(*m);
}

std::string room_url(const LoopbackRelay& relay, std::string_view role) {
  return relay.url() + "/ws/" + std::string(kRoom) + "?role=" + std::string(role);
}

TEST(WebSocket, CarriesBinaryBothWaysWithPeerIds) {
  LoopbackRelay relay;
  auto mac = open_ws(room_url(relay, "mac"), {{"Authorization", "Bearer tok.en"}});
  auto phone = open_ws(room_url(relay, "phone"));
  ASSERT_TRUE(mac && phone);
  // Waits for the relay's own view, so that neither end sends before the other has joined the
  // room.
  ASSERT_TRUE(eventually([&] { return relay.has_mac(kRoom) && relay.phones(kRoom) == 1; }));
  EXPECT_EQ(relay.authorizations(kRoom), (std::vector<std::optional<std::string>>{"Bearer tok.en"}));

  ASSERT_TRUE(mac->send_text(keep_frame({})));
  // The length is given because the data starts with a zero byte, at which a plain C string would
  // end. The escape stops before the h, which is no hex digit, so this is 1 + 5 = 6 bytes.
  ASSERT_TRUE(phone->send_binary(std::string("\x00hello", 6)));
  const auto up = next(*mac);
  ASSERT_TRUE(up);
  EXPECT_TRUE(up->binary);
  ASSERT_EQ(up->data.size(), 16u + 6u);  // the relay's peer id in front
  EXPECT_EQ(up->data.substr(16), std::string("\x00hello", 6));

  // The id just received addresses the answer: the Mac puts the same 16 bytes in front and the
  // relay takes them off, so the phone sees only "back".
  const std::string peer(up->data.substr(0, 16));
  ASSERT_TRUE(mac->send_binary(peer + "back"));
  const auto down = next(*phone);
  ASSERT_TRUE(down);
  EXPECT_TRUE(down->binary);
  EXPECT_EQ(down->data, "back");

  // Many messages from several threads arrive whole and each thread's in order.
  constexpr int kEach = 50;
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        ASSERT_TRUE(mac->send_binary(peer + std::to_string(t) + ":" + std::to_string(i)));
    });
  }
  for (auto& s : senders) s.join();
  std::vector<int> seen(3, 0);
  for (int n = 0; n < 3 * kEach; ++n) {
    const auto m = next(*phone);
    ASSERT_TRUE(m);
    // For "2:17" this gives thread 2, and the text from offset 2 must equal seen[2], which is then
    // 17 and moves on to 18. A lost, doubled or reordered message breaks the count.
    const int t = m->data[0] - '0';
    EXPECT_EQ(m->data.substr(2), std::to_string(seen[t]++));
  }

  // The keep message went up as text and was recorded.
  ASSERT_TRUE(eventually([&] { return !relay.texts(kRoom).empty(); }));
  EXPECT_EQ(relay.texts(kRoom), std::vector<std::string>{R"({"g":[],"t":"keep"})"});
}

TEST(WebSocket, PingIsAnsweredAndAGonePhoneIsReported) {
  LoopbackRelay relay;
  auto mac = open_ws(room_url(relay, "mac"));
  auto phone = open_ws(room_url(relay, "phone"));
  ASSERT_TRUE(mac && phone);
  ASSERT_TRUE(eventually([&] { return relay.phones(kRoom) == 1; }));

  ASSERT_TRUE(mac->send_text(kPingFrame));
  const auto pong = next(*mac);
  ASSERT_TRUE(pong);
  EXPECT_FALSE(pong->binary);

  // The test learns the phone's id from the prefix of a message, so the phone has to send
  // something before it leaves.
  ASSERT_TRUE(phone->send_binary("x"));
  const auto up = next(*mac);
  ASSERT_TRUE(up);
  const std::string peer = up->data.substr(0, 16);
  phone.reset();  // closes
  const auto bye = next(*mac);
  ASSERT_TRUE(bye);
  EXPECT_FALSE(bye->binary);
  const auto id = gone(bye->data);
  ASSERT_TRUE(id);
  EXPECT_EQ(std::string(id->begin(), id->end()), peer);
}

// Whoever ends the link, the reader sees closed and not a timeout, and later sends fail. Only the
// reason differs: a local close has its own text, while both relay cases share the other.
TEST(WebSocket, TheLinkEndsWithItsReason) {
  struct Case {
    std::string name;
    LoopbackRelay::Mode mode;
    bool stop_relay;
    bool close_here;
  };
  const Case cases[] = {
      {"relay closes after the upgrade", LoopbackRelay::Mode::close, false, false},
      {"relay stops", LoopbackRelay::Mode::normal, true, false},
      {"closed here", LoopbackRelay::Mode::normal, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackRelay relay;
    relay.set_mode(c.mode);
    auto ws = open_ws(room_url(relay, "mac"));
    ASSERT_TRUE(ws);
    if (c.stop_relay) relay.stop();
    if (c.close_here) ws->close();
    const auto m = ws->messages().recv_for(5s);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), sync::RecvError::closed);
    EXPECT_EQ(ws->end_reason(), c.close_here ? "the link was closed" : "relay closed the link");
    EXPECT_FALSE(ws->send_text(kPingFrame));
  }
}

TEST(WebSocket, SilentRelayAnswersNothing) {
  LoopbackRelay relay;
  relay.set_mode(LoopbackRelay::Mode::silent);
  auto ws = open_ws(room_url(relay, "mac"));
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->send_text(kPingFrame));
  // A pass takes the whole wait, hence 300ms and not 5s. An error of closed would mean the link
  // had ended, not merely gone quiet.
  EXPECT_EQ(ws->messages().recv_for(300ms).error(), sync::RecvError::timeout);
}

TEST(WebSocket, ConnectFailsWithinItsLimit) {
  LoopbackRelay relay;
  relay.set_mode(LoopbackRelay::Mode::never_upgrade);
  // The relay never upgrades: the limit, which the message names, ended the wait.
  auto ws = WebSocket::connect(room_url(relay, "mac"), {}, 1s);
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().fmt(), "relay did not connect within 1s");
  EXPECT_EQ(relay.accepted(), 1u);

  // The runtime's stop ends the wait at once, long before a limit past any wait here: it comes
  // once the relay holds the connection that waits.
  sync::Latch stop;
  // connect blocks this thread, so the stop has to come from another one. The count is 2 because
  // the attempt above was the first. The poll's result is dropped: stop is set even if the poll
  // gives up, so connect is not left waiting for 600s.
  std::thread stopper([&] {
    (void)testing::eventually([&] { return relay.accepted() == 2u; });
    stop.set();
  });
  auto stopped = WebSocket::connect(room_url(relay, "mac"), {}, 600s, [&] { return stop.is_set(); });
  // Joined before the assertion, which may leave the test: destroying a thread that is still
  // joinable ends the whole process.
  stopper.join();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().fmt(), "stopped");

  relay.set_mode(LoopbackRelay::Mode::refuse);
  auto refused = WebSocket::connect(room_url(relay, "mac"), {}, 5s);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().fmt().find("could not connect to the relay"), std::string::npos)
      << refused.error().fmt();

  // TLS to something that does not speak it fails in the handshake, within the limit.
  relay.set_mode(LoopbackRelay::Mode::normal);
  auto tls = WebSocket::connect("wss://127.0.0.1:" + std::to_string(relay.port()) + "/ws/r?role=mac", {}, 5s);
  ASSERT_FALSE(tls);
  EXPECT_NE(tls.error().fmt().find("TLS with the relay failed"), std::string::npos) << tls.error().fmt();
}

TEST(WebSocket, RefusesBeforeSendingAnything) {
  LoopbackRelay relay;
  const std::string port = std::to_string(relay.port());
  struct Case {
    std::string url;
    Headers headers;
    std::string error;  // a part of the error text
  };
  // The first host can never resolve, so a lookup could only give a different error. The second
  // row changes the case of the scheme and the header name, and both must still be recognised.
  // Port 99999 is above the 65535 limit.
  const Case cases[] = {
      {"ws://relay.example.invalid/ws/r?role=mac",
       {{"Authorization", "Bearer t"}},
       "refusing to send credentials over an unencrypted link"},
      {"WS://10.0.0.1:" + port + "/ws/r",
       {{"authorization", "Bearer t"}},
       "refusing to send credentials over an unencrypted link"},
      {"ws://127.0.0.1:" + port + "/ws/r?role=mac",
       {{"Authorization", "Bearer a\nX-Evil: 1"}},
       "control character"},
      {"ws://127.0.0.1:" + port + "/ws/r?role=mac", {{"Authorization", "Bearer a\rb"}}, "control character"},
      {"ws://127.0.0.1:" + port + "/ws/r?role=mac", {{"Bad Name", "x"}}, "invalid name"},
      {"http://127.0.0.1:" + port + "/ws/r", {}, "is not a ws:// or wss:// URL"},
      {"ws:///ws/r", {}, "has no host"},
      {"ws://127.0.0.1:99999/ws/r", {}, "bad port"},
      {"ws://user@127.0.0.1:" + port + "/", {}, "user name"},
  };
  for (const auto& c : cases) {
    auto ws = WebSocket::connect(c.url, c.headers, 5s);
    ASSERT_FALSE(ws) << c.url;
    EXPECT_NE(ws.error().fmt().find(c.error), std::string::npos) << c.url << ": " << ws.error().fmt();
  }
  // Five of the rows point at this relay's port, so a connection made before the check would be
  // counted here.
  EXPECT_EQ(relay.accepted(), 0u);

  // A tab is allowed in a header value; a bearer to this machine over ws:// is allowed too.
  auto ok = open_ws("ws://localhost:" + port + "/ws/" + std::string(kRoom) + "?role=mac",
                    {{"Authorization", "Bearer\ta"}});
  ASSERT_TRUE(ok);
  ASSERT_TRUE(eventually([&] { return relay.has_mac(kRoom); }));
  EXPECT_EQ(relay.authorizations(kRoom), (std::vector<std::optional<std::string>>{"Bearer\ta"}));
}

TEST(WebSocketUrl, Parts) {
  struct Case {
    std::string url;
    bool secure;
    std::string host, port, target;
  };
  const Case cases[] = {
      {"wss://Relay.Example.com", true, "relay.example.com", "443", "/"},
      {"ws://127.0.0.1:8080/ws/abc?role=mac", false, "127.0.0.1", "8080", "/ws/abc?role=mac"},
      {"ws://[::1]:9/x#frag", false, "::1", "9", "/x"},
      {"wss://h?q=1", true, "h", "443", "/?q=1"},
  };
  for (const auto& c : cases) {
    const auto u = parse_ws_url(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(u->secure, c.secure) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
  }
}

}  // namespace
}  // namespace talvo::remote
