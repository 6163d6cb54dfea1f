// Terminals that agents create through ACP ("terminal/create" and the four requests that follow):
// each runs one command without a pseudo-terminal, in a process group of its own that the process
// book knows, with standard input from the null device and standard output and error written into
// one pipe, so their bytes interleave as the command wrote them. One reader thread per terminal
// keeps the newest output within a byte limit, reaps the process and records how it ended.
//
// Every terminal belongs to an owner (the agent that created it) and is found only by the pair
// (owner, terminal id). Ids are "t0", "t1", ... from one counter for the whole process. A terminal
// stays in the table until it is pushed out by the sixteenth later release, or until its owner's
// terminals (or all terminals) are killed; removal never waits for a process.
//
// Thread safety: everything here may be called from any thread. The table, the busy set, the
// queue of released terminals and each terminal's output each sit behind their own mutex; no
// operation holds the table's lock while it takes an output lock, and releasing takes the queue's
// lock before the table's.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/acp/acp.h"
#include "agents/acp/acp_child.h"
#include "base/json/json.h"

namespace talvo::acp_term {

// The output kept when "outputByteLimit" gives no usable limit.
inline constexpr std::size_t kDefaultLimit = std::size_t{1} << 20;
// The most output a terminal keeps: a larger "outputByteLimit" is taken as this.
inline constexpr std::size_t kMaxLimit = std::size_t{16} << 20;
// The most output a released terminal keeps.
inline constexpr std::size_t kReleasedLimit = 65536;
// Released terminals kept readable; the next release evicts the oldest.
inline constexpr std::size_t kRetiredKept = 16;

// How a process ended. Exactly one is set for a normal end or a kill; neither when the process
// stopped or could not be waited for.
struct Exit {
  std::optional<std::uint32_t> exit_code;
  // "SIGKILL", "SIGTERM", ... for the common signals, the decimal number for the others.
  std::optional<std::string> signal;

  // From how the reaped process ended.
  static Exit of(const proc::ExitStatus& status);
  // {"exitCode": integer or null, "signal": string or null}.
  Json json() const;

  friend bool operator==(const Exit&, const Exit&) = default;
};

// The newest output of a terminal.
struct Buf {
  // The newest output, and up to a quarter of `limit` older bytes besides: the oldest are dropped
  // once that much more came, so appending moves the kept bytes once per quarter limit of output
  // rather than once per chunk. `kept` is the output as it counts.
  std::string bytes;
  std::size_t limit = kDefaultLimit;
  // Older output was dropped; never goes back to false.
  bool truncated = false;

  // Appends `chunk`; at most the newest `limit` bytes count from then on.
  void append(std::string_view chunk);
  // The newest `limit` bytes.
  std::string_view kept() const;
  // Lowers the limit to at most `cap`, trims to it and gives the memory beyond it back.
  void cap(std::size_t cap);
};

// What a terminal shares with its reader thread: the output and the exit once recorded.
struct Shared;

class Term {
 public:
  Term(std::string command, pid_t pgid, bool busy, std::shared_ptr<Shared> shared);

  // The command and its arguments joined with single spaces (no quoting): the terminal's label.
  const std::string& command() const { return command_; }
  pid_t pgid() const { return pgid_; }
  // Whether the owner was marked busy when the terminal was created.
  bool busy() const { return busy_; }

  // The kept output as text: a leading partial character skipped, invalid UTF-8 replaced by
  // U+FFFD; and whether older output was dropped.
  std::pair<std::string, bool> text() const;
  // {"output", "truncated"}, plus "exitStatus" (Exit::json) once the process has been reaped.
  Json output() const;
  // The exit once the process has been reaped.
  std::optional<Exit> exit() const;
  bool running() const { return !exit().has_value(); }
  // SIGKILL to every descendant of the command, those that left its process group or session
  // included: the group and everything below the command while it was not reaped, and whatever
  // holds its output, with everything below that. So the output ends and the terminal's exit is
  // recorded. Does not wait.
  void kill() const;
  // Blocks until the process has been reaped and gives its exit.
  Exit wait() const;
  // As wait, giving up (nothing) after `timeout`.
  std::optional<Exit> wait_for(std::chrono::milliseconds timeout) const;
  // Lowers the output limit (releasing).
  void cap_output(std::size_t cap) const;

 private:
  std::string command_;
  pid_t pgid_;
  bool busy_;
  std::shared_ptr<Shared> shared_;
};

// (terminal id, command) of a running terminal.
using LiveTerm = std::pair<std::string, std::string>;

class Terms {
 public:
  Terms();
  Terms(const Terms&) = delete;
  Terms& operator=(const Terms&) = delete;
  ~Terms();

  // Starts the command of the "terminal/create" `params` for `owner`: `env` first and then the
  // request's "env" pairs go over this process's environment (a later pair wins); `default_cwd`
  // serves when the request names no "cwd". The new id, or the error text for the agent.
  std::expected<std::string, std::string> create(std::string_view owner, const acp::EnvPairs& env,
                                                 const Json& params,
                                                 const std::filesystem::path& default_cwd);
  std::shared_ptr<Term> by_id(std::string_view owner, std::string_view id) const;
  // Caps the terminal's output and queues it; evicts the oldest released terminals beyond the
  // sixteen kept. Does not kill (the caller kills first). Unknown pairs are still queued.
  void retire(std::string_view owner, std::string_view id);
  // Removes every terminal of `owner`, killing the running ones.
  void kill_owner(std::string_view owner);
  // Removes every terminal, killing the running ones.
  void kill_all();
  // The owner's terminals that were created busy and still run, in the table's order.
  std::vector<LiveTerm> live(std::string_view owner) const;
  // Whether any terminal of `owner` runs, busy or not.
  bool any_live(std::string_view owner) const;
  void set_busy(std::string_view owner, bool busy);

  // Reader threads that have not ended yet (for tests and the exit path's report).
  std::size_t readers() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The one table of the process, created on first use and never destroyed.
Terms& terms();

// The program and arguments that run `command`: a command line with inner white space and no
// arguments goes through "/bin/sh -c" unchanged; everything else runs directly.
std::pair<std::string, std::vector<std::string>> shell_wrap(std::string_view command,
                                                            const std::vector<std::string>& args);

// The tool-call content item that shows a terminal's output:
// {"type":"content","content":{"type":"text","text": T}}, T preceded by "…\n" when truncated.
Json text_block(const Term& term);

// Replaces each {"type":"terminal","terminalId": id} item of the update's "/update/content" array
// that names a terminal of `owner` by that terminal's text block. The ids replaced whose terminal
// still runs, in item order.
std::vector<std::string> inline_terminal_output(std::string_view owner, Json& params);

// Blocks until the terminal has exited, then gives the params of a "tool_call_update" session
// update carrying its output block; nothing when the terminal is gone or printed nothing.
std::optional<Json> final_update(std::string_view owner, std::string_view terminal_id,
                                 std::string_view session_id, std::string_view tool_call_id);

// The reply to one terminal request of the agent `owner` ("terminal/create", "terminal/output",
// "terminal/wait_for_exit", "terminal/kill", "terminal/release"; any other method is not found).
// Blocks for "terminal/wait_for_exit" until the process has been reaped.
acp::Rpc handle(const Json& id, std::string_view method, const Json& params, std::string_view owner,
                const acp::EnvPairs& env, const std::filesystem::path& default_cwd);

}  // namespace talvo::acp_term
