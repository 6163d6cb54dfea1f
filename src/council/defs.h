// Council definitions as requests see them: the shared parameter readers, member lists read from
// a request, the definition view clients receive, the look-up by id or alias and the three edits
// ("council_create", "council_update", "council_delete").
//
// An edit takes the registry lock briefly to read the caller's editor mark, then the settings lock
// while it changes a copy of the settings and saves it; the copy replaces the settings only after
// the save succeeded. An update holds the registry lock too (taken first), so that a rename
// re-points the editor agents in the same change: when the registry cannot be saved, the settings
// file is put back and the request fails with the save's error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/common/error.h"
#include "base/json/json.h"
#include "base/json/params.h"
#include "core/state/runtime_state.h"
#include "store/councils/council_records.h"

namespace talvo::council {

// A text parameter: a JSON string that is not blank, trimmed; else none.
std::optional<std::string> opt(const params::Params& params, std::string_view key);
// The same, required: "missing {key}" when absent.
Result<std::string> req(const params::Params& params, std::string_view key);

// A "members" value: none when absent or null; else each member read as settings.json stores it
// ("Invalid members: {reader's message}" when it does not read), its backend looked up ("unknown
// backend: {}"), its texts trimmed and blank ones dropped.
Result<std::optional<std::vector<MemberSpec>>> parse_members(const Json* value);

// The backend's display name, or the id itself for a backend nobody knows.
std::string backend_name(std::string_view id);

// The view clients receive: the definition with every member's resolved vendor, availability (by
// the last backend probe; true without one) and display name, and the number of distinct vendors.
Json def_view(state::RuntimeState& shared, const CouncilDef& def);

// A copy of the saved definition with this id, else the first whose aliases hold it; else
// "No council {id}.".
Result<CouncilDef> get_def(state::RuntimeState& shared, std::string_view id);

// "council_create", "council_update" or "council_delete" on saved definitions; sends
// "council.updated" after each success, and stops a deleted council's editors. A draft id goes to
// the drafts (council/editor.h).
Result<Json> edit_def(state::RuntimeState& shared, std::string_view method, const params::Params& params);

}  // namespace talvo::council
