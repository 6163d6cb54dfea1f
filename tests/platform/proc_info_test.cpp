#include "platform/proc_info.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/system/proc.h"

namespace talvo::platform {
namespace {

using Clock = std::chrono::steady_clock;

std::string stat_line(std::string_view comm, std::string_view pgrp, std::string_view start) {
  // pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
  // cutime cstime priority nice threads itrealvalue starttime vsize ...
  return fmt::format("4242 ({}) S 1 {} 4242 0 -1 4194304 100 0 0 0 1 2 0 0 20 0 1 0 {} 1000 50\n", comm, pgrp,
                     start);
}

TEST(ProcStat, ReadsGroupAndStartAfterTheLastParenthesis) {
  struct Case {
    std::string line;
    std::optional<ProcStat> want;
  };
  const Case cases[] = {
      {stat_line("sleep", "4242", "987654"), ProcStat{4242, 987654}},
      // A command name may hold spaces and parentheses of its own.
      {stat_line("a) S 9 9 (b", "77", "5"), ProcStat{77, 5}},
      {stat_line("x", "-1", "5"), ProcStat{-1, 5}},
      {"4242 (sleep) S 1 4242 4242", std::nullopt},
      {stat_line("x", "pg", "5"), std::nullopt},
      {"no parenthesis at all", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_stat(c.line);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.line;
    if (got) {
      EXPECT_EQ(got->pgrp, c.want->pgrp) << c.line;
      EXPECT_EQ(got->start_ticks, c.want->start_ticks) << c.line;
    }
  }
}

TEST(ProcStartStamp, IsStableAndNearTheWallClock) {
  const auto wall_us = [] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  };
  const auto before_us = wall_us();
  auto child = proc::Child::spawn({.program = "sleep", .args = {"30"}});
  ASSERT_TRUE(child.has_value()) << child.error().fmt();
  const auto first = start_stamp_us(child->pid());
  const auto after_us = wall_us();
  ASSERT_TRUE(first.has_value());
  // Between the wall clock before the start and after the reading; boot time has whole-second
  // resolution and the clock may have been stepped since boot, hence a few seconds' room.
  EXPECT_GE(*first + 5'000'000, before_us);
  EXPECT_LE(*first, after_us + 5'000'000);
  // The same process always gives the same stamp, so a recorded stamp can be compared exactly.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(start_stamp_us(child->pid()), first);
  EXPECT_EQ(start_stamp_us(0), std::nullopt);
  EXPECT_EQ(start_stamp_us(-5), std::nullopt);
  child->kill_group();
  ASSERT_TRUE(child->wait().has_value());
  EXPECT_EQ(start_stamp_us(child->pid()), std::nullopt);
}

TEST(ProcGroupMembers, ListsEveryProcessOfTheGroup) {
  auto child = proc::Child::spawn({.program = "sh", .args = {"-c", "sleep 30 & sleep 30 & wait"}});
  ASSERT_TRUE(child.has_value()) << child.error().fmt();
  const pid_t pgid = child->pgid();
  std::optional<std::vector<pid_t>> members;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    members = pgrp_members(pgid);
    if (members && members->size() == 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(members.has_value());
  ASSERT_EQ(members->size(), 3u);
  EXPECT_NE(std::ranges::find(*members, child->pid()), members->end());
  EXPECT_EQ(pgrp_members(pgid, 2)->size(), 2u);

  child->kill_group();
  ASSERT_TRUE(child->wait().has_value());
  const auto after = pgrp_members(pgid);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(std::ranges::find(*after, child->pid()), after->end());
  EXPECT_EQ(pgrp_members(0x7ffffff0), std::vector<pid_t>{});
}

}  // namespace
}  // namespace talvo::platform
