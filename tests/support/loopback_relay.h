// A relay service on 127.0.0.1 for tests of the relay link, the drive connection and pairing.
//
// Rooms are named by the path "/ws/<room>", roles by the query "?role=mac" or "?role=phone". Each
// phone connection gets 16 random bytes as its peer id. A binary message from a phone goes to the
// room's mac connection with the peer id in front; a binary message from the mac loses its first
// 16 bytes and goes to the phone they name. When a phone connection ends, the mac gets
// {"t":"gone","p":[16 integers]}. Any text {"t":"ping"} is answered with the text "pong"; the
// other texts of a mac connection ("keep", "auth", "push") are recorded, and so is the
// Authorization header of every mac connection. Tests may drop a room's mac connection and pass
// the mac any bytes under any peer id, as a relay that replays what it recorded.
//
// Modes, for new connections from the moment they are set:
//   normal         as above;
//   silent         accepts and upgrades, then reads and drops everything (no pongs, nothing passed on);
//   close          closes each connection right after the upgrade;
//   refuse         stops listening, so connections are refused (listening resumes on the same port
//                  when another mode is set, as soon as no other socket holds the port);
//   never_upgrade  accepts the TCP connection and never answers the upgrade request.
//
// All network work runs on one thread of its own; the accessors are safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::testing {

class LoopbackRelay {
 public:
  enum class Mode : std::uint8_t { normal, silent, close, refuse, never_upgrade };

  LoopbackRelay();
  ~LoopbackRelay();
  LoopbackRelay(const LoopbackRelay&) = delete;
  LoopbackRelay& operator=(const LoopbackRelay&) = delete;

  // "ws://127.0.0.1:{port}", without a trailing "/".
  std::string url() const;
  std::uint16_t port() const;

  void set_mode(Mode mode);

  // The texts other than pings that the room's mac connections sent, in order.
  std::vector<std::string> texts(std::string_view room) const;
  // The Authorization header of each mac connection of the room (none when it sent none).
  std::vector<std::optional<std::string>> authorizations(std::string_view room) const;
  // Whether the room has a mac connection now, and how many phone connections.
  bool has_mac(std::string_view room) const;
  std::size_t phones(std::string_view room) const;
  // TCP connections accepted so far, in any mode.
  std::size_t accepted() const;

  // Closes the room's mac connection, as a relay that dropped the link.
  void drop_mac(std::string_view room);
  // Stops reading the room's mac connection and sends it nothing more, keeping it open: a relay
  // that answers nothing the mac sends from now on, its close frame included.
  void deafen(std::string_view room);
  // Passes `sealed` to the room's mac connection as if the phone `peer` had sent it (a peer that
  // never connected included): what a relay that replays recorded envelopes sends.
  void inject(std::string_view room, const std::array<std::uint8_t, 16>& peer, std::string sealed);

  // Closes every connection and stops listening for good.
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace talvo::testing
