// The workspace file requests on a test runtime over real repositories: "api" (p1, worktree
// "w-api") with 250 matching lines in 50 files, "web" (p2, "w-web"), and a task hub whose folder
// mounts web as "site" and api as "api", with api's worktree bound to the hub's task.
#include "runtime/methods/workspace_handlers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "git/git_fixture.h"
#include "runtime/runtime.h"
#include "support/base/temp_dir.h"
#include "support/records.h"
#include "support/test_runtime.h"
#include "tasks/records/task_hub.h"

namespace talvo::runtime {
namespace {

namespace stdfs = std::filesystem;
namespace gitfx = testing::gitfx;

// Handlers are called directly as functions, with no transport between. SetUp builds the folders
// first and the registry last, and each test gets both afresh, so a test may delete a repository.
class WorkspaceFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Points the home folder into the temporary one before the runtime exists, so that
    // "~/notes.txt" finds the file written here and not one of the user's.
    env_.set("HOME", (base_ / "home").string());
    stdfs::create_directories(base_ / "home");
    testing::write_file(base_ / "home" / "notes.txt", "home notes\n");
    api_ = gitfx::make_repo(base_ / "api");
    web_ = gitfx::make_repo(base_ / "web");
    // 250 matching lines, five to a file (a file gives at most five hits).
    stdfs::create_directories(api_ / "hay");
    // File f holds the numbers f * 5 to f * 5 + 4, so f3.txt has "needle 15" to "needle 19" and
    // each number from 0 to 249 occurs once. The counts in the grep test rest on this.
    for (int f = 0; f < 50; ++f) {
      std::string lines;
      for (int i = 0; i < 5; ++i) lines += "needle " + std::to_string(f * 5 + i) + "\n";
      testing::write_file(api_ / "hay" / ("f" + std::to_string(f) + ".txt"), lines);
    }
    // This is the only hay file committed by name; the other 49 are merely written. A grep that
    // reaches its cap therefore has to look beyond this one file.
    gitfx::commit_file(api_, "hay/f0.txt", "needle 0\nneedle 1\nneedle 2\nneedle 3\nneedle 4\n", "hay");
    stdfs::create_directories(api_ / "docs");
    testing::write_file(api_ / "docs" / "guide.md", "# Guide\n");

    rt_ = testing::make_test_runtime(base_ / "rt");
    ASSERT_TRUE(rt_);
    // The registry stays locked until SetUp returns, which is why the hub step below is handed the
    // open record instead of fetching it again.
    auto reg = rt_->shared().registry.lock();
    auto api = testing::kind_project("p1", api_, protocol::ProjectKind::git, "w-api");
    auto web = testing::kind_project("p2", web_, protocol::ProjectKind::git, "w-web");
    reg->projects = {api, web};
    auto hub = testing::hub_task(base_ / "hub", "p2", "w-web", "site");
    hub.hub->mounts.push_back({"api", "p1", "w-api", true});
    reg->tasks = {hub};
    // Runs on the task stored in the registry, not on the local copy, and only after both mounts
    // are in place. The tests then address the hub folder by the worktree id "w-hub-root".
    ASSERT_TRUE(task_hub::ensure_synthetic_root(reg->tasks[0], *reg));
  }

  Result<Reply> call(Result<Reply> (*handler)(Runtime&, const Params&), const Json& params) {
    return handler(*rt_, Params(params));
  }
  // Folds code and message into one text, so a single comparison checks both. If the handler
  // answers after all, the body is returned as text, and the failed comparison shows what came
  // back.
  std::string refusal(Result<Reply> (*handler)(Runtime&, const Params&), const Json& params) {
    auto got = call(handler, params);
    if (got) return "answered: " + got->body.dump();
    return std::string(got.error().code()) + ": " + got.error().fmt();
  }
  static std::vector<std::string> paths_of(const Json& hits) {
    std::vector<std::string> out;
    // A hit without a path becomes an empty text instead of being skipped, so it still upsets an
    // exact comparison.
    for (const auto& h : hits) out.push_back(h.value("path", ""));
    return out;
  }

  testing::TempDir dir_;
  testing::ScopedEnv env_;
  // The canonical form matters because the temporary folder may lie behind a symbolic link, and
  // the tests compare resolved paths as text. The folder must exist by then, so this member has to
  // follow dir_.
  const stdfs::path base_ = stdfs::canonical(dir_.path());
  stdfs::path api_;
  stdfs::path web_;
  std::shared_ptr<Runtime> rt_;
};

TEST_F(WorkspaceFilesTest, ReadFileLimitsPlacesAndRefusals) {
  // The limit is inclusive: a file of exactly this many bytes is read as text, and one byte more
  // gives the kind too_large, which is an answer and not a refusal.
  const std::uint64_t limit = rt_->shared().config.max_file_bytes;
  testing::write_file(api_ / "exact.txt", std::string(limit, 'a'));
  testing::write_file(api_ / "over.txt", std::string(limit + 1, 'a'));
  // A max_bytes of 0 counts as a real limit, while -1 and 1.5 are no valid counts and are ignored.
  // A path may leave an ordinary worktree, as "../web/README" does, but not the hub folder:
  // "site/../../x" reduces to "../x" and is refused. An empty worktree_id counts as none, which is
  // enough for home and absolute paths but not for a relative one.
  const struct {
    Json params;
    std::string kind;  // of the body, or "" for a refusal
    std::string refusal;
  } cases[] = {
      {Json{{"worktree_id", "w-api"}, {"path", "README"}, {"max_bytes", 0}}, "too_large", ""},
      {Json{{"worktree_id", "w-api"}, {"path", "README"}, {"max_bytes", 100000000}}, "text", ""},
      {Json{{"worktree_id", "w-api"}, {"path", "README"}, {"max_bytes", -1}}, "text", ""},
      {Json{{"worktree_id", "w-api"}, {"path", "README"}, {"max_bytes", 1.5}}, "text", ""},
      {Json{{"worktree_id", "w-api"}, {"path", "exact.txt"}}, "text", ""},
      {Json{{"worktree_id", "w-api"}, {"path", "over.txt"}}, "too_large", ""},
      {Json{{"worktree_id", "w-api"}, {"path", "../web/README"}}, "text", ""},
      {Json{{"path", "~/notes.txt"}}, "text", ""},
      {Json{{"worktree_id", ""}, {"path", "~/notes.txt"}}, "text", ""},
      {Json{{"worktree_id", "w-hub-root"}, {"path", "site/README"}}, "text", ""},
      {Json{{"path", "notes.txt"}}, "", "error: missing worktree_id"},
      {Json{{"path", (base_ / "missing.txt").string()}}, "",
       "io: file not found: " + (base_ / "missing.txt").string()},
      {Json{{"worktree_id", "w-hub-root"}, {"path", "site/../../x"}}, "", "outside_worktree: …"},
      {Json{{"worktree_id", "w-nope"}, {"path", "README"}}, "", "unknown_worktree: unknown worktree"},
      {Json{{"worktree_id", "w-api"}}, "", "error: missing path"},
  };
  for (const auto& c : cases) {
    auto got = call(read_file, c.params);
    if (c.kind.empty()) {
      // A refused case runs the handler a second time to get its text, which is harmless as
      // reading changes nothing.
      const std::string said = refusal(read_file, c.params);
      // A trailing ellipsis in the table means that only the beginning has to match. Its length is
      // taken from a string because the sign occupies several bytes in UTF-8.
      if (c.refusal.ends_with("…")) {
        EXPECT_TRUE(said.starts_with(c.refusal.substr(0, c.refusal.size() - std::string("…").size())))
            << c.params.dump() << " -> " << said;
      } else {
        EXPECT_EQ(said, c.refusal) << c.params.dump();
      }
      continue;
    }
    ASSERT_TRUE(got) << c.params.dump() << ": " << got.error().fmt();
    EXPECT_EQ(got->body.value("kind", ""), c.kind) << c.params.dump();
    EXPECT_EQ(got->body.value("path", ""), c.params["path"]) << "the path as the client sent it";
  }
  // A deleted worktree is lost before any file is touched.
  stdfs::remove_all(web_);
  // Comes last because earlier cases still read the web repository, both directly and through the
  // hub.
  EXPECT_EQ(refusal(read_file, Json{{"worktree_id", "w-web"}, {"path", "README"}}),
            "lost: worktree path is gone");
  EXPECT_EQ(refusal(resolve_file_path, Json{{"worktree_id", "w-web"}, {"path", "README"}}),
            "lost: worktree path is gone");
}

TEST_F(WorkspaceFilesTest, ResolveAndPreview) {
  auto found = call(resolve_file_path, Json{{"worktree_id", "w-api"}, {"path", "docs/guide.md"}});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->body, (Json{{"path", (api_ / "docs" / "guide.md").string()}}));
  // The message names the resolved path for a folder, but an empty path gets the bare "not a file"
  // with nothing after it.
  EXPECT_EQ(refusal(resolve_file_path, Json{{"worktree_id", "w-api"}, {"path", "docs"}}),
            "io: not a file: " + (api_ / "docs").string());
  EXPECT_EQ(refusal(resolve_file_path, Json{{"worktree_id", "w-api"}, {"path", ""}}), "io: not a file");
  EXPECT_EQ(refusal(resolve_file_path, Json{{"path", "x"}}), "error: missing worktree_id");

  const std::uint64_t limit = rt_->shared().config.max_file_bytes;
  auto first = call(write_preview_html, Json{{"html", std::string(limit, 'h')}});
  // The same HTML is sent twice on purpose: each request gets a file of its own, so a second
  // preview cannot overwrite one that is still open.
  auto second = call(write_preview_html, Json{{"html", std::string(limit, 'h')}});
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->body["path"], second->body["path"]);
  EXPECT_EQ(stdfs::file_size(first->body["path"].get<std::string>()), limit);
  EXPECT_EQ(stdfs::path(first->body["path"].get<std::string>()).parent_path(),
            rt_->shared().paths.previews_dir());
  EXPECT_EQ(refusal(write_preview_html, Json{{"html", std::string(limit + 1, 'h')}}),
            "io: HTML preview exceeds 5 MB limit");
}

TEST_F(WorkspaceFilesTest, SearchGrepAndList) {
  // A lambda that returns a value cannot use the ASSERT macros, which return without one, so it
  // records the failure and hands back an empty list.
  const auto hits = [&](const Json& params) {
    auto got = call(search_files, params);
    EXPECT_TRUE(got) << params.dump() << ": " << (got ? "" : got.error().fmt());
    return got ? paths_of(got->body["hits"]) : std::vector<std::string>{};
  };
  EXPECT_EQ(hits(Json{{"worktree_id", "w-api"}, {"query", "guide"}}),
            std::vector<std::string>{"docs/guide.md"});
  // The ids are trimmed, and the blank one and the number are dropped, so " p1 " alone decides.
  // The empty worktree_id does not stand in the way of the project list.
  const auto in_p1 = hits(Json{{"worktree_id", ""}, {"project_ids", {" p1 ", "", 7}}, {"query", "guide"}});
  ASSERT_EQ(in_p1.size(), 1U);
  EXPECT_TRUE(in_p1[0].ends_with("docs/guide.md")) << in_p1[0];
  // An unknown project narrows the search to nothing, whereas an unknown worktree is refused.
  EXPECT_TRUE(hits(Json{{"project_ids", {"p9"}}, {"query", "guide"}}).empty());
  EXPECT_FALSE(hits(Json{{"all_projects", true}}).empty());
  // Only a real boolean switches to all projects. The text "true" is ignored, which leaves the
  // request without any place to search.
  EXPECT_EQ(refusal(search_files, Json{{"all_projects", "true"}}), "error: missing worktree_id");
  // A worktree id that is not empty wins over the project list, so the valid p1 does not rescue
  // the request.
  EXPECT_EQ(refusal(search_files, Json{{"worktree_id", "w-nope"}, {"project_ids", {"p1"}}}),
            "unknown_worktree: unknown worktree");

  const auto grep = [&](const std::string& worktree, const std::string& query) {
    auto got = call(grep_files, Json{{"worktree_id", worktree}, {"query", query}});
    EXPECT_TRUE(got) << query;
    return got ? got->body : Json();
  };
  const Json many = grep("w-api", "needle");
  // 250 lines match and the answer stops at 200, so the flag must tell the client that there are
  // more.
  EXPECT_EQ(many["hits"].size(), 200U);
  EXPECT_EQ(many["truncated"], true);
  const Json some = grep("w-api", "needle 1");
  // "needle 1" begins the numbers 1, 10 to 19 and 100 to 199, which makes 1 + 10 + 100 = 111
  // lines: below the cap, so nothing is cut off.
  EXPECT_LT(some["hits"].size(), 200U);
  EXPECT_EQ(some["truncated"], false);
  EXPECT_EQ(grep("w-api", ""), (Json{{"hits", Json::array()}, {"truncated", false}}));
  EXPECT_EQ(refusal(grep_files, Json{{"query", "x"}}), "error: missing worktree_id");
  // Here an empty worktree_id is looked up and not found, unlike in search_files, where it counts
  // as not given.
  EXPECT_EQ(refusal(grep_files, Json{{"worktree_id", ""}}), "unknown_worktree: unknown worktree");

  auto top = call(list_files, Json{{"worktree_id", "w-api"}});
  ASSERT_TRUE(top);
  const auto names = paths_of(top->body["entries"]);
  EXPECT_NE(std::ranges::find(names, "docs"), names.end());
  auto docs = call(list_files, Json{{"worktree_id", "w-api"}, {"path", "docs/"}});
  ASSERT_TRUE(docs);
  // The slash at the end of the request is not doubled, and entries are named from the worktree's
  // root, not from the listed folder.
  EXPECT_EQ(paths_of(docs->body["entries"]), std::vector<std::string>{"docs/guide.md"});
  EXPECT_EQ(refusal(list_files, Json{{"worktree_id", "w-api"}, {"path", "README"}}),
            "io: not a directory: " + (api_ / "README").string());
  auto hub = call(list_files, Json{{"worktree_id", "w-hub-root"}});
  ASSERT_TRUE(hub);
  const auto hub_names = paths_of(hub->body["entries"]);
  // The hub's folder lists its mounts under their aliases, so web appears as "site".
  EXPECT_NE(std::ranges::find(hub_names, "site"), hub_names.end());
}

TEST_F(WorkspaceFilesTest, StatPathsNeverFailsOnAPath) {
  const auto stat = [&](const Json& params) {
    auto got = call(stat_paths, params);
    EXPECT_TRUE(got);
    return got ? got->body["entries"] : Json();
  };
  const std::string abs = (web_ / "README").string();
  const Json entries = stat(Json{{"worktree_id", "w-api"}, {"paths", {"docs/guide.md", abs, "gone.txt", 5}}});
  // Four values went in and three entries come out: the number 5 is dropped, and the rest keep
  // their order, which the checks by index depend on.
  ASSERT_EQ(entries.size(), 3U);
  EXPECT_EQ(entries[0]["path"], (api_ / "docs" / "guide.md").string());
  EXPECT_EQ(entries[0]["exists"], true);
  EXPECT_EQ(entries[0]["mime"], "text/markdown");
  EXPECT_EQ(entries[1]["path"], abs);
  // A path that is not found still gets a full entry with empty values, and its path stays as sent
  // instead of being joined to the worktree. The client can so match every answer to its question.
  EXPECT_EQ(entries[2], (Json{{"bytes", 0},
                              {"exists", false},
                              {"is_dir", false},
                              {"is_file", false},
                              {"is_image", false},
                              {"mime", ""},
                              {"name", "gone.txt"},
                              {"path", "gone.txt"},
                              {"raw", "gone.txt"}}));

  const Json folder = stat(Json{{"worktree_id", "w-api"}, {"paths", {"docs"}}})[0];
  EXPECT_EQ(folder["is_dir"], true);
  EXPECT_EQ(folder["is_file"], false);
  EXPECT_EQ(folder["mime"], "");

  // No worktree: absolute paths still resolve, relative ones are not found.
  const Json loose = stat(Json{{"worktree_id", "w-nope"}, {"paths", {abs, "README"}}});
  // An unknown worktree is no refusal here, unlike in read_file; it only takes away the base for
  // relative paths.
  EXPECT_EQ(loose[0]["exists"], true);
  EXPECT_EQ(loose[1]["exists"], false);

  // api's worktree is mounted in the hub: a mount alias reaches the mounted repository, a plain
  // path stays in the worktree.
  const Json mounted = stat(Json{{"worktree_id", "w-api"}, {"paths", {"site/README", "README"}}});
  EXPECT_EQ(mounted[0]["path"], (web_ / "README").string());
  EXPECT_EQ(mounted[1]["path"], (api_ / "README").string());
  // web's worktree is bound to no task, but the hub mounts it by reference: its callers work in
  // the hub too.
  const Json shared_tree = stat(Json{{"worktree_id", "w-web"}, {"paths", {"api/README"}}});
  EXPECT_EQ(shared_tree[0]["path"], (api_ / "README").string());
  EXPECT_EQ(shared_tree[0]["exists"], true);
}

}  // namespace
}  // namespace talvo::runtime
