// Renaming, adopting and ordering worktrees, and the git worktrees a project could adopt. The
// operations run on a real runtime state whose registry is saved in a temporary data root, so each
// case sees what the runtime keeps in memory, what it wrote and whether it announced the change;
// adoption and the joinable list run against real repositories.
#include "tasks/worktrees/worktrees.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "git/git_fixture.h"
#include "support/agents.h"
#include "support/base/temp_dir.h"
#include "support/records.h"
#include "support/test_shared.h"

namespace talvo::tasks {
namespace {

namespace stdfs = std::filesystem;
namespace gitfx = testing::gitfx;
using testing::TempDir;

// The name repeats the id, so a later rename or adoption shows as a name that differs from it.
registry::WorktreeRec tree(std::string id, stdfs::path path, bool is_main = false) {
  registry::WorktreeRec w;
  w.id = std::move(id);
  w.path = std::move(path);
  w.name = w.id;
  w.is_main = is_main;
  return w;
}

// Kind is left at its default; cases that need a folder project set it themselves.
registry::ProjectRec project(std::string id, stdfs::path path, std::vector<registry::WorktreeRec> trees) {
  registry::ProjectRec p;
  p.id = std::move(id);
  p.path = std::move(path);
  p.worktrees = std::move(trees);
  return p;
}

// Reduces records to their ids in list order, so that order can be compared without the other
// fields. It works for projects and worktrees alike.
template <class Rec>
std::vector<std::string> ids_of(const std::vector<Rec>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.id);
  return out;
}

// A runtime state on a private data root, with its event channel watched.
class WorktreesTest : public ::testing::Test {
 protected:
  // Nothing is written here, so registry.json does not exist until an operation saves it. Cases
  // rely on that to show that a refusal saved nothing, and saved() makes sense only after a
  // successful operation.
  void start(registry::Registry reg) {
    shared_ = testing::make_test_shared(dir_.path(), std::move(reg));
    events_.emplace(shared_->events.subscribe());
  }

  // The temporary lock lasts until the copy is complete, so the caller compares a snapshot and not
  // the live registry.
  registry::Registry memory() { return *shared_->registry.lock(); }
  // What registry.json holds.
  registry::Registry saved() {
    // Reading the text again proves that the change can be parsed back, not only that some file
    // was written.
    auto loaded = registry::Registry::from_text(gitfx::read_text(shared_->paths.registry()));
    EXPECT_TRUE(loaded) << loaded.error().fmt();
    return loaded ? *loaded : registry::Registry{};
  }
  // Counting takes the events off the subscriber, so each call covers only the time since the call
  // before.
  std::size_t announced() { return testing::count_events(*events_, "registry.changed"); }

  // A folder where registry.json goes: every save fails.
  void block_saves() { stdfs::create_directories(shared_->paths.registry() / "blocker"); }

  // Declared first and so destroyed last: the state's data root stays in place for as long as the
  // state exists.
  TempDir dir_;
  // The temporary folder as git names it, its links resolved.
  const stdfs::path base_ = stdfs::canonical(dir_.path());
  // Empty until start() builds it; a derived fixture can therefore prepare its repositories first.
  std::shared_ptr<state::RuntimeState> shared_;
  std::optional<sync::Subscriber<protocol::Frame>> events_;
};

// -------------------------------------------------------------------------------------------
// Order

TEST(OrderByIds, NamedRecordsFirstInTheirOrderTheRestAsTheyWere) {
  struct Case {
    std::vector<std::string> ids;
    std::vector<std::string> want;
  };
  // Ids that match nothing are skipped and a repeated id counts at its first place. So {"x", "c",
  // "", "y"} moves only "c" to the front and leaves a, b, d behind it, and {"b", "b", "a", "b"}
  // gives b, a, then c and d.
  const Case cases[] = {
      {{}, {"a", "b", "c", "d"}},
      {{"d", "c", "b", "a"}, {"d", "c", "b", "a"}},
      {{"c", "a"}, {"c", "a", "b", "d"}},
      {{"x", "c", "", "y"}, {"c", "a", "b", "d"}},
      {{"b", "b", "a", "b"}, {"b", "a", "c", "d"}},
      {{"d"}, {"d", "a", "b", "c"}},
  };
  for (const auto& c : cases) {
    // Rebuilt for each row, so every order starts from a, b, c, d.
    std::vector<registry::WorktreeRec> list = {tree("a", "/a"), tree("b", "/b"), tree("c", "/c"),
                                               tree("d", "/d")};
    order_by_ids(list, c.ids);
    EXPECT_EQ(ids_of(list), c.want) << ::testing::PrintToString(c.ids);
  }
}

// Without a project the ids order the projects; with one they order that project's worktrees only.
TEST_F(WorktreesTest, ReorderSortsProjectsOrOneProjectsWorktreesAndSaves) {
  registry::Registry reg;
  reg.projects = {
      project("p1", "/r/p1", {tree("w1", "/r/p1", true)}),
      project("p2", "/r/p2", {tree("w2", "/r/p2", true), tree("w2a", "/r/p2a"), tree("w2b", "/r/p2b")}),
      project("p3", "/r/p3", {tree("w3", "/r/p3", true)})};
  start(reg);
  struct Case {
    std::vector<std::string> ids;
    std::optional<std::string> project;
    std::vector<std::string> projects;
    std::vector<std::string> p2_trees;
  };
  // The rows build on each other. In the first, "w2b" is a worktree id and is ignored while
  // projects are sorted, so only "p3" moves. In the third, "p1" means nothing inside "p2", which
  // leaves w2b, w2a and then the unnamed "w2": the main worktree is not held in first place. The
  // fourth sorts the projects and keeps that worktree order.
  const Case cases[] = {
      {{"p3", "w2b"}, std::nullopt, {"p3", "p1", "p2"}, {"w2", "w2a", "w2b"}},
      {{}, std::nullopt, {"p3", "p1", "p2"}, {"w2", "w2a", "w2b"}},
      {{"w2b", "p1", "w2a"}, "p2", {"p3", "p1", "p2"}, {"w2b", "w2a", "w2"}},
      {{"p2", "p1", "p3"}, std::nullopt, {"p2", "p1", "p3"}, {"w2b", "w2a", "w2"}},
  };
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.ids) + " in " + c.project.value_or("(projects)");
    auto snap = reorder(*shared_, c.ids, c.project);
    ASSERT_TRUE(snap) << snap.error().fmt();
    // Memory and file must agree after every row, including the one with no ids.
    for (const registry::Registry& r : {memory(), saved()}) {
      EXPECT_EQ(ids_of(r.projects), c.projects) << label;
      EXPECT_EQ(ids_of((*r.project("p2"))->worktrees), c.p2_trees) << label;
    }
    EXPECT_EQ(ids_of(snap->projects), c.projects) << label << ": the reply's snapshot shows the new order";
    EXPECT_EQ(announced(), 1u) << label << ": announced even when nothing moved";
  }

  const auto before = memory();
  // "w1" exists, but the project is unknown, so the request is refused before anything is sorted,
  // saved or announced.
  auto unknown = reorder(*shared_, {"w1"}, std::string("nope"));
  EXPECT_EQ(gitfx::error_of(unknown), "unknown project");
  EXPECT_EQ(memory(), before);
  EXPECT_EQ(announced(), 0u);
}

// -------------------------------------------------------------------------------------------
// Rename

TEST_F(WorktreesTest, RenameStoresTheTrimmedNameAndRefusesWhatIsNotItsToName) {
  // Three kinds of worktree are needed: a main one, an ordinary one, and the root of a multi-repo
  // task, which belongs to a task and not to a project.
  registry::Registry reg;
  reg.projects = {project("p1", "/r/p1", {tree("w1", "/r/p1", true), tree("w2", "/r/p1-feat")})};
  registry::TaskRec hubbed;
  hubbed.id = "t-1";
  hubbed.hub = registry::TaskHub{"ship", "/r/hubs/ship", "root", tree("root", "/r/hubs/ship", true), {}};
  reg.tasks = {hubbed};
  start(reg);

  struct Refusal {
    std::string id;
    std::string name;
    std::string error;
  };
  // The pair "nope" with a blank name shows that the name is checked before the id is looked up;
  // with a real name the same id gives "unknown worktree".
  const Refusal refusals[] = {
      {"w2", "", "Name can't be empty."},
      {"w2", " \t\n ", "Name can't be empty."},
      {"nope", "   ", "Name can't be empty."},
      {"w1", "Main", "The main worktree is named after its branch."},
      {"root", "Hub", "Rename a multi-repo task with task_update."},
      {"nope", "Other", "unknown worktree"},
  };
  for (const auto& c : refusals) {
    EXPECT_EQ(gitfx::error_of(rename_worktree(*shared_, c.id, c.name)), c.error)
        << c.id << " '" << c.name << "'";
  }
  // start() was given a copy, so `reg` still holds the state from before the refusals.
  EXPECT_EQ(memory(), reg) << "refusals change nothing";
  EXPECT_EQ(announced(), 0u);

  // Blanks are cut at both ends only: the two spaces inside "Feature  X" stay.
  auto snap = rename_worktree(*shared_, "w2", "  Feature  X \n");
  ASSERT_TRUE(snap) << snap.error().fmt();
  for (const registry::Registry& r : {memory(), saved()}) EXPECT_EQ((*r.worktree("w2"))->name, "Feature  X");
  EXPECT_EQ(snap->projects.at(0).worktrees.at(1).name, "Feature  X");
  EXPECT_EQ(announced(), 1u);
}

// All three operations share one rule: a change that cannot be saved is undone in memory.
// Otherwise the next successful save would write a change the caller was told had failed.
TEST_F(WorktreesTest, FailedSaveIsReturnedTakesTheChangeBackAndAnnouncesNothing) {
  registry::Registry reg;
  reg.projects = {project("p1", "/r/p1", {tree("w1", "/r/p1", true), tree("w2", "/r/p1-feat")}),
                  project("p2", "/r/p2", {tree("w3", "/r/p2", true)})};
  start(reg);
  // No save has happened yet, so the path is still free for the blocking folder.
  block_saves();

  auto renamed = rename_worktree(*shared_, "w2", "Renamed");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().kind(), error::Kind::io) << renamed.error().fmt();
  auto ordered = reorder(*shared_, {"p2"}, std::nullopt);
  ASSERT_FALSE(ordered);
  EXPECT_EQ(ordered.error().kind(), error::Kind::io) << ordered.error().fmt();
  // With no paths there is no git lookup, so the request gets as far as the save even though
  // "/r/p1" is not a real repository.
  auto joined = join_worktrees(*shared_, "p1", {});
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().kind(), error::Kind::io) << joined.error().fmt();

  // The registry is compared as a whole, so a leftover new name or a leftover new order would both
  // show.
  EXPECT_EQ(memory(), reg) << "nothing of the refused changes stays in memory";
  EXPECT_EQ(announced(), 0u);
}

// -------------------------------------------------------------------------------------------
// Join

class JoinTest : public WorktreesTest {
 protected:
  // The base class is built first, so base_ is ready here. The second worktree is added without a
  // branch name, which gives the cases one worktree that has no branch to be named after.
  JoinTest() {
    repo_ = gitfx::make_repo(base_ / "repo");
    feat_ = gitfx::add_git_worktree(repo_, base_ / "repo-feat", "feat");
    loose_ = gitfx::add_git_worktree(repo_, base_ / "repo-loose");
  }

  // The pointer leads into `r`, so it is valid only while that registry lives and is not changed.
  // A null result means no task points at the worktree.
  const registry::TaskRec* task_of(const registry::Registry& r, const std::string& worktree_id) {
    for (const auto& t : r.tasks) {
      if (t.worktree_id == worktree_id) return &t;
    }
    return nullptr;
  }

  stdfs::path repo_, feat_, loose_;
};

TEST_F(JoinTest, AdoptsListedWorktreesWithATaskEachAndKnowsTheRegisteredOnes) {
  registry::Registry reg;
  reg.projects = {testing::one_tree_project(repo_)};
  start(reg);

  // One id comes back per path, in request order, even where nothing is added: the four paths are
  // a new worktree, another spelled with a trailing slash, the registered main folder and a repeat
  // of the first.
  auto joined =
      join_worktrees(*shared_, "p1", {feat_.string(), loose_.string() + "/", repo_.string(), feat_.string()});
  ASSERT_TRUE(joined) << joined.error().fmt();
  const auto& ids = joined->worktree_ids;
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids[2], "w1") << "the main folder is the registered main worktree";
  EXPECT_EQ(ids[3], ids[0]) << "a folder joined once is not added again";
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(announced(), 1u);

  for (const registry::Registry& r : {memory(), saved()}) {
    const auto& trees = (*r.project("p1"))->worktrees;
    // Only two records were added, after the main worktree and in the order of the request.
    ASSERT_EQ(ids_of(trees), (std::vector<std::string>{"w1", ids[0], ids[1]}));
    struct Want {
      std::string id;
      std::string name;
      std::optional<std::string> branch;
      stdfs::path path;  // as git lists it, however the request spelled it
    };
    // A worktree on a branch takes the branch's name. The one without a branch is called
    // "worktree" and its task stores no branch.
    for (const Want& w :
         {Want{ids[0], "feat", "feat", feat_}, Want{ids[1], "worktree", std::nullopt, loose_}}) {
      const registry::WorktreeRec& rec = **r.worktree(w.id);
      EXPECT_EQ(rec.name, w.name);
      // Compares the stored text itself, so the trailing slash of the request must not have been
      // kept.
      EXPECT_EQ(rec.path.native(), w.path.native());
      EXPECT_FALSE(rec.is_main);
      // The link has to hold both ways: the task names the worktree, and the worktree names the
      // task.
      const registry::TaskRec* task = task_of(r, w.id);
      ASSERT_NE(task, nullptr) << w.name << " gets a task";
      EXPECT_EQ(rec.task, task->id);
      EXPECT_EQ(task->title, w.name);
      EXPECT_EQ(task->stage, registry::Stage::in_progress);
      EXPECT_EQ(task->branch, w.branch);
      EXPECT_EQ(task->project_id, "p1");
    }
  }
  // Three worktrees and two tasks: the main folder and the repeated path brought neither a record
  // nor a task.
  EXPECT_EQ(joined->snapshot.projects.at(0).worktrees.size(), 3u);
  EXPECT_EQ(joined->snapshot.tasks.size(), 2u);
}

TEST_F(JoinTest, RefusalsEndTheRequestUnsavedAndUnannounced) {
  registry::Registry reg;
  reg.projects = {testing::one_tree_project(repo_)};
  // A folder project has no git worktree list at all, so it is refused before its path is compared
  // with anything.
  registry::ProjectRec plain = project("p2", base_ / "plain", {tree("w2", base_ / "plain", true)});
  plain.kind = protocol::ProjectKind::folder;
  stdfs::create_directories(plain.path);
  reg.projects.push_back(plain);
  start(reg);
  // The folder exists on disk but git does not list it, so existing is not enough to be adopted.
  stdfs::create_directories(base_ / "stray");

  struct Case {
    std::string project;
    std::vector<std::string> paths;
    std::string error;
  };
  const Case cases[] = {
      {"nope", {feat_.string()}, "unknown project"},
      {"", {feat_.string()}, "unknown project"},
      {"p2", {(base_ / "plain").string()}, "not a git repository"},
      {"p1", {""}, "that worktree is not in git worktree list"},
      {"p1", {(base_ / "stray").string()}, "that worktree is not in git worktree list"},
  };
  // None of these rows gets as far as adopting anything; the request that fails halfway is tested
  // separately below.
  for (const auto& c : cases) {
    EXPECT_EQ(gitfx::error_of(join_worktrees(*shared_, c.project, c.paths)), c.error)
        << c.project << " " << ::testing::PrintToString(c.paths);
  }
  EXPECT_EQ(memory(), reg);
  EXPECT_EQ(announced(), 0u);

  // A worktree adopted before the refusal goes with it: nothing stays in memory for the next save.
  EXPECT_EQ(gitfx::error_of(join_worktrees(*shared_, "p1", {feat_.string(), (base_ / "stray").string()})),
            "that worktree is not in git worktree list");
  // The good path came first in the request, so its adoption had already begun when the stray one
  // was refused.
  EXPECT_EQ(memory(), reg);
  EXPECT_FALSE(stdfs::exists(shared_->paths.registry())) << "nothing saved";
  EXPECT_EQ(announced(), 0u);

  // No paths: nothing is looked up, the registry is saved and announced, without that adoption.
  for (const std::string id : {"nope", ""}) {
    // Even an unknown or empty project id succeeds here, since the project is only needed once
    // there is a path to look up.
    auto none = join_worktrees(*shared_, id, {});
    ASSERT_TRUE(none) << none.error().fmt();
    EXPECT_TRUE(none->worktree_ids.empty());
    EXPECT_EQ(announced(), 1u) << id;
  }
  // The file was written by these empty requests, after the refused one. One worktree in it means
  // that no part of the earlier adoption was left in memory to be saved.
  EXPECT_EQ((*saved().project("p1"))->worktrees.size(), 1u);
}

// The stored kind can be out of date, so joining has to look at the folder as it is now and
// correct the record.
TEST_F(JoinTest, AFolderProjectThatBecameARepositoryJoinsAsAGitProject) {
  const stdfs::path folder = base_ / "later";
  stdfs::create_directories(folder);
  registry::Registry reg;
  registry::ProjectRec plain = project("p2", folder, {tree("w2", folder, true)});
  plain.kind = protocol::ProjectKind::folder;
  reg.projects = {plain};
  start(reg);
  // The same request shape fails while the folder is plain, which shows that the later success
  // comes from the new repository and not from a lenient check.
  ASSERT_EQ(gitfx::error_of(join_worktrees(*shared_, "p2", {(base_ / "later-feat").string()})),
            "not a git repository");

  gitfx::make_repo(folder);
  const stdfs::path wt = gitfx::add_git_worktree(folder, base_ / "later-feat", "later-feat");
  auto joined = join_worktrees(*shared_, "p2", {wt.string()});
  ASSERT_TRUE(joined) << joined.error().fmt();
  // Keeps the copy alive while the lookups below point into it.
  const auto now = memory();
  // The kind was corrected along with the adoption, not only for the length of the request.
  EXPECT_EQ((*now.project("p2"))->kind, protocol::ProjectKind::git);
  EXPECT_EQ((**now.worktree(joined->worktree_ids.at(0))).name, "later-feat");
}

// -------------------------------------------------------------------------------------------
// Joinable worktrees

TEST_F(JoinTest, JoinableListsOnlyWorktreesTheProjectHasNot) {
  // With these two the repository has four linked worktrees, enough to register some by another
  // spelling and leave others out.
  const stdfs::path other = gitfx::add_git_worktree(repo_, base_ / "repo-other", "other");
  const stdfs::path extra = gitfx::add_git_worktree(repo_, base_ / "repo-zextra", "zextra");
  // Registered paths reach folders another way than git names them.
  stdfs::create_directories(base_ / "links");
  // A comparison of path text would take these links for different folders and offer worktrees
  // that are already registered.
  stdfs::create_directory_symlink(repo_, base_ / "links" / "main");
  stdfs::create_directory_symlink(other, base_ / "links" / "other");

  const Json all = Json::array(
      {Joinable{feat_.string(), "feat"}.to_json(), Joinable{loose_.string(), {}}.to_json(),
       Joinable{other.string(), "other"}.to_json(), Joinable{extra.string(), "zextra"}.to_json()});
  // A missing branch is written as an explicit null, so the reader always finds the key.
  EXPECT_EQ(all[1], (Json{{"path", loose_.string()}, {"branch", nullptr}}));
  struct Case {
    std::vector<stdfs::path> registered;
    Json want;
  };
  // The second row registers the main folder and changes nothing, because it is not offered even
  // when nothing is registered. The third reaches "other" through a link and "zextra" with a
  // trailing slash; both are recognised, which leaves feat and loose. The last registers all four,
  // one of them with a "/." ending, and the list is empty.
  const Case cases[] = {
      {{}, all},
      {{repo_}, all},
      {{base_ / "links" / "main", base_ / "links" / "other", extra.string() + "/"}, {all[0], all[1]}},
      {{feat_, loose_ / ".", other, extra}, Json::array()},
  };
  for (const auto& c : cases) {
    // The repository is also named through a link here, so its main folder must still be
    // recognised and left out.
    auto found = joinable_worktrees(base_ / "links" / "main", c.registered);
    ASSERT_TRUE(found) << found.error().fmt();
    Json got = Json::array();
    for (const auto& j : *found) got.push_back(j.to_json());
    EXPECT_EQ(got, c.want) << ::testing::PrintToString(c.registered);
  }
}

TEST_F(JoinTest, JoinableSkipsFoldersWithoutATextNameAndFailsOutsideARepository) {
  // The byte 0xff never occurs in valid UTF-8, so this path cannot be sent as JSON text.
  const stdfs::path odd = base_ / "repo-\xff-odd";
  gitfx::add_git_worktree(repo_, odd, "odd");
  auto found = joinable_worktrees(repo_, {});
  ASSERT_TRUE(found) << found.error().fmt();
  std::vector<std::string> paths;
  for (const auto& j : *found) paths.push_back(j.path);
  // The odd worktree is left out without failing the call, and the others are still listed.
  EXPECT_EQ(paths, (std::vector<std::string>{feat_.string(), loose_.string()}));

  stdfs::create_directories(base_ / "plain");
  // Outside a repository the result is an error from git and not an empty list, so a caller can
  // tell "nothing to join" from "not a repository".
  auto outside = joinable_worktrees(base_ / "plain", {});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().kind(), error::Kind::git) << outside.error().fmt();
}

}  // namespace
}  // namespace talvo::tasks
