// The scan over homes that hold what other programs' folders may hold besides logs: links that
// lead back into the walk, devices, fifos and lines longer than any reader keeps.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/base/stderr_capture.h"
#include "usage/backend_homes.h"
#include "usage/claude_home.h"
#include "usage/scan.h"

namespace talvo::usage::scan {
namespace {

namespace stdfs = std::filesystem;
using testing::ClaudeHome;

constexpr const char* kCwd = "/p/app/src";

// A home where every backend holds one session in the project, before anything hostile is added.
struct Home {
  testing::TempDir dir;
  stdfs::path home = dir.path() / "home";
  ClaudeHome claude{home};

  Home() {
    testing::write_nine_backends(home, kCwd, 100);
    ClaudeHome::append(claude.main_log("-p-app", "s1"),
                       {ClaudeHome::assistant("s1", "m1", "claude-opus-4-5", "2026-01-05T12:00:00Z", kCwd,
                                              {.input = 100, .output = 1})});
  }
};

// Runs the scan on a thread of its own and gives up on it after a generous bound, so that a scan
// that never ends fails the test instead of hanging the suite.
// `bytes`, when given, receives the bytes the scan read from source files.
std::vector<Broken> scan_that_ends(const stdfs::path& home, Store& store, std::uint64_t* bytes = nullptr) {
  std::vector<registry::ProjectRec> projects(1);
  projects[0].path = "/p/app";
  auto done = std::async(std::launch::async, [&] {
    const std::uint64_t before = bytes_read();
    auto broken = scan(home, store, projects, {}, std::nullopt);
    if (bytes != nullptr) *bytes = bytes_read() - before;
    return broken;
  });
  if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    ADD_FAILURE() << "the scan did not end";
    std::_Exit(1);
  }
  return done.get();
}

// A 300 MiB line after one good line, written sparse so it costs no disk.
void long_line(const stdfs::path& file, const Json& first) {
  testing::write_lines(file, {first});
  const int fd = ::open(file.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, (off_t{300} << 20)), 0);
  ::close(fd);
}

TEST(UsageHostileSources, EveryScanEndsReadsEachFileOnceAndNamesWhatItCannotRead) {
  struct Case {
    const char* name;
    std::function<void(const stdfs::path& home)> plant;
    std::string backend;  // whose unit breaks; "" for none
    std::string reason;   // the end of its broken message
    std::string lost;     // the session that unit held, left unrecorded (a unit of several files
                          // is read without the one it cannot read)
  };
  const auto codex_dir = [](const stdfs::path& home) { return home / ".codex" / "sessions" / "2026"; };
  const std::vector<Case> cases = {
      {"two self-links under the codex sessions",
       [&](const stdfs::path& home) {
         stdfs::create_directory_symlink(".", codex_dir(home) / "again");
         stdfs::create_directory_symlink(".", codex_dir(home) / "01" / "05" / "loop");
       },
       "", "", ""},
      {"a link to a folder above the codex sessions",
       [&](const stdfs::path& home) {
         stdfs::create_directory_symlink(home, codex_dir(home) / "01" / "home");
       },
       "", "", ""},
      {"a claude subagents folder that is a link to its project",
       [&](const stdfs::path& home) {
         stdfs::create_directories(home / ".claude" / "projects" / "-p-app" / "s1");
         stdfs::create_directory_symlink(home / ".claude" / "projects" / "-p-app",
                                         home / ".claude" / "projects" / "-p-app" / "s1" / "subagents");
       },
       "", "", ""},
      {"a pi log linked to the zero device",
       [](const stdfs::path& home) {
         stdfs::create_symlink("/dev/zero", testing::pi_file(home, "--work--", "zero.jsonl"));
       },
       "pi", "zero.jsonl: not a regular file (a character device)", ""},
      {"grok's folder file linked to the zero device",
       [](const stdfs::path& home) {
         const auto cwd = home / ".grok" / "sessions" / "proj" / ".cwd";
         stdfs::remove(cwd);
         stdfs::create_symlink("/dev/zero", cwd);
       },
       "grok", ".cwd: not a regular file (a character device)", "grok:grok-1"},
      {"a claude subagent log linked to the zero device",
       [](const stdfs::path& home) {
         const auto sub = ClaudeHome(home).subagent_log("-p-app", "s1", "agent-1");
         stdfs::create_directories(sub.parent_path());
         stdfs::create_symlink("/dev/zero", sub);
       },
       "claude", "agent-1.jsonl: not a regular file (a character device)", ""},
      {"a fifo in place of a claude log",
       [](const stdfs::path& home) {
         ASSERT_EQ(::mkfifo((ClaudeHome(home).project("-p-app") / "f.jsonl").c_str(), 0600), 0);
       },
       "claude", "f.jsonl: not a regular file (a fifo)", ""},
      {"a codex rollout with a 300 MiB line",
       [](const stdfs::path& home) {
         long_line(testing::codex_rollout(home, "rollout-long.jsonl"),
                   testing::codex_line("session_meta", "2026-01-05T12:00:00Z", Json{{"id", "long"}}));
       },
       "codex", "rollout-long.jsonl: a line is longer than 64 MiB", ""},
      {"a kimi wire log with a 300 MiB line",
       [](const stdfs::path& home) {
         long_line(testing::kimi_wire(home, "ws", "kimi-1"),
                   testing::kimi_record(1'767'614'400, "kimi-k2", 100, 1));
       },
       "kimi", "wire.jsonl: a line is longer than 64 MiB", "kimi:kimi-1"},
  };
  const std::vector<std::string> all = {
      "claude:s1",   "codex:codex-1", "grok:grok-1",     "pi:pi-1",     "opencode:opencode-1",
      "kilo:kilo-1", "goose:goose-1", "gemini:gemini-1", "kimi:kimi-1", "agy:agy-1"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    c.plant(home.home);
    Store store;
    const auto broken = scan_that_ends(home.home, store);

    if (c.backend.empty()) {
      EXPECT_THAT(broken, ::testing::IsEmpty());
    } else {
      ASSERT_EQ(broken.size(), 1u);
      EXPECT_EQ(broken[0].backend, c.backend);
      EXPECT_THAT(broken[0].message, ::testing::EndsWith(c.reason));
    }
    for (const auto& key : all) {
      EXPECT_EQ(store.sessions.contains(key), key != c.lost) << key;
    }
    // Every regular file is in one unit once, whatever path leads to it.
    std::set<std::pair<dev_t, ino_t>> seen;
    for (const auto& backend : backends()) {
      for (const auto& unit : backend.units(home.home)) {
        for (const auto& file : unit.files) {
          struct stat st {};
          if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
          EXPECT_TRUE(seen.emplace(st.st_dev, st.st_ino).second) << backend.id << " lists twice: " << file;
        }
      }
    }
    // What was read is booked once.
    if (store.sessions.contains("codex:codex-1")) {
      EXPECT_EQ(testing::usage_sums({store.sessions.at("codex:codex-1")}, "codex").at(0).input, 100u);
    }
  }
}

// A log that does not read is left out alone: the other logs of its unit are counted, it is
// named broken at every scan, and it is not read again until it changes.
TEST(UsageHostileSources, ALogThatDoesNotReadIsLeftOutAloneUntilItChanges) {
  struct Case {
    const char* name;
    // Plants the log that does not read (a regular file) and gives its path.
    std::function<stdfs::path(const stdfs::path& home)> plant;
    std::string backend;
    std::string reason;  // the end of its broken message
    std::string kept;    // a session of the same unit that is still counted
    bool whole = false;  // the log is read whole, and is over the cap by its size
  };
  const auto long_line_at = [](const stdfs::path& file, const Json& first) {
    stdfs::create_directories(file.parent_path());
    long_line(file, first);
    return file;
  };
  const auto grok_doc = [](const std::string& id) {
    return json::dump(Json{
        {"sessionId", id},
        {"turns", Json::array({Json{{"turnNumber", 1},
                                    {"endedAt", "2026-01-05T12:00:00Z"},
                                    {"modelUsage", {{"grok-4", testing::grok_model(1, 5, 0, 0, 1)}}}}})}});
  };
  const std::vector<Case> cases = {
      {"a pi log with a 300 MiB line",
       [&](const stdfs::path& home) {
         return long_line_at(testing::pi_file(home, "--work--", "pi-2.jsonl"),
                             testing::pi_header("pi-2", kCwd));
       },
       "pi", "pi-2.jsonl: a line is longer than 64 MiB", "pi:pi-1"},
      {"a pi log where no line is JSON",
       [](const stdfs::path& home) {
         const auto file = testing::pi_file(home, "--work--", "pi-2.jsonl");
         testing::write_file(file, "not json\n");
         return file;
       },
       "pi", "pi-2.jsonl: no line parses as JSON", "pi:pi-1"},
      {"a grok project whose folder file is over 64 MiB",
       [&](const stdfs::path& home) {
         testing::write_file(testing::grok_usage(home, "other", "grok-2"), grok_doc("grok-2"));
         const auto cwd = home / ".grok" / "sessions" / "other" / ".cwd";
         testing::write_file(cwd, "/p/app/other");
         EXPECT_EQ(::truncate(cwd.c_str(), off_t{100} << 20), 0);
         return cwd;
       },
       "grok", ".cwd: larger than 64 MiB", "grok:grok-1", true},
      {"a gemini chat with a 300 MiB line",
       [&](const stdfs::path& home) {
         return long_line_at(testing::gemini_project(home, "proj") / "chats" / "gemini-2.jsonl",
                             Json{{"sessionId", "gemini-2"}});
       },
       "gemini", "gemini-2.jsonl: a line is longer than 64 MiB", "gemini:gemini-1"},
      {"an agy transcript with a 300 MiB line",
       [&](const stdfs::path& home) {
         return long_line_at(testing::agy_transcript(home, "agy-2"),
                             testing::agy_planner("2026-01-05T12:00:00Z", "gemini-3-pro", 5, 0, 1));
       },
       "agy", "transcript.jsonl: a line is longer than 64 MiB", "agy:agy-1"},
      {"a claude subagent log with a 300 MiB line",
       [&](const stdfs::path& home) {
         return long_line_at(ClaudeHome(home).subagent_log("-p-app", "s1", "agent-1"),
                             ClaudeHome::assistant("s1", "m9", "claude-opus-4-5", "2026-01-05T12:00:00Z",
                                                   kCwd, {.input = 7}));
       },
       "claude", "agent-1.jsonl: a line is longer than 64 MiB", "claude:s1"},
      {"a claude log alone in its session, with a 300 MiB line",
       [&](const stdfs::path& home) {
         return long_line_at(ClaudeHome(home).main_log("-p-app", "s2"),
                             ClaudeHome::assistant("s2", "m9", "claude-opus-4-5", "2026-01-05T12:00:00Z",
                                                   kCwd, {.input = 7}));
       },
       "claude", "s2.jsonl: a line is longer than 64 MiB", "claude:s1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    const stdfs::path bad = c.plant(home.home);
    Store store;
    for (const char* round : {"first scan", "scan of nothing new", "scan after the log changed"}) {
      SCOPED_TRACE(round);
      if (std::string_view(round) == "scan after the log changed") {
        stdfs::last_write_time(bad, stdfs::last_write_time(bad) + std::chrono::seconds(5));
      }
      std::uint64_t bytes = 0;
      const auto broken = scan_that_ends(home.home, store, &bytes);
      ASSERT_EQ(broken.size(), 1u);
      EXPECT_EQ(broken[0].backend, c.backend);
      EXPECT_THAT(broken[0].message, ::testing::EndsWith(c.reason));
      EXPECT_TRUE(store.sessions.contains(c.kept));
      EXPECT_EQ(store.sessions.size(), 10u);
      // The log is read (up to the cap) while it is new or changed, and not at all in between; one
      // read whole whose size is over the cap is refused by its size, unread.
      if (std::string_view(round) == "scan of nothing new" || c.whole) {
        EXPECT_LT(bytes, std::uint64_t{1} << 20);
      } else {
        EXPECT_GE(bytes, std::min<std::uint64_t>(stdfs::file_size(bad), std::uint64_t{64} << 20));
      }
    }
  }
}

// A record whose time does not read is skipped, and the scan says how many of a unit's were.
TEST(UsageHostileSources, RecordsWithoutATimeAreCountedOncePerUnit) {
  testing::TempDir dir;
  const auto home = dir.path() / "home";
  testing::write_lines(
      testing::kimi_wire(home, "ws", "kimi-1"),
      {testing::kimi_record("soon", "kimi-k2", 5, 1), testing::kimi_record(nullptr, "kimi-k2", 5, 1),
       testing::kimi_record(1'767'614'400, "kimi-k2", 7, 1)});
  testing::write_lines(testing::kimi_root(home) / "session_index.jsonl",
                       {Json{{"sessionId", "kimi-1"}, {"workDir", kCwd}}});
  ClaudeHome claude(home);
  ClaudeHome::append(
      claude.main_log("-p-app", "s1"),
      {ClaudeHome::assistant("s1", "m1", "claude-opus-4-5", "yesterday", kCwd, {.input = 9}),
       ClaudeHome::assistant("s1", "m2", "claude-opus-4-5", "2026-01-05T12:00:00Z", kCwd, {.input = 3})});
  Store store;
  testing::StderrCapture err;
  EXPECT_THAT(scan_that_ends(home, store), ::testing::IsEmpty());
  EXPECT_TRUE(err.wait_for("usage: kimi: " + testing::kimi_wire(home, "ws", "kimi-1").string() +
                           ": skipped 2 records whose time does not read\n"));
  EXPECT_TRUE(err.wait_for("usage: claude: " + claude.main_log("-p-app", "s1").string() +
                           ": skipped 1 records whose time does not read\n"));
  EXPECT_EQ(testing::usage_sums({store.sessions.at("kimi:kimi-1")}, "kimi").at(0).input, 7u);
  EXPECT_EQ(testing::usage_sums({store.sessions.at("claude:s1")}, "claude").at(0).input, 3u);
  for (const auto& session : store.sessions) {
    for (const auto& day : session.second.days) EXPECT_NE(day.day, "1970-01-01");
  }
}

}  // namespace
}  // namespace talvo::usage::scan
