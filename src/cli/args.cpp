/*
 * Turns the words of a command line into typed input for the commands: flag values, switches,
 * positional words and text taken from a word, a file or standard input. The parsers work by exact
 * word matching and hand back the words they did not use, so a command can run several of them one
 * after another. Each call sees just the words that are left, which makes the order of the calls
 * matter. Failures come back as error values with text for the user; nothing here prints or exits.
 */
#include "cli/args.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/common/env.h"
#include "base/common/text.h"
#include "base/system/fs.h"
#include "cli/read_json.h"

namespace talvo::cli {

namespace {

bool in(std::initializer_list<std::string_view> list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

// None means "not a boolean", and take_bool_flag treats that in two ways: a separate word is left
// for the next turn, a value after "=" is an error.
std::optional<bool> true_or_false(std::string_view word) {
  const std::string lower = text::ascii_lower(word);
  if (lower == "true") return true;
  if (lower == "false") return false;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> Flags::get(std::string_view name) const {
  // The map's std::less<> comparator lets this look up a string_view without building a string.
  const auto it = flags.find(name);
  if (it == flags.end()) return std::nullopt;
  return it->second;
}

Flags parse_flags(const Args& words, std::initializer_list<std::string_view> value_flags) {
  Flags out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // With "name" as a value flag, the words --name --x y give name = "--x" and the positional
    // word y.
    if (w.size() > 1 && w.starts_with("--") && i + 1 < words.size() &&
        in(value_flags, std::string_view(w).substr(2))) {
      out.flags.insert_or_assign(w.substr(2), words[i + 1]);
      ++i;
      continue;
    }
    out.positional.push_back(w);
  }
  return out;
}

bool take_switch(Args& words, std::string_view name) {
  const std::string dashed = "--" + std::string(name);
  const auto before = words.size();
  // Matches whole words wherever they stand, so run before parse_flags it also removes a word that
  // would have been a flag's value.
  std::erase(words, dashed);
  return words.size() != before;
}

Result<BoolFlag> take_bool_flag(const Args& words, std::initializer_list<std::string_view> on_words,
                                std::initializer_list<std::string_view> off_words) {
  BoolFlag out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Tested first, so a word in both lists sets false. An off-word takes no value: a "true" after
    // it stays in rest.
    if (in(off_words, w)) {
      out.value = false;
      continue;
    }
    if (in(on_words, w)) {
      out.value = true;
      if (i + 1 < words.size()) {
        // The next word is consumed only when it reads as a boolean: after an on-word, "no" leaves
        // the value true and goes to rest.
        if (const auto v = true_or_false(words[i + 1])) {
          out.value = *v;
          ++i;
        }
      }
      continue;
    }
    const auto eq = w.find('=');
    if (eq != std::string::npos && in(on_words, std::string_view(w).substr(0, eq))) {
      const std::string_view value = std::string_view(w).substr(eq + 1);
      const auto v = true_or_false(value);
      if (!v) {
        return error_text(w.substr(0, eq) + " wants true or false, not " + json::quote(value));
      }
      out.value = *v;
      continue;
    }
    out.rest.push_back(w);
  }
  return out;
}

std::optional<std::string> opt_trimmed_flag(const Flags& flags, std::string_view name) {
  const auto v = flags.get(name);
  if (!v) return std::nullopt;
  const std::string_view t = text::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::expected<std::string, std::string> read_named_file(const std::string& path) {
  auto text = fs::read_outside(path, kNamedFileCap);
  if (text) return std::move(*text);
  const fs::Unread& why = text.error();
  // A non-zero err is a system error number; with zero the file was refused for another reason,
  // which reason() words.
  if (why.err != 0) return std::unexpected(error::Error::from_errno(why.err).fmt());
  return std::unexpected(why.reason());
}

Out text_arg(std::string_view word) { return text_arg(word, stdin); }

Out text_arg(std::string_view word, std::FILE* stdin_stream) {
  if (word == "-") {
    std::string all;
    char buf[8192];
    for (;;) {
      const std::size_t n = std::fread(buf, 1, sizeof buf, stdin_stream);
      all.append(buf, n);
      // A short read means end of input or an error, and ferror tells which. Input of exactly 8192
      // bytes takes a second read, which returns 0.
      if (n < sizeof buf) {
        if (std::ferror(stdin_stream)) return error_text(error::Error::from_errno(errno).fmt());
        break;
      }
    }
    // Checked on the whole text, because a multi-byte character may be split between two blocks.
    if (!text::is_utf8(all)) return error_text(kNotUtf8);
    return all;
  }
  if (word.starts_with("@")) {
    const std::string path(word.substr(1));
    auto content = read_named_file(path);
    if (!content) return error_text("failed to read " + path + ": " + content.error());
    if (!text::is_utf8(*content)) return error_text("failed to read " + path + ": " + kNotUtf8);
    return std::move(*content);
  }
  return std::string(word);
}

std::optional<std::string> non_empty_env(const char* name) {
  const auto v = env::var(name);
  if (!v) return std::nullopt;
  const std::string_view t = text::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

Out me() {
  if (auto v = env::var("VESK_AGENT_ID")) return *v;
  return error_text("not running inside a Vesk agent");
}

namespace {
void attach(Json& params, const char* key, const std::optional<std::string>& id) {
  if (!id) return;
  const std::string_view t = text::trim(*id);
  if (t.empty()) return;
  params[key] = std::string(t);
}
}  // namespace

void attach_agent_id(Json& params, const std::optional<std::string>& id) { attach(params, "agent_id", id); }
void attach_caller_agent_id(Json& params, const std::optional<std::string>& id) {
  attach(params, "caller_agent_id", id);
}

std::string s(const Json& v, std::string_view key) { return std::string(text_member(v, key)); }

std::string clip(std::string_view t, std::size_t count) {
  // The mark comes on top of the count: "abcde" clipped to 3 gives "abc…", four characters.
  if (text::char_count(t) <= count) return std::string(t);
  std::string out(text::take_chars(t, count));
  out += "\u2026";
  return out;
}

std::string join_words(const Args& words, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

Json or_null(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

namespace {
// This prefix is the only mark of such an error, so both functions below must share it, and text
// put in front of the message hides it from is_unexpected_argument.
constexpr std::string_view kUnexpected = "unexpected argument: ";
}  // namespace

std::unexpected<error::Error> unexpected_argument(std::string_view word, std::string_view usage) {
  return error_text(fmt::format("{}{}\n{}", kUnexpected, word, usage));
}

bool is_unexpected_argument(const error::Error& e) { return e.fmt().starts_with(kUnexpected); }

}  // namespace talvo::cli
