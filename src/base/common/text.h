// Text helpers shared by every module: UTF-8 checks and lossy decoding, Unicode white-space
// trimming, and truncation by character count or by bytes at a character boundary. Pure
// functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

namespace talvo::text {

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_utf8(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD, one replacement per maximal invalid
// subpart (the same policy as the usual "from UTF-8, lossy" conversions).
std::string lossy_utf8(std::string_view s);

// True for the code points with the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// `s` without leading and trailing Unicode white space. Expects valid UTF-8; invalid bytes are
// never white space and so stop the trim.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Only ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view trim_ascii(std::string_view s);

// Number of code points in valid UTF-8 text (an invalid byte counts as one).
std::size_t char_count(std::string_view s);

// The first `max_chars` code points of `s`, without any marker.
std::string_view take_chars(std::string_view s, std::size_t max_chars);

// The longest start of `s` of at most `max_bytes` bytes that does not end inside a multi-byte
// character of valid UTF-8.
std::string_view take_bytes(std::string_view s, std::size_t max_bytes);

// `s` unchanged when it has at most `max_chars` code points; otherwise its first `max_chars - 1`
// code points followed by "…", so the result has exactly `max_chars` code points.
std::string truncate_chars(std::string_view s, std::size_t max_chars);

// Decodes one code point at `s[i]`, advancing `i`. Returns U+FFFD and advances one byte on an
// ill-formed sequence.
char32_t decode_one(std::string_view s, std::size_t& i);

// Appends the UTF-8 form of `c` to `out`.
void append_utf8(std::string& out, char32_t c);

// ASCII lower-casing, the rule for file extensions and similar keys.
std::string ascii_lower(std::string_view s);

inline bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

// `s` without one leading `prefix` when it has one.
inline std::string_view strip_prefix(std::string_view s, std::string_view prefix) {
  if (!prefix.empty() && s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}
// `s` without every leading repetition of `prefix`.
inline std::string_view strip_prefixes(std::string_view s, std::string_view prefix) {
  if (prefix.empty()) return s;
  while (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

// The text without the sender tag that prompts from other agents and from the workbench carry at
// their start ("[from Vesk · ...]" or "[from ... agent_id=...]", and the Chinese forms), with the
// white space after the tag; any other text unchanged.
std::string strip_sender_tag(std::string_view s);

// One line of at most `max` characters: trimmed, sender tag removed, runs of Unicode white space
// as single spaces, a longer text cut (trailing white space removed) and followed by "…".
std::string one_line(std::string_view s, std::size_t max);

// A buffer that one large input grew to more than `keep` bytes gives its storage back once it
// holds no more than `keep` bytes again, so one long line is not paid for for the reader's life.
void release_spare(std::string& buffer, std::size_t keep);

// Calls `f` with each line of `text`, split at "\n" with a "\r" at the line's end dropped; a
// last line without a line feed counts, an empty text has none. When `f` returns bool, true
// stops the walk.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if constexpr (std::is_same_v<std::invoke_result_t<F&, std::string_view>, bool>) {
      if (f(line)) return;
    } else {
      f(line);
    }
  }
}

}  // namespace talvo::text
