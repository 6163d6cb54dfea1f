// The runtime program from the outside: start-up, the process lock, the data-root layout, SIGTERM.
#include <signal.h>
#include <sys/stat.h>

#include <regex>

#include <gtest/gtest.h>

#include "base/system/fs.h"
#include "store/root/paths.h"
#include "support/base/temp_dir.h"
#include "support/runtime_process.h"

namespace talvo {
namespace {

using testing::RuntimeProcess;
using testing::TempDir;

// Runs the real program as a child process and judges it by what shows from outside: exit codes,
// printed lines, and the modes and contents of files under the data root. A test prepares a path
// in a temporary folder, starts the runtime on it, then waits for a line, the socket or the exit
// before it checks results, because the child runs concurrently with the test. The mode helper
// drops the file type bits, so a directory's 040700 compares as plain 0700.
mode_t mode_of(const std::filesystem::path& p) {
  // Zeroed first because the result of stat is not checked: for a missing path the mode reads 0
  // and the comparison in the caller fails.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(Startup, LaysOutTheRootLocksAndStopsOnSigterm) {
  TempDir tmp;
  const auto home = tmp / "root";
  // The root starts at 0755, so the 0700 expected later can only come from the runtime tightening
  // a directory that already existed.
  std::filesystem::create_directories(home);
  ::chmod(home.c_str(), 0755);

  auto rt = RuntimeProcess::start(home);
  ASSERT_NE(rt, nullptr);
  auto start = rt->wait_for_line("start (parent pid");
  ASSERT_TRUE(start.has_value());
  const std::regex line(
      R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] runtime pid (\d+) build (\d+:\d+): start \(parent pid (\d+)\))");
  std::smatch m;
  // The match must cover the whole line, and m points into *start, so that string has to outlive
  // the checks on the groups.
  ASSERT_TRUE(std::regex_match(*start, m, line)) << *start;
  EXPECT_EQ(m[1], std::to_string(rt->pid()));
  EXPECT_EQ(m[2], paths::build_id(testing::talvo_program()));
  EXPECT_EQ(m[3], std::to_string(::getpid()));
  // The data root is laid out while the runtime object is built, before the socket listens.
  ASSERT_TRUE(rt->wait_listening());

  EXPECT_EQ(mode_of(home), 0700u);
  EXPECT_EQ(fs::read_file(home / "runtime.lock").value(), std::to_string(rt->pid()));
  EXPECT_EQ(mode_of(home / "bin/vesk-open.js"), 0755u);
  EXPECT_EQ(fs::read_file(home / "bin/vesk-open.js").value(), std::string(paths::kOpenShim));
  EXPECT_TRUE(std::filesystem::is_directory(home / "agents"));

  // A second runtime on the same root is refused after about a second; the first keeps running.
  auto second = RuntimeProcess::start(home);
  ASSERT_NE(second, nullptr);
  auto status2 = second->wait_exit(std::chrono::seconds(10));
  ASSERT_TRUE(status2.has_value());
  EXPECT_EQ(status2->code, 1);
  auto refused = second->wait_for_line("not starting:", std::chrono::seconds(1));
  ASSERT_TRUE(refused.has_value());
  EXPECT_NE(refused->find("not starting: runtime already running (lock held by pid " +
                          std::to_string(rt->pid()) + ")"),
            std::string::npos)
      << *refused;
  // The inner optional is empty while the child has not exited, so the refused start left the lock
  // holder running.
  EXPECT_FALSE(rt->child().try_wait().value().has_value());

  ::kill(rt->pid(), SIGTERM);
  // Exit code 0 means the signal was handled as an orderly stop.
  auto status = rt->wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
  EXPECT_TRUE(rt->wait_for_line(": exit: SIGTERM").has_value());
}

TEST(Startup, RefusesADataRootItCannotUse) {
  TempDir tmp;
  testing::write_file(tmp / "file", "x");
  auto rt = RuntimeProcess::start(tmp / "file");
  ASSERT_NE(rt, nullptr);
  auto status = rt->wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 1);
  auto line = rt->wait_for_line("not starting: ");
  ASSERT_TRUE(line.has_value());
  EXPECT_NE(line->find("(os error"), std::string::npos) << *line;
}

TEST(Startup, AnyArgumentGetsTheUsageLineBeforeTheDataRootIsTouched) {
  // The last call passes one empty string, which still counts as an argument.
  const std::vector<std::vector<std::string>> calls = {{"--help"}, {"-h"}, {"serve", "now"}, {""}};
  for (const auto& args : calls) {
    SCOPED_TRACE(args.front());
    TempDir tmp;
    // Never created here, so its absence at the end shows that the program stopped before laying
    // out a root.
    const auto home = tmp / "missing";
    auto rt = RuntimeProcess::start(home, {}, args);
    ASSERT_NE(rt, nullptr);
    auto status = rt->wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 2);
    ASSERT_TRUE(rt->wait_for_line("usage: talvo").has_value());
    // Comparing the full list also proves that nothing else was printed.
    EXPECT_EQ(rt->lines(), std::vector<std::string>{"usage: talvo (no arguments; see README.md)"});
    EXPECT_FALSE(std::filesystem::exists(home));
  }
}

TEST(Startup, ARegistryThatCannotBeReadStopsStartUp) {
  TempDir tmp;
  // The byte 0xff cannot occur in UTF-8, so the registry exists but is not valid JSON text.
  testing::write_file(tmp / "registry.json", "{\"projects\": \"\xff\"}");
  auto rt = RuntimeProcess::start(tmp.path());
  ASSERT_NE(rt, nullptr);
  auto status = rt->wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 1);
  EXPECT_TRUE(rt->wait_for_line("runtime: ").has_value());
  // The user's file is left as it was.
  EXPECT_TRUE(std::filesystem::exists(tmp / "registry.json"));
}

}  // namespace
}  // namespace talvo
