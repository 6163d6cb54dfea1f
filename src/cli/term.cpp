/*
 * Runs the terminal and setup commands as requests made in the name of the calling agent, whose id
 * comes from me(). The _via functions hold the logic over a Call, and the Conn forms at the end
 * only wrap a connection into one. Sending and waiting both rely on term_busy, while reading and
 * the setup failure report share read_tab, which passes raw output through strip_ansi before
 * cutting its tail. The two wait commands poll with a pause of kTermPoll until the state changes
 * or the deadline passes.
 */
#include "cli/term.h"

#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/common/text.h"
#include "cli/args.h"
#include "cli/commands.h"
#include "cli/converse.h"
#include "cli/read_json.h"

namespace talvo::cli {

namespace {

// Meant for decoded code points: in raw UTF-8 bytes, 0x80 to 0x9f would also hit parts of longer
// characters.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// The unsigned count of a flag ("+" allowed), or `fallback` when absent or not a count.
std::uint64_t count_flag(const Flags& f, std::string_view name, std::uint64_t fallback) {
  const auto v = f.get(name);
  if (!v) return fallback;
  return converse::parse_count(*v).value_or(fallback);
}

// The last `n` lines of a tab's output, plain.
std::string tail_lines(const Json& answer, std::uint64_t n) {
  const std::string plain = strip_ansi(text_member(answer, "output"));
  std::vector<std::string_view> lines;
  std::string_view rest = plain;
  // Stops on an empty rest, so a final newline adds no blank line: "a\nb\n" gives two lines, and a
  // tail of 1 is "b". The views point into plain, which has to outlive them.
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // Comparing first keeps the subtraction from wrapping below zero when more lines are asked for
  // than exist.
  const std::size_t from = n >= lines.size() ? 0 : lines.size() - static_cast<std::size_t>(n);
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

// Sends the same request as read_tab but uses only the busy flag. A failed request is passed on
// and doesn't count as idle.
Result<bool> term_busy(const Call& call, const std::string& agent, const std::string& tab) {
  auto answer = call("agent_terminal_read", Json{{"agent_id", agent}, {"term_id", tab}});
  if (!answer) return fail(answer.error());
  return is_true(*answer, "busy");
}

Result<std::string> read_tab(const Call& call, const std::string& agent, const std::string& tab,
                             std::uint64_t n) {
  auto answer = call("agent_terminal_read", Json{{"agent_id", agent}, {"term_id", tab}});
  if (!answer) return fail(answer.error());
  return tail_lines(*answer, n);
}

}  // namespace

// Replays the text onto one line buffer, which is written out at each newline and at the end. The
// cursor never exceeds the line's length, so a character either overwrites or extends by one:
// "10%\r20%" ends as "20%", and "abc\rX" as "Xbc".
std::string strip_ansi(std::string_view raw) {
  std::string out;
  std::u32string line;
  std::size_t cursor = 0;
  const auto flush = [&] {
    for (const char32_t c : line) text::append_utf8(out, c);
  };
  std::vector<char32_t> cs;
  for (std::size_t i = 0; i < raw.size();) cs.push_back(text::decode_one(raw, i));
  for (std::size_t i = 0; i < cs.size(); ++i) {
    const char32_t c = cs[i];
    if (c == 0x08) {
      // Backspace moves the cursor without erasing; the next character overwrites, so "ab\bc"
      // becomes "ac".
      if (cursor > 0) --cursor;
    } else if (c == 0x0a) {
      flush();
      out += '\n';
      line.clear();
      cursor = 0;
    } else if (c == 0x0d) {
      cursor = 0;
    } else if (c == 0x1b) {
      if (i + 1 >= cs.size()) break;
      const char32_t kind = cs[++i];
      // A control sequence runs to its first character from 0x40 to 0x7e. Only K changes the line;
      // colours, for example, are read past and dropped.
      if (kind == U'[') {
        std::u32string params;
        std::size_t j = i + 1;
        while (j < cs.size() && !(cs[j] >= 0x40 && cs[j] <= 0x7e)) params += cs[j++];
        if (j >= cs.size()) break;  // unfinished: the rest of the text goes with it
        if (cs[j] == U'K') {
          if (params.empty() || params == U"0") {
            line.resize(cursor);
          } else if (params == U"2") {
            line.clear();
            // Left where it was, the cursor would point past the emptied line, and later
            // overwrites would land in the wrong place.
            cursor = 0;
          }
        }
        i = j;
      } else if (kind == U']') {
        std::size_t j = i + 1;
        while (j < cs.size() && cs[j] != 0x07 && !(cs[j] == 0x1b && j + 1 < cs.size() && cs[j + 1] == U'\\'))
          ++j;
        // The ESC form of the ending has two characters, so j steps onto the backslash, which
        // would otherwise be printed as text.
        if (j < cs.size() && cs[j] == 0x1b) ++j;
        i = j;
      }
    } else if (c == 0x09 || !is_control(c)) {
      if (cursor < line.size()) {
        line[cursor] = c;
      } else {
        line.push_back(c);
      }
      ++cursor;
    }
  }
  flush();
  return out;
}

Out term_ls_via(const Call& call, const Args& /*words*/) {
  auto agent = me();
  if (!agent) return fail(agent.error());
  auto answer = call("agent_terminals", Json{{"agent_id", *agent}});
  if (!answer) return fail(answer.error());
  std::string out;
  for (const Json& t : array_of(*answer, "terminals")) {
    if (!out.empty()) out += '\n';
    out += std::string(text_member(t, "term_id")) + "  " + (is_true(t, "busy") ? "busy" : "idle");
  }
  if (out.empty()) out = "no terminal tabs open in this Worktree";
  return out;
}

// --force is taken out wherever it stands. Of the other words the first is the tab and the second
// the text, so a text with spaces must come as one word.
Out term_send_via(const Call& call, const Args& words) {
  bool force = false;
  Args rest;
  for (const auto& w : words) {
    if (w == "--force") {
      force = true;
    } else {
      rest.push_back(w);
    }
  }
  if (rest.size() < 2) return error_text("usage: vesk term send <tab> <text> [--force]");
  auto agent = me();
  if (!agent) return fail(agent.error());
  const std::string& tab = rest[0];
  if (!force) {
    auto busy = term_busy(call, *agent, tab);
    if (!busy) return fail(busy.error());
    if (*busy) {
      return error_text(
          fmt::format("tab {} is busy \u00b7 wait for it (vesk term wait), or add --force to send it to the "
                      "foreground program "
                      "anyway",
                      tab));
    }
  }
  // The carriage return acts as the Enter key, so the text is submitted and not just typed.
  auto sent =
      call("agent_terminal_write", Json{{"agent_id", *agent}, {"term_id", tab}, {"text", rest[1] + "\r"}});
  if (!sent) return fail(sent.error());
  return std::string();
}

Out term_wait_via(const Call& call, const Args& words) {
  const Flags f = parse_flags(words, {"timeout"});
  if (f.positional.empty()) return error_text("usage: vesk term wait <tab> [--timeout N]");
  const std::string& tab = f.positional.front();
  const std::uint64_t limit = count_flag(f, "timeout", 300);
  const auto deadline = converse::wait_deadline(limit);
  // A command sent just before gets one pause to show up as busy before the first look. The
  // deadline is already set, so this pause counts towards it.
  std::this_thread::sleep_for(kTermPoll);
  auto agent = me();
  if (!agent) return fail(agent.error());
  for (;;) {
    auto busy = term_busy(call, *agent, tab);
    if (!busy) return fail(busy.error());
    if (!*busy) return std::string();
    // Comes after the busy check, so a tab that turned idle during the last pause still succeeds.
    if (sync::Clock::now() >= deadline) {
      return error_text(fmt::format(
          "tab {} still busy after {}s \u00b7 wait again, or vesk term read to see the output", tab, limit));
    }
    std::this_thread::sleep_for(kTermPoll);
  }
}

Out term_read_via(const Call& call, const Args& words) {
  const Flags f = parse_flags(words, {"tail"});
  if (f.positional.empty()) return error_text("usage: vesk term read <tab> [--tail N]");
  auto agent = me();
  if (!agent) return fail(agent.error());
  return read_tab(call, *agent, f.positional.front(), count_flag(f, "tail", 40));
}

// Looks at once, without the opening pause of term_wait_via. An absent state or "ok" succeeds,
// "running" polls on, and any other state ends in an error.
Out setup_wait_via(const Call& call, const Args& words) {
  const Flags f = parse_flags(words, {"timeout"});
  const std::uint64_t limit = count_flag(f, "timeout", 600);
  const auto deadline = converse::wait_deadline(limit);
  auto agent = me();
  if (!agent) return fail(agent.error());
  for (;;) {
    auto answer = call("agent_setup", Json{{"agent_id", *agent}});
    if (!answer) return fail(answer.error());
    const Json& setup = member(*answer, "setup");
    const Json& state = member(setup, "state");
    if (!state.is_string() || state == "ok") return std::string();
    if (state == "running") {
      if (sync::Clock::now() >= deadline) {
        return error_text(fmt::format(
            "setup still running after {}s \u00b7 wait again, or `vesk term read setup` for its output",
            limit));
      }
      std::this_thread::sleep_for(kTermPoll);
      continue;
    }
    if (state == "failed") {
      const Json& code = member(setup, "code");
      // If the output can't be read it becomes empty text, so the setup failure itself is still
      // reported.
      const std::string lines = read_tab(call, *agent, "setup", 40).value_or("");
      return error_text(
          fmt::format("setup failed (exit {})\n{}", code.is_number() ? code.dump() : "null", lines));
    }
    return error_text(fmt::format("setup {}: it did not finish, so dependencies may be missing",
                                  state.get_ref<const std::string&>()));
  }
}

Out term_ls(Conn& conn, const Args& words) { return term_ls_via(conn_call(conn), words); }
Out term_send(Conn& conn, const Args& words) { return term_send_via(conn_call(conn), words); }
Out term_wait(Conn& conn, const Args& words) { return term_wait_via(conn_call(conn), words); }
Out term_read(Conn& conn, const Args& words) { return term_read_via(conn_call(conn), words); }
Out setup_wait(Conn& conn, const Args& words) { return setup_wait_via(conn_call(conn), words); }

}  // namespace talvo::cli
