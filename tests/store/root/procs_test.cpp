#include "store/root/procs.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/system/fs.h"
#include "base/system/proc.h"
#include "platform/proc_info.h"
#include "support/base/temp_dir.h"
#include "support/fake_program.h"

namespace talvo::procs {
namespace {

namespace stdfs = std::filesystem;
using testing::eventually;

// Alive and not a zombie waiting for its parent.
bool running(pid_t pid) {
  auto text = fs::read_file(fmt::format("/proc/{}/stat", pid));
  if (!text) return false;
  const auto close = text->rfind(')');
  return close != std::string::npos && close + 2 < text->size() && (*text)[close + 2] != 'Z';
}

TEST(ProcsFile, EncodesInAscendingGroupOrderAndReadsOnlyWholeBooks) {
  EXPECT_EQ(encode({}), "{}");
  EXPECT_EQ(encode({{100, 3}, {-3, 2}, {5, 1}}), R"({"-3":2,"5":1,"100":3})");
  EXPECT_EQ(decode(R"({"100":3,"-3":2,"5":18446744073709551615})"),
            (Book{{-3, 2}, {5, 18446744073709551615ull}, {100, 3}}));
  EXPECT_EQ(decode("{}"), Book{});

  for (const char* bad : {"", "not json", "[]", "null", R"({"x":1})", R"({"2147483648":1})", R"({"1":-1})",
                          R"({"1":1.5})", R"({"1":"7"})", R"({" 1":1})", R"({"1":1} x)"}) {
    EXPECT_EQ(decode(bad), std::nullopt) << bad;
  }
}

// A child in its own process group (its pgid is its pid), like the runtime's agent children.
class ReapTest : public ::testing::Test {
 protected:
  stdfs::path book_file() const { return dir_.path() / "procs.json"; }
  void record(const Book& book) { ASSERT_TRUE(fs::write_atomic(book_file(), encode(book))); }

  testing::TempDir dir_;
};

TEST_F(ReapTest, KillsAGroupOnlyWhenItsLeaderHasTheRecordedStampExactly) {
  struct Case {
    std::int64_t offset_us;
    bool killed;
  };
  for (const Case c : {Case{0, true}, Case{1, false}, Case{-1, false}}) {
    // Like an agent's child: `sleep` leading a process group of its own.
    auto child = proc::Child::spawn({.program = "sh", .args = {"-c", "exec " + testing::while_test_runs()}});
    ASSERT_TRUE(child.has_value()) << child.error().fmt();
    ASSERT_EQ(child->pgid(), child->pid());
    const auto stamp = platform::start_stamp_us(child->pid());
    ASSERT_TRUE(stamp.has_value());
    record({{child->pgid(), *stamp + c.offset_us}});

    EXPECT_EQ(reap(book_file()), c.killed ? 1u : 0u) << c.offset_us;
    EXPECT_FALSE(stdfs::exists(book_file()));
    if (c.killed) {
      auto status = child->wait();
      ASSERT_TRUE(status.has_value());
      EXPECT_EQ(status->signal, SIGTERM);
    } else {
      EXPECT_FALSE(child->try_wait().value().has_value()) << "a reused group id was killed";
    }
  }
}

TEST_F(ReapTest, WithTheLeaderGoneKillsOnlyWhenNoMemberIsOlderThanTheStamp) {
  for (const bool member_older : {false, true}) {
    // The shell leads the group, leaves a sleeping member behind and exits.
    auto leader =
        proc::Child::spawn({.program = "sh", .args = {"-c", testing::while_test_runs() + " & echo $!"}});
    ASSERT_TRUE(leader.has_value()) << leader.error().fmt();
    proc::LineReader lines(leader->stdout_fd());
    auto line = lines.next();
    ASSERT_TRUE(line.has_value() && line->has_value());
    const pid_t member = std::stoi((*line)->text);
    ASSERT_TRUE(leader->wait().has_value());
    const pid_t pgid = leader->pgid();
    const auto member_stamp = platform::start_stamp_us(member);
    ASSERT_TRUE(member_stamp.has_value());

    // The recorded stamp is the leader's; a member started before it cannot belong to that group.
    record({{pgid, member_older ? *member_stamp + 1 : *member_stamp}});
    EXPECT_EQ(reap(book_file()), member_older ? 0u : 1u);
    if (member_older) {
      EXPECT_TRUE(running(member));
      ::kill(member, SIGKILL);
    }
    EXPECT_TRUE(eventually([&] { return !running(member); }));
  }
}

TEST_F(ReapTest, NeverSignalsLowGroupIdsOrItsOwnGroup) {
  auto child = proc::Child::spawn({.program = "sh", .args = {"-c", "exec " + testing::while_test_runs()}});
  ASSERT_TRUE(child.has_value()) << child.error().fmt();
  Book book{{child->pgid(), *platform::start_stamp_us(child->pid())}};
  // Each of these would pass the stamp test; signalling them would hit this very test. (Group 1
  // is refused by the same check; it is left out here so a regression cannot reach init.)
  for (const pid_t pgid : {pid_t{0}, ::getpgrp()}) {
    if (auto stamp = platform::start_stamp_us(pgid)) book[pgid] = *stamp;
  }
  book[-1] = 0;
  record(book);
  EXPECT_EQ(reap(book_file()), 1u);
  EXPECT_EQ(child->wait()->signal, SIGTERM);
}

// A group is ended as gently as it lets itself be: a program that cleans up on SIGTERM (as git
// drops its lock files) does so before reap returns; one that ignores it gets SIGKILL.
TEST_F(ReapTest, EndsAGroupWithSigtermFirstAndWhatIgnoresItWithSigkill) {
  const stdfs::path lock = dir_.path() / "index.lock";
  const std::string cleans = "trap 'rm -f \"" + lock.string() + "\"; exit 0' TERM; : > \"" + lock.string() +
                             "\"; echo ready; while :; do sleep 0.05; done";
  auto tidy = proc::Child::spawn({.program = "sh", .args = {"-c", cleans}});
  ASSERT_TRUE(tidy.has_value()) << tidy.error().fmt();
  proc::LineReader ready(tidy->stdout_fd());
  ASSERT_TRUE(ready.next().has_value());
  auto stubborn = proc::Child::spawn(
      {.program = "sh", .args = {"-c", "trap '' TERM; exec " + testing::while_test_runs()}});
  ASSERT_TRUE(stubborn.has_value()) << stubborn.error().fmt();
  ASSERT_TRUE(eventually([&] { return platform::start_stamp_us(stubborn->pid()).has_value(); }));
  record({{tidy->pgid(), *platform::start_stamp_us(tidy->pid())},
          {stubborn->pgid(), *platform::start_stamp_us(stubborn->pid())}});

  EXPECT_EQ(reap(book_file()), 2u);
  EXPECT_FALSE(stdfs::exists(lock));
  EXPECT_EQ(tidy->wait()->code, 0);
  EXPECT_EQ(stubborn->wait()->signal, SIGKILL);
}

TEST_F(ReapTest, ADamagedOrMissingFileReapsNothingAndIsRemoved) {
  auto child = proc::Child::spawn({.program = "sh", .args = {"-c", "exec " + testing::while_test_runs()}});
  ASSERT_TRUE(child.has_value()) << child.error().fmt();
  const auto stamp = *platform::start_stamp_us(child->pid());
  for (const std::string& text :
       {fmt::format(R"({{"{}":{}}} trailing)", child->pgid(), stamp),
        fmt::format(R"({{"{}":{},"99999999999":1}})", child->pgid(), stamp),
        fmt::format(R"({{"{}":"{}"}})", child->pgid(), stamp), std::string("garbage")}) {
    testing::write_file(book_file(), text);
    EXPECT_EQ(reap(book_file()), 0u) << text;
    EXPECT_FALSE(stdfs::exists(book_file())) << text;
  }
  EXPECT_EQ(reap(book_file()), 0u);
  EXPECT_FALSE(child->try_wait().value().has_value());
  // A group whose processes are all gone is passed over and not counted.
  record({{0x7ffffff0, 1}});
  EXPECT_EQ(reap(book_file()), 0u);
}

// The book is process-wide and its writer starts once per process, so this is the one test that
// starts it.
TEST(ProcsBook, KeepsTheFileEqualToTheBook) {
  testing::TempDir dir;
  const stdfs::path file = dir.path() / "procs.json";
  std::vector<proc::Child> children;
  for (int i = 0; i < 10; ++i) {
    auto child = proc::Child::spawn({.program = "sh", .args = {"-c", "exec " + testing::while_test_runs()}});
    ASSERT_TRUE(child.has_value()) << child.error().fmt();
    children.push_back(std::move(*child));
  }
  // Changes before the writer exists are kept and written at its first wake-up.
  add(children[0].pgid());
  EXPECT_FALSE(stdfs::exists(file));
  persist_to(file);
  persist_to(dir.path() / "other.json");  // a second start does nothing
  EXPECT_FALSE(stdfs::exists(file)) << "nothing is written before the first change";

  for (const auto& c : children) add(c.pgid());
  add(0x7ffffff0);  // no such process: not recorded
  const Book all = snapshot();
  ASSERT_EQ(all.size(), 10u);
  for (const auto& c : children) EXPECT_EQ(all.at(c.pgid()), platform::start_stamp_us(c.pid()));
  ASSERT_TRUE(eventually([&] {
    auto text = fs::read_file(file);
    return text && decode(*text) == all;
  }));
  EXPECT_FALSE(stdfs::exists(dir.path() / "other.json"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  remove(0x7ffffff0);  // unknown: nothing changes
  for (const auto& c : children) remove(c.pgid());
  EXPECT_TRUE(snapshot().empty());
  EXPECT_TRUE(eventually([&] { return fs::read_file(file).value_or("") == "{}"; }));
}

}  // namespace
}  // namespace talvo::procs
