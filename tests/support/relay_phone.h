// A phone in a machine's relay room, for tests of the relay session: a phone-role websocket that
// seals what it sends with its key and opens what the machine answers. Header only; the test
// program links the remote layer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "remote/envelope.h"
#include "remote/websocket.h"
#include "wire/protocol.h"

namespace talvo::testing {

class RelayPhone {
 public:
  // Joins `room` at the relay `url` as a phone sealing with `key`; check `connected()`.
  RelayPhone(const std::string& url, std::string_view room, const remote::Key& key) : cipher_(key) {
    auto ws = remote::WebSocket::connect(fmt_url(url, room), {}, std::chrono::seconds(5));
    EXPECT_TRUE(ws) << (ws ? "" : ws.error().fmt());
    if (ws) ws_ = *ws;
  }

  bool connected() const { return ws_ != nullptr; }
  void leave() { ws_.reset(); }

  // Seals `text` and sends it: the bytes sent, to send again as they are.
  std::string send(std::string_view text) {
    auto sealed = remote::seal(cipher_, "", text);
    EXPECT_TRUE(sealed);
    if (!sealed) return {};
    send_raw(*sealed);
    return *sealed;
  }
  void send_raw(std::string_view bytes) { EXPECT_TRUE(ws_ && ws_->send_binary(bytes)); }
  std::string request(std::string_view id, std::string_view method, Json params = Json::object()) {
    return send(protocol::Frame::req(std::string(id), std::string(method), std::move(params)).to_line());
  }

  // The next frame from the machine that opens under the key; none within `limit`.
  std::optional<Json> next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (!ws_) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto got = ws_->messages().recv_until(deadline);
      if (!got) return std::nullopt;
      if (!got->binary) continue;
      auto text = remote::open(cipher_, got->data);
      if (!text) continue;
      auto doc = json::parse(*text);
      if (doc) return std::move(doc->root());
    }
  }

  // Sends a request and waits for its answer ("res" or "err"), skipping events and other answers;
  // null when none comes within `limit`.
  Json call(std::string_view id, std::string_view method, Json params = Json::object(),
            std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    request(id, method, std::move(params));
    return answer(id, limit);
  }
  Json answer(std::string_view id, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return nullptr;
      auto frame = next(left);
      if (!frame) return nullptr;
      if (frame->value("kind", "") != "event" && frame->value("id", "") == id) return *frame;
    }
  }
  Json handshake(std::string_view id, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return call(id, "handshake", Json{{"protocol", protocol::PROTOCOL}, {"client", "vesk"}}, limit);
  }

 private:
  static std::string fmt_url(const std::string& url, std::string_view room) {
    return url + "/ws/" + std::string(room) + "?role=phone";
  }

  remote::Cipher cipher_;
  std::shared_ptr<remote::WebSocket> ws_;
};

}  // namespace talvo::testing
