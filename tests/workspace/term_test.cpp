/*
 * Drives the terminal hub against real shells and checks what it reports. A test opens an
 * interactive shell or runs a command under a worktree id and a terminal id; its output, busy and
 * exit events reach a Sink that stores them under a lock, and helpers join one generation's output
 * together again. Shells and events run beside the test, so most checks poll until a condition
 * holds instead of looking once. The last tests need no hub: they cover trimming the kept output,
 * choosing a shell, and a session built by hand.
 */
#include "workspace/term.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/base/processes.h"
#include "support/base/temp_dir.h"
#include "support/fake_program.h"

// POSIX leaves it to the program to declare this; the busy test at the end copies it to give its
// child an environment.
extern char** environ;

namespace talvo::term {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

struct Event {
  std::string method;
  Json params;
};

// Records every event the hub's sessions send.
class Sink final : public state::EventSink {
 public:
  // Sessions may call this from their own threads while a test reads, so each access to events_
  // takes the lock. The readers return copies, which can be walked without holding it.
  void send_event(std::string method, Json params) override {
    const std::lock_guard held(mu_);
    events_.push_back(Event{std::move(method), std::move(params)});
  }

  // The events of one terminal, in the order they were sent.
  std::vector<Event> of(std::string_view term_id) const {
    const std::lock_guard held(mu_);
    std::vector<Event> out;
    for (const auto& e : events_) {
      if (e.params.value("term_id", "") == term_id) out.push_back(e);
    }
    return out;
  }

  std::size_t size() const {
    const std::lock_guard held(mu_);
    return events_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

// Collects six bits per character and gives out a byte whenever eight are there. For "Qg==", Q is
// 16 and g is 32, so acc is 16 * 64 + 32 = 1056 with 12 bits; shifted right by 4 that is 66, "B",
// and the padding ends the loop. Old bits left in acc are masked away. The input has to be valid
// base64.
std::string decode64(std::string_view text) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    if (c == '=') break;
    acc = acc << 6 | static_cast<std::uint32_t>(kAlphabet.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  return out;
}

// The output of one session (by generation) from its events, in order; with `below`, only the
// chunks numbered below it.
std::string output_of(const Sink& sink, std::string_view term_id, std::uint64_t gen,
                      std::uint64_t below = UINT64_MAX) {
  std::string out;
  for (const auto& e : sink.of(term_id)) {
    if (e.method == "terminal.output" && e.params["gen"] == gen &&
        e.params["seq"].get<std::uint64_t>() < below) {
      // Each chunk is decoded by itself, because each may end in padding; joined first, the text
      // would be cut at the first "=".
      out += decode64(e.params["data"].get<std::string>());
    }
  }
  return out;
}

std::vector<Json> with_method(const Sink& sink, std::string_view term_id, std::string_view method) {
  std::vector<Json> out;
  for (const auto& e : sink.of(term_id)) {
    if (e.method == method) out.push_back(e.params);
  }
  return out;
}

// Nothing this program started is left: no child runs and none waits to be reaped.
::testing::AssertionResult no_children_left() {
  const std::size_t running = testing::live_children().size();
  const std::size_t zombies = testing::zombie_children();
  if (running == 0 && zombies == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << running << " children running, " << zombies << " not reaped";
}

class TermTest : public ::testing::Test {
 protected:
  // hub_ is already built when this body runs, so the settings work because the hub looks at SHELL
  // when it opens a terminal. ENV names a file that an interactive sh would run at its start.
  TermTest() {
    // A known shell whose start-up prints nothing of its own.
    env_.set("SHELL", "/bin/sh").set("HOME", dir_.path().string()).unset("ENV");
  }

  std::string cwd() const { return dir_.path().string(); }

  bool wait_output(std::string_view term_id, std::uint64_t gen, const std::string& needle) {
    return eventually([&] { return output_of(*sink_, term_id, gen).find(needle) != std::string::npos; });
  }

  pid_t pid_of(std::string_view worktree_id, std::string_view term_id) {
    auto live = hub_->live(worktree_id, term_id);
    EXPECT_TRUE(live) << live.error().fmt();
    return live ? (*live)->pid : 0;
  }

  // The order matters: members are destroyed from the last to the first, so the hub closes its
  // terminals while the sink, the environment and the folder still exist.
  testing::TempDir dir_;
  testing::ScopedEnv env_;
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  std::unique_ptr<Hub> hub_ = std::make_unique<Hub>(sink_);
};

TEST_F(TermTest, ShellStreamsNumberedOutputAndASnapshotReplaysExactlyTheChunksBeforeIt) {
  auto info = hub_->open("w1", "main", cwd(), 80, 24, false);
  ASSERT_TRUE(info) << info.error().fmt();
  EXPECT_EQ(info->gen, 1U);
  EXPECT_FALSE(info->busy);
  EXPECT_FALSE(info->exited);
  EXPECT_EQ(info->shell, "/bin/sh");
  EXPECT_EQ(info->cwd, cwd());
  const pid_t pid = pid_of("w1", "main");

  // The terminal echoes what is typed, so the needle must not occur in the input. "out-42" can
  // come just from the shell working out $((40+2)).
  ASSERT_TRUE(hub_->write("w1", "main", "echo out-$((40+2)); pwd\n"));
  ASSERT_TRUE(wait_output("main", 1, "out-42"));
  ASSERT_TRUE(wait_output("main", 1, cwd()));

  std::uint64_t expected_seq = 0;
  for (const auto& e : with_method(*sink_, "main", "terminal.output")) {
    EXPECT_EQ(e["seq"], expected_seq++) << "chunks are numbered from 0 in the order they are sent";
    EXPECT_EQ(e["worktree_id"], "w1");
  }

  // Re-attaching, even with restart asked, keeps the running shell and its generation.
  auto again = hub_->open("w1", "main", cwd(), 100, 30, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->gen, 1U);
  EXPECT_EQ(pid_of("w1", "main"), pid);
  EXPECT_GT(again->next_seq, 0U);
  // next_seq is the number of the first chunk that the replay does not hold, so a client can join
  // replay and live events without a gap or a repeat. Waiting allows for a chunk that is in the
  // snapshot before its event has reached the sink.
  ASSERT_TRUE(eventually([&] {
    return output_of(*sink_, "main", 1, again->next_seq) == decode64(again->replay);
  })) << "replay: "
      << decode64(again->replay);
}

// A shell with job control puts "sleep 30" into a process group of its own and makes it the
// foreground. The terminal is busy while that group is not the shell's.
TEST_F(TermTest, BusyFollowsTheForegroundProcessGroup) {
  ASSERT_TRUE(hub_->open("w1", "main", cwd(), 80, 24, false));
  ASSERT_TRUE(hub_->write("w1", "main", "sleep 30\n"));
  ASSERT_TRUE(eventually([&] {
    return hub_->states("w1") == std::vector<std::pair<std::string, bool>>{{"main", true}};
  }));
  auto peek = hub_->peek("w1", "main");
  ASSERT_TRUE(peek);
  EXPECT_TRUE(peek->busy);

  // The byte is written as ordinary input; the terminal driver turns it into an interrupt for the
  // foreground group, and the shell survives.
  ASSERT_TRUE(hub_->write("w1", "main", "\x03"));  // ^C ends the foreground job
  ASSERT_TRUE(eventually([&] {
    return hub_->states("w1") == std::vector<std::pair<std::string, bool>>{{"main", false}};
  }));
  // The state is read from the terminal on demand; its event follows at the next busy poll.
  ASSERT_TRUE(eventually([&] { return with_method(*sink_, "main", "terminal.busy").size() >= 2; }));
  const auto busy = with_method(*sink_, "main", "terminal.busy");
  ASSERT_EQ(busy.size(), 2U) << "one event per change, none while the state stays";
  EXPECT_EQ(busy[0]["busy"], true);
  EXPECT_EQ(busy[1]["busy"], false);
}

TEST_F(TermTest, CommandSessionsReportBusyOutputAndTheirExit) {
  struct Case {
    std::string cmd;
    std::string output;
    int code;
  };
  // The octal escapes are FF, C3 and A9, the last two being one character cut in half by the
  // pause. Death by a signal has no exit code of its own and is reported as 1.
  const std::vector<Case> cases = {
      // Bytes that are not UTF-8, and a character split between two writes, travel unchanged.
      {R"(printf 'x\377\303'; sleep 0.05; printf '\251y'; exit 3)", "x\xff\xc3\xa9y", 3},
      {"echo dying; kill -KILL $$", "dying", 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "setup-" + std::to_string(n++);
    auto exit = hub_->run("w1", id, cwd(), Command{.cmd = c.cmd, .env = {}});
    ASSERT_TRUE(exit) << exit.error().fmt();
    const auto code = exit->recv();
    ASSERT_TRUE(code) << c.cmd;
    EXPECT_EQ(*code, c.code) << c.cmd;

    // Read at once after the code arrived, without polling, so the busy and exit events have to be
    // sent before the code is. Output gets no such promise and is waited for further down.
    const auto events = sink_->of(id);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().method, "terminal.busy") << "busy comes before any output";
    EXPECT_EQ(events.front().params["busy"], true);
    std::vector<std::string> ends;
    for (const auto& e : events) {
      if (e.method != "terminal.output")
        ends.push_back(e.method + (e.params.contains("busy") ? e.params["busy"].dump() : ""));
    }
    EXPECT_EQ(ends, (std::vector<std::string>{"terminal.busytrue", "terminal.busyfalse", "terminal.exit"}))
        << c.cmd;
    const auto exits = with_method(*sink_, id, "terminal.exit");
    ASSERT_EQ(exits.size(), 1U);
    EXPECT_EQ(exits[0]["code"], c.code);
    const std::uint64_t gen = exits[0]["gen"];
    ASSERT_TRUE(wait_output(id, gen, c.output)) << c.cmd;

    // The finished command stays readable until it is replaced.
    auto peek = hub_->peek("w1", id);
    ASSERT_TRUE(peek);
    EXPECT_NE(peek->tail.find(c.output), std::string::npos);
    EXPECT_FALSE(peek->busy);
    // Without restart, a finished command is handed back with its replay and old generation; with
    // restart, as below, a shell takes its place. A finished interactive shell is treated
    // differently and is replaced even without restart.
    auto info = hub_->open("w1", id, cwd(), 80, 24, false);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->exited);
    EXPECT_EQ(info->gen, gen);
    EXPECT_NE(decode64(info->replay).find(c.output), std::string::npos);
    EXPECT_EQ(hub_->write("w1", id, "x").error().fmt(), "terminal exited");
    EXPECT_EQ(hub_->resize("w1", id, 80, 24).error().fmt(), "terminal exited");
    // states lists running terminals, so a finished one must be missing from it and not merely be
    // not busy.
    for (const auto& [running, busy] : hub_->states("w1")) EXPECT_NE(running, id);

    auto fresh = hub_->open("w1", id, cwd(), 80, 24, true);
    ASSERT_TRUE(fresh);
    EXPECT_GT(fresh->gen, gen);
    EXPECT_FALSE(fresh->exited);
    EXPECT_FALSE(fresh->busy) << "an interactive shell in place of the command";
  }
}

// Three layers meet here. The test's own TERM and COLORTERM are overridden by the hub, the
// command's pairs override the hub, and other variables such as TALVO_TEST_OWN pass through. The
// count of 1 shows that TERM is replaced and not listed twice.
TEST_F(TermTest, CommandEnvironmentSetsAColourTerminalAndItsOwnPairsWin) {
  env_.set("TERM", "vt100").set("COLORTERM", "no").set("TALVO_TEST_OWN", "own");
  // The second raw string needs the delimiter x because its text contains a closing parenthesis
  // followed by a quotation mark, which would end a plain one.
  auto exit = hub_->run(
      "w1", "setup", cwd(),
      Command{.cmd =
                  R"(printf '[%s|%s|%s|%s|%s]' "$TERM" "$COLORTERM" "$VESK_SETUP_SCRIPT" "$TALVO_TEST_OWN" )"
                  R"x("$(env | grep -c '^TERM=')")x",
              .env = {{"TERM", "dumb"}, {"VESK_SETUP_SCRIPT", "echo hi"}}});
  ASSERT_TRUE(exit);
  ASSERT_EQ(exit->recv(), 0);
  const std::uint64_t gen = with_method(*sink_, "setup", "terminal.exit").at(0)["gen"];
  EXPECT_TRUE(wait_output("setup", gen, "[dumb|truecolor|echo hi|own|1]")) << output_of(*sink_, "setup", gen);
}

// An ignored signal stays ignored in child processes, so the trap covers the sleep as well, and a
// hang-up alone cannot end this group.
TEST_F(TermTest, ClosingSendsNoExitAndEndsTheShellsGroup) {
  // A command whose shell and background job ignore the hang-up.
  auto exit = hub_->run("w1", "setup", cwd(),
                        Command{.cmd = "trap '' HUP; sleep 30 & echo started; wait", .env = {}});
  ASSERT_TRUE(exit);
  ASSERT_TRUE(wait_output("setup", 1, "started"));
  const pid_t command_pid = pid_of("w1", "setup");

  // An interactive shell with a foreground job in a group of its own.
  ASSERT_TRUE(hub_->open("w1", "main", cwd(), 80, 24, false));
  ASSERT_TRUE(hub_->write("w1", "main", "sleep 30\n"));
  ASSERT_TRUE(eventually([&] { return hub_->peek("w1", "main").value().busy; }));
  // Holds on to the session object, because after the kill the hub no longer finds it and its pid
  // and reaped flag are still needed.
  auto main = hub_->live("w1", "main");
  ASSERT_TRUE(main);
  const pid_t job = pty::foreground_group(*(*main)->master_fd);
  ASSERT_NE(job, (*main)->pid);

  hub_->kill("w1", "setup");
  hub_->kill("w1", "main");
  hub_->kill("w1", "main");     // closing twice, or an unknown terminal, does nothing
  hub_->kill("w1", "unknown");  //
  // Waiting for the code must not hang after a close; it ends with no value.
  EXPECT_FALSE(exit->recv().has_value()) << "the exit channel closes without a code";
  for (const pid_t group : {command_pid, (*main)->pid, job}) {
    EXPECT_TRUE(eventually([&] { return testing::live_members(group).empty(); }))
        << "group " << group << " outlived the close";
  }
  EXPECT_TRUE(testing::reaped(command_pid));
  EXPECT_TRUE((*main)->reaped.wait_for(talvo::testing::kPatience));
  for (const std::string& id : {std::string("setup"), std::string("main")}) {
    EXPECT_TRUE(with_method(*sink_, id, "terminal.exit").empty()) << id;
    const auto busy = with_method(*sink_, id, "terminal.busy");
    ASSERT_FALSE(busy.empty()) << id;
    EXPECT_EQ(busy.back()["busy"], false) << id << ": a busy terminal ends not busy";
  }
  EXPECT_EQ(hub_->write("w1", "main", "x").error().fmt(), "no terminal");
}

// Closing a terminal hangs up every process group of its session, whatever the shell, and kills
// what ignores the hang-up; a process that left the session on purpose is left alone.
TEST_F(TermTest, ClosingEndsEveryJobOfTheSessionButNotWhatLeftIt) {
  struct Kind {
    const char* what;
    std::string start;  // writes the pid of the process to watch into the file "$P"
    bool ends;
  };
  // Each process watched runs until it is ended (or the test program ends).
  const std::string hang = testing::while_test_runs();
  // `exec` keeps the process id, so the number written by the inner shell is that of the process
  // watched. The single quotes leave $$ to that inner shell. This matters for setsid, which may
  // fork, so the outer shell could not tell the right id. A stopped process does not act on a
  // hang-up until it is continued.
  const Kind kinds[] = {
      {"background job", hang + " & echo $! > \"$P\"", true},
      {"job that ignores the hang-up", "nohup sh -c 'echo $$ > \"$P\"; exec " + hang + "' > /dev/null 2>&1 &",
       true},
      {"stopped job", "sh -c 'echo $$ > \"$P\"; kill -STOP $$; exec " + hang + "' &", true},
      {"process in a session of its own", "setsid sh -c 'echo $$ > \"$P\"; exec " + hang + "' &", false},
  };
  for (const char* shell : {"/bin/sh", "/bin/bash"}) {
    env_.set("SHELL", shell);
    for (const auto& kind : kinds) {
      SCOPED_TRACE(std::string(shell) + ": " + kind.what);
      const auto file = dir_.path() / "pid";
      // A file left by the case before would hand over an old pid and end the wait too early.
      std::filesystem::remove(file);
      ASSERT_TRUE(hub_->open("w1", "main", cwd(), 80, 24, true));
      // P is exported because the inner shells, being separate processes, have to see it too.
      ASSERT_TRUE(hub_->write("w1", "main", "export P='" + file.string() + "'; " + kind.start + "\n"));
      pid_t pid = 0;
      ASSERT_TRUE(eventually([&] {
        std::ifstream in(file);
        return static_cast<bool>(in >> pid) && pid > 0;
      }));
      auto session = hub_->live("w1", "main");
      ASSERT_TRUE(session);
      hub_->kill("w1", "main");
      // The survivor is checked once, without polling, so the close has to be over first; before
      // that, any process would still be running.
      ASSERT_TRUE((*session)->reaped.wait_for(talvo::testing::kPatience));
      if (kind.ends) {
        EXPECT_TRUE(eventually([&] { return !testing::running(pid); })) << "outlived the close";
      } else {
        EXPECT_TRUE(testing::running(pid)) << "a process that left the session was ended";
        ::kill(pid, SIGKILL);
      }
    }
  }
}

TEST_F(TermTest, UnknownAndExitedTerminals) {
  EXPECT_EQ(hub_->write("w1", "none", "x").error().fmt(), "no terminal");
  EXPECT_EQ(hub_->resize("w1", "none", 80, 24).error().fmt(), "no terminal");
  EXPECT_EQ(hub_->peek("w1", "none").error().fmt(), "no terminal");
  EXPECT_EQ(hub_->live("w1", "none").error().code(), "io");

  ASSERT_TRUE(hub_->open("w1", "main", cwd(), 80, 24, false));
  ASSERT_TRUE(hub_->write("w1", "main", "exit 5\n"));
  // The exit has to be seen before the next calls, or they could still reach the running shell and
  // give other results.
  ASSERT_TRUE(eventually([&] { return !with_method(*sink_, "main", "terminal.exit").empty(); }));
  EXPECT_EQ(with_method(*sink_, "main", "terminal.exit")[0]["code"], 5);
  EXPECT_EQ(hub_->write("w1", "main", "x").error().fmt(), "terminal exited");
  EXPECT_EQ(hub_->peek("w1", "main").error().fmt(), "no terminal")
      << "a finished interactive shell is not read";
  EXPECT_TRUE(hub_->states("w1").empty());

  // No restart is asked for, yet a new shell starts. Numbering of its chunks begins again at 0, so
  // a chunk is identified by generation and number together.
  auto again = hub_->open("w1", "main", cwd(), 80, 24, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->gen, 2U) << "a new shell in place of the one that exited";
  EXPECT_FALSE(again->exited);
  EXPECT_EQ(again->next_seq, 0U);
}

TEST_F(TermTest, RunAndReopenReplaceTheTerminalUnderTheirKey) {
  ASSERT_TRUE(hub_->open("w1", "setup", cwd(), 80, 24, false));
  const pid_t shell = pid_of("w1", "setup");
  // `read` waits for input that does not come, so the command stays running and silent while it is
  // inspected and then replaced.
  auto first = hub_->run("w1", "setup", cwd(), Command{.cmd = "read x; echo never", .env = {}});
  ASSERT_TRUE(first);
  // Checked without waiting: run returns after the old shell has been reaped, so two processes do
  // not share one key.
  EXPECT_TRUE(testing::reaped(shell)) << "the replaced shell is closed";
  auto info = hub_->open("w1", "setup", cwd(), 80, 24, false);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->gen, 2U);
  EXPECT_TRUE(info->busy);
  EXPECT_EQ(info->next_seq, 0U) << "nothing printed yet";
  EXPECT_EQ(info->replay, "");

  auto second = hub_->run("w1", "setup", cwd(), Command{.cmd = "exit 4", .env = {}});
  ASSERT_TRUE(second);
  EXPECT_FALSE(first->recv().has_value()) << "a replaced command gives no code";
  EXPECT_EQ(second->recv(), 4);
  // Generations 1 and 2 were replaced while running, and a replaced session sends no exit event.
  for (const auto& e : with_method(*sink_, "setup", "terminal.exit")) EXPECT_EQ(e["gen"], 3U);
}

TEST_F(TermTest, OverlappingOpensOfOneKeyShareOneShell) {
  // Sized before the threads start, so the references they hold stay valid. Each thread writes its
  // own element, and the values are compared after the joins.
  std::vector<std::uint64_t> gens(4);
  std::vector<std::thread> threads;
  for (auto& gen : gens) {
    threads.emplace_back([&] {
      auto info = hub_->open("w1", "main", cwd(), 80, 24, false);
      gen = info ? info->gen : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(gens.begin(), gens.end(), 1U), 4) << "one shell, re-attached by the later calls";
}

// Columns are held between 2 and 500, rows between 2 and 200. stty prints rows first: 501 columns
// by 201 rows shows as "200 500", 0 by 1 as "2 2", and 97 by 31 passes unchanged as "31 97".
TEST_F(TermTest, SizesAreClampedOnOpenAndResize) {
  struct Case {
    std::uint16_t cols, rows;
    std::string seen;
  };
  const std::vector<Case> cases = {
      {0, 1, "2 2"}, {501, 201, "200 500"}, {500, 200, "200 500"}, {97, 31, "31 97"}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "t" + std::to_string(n++);
    auto info = hub_->open("w1", id, cwd(), c.cols, c.rows, false);
    ASSERT_TRUE(info);
    ASSERT_TRUE(hub_->write("w1", id, "stty size\n"));
    // The line end belongs to the needle, or "2 2" would also match the start of a longer number.
    EXPECT_TRUE(wait_output(id, info->gen, c.seen + "\r\n")) << output_of(*sink_, id, info->gen);

    // The detour over 80 by 24 makes sure the second resize really has to change the size.
    ASSERT_TRUE(hub_->resize("w1", id, 80, 24));
    ASSERT_TRUE(hub_->resize("w1", id, c.cols, c.rows));
    ASSERT_TRUE(hub_->write("w1", id, "echo resized; stty size\n"));
    // In the echoed input a semicolon follows "resized", so a match with a line end right behind
    // it comes from the command's output.
    EXPECT_TRUE(wait_output(id, info->gen, "resized\r\n" + c.seen + "\r"))
        << output_of(*sink_, id, info->gen);
  }
}

TEST_F(TermTest, MissingFolderIsLostAndStartsNothing) {
  const std::string gone = (dir_ / "gone").string();
  auto opened = hub_->open("w1", "main", gone, 80, 24, false);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code(), "lost");
  EXPECT_EQ(opened.error().fmt(), "worktree path is gone");
  auto ran = hub_->run("w1", "setup", gone, Command{.cmd = "true", .env = {}});
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().code(), "lost");
  EXPECT_TRUE(no_children_left());
  // Not even a busy event is sent, so the folder has to be checked before the command is
  // announced.
  EXPECT_EQ(sink_->size(), 0U);
  EXPECT_EQ(hub_->peek("w1", "main").error().fmt(), "no terminal");
}

TEST_F(TermTest, AThreadThatCannotStartLeavesNoProcessBehind) {
  // Failing starts are switched on just for the call and off again before the checks, so that a
  // failed ASSERT cannot leave them on for later tests.
  sync::testing::fail_thread_starts(1);
  auto opened = hub_->open("w1", "main", cwd(), 80, 24, false);
  sync::testing::fail_thread_starts(0);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code(), "io");
  EXPECT_NE(opened.error().fmt().find("term-out-w1"), std::string::npos) << opened.error().fmt();
  EXPECT_TRUE(no_children_left()) << "the shell was killed and reaped before the error came back";
  EXPECT_EQ(hub_->peek("w1", "main").error().fmt(), "no terminal");

  sync::testing::fail_thread_starts(1);
  auto ran = hub_->run("w1", "setup", cwd(), Command{.cmd = "sleep 30", .env = {}});
  sync::testing::fail_thread_starts(0);
  ASSERT_FALSE(ran);
  EXPECT_TRUE(no_children_left());
  const auto busy = with_method(*sink_, "setup", "terminal.busy");
  // The command was announced as busy before its thread failed, so a second event has to take that
  // back for clients.
  ASSERT_EQ(busy.size(), 2U);
  EXPECT_EQ(busy[1]["busy"], false) << "the failed command does not stay busy";
}

TEST_F(TermTest, KillWorktreeAndKillAll) {
  // Id "a" is used in two worktrees, so closing w1 also shows that the worktree is part of a
  // terminal's key.
  for (const auto& [wt, id] :
       std::vector<std::pair<std::string, std::string>>{{"w1", "a"}, {"w1", "b"}, {"w2", "a"}}) {
    ASSERT_TRUE(hub_->open(wt, id, cwd(), 80, 24, false));
  }
  const pid_t w1a = pid_of("w1", "a");
  const pid_t w1b = pid_of("w1", "b");
  const pid_t w2a = pid_of("w2", "a");

  hub_->kill_worktree("w1");
  hub_->kill_worktree("w3");  // a worktree without terminals
  EXPECT_TRUE(hub_->states("w1").empty());
  EXPECT_EQ(hub_->states("w2"), (std::vector<std::pair<std::string, bool>>{{"a", false}}));
  EXPECT_TRUE(testing::reaped(w1a));
  EXPECT_TRUE(testing::reaped(w1b));
  EXPECT_TRUE(hub_->live("w2", "a"));

  hub_->kill_all();
  // A process that has ended but is not yet reaped still has its /proc entry, so the missing entry
  // proves more than its death.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(w2a)))
      << "kill_all returns once the shells are reaped";
  EXPECT_TRUE(hub_->states("w2").empty());
  EXPECT_TRUE(no_children_left());
}

TEST_F(TermTest, DroppingTheHubClosesEveryTerminal) {
  ASSERT_TRUE(hub_->open("w1", "main", cwd(), 80, 24, false));
  auto exit = hub_->run("w1", "setup", cwd(), Command{.cmd = "sleep 30", .env = {}});
  ASSERT_TRUE(exit);
  // The receiver outlives the hub, and its channel must be closed by the destructor, or the recv
  // below would block.
  hub_.reset();
  EXPECT_TRUE(no_children_left());
  EXPECT_FALSE(exit->recv().has_value());
}

TEST(TermTail, KeepsTheNewestBytesFromALineStart) {
  struct Case {
    std::string name;
    std::string tail;
    std::string chunk;
    std::size_t size;
  };
  const std::string full(kTailLimit, 'a');
  const std::string one_less(kTailLimit - 1, 'a');
  // append_tail keeps the last kTailLimit bytes and, if it had to cut, drops the rest of a broken
  // first line. In the third case the joined text is 2 bytes too long, so 8 of the 10 "x" remain
  // before the line feed at offset 8; those 9 bytes go too. With the line feed last, nothing
  // remains. Without one, the full window stays.
  const std::vector<Case> cases = {
      {"exactly the limit is kept whole", one_less, "b", kTailLimit},
      {"no line feed keeps the limit", full, "b", kTailLimit},
      {"line feed at offset 8 of the window", std::string(10, 'x') + "\n" + one_less.substr(10), "bb",
       kTailLimit - 1 - 8},
      {"line feed as the window's last byte", full, "\n", 0},
      {"small chunks just append", "ab\n", "cd", 5},
  };
  for (const auto& c : cases) {
    std::string tail = c.tail;
    append_tail(tail, c.chunk);
    EXPECT_EQ(tail.size(), c.size) << c.name;
    // An empty tail passes this check by itself, so it has value just together with the size
    // above.
    EXPECT_TRUE((c.tail + c.chunk).ends_with(tail)) << c.name << ": the newest bytes are kept";
  }
}

TEST(TermShell, FallsThroughMissingOrEmptyShellVariables) {
  testing::TempDir dir;
  testing::ScopedEnv env;
  const auto plain = dir / "not-executable";
  testing::write_file(plain, "");
  env.set("SHELL", plain.string());
  EXPECT_EQ(default_shell(), plain.string()) << "only existence counts";
  env.unset("SHELL");
  // Which shell this is depends on the machine, so it is recorded and then serves as the expected
  // value for an empty and a missing SHELL.
  const std::string fallback = default_shell();
  EXPECT_TRUE(std::filesystem::exists(fallback) || fallback == "/bin/sh");
  for (const std::string& value : {std::string(), (dir / "missing").string()}) {
    env.set("SHELL", value);
    EXPECT_EQ(default_shell(), fallback) << value;
  }
}

// A session whose shell is not the terminal's foreground, built by hand so a poll can be made at
// the exact moment between the finish and the kill.
TEST(TermBusy, PollAfterFinishNeverAnnouncesBusy) {
  auto pair = pty::open(pty::Size{});
  ASSERT_TRUE(pair);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  auto child = pty::spawn(
      pair->slave, pty::Spawn{.program = "/bin/sh", .args = {"-c", "sleep 30"}, .cwd = "/", .env = env});
  ASSERT_TRUE(child);
  auto writer = pair->master.take_writer();
  ASSERT_TRUE(writer);
  auto kill = sync::Channel<std::monostate>::unbounded();
  // Taken beforehand, since the call below also moves the master, and the order in which arguments
  // are evaluated is not fixed.
  const int fd = pair->master.fd();
  // The foreground group is the child's; the session believes its shell is another process.
  Session session("w1", "main", fd, 1, std::move(*writer), std::move(pair->master), kill.sender,
                  child->pid() + 1, false);
  Sink sink;

  // The session was given pid + 1 as its shell, so the child's group in the foreground counts as a
  // job. The second poll finds no change and must stay silent.
  poll_busy(session, sink);
  poll_busy(session, sink);
  EXPECT_TRUE(session.busy.load());
  EXPECT_EQ(with_method(sink, "main", "terminal.busy").size(), 1U) << "announced once";

  // No code means the terminal is being closed: the wait thread gets its kill message and clients
  // get "not busy", but no exit event. The first finish settles the outcome, so the later code 9
  // is dropped.
  finish(session, std::nullopt, sink);
  EXPECT_TRUE(kill.receiver.try_recv().has_value()) << "the wait thread is told to kill";
  finish(session, 9, sink);
  // Nothing has read the kill message, so the child may still hold the foreground and look busy.
  // The poll must heed the finish, or clients would keep a closed terminal as busy.
  poll_busy(session, sink);
  EXPECT_FALSE(session.busy.load());
  const auto busy = with_method(sink, "main", "terminal.busy");
  ASSERT_EQ(busy.size(), 2U);
  EXPECT_EQ(busy[1]["busy"], false);
  EXPECT_TRUE(with_method(sink, "main", "terminal.exit").empty()) << "a second finish does nothing";
}

}  // namespace
}  // namespace talvo::term
