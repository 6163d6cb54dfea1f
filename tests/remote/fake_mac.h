// The driven machine's side of a relay room, written with the envelope functions: it holds the room
// in the "mac" role, opens every envelope with one key and hands its text to a handler on its
// reader thread; what it sends goes sealed to the peer that spoke last.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "remote/envelope.h"
#include "remote/websocket.h"
#include "support/fake_program.h"
#include "support/loopback_relay.h"
#include "wire/protocol.h"
#include "wire/server.h"

namespace talvo::testing {

class FakeMac {
 public:
  using Handler = std::function<void(FakeMac&, const std::string& text)>;

  // Holds `room` at the relay `relay_url`; fails the test when it cannot connect.
  FakeMac(const std::string& relay_url, const std::string& room, const settings::Key& key, Handler handler)
      : cipher_(key), handler_(std::move(handler)) {
    auto ws = remote::WebSocket::connect(relay_url + "/ws/" + room + "?role=mac", {});
    if (!ws) {
      ADD_FAILURE() << "fake mac cannot connect: " << ws.error().fmt();
      return;
    }
    ws_ = std::move(*ws);
    reader_ = std::thread([this] { read(); });
  }
  ~FakeMac() {
    if (ws_) ws_->close();
    if (reader_.joinable()) reader_.join();
  }
  FakeMac(const FakeMac&) = delete;
  FakeMac& operator=(const FakeMac&) = delete;

  // Holds `room` at `relay`, once the relay has taken the connection as the room's machine.
  static std::shared_ptr<FakeMac> hold(const LoopbackRelay& relay, const std::string& room,
                                       const settings::Key& key, Handler handler) {
    auto mac = std::make_shared<FakeMac>(relay.url(), room, key, std::move(handler));
    EXPECT_TRUE(eventually([&] { return relay.has_mac(room); }));
    return mac;
  }

  // A handler that answers each request frame with the frames `script` gives, and records it.
  static Handler scripted(std::function<std::vector<protocol::Frame>(const protocol::Req&)> script) {
    return [script = std::move(script)](FakeMac& mac, const std::string& text) {
      auto frame = protocol::Frame::parse(text);
      if (!frame || frame->as_req() == nullptr) return;
      mac.record(*frame->as_req());
      for (const auto& reply : script(*frame->as_req())) mac.send(reply);
    };
  }

  // Seals `frame` to the peer that spoke last.
  void send(const protocol::Frame& frame) { send_text(frame.to_line()); }
  void send_text(const std::string& text) {
    const auto peer = last_peer();
    auto sealed = remote::seal(
        cipher_, std::string_view(reinterpret_cast<const char*>(peer.data()), peer.size()), text);
    ASSERT_TRUE(sealed);
    (void)ws_->send_binary(*sealed);
  }
  // `text` sealed as the peer receives it (nonce, ciphertext, tag), to send with `send_raw`, once or
  // again later.
  std::string sealed(const std::string& text) const {
    auto out = remote::seal(cipher_, "", text);
    EXPECT_TRUE(out);
    return out ? *out : std::string();
  }
  // Sends `bytes` unsealed after the last peer's id.
  void send_raw(const std::string& bytes) {
    const auto peer = last_peer();
    (void)ws_->send_binary(std::string(reinterpret_cast<const char*>(peer.data()), peer.size()) + bytes);
  }
  // Ends the room's connection, as a machine that went away.
  void close() { ws_->close(); }

  void record(protocol::Req req) {
    const std::lock_guard lock(mu_);
    requests_.push_back(std::move(req));
  }
  std::vector<protocol::Req> requests() const {
    const std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& req : requests()) out.push_back(req.id);
    return out;
  }

  // Frames served to a relay peer through this room (the pairing candidate's sink); gone with the
  // fake.
  class Sink final : public server::Sink {
   public:
    explicit Sink(std::weak_ptr<FakeMac> mac) : mac_(std::move(mac)) {}
    bool send(std::string_view text) override {
      const auto mac = mac_.lock();
      if (!mac) return false;
      mac->send_text(std::string(text));
      return true;
    }

   private:
    std::weak_ptr<FakeMac> mac_;
  };

 private:
  remote::PeerId last_peer() const {
    const std::lock_guard lock(mu_);
    return peer_;
  }

  void read() {
    while (auto message = ws_->messages().recv()) {
      if (!message->binary) continue;
      auto unwrapped = remote::unwrap_peer(message->data);
      if (!unwrapped) continue;
      {
        const std::lock_guard lock(mu_);
        peer_ = unwrapped->first;
      }
      if (auto text = remote::open(cipher_, unwrapped->second)) handler_(*this, *text);
    }
  }

  const remote::Cipher cipher_;
  Handler handler_;
  std::shared_ptr<remote::WebSocket> ws_;
  std::thread reader_;
  mutable std::mutex mu_;
  remote::PeerId peer_{};
  std::vector<protocol::Req> requests_;
};

}  // namespace talvo::testing
