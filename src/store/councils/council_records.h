// Council definitions as the settings file stores them: a council's id, names and members, and
// the instruction its members answer, with the pure operations on them: ids made from names,
// look-ups by id or alias, draft ids and member vendors. Plain values.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"

namespace talvo::council {

// One member of a council: which backend answers, optionally with a model, an effort level and a
// vendor.
struct MemberSpec {
  std::string backend;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> vendor;

  // "backend" always, "model", "effort", "vendor" only when set, in that order.
  OJson to_ojson() const;

  friend bool operator==(const MemberSpec&, const MemberSpec&) = default;
};

struct CouncilDef {
  std::string id;
  std::vector<std::string> aliases;
  std::string name;
  std::vector<MemberSpec> members;
  std::string instruction;

  // "id", "aliases" (only when not empty), "name", "members", "instruction", in that order.
  OJson to_ojson() const;

  friend bool operator==(const CouncilDef&, const CouncilDef&) = default;
};

// "backend" required; the rest optional (null is absent); unknown keys skipped.
void decode(const Json& v, MemberSpec& out, json::Reader& r);
// "id" and "name" required; the others default to empty.
void decode(const Json& v, CouncilDef& out, json::Reader& r);

// Draft ids: "draft:" followed by 1 to 64 ASCII letters, digits, "-" or "_". A draft is a council
// an editor agent works on before it is saved; it is never in the settings.
bool is_draft_id(std::string_view id);

// Whether `id` is "untitled" or "untitled-" followed by one or more ASCII digits.
bool is_untitled_id(std::string_view id);

// A new id from a council's name, not in `taken`: the lower-cased name with every run of
// characters other than ASCII letters and digits made one "-", at most 32 characters, no "-" at
// either end ("council" when nothing is left); when taken, the base cut to leave room for "-2",
// "-3", ... and the first free one.
std::string slug(std::string_view name, const std::vector<std::string>& taken);

// The ids of every definition but the one at `skip`. Aliases are not taken.
std::vector<std::string> taken_ids(const std::vector<CouncilDef>& councils,
                                   std::optional<std::size_t> skip = std::nullopt);

// Removes `id` from the aliases of every definition whose own id is not `id`.
void claim_id(std::vector<CouncilDef>& councils, std::string_view id);

// The definition whose id is `id`; else the first, in list order, with `id` among its aliases.
std::optional<std::size_t> find_def(const std::vector<CouncilDef>& councils, std::string_view id);

// The model vendor of a member: an explicit vendor (trimmed, lower case); else the vendor the
// model's name starts with (its last "/" segment, lower case, longest known prefix); else the
// backend's vendor, and an unknown backend is its own vendor.
std::string vendor_of(std::string_view backend, const std::optional<std::string>& model,
                      const std::optional<std::string>& vendor);

}  // namespace talvo::council
