// Council editor agents: ordinary agents bound to one saved council or to one draft (an unsaved
// definition kept only in the council engine's memory), working in the shared empty folder
// <data root>/councils/editor. Seeding a draft when its editor is made, the note that goes before
// each message to an editor, the draft branch of "council_update" and "council_delete", dropping
// a draft with its last editor, and stopping the editors of a council or draft that is deleted.
//
// Drafts are read and changed under the council engine's lock alone, never held with the registry
// or supervisor locks; events go out after it is released.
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

// For a draft id: stores the draft seeded from `seed` ("name", "members", "instruction" of an
// object; anything else seeds nothing), replacing one stored under the id; bad members are the
// error. For any other id: "No council {}." unless a saved council has that id or alias.
Result<void> prepare_editor(state::RuntimeState& shared, std::string_view id, const Json* seed);
// The registry worktree of the editor folder, which is made when missing.
Result<std::string> editor_worktree(state::RuntimeState& shared);
// The workbench note for a message to an editor of `id`: the full guide on its first message,
// the current instruction after that; none when the council or draft is gone.
std::optional<std::string> editor_note(state::RuntimeState& shared, std::string_view id, bool full);
// The draft's view for "council_get": for the user's client (`agent_id` none) or the draft's own
// editor agent; "No council {}." for anyone else or when there is no such draft.
Result<Json> draft_view(state::RuntimeState& shared, std::string_view id,
                        const std::optional<std::string>& agent_id);
// Forgets the draft (no event).
void drop_draft(state::RuntimeState& shared, std::string_view id);
// Stops and removes every agent that edits `id`, then announces "registry.changed".
void kill_editors_for(state::RuntimeState& shared, std::string_view id);
// "council_update" or "council_delete" on a draft id, by the user's client or the draft's own
// editor (`editor`: the calling agent's binding; `agent_id`: whether the request named an agent).
// Announces "council.draft_updated".
Result<Json> edit_draft(state::RuntimeState& shared, std::string_view method, const params::Params& params,
                        std::string_view id, const std::optional<std::string>& editor, bool from_agent,
                        std::optional<std::vector<MemberSpec>> members);

}  // namespace talvo::council
