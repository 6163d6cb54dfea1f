/*
 * Translates council runs and their parts between the structs in memory and the JSON kept in
 * state.json. Each record has one constant table pairing JSON keys with fields, and each enum has
 * one pairing texts with values; writing and reading go through the same table, so a key or text
 * cannot differ between the two directions. `Engine::save` enters through `RunState::to_ojson` and
 * `read_run` through the `RunState` decode. Decoding returns nothing and reports problems through
 * the reader it is given, which the caller has to check before using the result.
 */
#include "core/councils/council_runs.h"

#include "base/json/json_fields.h"

namespace talvo::council {
namespace {

// These texts are stored on disk, so changing one affects the reading of runs saved earlier.
// "running" matters most: it is the status by which `load` picks the runs to end after a restart.
constexpr json::EnumName<RunStatus> kCouncilRunStatuses[] = {
    {"running", RunStatus::running},
    {"done", RunStatus::done},
    {"partial", RunStatus::partial},
    {"failed", RunStatus::failed},
};

// The first two are the states `is_live` accepts; a member in one of the other four keeps it when
// a restart ends the run.
constexpr json::EnumName<MemberState> kCouncilMemberStates[] = {
    {"starting", MemberState::starting}, {"running", MemberState::running},
    {"done", MemberState::done},         {"stopped", MemberState::stopped},
    {"failed", MemberState::failed},     {"invalid_output", MemberState::invalid_output},
};

// clang-format off
constexpr auto kSource = json::record_nulls_absent<Source>(
    "struct Source",
    json::opt("alias", &Source::alias),
    json::req("project_id", &Source::project_id),
    json::req("repo", &Source::repo),
    json::req("path", &Source::path),
    json::req("head", &Source::head),
    json::req("tree", &Source::tree));

constexpr auto kTree = json::record_nulls_absent<Tree>(
    "struct Tree",
    json::opt("alias", &Tree::alias),
    json::req("project_id", &Tree::project_id),
    json::req("worktree_id", &Tree::worktree_id),
    json::req("path", &Tree::path),
    json::req("head", &Tree::head),
    json::req("seed", &Tree::seed),
    json::opt("end", &Tree::end),
    json::opt("branch", &Tree::branch));

constexpr auto kRoot = json::record<Root>(
    "struct Root",
    json::req("worktree_id", &Root::worktree_id),
    json::req("path", &Root::path));

// `Engine::member` finds a member by its position in the run's list and not by the stored "index",
// so the two have to agree: the member with index 2 must be third in the list. The "action" key
// has to allow for no value, since a restart clears it on members that were still live.
constexpr auto kMember = json::record_nulls_absent<Member>(
    "struct Member",
    json::req("index", &Member::index),
    json::req("backend", &Member::backend),
    json::opt_or_null("model", &Member::model),
    json::opt_or_null("effort", &Member::effort),
    json::req("vendor", &Member::vendor),
    json::req("state", &Member::state),
    json::opt_or_null("agent_id", &Member::agent_id),
    json::opt_or_null("started_ts", &Member::started_ts),
    json::opt_or_null("ended_ts", &Member::ended_ts),
    json::opt_or_null("action", &Member::action),
    json::def("reply", &Member::reply),
    json::opt_or_null("data", &Member::data),
    json::opt_or_null("data_error", &Member::data_error),
    json::opt_or_null("error", &Member::error),
    json::def("files", &Member::files),
    json::def("trees", &Member::trees),
    json::opt_or_null("root", &Member::root),
    json::def("reminded", &Member::reminded),
    json::def("settled", &Member::settled),
    json::def("opened", &Member::opened),
    json::def("removed", &Member::removed));

// "run_id" becomes both the key in the run table and the folder the run is saved to, and `load`
// leaves out a run whose id is not a plain path component. A field added as required would concern
// files written before it existed too, because `read_run` discards the whole run on any decode
// error.
constexpr auto kRunState = json::record_nulls_absent<RunState>(
    "struct RunState",
    json::req("run_id", &RunState::run_id),
    json::req("council_id", &RunState::council_id),
    json::req("council_name", &RunState::council_name),
    json::req("instruction", &RunState::instruction),
    json::req("prompt", &RunState::prompt),
    json::req("contract", &RunState::contract),
    json::opt_or_null("caller_agent_id", &RunState::caller_agent_id),
    json::req("caller_worktree_id", &RunState::caller_worktree_id),
    json::opt_or_null("key", &RunState::key),
    json::req("status", &RunState::status),
    json::opt_or_null("reason", &RunState::reason),
    json::req("created_ts", &RunState::created_ts),
    json::opt_or_null("ended_ts", &RunState::ended_ts),
    json::opt_or_null("schema", &RunState::schema),
    json::req("sources", &RunState::sources),
    json::opt_or_null("hub_root", &RunState::hub_root),
    json::req("members", &RunState::members));
// clang-format on

}  // namespace

// A new status needs a row in the table, since this lookup and the decode below both depend on it.
std::string_view name(RunStatus s) { return json::enum_name(kCouncilRunStatuses, s); }
void decode(const Json& v, RunStatus& out, json::Reader& r) {
  json::decode_enum(v, out, r, kCouncilRunStatuses, "enum RunStatus");
}
std::string_view name(MemberState s) { return json::enum_name(kCouncilMemberStates, s); }
void decode(const Json& v, MemberState& out, json::Reader& r) {
  json::decode_enum(v, out, r, kCouncilMemberStates, "enum MemberState");
}
// Decides which members a restart marks as failed. A new state in which an agent is still at work
// belongs here; otherwise such a member would be settled after a restart while still showing that
// state.
bool is_live(MemberState s) { return s == MemberState::starting || s == MemberState::running; }

OJson Source::to_ojson() const { return kSource.to_ojson(*this); }
OJson Tree::to_ojson() const { return kTree.to_ojson(*this); }
OJson Root::to_ojson() const { return kRoot.to_ojson(*this); }
OJson Member::to_ojson() const { return kMember.to_ojson(*this); }
OJson RunState::to_ojson() const { return kRunState.to_ojson(*this); }

// These overloads differ only in the type of `out`, so the field being filled selects the table.
void decode(const Json& v, Source& out, json::Reader& r) { kSource.decode(v, out, r); }
void decode(const Json& v, Tree& out, json::Reader& r) { kTree.decode(v, out, r); }
void decode(const Json& v, Root& out, json::Reader& r) { kRoot.decode(v, out, r); }
void decode(const Json& v, Member& out, json::Reader& r) { kMember.decode(v, out, r); }
void decode(const Json& v, RunState& out, json::Reader& r) { kRunState.decode(v, out, r); }

}  // namespace talvo::council
