// `vesk mcp`: the MCP server that gives agents the workbench's browser, task, flow and council
// tools. It speaks JSON-RPC 2.0 on its input and output streams, one message per line each way.
// Each line is either answered at once (`step`), or is one tool call, carried out on a thread of
// its own over a connection to the runtime that no other call uses meanwhile (the one the last
// call left, when it is still usable, else a fresh one), or cancels such a call. Calls run beside each other, so a call that waits (a page that takes its time, a council
// run followed to its end) never holds a ping or another call; "notifications/cancelled" ends the
// call it names, which then gets no reply. Replies are written whole, one line each, by whichever
// thread has one.
//
// Every object written is compact with its keys in ascending byte order (`Json` keeps them
// sorted). JSON-RPC errors are used only for a line that is not JSON (-32700), a request refused
// for its size or depth (-32600, with its id when one can be read) and an unknown method (-32601);
// every failure inside a tool call is a tool result with "isError" true, so the agent reads its
// text.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/common/error.h"
#include "base/json/json.h"
#include "cli/call.h"
#include "cli/run.h"

namespace talvo::mcp {

// The `initialize` answer's fixed values.
inline constexpr std::string_view kDefaultProtocolVersion = "2025-06-18";
inline constexpr std::string_view kServerName = "vesk";
inline constexpr std::string_view kServerVersion = "2.3.0";

// What a tool's argument check gives: the action and the argument object the performer sends on.
struct Checked {
  std::string action;
  Json args;

  friend bool operator==(const Checked&, const Checked&) = default;
};
// A check's failure is a plain text, shown to the agent as the tool's error.
using Check = Result<Checked>;

enum class Tool { browser, task, flow, council };

// One line's outcome: nothing to write, a whole reply, or a tool call that passed its check and
// must be performed (its request id, action and checked arguments).
struct None {
  friend bool operator==(const None&, const None&) = default;
};
struct Reply {
  Json message;

  friend bool operator==(const Reply&, const Reply&) = default;
};
struct ToolCall {
  Tool tool = Tool::browser;
  Json id;
  std::string action;
  Json args;

  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};
// A "notifications/cancelled": the id of the request to stop.
struct Cancel {
  Json request_id;

  friend bool operator==(const Cancel&, const Cancel&) = default;
};
using Step = std::variant<None, Reply, ToolCall, Cancel>;

// The longest line read as a request. A longer one is answered with an error without being
// parsed (nor held whole by the loop), carrying the id that a scan of its top level finds.
inline constexpr std::size_t kMaxLineBytes = std::size_t{4} << 20;
// The most values a line may hold: one per kBytesPerValue bytes of the longest line. A value in
// memory costs several times the bytes of its shortest text, so a line of tiny values is refused
// instead of costing many times what the longest line of fair-sized values costs.
inline constexpr std::size_t kBytesPerValue = 32;
inline constexpr std::size_t kMaxValues = kMaxLineBytes / kBytesPerValue;

// The top-level "id" member of a JSON object text when it is a string or a number, found by a
// scan that builds nothing else (so it works on a text too large or too deep to parse); the last
// one when it is given twice.
std::optional<Json> scan_id(std::string_view text);

// The same scan over a text given in pieces, so that a text is never held whole: it keeps only
// the top-level member it is in (its key, and a scalar value of up to kMaxTaken bytes).
class IdScan {
 public:
  void feed(std::string_view text);
  const std::optional<Json>& id() const { return id_; }

  static constexpr std::size_t kMaxTaken = 4096;

 private:
  enum class Expect { key, value, other };
  void step(char c);
  void start_taking(char c);
  void take(char c);
  void end_value();

  std::size_t depth_ = 0;
  Expect expect_ = Expect::other;
  bool in_string_ = false;
  bool escaped_ = false;
  bool done_ = false;
  bool taking_ = false;    // the text of a top-level key or scalar value is being kept
  bool overflow_ = false;  // that text passed kMaxTaken
  std::string taken_;
  std::string key_;  // the key of the top-level member being read
  std::optional<Json> id_;
};

// The JSON-RPC core for one line, without input, output or environment: `worktree` is the
// caller's worktree folder (read once at start), `run` and `agent` the caller's run and agent ids.
Step step_with_env(std::string_view line, const std::optional<std::string>& worktree,
                   const std::optional<std::string>& run, const std::optional<std::string>& agent);
// The same with the run and agent read now from VESK_RUN and VESK_AGENT_ID.
Step step(std::string_view line, const std::optional<std::string>& worktree);

// ---- replies

// {"error":{"code":code,"message":message},"id":id,"jsonrpc":"2.0"}.
Json error(const Json& id, std::int64_t code, std::string_view message);
// The reply to a performed tool call: its content, or the failure as a tool error.
Json tool_result(const Json& id, std::string_view action, const cli::Out& outcome);
// A failed tool result: one text item and "isError" true.
Json tool_error(std::string_view message);
// The content items of a successful outcome: the text, then for "screenshot" one PNG image for
// each line "Saved <path>" naming a regular PNG file of at most `kMaxImageBytes`.
Json content(std::string_view action, std::string_view text);
inline constexpr std::uint64_t kMaxImageBytes = 10 * 1024 * 1024;

// ---- the tools' definitions

// {"type": type, "description": description}; only the description when `type` is empty.
Json property(std::string_view type, std::string_view description);
// A whole number of at least 1.
Json count_property(std::string_view description);
// A text that is one of `names`; without a description when `description` is empty.
Json choice_property(std::span<const std::string_view> names, std::string_view description);
// {"name", "description", "inputSchema"} with `properties` and "action" required.
Json tool_definition(std::string_view name, std::string_view description, Json properties);

// ---- argument readers shared by the tools' checks

// Removes "action" from `args` and gives it when it is one of `allowed`; otherwise
// "action must be one of <allowed, joined>, got <the value as JSON, null when missing>".
Result<std::string> extract_action(Json& args, std::span<const std::string_view> allowed);
// Missing, null or blank: none; a text: trimmed; another type: "<label>: <key> must be a string".
Result<std::optional<std::string>> opt_trimmed_str(std::string_view label, const Json& args,
                                                   std::string_view key);
// Missing or null: none; a whole number from 1 written without fraction or exponent: it;
// anything else: "<label>: <key> must be a positive integer".
Result<std::optional<std::uint64_t>> opt_pos_int(std::string_view label, const Json& args,
                                                 std::string_view key);
// The names joined with ", ", as the checks list the values they take.
std::string join_names(std::span<const std::string_view> names);
// A whole number of at least 1, written without fraction or exponent.
bool is_count(const Json& v);
// The arguments as the object a check works on: a copy of an object, else an empty object.
Json args_object(Json arguments);
// A number under `key` becomes its JSON text (12 becomes "12"); other values stay.
void number_to_text(Json& args, std::string_view key);
// The check's failure text.
std::unexpected<error::Error> check_error(std::string text);

// ---- performing

// Carries out a checked call over `call` (one connection's requests), giving the text for the
// agent or the failure text; a call that polls waits between its polls with `pause`.
cli::Out perform_on(const cli::Call& call, ToolCall tool_call, const cli::Pause& pause = cli::sleep_pause);
// Opens a fresh connection (VESK_SOCK, else the data root's socket), performs the call on it and
// closes it; a failed open is the outcome.
cli::Out perform(const ToolCall& tool_call);

// ---- the loop

// Reads `in` line by line ("\n" ends a line, a "\r" before it is dropped, a last line without
// "\n" counts), skips blank lines, answers each other line on `out` with its reply and a flush,
// and starts each tool call on its own thread. Calls made one after another share one connection
// to the runtime; calls side by side have one each, so a cancellation shuts the cancelled call's
// connection down and the runtime lets that call's requests go. Reading never waits for a call: at most
// `kMaxCallsInFlight` calls run at once, later ones wait in the order they came, and a
// cancellation ends a running call or removes a waiting one (neither gets a reply). A line over
// kMaxLineBytes is refused as it is read, its bytes past that bound dropped unheld. A descriptor
// left non-blocking by whoever shares it is waited on, never a reason to stop. At end of input
// the calls still running or waiting are cancelled (their replies would reach nobody) and the
// loop ends within kEndGrace; a read failure, a line that is not UTF-8 or a failed write ends it
// the same way, with the failure. VESK_WORKTREE is read once at the start.
inline constexpr std::size_t kMaxCallsInFlight = 32;
inline constexpr std::chrono::milliseconds kEndGrace{800};
Result<void> serve(std::FILE* in, std::FILE* out);

}  // namespace talvo::mcp
