// Bringing a council run's members up, one after another: each gets its own detached worktree per
// caller repository, filled with the caller's live files (uncommitted changes included), a private
// hub folder when the caller works in a multi-repository task hub, and its own agent marked as a
// member of the run, which is booted and sent the member prompt. Also the member contract and
// prompt texts and the copy of a hub's contracts folder.
//
// Each step takes the lock it needs and releases it before git runs; the council engine's lock is
// never held with the registry or supervisor locks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/common/error.h"
#include "base/json/json.h"
#include "core/councils/council_runs.h"
#include "core/state/runtime_state.h"

namespace talvo::council {

// Sets up every member of the run in order, on the calling thread; a member that fails or was
// stopped meanwhile is settled and the next one goes on.
void setup(state::RuntimeState& shared, const std::string& run_id);
// `setup` on a thread of its own.
void start_setup(state::RuntimeState& shared, const std::string& run_id);

// Makes the member's worktrees (and hub folder) and registers its agent; the agent's id.
Result<std::string> setup_member(state::RuntimeState& shared, const std::string& run_id, std::uint64_t index);

// The member's first prompt: the workbench note with the contract, the council's instruction when
// it is not blank, then the request as given.
std::string member_prompt(const RunState& run);
// The rules a member works under; the JSON paragraph only with a schema.
std::string contract(std::string_view council_name, const std::optional<Json>& schema, bool multi_repo);

// Copies the hub file `from` (a brief or a contract) to `to`, read through fs's door with the cap
// of a hub's files: one that is refused (a fifo, a device, a folder, larger than the cap) or
// missing is not copied, and a failed write is logged.
void copy_hub_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies a folder's entries into `to` (made when missing), best effort: a symlink is copied as a
// symlink and never descended through, so nothing outside the folder is read; each file as
// `copy_hub_file` copies it.
void copy_dir(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace talvo::council
