/*
 * Runs real commands through the terminal methods and checks the replies, the output kept, the
 * exit reported and that no process outlives its terminal. Agent plays one session: it numbers its
 * requests and passes them to handle(), which works on the table behind terms(), shared by the
 * whole test program. Tests look terminals up there by owner and id to wait on them or inspect
 * them, and the fixture empties the table after each test. The AcpTermPure tests work on plain
 * values and start no process.
 */
#include "agents/acp/acp_term.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/sync/basics.h"
#include "base/system/fs.h"
#include "store/root/procs.h"
#include "support/base/processes.h"
#include "support/base/temp_dir.h"
#include "support/fake_program.h"

namespace talvo::acp_term {
namespace {

using talvo::testing::eventually;
using talvo::testing::TempDir;

// One agent speaking the terminal methods, as its session holder passes them on.
struct Agent {
  std::string owner;
  acp::EnvPairs env;
  std::filesystem::path cwd;
  // Goes up by one with each call, so right after a call its request id is next - 1; RequestErrors
  // relies on this.
  int next = 1;

  acp::Rpc call(std::string_view method, const Json& params) {
    return handle(Json(next++), method, params, owner, env, cwd);
  }
  // An error reply is recorded as a failure with its full line, and a null value is returned in
  // place of the result.
  Json ok(std::string_view method, const Json& params) {
    const acp::Rpc reply = call(method, params);
    EXPECT_TRUE(reply.result.has_value()) << method << ": " << reply.to_line();
    return reply.result.value_or(Json());
  }
  // Returns an empty string when the reply holds no error, so a comparison with the expected
  // message then fails as well.
  std::string error(std::string_view method, const Json& params) {
    const acp::Rpc reply = call(method, params);
    EXPECT_TRUE(reply.error.has_value()) << method << ": " << reply.to_line();
    return reply.error ? reply.error->value("message", std::string()) : std::string();
  }
  std::string create(const Json& params) {
    return ok("terminal/create", params).value("terminalId", std::string());
  }
  Json of(std::string_view method, const std::string& id) { return ok(method, Json{{"terminalId", id}}); }
  // Runs `params` to its end and gives its "terminal/output".
  Json run(const Json& params) {
    const std::string id = create(params);
    // The wait must come before the read: output taken while the command runs may be partial and
    // carries no exitStatus.
    of("terminal/wait_for_exit", id);
    return of("terminal/output", id);
  }
};

class AcpTermTest : public ::testing::Test {
 protected:
  // The table outlives the test, so a reader thread left over here would still be counted in a
  // later test that expects readers() to reach zero.
  void TearDown() override {
    // Whatever a test left running ends here, and its reader threads with it.
    terms().kill_all();
    EXPECT_TRUE(eventually([] { return terms().readers() == 0; }));
  }

  // Tells whether the process records list this pid. A terminal's process is listed while it runs
  // and must be gone once the terminal has ended.
  static bool in_book(pid_t pid) { return procs::snapshot().contains(pid); }

  // Has to stay above agent: members are initialised in the order they are declared, and agent's
  // initialiser calls dir.path().
  TempDir dir;
  Agent agent{"agent-a", {}, dir.path()};
};

// Passing args explicitly keeps shell_wrap from wrapping the command again, so the script runs in
// exactly one shell, whose pid is the terminal's own.
Json sh(const std::string& script) { return Json{{"command", "/bin/sh"}, {"args", {"-c", script}}}; }

// A command line that runs until it is ended (or the test program ends).
const std::string kHang = talvo::testing::while_test_runs();

TEST(AcpTermPure, ShellWrapRunsCommandLinesThroughTheShellOnly) {
  struct Case {
    std::string command;
    std::vector<std::string> args;
    std::string program;
    std::vector<std::string> want_args;
  };
  // A command is wrapped only if it comes without args and has white space between its words. The
  // shell then gets the text as given, outer blanks included. Unicode blanks count as white space
  // too: U+00A0 inside "ls x" causes wrapping, while U+3000 around a single word does not.
  const std::vector<Case> cases = {
      {"ls", {}, "ls", {}},
      {"ls -la /tmp", {}, "/bin/sh", {"-c", "ls -la /tmp"}},
      {"  ls -la  ", {}, "/bin/sh", {"-c", "  ls -la  "}},
      {"my prog", {"a b"}, "my prog", {"a b"}},
      {" ls ", {}, " ls ", {}},
      {"ls\tx", {}, "/bin/sh", {"-c", "ls\tx"}},
      {"ls\u00a0x", {}, "/bin/sh", {"-c", "ls\u00a0x"}},
      {"\u3000ls\u3000", {}, "\u3000ls\u3000", {}},
  };
  for (const auto& c : cases) {
    const auto [program, args] = shell_wrap(c.command, c.args);
    EXPECT_EQ(program, c.program) << c.command;
    EXPECT_EQ(args, c.want_args) << c.command;
  }
}

TEST(AcpTermPure, ExitFromHowTheProcessEnded) {
  struct Case {
    proc::ExitStatus status;
    std::string json;
  };
  // A normal end fills exitCode and leaves signal null, and a signal does the reverse. A signal
  // without a name in the mapping is given as its number in text, as 10 is.
  const std::vector<Case> cases = {
      {{.code = 0}, R"({"exitCode":0,"signal":null})"},
      {{.code = 3}, R"({"exitCode":3,"signal":null})"},
      {{.code = 255}, R"({"exitCode":255,"signal":null})"},
      {{.signal = SIGKILL}, R"({"exitCode":null,"signal":"SIGKILL"})"},
      {{.signal = SIGTERM}, R"({"exitCode":null,"signal":"SIGTERM"})"},
      {{.signal = SIGSEGV}, R"({"exitCode":null,"signal":"SIGSEGV"})"},
      {{.signal = SIGHUP}, R"({"exitCode":null,"signal":"SIGHUP"})"},
      {{.signal = 10}, R"({"exitCode":null,"signal":"10"})"},
      {{}, R"({"exitCode":null,"signal":null})"},  // the status was lost
  };
  for (const auto& c : cases) EXPECT_EQ(Exit::of(c.status).json().dump(), c.json) << c.json;
}

TEST(AcpTermPure, BufferKeepsTheNewestBytesWithinItsLimit) {
  Buf buf;
  buf.limit = 10;
  buf.append("12345");
  EXPECT_FALSE(buf.truncated);
  // 5 + 10 = 15 bytes against a limit of 10, so the oldest five, "12345", are dropped and
  // truncated is set.
  buf.append("6789abcdef");
  EXPECT_EQ(buf.kept(), "6789abcdef");
  EXPECT_TRUE(buf.truncated);
  buf.append("g");
  EXPECT_EQ(buf.kept(), "789abcdefg");
  // Lowering the limit cuts what is already held: of "789abcdefg" the last four bytes stay.
  buf.cap(4);
  EXPECT_EQ(buf.kept(), "defg");
  buf.cap(100);  // never raised again
  buf.append("hi");
  // The limit is still 4 after cap(100), so "defg" plus "hi" leaves the last four bytes, "fghi".
  EXPECT_EQ(buf.kept(), "fghi");

  Buf none;
  // In the buffer itself zero really means keep nothing, whereas an outputByteLimit of 0 in a
  // request falls back to the default.
  none.limit = 0;
  none.append("x");
  EXPECT_EQ(none.kept(), "");
  EXPECT_TRUE(none.truncated);
}

// However much comes, a buffer holds little more than its limit, and one cut down gives the memory
// beyond its new limit back.
TEST(AcpTermPure, BufferMemoryStaysNearItsLimit) {
  Buf buf;
  buf.limit = std::size_t{1} << 20;
  const std::string chunk(8192, 'x');
  // 1024 chunks of 8192 bytes make 8 MiB, eight times the limit, so old bytes have to be dropped
  // many times over.
  for (int i = 0; i < 1024; ++i) {
    buf.append(chunk);
    // The raw bytes may run past the limit by a quarter plus one chunk, here 1048576 + 262144 +
    // 8192 = 1318912, so dropping need not happen on each append. kept() must still give no more
    // than the limit.
    ASSERT_LE(buf.bytes.size(), buf.limit + buf.limit / 4 + chunk.size());
  }
  EXPECT_EQ(buf.kept().size(), buf.limit);
  buf.cap(kReleasedLimit);
  EXPECT_EQ(buf.kept().size(), kReleasedLimit);
  // Capacity is checked and not size, because a string that is merely shortened keeps its old
  // allocation.
  EXPECT_LT(buf.bytes.capacity(), 2 * kReleasedLimit);
}

TEST_F(AcpTermTest, CommandFormsRunAsGiven) {
  // A program in the temp folder whose name holds a space, so it runs only when it is not wrapped.
  const auto spaced = dir / "say it";
  talvo::testing::write_file(spaced, "#!/bin/sh\nprintf '[%s]' \"$@\"\n");
  std::filesystem::permissions(spaced, std::filesystem::perms::owner_all);
  struct Case {
    Json params;
    std::string output;
  };
  // pwd shows that the agent's folder is used when no cwd is given. The quoted printf line works
  // only because a shell parses its quotes. In the args list the number 1 is not a string and is
  // dropped, leaving "[x y][z]".
  const std::vector<Case> cases = {
      {Json{{"command", "pwd"}}, dir.path().string() + "\n"},
      {Json{{"command", "printf '%s-%s' a b"}}, "a-b"},
      {Json{{"command", spaced.string()}, {"args", {"x y", 1, "z"}}}, "[x y][z]"},
      {Json{{"command", "printf"}, {"args", {"%s|", "a", "b"}}}, "a|b|"},
  };
  for (const auto& c : cases) {
    const Json out = agent.run(c.params);
    EXPECT_EQ(out.value("output", ""), c.output) << c.params.dump();
  }
  // A one-word command with blanks around it is a program name, blanks included.
  EXPECT_EQ(agent.error("terminal/create", Json{{"command", " true "}}),
            " true : No such file or directory (os error 2)");
}

TEST_F(AcpTermTest, StdoutAndStderrShareOnePipeInWriteOrder) {
  // The lines alternate between the two streams. This exact order can be expected only because
  // both write into one pipe; two pipes would lose the order between them.
  const Json out = agent.run(sh("for i in 1 2 3 4 5; do echo out$i; echo err$i >&2; done"));
  EXPECT_EQ(out["output"], "out1\nerr1\nout2\nerr2\nout3\nerr3\nout4\nerr4\nout5\nerr5\n");
}

TEST_F(AcpTermTest, ExitStatusesAndSignals) {
  struct Case {
    std::string script;
    std::string exit;
  };
  // $$ is the shell's own pid, so in the last two scripts the shell dies by a signal and has no
  // exit code to report.
  const std::vector<Case> cases = {
      {"exit 3", R"({"exitCode":3,"signal":null})"},
      {"true", R"({"exitCode":0,"signal":null})"},
      {"kill -TERM $$", R"({"exitCode":null,"signal":"SIGTERM"})"},
      {"kill -10 $$", R"({"exitCode":null,"signal":"10"})"},
  };
  for (const auto& c : cases) {
    const std::string id = agent.create(sh(c.script));
    EXPECT_EQ(agent.of("terminal/wait_for_exit", id).dump(), c.exit) << c.script;
    // The exit must read the same in both places: as the whole reply to the wait and as exitStatus
    // inside the output.
    EXPECT_EQ(agent.of("terminal/output", id)["exitStatus"].dump(), c.exit) << c.script;
  }
}

TEST_F(AcpTermTest, RunningTerminalIsKilledWithItsWholeGroup) {
  // The background job holds the pipe too: the wait ends only when the kill reached it as well.
  const std::string id = agent.create(Json{{"command", kHang + " & echo started; " + kHang}});
  const auto term = terms().by_id(agent.owner, id);
  ASSERT_TRUE(term);
  EXPECT_TRUE(in_book(term->pgid()));
  // "started" is printed after the background job was launched, so from here on the kill has two
  // processes to reach.
  ASSERT_TRUE(eventually([&] { return term->text().first == "started\n"; }));
  const Json running = agent.of("terminal/output", id);
  // While the command runs, the exitStatus key is absent and not null, so its presence alone tells
  // that the terminal has ended.
  EXPECT_EQ(running.dump(), R"({"output":"started\n","truncated":false})");
  EXPECT_TRUE(terms().any_live(agent.owner));

  EXPECT_EQ(agent.of("terminal/kill", id), Json::object());
  EXPECT_EQ(agent.of("terminal/wait_for_exit", id).dump(), R"({"exitCode":null,"signal":"SIGKILL"})");
  EXPECT_FALSE(in_book(term->pgid()));
  // A killed process stays a zombie until its parent collects it, so being reaped is checked apart
  // from having left the records.
  EXPECT_TRUE(talvo::testing::reaped(term->pgid()));
  EXPECT_FALSE(terms().any_live(agent.owner));
  // Killing an exited terminal sends nothing and still answers; the terminal stays known.
  EXPECT_EQ(agent.of("terminal/kill", id), Json::object());
  EXPECT_EQ(agent.of("terminal/output", id)["exitStatus"]["signal"], "SIGKILL");
}

TEST_F(AcpTermTest, WaitLastsWhileABackgroundJobKeepsTheOutputOpen) {
  const std::string id = agent.create(Json{{"command", "(sleep 1; echo late) & echo early"}});
  const auto term = terms().by_id(agent.owner, id);
  ASSERT_TRUE(term);
  ASSERT_TRUE(eventually([&] { return term->text().first == "early\n"; }));
  // The shell has printed "early" and has nothing more to do, but the subshell sleeps for a second
  // with the pipe open. 200 ms falls inside that second, so there is no exit to report yet.
  EXPECT_FALSE(term->wait_for(std::chrono::milliseconds(200)).has_value());
  // The code is that of the shell, yet it is handed out only once the pipe has closed, which is
  // why "late" is in the output read next.
  EXPECT_EQ(agent.of("terminal/wait_for_exit", id)["exitCode"], 0);
  EXPECT_EQ(agent.of("terminal/output", id)["output"], "early\nlate\n");
}

TEST_F(AcpTermTest, OutputLimitAndTruncation) {
  struct Case {
    Json limit;
    std::string script;
    std::string output;
    bool truncated;
  };
  // Ten bytes fit a limit of 10 exactly and nothing is cut; an eleventh pushes out the "0". Limits
  // of 0, -5, 1.5 and "3" are ignored in favour of the default, so all 16 bytes return. The last
  // script prints six bytes, a b C3 A9 ! FF: a limit of 3 starts at A9, in the middle of the
  // character, and a limit of 4 starts at C3 and keeps it whole.
  const std::vector<Case> cases = {
      {10, "printf 0123456789", "0123456789", false},
      {10, "printf 0123456789A", "123456789A", true},
      {10, "printf 01234; printf 56789ABCDEFGHIJ", "ABCDEFGHIJ", true},
      {0, "printf 0123456789ABCDEF", "0123456789ABCDEF", false},
      {-5, "printf 0123456789ABCDEF", "0123456789ABCDEF", false},
      {1.5, "printf 0123456789ABCDEF", "0123456789ABCDEF", false},
      {"3", "printf 0123456789ABCDEF", "0123456789ABCDEF", false},
      // The window starts inside "é": its tail byte is skipped; an invalid byte elsewhere shows as U+FFFD.
      {3, "printf 'ab\\303\\251!\\377'", "!\uFFFD", true},
      {4, "printf 'ab\\303\\251!\\377'", "\u00e9!\uFFFD", true},
  };
  for (const auto& c : cases) {
    Json params = sh(c.script);
    params["outputByteLimit"] = c.limit;
    const Json out = agent.run(params);
    EXPECT_EQ(out["output"], c.output) << c.script << " limit " << c.limit;
    EXPECT_EQ(out["truncated"], c.truncated) << c.script << " limit " << c.limit;
  }
  // Without a limit a mebibyte is kept; a limit above the cap keeps the cap.
  const struct {
    Json limit;
    std::size_t kept;
  } large[] = {{nullptr, kDefaultLimit}, {std::uint64_t{4000000000}, kMaxLimit}};
  for (const auto& c : large) {
    // Prints kept + 4 letters and then "END", seven bytes more than fit. The oldest seven are
    // dropped, so the window still ends in "aEND".
    Json params = sh("head -c " + std::to_string(c.kept + 4) + " /dev/zero | tr '\\0' a; printf END");
    // A null here stands for leaving the key out of the request, not for sending a null.
    if (!c.limit.is_null()) params["outputByteLimit"] = c.limit;
    const Json big = agent.run(params);
    const std::string text = big["output"];
    EXPECT_EQ(text.size(), c.kept) << c.limit;
    EXPECT_TRUE(text.ends_with("aEND"));
    EXPECT_EQ(big["truncated"], true);
  }
}

TEST_F(AcpTermTest, EnvironmentAndWorkingFolder) {
  const auto sub = dir / "sub";
  std::filesystem::create_directory(sub);
  // TERM_B is also set by the request below and the request's value wins, while TERM_A comes
  // through from the agent.
  agent.env = {{"TERM_A", "extra-a"}, {"TERM_B", "extra-b"}};
  Json params = sh(R"(printf '%s|%s|%s|%s|' "$TERM_A" "$TERM_B" "${TERM_C-unset}" "$TERM_D"; pwd -P)");
  // Entries without a value, with a number as value, or that are plain strings are skipped, so
  // TERM_C stays unset and ${TERM_C-unset} prints its fallback. An empty string is accepted as a
  // value.
  params["env"] = Json::array({Json{{"name", "TERM_B"}, {"value", "request-b"}}, Json{{"name", "TERM_C"}},
                               Json{{"name", "TERM_C"}, {"value", 7}}, "TERM_C=x",
                               Json{{"name", "TERM_D"}, {"value", ""}}});
  // pwd -P resolves symbolic links, so the expected path must be resolved as well, or the test
  // would fail where the temp folder lies behind a link.
  const std::string in_default = std::filesystem::canonical(dir.path()).string();
  EXPECT_EQ(agent.run(params)["output"], "extra-a|request-b|unset||" + in_default + "\n");

  params["cwd"] = sub.string();
  EXPECT_EQ(agent.run(params)["output"], "extra-a|request-b|unset||" + in_default + "/sub\n");
}

TEST_F(AcpTermTest, RequestErrors) {
  struct Case {
    std::string method;
    Json params;
    std::string message;
  };
  // A missing working folder is reported under the name of the program being started. "echo hi" is
  // wrapped, so that name is /bin/sh. A terminalId that is a number gets the same answer as an
  // unknown one.
  const std::vector<Case> cases = {
      {"terminal/create", Json::object(), "terminal/create without a command"},
      {"terminal/create", Json{{"command", 5}}, "terminal/create without a command"},
      {"terminal/create", Json{{"command", "no-such-program-here"}},
       "no-such-program-here: No such file or directory (os error 2)"},
      {"terminal/create", Json{{"command", "echo hi"}, {"cwd", "/no/such/folder"}},
       "/bin/sh: No such file or directory (os error 2)"},
      {"terminal/output", Json::object(), "unknown terminalId"},
      {"terminal/wait_for_exit", Json{{"terminalId", 0}}, "unknown terminalId"},
      {"terminal/kill", Json{{"terminalId", "t999999"}}, "unknown terminalId"},
      {"terminal/release", Json{{"terminalId", "t999999"}}, "unknown terminalId"},
  };
  for (const auto& c : cases) EXPECT_EQ(agent.error(c.method, c.params), c.message) << c.method << c.params;

  // An unknown method is refused by its name with the JSON-RPC code -32601, and the reply still
  // carries the request's id.
  const acp::Rpc other = agent.call("terminal/resize", Json{{"terminalId", "t0"}});
  EXPECT_EQ(other.to_line(), R"({"jsonrpc":"2.0","id":)" + std::to_string(agent.next - 1) +
                                 R"(,"error":{"code":-32601,"message":"Method not found"}})");
}

TEST_F(AcpTermTest, TerminalsAreFoundOnlyByTheirOwner) {
  const std::string id = agent.create(Json{{"command", "true"}});
  Agent other{"agent-b", {}, dir.path()};
  // The error is the same as for an id that does not exist, so another owner cannot learn from it
  // that the terminal is there.
  for (const char* method :
       {"terminal/output", "terminal/wait_for_exit", "terminal/kill", "terminal/release"}) {
    EXPECT_EQ(other.error(method, Json{{"terminalId", id}}), "unknown terminalId") << method;
  }
  // The kill and release tried by the other owner had no effect: the terminal is still known to
  // its own owner and ended normally.
  EXPECT_EQ(agent.of("terminal/wait_for_exit", id)["exitCode"], 0);
}

TEST_F(AcpTermTest, ReleasedTerminalStaysReadableUntilTheSixteenthLaterRelease) {
  const std::string id = agent.create(sh("head -c 70000 /dev/zero | tr '\\0' a; printf END"));
  const auto term = terms().by_id(agent.owner, id);
  ASSERT_TRUE(term);
  // Release kills a command that still runs, so waiting first makes sure the exit code of 0
  // checked below is the command's own.
  term->wait();
  EXPECT_EQ(agent.of("terminal/release", id), Json::object());
  const Json released = agent.of("terminal/output", id);
  // Release cuts the 70003 bytes printed down to kReleasedLimit, keeping the newest and marking
  // the output as truncated.
  EXPECT_EQ(released["output"].get<std::string>().size(), kReleasedLimit);
  EXPECT_TRUE(released["output"].get<std::string>().ends_with("aEND"));
  EXPECT_EQ(released["truncated"], true);

  Agent other{"agent-b", {}, dir.path()};
  // Releases by another owner count too, so the room for released terminals is shared. With i =
  // 14, the fifteenth later release, the first terminal can still be read; the sixteenth pushes it
  // out.
  for (int i = 0; i < 16; ++i) {
    const std::string later = other.create(Json{{"command", "true"}});
    other.of("terminal/release", later);
    if (i < 15) {
      EXPECT_EQ(agent.of("terminal/output", id)["exitStatus"]["exitCode"], 0) << "after " << i + 1;
    }
  }
  EXPECT_EQ(agent.error("terminal/output", Json{{"terminalId", id}}), "unknown terminalId");
}

TEST_F(AcpTermTest, ReleaseKillsARunningCommand) {
  const std::string id = agent.create(Json{{"command", kHang}});
  const auto term = terms().by_id(agent.owner, id);
  ASSERT_TRUE(term);
  agent.of("terminal/release", id);
  // The pointer taken before the release still delivers the exit, which shows that the running
  // command was killed and not left to finish.
  EXPECT_EQ(term->wait().signal, "SIGKILL");
  EXPECT_TRUE(talvo::testing::reaped(term->pgid()));
  EXPECT_FALSE(in_book(term->pgid()));
}

TEST_F(AcpTermTest, BusyMarksAndLiveQueries) {
  Agent other{"agent-b", {}, dir.path()};
  // A terminal takes on its owner's busy mark when it is created. Later changes of the mark affect
  // only terminals created after them.
  terms().set_busy(agent.owner, true);
  // Each runs until the test ends it.
  const std::string busy_id = agent.create(Json{{"command", kHang}});
  terms().set_busy(agent.owner, false);  // leaves the existing mark alone
  const std::string quiet_id = agent.create(Json{{"command", kHang}});
  terms().set_busy(other.owner, true);
  other.create(Json{{"command", kHang}});
  terms().set_busy(other.owner, false);

  // live() lists only running terminals that were created while their owner was busy, so quiet_id
  // is left out, although any_live() does count it.
  EXPECT_EQ(terms().live(agent.owner), (std::vector<LiveTerm>{{busy_id, kHang}}));
  EXPECT_TRUE(terms().any_live(agent.owner));
  EXPECT_EQ(terms().live("nobody"), std::vector<LiveTerm>{});
  EXPECT_FALSE(terms().any_live("nobody"));

  const auto busy = terms().by_id(agent.owner, busy_id);
  const auto quiet = terms().by_id(agent.owner, quiet_id);
  ASSERT_TRUE(busy && quiet);
  agent.of("terminal/kill", busy_id);
  busy->wait();
  // Only the quiet terminal still runs now: live() has nothing to list, while any_live() stays
  // true because of it.
  EXPECT_EQ(terms().live(agent.owner), std::vector<LiveTerm>{});
  EXPECT_TRUE(terms().any_live(agent.owner));

  // Killing the owner removes its terminals and ends their processes; the other owner's stay.
  terms().kill_owner(agent.owner);
  EXPECT_FALSE(terms().by_id(agent.owner, quiet_id));
  // The terminal can no longer be found by id, but the pointer held from before still reports how
  // its process ended.
  EXPECT_EQ(quiet->wait().signal, "SIGKILL");
  EXPECT_TRUE(talvo::testing::reaped(quiet->pgid()));
  EXPECT_FALSE(in_book(quiet->pgid()));
  EXPECT_FALSE(terms().any_live(agent.owner));
  EXPECT_TRUE(terms().any_live(other.owner));
  terms().kill_owner("nobody");
  EXPECT_TRUE(terms().any_live(other.owner));
}

TEST_F(AcpTermTest, IdsCountFromZeroAcrossOwners) {
  // A table of its own is needed to expect "t0", since the shared one goes on counting through the
  // tests.
  Terms table;
  EXPECT_EQ(table.create("a", {}, Json{{"command", "true"}}, dir.path()), "t0");
  EXPECT_EQ(table.create("b", {}, Json{{"command", "true"}}, dir.path()), "t1");
  // A refused create uses up no id: the next terminal is t2, directly after t1.
  EXPECT_FALSE(table.create("a", {}, Json::object(), dir.path()).has_value());
  EXPECT_EQ(table.create("a", {}, Json{{"command", "true"}}, dir.path()), "t2");
  EXPECT_TRUE(table.by_id("a", "t2"));
  EXPECT_FALSE(table.by_id("a", "t1"));
  // The fixture clears only the shared table, so the test itself waits for the command here before
  // this local table is destroyed.
  table.by_id("a", "t2")->wait();
}

TEST_F(AcpTermTest, KillAllEndsEveryRunningTerminal) {
  Terms table;
  ASSERT_TRUE(table.create("a", {}, Json{{"command", kHang}}, dir.path()));
  ASSERT_TRUE(table.create("b", {}, Json{{"command", kHang}}, dir.path()));
  const auto a = table.by_id("a", "t0");
  const auto b = table.by_id("b", "t1");
  ASSERT_TRUE(a && b);
  table.kill_all();
  EXPECT_FALSE(table.by_id("a", "t0"));
  EXPECT_EQ(a->wait().signal, "SIGKILL");
  EXPECT_EQ(b->wait().signal, "SIGKILL");
  // This table is local and out of reach of the fixture's cleanup, so the test waits for its
  // reader threads itself.
  EXPECT_TRUE(eventually([&] { return table.readers() == 0; }));
  EXPECT_FALSE(in_book(a->pgid()));
  EXPECT_FALSE(in_book(b->pgid()));
}

// Ending a terminal ends every descendant of its command, also one that left its process group
// or its session, whether the command still runs or already ended, so the terminal's exit is
// recorded and its reader thread ends.
TEST_F(AcpTermTest, EndingATerminalEndsEveryDescendantOfItsCommand) {
  struct Kind {
    const char* what;
    std::string start;  // starts the descendant and writes its pid into the file "$P"
  };
  // The descendant, one process, runs until it is ended (or the test program ends).
  const Kind kinds[] = {
      {"background job", kHang + " & echo $! > \"$P\""},
      {"job in a group of its own", "bash -c 'set -m; " + kHang + " & echo $! > \"$P\"'"},
      {"process in a session of its own", "setsid " + kHang + " & echo $! > \"$P\""},
      {"orphan in a session of its own", "setsid sh -c '" + kHang + " & echo $! > \"$P\"'"},
  };
  struct Way {
    const char* what;
    std::function<void(Agent&, const std::string&)> end;
  };
  const Way ways[] = {
      {"release", [](Agent& a, const std::string& id) { a.of("terminal/release", id); }},
      {"kill_owner", [](Agent& a, const std::string&) { terms().kill_owner(a.owner); }},
      {"kill_all", [](Agent&, const std::string&) { terms().kill_all(); }},
  };
  const auto file = dir.path() / "pid";
  // Four kinds, with the command running or ended, and three ways to end the terminal make 24
  // rounds.
  for (const auto& kind : kinds) {
    for (const bool command_runs : {true, false}) {
      for (const auto& way : ways) {
        SCOPED_TRACE(std::string(kind.what) + (command_runs ? ", command running, " : ", command ended, ") +
                     way.what);
        // Without this the check below could read the pid left by the previous round.
        std::filesystem::remove(file);
        // With kHang appended the shell goes on running; without it the shell ends after the echo
        // and only the descendant still holds the pipe.
        const std::string script = kind.start + "; echo started" + (command_runs ? "; " + kHang : "");
        Json params = sh(script);
        // The path travels in a variable, so the scripts with nested quotes need no escaping for
        // it.
        params["env"] = Json::array({Json{{"name", "P"}, {"value", file.string()}}});
        const std::string id = agent.create(params);
        const auto term = terms().by_id(agent.owner, id);
        ASSERT_TRUE(term);
        pid_t pid = 0;
        // Both signs are needed: the output shows that the script got past the launch, and the
        // read fails as long as the file is missing or empty. A pid of 0 must not pass, as ::kill
        // with 0 would signal the test program's own group.
        ASSERT_TRUE(eventually([&] {
          std::ifstream in(file);
          return term->text().first == "started\n" && static_cast<bool>(in >> pid) && pid > 0;
        }));
        if (!command_runs) {
          // The terminal's group id is also the pid of its shell, so this waits for the command
          // itself to be gone before the terminal is ended.
          ASSERT_TRUE(eventually([&] { return !talvo::testing::running(term->pgid()); }));
        }
        // Had the descendant already died by itself, the checks after the end would pass without
        // proving anything.
        ASSERT_TRUE(talvo::testing::running(pid));

        way.end(agent, id);
        EXPECT_TRUE(eventually([&] { return !talvo::testing::running(pid); }))
            << "the descendant outlived its terminal";
        // The exit is recorded only when the pipe has closed, so a surviving descendant would show
        // up here too.
        EXPECT_TRUE(term->wait_for(talvo::testing::kPatience).has_value()) << "the terminal still runs";
        EXPECT_TRUE(eventually([] { return terms().readers() == 0; })) << "its reader thread is left";
        // A survivor is ended by hand so that it does not go on running through the remaining
        // rounds.
        if (talvo::testing::running(pid)) ::kill(pid, SIGKILL);
      }
    }
  }
}

TEST_F(AcpTermTest, NothingIsLeftWhenTheReaderCannotStart) {
  const auto pid_file = dir / "pid";
  const auto book_before = procs::snapshot();
  // Makes the next thread start fail, which hits the reader thread of the terminal created below.
  sync::testing::fail_thread_starts(1);
  const std::string message =
      agent.error("terminal/create", sh("echo $$ > '" + pid_file.string() + "'; " + kHang));
  // Thread starts are set back to normal at once, so neither the cleanup nor later tests meet the
  // failure.
  sync::testing::fail_thread_starts(0);
  EXPECT_TRUE(message.starts_with("cannot start thread acp-term-")) << message;
  // The whole records are compared, so an entry left behind for the killed shell would show even
  // though its pid is not known here.
  EXPECT_EQ(procs::snapshot(), book_before);
  // The shell may have been killed before it wrote its pid; when it did write it, it is gone.
  if (const auto pid = fs::read_file(pid_file); pid && !pid->empty()) {
    EXPECT_TRUE(talvo::testing::reaped(std::stoi(*pid)));
  }
  EXPECT_FALSE(terms().any_live(agent.owner));
}

TEST_F(AcpTermTest, InlineTerminalOutputReplacesKnownItems) {
  const std::string done = agent.create(Json{{"command", "printf done"}});
  terms().by_id(agent.owner, done)->wait();
  const std::string running = agent.create(Json{{"command", "echo run; " + kHang}});
  const auto running_term = terms().by_id(agent.owner, running);
  ASSERT_TRUE(eventually([&] { return running_term->text().first == "run\n"; }));
  Json truncated_params = sh("printf 0123456789");
  // Of the ten digits only the last four, "6789", are kept, which gives a terminal whose output is
  // marked as truncated.
  truncated_params["outputByteLimit"] = 4;
  const std::string cut = agent.create(truncated_params);
  terms().by_id(agent.owner, cut)->wait();

  Json params = Json::parse(R"({"sessionId":"s","update":{"sessionUpdate":"tool_call_update","content":[
      {"type":"terminal","terminalId":")" +
                            running + R"("},
      {"type":"terminal","terminalId":"t999999"},
      {"type":"content","content":{"type":"text","text":"kept"}},
      {"type":"terminal","terminalId":")" +
                            done + R"("},
      {"type":"terminal","terminalId":)" +
                            "5" + R"(},
      {"type":"terminal","terminalId":")" +
                            cut + R"("}]}})");
  const Json before = params;
  // Three items are replaced, but only the terminal that still runs is returned. The two that have
  // ended are left out, as their text is already final.
  EXPECT_EQ(inline_terminal_output(agent.owner, params), std::vector<std::string>{running});
  const Json& content = params["update"]["content"];
  EXPECT_EQ(content[0].dump(), R"({"content":{"text":"run\n","type":"text"},"type":"content"})");
  EXPECT_EQ(content[1], before["update"]["content"][1]);
  EXPECT_EQ(content[2], before["update"]["content"][2]);
  EXPECT_EQ(content[3].dump(), R"({"content":{"text":"done","type":"text"},"type":"content"})");
  EXPECT_EQ(content[4], before["update"]["content"][4]);
  // Truncated output is led by an ellipsis on a line of its own, so the reader can see that its
  // beginning is missing.
  EXPECT_EQ(content[5]["content"]["text"], "\u2026\n6789");

  // Another owner's view of the same ids, and updates without a content list, change nothing.
  Json foreign = before;
  EXPECT_TRUE(inline_terminal_output("agent-b", foreign).empty());
  EXPECT_EQ(foreign, before);
  // The shapes are an update without content, content that is an object and not a list, and params
  // that are no object at all. Each must come back unchanged, without an exception.
  for (const char* text :
       {R"({"update":{}})", R"({"update":{"content":{"type":"terminal"}}})", "[]", "null"}) {
    Json odd = Json::parse(text);
    EXPECT_TRUE(inline_terminal_output(agent.owner, odd).empty()) << text;
    EXPECT_EQ(odd, Json::parse(text));
  }
}

TEST_F(AcpTermTest, FinalUpdateAfterExit) {
  const std::string quiet = agent.create(Json{{"command", "true"}});
  // A command that printed nothing gets no update, even after it has ended, and neither does an
  // unknown id.
  EXPECT_FALSE(final_update(agent.owner, quiet, "s1", "call-1").has_value());
  EXPECT_FALSE(final_update(agent.owner, "t999999", "s1", "call-1").has_value());

  // The update waits for the exit, so it carries everything the command printed.
  const std::string loud = agent.create(Json{{"command", "echo one; sleep 0.2; echo two"}});
  const auto update = final_update(agent.owner, loud, "s1", "call-1");
  ASSERT_TRUE(update.has_value());
  // The session and call ids are those passed in, and the text of the whole run stands in a single
  // content item.
  EXPECT_EQ(
      update->dump(),
      R"({"sessionId":"s1","update":{"content":[{"content":{"text":"one\ntwo\n","type":"text"},"type":"content"}],)"
      R"("sessionUpdate":"tool_call_update","toolCallId":"call-1"}})");
}

}  // namespace
}  // namespace talvo::acp_term
