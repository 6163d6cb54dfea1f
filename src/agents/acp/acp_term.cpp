#include "agents/acp/acp_term.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include "agents/acp/acp_requests.h"
#include "base/common/text.h"
#include "base/sync/locks.h"
#include "base/sync/task_group.h"
#include "base/sync/threads.h"
#include "store/root/procs.h"

extern char** environ;

namespace talvo::acp_term {

// A terminal's process, its output and its exit as a single-value watch.
struct Shared {
  explicit Shared(proc::Child started) : child(std::move(started)) {}

  // Read and reaped by the reader thread; signalled from any thread, never after it was reaped.
  proc::Child child;
  sync::Synchronized<Buf> buf;

  sync::Mutex<sync::Unordered<"acp terminal exit">> exit_mu;
  sync::CondVar exit_cv;
  std::optional<Exit> exit;
  bool exit_gone = false;  // the reader ended without recording an exit

  // The output pipe, as the kernel numbers it: what still holds it keeps the terminal running.
  ino_t pipe = 0;
};

namespace {

constexpr std::size_t kReadChunk = 8192;

// The system's description of `err` the way an I/O error prints ("No such file or directory (os
// error 2)"); the agent sees it, so it stays the plain text whatever the cause.
std::string os_text(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

bool names_key(std::string_view entry, std::string_view key) {
  return entry.size() > key.size() && entry.starts_with(key) && entry[key.size()] == '=';
}

// This process's environment with `pairs` applied in order, a later pair winning.
std::vector<std::string> child_environment(const acp::EnvPairs& pairs) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& [key, value] : pairs) {
    if (key.empty() || key.find('=') != std::string::npos) continue;
    std::string entry = key + "=" + value;
    const auto it = std::ranges::find_if(env, [&](const std::string& e) { return names_key(e, key); });
    if (it != env.end()) {
      *it = std::move(entry);
    } else {
      env.push_back(std::move(entry));
    }
  }
  return env;
}

// Starts `program` in a process group of its own with every signal at its default and none
// blocked, standard input from the null device, standard output and error into one pipe; it is
// ended with its agent, last in the exit path.
std::expected<proc::Child, proc::StartFailure> start_process(const std::string& program,
                                                             const std::vector<std::string>& args,
                                                             std::vector<std::string> env,
                                                             const std::filesystem::path& cwd) {
  proc::Command cmd{.program = program, .args = args, .cwd = cwd, .env = std::move(env)};
  cmd.null_stdin = true;
  cmd.err = proc::Stdio::merge;
  cmd.at_exit = proc::AtExit::owner;
  return proc::Child::start(cmd);
}

// How the reaped process ended.
Exit exit_of(const Result<proc::ExitStatus>& status) {
  if (!status) return Exit{};
  return Exit::of(*status);
}

void publish(Shared& shared, std::optional<Exit> exit) {
  {
    const std::lock_guard held(shared.exit_mu);
    if (exit) {
      shared.exit = std::move(exit);
    } else {
      shared.exit_gone = true;
    }
  }
  shared.exit_cv.notify_all();
}

// The reader thread's work: the output until the pipe ends, then the exit.
void follow(const std::shared_ptr<Shared>& shared) {
  const pid_t pid = shared->child.pid();
  // Appending may run out of memory; the process is still reaped and its exit recorded.
  (void)sync::contain([&] {
    std::array<char, kReadChunk> chunk;
    for (;;) {
      const ssize_t n = ::read(shared->child.stdout_fd(), chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      shared->buf.lock()->append(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    }
  });
  Exit exit = exit_of(shared->child.wait());
  procs::remove(pid);
  publish(*shared, std::move(exit));
}

std::string signal_name(int sig) {
  switch (sig) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGABRT: return "SIGABRT";
    case SIGKILL: return "SIGKILL";
    case SIGSEGV: return "SIGSEGV";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
    default: return std::to_string(sig);
  }
}

bool has_inner_space(std::string_view command) {
  const std::string_view trimmed = text::trim(command);
  for (std::size_t i = 0; i < trimmed.size();) {
    if (text::is_unicode_space(text::decode_one(trimmed, i))) return true;
  }
  return false;
}

const std::string* string_at(const Json& params, const char* key) {
  if (!params.is_object()) return nullptr;
  const auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

// --- Exit ---------------------------------------------------------------------------------------

Exit Exit::of(const proc::ExitStatus& status) {
  if (status.code) return Exit{static_cast<std::uint32_t>(*status.code & 0xff), std::nullopt};
  if (status.signal) return Exit{std::nullopt, signal_name(*status.signal)};
  return Exit{};
}

Json Exit::json() const {
  Json out = Json::object();
  out["exitCode"] = exit_code ? Json(*exit_code) : Json(nullptr);
  out["signal"] = signal ? Json(*signal) : Json(nullptr);
  return out;
}

// --- Buf ----------------------------------------------------------------------------------------

void Buf::append(std::string_view chunk) {
  bytes.append(chunk);
  if (bytes.size() <= limit) return;
  truncated = true;
  if (bytes.size() > limit + limit / 4) bytes.erase(0, bytes.size() - limit);
}

std::string_view Buf::kept() const {
  const std::string_view all = bytes;
  return all.substr(all.size() > limit ? all.size() - limit : 0);
}

void Buf::cap(std::size_t cap) {
  limit = std::min(limit, cap);
  if (bytes.size() > limit) {
    bytes.erase(0, bytes.size() - limit);
    truncated = true;
  }
  bytes.shrink_to_fit();
}

// --- Term ---------------------------------------------------------------------------------------

Term::Term(std::string command, pid_t pgid, bool busy, std::shared_ptr<Shared> shared)
    : command_(std::move(command)), pgid_(pgid), busy_(busy), shared_(std::move(shared)) {}

std::pair<std::string, bool> Term::text() const {
  return shared_->buf.with([](const Buf& buf) {
    std::string_view kept = buf.kept();
    // The kept window may begin inside a character whose first bytes were dropped.
    while (!kept.empty() && (static_cast<unsigned char>(kept.front()) & 0xC0) == 0x80) kept.remove_prefix(1);
    return std::pair(text::lossy_utf8(kept), buf.truncated);
  });
}

Json Term::output() const {
  auto [text, truncated] = this->text();
  Json out = Json::object();
  out["output"] = std::move(text);
  out["truncated"] = truncated;
  if (auto exit = this->exit()) out["exitStatus"] = exit->json();
  return out;
}

std::optional<Exit> Term::exit() const {
  const std::lock_guard held(shared_->exit_mu);
  return shared_->exit;
}

void Term::kill() const {
  // Every descendant of the command, also those that left its group or session: the ones still
  // below it (the group and its descendants only while its leader was not reaped, as its number
  // may have been handed on since), and the ones that hold its output (orphans whose parent ended;
  // in a runtime that is a child subreaper they are its own children now) with theirs.
  shared_->child.kill_tree(SIGKILL);
  const auto table = proc::process_table();
  std::vector<pid_t> targets;
  // This process holds the reading end itself.
  const pid_t self = ::getpid();
  for (const pid_t holder : proc::pipe_holders(table, shared_->pipe)) {
    if (holder == self) continue;
    targets.push_back(holder);
    std::ranges::copy(proc::descendants(table, holder), std::back_inserter(targets));
  }
  for (const pid_t pid : targets) (void)::kill(pid, SIGKILL);
}

Exit Term::wait() const {
  std::unique_lock held(shared_->exit_mu);
  shared_->exit_cv.wait(held, [&] { return shared_->exit.has_value() || shared_->exit_gone; });
  return shared_->exit.value_or(Exit{});
}

std::optional<Exit> Term::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock held(shared_->exit_mu);
  if (!shared_->exit_cv.wait_for(held, timeout,
                                 [&] { return shared_->exit.has_value() || shared_->exit_gone; })) {
    return std::nullopt;
  }
  return shared_->exit.value_or(Exit{});
}

void Term::cap_output(std::size_t cap) const { shared_->buf.lock()->cap(cap); }

// --- Terms --------------------------------------------------------------------------------------

using Key = std::pair<std::string, std::string>;

struct Terms::State {
  sync::Synchronized<std::map<Key, std::shared_ptr<Term>>> table;
  sync::Synchronized<std::set<std::string, std::less<>>> busy;
  sync::Synchronized<std::deque<Key>> retired;
  std::atomic<std::uint64_t> next{0};
  // The reader threads. They end when their pipe does, which killing the group brings about.
  sync::TaskGroup readers{"acp-term"};
};

Terms::Terms() : state_(std::make_unique<State>()) {}
Terms::~Terms() { kill_all(); }

std::expected<std::string, std::string> Terms::create(std::string_view owner, const acp::EnvPairs& env,
                                                      const Json& params,
                                                      const std::filesystem::path& default_cwd) {
  const std::string* command = string_at(params, "command");
  if (command == nullptr) return std::unexpected(std::string("terminal/create without a command"));

  std::vector<std::string> args;
  if (const auto it = params.find("args"); it != params.end() && it->is_array()) {
    for (const auto& a : *it) {
      if (a.is_string()) args.push_back(a.get<std::string>());
    }
  }
  acp::EnvPairs pairs = env;
  if (const auto it = params.find("env"); it != params.end() && it->is_array()) {
    for (const auto& e : *it) {
      const std::string* name = string_at(e, "name");
      const std::string* value = string_at(e, "value");
      if (name != nullptr && value != nullptr) pairs.emplace_back(*name, *value);
    }
  }
  const std::string* cwd_text = string_at(params, "cwd");
  const std::filesystem::path cwd = cwd_text != nullptr ? std::filesystem::path(*cwd_text) : default_cwd;
  std::size_t limit = kDefaultLimit;
  if (const auto it = params.find("outputByteLimit"); it != params.end() && it->is_number_integer()) {
    if (it->is_number_unsigned()) {
      if (const auto n = it->get<std::uint64_t>(); n > 0) limit = std::min<std::uint64_t>(n, kMaxLimit);
    } else if (const auto n = it->get<std::int64_t>(); n > 0) {
      limit = std::min<std::uint64_t>(static_cast<std::uint64_t>(n), kMaxLimit);
    }
  }

  std::string label = *command;
  for (const auto& a : args) label += " " + a;
  auto [program, argv] = shell_wrap(*command, args);

  auto started = start_process(program, argv, child_environment(pairs), cwd);
  if (!started) {
    if (started.error().at_program) return std::unexpected(program + ": " + os_text(started.error().err));
    return std::unexpected(os_text(started.error().err));
  }
  const pid_t pid = started->pid();
  procs::add(pid);

  auto shared = std::make_shared<Shared>(std::move(*started));
  shared->buf.lock()->limit = limit;
  if (struct stat st{}; ::fstat(shared->child.stdout_fd(), &st) == 0) shared->pipe = st.st_ino;
  auto started_thread =
      state_->readers.start("acp-term-" + std::to_string(pid), [shared](std::stop_token) { follow(shared); });
  if (!started_thread) {
    // Nothing would ever read or reap the process: end it here rather than leave it behind.
    shared->child.kill_group(SIGKILL);
    (void)shared->child.wait();
    procs::remove(pid);
    return std::unexpected(started_thread.error().fmt());
  }

  const bool busy = state_->busy.with([&](const auto& set) { return set.contains(owner); });
  const std::uint64_t number = state_->next.fetch_add(1);
  std::string id = "t" + std::to_string(number);
  auto term = std::make_shared<Term>(std::move(label), pid, busy, std::move(shared));
  std::shared_ptr<Term> displaced;
  {
    auto table = state_->table.lock();
    auto& slot = (*table)[Key(std::string(owner), id)];
    displaced = std::exchange(slot, std::move(term));
    // A fresh id never meets an older terminal; should one be there, it is ended, not orphaned.
    if (displaced) displaced->kill();
  }
  return id;
}

std::shared_ptr<Term> Terms::by_id(std::string_view owner, std::string_view id) const {
  return state_->table.with([&](const auto& table) -> std::shared_ptr<Term> {
    const auto it = table.find(Key(std::string(owner), std::string(id)));
    return it == table.end() ? nullptr : it->second;
  });
}

void Terms::retire(std::string_view owner, std::string_view id) {
  if (auto term = by_id(owner, id)) term->cap_output(kReleasedLimit);
  // Evicted terminals are dropped after the locks, so no buffer goes away under the table's lock.
  std::vector<std::shared_ptr<Term>> evicted;
  {
    auto retired = state_->retired.lock();
    retired->emplace_back(std::string(owner), std::string(id));
    while (retired->size() > kRetiredKept) {
      Key oldest = std::move(retired->front());
      retired->pop_front();
      auto table = state_->table.lock();
      if (const auto it = table->find(oldest); it != table->end()) {
        evicted.push_back(std::move(it->second));
        table->erase(it);
      }
    }
  }
}

void Terms::kill_owner(std::string_view owner) {
  std::vector<std::shared_ptr<Term>> removed;
  {
    auto table = state_->table.lock();
    for (auto it = table->begin(); it != table->end();) {
      if (it->first.first == owner) {
        removed.push_back(std::move(it->second));
        it = table->erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& term : removed) term->kill();
  }
}

void Terms::kill_all() {
  std::map<Key, std::shared_ptr<Term>> removed;
  {
    auto table = state_->table.lock();
    removed.swap(*table);
    for (const auto& [key, term] : removed) term->kill();
  }
}

std::vector<LiveTerm> Terms::live(std::string_view owner) const {
  return state_->table.with([&](const auto& table) {
    std::vector<LiveTerm> out;
    for (const auto& [key, term] : table) {
      if (key.first == owner && term->busy() && term->running())
        out.emplace_back(key.second, term->command());
    }
    return out;
  });
}

bool Terms::any_live(std::string_view owner) const {
  return state_->table.with([&](const auto& table) {
    return std::ranges::any_of(
        table, [&](const auto& entry) { return entry.first.first == owner && entry.second->running(); });
  });
}

void Terms::set_busy(std::string_view owner, bool busy) {
  auto set = state_->busy.lock();
  if (busy) {
    set->emplace(owner);
  } else if (const auto it = set->find(owner); it != set->end()) {
    set->erase(it);
  }
}

std::size_t Terms::readers() const { return state_->readers.running(); }

Terms& terms() {
  // Never destroyed: reader threads and the exit path may still use it while statics go away.
  static Terms* table = new Terms();
  return *table;
}

// --- Free functions -----------------------------------------------------------------------------

std::pair<std::string, std::vector<std::string>> shell_wrap(std::string_view command,
                                                            const std::vector<std::string>& args) {
  if (args.empty() && has_inner_space(command)) return {"/bin/sh", {"-c", std::string(command)}};
  return {std::string(command), args};
}

Json text_block(const Term& term) {
  auto [text, truncated] = term.text();
  if (truncated) text.insert(0, "\u2026\n");
  Json content = Json::object();
  content["type"] = "text";
  content["text"] = std::move(text);
  Json block = Json::object();
  block["type"] = "content";
  block["content"] = std::move(content);
  return block;
}

std::vector<std::string> inline_terminal_output(std::string_view owner, Json& params) {
  std::vector<std::string> running;
  if (!params.is_object()) return running;
  const auto update = params.find("update");
  if (update == params.end() || !update->is_object()) return running;
  const auto content = update->find("content");
  if (content == update->end() || !content->is_array()) return running;
  for (auto& item : *content) {
    if (!item.is_object()) continue;
    const auto type = item.find("type");
    if (type == item.end() || *type != "terminal") continue;
    const std::string* id = string_at(item, "terminalId");
    if (id == nullptr) continue;
    const auto term = terms().by_id(owner, *id);
    if (!term) continue;
    std::string kept_id = *id;
    item = text_block(*term);
    if (term->running()) running.push_back(std::move(kept_id));
  }
  return running;
}

std::optional<Json> final_update(std::string_view owner, std::string_view terminal_id,
                                 std::string_view session_id, std::string_view tool_call_id) {
  const auto term = terms().by_id(owner, terminal_id);
  if (!term) return std::nullopt;
  (void)term->wait();
  if (term->text().first.empty()) return std::nullopt;
  Json update = Json::object();
  update["sessionUpdate"] = "tool_call_update";
  update["toolCallId"] = std::string(tool_call_id);
  update["content"] = Json::array({text_block(*term)});
  Json params = Json::object();
  params["sessionId"] = std::string(session_id);
  params["update"] = std::move(update);
  return params;
}

acp::Rpc handle(const Json& id, std::string_view method, const Json& params, std::string_view owner,
                const acp::EnvPairs& env, const std::filesystem::path& default_cwd) {
  if (method == "terminal/create") {
    auto created = terms().create(owner, env, params, default_cwd);
    if (!created) return acp::Rpc::err(id, created.error());
    return acp::Rpc::with_result(id, Json{{"terminalId", *created}});
  }
  const bool known = method == "terminal/output" || method == "terminal/wait_for_exit" ||
                     method == "terminal/kill" || method == "terminal/release";
  if (!known) return acp::method_not_found(id);

  const std::string* terminal_id = string_at(params, "terminalId");
  const auto term = terminal_id != nullptr ? terms().by_id(owner, *terminal_id) : nullptr;
  if (!term) return acp::Rpc::err(id, "unknown terminalId");
  if (method == "terminal/output") return acp::Rpc::with_result(id, term->output());
  if (method == "terminal/wait_for_exit") return acp::Rpc::with_result(id, term->wait().json());
  term->kill();
  if (method == "terminal/release") terms().retire(owner, *terminal_id);
  return acp::Rpc::with_result(id, Json::object());
}

}  // namespace talvo::acp_term
