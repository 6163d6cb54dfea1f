/*
 * Decides what of a user prompt is shown, reads text and file names out of ACP content blocks, and
 * adds the result to the transcript as user blocks. User blocks are matched by their text:
 * push_user_with_attachments stores it trimmed and compares it with the last block, and
 * merge_cached_attachments pairs rebuilt and cached blocks by exact equality. The shell part
 * stands apart: is_cmd_prefix judges the end of a line, using last_piece_start to walk backwards
 * over whole code points.
 */
#include "agents/transcript/transcript_user.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "agents/transcript/transcript_text.h"
#include "base/common/text.h"
#include "wire/notes.h"

namespace talvo::transcript {
namespace {

constexpr std::string_view kContinuedSession = "This session is being continued from a previous conversation";

// Characters after which a new command may begin on a shell line.
constexpr std::string_view kCommandSeparators = "&(;`{|";

bool is_separator(char32_t c) {
  // The range test must come before the cast, which could fold a larger code point onto a
  // separator: U+0126 would become 0x26, "&".
  return c < 0x80 && kCommandSeparators.find(static_cast<char>(c)) != std::string_view::npos;
}

// The start of the code point that ends just before `end`.
std::size_t prev_char_start(std::string_view s, std::size_t end) {
  // Needs `end` > 0. It steps back over at most three continuation bytes: for the two bytes C3 A9
  // of "é" and `end` 2, it moves from 1 to 0.
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  return start;
}

// The start of the last run of `s` without a character for which `stop` holds.
template <class Stop>
std::size_t last_piece_start(std::string_view s, Stop&& stop) {
  // Gives s.size() when the last character already stops the walk, and 0 when none does. With
  // white space as the stop, "bash -lc" gives 5, the start of "-lc".
  std::size_t end = s.size();
  while (end > 0) {
    const std::size_t start = prev_char_start(s, end);
    std::size_t j = start;
    if (stop(text::decode_one(s, j))) break;
    end = start;
  }
  return end;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A shell variable name: a letter or "_", then letters, digits or "_".
bool is_name(std::string_view s) {
  if (s.empty() || !(is_ascii_letter(s[0]) || s[0] == '_')) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; });
}

// "-c", "-lc", "-xec": the option after which a shell takes its command as one argument.
bool is_command_string_option(std::string_view w) {
  if (w.size() < 2 || w[0] != '-' || w.back() != 'c') return false;
  return std::all_of(w.begin() + 1, w.end(), is_ascii_letter);
}

// A tag name of a leading tagged section: an ASCII letter, then letters, digits, "-" or "_".
std::optional<std::string_view> leading_tag_name(std::string_view r) {
  // Three bytes is the shortest tag, "<a>". A tag with attributes gives nothing, because the scan
  // halts at the space instead of ">".
  if (r.size() < 3 || r[0] != '<' || !is_ascii_letter(r[1])) return std::nullopt;
  std::size_t i = 2;
  while (i < r.size() && (is_ascii_letter(r[i]) || is_ascii_digit(r[i]) || r[i] == '-' || r[i] == '_')) ++i;
  if (i >= r.size() || r[i] != '>') return std::nullopt;
  return r.substr(1, i - 1);
}

// A path split the way paths compare: root flag, then its components without "." (a leading "."
// of a relative path is kept, as it makes a different path).
struct PathParts {
  bool absolute = false;
  // Views into the path that was split, which must outlive them.
  std::vector<std::string_view> parts;
};

PathParts split_path(std::string_view p) {
  PathParts out;
  out.absolute = p.starts_with('/');
  bool first = true;
  while (!p.empty()) {
    const std::size_t slash = p.find('/');
    const std::string_view part = p.substr(0, slash);
    // Empty parts from doubled or trailing slashes vanish: "/a//./b/" gives "a", "b", while "./a"
    // gives ".", "a".
    if (!part.empty() && (part != "." || (first && !out.absolute))) out.parts.push_back(part);
    if (!part.empty() || slash != 0) first = false;
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return out;
}

std::string file_entry(std::string_view path, std::optional<std::string_view> root) {
  const PathParts p = split_path(path);
  if (root) {
    const PathParts r = split_path(*root);
    // Whole components are compared, so "/work/ab" does not lie under "/work/a". With root
    // "/work", "/work/src/x.cpp" becomes "src/x.cpp"; a path equal to the root gives an empty
    // string.
    if (r.absolute == p.absolute && r.parts.size() <= p.parts.size() &&
        std::equal(r.parts.begin(), r.parts.end(), p.parts.begin())) {
      std::string rel;
      for (std::size_t i = r.parts.size(); i < p.parts.size(); ++i) {
        if (!rel.empty()) rel += '/';
        rel += p.parts[i];
      }
      return rel;
    }
  }
  // A path without a usable last component, such as "/" or "a/..", is returned unchanged.
  if (!p.parts.empty() && p.parts.back() != ".." && p.parts.back() != ".") return std::string(p.parts.back());
  return std::string(path);
}

bool same_attachment(const UserAttachment& a, const UserAttachment& b) {
  return a.path == b.path && a.kind == b.kind;
}

}  // namespace

std::string hint(std::string_view note) {
  return fmt::format("{}\nWorkbench note, not typed by the user.\n{}\n{}", notes::kOpen, text::trim(note),
                     notes::kClose);
}

std::string strip_hints(std::string_view text) { return std::string(notes::strip(text)); }

std::optional<std::string> visible_user_text(std::string_view text) {
  // Tested first, so a replayed summary stays hidden even if it quotes a <user_query>.
  if (text::trim_start(text).starts_with(kContinuedSession)) return std::nullopt;

  constexpr std::string_view kQueryOpen = "<user_query>";
  constexpr std::string_view kQueryClose = "</user_query>";
  // A complete pair decides alone: everything outside it is dropped. The closing tag is sought
  // only after the opening one, and without it the text is treated like any other.
  if (const std::size_t open = text.find(kQueryOpen); open != std::string_view::npos) {
    const std::size_t body = open + kQueryOpen.size();
    if (const std::size_t close = text.find(kQueryClose, body); close != std::string_view::npos) {
      const std::string_view query = text::trim(text.substr(body, close - body));
      if (query.empty()) return std::nullopt;
      return std::string(query);
    }
  }

  std::string s = strip_hints(text);
  if (s.empty()) return std::nullopt;
  std::string_view r = s;
  // This only tests whether something follows the leading sections; the text returned keeps them.
  // "<a>x</a> hi" leaves "hi" and is shown whole, "<a>x</a><b>y</b>" leaves nothing and is hidden.
  // A section that is not closed ends the loop and counts as visible text.
  while (!r.empty()) {
    const auto name = leading_tag_name(r);
    if (!name) break;
    const std::string closing = fmt::format("</{}>", *name);
    const std::size_t close = r.find(closing);
    if (close == std::string_view::npos) break;
    r = text::trim_start(r.substr(close + closing.size()));
  }
  if (r.empty()) return std::nullopt;
  return s;
}

std::string user_text_from_prompt(const Json& content) {
  std::string joined;
  bool first = true;
  if (content.is_array()) {
    for (const auto& block : content) {
      const std::string* type = detail::str_member(block, "type");
      const std::string* text = detail::str_member(block, "text");
      if (type == nullptr || *type != "text" || text == nullptr) continue;
      if (!first) joined += '\n';
      joined += *text;
      first = false;
    }
  }
  // Stripping comes after joining, so a hint in a block between two typed ones is in the middle
  // and stays.
  return strip_hints(joined);
}

std::vector<std::string> user_files_from_prompt(const Json& content, std::optional<std::string_view> root) {
  std::vector<std::string> files;
  if (!content.is_array()) return files;
  for (const auto& block : content) {
    const std::string* type = detail::str_member(block, "type");
    if (type == nullptr) continue;
    const std::string* uri = nullptr;
    if (*type == "resource")
      uri = detail::str_at(block, {"resource", "uri"});
    else if (*type == "resource_link")
      uri = detail::str_member(block, "uri");
    if (uri == nullptr) continue;
    std::string_view path = *uri;
    if (path.starts_with("file://")) path.remove_prefix(7);
    files.push_back(file_entry(path, root));
  }
  return files;
}

void push_user_with_attachments(std::vector<Block>& blocks, std::string_view text,
                                std::span<const std::string> files,
                                std::span<const UserAttachment> attachments) {
  const std::string_view t = text::trim(text);
  if (t.empty() && files.empty() && attachments.empty()) return;
  if (!blocks.empty()) {
    // Only the last block is compared, so the same text sent again after a reply starts a new
    // message. Two messages with files but no text also merge, as both texts are empty.
    if (auto* last = blocks.back().as<Block::User>(); last != nullptr && last->text == t) {
      // Each item is checked against the growing list, so a file given twice is added once here.
      // The append below copies both spans as they are.
      for (const auto& f : files)
        if (std::find(last->files.begin(), last->files.end(), f) == last->files.end())
          last->files.push_back(f);
      for (const auto& a : attachments) {
        const bool held = std::any_of(last->attachments.begin(), last->attachments.end(),
                                      [&](const UserAttachment& b) { return same_attachment(a, b); });
        if (!held) last->attachments.push_back(a);
      }
      return;
    }
    // A new prompt closes the message streamed before it: give back the room its growth reserved,
    // which a long-lived transcript would otherwise carry for every turn.
    if (auto* a = blocks.back().as<Block::Assistant>()) a->text.shrink_to_fit();
    if (auto* th = blocks.back().as<Block::Thought>()) th->text.shrink_to_fit();
  }
  make_room(blocks);
  blocks.emplace_back(
      Block::User{std::string(t), {files.begin(), files.end()}, {attachments.begin(), attachments.end()}});
}

void merge_cached_attachments(std::vector<Block>& blocks, std::span<const Block> cached) {
  struct Lender {
    // Borrowed from `cached`, which must not change while the lenders are in use.
    const std::string* text;
    const std::vector<UserAttachment>* attachments;
  };
  std::vector<Lender> lenders;
  for (const auto& b : cached)
    if (const auto* u = b.as<Block::User>(); u != nullptr && !u->attachments.empty())
      lenders.push_back({&u->text, &u->attachments});
  if (lenders.empty() || blocks.empty()) return;

  // The search resumes after the last lender used. With cached texts A, B, A and rebuilt B, A, the
  // block B takes the second and A the third; the first A is passed over for good. A block without
  // a match leaves the cursor alone, and one that already has attachments uses up no lender.
  std::size_t cursor = 0;
  for (auto& b : blocks) {
    auto* u = b.as<Block::User>();
    if (u == nullptr || !u->attachments.empty()) continue;
    for (std::size_t i = cursor; i < lenders.size(); ++i) {
      if (*lenders[i].text == u->text) {
        u->attachments = *lenders[i].attachments;
        cursor = i + 1;
        break;
      }
    }
  }
}

bool mentions_web(std::string_view text) {
  // Every needle is ASCII or caseless, so ASCII lower-casing finds exactly what a full Unicode
  // lower-casing would.
  static constexpr std::array<std::string_view, 14> kNeedles = {
      "http://", "https://",   "localhost:", "127.0.0.1:", "browser", "web page", "webpage",
      "website", "screenshot", "网页",       "网站",       "浏览器",  "页面",     "截图"};
  const std::string lowered = text::ascii_lower(text);
  // Substrings count, not words: "browsers" matches, but a bare "localhost" does not, since that
  // needle includes the colon.
  return std::any_of(kNeedles.begin(), kNeedles.end(),
                     [&](std::string_view n) { return detail::contains(lowered, n); });
}

CmdPrefix is_cmd_prefix(std::string_view before) {
  // Everything here looks only at the ends of the text, so a long line costs no more than a short one.
  const std::string_view t = text::trim(before);
  if (t.empty()) return {CmdPrefix::Kind::command};
  // Must precede the separator test, or a comment such as "# first;" would count as a command
  // position.
  if (t.front() == '#') return {CmdPrefix::Kind::none};
  const char last = t.back();
  if (kCommandSeparators.find(last) != std::string_view::npos) return {CmdPrefix::Kind::command};
  if (last == '"' || last == '\'') {
    // For `bash -lc "` the quote is cut off and the word before it is "-lc", so the command is
    // read up to the matching quote. For `echo "` the word is "echo", and the tests below end in
    // `none`.
    const std::string_view u = text::trim_end(t.substr(0, t.size() - 1));
    const std::string_view word = u.substr(last_piece_start(u, text::is_unicode_space));
    if (is_command_string_option(word)) return {CmdPrefix::Kind::quoted, last};
  }
  // Separators end the word as well, so "(sudo" yields "sudo".
  const std::string_view piece =
      t.substr(last_piece_start(t, [](char32_t c) { return text::is_unicode_space(c) || is_separator(c); }));
  static constexpr std::array<std::string_view, 11> kLeadWords = {
      "!", "do", "env", "run", "then", "else", "elif", "exec", "time", "sudo", "nohup"};
  const std::string lowered = text::ascii_lower(piece);
  if (std::find(kLeadWords.begin(), kLeadWords.end(), lowered) != kLeadWords.end())
    return {CmdPrefix::Kind::command};
  // A variable assignment may stand before a command: "FOO=1" passes, while "--x=1" fails because
  // "--x" is no variable name.
  if (const std::size_t eq = piece.find('='); eq != std::string_view::npos && is_name(piece.substr(0, eq)))
    return {CmdPrefix::Kind::command};
  return {CmdPrefix::Kind::none};
}

}  // namespace talvo::transcript
