// The holder's start-up: the handle, the pipes, the holder thread with its boot raced against the
// stop flag, the boot itself (spawn, initialize on version 2 or 1, load, resume or new session)
// and the killing of backend process groups.
#include "agents/holder/holder.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "agents/acp/acp_term.h"
#include "agents/backends/backend.h"
#include "agents/backends/pi_bridge.h"
#include "agents/backends/turn_failure.h"
#include "base/common/log.h"
#include "base/common/text.h"
#include "base/sync/locks.h"
#include "core/config/config.h"
#include "store/root/procs.h"
#include "workspace/session_extra.h"

namespace talvo::holder {
namespace {

// Buffer of each direction of a holder pipe.
constexpr int kHolderPipeBuffer = 262'144;
// The longest first line a connection takes, as for every later holder line: a longer one is
// dropped and the line after it is the hello, so a runaway writer cannot make the supervisor hold
// an unbounded line.
constexpr std::size_t kMaxHelloLine = std::size_t{64} << 20;

// Process groups of backend children that holders spawned and have not yet killed.
struct LiveGroupTable {
  sync::Mutex<sync::Unordered<"holder live groups">> mu;
  std::set<std::int32_t> groups;
};
LiveGroupTable& live_table() {
  static LiveGroupTable* table = new LiveGroupTable();  // never destroyed: the exit path may still drain it
  return *table;
}

// One line on standard error, whole.
void boot_say(const std::string& line) {
  const std::string whole = line + "\n";
  std::fwrite(whole.data(), 1, whole.size(), stderr);
  std::fflush(stderr);
}

// The backend's catalogue entry, none when the lookup fails (its traits then count as off).
backend::SpecRef spec_of(std::string_view id) {
  auto spec = backend::get(id);
  return spec ? *spec : nullptr;
}

// Kills the child's group once through the live table, then the child itself, and waits for it.
void reap_child(acp::AcpChild child, std::uint32_t pid) {
  reap_pgid(pid);
  // Dropping the child kills what is left of it, closes its stdin and reaps it.
  (void)child;
}

struct SpawnedChild {
  acp::AcpChild child;
  std::uint32_t pid = 0;
};

// Starts the backend child in a group of its own and registers the group (pgid cell, live table,
// process book) in one step, so the stop path always finds a child that exists.
std::expected<SpawnedChild, std::string> spawn_backend(const HoldArgs& args,
                                                       std::atomic<std::uint32_t>& pgid) {
  // pi speaks its own line protocol; its bridge presents it as an ACP child, resumed through its
  // start arguments.
  // The exit ends an agent's backend last (`holder::kill_all`), after everything it may still be
  // asked for.
  auto child =
      args.pi ? pi::spawn(args.program, args.args, args.env, args.cwd, args.session_id, proc::AtExit::owner)
              : acp::spawn(args.program, args.args, args.env, args.cwd, proc::AtExit::owner);
  if (!child) return std::unexpected(fmt::format("{}: {}", args.program, child.error().fmt()));
  const pid_t group = child->pgid();
  const std::uint32_t pid = group > 0 ? static_cast<std::uint32_t>(group) : 0;
  pgid.store(pid, std::memory_order_seq_cst);
  if (pid != 0) {
    {
      std::lock_guard lock(live_table().mu);
      live_table().groups.insert(static_cast<std::int32_t>(pid));
    }
    procs::add(static_cast<pid_t>(pid));
  }
  return SpawnedChild{std::move(*child), pid};
}

struct OpenedSession {
  std::string session_id;
  Json result;
  bool resumed = false;  // the saved session, not a new one
};

Json object_or_empty(Json v) { return v.is_null() ? Json::object() : std::move(v); }

std::expected<std::pair<Json, OpenedSession>, std::string> open_session_v1(acp::AcpChild& child,
                                                                           const HoldArgs& args,
                                                                           bool model_picker) {
  auto init = child.initialize(true, model_picker);
  if (!init) return std::unexpected(init.error().fmt());
  Json init_result = object_or_empty(std::move(*init));
  const std::string cwd = args.cwd.string();
  auto fresh = [&]() -> std::expected<std::pair<Json, OpenedSession>, std::string> {
    auto made = child.session_new(cwd);
    if (!made) return std::unexpected(made.error().fmt());
    return std::pair{init_result, OpenedSession{made->session_id, object_or_empty(std::move(made->result))}};
  };
  if (!args.session_id) return fresh();
  const std::string& sid = *args.session_id;

  const Json* load = json_at(init_result, "/agentCapabilities/loadSession");
  const bool can_load = load && *load == Json(true);
  if (!(can_load && args.replay_history) &&
      json_at(init_result, "/agentCapabilities/sessionCapabilities/resume")) {
    auto resumed = child.session_open("session/resume", sid, cwd);
    if (resumed)
      return std::pair{init_result, OpenedSession{sid, object_or_empty(std::move(*resumed)), true}};
  }
  auto loaded = child.session_open("session/load", sid, cwd);
  if (loaded) return std::pair{init_result, OpenedSession{sid, object_or_empty(std::move(*loaded)), true}};
  const std::string why = loaded.error().fmt();
  if (!is_missing_session_err(why)) return std::unexpected(why);
  boot_say(fmt::format("hold: load {}: {}; starting a new session", sid, why));
  return fresh();
}

std::expected<OpenedSession, std::string> open_session_v2(acp::AcpChild& child, const HoldArgs& args) {
  const std::string cwd = args.cwd.string();
  auto fresh = [&]() -> std::expected<OpenedSession, std::string> {
    auto made = child.session_new(cwd);
    if (!made) return std::unexpected(made.error().fmt());
    return OpenedSession{made->session_id, object_or_empty(std::move(made->result))};
  };
  if (!args.session_id) return fresh();
  const std::string& sid = *args.session_id;
  auto resumed = child.session_resume_v2(sid, cwd, args.replay_history);
  if (resumed) return OpenedSession{sid, object_or_empty(std::move(*resumed)), true};
  const std::string why = resumed.error().fmt();
  if (!is_missing_session_err(why)) return std::unexpected(why);
  boot_say(fmt::format("hold: v2 resume {}: {}; starting a new session", sid, why));
  return fresh();
}

constexpr std::string_view kStoppedDuringBoot = "stopped during the boot";

// How long a failed boot waits for the rest of a child's stderr once its output has ended.
constexpr auto kStderrSettle = std::chrono::milliseconds(500);

// The text a failed opening reports: a child that ended ("acp closed") adds the last line it wrote
// on stderr, which usually says why.
std::string opening_failure(const acp::AcpChild& child, std::string why) {
  if (why != "acp closed") return why;
  if (auto last = child.last_stderr_words(sync::deadline_after(kStderrSettle)))
    return fmt::format("acp closed: {}", *last);
  return why;
}

// The holder thread: the boot raced against the stop flag, the ready signal, then serving.
void run_hold(HoldArgs args, sync::Receiver<PipeEnd> conns, std::shared_ptr<StopFlag> stop,
              std::promise<Ready> ready, std::shared_ptr<std::atomic<std::uint32_t>> pgid) {
  // The boot blocks in requests to the child; a stop meanwhile kills the child's group, which
  // fails the request under way. A child spawned after that kill sees the flag right after its
  // spawn (the cell is written before the flag is read, the flag before the cell), so no child
  // outlives a stop.
  auto wake = std::make_shared<sync::Signal>();
  std::atomic<bool> boot_over{false};
  std::expected<Booted, std::string> booted = std::unexpected(std::string(kStoppedDuringBoot));
  {
    sync::TaskGroup watch("hold");
    stop->add_waker(wake);
    auto watcher = watch.start("hold-stop", [&](std::stop_token) {
      for (;;) {
        wake->wait();
        if (boot_over.load()) return;
        if (stop->is_set()) {
          reap_pgid(pgid->load(std::memory_order_seq_cst));
          return;
        }
      }
    });
    if (watcher) {
      booted = boot_and_open(args, *pgid, *stop);
    } else {
      booted = std::unexpected(watcher.error().fmt());
    }
    boot_over.store(true);
    wake->notify();
    (void)watch.stop_and_join(sync::Deadline::max());
    stop->remove_waker(wake);
  }

  if (stop->is_set()) {
    // The stop won: no ready value, the child's group is killed, the child dropped.
    reap_pgid(pgid->load(std::memory_order_seq_cst));
    return;
  }
  if (!booted) {
    ready.set_value(booted.error());
    {
      auto gone = std::move(conns);  // the attach channel reports closed from here on
    }
    boot_say(fmt::format("hold: {}", booted.error()));
    return;
  }
  bool grok_models = false;
  if (auto spec = spec_of(args.backend)) grok_models = spec->legacy_models;
  ready.set_value(booted->pid);
  serve(std::move(*booted), args, std::move(conns), std::move(stop), grok_models);
}

}  // namespace

PipeEnd& PipeEnd::operator=(PipeEnd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

PipeEnd::~PipeEnd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::pair<PipeEnd, PipeEnd>> make_pipe() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    return fail(error::Error::last_os_error());
  PipeEnd a(fds[0]);
  PipeEnd b(fds[1]);
  for (const int fd : fds) {
    for (const int opt : {SO_SNDBUF, SO_RCVBUF}) {
      if (::setsockopt(fd, SOL_SOCKET, opt, &kHolderPipeBuffer, sizeof kHolderPipeBuffer) != 0) {
        return fail(error::Error::last_os_error());
      }
    }
  }
  return std::pair{std::move(a), std::move(b)};
}

void Handle::kill() const { parts_.stop->set(); }

bool Handle::alive() const { return !parts_.conns.is_closed(); }

bool Handle::stopping() const { return parts_.stop->is_set(); }

namespace {

class HandleLink final : public agent::HolderLink {
 public:
  explicit HandleLink(Handle h) : h_(std::move(h)) {}
  void kill() const override { h_.kill(); }
  bool alive() const override { return h_.alive() && !h_.stopping(); }
  const Handle& handle() const { return h_; }

 private:
  Handle h_;
};

}  // namespace

const Handle* handle_of(const agent::HolderLink& link) {
  const auto* ours = dynamic_cast<const HandleLink*>(&link);
  return ours ? &ours->handle() : nullptr;
}

std::shared_ptr<const agent::HolderLink> Handle::link() const { return std::make_shared<HandleLink>(*this); }

std::uint32_t Handle::pgid() const { return parts_.pgid->load(std::memory_order_acquire); }

Result<std::pair<msg::Hello, PipeEnd>> Handle::connect_hello() const {
  auto pipe = make_pipe();
  if (!pipe) return fail(pipe.error());
  PipeEnd ours = std::move(pipe->first);
  if (!parts_.conns.send(std::move(pipe->second))) return fail(error::Error::io("the agent is gone"));
  // Reads exactly up to the first line feed, so everything after it stays in the pipe for the
  // caller's own reader.
  std::string line;
  bool dropping = false;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::recv(ours.fd(), buf, sizeof buf, MSG_PEEK);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(error::Error::last_os_error());
    }
    if (n == 0) return fail(error::Error::io("the agent is gone"));
    const std::string_view seen(buf, static_cast<std::size_t>(n));
    const auto nl = seen.find('\n');
    const std::size_t take = nl == std::string_view::npos ? seen.size() : nl + 1;
    std::size_t got = 0;
    while (got < take) {
      const ssize_t r = ::recv(ours.fd(), buf + got, take - got, 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        return fail(error::Error::last_os_error());
      }
      got += static_cast<std::size_t>(r);
    }
    const bool ended = nl != std::string_view::npos;
    if (dropping) {
      dropping = !ended;
      continue;
    }
    line.append(buf, take);
    if (line.size() - (ended ? 1 : 0) > kMaxHelloLine) {
      log::write_stderr("holder: dropped a first line over 64 MiB\n");
      line.clear();
      dropping = !ended;
      continue;
    }
    if (ended) break;
  }
  // The hello is parsed as it came, without its line feed and a carriage return before it.
  std::string_view hello_line(line);
  if (hello_line.ends_with('\n')) hello_line.remove_suffix(1);
  if (hello_line.ends_with('\r')) hello_line.remove_suffix(1);
  auto decoded = decode(hello_line);
  if (!decoded) return fail(decoded.error());
  msg::Hello hello;
  if (auto* h = std::get_if<msg::Hello>(&*decoded)) {
    hello = std::move(*h);
  } else {
    hello.status = "idle";
  }
  return std::pair{std::move(hello), std::move(ours)};
}

std::pair<Handle, std::future<Ready>> start(HoldArgs args) {
  auto [conns_tx, conns_rx] = sync::Channel<PipeEnd>::unbounded();
  auto stop = std::make_shared<StopFlag>();
  auto pgid = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::promise<Ready> ready;
  auto future = ready.get_future();
  Handle handle(Handle::Parts{conns_tx, stop, pgid});
  // The holder thread is the holder: it ends on the stop flag or when its attach channel closes,
  // and everything it starts runs in groups it joins before it returns.
  auto shared_ready = std::make_shared<std::promise<Ready>>(std::move(ready));
  auto started = sync::try_spawn(
      "holder", [args = std::move(args), rx = std::move(conns_rx), stop, shared_ready, pgid]() mutable {
        run_hold(std::move(args), std::move(rx), std::move(stop), std::move(*shared_ready), std::move(pgid));
      });
  if (!started) {
    shared_ready->set_value(started.error().fmt());
    conns_tx.close();
  }
  return {std::move(handle), std::move(future)};
}

void reap_pgid(std::uint32_t pgid) {
  if (pgid == 0) return;
  bool present = false;
  {
    std::lock_guard lock(live_table().mu);
    present = live_table().groups.erase(static_cast<std::int32_t>(pgid)) > 0;
  }
  if (!present) return;
  (void)::killpg(static_cast<pid_t>(pgid), SIGKILL);
  procs::remove(static_cast<pid_t>(pgid));
}

bool live_group(std::uint32_t pgid) {
  std::lock_guard lock(live_table().mu);
  return live_table().groups.contains(static_cast<std::int32_t>(pgid));
}

void kill_all() {
  {
    std::lock_guard lock(live_table().mu);
    for (const std::int32_t group : live_table().groups) (void)::killpg(group, SIGKILL);
    live_table().groups.clear();
  }
  acp_term::terms().kill_all();
}

const Json* json_at(const Json& v, std::string_view pointer) {
  const Json* at = &v;
  while (!pointer.empty()) {
    if (pointer.front() != '/' || !at->is_object()) return nullptr;
    pointer.remove_prefix(1);
    const auto end = pointer.find('/');
    const std::string key(pointer.substr(0, end));
    pointer = end == std::string_view::npos ? std::string_view() : pointer.substr(end);
    const auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

bool is_missing_session_err(std::string_view text) {
  const std::string lower = text::ascii_lower(text);
  for (const std::string_view needle : {"not found", "does not exist", "no such", "unknown session"}) {
    if (lower.find(needle) != std::string::npos) return true;
  }
  return false;
}

std::expected<Booted, std::string> boot_and_open(const HoldArgs& args, std::atomic<std::uint32_t>& pgid,
                                                 const StopFlag& stop) {
  const auto spec = spec_of(args.backend);
  const bool model_picker = spec && spec->model_picker;

  if (!args.pi && args.acp_v2) {
    auto spawned = spawn_backend(args, pgid);
    if (!spawned) return std::unexpected(spawned.error());
    if (stop.is_set()) {
      reap_child(std::move(spawned->child), spawned->pid);
      return std::unexpected(std::string(kStoppedDuringBoot));
    }
    auto init = spawned->child.initialize_v2(model_picker);
    if (init && init->version == acp::ProtocolVersion::V2) {
      spawned->child.set_extras(browser::session_extra_for(args.backend, args.env, true));
      auto opened = open_session_v2(spawned->child, args);
      if (!opened) {
        std::string why = opening_failure(spawned->child, std::move(opened.error()));
        reap_child(std::move(spawned->child), spawned->pid);
        return std::unexpected(std::move(why));
      }
      return Booted{std::move(spawned->child),
                    std::move(opened->session_id),
                    object_or_empty(std::move(init->result)),
                    spawned->pid,
                    true,
                    std::move(opened->result),
                    opened->resumed};
    }
    // Refused, failed or answered with version 1: a fresh child speaks version 1.
    reap_child(std::move(spawned->child), spawned->pid);
  }

  auto spawned = spawn_backend(args, pgid);
  if (!spawned) return std::unexpected(spawned.error());
  if (stop.is_set()) {
    reap_child(std::move(spawned->child), spawned->pid);
    return std::unexpected(std::string(kStoppedDuringBoot));
  }
  if (!args.pi) spawned->child.set_extras(browser::session_extra_for(args.backend, args.env, false));
  auto opened = open_session_v1(spawned->child, args, model_picker);
  if (!opened) {
    std::string why = opening_failure(spawned->child, std::move(opened.error()));
    reap_child(std::move(spawned->child), spawned->pid);
    return std::unexpected(std::move(why));
  }
  return Booted{std::move(spawned->child),
                std::move(opened->second.session_id),
                std::move(opened->first),
                spawned->pid,
                false,
                std::move(opened->second.result),
                opened->second.resumed};
}

}  // namespace talvo::holder
