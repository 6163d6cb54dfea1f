// The JSON forms of the registry's records: how each is written to registry.json and read back.

#include "store/registry_records.h"

namespace talvo::registry {
namespace {

// The native text goes out unaltered, so the readers below can rebuild the same path from it.
std::string path_text(const stdfs::path& p) { return p.native(); }

// For keys that are written even without a value: an empty optional becomes null instead of a
// missing key. J is the JSON type being built, OJson for the file or Json for clients.
template <class J>
J text_or_null(const std::optional<std::string>& s) {
  // Both arms are wrapped in J because the conditional operator needs one common type.
  return s ? J(*s) : J(nullptr);
}

// Paths are held as paths and stored as text.
void req_path(json::Fields& f, std::string_view key, stdfs::path& out) {
  // The field reader fills a string, which is then moved into the path. The move happens even when
  // the read failed, so callers must look at the reader before they use the path.
  std::string s;
  f.req(key, s);
  out = std::move(s);
}

// As req_path, for a path that may be absent. The old value is dropped before the new one is set,
// so decoding into a used object cannot keep a stale path.
void opt_path(json::Fields& f, std::string_view key, std::optional<stdfs::path>& out) {
  std::optional<std::string> s;
  f.opt(key, s);
  out.reset();
  if (s) out = stdfs::path(std::move(*s));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Stage

void decode(const Json& v, Stage& out, json::Reader& r) {
  // Stages are matched by their exact, case-sensitive name. When nothing matches, out stays as it
  // was and the failure lists the accepted names.
  if (!v.is_string()) return r.invalid_type(v, "enum Stage");
  const auto& s = v.get_ref<const std::string&>();
  const auto& names = Stage::names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == s) {
      // The index is the enum value, so Stage::names() must list the names in the order of
      // Stage::Value, counted from 0: a match on the third name gives value 2. Inserting a name in
      // one list only would shift the stages that follow it.
      out = static_cast<Stage::Value>(i);
      return;
    }
  }
  r.fail("unknown variant `" + s + "`, expected " +
         json::expected_variants(std::vector<std::string_view>(names.begin(), names.end())));
}

// ---------------------------------------------------------------------------------------------
// Work items, log entries, mounts

OJson WorkItemRef::to_ojson() const {
  // OJson keeps keys in the order they are assigned, so in the to_ojson methods the order of the
  // lines is the order in the file.
  OJson o;
  o["source"] = source;
  o["kind"] = kind;
  o["id"] = id;
  o["url"] = url;
  return o;
}

Json WorkItemRef::to_json() const {
  return Json{{"source", source}, {"kind", kind}, {"id", id}, {"url", url}};
}

void decode(const Json& v, WorkItemRef& out, json::Reader& r) {
  json::Fields f(v, r, "struct WorkItemRef");
  if (!f.valid()) return;
  // All four are required; one missing key fails the record, and through the shared reader the
  // record that holds it.
  f.req("source", out.source);
  f.req("kind", out.kind);
  f.req("id", out.id);
  f.req("url", out.url);
}

OJson TaskUpdateSummary::to_ojson() const {
  OJson o;
  o["ts"] = ts;
  o["kind"] = kind;
  o["text"] = text;
  o["by"] = by;
  return o;
}

Json TaskUpdateSummary::to_json() const {
  return Json{{"ts", ts}, {"kind", kind}, {"text", text}, {"by", by}};
}

void decode(const Json& v, TaskUpdateSummary& out, json::Reader& r) {
  json::Fields f(v, r, "struct TaskUpdateSummary");
  if (!f.valid()) return;
  f.req("ts", out.ts);
  f.req("kind", out.kind);
  f.req("text", out.text);
  f.req("by", out.by);
}

OJson TaskMount::to_ojson() const {
  OJson o;
  o["alias"] = alias;
  o["project_id"] = project_id;
  o["worktree_id"] = worktree_id;
  o["created_by_task"] = created_by_task;
  return o;
}

void decode(const Json& v, TaskMount& out, json::Reader& r) {
  json::Fields f(v, r, "struct TaskMount");
  if (!f.valid()) return;
  f.req("alias", out.alias);
  f.req("project_id", out.project_id);
  f.req("worktree_id", out.worktree_id);
  // The second name is an alternative key accepted on reading. to_ojson writes only
  // created_by_task, so a record read under the other name changes its key when it is saved.
  f.req("created_by_task", out.created_by_task, {"created_by_space"});
}

OJson TaskMountMemory::to_ojson() const {
  OJson o;
  o["alias"] = alias;
  o["project_id"] = project_id;
  // An unknown branch leaves the key out instead of writing null, and the reader takes the missing
  // key as no branch.
  if (branch) o["branch"] = *branch;
  o["created_by_task"] = created_by_task;
  return o;
}

Json TaskMountMemory::to_json() const {
  // The key order of this list does not matter, since Json sorts its keys. The optional branch is
  // added afterwards because a braced list cannot leave out an entry.
  Json o{{"alias", alias}, {"project_id", project_id}, {"created_by_task", created_by_task}};
  if (branch) o["branch"] = *branch;
  return o;
}

void decode(const Json& v, TaskMountMemory& out, json::Reader& r) {
  json::Fields f(v, r, "struct TaskMountMemory");
  if (!f.valid()) return;
  f.req("alias", out.alias);
  f.req("project_id", out.project_id);
  f.opt("branch", out.branch);
  f.req("created_by_task", out.created_by_task);
}

// ---------------------------------------------------------------------------------------------
// Worktrees, hubs, projects

OJson WorktreeRec::to_ojson() const {
  OJson o;
  o["id"] = id;
  o["path"] = path_text(path);
  o["name"] = name;
  o["is_main"] = is_main;
  o["lost"] = lost;
  o["hidden"] = hidden;
  // task and setup appear only when they hold a value; the flags above are written even when
  // false, and the reader requires is_main and lost.
  if (task) o["task"] = *task;
  if (setup) o["setup"] = setup->to_ojson();
  return o;
}

void decode(const Json& v, WorktreeRec& out, json::Reader& r) {
  json::Fields f(v, r, "struct WorktreeRec");
  if (!f.valid()) return;
  f.req("id", out.id);
  req_path(f, "path", out.path);
  f.req("name", out.name);
  f.req("is_main", out.is_main);
  f.req("lost", out.lost);
  // hidden may be missing, and then keeps the value the record was constructed with.
  f.def("hidden", out.hidden);
  f.opt("task", out.task);
  f.opt("work_item", out.work_item);
  f.opt("setup", out.setup);
}

OJson TaskHub::to_ojson() const {
  OJson o;
  o["slug"] = slug;
  o["root_dir"] = path_text(root_dir);
  o["root_worktree_id"] = root_worktree_id;
  // The nested record is written through its own to_ojson, so a change to the worktree form
  // changes the hub form too.
  if (root_worktree) o["root_worktree"] = root_worktree->to_ojson();
  // Written even when there are no mounts, as []. The reader also accepts a missing key.
  OJson ms = OJson::array();
  for (const auto& m : mounts) ms.push_back(m.to_ojson());
  o["mounts"] = std::move(ms);
  return o;
}

void decode(const Json& v, TaskHub& out, json::Reader& r) {
  json::Fields f(v, r, "struct TaskHub");
  if (!f.valid()) return;
  f.req("slug", out.slug);
  req_path(f, "root_dir", out.root_dir);
  f.req("root_worktree_id", out.root_worktree_id);
  f.opt("root_worktree", out.root_worktree);
  f.def("mounts", out.mounts);
}

OJson ProjectRec::to_ojson() const {
  OJson o;
  o["id"] = id;
  o["path"] = path_text(path);
  o["kind"] = protocol::name(kind);
  // A missing alias leaves the key out, whereas base_branch, worktree_dir and setup_script below
  // are written as null. The two styles are part of the file's form, so keep each key in its own.
  if (alias) o["alias"] = *alias;
  OJson wts = OJson::array();
  for (const auto& w : worktrees) wts.push_back(w.to_ojson());
  o["worktrees"] = std::move(wts);
  o["base_branch"] = text_or_null<OJson>(base_branch);
  // text_or_null takes only an optional string, so the path is turned to text here and null is
  // chosen by hand.
  o["worktree_dir"] = worktree_dir ? OJson(path_text(*worktree_dir)) : OJson(nullptr);
  o["setup_script"] = text_or_null<OJson>(setup_script);
  o["managed"] = managed;
  o["hidden"] = hidden;
  return o;
}

void decode(const Json& v, ProjectRec& out, json::Reader& r) {
  json::Fields f(v, r, "struct ProjectRec");
  if (!f.valid()) return;
  f.req("id", out.id);
  req_path(f, "path", out.path);
  f.req("kind", out.kind);
  f.opt("alias", out.alias);
  // Projects whose list stands under "workspaces" are still read; saving writes it as "worktrees".
  f.def("worktrees", out.worktrees, {"workspaces"});
  f.opt("base_branch", out.base_branch);
  opt_path(f, "worktree_dir", out.worktree_dir);
  f.opt("setup_script", out.setup_script);
  f.def("managed", out.managed);
  f.def("hidden", out.hidden);
}

// ---------------------------------------------------------------------------------------------
// Tasks

OJson TaskRec::to_ojson() const {
  OJson o;
  o["id"] = id;
  if (project_id) o["project_id"] = *project_id;
  if (title) o["title"] = *title;
  o["title_locked"] = title_locked;
  if (brief) o["brief"] = *brief;
  OJson srcs = OJson::array();
  for (const auto& s : sources) srcs.push_back(s.to_ojson());
  o["sources"] = std::move(srcs);
  if (done_ts) o["done_ts"] = *done_ts;
  if (canceled_ts) o["canceled_ts"] = *canceled_ts;
  o["created_ts"] = created_ts;
  o["stage"] = stage.name();
  o["stage_ts"] = stage_ts;
  if (worktree_id) o["worktree_id"] = *worktree_id;
  if (branch) o["branch"] = *branch;
  if (hub) o["hub"] = hub->to_ojson();
  // Unlike sources, an empty history writes no key at all. The reader's f.def accepts that, so an
  // empty list survives a save and a load.
  if (!mount_history.empty()) {
    OJson mh = OJson::array();
    for (const auto& m : mount_history) mh.push_back(m.to_ojson());
    o["mount_history"] = std::move(mh);
  }
  if (lead_agent_id) o["lead_agent_id"] = *lead_agent_id;
  if (last_update) o["last_update"] = last_update->to_ojson();
  if (archived_ts) o["archived_ts"] = *archived_ts;
  return o;
}

void decode(const Json& v, TaskRec& out, json::Reader& r) {
  json::Fields f(v, r, "struct TaskRec");
  if (!f.valid()) return;
  f.req("id", out.id);
  f.opt("project_id", out.project_id);
  f.opt("title", out.title);
  f.def("title_locked", out.title_locked);
  // "notes" is an alternative key for the brief, and to_ojson writes the text back as "brief".
  f.opt("brief", out.brief, {"notes"});
  f.def("sources", out.sources);
  f.opt("done_ts", out.done_ts);
  f.opt("canceled_ts", out.canceled_ts);
  f.req("created_ts", out.created_ts);
  // A missing stage keeps the record's initial stage, but a stage name that is not in
  // Stage::names() fails the read instead of falling back to it.
  f.def("stage", out.stage);
  f.def("stage_ts", out.stage_ts);
  f.opt("worktree_id", out.worktree_id);
  f.opt("branch", out.branch);
  f.opt("hub", out.hub);
  f.def("mount_history", out.mount_history);
  f.opt("lead_agent_id", out.lead_agent_id);
  f.opt("last_update", out.last_update);
  f.opt("archived_ts", out.archived_ts);
}

// ---------------------------------------------------------------------------------------------
// Agents

namespace {

// Both key orders come from one list of members, so the file and the client value never drift.
template <class J>
J agent_value(const AgentRec& a) {
  // With OJson the assignments below set the key order of the file; with Json the keys are sorted
  // and the order here has no effect. A field added here reaches both forms, but it also needs a
  // line in decode to be read back.
  J o;
  o["id"] = a.id;
  o["worktree_id"] = a.worktree_id;
  o["summary"] = a.summary;
  if (a.title_override) o["title_override"] = *a.title_override;
  o["status"] = protocol::name(a.status);
  o["unread_done"] = a.unread_done;
  o["unread_count"] = a.unread_count;
  o["last_activity"] = a.last_activity;
  o["created_ts"] = a.created_ts;
  o["backend"] = a.backend;
  // Present even without a session, as null, and grok_pid below follows the same rule; the other
  // optional fields of an agent are left out when empty.
  o["grok_session_id"] = text_or_null<J>(a.grok_session_id);
  if (a.session_cwd) o["session_cwd"] = path_text(*a.session_cwd);
  o["grok_pid"] = a.grok_pid ? J(*a.grok_pid) : J(nullptr);
  o["summary_locked"] = a.summary_locked;
  // The nested record has to be built in the same JSON type as the outer one. The choice is made
  // at compile time, so each instantiation contains only the matching call.
  if constexpr (std::is_same_v<J, OJson>) {
    if (a.flow) o["flow"] = a.flow->to_ojson();
  } else {
    if (a.flow) o["flow"] = a.flow->to_json();
  }
  if (a.flow_editor) o["flow_editor"] = *a.flow_editor;
  if constexpr (std::is_same_v<J, OJson>) {
    if (a.council) o["council"] = a.council->to_ojson();
  } else {
    if (a.council) o["council"] = a.council->to_json();
  }
  if (a.council_editor) o["council_editor"] = *a.council_editor;
  // These three flags are written only when true, so a missing key has to mean false. Giving one
  // of them a true default in AgentRec would turn a saved false into true on the next load.
  if (a.auto_allow) o["auto_allow"] = true;
  if (a.force_off) o["force_off"] = true;
  if (a.skip_permissions) o["skip_permissions"] = true;
  // The explicit J converts the stored config to the key order of the value being built.
  if (a.config) o["config"] = J(*a.config);
  if (!a.notify.empty()) o["notify"] = a.notify;
  if (a.spawned_by) o["spawned_by"] = *a.spawned_by;
  return o;
}

}  // namespace

OJson AgentRec::to_ojson() const { return agent_value<OJson>(*this); }
Json AgentRec::to_json() const { return agent_value<Json>(*this); }

void decode(const Json& v, AgentRec& out, json::Reader& r) {
  json::Fields f(v, r, "struct AgentRec");
  if (!f.valid()) return;
  f.req("id", out.id);
  // Three fields here accept a second key: "workspace_id" for this one, "title" for summary and
  // "title_locked" for summary_locked. agent_value writes only the first names.
  f.req("worktree_id", out.worktree_id, {"workspace_id"});
  f.def("summary", out.summary, {"title"});
  f.opt("title_override", out.title_override);
  f.req("status", out.status);
  f.def("unread_done", out.unread_done);
  f.def("unread_count", out.unread_count);
  f.def("last_activity", out.last_activity);
  f.def("created_ts", out.created_ts);
  f.req("backend", out.backend);
  f.opt("grok_session_id", out.grok_session_id);
  opt_path(f, "session_cwd", out.session_cwd);
  f.opt("grok_pid", out.grok_pid);
  f.def("summary_locked", out.summary_locked, {"title_locked"});
  f.opt("flow", out.flow);
  f.opt("flow_editor", out.flow_editor);
  f.opt("council", out.council);
  f.opt("council_editor", out.council_editor);
  f.def("auto_allow", out.auto_allow);
  f.def("force_off", out.force_off);
  f.def("skip_permissions", out.skip_permissions);
  f.opt("config", out.config);
  f.def("notify", out.notify);
  f.opt("spawned_by", out.spawned_by);
  // Not a stored field: agent_value does not write it, and each read clears it, so a reused object
  // cannot carry over an old true.
  out.can_reload = false;
}

// ---------------------------------------------------------------------------------------------
// Legacy spaces

void decode(const Json& v, LegacySpaceMount& out, json::Reader& r) {
  json::Fields f(v, r, "struct LegacySpaceMount");
  if (!f.valid()) return;
  f.req("alias", out.alias);
  f.req("project_id", out.project_id);
  f.req("worktree_id", out.worktree_id);
  // The flag is required under this one name, the same key that the TaskMount reader takes as its
  // alternative.
  f.req("created_by_space", out.created_by_space);
}

// The hub fields carry the same keys as in TaskHub, but here they sit directly in the space beside
// its id, name and creation time. root_worktree and mounts may be missing.
void decode(const Json& v, LegacySpaceRec& out, json::Reader& r) {
  json::Fields f(v, r, "struct LegacySpaceRec");
  if (!f.valid()) return;
  f.req("id", out.id);
  f.req("name", out.name);
  f.req("slug", out.slug);
  req_path(f, "root_dir", out.root_dir);
  f.req("root_worktree_id", out.root_worktree_id);
  f.opt("root_worktree", out.root_worktree);
  f.def("mounts", out.mounts);
  f.req("created_ts", out.created_ts);
}

}  // namespace talvo::registry
