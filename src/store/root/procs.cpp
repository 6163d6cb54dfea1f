#include "store/root/procs.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/sync/basics.h"
#include "base/sync/channel.h"
#include "base/sync/locks.h"
#include "base/sync/task_group.h"
#include "base/system/fs.h"
#include "base/system/proc.h"
#include "platform/proc_info.h"

namespace talvo::procs {
namespace {

// The leader's pid and the group's pgid are the same number.
constexpr std::size_t kMaxMembers = 256;

using Wake = std::monostate;

// How soon a write that failed is tried again when nothing else changes.
constexpr auto kRetryEvery = std::chrono::seconds(5);
// How long the groups `reap` ends get to end on SIGTERM, and how long it waits for them in all.
constexpr auto kReapGrace = std::chrono::seconds(2);
constexpr auto kReapPatience = std::chrono::seconds(5);

// Never destroyed: threads that reap children (agent terminals' readers) may still add or remove
// a group while the process's statics go away.
sync::Synchronized<Book>& book() {
  static auto* instance = new sync::Synchronized<Book>();
  return *instance;
}

// The writer's wake-up end, set once by persist_to.
struct Sink {
  sync::Mutex<sync::Unordered<"procs sink">> mu;
  std::optional<sync::Sender<Wake>> sender;
};

Sink& sink() {
  static auto* instance = new Sink();
  return *instance;
}

void wake_writer() {
  std::lock_guard lock(sink().mu);
  if (sink().sender) (void)sink().sender->try_send(Wake{});
}

// The writer's owner, stopped and joined by the exit path. Made after the book and the sink it
// uses, so it goes before them when the process ends normally.
sync::TaskGroup& writer_threads() {
  (void)book();
  (void)sink();
  static sync::TaskGroup group("procs");
  return group;
}

void write_loop(sync::Receiver<Wake>& wakes, const std::filesystem::path& path) {
  fs::Unsaved unsaved(path.native());
  for (;;) {
    // While the file lags behind the book it is written again after a pause, change or not.
    if (unsaved.pending()) {
      if (auto woken = wakes.recv_for(kRetryEvery); !woken && woken.error() == sync::RecvError::closed)
        return;
    } else if (!wakes.recv()) {
      return;
    }
    // A burst of changes costs one write.
    while (wakes.try_recv()) {
    }
    const Book copy = book().with([](const Book& b) { return b; });
    // A failed write leaves the old file whole; the children it would record run on (the book only
    // lets a later runtime clear what a crashed one left), and the failure is logged once.
    unsaved.note(fs::write_atomic(path, encode(copy), 0600));
  }
}

std::optional<std::int32_t> parse_id(std::string_view key) {
  std::int32_t id = 0;
  const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
  if (key.empty() || ec != std::errc() || end != key.data() + key.size()) return std::nullopt;
  return id;
}

// Whether `pgid` is still the group that was recorded with `stamp`.
bool same_group(pid_t pgid, std::uint64_t stamp) {
  const auto members = platform::pgrp_members(pgid, kMaxMembers);
  if (!members || members->empty()) return false;
  if (std::ranges::find(*members, pgid) != members->end()) {
    return platform::start_stamp_us(pgid) == stamp;
  }
  // The leader is gone; a member older than the leader's recorded start cannot be its child.
  return std::ranges::all_of(*members, [&](pid_t pid) {
    const auto started = platform::start_stamp_us(pid);
    return started && *started >= stamp;
  });
}

}  // namespace

void add(pid_t pgid) {
  const auto stamp = platform::start_stamp_us(pgid);
  if (!stamp) return;
  book().with([&](Book& b) { b.insert_or_assign(pgid, *stamp); });
  wake_writer();
}

void remove(pid_t pgid) {
  const bool removed = book().with([&](Book& b) { return b.erase(pgid) > 0; });
  if (removed) wake_writer();
}

void persist_to(const std::filesystem::path& path) {
  std::lock_guard lock(sink().mu);
  if (sink().sender) return;
  auto channel = sync::Channel<Wake>::unbounded();
  sink().sender = std::move(channel.sender);
  auto started = writer_threads().start(
      "procs-writer", [wakes = std::move(channel.receiver), path](std::stop_token token) mutable {
        // Stopping refuses later changes; those already signalled are still written.
        const std::stop_callback close(token, [&wakes] { wakes.close(); });
        write_loop(wakes, path);
      });
  // Without the writer the book would silently go unsaved: a root task that cannot start ends
  // the process.
  if (!started) sync::detail::die(started.error().fmt());
}

std::uint64_t reap(const std::filesystem::path& path) {
  const auto text = fs::read_file(path);
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  if (!text) return 0;
  const auto recorded = decode(*text);
  if (!recorded) return 0;

  const pid_t own_group = ::getpgrp();
  std::vector<pid_t> ended;
  for (const auto& [pgid, stamp] : *recorded) {
    // killpg(0) and killpg(1) would reach this group or every process the user may signal.
    if (pgid <= 1 || pgid == own_group) continue;
    if (!same_group(pgid, stamp)) continue;
    // SIGTERM first: git, which many of these are, drops its lock files and the worktree it was
    // still making on it, so nothing it held is left behind for the next request to trip on.
    ::killpg(pgid, SIGTERM);
    ended.push_back(pgid);
  }
  // What comes next (the recovery of the worktrees being made) must not race a process still
  // ending: the groups are waited for until no member is left that has not ended, SIGKILL going
  // to what is left after the grace, all for a bounded time.
  const auto start = std::chrono::steady_clock::now();
  bool forced = false;
  while (!ended.empty() && std::chrono::steady_clock::now() < start + kReapPatience) {
    const auto table = proc::process_table();
    const bool left = std::ranges::any_of(table, [&](const proc::ProcEntry& e) {
      return !e.ended() && std::ranges::find(ended, e.pgrp) != ended.end();
    });
    if (!left) break;
    if (!forced && std::chrono::steady_clock::now() >= start + kReapGrace) {
      for (const pid_t pgid : ended) ::killpg(pgid, SIGKILL);
      forced = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ended.size();
}

Book snapshot() {
  return book().with([](const Book& b) { return b; });
}

std::string encode(const Book& book) {
  std::string out = "{";
  for (const auto& [pgid, stamp] : book) {
    if (out.size() > 1) out += ',';
    out += fmt::format("\"{}\":{}", pgid, stamp);
  }
  out += '}';
  return out;
}

std::optional<Book> decode(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc || !doc->root().is_object()) return std::nullopt;
  Book out;
  for (const auto& [key, value] : doc->root().items()) {
    const auto id = parse_id(key);
    if (!id || !value.is_number_unsigned()) return std::nullopt;
    out.insert_or_assign(*id, value.get<std::uint64_t>());
  }
  return out;
}

proc::RunSet& request_runs() {
  // Never destroyed: the exit path ends it while the process's statics go away.
  static auto* runs = new proc::RunSet([](pid_t group) { add(group); }, [](pid_t group) { remove(group); });
  return *runs;
}

void end_requests(std::chrono::milliseconds grace) { request_runs().end(grace); }

}  // namespace talvo::procs
