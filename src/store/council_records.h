// Council definitions as the settings file stores them: a council's id, names and members, and
// the instruction its members answer. Record types only, in their minimal form; the council
// engine builds on them. Plain values.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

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

}  // namespace talvo::council
