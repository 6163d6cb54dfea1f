/*
 * Runs shells on pseudo-terminals, turns their output and state into events, and keeps their
 * sessions in a table. Hub::open and Hub::run go through starting_ one at a time per key;
 * spawn_session then starts the shell, an output thread that feeds emit_output and a wait thread
 * that drives poll_busy. Both kinds of ending meet in finish, which acts once per session: the
 * wait thread passes it an exit code, the hub passes none. The hub takes a session out of its
 * table before finishing it, so events go out with the table unlocked.
 */
#include "workspace/term.h"

#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stop_token>

#include "base/common/base64.h"
#include "base/common/text.h"
#include "base/json/json.h"
#include "workspace/files.h"

// POSIX leaves the declaration of this variable to the program; child_env walks it.
extern char** environ;

namespace talvo::term {

namespace {

using namespace std::chrono_literals;

// How often the wait thread looks for the shell's exit, and how often it polls busy.
constexpr auto kExitCheck = 40ms;
constexpr auto kBusyPoll = 400ms;
// How long kill_all waits for the closed shells to be reaped.
constexpr auto kReapWait = 2s;

// Tests existence only, following symbolic links; it does not check that the path can be executed.
// An empty path counts as missing.
bool path_exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// The strings of `entry` point into `buf`, so the shell's path is copied out before the buffer
// goes. A user without an entry, or an entry that does not fit the buffer, gives nullopt and
// default_shell moves on.
std::optional<std::string> login_shell() {
  std::vector<char> buf(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_shell == nullptr) {
    return std::nullopt;
  }
  return text::lossy_utf8(found->pw_shell);
}

// Once the session's threads run, callers hold busy_mu here, so the events leave in the order in
// which `busy` changed.
void send_busy(const Session& session, state::EventSink& events, bool busy) {
  Json params = Json::object();
  params["worktree_id"] = session.worktree_id;
  params["term_id"] = session.term_id;
  params["busy"] = busy;
  events.send_event("terminal.busy", std::move(params));
}

// The separator byte keeps pairs apart that would otherwise join to the same text: "ab" with "c"
// and "a" with "bc" give different keys.
std::string table_key(std::string_view worktree_id, std::string_view term_id) {
  std::string key;
  key.reserve(worktree_id.size() + 1 + term_id.size());
  key.append(worktree_id);
  key += '\x01';
  key.append(term_id);
  return key;
}

// The arguments come as columns, rows, but pty::Size takes rows first. A request for 1000 columns
// and 0 rows becomes 2 rows by 500 columns.
pty::Size clamped(std::uint16_t cols, std::uint16_t rows) {
  return pty::Size{std::clamp<std::uint16_t>(rows, 2, 200), std::clamp<std::uint16_t>(cols, 2, 500)};
}

// The output thread: every read becomes one event at once, until the output ends, a read fails
// or the hub's task group stops.
void stream_output(pty::Reader reader, const std::shared_ptr<Session>& session, const Events& events,
                   const std::stop_token& stop) {
  sync::Signal wake;
  const int wake_fd = wake.pollable();
  // Declared after `wake`, so it is destroyed first and the callback cannot touch a dead signal.
  // If the stop was already requested, the callback runs right here and the stop is not missed.
  const std::stop_callback on_stop(stop, [&wake] { wake.notify(); });
  std::vector<char> buf(kReadChunk);
  while (!stop.stop_requested()) {
    std::array<pollfd, 2> fds{pollfd{reader.fd(), POLLIN, 0}, pollfd{wake_fd, POLLIN, 0}};
    // Without a wake descriptor the stop is noticed by a poll that times out now and then.
    const int ready = ::poll(fds.data(), wake_fd >= 0 ? 2 : 1, wake_fd >= 0 ? -1 : 100);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Only a wake or a timeout: go back and test the stop. Any other event on the terminal, a
    // hang-up included, goes on to the read, whose empty or failed result ends the thread.
    if (fds[0].revents == 0) continue;
    const auto got = reader.read(buf);
    if (!got || *got == 0) return;
    emit_output(*session, *events, std::string_view(buf.data(), *got));
  }
}

// What the wait thread alone owns once it starts; `exit_tx` is empty for an interactive shell.
struct Waiting {
  pty::Child child;
  sync::Receiver<std::monostate> kill_rx;
  std::optional<ExitSender> exit_tx;
};

// The wait thread: watches for the shell's exit and polls busy; a kill message (or the task
// group's stop) makes it kill and reap the shell instead.
void watch_shell(Waiting w, const std::shared_ptr<Session>& session, const Events& events,
                 const std::stop_token& stop) {
  auto next_poll = sync::Clock::now() + kBusyPoll;
  std::optional<int> code;
  for (;;) {
    // Two layers are tested: the call must have succeeded and must hold an exit code. An error
    // therefore counts as "still running" and the loop goes on.
    if (auto done = w.child.try_wait(); done && *done) {
      code = **done;
      break;
    }
    if (sync::Clock::now() >= next_poll) {
      next_poll = sync::Clock::now() + kBusyPoll;
      poll_busy(*session, *events);
    }
    // This wait is also the loop's pause: without a message it lasts 40 ms, so a busy poll falls
    // on the first round at or after its 400 ms. A closed channel counts as a kill message, since
    // finish drops the sender after sending.
    const auto message = w.kill_rx.recv_for(kExitCheck);
    if (message || message.error() == sync::RecvError::closed || stop.stop_requested()) {
      (void)w.child.kill();
      (void)w.child.wait();
      // Dropping the sender without a value tells the holder of the receiver that the command did
      // not end by itself.
      w.exit_tx.reset();
      break;
    }
  }
  if (code) {
    // The exit event goes out before the code reaches the caller of Hub::run. finish also sends a
    // kill message to this thread's own channel, which is no longer read because the loop has
    // ended.
    finish(*session, *code, *events);
    if (w.exit_tx) (void)w.exit_tx->send(*code);
  }
  session->reaped.set();
}

}  // namespace

// A command session starts out busy and poll_busy leaves it alone, so it stays busy until finish
// clears the flag.
Session::Session(std::string worktree_id, std::string term_id, std::optional<int> master_fd,
                 std::uint64_t gen, pty::Writer writer, pty::Master master, KillSender kill_tx, pid_t pid,
                 bool runs_command)
    : worktree_id(std::move(worktree_id)),
      term_id(std::move(term_id)),
      master_fd(master_fd),
      gen(gen),
      writer(std::move(writer)),
      master(std::move(master)),
      kill_tx(std::move(kill_tx)),
      pid(pid),
      runs_command(runs_command),
      busy(runs_command) {}

// With the tail full at 262144 bytes, a chunk of 100 drops the oldest 100 and then the rest of the
// line that was cut. Without a line feed the full 262144 bytes stay. A tail of exactly the limit
// is left untouched.
void append_tail(std::string& tail, std::string_view chunk) {
  tail.append(chunk);
  if (tail.size() <= kTailLimit) return;
  tail.erase(0, tail.size() - kTailLimit);
  // A client replays the tail from its first byte: start it at a line start.
  if (const auto nl = tail.find('\n'); nl != std::string::npos) tail.erase(0, nl + 1);
}

// A candidate that is unset, empty, not UTF-8 or missing on disk is passed over. The last one,
// /bin/sh, is returned without a check, so the result is never empty.
std::string default_shell() {
  if (const char* own = std::getenv("SHELL"); own != nullptr && *own != '\0' && text::is_utf8(own)) {
    if (path_exists(own)) return own;
  }
  if (auto user = login_shell(); user && path_exists(*user)) return *user;
  if (path_exists("/bin/zsh")) return "/bin/zsh";
  return "/bin/sh";
}

std::vector<std::string> child_env(const Command* command) {
  std::vector<std::string> env;
  const auto set = [&env](std::string_view name, std::string_view value) {
    // Such a pair is dropped silently: the name "A=B" with the value "c" would become "A=B=c",
    // which the child reads as a variable A.
    if (name.empty() || name.find('=') != std::string_view::npos) return;
    std::string entry = std::string(name) + "=" + std::string(value);
    const auto it = std::ranges::find_if(env, [&](const std::string& e) {
      // The byte after the name must be '=', so setting TERM does not overwrite TERMINAL. The size
      // test comes first to keep that index in range.
      return e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=';
    });
    if (it != env.end()) {
      *it = std::move(entry);
    } else {
      env.push_back(std::move(entry));
    }
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    const auto name = entry.substr(0, eq);
    if (name == "TERM" || name == "COLORTERM") continue;
    env.emplace_back(entry);
  }
  set("TERM", "xterm-256color");
  set("COLORTERM", "truecolor");
  // Applied last, so a command may also replace TERM and COLORTERM.
  if (command != nullptr) {
    for (const auto& [name, value] : command->env) set(name, value);
  }
  return env;
}

Result<pty::Child> spawn_shell(const pty::Slave& slave, const std::string& shell, const std::string& cwd,
                               bool login, const Command* command) {
  // For a login shell with a command the arguments are "-l", "-c" and the whole command text as
  // one argument, which the shell itself splits and expands.
  pty::Spawn what{.program = shell, .args = {}, .cwd = cwd, .env = child_env(command)};
  if (login) what.args.emplace_back("-l");
  if (command != nullptr) {
    what.args.emplace_back("-c");
    what.args.push_back(command->cmd);
  }
  return pty::spawn(slave, what);
}

Result<std::shared_ptr<Session>> spawn_session(std::string worktree_id, std::string term_id,
                                               const std::string& cwd, pty::Size size, std::uint64_t gen,
                                               std::optional<Run> run, const Events& events,
                                               sync::TaskGroup& threads) {
  // Checked before the terminal is opened, so a vanished directory gives its own error rather than
  // a failed start.
  if (struct stat st{}; ::stat(cwd.c_str(), &st) != 0) return fail(error::Error::lost());
  const std::string shell = default_shell();
  auto pair = pty::open(size);
  if (!pair) return fail(pair.error());
  // Points into `run`, which must stay in place until both start attempts are over; only its
  // `exit_tx` is moved out later.
  const Command* command = run ? &run->command : nullptr;
  auto child = spawn_shell(pair->slave, shell, cwd, true, command);
  // If the login start fails, the same shell is tried once more without "-l", and the error of
  // that second try is the one reported.
  if (!child) {
    auto plain = spawn_shell(pair->slave, shell, cwd, false, command);
    if (!plain) return fail(plain.error());
    child.emplace(std::move(*plain));
  }
  // The shell holds the slave side now; the output ends when the last of its holders closes it.
  pair->slave.fd.reset();

  auto reader = pair->master.clone_reader();
  if (!reader) return fail(reader.error());
  auto writer = pair->master.take_writer();
  if (!writer) return fail(writer.error());
  auto kill = sync::Channel<std::monostate>::unbounded();
  // The descriptor and the pid are read before `master` and `child` are moved away. A negative
  // descriptor becomes nullopt, which turns busy polling off; an unusable pid becomes 0.
  const int fd = pair->master.fd();
  const std::optional<int> master_fd = fd >= 0 ? std::optional<int>(fd) : std::nullopt;
  const pid_t pid = child->pid() > 0 ? child->pid() : 0;
  auto session = std::make_shared<Session>(std::move(worktree_id), std::move(term_id), master_fd, gen,
                                           std::move(*writer), std::move(pair->master),
                                           std::move(kill.sender), pid, run.has_value());
  // Sent without busy_mu: neither thread has started and the session is not in the table yet, so
  // nothing else can change `busy`.
  if (session->runs_command) send_busy(*session, *events, true);

  // A thread that cannot start ends the session at once: no event of it announces busy any
  // more, and its shell is killed and reaped (by the Child's end) before the error is returned.
  auto started = threads.start("term-out-" + session->worktree_id,
                               [reader = std::move(*reader), session, events](std::stop_token stop) mutable {
                                 stream_output(std::move(reader), session, events, stop);
                               });
  if (!started) {
    finish(*session, std::nullopt, *events);
    return fail(started.error());
  }
  // From here the wait thread owns the child, so kills travel through the session's `kill_tx`
  // rather than through the child directly.
  Waiting waiting{std::move(*child), std::move(kill.receiver),
                  run ? std::move(run->exit_tx) : std::optional<ExitSender>()};
  started = threads.start("term-wait-" + session->worktree_id,
                          [waiting = std::move(waiting), session, events](std::stop_token stop) mutable {
                            watch_shell(std::move(waiting), session, events, stop);
                          });
  if (!started) {
    finish(*session, std::nullopt, *events);
    // The wait thread that would have set this never ran.
    session->reaped.set();
    return fail(started.error());
  }
  return session;
}

// The tail and `seq` change under one lock, so open_info sees both changes or neither. Around
// chunk 7 a snapshot either lacks it and has `next_seq` 7, or holds it and has 8. The event leaves
// after the unlock, so chunk 7 can still arrive after a snapshot that holds it; the client skips
// it by number.
void emit_output(Session& session, state::EventSink& events, std::string_view chunk) {
  std::uint64_t n = 0;
  {
    auto tail = session.tail.lock();
    tail->append(chunk.data(), chunk.size());
    n = session.seq.fetch_add(1);
    // Trimming after the number is taken keeps the replay and `next_seq` of a snapshot together.
    if (tail->size() > kTailLimit) append_tail(*tail, {});
  }
  Json params = Json::object();
  params["worktree_id"] = session.worktree_id;
  params["term_id"] = session.term_id;
  params["gen"] = session.gen;
  params["seq"] = n;
  params["data"] = base64::encode(chunk);
  events.send_event("terminal.output", std::move(params));
}

void poll_busy(Session& session, state::EventSink& events) {
  if (session.runs_command || !session.master_fd) return;
  const std::lock_guard held(session.busy_mu);
  // A finished session stays not busy: its shell is being killed, and its end was announced.
  if (session.exited.load()) return;
  const pid_t group = pty::foreground_group(*session.master_fd);
  // A shell waiting at its prompt holds the foreground with its own group. With shell pid 500, a
  // foreground group 512 means busy and 500 means idle; zero or a negative result counts as idle.
  const bool now = group > 0 && group != session.pid;
  // The exchange returns the old value, so an event goes out only when the state changes, not at
  // each poll.
  if (session.busy.exchange(now) != now) send_busy(session, events, now);
}

void finish(Session& session, std::optional<std::int32_t> code, state::EventSink& events) {
  // The exchange lets exactly one caller through, even when a natural exit and a close by the hub
  // meet. The flag is set before busy_mu is taken: a poll already inside announces first and is
  // then corrected below, and a later one sees the flag and leaves.
  if (session.exited.exchange(true)) return;
  {
    auto kill_tx = session.kill_tx.lock();
    if (*kill_tx) (void)(*kill_tx)->send(std::monostate{});
    kill_tx->reset();
  }
  // Writes reach the terminal unbuffered, so there is nothing to flush; taking the writer's lock
  // here would only wait behind a write blocked on a shell that no longer reads.
  {
    const std::lock_guard held(session.busy_mu);
    if (session.busy.exchange(false)) send_busy(session, events, false);
  }
  if (code) {
    Json params = Json::object();
    params["worktree_id"] = session.worktree_id;
    params["term_id"] = session.term_id;
    params["gen"] = session.gen;
    params["code"] = *code;
    events.send_event("terminal.exit", std::move(params));
  }
}

// Only the tail and `next_seq` are read as one; `busy` and `exited` are read afterwards and may be
// newer than the replay. It takes the tail lock, so the caller must not hold another lock of the
// session.
OpenInfo open_info(Session& session, const std::string& cwd) {
  OpenInfo info;
  {
    auto tail = session.tail.lock();
    info.replay = base64::encode(*tail);
    info.next_seq = session.seq.load();
  }
  info.gen = session.gen;
  info.busy = session.busy.load();
  info.exited = session.exited.load();
  info.shell = default_shell();
  info.cwd = cwd;
  return info;
}

// ---------------------------------------------------------------------------------------------
// Hub

Hub::Hub(Events events) : events_(std::move(events)) {}

Hub::~Hub() { kill_all(); }

Result<OpenInfo> Hub::open(std::string_view worktree_id, std::string_view term_id, const std::string& cwd,
                           std::uint16_t cols, std::uint16_t rows, bool restart) {
  const std::string key = table_key(worktree_id, term_id);
  const pty::Size size = clamped(cols, rows);
  for (;;) {
    std::optional<Result<OpenInfo>> opened;
    // If another call for the key is under way, this waits for it without running the lambda,
    // `opened` stays empty and the loop tries again. Of two overlapping opens, the first starts
    // the shell and the second then finds it in the table.
    starting_.run(key, [&] {
      opened.emplace(open_alone(key, worktree_id, term_id, cwd, size, restart));
      return true;
    });
    if (opened) return std::move(*opened);
  }
}

Result<OpenInfo> Hub::open_alone(const std::string& key, std::string_view worktree_id,
                                 std::string_view term_id, const std::string& cwd, pty::Size size,
                                 bool restart) {
  {
    auto table = sessions_.lock();
    if (const auto it = table->find(key); it != table->end()) {
      Session& session = *it->second;
      // A running session is kept even when `restart` is set. The table stays locked through the
      // resize and the snapshot, so the session cannot be removed in between.
      if (!session.exited.load()) {
        (void)session.master.lock()->resize(size);
        return open_info(session, cwd);
      }
      if (!restart && session.runs_command) return open_info(session, cwd);
    }
  }
  // The old session goes before the new one starts, so a failed start leaves the key without a
  // terminal.
  kill(worktree_id, term_id);
  const std::uint64_t gen = next_gen_.fetch_add(1);
  auto session = spawn_session(std::string(worktree_id), std::string(term_id), cwd, size, gen, std::nullopt,
                               events_, threads_);
  if (!session) return fail(session.error());
  // Taken before insert moves the pointer away. Output that has already arrived is in the replay,
  // and `next_seq` accounts for it.
  OpenInfo info = open_info(**session, cwd);
  insert(key, std::move(*session));
  return info;
}

Result<ExitReceiver> Hub::run(std::string_view worktree_id, std::string_view term_id, const std::string& cwd,
                              Command command) {
  const std::string key = table_key(worktree_id, term_id);
  for (;;) {
    std::optional<Result<ExitReceiver>> ran;
    starting_.run(key, [&] {
      // Moving out of `command` inside the loop works because the lambda runs at most once: when
      // it has run, `ran` is set and the loop returns.
      ran.emplace(run_alone(key, worktree_id, term_id, cwd, std::move(command)));
      return true;
    });
    if (ran) return std::move(*ran);
  }
}

Result<ExitReceiver> Hub::run_alone(const std::string& key, std::string_view worktree_id,
                                    std::string_view term_id, const std::string& cwd, Command command) {
  kill(worktree_id, term_id);
  // One slot is enough for the single code, so the wait thread does not block when nobody is
  // receiving.
  auto exit = sync::Channel<std::int32_t>::bounded(1);
  const std::uint64_t gen = next_gen_.fetch_add(1);
  auto session = spawn_session(std::string(worktree_id), std::string(term_id), cwd, pty::Size{30, 100}, gen,
                               Run{std::move(command), std::move(exit.sender)}, events_, threads_);
  if (!session) return fail(session.error());
  insert(key, std::move(*session));
  return std::move(exit.receiver);
}

void Hub::insert(const std::string& key, std::shared_ptr<Session> session) {
  std::shared_ptr<Session> displaced;
  {
    auto table = sessions_.lock();
    // For a new key the index operator creates an empty pointer, so `displaced` is null and
    // nothing is finished.
    displaced = std::exchange((*table)[key], std::move(session));
  }
  if (displaced) finish(*displaced, std::nullopt, *events_);
}

// Returns without waiting for the shell to die; the wait thread does the killing and reaping.
void Hub::kill(std::string_view worktree_id, std::string_view term_id) {
  std::shared_ptr<Session> removed;
  {
    auto table = sessions_.lock();
    if (const auto it = table->find(table_key(worktree_id, term_id)); it != table->end()) {
      removed = std::move(it->second);
      table->erase(it);
    }
  }
  if (removed) finish(*removed, std::nullopt, *events_);
}

// `which` runs while the table is locked, so it must not call back into the hub. The callers
// finish the returned sessions after the unlock.
std::vector<std::shared_ptr<Session>> Hub::take(const std::function<bool(const Session&)>& which) {
  std::vector<std::shared_ptr<Session>> removed;
  auto table = sessions_.lock();
  for (auto it = table->begin(); it != table->end();) {
    if (which(*it->second)) {
      removed.push_back(std::move(it->second));
      it = table->erase(it);
    } else {
      ++it;
    }
  }
  return removed;
}

void Hub::kill_worktree(std::string_view worktree_id) {
  for (const auto& session : take([&](const Session& s) { return s.worktree_id == worktree_id; })) {
    finish(*session, std::nullopt, *events_);
  }
}

void Hub::kill_all() {
  const auto removed = take([](const Session&) { return true; });
  for (const auto& session : removed) finish(*session, std::nullopt, *events_);
  // All sessions are told to end first and then share one deadline, so ten slow shells cost 2 s
  // together, not 2 s each.
  const auto deadline = sync::deadline_after(kReapWait);
  for (const auto& session : removed) (void)session->reaped.wait_until(deadline);
}

// The returned pointer keeps the session alive after the table is unlocked, but the session may
// finish at any moment after the check.
Result<std::shared_ptr<Session>> Hub::live(std::string_view worktree_id, std::string_view term_id) {
  auto table = sessions_.lock();
  const auto it = table->find(table_key(worktree_id, term_id));
  if (it == table->end()) return fail(error::Error::io("no terminal"));
  if (it->second->exited.load()) return fail(error::Error::io("terminal exited"));
  return it->second;
}

Result<void> Hub::write(std::string_view worktree_id, std::string_view term_id, std::string_view bytes) {
  auto session = live(worktree_id, term_id);
  if (!session) return fail(session.error());
  // The table is already unlocked here, so a write that blocks on a shell that is not reading
  // holds up only this session's writer.
  return (*session)->writer.lock()->write_all(bytes);
}

Result<void> Hub::resize(std::string_view worktree_id, std::string_view term_id, std::uint16_t cols,
                         std::uint16_t rows) {
  auto session = live(worktree_id, term_id);
  if (!session) return fail(session.error());
  return (*session)->master.lock()->resize(clamped(cols, rows));
}

Result<Hub::Peek> Hub::peek(std::string_view worktree_id, std::string_view term_id) {
  std::shared_ptr<Session> session;
  {
    auto table = sessions_.lock();
    const auto it = table->find(table_key(worktree_id, term_id));
    // A finished shell is reported as absent although it is still in the table; a finished command
    // stays readable.
    if (it == table->end() || (it->second->exited.load() && !it->second->runs_command)) {
      return fail(error::Error::io("no terminal"));
    }
    session = it->second;
  }
  Peek peek;
  peek.tail = *session->tail.lock();
  peek.busy = session->busy.load();
  return peek;
}

std::vector<std::pair<std::string, bool>> Hub::states(std::string_view worktree_id) {
  std::vector<std::pair<std::string, bool>> out;
  auto table = sessions_.lock();
  for (const auto& [key, session] : *table) {
    // Matches on the session's own worktree id, so the joined key never has to be split.
    if (session->worktree_id == worktree_id && !session->exited.load()) {
      out.emplace_back(session->term_id, session->busy.load());
    }
  }
  return out;
}

}  // namespace talvo::term
