/*
 * Holds the rules for council ids, aliases and member vendors, next to the JSON form of the
 * records. A new id is made by collecting the ids in use and passing them to the slug function,
 * which never returns one of them. Look-up puts ids before aliases, and claiming an id strips it
 * from the aliases of the other definitions, so that an old alias does not compete with it. The
 * functions work on their arguments and constant tables alone; claiming is the one operation that
 * changes the list it is given.
 */
#include "store/councils/council_records.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/common/text.h"
#include "base/json/json_fields.h"

namespace talvo::council {
namespace {

// clang-format off
constexpr auto kMemberSpec = json::record<MemberSpec>(
    "struct MemberSpec",
    json::req("backend", &MemberSpec::backend),
    json::opt("model", &MemberSpec::model),
    json::opt("effort", &MemberSpec::effort),
    json::opt("vendor", &MemberSpec::vendor));
// clang-format on

// clang-format off
constexpr auto kCouncilDef = json::record<CouncilDef>(
    "struct CouncilDef",
    json::req("id", &CouncilDef::id),
    json::def_nonempty("aliases", &CouncilDef::aliases),
    json::req("name", &CouncilDef::name),
    json::def("members", &CouncilDef::members),
    json::def("instruction", &CouncilDef::instruction));
// clang-format on

constexpr std::size_t kSlugMax = 32;

bool council_ascii_alnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The ASCII letters a character's lower-case mapping holds, in order; 0 stands for any other
// character. Only two non-ASCII characters map to ASCII letters: KELVIN SIGN to "k" and LATIN
// CAPITAL LETTER I WITH DOT ABOVE to "i" followed by a combining dot.
void append_lowered(std::u32string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  } else if (c == 0x212A) {
    out.push_back('k');
  } else if (c == 0x130) {
    out.push_back('i');
    // The combining dot is no ASCII letter, so in an id it acts as a separator: "İstanbul" becomes
    // "i-stanbul".
    out.push_back(0x307);
  } else {
    // Kept as it is, accented letters included; `slug` then turns it into a separator.
    out.push_back(c);
  }
}

// Trailing dashes go after the cut, because the cut itself can expose one: "ab-cd" cut to 3 is
// "ab-" and ends as "ab". The result is a view into `s`, so callers copy it.
std::string_view cut_slug(std::string_view s, std::size_t max) {
  s = s.substr(0, std::min(max, s.size()));
  while (s.ends_with('-')) s.remove_suffix(1);
  return s;
}

// Model-name prefixes and the vendor each names.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kModelVendors{{
    {"claude-", "anthropic"},
    {"fable", "anthropic"},
    {"opus", "anthropic"},
    {"sonnet", "anthropic"},
    {"haiku", "anthropic"},
    {"gemini-", "google"},
    {"gpt-", "openai"},
    {"o1", "openai"},
    {"o3", "openai"},
    {"o4", "openai"},
    {"codex", "openai"},
    {"grok-", "xai"},
    {"deepseek-", "deepseek"},
    {"kimi-", "moonshot"},
    {"qwen-", "alibaba"},
}};

// Matched against the whole backend id, unlike the model prefixes above.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kBackendVendors{{
    {"claude", "anthropic"},
    {"codex", "openai"},
    {"gemini", "google"},
    {"grok", "xai"},
    {"qwen", "alibaba"},
    {"kimi", "moonshot"},
}};

}  // namespace

bool is_draft_id(std::string_view id) {
  constexpr std::string_view kDraft = "draft:";
  if (!id.starts_with(kDraft)) return false;
  const std::string_view rest = id.substr(kDraft.size());
  if (rest.empty() || rest.size() > 64) return false;
  // A byte of a non-ASCII character lies outside the accepted ranges whether char is signed or
  // not, so such ids fail.
  return std::ranges::all_of(rest, [](char c) { return council_ascii_alnum(c) || c == '-' || c == '_'; });
}

bool is_untitled_id(std::string_view id) {
  constexpr std::string_view kUntitled = "untitled";
  if (id == kUntitled) return true;
  if (!id.starts_with("untitled-")) return false;
  // The extra 1 skips the dash. The digits are not turned into a number, so their count has no
  // limit and leading zeros pass.
  const std::string_view digits = id.substr(kUntitled.size() + 1);
  return !digits.empty() && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
}

std::string slug(std::string_view name, const std::vector<std::string>& taken) {
  const std::string_view trimmed = text::trim(name);
  std::u32string lowered;
  // The loop has no step of its own: `decode_one` moves `i` past the character it reads.
  for (std::size_t i = 0; i < trimmed.size();) append_lowered(lowered, text::decode_one(trimmed, i));
  std::string built;
  for (const char32_t c : lowered) {
    if (council_ascii_alnum(c)) {
      built.push_back(static_cast<char>(c));
    } else if (!built.empty() && !built.ends_with('-')) {
      // A dash is added only after a letter or digit, which drops leading separators and folds
      // runs. "C++ & Rust!" builds "c-rust-", and the cut below removes the last dash.
      built.push_back('-');
    }
  }
  std::string base(cut_slug(built, kSlugMax));
  if (base.empty()) base = "council";
  const auto is_taken = [&](const std::string& id) { return std::ranges::find(taken, id) != taken.end(); };
  if (!is_taken(base)) return base;
  // Ends because `taken` is finite and each number gives a different candidate.
  for (std::size_t n = 2;; ++n) {
    const std::string suffix = fmt::format("-{}", n);
    // The suffix counts toward the limit: a base of 32 characters is cut to 30 for "-2" and to 29
    // for "-10". Cutting through `cut_slug` also avoids a double dash before the number.
    std::string candidate = fmt::format("{}{}", cut_slug(base, kSlugMax - suffix.size()), suffix);
    if (!is_taken(candidate)) return candidate;
  }
}

std::vector<std::string> taken_ids(const std::vector<CouncilDef>& councils, std::optional<std::size_t> skip) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < councils.size(); ++i) {
    // An empty `skip` compares unequal to every index, so then all ids are collected.
    if (i != skip) ids.push_back(councils[i].id);
  }
  return ids;
}

void claim_id(std::vector<CouncilDef>& councils, std::string_view id) {
  for (CouncilDef& def : councils) {
    // The definition that owns the id is left alone. An alias left elsewhere would make `find_def`
    // return that other council once the owner is gone.
    if (def.id != id) std::erase(def.aliases, id);
  }
}

// Two passes, so that an id wins over an alias that stands earlier in the list: if the first
// council has the alias "a" and the second the id "a", looking up "a" gives index 1.
std::optional<std::size_t> find_def(const std::vector<CouncilDef>& councils, std::string_view id) {
  for (std::size_t i = 0; i < councils.size(); ++i) {
    if (councils[i].id == id) return i;
  }
  for (std::size_t i = 0; i < councils.size(); ++i) {
    if (std::ranges::find(councils[i].aliases, id) != councils[i].aliases.end()) return i;
  }
  return std::nullopt;
}

std::string vendor_of(std::string_view backend, const std::optional<std::string>& model,
                      const std::optional<std::string>& vendor) {
  // A blank vendor counts as not given and falls through to the model.
  if (vendor) {
    if (const std::string_view v = text::trim(*vendor); !v.empty()) return text::ascii_lower(v);
  }
  if (model) {
    const std::string lowered = text::ascii_lower(text::trim(*model));
    if (!lowered.empty()) {
      // "x/y/GPT-4" is lowered and leaves "gpt-4", which gives "openai". A name that ends with "/"
      // leaves an empty segment, matches no prefix and falls through to the backend.
      const auto slash = lowered.rfind('/');
      const std::string_view last = slash == std::string::npos ? std::string_view(lowered)
                                                               : std::string_view(lowered).substr(slash + 1);
      std::string_view best;
      std::string_view found;
      for (const auto& [prefix, name] : kModelVendors) {
        // The longest match wins whatever the table's order. No prefix is the start of another at
        // present, so this starts to matter when one is added.
        if (last.starts_with(prefix) && prefix.size() > best.size()) {
          best = prefix;
          found = name;
        }
      }
      if (!found.empty()) return std::string(found);
    }
  }
  // The backend is compared as given, with no trimming or lower-casing, and an unknown one is
  // returned unchanged.
  for (const auto& [id, name] : kBackendVendors) {
    if (id == backend) return std::string(name);
  }
  return std::string(backend);
}

OJson MemberSpec::to_ojson() const { return kMemberSpec.to_ojson(*this); }
OJson CouncilDef::to_ojson() const { return kCouncilDef.to_ojson(*this); }

void decode(const Json& v, MemberSpec& out, json::Reader& r) { kMemberSpec.decode(v, out, r); }
void decode(const Json& v, CouncilDef& out, json::Reader& r) { kCouncilDef.decode(v, out, r); }

}  // namespace talvo::council
