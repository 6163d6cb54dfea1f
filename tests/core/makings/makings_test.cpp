// The record of the worktrees requests are making, over a real repository: an entry is on disk
// before its worktree is made; a runtime that ended at any step leaves a record whose recovery
// keeps what the registry knows and takes back the rest (the branch only when the request made
// it); a batch settles the same way when its request ends; a folder that was there before is never
// recorded, a folder another entry names is refused, and a record that cannot be read is set aside.
#include "core/makings/makings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/system/fs.h"
#include "git/git.h"
#include "git/git_fixture.h"
#include "support/base/patience.h"
#include "support/base/temp_dir.h"

namespace talvo::makings {
namespace {

namespace stdfs = std::filesystem;
namespace gitfx = testing::gitfx;

class MakingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = gitfx::make_repo(tmp_ / "repo");
    stdfs::create_directories(tmp_ / "data");
  }

  stdfs::path file() const { return tmp_ / "data" / "makings.json"; }
  stdfs::path folder(const std::string& name) const { return tmp_ / "trees" / name; }

  // The record an earlier runtime left with these entries.
  void left(const std::vector<Entry>& entries) {
    Json list = Json::array();
    for (const Entry& e : entries) {
      Json item{{"folder", e.folder.string()}, {"repo", e.repo.string()}, {"request", e.request}};
      if (e.branch) item["branch"] = *e.branch;
      list.push_back(item);
    }
    ASSERT_TRUE(fs::write_atomic(file(), json::dump(Json{{"makings", list}}) + "\n", 0600));
  }

  // The folders git lists as worktrees of the repository, its main one aside.
  std::set<std::string> listed() const {
    std::set<std::string> out;
    auto trees = git::list_worktrees(repo_);
    EXPECT_TRUE(trees.has_value());
    for (const auto& w : trees.value_or(std::vector<git::WorktreeInfo>{})) {
      if (!w.is_main) out.insert(stdfs::weakly_canonical(w.path).string());
    }
    return out;
  }

  Known known_as(std::set<stdfs::path> registered) {
    return [registered](const stdfs::path& f) { return registered.contains(f); };
  }

  testing::TempDir tmp_;
  stdfs::path repo_;
  removals::Remover remover_{tmp_ / "data" / "removals.json"};
};

// A kill between each step of a request, as the next start finds it: the entry written and the
// add not begun, the worktree made (on a new branch or one the user had) and not registered, the
// worktree registered and the entry not yet cleared.
TEST_F(MakingsTest, RecoveryKeepsWhatTheRegistryKnowsAndTakesBackTheRest) {
  struct Step {
    std::string name;
    bool made = false;
    bool new_branch = true;
    bool registered = false;
  };
  const std::vector<Step> steps = {
      {"recorded", false, true, false},
      {"made-new-branch", true, true, false},
      {"made-users-branch", true, false, false},
      {"registered", true, true, true},
  };
  gitfx::sh(repo_, {"branch", "made-users-branch"});
  std::vector<Entry> entries;
  std::set<stdfs::path> registered;
  for (const Step& step : steps) {
    const Entry e{folder(step.name), repo_, step.new_branch ? std::optional(step.name) : std::nullopt,
                  "test"};
    if (step.made) {
      gitfx::sh(repo_,
                step.new_branch
                    ? std::vector<std::string>{"worktree", "add", "-q", "-b", step.name, e.folder.string()}
                    : std::vector<std::string>{"worktree", "add", "-q", e.folder.string(), step.name});
    }
    if (step.registered) registered.insert(e.folder);
    entries.push_back(e);
  }
  ASSERT_NO_FATAL_FAILURE(left(entries));

  Record record(file(), remover_, known_as(registered));
  record.recover();

  EXPECT_EQ(listed(), std::set<std::string>{stdfs::weakly_canonical(folder("registered")).string()});
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(stdfs::exists(folder(step.name)), step.registered);
    // A branch is deleted only when the request made it and did not keep the worktree.
    EXPECT_EQ(git::local_branch_exists(repo_, step.name), step.made && (!step.new_branch || step.registered));
  }
  auto read = read_record(file());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, std::vector<Entry>{});
  EXPECT_TRUE(remover_.wait_idle(sync::deadline_after(testing::kPatience)));
}

// While a request runs, each entry is on disk before its worktree is made; the request's end takes
// back what it did not register and clears the record.
TEST_F(MakingsTest, BatchRecordsBeforeEachAddAndSettlesAtItsEnd) {
  std::set<stdfs::path> registered{folder("kept")};
  Record record(file(), remover_, known_as(registered));
  {
    Batch batch(record, "task_reopen");
    for (const std::string name : {"kept", "dropped"}) {
      auto made = make(repo_, folder(name), name, [&]() -> Result<stdfs::path> {
        auto read = read_record(file());
        EXPECT_TRUE(read.has_value());
        const Entry wanted{folder(name), repo_, name, "task_reopen"};
        EXPECT_TRUE(read && !read->empty() && read->back() == wanted);
        return git::add_new_branch(repo_, folder(name), name, std::nullopt);
      });
      ASSERT_TRUE(made.has_value()) << made.error().fmt();
    }
    EXPECT_EQ(read_record(file())->size(), 2u);
  }
  EXPECT_EQ(*read_record(file()), std::vector<Entry>{});
  EXPECT_TRUE(stdfs::exists(folder("kept")));
  EXPECT_FALSE(stdfs::exists(folder("dropped")));
  EXPECT_FALSE(git::local_branch_exists(repo_, "dropped"));
  EXPECT_TRUE(git::local_branch_exists(repo_, "kept"));
}

// A folder that is there before the add is never recorded (the add refuses it, and nothing of the
// user's is taken back); a folder another request is making is refused before git runs.
TEST_F(MakingsTest, FoldersAlreadyThereOrBeingMadeAreNotRecorded) {
  Record record(file(), remover_, known_as({}));
  stdfs::create_directories(folder("users"));
  testing::write_file(folder("users") / "work.txt", "mine\n");
  Batch first(record, "task_mount");
  auto refused = make(repo_, folder("users"), "users",
                      [&] { return git::add_new_branch(repo_, folder("users"), "users", std::nullopt); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), error::Kind::occupied_path);
  ASSERT_TRUE(first.note(repo_, folder("busy"), "busy").has_value());
  {
    Batch second(record, "create_worktree");
    bool ran = false;
    auto busy = make(repo_, folder("busy"), "busy", [&]() -> Result<stdfs::path> {
      ran = true;
      return folder("busy");
    });
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error().kind(), error::Kind::occupied_path);
    EXPECT_FALSE(ran);
  }
  first.settle();
  EXPECT_EQ(gitfx::read_text(folder("users") / "work.txt"), "mine\n");
  EXPECT_EQ(*read_record(file()), std::vector<Entry>{});
}

TEST_F(MakingsTest, UnreadableRecordIsSetAsideAndANewOneBegins) {
  testing::write_file(file(), "{not json");
  Record record(file(), remover_, known_as({}));
  record.recover();
  EXPECT_EQ(gitfx::read_text(stdfs::path(file()).concat(".corrupt-1")), "{not json");
  Batch batch(record, "task_mount");
  ASSERT_TRUE(batch.note(repo_, folder("next"), std::nullopt).has_value());
  EXPECT_EQ(read_record(file())->size(), 1u);
}

}  // namespace
}  // namespace talvo::makings
