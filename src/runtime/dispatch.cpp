// Request dispatch: one request through the method registry, then the completion of a snapshot
// its reply carries; and the handshake and the snapshot themselves.
#include <algorithm>
#include <functional>
#include <string_view>

#include "base/common/log.h"

#include <fmt/format.h>

#include "agents/holder/holder.h"
#include "github/github.h"
#include "runtime/fission.h"
#include "runtime/methods.h"
#include "runtime/runtime.h"
#include "wire/snapshot.h"

namespace talvo::runtime {
namespace {

// Council members and agentflow nodes stay inside the plan the runtime runs for them.
constexpr Guards kGuards{.council_member = guard_council_member_fission,
                         .flow_node = guard_flow_node_fission};

bool has_github_source(const std::vector<protocol::TaskView>& tasks) {
  return std::any_of(tasks.begin(), tasks.end(), [](const protocol::TaskView& t) {
    return std::any_of(t.sources.begin(), t.sources.end(),
                       [](const registry::WorkItemRef& s) { return s.source == "github"; });
  });
}

const std::string* string_member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Runs `work` (request threads may block on git) and hands back what it returned, or nothing
// when it failed abnormally (an escaped exception), which is logged.
template <class T>
std::optional<T> guarded(const std::function<T()>& work) {
  try {
    return work();
  } catch (const std::exception& e) {
    log::write_stderr(fmt::format("runtime: adding git state to a snapshot failed: {}\n", e.what()));
    return std::nullopt;
  }
}

// Where a snapshot's integrations come from: none added, the quick check, or the full status.
enum class Integrations : std::uint8_t { keep, fast, full };

// Adds git state (cached only when `fast`) and the integrations to a snapshot; neither when that
// fails abnormally, since the registry's own view is still the truth to show.
void add_git_state(protocol::Snapshot& snap, bool fast, Integrations integrations) {
  const bool has_github = has_github_source(snap.tasks);
  auto filled = guarded<protocol::Snapshot>([&, snap]() mutable {
    registry::fill_git_mode(snap, fast);
    if (integrations == Integrations::fast) snap.integrations = github::integrations_fast(has_github);
    if (integrations == Integrations::full) snap.integrations = github::configured_integrations(has_github);
    return snap;
  });
  if (filled) {
    snap = std::move(*filled);
  } else {
    log::write_stderr("runtime: snapshot served without git state\n");
  }
}

// The first task view with that id.
const protocol::TaskView* task_by_id(const protocol::Snapshot& snap, const std::string& id) {
  const auto it = std::ranges::find(snap.tasks, id, &protocol::TaskView::id);
  return it == snap.tasks.end() ? nullptr : &*it;
}

// The handler's own task and mount views give way to those of the completed snapshot; a task the
// snapshot does not show keeps the handler's view, with the task's agentflow plan runs added.
void refresh_task_and_mount(Json& body, const protocol::Snapshot& snap, const protocol::TaskPlanRuns& runs) {
  if (!body.is_object() || !body.contains("task")) return;
  const std::string* task_id = string_member(body["task"], "id");
  if (task_id == nullptr) return;
  if (const protocol::TaskView* task = task_by_id(snap, *task_id)) {
    if (body.contains("mount") && task->hub) {
      if (const std::string* alias = string_member(body["mount"], "alias")) {
        const auto& mounts = task->hub->mounts;
        const auto m = std::ranges::find(mounts, *alias, &protocol::TaskMountView::alias);
        if (m != mounts.end()) body["mount"] = m->to_json();
      }
    }
    body["task"] = task->to_json();
    return;
  }
  if (runs.empty()) return;
  body["task"]["plan_runs"] = runs.to_json();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Handshake and snapshot

Result<protocol::HandshakeOk> Runtime::handshake(const protocol::Handshake& hello) {
  const std::uint32_t ours = config().protocol;
  if (hello.protocol != ours) {
    return fail(error::Error::protocol_mismatch(hello.protocol, ours,
                                                protocol::mismatch_message(hello.protocol, ours)));
  }
  return protocol::HandshakeOk{ours, paths::own_build_id()};
}

void Runtime::add_agent_states(protocol::Snapshot& snap, AgentStates what) {
  auto sup = shared_->supervisor.lock();
  if (what != AgentStates::live) {
    registry::QueuedTexts texts;
    registry::QueuedIds ids;
    registry::QueuedAttachments attachments;
    for (const auto& a : snap.agents) {
      texts[a.id] = sup->queued_texts(a.id);
      ids[a.id] = sup->queued_ids(a.id);
      attachments[a.id] = sup->queued_attachments(a.id);
    }
    registry::collect_queues(snap, texts, ids, attachments);
  }
  for (auto& a : snap.agents) {
    a.starting = sup->is_starting(a.id);
    a.alive = a.starting || sup->has_holder(a.id);
    if (what != AgentStates::all) continue;
    a.background = holder::offturn(a.id).items;
    a.can_steer = sup->has_holder(a.id) && sup->can_steer(a.id);
  }
}

protocol::TaskPlanRuns Runtime::add_flows(protocol::Snapshot& snap, const std::string* also_task) {
  // The engine's published state: a run start may hold the engine lock across its git hooks.
  const auto flows = shared_->flows.view();
  snap.flows = flows->summaries();
  // One pass over the runs for every worktree and every task: a snapshot with hundreds of tasks
  // and thousands of runs must not walk the run table once per row.
  for (auto& p : snap.projects) {
    for (auto& w : p.worktrees) {
      if (auto run = flows->wt_run(w.id)) w.run = std::move(*run);
    }
  }
  if (!snap.tasks.empty()) {
    for (auto& t : snap.tasks) t.plan_runs = flows->task_plan_runs(t.id);
  }
  if (also_task == nullptr) return {};
  return flows->task_plan_runs(*also_task);
}

void Runtime::add_kept_worktrees(protocol::Snapshot& snap) {
  snap.kept_worktrees.clear();
  for (const makings::Kept& k : shared_->makings.kept()) {
    protocol::KeptWorktreeView v;
    v.was = k.was.string();
    v.repo = k.repo.string();
    if (k.folder) v.path = k.folder->string();
    v.branch = k.branch;
    v.why = k.why;
    v.request = k.request;
    v.at_ms = k.at_ms;
    snap.kept_worktrees.push_back(std::move(v));
  }
}

protocol::Snapshot Runtime::snapshot_mode(SnapshotMode mode) {
  protocol::Snapshot snap =
      shared_->registry.with([](const registry::Registry& r) { return registry::snapshot_bare(r); });
  const bool fast = mode == SnapshotMode::fast;
  add_git_state(snap, fast, fast ? Integrations::fast : Integrations::full);
  add_agent_states(snap, AgentStates::all);
  add_flows(snap, nullptr);
  add_kept_worktrees(snap);
  return snap;
}

// ---------------------------------------------------------------------------------------------
// Dispatch

server::MethodRef Runtime::find_method(std::string_view method) const {
  const Method* m = methods().find(method);
  return m != nullptr ? server::MethodRef{m->flags, m} : server::MethodRef{};
}

Result<Json> Runtime::dispatch(const server::MethodRef& found, const std::string& method,
                               const Json& params) {
  // The entry is one this runtime's `find_method` handed out: a registry entry or none.
  auto reply = call_method(*this, static_cast<const Method*>(found.entry), kGuards, method, params);
  if (!reply) return fail(std::move(reply.error()));
  return complete(std::move(*reply), found.flags.has(MethodFlag::fast_git));
}

Json Runtime::complete(Reply reply, bool fast_git) {
  if (!reply.snapshot) return std::move(reply.body);
  protocol::Snapshot& snap = *reply.snapshot;
  if (reply.kind == SnapshotKind::complete) {
    add_agent_states(snap, AgentStates::live);
  } else {
    add_git_state(snap, fast_git, Integrations::keep);
    add_agent_states(snap, AgentStates::queues);
    snap.integrations = github::integrations_fast(has_github_source(snap.tasks));
    const std::string* task_id = nullptr;
    if (reply.body.is_object() && reply.body.contains("task"))
      task_id = string_member(reply.body["task"], "id");
    const auto runs = add_flows(snap, task_id);
    add_kept_worktrees(snap);
    refresh_task_and_mount(reply.body, snap, runs);
  }
  if (reply.body.is_object()) reply.body["snapshot"] = snap.to_json();
  return std::move(reply.body);
}

}  // namespace talvo::runtime
