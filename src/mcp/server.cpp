#include "mcp/server.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/env.h"
#include "base/fs.h"
#include "base/text.h"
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
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > kMaxImageBytes) return std::nullopt;
  auto bytes = fs::read_file_at_most(path, kMaxImageBytes + 1);
  if (!bytes || bytes->size() > kMaxImageBytes || !bytes->starts_with(kPngSignature)) return std::nullopt;
  return Json{{"data", text::base64_encode(*bytes)}, {"mimeType", "image/png"}, {"type", "image"}};
}

Json text_item(std::string_view text) { return Json{{"text", text}, {"type", "text"}}; }

// A forward scan over JSON text that steps over whole values without building them.
class Scan {
 public:
  explicit Scan(std::string_view text) : text_(text) {}

  std::size_t at() const { return i_; }
  void blanks() {
    while (i_ < text_.size() &&
           (text_[i_] == ' ' || text_[i_] == '\t' || text_[i_] == '\n' || text_[i_] == '\r'))
      ++i_;
  }
  bool eat(char c) {
    if (i_ >= text_.size() || text_[i_] != c) return false;
    ++i_;
    return true;
  }
  // Steps over a string starting here, quotes included.
  bool string() {
    if (!eat('"')) return false;
    while (i_ < text_.size()) {
      const char c = text_[i_++];
      if (c == '\\') {
        ++i_;
      } else if (c == '"') {
        return true;
      }
    }
    return false;
  }
  // Steps over one value, however deep, keeping only a count of the open containers.
  bool value() {
    std::size_t depth = 0;
    do {
      blanks();
      if (i_ >= text_.size()) return false;
      const char c = text_[i_];
      if (c == '"') {
        if (!string()) return false;
      } else if (c == '{' || c == '[') {
        ++depth;
        ++i_;
      } else if (c == '}' || c == ']') {
        if (depth == 0) return false;
        --depth;
        ++i_;
      } else if (c == ',' || c == ':') {
        ++i_;
      } else {
        const std::size_t start = i_;
        while (i_ < text_.size() && std::string_view(",:]} \t\r\n").find(text_[i_]) == std::string_view::npos)
          ++i_;
        if (i_ == start) return false;
      }
    } while (depth > 0);
    return true;
  }

 private:
  std::string_view text_;
  std::size_t i_ = 0;
};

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

// The refusal of a line that is well-formed but too large or too deep to build.
Reply refused(std::string_view line, std::string_view why) {
  return Reply{
      error(scan_id(line).value_or(Json(nullptr)), kInvalidRequest, fmt::format("invalid request: {}", why))};
}

// Writes one reply line and flushes it.
Result<void> write_reply(std::FILE* out, const Json& reply) {
  std::string line = json::dump(reply);
  line += '\n';
  errno = 0;
  if (std::fwrite(line.data(), 1, line.size(), out) != line.size() || std::fflush(out) != 0) {
    if (errno != 0) return fail(error::Error::last_os_error());
    return fail(error::Error::io("failed to write whole buffer"));
  }
  return {};
}

}  // namespace

std::optional<Json> scan_id(std::string_view text) {
  Scan scan(text);
  scan.blanks();
  if (!scan.eat('{')) return std::nullopt;
  std::optional<Json> id;
  scan.blanks();
  if (scan.eat('}')) return id;
  for (;;) {
    scan.blanks();
    const std::size_t key_at = scan.at();
    if (!scan.string()) return id;
    const std::string_view key = text.substr(key_at, scan.at() - key_at);
    scan.blanks();
    if (!scan.eat(':')) return id;
    scan.blanks();
    const std::size_t value_at = scan.at();
    if (!scan.value()) return id;
    const std::string_view value = text.substr(value_at, scan.at() - value_at);
    // A key written with escapes is read as the parser reads it; the value is parsed only when
    // it is a plain one (never a container, which could be the bulk of the text).
    const bool is_id = key == "\"id\"" || (key.find('\\') != std::string_view::npos && [&] {
                         auto k = json::parse(key);
                         return k && k->root() == "id";
                       }());
    if (is_id && !value.starts_with('{') && !value.starts_with('[')) {
      auto parsed = json::parse(value);
      if (parsed && (parsed->root().is_string() || parsed->root().is_number()))
        id = std::move(parsed->root());
    }
    scan.blanks();
    if (!scan.eat(',')) return id;
  }
}

Step step_with_env(std::string_view line, const std::optional<std::string>& worktree,
                   const std::optional<std::string>& run, const std::optional<std::string>& agent) {
  if (line.size() > kMaxLineBytes) {
    return refused(line, fmt::format("a line may hold at most {} bytes", kMaxLineBytes));
  }
  const json::ParseLimits limits{.max_values = std::max(kMinValues, line.size() / kBytesPerValue)};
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

cli::Out perform_on(const cli::Call& call, ToolCall tool_call) {
  Checked checked{std::move(tool_call.action), std::move(tool_call.args)};
  switch (tool_call.tool) {
    case Tool::browser: return browser_perform(call, checked);
    case Tool::task: return mcp_task(call, checked.action, checked.args);
    case Tool::flow: return mcp_flow(call, checked.action, std::move(checked.args));
    case Tool::council: return council_perform(call, checked);
  }
  return cli::error_text("unknown tool");
}

cli::Out perform(const ToolCall& tool_call) {
  auto conn = cli::Conn::open();
  if (!conn) return fail(conn.error());
  return perform_on(cli::conn_call(*conn), tool_call);
}

Result<void> serve(std::FILE* in, std::FILE* out) {
  const auto worktree = env::var("VESK_WORKTREE");
  char* raw = nullptr;
  std::size_t capacity = 0;
  struct Release {
    char*& line;
    ~Release() { std::free(line); }
  } release{raw};
  for (;;) {
    errno = 0;
    const ssize_t n = ::getline(&raw, &capacity, in);
    if (n < 0) {
      if (std::ferror(in) != 0) {
        if (errno != 0) return fail(error::Error::last_os_error());
        return fail(error::Error::io("failed to read standard input"));
      }
      return {};
    }
    std::string_view line(raw, static_cast<std::size_t>(n));
    if (line.ends_with('\n')) {
      line.remove_suffix(1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    if (!text::is_utf8(line)) return fail(error::Error::io("stream did not contain valid UTF-8"));
    if (text::trim(line).empty()) continue;
    const Step s = step(line, worktree);
    if (const auto* reply = std::get_if<Reply>(&s)) {
      if (auto w = write_reply(out, reply->message); !w) return w;
    } else if (const auto* call = std::get_if<ToolCall>(&s)) {
      if (auto w = write_reply(out, tool_result(call->id, call->action, perform(*call))); !w) return w;
    }
  }
}

}  // namespace talvo::mcp
