#include "mcp/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/common/base64.h"
#include "base/common/env.h"
#include "base/common/log.h"
#include "base/common/text.h"
#include "base/sync/locks.h"
#include "base/sync/pool.h"
#include "base/sync/threads.h"
#include "base/system/fs.h"
#include "cli/conn.h"
#include "mcp/browser.h"
#include "mcp/council.h"
#include "mcp/flow.h"
#include "mcp/task.h"

namespace talvo::mcp {

namespace {

constexpr std::string_view kInstructions =
    "Vesk's built-in tools: `browser`, `task`, `flow`, and `council`. For everyday browsing, operating "
    "signed-in pages and showing pages to the user, use the `browser` tool of this server instead of "
    "`open <url>` or a separate Safari/Chrome. For web app development, automated tests, debugging and "
    "verification, Playwright, Puppeteer, Chrome DevTools and other browser automation tools are allowed "
    "via CLI, scripts or MCP, in headless or headed mode. Use a separate test browser/session; do not "
    "assume it shares Vesk's signed-in session. Present the app or a report to the user in Vesk's Browser "
    "panel. Use the `task` tool to inspect (`show`), create (`new`), update (`edit`), log milestones "
    "(`log`), cancel (`cancel`), mount/unmount additional repositories (`mount` / `unmount`, upgrading a "
    "single-repo task into a multi-repo hub in place), and launch or revise a task-scoped Agentflow "
    "(`plan`). Lead Agents use `task` to keep the task's brief, draft title, stage, and milestone updates "
    "accurate. Use the `flow` tool to inspect events (`event`, `events`), inspect an Agentflow run "
    "(`run`, `state`), read an upstream node's full output (`node_output`), emit events, outcomes, or "
    "`replan_needed` (`emit`), and manage or control Agentflows and runs (`get`, `put`, `list`, `pause`, "
    "`resume`, `approve`, `rerun`, `cancel`, `revise`). Use the `council` tool to ask a council (members "
    "from several vendors plus an instruction; `list` shows them) to work on one self-contained request "
    "in parallel (`run`), then collect every answer at once (`result`).";

constexpr std::int64_t kParseError = -32700;
constexpr std::int64_t kInvalidRequest = -32600;
constexpr std::int64_t kMethodNotFound = -32601;

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

Json success(const Json& id, Json result) {
  return Json{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

// The member `key` of `v` when `v` is an object holding it.
const Json* member_of(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// The value at /<outer>/<inner> of a message.
const Json* at_path(const Json& msg, std::string_view outer, std::string_view inner) {
  const Json* o = member_of(msg, outer);
  return o == nullptr ? nullptr : member_of(*o, inner);
}

Json initialize_result(const Json& msg) {
  const Json* version = at_path(msg, "params", "protocolVersion");
  return Json{{"capabilities", Json{{"tools", Json::object()}}},
              {"instructions", kInstructions},
              {"protocolVersion", version != nullptr ? *version : Json(kDefaultProtocolVersion)},
              {"serverInfo", Json{{"name", kServerName}, {"version", kServerVersion}}}};
}

Step tool_step(const Json& id, Tool tool, Check checked) {
  if (!checked) return Reply{success(id, tool_error(checked.error().fmt()))};
  return ToolCall{tool, id, std::move(checked->action), std::move(checked->args)};
}

// Takes the arguments out of `msg`: a large call's arguments are moved along, never copied.
Step call_tool(const Json& id, Json& msg, const std::optional<std::string>& worktree,
               const std::optional<std::string>& run, const std::optional<std::string>& agent) {
  const Json* name_value = at_path(msg, "params", "name");
  const std::string name =
      name_value != nullptr && name_value->is_string() ? name_value->get<std::string>() : "";
  Json* given = msg.contains("params") && msg["params"].is_object() && msg["params"].contains("arguments")
                    ? &msg["params"]["arguments"]
                    : nullptr;
  Json arguments = given != nullptr ? std::move(*given) : Json::object();
  if (name == "browser") return tool_step(id, Tool::browser, browser_call(std::move(arguments), worktree));
  if (name == "task") return tool_step(id, Tool::task, task_call(std::move(arguments)));
  if (name == "flow") return tool_step(id, Tool::flow, flow_call_with_env(std::move(arguments), run, agent));
  if (name == "council") return tool_step(id, Tool::council, council_call(std::move(arguments)));
  return Reply{success(id, tool_error("unknown tool: " + name))};
}

// A screenshot file as an image item, when it is a regular PNG file small enough to send.
std::optional<Json> png_item(std::string_view path_text) {
  const std::filesystem::path path{std::string(path_text)};
  auto bytes = fs::read_outside(path, kMaxImageBytes);
  if (!bytes || !bytes->starts_with(kPngSignature)) return std::nullopt;
  return Json{{"data", base64::encode(*bytes)}, {"mimeType", "image/png"}, {"type", "image"}};
}

Json text_item(std::string_view text) { return Json{{"text", text}, {"type", "text"}}; }

// How many values a JSON text holds, counted without building any: each container, each string
// that is not a key and each other scalar. Exact for well-formed text; the parser judges the rest.
std::size_t count_values(std::string_view text) {
  std::size_t values = 0;
  bool in_scalar = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      ++values;
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      in_scalar = false;
    } else if (c == ':') {
      --values;  // the string before it was a key
      in_scalar = false;
    } else if (c == '{' || c == '[') {
      ++values;
      in_scalar = false;
    } else if (c == '}' || c == ']' || c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      in_scalar = false;
    } else if (!in_scalar) {
      ++values;
      in_scalar = true;
    }
  }
  return values;
}

// The refusal of a request, under its id when one was found.
Json refusal(const std::optional<Json>& id, std::string_view why) {
  return error(id.value_or(Json(nullptr)), kInvalidRequest, fmt::format("invalid request: {}", why));
}

// The refusal of a line that is well-formed but too large or too deep to build.
Reply refused(std::string_view line, std::string_view why) { return Reply{refusal(scan_id(line), why)}; }

std::string too_long() { return fmt::format("a line may hold at most {} bytes", kMaxLineBytes); }

}  // namespace

std::optional<Json> scan_id(std::string_view text) {
  IdScan scan;
  scan.feed(text);
  return scan.id();
}

void IdScan::feed(std::string_view text) {
  for (const char c : text) {
    if (done_) return;
    step(c);
  }
}

void IdScan::step(char c) {
  if (in_string_) {
    take(c);
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      in_string_ = false;
      if (depth_ == 1 && expect_ == Expect::key) {
        key_ = std::exchange(taken_, {});
        taking_ = false;
      } else if (depth_ == 1 && expect_ == Expect::value) {
        end_value();
      }
    }
    return;
  }
  const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
  if (taking_ && expect_ == Expect::value && depth_ == 1 && (blank || c == ',' || c == '}' || c == ']')) {
    end_value();  // the end of a number or literal
  }
  if (blank) return;
  if (depth_ == 0) {
    // The text is an object, or there is no id.
    if (c != '{') done_ = true;
    depth_ = 1;
    expect_ = Expect::key;
    return;
  }
  switch (c) {
    case '"':
      in_string_ = true;
      if (depth_ == 1 && (expect_ == Expect::key || expect_ == Expect::value)) start_taking(c);
      return;
    case '{':
    case '[':
      if (depth_ == 1) expect_ = Expect::other;  // a container is never an id
      ++depth_;
      return;
    case '}':
    case ']':
      if (--depth_ == 0) done_ = true;
      return;
    case ':':
      if (depth_ == 1) expect_ = Expect::value;
      return;
    case ',':
      if (depth_ == 1) expect_ = Expect::key;
      return;
    default:
      if (depth_ != 1 || expect_ != Expect::value) return;
      if (!taking_)
        start_taking(c);
      else
        take(c);
  }
}

void IdScan::start_taking(char c) {
  taking_ = true;
  overflow_ = false;
  taken_.assign(1, c);
}

void IdScan::take(char c) {
  if (!taking_) return;
  if (taken_.size() >= kMaxTaken) {
    overflow_ = true;
    return;
  }
  taken_ += c;
}

void IdScan::end_value() {
  taking_ = false;
  expect_ = Expect::other;
  const std::string value = std::exchange(taken_, {});
  if (overflow_) return;
  // A key written with escapes is read as the parser reads it.
  const bool is_id = key_ == "\"id\"" || (key_.find('\\') != std::string::npos && [&] {
                       auto k = json::parse(key_);
                       return k && k->root() == "id";
                     }());
  if (!is_id) return;
  auto parsed = json::parse(value);
  if (parsed && (parsed->root().is_string() || parsed->root().is_number())) id_ = std::move(parsed->root());
}

Step step_with_env(std::string_view line, const std::optional<std::string>& worktree,
                   const std::optional<std::string>& run, const std::optional<std::string>& agent) {
  if (line.size() > kMaxLineBytes) {
    return refused(line, too_long());
  }
  const json::ParseLimits limits{.max_values = kMaxValues};
  // Counted first: a line refused for its values then costs no more than itself.
  if (count_values(line) > limits.max_values) {
    return refused(line, fmt::format("too many values: a document may hold at most {}", limits.max_values));
  }
  auto doc = json::parse(line, limits);
  if (!doc) {
    // Text refused for its shape rather than its syntax still names its request, so the caller
    // gets an answer to it.
    const std::string why = doc.error().fmt();
    if (why.starts_with("recursion limit exceeded") || why.starts_with("too many values")) {
      return refused(line, why);
    }
    return Reply{error(nullptr, kParseError, "parse error")};
  }
  Json& msg = doc->root();
  const Json* method_value = member_of(msg, "method");
  const std::string method =
      method_value != nullptr && method_value->is_string() ? method_value->get<std::string>() : "";
  const Json* id = member_of(msg, "id");
  if (id == nullptr) {
    if (method == "notifications/cancelled") {
      if (const Json* request = at_path(msg, "params", "requestId")) return Cancel{*request};
    }
    return None{};
  }
  if (method == "ping") return Reply{success(*id, Json::object())};
  if (method == "initialize") return Reply{success(*id, initialize_result(msg))};
  if (method == "tools/list") {
    return Reply{
        success(*id, Json{{"tools", Json::array({tool(), task_tool(), flow_tool(), council_tool()})}})};
  }
  if (method == "tools/call") return call_tool(*id, msg, worktree, run, agent);
  return Reply{error(*id, kMethodNotFound, "method not found: " + method)};
}

Step step(std::string_view line, const std::optional<std::string>& worktree) {
  return step_with_env(line, worktree, env::var("VESK_RUN"), env::var("VESK_AGENT_ID"));
}

Json error(const Json& id, std::int64_t code, std::string_view message) {
  return Json{{"error", Json{{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}};
}

Json tool_result(const Json& id, std::string_view action, const cli::Out& outcome) {
  if (!outcome) return success(id, tool_error(outcome.error().fmt()));
  return success(id, Json{{"content", content(action, *outcome)}});
}

Json tool_error(std::string_view message) {
  return Json{{"content", Json::array({text_item(message)})}, {"isError", true}};
}

Json content(std::string_view action, std::string_view text) {
  Json items = Json::array({text_item(text)});
  if (action != "screenshot") return items;
  text::for_each_line(text, [&items](std::string_view line) {
    if (!line.starts_with("Saved ")) return;
    if (auto image = png_item(text::trim(line.substr(6)))) items.push_back(std::move(*image));
  });
  return items;
}

Json property(std::string_view type, std::string_view description) {
  Json p{{"description", description}};
  if (!type.empty()) p["type"] = type;
  return p;
}

Json count_property(std::string_view description) {
  return Json{{"type", "integer"}, {"minimum", 1}, {"description", description}};
}

Json choice_property(std::span<const std::string_view> names, std::string_view description) {
  Json p{{"type", "string"}, {"enum", Json::array()}};
  for (const std::string_view n : names) p["enum"].push_back(n);
  if (!description.empty()) p["description"] = description;
  return p;
}

Json tool_definition(std::string_view name, std::string_view description, Json properties) {
  return Json{{"name", name},
              {"description", description},
              {"inputSchema", Json{{"type", "object"},
                                   {"properties", std::move(properties)},
                                   {"required", Json::array({"action"})}}}};
}

Result<std::string> extract_action(Json& args, std::span<const std::string_view> allowed) {
  Json value = nullptr;
  if (const auto it = args.find("action"); it != args.end()) {
    value = std::move(*it);
    args.erase(it);
  }
  if (value.is_string()) {
    const auto& name = value.get_ref<const std::string&>();
    for (const std::string_view a : allowed) {
      if (a == name) return name;
    }
  }
  return check_error("action must be one of " + join_names(allowed) + ", got " + json::dump(value));
}

Result<std::optional<std::string>> opt_trimmed_str(std::string_view label, const Json& args,
                                                   std::string_view key) {
  const Json* v = member_of(args, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) return check_error(fmt::format("{}: {} must be a string", label, key));
  const std::string_view trimmed = text::trim(v->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Result<std::optional<std::uint64_t>> opt_pos_int(std::string_view label, const Json& args,
                                                 std::string_view key) {
  const Json* v = member_of(args, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (is_count(*v)) return v->get<std::uint64_t>();
  return check_error(fmt::format("{}: {} must be a positive integer", label, key));
}

std::string join_names(std::span<const std::string_view> names) {
  std::string out;
  for (const std::string_view n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

bool is_count(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() >= 1;
  return v.is_number_integer() && v.get<std::int64_t>() >= 1;
}

Json args_object(Json arguments) { return arguments.is_object() ? std::move(arguments) : Json::object(); }

void number_to_text(Json& args, std::string_view key) {
  const auto it = args.find(key);
  if (it != args.end() && it->is_number()) *it = json::dump(*it);
}

std::unexpected<error::Error> check_error(std::string text) { return cli::error_text(std::move(text)); }

cli::Out perform_on(const cli::Call& call, ToolCall tool_call, const cli::Pause& pause) {
  Checked checked{std::move(tool_call.action), std::move(tool_call.args)};
  switch (tool_call.tool) {
    case Tool::browser: return browser_perform(call, checked);
    case Tool::task: return mcp_task(call, checked.action, checked.args);
    case Tool::flow: return mcp_flow(call, checked.action, std::move(checked.args));
    case Tool::council: return council_perform(call, checked, pause);
  }
  return cli::error_text("unknown tool");
}

cli::Out perform(const ToolCall& tool_call) {
  auto conn = cli::Conn::open();
  if (!conn) return fail(conn.error());
  return perform_on(cli::conn_call(*conn), tool_call);
}

namespace {

// Lines of the input stream. A stream with a descriptor is read straight from it, so that a
// descriptor someone left non-blocking is waited on with poll(2) rather than taken for an error;
// a stream in memory is read through the stream. A line longer than kMaxLineBytes is not kept:
// its bytes go through an id scan as they come and are dropped.
class LineReader {
 public:
  explicit LineReader(std::FILE* in) : in_(in), fd_(::fileno(in)) {}

  struct Line {
    std::string_view text;  // empty for a line over the bound
    bool too_long = false;
    std::optional<Json> id;  // of a line over the bound, when its scan found one
  };

  // The next line without its "\n"; none at the end of the input. A last line without "\n"
  // counts. The view holds until the next call.
  Result<std::optional<Line>> next() {
    for (;;) {
      const auto nl = buf_.find('\n', std::max(scanned_, start_));
      if (nl != std::string::npos) {
        const std::size_t at = start_;
        start_ = scanned_ = nl + 1;
        if (overlong_) return overlong_line(std::string_view(buf_).substr(at, nl - at));
        return Line{std::string_view(buf_).substr(at, nl - at)};
      }
      scanned_ = buf_.size();
      if (!overlong_ && buf_.size() - start_ > kMaxLineBytes) overlong_.emplace();
      if (overlong_) {
        overlong_->feed(std::string_view(buf_).substr(start_));
        start_ = scanned_ = buf_.size();
      }
      if (ended_) {
        if (overlong_) return overlong_line({});
        if (start_ == buf_.size()) return std::nullopt;
        const std::string_view line = std::string_view(buf_).substr(start_);
        start_ = scanned_ = buf_.size();
        return Line{line};
      }
      // Only the unread tail is kept before reading more.
      buf_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
      auto n = fill();
      if (!n) return fail(n.error());
      if (*n == 0) ended_ = true;
    }
  }

 private:
  static constexpr std::size_t kChunk = 64 * 1024;

  // The line over the bound ends with `last`.
  Line overlong_line(std::string_view last) {
    overlong_->feed(last);
    Line line{{}, true, overlong_->id()};
    overlong_.reset();
    return line;
  }

  // Appends what the next read gives: its size, 0 at the end of the input.
  Result<std::size_t> fill() {
    const std::size_t had = buf_.size();
    buf_.resize(had + kChunk);
    auto n = read_some(buf_.data() + had);
    buf_.resize(had + (n ? *n : 0));
    return n;
  }

  Result<std::size_t> read_some(char* at) {
    if (fd_ < 0) {
      const std::size_t n = std::fread(at, 1, kChunk, in_);
      if (n == 0 && std::ferror(in_) != 0) return fail(error::Error::io("failed to read standard input"));
      return n;
    }
    for (;;) {
      const ssize_t n = ::read(fd_, at, kChunk);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(error::Error::last_os_error());
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) return fail(error::Error::last_os_error());
    }
  }

  std::FILE* in_;
  int fd_;
  std::string buf_;
  std::size_t start_ = 0;    // where the next line begins
  std::size_t scanned_ = 0;  // no line feed in [start_, scanned_)
  bool ended_ = false;
  std::optional<IdScan> overlong_;  // the line being read passed kMaxLineBytes: it is only scanned
};

// One tool call being carried out. Its connection to the runtime is known here while the call
// uses it, so that a cancellation can shut it down and a call waiting on the runtime ends at once.
class Flight {
 public:
  // Makes `fd` the call's connection; false when the call was cancelled already.
  bool bind(int fd) {
    std::lock_guard lock(mu_);
    if (cancelled_) return false;
    fd_ = fd;
    return true;
  }
  // The connection is about to close: a later cancellation must not touch the descriptor.
  void unbind() {
    std::lock_guard lock(mu_);
    fd_ = -1;
  }
  void cancel() {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    woken_.notify_all();
  }
  bool cancelled() const {
    std::lock_guard lock(mu_);
    return cancelled_;
  }
  // Waits `how_long` unless the call is cancelled first: false when it is.
  bool pause(std::chrono::milliseconds how_long) {
    std::unique_lock lock(mu_);
    return !woken_.wait_for(lock, how_long, [this] { return cancelled_; });
  }

 private:
  mutable sync::Mutex<sync::Unordered<"mcp call cancel">> mu_;
  sync::CondVar woken_;
  int fd_ = -1;
  bool cancelled_ = false;
};

// The connection to the runtime that the last call left for the next: calls made one after
// another go out on one connection and its one handshake. A call takes it when it is there and
// still usable (`cli::Conn::reusable`), or opens one of its own (calls side by side each have
// theirs, so a cancellation, which shuts the call's connection down, ends that call's requests in
// the runtime and no other's); a call gives its connection back when it ended uncancelled on a
// usable connection and none is kept yet. While kept, nothing reads it: the runtime's events wait
// in the socket (the runtime stops sending them once it is full and tells the connection it fell
// behind), and the next call's requests read past them to their answers.
class KeptConn {
 public:
  Result<cli::Conn> take() {
    std::optional<cli::Conn> kept;
    {
      std::lock_guard lock(mu_);
      kept = std::exchange(kept_, std::nullopt);
    }
    if (kept && kept->reusable()) return std::move(*kept);
    return cli::Conn::open();
  }
  void give_back(cli::Conn conn) {
    if (!conn.reusable()) return;
    std::lock_guard lock(mu_);
    if (!kept_) kept_ = std::move(conn);
  }

 private:
  sync::Mutex<sync::Unordered<"mcp kept connection">> mu_;
  std::optional<cli::Conn> kept_;  // under mu_
};

// Carries out a call over a connection of its own while it runs, each request refused once the
// call is cancelled.
cli::Out perform_in_flight(KeptConn& kept, ToolCall tool_call, Flight& flight) {
  auto conn = kept.take();
  if (!conn) return fail(conn.error());
  if (!flight.bind(conn->descriptor())) return cli::error_text("cancelled");
  struct Unbind {
    Flight& flight;
    ~Unbind() { flight.unbind(); }
  } unbind{flight};
  const cli::Call call = [&conn, &flight](std::string_view method, Json params) -> Result<Json> {
    if (flight.cancelled()) return cli::error_text("cancelled");
    return conn->call(method, std::move(params));
  };
  cli::Out outcome = perform_on(call, std::move(tool_call),
                                [&flight](std::chrono::milliseconds how_long) { return flight.pause(how_long); });
  // Unbound before it may be given back: a late cancellation must not shut a connection that
  // another call uses by then.
  flight.unbind();
  if (!flight.cancelled()) kept.give_back(std::move(*conn));
  return outcome;
}

// JSON-RPC ids compare by type as well as value: 1, 1.0 and "1" are three ids.
bool same_id(const Json& a, const Json& b) { return a.type() == b.type() && a == b; }

// The replies' writer, the calls in flight and those waiting for a place.
class Server {
 public:
  explicit Server(std::FILE* out) : out_(out) {}
  ~Server() { end(); }

  // Writes one reply line whole; after a failed write nothing more is written.
  void write(const Json& reply) {
    std::string line = json::dump(reply);
    line += '\n';
    std::lock_guard lock(write_mu_);
    if (failed_) return;
    if (auto written = cli::write_whole(out_, line); !written) failed_ = std::move(written.error());
  }
  // The failed write, if any.
  Result<void> failure() const {
    std::lock_guard lock(write_mu_);
    if (failed_) return fail(*failed_);
    return {};
  }

  // Starts the call on its own thread, or has it wait in order while kMaxCallsInFlight run.
  void start(ToolCall call) {
    std::unique_lock lock(mu_);
    if (flights_.size() >= kMaxCallsInFlight) {
      waiting_.push_back(std::move(call));
      return;
    }
    auto flight = board_locked(call.id);
    lock.unlock();
    launch(std::move(call), std::move(flight));
  }

  // Cancels the calls with this id: those running end, those waiting are dropped.
  void cancel(const Json& id) {
    std::lock_guard lock(mu_);
    for (const auto& [call_id, flight] : flights_) {
      if (same_id(call_id, id)) flight->cancel();
    }
    std::erase_if(waiting_, [&id](const ToolCall& call) { return same_id(call.id, id); });
  }

  // Nobody reads the replies any more: drops the waiting calls, cancels those running and waits
  // for them until kEndGrace has passed.
  void end() {
    std::unique_lock lock(mu_);
    ending_ = true;
    waiting_.clear();
    for (const auto& entry : flights_) entry.second->cancel();
    changed_.wait_for(lock, kEndGrace, [this] { return flights_.empty(); });
  }

 private:
  // Counts a call as running.
  std::shared_ptr<Flight> board_locked(const Json& id) {
    auto flight = std::make_shared<Flight>();
    flights_.emplace_back(id, flight);
    return flight;
  }

  void launch(ToolCall call, std::shared_ptr<Flight> flight) {
    const Json id = call.id;
    const std::string action = call.action;
    auto started = calls_.submit([this, flight, id, action, call = std::move(call)]() mutable {
      struct Landed {
        Server& server;
        const Flight* flight;
        ~Landed() { server.landed(flight); }
      } landed{*this, flight.get()};
      // A fault ends this call alone: it gets no reply, and the worker goes on.
      const auto fault = sync::contain([&] {
        const cli::Out outcome = perform_in_flight(kept_, std::move(call), *flight);
        // A cancelled request gets no reply.
        if (!flight->cancelled()) write(tool_result(id, action, outcome));
      });
      if (fault) log::write_stderr(fmt::format("mcp call {} failed: {}\n", action, *fault));
    });
    if (!started) {
      write(tool_result(id, action, fail(started.error())));
      landed(flight.get());
    }
  }

  // A call ended: the first waiting call takes its place.
  void landed(const Flight* flight) {
    std::unique_lock lock(mu_);
    std::erase_if(flights_, [flight](const auto& entry) { return entry.second.get() == flight; });
    changed_.notify_all();
    if (ending_ || waiting_.empty()) return;
    ToolCall next = std::move(waiting_.front());
    waiting_.pop_front();
    auto boarded = board_locked(next.id);
    lock.unlock();
    launch(std::move(next), std::move(boarded));
  }

  std::FILE* out_;
  mutable sync::Mutex<sync::Unordered<"mcp write">> write_mu_;
  std::optional<error::Error> failed_;  // under write_mu_

  sync::Mutex<sync::Unordered<"mcp flights">> mu_;
  sync::CondVar changed_;
  std::vector<std::pair<Json, std::shared_ptr<Flight>>> flights_;  // under mu_
  std::deque<ToolCall> waiting_;                                   // under mu_
  bool ending_ = false;                                            // under mu_
  KeptConn kept_;
  // Last: its workers are joined before the state they use goes. A cancelled call ends within
  // kEndGrace, so the join waits for nothing long. A worker stays a while for the next call, so
  // calls made one after another start no thread each; the server never gives it more calls
  // than kMaxCallsInFlight, so none waits in its queue.
  pool::ThreadPool calls_{std::chrono::seconds(10), 2, kMaxCallsInFlight};
};
}  // namespace

Result<void> serve(std::FILE* in, std::FILE* out) {
  const auto worktree = env::var("VESK_WORKTREE");
  Server server(out);
  LineReader reader(in);
  const Result<void> ended = [&]() -> Result<void> {
    for (;;) {
      if (auto written = server.failure(); !written) return written;
      auto next = reader.next();
      if (!next) return fail(next.error());
      if (!*next) return {};
      if ((*next)->too_long) {
        server.write(refusal((*next)->id, too_long()));
        continue;
      }
      std::string_view line = (*next)->text;
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!text::is_utf8(line)) return fail(error::Error::io("stream did not contain valid UTF-8"));
      if (text::trim(line).empty()) continue;
      Step s = step(line, worktree);
      if (const auto* reply = std::get_if<Reply>(&s)) {
        server.write(reply->message);
      } else if (auto* call = std::get_if<ToolCall>(&s)) {
        server.start(std::move(*call));
      } else if (const auto* cancel = std::get_if<Cancel>(&s)) {
        server.cancel(cancel->request_id);
      }
    }
  }();
  server.end();
  if (!ended) return ended;
  return server.failure();
}

}  // namespace talvo::mcp
