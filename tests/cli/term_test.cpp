// vesk term, setup wait and browser over a scripted request function: plain text from raw
// terminal output, what each command sends for the calling agent (and the refusals that send
// nothing), the setup outcomes, and the browser's args built from flags, switches and words.
#include "cli/term.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/base/temp_dir.h"

namespace talvo::cli {
namespace term_test {
namespace {

using testing::ScopedEnv;

// Each case traces a cursor on one line. Carriage return and backspace move it without erasing, so
// "ab\bc" puts c over b and "50%\r100%" overwrites from column 0. Erasing needs ESC[K or ESC[2K;
// other CSI sequences such as ESC[1K or ESC[1G are dropped with no effect, which is why "abc\r"
// then ESC[1K and x gives "xbc". Sequences cut off at the end of the input vanish, and columns
// count characters, not bytes, so the two-byte é survives.
TEST(StripAnsi, EmulatesOneTerminalLine) {
  const struct {
    std::string raw;
    std::string plain;
  } cases[] = {
      {"", ""},
      {"ab\bc", "ac"},
      {"abc\x1b[1Gx", "abcx"},
      {"abcdef\r\x1b[Kxy", "xy"},
      {"abcdef\r\x1b[2Kxy", "xy"},
      {"abc\r\x1b[1Kx", "xbc"},
      {"\x1b]0;title\ahi", "hi"},
      {"\x1b]0;title\x1b\\hi", "hi"},
      {"\x1b(Bhi", "Bhi"},
      {"\x1b[31mred\x1b[0m", "red"},
      {"tail\x1b", "tail"},
      {"kept\x1b[12;3", "kept"},
      {"50%\r100%\n", "100%\n"},
      {"a\r\nb\n", "a\nb\n"},
      {"\b\bx\ty\x01\x7f\u0085z", "x\tyz"},
      {"caf\u00e9\rC", "Caf\u00e9"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_ansi(c.raw), c.plain) << c.raw;
}

// Answers from queues per method (the last answer repeats), recording what was sent.
struct Script {
  // Keyed by method name. A method with no entry is answered with an empty object, so a test
  // scripts only the replies it cares about.
  std::map<std::string, std::deque<Result<Json>>> answers;
  std::vector<std::pair<std::string, Json>> sent;

  // The returned function holds a pointer to this Script, so the Script must outlive it and must
  // not be moved while it is in use.
  Call fn() {
    return [this](std::string_view method, Json params) -> Result<Json> {
      sent.emplace_back(std::string(method), std::move(params));
      auto& queue = answers[std::string(method)];
      if (queue.empty()) return Json::object();
      Result<Json> next = queue.front();
      // The last answer stays queued, so a polling command can ask any number of times and keep
      // seeing the final state.
      if (queue.size() > 1) queue.pop_front();
      return next;
    };
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& [m, p] : sent) out.push_back(m);
    return out;
  }
};

// Folds success and failure into one string, so a single comparison checks both the outcome and
// its wording.
std::string text_of(const Out& out) { return out ? *out : "error: " + out.error().fmt(); }

TEST(TermCommands, SpeakForTheCallingAgent) {
  ScopedEnv env;
  env.set("VESK_AGENT_ID", "a1");
  Script s;
  // The second tab has no busy field and is listed as idle.
  s.answers["agent_terminals"] = {
      Json{{"terminals", {{{"term_id", "setup"}, {"busy", true}}, {{"term_id", "1"}}}}}};
  EXPECT_EQ(text_of(term_ls_via(s.fn(), {})), "setup  busy\n1  idle");
  EXPECT_EQ(s.sent[0].second, (Json{{"agent_id", "a1"}}));

  Script none;
  // The reply has no terminals field at all, which reads as an empty list; the stray word x is
  // ignored.
  EXPECT_EQ(text_of(term_ls_via(none.fn(), {"x"})), "no terminal tabs open in this Worktree");

  // Forced: no look at the tab first; only the first word of the text goes.
  Script forced;
  EXPECT_EQ(text_of(term_send_via(forced.fn(), {"--force", "1", "ls", "-la"})), "");
  ASSERT_EQ(forced.sent.size(), 1u);
  EXPECT_EQ(forced.sent[0].second, (Json{{"agent_id", "a1"}, {"term_id", "1"}, {"text", "ls\r"}}));

  Script busy;
  busy.answers["agent_terminal_read"] = {Json{{"busy", true}}};
  // Without --force the command reads the tab first and stops at busy. The method list below
  // proves that no send request followed.
  EXPECT_EQ(text_of(term_send_via(busy.fn(), {"setup", "hi"})),
            "error: tab setup is busy \u00b7 wait for it (vesk term wait), or add --force to send it to the "
            "foreground "
            "program anyway");
  EXPECT_EQ(busy.methods(), std::vector<std::string>{"agent_terminal_read"});
  EXPECT_EQ(text_of(term_send_via(busy.fn(), {"1"})), "error: usage: vesk term send <tab> <text> [--force]");

  Script read;
  read.answers["agent_terminal_read"] = {Json{{"output", "one\ntwo\r\nthree\n"}}};
  // A leading plus sign is accepted, so +2 means the last two lines. The carriage return and the
  // final newline are gone from the result.
  EXPECT_EQ(text_of(term_read_via(read.fn(), {"1", "--tail", "+2"})), "two\nthree");
  EXPECT_EQ(text_of(term_read_via(read.fn(), {"1", "--tail", "0"})), "");
  // A tail that is not a number is ignored and the whole output is printed, unlike the browser's
  // numeric flags, which refuse it.
  EXPECT_EQ(text_of(term_read_via(read.fn(), {"1", "--tail", "x"})), "one\ntwo\nthree");

  env.unset("VESK_AGENT_ID");
  Script outside;
  // Arguments are checked before the agent id: with neither present, the usage error wins.
  EXPECT_EQ(text_of(term_read_via(outside.fn(), {})), "error: usage: vesk term read <tab> [--tail N]");
  EXPECT_EQ(text_of(term_read_via(outside.fn(), {"1"})), "error: not running inside a Vesk agent");
  EXPECT_TRUE(outside.sent.empty());
}

TEST(TermCommands, WaitsEndByTheTabOrTheLimit) {
  ScopedEnv env;
  env.set("VESK_AGENT_ID", "a1");
  Script s;
  s.answers["agent_terminal_read"] = {Json{{"busy", true}}, Json{{"busy", false}}};
  // The largest 64-bit value must not overflow into a deadline already past. The tab is busy on
  // the first read and idle on the second, hence exactly two requests.
  EXPECT_EQ(text_of(term_wait_via(s.fn(), {"1", "--timeout", "18446744073709551615"})), "");
  EXPECT_EQ(s.sent.size(), 2u);

  Script stuck;
  stuck.answers["agent_terminal_read"] = {Json{{"busy", true}}};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(text_of(term_wait_via(stuck.fn(), {"1", "--timeout", "0"})),
            "error: tab 1 still busy after 0s \u00b7 wait again, or vesk term read to see the output");
  // Even a zero timeout waits at least one poll interval before giving up.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kTermPoll);
}

TEST(TermCommands, SetupWaitReportsHowTheScriptEnded) {
  ScopedEnv env;
  env.set("VESK_AGENT_ID", "a1");
  const struct {
    // Successive replies to agent_setup: the second case polls once while running, then sees ok. A
    // null setup succeeds at once.
    std::deque<Result<Json>> setup;
    std::string printed;
  } cases[] = {
      {{Json{{"setup", nullptr}}}, ""},
      {{Json{{"setup", {{"state", "running"}}}}, Json{{"setup", {{"state", "ok"}}}}}, ""},
      {{Json{{"setup", {{"state", "failed"}, {"code", 2}}}}}, "error: setup failed (exit 2)\nlast\nlines"},
      {{Json{{"setup", {{"state", "interrupted"}}}}},
       "error: setup interrupted: it did not finish, so dependencies may be missing"},
      {{error_text("unknown agent")}, "error: unknown agent"},
  };
  for (const auto& c : cases) {
    Script s;
    s.answers["agent_setup"] = c.setup;
    // Scripted for every case, but only the failed one prints it, after its exit code and with the
    // colour codes stripped.
    s.answers["agent_terminal_read"] = {Json{{"output", "\x1b[31mlast\x1b[0m\nlines\n"}}};
    EXPECT_EQ(text_of(setup_wait_via(s.fn(), {"--timeout", "18446744073709551615"})), c.printed);
  }
  Script running;
  running.answers["agent_setup"] = {Json{{"setup", {{"state", "running"}}}}};
  EXPECT_EQ(
      text_of(setup_wait_via(running.fn(), {"--timeout", "0"})),
      "error: setup still running after 0s \u00b7 wait again, or `vesk term read setup` for its output");
}

TEST(BrowserCommand, ArgsFromFlagsSwitchesAndWords) {
  const std::filesystem::path cwd = "/work/here";
  // Standard input is replaced by a fixed string, so only an argument that asks for it can produce
  // that text.
  const auto args = [&](std::string_view op, Args words) {
    auto r = browser_args(op, words, cwd, [] { return Result<std::string>("read from stdin"); });
    return r ? r->dump() : "error: " + r.error().fmt();
  };
  EXPECT_EQ(args("read", {"--max", "+500", "--text"}), R"({"max":500,"text":true})");
  EXPECT_EQ(args("read", {"--max", "5k"}), "error: --max takes a number");
  EXPECT_EQ(args("wait", {"#app", "ready", "--timeout", "x"}), "error: --timeout takes a number");
  // The typed text comes from the words after the target, joined by spaces; the --text switch does
  // not displace it.
  EXPECT_EQ(args("type", {"12", "hello", "world", "--submit", "--text"}),
            R"({"submit":true,"target":"12","text":"hello world"})");
  // A path starting with ./ is joined to the working directory without being normalised, while
  // host-like words below pass through unchanged.
  EXPECT_EQ(args("open", {"./index.html", "--new"}), R"({"new":true,"url":"/work/here/./index.html"})");
  EXPECT_EQ(args("open", {"localhost:3000"}), R"({"url":"localhost:3000"})");
  EXPECT_EQ(args("open", {"example.com"}), R"({"url":"example.com"})");
  EXPECT_EQ(args("scroll", {}), R"({"to":"down"})");
  EXPECT_EQ(args("scroll", {"top"}), R"({"to":"top"})");
  EXPECT_EQ(args("screenshot", {"--out", "shots/a.png", "--full", "--tab", "p1"}),
            R"({"full":true,"out":"/work/here/shots/a.png","tab":"p1"})");
  EXPECT_EQ(args("screenshot", {"--out", "/tmp/a.png"}), R"({"out":"/tmp/a.png"})");
  EXPECT_EQ(args("eval", {"-", "--page"}), R"({"js":"read from stdin","page":true})");
  EXPECT_EQ(args("eval", {"return", "1"}), R"({"js":"return 1"})");
  EXPECT_EQ(args("click", {}), "error: usage: vesk browser click <idx|css>");
  // A switch does not count as the target, so the required word is still missing.
  EXPECT_EQ(args("hover", {"--new"}), "error: usage: vesk browser hover <idx|css>");
  EXPECT_EQ(args("x", {}), "error: unknown browser op: x\n\n" + std::string(browser_help()));
}

TEST(BrowserCommand, HelpNeedsNoAgentAndAnOpSendsOneRequest) {
  ScopedEnv env;
  env.unset("VESK_AGENT_ID");
  Script s;
  const std::string help = text_of(browser_via(s.fn(), {}));
  EXPECT_TRUE(help.starts_with("vesk browser \u2014 pages in your Worktree's browser")) << help;
  EXPECT_EQ(text_of(browser_via(s.fn(), {"help"})), help);
  // Help works without an agent, but an operation is refused before any request goes out.
  EXPECT_EQ(text_of(browser_via(s.fn(), {"click", "3"})), "error: not running inside a Vesk agent");
  EXPECT_TRUE(s.sent.empty());
  env.set("VESK_AGENT_ID", "a1");
  s.answers["browser"] = {Json{{"text", "clicked"}}, Json::object()};
  EXPECT_EQ(text_of(browser_via(s.fn(), {"click", "3"})), "clicked");
  EXPECT_EQ(s.sent[0].second, (Json{{"agent_id", "a1"}, {"op", "click"}, {"args", {{"target", "3"}}}}));
  // The second scripted reply has no text field, so the command succeeds and prints nothing.
  EXPECT_EQ(text_of(browser_via(s.fn(), {"back"})), "");
}

}  // namespace
}  // namespace term_test
}  // namespace talvo::cli
