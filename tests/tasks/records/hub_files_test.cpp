/*
 * Checks how a path inside a task hub becomes a real file, and what can be listed, read and
 * searched from there. A hub is a folder with files of its own and links to mounted worktrees; a
 * list of `MountTarget` values says which alias leads to which real folder. That list is derived
 * from the registry, for one task or for a choice of projects. A relative path is split and folded
 * as text, matched to a mount or the hub folder, and then resolved on disk, where it must stay
 * below that root. Name search and content search instead visit the hub folder and each target,
 * then merge the results under one limit.
 */
#include "tasks/records/hub_files.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/sync/basics.h"
#include "git/git_fixture.h"
#include "support/base/temp_dir.h"
#include "support/records.h"

namespace talvo::task_hub {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;
using testing::write_file;
using testing::gitfx::error_of;
using testing::gitfx::make_repo;
using Parts = std::vector<std::string>;

// Keeps the order of the entries, so comparing its result checks sorting and ranking too.
std::vector<std::string> paths_of(const std::vector<protocol::FileEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.path);
  return out;
}

// A hub folder as the runtime builds it: "BRIEF.md", "contracts" with one file, and links "api"
// and "web" to two real repositories that are the hub's targets.
struct Hub {
  // Must stay the first member: the paths below are initialised from it in order of declaration.
  TempDir tmp;
  stdfs::path dir = tmp / "hubs/feature";
  stdfs::path api = tmp / "repos/api";
  stdfs::path web = tmp / "repos/web";
  std::vector<MountTarget> targets;

  // `make_repo` supplies the README that the listings below expect. The files written after it are
  // never added to git, so the searches have to find untracked files as well.
  Hub() {
    make_repo(api);
    make_repo(web);
    write_file(api / "src/main.rs", "fn main() {}\n");
    write_file(api / "src/lib.rs", "pub fn lib() {}\n");
    write_file(web / "index.html", "<html></html>\n");
    write_file(dir / "BRIEF.md", "# Feature\n");
    write_file(dir / "contracts/api.yaml", "openapi: 3\n");
    stdfs::create_directory_symlink(api, dir / "api");
    stdfs::create_directory_symlink(web, dir / "web");
    // The links show the mounts on disk, but this list is what makes them mounts: a link without
    // an entry here is just a link that leads out of the hub. The last field says whether the
    // folder is a git repository.
    targets = {{"api", api, true}, {"web", web, true}};
  }
};

// ---------------------------------------------------------------------------------------------
// Paths

TEST(HubRelParts, SplitsFoldsAndRefusesClimbingOut) {
  // Folding is done on the text alone. "api/a/b/../../c" drops "b", then "a", and leaves "api/c".
  // The first part can never be folded away: "api/src/.." is the mount "api", but "api/.." is
  // refused, although it would name the hub folder itself. Backslashes separate like slashes, and
  // a tilde matters only at the start.
  struct Case {
    std::string rel;
    std::optional<Parts> parts;  // none: refused as outside the worktree
  };
  const std::vector<Case> cases = {
      {"", Parts{}},
      {"./", Parts{}},
      {".//.", Parts{}},
      {"BRIEF.md", Parts{"BRIEF.md"}},
      {"api/src/main.rs", Parts{"api", "src", "main.rs"}},
      {"api//src/./main.rs", Parts{"api", "src", "main.rs"}},
      {"api\\src\\main.rs", Parts{"api", "src", "main.rs"}},
      {"api/src/../lib.rs", Parts{"api", "lib.rs"}},
      {"api/src/..", Parts{"api"}},
      {"api/a/b/../../c", Parts{"api", "c"}},
      {"name with ~ inside/x", Parts{"name with ~ inside", "x"}},
      {"api/..", std::nullopt},
      {"../x", std::nullopt},
      {"..", std::nullopt},
      {"api/src/../../..", std::nullopt},
      {"./../BRIEF.md", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"\\etc\\passwd", std::nullopt},
      {"~/x", std::nullopt},
      {"~", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = hub_rel_parts(c.rel);
    if (c.parts) {
      ASSERT_TRUE(got) << c.rel << ": " << error_of(got);
      EXPECT_EQ(*got, *c.parts) << c.rel;
      // The two functions must agree: a path is the hub root exactly when it folds to no parts,
      // and a refused path is not the root.
      EXPECT_EQ(is_hub_root_rel(c.rel), c.parts->empty()) << c.rel;
    } else {
      // The message repeats the path as it was given, so "\\etc\\passwd" keeps its backslashes.
      EXPECT_EQ(error_of(got), "path is outside this Worktree: " + c.rel) << c.rel;
      EXPECT_FALSE(is_hub_root_rel(c.rel)) << c.rel;
    }
  }
}

TEST(ResolveHubPath, ReachesMountsAndTheHubFolderOnly) {
  Hub hub;
  // Results are canonical paths, so the expected ones must be too; the temporary folder may itself
  // lie behind a link.
  const stdfs::path main_rs = stdfs::canonical(hub.api / "src/main.rs");
  // There is no "x" in the repository: "api/x/.." is folded away before the disk is asked, where a
  // lookup by the system would fail on the missing folder.
  for (const std::string rel :
       {"api/src/main.rs", "api//src/./main.rs", "api\\src\\main.rs", "api/x/../src/main.rs"}) {
    const auto got = resolve_hub_path(hub.dir, hub.targets, rel);
    ASSERT_TRUE(got) << rel << ": " << error_of(got);
    EXPECT_EQ(*got, main_rs) << rel;
  }
  // The roots themselves are valid results: the empty path gives the hub folder, and "web" or
  // "api/src/.." gives the worktree behind the link and not the link.
  struct Case {
    std::string rel;
    stdfs::path want;
  };
  for (const auto& c : std::vector<Case>{{"", hub.dir},
                                         {"./", hub.dir},
                                         {"BRIEF.md", hub.dir / "BRIEF.md"},
                                         {"contracts/api.yaml", hub.dir / "contracts/api.yaml"},
                                         {"api/src/..", hub.api},
                                         {"web", hub.web}}) {
    const auto got = resolve_hub_path(hub.dir, hub.targets, c.rel);
    ASSERT_TRUE(got) << c.rel << ": " << error_of(got);
    EXPECT_EQ(*got, stdfs::canonical(c.want)) << c.rel;
  }
  EXPECT_EQ(error_of(resolve_hub_path(hub.dir, hub.targets, "api/missing.rs")),
            "no such file: api/missing.rs");
  // The alias is unknown and the hub has no such entry, so this is a missing file and not a path
  // outside. The message again keeps the backslash.
  EXPECT_EQ(error_of(resolve_hub_path(hub.dir, hub.targets, "nowhere\\x")), "no such file: nowhere\\x");
  for (const std::string rel : {"api/..", "../x", "/etc/passwd", "~/x"}) {
    EXPECT_EQ(error_of(resolve_hub_path(hub.dir, hub.targets, rel)), "path is outside this Worktree: " + rel);
  }
}

// Folding the text cannot see links, so the containment check is repeated on the canonical path. A
// mount is measured against its own worktree, everything else against the hub folder.
TEST(ResolveHubPath, RefusesLinksThatLeadOutOfTheirRoot) {
  Hub hub;
  write_file(hub.tmp / "secret/key", "k\n");
  stdfs::create_directory_symlink(hub.tmp / "secret", hub.api / "escape");
  // Here the message names the place the link leads to, in contrast to a path refused for its
  // text, which is quoted as given.
  const std::string outside =
      "path is outside this Worktree: " + stdfs::canonical(hub.tmp / "secret/key").string();
  EXPECT_EQ(error_of(resolve_hub_path(hub.dir, hub.targets, "api/escape/key")), outside);
  // A link in the hub folder itself leads out of it too.
  stdfs::create_directory_symlink(hub.tmp / "secret", hub.dir / "contracts/shared");
  EXPECT_EQ(error_of(resolve_hub_path(hub.dir, hub.targets, "contracts/shared/key")), outside);
  // A hub link whose mount is not among the targets resolves into its worktree, out of the hub.
  const std::vector<MountTarget> only_api = {hub.targets[0]};
  EXPECT_EQ(error_of(resolve_hub_path(hub.dir, only_api, "web/index.html")),
            "path is outside this Worktree: " + stdfs::canonical(hub.web / "index.html").string());
}

TEST(ResolveHubPath, GoneFoldersAreLost) {
  Hub hub;
  // Only the repository goes; the link "web" stays in the hub and now dangles. That has to read as
  // a lost worktree and not as a missing file.
  stdfs::remove_all(hub.web);
  EXPECT_EQ(error_of(resolve_hub_path(hub.dir, hub.targets, "web/index.html")), "worktree path is gone");
  // One lost mount must not block the others.
  EXPECT_TRUE(resolve_hub_path(hub.dir, hub.targets, "api/README"));
  EXPECT_EQ(error_of(list_files(hub.dir, hub.targets, "web")), "worktree path is gone");
  EXPECT_EQ(error_of(read_file(hub.dir, hub.targets, "web/index.html", 1 << 20, std::nullopt)),
            "worktree path is gone");
  // Once the hub folder is gone this is reported before the path is looked at: even "../x",
  // refused as outside while the hub exists, now gives the lost message.
  stdfs::remove_all(hub.dir);
  for (const std::string rel : {"", "BRIEF.md", "../x"}) {
    EXPECT_EQ(error_of(resolve_hub_path(hub.dir, hub.targets, rel)), "worktree path is gone") << rel;
  }
}

// ---------------------------------------------------------------------------------------------
// Targets

registry::ProjectRec project_at(std::string id, const stdfs::path& folder, std::string worktree_id) {
  // The helper sets an id of its own, which is replaced so that one registry can hold several
  // projects.
  auto p = testing::one_tree_project(folder, std::move(worktree_id));
  p.id = std::move(id);
  return p;
}

// A mount is matched through its worktree. "orphan" names a project the registry does not have,
// yet "w-docs" is found under another one and gives a target. "gone" names a known project but an
// unknown worktree and is left out.
TEST(MountTargetsForTask, OneTargetPerMountWhoseWorktreeIsKnown) {
  TempDir tmp;
  registry::Registry reg;
  reg.projects.push_back(project_at("p-api", tmp / "api", "w-api"));
  reg.projects.push_back(project_at("p-docs", tmp / "docs", "w-docs"));
  reg.projects.back().kind = protocol::ProjectKind::folder;
  reg.tasks.push_back(testing::hub_task(tmp / "hub", "p-api", "w-api", "api"));
  // Stays valid because no further task is added; the worktree pushed later goes into another
  // vector.
  auto& mounts = reg.tasks.back().hub->mounts;
  mounts.push_back({"docs", "p-docs", "w-docs", false});
  mounts.push_back({"gone", "p-api", "w-removed", true});
  mounts.push_back({"orphan", "p-unloaded", "w-docs", false});
  // A lost worktree whose folder is gone still gives its target.
  reg.projects[0].worktrees.push_back({.id = "w-lost", .path = tmp / "lost", .name = "lost", .lost = true});
  mounts.push_back({"lost", "p-api", "w-lost", true});

  // The targets follow the order of the mounts, and a skipped mount leaves no gap.
  EXPECT_EQ(mount_targets_for_task(reg, "t-hub"), (std::vector<MountTarget>{{"api", tmp / "api", true},
                                                                            {"docs", tmp / "docs", false},
                                                                            {"orphan", tmp / "docs", false},
                                                                            {"lost", tmp / "lost", true}}));
  EXPECT_EQ(mount_targets_for_task(reg, "t-none"), std::vector<MountTarget>{});
  EXPECT_EQ(mount_targets_for_task(reg, "t-hu"), std::vector<MountTarget>{});  // exact ids only
  // A task without a hub is an ordinary case and gives an empty list, just like an unknown id.
  reg.tasks.back().hub.reset();
  EXPECT_EQ(mount_targets_for_task(reg, "t-hub"), std::vector<MountTarget>{});
}

TEST(MountTargetsForProjects, SelectsProjectsAndDerivesUniqueAliases) {
  TempDir tmp;
  registry::Registry reg;
  // The reference points into `reg.projects`, and the next `add` may move that vector's elements.
  // Each returned reference has to be used up before `add` is called again.
  const auto add = [&](std::string id, const std::string& rel) -> registry::ProjectRec& {
    // The folder must exist, because a project whose picked folder is gone is left out.
    stdfs::create_directories(tmp / rel);
    reg.projects.push_back(project_at(id, tmp / rel, "w-" + id));
    return reg.projects.back();
  };
  add("one", "a/app");
  add("two", "b/app");
  // The hub already has a folder named "contracts", so this alias gets a suffix and becomes
  // "contracts-repo".
  add("con", "contracts");
  // A folder name of just a space and a tab leaves nothing for an alias, so "repo" stands in.
  add("blank", "c/ \t");
  // The alias ".git" would give the hub folder an entry that git takes for a repository; it
  // becomes ".git-repo".
  add("dot", ".git-like/.git");
  // The control character becomes a hyphen, which gives "x-y". The escape ends before the "y",
  // since that is no hex digit.
  add("odd", "d/x\x7fy");
  // Hidden projects do not appear when all are asked for; the expected list has no entry for this
  // one.
  add("hid", "hidden-one").hidden = true;
  add("folder", "plain").kind = protocol::ProjectKind::folder;
  // The main worktree is picked even when it is not the first.
  auto& picky = add("picky", "picky");
  picky.worktrees.front().is_main = false;
  stdfs::create_directories(tmp / "picky-main");
  picky.worktrees.push_back({.id = "w-picky-main", .path = tmp / "picky-main", .name = "m", .is_main = true});
  // Left out: no worktrees, a lost picked worktree (no fall-back), a picked folder that is gone.
  add("empty", "empty").worktrees.clear();
  auto& lost = add("lost", "lost");
  // The second worktree is not lost and its folder exists, so the project would show up if the
  // selection moved on to the next worktree.
  lost.worktrees.front().lost = true;
  lost.worktrees.push_back({.id = "w-lost-2", .path = tmp / "lost", .name = "x"});
  add("gone", "gone");
  stdfs::remove(tmp / "gone");

  // In registry order, which decides who keeps the plain alias: "one" comes first and gets "app",
  // "two" gets "app-2".
  const std::vector<MountTarget> all = {
      {"app", tmp / "a/app", true},
      {"app-2", tmp / "b/app", true},
      {"contracts-repo", tmp / "contracts", true},
      {"repo", tmp / "c/ \t", true},
      {".git-repo", tmp / ".git-like/.git", true},
      {"x-y", tmp / "d/x\x7fy", true},
      {"plain", tmp / "plain", false},
      {"picky", tmp / "picky-main", true},
  };
  EXPECT_EQ(mount_targets_for_projects(reg, {}, true), all);
  // With no project named, the flag alone decides between all of them and none.
  EXPECT_EQ(mount_targets_for_projects(reg, {}, false), std::vector<MountTarget>{});

  // Named projects: in the order named, each once, unknown ones skipped, the flag ignored; the
  // aliases are unique within this list only.
  const std::vector<std::string> refs = {"two", "nothing", "one", tmp.path().string() + "/b/app", "two"};
  // The fourth reference is a folder path that leads to "two" again, so ids and paths count as the
  // same project. "two" now comes first and takes "app", which leaves "app-2" for "one": the
  // reverse of the full list.
  for (const bool flag : {false, true}) {
    EXPECT_EQ(mount_targets_for_projects(reg, refs, flag),
              (std::vector<MountTarget>{{"app", tmp / "b/app", true}, {"app-2", tmp / "a/app", true}}));
  }
}

// ---------------------------------------------------------------------------------------------
// Listing and reading

TEST(HubListFiles, ListsOneFolderOfTheHub) {
  Hub hub;
  // A link that leads nowhere is left out of the listing without failing it, so "broken" is
  // missing from `root`.
  stdfs::create_symlink(hub.tmp / "nowhere", hub.dir / "broken");
  // The links to the mounts count as folders and sort among them, ahead of the files. The last
  // field holds match positions, which a plain listing leaves empty.
  const std::vector<protocol::FileEntry> root = {{"api", "api", true, {}},
                                                 {"contracts", "contracts", true, {}},
                                                 {"web", "web", true, {}},
                                                 {"BRIEF.md", "BRIEF.md", false, {}}};
  for (const std::string rel : {"", ".", "./"}) {
    const auto got = list_files(hub.dir, hub.targets, rel);
    ASSERT_TRUE(got) << rel << ": " << error_of(got);
    EXPECT_EQ(*got, root) << rel;
  }
  // A mount's root: its own ".git" never shows.
  const auto api = list_files(hub.dir, hub.targets, "api");
  ASSERT_TRUE(api) << error_of(api);
  // "src" precedes "README" because folders come first, whatever their names.
  EXPECT_EQ(paths_of(*api), (std::vector<std::string>{"api/src", "api/README"}));
  // The entries carry the folded path with slashes, not the spelling of the request, so each of
  // these gives the same list.
  for (const std::string rel : {"api/src", "api\\src", "api/src/", "api/x/../src"}) {
    const auto got = list_files(hub.dir, hub.targets, rel);
    ASSERT_TRUE(got) << rel << ": " << error_of(got);
    EXPECT_EQ(paths_of(*got), (std::vector<std::string>{"api/src/lib.rs", "api/src/main.rs"})) << rel;
  }
  // As with links that lead out, the message names the real file, while "../x" below fails on its
  // text and is quoted as given.
  EXPECT_EQ(error_of(list_files(hub.dir, hub.targets, "BRIEF.md")),
            "not a directory: " + stdfs::canonical(hub.dir / "BRIEF.md").string());
  EXPECT_EQ(error_of(list_files(hub.dir, hub.targets, "api/src/main.rs")),
            "not a directory: " + stdfs::canonical(hub.api / "src/main.rs").string());
  EXPECT_EQ(error_of(list_files(hub.dir, hub.targets, "../x")), "path is outside this Worktree: ../x");
}

// The cut has to come after the sort. If the entries were cut as they are read from disk, folders
// could be lost and the result would depend on the file system's order.
TEST(HubListFiles, SortsFoldersFirstByLowerCaseNameThenCutsAt2000) {
  TempDir tmp;
  const stdfs::path dir = tmp / "hub";
  // 300 folders and 2200 files, upper and lower case alternating, so that byte order (all upper
  // case first) and the listing's order differ.
  const auto name = [](const char* stem, int i) {
    // The first two characters of `stem` are the two spellings of the initial: an odd number takes
    // the upper case one. "Dd-dir" gives "d-dir0000", then "D-dir0001". The zero padding makes
    // order by name the same as order by number.
    return fmt::format("{}{}{:04}", i % 2 ? stem[0] : stem[1], stem + 2, i);
  };
  for (int i = 0; i < 300; ++i) stdfs::create_directories(dir / "many" / name("Dd-dir", i));
  for (int i = 0; i < 2200; ++i) write_file(dir / "many" / name("Ff-file", i), "");
  // No targets at all: a hub folder can be listed without mounts.
  const auto got = list_files(dir, {}, "many");
  ASSERT_TRUE(got) << error_of(got);
  // The folder holds 2500 entries. All 300 folders are kept, which leaves room for the first 1700
  // of the 2200 files.
  ASSERT_EQ(got->size(), kHubListCap);
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ((*got)[i], (protocol::FileEntry{name("Dd-dir", i), "many/" + name("Dd-dir", i), true, {}}))
        << i;
  }
  for (int i = 0; i < 1700; ++i) {
    EXPECT_EQ((*got)[300 + i].path, "many/" + name("Ff-file", i)) << i;
    EXPECT_FALSE((*got)[300 + i].folder) << i;
  }
}

TEST(HubReadFile, ReadsThroughMountsAndAbsolutePathsAsGiven) {
  Hub hub;
  // Turns each outcome into one string, so a failed read or a body that is not text shows up in
  // the comparison instead of stopping the test.
  const auto text_of = [](const Result<protocol::FileBody>& body) -> std::string {
    if (!body) return "error: " + body.error().fmt();
    const auto* text = std::get_if<protocol::FileBody::Text>(&body->form);
    return text ? text->text : "not text";
  };
  EXPECT_EQ(text_of(read_file(hub.dir, hub.targets, "api\\src/main.rs", 1 << 20, std::nullopt)),
            "fn main() {}\n");
  EXPECT_EQ(text_of(read_file(hub.dir, hub.targets, "contracts/api.yaml", 1 << 20, std::nullopt)),
            "openapi: 3\n");
  // An absolute path is the user's own choice: read wherever it is.
  write_file(hub.tmp / "elsewhere/notes.txt", "far away\n");
  EXPECT_EQ(text_of(read_file(hub.dir, hub.targets, (hub.tmp / "elsewhere/notes.txt").string(), 1 << 20,
                              std::nullopt)),
            "far away\n");
  // The empty path is the hub folder, which resolves but cannot be read as a file.
  EXPECT_EQ(error_of(read_file(hub.dir, hub.targets, "", 1 << 20, std::nullopt)), "not a file");
  // Followed on disk, this would reach the very file read above: "api" leads to "repos/api", and
  // two steps up from there is the temporary folder. Folding refuses it, so the freedom of
  // absolute paths does not extend to relative ones.
  EXPECT_EQ(error_of(read_file(hub.dir, hub.targets, "api/../../elsewhere/notes.txt", 1 << 20, std::nullopt)),
            "path is outside this Worktree: api/../../elsewhere/notes.txt");
  EXPECT_EQ(error_of(read_file(hub.dir, hub.targets, "web/nope", 1 << 20, std::nullopt)),
            "no such file: web/nope");
}

// ---------------------------------------------------------------------------------------------
// Name search

// The hub of `Hub` with a few more files in each mount, and a third target whose folder is gone.
struct SearchHub : Hub {
  // Runs after the constructor of `Hub`, so the two real mounts are already in `targets` and the
  // gone one becomes the third.
  SearchHub() {
    write_file(api / "docs/guide.md", "g\n");
    write_file(web / "src/app.ts", "a\n");
    write_file(web / "node_modules/dep/index.js", "ignored\n");  // untracked and not ignored: listed
    write_file(web / ".gitignore", "build/\n");
    // Covered by the ignore rule above, so it must not turn up in any result.
    write_file(web / "build/out.js", "ignored\n");
    // This folder is never created. Each search on this hub therefore also shows that a gone mount
    // adds nothing and causes no error.
    targets.push_back({"gone", tmp / "repos/gone", true});
  }
};

TEST(HubSearch, BrowseListInterleavesMountsShortestFirst) {
  SearchHub hub;
  // A failed search gives an empty list after the failure is recorded, so the comparisons still
  // run.
  const auto browse = [&](std::size_t limit, std::optional<std::string> prefer) {
    const auto got = search_mount_targets(hub.dir, hub.targets, "", limit, prefer);
    EXPECT_TRUE(got) << error_of(got);
    return got ? paths_of(*got) : std::vector<std::string>{};
  };
  // Two hub files (links not entered), then one file per mount in turn, then the other hub files.
  write_file(hub.dir / "contracts/b.md", "b\n");
  write_file(hub.dir / "contracts/zz-long-name.md", "z\n");
  // Within each source the shorter path comes first. "web/.gitignore", "web/index.html" and
  // "web/src/app.ts" all have 14 characters, so their bytes decide: "." before "i" before "s".
  // Once api has given its four files, web fills the remaining turns alone.
  const std::vector<std::string> api_first = {
      "BRIEF.md",
      "contracts/b.md",  // the hub's two shortest
      "api/README",
      "web/README",  // then the mounts in turn
      "api/src/lib.rs",
      "web/.gitignore",  // equal lengths in byte order
      "api/src/main.rs",
      "web/index.html",  //
      "api/docs/guide.md",
      "web/src/app.ts",                 //
      "web/node_modules/dep/index.js",  // api has no more
      "contracts/api.yaml",
      "contracts/zz-long-name.md",
  };
  EXPECT_EQ(browse(40, std::nullopt), api_first);
  // The limit cuts the merged order: two hub files and the first mount file.
  EXPECT_EQ(browse(3, std::nullopt), (std::vector<std::string>(api_first.begin(), api_first.begin() + 3)));
  // A preferred mount only starts each round; the two hub files stay in front, and api still gets
  // every second turn.
  const auto web_first = browse(6, "web");
  EXPECT_EQ(web_first, (std::vector<std::string>{"BRIEF.md", "contracts/b.md", "web/README", "api/README",
                                                 "web/.gitignore", "api/src/lib.rs"}));
  // A preference that matches no mount changes nothing and is not an error.
  EXPECT_EQ(browse(6, "nobody"), (std::vector<std::string>(api_first.begin(), api_first.begin() + 6)));
  EXPECT_EQ(browse(0, std::nullopt), std::vector<std::string>{});
}

TEST(HubSearch, QueryRanksByScoreThenPreferenceThenLength) {
  SearchHub hub;
  // Gives the hub folder a hit with the same file name as the mounts' README files, so all three
  // sources compete with equal scores.
  write_file(hub.dir / "contracts/README", "shared\n");
  const auto search = [&](std::string_view query, std::optional<std::string> prefer) {
    const auto got = search_mount_targets(hub.dir, hub.targets, query, 40, prefer);
    EXPECT_TRUE(got) << error_of(got);
    return got ? *got : std::vector<protocol::FileEntry>{};
  };
  const auto readme = search("README", std::nullopt);
  // Equal scores: the shorter path first, equal lengths in byte order.
  EXPECT_EQ(paths_of(readme), (std::vector<std::string>{"api/README", "web/README", "contracts/README"}));
  // The positions count from the start of the whole path, not of the name: "README" begins at
  // index 4, after "api/".
  EXPECT_EQ(readme[0], (protocol::FileEntry{"README", "api/README", false, {4, 5, 6, 7, 8, 9}}));
  EXPECT_EQ(paths_of(search("README", "web")),
            (std::vector<std::string>{"web/README", "api/README", "contracts/README"}));
  // The preference is a path prefix, whatever root holds it.
  EXPECT_EQ(paths_of(search("README", "contracts")),
            (std::vector<std::string>{"contracts/README", "api/README", "web/README"}));
  // A better score beats the preference.
  EXPECT_EQ(paths_of(search("mainrs", "web")), (std::vector<std::string>{"api/src/main.rs"}));
  EXPECT_EQ(paths_of(search("zzz-none", std::nullopt)), std::vector<std::string>{});
  // The limit applies after the ranking across all sources, so the longest path,
  // "contracts/README", is the one that drops out.
  const auto two = search_mount_targets(hub.dir, hub.targets, "README", 2, std::nullopt);
  ASSERT_TRUE(two) << error_of(two);
  EXPECT_EQ(paths_of(*two), (std::vector<std::string>{"api/README", "web/README"}));
}

TEST(HubSearch, SurvivesGoneMountsAndRefusedThreadsButNotAGoneHub) {
  SearchHub hub;
  // The answer with threads available, against which the run without them is compared.
  const auto full = search_mount_targets(hub.dir, hub.targets, "", 40, std::nullopt);
  ASSERT_TRUE(full) << error_of(full);
  // The system refuses every worker thread: the same answer, found on the caller's thread.
  sync::testing::fail_thread_starts(10);
  const auto refused = search_mount_targets(hub.dir, hub.targets, "", 40, std::nullopt);
  const auto grep_refused = grep_files_with_meta(hub.dir, hub.targets, "fn", 200);
  // Cleared before the first assertion on these results: a fatal one returns from the test and
  // would otherwise leave the refusal in force for later tests.
  sync::testing::fail_thread_starts(0);
  ASSERT_TRUE(refused) << error_of(refused);
  EXPECT_EQ(*refused, *full);
  ASSERT_TRUE(grep_refused) << error_of(grep_refused);
  // One hit in each of the two Rust files of api; the sources are all still searched without
  // worker threads.
  EXPECT_EQ(grep_refused->hits.size(), 2u);

  // Without a hub folder (a search across projects) only the targets are searched.
  const auto no_hub = search_mount_targets(std::nullopt, hub.targets, "README", 40, std::nullopt);
  ASSERT_TRUE(no_hub) << error_of(no_hub);
  EXPECT_EQ(paths_of(*no_hub), (std::vector<std::string>{"api/README", "web/README"}));

  // Removes the links along with the folder but not the repositories behind them. Both mounts
  // could still be searched, yet a hub folder that was given and is gone is an error, unlike none
  // given at all.
  stdfs::remove_all(hub.dir);
  EXPECT_EQ(error_of(search_mount_targets(hub.dir, hub.targets, "", 40, std::nullopt)),
            "worktree path is gone");
  EXPECT_EQ(error_of(grep_files_with_meta(hub.dir, hub.targets, "fn", 200)), "worktree path is gone");
  EXPECT_EQ(error_of(list_files(hub.dir, hub.targets, "")), "worktree path is gone");
}

// ---------------------------------------------------------------------------------------------
// Content search

// Writes `hits` lines holding "needle" into `dir`, five to a file (the most one file gives).
void needles(const stdfs::path& dir, int hits) {
  // For 12 hits this writes two files with five lines and a third with two; for 0 it writes none.
  for (int f = 0; f * 5 < hits; ++f) {
    std::string body;
    for (int line = 0; line < 5 && f * 5 + line < hits; ++line) body += fmt::format("needle {}\n", line);
    write_file(dir / fmt::format("n{:03}.txt", f), body);
  }
}

// Places go round the sources one at a time until the limit is reached or the hits run out. With
// three times 150 hits, 200 places make 66 full rounds and two more, hence 67, 67 and 66. With 10
// and 300, the first runs dry and the second takes the other 190. Exactly 200 hits are not
// truncated, 201 are.
TEST(HubGrep, SharesThePlacesFairlyAmongTheSources) {
  struct Case {
    std::vector<int> hits;  // per mount; the hub folder has none
    std::vector<int> kept;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {{150, 150, 150}, {67, 67, 66}, true}, {{10, 300, 0}, {10, 190, 0}, true},
      {{10, 20}, {10, 20}, false},           {{0, 201}, {0, 200}, true},
      {{200, 0}, {200, 0}, false},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const stdfs::path dir = tmp / "hub";
    // Has no match, so the hub folder is searched but takes none of the 200 places.
    write_file(dir / "BRIEF.md", "# Brief\n");
    std::vector<MountTarget> targets;
    for (std::size_t m = 0; m < c.hits.size(); ++m) {
      const std::string alias = fmt::format("m{}", m);
      // Every other mount is a plain folder, searched without git.
      const bool is_git = m % 2 == 0;
      const stdfs::path folder = tmp / "repos" / alias;
      if (is_git) {
        make_repo(folder);
      } else {
        stdfs::create_directories(folder);
      }
      needles(folder, c.hits[m]);
      targets.push_back({alias, folder, is_git});
    }
    const auto got = grep_files_with_meta(dir, targets, "needle", 200);
    ASSERT_TRUE(got) << error_of(got);
    std::vector<int> kept(c.hits.size(), 0);
    std::size_t last_source = 0;
    for (const auto& hit : got->hits) {
      // Paths look like "m1/n000.txt", so the second character is the mount's number. This holds
      // for up to ten mounts.
      const std::size_t source = static_cast<std::size_t>(hit.path[1] - '0');
      ASSERT_LT(source, kept.size()) << hit.path;
      // The places are dealt out in turns, but the hits are returned grouped: all of one mount,
      // then the next.
      EXPECT_GE(source, last_source) << "hits keep source order: " << hit.path;
      last_source = source;
      ++kept[source];
    }
    EXPECT_EQ(kept, c.kept) << ::testing::PrintToString(c.hits);
    EXPECT_EQ(got->truncated, c.truncated) << ::testing::PrintToString(c.hits);
  }
}

TEST(HubGrep, HubFolderComesFirstAndLimitsApply) {
  Hub hub;
  // Replaces the file from the fixture, so that the hub folder has a hit of its own.
  write_file(hub.dir / "contracts/api.yaml", "fn in the contract\n");
  const auto got = grep_files_with_meta(hub.dir, hub.targets, "fn", 200);
  ASSERT_TRUE(got) << error_of(got);
  // Each hit has its path in the hub, a line number counted from 1, and the line without its line
  // break. The closing flag is false because nothing was cut.
  EXPECT_EQ(*got, (GrepOutcome{{{"contracts/api.yaml", 1, "fn in the contract"},
                                {"api/src/lib.rs", 1, "pub fn lib() {}"},
                                {"api/src/main.rs", 1, "fn main() {}"}},
                               false}));
  // A limit under the number of hits: one place per source in turn, then truncated.
  const auto two = grep_files_with_meta(hub.dir, hub.targets, "fn", 2);
  ASSERT_TRUE(two) << error_of(two);
  // The hub folder and api get one place each; the second hit in api is left over, which is what
  // sets the flag.
  EXPECT_EQ(two->hits.size(), 2u);
  EXPECT_EQ(two->hits[0].path, "contracts/api.yaml");
  EXPECT_EQ(two->hits[1].path, "api/src/lib.rs");
  EXPECT_TRUE(two->truncated);
  // A limit over the cap is held to it.
  needles(hub.web, 300);
  const auto capped = grep_files_with_meta(hub.dir, hub.targets, "needle", 1000);
  ASSERT_TRUE(capped) << error_of(capped);
  EXPECT_EQ(capped->hits.size(), kHubGrepCap);
  EXPECT_TRUE(capped->truncated);
  // No places give an empty outcome that is not marked as truncated, although there are hits for
  // "fn".
  for (const std::size_t limit : {std::size_t{0}}) {
    EXPECT_EQ(*grep_files_with_meta(hub.dir, hub.targets, "fn", limit), GrepOutcome{});
  }
  // An empty query finds nothing here, while in the name search it asks for the browse list.
  EXPECT_EQ(*grep_files_with_meta(hub.dir, hub.targets, "", 200), GrepOutcome{});
}

}  // namespace
}  // namespace talvo::task_hub
