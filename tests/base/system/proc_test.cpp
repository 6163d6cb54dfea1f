#include "base/system/proc.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sync/held_mark.h"
#include "base/sync/keyed_locks.h"
#include "base/sync/locks.h"
#include "support/base/temp_dir.h"
#include "support/fake_program.h"

namespace talvo::proc {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A command that runs until it is ended (or the test program ends).
const std::string kHang = talvo::testing::while_test_runs();

constexpr std::size_t kMiB = std::size_t{1} << 20;
// For runs that would hang if a pipe end leaked into a child: they fail instead.
const Options kBounded{.timeout = milliseconds(20'000)};

Command sh(std::string script) { return Command{.program = "sh", .args = {"-c", std::move(script)}}; }

void write_file(const fs::path& path, const std::string& text, fs::perms perms) {
  talvo::testing::write_file(path, text);
  fs::permissions(path, perms);
}

int parse_int(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  int value = -1;
  std::from_chars(s.data(), s.data() + s.size(), value);
  return value;
}

// True while some process of group `pgid` still runs. Killed members may linger as zombies until
// whoever inherited them reaps them, so they do not count.
bool group_has_live_process(pid_t pgid) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream fields(stat.substr(paren + 1));
    char state = 0;
    pid_t ppid = 0;
    pid_t group = 0;
    fields >> state >> ppid >> group;
    if (group == pgid && state != 'Z' && state != 'X') return true;
  }
  return false;
}

bool group_ends_within(pid_t pgid, milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (group_has_live_process(pgid)) {
    if (Clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Descriptors of this process that a child would receive whatever the runner does.
std::set<int> fds_without_cloexec() {
  std::set<int> fds;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = parse_int(entry.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) fds.insert(fd);
  }
  return fds;
}

std::set<int> parse_fd_list(std::string_view listing) {
  std::set<int> fds;
  std::istringstream lines{std::string(listing)};
  for (std::string line; std::getline(lines, line);) fds.insert(parse_int(line));
  return fds;
}

// Points one of this process's standard descriptors at a file while it lives.
class Redirect {
 public:
  Redirect(int fd, const fs::path& file) : fd_(fd), saved_(::dup(fd)) {
    const int target = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(target, fd);
    ::close(target);
  }
  ~Redirect() {
    ::dup2(saved_, fd_);
    ::close(saved_);
  }

 private:
  int fd_;
  int saved_;
};

std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string pattern_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

// ---- run: status and streams

TEST(ProcRun, ReportsHowTheChildEnded) {
  struct Case {
    std::string script;
    std::optional<int> code;
    std::optional<int> signal;
  };
  const Case cases[] = {
      {"exit 0", 0, std::nullopt},
      {"exit 3", 3, std::nullopt},
      {"exit 255", 255, std::nullopt},
      {"kill -TERM $$", std::nullopt, SIGTERM},
      {"kill -KILL $$", std::nullopt, SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const auto out = run(sh(c.script));
    ASSERT_TRUE(out.has_value()) << out.error().fmt();
    EXPECT_EQ(out->code, c.code);
    EXPECT_EQ(out->signal, c.signal);
    EXPECT_EQ(out->success(), c.code == 0);
    EXPECT_FALSE(out->timed_out);
  }
}

TEST(ProcRun, RoutesEachStreamAsAsked) {
  struct Case {
    Stdio out;
    Stdio err;
  };
  const Case cases[] = {
      {Stdio::capture, Stdio::capture}, {Stdio::discard, Stdio::capture}, {Stdio::capture, Stdio::discard},
      {Stdio::inherit, Stdio::capture}, {Stdio::capture, Stdio::inherit}, {Stdio::capture, Stdio::merge},
  };
  const talvo::testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.out) << "/" << static_cast<int>(c.err));
    Command cmd = sh("printf to-out; printf to-err >&2");
    cmd.out = c.out;
    cmd.err = c.err;
    const fs::path inherited = dir.path() / "inherited";
    Result<Output> out;
    {
      const Redirect redirect(c.out == Stdio::inherit ? STDOUT_FILENO : STDERR_FILENO, inherited);
      out = run(cmd);
    }
    ASSERT_TRUE(out.has_value()) << out.error().fmt();
    // A merged standard error is in the standard output, in the order written.
    EXPECT_EQ(out->out, c.err == Stdio::merge ? "to-outto-err" : c.out == Stdio::capture ? "to-out" : "");
    EXPECT_EQ(out->err, c.err == Stdio::capture ? "to-err" : "");
    const bool any_inherited = c.out == Stdio::inherit || c.err == Stdio::inherit;
    EXPECT_EQ(slurp(inherited), !any_inherited ? "" : c.out == Stdio::inherit ? "to-out" : "to-err");
  }
}

TEST(ProcRun, StdinIsDevNullUnlessInputIsGiven) {
  const auto out = run(Command{.program = "readlink", .args = {"/proc/self/fd/0"}});
  ASSERT_TRUE(out.has_value()) << out.error().fmt();
  EXPECT_EQ(out->out, "/dev/null\n");

  Command empty = Command{.program = "cat"};
  empty.input = "";
  const auto eof = run(empty, kBounded);
  ASSERT_TRUE(eof.has_value()) << eof.error().fmt();
  EXPECT_TRUE(eof->success());
  EXPECT_EQ(eof->out, "");
}

// The child echoes megabytes while we are still writing: only a loop that reads while it writes
// gets through, as both pipes fill long before the input is done.
TEST(ProcRun, LargeInputAndOutputFlowTogether) {
  const std::string input = pattern_bytes(8 * kMiB);
  const Command cases[] = {
      Command{.program = "cat"},
      Command{.program = "tee", .args = {"/dev/stderr"}},
  };
  for (Command cmd : cases) {
    SCOPED_TRACE(cmd.program.string());
    cmd.input = input;
    const auto out = run(cmd, kBounded);
    ASSERT_TRUE(out.has_value()) << out.error().fmt();
    EXPECT_TRUE(out->success());
    EXPECT_EQ(out->out.size(), input.size());
    EXPECT_TRUE(out->out == input);
    if (cmd.program == "tee") {
      EXPECT_TRUE(out->err == input);
    }
  }
}

// A child that stops reading its input must cost neither a SIGPIPE death of this process nor an
// error of the run.
TEST(ProcRun, ChildThatIgnoresItsInputStillSucceeds) {
  const Command cases[] = {
      Command{.program = "true"},
      Command{.program = "head", .args = {"-c", "10"}},
  };
  for (Command cmd : cases) {
    SCOPED_TRACE(cmd.program.string());
    cmd.input = pattern_bytes(4 * kMiB);
    const auto out = run(cmd, kBounded);
    ASSERT_TRUE(out.has_value()) << out.error().fmt();
    EXPECT_TRUE(out->success());
    EXPECT_EQ(out->out, cmd.input->substr(0, cmd.program == "head" ? 10 : 0));
  }
}

TEST(ProcRun, CapsEachStreamAndKeepsDraining) {
  struct Case {
    std::string script;
    std::size_t out_size;
    bool out_truncated;
    std::size_t err_size;
    bool err_truncated;
  };
  // head only finishes when everything it writes is read, so a success shows that the runner kept
  // draining past the cap.
  const Case cases[] = {
      {"yes | head -c 50000000", kMiB, true, 0, false},
      {"yes | head -c 3000000 >&2", 0, false, kMiB, true},
      {"yes | head -c 1048576", kMiB, false, 0, false},
      {"yes | head -c 1048577; printf e >&2", kMiB, true, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const auto out = run(sh(c.script), Options{.timeout = kBounded.timeout, .max_output = kMiB});
    ASSERT_TRUE(out.has_value()) << out.error().fmt();
    EXPECT_TRUE(out->success());
    EXPECT_EQ(out->out.size(), c.out_size);
    EXPECT_EQ(out->out_truncated, c.out_truncated);
    EXPECT_EQ(out->err.size(), c.err_size);
    EXPECT_EQ(out->err_truncated, c.err_truncated);
    EXPECT_LE(out->out.capacity(), 4 * kMiB);
  }
}

TEST(ProcRun, ProgramsThatCannotStartAreErrors) {
  const talvo::testing::TempDir dir;
  write_file(dir.path() / "not-executable", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    std::string name;
    Command cmd;
    int err;
  };
  const Case cases[] = {
      {"unknown name", Command{.program = "talvo-proc-no-such-program"}, ENOENT},
      {"missing path", Command{.program = dir.path() / "missing"}, ENOENT},
      {"not executable", Command{.program = dir.path() / "not-executable"}, EACCES},
      {"folder", Command{.program = dir.path()}, EACCES},
      {"missing working folder", Command{.program = "true", .cwd = dir.path() / "gone"}, ENOENT},
      {"name not on the child's PATH",
       Command{.program = "true", .env = std::vector<std::string>{"PATH=/nowhere"}}, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = run(c.cmd);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), error::Error::from_errno(c.err));
  }
  EXPECT_EQ(run(cases[0].cmd).error().fmt(), "No such file or directory (os error 2)");
}

TEST(ProcRun, AppliesWorkingFolderAndEnvironment) {
  const talvo::testing::TempDir dir;
  const fs::path here = fs::canonical(dir.path());
  talvo::testing::ScopedEnv scoped;
  scoped.set("TALVO_PROC_INHERITED", "from-parent").set("TALVO_PROC_DROPPED", "from-parent");

  Command pwd{.program = "pwd", .cwd = here};
  auto out = run(pwd);
  ASSERT_TRUE(out.has_value()) << out.error().fmt();
  EXPECT_EQ(out->out, here.string() + "\n");

  Command layered =
      sh("printf '%s|%s|%s' \"$TALVO_PROC_INHERITED\" \"$TALVO_PROC_SET\" \"${TALVO_PROC_DROPPED-unset}\"");
  layered.set_env("TALVO_PROC_SET", "first")
      .set_env("TALVO_PROC_SET", "second")
      .unset_env("TALVO_PROC_DROPPED");
  out = run(layered);
  ASSERT_TRUE(out.has_value()) << out.error().fmt();
  EXPECT_EQ(out->out, "from-parent|second|unset");

  // A full replacement without PATH: "env" is still found on the system's default search list.
  Command replaced{.program = "env", .env = std::vector<std::string>{"ONLY=1"}};
  out = run(replaced);
  ASSERT_TRUE(out.has_value()) << out.error().fmt();
  EXPECT_EQ(out->out, "ONLY=1\n");
}

// A name without a slash is looked up on the PATH the child will have, not on ours.
TEST(ProcRun, LooksNamesUpOnTheChildsPath) {
  const talvo::testing::TempDir dir;
  write_file(dir.path() / "bin" / "proc-greet", "#!/bin/sh\necho \"greet $*\"\n", fs::perms::owner_all);
  const std::string parent_path = std::getenv("PATH") ? std::getenv("PATH") : "";

  Command absolute{.program = "proc-greet", .args = {"a"}};
  absolute.set_env("PATH", (dir.path() / "bin").string() + ":" + parent_path);
  Command relative{.program = "proc-greet", .args = {"b"}, .cwd = dir.path()};
  relative.set_env("PATH", "bin");
  for (const Command& cmd : {absolute, relative}) {
    const auto out = run(cmd);
    ASSERT_TRUE(out.has_value()) << out.error().fmt();
    EXPECT_EQ(out->out, "greet " + cmd.args[0] + "\n");
  }
  EXPECT_EQ(run(Command{.program = "proc-greet"}).error(), error::Error::from_errno(ENOENT));
}

// The child gets its three standard descriptors and nothing the runner opened, even while this
// process holds other children's pipes and process descriptors.
TEST(ProcRun, ChildInheritsNoDescriptorOfOurs) {
  auto busy = Child::spawn(Command{.program = "cat"});
  ASSERT_TRUE(busy.has_value()) << busy.error().fmt();
  const std::set<int> leaked_by_others = fds_without_cloexec();

  for (const bool with_input : {false, true}) {
    SCOPED_TRACE(with_input);
    Command ls{.program = "ls", .args = {"/proc/self/fd"}};
    if (with_input) ls.input = "unused";
    const auto out = run(ls);
    ASSERT_TRUE(out.has_value()) << out.error().fmt();
    std::set<int> extra = parse_fd_list(out->out);
    for (const int fd : {0, 1, 2}) EXPECT_EQ(extra.erase(fd), 1u) << fd;
    for (const int fd : leaked_by_others) extra.erase(fd);
    EXPECT_EQ(extra.size(), 1u) << "only the listing's own folder descriptor may remain; got " << out->out;
  }
}

// The parent blocks SIGUSR1 and ignores SIGUSR2; the child must have neither. glibc keeps the two
// real-time signals it reserves for itself (32 and 33) ignored in a spawned child, so they are left
// out of the comparison.
TEST(ProcRun, ChildStartsWithDefaultSignalsAndNoneBlocked) {
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigset_t old_mask;
  pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_action {};
  sigaction(SIGUSR2, &ignore, &old_action);

  const auto out = run(Command{.program = "grep", .args = {"-E", "^Sig(Blk|Ign):", "/proc/self/status"}});

  sigaction(SIGUSR2, &old_action, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ASSERT_TRUE(out.has_value()) << out.error().fmt();
  std::uint64_t glibc_reserved = 0;
  for (int sig = 32; sig < SIGRTMIN; ++sig) glibc_reserved |= std::uint64_t{1} << (sig - 1);
  std::istringstream lines(out->out);
  std::string name;
  std::string mask;
  std::set<std::string> seen;
  while (lines >> name >> mask) {
    seen.insert(name);
    EXPECT_EQ(std::stoull(mask, nullptr, 16) & ~glibc_reserved, 0u) << name << " " << mask;
  }
  EXPECT_EQ(seen, (std::set<std::string>{"SigBlk:", "SigIgn:"}));
}

TEST(ProcRun, ManyThreadsRunAtOnce) {
  std::vector<std::thread> threads;
  std::vector<int> good(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &good] {
      for (int i = 0; i < 20; ++i) {
        const std::string word = std::to_string(t) + "-" + std::to_string(i);
        Command cmd{.program = "cat"};
        cmd.input = word;
        const auto out = run(cmd, kBounded);
        if (out && out->out == word && out->success()) ++good[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(good[t], 20) << t;
}

// ---- run: locks under which no child may start

using NoChildren = sync::Rank<5, "childless", sync::Holds::no_children>;
using Ordinary = sync::Rank<6, "ordinary", sync::Holds::anything>;

TEST(ProcRunDeathTest, AChildStartedUnderALockThatAllowsNoneAborts) {
  if (!sync::kCheckedLocks) GTEST_SKIP() << "the check is made only in the checked build";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  sync::Synchronized<int, NoChildren> childless;
  sync::Synchronized<int, Ordinary> ordinary;
  // Held alone, with an ordinary lock inside it, or seen through the unranked face: the rank goes
  // with the lock.
  EXPECT_DEATH(
      childless.with([](int) { (void)run(sh("true")); }),
      "child started under a lock that allows none: sh -c true while holding childless \\(rank 5\\)");
  EXPECT_DEATH(
      {
        auto outer = childless.lock();
        ordinary.with([](int) { (void)run(sh("true")); });
      },
      "while holding childless");
  EXPECT_DEATH(
      {
        sync::Synchronized<int>& plain = childless;
        auto held = plain.lock();
        (void)run(sh("true"));
      },
      "while holding childless");
}

// Every lock of the concurrency module forbids children unless its rank says otherwise: a
// Synchronized of a rank that says nothing, an unranked one, a key of a KeyedLocks table, a plain
// Mutex; and every
// way this module starts a child asks (run, Child, spawn_by_hand).
TEST(ProcRunDeathTest, AChildStartedUnderAnyLockOfTheModuleAborts) {
  if (!sync::kCheckedLocks) GTEST_SKIP() << "the check is made only in the checked build";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using Ranked = sync::Synchronized<int, sync::Rank<7, "plain">>;
  const std::function<void()> starts[] = {
      [] { (void)run(sh("true")); },
      [] { (void)Child::spawn(sh("true")); },
      [] {
        char prog[] = "/bin/true";
        char* argv[] = {prog, nullptr};
        char* envp[] = {nullptr};
        (void)spawn_by_hand(prog, nullptr, nullptr, argv, envp, AtExit::end);
      },
  };
  for (const auto& start : starts) {
    EXPECT_DEATH(
        {
          Ranked ranked;
          ranked.with([&](int) { start(); });
        },
        "child started under a lock that allows none: .*true while holding plain \\(rank 7\\)");
    EXPECT_DEATH(
        {
          sync::Synchronized<int> unranked;
          unranked.with([&](int) { start(); });
        },
        "child started under a lock that allows none: .*true while holding an unranked lock");
    EXPECT_DEATH(
        {
          sync::KeyedLocks<std::string> table("saves of a test");
          const auto held = table.lock("k");
          start();
        },
        "child started under a lock that allows none: .*true while holding saves of a test");
    EXPECT_DEATH(
        {
          sync::HeldMark turn("a turn of a test");
          turn.mark();
          start();
        },
        "child started under a lock that allows none: .*true while holding a turn of a test");
    EXPECT_DEATH(
        {
          sync::Mutex<sync::Unordered<"a scan's turn">> plain;
          std::unique_lock held(plain);
          sync::CondVar().wait_for(held, std::chrono::milliseconds(1));  // still held after a wait
          start();
        },
        "child started under a lock that allows none: .*true while holding a scan's turn");
  }
  // Let go, the key no longer counts.
  sync::KeyedLocks<std::string> table("saves of a test");
  { const auto held = table.lock("k"); }
  EXPECT_TRUE(run(sh("true")).has_value());
  // A turn marked and let go again no longer counts either.
  sync::HeldMark turn("a turn of a test");
  turn.mark();
  turn.unmark();
  EXPECT_TRUE(run(sh("true")).has_value());
}

TEST(ProcRun, ChildrenStartUnderOrdinaryLocksAndOnceTheMarkedOneIsLetGo) {
  sync::Synchronized<int, NoChildren> childless;
  sync::Synchronized<int, Ordinary> ordinary;
  EXPECT_TRUE(ordinary.with([](int) { return run(sh("true")).has_value(); }));
  { auto held = childless.lock(); }
  EXPECT_TRUE(run(sh("true")).has_value());
  // Another thread holds nothing.
  auto held = childless.lock();
  bool ran = false;
  std::thread([&] { ran = run(sh("true")).has_value(); }).join();
  EXPECT_TRUE(ran);
}

// ---- run: time-outs and descendants, with and without process descriptors

class ProcWait : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { detail::set_pidfd_enabled(GetParam()); }
  void TearDown() override { detail::set_pidfd_enabled(true); }
};

INSTANTIATE_TEST_SUITE_P(Paths, ProcWait, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "pidfd" : "polling"; });

TEST_P(ProcWait, TimeOutKillsTheWholeGroup) {
  const auto out = run(sh(kHang + " & echo $$; " + kHang), Options{.timeout = milliseconds(300)});
  ASSERT_TRUE(out.has_value()) << out.error().fmt();
  EXPECT_TRUE(out->timed_out);
  EXPECT_FALSE(out->code.has_value());
  EXPECT_FALSE(out->signal.has_value());
  EXPECT_FALSE(out->success());
  const pid_t pgid = parse_int(out->out);
  ASSERT_GT(pgid, 1);
  EXPECT_TRUE(group_ends_within(pgid, talvo::testing::kPatience));
}

// The child ends at once; a descendant keeps stdout open. The time-out ends the wait and the
// group, and the child's own status stays.
TEST_P(ProcWait, TimeOutEndsWaitOnOutputHeldByDescendants) {
  const auto out = run(sh(kHang + " & echo $$"), Options{.timeout = milliseconds(300)});
  ASSERT_TRUE(out.has_value()) << out.error().fmt();
  EXPECT_TRUE(out->timed_out);
  EXPECT_EQ(out->code, 0);
  EXPECT_FALSE(out->success());
  const pid_t pgid = parse_int(out->out);
  ASSERT_GT(pgid, 1);
  EXPECT_TRUE(group_ends_within(pgid, talvo::testing::kPatience));
}

// The descendant writes only once the child is gone for good (reaped, no longer a zombie): the
// runner has to reap while output is still open, then read on to the end.
TEST_P(ProcWait, ReadsOutputOfDescendantsAfterReapingTheChild) {
  const auto out =
      run(sh("p=$$; (while kill -0 $p 2>/dev/null; do sleep 0.01; done; echo late) & echo early"),
          Options{.timeout = milliseconds(20'000)});
  ASSERT_TRUE(out.has_value()) << out.error().fmt();
  EXPECT_FALSE(out->timed_out);
  EXPECT_EQ(out->code, 0);
  EXPECT_EQ(out->out, "early\nlate\n");
}

// The child closes its output but lives on: the time-out still applies.
TEST_P(ProcWait, TimeOutAppliesAfterOutputCloses) {
  const auto out =
      run(sh("exec >&- 2>&-; while kill -0 " + std::to_string(::getpid()) + "; do sleep 0.1; done"),
          Options{.timeout = milliseconds(200)});
  ASSERT_TRUE(out.has_value()) << out.error().fmt();
  EXPECT_TRUE(out->timed_out);
  EXPECT_FALSE(out->code.has_value());
}

// ---- RunSet

// `end` stops the runs of the threads bound to the set: SIGTERM to each group first, SIGKILL after
// the grace to those that are still there, and SIGKILL at its start to a run a bound thread begins
// afterwards. Runs of a thread that is not bound, or no longer, go on. The hooks see every listed
// group come and go.
TEST(ProcRunSet, EndStopsTheRunsOfBoundThreadsOnly) {
  talvo::testing::TempDir tmp;
  const auto mark = [&](const std::string& name) {
    const std::string path = (tmp / name).string();
    return "echo $$ > " + path + ".tmp && mv " + path + ".tmp " + path;
  };
  const auto marked = [&](const std::string& name) { return fs::exists(tmp / name); };
  std::mutex mu;
  std::multiset<pid_t> listed;
  std::multiset<pid_t> unlisted;
  RunSet set(
      [&](pid_t group) {
        const std::lock_guard lock(mu);
        listed.insert(group);
      },
      [&](pid_t group) {
        const std::lock_guard lock(mu);
        unlisted.insert(group);
      });
  const auto bound = [&](const std::string& script) {
    return std::async(std::launch::async, [&set, script] {
      const RunSet::Bind bind(set);
      return run(sh(script), kBounded);
    });
  };

  auto dies = bound(mark("dies") + "; exec " + kHang);
  auto holds_on = bound("trap '' TERM; " + mark("holds_on") + "; " + kHang);
  auto loose = std::async(std::launch::async, [&] {
    {
      const RunSet::Bind bind(set);
      EXPECT_TRUE(run(sh("true"), kBounded).value().success());
    }
    return run(sh(mark("free") + "; " + talvo::testing::until_exists(tmp / "go", "0.01")), kBounded);
  });
  for (const char* name : {"dies", "holds_on", "free"}) {
    ASSERT_TRUE(talvo::testing::eventually([&] { return marked(name); })) << name;
  }
  // A child may write its mark before its thread lists the group; `end` would take a group listed
  // after it for one begun afterwards.
  const auto group_of = [&](const std::string& name) {
    std::ifstream in(tmp / name);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return static_cast<pid_t>(parse_int(text));
  };
  for (const char* name : {"dies", "holds_on"}) {
    ASSERT_TRUE(talvo::testing::eventually([&] {
      const std::lock_guard lock(mu);
      return listed.contains(group_of(name));
    })) << name
        << " is not listed";
  }

  const auto grace = milliseconds(300);
  const auto ending = Clock::now();
  set.end(grace);
  EXPECT_GE(Clock::now() - ending, grace) << "a group that ignores SIGTERM gets the whole grace";
  const auto died = dies.get();
  ASSERT_TRUE(died.has_value()) << died.error().fmt();
  EXPECT_EQ(died->signal, SIGTERM);
  const auto held = holds_on.get();
  ASSERT_TRUE(held.has_value()) << held.error().fmt();
  EXPECT_EQ(held->signal, SIGKILL);
  // It would run until the test ends: killed, it did not wait for that.
  const auto later = bound(kHang).get();
  ASSERT_TRUE(later.has_value()) << later.error().fmt();
  EXPECT_EQ(later->signal, SIGKILL);

  talvo::testing::write_file(tmp / "go", "");
  const auto unbound = loose.get();
  ASSERT_TRUE(unbound.has_value()) << unbound.error().fmt();
  EXPECT_EQ(unbound->code, 0);

  const std::lock_guard lock(mu);
  EXPECT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed, unlisted);
  EXPECT_TRUE(listed.contains(parse_int(slurp(tmp / "dies"))));
  EXPECT_FALSE(listed.contains(parse_int(slurp(tmp / "free"))));
}

// What a run started in a session of its own, deaf to SIGTERM and holding the run's output, is
// ended with the runs: the run returns, and the holder and what it started are gone.
TEST(ProcRunSet, EndEndsWhatLeftTheRunsSessionButHoldsItsOutput) {
  talvo::testing::TempDir tmp;
  RunSet set;
  const std::string pids = (tmp / "pids").string();
  auto running = std::async(std::launch::async, [&] {
    const RunSet::Bind bind(set);
    return run(sh("setsid sh -c 'trap \"\" TERM; " + kHang + " & echo $$ $! > " + pids + ".tmp && mv " +
                  pids + ".tmp " + pids + "; wait' &"),
               kBounded);
  });
  ASSERT_TRUE(talvo::testing::eventually([&] { return fs::exists(tmp / "pids"); }));
  std::istringstream read(slurp(tmp / "pids"));
  pid_t holder = 0;
  pid_t below = 0;
  read >> holder >> below;
  ASSERT_GT(holder, 0);
  ASSERT_GT(below, 0);
  ASSERT_NE(::getsid(holder), ::getsid(0));
  EXPECT_EQ(running.wait_for(milliseconds(200)), std::future_status::timeout)
      << "the holder keeps the run going";

  set.end(milliseconds(100));
  ASSERT_EQ(running.wait_for(talvo::testing::kPatience), std::future_status::ready);
  const auto ran = running.get();
  ASSERT_TRUE(ran.has_value()) << ran.error().fmt();
  const auto gone = [](pid_t pid) {
    return talvo::testing::eventually([&] {
      // A killed process that nobody reaped yet counts as gone.
      const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
      return stat.empty() || stat.find(") Z ") != std::string::npos;
    });
  };
  EXPECT_TRUE(gone(holder));
  EXPECT_TRUE(gone(below));
}

// ---- The exit's end of the children

// The exit's end of the owned children, in a process of its own (every child started after it is
// killed at its start): a run and a child to be ended at the exit get SIGTERM, and SIGKILL once the
// grace is over when they ignore it, and their owners reap them before it returns; a child whose
// owner ends it is left to the last end, and one that starts afterwards is killed at once. No
// process of their groups is left.
TEST(ProcEndChildrenDeathTest, TheExitEndsAndReapsEveryChildItOwns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto scenario = [] {
    talvo::testing::TempDir tmp;
    std::vector<std::string> faults;
    const auto check = [&](bool ok, const std::string& what) {
      if (!ok) faults.push_back(what);
    };
    const auto marked = [&](const std::string& name, const std::string& then) {
      const std::string path = (tmp / name).string();
      return sh("echo $$ > " + path + ".tmp && mv " + path + ".tmp " + path + "; " + then);
    };
    auto hanging = std::async(std::launch::async, [&] { return run(marked("run", kHang), kBounded); });
    Command deaf = marked("deaf", "trap '' TERM; " + kHang);
    deaf.null_stdin = true;
    auto ignores = Child::spawn(deaf);
    Command agent = marked("agent", kHang);
    agent.null_stdin = true;
    agent.at_exit = AtExit::owner;
    auto kept = Child::spawn(agent);
    if (!ignores || !kept) {
      std::fprintf(stderr, "no child started\n");
      std::_Exit(1);
    }
    auto deaf_end = std::async(std::launch::async, [&] { return ignores->wait(); });
    for (const char* name : {"run", "deaf", "agent"}) {
      check(talvo::testing::eventually([&] { return fs::exists(tmp / name); }),
            std::string(name) + " started");
    }
    const pid_t groups[] = {static_cast<pid_t>(parse_int(slurp(tmp / "run"))), ignores->pgid()};
    // The run's shell writes its mark before its starter records it: one the exit ends before that
    // is killed as it is recorded, as a child started after the exit's end is.
    check(talvo::testing::eventually([&] { return detail::is_owned(groups[0]); }), "the run is owned");

    check(end_children(milliseconds(300), talvo::testing::kPatience) == 0, "every ended child was reaped");
    const auto ran = hanging.get();
    check(ran && ran->signal == SIGTERM, "the run got SIGTERM");
    const auto waited = deaf_end.get();
    check(waited && waited->signal == SIGKILL, "the child deaf to SIGTERM got SIGKILL");
    // A member killed with its group may take a moment to die after its leader was reaped.
    for (const pid_t group : groups)
      check(group_ends_within(group, talvo::testing::kPatience), "nothing of its group is left");
    check(group_has_live_process(kept->pgid()), "the child its owner ends is left to it");
    const auto later = run(sh(kHang), kBounded);
    check(later && later->signal == SIGKILL, "a run begun afterwards is killed at its start");

    auto kept_end = std::async(std::launch::async, [&] { return kept->wait(); });
    check(end_children(milliseconds(0), talvo::testing::kPatience, true) == 0, "the last end reaps");
    const auto last = kept_end.get();
    check(last && last->signal, "the last end kills the rest");
    check(group_ends_within(kept->pgid(), talvo::testing::kPatience), "nothing of the last group is left");
    for (const auto& fault : faults) std::fprintf(stderr, "failed: %s\n", fault.c_str());
    std::fprintf(stderr, "ended\n");
    std::_Exit(faults.empty() ? 0 : 1);
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "ended");
}

// ---- Child

TEST_P(ProcWait, ChildWaitsKillsAndReports) {
  auto child = Child::spawn(Command{.program = "cat"});
  ASSERT_TRUE(child.has_value()) << child.error().fmt();
  EXPECT_EQ(child->pgid(), child->pid());
  EXPECT_EQ(::getpgid(child->pid()), child->pid());

  auto st = child->try_wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_FALSE(st->has_value());
  st = child->wait_for(milliseconds(50));
  ASSERT_TRUE(st.has_value());
  EXPECT_FALSE(st->has_value());

  // One thread waits while another signals.
  Result<ExitStatus> waited = ExitStatus{};
  std::thread waiter([&] { waited = child->wait(); });
  child->kill_group(SIGTERM);
  waiter.join();
  ASSERT_TRUE(waited.has_value()) << waited.error().fmt();
  EXPECT_EQ(*waited, ExitStatus{.signal = SIGTERM});

  child->kill_group();  // reaped already: nothing to signal
  st = child->wait_for(milliseconds(0));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, ExitStatus{.signal = SIGTERM});
}

TEST_P(ProcWait, ChildExitsWhenStdinCloses) {
  auto child = Child::spawn(Command{.program = "cat", .out = Stdio::discard});
  ASSERT_TRUE(child.has_value()) << child.error().fmt();
  EXPECT_EQ(child->stdout_fd(), -1);
  child->close_stdin();
  child->close_stdin();
  const auto st = child->wait_for(milliseconds(20'000));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, ExitStatus{.code = 0});
}

// The pattern of a JSON-lines peer: one thread writes requests, another reads replies; messages
// larger than a pipe must pass in both directions at once.
TEST(ProcChild, SpeaksLinesWithCat) {
  auto child = Child::spawn(Command{.program = "cat", .err = Stdio::discard});
  ASSERT_TRUE(child.has_value()) << child.error().fmt();
  EXPECT_EQ(child->stderr_fd(), -1);
  const std::vector<std::string> messages = {
      R"({"id":1})", R"({"id":2,"big":")" + std::string(500'000, 'x') + "\"}", R"({"id":3})"};
  std::vector<LineReader::Line> replies;
  std::thread reader([&, fd = child->stdout_fd()] {
    LineReader lines(fd);
    for (;;) {
      auto line = lines.next();
      EXPECT_TRUE(line.has_value());
      if (!line || !*line) return;
      replies.push_back(std::move(**line));
    }
  });
  for (const std::string& msg : messages) EXPECT_TRUE(child->write_all(msg + "\n").has_value());
  child->close_stdin();
  reader.join();

  ASSERT_EQ(replies.size(), messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_TRUE(replies[i].text == messages[i]) << i;
    EXPECT_FALSE(replies[i].truncated);
  }
  const auto st = child->wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->success());
  EXPECT_EQ(child->write_all("late").error(), error::Error::from_errno(EBADF));
}

TEST(ProcChild, WritingToAChildThatStoppedReadingIsEpipe) {
  auto child = Child::spawn(Command{.program = "true"});
  ASSERT_TRUE(child.has_value()) << child.error().fmt();
  ASSERT_TRUE(child->wait().has_value());
  EXPECT_EQ(child->write_all("x").error(), error::Error::from_errno(EPIPE));
}

// A child that is never fed reads the null device, not a pipe that stays open while it runs.
TEST(ProcChild, NullStdinIsTheNullDevice) {
  Command cmd = sh("readlink /proc/self/fd/0; cat; echo end");
  cmd.null_stdin = true;
  auto child = Child::spawn(cmd);
  ASSERT_TRUE(child.has_value()) << child.error().fmt();
  LineReader out(child->stdout_fd());
  std::vector<std::string> lines;
  for (auto line = out.next(); line && *line; line = out.next()) lines.push_back((*line)->text);
  EXPECT_EQ(lines, (std::vector<std::string>{"/dev/null", "end"}));
  EXPECT_EQ(child->write_all("x").error(), error::Error::from_errno(EBADF));
  EXPECT_TRUE(child->wait().has_value());
}

TEST(ProcChild, CapturedStderrIsReadable) {
  auto child = Child::spawn(sh("echo oops >&2"));
  ASSERT_TRUE(child.has_value()) << child.error().fmt();
  LineReader err(child->stderr_fd());
  const auto line = err.next();
  ASSERT_TRUE(line.has_value() && line->has_value());
  EXPECT_EQ((*line)->text, "oops");
}

TEST(ProcChild, SpawnFailureIsAnError) {
  const auto child = Child::spawn(Command{.program = "talvo-proc-no-such-program"});
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error(), error::Error::from_errno(ENOENT));
  // A caller that words the failure itself learns the errno and whether the program was the cause.
  struct Case {
    Command cmd;
    int err;
    bool at_program;
  };
  const Case cases[] = {
      {Command{.program = "talvo-proc-no-such-program"}, ENOENT, true},
      {Command{.program = "/proc/self"}, EACCES, true},
      {Command{.program = "cat", .cwd = "/no/such/folder"}, ENOENT, true},
      // Standard error merges only into a captured standard output.
      {Command{.program = "cat", .out = Stdio::discard, .err = Stdio::merge}, EINVAL, false},
      {Command{.program = "cat", .out = Stdio::merge}, EINVAL, false},
  };
  for (const auto& c : cases) {
    const auto started = Child::start(c.cmd);
    ASSERT_FALSE(started.has_value()) << c.cmd.program;
    EXPECT_EQ(started.error().err, c.err) << c.cmd.program;
    EXPECT_EQ(started.error().at_program, c.at_program) << c.cmd.program;
  }
}

// Letting go of a running child, by destruction or by overwriting it, kills its group and reaps
// it: its /proc entry is gone at once (no zombie) and no member of its group lives on.
TEST(ProcChild, LettingGoKillsTheGroupAndReaps) {
  const auto start = [] {
    auto child = Child::spawn(sh(kHang + " & echo started; exec " + kHang));
    EXPECT_TRUE(child.has_value()) << child.error().fmt();
    LineReader lines(child->stdout_fd());
    const auto line = lines.next();
    EXPECT_TRUE(line.has_value() && line->has_value() && (*line)->text == "started");
    return std::move(*child);
  };
  const auto gone = [](pid_t pid) {
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
    EXPECT_TRUE(group_ends_within(pid, talvo::testing::kPatience));
  };

  // The group runs until it is killed: a destructor that waited for it would not return.
  pid_t pid = 0;
  {
    Child child = start();
    pid = child.pid();
  }
  gone(pid);

  Child kept = start();
  pid = kept.pid();
  Child moved = std::move(kept);
  EXPECT_EQ(moved.pid(), pid);
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(pid)));
  moved = start();
  gone(pid);
}

// ---- LineReader

std::vector<LineReader::Line> read_lines(const std::string& data, std::size_t max_line, bool nonblocking,
                                         LineReader::Wait wait) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  if (nonblocking) ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  std::thread writer([&] {
    std::string_view rest = data;
    while (!rest.empty()) {
      // Small pieces, so lines arrive split across reads.
      const ssize_t n = ::write(fds[1], rest.data(), std::min<std::size_t>(rest.size(), 3000));
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fds[1]);
  });
  std::vector<LineReader::Line> lines;
  LineReader reader(fds[0], max_line, wait);
  for (;;) {
    auto line = reader.next();
    EXPECT_TRUE(line.has_value());
    if (!line || !*line) break;
    lines.push_back(std::move(**line));
  }
  writer.join();
  ::close(fds[0]);
  return lines;
}

// ---- adopted children

// A subreaper keeps what its children leave behind below itself: the orphan is found there and,
// once it ended, reaped by `reap_adopted`, which never takes a child its starter waits for.
TEST(ProcAdopted, OrphansStayFindableAndAreReapedButOwnedChildrenAreLeftToTheirStarter) {
  ASSERT_FALSE(is_subreaper());
  EXPECT_EQ(reap_adopted(), 0U) << "only a subreaper reaps children it did not start";
  ASSERT_TRUE(become_subreaper());
  struct Restore {
    ~Restore() { ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0); }
  } restore;
  ASSERT_TRUE(is_subreaper());

  // The shell ends at once and leaves its background job.
  auto out = run(sh(kHang + " > /dev/null 2>&1 & echo $!"), kBounded);
  ASSERT_TRUE(out && out->success());
  const pid_t orphan = parse_int(out->out);
  const auto entry_of = [](pid_t pid) -> std::optional<ProcEntry> {
    for (const auto& e : process_table()) {
      if (e.pid == pid) return e;
    }
    return std::nullopt;
  };
  ASSERT_EQ(entry_of(orphan).value_or(ProcEntry{}).ppid, ::getpid());
  EXPECT_EQ(descendants(process_table(), ::getpid()), std::vector<pid_t>{orphan});

  auto owned = Child::spawn(Command{.program = "true", .null_stdin = true});
  ASSERT_TRUE(owned);
  const pid_t owned_pid = owned->pid();
  ASSERT_TRUE(talvo::testing::eventually([&] { return entry_of(owned_pid).value_or(ProcEntry{}).ended(); }));

  ::kill(orphan, SIGKILL);
  EXPECT_TRUE(talvo::testing::eventually([&] {
    (void)reap_adopted();
    return !entry_of(orphan);
  })) << "the ended orphan was not reaped";
  const auto status = owned->wait();
  ASSERT_TRUE(status) << "the owned child was reaped by someone else";
  EXPECT_EQ(status->code, 0);
}

TEST(ProcLineReader, SplitsLinesWithinTheCap) {
  using L = LineReader::Line;
  struct Case {
    std::string name;
    std::string data;
    std::size_t max_line;
    std::vector<L> want;
  };
  const std::string big(200'000, 'b');
  const Case cases[] = {
      {"nothing", "", 16, {}},
      {"two lines", "a\nb\n", 16, {L{"a"}, L{"b"}}},
      {"last line unterminated", "a\nb", 16, {L{"a"}, L{"b"}}},
      {"empty lines", "\n\n", 16, {L{""}, L{""}}},
      {"crlf", "x\r\ny\n", 16, {L{"x"}, L{"y"}}},
      {"long line cut, next intact", "abcdefgh\nok\n", 4, {L{"abcd", true}, L{"ok"}}},
      {"cap exactly with crlf", "abcd\r\n", 4, {L{"abcd"}}},
      {"one byte over", "abcde\n", 4, {L{"abcd", true}}},
      {"cr kept when the line is cut", "abc\rx\n", 4, {L{"abc\r", true}}},
      {"line longer than a read", big + "\nend\n", 1 << 20, {L{big}, L{"end"}}},
      {"long line cut across reads", big + "\nend\n", 1000, {L{big.substr(0, 1000), true}, L{"end"}}},
  };
  for (const auto& c : cases) {
    for (const bool nonblocking : {false, true}) {
      for (const auto wait : {LineReader::Wait::read, LineReader::Wait::poll}) {
        SCOPED_TRACE(::testing::Message() << c.name << (nonblocking ? " (nonblocking)" : "")
                                          << (wait == LineReader::Wait::poll ? " (poll)" : ""));
        const auto got = read_lines(c.data, c.max_line, nonblocking, wait);
        ASSERT_EQ(got.size(), c.want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
          EXPECT_EQ(got[i].text, c.want[i].text) << i;
          EXPECT_EQ(got[i].truncated, c.want[i].truncated) << i;
        }
      }
    }
  }
}

// A reader waiting in poll() on a socket takes the lines that come and ends when another thread
// shuts the socket down, as one waiting in read() does.
TEST(ProcLineReader, APollingReaderEndsWhenItsSocketIsShutDown) {
  for (const auto wait : {LineReader::Wait::read, LineReader::Wait::poll}) {
    SCOPED_TRACE(wait == LineReader::Wait::poll ? "poll" : "read");
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::promise<std::vector<std::string>> read;
    std::thread reader([&] {
      LineReader lines(fds[0], 1024, wait);
      std::vector<std::string> got;
      for (;;) {
        auto line = lines.next();
        if (!line || !*line) break;
        got.push_back((**line).text);
      }
      read.set_value(std::move(got));
    });
    for (const std::string_view part : {"one\ntw", "o\n"})
      ASSERT_EQ(::write(fds[1], part.data(), part.size()), static_cast<ssize_t>(part.size()));
    // The reader takes the lines, then waits until the shutdown.
    auto got = read.get_future();
    EXPECT_EQ(got.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    ::shutdown(fds[0], SHUT_RDWR);
    ASSERT_EQ(got.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the reader did not end";
    EXPECT_EQ(got.get(), (std::vector<std::string>{"one", "two"}));
    reader.join();
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

TEST(ProcLineReader, ReportsReadErrors) {
  LineReader reader(-1);
  const auto line = reader.next();
  ASSERT_FALSE(line.has_value());
  EXPECT_EQ(line.error(), error::Error::from_errno(EBADF));
}

}  // namespace
}  // namespace talvo::proc
