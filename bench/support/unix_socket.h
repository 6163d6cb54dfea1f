// Client ends of the runtime's Unix socket for the benchmarks that talk to a runtime process.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <thread>

namespace talvo::bench {

inline sockaddr_un address_of(const std::filesystem::path& sock) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  return addr;
}

// Writes all of `text`; false when the stream took less.
inline bool send_all(int fd, std::string_view text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A stream connected to `sock` that took all of `lines`, or -1.
inline int connect_unix(const std::filesystem::path& sock, std::string_view lines = {}) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_un addr = address_of(sock);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || !send_all(fd, lines)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A stream to `sock` once the runtime listens there; -1 when it did not by `deadline`.
inline int connect_when_listening(const std::filesystem::path& sock,
                                  std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (const int fd = connect_unix(sock); fd >= 0) return fd;
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace talvo::bench
