// The codex quota probe: the codex program's app server answers its rate limits over JSON-RPC;
// when it cannot, the newest session log's last rate-limit record stands in.
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <memory>

#include "base/common/text.h"
#include "base/sync/threads.h"
#include "base/system/fs.h"
#include "base/system/proc.h"
#include "usage/quota.h"
#include "usage/quota_http.h"
#include "usage/quota_probes.h"

namespace talvo::quota {
namespace {

// Milliseconds as a bare count, since the atomic holds a number and not a duration. It bounds only
// the wait for the reply; starting the program and reaping it are outside it.
std::atomic<std::chrono::milliseconds::rep> g_codex_wait_ms{15000};

// initialize, initialized, then the rate-limit request (id 2): one write.
constexpr std::string_view kCodexMessages =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"vesk","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"initialized","params":{}})"
    "\n"
    R"({"jsonrpc":"2.0","id":2,"method":"account/rateLimits/read","params":{}})"
    "\n";
// Counts every byte of the three messages and their newlines, so an edit that changes the length
// does not compile until this number is changed too.
static_assert(kCodexMessages.size() == 226);

constexpr std::uint64_t kLogTail = 262144;

// The reader of the app server's output: sends the first line that answers id 2, then stops; stops
// without sending at the end of the output, on a read error or on a line that is not UTF-8.
void codex_rpc(const std::shared_ptr<proc::Child>& child, std::promise<std::string> reply) {
  proc::LineReader reader(child->stdout_fd(), std::size_t{8} << 20);
  for (;;) {
    auto line = reader.next();
    // Leaving without set_value destroys the promise, which makes the waiting future ready at once
    // with an error, so ask_app_server does not sit out the full wait.
    if (!line || !*line) return;
    if (!text::is_utf8((*line)->text)) return;
    // A plain text search, before any parsing: it expects the compact form without a space after
    // the colon. The answer to id 1 is passed over.
    if ((*line)->text.find(R"("id":2)") != std::string::npos) {
      reply.set_value(std::move((*line)->text));
      return;
    }
  }
}

std::optional<std::string> ask_app_server() {
  proc::Command cmd;
  cmd.program = "codex";
  cmd.args = {"-c", "approval_policy=never", "-s", "read-only", "-a", "never", "app-server"};
  cmd.err = proc::Stdio::discard;
  auto spawned = proc::Child::spawn(cmd);
  if (!spawned) return std::nullopt;
  // Shared because the reader thread may still hold it after a timeout, when this function has
  // already returned.
  auto child = std::make_shared<proc::Child>(std::move(*spawned));
  const bool written = child->write_all(kCodexMessages).has_value();
  std::promise<std::string> promise;
  auto reply = promise.get_future();
  // The reader keeps the child (and so its output descriptor) until it stops by itself.
  const bool reading = sync::try_spawn("codex-rpc", [child, promise = std::move(promise)]() mutable {
                         (void)sync::contain([&] { codex_rpc(child, std::move(promise)); });
                       }).has_value();
  std::optional<std::string> got;
  if (written && reading &&
      reply.wait_for(std::chrono::milliseconds(g_codex_wait_ms.load())) == std::future_status::ready) {
    try {
      got = reply.get();
    } catch (const std::future_error&) {  // NOLINT(bugprone-empty-catch): the reader ended without a reply
    }
  }
  // Runs on every path once the program has started, reply or not. The kill comes before the wait,
  // which could otherwise block on a server that is still running.
  child->kill_group();
  (void)child->wait();
  child->close_stdin();
  return got;
}

}  // namespace

std::optional<std::filesystem::path> newest_codex_session(const std::filesystem::path& home) {
  std::optional<std::filesystem::path> dir = home / ".codex" / "sessions";
  const auto is_dir = [](const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_directory(p, ec);
  };
  // Each level keeps one directory and never goes back: when the third one holds no session file,
  // its siblings are not tried.
  for (int level = 0; level < 3 && dir; ++level) dir = newest_child(*dir, is_dir);
  if (!dir) return std::nullopt;
  return newest_child(*dir, [](const std::filesystem::path& p) {
    std::error_code ec;
    return p.extension() == ".jsonl" && std::filesystem::is_regular_file(p, ec);
  });
}

std::optional<BackendQuota> codex_from_log(const std::filesystem::path& home) {
  const auto log = newest_codex_session(home);
  if (!log) return std::nullopt;
  const auto opened = fs::open_outside(*log);
  if (!opened) return std::nullopt;
  std::optional<std::string> as_of;
  // The time reported is when the file last changed, not a time inside the record.
  if (opened->st.st_mtim.tv_sec >= 0) as_of = iso_utc(opened->st.st_mtim.tv_sec);
  const std::uint64_t size = opened->size();
  // For 300000 bytes the read starts at 37856 and takes 262144; a log of up to 262144 bytes is
  // read whole.
  const std::uint64_t start = size > kLogTail ? size - kLogTail : 0;
  auto bytes = opened->file.read_range(start, size - start);
  if (!bytes || bytes->size() != size - start) return std::nullopt;
  // The start may fall inside a multi-byte character, so the tail is decoded leniently instead of
  // being refused.
  const std::string tail = text::lossy_utf8(*bytes);
  std::optional<Json> limits;
  std::string_view rest = tail;
  // Walks the lines from the end, so the latest record wins. With lines a and b, each ended by a
  // newline, it looks at an empty line, then b, then a. A line that does not parse, or whose
  // rate_limits is not an object, is passed over for an older one.
  while (!limits && !rest.empty()) {
    const auto cut = rest.rfind('\n');
    std::string_view line = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
    rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(0, cut);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find(R"("rate_limits")") == std::string_view::npos) continue;
    if (auto doc = json::parse(line)) limits = find_key(doc->root(), "rate_limits");
  }
  if (!limits) return std::nullopt;
  const Json* plan = limits->contains("plan_type") ? &limits->at("plan_type") : nullptr;
  return BackendQuota{
      .id = "codex",
      .status = Status::ok,
      .plan = plan != nullptr && plan->is_string() ? std::optional(plan->get<std::string>()) : std::nullopt,
      .windows = codex_log_windows(*limits, now_secs()),
      .as_of = std::move(as_of)};
}

std::optional<BackendQuota> codex(const ProbeSetup& setup) {
  // A reply that does not parse or has no result.rateLimits, such as an error answer, is treated
  // like no reply and leads to the log.
  if (auto reply = ask_app_server()) {
    if (auto doc = json::parse(*reply)) {
      const Json* limits = at_path(doc->root(), {"result", "rateLimits"});
      if (limits != nullptr) {
        std::optional<std::string> plan;
        if (const Json* p = at_path(*limits, {"planType"}); p != nullptr && p->is_string())
          plan = p->get<std::string>();
        return live("codex", std::move(plan), codex_rpc_windows(*limits));
      }
    }
  }
  if (!setup.home) return std::nullopt;
  return codex_from_log(*setup.home);
}

namespace detail {
void set_codex_wait(std::chrono::milliseconds wait) { g_codex_wait_ms.store(wait.count()); }
}  // namespace detail

}  // namespace talvo::quota
