// User terminal requests and the agent's view of its worktree's terminals, on real shells in a
// temporary worktree.
#include "base/common/base64.h"
#include "base/common/text.h"
#include "runtime/methods/workspace_handlers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "support/base/processes.h"
#include "support/base/temp_dir.h"
#include "support/fake_program.h"
#include "support/test_runtime.h"
#include "workspace/files.h"

namespace talvo::runtime {
namespace {

using testing::eventually;

constexpr auto kShellWait = talvo::testing::kPatience;

// Terminal output as plain lines: control sequences (the shell's mode switches) and carriage
// returns left out.
std::string terminal_text(const std::string& out) {
  // Skips from ESC and "[" to the final byte, which lies between 0x40 and 0x7e; the loop's own
  // step then passes that byte. In "\x1b[?2004hab\r\n" the skip stops at "h" and "ab\n" is left. A
  // sequence cut off at the end of the output swallows the rest, and an ESC without "[" is kept.
  std::string text;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\x1b' && i + 1 < out.size() && out[i + 1] == '[') {
      i += 2;
      while (i < out.size() && (out[i] < 0x40 || out[i] > 0x7e)) ++i;
    } else if (out[i] != '\r') {
      text += out[i];
    }
  }
  return text;
}

// Whether the terminal printed `line` as the end of a line, other than as the echo of the command
// "echo {line}" that was typed (the shell's prompt may come before the output or after the echo).
bool printed_line(const std::string& out, const std::string& line) {
  const std::string text = terminal_text(out);
  const std::string typed = "echo " + line;
  // Looking for the line together with its newline ignores output that is still arriving. In "$
  // echo hi\nhi\n" the first match is at 7; the text from 2 on is "echo hi", so it is the echo and
  // the search goes on. The second match is at 10, where the text from 5 on differs, and the
  // answer is true.
  for (auto at = text.find(line + "\n"); at != std::string::npos; at = text.find(line + "\n", at + 1)) {
    // The 5 is the length of "echo ". A match nearer to the start has no room for the typed
    // command, so the shorter piece compared there differs and the match counts as output.
    const std::size_t from = at >= 5 ? at - 5 : 0;
    if (text.compare(from, at + line.size() - from, typed) != 0) return true;
  }
  return false;
}

class TerminalOps : public ::testing::Test {
 protected:
  TerminalOps() {
    // A plain shell starts at once whatever the user's own login files do.
    env_.set("SHELL", "/bin/sh");
    // The path is ready here because member initializers run before the constructor's body. The
    // folder must exist before a terminal can open in it.
    std::filesystem::create_directories(wt_);
    rt_ = testing::make_test_runtime(dir_.path());
    shared_ = rt_->shared_ptr();
    auto reg = shared_->registry.lock();
    auto project = testing::one_tree_project(wt_);
    // Registered, but its folder is never created: this separates a known worktree that is lost
    // from an unknown id.
    registry::WorktreeRec gone;
    gone.id = "w-gone";
    gone.path = dir_.path() / "gone";
    gone.name = "gone";
    project.worktrees.push_back(gone);
    reg->projects.push_back(project);
    // The terminal requests of an agent need only its id and its worktree, so the record names a
    // backend that does not exist and no agent is started.
    registry::AgentRec agent;
    agent.id = "a1";
    agent.worktree_id = "w1";
    agent.backend = "nosuchbackend";
    reg->agents.push_back(agent);
  }

  // The body of a destructor runs before the members are destroyed, so the shells are ended and
  // waited for while their folder and the runtime still exist. The check uses EXPECT because
  // GoogleTest's fatal macros cannot be used in a destructor.
  ~TerminalOps() override {
    rt_->terms().kill_all();
    EXPECT_TRUE(eventually([] { return testing::live_children().empty(); }, kShellWait))
        << "a shell outlived its terminal";
  }

  Json call(Handler handler, const Json& params) {
    auto reply = handler(*rt_, Params(params));
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // good reply.
    EXPECT_TRUE(reply) << reply.error().fmt();
    return reply ? reply->body : Json();
  }

  std::string output(const std::string& term_id) {
    auto reply = agent_terminal_read(*rt_, Params(Json{{"agent_id", "a1"}, {"term_id", term_id}}));
    // A failed read counts as no output, so a caller that polls goes on waiting instead of
    // stopping at the first refusal.
    return reply ? reply->body.value("output", "") : std::string();
  }

  // Waits until the terminal has printed `line` (see printed_line).
  bool printed(const std::string& term_id, const std::string& line) {
    return eventually([&] { return printed_line(output(term_id), line); }, kShellWait);
  }

  // Terminals whose shell has ended are not listed, so an empty list also serves as the sign that
  // a shell is gone.
  std::vector<std::string> listed(const std::string& worktree_id) {
    std::vector<std::string> out;
    const Json body = call(terminal_states, Json{{"worktree_id", worktree_id}});
    for (const Json& t : body["terminals"]) {
      out.push_back(t.value("term_id", "?"));
    }
    return out;
  }

  testing::ScopedEnv env_;  // first, so it is restored after the terminals are gone
  // Has to stand before wt_, whose initializer takes the path from it.
  testing::TempDir dir_;
  std::filesystem::path wt_ = dir_.path() / "wt";
  std::shared_ptr<Runtime> rt_;
  std::shared_ptr<state::RuntimeState> shared_;
};

TEST_F(TerminalOps, AgentTypesIntoAndReadsItsWorktreesTerminal) {
  const Json opened = call(terminal_open, Json{{"worktree_id", "w1"}, {"term_id", "t"}});
  EXPECT_EQ(opened["cwd"], wt_.string());
  EXPECT_EQ(opened["exited"], false);
  EXPECT_FALSE(opened.value("shell", "").empty());
  const std::vector<std::string> keys = {"busy", "cwd", "exited", "gen", "next_seq", "replay", "shell"};
  for (const auto& key : keys) EXPECT_TRUE(opened.contains(key)) << key;
  // With every key present, an equal count rules out extra ones, so the two checks together fix
  // the exact set of members.
  EXPECT_EQ(opened.size(), keys.size());

  // The agent's own worktree wins over the one it names.
  EXPECT_EQ(call(agent_terminal_write, Json{{"agent_id", "a1"},
                                            {"worktree_id", "w-gone"},
                                            {"term_id", "t"},
                                            {"data", base64::encode("echo hi\n")}}),
            (Json{{"ok", true}}));
  // The answer "ok" says only that the input was taken. The shell runs on its own, so its output
  // has to be waited for.
  EXPECT_TRUE(printed("t", "hi")) << output("t");

  // Text wins over data.
  EXPECT_EQ(call(terminal_write, Json{{"worktree_id", "w1"},
                                      {"term_id", "t"},
                                      {"text", "echo two\n"},
                                      {"data", base64::encode("echo bad\n")}}),
            (Json{{"ok", true}}));
  EXPECT_TRUE(printed("t", "two")) << output("t");
  // Looked at only after "two" has arrived; before that, the absence of "bad" would show nothing.
  EXPECT_EQ(output("t").find("bad"), std::string::npos);

  // A broken UTF-8 sequence reads as the replacement character.
  call(terminal_write, Json{{"worktree_id", "w1"}, {"term_id", "t"}, {"text", "printf 'a\\303\\n'\n"}});
  // The shell's printf turns \303 into the single byte 0xC3, which opens a sequence of two bytes
  // that never gets its second. The typed command holds the backslashes as plain characters, so
  // its echo cannot satisfy the search.
  EXPECT_TRUE(eventually([&] { return terminal_text(output("t")).find("a\ufffd\n") != std::string::npos; },
                         kShellWait))
      << output("t");

  // Opening again re-attaches: same session, its output replayed.
  const Json again = call(terminal_open, Json{{"worktree_id", "w1"}, {"term_id", "t"}, {"restart", true}});
  // The same generation means the same shell: restart does not replace one that is still running.
  EXPECT_EQ(again["gen"], opened["gen"]);
  // The replay carries the terminal's bytes as base64, so it has to be decoded before it can be
  // searched, unlike the text of agent_terminal_read.
  auto replay = base64::decode(again.value("replay", ""));
  ASSERT_TRUE(replay);
  EXPECT_TRUE(printed_line(*replay, "hi")) << *replay;

  const Json terminals = call(agent_terminals, Json{{"agent_id", "a1"}})["terminals"];
  ASSERT_EQ(terminals.size(), 1U);
  EXPECT_EQ(terminals[0]["term_id"], "t");
  EXPECT_TRUE(terminals[0]["busy"].is_boolean());

  EXPECT_EQ(call(terminal_resize, Json{{"worktree_id", "w1"}, {"term_id", "t"}, {"cols", 100}, {"rows", 40}}),
            (Json{{"ok", true}}));
  EXPECT_EQ(call(terminal_close, Json{{"worktree_id", "w1"}, {"term_id", "t"}}), (Json{{"ok", true}}));
  EXPECT_TRUE(listed("w1").empty());
  // Closing removes the terminal for the agent as well, although the user's request closed it:
  // both sides work on the same one.
  auto gone = agent_terminal_read(*rt_, Params(Json{{"agent_id", "a1"}, {"term_id", "t"}}));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), "io");
  EXPECT_EQ(gone.error().fmt(), "no terminal");
}

TEST_F(TerminalOps, UnnamedTerminalRestartsOnlyAfterItsShellEnded) {
  const Json opened = call(terminal_open, Json{{"worktree_id", "w1"}});
  // Without a term_id the terminal has the empty text as its id, and it is listed under that.
  EXPECT_EQ(listed("w1"), std::vector<std::string>{""});
  EXPECT_EQ(call(terminal_write, Json{{"worktree_id", "w1"}, {"text", "exit\n"}}), (Json{{"ok", true}}));
  // The shell needs a moment to end after "exit" is typed, and the refusals below hold only once
  // it has.
  ASSERT_TRUE(eventually([&] { return listed("w1").empty(); }, kShellWait));

  auto refused = terminal_write(*rt_, Params(Json{{"worktree_id", "w1"}, {"text", "x"}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "io");
  // Writing still knows of the ended terminal and says so, whereas reading through the agent
  // answers as if there were none.
  EXPECT_EQ(refused.error().fmt(), "terminal exited");
  auto unread = agent_terminal_read(*rt_, Params(Json{{"agent_id", "a1"}}));
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().fmt(), "no terminal");

  // A numeric term_id counts as not given, so this opens the unnamed terminal again and not one
  // called "5".
  const Json fresh = call(terminal_open, Json{{"worktree_id", "w1"}, {"term_id", 5}});
  // A higher generation marks a new shell under the same id, which lets a client tell it from the
  // old one.
  EXPECT_GT(fresh["gen"].get<std::uint64_t>(), opened["gen"].get<std::uint64_t>());
  EXPECT_EQ(fresh["exited"], false);
  EXPECT_EQ(listed("w1"), std::vector<std::string>{""});
}

TEST_F(TerminalOps, BadRequestsFailWithTheirOwnErrors) {
  struct Case {
    const char* name;
    Handler handler;
    Json params;
    const char* code;
    const char* message;  // null: only the code is checked
  };
  // An id that is absent or no text is "missing", while an empty text is looked up and is
  // "unknown". Input is checked before the terminal is: writing nothing to a terminal that was
  // never opened complains about the input. The base64 has to be complete, so "aGk" without its
  // closing "=" is refused.
  const std::vector<Case> cases = {
      {"open without worktree", terminal_open, Json::object(), "error", "missing worktree_id"},
      {"open with a numeric worktree", terminal_open, Json{{"worktree_id", 3}}, "error",
       "missing worktree_id"},
      {"open an unknown worktree", terminal_open, Json{{"worktree_id", "nope"}}, "unknown_worktree", nullptr},
      {"open the empty worktree id", terminal_open, Json{{"worktree_id", ""}}, "unknown_worktree", nullptr},
      {"open a worktree whose folder is gone", terminal_open, Json{{"worktree_id", "w-gone"}}, "lost",
       "worktree path is gone"},
      {"write without input", terminal_write, Json{{"worktree_id", "w1"}, {"term_id", "t"}}, "error",
       "missing text or data"},
      {"write non-string input", terminal_write, Json{{"worktree_id", "w1"}, {"text", 1}, {"data", false}},
       "error", "missing text or data"},
      {"write bad base64", terminal_write, Json{{"worktree_id", "w1"}, {"data", "no!"}}, "io", nullptr},
      {"write unpadded base64", terminal_write, Json{{"worktree_id", "w1"}, {"data", "aGk"}}, "io", nullptr},
      {"write to a terminal never opened", terminal_write, Json{{"worktree_id", "w1"}, {"text", "x"}}, "io",
       "no terminal"},
      {"write without worktree", terminal_write, Json{{"text", "x"}}, "error", "missing worktree_id"},
      {"resize a terminal never opened", terminal_resize, Json{{"worktree_id", "w1"}}, "io", "no terminal"},
      {"resize without worktree", terminal_resize, Json::object(), "error", "missing worktree_id"},
      {"close without worktree", terminal_close, Json::object(), "error", "missing worktree_id"},
      {"states without worktree", terminal_states, Json::object(), "error", "missing worktree_id"},
      {"agent terminals without agent", agent_terminals, Json::object(), "error", "missing agent_id"},
      {"agent terminals of an unknown agent", agent_terminals, Json{{"agent_id", "ghost"}}, "unknown_agent",
       "unknown agent"},
      {"agent read of an unknown agent", agent_terminal_read, Json{{"agent_id", "ghost"}}, "unknown_agent",
       nullptr},
      {"agent read without a terminal", agent_terminal_read, Json{{"agent_id", "a1"}, {"term_id", "t"}}, "io",
       "no terminal"},
      {"agent write without input", agent_terminal_write, Json{{"agent_id", "a1"}}, "error",
       "missing text or data"},
      {"agent write without agent", agent_terminal_write, Json{{"text", "x"}}, "error", "missing agent_id"},
      {"agent write to no terminal", agent_terminal_write, Json{{"agent_id", "a1"}, {"text", "x"}}, "io",
       "no terminal"},
  };
  for (const auto& c : cases) {
    // Adds the name of the case to each failure below, since all cases share the same few lines.
    SCOPED_TRACE(c.name);
    auto reply = c.handler(*rt_, Params(c.params));
    // A request that is wrongly answered ends the whole test here, because there would be no error
    // to read.
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code(), c.code);
    if (c.message) {
      EXPECT_EQ(reply.error().fmt(), c.message);
    }
  }
  EXPECT_TRUE(listed("w1").empty()) << "no failed request opened a terminal";
}

TEST_F(TerminalOps, QuietAnswersWhereThereIsNothingToDo) {
  // Closing asks only that the terminal be gone, so one that never existed is fine; writing and
  // resizing need a terminal and refuse.
  EXPECT_EQ(call(terminal_close, Json{{"worktree_id", "w1"}, {"term_id", "never"}}), (Json{{"ok", true}}));
  // An unknown worktree simply has no terminals, while opening one there is refused.
  EXPECT_EQ(call(terminal_states, Json{{"worktree_id", "nope"}}), (Json{{"terminals", Json::array()}}));
  // An agent that exists gets an empty list; only an unknown agent is refused.
  EXPECT_EQ(call(agent_terminals, Json{{"agent_id", "a1"}}), (Json{{"terminals", Json::array()}}));
}

}  // namespace
}  // namespace talvo::runtime
