// The runtime's socket server and its small services: the process lock that keeps one runtime
// per data root, the runtime's log line, and file identity for noticing a replaced socket.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "store/paths.h"

namespace talvo::server {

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
