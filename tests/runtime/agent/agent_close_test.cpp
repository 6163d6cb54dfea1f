// Closing agents on real holders: the holder and its agent process end, the supervisor keeps
// nothing, the record and the agent's files go, a task's lead moves on; the worktree-wide close
// does the same for every agent of one worktree and its terminals, leaving saving to its caller.
#include "runtime/agent/agent_close.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/system/fs.h"
#include "runtime/live_agents.h"
#include "support/base/processes.h"

namespace talvo::runtime {
namespace {

namespace stdfs = std::filesystem;
using testing::eventually;

class CloseTest : public testing::LiveAgents {
 protected:
  Result<Reply> close(const Json& params) { return close_agent(*rt_, Params(params)); }

  // The agent's three kinds of files: handle, transcript cache and an attachment.
  std::vector<stdfs::path> give_files(const std::string& id) {
    // The order matters: the worktree test reads index 0 as the handle, 1 as the transcript cache
    // and 2 as the attachment.
    std::vector<stdfs::path> files{*shared_->paths.agent_handle(id), *shared_->paths.agent_transcript(id),
                                   *shared_->paths.agent_attachments_dir(id) / "shot.png"};
    for (const auto& f : files) {
      stdfs::create_directories(f.parent_path());
      std::ofstream(f) << "x";
    }
    return files;
  }

  // Nothing of the agent is left in the supervisor or its shared tables.
  bool forgotten(const std::string& id) {
    // The supervisor guard is held while the other two tables are looked up, so the tests call
    // this with no guard of their own.
    auto sup = shared_->supervisor.lock();
    return sup->find(id) == nullptr && !shared_->live_transcripts.lock()->contains(id) &&
           !shared_->config_states.lock()->contains(id);
  }

  bool has_record(const std::string& id) { return shared_->registry.lock()->agent(id).has_value(); }
};

TEST_F(CloseTest, ClosingStopsTheAgentAndLeavesNothingOfIt) {
  ASSERT_TRUE(rt_);
  const auto id = boot_agent();
  // Read now, because the record that holds the pid is gone after the close.
  const auto pid = record(id).grok_pid;
  ASSERT_TRUE(pid);
  const auto files = give_files(id);
  // Gives the agent an entry in the live transcripts, so that forgotten has something there to
  // find missing later.
  shared_->live_transcripts.lock()->insert_or_assign(
      id, std::make_shared<agent::Blocks>(
              agent::Blocks{transcript::Block(transcript::Block::Assistant{"hi", {}})}));
  (void)count_events("registry.changed");

  auto r = close({{"agent_id", id}});
  ASSERT_TRUE(r) << r.error().fmt();
  EXPECT_EQ(r->body, (Json{{"ok", true}}));
  ASSERT_TRUE(r->snapshot);
  EXPECT_EQ(r->kind, SnapshotKind::registry);
  EXPECT_EQ(count_events("registry.changed"), 1u);

  EXPECT_FALSE(has_record(id));
  EXPECT_TRUE(forgotten(id));
  for (const auto& f : files) EXPECT_FALSE(stdfs::exists(f)) << f;
  EXPECT_FALSE(stdfs::exists(*shared_->paths.agent_attachments_dir(id)));
  EXPECT_TRUE(testing::reaped(static_cast<pid_t>(*pid))) << "the agent process ended";
  // Polled, since the holder may end a little after the reply is given.
  EXPECT_TRUE(eventually([] { return testing::live_children().empty(); }, kWait))
      << "no holder child is left";
  // The saved file is searched as plain text, so a leftover mention of the id anywhere in it fails
  // the test.
  const auto saved = fs::read_file(shared_->paths.registry());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->find(id), std::string::npos);

  auto again = close({{"agent_id", id}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), error::Kind::unknown_agent);
}

TEST_F(CloseTest, Refusals) {
  ASSERT_TRUE(rt_);
  struct Case {
    Json params;
    error::Kind kind;
    std::string message;
  };
  // An agent_id of the wrong type counts as missing, while a string that matches no agent is its
  // own kind of error.
  const Case cases[] = {
      {Json::object(), error::Kind::error, "missing agent_id"},
      {{{"agent_id", true}}, error::Kind::error, "missing agent_id"},
      {{{"agent_id", "nobody"}}, error::Kind::unknown_agent, "unknown agent"},
  };
  for (const auto& c : cases) testing::expect_refused(close(c.params), c.kind, c.message, c.params.dump());
  EXPECT_EQ(count_events("registry.changed"), 0u);
}

TEST_F(CloseTest, AgentWithoutFilesAndTheTaskLeadMovesOn) {
  ASSERT_TRUE(rt_);
  const auto lead = add_sleeping("lead");
  const auto next = add_sleeping("next");
  {
    // The guard lives only in this block, since close needs the registry itself.
    auto reg = shared_->registry.lock();
    reg->agent_mut(lead).value()->created_ts = 1;
    reg->agent_mut(next).value()->created_ts = 2;
    registry::TaskRec task;
    task.id = "t1";
    task.worktree_id = "w1";
    task.lead_agent_id = lead;
    reg->tasks.push_back(task);
  }
  // Neither agent was given files, so this also checks that missing files do not make a close
  // fail.
  auto r = close({{"agent_id", lead}});
  ASSERT_TRUE(r) << r.error().fmt();
  auto reg = shared_->registry.lock();
  EXPECT_EQ(reg->task("t1").value()->lead_agent_id, std::optional<std::string>(next));
}

TEST_F(CloseTest, AnIdThatIsNoPlainNameRemovesNothingElse) {
  ASSERT_TRUE(rt_);
  // Records may come from an old or edited registry file; closing one must stay inside its files.
  const auto keep = give_files(add_sleeping());
  // As a path component ".." names the parent directory and "." the directory itself, so removing
  // a path built from such an id could reach other agents' files or the registry. The close must
  // still succeed and drop the record.
  for (const char* bad : {"..", "."}) {
    registry::AgentRec rec;
    rec.id = bad;
    rec.worktree_id = "w1";
    rec.backend = kBackend;
    shared_->registry.lock()->agents.push_back(rec);
    auto r = close({{"agent_id", bad}});
    ASSERT_TRUE(r) << bad << " " << r.error().fmt();
    EXPECT_FALSE(has_record(bad));
  }
  for (const auto& f : keep) EXPECT_TRUE(stdfs::exists(f)) << f;
  EXPECT_TRUE(stdfs::exists(shared_->paths.registry()));
}

TEST_F(CloseTest, FailedSaveIsTheAnswerAndLeavesTheAgentAsItWas) {
  ASSERT_TRUE(rt_);
  const auto id = boot_agent();
  const auto pid = record(id).grok_pid;
  ASSERT_TRUE(pid);
  const auto files = give_files(id);
  // Puts a non-empty directory where the registry file belongs. A file cannot be written or
  // renamed over it, so the save fails whatever rights the test runs with.
  stdfs::remove(shared_->paths.registry());
  stdfs::create_directories(shared_->paths.registry() / "blocker");
  (void)count_events("registry.changed");
  auto r = close({{"agent_id", id}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::io) << r.error().fmt();
  // A failed save must leave nothing half done: the record is still there, and the holder, the
  // process and the files are untouched.
  EXPECT_TRUE(has_record(id));
  EXPECT_NE(shared_->supervisor.lock()->find(id), nullptr) << "its holder is still the supervisor's";
  // Signal 0 is not delivered; kill only reports whether the process exists.
  EXPECT_EQ(::kill(static_cast<pid_t>(*pid), 0), 0) << "the agent process still runs";
  for (const auto& f : files) EXPECT_TRUE(stdfs::exists(f)) << f;
  EXPECT_EQ(count_events("registry.changed"), 0u) << "nothing changed";
}

TEST_F(CloseTest, WorktreeWideCloseTakesEveryAgentAndTerminalOfTheWorktree) {
  ASSERT_TRUE(rt_);
  const stdfs::path other_folder = dir_.path() / "wt2";
  stdfs::create_directories(other_folder);
  {
    auto reg = shared_->registry.lock();
    registry::WorktreeRec other;
    other.id = "w2";
    other.path = other_folder;
    other.name = "wt2";
    reg->projects[0].worktrees.push_back(other);
  }
  // Two agents run and the third is asleep, so both kinds go through one close. That is why three
  // ids give two pids below.
  const std::vector<std::string> ids{boot_agent("a"), boot_agent("b"), add_sleeping("c")};
  const auto elsewhere = add_sleeping("elsewhere");
  shared_->registry.lock()->agent_mut(elsewhere).value()->worktree_id = "w2";
  std::vector<pid_t> pids;
  for (const auto& id : ids) {
    if (const auto pid = record(id).grok_pid) pids.push_back(static_cast<pid_t>(*pid));
  }
  ASSERT_EQ(pids.size(), 2u);
  std::vector<std::vector<stdfs::path>> files;
  for (const auto& id : ids) files.push_back(give_files(id));
  const auto elsewhere_files = give_files(elsewhere);
  // Both worktrees have a terminal called t1, so closing by the terminal's name alone would take
  // the wrong one as well.
  ASSERT_TRUE(rt_->terms().open("w1", "t1", wt_.string(), 80, 24, false));
  ASSERT_TRUE(rt_->terms().open("w2", "t1", other_folder.string(), 80, 24, false));
  // Saves the full state first, so that the comparison after the close would notice a write by the
  // function.
  ASSERT_TRUE(shared_->registry.lock()->save(shared_->paths.registry()));
  const auto saved_before = fs::read_file(shared_->paths.registry());
  (void)count_events("registry.changed");

  {
    // The caller holds the registry lock for the whole call and hands over the locked registry, so
    // the function has to work on that one. The guard ends with the block because has_record takes
    // the lock itself.
    auto reg = shared_->registry.lock();
    kill_worktree_agents(*rt_, *reg, "w1");
  }

  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_FALSE(has_record(ids[i]));
    EXPECT_TRUE(forgotten(ids[i]));
    EXPECT_FALSE(stdfs::exists(files[i][0])) << "handle file";
    EXPECT_FALSE(stdfs::exists(files[i][1])) << "transcript cache";
    EXPECT_TRUE(stdfs::exists(files[i][2])) << "attachments are the caller's";
  }
  for (const auto pid : pids) EXPECT_TRUE(testing::reaped(pid));
  EXPECT_TRUE(rt_->terms().states("w1").empty());
  EXPECT_EQ(rt_->terms().states("w2").size(), 1u);
  EXPECT_TRUE(has_record(elsewhere));
  for (const auto& f : elsewhere_files) EXPECT_TRUE(stdfs::exists(f)) << f;
  EXPECT_EQ(fs::read_file(shared_->paths.registry()), saved_before) << "the caller saves";
  EXPECT_EQ(count_events("registry.changed"), 0u) << "the caller announces";

  {
    auto reg = shared_->registry.lock();
    // The second entry point must have the same effect, here on a sleeping agent and its
    // worktree's terminal.
    kill_worktree_agents_with(*rt_, *reg, "w2");
  }
  EXPECT_FALSE(has_record(elsewhere));
  EXPECT_TRUE(rt_->terms().states("w2").empty());

  // A worktree without agents still loses its terminals.
  ASSERT_TRUE(rt_->terms().open("w2", "t2", other_folder.string(), 80, 24, false));
  {
    // The last agent of w2 is gone by now, so its terminals must be found by worktree and not
    // through agents.
    auto reg = shared_->registry.lock();
    kill_worktree_agents(*rt_, *reg, "w2");
  }
  EXPECT_TRUE(rt_->terms().states("w2").empty());
}

}  // namespace
}  // namespace talvo::runtime
