#include "agents/acp/acp_child.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <exception>
#include <functional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/common/log.h"
#include "base/common/text.h"
#include "base/sync/task_group.h"

namespace talvo::acp {
namespace {

using error::Error;

using FaultSlot = sync::Synchronized<std::optional<std::string>>;

std::atomic<std::size_t> g_max_line{kMaxLineBytes};

// The storage a line split across reads may keep once it was handled; a longer one gives it back.
constexpr std::size_t kKeptLineBuffer = std::size_t{1} << 20;
// The most one read of stdout takes, and the least that its messages share without a copy.
constexpr std::size_t kReadBlock = std::size_t{64} << 10;
constexpr std::size_t kSharedRead = kReadBlock / 4;

// The fault a test asked the next child's threads to raise.
struct Injected {
  detail::ChildThread thread;
  std::exception_ptr fault;
};
sync::Synchronized<std::optional<Injected>>& injected() {
  static sync::Synchronized<std::optional<Injected>> slot;
  return slot;
}

// Raises the injected fault the first time a thread has work in hand.
void maybe_fault(std::exception_ptr& fault) {
  if (fault) std::rethrow_exception(std::exchange(fault, nullptr));
}

using HookSlot = sync::Synchronized<std::shared_ptr<const std::function<void()>>>;

// Runs the owner's hook, if any, after messages were queued or the queues closed.
void run_hook(const HookSlot& slot, pid_t pid) {
  const auto hook = slot.with([](const std::shared_ptr<const std::function<void()>>& h) { return h; });
  if (!hook) return;
  if (auto why = sync::contain([&] { (*hook)(); })) {
    log::write_stderr(fmt::format("acp: agent {}: the queue hook failed: {}\n", pid, *why));
  }
}

// Ends a child whose thread failed: the fault is logged and kept for the owner, the process group
// is killed (so the other threads reach their ends) and both inbound queues close, so whoever reads
// them sees the end. Copies of it go to every thread; the queues' senders here never keep the
// queues open past the stdout reader's end, which closes them.
struct Ending {
  pid_t pid = 0;
  std::weak_ptr<proc::Child> child;
  sync::Sender<Rpc> inbox;
  sync::Sender<Rpc> replies;
  std::shared_ptr<FaultSlot> fault;
  std::shared_ptr<HookSlot> hook;

  void operator()(std::string_view role, std::string_view why) {
    // Formatting may itself fail when memory ran out; the child is ended all the same.
    try {
      std::string text = fmt::format("{} failed: {}", role, why);
      log::write_stderr(fmt::format("acp: agent {}: {}; ending it\n", pid, text));
      fault->with([&](std::optional<std::string>& f) {
        if (!f) f = std::move(text);
      });
    } catch (...) {
      log::write_stderr("acp: an agent's thread failed; ending it\n");
    }
    if (auto c = child.lock()) c->kill_group(SIGKILL);
    inbox.close();
    replies.close();
    run_hook(*hook, pid);
  }
};

void write_stdin(proc::Child& child, sync::Receiver<std::string>& lines, std::exception_ptr fault) {
  while (auto line = lines.recv()) {
    maybe_fault(fault);
    line->push_back('\n');
    if (!child.write_all(*line)) break;
  }
}

// Messages read from one block of stdout, on their way to one of the two queues. A run of
// messages bound for the same queue goes there in one hand-off (one lock, one wake-up); a message
// for the other queue first sends the run before it, so nothing read later is seen earlier.
class Batch {
 public:
  Batch(const sync::Sender<Rpc>& inbox, const sync::Sender<Rpc>& replies)
      : inbox_(inbox), replies_(replies) {}

  // A fresh message at the end of the run, for the caller to read in place (a message is large:
  // each move of it costs), then `keep` or `drop`.
  Rpc& next() { return pending_.emplace_back(); }
  void drop() { pending_.pop_back(); }

  // The message `next` gave goes to its queue after everything read before it.
  void keep() {
    // A queue without a reader drops the message.
    const sync::Sender<Rpc>* to = is_incoming(pending_.back()) ? &inbox_ : &replies_;
    if (to != to_ && pending_.size() > 1) {
      Rpc last = std::move(pending_.back());
      pending_.pop_back();
      flush();
      pending_.push_back(std::move(last));
    }
    to_ = to;
  }

  void flush() {
    if (!pending_.empty()) {
      (void)to_->send_all(pending_);
      queued_ = true;
    }
    pending_.clear();
  }

  // Whether anything was queued since the last time this was asked.
  bool take_queued() { return std::exchange(queued_, false); }

 private:
  const sync::Sender<Rpc>& inbox_;
  const sync::Sender<Rpc>& replies_;
  const sync::Sender<Rpc>* to_ = nullptr;
  std::vector<Rpc> pending_;
  bool queued_ = false;
};

void read_loop(int fd, std::size_t max_line, pid_t pid, const sync::Sender<Rpc>& inbox,
               const sync::Sender<Rpc>& replies, const HookSlot& hook, std::exception_ptr fault) {
  Batch batch(inbox, replies);
  // A line is split by "\n" and loses one "\r" before it. Of a line split across reads at most
  // `max_line` bytes (and one more, to tell a "\r" that ends it) are kept; the rest is dropped as
  // it arrives and the line is dropped at its end with one log line.
  const std::size_t keep_max = max_line + 1;
  std::string partial;
  std::size_t partial_len = 0;  // the whole length of the line so far, kept or not
  // The bytes of the current read, read straight into a block of their own. The messages keep
  // their members as text inside them until their reader looks (see Member): the first message
  // that needs them takes the block itself when the read was large (the next read gets a fresh
  // one), or a copy of a short read, so that a message kept long holds little more than its read.
  std::string block;
  std::shared_ptr<const std::string> shared;
  std::string_view read_bytes;
  // `text` lies inside `read_bytes`, or inside `partial` when `in_read` is false.
  const auto on_line = [&](std::string_view text, std::size_t len, bool in_read) {
    if (fault) batch.flush();  // what came before the fault still reaches its queue
    maybe_fault(fault);
    if (len <= keep_max && text.ends_with('\r')) {
      text.remove_suffix(1);
      --len;
    }
    if (len > max_line) {
      log::write_stderr(
          fmt::format("acp: agent {}: dropped a stdout line longer than {} bytes\n", pid, max_line));
      return;
    }
    if (text::trim(text).empty()) return;
    std::shared_ptr<const std::string> owner;
    std::size_t offset = 0;
    if (in_read) {
      if (!shared) {
        // A moved string keeps its heap block, so `read_bytes` still views it.
        shared = read_bytes.size() >= kSharedRead ? std::make_shared<const std::string>(std::move(block))
                                                  : std::make_shared<const std::string>(read_bytes);
      }
      owner = shared;
      offset = static_cast<std::size_t>(text.data() - read_bytes.data());
    } else {
      owner = std::make_shared<const std::string>(text);
    }
    // A line that is not a message (not JSON, not UTF-8, no "jsonrpc") is dropped; the
    // conversation goes on.
    Rpc& msg = batch.next();
    if (!detail::read_fast(msg, owner, offset, text.size())) {
      auto parsed = Rpc::parse(text);
      if (!parsed) {
        batch.drop();
        return;
      }
      msg = std::move(*parsed);
    }
    batch.keep();
  };
  const auto keep = [&](std::string_view part) {
    partial.append(part.substr(0, keep_max - std::min(keep_max, partial.size())));
    partial_len += part.size();
  };

  bool at_end = false;
  for (;;) {
    // Everything read so far reaches its queue before the next read can wait.
    batch.flush();
    if (batch.take_queued()) run_hook(hook, pid);
    shared.reset();
    ssize_t n = 0;
    int read_errno = 0;
    block.resize_and_overwrite(kReadBlock, [&](char* into, std::size_t room) {
      n = ::read(fd, into, room);
      read_errno = errno;
      return n > 0 ? static_cast<std::size_t>(n) : 0;
    });
    if (n < 0 && read_errno == EINTR) continue;
    if (n < 0 && read_errno == EAGAIN) {
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    at_end = n == 0;
    if (n <= 0) break;  // a read error ends the stream where it stands
    std::string_view data(block);
    read_bytes = data;
    for (auto nl = data.find('\n'); nl != std::string_view::npos; nl = data.find('\n')) {
      if (partial_len == 0) {
        // The common case: a whole line inside this block, read in place.
        on_line(data.substr(0, nl), nl, true);
      } else {
        keep(data.substr(0, nl));
        on_line(partial, partial_len, false);
        partial.clear();
        partial_len = 0;
        text::release_spare(partial, kKeptLineBuffer);
      }
      data.remove_prefix(nl + 1);
    }
    if (!data.empty()) keep(data);
  }
  // A last line without its line feed still counts.
  if (at_end && partial_len > 0) on_line(partial, partial_len, false);
  batch.flush();
  if (batch.take_queued()) run_hook(hook, pid);
}

void read_stderr_lines(int fd, StderrTail& tail, std::exception_ptr fault) {
  std::string line;
  std::array<char, kStderrLineBytes> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a last line without "\n" never enters the tail
    maybe_fault(fault);
    for (const char c : std::string_view(buf.data(), static_cast<std::size_t>(n))) {
      if (c != '\n') {
        if (line.size() < kStderrLineBytes) line.push_back(c);
        continue;
      }
      tail.push(text::lossy_utf8(line));
      line.clear();
    }
  }
}

}  // namespace

std::shared_ptr<StderrTail> StderrTail::without_reader() {
  auto tail = std::make_shared<StderrTail>();
  tail->end();
  return tail;
}

std::vector<std::string> StderrTail::lines() const {
  return lines_.with(
      [](const std::deque<std::string>& t) { return std::vector<std::string>(t.begin(), t.end()); });
}

void StderrTail::clear() {
  lines_.with([](std::deque<std::string>& t) { t.clear(); });
}

std::optional<std::string> StderrTail::last_words(sync::Deadline deadline) const {
  (void)ended_.wait_until(deadline);
  return lines_.with([](const std::deque<std::string>& t) -> std::optional<std::string> {
    for (auto it = t.rbegin(); it != t.rend(); ++it) {
      if (!text::trim(*it).empty()) return *it;
    }
    return std::nullopt;
  });
}

void StderrTail::push(std::string line) {
  auto t = lines_.lock();
  t->push_back(std::move(line));
  if (t->size() > kStderrTailLines) t->pop_front();
}

void read_stderr(int fd, StderrTail& tail) {
  read_stderr_lines(fd, tail, nullptr);
  tail.end();
}

void write_lines(proc::Child& child, sync::Receiver<std::string>& lines) {
  write_stdin(child, lines, nullptr);
}

AcpChild::AcpChild(std::shared_ptr<proc::Child> child, sync::Sender<std::string> outgoing,
                   sync::Receiver<Rpc> inbox, sync::Receiver<Rpc> replies, std::shared_ptr<Tail> tail,
                   std::shared_ptr<Fault> fault, std::unique_ptr<sync::TaskGroup> threads,
                   std::shared_ptr<Hook> hook)
    : child_(std::move(child)),
      outgoing_(std::move(outgoing)),
      inbox_(std::move(inbox)),
      replies_(std::move(replies)),
      tail_(std::move(tail)),
      fault_(std::move(fault)),
      hook_(hook ? hook : std::make_shared<Hook>()),
      runs_hook_(hook != nullptr),
      next_id_(std::make_unique<std::atomic<std::uint64_t>>(1)),
      extras_(Json{{"mcpServers", Json::array()}}),
      threads_(std::move(threads)) {}

AcpChild::~AcpChild() { stop(); }

AcpChild& AcpChild::operator=(AcpChild&& other) noexcept {
  if (this == &other) return *this;
  stop();
  child_ = std::move(other.child_);
  outgoing_ = std::move(other.outgoing_);
  inbox_ = std::move(other.inbox_);
  replies_ = std::move(other.replies_);
  tail_ = std::move(other.tail_);
  fault_ = std::move(other.fault_);
  hook_ = std::move(other.hook_);
  runs_hook_ = other.runs_hook_;
  next_id_ = std::move(other.next_id_);
  extras_ = std::move(other.extras_);
  deadline_ = other.deadline_;
  threads_ = std::move(other.threads_);
  return *this;
}

void AcpChild::stop() {
  if (!child_) return;  // moved from
  child_->kill_group(SIGKILL);
  (void)child_->wait();
  if (!threads_) return;  // a bridge without threads of its own serves the queues
  // The writer ends once its queue is closed and drained (writes to the dead child fail at once),
  // the readers at end of stream.
  outgoing_.close();
  (void)threads_->stop_and_join(sync::deadline_after(sync::TaskGroup::kDropGrace));
}

Result<AcpChild> spawn(std::string_view program, const std::vector<std::string>& args, const EnvPairs& env,
                       const std::filesystem::path& cwd, proc::AtExit at_exit) {
  proc::Command cmd;
  cmd.program = std::string(program);
  cmd.args = args;
  cmd.cwd = cwd;
  cmd.at_exit = at_exit;
  for (const auto& [key, value] : env) cmd.set_env(key, value);
  auto started = proc::Child::spawn(cmd);
  if (!started) return fail(started.error());
  auto child = std::make_shared<proc::Child>(std::move(*started));

  auto out = proc::dup_fd(child->stdout_fd());
  if (!out) return fail(out.error());
  auto err = proc::dup_fd(child->stderr_fd());
  if (!err) return fail(err.error());

  auto [out_tx, out_rx] = sync::Channel<std::string>::unbounded();
  auto [in_tx, in_rx] = sync::Channel<Rpc>::unbounded();
  auto [rep_tx, rep_rx] = sync::Channel<Rpc>::unbounded();
  auto tail = std::make_shared<StderrTail>();
  auto fault = std::make_shared<AcpChild::Fault>();
  auto hook = std::make_shared<AcpChild::Hook>();
  const pid_t pid = child->pid();
  Ending ending{pid, child, in_tx, rep_tx, fault, hook};
  const std::size_t max_line = g_max_line.load();

  std::array<std::exception_ptr, 3> faults;
  if (auto inject =
          injected().with([](std::optional<Injected>& i) { return std::exchange(i, std::nullopt); })) {
    faults.at(static_cast<std::size_t>(inject->thread)) = inject->fault;
  }
  const auto fault_of = [&](detail::ChildThread t) { return faults.at(static_cast<std::size_t>(t)); };

  // Stopping the child's threads (the exit path stops every group) ends the child itself: its
  // readers then reach the end of their streams.
  const std::weak_ptr<proc::Child> weak_child = child;
  const auto kill_child = [weak_child] {
    if (auto c = weak_child.lock()) c->kill_group(SIGKILL);
  };

  // Each thread root turns a fault inside it into the end of this child, never of the process.
  std::array<std::pair<std::string, sync::TaskGroup::Task>, 3> threads{{
      {fmt::format("acp-in-{}", pid),
       [child, rx = std::move(out_rx), ending, kill_child,
        fault = fault_of(detail::ChildThread::stdin_writer)](std::stop_token token) mutable {
         const std::stop_callback end_child(token, kill_child);
         auto why = sync::contain([&] { write_stdin(*child, rx, std::move(fault)); });
         if (why) ending("stdin writer", *why);
         // From here on every write fails with "agent stdin gone"; the child reads end of input.
         rx.close();
         child->close_stdin();
       }},
      {fmt::format("acp-out-{}", pid),
       [fd = std::move(*out), in = in_tx, rep = rep_tx, ending, max_line, pid, kill_child, hook,
        fault = fault_of(detail::ChildThread::stdout_reader)](std::stop_token token) mutable {
         const std::stop_callback end_child(token, kill_child);
         auto why =
             sync::contain([&] { read_loop(fd.get(), max_line, pid, in, rep, *hook, std::move(fault)); });
         if (why) ending("stdout reader", *why);
         in.close();
         rep.close();
         run_hook(*hook, pid);
       }},
      {fmt::format("acp-err-{}", pid),
       [fd = std::move(*err), tail, ending, kill_child,
        fault = fault_of(detail::ChildThread::stderr_reader)](std::stop_token token) mutable {
         const std::stop_callback end_child(token, kill_child);
         auto why = sync::contain([&] { read_stderr_lines(fd.get(), *tail, std::move(fault)); });
         tail->end();
         if (why) ending("stderr reader", *why);
       }},
  }};
  auto group = std::make_unique<sync::TaskGroup>(fmt::format("acp-{}", pid));
  for (auto& [name, fn] : threads) {
    if (auto started = group->start(name, std::move(fn)); !started) {
      // The threads already running end once the child is gone and the writer's queue closed;
      // the group joins them on the way out.
      child->kill_group(SIGKILL);
      (void)child->wait();
      out_tx.close();
      return fail(started.error());
    }
  }
  return AcpChild(std::move(child), std::move(out_tx), std::move(in_rx), std::move(rep_rx), std::move(tail),
                  std::move(fault), std::move(group), std::move(hook));
}

AcpChild AcpChild::from_parts(proc::Child child, sync::Sender<std::string> outgoing,
                              sync::Receiver<Rpc> inbox, sync::Receiver<Rpc> replies) {
  return AcpChild(std::make_shared<proc::Child>(std::move(child)), std::move(outgoing), std::move(inbox),
                  std::move(replies), StderrTail::without_reader(), std::make_shared<Fault>());
}

AcpChild AcpChild::from_parts(std::shared_ptr<proc::Child> child, sync::Sender<std::string> outgoing,
                              sync::Receiver<Rpc> inbox, sync::Receiver<Rpc> replies,
                              std::unique_ptr<sync::TaskGroup> threads, std::shared_ptr<StderrTail> tail) {
  return AcpChild(std::move(child), std::move(outgoing), std::move(inbox), std::move(replies),
                  tail ? std::move(tail) : StderrTail::without_reader(), std::make_shared<Fault>(),
                  std::move(threads));
}

bool AcpChild::deadline_passed() const { return sync::Clock::now() >= deadline_; }

Result<void> AcpChild::write(const Rpc& msg) {
  if (!outgoing_.send(msg.to_line())) {
    if (auto why = fault()) return fail(Error::io(fmt::format("agent stdin gone: {}", *why)));
    return fail(Error::io("agent stdin gone"));
  }
  return {};
}

Result<Rpc> AcpChild::request(std::string_view method, Json params) {
  const std::uint64_t id = take_id();
  if (auto sent = write(Rpc::req(id, std::string(method), std::move(params))); !sent)
    return fail(sent.error());
  const Json want(id);
  for (;;) {
    auto msg = replies_.recv_until(deadline_);
    if (!msg && msg.error() == sync::RecvError::timeout) return fail(Error::io("acp timed out"));
    if (!msg) {
      if (auto why = fault()) return fail(Error::io(fmt::format("acp closed: {}", *why)));
      return fail(Error::io("acp closed"));
    }
    // A late reply to a request whose caller gave up, a stray notification, or an id of another
    // JSON type than the one sent: not this reply.
    if (msg->id && same_id(*msg->id, want)) return std::move(*msg);
  }
}

Result<Json> AcpChild::call(std::string_view method, Json params) {
  auto reply = request(method, std::move(params));
  if (!reply) return fail(reply.error());
  if (reply->error) return fail(Error::msg(err_text(*reply->error)));
  return reply->result ? std::move(*reply->result) : Json::object();
}

Result<Json> AcpChild::initialize(bool terminal, bool model_picker) {
  Json caps = Json::object();
  caps["fs"] = {{"readTextFile", false}, {"writeTextFile", false}};
  caps["terminal"] = terminal;
  caps["session"]["configOptions"]["boolean"] = Json::object();
  caps["elicitation"]["form"] = Json::object();
  caps["_meta"]["jetbrains"]["air"] = {{"version", 1}, {"capabilities", Json::array({"sessionFailure"})}};
  Json params = Json::object();
  params["protocolVersion"] = 1;
  params["clientInfo"] = {{"name", kClientName}, {"version", kClientVersion}};
  params["clientCapabilities"] = std::move(caps);
  if (model_picker) params["_meta"]["parameterizedModelPicker"] = true;

  auto reply = request("initialize", std::move(params));
  if (!reply) return fail(reply.error());
  // The agent hears "initialized" whatever it answered.
  (void)write(Rpc::notify("initialized", Json::object()));
  if (reply->error) return fail(Error::msg(err_text(*reply->error)));
  return reply->result ? std::move(*reply->result) : Json::object();
}

Result<InitV2> AcpChild::initialize_v2(bool model_picker) {
  Json params = Json::object();
  params["protocolVersion"] = 2;
  params["info"] = {{"name", kClientName}, {"title", kClientTitle}, {"version", kClientVersion}};
  params["capabilities"]["elicitation"]["form"] = Json::object();
  if (model_picker) params["_meta"]["parameterizedModelPicker"] = true;
  auto result = call("initialize", std::move(params));
  if (!result) return fail(result.error());
  const ProtocolVersion version = ProtocolVersion::from_init_result(*result);
  return InitV2{version, std::move(*result)};
}

Json AcpChild::session_params(Json params) const {
  if (!params.is_object() || !extras_.is_object()) return params;
  for (const auto& [key, value] : extras_.items()) params[key] = value;
  return params;
}

Result<NewSession> AcpChild::session_new(std::string_view cwd) {
  auto result = call("session/new", session_params(Json{{"cwd", cwd}}));
  if (!result) return fail(result.error());
  NewSession out;
  if (result->is_object()) {
    if (const auto it = result->find("sessionId"); it != result->end() && it->is_string()) {
      out.session_id = it->get<std::string>();
    }
  }
  out.result = std::move(*result);
  return out;
}

Result<Json> AcpChild::session_open(std::string_view method, std::string_view session_id,
                                    std::string_view cwd) {
  return call(method, session_params(Json{{"sessionId", session_id}, {"cwd", cwd}}));
}

Result<std::vector<Json>> AcpChild::session_list(std::string_view cwd) {
  auto result = call("session/list", Json{{"cwd", cwd}});
  if (!result) return fail(result.error());
  std::vector<Json> sessions;
  if (result->is_object()) {
    if (const auto it = result->find("sessions"); it != result->end() && it->is_array()) {
      sessions.assign(std::make_move_iterator(it->begin()), std::make_move_iterator(it->end()));
    }
  }
  return sessions;
}

Result<Json> AcpChild::session_resume_v2(std::string_view session_id, std::string_view cwd,
                                         bool replay_from_start) {
  Json params{{"sessionId", session_id}, {"cwd", cwd}};
  if (replay_from_start) params["replayFrom"] = {{"type", "start"}};
  return call("session/resume", session_params(std::move(params)));
}

std::vector<std::string> AcpChild::stderr_tail() const { return tail_->lines(); }

void AcpChild::clear_stderr_tail() { tail_->clear(); }

std::optional<std::string> AcpChild::last_stderr_words(sync::Deadline deadline) const {
  return tail_->last_words(deadline);
}

bool AcpChild::on_queued(std::function<void()> hook) {
  std::shared_ptr<const std::function<void()>> next;
  if (hook) next = std::make_shared<const std::function<void()>>(std::move(hook));
  hook_->with([&](std::shared_ptr<const std::function<void()>>& h) { h = std::move(next); });
  return runs_hook_;
}

std::optional<std::string> AcpChild::fault() const {
  return fault_->with([](const std::optional<std::string>& f) { return f; });
}

namespace detail {

void set_max_line_bytes(std::size_t bytes) { g_max_line.store(bytes == 0 ? kMaxLineBytes : bytes); }

void fault_next_child(ChildThread thread, std::exception_ptr fault) {
  injected().with([&](std::optional<Injected>& i) { i = Injected{thread, std::move(fault)}; });
}

}  // namespace detail

}  // namespace talvo::acp
