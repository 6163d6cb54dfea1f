// A node's close that waits on its checkpoint commit: the close is on disk before git commits, so
// that a stop while the commit runs (its hooks may take long) is settled at the next start from the
// record: the commit git made since the recorded head is the checkpoint, else it is made again; an
// execution that moved on meanwhile keeps only the commit, as its run's.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/system/fs.h"
#include "flow/runs.h"
#include "flow/starts/steps.h"
#include "git/git_fixture.h"
#include "support/base/patience.h"
#include "support/base/temp_dir.h"
#include "support/records.h"
#include "support/test_shared.h"

namespace talvo::flow {
namespace {

namespace stdfs = std::filesystem;
namespace gitfx = testing::gitfx;

constexpr std::string_view kMessage = "[vesk] checkpoint after impl";

// A run whose agent node "impl" runs in the repository (worktree w1 of project p1).
class CheckpointTest : public ::testing::Test {
 protected:
  CheckpointTest() {
    gitfx::make_repo(repo_);
    registry::Registry reg;
    reg.projects.push_back(testing::one_tree_project(repo_));
    shared_ = testing::make_test_shared(dir_.path(), std::move(reg));
    base_ = gitfx::sh(repo_, {"rev-parse", "HEAD"});
  }

  void add_run(RunStatus status, ExecStatus exec_status, std::optional<Checkpointing> record) {
    flow::Run run;
    run.id = "r1";
    run.flow_id = "f";
    run.def.id = "f";
    run.def.workdir = Workdir::worktree("p1");
    run.def.nodes.resize(2);
    run.def.nodes[0].id = "impl";
    // A gate that waits keeps the run going once "impl" is done.
    run.def.nodes[1].id = "gate";
    run.def.nodes[1].kind = NodeKind::approval;
    run.status = status;
    run.workdir = repo_.string();
    run.worktree_id = "w1";
    Scope root;
    root.id = "root";
    root.workdir = run.workdir;
    root.worktree_id = "w1";
    run.scopes.push_back(root);
    run.exec_or_new("root", "gate").status = ExecStatus::pending;
    Execution& e = run.exec_or_new("root", "impl");
    e.status = exec_status;
    e.rounds = 1;
    e.worktree_id = "w1";
    e.checkpointing = std::move(record);
    auto engine = shared_->flows.lock();
    engine->runs.emplace("r1", std::move(run));
    ASSERT_TRUE(engine->save_run("r1"));
  }

  flow::Run run() { return shared_->flows.lock()->runs.at("r1"); }
  Execution exec() { return *run().exec_mut("root", "impl"); }
  // The subjects of the commits since the repository's first, newest first.
  std::string commits() { return gitfx::sh(repo_, {"log", "--format=%s", base_ + "..HEAD"}); }
  std::string head(bool short_id = true) {
    return short_id ? gitfx::sh(repo_, {"rev-parse", "--short", "HEAD"})
                    : gitfx::sh(repo_, {"rev-parse", "HEAD"});
  }
  std::string state_file() {
    return fs::read_file(shared_->paths.flows_dir() / "runs/r1/state.json").value_or("");
  }

  testing::TempDir dir_;
  const stdfs::path repo_ = dir_.path() / "repo";
  std::shared_ptr<state::RuntimeState> shared_;
  std::string base_;
};

// The closes a stop cut short, as the next start finds them, settled from their records.
TEST_F(CheckpointTest, ACloseCutShortIsSettledFromItsRecord) {
  enum class Git { never_began, began, committed };
  struct Case {
    std::string what;
    bool live;  // the execution still runs; else its run was canceled meanwhile
    Git git;
    ExecStatus want_status;
    std::string want_commits;
    bool want_touched;
  };
  const Case cases[] = {
      {"git never began to commit", true, Git::never_began, ExecStatus::done, std::string(kMessage), true},
      {"git began and made no commit", true, Git::began, ExecStatus::done, std::string(kMessage), true},
      {"git committed while no runtime ran", true, Git::committed, ExecStatus::done, std::string(kMessage),
       true},
      {"canceled, git made no commit", false, Git::began, ExecStatus::canceled, "", false},
      {"canceled, git committed", false, Git::committed, ExecStatus::canceled, std::string(kMessage), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    gitfx::sh(repo_, {"reset", "-q", "--hard", base_});
    testing::write_file(repo_ / "work.txt", c.what + "\n");
    Checkpointing record{.folder = repo_.string(), .reply = "The work is done."};
    if (c.git != Git::never_began) record.head = head(false);
    if (c.git == Git::committed) {
      gitfx::sh(repo_, {"add", "-A"});
      gitfx::sh(repo_, {"commit", "-q", "-m", std::string(kMessage)});
    }
    shared_->flows.lock()->runs.erase("r1");
    ASSERT_NO_FATAL_FAILURE(add_run(c.live ? RunStatus::running : RunStatus::canceled,
                                    c.live ? ExecStatus::running : ExecStatus::canceled, record));

    settle_checkpoints(*shared_, *shared_->flows.lock());
    wait_for_steps(sync::deadline_after(testing::kPatience));

    const Execution e = exec();
    EXPECT_EQ(e.status, c.want_status);
    EXPECT_FALSE(e.checkpointing) << "the record stays";
    EXPECT_EQ(commits(), c.want_commits) << "a checkpoint commit lost or made twice";
    EXPECT_EQ(run().touched, c.want_touched);
    if (c.live) {
      EXPECT_EQ(e.checkpoint, head());
      EXPECT_EQ(e.last_text, "The work is done.");
      EXPECT_EQ(gitfx::sh(repo_, {"status", "--porcelain"}), "");
    }
    EXPECT_EQ(state_file().find("checkpointing"), std::string::npos) << "the record stays on disk";
  }
}

// The close is on disk, with the head the commit starts from, while git runs the repository's
// pre-commit hook; the node is done with the commit afterwards.
TEST_F(CheckpointTest, TheCloseIsOnDiskBeforeGitCommits) {
  const stdfs::path seen = dir_.path() / "seen.json";
  testing::write_program(
      repo_ / ".git/hooks/pre-commit",
      "cp '" + (shared_->paths.flows_dir() / "runs/r1/state.json").string() + "' '" + seen.string() + "'");
  ASSERT_NO_FATAL_FAILURE(add_run(RunStatus::running, ExecStatus::running, std::nullopt));
  testing::write_file(repo_ / "work.txt", "written\n");
  const std::string before = head(false);
  close_execution(*shared_, *shared_->flows.lock(), "r1", "root", "impl", std::nullopt, "The work is done.");
  wait_for_steps(sync::deadline_after(testing::kPatience));

  auto state = flow::Run::from_text(fs::read_file(seen).value_or(""));
  ASSERT_TRUE(state) << state.error().fmt();
  const Execution* during = state->exec_mut("root", "impl");
  ASSERT_NE(during, nullptr);
  EXPECT_EQ(during->status, ExecStatus::running);
  ASSERT_TRUE(during->checkpointing) << "the close was not on disk while git committed";
  EXPECT_EQ(during->checkpointing->folder, repo_.string());
  EXPECT_EQ(during->checkpointing->reply, "The work is done.");
  EXPECT_EQ(during->checkpointing->head, before);

  const Execution e = exec();
  EXPECT_EQ(e.status, ExecStatus::done);
  EXPECT_FALSE(e.checkpointing);
  EXPECT_EQ(e.checkpoint, head());
  EXPECT_EQ(commits(), kMessage);
  EXPECT_EQ(state_file().find("checkpointing"), std::string::npos);
}

// A close whose checkpoint git cannot tell (its status, its head or the commits made since the
// recorded head unread: a lock file another program left, a damaged index, a git killed) fails
// the node saying so, with no checkpoint: the node's work is neither taken for committed nor left
// behind a checkpoint that is the base commit.
TEST_F(CheckpointTest, ACheckpointGitCannotTellFailsTheNodeWithGitsWords) {
  struct Case {
    std::string what;
    std::string run;   // the arguments of the git run that gives no answer
    bool recorded;     // the close was cut short after it recorded the head
    std::string says;  // what the node's text names
  };
  const Case cases[] = {
      {"the status", "--no-optional-locks status --porcelain", false, "git gave no status of its folder"},
      {"the head", "rev-parse --verify --quiet HEAD^{commit}", false, "git could not read its head"},
      {"the commits since the recorded head", "merge-base --is-ancestor", true,
       "git could not read its commits"},
  };
  for (const auto& c : cases) {
    for (const auto& way : gitfx::no_answers()) {
      SCOPED_TRACE(c.what + ", " + way.how);
      gitfx::sh(repo_, {"reset", "-q", "--hard", base_});
      testing::write_file(repo_ / "made.txt", "the node's work\n");
      std::optional<Checkpointing> record;
      if (c.recorded) {
        // The head moved on since it was recorded, so git is asked whether it moved on from it.
        record = Checkpointing{.folder = repo_.string(), .reply = "The work is done.", .head = head(false)};
        gitfx::sh(repo_, {"commit", "-q", "--allow-empty", "-m", "elsewhere"});
      }
      shared_->flows.lock()->runs.erase("r1");
      ASSERT_NO_FATAL_FAILURE(add_run(RunStatus::running, ExecStatus::running, record));
      const std::string before = head(false);
      {
        gitfx::FakeGit fake(dir_, "git-script");
        fake.script(gitfx::failing(c.run, "echo 'fatal: index file corrupt' >&2; " + way.ending));
        if (c.recorded) {
          settle_checkpoints(*shared_, *shared_->flows.lock());
        } else {
          close_execution(*shared_, *shared_->flows.lock(), "r1", "root", "impl", std::nullopt,
                          "The work is done.");
        }
        wait_for_steps(sync::deadline_after(testing::kPatience));
      }
      const Execution e = exec();
      EXPECT_EQ(e.status, ExecStatus::failed);
      EXPECT_FALSE(e.checkpoint) << "a checkpoint git could not tell";
      EXPECT_FALSE(e.checkpointing);
      EXPECT_NE(e.last_text.find(c.says), std::string::npos) << e.last_text;
      EXPECT_EQ(head(false), before) << "a commit made past a failed run";
      EXPECT_EQ(gitfx::sh(repo_, {"status", "--porcelain"}), "?? made.txt");
      std::error_code ec;
      stdfs::remove(repo_ / "made.txt", ec);
    }
  }
}

}  // namespace
}  // namespace talvo::flow
