#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "base/system/fs.h"
#include "support/base/temp_dir.h"
#include "wire/server.h"

namespace talvo::server {
namespace {

using talvo::testing::TempDir;
using talvo::testing::write_file;

TEST(ProcessLock, CreatesTheRootAndWritesOnlyThePid) {
  TempDir tmp;
  paths::Paths p;
  p.root = tmp / "a/b/root";
  // A lock file left by a runtime that died, with a longer id than ours.
  write_file(p.runtime_lock(), "99999999999");
  auto lock = server::lock(p);
  ASSERT_TRUE(lock.has_value()) << lock.error().fmt();
  EXPECT_EQ(fs::read_file(p.runtime_lock()).value(), std::to_string(::getpid()));
  struct stat st {};
  ::stat(p.root.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(ProcessLock, SecondHolderIsRefusedAfterAboutASecond) {
  TempDir tmp;
  paths::Paths p;
  p.root = tmp.path();
  auto first = server::lock(p);
  ASSERT_TRUE(first.has_value());
  // Pretend the holder is someone else, so the file's content is visibly left alone.
  ASSERT_EQ(::pwrite(first->fd(), "4211", 4, 0), 4);
  ASSERT_EQ(::ftruncate(first->fd(), 4), 0);

  const auto started = std::chrono::steady_clock::now();
  auto second = server::lock(p);
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code(), "already_running");
  EXPECT_EQ(second.error().fmt(), "runtime already running");
  // Refused while the first still holds the lock (it holds it to the end of the test).
  EXPECT_GE(waited, std::chrono::milliseconds(950));
  EXPECT_EQ(fs::read_file(p.runtime_lock()).value(), "4211");

  // Once the first lets go, the lock is free again.
  { auto drop = std::move(*first); }
  EXPECT_TRUE(server::lock(p).has_value());
}

TEST(ProcessLock, RootThatIsAFileIsAnIoError) {
  TempDir tmp;
  paths::Paths p;
  p.root = tmp / "file";
  write_file(p.root, "x");
  auto lock = server::lock(p);
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().code(), "io");
}

// The pid goes into runtime.lock itself, never into a file a link there points at.
TEST(ProcessLock, ALinkInPlaceOfTheLockFileIsRefused) {
  TempDir tmp;
  paths::Paths p;
  p.root = tmp / "root";
  write_file(tmp / "victim", "precious");
  std::filesystem::create_directories(p.root);
  std::filesystem::create_symlink(tmp / "victim", p.runtime_lock());
  auto lock = server::lock(p);
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().code(), "io");
  EXPECT_EQ(lock.error().fmt().rfind(p.runtime_lock().string() + " is a symbolic link", 0), 0u)
      << lock.error().fmt();
  EXPECT_EQ(fs::read_file(tmp / "victim").value(), "precious");
}

TEST(LifeLine, FormatAndInode) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  life("two\nlines");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fds[1]);
  char buf[512];
  const ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  ASSERT_GT(n, 0);
  const std::string line(buf, static_cast<std::size_t>(n));
  const std::regex pattern(
      R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] runtime pid (\d+) build \d+:\d+: two\nlines\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, pattern)) << line;
  EXPECT_EQ(m[1], std::to_string(::getpid()));

  TempDir tmp;
  EXPECT_FALSE(inode(tmp / "missing").has_value());
  write_file(tmp / "f", "x");
  EXPECT_TRUE(inode(tmp / "f").has_value());
}

}  // namespace
}  // namespace talvo::server
