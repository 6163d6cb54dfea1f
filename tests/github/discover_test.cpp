#include <gtest/gtest.h>

#include <chrono>

#include "base/system/proc.h"
#include "github/discover.h"
#include "support/base/temp_dir.h"

namespace talvo::discover {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;

// A repository root made by hand: its ".git" folder and HEAD text.
stdfs::path fake_repo(const stdfs::path& dir, const std::string& head = "ref: refs/heads/main\n") {
  stdfs::create_directories(dir / ".git");
  testing::write_file(dir / ".git" / "HEAD", head);
  return dir;
}

void set_time(const stdfs::path& p, std::int64_t secs) {
  stdfs::last_write_time(
      p, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(secs))));
}

void sqlite(const stdfs::path& db, const std::string& sql) {
  proc::Command cmd;
  cmd.program = "sqlite3";
  cmd.args = {db.string(), sql};
  auto out = proc::run(cmd, {.timeout = std::chrono::seconds(30)});
  ASSERT_TRUE(out && out->success()) << (out ? out->err : out.error().fmt());
}

TEST(Discovery, RulesForNeverProposedPlaces) {
  const stdfs::path home = "/home/me";
  const std::vector<std::pair<std::string, bool>> cases = {
      {"relative/x", true},
      {"/", true},
      {"/home/me", true},
      {"/home/me/Documents/app", true},
      {"/home/me/.Trash/x", true},
      {"/home/me/code", false},
      {"/tmp/x", true},
      {"/tmpx/app", false},
      {"/private/var/x", true},
      {"/Applications/A", true},
      {"/Library/x", true},
      {"/opt/app", false},
      {"/Volumes/disk/app", false},
  };
  for (const auto& [path, refused] : cases) EXPECT_EQ(is_tcc_or_system_path(home, path), refused) << path;
}

TEST(Discovery, PercentDecodingAndHeadBranches) {
  EXPECT_EQ(pct_decode("%2FUsers%2Fme%2Fapp"), "/Users/me/app");
  EXPECT_EQ(pct_decode("a%zz%4"), "a%zz%4");
  TempDir dir;
  const std::vector<std::pair<std::string, std::optional<std::string>>> heads = {
      {"ref: refs/heads/feature/x\n", "feature/x"},
      {"ref: refs/remotes/origin/main", "refs/remotes/origin/main"},
      {"0123456789abcdef0123456789abcdef01234567\n", "0123456"},
      {"", std::nullopt},
      {"ref: refs/heads/  ", std::nullopt},
  };
  for (const auto& [head, branch] : heads) {
    fake_repo(dir / "r", head);
    EXPECT_EQ(read_head_branch(dir / "r"), branch) << head;
  }
  EXPECT_EQ(read_head_branch(dir / "nothing"), std::nullopt);
}

TEST(Discovery, SourcesLeadToRepositoryRootsNewestFirst) {
  TempDir dir;
  const stdfs::path home = dir / "home";
  const auto app = fake_repo(home / "code" / "app");
  const auto lib = fake_repo(home / "code" / "lib", "deadbeefcafe\n");
  stdfs::create_directories(lib / "src" / "deep");
  const auto alpha = fake_repo(home / "code" / "Alpha");
  const auto beta = fake_repo(home / "code" / "beta");
  const auto grok = fake_repo(home / "code" / "grok");
  fake_repo(home / "Documents" / "private");
  const auto linked = home / "code" / "linked";
  stdfs::create_directories(linked);
  testing::write_file(linked / ".git", "gitdir: /elsewhere\n");
  fake_repo(home / "VeskTasks" / "task");

  // claude: the settings file, and a project's newest session (the older one is not read).
  testing::write_file(home / ".claude.json",
                      Json{{"projects",
                            {{app.string(), Json::object()},
                             {"relative", Json::object()},
                             {(home / "Documents" / "private").string(), Json::object()}}}}
                          .dump());
  set_time(home / ".claude.json", 1000);
  stdfs::create_directories(home / ".claude" / "projects" / "p");
  testing::write_file(home / ".claude" / "projects" / "p" / "old.jsonl",
                      Json{{"cwd", linked.string()}}.dump() + "\n");
  set_time(home / ".claude" / "projects" / "p" / "old.jsonl", 10);
  testing::write_file(home / ".claude" / "projects" / "p" / "new.jsonl",
                      "not json\n\n" + Json{{"cwd", (lib / "src" / "deep").string()}}.dump() + "\n");
  set_time(home / ".claude" / "projects" / "p" / "new.jsonl", 3000);
  // codex: rollout files a few levels down.
  stdfs::create_directories(home / ".codex" / "sessions" / "2029" / "01");
  testing::write_file(home / ".codex" / "sessions" / "2029" / "01" / "rollout-1.jsonl",
                      Json{{"payload", {{"cwd", (home / "VeskTasks" / "task").string()}}}}.dump() + "\n" +
                          Json{{"payload", {{"cwd", beta.string()}}}}.dump() + "\n");
  testing::write_file(home / ".codex" / "sessions" / "2029" / "01" / "rollout-2.jsonl",
                      "{}\n" + Json{{"payload", {{"cwd", alpha.string()}}}}.dump() + "\n");
  set_time(home / ".codex" / "sessions" / "2029" / "01" / "rollout-1.jsonl", 9000);
  set_time(home / ".codex" / "sessions" / "2029" / "01" / "rollout-2.jsonl", 2000);
  // grok: a session folder named after its folder.
  std::string encoded = grok.string();
  for (std::size_t at = encoded.find('/'); at != std::string::npos; at = encoded.find('/', at))
    encoded.replace(at, 1, "%2F");
  stdfs::create_directories(home / ".grok" / "sessions" / encoded);
  set_time(home / ".grok" / "sessions" / encoded, 2000);
  // opencode: its message database, times in milliseconds.
  stdfs::create_directories(home / ".local" / "share" / "opencode");
  sqlite(home / ".local" / "share" / "opencode" / "opencode.db",
         "CREATE TABLE message(data TEXT, time_created INTEGER);"
         "INSERT INTO message VALUES('{\"path\":{\"cwd\":\"" +
             beta.string() +
             "\"}}', 2000);"
             "INSERT INTO message VALUES('{\"path\":{\"cwd\":\"" +
             app.string() + "\"}}', 1700000000123);");

  const auto found = discover_projects(home, {}, {app});
  std::vector<std::string> names;
  for (const auto& f : found) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"app", "lib", "Alpha", "beta", "grok"}));
  ASSERT_EQ(found.size(), 5U);
  EXPECT_EQ(found[0].last_active_ts, 1700000000);
  EXPECT_TRUE(found[0].already_imported);
  EXPECT_EQ(found[0].branch, "main");
  EXPECT_EQ(found[1].path, lib.string());
  EXPECT_EQ(found[1].branch, "deadbee");
  EXPECT_EQ(found[1].last_active_ts, 3000);
  EXPECT_FALSE(found[1].already_imported);
  EXPECT_EQ(found[1].to_json()["branch"], "deadbee");

  TempDir empty;
  EXPECT_TRUE(discover_projects(empty.path(), {}, {}).empty());
}

}  // namespace
}  // namespace talvo::discover
