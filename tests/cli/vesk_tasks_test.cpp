// The task commands of the `vesk` program against a real runtime over real repositories, as an
// agent or a person types them: the lines they print, their refusals on standard error with exit
// status 1, and what they leave on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/system/proc.h"
#include "cli/run.h"
#include "git/git_fixture.h"
#include "store/registry/registry.h"
#include "store/settings/settings.h"
#include "support/base/temp_dir.h"
#include "support/client.h"
#include "support/fake_program.h"
#include "support/records.h"
#include "support/runtime_process.h"

namespace talvo::cli {
namespace vesk_tasks_test {
namespace {

namespace stdfs = std::filesystem;
namespace gitfx = testing::gitfx;

// Runs the command-line program as a child process against a runtime started for each test, and
// compares its output, exit status and effects on disk. The fixture saves a registry and settings,
// then starts the runtime on that folder; commands reach it through the socket there. `vesk()`
// runs one command, while `ok()` and `refused()` add the checks for success or failure and hand
// back the text. Ids and paths printed by one command feed later ones, so the steps of a test
// depend on their order. The last test also connects to the socket itself, to play the clients on
// the other side.
struct Ran {
  // Stays at -1 when there is no exit status to report, so it matches neither the 0 nor the 1 that
  // the tests expect.
  int code = -1;
  std::string out;
  std::string err;
};

// Projects api and web (plain repositories) and the chat agent "a-chat" asleep in api's folder.
class VeskTasks : public ::testing::Test {
 protected:
  void SetUp() override {
    api_ = gitfx::make_repo(tmp_ / "src" / "api");
    web_ = gitfx::make_repo(tmp_ / "src" / "web");
    registry::Registry reg;
    reg.projects.push_back(testing::kind_project("p-api", api_, protocol::ProjectKind::git, "w-api"));
    reg.projects.push_back(testing::kind_project("p-web", web_, protocol::ProjectKind::git, "w-web"));
    registry::AgentRec chat;
    chat.id = "a-chat";
    chat.worktree_id = "w-api";
    chat.backend = "claude";
    reg.agents.push_back(chat);
    // The feature worktree w-feat of api, with the agent "a-feat" asleep in it; api's setup script
    // reads a line, echoes it and waits for another.
    gitfx::add_git_worktree(api_, tmp_ / "feat", "feat");
    // Index 0 is p-api, because it was pushed first.
    reg.projects[0].worktrees.push_back(testing::named_worktree("w-feat", tmp_ / "feat", "feat"));
    reg.projects[0].setup_script = "read line; echo \"got $line\"; read more";
    // The copy carries the backend over; only the id and the worktree change.
    registry::AgentRec feat = chat;
    feat.id = "a-feat";
    feat.worktree_id = "w-feat";
    reg.agents.push_back(feat);
    home_ = tmp_ / "data";
    stdfs::create_directories(home_);
    // Registry and settings must be on disk before the runtime starts on this folder. A fatal
    // failure in `SetUp` also keeps the test body from running.
    ASSERT_TRUE(reg.save(home_ / "registry.json").has_value());
    settings::Settings set;
    // Keeps hub folders inside the temporary directory: a task titled "Sync" gets hubs/sync.
    set.tasks_hub_root = tmp_ / "hubs";
    ASSERT_TRUE(set.save(home_ / "settings.json").has_value());
    rt_ = testing::RuntimeProcess::start(home_, {});
    ASSERT_NE(rt_, nullptr);
    ASSERT_TRUE(rt_->connect());
  }

  // An empty `agent` means a caller outside any agent. Nothing is checked here, so a test can
  // inspect a failure itself.
  Ran vesk(const Args& words, const std::string& agent = "") {
    proc::Command cmd;
    cmd.program = testing::talvo_cli_program();
    cmd.args = words;
    cmd.set_env("VESK_SOCK", (home_ / "runtime.sock").string());
    if (agent.empty()) {
      // The variable may be set where the tests run; if the child inherited it, the refusals for
      // callers outside an agent would not appear.
      cmd.unset_env("VESK_AGENT_ID");
    } else {
      cmd.set_env("VESK_AGENT_ID", agent);
    }
    auto r = proc::run(cmd, {.timeout = std::chrono::seconds(60)});
    // A program that could not be run is folded into the same result, with the reason in `err`,
    // where the checks print it.
    if (!r) return {-1, "", r.error().fmt()};
    return {r->code.value_or(-1), r->out, r->err};
  }
  // The printed line of a command that has to succeed.
  std::string ok(const Args& words, const std::string& agent = "") {
    const Ran r = vesk(words, agent);
    // `EXPECT` rather than `ASSERT`, which cannot be used in a function that returns a value; the
    // test goes on with whatever was printed.
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
  }
  // The error text of a command that has to fail.
  std::string refused(const Args& words) {
    // Runs outside any agent; refusals given to an agent are checked through `vesk()` directly.
    const Ran r = vesk(words);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_EQ(r.out, "");
    return r.err;
  }

  // Members are destroyed in reverse order, so `rt_` goes before the directory that holds its data
  // and socket.
  testing::TempDir tmp_;
  stdfs::path api_, web_, home_;
  std::unique_ptr<testing::RuntimeProcess> rt_;
};

// The short form that the program prints and accepts for a task: "12345678-0000-..." gives
// "12345678".
std::string short8(const std::string& id) { return id.substr(0, 8); }
// The first line without its line feed; with no line feed, `find` gives npos and the whole text
// comes back.
std::string line(const std::string& out) { return out.substr(0, out.find('\n')); }

TEST_F(VeskTasks, ATaskFromNewToDeleted) {
  const std::string id = line(ok({"task", "new", "Fix", "login", "--project", "api"}));
  // 36 is the length of a hyphenated UUID: 32 digits and 4 hyphens. Fatal, because the later steps
  // need the id.
  ASSERT_EQ(id.size(), 36u) << id;
  const std::string s = short8(id);
  const std::string hub = line(ok({"task", "new", "Sync", "--projects", "api,web", "--brief", "both"}));
  ASSERT_EQ(hub.size(), 36u) << hub;
  // The feature worktree's own task (made for it at start) comes first.
  const std::string listed = ok({"task", "list", "--all"});
  // Only the end is compared, as the first task's id is not known here. The leading line feed ties
  // the match to the start of a line.
  EXPECT_TRUE(listed.ends_with("\ntask " + s + "  Fix login  stage new  todo  api  0 trees\ntask " +
                               short8(hub) + "  Sync  stage in_progress  in progress  api + web  2 mounts\n"))
      << listed;
  EXPECT_EQ(refused({"task", "list"}), "no worktree: run this inside a Vesk agent\n");
  EXPECT_EQ(ok({"task", "show", short8(hub)}),
            "Sync\nid:       " + hub +
                "\nproject:  api + web\nstage:    in_progress\nstatus:   in progress\nhub root: " +
                (tmp_ / "hubs" / "sync").string() + "\nmounts:\n  api  api  main  [ref]  clean  +0/-0  " +
                api_.string() + "\n  web  web  main  [ref]  clean  +0/-0  " + web_.string() +
                "\n\nbrief:\nboth\n\nactivity:\n  task.created  Task created\n");

  EXPECT_EQ(ok({"task", "edit", s, "--title", "Fix the login"}), "updated \u00b7 " + s + "\n");
  // The kind is accepted in mixed case and printed in lower case.
  EXPECT_EQ(ok({"task", "log", s, "shipped", "it", "--kind", "Milestone"}),
            "logged (milestone) \u00b7 " + s + "\n");
  const stdfs::path tree = line(ok({"task", "start", s}));
  EXPECT_EQ(tree, home_ / "worktrees" / "api" / ("task-" + s));
  EXPECT_EQ(gitfx::head_branch(tree), "task-" + s);

  // One untracked file is enough for the delete to be refused.
  testing::write_file(tree / "scratch.txt", "work\n");
  EXPECT_EQ(refused({"task", "delete", s}),
            "Won't delete worktree " + tree.string() +
                " until you deal with it. 0 uncommitted, 1 untracked, 0 commits not "
                "on any other ref.\n");
  // The refusal must come before anything is removed; only the forced delete below may take the
  // file.
  EXPECT_TRUE(stdfs::exists(tree / "scratch.txt"));
  EXPECT_EQ(ok({"task", "delete", "--force", s}), "deleted \u00b7 " + s + "\n");
  EXPECT_FALSE(stdfs::exists(tree));
  EXPECT_EQ(ok({"task", "cancel", short8(hub), "--reason", "dup"}), "canceled \u00b7 " + short8(hub) + "\n");
  EXPECT_FALSE(stdfs::exists(tmp_ / "hubs" / "sync"));
}

TEST_F(VeskTasks, MountsDoneSpaceAndPromote) {
  const std::string id = line(ok({"task", "new", "Other", "--project", "api"}));
  const std::string s = short8(id);
  // Without `--branch` the mount is a reference to the repository's own folder. A second project
  // also turns this single-project task into a hub.
  EXPECT_EQ(ok({"task", "mount", "web", "--task", s}),
            "mounted  web  web  main  [ref]  " + web_.string() + "  (upgraded to multi-repo hub)\n");
  // The same project is mounted again under another alias; naming a branch gives it a separate
  // worktree, which unmounting can then delete.
  const std::string mounted =
      ok({"task", "mount", "web", "--task", s, "--branch", "feat/x", "--alias", "webx"});
  const std::string prefix = "mounted  webx  web  feat/x  [worktree]  ";
  ASSERT_TRUE(mounted.starts_with(prefix)) << mounted;
  // The path is what follows the fixed prefix on the first line.
  const stdfs::path feature = line(mounted).substr(prefix.size());
  testing::write_file(feature / "scratch.txt", "work\n");
  EXPECT_EQ(
      refused({"task", "unmount", "webx", "--task", s}),
      "Won't unmount \"webx\" until you deal with it. 0 uncommitted, 1 untracked, 0 commits not on any other "
      "ref.\n");
  EXPECT_EQ(ok({"task", "unmount", "webx", "--task", s, "--force"}),
            "unmounted  webx  (Other \u00b7 " + s + ")\n");
  EXPECT_FALSE(stdfs::exists(feature));
  EXPECT_EQ(ok({"task", "done", s}), "done \u00b7 " + s + "\n");

  const std::string spaced = line(ok({"space", "new", "--project", "web", "--name", "Solo"}));
  ASSERT_TRUE(spaced.starts_with("task  ")) << spaced;
  // "task  " takes 6 characters, so the 8-character short id starts at offset 6.
  const std::string solo = spaced.substr(6, 8);
  EXPECT_EQ(spaced, "task  " + solo + "  Solo  " + (tmp_ / "hubs" / "solo").string() + "  [web:main]");
  EXPECT_EQ(ok({"space", "rename", "Solo two", "--space", solo}), "updated \u00b7 " + solo + "\n");
  EXPECT_EQ(ok({"space", "close", "--task", solo}), "archived  " + solo + "\n");

  EXPECT_EQ(refused({"task", "promote"}), "not running inside a Vesk agent\n");
  // The agent's identity supplies the project. The title "Chat work" becomes chat-work in both the
  // branch and the folder name.
  const std::string promoted = ok({"task", "promote", "--title", "Chat work"}, "a-chat");
  const stdfs::path folder = home_ / "worktrees" / "api" / "task-chat-work";
  EXPECT_TRUE(promoted.starts_with("promoted \u00b7 ")) << promoted;
  EXPECT_TRUE(promoted.ends_with("  Chat work  (task/chat-work)  " + folder.string() + "\n")) << promoted;
  EXPECT_EQ(gitfx::head_branch(folder), "task/chat-work");

  const Ran help = vesk({"browser"});
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(help.out.starts_with("vesk browser \u2014 pages in your Worktree's browser")) << help.out;
}

TEST_F(VeskTasks, AnAgentUsesItsTerminalTabsSetupAndBrowser) {
  auto client = testing::FrameClient::connect(home_ / "runtime.sock");
  // The handshake is the first request on the connection, ahead of the setup request.
  ASSERT_TRUE(client && client->request("h", "handshake", Json{{"protocol", 12}, {"client", "vesk"}}));
  ASSERT_TRUE(client->request("s1", "run_setup", Json{{"worktree_id", "w-feat"}}));
  // Polled, since the tab may not be listed as busy the moment the request is answered.
  ASSERT_TRUE(testing::eventually([&] { return vesk({"term", "ls"}, "a-feat").out == "setup  busy\n"; }));
  // The script is still running, so the tab is busy and input needs `--force`. Its first `read`
  // takes "hi" and prints "got hi"; the second keeps the tab busy for the refusal below.
  EXPECT_EQ(ok({"term", "send", "setup", "hi", "--force"}, "a-feat"), "");
  ASSERT_TRUE(testing::eventually([&] {
    return vesk({"term", "read", "setup"}, "a-feat").out.find("got hi") != std::string::npos;
  }));
  const Ran busy = vesk({"term", "send", "setup", "again"}, "a-feat");
  EXPECT_EQ(busy.code, 1);
  EXPECT_TRUE(busy.err.starts_with("tab setup is busy")) << busy.err;
  // Satisfies the second `read`, letting the script end with status 0, which the wait then reports
  // as success.
  EXPECT_EQ(ok({"term", "send", "setup", "bye", "--force"}, "a-feat"), "");
  // This is 2^64 - 1, the largest unsigned 64-bit value: it must neither be rejected nor wrap into
  // a timeout that expires at once. The 60-second limit in `vesk()` still bounds the run.
  EXPECT_EQ(ok({"setup", "wait", "--timeout", "18446744073709551615"}, "a-feat"), "");

  ASSERT_TRUE(client->request("s2", "set_project_settings",
                              Json{{"project_id", "p-api"}, {"setup_script", "echo bad; exit 2"}}));
  // Repeated until the runtime answers with a result, so the new script is known to be accepted
  // before the wait.
  ASSERT_TRUE(testing::eventually([&] {
    auto again = client->request("s3", "run_setup", Json{{"worktree_id", "w-feat"}});
    return again && again->as_res();
  }));
  // The script's status 2 appears in the message, while the command itself exits with 1.
  const Ran failed = vesk({"setup", "wait", "--timeout", "18446744073709551615"}, "a-feat");
  EXPECT_EQ(failed.code, 1);
  EXPECT_TRUE(failed.err.starts_with("setup failed (exit 2)\n")) << failed.err;
  EXPECT_NE(failed.err.find("bad"), std::string::npos) << failed.err;

  // The connection open so far shook hands as "vesk", which does not count as a window.
  const Ran closed = vesk({"browser", "click", "3"}, "a-feat");
  EXPECT_EQ(closed.code, 1);
  EXPECT_TRUE(closed.err.starts_with("The Vesk window isn't open")) << closed.err;

  auto gui = testing::FrameClient::connect(home_ / "runtime.sock");
  ASSERT_TRUE(gui && gui->request("h", "handshake", Json{{"protocol", 12}, {"client", "gui"}}));
  Ran clicked;
  // The command blocks until the window replies, so it runs on its own thread while this one plays
  // the window.
  std::thread agent([&] { clicked = vesk({"browser", "click", "3"}, "a-feat"); });
  std::optional<protocol::Frame> ev;
  // Skips unrelated frames. The 20 seconds apply to each read, and an empty result ends the loop.
  while ((ev = gui->read_frame(std::chrono::seconds(20))) &&
         !(ev->as_event() && ev->as_event()->method == "browser.request")) {
  }
  ASSERT_TRUE(ev);
  const Json request = ev->as_event()->params;
  EXPECT_EQ(request["op"], "click");
  EXPECT_EQ(request["args"], (Json{{"target", "3"}}));
  // Echoing `req_id` ties the reply to the waiting command.
  ASSERT_TRUE(gui->request("r1", "browser_reply",
                           Json{{"req_id", request["req_id"]}, {"body", {{"text", "clicked [3] Save"}}}}));
  // `clicked` is written by the other thread, so it may be read only after the join.
  agent.join();
  EXPECT_EQ(clicked.code, 0) << clicked.err;
  EXPECT_EQ(clicked.out, "clicked [3] Save\n");
}

}  // namespace
}  // namespace vesk_tasks_test
}  // namespace talvo::cli
