// The runtime's one way out ends every agent it started. SIGTERM, `quit_runtime` and a socket server
// that fails all leave through runtime::exit, which must take each holder's backend child and the
// child's whole process group with it; while the runtime runs, the process book holds exactly the
// groups that live.
#include "runtime/exit.h"

#include <gtest/gtest.h>
#include <linux/close_range.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agents/backends/backend.h"
#include "agents/holder/holder.h"
#include "agents/supervisor/boot.h"
#include "base/system/fs.h"
#include "core/state/agent_tables.h"
#include "fixtures/fake-acp-agent/fake_agent.h"
#include "github/gh.h"
#include "store/root/procs.h"
#include "support/base/processes.h"
#include "support/base/temp_dir.h"
#include "support/fake_program.h"
#include "support/test_runtime.h"

namespace talvo::runtime {
namespace {

constexpr const char* kDirVariable = "TALVO_EXIT_TEST_DIR";
constexpr auto kWait = talvo::testing::kPatience;

// The folder a death test shares with its child. The child runs the test again from the top; the
// variable hands it the parent's folder, which the parent makes in `tmp`.
std::filesystem::path shared_dir(std::optional<testing::TempDir>& tmp) {
  if (const char* given = std::getenv(kDirVariable)) return given;
  tmp.emplace();
  ::setenv(kDirVariable, tmp->path().c_str(), 1);
  return tmp->path();
}

// An agent that outlives its input: only a kill ends it.
constexpr const char* kReady = R"({"on": {
    "initialize": [{"result": {"protocolVersion": 1, "agentCapabilities": {"loadSession": true}}}],
    "session/new": [{"result": {"sessionId": "s-1"}}],
    "session/prompt": []},
  "eof": [{"hang": true}]})";

// Runs in the death-test child: boots two agents on the fake backend, kills one, checks the book,
// writes the groups to `dir`/"groups" and leaves through the exit path. Any other exit code names
// what went wrong.
[[noreturn]] void boot_agents_then_exit(const std::filesystem::path& dir) {
  // The test framework's pipe to the parent must not reach the agents: an agent that outlived the
  // runtime would then hold the parent's wait open instead of failing the test.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  const auto wt = dir / "wt";
  std::filesystem::create_directories(wt);
  testing::FakeAgent fake(dir, kReady);
  backend::CustomBackend custom;
  custom.id = "fakeexit";
  custom.name = "Fake exit";
  custom.command = fake.program().string();
  custom.args = {fake.scenario().string()};
  custom.env = {{"FAKE_ACP_LOG", fake.log().string()}};
  backend::set_custom({custom});

  auto rt = testing::make_test_runtime(dir);
  if (!rt) std::_Exit(10);
  const auto shared = rt->shared_ptr();
  {
    auto reg = shared->registry.lock();
    reg->projects.push_back(testing::one_tree_project(wt));
  }
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    std::uint64_t seq = 0;
    {
      auto [reg, sup] = sync::lock_in_order(shared->registry, shared->supervisor);
      auto rec = agent::register_agent(*reg, *sup, "w1", std::nullopt, "fakeexit", std::string("exit"));
      if (!rec) std::_Exit(11);
      ids.push_back(rec->id);
      seq = sup->boot_seq_of(rec->id);
    }
    if (agent::boot_agent_seq(shared, ids.back(), std::nullopt, seq).get().has_value()) std::_Exit(12);
  }
  const auto group_of = [&](const std::string& id) -> pid_t {
    auto sup = shared->supervisor.lock();
    const auto* slot = sup->find(id);
    const auto* handle = slot != nullptr && slot->handle ? holder::handle_of(*slot->handle) : nullptr;
    return handle != nullptr ? static_cast<pid_t>(handle->pgid()) : 0;
  };
  const pid_t killed = group_of(ids[0]);
  const pid_t kept = group_of(ids[1]);
  if (killed <= 1 || kept <= 1) std::_Exit(13);
  if (procs::snapshot().size() != 2 || !procs::snapshot().contains(killed) ||
      !procs::snapshot().contains(kept)) {
    std::_Exit(14);
  }

  // An agent killed while the runtime runs leaves no group and no entry behind.
  {
    auto sup = shared->supervisor.lock();
    agent::kill_agent(*shared, *sup, ids[0]);
  }
  if (!testing::eventually(
          [&] { return testing::live_members(killed).empty() && !procs::snapshot().contains(killed); },
          kWait)) {
    std::_Exit(15);
  }
  if (procs::snapshot().size() != 1 || !procs::snapshot().contains(kept)) std::_Exit(16);

  if (!fs::write_atomic(dir / "groups", std::to_string(killed) + " " + std::to_string(kept) + "\n", 0600)) {
    std::_Exit(17);
  }
  runtime::exit(0);
}

TEST(RuntimeExit, EndsEveryAgentProcessGroup) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::optional<testing::TempDir> tmp;
  const std::filesystem::path dir = shared_dir(tmp);
  EXPECT_EXIT(boot_agents_then_exit(dir), ::testing::ExitedWithCode(0), "");
  ::unsetenv(kDirVariable);

  std::ifstream in(dir / "groups");
  pid_t killed = 0;
  pid_t kept = 0;
  ASSERT_TRUE(in >> killed >> kept) << "the child wrote its agents' groups";
  EXPECT_TRUE(testing::eventually([&] { return testing::live_members(kept).empty(); }, kWait))
      << "the running agent's group outlived the runtime";
  EXPECT_TRUE(testing::live_members(killed).empty());
}

// Runs in the death-test child: starts `shell` in a user terminal, has it leave a background job
// (its pid goes to `dir`/"job") and leaves through the exit path.
[[noreturn]] void leave_a_job_then_exit(const std::filesystem::path& dir, const char* shell) {
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::setenv("SHELL", shell, 1);
  ::setenv("HOME", dir.c_str(), 1);
  ::unsetenv("ENV");
  auto rt = testing::make_test_runtime(dir);
  if (!rt) std::_Exit(10);
  const auto job = dir / "job";
  if (!rt->terms().open("w1", "main", dir.string(), 80, 24, false)) std::_Exit(11);
  // The job runs until it is ended, or the test program (this child's parent) ends.
  const std::string hang = "tail -f /dev/null --pid=" + std::to_string(::getppid()) + " -s 0.1";
  if (!rt->terms().write("w1", "main", hang + " & echo $! > '" + job.string() + "'\n")) std::_Exit(12);
  if (!testing::eventually([&] { return fs::read_file(job).value_or("").ends_with("\n"); }, kWait)) {
    std::_Exit(13);
  }
  runtime::exit(0);
}

class RuntimeExitShell : public ::testing::TestWithParam<const char*> {};

TEST_P(RuntimeExitShell, EndsTheJobsOfUserTerminals) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::optional<testing::TempDir> tmp;
  const std::filesystem::path dir = shared_dir(tmp);
  EXPECT_EXIT(leave_a_job_then_exit(dir, GetParam()), ::testing::ExitedWithCode(0), "");
  ::unsetenv(kDirVariable);

  std::ifstream in(dir / "job");
  pid_t job = 0;
  ASSERT_TRUE(in >> job) << "the shell wrote its job's pid";
  EXPECT_TRUE(testing::eventually([&] { return !testing::running(job); }))
      << "the terminal's background job outlived the runtime";
  if (testing::running(job)) ::kill(job, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Shells, RuntimeExitShell, ::testing::Values("/bin/sh", "/bin/bash"));

// Runs in the death-test child: an exit hook asks for a `gh` run, and writes how that went to
// `dir`/"gh" before the exit path goes on.
[[noreturn]] void run_gh_in_an_exit_hook(const std::filesystem::path& dir) {
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  const auto program = dir / "gh";
  testing::write_file(program, "#!/bin/sh\necho ran\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  ::setenv("VESK_GH_BIN", program.c_str(), 1);
  add_exit_hook([dir] {
    auto ran = github::gh(dir, {"auth", "status"});
    (void)fs::write_atomic(dir / "outcome", ran ? *ran : ran.error().fmt(), 0600);
  });
  runtime::exit(0);
}

// The exit path ends the `gh` runs and refuses new ones before anything else: a hook that would
// start one (as a request still waiting on the status would) starts none.
TEST(RuntimeExit, NoGhRunsOnceTheExitPathBegan) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::optional<testing::TempDir> tmp;
  const std::filesystem::path dir = shared_dir(tmp);
  EXPECT_EXIT(run_gh_in_an_exit_hook(dir), ::testing::ExitedWithCode(0), "");
  ::unsetenv(kDirVariable);
  EXPECT_EQ(fs::read_file(dir / "outcome").value_or("(nothing)"), "gh was not run: the runtime is stopping");
}

}  // namespace
}  // namespace talvo::runtime
