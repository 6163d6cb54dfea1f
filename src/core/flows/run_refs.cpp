/*
 * Builds short labels for runs by plain prefix, kind and digit checks, without looking up whether
 * the item exists. Titles and text references start from the same first-line cut, while
 * `event_reference` unpacks a work-item object and hands its parts to `run_reference`, which picks
 * the label. Both routes to a reference check the number as text, so a long run of digits cannot
 * overflow.
 */
#include "core/flows/run_refs.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <utility>

#include "base/common/text.h"

namespace talvo::flow {

namespace {

constexpr std::size_t kRunTitleChars = 120;

// The text up to its first line feed, without a carriage return that ends it.
std::string_view run_refs_first_line(std::string_view text) {
  if (const auto nl = text.find('\n'); nl != std::string_view::npos) text = text.substr(0, nl);
  if (text.ends_with('\r')) text.remove_suffix(1);
  return text;
}

// Accepts ASCII digits with at least one that is not zero: "7" and "007" pass, "000" and "1a" do
// not.
bool run_refs_number_ok(std::string_view digits) {
  return !digits.empty() && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }) &&
         !std::ranges::all_of(digits, [](char c) { return c == '0'; });
}

}  // namespace

std::optional<std::string> run_title(std::string_view text) {
  const std::string_view line = text::trim(run_refs_first_line(text));
  if (line.empty()) return std::nullopt;
  return std::string(text::take_chars(line, kRunTitleChars));
}

std::optional<std::string> text_reference(std::string_view text) {
  // No entry is the start of another, so their order does not affect which one matches.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kPrefixes{{
      {"Issue #", "Issue"},
      {"Pull request #", "PR"},
      {"PR #", "PR"},
      {"Task #", "Task"},
  }};
  const std::string_view line = text::trim_start(run_refs_first_line(text));
  const auto prefix =
      std::ranges::find_if(kPrefixes, [&](const auto& p) { return line.starts_with(p.first); });
  if (prefix == kPrefixes.end()) return std::nullopt;
  const std::string_view rest = line.substr(prefix->first.size());
  std::size_t end = 0;
  while (end < rest.size() && rest[end] >= '0' && rest[end] <= '9') ++end;
  const std::string_view digits = rest.substr(0, end);
  if (!run_refs_number_ok(digits)) return std::nullopt;
  // The number must end cleanly: "PR #12: docs" gives "PR #12", while "PR #12b" gives none. The
  // next character is decoded whole, so a letter or digit outside ASCII right after the number
  // refuses it too.
  if (end < rest.size()) {
    std::size_t at = end;
    const auto next = static_cast<UChar32>(text::decode_one(rest, at));
    if (next == '_' || u_isalpha(next) || u_isdigit(next)) return std::nullopt;
  }
  return std::string(prefix->second) + " #" + std::string(digits);
}

std::optional<std::string> event_reference(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto source = value.find("source");
  const auto kind = value.find("kind");
  const auto id = value.find("id");
  if (source == value.end() || !source->is_string() || kind == value.end() || !kind->is_string() ||
      id == value.end())
    return std::nullopt;
  std::string number;
  // Unsigned values are tried first because ids above the signed 64-bit maximum fit only there. A
  // negative id fits no branch and gives none.
  if (id->is_number_unsigned()) {
    number = std::to_string(id->get<std::uint64_t>());
  } else if (id->is_number_integer() && id->get<std::int64_t>() >= 0) {
    number = std::to_string(id->get<std::int64_t>());
  } else if (id->is_string()) {
    number = id->get<std::string>();
  } else {
    return std::nullopt;
  }
  return run_reference(source->get_ref<const std::string&>(), kind->get_ref<const std::string&>(), number);
}

std::optional<std::string> run_reference(std::string_view source, std::string_view kind,
                                         std::string_view number) {
  if (source != "github") return std::nullopt;
  std::string_view label;
  if (kind == "pr") {
    label = "PR";
  } else if (kind == "issue") {
    label = "Issue";
  } else {
    return std::nullopt;
  }
  const std::string_view digits = text::trim(number);
  if (!run_refs_number_ok(digits)) return std::nullopt;
  return std::string(label) + " #" + std::string(digits);
}

}  // namespace talvo::flow
