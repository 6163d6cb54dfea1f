// The client forms of the view records, and the strict reader of the one view kept in a file.

#include "wire/views.h"

#include <functional>

#include "base/json/json_fields.h"

namespace talvo::protocol {

// ---------------------------------------------------------------------------------------------
// Agentflows

namespace {

// clang-format off
constexpr auto kRunSummary = json::record<RunSummary>(
    "struct RunSummary",
    json::req("id", &RunSummary::id),
    json::req("status", &RunSummary::status),
    json::req("pip", &RunSummary::pip),
    json::req("created_ts", &RunSummary::created_ts),
    json::opt("ended_ts", &RunSummary::ended_ts),
    json::opt("task_id", &RunSummary::task_id));
// clang-format on

// clang-format off
constexpr auto kFlowSummary = json::record<FlowSummary>(
    "struct FlowSummary",
    json::req("id", &FlowSummary::id),
    json::req("name", &FlowSummary::name),
    json::req("rev", &FlowSummary::rev),
    json::req("enabled", &FlowSummary::enabled),
    json::req("pip", &FlowSummary::pip),
    json::req("runs", &FlowSummary::runs),
    json::def_nonempty("hint", &FlowSummary::hint),
    json::opt("cron", &FlowSummary::cron));
// clang-format on

// clang-format off
constexpr auto kReplanInfo = json::record_or_array<ReplanInfo>(
    "struct ReplanInfo",
    json::req("node", &ReplanInfo::node),
    json::req("event_id", &ReplanInfo::event_id),
    json::req("reason", &ReplanInfo::reason));
// clang-format on

// clang-format off
constexpr auto kTaskPlanNodeView = json::record<TaskPlanNodeView>(
    "struct TaskPlanNodeView",
    json::req("id", &TaskPlanNodeView::id),
    json::req("name", &TaskPlanNodeView::name),
    json::req("kind", &TaskPlanNodeView::kind),
    json::opt("target", &TaskPlanNodeView::target),
    json::req("wait_all", &TaskPlanNodeView::wait_all),
    json::req("status", &TaskPlanNodeView::status),
    json::opt("outcome", &TaskPlanNodeView::outcome),
    json::opt("agent_id", &TaskPlanNodeView::agent_id),
    json::opt("council_run_id", &TaskPlanNodeView::council_run_id),
    json::opt("worktree_id", &TaskPlanNodeView::worktree_id),
    json::opt("checkpoint", &TaskPlanNodeView::checkpoint),
    json::req("rounds", &TaskPlanNodeView::rounds));
// clang-format on

// clang-format off
constexpr auto kTaskPlanRunView = json::record<TaskPlanRunView>(
    "struct TaskPlanRunView",
    json::req("flow_id", &TaskPlanRunView::flow_id),
    json::req("flow_name", &TaskPlanRunView::flow_name),
    json::req("run_id", &TaskPlanRunView::run_id),
    json::req("status", &TaskPlanRunView::status),
    json::req("paused", &TaskPlanRunView::paused),
    json::req("pip", &TaskPlanRunView::pip),
    json::req("started_ts", &TaskPlanRunView::started_ts),
    json::opt("finished_ts", &TaskPlanRunView::finished_ts),
    json::opt("stuck_node", &TaskPlanRunView::stuck_node),
    json::opt("replan", &TaskPlanRunView::replan),
    json::req("nodes", &TaskPlanRunView::nodes));
// clang-format on

// clang-format off
constexpr auto kWorktreeRun = json::record<WorktreeRun>(
    "struct WorktreeRun",
    json::req("flow_id", &WorktreeRun::flow_id),
    json::req("flow_name", &WorktreeRun::flow_name),
    json::req("run_id", &WorktreeRun::run_id),
    json::req("status", &WorktreeRun::status),
    json::req("pip", &WorktreeRun::pip),
    json::opt("stuck_node", &WorktreeRun::stuck_node));
// clang-format on

// clang-format off
constexpr auto kIntegrationInfo = json::record<IntegrationInfo>(
    "struct IntegrationInfo",
    json::req("provider", &IntegrationInfo::provider),
    json::req("label", &IntegrationInfo::label),
    json::req("topics", &IntegrationInfo::topics));
// clang-format on

}  // namespace

// The keys come only from the kRunSummary table above, so a field added to the struct reaches the
// client once it has an entry there. The other to_json methods in this file work the same way with
// their own tables.
Json RunSummary::to_json() const { return kRunSummary.to_json(*this); }
// Builds the same object as to_json and merges its keys into a row the caller already holds, so
// the run's fields sit beside the row's own instead of nested under a key.
void RunSummary::write_into(Json& row) const { row.update(kRunSummary.to_json(*this)); }

Json FlowSummary::to_json() const { return kFlowSummary.to_json(*this); }

// One table, kReplanInfo, drives both written forms and the decoder below. Renaming a key there
// therefore changes what is read back as well as what is written.
Json ReplanInfo::to_json() const { return kReplanInfo.to_json(*this); }
OJson ReplanInfo::to_ojson() const { return kReplanInfo.to_ojson(*this); }
// The result goes into out and nothing is returned, so the caller has to learn of a bad value
// through the reader r.
void decode(const Json& v, ReplanInfo& out, json::Reader& r) { kReplanInfo.decode(v, out, r); }

Json TaskPlanNodeView::to_json() const { return kTaskPlanNodeView.to_json(*this); }
// Gives finished JSON text rather than a Json value. TaskPlanRuns splices this string unchanged
// into an array, so it must stay one complete JSON value with nothing before or after it.
std::string TaskPlanRunView::text() const { return json::dump(kTaskPlanRunView.to_json(*this)); }

namespace {

// The JSON array of runs whose texts are `texts`.
template <class Texts>
std::string join_texts(const Texts& texts) {
  // Starts with the two brackets, then counts each text plus one comma. Two texts of 2 bytes give
  // 2 + 3 + 3 = 8, while the result [{},{}] has 7, because the last text has no comma after it.
  // The reserve is thus large enough for the appends below never to reallocate.
  std::size_t bytes = 2;
  for (const std::string& t : texts) bytes += t.size() + 1;
  std::string out;
  out.reserve(bytes);
  out += '[';
  // Texts are copied as they are, with no parsing or escaping, so the output is valid JSON only if
  // each text already is. Declaring the loop variable as a const string reference lets the same
  // template take a vector of strings or of reference wrappers.
  for (const std::string& t : texts) {
    // A size above 1 means something already follows the opening bracket, so the first text gets
    // no comma and later ones do. This relies on texts not being empty: an empty first text would
    // leave the size at 1.
    if (out.size() > 1) out += ',';
    out += t;
  }
  // With no texts the loop adds nothing and the result is [], the same string that text() gives
  // when there is no shown_.
  out += ']';
  return out;
}

}  // namespace

// Encodes every run once, here, so that later calls to text() and to_json() reuse the joined
// string. An empty list still creates a Shown, holding no runs and the text [].
TaskPlanRuns::TaskPlanRuns(List runs) {
  std::vector<std::string> texts;
  texts.reserve(runs.size());
  for (const auto& run : runs) texts.push_back(run.text());
  // Has to come before the next statement, which moves the runs away. The text is made from the
  // runs in list order, so list() and text() describe the same sequence.
  std::string text = join_texts(texts);
  // List and text are stored together behind a pointer to const, so neither can be changed through
  // it without the other. New runs mean building a new Shown.
  shown_ = std::make_shared<const Shown>(Shown{std::move(runs), std::move(text)});
}

// Does the constructor's work for runs that already carry their text: nothing is encoded again,
// only copied and joined. The pointers are dereferenced unchecked, so none may be null, and each
// kept text must match its view, since the two are not compared.
TaskPlanRuns::Shown TaskPlanRuns::join(const std::vector<std::shared_ptr<const KeptPlanRun>>& runs) {
  Shown out;
  out.runs.reserve(runs.size());
  // Refers to the kept strings instead of copying them. The references hold because the caller's
  // vector keeps each run alive until this function returns, and join_texts copies the bytes into
  // its own string before that.
  std::vector<std::reference_wrapper<const std::string>> texts;
  texts.reserve(runs.size());
  for (const auto& run : runs) {
    // View and text are added in the same pass, which keeps the list and the joined array in the
    // same order.
    out.runs.push_back(run->view);
    texts.emplace_back(run->text);
  }
  out.text = join_texts(texts);
  return out;
}

// Returns a reference, not a copy. Without a shown_ it refers to one static empty list, so callers
// need no null check; otherwise the list belongs to shown_ and must not be used after that Shown
// is released.
const TaskPlanRuns::List& TaskPlanRuns::list() const {
  static const List none;
  return shown_ ? shown_->runs : none;
}

const std::string& TaskPlanRuns::text() const {
  // Spelled exactly as join_texts writes an empty array, so an object without a shown_ and one
  // built from an empty list read the same.
  static const std::string none = "[]";
  return shown_ ? shown_->text : none;
}

Json TaskPlanRuns::to_json() const {
  // This return has to cover a null shown_, because the next line dereferences it without a check.
  if (empty()) return Json::array();
  // Passes on the text joined earlier instead of encoding the runs and their nodes again.
  return json::written(shown_->text);
}

Json WorktreeRun::to_json() const { return kWorktreeRun.to_json(*this); }
Json IntegrationInfo::to_json() const { return kIntegrationInfo.to_json(*this); }

namespace {

// clang-format off
constexpr auto kKeptWorktreeView = json::record<KeptWorktreeView>(
    "struct KeptWorktreeView",
    json::req("was", &KeptWorktreeView::was),
    json::req("repo", &KeptWorktreeView::repo),
    json::opt("path", &KeptWorktreeView::path),
    json::opt("branch", &KeptWorktreeView::branch),
    json::req("why", &KeptWorktreeView::why),
    json::req("request", &KeptWorktreeView::request),
    json::req("at_ms", &KeptWorktreeView::at_ms));
// clang-format on

}  // namespace

Json KeptWorktreeView::to_json() const { return kKeptWorktreeView.to_json(*this); }

// ---------------------------------------------------------------------------------------------
// The snapshot and its entity views

namespace {

// clang-format off
constexpr auto kWorktreeView = json::record<WorktreeView>(
    "struct WorktreeView",
    json::req("id", &WorktreeView::id),
    json::req("path", &WorktreeView::path),
    json::req("name", &WorktreeView::name),
    json::req("is_main", &WorktreeView::is_main),
    json::req("lost", &WorktreeView::lost),
    json::req("dirty", &WorktreeView::dirty),
    json::def_true("merged", &WorktreeView::merged),
    json::opt("branch", &WorktreeView::branch),
    json::opt("task", &WorktreeView::task),
    json::opt("run", &WorktreeView::run),
    json::opt("setup", &WorktreeView::setup));
// clang-format on

// clang-format off
constexpr auto kProjectView = json::record<ProjectView>(
    "struct ProjectView",
    json::req("id", &ProjectView::id),
    json::req("path", &ProjectView::path),
    json::req("name", &ProjectView::name),
    json::opt("alias", &ProjectView::alias),
    json::req("kind", &ProjectView::kind),
    json::opt("base_branch", &ProjectView::base_branch),
    json::opt("worktree_dir", &ProjectView::worktree_dir),
    json::opt("setup_script", &ProjectView::setup_script),
    json::req("managed", &ProjectView::managed),
    json::req("worktrees", &ProjectView::worktrees));
// clang-format on

// clang-format off
constexpr auto kTaskMountView = json::record<TaskMountView>(
    "struct TaskMountView",
    json::req("alias", &TaskMountView::alias),
    json::req("project_id", &TaskMountView::project_id),
    json::req("project_name", &TaskMountView::project_name),
    json::req("worktree_id", &TaskMountView::worktree_id),
    json::req("path", &TaskMountView::path),
    json::opt("branch", &TaskMountView::branch),
    json::req("is_main", &TaskMountView::is_main),
    json::req("created_by_task", &TaskMountView::created_by_task),
    json::req("dirty", &TaskMountView::dirty),
    json::def_true("merged", &TaskMountView::merged),
    json::req("lost", &TaskMountView::lost));
// clang-format on

// clang-format off
constexpr auto kTaskHubView = json::record<TaskHubView>(
    "struct TaskHubView",
    json::req("slug", &TaskHubView::slug),
    json::req("root_dir", &TaskHubView::root_dir),
    json::req("root_worktree_id", &TaskHubView::root_worktree_id),
    json::req("mounts", &TaskHubView::mounts));
// clang-format on

// clang-format off
constexpr auto kTaskView = json::record<TaskView>(
    "struct TaskView",
    json::req("id", &TaskView::id),
    json::opt("project_id", &TaskView::project_id),
    json::opt("title", &TaskView::title),
    json::req("title_locked", &TaskView::title_locked),
    json::opt("brief", &TaskView::brief),
    json::req("sources", &TaskView::sources),
    json::opt("done_ts", &TaskView::done_ts),
    json::opt("canceled_ts", &TaskView::canceled_ts),
    json::req("created_ts", &TaskView::created_ts),
    json::req("stage", &TaskView::stage),
    json::req("stage_ts", &TaskView::stage_ts),
    json::opt("worktree_id", &TaskView::worktree_id),
    json::opt("branch", &TaskView::branch),
    json::opt("lead_agent_id", &TaskView::lead_agent_id),
    json::opt("last_update", &TaskView::last_update),
    json::opt("archived_ts", &TaskView::archived_ts),
    json::opt("hub", &TaskView::hub),
    json::def_nonempty("mount_history", &TaskView::mount_history),
    json::def_nonempty("plan_runs", &TaskView::plan_runs));
// clang-format on

// clang-format off
constexpr auto kBgItem = json::record<BgItem>(
    "struct BgItem",
    json::req("kind", &BgItem::kind),
    json::req("id", &BgItem::id),
    json::req("label", &BgItem::label),
    json::req("cancellable", &BgItem::cancellable));
// clang-format on

// clang-format off
constexpr auto kAgentView = json::record<AgentView>(
    "struct AgentView",
    json::req("id", &AgentView::id),
    json::req("worktree_id", &AgentView::worktree_id),
    json::req("summary", &AgentView::summary),
    json::opt("title_override", &AgentView::title_override),
    json::opt("session_id", &AgentView::session_id),
    json::req("status", &AgentView::status),
    json::req("unread_done", &AgentView::unread_done),
    json::req("unread", &AgentView::unread),
    json::req("last_activity", &AgentView::last_activity),
    json::req("created_ts", &AgentView::created_ts),
    json::req("queue_len", &AgentView::queue_len),
    json::req("queued", &AgentView::queued),
    json::req("queued_ids", &AgentView::queued_ids),
    json::def_nonempty("queued_attachments", &AgentView::queued_attachments),
    json::req("backend", &AgentView::backend),
    json::req("starting", &AgentView::starting),
    json::req("alive", &AgentView::alive),
    json::req("stale", &AgentView::stale),
    json::req("can_reload", &AgentView::can_reload),
    json::req("can_steer", &AgentView::can_steer),
    json::opt("flow", &AgentView::flow),
    json::opt("flow_editor", &AgentView::flow_editor),
    json::opt("council_editor", &AgentView::council_editor),
    json::req("auto_allow", &AgentView::auto_allow),
    json::def_true("force_off", &AgentView::force_off),
    json::def_true("skip_permissions", &AgentView::skip_permissions),
    json::opt("spawned_by", &AgentView::spawned_by),
    json::def_nonempty("notify", &AgentView::notify),
    json::def_nonempty("background", &AgentView::background));
// clang-format on

// clang-format off
constexpr auto kSnapshot = json::record<Snapshot>(
    "struct Snapshot",
    json::req("projects", &Snapshot::projects),
    json::req("agents", &Snapshot::agents),
    json::req("tasks", &Snapshot::tasks),
    json::req("flows", &Snapshot::flows),
    json::req("recent_lineups", &Snapshot::recent_lineups),
    json::def_nonempty("lineup_aliases", &Snapshot::lineup_aliases),
    json::req("integrations", &Snapshot::integrations),
    json::def_nonempty("kept_worktrees", &Snapshot::kept_worktrees));
// clang-format on

}  // namespace

// Writes whatever git columns the view holds at this moment. A worktree that fill_git_mode
// skipped, such as a lost one, goes out with the bare columns.
Json WorktreeView::to_json() const { return kWorktreeView.to_json(*this); }
// Does no filtering of its own: hidden worktrees were already left out when project_view built the
// list.
Json ProjectView::to_json() const { return kProjectView.to_json(*this); }
// When the registry no longer has the mount's worktree, mount_view sets only lost and leaves path
// and is_main at their defaults, so those two mean nothing in that case.
Json TaskMountView::to_json() const { return kTaskMountView.to_json(*this); }
Json TaskHubView::to_json() const { return kTaskHubView.to_json(*this); }
// build_task_view does not set plan_runs, so runs that should appear must be put on the view
// before this call. The hub is set only for a task that has one.
Json TaskView::to_json() const { return kTaskView.to_json(*this); }
Json BgItem::to_json() const { return kBgItem.to_json(*this); }
// agent_view fills only what the registry records. The queue fields come from collect_queues, and
// starting, alive, stale, can_steer and background must also be set by a later step, or they go
// out at their defaults.
Json AgentView::to_json() const { return kAgentView.to_json(*this); }
// The last step, after snapshot_bare, collect_queues and one of the fill_git calls, because
// columns filled later do not reach a value already made. snapshot_bare leaves flows, integrations
// and kept_worktrees unset.
Json Snapshot::to_json() const { return kSnapshot.to_json(*this); }

}  // namespace talvo::protocol
