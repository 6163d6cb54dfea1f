// The runtime core from the outside: the snapshot of a registry over real repositories, settings
// that persist, events stored once per key, and the exit, which leaves no child running.
#include <signal.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/system/fs.h"
#include "e2e/repo_runtime.h"
#include "git/git_fixture.h"
#include "store/registry/registry.h"
#include "support/base/processes.h"
#include "support/base/temp_dir.h"
#include "support/client.h"
#include "support/fake_program.h"
#include "support/runtime_process.h"

namespace talvo {
namespace {

using testing::FrameClient;
using testing::RuntimeProcess;
using testing::TempDir;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// The name is the last component of the path, so tmp / "wt-open" is named "wt-open". Fields not
// set here keep the record's defaults.
registry::WorktreeRec worktree(std::string id, const stdfs::path& path, bool is_main) {
  registry::WorktreeRec w;
  w.id = std::move(id);
  w.path = path;
  w.name = path.filename().string();
  w.is_main = is_main;
  return w;
}

// Yields a value to print whatever came back: the body of a response, the string "no answer" when
// no frame arrived, or the whole wire line, as a JSON string, of a frame of another kind such as
// an error.
Json body_of(const std::optional<protocol::Frame>& f) {
  if (!f) return "no answer";
  if (const auto* res = f->as_res()) return res->body;
  return f->to_line();
}

// Keys of every object, at every depth, come in ascending byte order.
bool keys_sorted(const std::string& line) {
  const Json doc = Json::parse(line);
  // A std::function rather than a plain lambda, because the body calls itself by name for nested
  // arrays and objects.
  std::function<bool(const Json&)> check = [&](const Json& v) {
    if (v.is_array()) return std::all_of(v.begin(), v.end(), check);
    if (!v.is_object()) return true;
    std::string prev;
    // The empty string is a valid JSON key and is not less than the initial prev, so without this
    // flag an object that starts with the key "" would be refused.
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first && !(prev < it.key())) return false;
      prev = it.key();
      first = false;
      if (!check(it.value())) return false;
    }
    return true;
  };
  // The wire order is the text's order; nlohmann's object keeps it sorted either way, so compare
  // the text with its own sorted dump.
  return check(doc) && doc.dump() == line;
}

TEST(RuntimeCore, SnapshotOverRealRepositories) {
  TempDir tmp;
  const stdfs::path repo = testing::gitfx::make_repo(tmp / "repo");
  // A merged branch, an unmerged dirty one, and a worktree whose folder is gone.
  testing::gitfx::sh(repo, {"worktree", "add", "-q", "-b", "merged-work", (tmp / "wt-merged").string()});
  testing::gitfx::commit_file(tmp / "wt-merged", "done.txt", "done\n", "finished work");
  // Main has not moved since the branch was made, so a plain merge would fast-forward; --no-ff
  // makes a real merge commit, which main has and merged-work lacks.
  testing::gitfx::sh(repo, {"merge", "-q", "--no-ff", "-m", "merge", "merged-work"});
  // Made after the merge, so this branch starts from the merged main and its own "feature" commit
  // is the one thing main lacks.
  testing::gitfx::sh(repo, {"worktree", "add", "-q", "-b", "open-work", (tmp / "wt-open").string()});
  testing::gitfx::commit_file(tmp / "wt-open", "feature.txt", "new\n", "feature");
  // Left untracked, which is what makes this worktree dirty; the commit above only makes it
  // unmerged.
  testing::write_file(tmp / "wt-open" / "scratch.txt", "uncommitted\n");
  stdfs::create_directories(tmp / "wt-gone");

  registry::Registry reg;
  registry::ProjectRec p;
  p.id = "p1";
  p.path = repo;
  p.base_branch = "main";
  p.worktrees = {worktree("w-main", repo, true), worktree("w-merged", tmp / "wt-merged", false),
                 worktree("w-open", tmp / "wt-open", false), worktree("w-gone", tmp / "wt-gone", false)};
  reg.projects.push_back(p);
  const stdfs::path home = tmp / "data";
  ASSERT_TRUE(reg.save(home / "registry.json").has_value());
  // The folder exists while the registry is saved and is gone before the runtime starts, so the
  // runtime meets a record whose path leads nowhere.
  stdfs::remove_all(tmp / "wt-gone");

  auto rt = RuntimeProcess::start(home);
  ASSERT_NE(rt, nullptr);
  auto c = rt->connect();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send(protocol::Frame::req("1", "snapshot", Json::object())));
  auto line = c->read_line();
  ASSERT_TRUE(line);
  auto frame = protocol::Frame::parse(*line);
  ASSERT_TRUE(frame && frame->as_res()) << *line;
  const Json snap = frame->as_res()->body;
  EXPECT_TRUE(keys_sorted(snap.dump()));
  EXPECT_FALSE(snap.contains("lineup_aliases"));

  // Keyed by id so that the checks don't depend on the order of the array. An id the snapshot
  // lacks gives a null value here, and its comparisons below fail.
  std::map<std::string, Json> wts;
  for (const auto& w : snap["projects"][0]["worktrees"]) wts[w["id"]] = w;
  EXPECT_EQ(wts["w-main"]["branch"], "main");
  EXPECT_EQ(wts["w-main"]["dirty"], false);
  // The key is absent, not false. It is asked for with contains because indexing a non-const Json
  // inserts a null under a missing key.
  EXPECT_FALSE(wts["w-main"].contains("merged"));
  EXPECT_EQ(wts["w-merged"]["branch"], "merged-work");
  EXPECT_EQ(wts["w-merged"]["merged"], true);
  EXPECT_EQ(wts["w-open"]["branch"], "open-work");
  EXPECT_EQ(wts["w-open"]["dirty"], true);
  EXPECT_FALSE(wts["w-open"].contains("merged"));
  EXPECT_EQ(wts["w-gone"]["lost"], true);
  EXPECT_FALSE(wts["w-gone"].contains("branch"));
  EXPECT_EQ(wts["w-gone"]["dirty"], false);

  auto bye = c->request("2", "quit_runtime");
  EXPECT_TRUE(bye && bye->as_res());
  EXPECT_TRUE(rt->wait_exit());
}

TEST(RuntimeCore, SettingsPersistAndEventsAreStoredOncePerKey) {
  TempDir tmp;
  {
    // This block ends the first runtime before the log is read and before a second one starts on
    // the same data root.
    auto rt = RuntimeProcess::start(tmp.path());
    ASSERT_NE(rt, nullptr);
    auto c = rt->connect();
    ASSERT_TRUE(c);
    const Json set =
        body_of(c->request("1", "set_settings", Json{{"sleep_after_mins", 30}, {"notify_done", false}}));
    EXPECT_EQ(set["sleep_after_mins"], 30) << set;
    auto refused =
        c->request("2", "set_settings",
                   Json::parse(R"({"custom_backends": [{"id": "claude", "name": "x", "command": "x"}]})"));
    ASSERT_TRUE(refused && refused->as_err());
    EXPECT_EQ(refused->as_err()->message, "the id claude is taken");

    // The spaces around the topic are trimmed before it is stored, as the event's topic below
    // shows.
    const Json first = body_of(c->request("3", "emit", Json{{"topic", " deploy.done "}, {"key", "k1"}}));
    EXPECT_EQ(first["deduped"], false) << first;
    EXPECT_EQ(first["key"], "k1");
    EXPECT_EQ(first["event"]["topic"], "deploy.done");
    EXPECT_EQ(first["event_id"], first["event"]["id"]);
    // The same key again: the answer is compared as text, so it must carry neither an event nor an
    // event_id.
    const Json second = body_of(c->request("4", "emit", Json{{"topic", "deploy.done"}, {"key", "k1"}}));
    EXPECT_EQ(second.dump(), R"({"deduped":true,"key":"k1","ok":true})");
    // A topic of spaces alone trims to nothing and is refused like an absent one.
    auto missing = c->request("5", "emit", Json{{"topic", "   "}});
    ASSERT_TRUE(missing && missing->as_err());
    EXPECT_EQ(missing->as_err()->message, "missing topic");
    c->request("6", "quit_runtime");
    ASSERT_TRUE(rt->wait_exit());
  }
  const auto log = fs::read_file(tmp / "flows" / "events.jsonl");
  ASSERT_TRUE(log.has_value());
  // Three emits leave one line: the first is stored, the second is a duplicate of k1 and the third
  // is refused.
  EXPECT_EQ(std::count(log->begin(), log->end(), '\n'), 1);

  auto rt = RuntimeProcess::start(tmp.path());
  ASSERT_NE(rt, nullptr);
  auto c = rt->connect();
  ASSERT_TRUE(c);
  const Json got = body_of(c->request("1", "get_settings"));
  EXPECT_EQ(got["sleep_after_mins"], 30) << got;
  EXPECT_EQ(got["notify_done"], false);
  // The refused backend left nothing behind, in memory or on disk.
  EXPECT_EQ(got["custom_backends"], Json::array());
  c->request("2", "quit_runtime");
  EXPECT_TRUE(rt->wait_exit());
}

TEST(RuntimeCore, SigtermExitsCleanly) {
  TempDir tmp;
  auto rt = RuntimeProcess::start(tmp.path());
  ASSERT_NE(rt, nullptr);
  // A SIGTERM that arrives before a process has set up its handling ends it by the default action,
  // so the signal waits until the runtime listens.
  ASSERT_TRUE(rt->wait_listening());
  ASSERT_EQ(::kill(rt->pid(), SIGTERM), 0);
  EXPECT_TRUE(rt->wait_for_line("exit: SIGTERM"));
  auto status = rt->wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

// A child the runtime runs for a request (here git's commit, waiting in the repository's
// pre-commit hook) is ended on the way out, on a SIGTERM as on a quit: once the runtime is gone,
// nothing of the child's group is left.
TEST(RuntimeCore, TheExitEndsTheChildrenOfRequests) {
  enum class Stop { term, quit };
  const std::pair<Stop, std::string> stops[] = {{Stop::term, "SIGTERM"}, {Stop::quit, "quit_runtime"}};
  for (const auto& [stop, what] : stops) {
    SCOPED_TRACE(what);
    e2e::RepoRuntime s;
    ASSERT_NO_FATAL_FAILURE(s.start({}));
    const stdfs::path repo = s.tmp / "repo";
    const stdfs::path group_file = s.tmp / "hook.group";
    // Field 5 of /proc/<pid>/stat is the process group, which the hook inherits from git: "4321
    // (pre-commit) S 4310 4310" gives 4310. The doubled braces are fmt's escape for awk's own.
    // Writing to .part and renaming means the test never reads a half-written number. The last
    // line of the script then keeps the hook, and so the commit, waiting.
    testing::write_program(
        repo / ".git/hooks/pre-commit",
        fmt::format("awk '{{print $5}}' /proc/$$/stat > '{0}.part' && mv '{0}.part' '{0}'\n{1}",
                    group_file.string(), testing::while_test_runs()));
    testing::write_file(repo / "work.txt", "written\n");
    // Sent without waiting for the answer, which can't come while the hook holds the commit.
    ASSERT_TRUE(s.c->send(protocol::Frame::req(
        "commit", "git_commit", Json{{"worktree_id", "w-main"}, {"message", "the user's commit"}})));
    ASSERT_TRUE(testing::eventually([&] { return stdfs::exists(group_file); })) << s.stderr_tail();
    const pid_t group = std::stoi(fs::read_file(group_file).value_or("0"));
    // A file that can't be read gives 0 and stops here. To kill(2), 0 means the caller's own group
    // and -1 every process it may signal, so neither 0 nor 1 may be used as a group.
    ASSERT_GT(group, 1);
    const testing::GroupKiller killer(group);

    if (stop == Stop::term) {
      ASSERT_EQ(::kill(s.rt->pid(), SIGTERM), 0);
    } else {
      // The first client still has the commit's answer outstanding, so the quit comes over a
      // connection of its own, which does its handshake first.
      auto other = testing::FrameClient::connect(s.home / "runtime.sock");
      ASSERT_TRUE(other);
      ASSERT_TRUE(other->request("h", "handshake", Json{{"protocol", 12}, {"client", "vesk"}}));
      ASSERT_TRUE(other->request("bye", "quit_runtime"));
    }
    const auto ended = s.rt->wait_exit();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 0);
    // Looked at once, with no polling: the group must already be empty when the runtime's exit is
    // seen.
    EXPECT_TRUE(testing::live_members(group).empty()) << "git and its hook outlived the runtime";
  }
}

}  // namespace
}  // namespace talvo
