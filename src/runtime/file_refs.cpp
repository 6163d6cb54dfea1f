/*
 * Reads a JSON value as a path with optional start and end lines. Text is split at its last colon
 * and the tail goes through parse_line_num, once for a single line or once for each side of a
 * dash; an object's line numbers are read directly from its integers. No state is kept between
 * calls.
 */
#include "runtime/file_refs.h"

#include <charconv>
#include <string>

namespace talvo::runtime {

std::optional<std::uint32_t> parse_line_num(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.front() == 'L' || text.front() == 'l') text.remove_prefix(1);
  if (text.empty() || text == "+" || text == "-") return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);
  // One plus is already gone here, so "++5" stops at its second sign.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The conversion stops at the first character that is not a digit: "12x" gives 12 with the end
  // at "x", and only this comparison refuses it.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::optional<files::FileRef> parse_file_ref(const Json& value) {
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    files::FileRef whole{s, std::nullopt, std::nullopt};
    const auto colon = s.rfind(':');
    if (colon == std::string::npos || colon == 0) return whole;
    const std::string_view tail = std::string_view(s).substr(colon + 1);
    std::optional<std::uint32_t> start;
    std::optional<std::uint32_t> end;
    if (const auto dash = tail.find('-'); dash != std::string_view::npos) {
      start = parse_line_num(tail.substr(0, dash));
      end = parse_line_num(tail.substr(dash + 1));
    } else {
      start = end = parse_line_num(tail);
    }
    // Both ends must parse: "a.md:3-" has a start but no end, so the whole text, colon included,
    // becomes the path.
    if (!start || !end) return whole;
    return files::FileRef{s.substr(0, colon), start, end};
  }
  if (!value.is_object()) return std::nullopt;
  const auto path = value.find("path");
  if (path == value.end() || !path->is_string()) return std::nullopt;
  const auto line = [&](const char* key) -> std::optional<std::uint32_t> {
    const auto v = value.find(key);
    if (v == value.end() || !v->is_number_integer()) return std::nullopt;
    if (!v->is_number_unsigned() && v->get<std::int64_t>() < 0) return std::nullopt;
    return static_cast<std::uint32_t>(v->get<std::uint64_t>());
  };
  return files::FileRef{path->get<std::string>(), line("start_line"), line("end_line")};
}

}  // namespace talvo::runtime
