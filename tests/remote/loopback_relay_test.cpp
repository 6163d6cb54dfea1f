// The loopback relay the relay tests run against.
#include "support/loopback_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/fake_program.h"

namespace talvo::testing {
namespace {

// A socket of this process bound to 127.0.0.1:`port` (none when it cannot be); closed with it.
struct BoundSocket {
  explicit BoundSocket(std::uint16_t port) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~BoundSocket() {
    if (fd >= 0) ::close(fd);
  }
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;
  int fd;
};

bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
  ::close(fd);
  return connected;
}

// A relay that refused connections listens again on its port once the socket that took the port
// meanwhile (as a client's own end may, one connected to itself included) lets it go.
TEST(LoopbackRelay, ListensAgainOnceItsPortIsFree) {
  LoopbackRelay relay;
  relay.set_mode(LoopbackRelay::Mode::refuse);
  {
    BoundSocket taken(relay.port());
    ASSERT_GE(taken.fd, 0);
    relay.set_mode(LoopbackRelay::Mode::normal);
  }
  EXPECT_TRUE(eventually([&] { return accepts(relay.port()); })) << "the relay never listened again";
}

}  // namespace
}  // namespace talvo::testing
