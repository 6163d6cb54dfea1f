// The JSON forms of the registry's records: how each is written to registry.json and read back,
// strictly or straight from the vectorised parser's document.

#include "store/registry/registry_records.h"

#include "base/json/json_dom.h"
#include "base/json/json_fields.h"
#include "store/registry/registry.h"

namespace talvo::registry {

using json::dom::Element;

// The quick readers (base/json/json_dom.h), declared before any reader of a list of them is made.
bool read_parsed(Element v, Stage& out);
// The output type picks the overload, so a list of records and a single record are read by the
// same function.
bool read_parsed(Element v, WorkItemRef& out);
bool read_parsed(Element v, TaskUpdateSummary& out);
bool read_parsed(Element v, TaskMount& out);
bool read_parsed(Element v, TaskMountMemory& out);
bool read_parsed(Element v, WorktreeRec& out);
// A hub holds a worktree record and a list of mounts, and a task holds a hub, so these readers
// nest. A false from an inner one has to reach the outermost caller.
bool read_parsed(Element v, TaskHub& out);
bool read_parsed(Element v, ProjectRec& out);
bool read_parsed(Element v, TaskRec& out);
bool read_parsed(Element v, AgentRec& out);
bool read_parsed(Element v, LegacySpaceMount& out);
// The list ends here because the whole Registry has no overload of its own: from_text_quick calls
// read_parsed on the kRegistry list directly.
bool read_parsed(Element v, LegacySpaceRec& out);

// ---------------------------------------------------------------------------------------------
// Stage

void decode(const Json& v, Stage& out, json::Reader& r) {
  // The type is checked first because get_ref to a string throws when the value holds anything
  // else. Returning here reports the error through the reader and leaves out unchanged.
  if (!v.is_string()) return r.invalid_type(v, "enum Stage");
  // Binds to the string inside v without copying it, so v must stay alive until the error message
  // below is built.
  const auto& s = v.get_ref<const std::string&>();
  const auto& names = Stage::names();
  // The position in the names table is the enum value, so table and enum must keep the same order.
  // For example "ready" is found at i = 3, and Stage::ready is the fourth enumerator, also 3.
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The comparison is exact: "Done", "on-hold" and "paused" fail here, though Stage::parse
    // accepts all three from typed text.
    if (names[i] == s) {
      out = static_cast<Stage::Value>(i);
      return;
    }
  }
  // Reached only when none of the ten names matched; out still has its earlier value. The names
  // are copied into a vector of views for the call, and the message quotes the rejected text.
  r.fail("unknown variant `" + s + "`, expected " +
         json::expected_variants(std::vector<std::string_view>(names.begin(), names.end())));
}

// Quick counterpart of the strict stage reader. It gives no reason for a refusal, only false, and
// writes out only on a match.
bool read_parsed(Element v, Stage& out) {
  std::string_view s;
  // The error code is tested instead of letting simdjson throw, so a number, null or object simply
  // gives false. The view points at text held by the parsed document, and it is used only inside
  // this call.
  if (v.get_string().get(s) != simdjson::SUCCESS) return false;
  const auto& names = Stage::names();
  // Uses the same table and the same index rule as the strict reader, so both turn a given string
  // into the same stage. A new stage needs its name in that table and no change here.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == s) {
      out = static_cast<Stage::Value>(i);
      return true;
    }
  }
  // An unknown stage name makes the quick read fail. Registry::from_text then reads the text again
  // strictly, and that pass words the error.
  return false;
}

// ---------------------------------------------------------------------------------------------
// Work items, log entries, mounts

namespace {

// clang-format off
constexpr auto kWorkItemRef = json::record<WorkItemRef>(
    "struct WorkItemRef",
    json::req("source", &WorkItemRef::source),
    json::req("kind", &WorkItemRef::kind),
    json::req("id", &WorkItemRef::id),
    json::req("url", &WorkItemRef::url));
// clang-format on

// clang-format off
constexpr auto kTaskUpdateSummary = json::record<TaskUpdateSummary>(
    "struct TaskUpdateSummary",
    json::req("ts", &TaskUpdateSummary::ts),
    json::req("kind", &TaskUpdateSummary::kind),
    json::req("text", &TaskUpdateSummary::text),
    json::req("by", &TaskUpdateSummary::by));
// clang-format on

// clang-format off
constexpr auto kTaskMount = json::record<TaskMount>(
    "struct TaskMount",
    json::req("alias", &TaskMount::alias),
    json::req("project_id", &TaskMount::project_id),
    json::req("worktree_id", &TaskMount::worktree_id),
    json::req("created_by_task", &TaskMount::created_by_task, "created_by_space"));
// clang-format on

// clang-format off
constexpr auto kTaskMountMemory = json::record<TaskMountMemory>(
    "struct TaskMountMemory",
    json::req("alias", &TaskMountMemory::alias),
    json::req("project_id", &TaskMountMemory::project_id),
    json::opt("branch", &TaskMountMemory::branch),
    json::req("created_by_task", &TaskMountMemory::created_by_task));
// clang-format on

}  // namespace

// Every form of this record, written or read, goes through kWorkItemRef. A field added to the
// struct but not to that list would be missing from the file and from both readers.
OJson WorkItemRef::to_ojson() const { return kWorkItemRef.to_ojson(*this); }
// Must give the same content as to_ojson, which holds because both walk the same field list in the
// same order.
void WorkItemRef::write_pretty(json::PrettyWriter& w) const { kWorkItemRef.write_pretty(w, *this); }
// For values passed around in memory. The keys come out sorted, so their order differs from the
// file's source, kind, id, url.
Json WorkItemRef::to_json() const { return kWorkItemRef.to_json(*this); }
// Problems are reported through r and not returned, so the caller has to look at the reader before
// relying on out.
void decode(const Json& v, WorkItemRef& out, json::Reader& r) { kWorkItemRef.decode(v, out, r); }
// On false, out may already hold some fields, so the caller must drop it.
bool read_parsed(Element v, WorkItemRef& out) { return kWorkItemRef.read_parsed(v, out); }

OJson TaskUpdateSummary::to_ojson() const { return kTaskUpdateSummary.to_ojson(*this); }
// The text is written straight to w, without an OJson tree being made first.
void TaskUpdateSummary::write_pretty(json::PrettyWriter& w) const {
  kTaskUpdateSummary.write_pretty(w, *this);
}
Json TaskUpdateSummary::to_json() const { return kTaskUpdateSummary.to_json(*this); }
// All four fields of a log entry are required, so an entry without "by" is an error even though
// the struct has an empty default for it.
void decode(const Json& v, TaskUpdateSummary& out, json::Reader& r) { kTaskUpdateSummary.decode(v, out, r); }
bool read_parsed(Element v, TaskUpdateSummary& out) { return kTaskUpdateSummary.read_parsed(v, out); }

OJson TaskMount::to_ojson() const { return kTaskMount.to_ojson(*this); }
void TaskMount::write_pretty(json::PrettyWriter& w) const { kTaskMount.write_pretty(w, *this); }
// "created_by_space" stands in kTaskMount as the older name of "created_by_task". A file that has
// both keys in one mount is refused by this strict reader.
void decode(const Json& v, TaskMount& out, json::Reader& r) { kTaskMount.decode(v, out, r); }
bool read_parsed(Element v, TaskMount& out) { return kTaskMount.read_parsed(v, out); }

// branch is the one optional field; alias, project_id and created_by_task are required when the
// record is read back.
OJson TaskMountMemory::to_ojson() const { return kTaskMountMemory.to_ojson(*this); }
void TaskMountMemory::write_pretty(json::PrettyWriter& w) const { kTaskMountMemory.write_pretty(w, *this); }
Json TaskMountMemory::to_json() const { return kTaskMountMemory.to_json(*this); }
void decode(const Json& v, TaskMountMemory& out, json::Reader& r) { kTaskMountMemory.decode(v, out, r); }
bool read_parsed(Element v, TaskMountMemory& out) { return kTaskMountMemory.read_parsed(v, out); }

// ---------------------------------------------------------------------------------------------
// Worktrees, hubs, projects

namespace {

// clang-format off
constexpr auto kWorktreeRec = json::record<WorktreeRec>(
    "struct WorktreeRec",
    json::req("id", &WorktreeRec::id),
    json::req("path", &WorktreeRec::path),
    json::req("name", &WorktreeRec::name),
    json::req("is_main", &WorktreeRec::is_main),
    json::req("lost", &WorktreeRec::lost),
    json::def("hidden", &WorktreeRec::hidden),
    json::opt("task", &WorktreeRec::task),
    json::read_only("work_item", &WorktreeRec::work_item),
    json::opt("setup", &WorktreeRec::setup));
// clang-format on

// clang-format off
constexpr auto kTaskHub = json::record<TaskHub>(
    "struct TaskHub",
    json::req("slug", &TaskHub::slug),
    json::req("root_dir", &TaskHub::root_dir),
    json::req("root_worktree_id", &TaskHub::root_worktree_id),
    json::opt("root_worktree", &TaskHub::root_worktree),
    json::def("mounts", &TaskHub::mounts));
// clang-format on

// clang-format off
constexpr auto kProjectRec = json::record<ProjectRec>(
    "struct ProjectRec",
    json::req("id", &ProjectRec::id),
    json::req("path", &ProjectRec::path),
    json::req("kind", &ProjectRec::kind),
    json::opt("alias", &ProjectRec::alias),
    json::def("worktrees", &ProjectRec::worktrees, "workspaces"),
    json::opt_or_null("base_branch", &ProjectRec::base_branch),
    json::opt_or_null("worktree_dir", &ProjectRec::worktree_dir),
    json::opt_or_null("setup_script", &ProjectRec::setup_script),
    json::def("managed", &ProjectRec::managed),
    json::def("hidden", &ProjectRec::hidden));
// clang-format on

}  // namespace

// work_item is listed as read_only, so it serves reading old files. Code that needs the link to
// last must keep it in a task's sources.
OJson WorktreeRec::to_ojson() const { return kWorktreeRec.to_ojson(*this); }
void WorktreeRec::write_pretty(json::PrettyWriter& w) const { kWorktreeRec.write_pretty(w, *this); }
void decode(const Json& v, WorktreeRec& out, json::Reader& r) { kWorktreeRec.decode(v, out, r); }
bool read_parsed(Element v, WorktreeRec& out) { return kWorktreeRec.read_parsed(v, out); }

OJson TaskHub::to_ojson() const { return kTaskHub.to_ojson(*this); }
void TaskHub::write_pretty(json::PrettyWriter& w) const { kTaskHub.write_pretty(w, *this); }
// Reads the nested root_worktree and mounts too, so an error inside one mount is an error of the
// whole hub.
void decode(const Json& v, TaskHub& out, json::Reader& r) { kTaskHub.decode(v, out, r); }
bool read_parsed(Element v, TaskHub& out) { return kTaskHub.read_parsed(v, out); }

// The list treats unset optional fields in two ways: alias uses opt and is left out, while
// base_branch, worktree_dir and setup_script use opt_or_null and appear as null. Swapping one kind
// for the other changes the file.
OJson ProjectRec::to_ojson() const { return kProjectRec.to_ojson(*this); }
void ProjectRec::write_pretty(json::PrettyWriter& w) const { kProjectRec.write_pretty(w, *this); }
// "workspaces" is accepted in place of "worktrees". Writing uses the current name, so a project
// read from an older file is saved with the new key.
void decode(const Json& v, ProjectRec& out, json::Reader& r) { kProjectRec.decode(v, out, r); }
bool read_parsed(Element v, ProjectRec& out) { return kProjectRec.read_parsed(v, out); }

// ---------------------------------------------------------------------------------------------
// Tasks

namespace {

// clang-format off
constexpr auto kTaskRec = json::record<TaskRec>(
    "struct TaskRec",
    json::req("id", &TaskRec::id),
    json::opt("project_id", &TaskRec::project_id),
    json::opt("title", &TaskRec::title),
    json::def("title_locked", &TaskRec::title_locked),
    json::opt("brief", &TaskRec::brief, "notes"),
    json::def("sources", &TaskRec::sources),
    json::opt("done_ts", &TaskRec::done_ts),
    json::opt("canceled_ts", &TaskRec::canceled_ts),
    json::req("created_ts", &TaskRec::created_ts),
    json::def("stage", &TaskRec::stage),
    json::def("stage_ts", &TaskRec::stage_ts),
    json::opt("worktree_id", &TaskRec::worktree_id),
    json::opt("branch", &TaskRec::branch),
    json::opt("hub", &TaskRec::hub),
    json::def_nonempty("mount_history", &TaskRec::mount_history),
    json::opt("lead_agent_id", &TaskRec::lead_agent_id),
    json::opt("last_update", &TaskRec::last_update),
    json::opt("archived_ts", &TaskRec::archived_ts));
// clang-format on

}  // namespace

// mount_history is listed with def_nonempty while sources uses plain def, so the two lists are not
// handled alike when empty.
OJson TaskRec::to_ojson() const { return kTaskRec.to_ojson(*this); }
void TaskRec::write_pretty(json::PrettyWriter& w) const { kTaskRec.write_pretty(w, *this); }
// "notes" is taken as the older name of "brief", and the nested hub, sources, mount history and
// last update are read along with the task.
void decode(const Json& v, TaskRec& out, json::Reader& r) { kTaskRec.decode(v, out, r); }
// One unreadable part, such as a stage name outside the ten, refuses the whole task and with it
// the quick read of the registry.
bool read_parsed(Element v, TaskRec& out) { return kTaskRec.read_parsed(v, out); }

// ---------------------------------------------------------------------------------------------
// Agents

namespace {

// The file and the client value share this list, so their keys never drift apart.
// clang-format off
constexpr auto kAgentRec = json::record<AgentRec>(
    "struct AgentRec",
    json::req("id", &AgentRec::id),
    json::req("worktree_id", &AgentRec::worktree_id, "workspace_id"),
    json::def("summary", &AgentRec::summary, "title"),
    json::opt("title_override", &AgentRec::title_override),
    json::req("status", &AgentRec::status),
    json::def("unread_done", &AgentRec::unread_done),
    json::def("unread_count", &AgentRec::unread_count),
    json::def("last_activity", &AgentRec::last_activity),
    json::def("created_ts", &AgentRec::created_ts),
    json::req("backend", &AgentRec::backend),
    json::opt_or_null("grok_session_id", &AgentRec::grok_session_id),
    json::opt("session_cwd", &AgentRec::session_cwd),
    json::opt_or_null("grok_pid", &AgentRec::grok_pid),
    json::def("summary_locked", &AgentRec::summary_locked, "title_locked"),
    json::opt("flow", &AgentRec::flow),
    json::opt("flow_editor", &AgentRec::flow_editor),
    json::opt("council", &AgentRec::council),
    json::opt("council_editor", &AgentRec::council_editor),
    json::def_true("auto_allow", &AgentRec::auto_allow),
    json::def_true("force_off", &AgentRec::force_off),
    json::def_true("skip_permissions", &AgentRec::skip_permissions),
    json::opt("config", &AgentRec::config),
    json::def_nonempty("notify", &AgentRec::notify),
    json::opt("spawned_by", &AgentRec::spawned_by));
// clang-format on

}  // namespace

OJson AgentRec::to_ojson() const { return kAgentRec.to_ojson(*this); }
void AgentRec::write_pretty(json::PrettyWriter& w) const { kAgentRec.write_pretty(w, *this); }
// Uses the list that writes the file, so a key renamed there changes what clients receive as well.
Json AgentRec::to_json() const { return kAgentRec.to_json(*this); }

// The strict reader does one thing beyond the field list: it resets the member that the list does
// not know.
void decode(const Json& v, AgentRec& out, json::Reader& r) {
  kAgentRec.decode(v, out, r);
  // can_reload is not in kAgentRec, so decoding leaves it alone. Without this line, an AgentRec
  // that is reused as out would keep the flag of the agent it held before.
  out.can_reload = false;
}

bool read_parsed(Element v, AgentRec& out) {
  // Done before the read, so the flag is cleared even when read_parsed returns false.
  out.can_reload = false;
  return kAgentRec.read_parsed(v, out);
}

// ---------------------------------------------------------------------------------------------
// Legacy spaces

namespace {

// Here "created_by_space" is the current key and not an older name, as it is in kTaskMount. The
// legacy records have readers only, so neither this list nor kLegacySpaceRec is used for writing.
constexpr auto kLegacySpaceMount =
    json::record<LegacySpaceMount>("struct LegacySpaceMount", json::req("alias", &LegacySpaceMount::alias),
                                   json::req("project_id", &LegacySpaceMount::project_id),
                                   json::req("worktree_id", &LegacySpaceMount::worktree_id),
                                   json::req("created_by_space", &LegacySpaceMount::created_by_space));

// clang-format off
constexpr auto kLegacySpaceRec = json::record<LegacySpaceRec>(
    "struct LegacySpaceRec",
    json::req("id", &LegacySpaceRec::id),
    json::req("name", &LegacySpaceRec::name),
    json::req("slug", &LegacySpaceRec::slug),
    json::req("root_dir", &LegacySpaceRec::root_dir),
    json::req("root_worktree_id", &LegacySpaceRec::root_worktree_id),
    json::opt("root_worktree", &LegacySpaceRec::root_worktree),
    json::def("mounts", &LegacySpaceRec::mounts),
    json::req("created_ts", &LegacySpaceRec::created_ts));
// clang-format on

}  // namespace

void decode(const Json& v, LegacySpaceMount& out, json::Reader& r) { kLegacySpaceMount.decode(v, out, r); }
bool read_parsed(Element v, LegacySpaceMount& out) { return kLegacySpaceMount.read_parsed(v, out); }
// Reads the nested mounts and the optional root worktree as well; the latter uses the same
// WorktreeRec rules as a project's worktrees.
void decode(const Json& v, LegacySpaceRec& out, json::Reader& r) { kLegacySpaceRec.decode(v, out, r); }
bool read_parsed(Element v, LegacySpaceRec& out) { return kLegacySpaceRec.read_parsed(v, out); }

// ---------------------------------------------------------------------------------------------
// The whole file

namespace {

// clang-format off
constexpr auto kRegistry = json::record<Registry>(
    "struct Registry",
    json::req("projects", &Registry::projects),
    json::req("agents", &Registry::agents),
    json::def("tasks", &Registry::tasks),
    json::def("spaces", &Registry::spaces),
    json::def("recent_lineups", &Registry::recent_lineups),
    json::def("lineup_aliases", &Registry::lineup_aliases));
// clang-format on

}  // namespace

// Only "projects" and "agents" are required, so {"projects": [], "agents": []} is a complete
// registry, while {} is an error.
void decode(const Json& v, Registry& out, json::Reader& r) { kRegistry.decode(v, out, r); }

// The slower path, and the one that can say why a text was refused.
Result<Registry> Registry::from_text_strict(std::string_view text) { return json::from_str<Registry>(text); }

// Gives none for any failure, whether the text is not JSON or a record does not fit, without
// telling them apart. None therefore means "ask the strict reader", not "the file is bad".
std::optional<Registry> Registry::from_text_quick(std::string_view text, json::Tail tail) {
  // Owns the document that root() and all elements below it refer to, so it has to outlive the
  // read_parsed call.
  json::dom::Parsed parsed;
  if (!parsed.parse(text, tail)) return std::nullopt;
  // Filled locally, so a read that stops halfway discards the partial registry and the caller
  // never sees it.
  Registry reg;
  if (!kRegistry.read_parsed(parsed.root(), reg)) return std::nullopt;
  return reg;
}

// A text the quick reader accepts is parsed once; one it refuses is parsed a second time, and the
// strict result, value or error, is final.
Result<Registry> Registry::from_text(std::string_view text) {
  // quick is a named optional, so without the move every project, task and agent in it would be
  // copied into the result.
  if (auto quick = from_text_quick(text)) return std::move(*quick);
  return from_text_strict(text);
}

}  // namespace talvo::registry
