// A websocket client for the relay: ws:// or wss:// (TLS checked against the system's trusted
// certificates, with the server's host name verified), behind a blocking, thread-based face.
//
// Each connection owns two threads: one runs its network I/O, the other hands received messages
// to the bounded `messages()` channel (when it is full, reading from the network pauses until the
// owner takes some). Sends may come from any thread; each message goes out whole and in the order
// the sends were made. Destroying the object closes the connection and joins both threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/common/error.h"
#include "base/sync/channel.h"

namespace talvo::remote {

struct WsMessage {
  bool binary = false;
  std::string data;
};

class WebSocket {
 public:
  // How many received messages wait in `messages()` before reading pauses.
  static constexpr std::size_t kInboxCapacity = 256;
  // A send that has not gone out by then fails and ends the connection.
  static constexpr std::chrono::seconds kSendLimit{30};

  // Connects (TCP, TLS for wss://, the websocket upgrade) to `url` with the extra request
  // `headers`, all within `limit` (past it: "relay did not connect within {N}s"). `stopped`, when
  // given, is asked every few milliseconds while the connect waits, on the caller's thread; once it
  // answers true the wait ends at once with "stopped". Refused before anything is sent:
  // a URL that is not ws:// or wss:// with a host, a header holding a control character other than
  // tab, and an "Authorization" header over ws:// to a host that is not this machine ("refusing to
  // send credentials over an unencrypted link").
  static Result<std::shared_ptr<WebSocket>> connect(
      std::string_view url, std::vector<std::pair<std::string, std::string>> headers,
      std::chrono::milliseconds limit = std::chrono::seconds(15), const std::function<bool()>& stopped = {});
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Incoming messages in order. The channel closes when the connection ends; `end_reason()` then
  // says why: "relay closed the link" for a close frame or the end of the stream, else the read
  // error's text.
  sync::Receiver<WsMessage>& messages();
  std::string end_reason() const;

  // Thread-safe; an error text when the connection is gone or the write fails.
  Result<void> send_binary(std::string_view data);
  Result<void> send_text(std::string_view text);
  // Ends the connection (a close frame when it is still open); `messages()` then closes.
  void close();

  struct Impl;

 private:
  explicit WebSocket(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

using WsHeaders = std::vector<std::pair<std::string, std::string>>;
// What `connect` refuses before sending anything: a URL that is not ws:// or wss:// with a host,
// a header with an invalid name or a value holding a control character other than tab, and an
// "Authorization" header over ws:// to a host that is not this machine.
Result<void> check_request(std::string_view url, const WsHeaders& headers);

// The parts of a ws:// or wss:// URL; an error text when it is not one.
struct WsUrl {
  bool secure = false;
  std::string host;  // without brackets
  std::string port;
  std::string target;  // path and query, "/" at least
};
Result<WsUrl> parse_ws_url(std::string_view url);

}  // namespace talvo::remote
