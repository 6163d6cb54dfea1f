/*
 * Runs an agent program as a child process and talks to it in messages of one line each. spawn
 * starts the child and three threads: one writes queued lines to its stdin, one parses its stdout,
 * one keeps the last lines of its stderr. Parsed messages go to two queues, so a request can wait
 * for its reply while the agent's own messages collect for another reader. request underlies the
 * handshake and session calls: it queues a message, then takes replies until the id matches or
 * deadline_ passes. Destroying the object kills and reaps the child.
 */
#include "agents/acp_child.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"

namespace talvo::acp {
namespace {

using error::Error;

// A descriptor a thread owns for its whole life.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  // Leaves the source at -1, which the destructor skips, so a descriptor that changes hands is
  // closed once.
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&&) = delete;
  OwnedFd(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A private copy of one of the child's read ends, so the reader never depends on the record.
Result<OwnedFd> dup_for_thread(int fd) {
  // Numbered 3 or higher to stay clear of the standard streams, and close-on-exec from the start
  // so a program spawned meanwhile by another thread does not inherit it.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return fail(Error::last_os_error());
  return OwnedFd(copy);
}

// Lines of any length: a large tool result arrives as one line.
constexpr std::size_t kNoLineLimit = std::numeric_limits<std::size_t>::max() - 1;

// Ends when the queue has no more lines or a write fails. The shared pointer keeps the child
// record alive while this thread uses its stdin.
void write_loop(std::shared_ptr<proc::Child> child, sync::Receiver<std::string> lines) {
  while (auto line = lines.recv()) {
    line->push_back('\n');
    if (!child->write_all(*line)) break;
  }
  // From here on every write fails with "agent stdin gone"; the child reads end of input.
  lines.close();
  child->close_stdin();
}

void read_loop(OwnedFd out, sync::Sender<Rpc> inbox, sync::Sender<Rpc> replies) {
  proc::LineReader reader(out.get(), kNoLineLimit);
  for (;;) {
    auto line = reader.next();
    if (!line || !*line) break;
    const std::string& text = (*line)->text;
    if (text::trim(text).empty()) continue;
    // A line that is not a message (not JSON, not UTF-8, no "jsonrpc") is dropped; the
    // conversation goes on.
    auto msg = Rpc::parse(text);
    if (!msg) continue;
    // A queue without a reader drops the message.
    (is_incoming(*msg) ? inbox : replies).send(std::move(*msg));
  }
  // Closing the queues lets a waiting request fail with "acp closed" at once instead of sitting
  // until its deadline.
  inbox.close();
  replies.close();
}

// One read may hold several lines or part of one; line carries the unfinished part over to the
// next read.
void read_stderr(OwnedFd err, std::shared_ptr<sync::Synchronized<std::deque<std::string>>> tail) {
  std::string line;
  std::array<char, kStderrLineBytes> buf;
  for (;;) {
    const ssize_t n = ::read(err.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a last line without "\n" never enters the tail
    for (const char c : std::string_view(buf.data(), static_cast<std::size_t>(n))) {
      if (c != '\n') {
        // Bytes past kStderrLineBytes are dropped up to the next newline, so a child that never
        // writes one cannot grow the buffer.
        if (line.size() < kStderrLineBytes) line.push_back(c);
        continue;
      }
      // The cut can split a multi-byte character, so the text is made valid UTF-8, before the lock
      // is taken.
      std::string text = text::lossy_utf8(line);
      line.clear();
      auto t = tail->lock();
      t->push_back(std::move(text));
      if (t->size() > kStderrTailLines) t->pop_front();
    }
  }
}

}  // namespace

// Ids count from 1, in an atomic kept on the heap because an atomic cannot be moved and this
// object can. Until the extras change, session calls send an empty mcpServers list.
AcpChild::AcpChild(std::shared_ptr<proc::Child> child, sync::Sender<std::string> outgoing,
                   sync::Receiver<Rpc> inbox, sync::Receiver<Rpc> replies, std::shared_ptr<Tail> tail)
    : child_(std::move(child)),
      outgoing_(std::move(outgoing)),
      inbox_(std::move(inbox)),
      replies_(std::move(replies)),
      tail_(std::move(tail)),
      next_id_(std::make_unique<std::atomic<std::uint64_t>>(1)),
      extras_(Json{{"mcpServers", Json::array()}}) {}

AcpChild::~AcpChild() { stop(); }

AcpChild& AcpChild::operator=(AcpChild&& other) noexcept {
  if (this == &other) return *this;
  // The old child is stopped before child_ is replaced: the writer thread may hold another
  // reference, so dropping this one would not end the process.
  stop();
  child_ = std::move(other.child_);
  outgoing_ = std::move(other.outgoing_);
  inbox_ = std::move(other.inbox_);
  replies_ = std::move(other.replies_);
  tail_ = std::move(other.tail_);
  next_id_ = std::move(other.next_id_);
  extras_ = std::move(other.extras_);
  deadline_ = other.deadline_;
  return *this;
}

void AcpChild::stop() {
  if (!child_) return;  // moved from
  // Killing comes first, since wait could otherwise block for as long as the agent runs.
  child_->kill_group(SIGKILL);
  (void)child_->wait();
}

Result<AcpChild> spawn(std::string_view program, const std::vector<std::string>& args, const EnvPairs& env,
                       const std::filesystem::path& cwd) {
  proc::Command cmd;
  cmd.program = std::string(program);
  cmd.args = args;
  cmd.cwd = cwd;
  for (const auto& [key, value] : env) cmd.set_env(key, value);
  auto started = proc::Child::spawn(cmd);
  if (!started) return fail(started.error());
  auto child = std::make_shared<proc::Child>(std::move(*started));

  // Both copies are made before a thread starts, so a failure here leaves none behind.
  auto out = dup_for_thread(child->stdout_fd());
  if (!out) return fail(out.error());
  auto err = dup_for_thread(child->stderr_fd());
  if (!err) return fail(err.error());

  // Unbounded, so a slow consumer does not hold up the reader threads and, through a full pipe,
  // the child.
  auto [out_tx, out_rx] = sync::Channel<std::string>::unbounded();
  auto [in_tx, in_rx] = sync::Channel<Rpc>::unbounded();
  auto [rep_tx, rep_rx] = sync::Channel<Rpc>::unbounded();
  auto tail = std::make_shared<AcpChild::Tail>();
  const pid_t pid = child->pid();

  sync::spawn(fmt::format("acp-in-{}", pid),
              [child, rx = std::move(out_rx)]() mutable { write_loop(std::move(child), std::move(rx)); });
  sync::spawn(fmt::format("acp-out-{}", pid), [fd = std::move(*out), in = in_tx, rep = rep_tx]() mutable {
    read_loop(std::move(fd), std::move(in), std::move(rep));
  });
  sync::spawn(fmt::format("acp-err-{}", pid),
              [fd = std::move(*err), tail]() mutable { read_stderr(std::move(fd), std::move(tail)); });
  return AcpChild(std::move(child), std::move(out_tx), std::move(in_rx), std::move(rep_rx), std::move(tail));
}

AcpChild AcpChild::from_parts(proc::Child child, sync::Sender<std::string> outgoing,
                              sync::Receiver<Rpc> inbox, sync::Receiver<Rpc> replies) {
  return AcpChild(std::make_shared<proc::Child>(std::move(child)), std::move(outgoing), std::move(inbox),
                  std::move(replies), std::make_shared<Tail>());
}

bool AcpChild::deadline_passed() const { return sync::Clock::now() >= deadline_; }

// Success means queued, not yet written to the child. It fails once write_loop has closed its end
// of the queue.
Result<void> AcpChild::write(const Rpc& msg) {
  if (!outgoing_.send(msg.to_line())) return fail(Error::io("agent stdin gone"));
  return {};
}

// Blocks until the reply arrives, the queue closes or deadline_ passes. Replies that do not match
// are thrown away, so two requests running at once on one object could discard each other's; one
// must end before the next starts.
Result<Rpc> AcpChild::request(std::string_view method, Json params) {
  const std::uint64_t id = take_id();
  if (auto sent = write(Rpc::req(id, std::string(method), std::move(params))); !sent)
    return fail(sent.error());
  const Json want(id);
  for (;;) {
    auto msg = replies_.recv_until(deadline_);
    if (!msg) return fail(Error::io(msg.error() == sync::RecvError::closed ? "acp closed" : "acp timed out"));
    // A late reply to a request whose caller gave up, a stray notification, or an id of another
    // JSON type than the one sent: not this reply.
    if (msg->id && same_id(*msg->id, want)) return std::move(*msg);
  }
}

// Turns an error reply into a failed Result and a reply without a result into an empty object.
// Code that must act before the error is reported uses request directly, as initialize does.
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

// Returns whatever version the agent answered with, which may not be 2; the caller decides whether
// to go on. Unlike initialize, it sends no "initialized" notification.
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

// Extras are laid over params, so an extra named cwd or sessionId would replace the value the
// session call set.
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
    // A missing or non-string sessionId is not an error here: session_id keeps its default, and
    // the full result is still returned for the caller to judge.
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
  // An answer of another shape gives an empty list, the same as an agent with no sessions; only a
  // failed call gives an error.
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

std::vector<std::string> AcpChild::stderr_tail() const {
  return tail_->with(
      [](const std::deque<std::string>& t) { return std::vector<std::string>(t.begin(), t.end()); });
}

void AcpChild::clear_stderr_tail() {
  tail_->with([](std::deque<std::string>& t) { t.clear(); });
}

}  // namespace talvo::acp
