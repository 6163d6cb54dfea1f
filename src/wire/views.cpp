// The client forms of the view records, and the strict reader of the one view kept in a file.

#include "wire/views.h"

#include <algorithm>
#include <cstdint>

namespace talvo::protocol {
namespace {

template <class T>
Json list(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item.to_json());
  return out;
}

// The three omission rules of the view tables.
template <class T>
void put_present(Json& j, const char* key, const std::optional<T>& value) {
  if (value) j[key] = *value;
}

template <class T>
void put_present_view(Json& j, const char* key, const std::optional<T>& value) {
  if (value) j[key] = value->to_json();
}

template <class T>
void put_not_empty(Json& j, const char* key, const std::vector<T>& items) {
  if (!items.empty()) j[key] = list(items);
}

void put_true(Json& j, const char* key, bool value) {
  if (value) j[key] = true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Agentflows

void RunSummary::write_into(Json& row) const {
  row["id"] = id;
  row["status"] = status;
  row["pip"] = pip;
  row["created_ts"] = created_ts;
  put_present(row, "ended_ts", ended_ts);
  put_present(row, "task_id", task_id);
}

Json RunSummary::to_json() const {
  Json j = Json::object();
  write_into(j);
  return j;
}

Json FlowSummary::to_json() const {
  Json j{{"id", id}, {"name", name}, {"rev", rev}, {"enabled", enabled}, {"pip", pip}, {"runs", list(runs)}};
  if (!hint.empty()) j["hint"] = hint;
  put_present(j, "cron", cron);
  return j;
}

Json ReplanInfo::to_json() const { return Json{{"node", node}, {"event_id", event_id}, {"reason", reason}}; }

OJson ReplanInfo::to_ojson() const {
  OJson o;
  o["node"] = node;
  o["event_id"] = event_id;
  o["reason"] = reason;
  return o;
}

void decode(const Json& v, ReplanInfo& out, json::Reader& r) {
  json::Fields f(v, r, "struct ReplanInfo", /*allow_array=*/true);
  if (!f.valid()) return;
  f.req("node", out.node);
  f.req("event_id", out.event_id);
  f.req("reason", out.reason);
  f.finish();
}

Json TaskPlanNodeView::to_json() const {
  Json j{{"id", id},         {"name", name},    {"kind", kind}, {"wait_all", wait_all},
         {"status", status}, {"rounds", rounds}};
  put_present(j, "target", target);
  put_present(j, "outcome", outcome);
  put_present(j, "agent_id", agent_id);
  put_present(j, "council_run_id", council_run_id);
  put_present(j, "worktree_id", worktree_id);
  put_present(j, "checkpoint", checkpoint);
  return j;
}

Json TaskPlanRunView::to_json() const {
  Json j{{"flow_id", flow_id},       {"flow_name", flow_name}, {"run_id", run_id},
         {"status", status},         {"paused", paused},       {"pip", pip},
         {"started_ts", started_ts}, {"nodes", list(nodes)}};
  put_present(j, "finished_ts", finished_ts);
  put_present(j, "stuck_node", stuck_node);
  put_present_view(j, "replan", replan);
  return j;
}

Json WorktreeRun::to_json() const {
  Json j{
      {"flow_id", flow_id}, {"flow_name", flow_name}, {"run_id", run_id}, {"status", status}, {"pip", pip}};
  put_present(j, "stuck_node", stuck_node);
  return j;
}

Json IntegrationInfo::to_json() const {
  return Json{{"provider", provider}, {"label", label}, {"topics", topics}};
}

// ---------------------------------------------------------------------------------------------
// The snapshot and its entity views

Json WorktreeView::to_json() const {
  Json j{{"id", id}, {"path", path}, {"name", name}, {"is_main", is_main}, {"lost", lost}, {"dirty", dirty}};
  put_true(j, "merged", merged);
  put_present(j, "branch", branch);
  put_present(j, "task", task);
  put_present_view(j, "run", run);
  put_present_view(j, "setup", setup);
  return j;
}

Json ProjectView::to_json() const {
  Json j{{"id", id},           {"path", path},
         {"name", name},       {"kind", protocol::name(kind)},
         {"managed", managed}, {"worktrees", list(worktrees)}};
  put_present(j, "alias", alias);
  put_present(j, "base_branch", base_branch);
  put_present(j, "worktree_dir", worktree_dir);
  put_present(j, "setup_script", setup_script);
  return j;
}

Json TaskMountView::to_json() const {
  Json j{{"alias", alias},
         {"project_id", project_id},
         {"project_name", project_name},
         {"worktree_id", worktree_id},
         {"path", path},
         {"is_main", is_main},
         {"created_by_task", created_by_task},
         {"dirty", dirty},
         {"lost", lost}};
  put_present(j, "branch", branch);
  put_true(j, "merged", merged);
  return j;
}

Json TaskHubView::to_json() const {
  return Json{{"slug", slug},
              {"root_dir", root_dir},
              {"root_worktree_id", root_worktree_id},
              {"mounts", list(mounts)}};
}

Json TaskView::to_json() const {
  Json j{{"id", id},
         {"title_locked", title_locked},
         {"sources", list(sources)},
         {"created_ts", created_ts},
         {"stage", stage.to_json()},
         {"stage_ts", stage_ts}};
  put_present(j, "project_id", project_id);
  put_present(j, "title", title);
  put_present(j, "brief", brief);
  put_present(j, "done_ts", done_ts);
  put_present(j, "canceled_ts", canceled_ts);
  put_present(j, "worktree_id", worktree_id);
  put_present(j, "branch", branch);
  put_present(j, "lead_agent_id", lead_agent_id);
  put_present_view(j, "last_update", last_update);
  put_present(j, "archived_ts", archived_ts);
  put_present_view(j, "hub", hub);
  put_not_empty(j, "mount_history", mount_history);
  put_not_empty(j, "plan_runs", plan_runs);
  return j;
}

Json BgItem::to_json() const {
  return Json{{"kind", kind}, {"id", id}, {"label", label}, {"cancellable", cancellable}};
}

Json AgentView::to_json() const {
  Json j{{"id", id},
         {"worktree_id", worktree_id},
         {"summary", summary},
         {"status", protocol::name(status)},
         {"unread_done", unread_done},
         {"unread", unread},
         {"last_activity", last_activity},
         {"created_ts", created_ts},
         {"queue_len", queue_len},
         {"queued", queued},
         {"queued_ids", queued_ids},
         {"backend", backend},
         {"starting", starting},
         {"alive", alive},
         {"stale", stale},
         {"can_reload", can_reload},
         {"can_steer", can_steer},
         {"auto_allow", auto_allow}};
  put_present(j, "title_override", title_override);
  put_present(j, "session_id", session_id);
  if (!queued_attachments.empty()) j["queued_attachments"] = queued_attachments;
  put_present_view(j, "flow", flow);
  put_present(j, "flow_editor", flow_editor);
  put_present(j, "council_editor", council_editor);
  put_true(j, "force_off", force_off);
  put_true(j, "skip_permissions", skip_permissions);
  put_present(j, "spawned_by", spawned_by);
  if (!notify.empty()) j["notify"] = notify;
  put_not_empty(j, "background", background);
  return j;
}

Json Snapshot::to_json() const {
  Json j{
      {"projects", list(projects)}, {"agents", list(agents)},           {"tasks", list(tasks)},
      {"flows", list(flows)},       {"recent_lineups", recent_lineups}, {"integrations", list(integrations)}};
  if (!lineup_aliases.empty()) j["lineup_aliases"] = lineup_aliases;
  return j;
}

}  // namespace talvo::protocol
