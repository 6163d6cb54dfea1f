// A small frame client for tests: talks newline-delimited JSON frames over a Unix socket (or any
// connected descriptor), with time-outs on every read.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json/json.h"
#include "support/base/patience.h"
#include "wire/protocol.h"

namespace talvo::testing {

class FrameClient {
 public:
  // Connects to the socket at `path`; retries until `timeout` (the runtime may still be binding).
  static std::optional<FrameClient> connect(const std::filesystem::path& path,
                                            std::chrono::milliseconds timeout = kPatience);
  // Takes ownership of a connected descriptor.
  explicit FrameClient(int fd) : fd_(fd) {}
  FrameClient(FrameClient&& o) noexcept : fd_(o.fd_), buf_(std::move(o.buf_)), scanned_(o.scanned_) {
    o.fd_ = -1;
  }
  FrameClient& operator=(FrameClient&& o) noexcept;
  ~FrameClient();

  int fd() const { return fd_; }
  bool send_line(std::string_view line);
  bool send(const protocol::Frame& f) { return send_line(f.to_line()); }
  // Closes the sending side only.
  void shutdown_write();

  // The next line; none on time-out or end of input.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = kPatience);
  // The next frame (lines that are not frames fail the read).
  std::optional<protocol::Frame> read_frame(std::chrono::milliseconds timeout = kPatience);
  // Sends a request and reads until its answer, skipping events and other answers.
  std::optional<protocol::Frame> request(const std::string& id, const std::string& method,
                                         Json params = nullptr,
                                         std::chrono::milliseconds timeout = kPatience);
  // True when the other side closed the connection within `timeout` (everything before is read
  // and dropped).
  bool wait_closed(std::chrono::milliseconds timeout = kPatience);

 private:
  int fd_;
  std::string buf_;
  std::size_t scanned_ = 0;  // how much of buf_ is known to hold no newline
};

}  // namespace talvo::testing
