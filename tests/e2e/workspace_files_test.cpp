// Reading and searching files through the socket of a real runtime over real repositories: "api"
// and "web" each hold docs/guide.md, web also a small PNG, and a task hub made over the socket
// mounts both. An image comes back as its bytes in base64 with its MIME type, or as "too_large";
// a hub search ranks the preferred mount's files first among equals.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/repo_runtime.h"

namespace talvo::e2e {
namespace {

namespace gitfx = testing::gitfx;

// A 2x2 RGB image: red over blue.
const std::string kWorkspacePng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00\x00\x02"
    "\x08\x02\x00\x00\x00\xfd\xd4\x9a\x73\x00\x00\x00\x11\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\x00"
    "\x44\x0c\x60\xf2\x3f\x00\x1b\xf2\x03\xfd\xf3\xe7\x4b\xb1\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42"
    "\x60\x82",
    74);
// Its bytes in standard base64.
constexpr const char* kWorkspacePngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEUlEQVR4nGP4z8AARAxg8j8AG/ID/fPnS7EAAAAASUVORK5CYII=";

class WorkspaceFilesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    api_ = gitfx::make_repo(tmp_ / "src" / "api");
    web_ = gitfx::make_repo(tmp_ / "src" / "web");
    for (const auto& repo : {api_, web_}) gitfx::commit_file(repo, "docs/guide.md", "# Guide\n", "guide");
    testing::write_file(web_ / "img" / "pic.png", kWorkspacePng);
    gitfx::sh(web_, {"add", "-A"});
    gitfx::sh(web_, {"commit", "-q", "-m", "picture"});

    registry::Registry reg;
    reg.projects.push_back(testing::kind_project("p-api", api_, protocol::ProjectKind::git, "w-api"));
    reg.projects.push_back(testing::kind_project("p-web", web_, protocol::ProjectKind::git, "w-web"));
    settings::Settings set;
    set.tasks_hub_root = tmp_ / "hubs";
    ASSERT_NO_FATAL_FAILURE(s_.start_on(tmp_ / "data", reg, set));
    const Json made = s_.changed("task_create_hub", {{"project_ids", {"p-api", "p-web"}}});
    hub_ = made["worktree_id"].get<std::string>();
  }
  void TearDown() override {
    if (s_.c) s_.quit();
  }

  std::vector<std::string> hit_paths(const Json& params) {
    std::vector<std::string> out;
    const Json body = s_.ok("search_files", params);
    for (const Json& hit : body["hits"]) out.push_back(hit.value("path", ""));
    return out;
  }

  TempDir tmp_;
  stdfs::path api_, web_;
  std::string hub_;
  RuntimeSession s_;
};

TEST_F(WorkspaceFilesE2E, AnImageIsReadAsItsBytesOrAsTooLarge) {
  const Json image{{"bytes", kWorkspacePng.size()}, {"data", kWorkspacePngBase64}, {"kind", "image"},
                   {"mime", "image/png"},           {"name", "pic.png"},           {"path", "img/pic.png"}};
  EXPECT_EQ(s_.ok("read_file", {{"worktree_id", "w-web"}, {"path", "img/pic.png"}}), image);
  EXPECT_EQ(s_.ok("read_file", {{"path", (web_ / "img" / "pic.png").string()}})["data"], image["data"]);

  // Through the hub: the path as sent, resolved inside the web mount.
  Json in_hub = image;
  in_hub["path"] = "web/img/pic.png";
  EXPECT_EQ(s_.ok("read_file", {{"worktree_id", hub_}, {"path", "web/img/pic.png"}}), in_hub);

  const Json over{{"bytes", kWorkspacePng.size()},
                  {"kind", "too_large"},
                  {"mime", "image/png"},
                  {"name", "pic.png"},
                  {"path", "img/pic.png"}};
  EXPECT_EQ(s_.ok("read_file", {{"worktree_id", "w-web"}, {"path", "img/pic.png"}, {"max_bytes", 73}}), over);
  EXPECT_EQ(
      s_.ok("read_file", {{"worktree_id", "w-web"}, {"path", "img/pic.png"}, {"max_bytes", 74}})["kind"],
      "image");
}

TEST_F(WorkspaceFilesE2E, AHubSearchPutsThePreferredMountFirst) {
  const struct {
    Json prefer;
    std::vector<std::string> want;
  } cases[] = {
      {"web", {"web/docs/guide.md", "api/docs/guide.md"}},
      {"api", {"api/docs/guide.md", "web/docs/guide.md"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hit_paths({{"worktree_id", hub_}, {"query", "guide"}, {"prefer_alias", c.prefer}}), c.want)
        << c.prefer;
  }
  // Without a preference (or an empty one) both are there, in a fixed order of their own.
  const auto plain = hit_paths({{"worktree_id", hub_}, {"query", "guide"}});
  ASSERT_EQ(plain.size(), 2U);
  EXPECT_EQ(hit_paths({{"worktree_id", hub_}, {"query", "guide"}, {"prefer_alias", ""}}), plain);

  // Browsing without a query: the preferred mount's files lead the mounts' turns.
  for (const std::string alias : {"web", "api"}) {
    const auto browse = hit_paths({{"worktree_id", hub_}, {"prefer_alias", alias}});
    const auto first_mount = std::ranges::find_if(
        browse, [](const std::string& p) { return p.starts_with("api/") || p.starts_with("web/"); });
    ASSERT_NE(first_mount, browse.end()) << alias;
    EXPECT_TRUE(first_mount->starts_with(alias + "/")) << alias << ": " << *first_mount;
  }
}

}  // namespace
}  // namespace talvo::e2e
