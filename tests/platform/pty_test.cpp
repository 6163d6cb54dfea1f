/*
 * Runs real /bin/sh processes on fresh pseudo-terminals and checks how they are started, fed,
 * resized and killed. start() opens a pair, spawns the child on the slave side and then closes the
 * parent's slave, leaving the test with the master, a reader and the child. Input goes through the
 * writer taken from the master; output comes back through read_until(), which gives up at a
 * deadline so that a silent child cannot hang the run. Several checks read /proc, so they need
 * Linux.
 */
#include "platform/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/base/processes.h"
#include "support/base/temp_dir.h"
#include "support/fake_program.h"

extern char** environ;

namespace talvo::pty {
namespace {

using namespace std::chrono_literals;

// Spawn takes its environment as an explicit list, so the parent's is copied entry by entry up to
// the closing null pointer. The scripts call cat, stty and grep by bare name and look them up on
// the PATH passed on here.
std::vector<std::string> own_env() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

Spawn shell(const std::string& script, const std::filesystem::path& cwd = "/") {
  return Spawn{.program = "/bin/sh", .args = {"-c", script}, .cwd = cwd, .env = own_env()};
}

// Reads until `want` shows up, the output ends, or 10 s pass; everything read.
std::string read_until(Reader& reader, const std::string& want = {}) {
  std::string out;
  std::vector<char> buf(4096);
  // One deadline covers the whole call. Each poll gets what is left of it, so output that trickles
  // in cannot stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The search runs over everything gathered so far, so a text split across two reads is still
  // found.
  while (want.empty() || out.find(want) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // poll takes a negative timeout as "wait for ever". The cast drops fractions, so with less
    // than 1 ms left the loop ends here.
    if (left <= 0ms) break;
    pollfd p{reader.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    auto n = reader.read(buf);
    // A failed read ends the loop just as a read of 0 bytes does; either way the caller gets what
    // was collected.
    if (!n || *n == 0) break;
    out.append(buf.data(), *n);
  }
  return out;
}

// Members are destroyed in reverse order: the child goes first, while the reader and the master
// are still open.
struct Started {
  Master master;
  Reader reader;
  Child child;
};

Started start(const Spawn& what, Size size = {}) {
  auto pair = open(size);
  EXPECT_TRUE(pair) << pair.error().fmt();
  auto child = spawn(pair->slave, what);
  EXPECT_TRUE(child) << child.error().fmt();
  // While the parent holds a slave descriptor, the master does not see the end of output when the
  // child exits, and a read to the end would last until the deadline.
  pair->slave.fd.reset();
  auto reader = pair->master.clone_reader();
  EXPECT_TRUE(reader);
  return Started{std::move(pair->master), std::move(*reader), std::move(*child)};
}

// In /proc/PID/stat the fifth field is the process group and the sixth the session; `set --` turns
// them into $5 and $6. Both must equal the child's pid.
TEST(Pty, ChildLeadsANewSessionOnTheTerminalWithItsSize) {
  // The program reports its own session, group and terminal size, then waits for a line.
  auto t = start(shell("set -- $(cat /proc/$$/stat); echo \"sid=$6 pgid=$5 size=$(stty size)\"; "
                       "read line; echo \"got=$line\""),
                 Size{.rows = 31, .cols = 97});
  const std::string pid = std::to_string(t.child.pid());
  // The size is printed last, so once it shows, the sid and pgid before it have arrived too.
  const std::string head = read_until(t.reader, "size=31 97");
  EXPECT_NE(head.find("sid=" + pid + " pgid=" + pid + " size=31 97"), std::string::npos) << head;
  EXPECT_EQ(foreground_group(t.master.fd()), t.child.pid());

  auto writer = t.master.take_writer();
  ASSERT_TRUE(writer);
  EXPECT_FALSE(t.master.take_writer()) << "the writer is taken once";
  ASSERT_TRUE(writer->write_all("ping\n"));
  // The terminal may echo the typed "ping" back. The prefix "got=" comes from the shell's own
  // echo, so it proves that the line was read.
  EXPECT_NE(read_until(t.reader, "got=ping").find("got=ping"), std::string::npos);
  auto code = t.child.wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(read_until(t.reader).find("got"), std::string::npos) << "the output then ends";
}

TEST(Pty, ResizeReachesTheProgram) {
  auto t = start(shell("read line; stty size"));
  ASSERT_TRUE(t.master.resize(Size{.rows = 40, .cols = 120}));
  auto writer = t.master.take_writer();
  ASSERT_TRUE(writer);
  // The shell sits in `read` until this line feed, so stty runs after the resize and cannot report
  // the earlier size.
  ASSERT_TRUE(writer->write_all("\n"));
  EXPECT_NE(read_until(t.reader, "40 120").find("40 120"), std::string::npos);
}

TEST(Pty, ChildStartsWithDefaultSignalsAndNoneBlockedWhateverTheRuntimeHas) {
  // A runtime ignores SIGPIPE and blocks SIGTERM for its signal thread; a shell must not inherit
  // either, or pipelines and `kill` behave wrongly in it.
  struct sigaction ignore {};
  // An ignored signal stays ignored across exec, while a caught one returns to its default.
  // SIG_IGN is therefore the state that would leak into the child.
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  struct sigaction old_int {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &old_int), 0);
  sigset_t term;
  sigset_t old_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // The mask belongs to the calling thread and is inherited through fork and exec, so the block
  // must be in place on the thread that spawns.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &old_mask), 0);
  auto t = start(shell("exec grep -E '^Sig(Blk|Ign)' /proc/self/status"));
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGINT, &old_int, nullptr);

  // SigBlk comes before SigIgn in the status file, so its line is complete once this label shows.
  const std::string out = read_until(t.reader, "SigIgn:\t");
  // Skips the name and the two characters ":\t", then reads 16 hex digits. A missing line gives
  // all ones, which fails the checks instead of passing them.
  const auto mask = [&](const std::string& name) {
    const auto at = out.find(name + ":\t");
    return at == std::string::npos ? ~0ULL : std::stoull(out.substr(at + name.size() + 2, 16), nullptr, 16);
  };
  // Signal n has bit n - 1: SIGTERM is 15, so its bit is 1 << 14, or 0x4000.
  const auto bit = [](int sig) { return 1ULL << (sig - 1); };
  EXPECT_EQ(mask("SigBlk"), 0U) << out;
  EXPECT_EQ(mask("SigIgn") & (bit(SIGPIPE) | bit(SIGINT) | bit(SIGTERM) | bit(SIGHUP)), 0U) << out;
}

// Without the flag a descriptor stays open in programs started later, and a leaked slave would
// hold back the end of output.
TEST(Pty, EveryDescriptorIsCloseOnExec) {
  auto pair = open(Size{});
  ASSERT_TRUE(pair);
  auto reader = pair->master.clone_reader();
  ASSERT_TRUE(reader);
  for (const int fd : {pair->master.fd(), pair->slave.fd.get(), reader->fd()}) {
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
  }
}

TEST(Pty, ExitCodesAndStartFailures) {
  struct Case {
    std::string script;
    int code;
  };
  // Death by a signal is reported as plain 1, not as the 143 or 137 a shell would give for TERM or
  // KILL.
  for (const auto& c :
       std::vector<Case>{{"exit 0", 0}, {"exit 7", 7}, {"kill -TERM $$", 1}, {"kill -KILL $$", 1}}) {
    auto t = start(shell(c.script));
    auto code = t.child.wait();
    ASSERT_TRUE(code) << c.script;
    EXPECT_EQ(*code, c.code) << c.script;
  }

  testing::TempDir dir;
  auto pair = open(Size{});
  ASSERT_TRUE(pair);
  auto missing =
      spawn(pair->slave, Spawn{.program = (dir / "nope").string(), .args = {}, .cwd = dir.path(), .env = {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "io");
  EXPECT_NE(missing.error().fmt().find("No such file"), std::string::npos) << missing.error().fmt();
  // /bin/sh exists, so the missing working directory is what makes this start fail.
  auto no_cwd = spawn(pair->slave, shell("exit 0", dir / "gone"));
  ASSERT_FALSE(no_cwd);
  EXPECT_EQ(no_cwd.error().code(), "io");
}

TEST(Pty, KillHangsUpAndThenKillsTheWholeGroup) {
  struct Case {
    std::string name;
    std::string script;
    bool needs_sigkill;
  };
  const std::vector<Case> cases = {
      {"dies of the hang-up", testing::while_test_runs() + " & wait", false},
      // The shell and its background job ignore SIGHUP: only SIGKILL to the group ends both.
      {"ignores the hang-up", "trap '' HUP; " + testing::while_test_runs() + " & echo started; wait", true},
  };
  for (const auto& c : cases) {
    auto t = start(shell(c.script));
    if (c.needs_sigkill) {
      // The script prints this after setting its trap, so the hang-up cannot arrive before it is
      // ignored.
      ASSERT_NE(read_until(t.reader, "started").find("started"), std::string::npos);
    }
    const pid_t pid = t.child.pid();
    // The child's pid is also its group id. Waiting for two members makes sure the background job
    // exists before the kill.
    ASSERT_TRUE(testing::eventually([&] { return testing::live_members(pid).size() >= 2; })) << c.name;
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(t.child.kill()) << c.name;
    auto code = t.child.wait();
    ASSERT_TRUE(code) << c.name;
    EXPECT_EQ(*code, 1) << c.name;
    const auto took = std::chrono::steady_clock::now() - began;
    // The pauses before SIGKILL show that the hang-up alone did not end the program.
    if (c.needs_sigkill) {
      EXPECT_GE(took, 200ms) << c.name;
    }
    EXPECT_TRUE(testing::eventually([&] { return testing::live_members(pid).empty(); }))
        << c.name << ": the background job outlived the kill";
    // Once reaped, the pid may belong to an unrelated process, so a second kill must succeed
    // without sending anything.
    ASSERT_TRUE(t.child.kill()) << "a reaped child is not signalled again";
  }
}

TEST(Pty, DroppingAChildThatStillRunsKillsAndReapsIt) {
  pid_t pid = 0;
  {
    auto t = start(shell("trap '' HUP; echo started; " + testing::while_test_runs()));
    ASSERT_NE(read_until(t.reader, "started").find("started"), std::string::npos);
    pid = t.child.pid();
  }
  // A zombie keeps its /proc entry, so a missing entry means the child was reaped as well as
  // killed. There is no waiting here: the destructor must have finished both.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid))) << "still there or not reaped";
}

}  // namespace
}  // namespace talvo::pty
