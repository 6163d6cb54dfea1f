// The client's one connection to the runtime: connect to the socket, handshake, then strictly
// sequential requests. Event frames, blank lines and answers to other ids are skipped while an
// answer is awaited; there is no time-out (the runtime takes as long as it takes).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/common/error.h"
#include "base/json/json.h"
#include "base/json/read_buf.h"
#include "wire/protocol.h"

namespace talvo::cli {

// The error texts of a failed connection.
inline constexpr std::string_view kNotRunning = "vesk runtime is not running";
inline constexpr std::string_view kSandboxed =
    "Can't reach the Vesk runtime from inside this sandbox. Vesk's browser, task, flow, and council "
    "operations are exposed as the `browser`, `task`, `flow`, and `council` tools of the `vesk` MCP "
    "server, which the sandbox doesn't block; for anything else, ask the user to give this agent "
    "full access.";

// The request/answer exchange on a connected stream: one request at a time.
class Client {
 public:
  explicit Client(int fd) : fd_(fd) {}
  Client(Client&& o) noexcept;
  Client& operator=(Client&& o) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Sends a "req" frame with a fresh id and reads until the "res" or "err" with that id.
  // End of stream is the io error "socket closed".
  Result<protocol::Frame> request(std::string_view method, Json params);

  // The connected stream, for a caller that ends the exchange from another thread with
  // shutdown(2) (never close(2): the descriptor stays owned here).
  int descriptor() const { return fd_; }

 private:
  // The next line, without its line feed; it stays in the buffer (with the padding a parse in
  // place needs after it) until the next call.
  Result<std::string_view> read_line();

  int fd_ = -1;
  ReadBuf buf_;              // the line given out last, then bytes read and not yet given out
  std::size_t start_ = 0;    // where the next line begins in `buf_`
  std::size_t scanned_ = 0;  // `buf_` up to here holds no line feed past `start_`
};

class Conn {
 public:
  // The socket: VESK_SOCK exactly as set, else runtime.sock in the default data root.
  static std::filesystem::path socket_path();
  // Connects and shakes hands; the error texts are those above, the handshake's failure text, or
  // the handshake's "err" message.
  static Result<Conn> open();
  static Result<Conn> open_at(const std::filesystem::path& socket);

  // The whole answer ("res" or "err"); any failed exchange is "vesk runtime is not running".
  Result<protocol::Frame> call_raw(std::string_view method, Json params);
  // The "res" body; an "err" answer gives its message alone.
  Result<Json> call(std::string_view method, Json params);
  // The workbench snapshot.
  Result<Json> snapshot();

  // See Client::descriptor.
  int descriptor() const { return client_.descriptor(); }

  // Whether another request may go out on this connection: no exchange on it failed, the runtime
  // did not answer about the connection itself (an "err" with id "0", after which it closes), and
  // the runtime has not closed or reset its end. Reads nothing and never waits.
  bool reusable() const;

 private:
  explicit Conn(Client client) : client_(std::move(client)) {}
  Client client_;
  bool broken_ = false;  // an exchange failed or the runtime refused the connection
};

}  // namespace talvo::cli
