// An ACP child's threads belong to the child: once the record is dropped none of them is left.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents/acp/acp_child.h"
#include "support/base/temp_dir.h"
#include "support/fake_program.h"

namespace talvo::acp {
namespace {

using testing::eventually;
using testing::TempDir;

// The names of this process's threads that serve the child `pid`.
std::set<std::string> threads_of(pid_t pid) {
  const std::set<std::string> names = {fmt::format("acp-in-{}", pid), fmt::format("acp-out-{}", pid),
                                       fmt::format("acp-err-{}", pid)};
  std::set<std::string> found;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && names.contains(name)) found.insert(name);
  }
  return found;
}

TEST(AcpChildThreads, DroppingTheChildJoinsItsThreads) {
  struct Case {
    const char* name;
    const char* script;
    bool keep_sender;  // someone else holds a copy of the queue to the child's stdin
  };
  const std::string never_reads = "exec " + testing::while_test_runs();
  const Case cases[] = {
      {"a child that reads its input", "exec cat", false},
      {"a child that never reads", never_reads.c_str(), false},
      {"the stdin queue shared with another sender", "exec cat", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto child = spawn("/bin/sh", {"-c", c.script}, {}, dir.path());
    ASSERT_TRUE(child) << child.error().fmt();
    const pid_t pid = child->pgid();
    std::optional<sync::Sender<std::string>> other;
    if (c.keep_sender) other = child->outgoing();
    ASSERT_TRUE(child->write(Rpc::notify("hello", Json::object())));
    // Each thread names itself once it runs.
    EXPECT_TRUE(eventually([&] { return threads_of(pid).size() == 3; }));

    child = fail(error::Error::msg("dropped"));
    // A joined thread's entry under /proc can outlive the join by a moment: the kernel wakes the
    // joiner before it removes the finished thread.
    EXPECT_TRUE(eventually([&] { return threads_of(pid).empty(); }));
    // What the other sender queues now goes nowhere.
    if (other) {
      EXPECT_FALSE(other->send("late"));
    }
  }
}

}  // namespace
}  // namespace talvo::acp
