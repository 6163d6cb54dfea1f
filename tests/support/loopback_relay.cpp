/*
 * Runs a WebSocket relay on one Boost.Asio thread. Each accepted connection becomes a Peer, which
 * reads the upgrade request, takes its room and role from the target and, once upgraded, is
 * registered in its room; its read loop then feeds message(), which passes data between the mac
 * and the phones until ended() takes the peer out. Once that thread runs, rooms, peers and mode
 * belong to it alone: methods that change them post a handler there and wait for it, so they must
 * not be called from that thread. What the accessors report about rooms is kept apart, under mu.
 */
#include "support/loopback_relay.h"

#include <array>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "base/common/random.h"

namespace talvo::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using PeerId = std::array<std::uint8_t, 16>;

namespace {

struct Peer;

// The mac is null while none is connected. A room left by everyone stays in the map until the
// relay stops.
struct Room {
  std::shared_ptr<Peer> mac;
  std::map<PeerId, std::shared_ptr<Peer>> phones;
};

// The room and role of "/ws/<room>?role=<role>"; none for any other target.
std::optional<std::pair<std::string, std::string>> route(std::string_view target) {
  static constexpr std::string_view kPrefix = "/ws/";
  if (!target.starts_with(kPrefix)) return std::nullopt;
  target.remove_prefix(kPrefix.size());
  const auto q = target.find('?');
  const std::string room(target.substr(0, q));
  if (room.empty() || q == std::string_view::npos) return std::nullopt;
  // For "/ws/r1?x=1&role=mac" the room is "r1"; the pair "x=1" is cut off with its "&", and
  // "role=mac" then gives "mac".
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    if (pair.starts_with("role=")) return std::pair{room, std::string(pair.substr(5))};
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

bool is_ping(std::string_view text) {
  // With exceptions turned off, text that is not JSON gives a discarded value, which is no object,
  // so it counts as no ping.
  const auto v = nlohmann::json::parse(text, nullptr, false);
  return v.is_object() && v.contains("t") && v["t"] == "ping";
}

}  // namespace

struct LoopbackRelay::Impl {
  net::io_context io;
  // Keeps io.run() from returning when no operation is pending, as in refuse mode, so posted work
  // still gets done.
  net::executor_work_guard<net::io_context::executor_type> work{net::make_work_guard(io)};
  tcp::acceptor acceptor{io};
  // Tries the port again while another socket holds it (one the kernel gave out while the relay
  // refused, as a client's own end, a client connected to itself included).
  net::steady_timer listen_again{io};
  // 0 until the first successful listen, where the kernel picks the port; later listens ask for
  // that same port, so the URL stays valid after refuse mode.
  std::uint16_t port = 0;
  std::thread thread;

  // Network thread only.
  std::map<std::string, Room> rooms;
  // Keeps each peer alive, and so its connection open, even when no operation on it is pending, as
  // after deafen().
  std::set<std::shared_ptr<Peer>> peers;
  std::vector<std::shared_ptr<tcp::socket>> held;  // never upgraded
  Mode mode = Mode::normal;
  bool stopped = false;
  bool listening = false;

  mutable std::mutex mu;
  std::map<std::string, std::vector<std::string>> texts;
  std::map<std::string, std::vector<std::optional<std::string>>> auths;
  std::map<std::string, std::pair<bool, std::size_t>> presence;  // room: (mac, phones)
  std::size_t accepted = 0;

  void listen() {
    const tcp::endpoint at(net::ip::make_address("127.0.0.1"), port);
    ErrorCode ec;
    acceptor.open(at.protocol(), ec);
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
    acceptor.bind(at, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      // Closed so that the next try can open it afresh.
      acceptor.close(ec);
      listen_again.expires_after(std::chrono::milliseconds(20));
      listen_again.async_wait([this](const ErrorCode& waited) {
        // Looked at again when the timer fires: the mode may have changed, or set_mode may have
        // started listening, during the wait.
        if (!waited && !stopped && mode != Mode::refuse && !listening) listen();
      });
      return;
    }
    port = acceptor.local_endpoint().port();
    listening = true;
    accept_next();
  }

  void unlisten() {
    ErrorCode ec;
    listen_again.cancel();
    // Also ends the pending async_accept with an error, which stops the accept_next chain;
    // listen() starts a new one.
    acceptor.close(ec);
    listening = false;
  }

  void accept_next();
  void upgraded(const std::shared_ptr<Peer>& peer);
  void ended(const std::shared_ptr<Peer>& peer);
  void message(const std::shared_ptr<Peer>& peer, bool binary, std::string data);

  // Copies the state of a room into presence for the accessors. It reads rooms without the lock
  // because only the network thread changes them, so it has to be called there after each change.
  void note_presence(const std::string& room) {
    const auto it = rooms.find(room);
    const std::lock_guard lock(mu);
    presence[room] = it == rooms.end() ? std::pair{false, std::size_t{0}}
                                       : std::pair{it->second.mac != nullptr, it->second.phones.size()};
  }

  void shut_everything();
};

namespace {

// One connection. Every pending operation's handler holds a shared_ptr to the peer, so it outlives
// them.
struct Peer : std::enable_shared_from_this<Peer> {
  Peer(LoopbackRelay::Impl& relay, tcp::socket socket) : relay(relay), ws(std::move(socket)) {}

  void read_request() {
    // Read as plain HTTP below the WebSocket layer, because the target decides the room before the
    // handshake; async_accept then answers this stored request.
    http::async_read(ws.next_layer(), buffer, request,
                     [self = shared_from_this()](const ErrorCode& ec, std::size_t) {
                       if (ec || !websocket::is_upgrade(self->request)) return self->drop();
                       self->accept();
                     });
  }

  void accept() {
    const auto where = route(std::string_view(request.target().data(), request.target().size()));
    if (!where) return drop();
    room = where->first;
    is_mac = where->second == "mac";
    if (is_mac) {
      // Recorded before the upgrade is answered, so a client whose handshake is done finds its
      // entry. Presence is noted only after the handshake, so has_mac() may turn true a little
      // later.
      std::optional<std::string> auth;
      if (auto it = request.find(http::field::authorization); it != request.end()) {
        auth = std::string(it->value());
      }
      const std::lock_guard lock(relay.mu);
      relay.auths[room].push_back(std::move(auth));
    } else {
      // Any role other than "mac" is handled as a phone.
      random::fill(std::span<unsigned char>(id.data(), id.size()));
    }
    ws.async_accept(request, [self = shared_from_this()](const ErrorCode& ec) {
      if (ec) return self->drop();
      self->relay.upgraded(self);
    });
  }

  void read_next() {
    ws.async_read(buffer, [self = shared_from_this()](const ErrorCode& ec, std::size_t) {
      // The cancel in deafen() makes this read fail. Returning before ended() keeps the peer in
      // its room and its socket open.
      if (self->deaf) return;
      if (ec) return self->relay.ended(self);
      std::string data = beast::buffers_to_string(self->buffer.data());
      // async_read appends to the buffer, so it is emptied before the next message.
      self->buffer.consume(self->buffer.size());
      self->relay.message(self, self->ws.got_binary(), std::move(data));
      if (!self->closed) self->read_next();
    });
  }

  // Beast allows one write at a time on a stream, so messages queue in out. A size of 1 after the
  // push means no write is under way; a second message makes it 2 and waits for the handler in
  // write_front to reach it.
  void send(bool binary, std::string data) {
    if (closed || deaf) return;
    out.emplace_back(binary, std::move(data));
    if (out.size() == 1) write_front();
  }

  void write_front() {
    ws.binary(out.front().first);
    // The buffer only points at the front string, which therefore stays in the queue until the
    // write has ended.
    ws.async_write(net::buffer(out.front().second),
                   [self = shared_from_this()](const ErrorCode& ec, std::size_t) {
                     self->out.pop_front();
                     if (self->deaf) return;
                     if (ec) return self->drop();
                     if (!self->out.empty()) self->write_front();
                   });
  }

  void close_soon() {
    ws.async_close(websocket::close_code::normal,
                   [self = shared_from_this()](const ErrorCode&) { self->drop(); });
  }

  // Nothing is read or sent from here on; the connection stays open until the relay stops.
  void deafen() {
    // Set before the cancel, so that the handlers it ends see the flag and leave the connection
    // alone.
    deaf = true;
    ErrorCode ec;
    beast::get_lowest_layer(ws).socket().cancel(ec);
  }

  // Closes the socket without touching the rooms. A pending read then fails and calls ended(),
  // which unregisters the peer.
  void drop() {
    closed = true;
    ErrorCode ec;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).socket().close(ec);
  }

  LoopbackRelay::Impl& relay;
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  std::string room;
  bool is_mac = false;
  // True while the peer counts in its room. It stays false in silent and close mode, which makes
  // message() ignore a silent peer's data.
  bool registered = false;
  bool closed = false;
  bool deaf = false;
  PeerId id{};
  std::deque<std::pair<bool, std::string>> out;
};

}  // namespace

void LoopbackRelay::Impl::accept_next() {
  acceptor.async_accept([this](const ErrorCode& ec, tcp::socket socket) {
    if (ec) return;  // closed: refuse mode or stop
    {
      const std::lock_guard lock(mu);
      ++accepted;
    }
    // The mode counts here and again in upgraded(), so a change made between the two applies to a
    // connection whose handshake is still under way.
    if (mode == Mode::never_upgrade) {
      held.push_back(std::make_shared<tcp::socket>(std::move(socket)));
    } else {
      auto peer = std::make_shared<Peer>(*this, std::move(socket));
      peers.insert(peer);
      peer->read_request();
    }
    if (listening && !stopped) accept_next();
  });
}

void LoopbackRelay::Impl::upgraded(const std::shared_ptr<Peer>& peer) {
  // The relay may have stopped during the handshake.
  if (stopped) return peer->drop();
  switch (mode) {
    case Mode::close: peer->close_soon(); return;
    case Mode::silent:
      peer->read_next();  // everything read is dropped (see message)
      return;
    default: break;
  }
  peer->registered = true;
  Room& room = rooms[peer->room];
  if (peer->is_mac) {
    // A later mac takes the place of an earlier one, whose connection is not closed.
    room.mac = peer;
  } else {
    room.phones[peer->id] = peer;
  }
  note_presence(peer->room);
  peer->read_next();
}

// May run twice for one peer: drop_mac() calls it, and then the read that fails because of the
// drop does. The registered flag makes the second call end early.
void LoopbackRelay::Impl::ended(const std::shared_ptr<Peer>& peer) {
  peer->drop();
  peers.erase(peer);
  if (!peer->registered) return;
  peer->registered = false;
  const auto it = rooms.find(peer->room);
  if (it == rooms.end()) return;
  Room& room = it->second;
  if (peer->is_mac) {
    // If mac B has replaced mac A, the end of A must not remove B.
    if (room.mac == peer) room.mac.reset();
  } else if (room.phones.erase(peer->id) > 0 && room.mac && !stopped) {
    nlohmann::json gone = {{"t", "gone"}, {"p", peer->id}};
    room.mac->send(false, gone.dump());
  }
  note_presence(peer->room);
}

void LoopbackRelay::Impl::message(const std::shared_ptr<Peer>& peer, bool binary, std::string data) {
  if (!peer->registered) return;  // a silent relay drops everything
  const auto it = rooms.find(peer->room);
  if (it == rooms.end()) return;
  Room& room = it->second;
  if (!binary) {
    if (is_ping(data)) return peer->send(false, "pong");
    if (peer->is_mac) {
      const std::lock_guard lock(mu);
      texts[peer->room].push_back(std::move(data));
    }
    return;
  }
  if (!peer->is_mac) {
    // Without a mac the message is dropped, not kept for a later one.
    if (room.mac) {
      std::string framed(reinterpret_cast<const char*>(peer->id.data()), peer->id.size());
      room.mac->send(true, framed + data);
    }
    return;
  }
  // The first 16 bytes name the phone: of a 20-byte message it gets the last 4. Shorter messages,
  // and ids of no phone in the room, are dropped.
  if (data.size() < 16) return;
  PeerId to{};
  std::copy_n(reinterpret_cast<const std::uint8_t*>(data.data()), to.size(), to.begin());
  if (const auto phone = room.phones.find(to); phone != room.phones.end()) {
    phone->second->send(true, data.substr(16));
  }
}

void LoopbackRelay::Impl::shut_everything() {
  // Set first, so that handlers still to run neither listen, accept nor register anything again.
  stopped = true;
  unlisten();
  for (const auto& peer : std::set<std::shared_ptr<Peer>>(peers)) peer->drop();
  for (const auto& socket : held) {
    ErrorCode ec;
    socket->close(ec);
  }
  held.clear();
  // Reads that fail after this find no room in ended(), so they do not write to presence again.
  // The recorded texts and authorizations stay readable after a stop.
  rooms.clear();
  const std::lock_guard lock(mu);
  presence.clear();
}

LoopbackRelay::LoopbackRelay() : impl_(std::make_shared<Impl>()) {
  // Called before the thread exists, so the constructor itself makes the first attempt to bind and
  // learn the port.
  impl_->listen();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

LoopbackRelay::~LoopbackRelay() {
  // The order matters: stop() waits for a handler, so it needs the thread running. Only then may
  // the work guard go, which lets io.run() return once the last handlers are done, and the join
  // end.
  stop();
  impl_->work.reset();
  impl_->thread.join();
}

std::string LoopbackRelay::url() const { return "ws://127.0.0.1:" + std::to_string(impl_->port); }
std::uint16_t LoopbackRelay::port() const { return impl_->port; }

void LoopbackRelay::set_mode(Mode mode) {
  std::promise<void> done;
  // The handler can refer to the local promise because this call waits for it; on return the new
  // mode is in force.
  net::post(impl_->io, [impl = impl_.get(), mode, &done] {
    impl->mode = mode;
    if (!impl->stopped) {
      if (mode == Mode::refuse && impl->listening) impl->unlisten();
      if (mode != Mode::refuse && !impl->listening) impl->listen();
    }
    done.set_value();
  });
  done.get_future().wait();
}

std::vector<std::string> LoopbackRelay::texts(std::string_view room) const {
  const std::lock_guard lock(impl_->mu);
  // Uses find, so asking about an unknown room gives an empty list and adds no entry.
  const auto it = impl_->texts.find(std::string(room));
  return it == impl_->texts.end() ? std::vector<std::string>{} : it->second;
}

std::vector<std::optional<std::string>> LoopbackRelay::authorizations(std::string_view room) const {
  const std::lock_guard lock(impl_->mu);
  const auto it = impl_->auths.find(std::string(room));
  return it == impl_->auths.end() ? std::vector<std::optional<std::string>>{} : it->second;
}

bool LoopbackRelay::has_mac(std::string_view room) const {
  const std::lock_guard lock(impl_->mu);
  const auto it = impl_->presence.find(std::string(room));
  return it != impl_->presence.end() && it->second.first;
}

std::size_t LoopbackRelay::phones(std::string_view room) const {
  const std::lock_guard lock(impl_->mu);
  const auto it = impl_->presence.find(std::string(room));
  return it == impl_->presence.end() ? 0 : it->second.second;
}

std::size_t LoopbackRelay::accepted() const {
  const std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

void LoopbackRelay::drop_mac(std::string_view room) {
  std::promise<void> done;
  net::post(impl_->io, [impl = impl_.get(), room = std::string(room), &done] {
    if (const auto it = impl->rooms.find(room); it != impl->rooms.end() && it->second.mac) {
      // Passes a shared_ptr of its own, since ended() resets the room's mac and would otherwise
      // clear the very pointer it was given.
      impl->ended(std::shared_ptr<Peer>(it->second.mac));
    }
    done.set_value();
  });
  done.get_future().wait();
}

void LoopbackRelay::deafen(std::string_view room) {
  std::promise<void> done;
  net::post(impl_->io, [impl = impl_.get(), room = std::string(room), &done] {
    if (const auto it = impl->rooms.find(room); it != impl->rooms.end() && it->second.mac) {
      // The mac stays registered, so has_mac() is still true afterwards.
      it->second.mac->deafen();
    }
    done.set_value();
  });
  done.get_future().wait();
}

void LoopbackRelay::inject(std::string_view room, const std::array<std::uint8_t, 16>& peer,
                           std::string sealed) {
  std::promise<void> done;
  net::post(impl_->io,
            [impl = impl_.get(), room = std::string(room), peer, sealed = std::move(sealed), &done] {
              if (const auto it = impl->rooms.find(room); it != impl->rooms.end() && it->second.mac) {
                std::string framed(reinterpret_cast<const char*>(peer.data()), peer.size());
                // The same framing that message() gives a phone's data. When inject() returns the
                // message is queued, not necessarily sent.
                it->second.mac->send(true, framed + sealed);
              }
              done.set_value();
            });
  done.get_future().wait();
}

void LoopbackRelay::stop() {
  std::promise<void> done;
  net::post(impl_->io, [impl = impl_.get(), &done] {
    // A second stop, such as the destructor's after a test's own, does nothing. The network thread
    // keeps running, so other calls made after a stop still return.
    if (!impl->stopped) impl->shut_everything();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace talvo::testing
