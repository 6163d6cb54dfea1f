/*
 * Builds home folders as coding tools leave them, with settings, session files and a message
 * database, and checks which repositories discover_projects proposes from them. Folders named in
 * those files are led up to a repository root, filtered by place and returned newest first, with a
 * flag on those already imported. The first two tests cover the path rules, percent decoding and
 * reading of HEAD on their own. The last two cover limits: how many lines of a session file are
 * read, and files that would block or never end. The sqlite3 program must be installed.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/system/proc.h"
#include "github/discover.h"
#include "support/base/temp_dir.h"

namespace talvo::discover {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;

// A repository root made by hand: its ".git" folder and HEAD text.
stdfs::path fake_repo(const stdfs::path& dir, const std::string& head = "ref: refs/heads/main\n") {
  // An existing folder is fine here, so the HEAD table below can call this again on one folder to
  // replace its text.
  stdfs::create_directories(dir / ".git");
  testing::write_file(dir / ".git" / "HEAD", head);
  return dir;
}

// Sets the modification time, in seconds since the epoch. Files written within one test would
// otherwise be almost equally old, and their order could not be checked.
void set_time(const stdfs::path& p, std::int64_t secs) {
  stdfs::last_write_time(
      p, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(secs))));
}

void sqlite(const stdfs::path& db, const std::string& sql) {
  proc::Command cmd;
  cmd.program = "sqlite3";
  cmd.args = {db.string(), sql};
  auto out = proc::run(cmd, {.timeout = std::chrono::seconds(30)});
  // A failed ASSERT leaves only this helper; the calling test is marked as failed but runs on.
  ASSERT_TRUE(out && out->success()) << (out ? out->err : out.error().fmt());
}

TEST(Discovery, RulesForNeverProposedPlaces) {
  const stdfs::path home = "/home/me";
  // The flag says whether the place is refused. Prefixes match whole path parts: "/tmp/x" is
  // refused while "/tmpx/app" is not. The home folder itself is refused, a plain folder in it is
  // not.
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
  // Broken escapes stay as they are: "zz" is not hexadecimal and "%4" lacks its second digit.
  EXPECT_EQ(pct_decode("a%zz%4"), "a%zz%4");
  TempDir dir;
  // A branch under refs/heads loses that prefix but keeps its own slashes, another ref stays
  // whole, and a bare commit id is cut to seven characters. Empty text or a blank branch name
  // gives no branch.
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
  // A session ran in this subfolder; the result must name the root above it, lib.
  stdfs::create_directories(lib / "src" / "deep");
  const auto alpha = fake_repo(home / "code" / "Alpha");
  const auto beta = fake_repo(home / "code" / "beta");
  const auto grok = fake_repo(home / "code" / "grok");
  // A real repository that the settings file names, yet it must not be proposed because it lies
  // under Documents.
  fake_repo(home / "Documents" / "private");
  // Only the older session file names this folder, and its ".git" is a file instead of a folder.
  // It must not appear in the result.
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
  // The unreadable line and the blank one are skipped, and the folder is taken from the third
  // line.
  testing::write_file(home / ".claude" / "projects" / "p" / "new.jsonl",
                      "not json\n\n" + Json{{"cwd", (lib / "src" / "deep").string()}}.dump() + "\n");
  set_time(home / ".claude" / "projects" / "p" / "new.jsonl", 3000);
  // codex: rollout files a few levels down.
  stdfs::create_directories(home / ".codex" / "sessions" / "2029" / "01");
  // The first folder in this file is under VeskTasks and is not proposed. The second line must not
  // count either: it would date beta 9000 and put it ahead of lib.
  testing::write_file(home / ".codex" / "sessions" / "2029" / "01" / "rollout-1.jsonl",
                      Json{{"payload", {{"cwd", (home / "VeskTasks" / "task").string()}}}}.dump() + "\n" +
                          Json{{"payload", {{"cwd", beta.string()}}}}.dump() + "\n");
  testing::write_file(home / ".codex" / "sessions" / "2029" / "01" / "rollout-2.jsonl",
                      "{}\n" + Json{{"payload", {{"cwd", alpha.string()}}}}.dump() + "\n");
  set_time(home / ".codex" / "sessions" / "2029" / "01" / "rollout-1.jsonl", 9000);
  set_time(home / ".codex" / "sessions" / "2029" / "01" / "rollout-2.jsonl", 2000);
  // grok: a session folder named after its folder.
  std::string encoded = grok.string();
  // The whole path has to fit into one folder name, so each slash becomes "%2F", which pct_decode
  // can turn back. The replacement holds no slash, so searching again from the same position still
  // moves forward.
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

  // The third argument lists the folders already imported. They are flagged, not left out, so app
  // is still in the result.
  const auto found = discover_projects(home, {}, {app});
  std::vector<std::string> names;
  for (const auto& f : found) names.push_back(f.name);
  // Alpha, beta and grok each have 2000 as their time in the sources above and come out in name
  // order.
  EXPECT_EQ(names, (std::vector<std::string>{"app", "lib", "Alpha", "beta", "grok"}));
  ASSERT_EQ(found.size(), 5U);
  // Two sources name app: the settings file at 1000 and the database at 1700000000123. The newer
  // one wins, and its milliseconds are cut to 1700000000 seconds.
  EXPECT_EQ(found[0].last_active_ts, 1700000000);
  EXPECT_TRUE(found[0].already_imported);
  EXPECT_EQ(found[0].branch, "main");
  EXPECT_EQ(found[1].path, lib.string());
  EXPECT_EQ(found[1].branch, "deadbee");
  EXPECT_EQ(found[1].last_active_ts, 3000);
  EXPECT_FALSE(found[1].already_imported);
  EXPECT_EQ(found[1].to_json()["branch"], "deadbee");

  // A home without any of these files gives an empty list, not an error.
  TempDir empty;
  EXPECT_TRUE(discover_projects(empty.path(), {}, {}).empty());
}

// A session file's first lines are counted whether blank, not JSON or JSON without a folder: pi's
// session line counts only among its first four, claude's among its first forty.
TEST(Discovery, BlankAndUnreadLinesCountTowardTheLinesRead) {
  TempDir dir;
  const stdfs::path home = dir / "home";
  const auto pi = fake_repo(home / "code" / "pi");
  const auto claude = fake_repo(home / "code" / "claude");
  const auto session = [](const std::string& lead, const Json& line) { return lead + line.dump() + "\n"; };
  const Json pi_line{{"type", "session"}, {"cwd", pi.string()}};
  const Json claude_line{{"cwd", claude.string()}};
  const auto pi_file = home / ".pi" / "agent" / "sessions" / "p" / "s.jsonl";
  const auto claude_file = home / ".claude" / "projects" / "p" / "s.jsonl";
  std::string forty;
  // Even turns add a blank line and odd ones a line that is not JSON, 40 lines in all. The first
  // is a lone newline, so substr(1) removes exactly one line and leaves 39.
  for (int i = 0; i < 40; ++i) forty += i % 2 == 0 ? "\n" : "not json\n";
  // Both edges are tested. Three lines before pi's make it the fourth and 39 before claude's make
  // it the fortieth, so both are found; one more line in front of each pushes them to 5 and 41,
  // and nothing is found.
  const std::vector<std::tuple<const char*, std::string, std::string, std::vector<std::string>>> cases = {
      {"within the lines read",
       session("\n\nnot json\n", pi_line),
       session(forty.substr(1), claude_line),
       {"claude", "pi"}},
      {"past them", session("\n\n\nnot json\n", pi_line), session(forty, claude_line), {}},
  };
  for (const auto& [name, pi_text, claude_text, want] : cases) {
    SCOPED_TRACE(name);
    testing::write_file(pi_file, pi_text);
    testing::write_file(claude_file, claude_text);
    std::vector<std::string> names;
    for (const auto& d : discover_projects(home, {}, {})) names.push_back(d.name);
    // Both files were just written, so their order by time is not fixed; sorting takes it out of
    // the comparison.
    std::ranges::sort(names);
    EXPECT_EQ(names, want);
  }
}

// Discovery given to a home whose other programs' files may be anything: it ends, whatever it
// reads, or fails the test after a bound far past any load instead of hanging the suite.
std::vector<DiscoveredProject> discovery_that_ends(const stdfs::path& home) {
  // The async policy forces a separate thread. A deferred task would not start during wait_for and
  // would never be reported as ready.
  auto done = std::async(std::launch::async, [&] { return discover_projects(home, {}, {}); });
  if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    ADD_FAILURE() << "the discovery did not end";
    // Returning is no way out: the destructor of a future from std::async waits for its thread,
    // which is the one that hangs. _Exit ends the process without running destructors.
    std::_Exit(1);
  }
  return done.get();
}

// Each file discovery reads, in turn a link to the zero device, a FIFO no one writes to or a
// sparse gigabyte: the discovery ends and proposes what it proposes without that file.
TEST(Discovery, AFileThatIsNoRegularFileWithinItsCapCountsAsAbsent) {
  TempDir dir;
  const stdfs::path home = dir / "home";
  // Creates the repository as well as returning its path, so building the table below also sets up
  // the repositories.
  const auto repo = [&](const std::string& name) { return fake_repo(home / "code" / name).string(); };
  const auto line = [](const Json& v) { return v.dump() + "\n"; };
  // Each file, and what it holds: each names a repository of its own.
  const std::vector<std::pair<stdfs::path, std::string>> files = {
      {home / ".claude.json", Json{{"projects", {{repo("claude-settings"), Json::object()}}}}.dump()},
      {home / ".claude" / "projects" / "p" / "s.jsonl", line(Json{{"cwd", repo("claude-session")}})},
      {home / ".codex" / "sessions" / "2029" / "01" / "rollout-1.jsonl",
       line(Json{{"payload", {{"cwd", repo("codex")}}}})},
      {home / ".grok" / "sessions" / "s" / ".cwd", repo("grok")},
      {home / ".pi" / "agent" / "sessions" / "p" / "s.jsonl",
       line(Json{{"type", "session"}, {"cwd", repo("pi")}})},
      {home / ".kimi-code" / "workspaces.json",
       Json{{"workspaces", {{"w", {{"root", repo("kimi-ws")}}}}}}.dump()},
      {home / ".kimi-code" / "session_index.jsonl", line(Json{{"workDir", repo("kimi-index")}})},
      {home / ".gemini" / "projects.json",
       Json{{"projects", {{repo("gemini-projects"), Json::object()}}}}.dump()},
      {home / ".gemini" / "tmp" / "t" / ".project_root", repo("gemini-root")},
      // The branch of a repository another file names.
      {home / "code" / "claude-settings" / ".git" / "HEAD", "ref: refs/heads/main\n"},
  };
  const auto write_all = [&] {
    for (const auto& [file, text] : files) {
      // Removing comes first because writing to the path would otherwise follow a planted link or
      // open a planted FIFO.
      stdfs::remove(file);
      testing::write_file(file, text);
    }
  };
  const auto seen = [&] {
    Json out = Json::array();
    for (const auto& d : discovery_that_ends(home)) out.push_back(d.to_json());
    return out;
  };
  // Each kind defeats a plain read in its own way: the zero device never reaches its end, opening
  // a FIFO for reading waits for a writer, and the sparse file claims 1 << 30 = 1073741824 bytes
  // while hardly using the disk.
  const std::vector<std::pair<const char*, std::function<void(const stdfs::path&)>>> kinds = {
      {"a link to the zero device", [](const stdfs::path& at) { stdfs::create_symlink("/dev/zero", at); }},
      {"a FIFO", [](const stdfs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"a sparse gigabyte",
       [](const stdfs::path& at) {
         // truncate needs an existing file, so an empty one is written first.
         testing::write_file(at, "");
         ASSERT_EQ(::truncate(at.c_str(), off_t{1} << 30), 0);
       }},
  };
  write_all();
  const Json whole = seen();
  // Ten files give nine projects, because the HEAD entry only supplies a branch for a repository
  // named elsewhere.
  ASSERT_EQ(whole.size(), files.size() - 1) << whole.dump();
  for (const auto& [file, text] : files) {
    SCOPED_TRACE(file.string());
    // Restores the file spoiled in the previous round. It runs once per file and not per kind, so
    // the other files stay untouched between the "absent" result and those compared with it.
    write_all();
    stdfs::remove(file);
    const Json absent = seen();
    // Proves that the file matters to the result. If discovery ignored it, the comparisons below
    // would pass without testing anything.
    ASSERT_NE(absent, whole);
    for (const auto& [name, plant] : kinds) {
      SCOPED_TRACE(name);
      // The path must be free again for each kind, as creating a link or a FIFO fails where
      // something already exists.
      stdfs::remove(file);
      plant(file);
      EXPECT_EQ(seen(), absent);
    }
  }
}

}  // namespace
}  // namespace talvo::discover
