/*
 * Turns Boost.Beast's callbacks into blocking calls backed by two threads. Connecting is a chain
 * of callbacks (resolve, TCP, TLS for wss, upgrade) whose outcome reaches the waiting caller
 * through connected(). Incoming data goes from read_next() through received() into a small inbox,
 * and deliver() moves it on to the bounded channel; a full inbox stops the reading until deliver()
 * takes a message. A send is posted to the network thread, queued there and answered through a
 * promise. An open link normally ends with a failing read, and shut_down() must finish before the
 * object goes, because callbacks hold bare pointers to it.
 */
#include "remote/websocket.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/sync/locks.h"

namespace talvo::remote {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

// The first and third texts are end reasons, for the relay's side and for this side; the second
// answers a send made on a link that is not open.
constexpr std::string_view kClosedLink = "relay closed the link";
constexpr std::string_view kNotOpen = "the relay link is closed";
constexpr std::string_view kClosedHere = "the link was closed";
// Received messages held between the network thread and the delivery thread; reading pauses at
// this many.
constexpr std::size_t kHandOver = 8;
// How long a closing link waits for the relay's answer to its close frame. A link still open when
// the runtime leaves closes on its way out, which gives its threads a second: a relay that never
// answers must not hold the close for anything near that.
constexpr auto kCloseLimit = std::chrono::milliseconds(250);
// How often a connecting caller asks whether it should stop.
constexpr auto kStopCheck = std::chrono::milliseconds(20);

ssl::context& tls_context() {
  // Made once and shared by every connection; OpenSSL's context is safe to use from many threads.
  static ssl::context* context = [] {
    // Never freed, so it stays valid for a connection that still runs while the process exits.
    auto* c = new ssl::context(ssl::context::tls_client);
    c->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    ErrorCode ec;
    c->set_default_verify_paths(ec);
    // The client rejects a certificate chain it cannot trust, so if loading the system's
    // certificates failed above, that shows up later as a failed handshake.
    c->set_verify_mode(ssl::verify_peer, ec);
    return c;
  }();
  return *context;
}

// Rounds up to whole seconds: a limit of 1500 ms reads "within 2s", and 15000 ms reads "within
// 15s".
std::string limit_text(std::chrono::milliseconds limit) {
  return fmt::format("relay did not connect within {}s",
                     std::chrono::ceil<std::chrono::seconds>(limit).count());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The connection. Everything that touches the stream runs on the network thread; the state
// shared with the owner's threads and the delivery thread is under `mu`.

struct WebSocket::Impl {
  // Moves forward only: connecting to open to ended, or from connecting straight to ended.
  enum class Phase : std::uint8_t { connecting, open, ended };

  // One queued message. `done` must be answered exactly once, since a second set_value on a
  // promise throws.
  struct Outgoing {
    bool binary = false;
    std::string data;
    std::shared_ptr<std::promise<Result<void>>> done;
  };

  explicit Impl(std::chrono::milliseconds limit)
      : channel(sync::Channel<WsMessage>::bounded(kInboxCapacity)),
        work(net::make_work_guard(io)),
        deadline(io),
        limit(limit) {}
  virtual ~Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Network thread.
  virtual void start_connect(WsUrl url, std::vector<std::pair<std::string, std::string>> headers) = 0;
  virtual void read_next() = 0;
  virtual void write_front() = 0;
  virtual void close_gracefully() = 0;
  virtual void drop_socket() = 0;
  // Ends a connect in progress, whichever step it is at.
  virtual void abort_connect() = 0;

  // Declared ahead of the guard, the timer and the derived class's resolver and stream, so it is
  // built before them and destroyed after them.
  net::io_context io;
  sync::Channel<WsMessage> channel;
  // Keeps io.run() going while no operation is pending, as when reading is paused and nothing is
  // being written. It is released when the link ends, so that the network thread can return.
  net::executor_work_guard<net::io_context::executor_type> work;
  net::steady_timer deadline;
  std::chrono::milliseconds limit;
  std::thread network;
  std::thread delivery;

  sync::Mutex<sync::Unordered<"websocket">> mu;
  sync::CondVar cv;
  Phase phase = Phase::connecting;
  bool upgraded = false;      // stays true when the link ends before the connecting caller looks
  bool close_posted = false;  // guarded by mu
  std::optional<std::string> connect_error;
  std::string abort_reason;  // why the owner ended the connect or the link
  std::deque<WsMessage> inbox;
  // True while no read is pending because the inbox filled up; deliver() then owes the restart.
  bool reading_paused = false;
  // No further message will enter the inbox. deliver() and shut_down() both wait for this.
  bool reading_ended = false;
  std::string reason;

  // Network thread only.
  std::deque<Outgoing> writes;
  bool writing = false;

  // --- network thread ---

  void connected(const ErrorCode& ec, std::string_view what) {
    deadline.cancel();
    // A success counts only if nobody gave up in the meantime: when the deadline or the caller's
    // stop has already set abort_reason, a handshake that still completes is treated as a failure
    // with that reason.
    std::unique_lock lock(mu);
    if (phase != Phase::connecting) return;
    if (!ec && abort_reason.empty()) {
      phase = Phase::open;
      upgraded = true;
      lock.unlock();
      cv.notify_all();
      read_next();
      return;
    }
    connect_error = !abort_reason.empty() ? abort_reason : fmt::format("{}: {}", what, ec.message());
    phase = Phase::ended;
    reading_ended = true;
    lock.unlock();
    cv.notify_all();
    drop_socket();
    work.reset();
  }

  void received(bool binary, std::string data) {
    bool pause = false;
    {
      // The message and the pause flag change under one lock, so deliver() cannot take the eighth
      // message without also seeing that it must restart the reading. Either this method or
      // deliver() starts the next read, which keeps a single read pending.
      const std::lock_guard lock(mu);
      inbox.push_back(WsMessage{binary, std::move(data)});
      pause = inbox.size() >= kHandOver;
      reading_paused = pause;
    }
    cv.notify_all();
    if (!pause) read_next();
  }

  void read_failed(const ErrorCode& ec) {
    std::string why;
    // These are the ways a relay's departure shows: a close frame, the end of the TCP stream, a
    // TLS stream cut without its closing notice, or a reset.
    if (ec == websocket::error::closed || ec == net::error::eof || ec == ssl::error::stream_truncated ||
        ec == net::error::connection_reset) {
      why = std::string(kClosedLink);
    } else {
      why = ec.message();
    }
    {
      const std::lock_guard lock(mu);
      // A reason given on this side wins over the read error it caused: after close(), the owner
      // sees "the link was closed" and not the text of an aborted read.
      if (reason.empty()) reason = abort_reason.empty() ? why : abort_reason;
      phase = Phase::ended;
      reading_ended = true;
    }
    cv.notify_all();
    // Closing the socket also makes a write in flight complete with an error, so wrote() answers
    // the one entry that fail_writes() leaves.
    drop_socket();
    fail_writes(std::string(kNotOpen));
    work.reset();
  }

  void queue_write(Outgoing out) {
    bool open = false;
    {
      // Checked again here because the link may have ended between the post in send() and this
      // callback.
      const std::lock_guard lock(mu);
      open = phase == Phase::open;
    }
    if (!open) {
      out.done->set_value(fail(error::Error::msg(std::string(kNotOpen))));
      return;
    }
    // One network thread runs the posted callbacks in order, and one write runs at a time, so
    // messages leave in the order they were posted.
    writes.push_back(std::move(out));
    if (!writing) write_front();
  }

  void wrote(const ErrorCode& ec) {
    Outgoing done = std::move(writes.front());
    writes.pop_front();
    writing = false;
    if (ec) {
      done.done->set_value(fail(error::Error::msg(ec.message())));
      fail_writes(ec.message());
      // The phase is not changed here: with the socket closed the read fails, and read_failed()
      // ends the link.
      drop_socket();
      return;
    }
    done.done->set_value(Result<void>{});
    if (!writes.empty()) write_front();
  }

  void fail_writes(const std::string& why) {
    // The write in flight (when `writing`) is answered by its own completion.
    const std::size_t keep = writing ? 1 : 0;
    // Removes from the back so that the front entry, whose bytes the pending write still uses,
    // stays in place. With three entries and a write in flight, the last two fail here.
    while (writes.size() > keep) {
      writes.back().done->set_value(fail(error::Error::msg(why)));
      writes.pop_back();
    }
  }

  // --- owner's threads ---

  void deliver() {
    for (;;) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !inbox.empty() || reading_ended; });
      // Reading may have ended with messages still waiting. They are handed over first, and the
      // channel closes only after the last one.
      if (inbox.empty()) break;
      WsMessage message = std::move(inbox.front());
      inbox.pop_front();
      const bool resume = reading_paused && !reading_ended;
      reading_paused = false;
      // Posted because only the network thread may touch the stream. With the channel full at 256,
      // one message in this thread's hands and 8 in the inbox, up to 265 messages wait before
      // reading stops.
      if (resume) net::post(io, [this] { read_next(); });
      lock.unlock();
      // False once the owner is gone; the rest is then dropped as it comes.
      (void)channel.sender.send(std::move(message));
    }
    channel.sender.close();
  }

  Result<void> send(bool binary, std::string_view data) {
    auto done = std::make_shared<std::promise<Result<void>>>();
    auto outcome = done->get_future();
    {
      // Posted under the lock while open, so the network thread is still running to take it.
      const std::lock_guard lock(mu);
      if (phase != Phase::open) return fail(error::Error::msg(std::string(kNotOpen)));
      net::post(io, [this, out = Outgoing{binary, std::string(data), done}]() mutable {
        queue_write(std::move(out));
      });
    }
    // A timeout ends the whole link, because the message may be partly written and later ones
    // could not pass it.
    if (outcome.wait_for(kSendLimit) != std::future_status::ready) {
      end("the relay did not take a message within 30s");
      return fail(error::Error::msg("the relay did not take a message within 30s"));
    }
    try {
      return outcome.get();
    } catch (const std::future_error&) {
      return fail(error::Error::msg(std::string(kNotOpen)));
    }
  }

  // Ends the link with `why` as its reason: a close frame first while it is open.
  void end(std::string why) {
    {
      const std::lock_guard lock(mu);
      // The first reason stays, so the close that shut_down() asks for does not replace an earlier
      // one such as a send timeout.
      if (abort_reason.empty()) abort_reason = std::move(why);
      // One close per link: a second close frame while the first is under way is a fault.
      if (phase != Phase::open || std::exchange(close_posted, true)) return;
      net::post(io, [this] { close_gracefully(); });
    }
  }

  // Stops both threads; after it the object can go.
  void shut_down() {
    // Comes first so that delivery drops what is left instead of waiting for the owner. A paused
    // reader has to be restarted this way, because only a read that completes can report the end.
    channel.receiver.close();
    end(std::string(kClosedHere));
    {
      std::unique_lock lock(mu);
      // The escalation has three steps: 500 ms for the close handshake, twice its own 250 ms
      // limit; then the socket is dropped and the read has 1 s to fail; then io is stopped
      // outright. If reading has already ended, both waits return at once.
      if (!cv.wait_for(lock, 2 * kCloseLimit, [&] { return reading_ended; })) {
        net::post(io, [this] { drop_socket(); });
      }
    }
    {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, std::chrono::seconds(1), [&] { return reading_ended; })) io.stop();
    }
    if (network.joinable()) network.join();
    {
      const std::lock_guard lock(mu);
      // A stopped io never runs read_failed(), so the flag is raised here too; otherwise delivery
      // would wait forever and the join below would hang.
      reading_ended = true;
      phase = Phase::ended;
    }
    cv.notify_all();
    if (delivery.joinable()) delivery.join();
  }
};

namespace {

template <class Next>
struct Connection final : WebSocket::Impl {
  static constexpr bool kSecure = !std::is_same_v<Next, beast::tcp_stream>;

  explicit Connection(std::chrono::milliseconds limit) : Impl(limit), resolver(io), ws(make_stream()) {}

  websocket::stream<Next> make_stream() {
    if constexpr (kSecure) {
      return websocket::stream<Next>(io, tls_context());
    } else {
      return websocket::stream<Next>(io);
    }
  }

  void start_connect(WsUrl url, std::vector<std::pair<std::string, std::string>> headers) override {
    target = std::move(url);
    extra = std::move(headers);
    deadline.expires_after(limit);
    deadline.async_wait([this](const ErrorCode& ec) {
      if (ec) return;
      {
        const std::lock_guard lock(mu);
        // Cancelling a timer does not recall a callback that is already queued, so this one can
        // still run without an error after the connect has finished.
        if (phase != Phase::connecting) return;
        if (abort_reason.empty()) abort_reason = limit_text(limit);
      }
      abort_connect();
    });
    resolver.async_resolve(target.host, target.port,
                           [this](const ErrorCode& ec, const tcp::resolver::results_type& found) {
                             if (ec) return connected(ec, "could not resolve " + target.host);
                             beast::get_lowest_layer(ws).async_connect(
                                 found, [this](const ErrorCode& ec2, const tcp::endpoint&) {
                                   if (ec2) return connected(ec2, "could not connect to the relay");
                                   secure_then_upgrade();
                                 });
                           });
  }

  void secure_then_upgrade() {
    if constexpr (kSecure) {
      auto& tls = ws.next_layer();
      // Sends the host name in the TLS handshake, so a server with several names can choose the
      // matching certificate. It must be set before the handshake starts.
      if (SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str()) != 1) {
        return connected(net::error::invalid_argument, "could not name the relay host for TLS");
      }
      // The context checks only that the chain is trusted; this ties the certificate to the host
      // being connected to.
      tls.set_verify_callback(ssl::host_name_verification(target.host));
      tls.async_handshake(ssl::stream_base::client, [this](const ErrorCode& ec) {
        if (ec) return connected(ec, "TLS with the relay failed");
        upgrade();
      });
    } else {
      upgrade();
    }
  }

  void upgrade() {
    // The connect deadline covers the upgrade; the stream's own limit applies to the close only.
    websocket::stream_base::timeout t{};
    t.handshake_timeout = websocket::stream_base::none();
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws.set_option(t);
    ws.set_option(websocket::stream_base::decorator([this](websocket::request_type& req) {
      req.set(beast::http::field::user_agent, "talvo");
      // set() replaces a field of the same name, so a caller's header can override the user agent,
      // and the last of two equal names wins.
      for (const auto& [name, value] : extra) req.set(name, value);
    }));
    const bool default_port = target.port == (kSecure ? "443" : "80");
    std::string host = target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
    if (!default_port) host += ":" + target.port;
    ws.async_handshake(host, target.target, [this](const ErrorCode& ec) {
      if (!ec) {
        websocket::stream_base::timeout t2{};
        // Beast applies this one limit to both the opening and the closing handshake. Set before
        // the upgrade, 250 ms would cut a slow connect short.
        t2.handshake_timeout = kCloseLimit;
        t2.idle_timeout = websocket::stream_base::none();
        t2.keep_alive_pings = false;
        ws.set_option(t2);
      }
      connected(ec, "the relay refused the websocket upgrade");
    });
  }

  void read_next() override {
    ws.async_read(buffer, [this](const ErrorCode& ec, std::size_t) {
      if (ec) return read_failed(ec);
      std::string data = beast::buffers_to_string(buffer.data());
      // Emptied before received(), which may start the next read at once; that read appends to the
      // buffer, and leftovers would become part of the next message.
      buffer.consume(buffer.size());
      received(ws.got_binary(), std::move(data));
    });
  }

  void write_front() override {
    writing = true;
    ws.binary(writes.front().binary);
    // The buffer only points at the queued string. Adding to the back of a deque leaves its front
    // element in place, and wrote() removes it only after the write completes.
    ws.async_write(net::buffer(writes.front().data), [this](const ErrorCode& ec, std::size_t) { wrote(ec); });
  }

  void close_gracefully() override {
    if (!ws.is_open()) return drop_socket();
    ws.async_close(websocket::close_code::normal, [this](const ErrorCode& ec) {
      // A close that succeeds needs no more here, since reading from a closed stream fails and
      // read_failed() does the rest.
      if (ec) drop_socket();
    });
  }

  void abort_connect() override {
    // The step under way completes with an error and calls connected(), which reports abort_reason
    // instead of that error.
    resolver.cancel();
    drop_socket();
  }

  void drop_socket() override {
    ErrorCode ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  tcp::resolver resolver;
  websocket::stream<Next> ws;
  beast::flat_buffer buffer;
  WsUrl target;
  std::vector<std::pair<std::string, std::string>> extra;
};

}  // namespace

Result<std::shared_ptr<WebSocket>> WebSocket::connect(
    std::string_view url, std::vector<std::pair<std::string, std::string>> headers,
    std::chrono::milliseconds limit, const std::function<bool()>& stopped) {
  if (auto ok = check_request(url, headers); !ok) return fail(std::move(ok.error()));
  auto parsed = parse_ws_url(url);
  if (!parsed) return fail(std::move(parsed.error()));

  std::shared_ptr<Impl> impl;
  try {
    if (parsed->secure) {
      impl = std::make_shared<Connection<beast::ssl_stream<beast::tcp_stream>>>(limit);
    } else {
      impl = std::make_shared<Connection<beast::tcp_stream>>(limit);
    }
  } catch (const std::exception& e) {
    return fail(error::Error::msg(fmt::format("could not set up the relay link: {}", e.what())));
  }
  // Queued before the thread starts, so the connect is the first thing io.run() finds.
  net::post(impl->io, [raw = impl.get(), u = std::move(*parsed), h = std::move(headers)]() mutable {
    raw->start_connect(std::move(u), std::move(h));
  });
  try {
    impl->network = std::thread([raw = impl.get()] {
      sync::detail::set_thread_name("relay-net");
      raw->io.run();
    });
  } catch (const std::system_error& e) {
    return fail(error::Error::msg(fmt::format("could not start the relay link: {}", e.what())));
  }

  {
    std::unique_lock lock(impl->mu);
    while (impl->phase == Impl::Phase::connecting) {
      // Asked with `mu` held, so a slow answer delays the network thread's report. Once a reason
      // is set, by this stop or by the deadline, it is not asked again, and the loop waits for
      // connected() to end the phase.
      if (stopped && impl->abort_reason.empty() && stopped()) {
        impl->abort_reason = "stopped";
        net::post(impl->io, [raw = impl.get()] {
          raw->deadline.cancel();
          raw->abort_connect();
        });
      }
      impl->cv.wait_for(lock, kStopCheck);
    }
  }
  if (!impl->upgraded) {
    std::string why = impl->connect_error.value_or(std::string(kNotOpen));
    impl->shut_down();
    return fail(error::Error::msg(std::move(why)));
  }
  try {
    impl->delivery = std::thread([raw = impl.get()] {
      sync::detail::set_thread_name("relay-in");
      raw->deliver();
    });
  } catch (const std::system_error& e) {
    // The link is already open at this point, so the network thread has to be stopped and joined
    // before the object is released.
    impl->shut_down();
    return fail(error::Error::msg(fmt::format("could not start the relay link: {}", e.what())));
  }
  return std::shared_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Blocks until both threads have ended, which can take about 1.5 s of waiting when the relay does
// not answer.
WebSocket::~WebSocket() { impl_->shut_down(); }

// The reference points into this object and must not be used after the WebSocket is destroyed.
sync::Receiver<WsMessage>& WebSocket::messages() { return impl_->channel.receiver; }

std::string WebSocket::end_reason() const {
  const std::lock_guard lock(impl_->mu);
  return impl_->reason;
}

Result<void> WebSocket::send_binary(std::string_view data) { return impl_->send(true, data); }
Result<void> WebSocket::send_text(std::string_view text) { return impl_->send(false, text); }

// Only asks for the close and returns; the threads are joined in the destructor.
void WebSocket::close() { impl_->end(std::string(kClosedHere)); }

}  // namespace talvo::remote
