#include "usage/scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/faces.h"
#include "support/base/stderr_capture.h"
#include "support/base/temp_dir.h"
#include "support/fake_program.h"
#include "support/test_shared.h"
#include "usage/backend_homes.h"
#include "usage/claude_home.h"
#include "usage/prices.h"

namespace talvo::usage::scan {
namespace {

using testing::ClaudeHome;

// A backend whose units are fixed lists of files and whose reader reports one session per unit,
// named after the unit's first file and placed in the folder that file's first line names.
// Counts its reads (the scan reads units on several threads); a unit whose first file holds "fail"
// fails.
struct FakeBackend {
  std::string id;
  std::vector<Unit> unit_list;
  std::map<std::string, int> reads;  // first file's name -> reads
  std::mutex reads_mu;

  Backend backend() {
    return Backend{id, unstamped([this](const stdfs::path&) { return unit_list; }),
                   [this](const Unit& unit) -> Read<std::vector<SessionUsage>> {
                     const std::string name = unit.front().filename().string();
                     {
                       const std::lock_guard hold(reads_mu);
                       ++reads[name];
                     }
                     std::string cwd;
                     for (const auto& file : unit) {
                       auto read_whole = read(file);
                       if (!read_whole) continue;
                       const std::string* text = &read_whole->text();
                       if (text->starts_with("fail")) return std::unexpected(name + ": broken");
                       if (cwd.empty()) cwd = text->substr(0, text->find('\n'));
                     }
                     Totals t;
                     t.input = 1;
                     return std::vector<SessionUsage>{
                         SessionUsage{id, name, cwd, std::nullopt, {DayRow{"2026-01-05", "m", t}}}};
                   }};
  }
};

class UsageScan : public ::testing::Test {
 protected:
  void SetUp() override {
    projects_.push_back(registry::ProjectRec{});
    projects_.back().path = "/p/app";
  }
  stdfs::path file(const std::string& name, const std::string& text) {
    const auto p = dir_.path() / name;
    EXPECT_TRUE(fs::write_atomic(p, text).has_value());
    return p;
  }
  std::vector<Broken> scan_with(std::vector<FakeBackend*> fakes,
                                std::optional<std::string_view> only = std::nullopt) {
    std::vector<Backend> table;
    for (auto* f : fakes) table.push_back(f->backend());
    return scan(dir_.path(), store_, projects_, roots_, only, table);
  }

  testing::TempDir dir_;
  Store store_;
  std::vector<registry::ProjectRec> projects_;
  std::vector<stdfs::path> roots_{"/w"};
};

TEST_F(UsageScan, ReadsOnlyUnitsWhoseFilesChanged) {
  FakeBackend fake{"claude"};
  const auto a1 = file("a1", "/p/app\n");
  const auto a2 = file("a2", "x");
  const auto b = file("b", "/w/tool/src\n");
  const auto elsewhere = file("c", "/elsewhere\n");
  fake.unit_list = {{a1, a2}, {b}, {elsewhere}, {dir_.path() / "never-existed"}};

  EXPECT_TRUE(scan_with({&fake}).empty());
  EXPECT_EQ(fake.reads, (std::map<std::string, int>{{"a1", 1}, {"b", 1}, {"c", 1}}));
  EXPECT_EQ(store_.prices, prices::table().fetched);
  EXPECT_EQ(store_.sessions.size(), 2u);  // the one outside every project is not stored
  EXPECT_TRUE(store_.sessions.contains("claude:a1") && store_.sessions.contains("claude:b"));
  EXPECT_EQ(store_.sources.size(), 4u);

  const Store before = store_;
  EXPECT_TRUE(scan_with({&fake}).empty());
  EXPECT_EQ(fake.reads, (std::map<std::string, int>{{"a1", 1}, {"b", 1}, {"c", 1}}));
  EXPECT_EQ(store_, before);

  // One touched file of a two-file unit reads that unit again.
  ASSERT_TRUE(fs::append(a2, "more").has_value());
  scan_with({&fake});
  EXPECT_EQ(fake.reads["a1"], 2);
  EXPECT_EQ(fake.reads["b"], 1);

  // A deleted file reads its unit again and drops its stamp; the session stays.
  std::filesystem::remove(a2);
  scan_with({&fake});
  EXPECT_EQ(fake.reads["a1"], 3);
  EXPECT_FALSE(store_.sources.contains(path_key(a2)));
  scan_with({&fake});
  EXPECT_EQ(fake.reads["a1"], 3);
}

// A stamp from a ledger written before stamps kept the file's identity reads nothing again; it takes
// the identity of the file it stands for, so that a file renamed over it later is read.
TEST_F(UsageScan, AStampWithoutIdentityTakesTheFilesOwn) {
  FakeBackend fake{"claude"};
  const auto a = file("a", "/p/app\n");
  fake.unit_list = {{a}};
  scan_with({&fake});
  ASSERT_EQ(fake.reads["a"], 1);
  Stamp& held = store_.sources.at(path_key(a));
  const Stamp full = held;
  ASSERT_TRUE(full.ino.has_value());
  held = Stamp{.mtime = full.mtime, .size = full.size, .unsure = full.unsure};

  scan_with({&fake});
  EXPECT_EQ(fake.reads["a"], 1);
  const Stamp& taken = store_.sources.at(path_key(a));
  EXPECT_EQ(std::tie(taken.dev, taken.ino, taken.ctime), std::tie(full.dev, full.ino, full.ctime));

  const auto b = file("b", "/p/web\n");
  const struct timespec times[2] = {{static_cast<time_t>(full.mtime), 0},
                                    {static_cast<time_t>(full.mtime), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, b.c_str(), times, 0), 0);
  stdfs::rename(b, a);
  ASSERT_EQ(stamp(a)->mtime, full.mtime);
  scan_with({&fake});
  EXPECT_EQ(fake.reads["a"], 2);
}

TEST_F(UsageScan, AFailedUnitIsBrokenKeepsItsSessionAndIsTriedAgain) {
  FakeBackend fake{"claude"};
  const auto a = file("a", "/p/app\n");
  fake.unit_list = {{a}};
  scan_with({&fake});
  const auto stored = store_.sessions.at("claude:a");
  const auto stamp_before = store_.sources.at(path_key(a));

  ASSERT_TRUE(fs::write_atomic(a, "fail, and longer").has_value());
  EXPECT_EQ(scan_with({&fake}), (std::vector<Broken>{{"claude", "a: broken"}}));
  EXPECT_EQ(store_.sessions.at("claude:a"), stored);
  EXPECT_EQ(store_.sources.at(path_key(a)), stamp_before);
  EXPECT_EQ(scan_with({&fake}).size(), 1u);
  EXPECT_EQ(fake.reads["a"], 3);
}

TEST_F(UsageScan, NewPricesOrProjectsReadEverythingAgain) {
  FakeBackend fake{"claude"};
  fake.unit_list = {{file("a", "/p/app\n")}};
  scan_with({&fake});
  ASSERT_EQ(fake.reads["a"], 1);

  store_.prices = "2025-01-01";
  scan_with({&fake});
  EXPECT_EQ(fake.reads["a"], 2);
  EXPECT_EQ(store_.prices, "2026-12-04");

  projects_.push_back(registry::ProjectRec{});
  projects_.back().path = "/p/web";
  scan_with({&fake});
  EXPECT_EQ(fake.reads["a"], 3);
  EXPECT_EQ(store_.dirs.at("/p/web"), "web");

  roots_.emplace_back("/w2");
  scan_with({&fake});
  EXPECT_EQ(fake.reads["a"], 4);
}

TEST_F(UsageScan, OnlyLimitsTheScanToOneBackend) {
  FakeBackend claude{"claude"};
  FakeBackend codex{"codex"};
  claude.unit_list = {{file("a", "/p/app\n")}};
  codex.unit_list = {{file("b", "fail")}};
  EXPECT_EQ(scan_with({&claude, &codex}, "codex"), (std::vector<Broken>{{"codex", "b: broken"}}));
  EXPECT_TRUE(claude.reads.empty());
  EXPECT_TRUE(scan_with({&claude, &codex}, "nobody").empty());
  EXPECT_TRUE(claude.reads.empty());
  EXPECT_EQ(codex.reads["b"], 1);
}

// Usage once counted stays when a log shrinks or another log repeats a session, each request still
// counted once; a new price table's read replaces it.
TEST(UsageScanMerge, KeepsPerDayAndModelTheRecordWithMoreTokens) {
  testing::TempDir dir;
  const stdfs::path home = dir.path() / "home";
  ClaudeHome claude(home);
  const auto reply = [](const std::string& id, const std::string& when, std::uint64_t input) {
    return ClaudeHome::assistant("s1", id, "claude-opus-4-5", when, "/p/app", {.input = input});
  };
  const auto log = claude.main_log("-p-app", "s1");
  ClaudeHome::append(log,
                     {reply("m1", "2026-01-05T12:00:00Z", 100), reply("m2", "2026-01-05T13:00:00Z", 50)});
  const auto rollout = [&](const std::string& name, std::uint64_t input) {
    testing::write_lines(
        testing::codex_rollout(home, name),
        {testing::codex_line("session_meta", "2026-01-05T12:00:00Z", Json{{"id", "dup"}, {"cwd", "/p/app"}}),
         testing::codex_count("2026-01-05T12:00:00Z", testing::codex_usage(input, 0, 0, input),
                              testing::codex_usage(input, 0, 0, input))});
  };
  rollout("rollout-a.jsonl", 100);
  std::vector<registry::ProjectRec> projects(1);
  projects[0].path = "/p/app";
  Store store;
  const auto inputs = [&](const std::string& key) {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (const auto& d : store.sessions.at(key).days) out.emplace_back(d.day, d.totals.input);
    return out;
  };
  using Days = std::vector<std::pair<std::string, std::uint64_t>>;
  ASSERT_TRUE(scan(home, store, projects, {}, std::nullopt).empty());
  EXPECT_EQ(inputs("claude:s1"), (Days{{"2026-01-05", 150}}));

  // The log cut back to its first request, then grown by one on another day.
  testing::write_lines(log, {reply("m1", "2026-01-05T12:00:00Z", 100)});
  // A second rollout names the same session with less, and the first one is read again.
  rollout("rollout-b.jsonl", 40);
  rollout("rollout-a.jsonl", 100);
  ASSERT_TRUE(scan(home, store, projects, {}, std::nullopt).empty());
  EXPECT_EQ(inputs("claude:s1"), (Days{{"2026-01-05", 150}}));
  EXPECT_EQ(inputs("codex:dup"), (Days{{"2026-01-05", 100}}));
  ClaudeHome::append(log, {reply("m3", "2026-01-06T12:00:00Z", 10)});
  ASSERT_TRUE(scan(home, store, projects, {}, std::nullopt).empty());
  EXPECT_EQ(inputs("claude:s1"), (Days{{"2026-01-05", 150}, {"2026-01-06", 10}}));
  EXPECT_EQ(store.sessions.at("claude:s1").days[0].totals.usd,
            store.sessions.at("claude:s1").days[0].totals.usd_in);

  // Another price table: what the logs hold now replaces what was kept.
  store.prices = "2025-01-01";
  ASSERT_TRUE(scan(home, store, projects, {}, std::nullopt).empty());
  EXPECT_EQ(inputs("claude:s1"), (Days{{"2026-01-05", 100}, {"2026-01-06", 10}}));
  EXPECT_EQ(inputs("codex:dup"), (Days{{"2026-01-05", 100}}));
}

// The scans after the log of session s1 in `home` was written again to hold 9003 input tokens: one
// (after the ledger was saved and loaded again when `restart`) that counts them, and one after a
// record of 10 more was appended that counts those too.
void expect_counted_after_rewrite(const stdfs::path& home, Store& store, bool restart) {
  std::vector<registry::ProjectRec> projects(1);
  projects[0].path = "/p/app";
  const auto input = [&] { return store.sessions.at("claude:s1").days.at(0).totals.input; };
  if (restart) {
    const stdfs::path ledger = home.parent_path() / "usage.json";
    ASSERT_TRUE(store.save(ledger).has_value());
    store = Store::load(ledger);
  }
  ASSERT_TRUE(scan(home, store, projects, {}, "claude").empty());
  EXPECT_EQ(input(), 9003u);
  ClaudeHome::append(ClaudeHome(home).main_log("-p-app", "s1"),
                     {ClaudeHome::assistant("s1", "m2", "claude-opus-4-5", "2026-01-05T12:00:00Z", "/p/app",
                                            {.input = 10})});
  ASSERT_TRUE(scan(home, store, projects, {}, "claude").empty());
  EXPECT_EQ(input(), 9013u);
}

// A log written again to the same length and given back the same modification time, within the
// second of the scan that read it, is read again: in the same run and after a restart, and so are
// the records appended to it later. Its change lies in the middle of the log, away from the bytes a
// read that goes on from where it stopped compares.
TEST(UsageScanSameSecond, ALogRewrittenWithinItsScansSecondIsReadAgain) {
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "after a restart" : "in the same run");
    testing::TempDir dir;
    const stdfs::path home = dir.path() / "home";
    ClaudeHome claude(home);
    const auto log = claude.main_log("-p-app", "s1");
    const auto reply = [](const std::string& id, std::uint64_t input) {
      return ClaudeHome::assistant("s1", id, "claude-opus-4-5", "2026-01-05T12:00:00Z", "/p/app",
                                   {.input = input});
    };
    const std::string padding = R"({"type":"user","text":")" + std::string(2048, 'p') + "\"}\n";
    // A second the scan has not passed yet when it begins.
    struct timespec when {};
    ::clock_gettime(CLOCK_REALTIME, &when);
    when.tv_sec += 1;
    const auto write = [&](std::uint64_t input) {
      stdfs::remove(log);
      ClaudeHome::append(log, {}, padding);
      ClaudeHome::append(log, {reply("m1", input)}, padding);
      const struct timespec times[2] = {when, when};
      ASSERT_EQ(::utimensat(AT_FDCWD, log.c_str(), times, 0), 0);
    };
    std::vector<registry::ProjectRec> projects(1);
    projects[0].path = "/p/app";
    Store store;
    const auto input = [&] { return store.sessions.at("claude:s1").days.at(0).totals.input; };

    write(1003);
    ASSERT_TRUE(scan(home, store, projects, {}, "claude").empty());
    ASSERT_EQ(input(), 1003u);
    const auto size = stdfs::file_size(log);
    write(9003);
    ASSERT_EQ(stdfs::file_size(log), size);
    expect_counted_after_rewrite(home, store, restart);
  }
}

// A log replaced by one of the same length and given back its whole-second modification time, long
// past so that its stamp is sure, is read whole: whether it was written over in place (as `cp -p`
// does), replaced by a new file renamed over it, or cut to nothing and grown again; in the same run
// and after a restart; and the records appended to it later are counted on top.
TEST(UsageScanReplaced, ALogReplacedWithItsTimeKeptIsReadWhole) {
  // The text of the log's records, with `input` as the first reply's count.
  const auto records = [](std::uint64_t input) {
    const std::string padding = R"({"type":"user","text":")" + std::string(2048, 'p') + "\"}\n";
    const Json reply = ClaudeHome::assistant("s1", "m1", "claude-opus-4-5", "2026-01-05T12:00:00Z", "/p/app",
                                             {.input = input});
    return padding + json::dump(reply) + "\n" + padding;
  };
  struct timespec when {};
  ::clock_gettime(CLOCK_REALTIME, &when);
  when.tv_sec -= 86400;
  when.tv_nsec = 0;
  const auto give_time = [&](const stdfs::path& file) {
    const struct timespec times[2] = {when, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  };
  const auto write_over = [&](const stdfs::path& file, const std::string& text, int flags) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    give_time(file);
  };
  struct Case {
    const char* name;
    std::function<void(const stdfs::path& log, const std::string& text)> replace;
  };
  const std::vector<Case> cases = {
      {"written over in place",
       [&](const stdfs::path& log, const std::string& text) { write_over(log, text, O_TRUNC); }},
      {"a new file renamed over it",
       [&](const stdfs::path& log, const std::string& text) {
         const stdfs::path fresh = log.string() + ".new";
         write_over(fresh, text, O_TRUNC);
         stdfs::rename(fresh, log);
       }},
      {"cut to nothing and grown again",
       [&](const stdfs::path& log, const std::string& text) {
         ASSERT_EQ(::truncate(log.c_str(), 0), 0);
         write_over(log, text, O_APPEND);
       }},
  };
  for (const auto& c : cases) {
    for (const bool restart : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (restart ? ", after a restart" : ", in the same run"));
      testing::TempDir dir;
      const stdfs::path home = dir.path() / "home";
      ClaudeHome claude(home);
      const auto log = claude.main_log("-p-app", "s1");
      ClaudeHome::append(log, {});
      ASSERT_NO_FATAL_FAILURE(write_over(log, records(1003), O_TRUNC));
      std::vector<registry::ProjectRec> projects(1);
      projects[0].path = "/p/app";
      Store store;
      const auto input = [&] { return store.sessions.at("claude:s1").days.at(0).totals.input; };
      ASSERT_TRUE(scan(home, store, projects, {}, "claude").empty());
      ASSERT_EQ(input(), 1003u);
      ASSERT_FALSE(store.sources.at(path_key(log)).unsure);

      // A change within the clock tick of the stamp could not show in the change time: the
      // replacement comes after it.
      struct stat st {};
      ASSERT_EQ(::stat(log.c_str(), &st), 0);
      struct timespec coarse {};
      do {
        std::this_thread::yield();
        ::clock_gettime(CLOCK_REALTIME_COARSE, &coarse);
      } while (ns_of(coarse) <= ns_of(st.st_ctim));

      const auto size = stdfs::file_size(log);
      ASSERT_NO_FATAL_FAILURE(c.replace(log, records(9003)));
      ASSERT_EQ(stdfs::file_size(log), size);
      expect_counted_after_rewrite(home, store, restart);
    }
  }
}

// The scan reads the changed units of a backend on several threads: over a claude home of 600
// sessions (more than two batches of units) in six projects, some with subagent logs and records
// whose time does not read, and over units of which every seventh fails, what it stores, names
// broken and writes on standard error is what a scan on one thread makes of the same files.
TEST(UsageScanThreads, SeveralThreadsGiveWhatOneThreadGives) {
  struct Scanned {
    Store store;
    std::vector<Broken> broken;
    std::string err;
  };
  std::vector<registry::ProjectRec> projects(6);
  for (std::size_t p = 0; p < projects.size(); ++p) projects[p].path = "/p/app" + std::to_string(p);
  // The same files under `home`, every name relative to it, so that two homes compare.
  const auto write_home = [&](const stdfs::path& home) {
    ClaudeHome claude(home);
    for (int s = 0; s < 600; ++s) {
      const std::string session = "s" + std::to_string(s);
      const std::string cwd = "/p/app" + std::to_string(s % 6);
      const std::string folder = "-p-app" + std::to_string(s % 6);
      std::vector<Json> records;
      for (int m = 0; m < 3; ++m) {
        records.push_back(ClaudeHome::assistant(session, session + "-m" + std::to_string(m),
                                                m % 2 ? "claude-opus-4-5" : "claude-sonnet-4-5",
                                                "2026-01-0" + std::to_string(1 + s % 9) + "T12:00:00Z", cwd,
                                                {.input = 100u + s, .output = 10u + m}));
      }
      if (s % 50 == 7) {
        records.push_back(ClaudeHome::assistant(session, session + "-late", "claude-opus-4-5", "not a time",
                                                cwd, {.input = 1}));
      }
      ClaudeHome::append(claude.main_log(folder, session), records);
      if (s % 10 == 3) {
        ClaudeHome::append(claude.subagent_log(folder, session, "helper"),
                           {ClaudeHome::assistant(session, session + "-sub", "claude-haiku-4-5",
                                                  "2026-01-02T08:00:00Z", cwd, {.input = 7})});
      }
    }
  };
  const auto scan_home = [&](const stdfs::path& home, std::size_t workers) {
    detail::set_read_workers(workers);
    Scanned out;
    testing::StderrCapture err;
    out.broken = scan(home, out.store, projects, {}, "claude");
    out.err = err.text();
    detail::set_read_workers(0);
    // The files' names and stamps are the home's own; what the logs hold is compared.
    out.store.sources.clear();
    std::string::size_type at = 0;
    while ((at = out.err.find(home.string(), at)) != std::string::npos)
      out.err.replace(at, home.string().size(), "~");
    return out;
  };
  testing::TempDir dir;
  write_home(dir.path() / "one");
  write_home(dir.path() / "several");
  const Scanned one = scan_home(dir.path() / "one", 1);
  const Scanned several = scan_home(dir.path() / "several", 8);
  EXPECT_EQ(one.store.sessions.size(), 600u);
  EXPECT_TRUE(one.broken.empty());
  EXPECT_NE(one.err.find("skipped 1 records whose time does not read"), std::string::npos) << one.err;
  EXPECT_EQ(several.store, one.store);
  EXPECT_EQ(several.broken, one.broken);
  EXPECT_EQ(several.err, one.err);

  // Units that fail, among others, are named broken in the order they were listed.
  const std::map<std::size_t, std::vector<Broken>> named = [&] {
    std::map<std::size_t, std::vector<Broken>> out;
    for (const std::size_t workers : {std::size_t{1}, std::size_t{8}}) {
      testing::TempDir files;
      FakeBackend fake{"claude"};
      for (int u = 0; u < 600; ++u) {
        const auto p = files.path() / ("u" + std::to_string(u));
        EXPECT_TRUE(fs::write_atomic(p, u % 7 == 3 ? "fail" : "/p/app0\n").has_value());
        fake.unit_list.push_back({p});
      }
      Store store;
      detail::set_read_workers(workers);
      out[workers] =
          scan(files.path(), store, projects, {}, std::nullopt, std::vector<Backend>{fake.backend()});
      detail::set_read_workers(0);
      EXPECT_EQ(store.sessions.size(), 600u - 86u) << workers;
    }
    return out;
  }();
  ASSERT_EQ(named.at(1).size(), 86u);
  EXPECT_EQ(named.at(8), named.at(1));
  EXPECT_EQ(named.at(1).front().message, "u3: broken");
}

TEST(UsageScanTable, ListsTheTenBackendsInOrder) {
  std::vector<std::string_view> ids;
  for (const auto& b : backends()) ids.push_back(b.id);
  EXPECT_EQ(ids, (std::vector<std::string_view>{"claude", "codex", "grok", "pi", "opencode", "kilo", "goose",
                                                "gemini", "kimi", "agy"}));
}

// The scan run over a claude home through the runtime state.
class UsageRun : public ::testing::Test {
 protected:
  void SetUp() override {
    registry::Registry reg;
    registry::ProjectRec p;
    p.id = "p1";
    p.path = "/p/app";
    reg.projects.push_back(p);
    auto layout = testing::test_layout(dir_.path());
    std::filesystem::create_directories(layout.root);
    auto config = testing::test_config();
    config.usage_home = dir_.path() / "home";
    shared_ = std::make_shared<state::RuntimeState>(std::move(layout), std::move(config), nullptr,
                                                    std::move(reg), settings::Settings{});
  }
  void log(const std::string& session, std::vector<Json> records) {
    ClaudeHome::append(home_.main_log("-p-app", session), records);
  }
  Json rec(const std::string& session, const std::string& id, std::optional<std::uint64_t> input) {
    return ClaudeHome::assistant(session, id, "claude-opus-4-5", "2026-01-05T12:00:00Z", "/p/app/src",
                                 {.input = input});
  }
  State state() { return *shared_->usage_scan.lock(); }
  Ledger ledger() { return runtime::usage_ledger(*shared_); }

  testing::TempDir dir_;
  ClaudeHome home_{dir_.path() / "home"};
  std::shared_ptr<state::RuntimeState> shared_;
};

TEST_F(UsageRun, PublishesSavesAndKeepsBrokenPerBackend) {
  log("s1", {rec("s1", "m1", 10)});
  log("s2", {rec("s2", "m2", std::nullopt)});
  EXPECT_EQ(state().scanned_at, std::nullopt);

  // A scan of one backend leaves scanned_at alone.
  const auto single = run(ledger(), "claude");
  ASSERT_EQ(single.size(), 1u);
  EXPECT_THAT(single[0].message,
              ::testing::EndsWith("s2.jsonl: usage has no input_tokens (format changed?)"));
  EXPECT_FALSE(state().scanned_at);
  EXPECT_TRUE(state().store->sessions.contains("claude:s1"));

  // A full scan replaces the list and stamps the time; the saved file is what is published.
  shared_->usage_scan.lock()->broken = {{"kimi", "old"}};
  EXPECT_EQ(run(ledger()).size(), 1u);
  auto s = state();
  EXPECT_TRUE(s.scanned_at.has_value());
  EXPECT_FALSE(s.scanning);
  EXPECT_EQ(s.broken.size(), 1u);
  EXPECT_EQ(Store::load(shared_->paths.usage()), *s.store);

  // One backend's clean scan removes its entries and keeps the others'.
  shared_->usage_scan.lock()->broken = {{"kimi", "old"}, {"claude", "stale"}};
  ASSERT_TRUE(
      fs::write_atomic(home_.main_log("-p-app", "s2"), json::dump(rec("s2", "m2", 5)) + "\n").has_value());
  const auto at = state().scanned_at;
  EXPECT_TRUE(run(ledger(), "claude").empty());
  EXPECT_EQ(state().broken, (std::vector<Broken>{{"kimi", "old"}}));
  EXPECT_EQ(state().scanned_at, at);
  EXPECT_TRUE(state().store->sessions.contains("claude:s2"));
  shared_->usage_scan.lock()->broken = {{"kimi", "old"}};
  ASSERT_TRUE(
      fs::write_atomic(home_.main_log("-p-app", "s2"), json::dump(rec("s2", "m2", std::nullopt)) + "\n\n")
          .has_value());
  EXPECT_EQ(run(ledger(), "claude").size(), 1u);
  ASSERT_EQ(state().broken.size(), 2u);
  EXPECT_EQ(state().broken[0], (Broken{"kimi", "old"}));
  EXPECT_EQ(state().broken[1].backend, "claude");
}

// A folder that cannot be removed in the place of the temporary file stops the save.
TEST_F(UsageRun, AnUnsavableLedgerIsStillPublished) {
  log("s1", {rec("s1", "m1", 10)});
  std::filesystem::create_directories(fs::tmp_sibling(shared_->paths.usage()) / "inside");
  {
    testing::StderrCapture err;
    run(ledger());
    EXPECT_TRUE(err.wait_for("usage: " + shared_->paths.usage().string() + ": could not save ("));
  }
  EXPECT_TRUE(state().store->sessions.contains("claude:s1"));
  EXPECT_FALSE(std::filesystem::exists(shared_->paths.usage()));
}

TEST_F(UsageRun, RefreshStartsAtMostOneScanPerThirtySeconds) {
  log("s1", {rec("s1", "m1", 10)});
  struct Case {
    const char* name;
    std::optional<std::int64_t> ended_ago_ms;  // none: no full scan yet; negative: in the future
    bool running;
    bool starts;
  };
  const std::vector<Case> cases = {
      {"no scan ended yet", std::nullopt, false, true},
      {"20 s after a scan", 20'000, false, false},
      {"31 s after a scan", 31'000, false, true},
      {"a scan running", 31'000, true, false},
      {"a scan that ends in the future", -60'000, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto s = shared_->usage_scan.lock();
      s->scanned_at.reset();
      if (c.ended_ago_ms)
        s->scanned_at = static_cast<std::uint64_t>(static_cast<std::int64_t>(now_ms()) - *c.ended_ago_ms);
      s->scanning = c.running;
    }
    const auto before = state().scanned_at;
    const State decided = refresh(ledger());
    EXPECT_EQ(decided.scanning, c.starts || c.running);
    EXPECT_EQ(decided.scanned_at, before);
    if (!c.starts) {
      EXPECT_EQ(state().scanning, c.running);
      EXPECT_EQ(state().scanned_at, before);
      shared_->usage_scan.lock()->scanning = false;
      continue;
    }
    EXPECT_TRUE(testing::eventually([&] { return state().scanned_at != before && !state().scanning; }));
  }
}

}  // namespace
}  // namespace talvo::usage::scan
