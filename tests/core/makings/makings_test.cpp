// The record of the worktrees requests are making, over a real repository: an entry is on disk
// before its worktree is made and its mark reaches the add's hooks; a runtime that ended at any
// step leaves a record whose recovery keeps what the keeper names and takes back the rest; a
// take-back deletes only what the add made (a user's files are moved aside, a user's commits keep
// their branch, a user's lock keeps the worktree) and leaves git no entry it keeps locked; the
// recovery ends the processes an earlier runtime's add left running before it takes anything
// back; a folder that was there before is never recorded, a folder another entry names is
// refused, and a record that cannot be read is set aside. A task hub's folder and a managed
// project's folder are made through the same record.
#include "core/makings/makings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/system/fs.h"
#include "base/system/proc.h"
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
    stdfs::create_directories(tmp_ / "trees");
  }

  stdfs::path file() const { return tmp_ / "data" / "makings.json"; }
  stdfs::path folder(const std::string& name) const { return tmp_ / "trees" / name; }

  // The record an earlier runtime left with these entries.
  void left(const std::vector<Entry>& entries) {
    Json list = Json::array();
    for (const Entry& e : entries) {
      Json item{{"folder", e.folder.string()}, {"repo", e.repo.string()}, {"request", e.request}};
      if (e.branch) item["branch"] = *e.branch;
      if (!e.mark.empty()) item["mark"] = e.mark;
      if (e.seed) item["seed"] = *e.seed;
      if (e.keeper == Keeper::run) item["keeper"] = "run";
      if (e.keeper == Keeper::hub) item["keeper"] = "hub";
      if (e.keeper == Keeper::project) item["keeper"] = "project";
      if (!e.run.empty()) item["run"] = e.run;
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

  // The folders beside `at` whose names begin with ".<its name>.kept-unsaved-".
  std::vector<stdfs::path> kept_beside(const stdfs::path& at) const {
    std::vector<stdfs::path> out;
    for (const auto& e : stdfs::directory_iterator(at.parent_path())) {
      if (e.path().filename().string().starts_with("." + at.filename().string() + ".kept-unsaved-"))
        out.push_back(e.path());
    }
    return out;
  }

  Known known_as(std::set<stdfs::path> registered) {
    return [registered](const Entry& e) { return registered.contains(e.folder) ? Named::yes : Named::no; };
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
    EXPECT_EQ(git::local_branch_exists(repo_, step.name).value(),
              step.made && (!step.new_branch || step.registered));
  }
  auto read = read_record(file());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, std::vector<Entry>{});
  EXPECT_TRUE(record.kept().empty());
  EXPECT_TRUE(remover_.wait_idle(sync::deadline_after(testing::kPatience)));
}

// An entry its keeper does not name has what its request recorded of it elsewhere dropped first
// (a run's hidden registry record), then is taken back; while that drop fails, the worktree and
// the entry stay for the next start. A run's entry reads back with its keeper and its run.
TEST_F(MakingsTest, WhatARequestRecordedElsewhereGoesBeforeItsTakeBack) {
  const struct {
    std::string name;
    bool named;
    bool drop_fails;
    bool stays;
  } cases[] = {{"kept", true, false, true}, {"dropped", false, false, false}, {"stuck", false, true, true}};
  std::vector<Entry> entries;
  std::set<stdfs::path> named;
  std::set<stdfs::path> failing;
  for (const auto& c : cases) {
    gitfx::sh(repo_, {"worktree", "add", "-q", "-b", c.name, folder(c.name).string()});
    Entry e{folder(c.name), repo_, c.name, "the start of run r1", "", Keeper::run, std::nullopt, "r1"};
    if (c.named) named.insert(e.folder);
    if (c.drop_fails) failing.insert(e.folder);
    entries.push_back(e);
  }
  ASSERT_NO_FATAL_FAILURE(left(entries));
  std::vector<stdfs::path> unrecorded;
  const auto unrecord = [&](const Entry& e) -> Result<void> {
    EXPECT_TRUE(stdfs::exists(e.folder)) << "dropped after its take-back: " << e.folder;
    EXPECT_EQ(e.keeper, Keeper::run);
    EXPECT_EQ(e.run, "r1");
    unrecorded.push_back(e.folder);
    if (failing.contains(e.folder)) return fail(error::Error::io("the registry cannot be written"));
    return {};
  };
  {
    Record record(file(), remover_, known_as(named), unrecord);
    record.recover();
  }
  EXPECT_EQ(unrecorded, (std::vector<stdfs::path>{folder("stuck"), folder("dropped")}));
  for (const auto& c : cases) {
    EXPECT_EQ(stdfs::exists(folder(c.name)), c.stays) << c.name;
    EXPECT_EQ(git::local_branch_exists(repo_, c.name).value(), c.stays) << c.name;
  }
  EXPECT_EQ(*read_record(file()), std::vector<Entry>{entries.back()});

  failing.clear();
  Record again(file(), remover_, known_as(named), unrecord);
  again.recover();
  EXPECT_FALSE(stdfs::exists(folder("stuck")));
  EXPECT_EQ(*read_record(file()), std::vector<Entry>{});
  EXPECT_TRUE(remover_.wait_idle(sync::deadline_after(testing::kPatience)));
}

// A worktree to be kept by a run that names no run is a bug: no saved state would ever keep it.
TEST_F(MakingsTest, AWorktreeKeptByARunMustNameTheRun) {
  Want want = Want::on_branch(repo_, folder("orphan"), "orphan", std::nullopt);
  want.keeper = Keeper::run;
  EXPECT_DEATH((void)make(want), "to be kept by a run, but names none");
  EXPECT_FALSE(stdfs::exists(folder("orphan")));
}

// While a request runs, each entry is on disk before its worktree is made, and git and its hooks
// carry the entry's mark; the request's end takes back what it did not register and clears the
// record.
TEST_F(MakingsTest, BatchRecordsBeforeEachAddAndSettlesAtItsEnd) {
  // The hook sees what git's add runs with: the record as it is on disk, and the environment.
  testing::write_file(repo_ / ".git" / "hooks" / "post-checkout",
                      "#!/bin/sh\ncp '" + file().string() +
                          "' \"$(basename \"$PWD\").record\"\n"
                          "printf '%s' \"$TALVO_MAKING\" > \"$(basename \"$PWD\").mark\"\n");
  stdfs::permissions(repo_ / ".git" / "hooks" / "post-checkout", stdfs::perms::owner_all);
  gitfx::sh(repo_, {"config", "core.hooksPath", (repo_ / ".git" / "hooks").string()});
  std::set<stdfs::path> registered{folder("kept")};
  Record record(file(), remover_, known_as(registered));
  {
    Batch batch(record, "task_reopen");
    for (const std::string name : {"kept", "dropped"}) {
      auto made = make(Want::on_branch(repo_, folder(name), name, std::nullopt));
      ASSERT_TRUE(made.has_value()) << made.error().fmt();
      EXPECT_EQ(made->new_branch, name);
      EXPECT_FALSE(made->existed);
      auto seen = read_file(folder(name) / (name + ".record"));
      ASSERT_TRUE(seen.has_value());
      ASSERT_FALSE(seen->entries.empty());
      const Entry& noted = seen->entries.back();
      EXPECT_EQ(noted.folder, folder(name));
      EXPECT_EQ(noted.branch, name);
      EXPECT_EQ(noted.request, "task_reopen");
      EXPECT_FALSE(noted.mark.empty());
      EXPECT_EQ(gitfx::read_text(folder(name) / (name + ".mark")), noted.mark);
      // The hook's files are the add's own: nothing of them is kept below.
      stdfs::remove(folder(name) / (name + ".record"));
      stdfs::remove(folder(name) / (name + ".mark"));
    }
    EXPECT_EQ(read_record(file())->size(), 2u);
  }
  EXPECT_EQ(*read_record(file()), std::vector<Entry>{});
  EXPECT_TRUE(stdfs::exists(folder("kept")));
  EXPECT_FALSE(stdfs::exists(folder("dropped")));
  EXPECT_FALSE(git::local_branch_exists(repo_, "dropped").value());
  EXPECT_TRUE(git::local_branch_exists(repo_, "kept").value());
  EXPECT_TRUE(record.kept().empty());
}

// What a killed runtime's add left, as the next start finds it, and what its take-back keeps: only
// what the add made is deleted, and git keeps no entry of it, so the same add works again.
TEST_F(MakingsTest, ATakeBackDeletesOnlyWhatTheAddMadeAndLeavesGitNothingLocked) {
  struct Case {
    std::string name;
    std::function<void(const stdfs::path& folder, const std::string& branch)> left;
    bool folder_kept = false;  // moved aside, with the user's file
    bool branch_kept = false;  // left, with the user's commit
  };
  const auto lock_as_adding = [&](const std::string& name) {
    testing::write_file(repo_ / ".git" / "worktrees" / name / "locked", "initializing");
  };
  const std::vector<Case> cases = {
      {"clean", [](const stdfs::path&, const std::string&) {}, false, false},
      {"users-file",
       [](const stdfs::path& f, const std::string&) { testing::write_file(f / "notes.txt", "mine\n"); }, true,
       false},
      {"changed-file",
       [](const stdfs::path& f, const std::string&) { testing::write_file(f / "README", "changed\n"); }, true,
       false},
      {"users-commit",
       [](const stdfs::path& f, const std::string& b) { gitfx::commit_file(f, "work.txt", b, "my work"); },
       false, true},
      {"file-and-commit",
       [](const stdfs::path& f, const std::string& b) {
         gitfx::commit_file(f, "work.txt", b, "my work");
         testing::write_file(f / "notes.txt", "mine\n");
       },
       true, true},
      // git's add never finished: everything in the folder is its own.
      {"still-adding",
       [&](const stdfs::path& f, const std::string&) {
         testing::write_file(f / "half.txt", "checked out half way\n");
         lock_as_adding("still-adding");
       },
       false, false},
      {"adding-folder-gone",
       [&](const stdfs::path& f, const std::string&) {
         lock_as_adding("adding-folder-gone");
         stdfs::remove_all(f);
       },
       false, false},
      // Killed before git wrote the entry's gitdir: a locked admin folder and nothing else.
      {"adding-no-gitdir",
       [&](const stdfs::path& f, const std::string&) {
         stdfs::remove_all(f);
         stdfs::remove(repo_ / ".git" / "worktrees" / "adding-no-gitdir" / "gitdir");
         lock_as_adding("adding-no-gitdir");
       },
       false, false},
  };
  std::vector<Entry> entries;
  for (const Case& c : cases) {
    gitfx::add_git_worktree(repo_, folder(c.name), c.name);
    c.left(folder(c.name), c.name);
    entries.push_back(Entry{folder(c.name), repo_, c.name, "create_worktree", "m-" + c.name});
  }
  ASSERT_NO_FATAL_FAILURE(left(entries));

  Record record(file(), remover_, known_as({}));
  record.recover();
  EXPECT_TRUE(remover_.wait_idle(sync::deadline_after(testing::kPatience)));

  EXPECT_EQ(listed(), std::set<std::string>{});
  EXPECT_EQ(gitfx::sh(repo_, {"worktree", "list", "--porcelain"}).find("locked"), std::string::npos);
  EXPECT_FALSE(stdfs::exists(repo_ / ".git" / "worktrees" / "adding-no-gitdir"));
  const auto kept = record.kept();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(stdfs::exists(folder(c.name)));
    const auto aside = kept_beside(folder(c.name));
    ASSERT_EQ(aside.size(), c.folder_kept ? 1u : 0u);
    EXPECT_EQ(git::local_branch_exists(repo_, c.name).value(), c.branch_kept);
    const auto listed_kept = std::ranges::find(kept, folder(c.name), &Kept::was);
    ASSERT_EQ(listed_kept != kept.end(), c.folder_kept || c.branch_kept);
    if (c.folder_kept) {
      EXPECT_EQ(listed_kept->folder, aside.front());
      EXPECT_EQ(gitfx::read_text(aside.front() / (c.name == "changed-file" ? "README" : "notes.txt")),
                c.name == "changed-file" ? "changed\n" : "mine\n");
    }
    if (c.branch_kept) {
      EXPECT_EQ(listed_kept->branch, c.name);
      EXPECT_EQ(gitfx::sh(repo_, {"log", "-1", "--format=%s", c.name}), "my work");
    }
    // Nothing the take-back left stands in the way of the same add.
    const stdfs::path again = folder(c.name + "-again");
    EXPECT_TRUE(git::add_worktree(repo_, again, c.name, std::nullopt).has_value());
  }
  // The record says where, and keeps saying it across starts while the kept things are there.
  auto read = read_file(file());
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->entries.empty());
  EXPECT_EQ(read->kept, kept);
  Record later(file(), remover_, known_as({}));
  later.recover();
  EXPECT_EQ(later.kept(), kept);
}

// A detached copy filled with another tree (a council member's) is the add's own at every step
// of its seeding; a lock the user put on a worktree keeps it where it is, with its branch.
TEST_F(MakingsTest, ASeededCopyIsTheAddsOwnAndAUsersLockKeepsTheWorktree) {
  testing::write_file(repo_ / "README", "caller's live change\n");
  testing::write_file(repo_ / "new.txt", "caller's new file\n");
  const std::string tree = git::snapshot_tree(repo_).value();
  const std::string head = gitfx::sh(repo_, {"rev-parse", "HEAD"});
  ASSERT_TRUE(git::seed_worktree(repo_, folder("seeded"), head, tree).has_value());
  gitfx::add_git_worktree(repo_, folder("users-lock"), "users-lock");
  gitfx::sh(repo_, {"worktree", "lock", "--reason", "mine", folder("users-lock").string()});
  Entry seeded{folder("seeded"), repo_, std::nullopt, "council_start", "m-seeded"};
  seeded.keeper = Keeper::council;
  seeded.seed = tree;
  ASSERT_NO_FATAL_FAILURE(
      left({seeded, Entry{folder("users-lock"), repo_, "users-lock", "create_worktree", "m-lock"}}));

  Record record(file(), remover_, known_as({}));
  record.recover();
  EXPECT_TRUE(remover_.wait_idle(sync::deadline_after(testing::kPatience)));
  EXPECT_FALSE(stdfs::exists(folder("seeded")));
  EXPECT_TRUE(kept_beside(folder("seeded")).empty());
  EXPECT_TRUE(stdfs::exists(folder("users-lock") / "README"));
  EXPECT_TRUE(git::local_branch_exists(repo_, "users-lock").value());
  const auto kept = record.kept();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].folder, folder("users-lock"));
  EXPECT_NE(kept[0].why.find("locked (mine)"), std::string::npos) << kept[0].why;
}

// An add a killed runtime left running, whatever became of its process group's record, ends
// before the recovery takes back what it was making: the recovery never races it.
TEST_F(MakingsTest, RecoveryEndsWhatStillCarriesAnEntrysMarkFirst) {
  gitfx::add_git_worktree(repo_, folder("racing"), "racing");
  proc::Command cmd;
  cmd.program = "sleep";
  cmd.args = {"60"};
  cmd.set_env("TALVO_MAKING", "m-racing");
  cmd.out = cmd.err = proc::Stdio::discard;
  auto orphan = proc::Child::spawn(cmd);
  ASSERT_TRUE(orphan.has_value());
  ASSERT_NO_FATAL_FAILURE(left({Entry{folder("racing"), repo_, "racing", "create_worktree", "m-racing"}}));

  Record record(file(), remover_, known_as({}));
  record.recover();
  auto ended = orphan->wait_for(testing::kPatience);
  ASSERT_TRUE(ended.has_value() && ended->has_value()) << "the add left running still runs";
  EXPECT_EQ((*ended)->signal, SIGTERM);
  EXPECT_FALSE(stdfs::exists(folder("racing")));
  EXPECT_EQ(listed(), std::set<std::string>{});
}

// A folder that is there before the add is never recorded (the add refuses it, and nothing of the
// user's is taken back); a folder another request is making is refused before git runs.
TEST_F(MakingsTest, FoldersAlreadyThereOrBeingMadeAreNotRecorded) {
  Record record(file(), remover_, known_as({}));
  stdfs::create_directories(folder("users"));
  testing::write_file(folder("users") / "work.txt", "mine\n");
  Batch first(record, "task_mount");
  auto refused = make(Want::on_branch(repo_, folder("users"), "users", std::nullopt));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), error::Kind::occupied_path);
  ASSERT_TRUE(first.note(repo_, folder("busy"), "busy").has_value());
  {
    Batch second(record, "create_worktree");
    auto busy = make(Want::on_branch(repo_, folder("busy"), "busy", std::nullopt));
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error().kind(), error::Kind::occupied_path);
    EXPECT_FALSE(stdfs::exists(folder("busy")));
    EXPECT_FALSE(git::local_branch_exists(repo_, "busy").value());
  }
  first.settle();
  EXPECT_EQ(gitfx::read_text(folder("users") / "work.txt"), "mine\n");
  EXPECT_EQ(*read_record(file()), std::vector<Entry>{});
}

// A take-back that gets no answer from git to a question about the add's branch (whether it is
// left, whether a worktree holds it), because git fails or the exit path kills it, takes back
// nothing more and forgets nothing: the entry stays recorded with its branch, and the next start,
// whose git answers, takes the branch back. What a take-back kept stays listed the same way.
TEST_F(MakingsTest, ATakeBackGitGivesNoAnswerLeavesTheEntryForTheNextStart) {
  const struct {
    std::string question;
    std::string words;  // of the git runs that fail
    bool made_folder;   // the add made its worktree, not only its branch
  } questions[] = {
      {"whether the branch is left", "show-ref", true},
      {"whether a worktree holds the branch", "worktree list", false},
  };
  int made = 0;
  for (const auto& q : questions) {
    for (const auto& no : gitfx::no_answers()) {
      SCOPED_TRACE(q.question + ": " + no.how);
      const std::string name = "left-" + std::to_string(made++);
      if (q.made_folder) {
        gitfx::add_git_worktree(repo_, folder(name), name);
      } else {
        gitfx::sh(repo_, {"branch", name});
      }
      const Entry entry{folder(name), repo_, name, "flow_run"};
      ASSERT_NO_FATAL_FAILURE(left({entry}));
      {
        gitfx::FakeGit fake(tmp_, "git-script");
        fake.script(gitfx::failing(q.words, no.ending));
        Record record(file(), remover_, known_as({}));
        record.recover();
        EXPECT_TRUE(record.kept().empty());
      }
      EXPECT_EQ(*read_record(file()), std::vector<Entry>{entry});
      EXPECT_EQ(std::ranges::count(gitfx::local_branches(repo_), name), 1);

      Record next(file(), remover_, known_as({}));
      next.recover();
      EXPECT_EQ(*read_record(file()), std::vector<Entry>{});
      EXPECT_EQ(std::ranges::count(gitfx::local_branches(repo_), name), 0);
      EXPECT_FALSE(stdfs::exists(folder(name)));
    }
  }
  // A branch a take-back left, as it holds a commit of its own, is listed as kept until git says
  // it is gone.
  gitfx::add_git_worktree(repo_, folder("own"), "own");
  gitfx::commit_file(folder("own"), "work.txt", "mine\n", "work of its own");
  ASSERT_NO_FATAL_FAILURE(left({Entry{folder("own"), repo_, "own", "create_worktree"}}));
  {
    Record record(file(), remover_, known_as({}));
    record.recover();
    ASSERT_EQ(record.kept().size(), 1u);
  }
  for (const auto& no : gitfx::no_answers()) {
    SCOPED_TRACE("a kept branch: " + no.how);
    gitfx::FakeGit fake(tmp_, "git-script");
    fake.script(gitfx::failing("show-ref", no.ending));
    Record record(file(), remover_, known_as({}));
    record.recover();
    EXPECT_EQ(record.kept().size(), 1u);
  }
  gitfx::sh(repo_, {"branch", "-D", "own"});
  Record last(file(), remover_, known_as({}));
  last.recover();
  EXPECT_TRUE(last.kept().empty());
  EXPECT_TRUE(remover_.wait_idle(sync::deadline_after(testing::kPatience)));
}

// A make that cannot learn whether its branch is there refuses the add before it records anything:
// a user's branch a failed query missed is never recorded as the add's, so no take-back deletes it.
TEST_F(MakingsTest, AMakeThatCannotTellWhetherItsBranchIsThereRefusesTheAdd) {
  gitfx::sh(repo_, {"branch", "users"});
  Record record(file(), remover_, known_as({}));
  for (const auto& no : gitfx::no_answers()) {
    SCOPED_TRACE(no.how);
    {
      Batch batch(record, "create_worktree");
      gitfx::FakeGit fake(tmp_, "git-script");
      fake.script(gitfx::failing("show-ref", no.ending));
      auto made = make(Want::on_branch(repo_, folder("users"), "users", std::nullopt));
      ASSERT_FALSE(made) << "made " << made->folder;
      EXPECT_NE(made.error().fmt().find(no.says), std::string::npos) << made.error().fmt();
      EXPECT_EQ(*read_record(file()), std::vector<Entry>{});
    }  // git answers again when the batch settles
    EXPECT_EQ(std::ranges::count(gitfx::local_branches(repo_), "users"), 1);
    EXPECT_FALSE(stdfs::exists(folder("users")));
    EXPECT_EQ(*read_record(file()), std::vector<Entry>{});
  }
}

// A task hub's folder goes through the same door: on disk in the record before it is made, kept
// once a task names it, taken back otherwise, at the request's end or, after a kill, at the next
// start. A take-back deletes the links, the brief and the empty contracts folder a request puts in
// it; a folder that holds anything else is moved aside with it and recorded. A folder that is there
// already is not the request's: never recorded.
TEST_F(MakingsTest, AHubFolderIsKeptOnceATaskNamesItAndTakenBackWithOnlyWhatARequestPutsInIt) {
  const stdfs::path target = folder("target");
  stdfs::create_directories(target);
  testing::write_file(target / "keep.txt", "target\n");
  const auto fill = [&](const stdfs::path& hub) {
    stdfs::create_directories(hub / "contracts");
    testing::write_file(hub / "BRIEF.md", "# Ship\n");
    stdfs::create_directory_symlink(target, hub / "api");
  };
  struct Case {
    std::string name;
    bool named;                                     // a task's hub names the folder
    std::function<void(const stdfs::path&)> extra;  // what else is in it
    bool killed;                                    // left by a killed runtime, settled at the start
    std::string kept_why;                           // moved aside, for this reason
  };
  const auto users_file = [](const stdfs::path& hub) { testing::write_file(hub / "notes.md", "mine\n"); };
  const auto users_contract = [](const stdfs::path& hub) {
    testing::write_file(hub / "contracts" / "api.md", "mine\n");
  };
  const auto nothing = [](const stdfs::path&) {};
  const std::vector<Case> cases = {
      {"named", true, nothing, false, ""},
      {"dropped", false, nothing, false, ""},
      {"dropped-with-notes", false, users_file, false, "it holds notes.md"},
      {"left", false, nothing, true, ""},
      {"left-named", true, nothing, true, ""},
      {"left-with-notes", false, users_file, true, "it holds notes.md"},
      {"left-with-contract", false, users_contract, true, "it holds contracts"},
  };
  std::set<stdfs::path> named;
  std::vector<Entry> left_behind;
  for (const Case& c : cases) {
    const stdfs::path hub = tmp_ / "hubs" / c.name;
    if (c.named) named.insert(hub);
    if (c.killed) {
      stdfs::create_directories(hub);
      left_behind.push_back(Entry{hub, {}, std::nullopt, "task_create_hub", "", Keeper::hub});
      fill(hub);
      c.extra(hub);
    }
  }
  ASSERT_NO_FATAL_FAILURE(left(left_behind));
  Record record(file(), remover_, known_as(named));
  record.recover();
  {
    Batch batch(record, "task_create_hub");
    for (const Case& c : cases) {
      if (c.killed) continue;
      const stdfs::path hub = tmp_ / "hubs" / c.name;
      ASSERT_TRUE(make_hub_folder(hub));
      const auto noted = read_record(file());
      ASSERT_TRUE(noted.has_value());
      ASSERT_FALSE(noted->empty());
      EXPECT_EQ(noted->back().folder, hub);
      EXPECT_EQ(noted->back().keeper, Keeper::hub);
      fill(hub);
      c.extra(hub);
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path hub = tmp_ / "hubs" / c.name;
    EXPECT_EQ(stdfs::exists(hub), c.named);
    const auto aside = kept_beside(hub);
    ASSERT_EQ(aside.size(), c.kept_why.empty() ? 0u : 1u);
    if (!c.kept_why.empty()) {
      EXPECT_TRUE(stdfs::exists(aside[0] / "BRIEF.md"));
      EXPECT_TRUE(std::ranges::any_of(record.kept(), [&](const Kept& k) {
        return k.was == hub && k.folder == aside[0] && !k.branch && k.request == "task_create_hub" &&
               k.why == c.kept_why;
      }));
    }
  }
  EXPECT_EQ(gitfx::read_text(target / "keep.txt"), "target\n");
  EXPECT_EQ(*read_record(file()), std::vector<Entry>{});

  // One that is there is not the request's.
  Batch batch(record, "task_mount");
  ASSERT_TRUE(make_hub_folder(tmp_ / "hubs" / "named"));
  EXPECT_EQ(*read_record(file()), std::vector<Entry>{});
  batch.settle();
  EXPECT_TRUE(stdfs::exists(tmp_ / "hubs" / "named" / "BRIEF.md"));
}

// A managed project's folder, on a new repository with the one commit its request makes, or plain.
TEST_F(MakingsTest, AProjectFolderIsKeptOnceAProjectIsThereAndTakenBackWithOnlyWhatItsRequestMade) {
  const auto start_repository = [](const stdfs::path& dir) {
    (void)gitfx::sh(dir, {"init", "-q", "-b", "main"});
    (void)gitfx::sh(dir, {"commit", "-q", "--allow-empty", "-m", "init"});
  };
  const auto users_file = [](const stdfs::path& dir) { testing::write_file(dir / "notes.md", "mine\n"); };
  const auto users_commit = [](const stdfs::path& dir) {
    (void)gitfx::sh(dir, {"commit", "-q", "--allow-empty", "-m", "mine"});
  };
  const auto users_repository = [](const stdfs::path& dir) {
    (void)gitfx::sh(dir, {"init", "-q", "-b", "main"});
  };
  const auto nothing = [](const stdfs::path&) {};
  struct Case {
    std::string name;
    bool repository;  // its request starts a repository in it
    bool named;       // a project of the registry is there
    bool killed;      // left by a killed runtime, settled at the start
    bool filled;      // the request's repository (when it makes one) was made before the stop
    std::function<void(const stdfs::path&)> extra;  // what else is in it
    std::string kept_why;                           // moved aside, for this reason
  };
  const std::vector<Case> cases = {
      {"named", true, true, false, true, nothing, ""},
      {"dropped", true, false, false, true, nothing, ""},
      {"dropped-plain", false, false, false, true, nothing, ""},
      {"dropped-with-notes", true, false, false, true, users_file, "it holds notes.md"},
      {"left", true, false, true, true, nothing, ""},
      {"left-named", true, true, true, true, nothing, ""},
      {"left-before-its-repository", true, false, true, false, nothing, ""},
      {"left-with-a-commit", true, false, true, true, users_commit,
       "its repository holds 2 commits; its request makes one"},
      {"left-plain-with-a-repository", false, false, true, true, users_repository, "it holds .git"},
  };
  const auto at = [&](const Case& c) { return tmp_ / "projects" / c.name; };
  std::set<stdfs::path> named;
  std::vector<Entry> left_behind;
  for (const Case& c : cases) {
    if (c.named) named.insert(at(c));
    if (!c.killed) continue;
    stdfs::create_directories(at(c));
    left_behind.push_back(Entry{at(c), c.repository ? at(c) : stdfs::path(), std::nullopt,
                                "create_managed_project", "", Keeper::project});
    if (c.repository && c.filled) start_repository(at(c));
    c.extra(at(c));
  }
  ASSERT_NO_FATAL_FAILURE(left(left_behind));
  Record record(file(), remover_, known_as(named));
  record.recover();
  {
    Batch batch(record, "create_managed_project");
    for (const Case& c : cases) {
      if (c.killed) continue;
      const auto fill = [&]() -> Result<void> {
        // Recorded before anything is made in it.
        const auto noted = read_record(file());
        EXPECT_TRUE(noted && !noted->empty() && noted->back().folder == at(c) &&
                    noted->back().keeper == Keeper::project);
        if (c.repository) start_repository(at(c));
        c.extra(at(c));
        return {};
      };
      ASSERT_TRUE(make_project_folder(at(c), c.repository, fill));
    }
  }
  ASSERT_TRUE(remover_.wait_idle(sync::Deadline::max()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stdfs::exists(at(c)), c.named);
    const auto aside = kept_beside(at(c));
    ASSERT_EQ(aside.size(), c.kept_why.empty() ? 0u : 1u);
    if (!c.kept_why.empty()) {
      EXPECT_TRUE(stdfs::exists(aside[0] / ".git"));
      EXPECT_TRUE(std::ranges::any_of(record.kept(), [&](const Kept& k) {
        return k.was == at(c) && k.folder == aside[0] && k.request == "create_managed_project" &&
               k.why == c.kept_why;
      }));
    }
  }
  EXPECT_EQ(*read_record(file()), std::vector<Entry>{});

  // A folder that is there is never the request's: refused, with nothing recorded or touched.
  Batch batch(record, "create_managed_project");
  bool filled = false;
  const auto refused = make_project_folder(tmp_ / "projects" / "named", true, [&]() -> Result<void> {
    filled = true;
    return {};
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), error::Kind::occupied_path);
  EXPECT_FALSE(filled);
  EXPECT_EQ(*read_record(file()), std::vector<Entry>{});
  batch.settle();
  EXPECT_TRUE(stdfs::exists(tmp_ / "projects" / "named" / ".git"));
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
