#include "agents/transcript/transcript_vesk.h"

#include <cstring>
#include <string_view>

#include "agents/transcript/transcript_text.h"
#include "agents/transcript/transcript_user.h"
#include "base/common/text.h"

namespace talvo::transcript {
namespace {

constexpr std::size_t kMaxWalkDepth = 7;
constexpr std::size_t kMaxCommandSteps = 4096;
constexpr std::size_t kCouncilPromptChars = 240;
constexpr std::string_view kCouncilTool = "vesk__council";
constexpr std::string_view kVar = "VESK_BIN";
constexpr std::string_view kCli = "-cli";
// The client's program file names: its historical name and the one it is installed under.
constexpr std::string_view kProgramStems[] = {"vesk", "talvo"};

// One occurrence of a name that marks the client on a shell line.
struct Needle {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool program = false;  // the program file name, as opposed to the VESK_BIN variable
};

bool has_at(std::string_view s, std::size_t at, std::string_view what) {
  return at <= s.size() && s.substr(at).starts_with(what);
}

// The needle forms around an occurrence of "VESK_BIN" at `i`, earliest beginning first:
// "${VESK_BIN}", "$VESK_BIN", ${VESK_BIN}, $VESK_BIN.
std::optional<Needle> var_needle_at(std::string_view s, std::size_t i, std::size_t pos) {
  const std::size_t after = i + kVar.size();
  if (i >= pos + 3 && has_at(s, i - 3, "\"${") && has_at(s, after, "}\"")) return Needle{i - 3, after + 2};
  if (i >= pos + 2 && has_at(s, i - 2, "\"$") && has_at(s, after, "\"")) return Needle{i - 2, after + 1};
  if (i >= pos + 2 && has_at(s, i - 2, "${") && has_at(s, after, "}")) return Needle{i - 2, after + 1};
  if (i >= pos + 1 && s[i - 1] == '$') return Needle{i - 1, after};
  return std::nullopt;
}

std::optional<Needle> program_needle_at(std::string_view s, std::size_t j, std::size_t pos) {
  for (const auto stem : kProgramStems)
    if (j >= pos + stem.size() && has_at(s, j - stem.size(), stem))
      return Needle{j - stem.size(), j + kCli.size(), true};
  return std::nullopt;
}

// Finds needles in increasing order of position. Each kind of needle is looked up through a
// distinctive substring and remembered until the search passes it, so a text is searched once.
class NeedleFinder {
 public:
  explicit NeedleFinder(std::string_view s) : s_(s) {}

  std::optional<Needle> next(std::size_t pos) {
    refresh(var_, pos, kVar, var_needle_at);
    refresh(program_, pos, kCli, program_needle_at);
    const auto& a = var_.hit;
    const auto& b = program_.hit;
    if (a && b) return a->begin < b->begin ? a : b;
    return a ? a : b;
  }

 private:
  struct Slot {
    std::optional<Needle> hit;
    bool exhausted = false;  // no needle of this kind lies beyond the last search
  };

  template <class At>
  void refresh(Slot& slot, std::size_t pos, std::string_view key, At&& at) {
    if (slot.exhausted || (slot.hit && slot.hit->begin >= pos)) return;
    slot.hit.reset();
    for (std::size_t i = s_.find(key, pos + 1); i != std::string_view::npos; i = s_.find(key, i + 1)) {
      if ((slot.hit = at(s_, i, pos))) return;
    }
    slot.exhausted = true;
  }

  std::string_view s_;
  Slot var_;
  Slot program_;
};

// The position after the last line feed before `at`, found incrementally as `at` grows.
class LineStarts {
 public:
  explicit LineStarts(std::string_view s) : s_(s) {}
  std::size_t before(std::size_t at) {
    if (at > scanned_) {
      const void* nl = memrchr(s_.data() + scanned_, '\n', at - scanned_);
      if (nl != nullptr) start_ = static_cast<std::size_t>(static_cast<const char*>(nl) - s_.data()) + 1;
      scanned_ = at;
    }
    return start_;
  }

 private:
  std::string_view s_;
  std::size_t scanned_ = 0;
  std::size_t start_ = 0;
};

std::size_t char_len(std::string_view s, std::size_t i) {
  std::size_t j = i;
  text::decode_one(s, j);
  return j - i;
}

bool is_shell_separator(char32_t c) {
  return c == '&' || c == '(' || c == ';' || c == '`' || c == '{' || c == '|';
}

// Where the program word of a program-name needle begins: after the last white space or separator
// before it on its line (so a path in front belongs to the word).
std::size_t program_word_start(std::string_view s, std::size_t line_start, std::size_t begin) {
  std::size_t end = begin;
  while (end > line_start) {
    std::size_t start = end - 1;
    while (start > line_start && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    std::size_t j = start;
    const char32_t c = text::decode_one(s, j);
    if (text::is_unicode_space(c) || is_shell_separator(c)) return end;
    end = start;
  }
  return line_start;
}

// Reads the command that follows the program word, the way a shell would split it off the line.
std::string read_command(std::string_view s, std::size_t i, char end_quote) {
  std::string buf;
  char open = '\0';  // the quote of the quoted part being read
  auto copy_char = [&] {
    const std::size_t n = char_len(s, i);
    buf.append(s, i, n);
    i += n;
  };
  // A backslash followed by a line break (LF or CR LF) or a lone CR. Returns the bytes it covers
  // (0 when it is none); `lone_cr` tells the CR form, after which the next character is read as usual.
  auto escaped_break = [&](bool& lone_cr) -> std::size_t {
    lone_cr = false;
    if (i + 1 >= s.size()) return 0;
    if (s[i + 1] == '\n') return 2;
    if (s[i + 1] != '\r') return 0;
    if (i + 2 < s.size() && s[i + 2] == '\n') return 3;
    lone_cr = true;
    return 2;
  };

  for (std::size_t steps = 0; i < s.size() && steps < kMaxCommandSteps; ++steps) {
    const char c = s[i];
    bool lone_cr = false;
    if (open == '\'') {
      if (c == '\'') open = '\0';
      copy_char();
    } else if (open == '"') {
      if (c == '\\') {
        if (const std::size_t n = escaped_break(lone_cr)) {
          i += n;
          continue;
        }
        buf += c;
        ++i;
        if (i < s.size()) copy_char();
        continue;
      }
      if (c == '"') open = '\0';
      copy_char();
    } else {
      if (end_quote != '\0' && c == end_quote) break;
      if (c == '\n' || c == '\r' || c == ';' || c == '|') break;
      if (c == '&') {
        const bool redirect = (!buf.empty() && (buf.back() == '<' || buf.back() == '>')) ||
                              (i + 1 < s.size() && s[i + 1] == '>');
        if (!redirect) break;
      } else if (c == '"' || c == '\'') {
        open = c;
      } else if (c == '\\') {
        if (const std::size_t n = escaped_break(lone_cr)) {
          buf += ' ';
          i += n;
          continue;
        }
        buf += c;
        ++i;
        if (i < s.size()) copy_char();
        continue;
      }
      copy_char();
    }
  }
  return std::string(text::trim(buf));
}

// The first two words of a command, "--notify" passed over.
std::pair<std::string_view, std::string_view> first_words(std::string_view command) {
  std::string_view words[2];
  std::size_t found = 0;
  std::size_t i = 0;
  while (i < command.size() && found < 2) {
    std::size_t j = i;
    while (j < command.size()) {
      std::size_t k = j;
      if (text::is_unicode_space(text::decode_one(command, k))) break;
      j = k;
    }
    const std::string_view word = command.substr(i, j - i);
    if (!word.empty() && word != "--notify") words[found++] = word;
    // Skip the white space that follows.
    i = j;
    while (i < command.size()) {
      std::size_t k = i;
      if (!text::is_unicode_space(text::decode_one(command, k))) break;
      i = k;
    }
  }
  return {words[0], words[1]};
}

bool is_action(std::string_view w1, std::string_view w2) {
  auto any_of = [&](std::initializer_list<std::string_view> second) {
    for (const auto w : second)
      if (w == w2) return true;
    return false;
  };
  if (w1 == "send" || w1 == "spawn") return true;
  if (w1 == "task") return any_of({"new", "log", "edit", "done", "start", "promote", "cancel", "delete"});
  if (w1 == "flow") return w2 == "put";
  if (w1 == "council") return any_of({"edit", "open", "run", "cancel"});
  if (w1 == "worktree") return w2 == "new";
  return false;
}

// The client command in one text: the first action command, else the first command at all.
std::optional<std::string> scan_text(std::string_view s) {
  NeedleFinder needles(s);
  LineStarts lines(s);
  std::optional<std::string> fallback;
  std::size_t pos = 0;
  while (auto needle = needles.next(pos)) {
    std::size_t after = needle->end;
    char closing_quote = '\0';
    if (needle->program && after < s.size() && (s[after] == '"' || s[after] == '\''))
      closing_quote = s[after++];
    if (after >= s.size()) return fallback;
    const bool blank =
        s[after] == ' ' || s[after] == '\t' || has_at(s, after, "\\\n") || has_at(s, after, "\\\r\n");
    pos = after;
    if (!blank) continue;

    const std::size_t line_start = lines.before(needle->begin);
    std::size_t command_start = needle->begin;
    if (needle->program && closing_quote == '\0') {
      command_start = program_word_start(s, line_start, needle->begin);
    } else if (needle->program) {
      const std::size_t open = s.substr(line_start, needle->begin - line_start).rfind(closing_quote);
      if (open != std::string_view::npos) command_start = line_start + open;
    }
    const CmdPrefix prefix = is_cmd_prefix(s.substr(line_start, command_start - line_start));
    if (prefix.kind == CmdPrefix::Kind::none) continue;

    std::string command =
        read_command(s, after, prefix.kind == CmdPrefix::Kind::quoted ? prefix.quote : '\0');
    if (command.empty()) continue;
    if (!fallback) fallback = command;
    const auto [w1, w2] = first_words(command);
    if (w2 == "-h" || w2 == "--help") continue;
    if (is_action(w1, w2)) return command;
  }
  return fallback;
}

// Depth first through the tool call, "rawInput" before the other members (which come in key order).
std::optional<std::string> walk(const Json& v, std::size_t depth) {
  if (depth >= kMaxWalkDepth) return std::nullopt;
  if (v.is_array()) {
    for (const auto& element : v)
      if (auto found = walk(element, depth + 1)) return found;
    return std::nullopt;
  }
  if (v.is_object()) {
    if (const Json* input = detail::member(v, "rawInput"))
      if (auto found = walk(*input, depth + 1)) return found;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == "rawInput") continue;
      if (auto found = walk(it.value(), depth + 1)) return found;
    }
    return std::nullopt;
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (!s.empty()) return scan_text(s);
  }
  return std::nullopt;
}

bool names_council(const Json* v) {
  if (v == nullptr) return false;
  // A text holds the name exactly when its JSON form does: none of its characters is escaped.
  if (v->is_string()) return detail::contains(v->get_ref<const std::string&>(), kCouncilTool);
  return detail::contains(json::dump(*v), kCouncilTool);
}

}  // namespace

bool mcp_council_call(const Json& tagged) {
  return names_council(detail::member(tagged, "title")) || names_council(detail::member(tagged, "_meta"));
}

std::optional<std::string> council_args_tag(const Json& tagged) {
  const Json* input = detail::member(tagged, "rawInput");
  if (input == nullptr) return std::nullopt;
  const std::string* action = detail::str_member(*input, "action");
  if (action == nullptr) return std::nullopt;
  Json args{{"action", *action}};
  for (const auto key : {"id", "run_id", "member"})
    if (const Json* m = detail::member(*input, key); m != nullptr && !m->is_null()) args[key] = *m;
  if (const std::string* prompt = detail::str_member(*input, "prompt"))
    args["prompt"] = std::string(text::take_chars(*prompt, kCouncilPromptChars));
  return "mcp-council " + json::dump(args);
}

std::optional<std::string> vesk_call(const Json& tagged) {
  if (mcp_council_call(tagged)) return council_args_tag(tagged).value_or("mcp-council");
  return walk(tagged, 0);
}

}  // namespace talvo::transcript
