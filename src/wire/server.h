// The runtime's socket server and its small services: the process lock that keeps one runtime
// per data root, the runtime's log line, and file identity for noticing a replaced socket.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
#include "store/paths.h"
#include "wire/protocol.h"

namespace talvo::server {

// The runtime's event channel: every event frame goes to every connection.
using EventChannel = sync::Broadcast<protocol::Frame>;

// Where a served connection's frames go: the socket, or a peer machine through the relay link.
class Sink {
 public:
  virtual ~Sink() = default;
  // The frame's text; true when delivered or queued, false when the connection is gone.
  virtual bool send(std::string_view text) = 0;
};

// The writing half of an accepted socket connection: each text goes out as one line.
class SocketSink : public Sink {
 public:
  explicit SocketSink(int fd) : fd_(fd) {}
  bool send(std::string_view text) override;

 private:
  int fd_;
};

// A connection's link to a driven machine (empty until "remote_attach"); shared with the drive
// tasks of the connection and dropped with it.
struct DriveSlot {
  std::mutex mu;
  std::shared_ptr<void> drive;
};

// What the connection loop needs of the runtime. The runtime implements it; tests use fakes.
class Host {
 public:
  virtual ~Host() = default;
  virtual Result<protocol::HandshakeOk> handshake(const protocol::Handshake& hello) = 0;
  // Answers one request by its method name. Called from many threads at once; may take long.
  virtual Result<Json> dispatch(const std::string& method, const Json& params) = 0;
  // The four drive methods ("remote_call", "remote_probe", "remote_attach", "remote_detach"):
  // the answer frame. `replies` lets an attached drive forward the driven machine's frames.
  virtual protocol::Frame drive(const std::shared_ptr<DriveSlot>& slot, sync::Sender<protocol::Frame> replies,
                                const std::string& id, const std::string& method, const Json& params) = 0;
  virtual EventChannel& events() = 0;
  // Set once when the runtime stops.
  virtual const sync::Latch& stopping() const = 0;
  // The workbench registration of the browser broker.
  virtual void workbench_joined() = 0;
  virtual void workbench_left() = 0;
};

// One line of a connection's input. `too_long` marks a line that passed the frame size limit
// (its text is dropped and the connection ends after the answer).
struct Line {
  std::string text;
  bool too_long = false;
};

// The longest frame line a connection may send.
inline constexpr std::size_t kMaxLine = std::size_t{64} << 20;

// Binds `runtime.sock` (mode 0600), accepts connections of this user only, rebinds the socket
// when its file goes away, and returns when the runtime stops (the socket file removed). Fails
// when the socket cannot be set up. Blocks the calling thread.
Result<void> serve(std::shared_ptr<Host> host, const paths::Paths& paths);

// Serves one socket connection and closes `fd` at the end. The connection loop reads the socket
// itself: lines end at a newline (one carriage return before it is dropped, a last line without
// one still counts); text that is not UTF-8 ends the connection with "client read failed: {}".
void serve_socket(std::shared_ptr<Host> host, int fd);

// The connection loop: reads frames from `lines`, answers them through `sink`, forwards events.
// Returns when the connection ends.
void serve_client(const std::shared_ptr<Host>& host, Sink& sink, sync::Receiver<Line> lines, bool remote);

// Writes one frame through the sink.
bool send(Sink& sink, const protocol::Frame& frame);

// True when a peer machine may not run the request.
bool relay_refuses(std::string_view method, const Json& params);

// The open, exclusively locked `runtime.lock`. The lock lasts as long as this object (the
// operating system drops it when the process ends in any way).
class LockFile {
 public:
  explicit LockFile(int fd) : fd_(fd) {}
  ~LockFile();
  LockFile(LockFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  LockFile& operator=(LockFile&&) = delete;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Creates the data root (0700), opens `runtime.lock` and takes its lock, trying 20 times 50 ms
// apart; then writes this process's id into it (digits only). `already_running` when another
// process holds it throughout; any other failure is the converted I/O error.
Result<LockFile> lock(const paths::Paths& paths);

// Writes "[YYYY-MM-DD HH:MM:SS] runtime pid N build B: message" to standard error, in one piece.
void life(std::string_view message);

// The inode number of `path` (links followed), or none when its metadata cannot be read.
std::optional<std::uint64_t> inode(const std::filesystem::path& path);

}  // namespace talvo::server
