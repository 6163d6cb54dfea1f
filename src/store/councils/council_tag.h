// The mark on an agent record that the agent is a member of a council run.
//
// Minimal form: the record and its JSON forms only, as the registry stores it; the council engine
// builds on it. A plain value, safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/json/json.h"

namespace talvo::council {

struct CouncilTag {
  std::string run_id;        // the council run's id
  std::uint64_t member = 0;  // the member's index within the run

  // {"run_id", "member"} in that order.
  OJson to_ojson() const;
  Json to_json() const;

  friend bool operator==(const CouncilTag&, const CouncilTag&) = default;
};

// Both keys required; unknown keys skipped.
void decode(const Json& v, CouncilTag& out, json::Reader& r);

}  // namespace talvo::council
