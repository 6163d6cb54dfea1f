// The `vesk` program as a caller sees it: its help and usage texts, exit codes, and the listings it
// prints against a real runtime on a private data root.
#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <string_view>
#include <vector>

#include "base/system/fs.h"
#include "base/system/proc.h"
#include "cli/run.h"
#include "git/git_fixture.h"
#include "platform/pty.h"
#include "store/registry/registry.h"
#include "store/settings/settings.h"
#include "support/base/temp_dir.h"
#include "support/client.h"
#include "support/fake_program.h"
#include "support/runtime_process.h"
#include "support/scripted_runtime.h"

namespace talvo::cli {
namespace {

namespace stdfs = std::filesystem;
using testing::RuntimeProcess;
using testing::TempDir;

struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs the program with `words`, its socket at `sock`, outside any agent.
Ran vesk(const Args& words, const stdfs::path& sock,
         const std::vector<std::pair<std::string, std::string>>& env = {}) {
  proc::Command cmd;
  cmd.program = testing::talvo_cli_program();
  cmd.args = words;
  cmd.set_env("VESK_SOCK", sock.string());
  cmd.unset_env("VESK_AGENT_ID");
  for (const auto& [k, v] : env) cmd.set_env(k, v);
  auto r = proc::run(cmd, {.timeout = std::chrono::seconds(30)});
  if (!r) return {-1, "", r.error().fmt()};
  return {r->code.value_or(-1), r->out, r->err};
}

// The same on a new terminal: what the terminal shows (each line feed as CR LF, standard error
// mixed in) and the exit code.
Ran vesk_on_terminal(const Args& words, const stdfs::path& sock) {
  auto pair = pty::open(pty::Size{});
  if (!pair) return {-1, "", pair.error().fmt()};
  auto reader = pair->master.clone_reader();
  if (!reader) return {-1, "", reader.error().fmt()};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (!std::string_view(*e).starts_with("VESK_")) env.emplace_back(*e);
  env.push_back("VESK_SOCK=" + sock.string());
  auto child = pty::spawn(pair->slave, {.program = testing::talvo_cli_program().string(),
                                        .args = words,
                                        .cwd = stdfs::temp_directory_path(),
                                        .env = env});
  pair->slave.fd.reset();
  if (!child) return {-1, "", child.error().fmt()};
  std::string shown;
  char buf[4096];
  for (;;) {
    auto n = reader->read(buf);
    if (!n || *n == 0) break;
    shown.append(buf, *n);
  }
  auto code = child->wait();
  return {code.value_or(-1), shown, ""};
}

std::string help_printed() { return std::string(help_text()); }

TEST(VeskProgram, HelpNeedsNoRuntime) {
  TempDir tmp;
  const stdfs::path nowhere = tmp / "none.sock";
  for (const Args& words : {Args{}, Args{"help"}, Args{"help", "ls"}, Args{"task", "list", "--help"},
                            Args{"mcp", "-h"}, Args{"send", "x", "--help", "y"}}) {
    const Ran r = vesk(words, nowhere);
    EXPECT_EQ(r.code, 0) << ::testing::PrintToString(words);
    EXPECT_EQ(r.out, help_printed()) << ::testing::PrintToString(words);
    EXPECT_EQ(r.err, "");
  }
  // Every command, an unknown one included, needs the runtime first.
  for (const Args& words : {Args{"ls"}, Args{"bogus"}, Args{"worktree"}}) {
    const Ran r = vesk(words, nowhere);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "vesk runtime is not running\n");
  }
}

TEST(VeskProgram, TheHelpTextsColumns) {
  const std::string h = help_printed();
  EXPECT_TRUE(
      h.starts_with("vesk \u2014 drive the Vesk workbench from inside an agent\n\n"
                    "  vesk ls [agent...]                       list Worktrees and Agents\n"));
  EXPECT_NE(h.find("\n  vesk spawn [--backend <b>] [--worktree <wt>] [--prompt <text>] [--notify]\n"
                   "             [--model <m>] [--effort <e>] [--mode <m>] [--skip-permissions]\n"
                   "                                           new Agent; waits for the handshake (30s)\n"),
            std::string::npos);
  // The padding counts characters, not bytes.
  EXPECT_NE(h.find("\n  vesk browser <op> \u2026                      drive a page"), std::string::npos);
  EXPECT_TRUE(h.ends_with(
      "\nHanding work to another Agent and collecting it:\n\n"
      "  vesk send <id> \"...\"        deliver and return at once \u2014 not read, let alone done\n"
      "  vesk wait <id>              wait until it is idle (or needs the user / errors)\n"
      "  vesk read <id> --last 30    collect the result\n"));
  EXPECT_EQ(h.find("space"), std::string::npos);  // the legacy command stays hidden
}

TEST(VeskProgram, TerminalSafeFormShowsControlCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text\n\tindented", "plain text\n\tindented"},
      {"\x1b[31mred\x1b[0m", "^[[31mred^[[0m"},
      {std::string("\x00\x01\x1f", 3), "^@^A^_"},
      {"\r\x7f\x08", "^M^?^H"},
      // C1 controls in UTF-8: CSI and OSC.
      {"\xc2\x9b"
       "2J \xc2\x9d"
       "0;t",
       "M-^[2J M-^]0;t"},
      // Printable characters past ASCII stay, a no-break space (U+00A0) and a lone lead byte too.
      {"caf\xc3\xa9 \xc2\xa0 \xe2\x80\xa6 \xc2", "caf\xc3\xa9 \xc2\xa0 \xe2\x80\xa6 \xc2"},
  };
  for (const auto& [raw, safe] : cases) EXPECT_EQ(terminal_safe(raw), safe) << ::testing::PrintToString(raw);
}

// An agent's reply that would retitle and clear the terminal and write its clipboard shows those
// sequences on a terminal; through a pipe it stays byte for byte.
TEST(VeskProgram, AgentTextOnATerminalShowsItsEscapes) {
  using namespace scripted;
  const std::string reply =
      "\x1b]0;owned\x07\x1b[2J\x1b]52;c;aGk=\x07"
      "done\tok";
  const Json blocks = Json::array({Json{{"kind", "assistant"}, {"text", reply}}});
  const Args words = {"read", kReadAgent, "--last", "1"};
  TempDir tmp;
  {
    ScriptedRuntime rt(tmp / "tty", [&](Peer& p) { serve_read(p, blocks); });
    const Ran shown = vesk_on_terminal(words, tmp / "tty");
    EXPECT_EQ(shown.code, 0) << shown.err;
    EXPECT_EQ(shown.out, std::string(kReadLabel) + "\r\n^[]0;owned^G^[[2J^[]52;c;aGk=^Gdone\tok\r\n");
  }
  {
    ScriptedRuntime rt(tmp / "pipe", [&](Peer& p) { serve_read(p, blocks); });
    const Ran piped = vesk(words, tmp / "pipe");
    EXPECT_EQ(piped.code, 0) << piped.err;
    EXPECT_EQ(piped.out, std::string(kReadLabel) + "\n" + reply + "\n");
  }
}

// Where a command's standard output goes in `OutputThatCannotBeWritten`.
enum class Sink { file, full_device, nonblocking_pipe, closed_pipe };

struct Exited {
  int code = -1;  // the exit status, or -1 when a signal ended it
  int signal = 0;
  std::string out;  // what a file or pipe received
  std::string err;
};

// The bytes waiting in a pipe.
int pending(int fd) {
  int n = 0;
  ::ioctl(fd, FIONREAD, &n);
  return n;
}

std::string read_to_end(int fd) {
  std::string got;
  char chunk[65536];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    got.append(chunk, static_cast<std::size_t>(n));
  }
  return got;
}

// Runs the program with `words` (socket `sock`, outside any agent) and its standard output on
// `sink`. A non-blocking pipe is shrunk to one page and read only once the command has filled it.
Exited vesk_into(const Args& words, const stdfs::path& sock, Sink sink, const stdfs::path& scratch) {
  const stdfs::path out_file = scratch / "out";
  const stdfs::path err_file = scratch / "err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int fds[2] = {-1, -1};
  int page = 0;
  if (sink == Sink::file) {
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  } else if (sink == Sink::full_device) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
  } else {
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    if (sink == Sink::nonblocking_pipe) {
      page = ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
      EXPECT_GT(page, 0);
      ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    } else {
      ::close(fds[0]);
      fds[0] = -1;
    }
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (!std::string_view(*e).starts_with("VESK_")) env.emplace_back(*e);
  env.push_back("VESK_SOCK=" + sock.string());
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string program = testing::talvo_cli_program().string();
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (fds[1] >= 0) ::close(fds[1]);
  Exited r;
  if (spawned != 0) {
    r.err = std::strerror(spawned);
    return r;
  }
  if (fds[0] >= 0) {
    // The command has written a pipe's worth and must wait for room, not give up.
    EXPECT_TRUE(testing::eventually([&] { return pending(fds[0]) >= page; }));
    r.out = read_to_end(fds[0]);
    ::close(fds[0]);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) r.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  if (sink == Sink::file) r.out = fs::read_file(out_file).value_or("");
  r.err = fs::read_file(err_file).value_or("");
  return r;
}

// A command's output is part of its work: a full device fails it (exit 1, the reason on standard
// error), a pipe whose reader set it non-blocking still gets every byte, and a reader that closed
// its end ends it through SIGPIPE without a word.
TEST(VeskProgram, OutputThatCannotBeWrittenFailsTheCommand) {
  using namespace scripted;
  TempDir tmp;
  const std::string big(600 * 1024, 'b');
  ScriptedRuntime rt(tmp / "s", [&](Peer& p) {
    shake(p);
    for (Json req; !(req = p.read_request()).is_null();) {
      const std::string method = req["method"];
      if (method == "snapshot") {
        p.answer(req, Json{{"tasks", Json::array({Json{{"id", "7a5c0000-0000-4000-8000-000000000001"},
                                                       {"title", "Big"},
                                                       {"brief", big}}})},
                           {"agents", Json::array()},
                           {"projects", Json::array()}});
      } else if (method == "flow_get") {
        p.answer(req, Json{{"id", "f1"}, {"name", "Flow"}, {"notes", big}});
      } else {
        p.answer(req, Json::object());
      }
    }
  });
  const Args commands[] = {{"--help"}, {"flow", "get", "f1"}, {"task", "show", "7a5c0000"}};
  for (const Args& words : commands) {
    SCOPED_TRACE(::testing::PrintToString(words));
    const Exited whole = vesk_into(words, tmp / "s", Sink::file, tmp.path());
    ASSERT_EQ(whole.code, 0) << whole.err;
    ASSERT_GT(whole.out.size(), 4096u);

    const Exited full = vesk_into(words, tmp / "s", Sink::full_device, tmp.path());
    EXPECT_EQ(full.code, 1);
    EXPECT_NE(full.err.find("No space left on device"), std::string::npos) << full.err;
    EXPECT_TRUE(full.err.ends_with("\n")) << full.err;

    const Exited slow = vesk_into(words, tmp / "s", Sink::nonblocking_pipe, tmp.path());
    EXPECT_EQ(slow.code, 0) << slow.err;
    EXPECT_EQ(slow.out.size(), whole.out.size());
    EXPECT_TRUE(slow.out == whole.out);
    EXPECT_EQ(slow.err, "");

    const Exited gone = vesk_into(words, tmp / "s", Sink::closed_pipe, tmp.path());
    EXPECT_EQ(gone.signal, SIGPIPE);
    EXPECT_EQ(gone.err, "");
  }
}

// A runtime on a private data root with two projects: `web` with its main folder, a worktree whose
// folder is gone and one bound to a sourced task, and `empty` without worktrees; plus a hub task.
class VeskRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_ / "data";
    testing::gitfx::make_repo(tmp_ / "web");
    stdfs::create_directories(tmp_ / "hub");
    registry::Registry reg;
    registry::ProjectRec web;
    web.id = "p-web";
    web.path = tmp_ / "web";
    registry::WorktreeRec main_wt;
    main_wt.id = "w-main";
    main_wt.path = tmp_ / "web";
    main_wt.name = "web";
    main_wt.is_main = true;
    registry::WorktreeRec gone;
    gone.id = "w-gone";
    gone.path = tmp_ / "gone";
    gone.name = "gone";
    gone.lost = true;
    gone.task = "99999999-0000-4000-8000-000000000003";
    registry::WorktreeRec bound;
    bound.id = "w-bound";
    bound.path = tmp_ / "web";
    bound.name = "bound";
    bound.task = "abcdef01-0000-4000-8000-000000000001";
    web.worktrees = {main_wt, gone, bound};
    registry::ProjectRec empty;
    empty.id = "p-empty";
    empty.path = tmp_ / "empty";
    reg.projects = {web, empty};
    registry::TaskRec sourced;
    sourced.id = "abcdef01-0000-4000-8000-000000000001";
    sourced.project_id = "p-web";
    sourced.title = "A title that is longer than forty characters, by far";
    registry::WorkItemRef issue;
    issue.source = "github";
    issue.kind = "issue";
    issue.id = "42";
    sourced.sources = {issue};
    registry::TaskRec hub;
    hub.id = "12345678-0000-4000-8000-000000000002";
    hub.title = "Cross repo";
    registry::TaskHub h;
    h.slug = "cross-repo";
    h.root_dir = tmp_ / "hub";
    h.root_worktree_id = "w-hub";
    hub.hub = h;
    registry::TaskRec untitled;
    untitled.id = "99999999-0000-4000-8000-000000000003";
    untitled.project_id = "p-web";
    reg.tasks = {sourced, hub, untitled};
    ASSERT_TRUE(reg.save(home_ / "registry.json").has_value());
    // A user-defined backend whose program is there, named after a built-in one that is not, and
    // one with a long name; the configured default is not installed.
    settings::Settings set;
    backend::CustomBackend shell;
    shell.id = "shell-backend";
    shell.name = "A shell with a long name";
    shell.command = "/bin/sh";
    backend::CustomBackend absent;
    absent.id = "absent";
    absent.name = "Absent";
    absent.command = (tmp_ / "no-such-program").string();
    set.custom_backends = {absent, shell};
    set.default_backend = "claude";
    ASSERT_TRUE(set.save(home_ / "settings.json").has_value());
    // A worktree an earlier runtime was making when it ended, kept aside since: it held the user's
    // files.
    stdfs::create_directories(tmp_ / ".fix.kept-unsaved-0a1b2c");
    testing::write_file(home_ / "makings.json",
                        "{\"makings\":[],\"kept\":[{\"was\":\"" + (tmp_ / "fix").string() + "\",\"repo\":\"" +
                            (tmp_ / "web").string() + "\",\"folder\":\"" +
                            (tmp_ / ".fix.kept-unsaved-0a1b2c").string() +
                            "\",\"why\":\"it holds untracked or changed files the add did not write\","
                            "\"request\":\"create_worktree\",\"at_ms\":1}]}\n");
  }

  void start() {
    // Only the user-defined backends can be installed, whatever this machine has.
    stdfs::create_directories(tmp_ / "bin");
    rt_ = RuntimeProcess::start(home_, {"PATH=" + (tmp_ / "bin").string() + ":/usr/bin:/bin"});
    ASSERT_NE(rt_, nullptr);
    ASSERT_TRUE(rt_->connect());
  }
  stdfs::path sock() const { return home_ / "runtime.sock"; }

  TempDir tmp_;
  stdfs::path home_;
  std::unique_ptr<RuntimeProcess> rt_;
};

TEST_F(VeskRuntime, ListsWorktreesHubsAndProjects) {
  start();
  const Ran ls = vesk({"ls"}, sock());
  EXPECT_EQ(ls.err, "");
  EXPECT_EQ(ls.out, "tree  web  " + (tmp_ / "web").string() + "\n" + "tree  gone  " +
                        (tmp_ / "gone").string() + "  (missing)  task=99999999\n" + "tree  bound  " +
                        (tmp_ / "web").string() +
                        "  task=#42 A title that is longer than forty charac\u2026\n" +
                        "hub   12345678  Cross repo  " + (tmp_ / "hub").string() + "  (0 mounts)\n" +
                        "kept  " + (tmp_ / ".fix.kept-unsaved-0a1b2c").string() +
                        "  (it holds untracked or changed files the add did not write)\n");
  EXPECT_EQ(ls.code, 0);
  const Ran projects = vesk({"projects"}, sock());
  EXPECT_EQ(projects.out, "web  " + (tmp_ / "web").string() + "  3 trees\nempty  " +
                              (tmp_ / "empty").string() + "  0 trees\n");
  const Ran nobody = vesk({"ls", "abcdef01"}, sock());
  EXPECT_EQ(nobody.code, 1);
  EXPECT_EQ(nobody.out, "");
  EXPECT_EQ(nobody.err, "no such agent: abcdef01\n");
  // The configured default is not installed: the first installed backend stands in. Columns
  // hold for short ids and names and grow past them.
  const Ran backends = vesk({"backends"}, sock());
  EXPECT_EQ(backends.code, 0) << backends.err;
  EXPECT_TRUE(backends.out.starts_with("grok       Grok               not installed\n")) << backends.out;
  EXPECT_TRUE(
      backends.out.ends_with("absent     Absent             not installed\n"
                             "shell-backend A shell with a long name installed\n"
                             "\ndefault: shell-backend  (vesk spawn with no --backend)\n"))
      << backends.out;
}

TEST_F(VeskRuntime, MakesAWorktreeAndPrintsItsPath) {
  start();
  const Ran made = vesk({"worktree", "new", "feature-x", "--project", "WEB"}, sock());
  ASSERT_EQ(made.code, 0) << made.err;
  ASSERT_TRUE(made.out.ends_with("\n")) << made.out;
  const stdfs::path path = made.out.substr(0, made.out.size() - 1);
  EXPECT_TRUE(stdfs::is_directory(path)) << path;
  // The label is the branch when --branch is not given.
  proc::Command git;
  git.program = "git";
  git.args = {"-C", path.string(), "branch", "--show-current"};
  auto branch = proc::run(git);
  ASSERT_TRUE(branch);
  EXPECT_EQ(branch->out, "feature-x\n");
  const Ran ls = vesk({"ls"}, sock());
  EXPECT_NE(ls.out.find("  " + path.string()), std::string::npos) << ls.out;
}

TEST(VeskEmptyWorkbench, SaysSo) {
  TempDir tmp;
  stdfs::create_directories(tmp / "bin");
  auto rt = RuntimeProcess::start(tmp / "data", {"PATH=" + (tmp / "bin").string() + ":/usr/bin:/bin"});
  ASSERT_NE(rt, nullptr);
  const stdfs::path sock = tmp / "data" / "runtime.sock";
  ASSERT_TRUE(rt->connect());
  EXPECT_EQ(vesk({"ls"}, sock).out, "nothing open\n");
  EXPECT_EQ(vesk({"projects"}, sock).out, "no projects\n");
  const Ran backends = vesk({"backends"}, sock);
  EXPECT_TRUE(backends.out.ends_with(" not installed\n\ndefault: none \u2014 no agent CLI is installed\n"))
      << backends.out;
}

TEST_F(VeskRuntime, UsageAndUnknownCommandTexts) {
  start();
  const Ran unknown = vesk({"LS"}, sock());
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "unknown command: LS\n\n" + help_printed() + "\n");
  const std::pair<Args, std::string> usage[] = {
      {{"worktree"}, "usage: vesk worktree new <label> [--branch <b>] [--project <p>]"},
      {{"worktree", "old"}, "usage: vesk worktree new <label> [--branch <b>] [--project <p>]"},
      {{"worktree", "new", "--branch", "b"},
       "usage: vesk worktree new <label> [--branch <b>] [--project <p>]"},
      {{"worktree", "new", "x"}, "no worktree: run this inside a Vesk agent"},
      {{"worktree", "new", "x", "--project", " nope"}, "no such project:  nope (see `vesk projects`)"},
      {{"task"},
       "usage: vesk task list|show|new|edit|log|mount|unmount|plan|promote|start|done|cancel|delete"},
      {{"task", "LIST"},
       "usage: vesk task list|show|new|edit|log|mount|unmount|plan|promote|start|done|cancel|delete"},
      {{"term", "x"}, "usage: vesk term ls|send|wait|read"},
      {{"setup"}, "usage: vesk setup wait [--timeout N]"},
  };
  for (const auto& [words, text] : usage) {
    const Ran r = vesk(words, sock());
    EXPECT_EQ(r.code, 1) << text;
    EXPECT_EQ(r.err, text + "\n");
  }
}

}  // namespace
}  // namespace talvo::cli
