#include "tasks/records/task_hub.h"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "git/git_fixture.h"
#include "support/base/temp_dir.h"
#include "support/records.h"

namespace talvo::task_hub {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;
using Affected = std::vector<AffectedMount>;

registry::TaskMount reference_mount(std::string alias, std::string project, std::string worktree) {
  return {std::move(alias), std::move(project), std::move(worktree), false};
}

// Two hubs that both mount worktrees of p1 (one of them twice), a task without hub on p1, and a
// hub that mounts only p2.
registry::Registry mounting_hubs() {
  registry::Registry r;
  r.tasks.push_back(testing::hub_task("/nonexistent/hubs/a", "p1", "w1", "web"));
  r.tasks.back().id = "t-a";
  r.tasks.back().hub->mounts.push_back(reference_mount("api", "p2", "w2"));
  r.tasks.back().hub->mounts.push_back(reference_mount("web-2", "p1", "w1b"));
  registry::TaskRec bare;
  bare.id = "t-bare";
  bare.project_id = "p1";
  bare.worktree_id = "w1";
  r.tasks.push_back(bare);
  r.tasks.push_back(testing::hub_task("/nonexistent/hubs/b", "p2", "w2", "api"));
  r.tasks.back().id = "t-b";
  r.tasks.push_back(testing::hub_task("/nonexistent/hubs/c", "p1", "w1", "site"));
  r.tasks.back().id = "t-c";
  return r;
}

TEST(AffectedHubs, ListsMountsInTaskThenMountOrder) {
  const registry::Registry reg = mounting_hubs();
  EXPECT_EQ(affected_hubs_for_project(reg, "p1"),
            (Affected{{"t-a", "web"}, {"t-a", "web-2"}, {"t-c", "site"}}));
  EXPECT_EQ(affected_hubs_for_project(reg, "p2"), (Affected{{"t-a", "api"}, {"t-b", "api"}}));
  EXPECT_EQ(affected_hubs_for_worktree(reg, "w1"), (Affected{{"t-a", "web"}, {"t-c", "site"}}));
  EXPECT_EQ(affected_hubs_for_worktree(reg, "w1b"), (Affected{{"t-a", "web-2"}}));
  // Exact ids only: neither a prefix nor the other kind of id matches.
  for (const std::string id : {"p", "w1 ", "", "t-a"}) {
    EXPECT_EQ(affected_hubs_for_project(reg, id), Affected{}) << id;
    EXPECT_EQ(affected_hubs_for_worktree(reg, id), Affected{}) << id;
  }
  EXPECT_EQ(affected_hubs_for_worktree(reg, "p1"), Affected{});
}

// Every kind of entry a path can hold, made fresh under `dir`.
struct PathEntries {
  stdfs::path link_to_folder, dangling_link, file, folder, missing;

  explicit PathEntries(const stdfs::path& dir) {
    stdfs::create_directories(dir / "target");
    link_to_folder = dir / "link";
    stdfs::create_directory_symlink(dir / "target", link_to_folder);
    dangling_link = dir / "dangling";
    stdfs::create_symlink(dir / "nowhere", dangling_link);
    file = dir / "file";
    testing::write_file(file, "keep\n");
    folder = dir / "folder";
    stdfs::create_directories(folder / "inside");
    missing = dir / "missing";
  }
};

TEST(RemoveSymlink, RemovesLinksOnlyAndNeverFails) {
  TempDir tmp;
  const PathEntries e(tmp.path());
  for (const auto& p : {e.link_to_folder, e.dangling_link, e.file, e.folder, e.missing}) remove_symlink(p);
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(e.link_to_folder)));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(e.dangling_link)));
  // What a link pointed at stays, and so do files and folders named like a mount.
  EXPECT_TRUE(stdfs::is_directory(tmp / "target"));
  EXPECT_EQ(testing::gitfx::read_text(e.file), "keep\n");
  EXPECT_TRUE(stdfs::is_directory(e.folder / "inside"));
}

TEST(CleanupUnlinkedMounts, RemovesTheListedLinksOfHubsThatRemain) {
  TempDir tmp;
  const stdfs::path target = tmp / "repo";
  stdfs::create_directories(target);
  registry::Registry reg;
  const auto hub = [&](const std::string& id) {
    const stdfs::path dir = tmp / "hubs" / id;
    stdfs::create_directories(dir);
    for (const char* alias : {"web", "api"}) stdfs::create_directory_symlink(target, dir / alias);
    reg.tasks.push_back(testing::hub_task(dir, "p1", "w1", "web"));
    reg.tasks.back().id = id;
    return dir;
  };
  const stdfs::path a = hub("t-a");
  const stdfs::path b = hub("t-b");
  // A task whose hub record went away keeps whatever its old folder holds.
  const stdfs::path gone = hub("t-gone");
  reg.tasks.back().hub.reset();
  testing::write_file(a / "notes", "mine\n");

  cleanup_unlinked_mounts(reg, {{"t-a", "web"},
                                {"t-a", "notes"},
                                {"t-b", "api"},
                                {"t-gone", "web"},
                                {"t-missing", "web"},
                                {"t-a", "absent"}});

  const auto linked = [](const stdfs::path& p) { return stdfs::is_symlink(stdfs::symlink_status(p)); };
  EXPECT_FALSE(linked(a / "web"));
  EXPECT_TRUE(linked(a / "api"));
  EXPECT_EQ(testing::gitfx::read_text(a / "notes"), "mine\n");
  EXPECT_TRUE(linked(b / "web"));
  EXPECT_FALSE(linked(b / "api"));
  EXPECT_TRUE(linked(gone / "web"));
  EXPECT_TRUE(stdfs::is_directory(target));
  // Mount records are the registry removal's business, not the clean-up's.
  EXPECT_EQ(reg.tasks[0].hub->mounts.size(), 1u);
}

TEST(Slugify, LowerCaseWordsJoinedBySingleHyphensAtMostFortyCharacters) {
  const std::string forty_five(45, 'W');
  const std::string thirty_nine(39, 'a');
  const struct {
    std::string title;
    std::string want;
  } cases[] = {
      {"  Fix the API + web client \t", "fix-the-api-web-client"},
      {"Release 2.0.1", "release-2-0-1"},
      {"snake_case__name", "snake-case-name"},
      {"--[Leading] and trailing!!", "leading-and-trailing"},
      // Every character beyond ASCII separates, however many bytes it takes.
      {"\u00dcn\u00efcode Title!", "n-code-title"},
      {"caf\u00e9\U0001F600bar", "caf-bar"},
      {"", ""},
      {" \t\n", ""},
      {"!?_ -- ...", ""},
      {"\u65e5\u672c\u8a9e \u00e9\u00e8", ""},
      {forty_five, std::string(40, 'w')},
      // The cut counts a "-" and leaves none at the end.
      {thirty_nine + " b", thirty_nine},
      {thirty_nine + "x b", thirty_nine + "x"},
      {"ab " + std::string(60, 'c'), "ab-" + std::string(37, 'c')},
  };
  for (const auto& c : cases) EXPECT_EQ(slugify(c.title), c.want) << c.title;
}

// A project "id" whose folder is `folder`, with its main worktree "<id>-main" there.
registry::ProjectRec folder_project(std::string id, const stdfs::path& folder,
                                    protocol::ProjectKind kind = protocol::ProjectKind::git) {
  auto p = testing::kind_project(id, folder, kind, id + "-main");
  return p;
}

TEST(UniqueSlug, SkipsSlugsOfHubsAndNamesUnderTheRoot) {
  TempDir tmp;
  const stdfs::path root = tmp / "hubs";
  stdfs::create_directories(root / "stale");
  testing::write_file(root / "note", "x\n");
  stdfs::create_symlink(root / "nowhere", root / "dangling");
  registry::Registry reg;
  for (const char* slug : {"fix-api", "fix-api-2", "Upper"}) {
    reg.tasks.push_back(testing::hub_task(root / slug, "p1", "w1", "web"));
    reg.tasks.back().hub->slug = slug;
  }
  const struct {
    std::string title, task_id, want;
  } cases[] = {
      {"Fix API", "t", "fix-api-3"},
      {"Web client", "t", "web-client"},
      // A folder (or any entry) left under the root counts like a hub's slug, a dangling link not.
      {"Stale", "t", "stale-2"},
      {"note", "t", "note-2"},
      {"dangling", "t", "dangling"},
      // Slugs compare exactly.
      {"upper", "t", "upper"},
      // A title without ASCII letters or digits names the folder after the task id.
      {"!!! ???", "ab_cd_efgh-1234", "task-ab-cd-ef"},
      {"\u00e9\u00e8", "12", "task-12"},
  };
  for (const auto& c : cases) EXPECT_EQ(unique_slug(root, reg, c.title, c.task_id), c.want) << c.title;
}

TEST(Aliases, ValidateTrimsOrRefusesQuotingTheAliasAsSent) {
  const struct {
    std::string alias;
    std::string want;  // the alias kept, or the refusal's text
  } cases[] = {
      {" api\t", "api"},
      {"brief.md", "brief.md"},
      {"Contracts", "Contracts"},
      {"caf\u00e9 app", "caf\u00e9 app"},
      {"BRIEF.md", R"(invalid mount alias: "BRIEF.md")"},
      {"contracts", R"(invalid mount alias: "contracts")"},
      {" .git ", R"(invalid mount alias: " .git ")"},
      {".", R"(invalid mount alias: ".")"},
      {"..", R"(invalid mount alias: "..")"},
      {"a/b", R"(invalid mount alias: "a/b")"},
      {"a\\b", R"(invalid mount alias: "a\\b")"},
      {"", R"(invalid mount alias: "")"},
      {" \n ", R"(invalid mount alias: " \n ")"},
      {"a\x01z", R"(invalid mount alias: "a\u0001z")"},
      {"a\x7fz", "invalid mount alias: \"a\x7fz\""},
      {"a\u0085z", "invalid mount alias: \"a\u0085z\""},
      {"say \"hi\"/x", R"(invalid mount alias: "say \"hi\"/x")"},
  };
  for (const auto& c : cases) {
    const auto got = validate_alias(c.alias);
    EXPECT_EQ(got ? *got : got.error().fmt(), c.want) << c.alias;
    if (!got) {
      EXPECT_EQ(got.error().kind(), error::Kind::error) << c.alias;
    }
  }
  // A quote or backslash alone is no reason to refuse.
  EXPECT_EQ(validate_alias("it's").value_or("refused"), "it's");
}

TEST(Aliases, AutomaticAliasesFollowTheFolderNameAndStayUnique) {
  const auto project = [](const std::string& folder) { return folder_project("p", folder); };
  const std::vector<registry::TaskMount> mounts = {
      reference_mount("web", "p1", "w1"), reference_mount("web-2", "p2", "w2"),
      reference_mount("contracts-repo", "p3", "w3"), reference_mount("repo", "p4", "w4")};
  const struct {
    std::string folder, alone, among_mounts;
  } cases[] = {
      {"/src/web", "web", "web-3"},
      {"/src/api", "api", "api"},
      {"/src/contracts", "contracts-repo", "contracts-repo-2"},
      {"/src/BRIEF.md", "BRIEF.md-repo", "BRIEF.md-repo"},
      {"/src/.git", ".git-repo", ".git-repo"},
      {"/src/  ", "repo", "repo-2"},
      {"/src/ my app ", "my app", "my app"},
      {"/src/a\tb\x01"
       "c",
       "a-b-c", "a-b-c"},
      {"/src/v1.2\u00e9", "v1.2\u00e9", "v1.2\u00e9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unique_alias({}, project(c.folder)), c.alone) << c.folder;
    EXPECT_EQ(unique_alias(mounts, project(c.folder)), c.among_mounts) << c.folder;
    std::set<std::string, std::less<>> taken;
    for (const auto& m : mounts) taken.insert(m.alias);
    EXPECT_EQ(unique_alias_checking(taken, project(c.folder)), c.among_mounts) << c.folder;
  }
}

TEST(SyncSymlink, ReplacesLinksAndRefusesFilesAndFolders) {
  TempDir tmp;
  const PathEntries e(tmp.path());
  const stdfs::path target = tmp / "new-target";
  stdfs::create_directories(target);
  for (const auto& link : {e.link_to_folder, e.dangling_link, e.missing}) {
    ASSERT_TRUE(sync_symlink(link, target)) << link;
    EXPECT_EQ(stdfs::read_symlink(link), target) << link;
  }
  for (const auto& occupied : {e.file, e.folder}) {
    const auto got = sync_symlink(occupied, target);
    ASSERT_FALSE(got) << occupied;
    EXPECT_EQ(got.error().fmt(), "path already exists: " + occupied.string());
  }
  EXPECT_EQ(testing::gitfx::read_text(e.file), "keep\n");
  EXPECT_TRUE(stdfs::is_directory(e.folder / "inside"));
  // A link is made whatever its target: the recorded path, not checked.
  ASSERT_TRUE(sync_symlink(tmp / "later", tmp / "not-yet"));
  EXPECT_EQ(stdfs::read_symlink(tmp / "later"), tmp / "not-yet");
  const auto no_parent = sync_symlink(tmp / "no-such-dir" / "link", target);
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().kind(), error::Kind::io);
}

// Projects api and web (real folders) and a folder-kind project docs, and a hub task over them
// whose folder is `hub`, mounting the three and a worktree the registry no longer knows.
struct HubFixture {
  TempDir tmp;
  stdfs::path hub = tmp / "hubs" / "my-hub";
  registry::Registry reg;

  HubFixture() {
    for (const char* name : {"api", "web", "docs"}) stdfs::create_directories(tmp / "src" / name);
    reg.projects.push_back(folder_project("p-api", tmp / "src" / "api"));
    reg.projects.push_back(folder_project("p-web", tmp / "src" / "web"));
    reg.projects.push_back(folder_project("p-docs", tmp / "src" / "docs", protocol::ProjectKind::folder));
    reg.tasks.push_back(testing::hub_task(hub, "p-api", "p-api-main", "api"));
    auto& mounts = reg.tasks.back().hub->mounts;
    mounts.push_back(reference_mount("site", "p-web", "p-web-main"));
    mounts.push_back(reference_mount("docs", "p-docs", "p-docs-main"));
    mounts.push_back(reference_mount("gone", "p-web", "w-forgotten"));
  }
  const registry::TaskRec& task() const { return reg.tasks.back(); }
};

TEST(EnsureSyntheticRoot, BuildsTheFolderWithContractsAndOneLinkPerLiveMount) {
  HubFixture f;
  // The docs folder is gone: its mount keeps its record but gets no link.
  stdfs::remove(f.tmp / "src" / "docs");
  ASSERT_TRUE(ensure_synthetic_root(f.task(), f.reg));
  EXPECT_TRUE(stdfs::is_directory(f.hub / "contracts"));
  EXPECT_TRUE(stdfs::is_regular_file(f.hub / "BRIEF.md"));
  EXPECT_EQ(stdfs::read_symlink(f.hub / "api"), f.tmp / "src" / "api");
  EXPECT_EQ(stdfs::read_symlink(f.hub / "site"), f.tmp / "src" / "web");
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(f.hub / "docs")));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(f.hub / "gone")));

  // Again on an intact folder: the same folder; a link of a mount that left the record stays.
  testing::write_file(f.hub / "contracts" / "schema.json", "{}\n");
  f.reg.tasks.back().hub->mounts.erase(f.reg.tasks.back().hub->mounts.begin());
  ASSERT_TRUE(ensure_synthetic_root(f.task(), f.reg));
  EXPECT_EQ(testing::gitfx::read_text(f.hub / "contracts" / "schema.json"), "{}\n");
  EXPECT_EQ(stdfs::read_symlink(f.hub / "api"), f.tmp / "src" / "api");

  // A task without hub has nothing to build.
  registry::TaskRec bare;
  bare.id = "t-bare";
  EXPECT_TRUE(ensure_synthetic_root(bare, f.reg));
}

TEST(EnsureSyntheticRoot, StopsAtAnEntryInTheWayOfALink) {
  HubFixture f;
  stdfs::create_directories(f.hub / "site");
  testing::write_file(f.hub / "site" / "mine", "mine\n");
  const auto got = ensure_synthetic_root(f.task(), f.reg);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().fmt(), "path already exists: " + (f.hub / "site").string());
  // What came before stays; the folder in the way is untouched and nothing after it is made.
  EXPECT_TRUE(stdfs::is_symlink(f.hub / "api"));
  EXPECT_EQ(testing::gitfx::read_text(f.hub / "site" / "mine"), "mine\n");
  EXPECT_FALSE(stdfs::exists(f.hub / "BRIEF.md"));

  // A hub folder that cannot be made is an io error.
  HubFixture blocked;
  stdfs::create_directories(blocked.hub.parent_path());
  testing::write_file(blocked.hub, "a file\n");
  const auto io = ensure_synthetic_root(blocked.task(), blocked.reg);
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error().kind(), error::Kind::io);
}

TEST(ProjectLookups, ResolveOrRefuseAndNameAGoneFolder) {
  HubFixture f;
  f.reg.projects[1].alias = "  Website ";
  for (const std::string& ref : std::vector<std::string>{"p-web", "web", (f.tmp / "src" / "web").string()}) {
    const auto got = resolve_project(f.reg, ref);
    ASSERT_TRUE(got) << ref;
    EXPECT_EQ((*got)->id, "p-web");
  }
  const auto none = resolve_project(f.reg, "nothing");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().fmt(), "unknown project");
  EXPECT_EQ(missing_project_err(f.reg.projects[1], "/gone/web").fmt(),
            "Project \"Website\" folder is gone: /gone/web");
  EXPECT_EQ(missing_project_err(f.reg.projects[0], "/gone/api").fmt(),
            "Project \"api\" folder is gone: /gone/api");
}

TEST(MountHistory, RemembersFeatureBranchesAndFallsBackToTheWorktreeName) {
  TempDir tmp;
  const stdfs::path repo = testing::gitfx::make_repo(tmp / "repo");
  const stdfs::path feature = testing::gitfx::add_git_worktree(repo, tmp / "feature", "feat/x");
  const stdfs::path detached = testing::gitfx::add_git_worktree(repo, tmp / "detached");
  registry::Registry reg;
  reg.projects.push_back(folder_project("p1", repo));
  auto& trees = reg.projects[0].worktrees;
  trees.push_back(testing::named_worktree("w-feature", feature, "feature-name"));
  trees.push_back(testing::named_worktree("w-detached", detached, "detached-name"));
  trees.push_back(testing::named_worktree("w-gone", tmp / "gone", "gone-name"));
  registry::TaskHub hub;
  hub.mounts = {{"f", "p1", "w-feature", true},
                {"d", "p1", "w-detached", true},
                {"g", "p1", "w-gone", true},
                {"x", "p1", "w-unknown", true},
                {"r", "p1", "p1-main", false}};
  using Memory = registry::TaskMountMemory;
  EXPECT_EQ(snapshot_mount_history(reg, hub), (std::vector<Memory>{{"f", "p1", "feat/x", true},
                                                                   {"d", "p1", "detached-name", true},
                                                                   {"g", "p1", "gone-name", true},
                                                                   {"x", "p1", std::nullopt, true},
                                                                   {"r", "p1", std::nullopt, false}}));
}

TEST(HubAttachCtx, GivesTheHubOfTheWorktreeOrOfTheNamedTask) {
  HubFixture f;
  registry::TaskRec& hub_task = f.reg.tasks.back();
  // A feature mount of web's second worktree, which binds that worktree to the task, and a second
  // mount of the api folder: one root per folder.
  f.reg.projects[1].worktrees.push_back(
      testing::named_worktree("w-feature", f.tmp / "src" / "web-feature", "feature"));
  hub_task.hub->mounts.push_back({"feature", "p-web", "w-feature", true});
  hub_task.hub->mounts.push_back(reference_mount("api-again", "p-api", "p-api-main"));
  // A worktree that no task has or mounts.
  f.reg.projects[1].worktrees.push_back(
      testing::named_worktree("w-alone", f.tmp / "src" / "web-alone", "alone"));
  registry::TaskRec plain;
  plain.id = "t-plain";
  plain.worktree_id = "p-docs-main";
  f.reg.tasks.push_back(plain);

  const stdfs::path src = f.tmp / "src";
  const std::vector<stdfs::path> roots = {f.hub, src / "api", src / "web", src / "docs", src / "web-feature"};
  const struct {
    std::string worktree_id;
    std::optional<std::string> task_id;
    bool hub;
  } cases[] = {
      {"w-hub-root", std::nullopt, true},
      {"w-feature", std::nullopt, true},
      // A caller on a worktree that an open hub mounts by reference works in that hub.
      {"p-web-main", std::nullopt, true},
      {"p-web-main", "t-hub", true},
      {"w-hub-root", "t-plain", true},
      {"w-alone", "t-plain", false},
      {"w-alone", "t-missing", false},
      {"w-alone", std::nullopt, false},
      // The task the worktree is bound to comes first: t-plain has no hub.
      {"p-docs-main", "t-hub", false},
      {"w-unknown", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const HubAttach got = hub_attach_ctx(f.reg, c.worktree_id, c.task_id);
    ASSERT_EQ(got.ctx.has_value(), c.hub) << c.worktree_id << " " << c.task_id.value_or("-");
    if (!c.hub) {
      EXPECT_TRUE(got.extra_roots.empty());
      continue;
    }
    EXPECT_EQ(got.ctx->hub_dir, f.hub);
    std::vector<std::string> aliases;
    for (const auto& m : got.ctx->mounts) aliases.push_back(m.alias);
    // The mount whose worktree record is gone gives no target.
    EXPECT_EQ(aliases, (std::vector<std::string>{"api", "site", "docs", "feature", "api-again"}));
    EXPECT_EQ(got.ctx->mounts[1].folder, src / "web");
    EXPECT_EQ(got.extra_roots, roots);
  }

  // Hub-relative texts resolve into the mount their first component names, and stay inside it.
  testing::write_file(src / "web" / "index.html", "<p>");
  stdfs::create_directories(f.hub);
  const HubAttach got = hub_attach_ctx(f.reg, "w-hub-root", std::nullopt);
  ASSERT_TRUE(got.ctx && got.ctx->resolve);
  const auto found = got.ctx->resolve(got.ctx->hub_dir, got.ctx->mounts, "site/index.html");
  ASSERT_TRUE(found) << found.error().fmt();
  EXPECT_EQ(*found, stdfs::canonical(src / "web" / "index.html"));
  const auto out = got.ctx->resolve(got.ctx->hub_dir, got.ctx->mounts, "site/../../api/x");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), error::Kind::outside_worktree);
}

}  // namespace
}  // namespace talvo::task_hub
