/*
 * Turns an agent's chat in a project's main worktree into a task with its own branch and folder.
 * The work runs in stages: checks under a first registry lock, git work with no registry lock
 * held, then a second lock that registers worktree and task and moves the agent in one saved
 * change. Only after that save are the agent's handle file, its holder, the promotion note and the
 * setup script dealt with. The registry and supervisor locks are held one after the other, never
 * together.
 */
#include "tasks/lifecycle/task_promote.h"

#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "agents/backends/backend.h"
#include "agents/holder/holder_msg.h"
#include "agents/supervisor/to_holder.h"
#include "base/common/random.h"
#include "base/common/text.h"
#include "core/makings/makings.h"
#include "git/git.h"
#include "tasks/records/branch_names.h"
#include "tasks/records/ops.h"
#include "tasks/records/tasks.h"
#include "tasks/worktrees/branch_worktree.h"
#include "tasks/worktrees/setup.h"
#include "wire/snapshot.h"

namespace talvo::tasks {
namespace task_promote_impl {

namespace stdfs = std::filesystem;

// What the checks under the first registry lock hand on.
struct Chat {
  // Copies, since the registry lock is gone by the time the caller uses them.
  registry::AgentRec agent;
  registry::ProjectRec project;
  stdfs::path former;  // the project's own folder, where the chat runs
};

// Accepts only an agent in the main worktree of a project that is not a plain folder. The hub
// check comes before the worktree lookup, so an agent in a hub's root gets the message meant for
// it.
Result<Chat> find_chat(state::RuntimeState& shared, std::string_view agent_id) {
  (void)promote_git(shared);
  auto reg = shared.registry.lock();
  auto agent = reg->agent(agent_id);
  if (!agent) return fail(std::move(agent.error()));
  Chat chat{**agent, {}, {}};
  if (reg->task_by_hub_root(chat.agent.worktree_id) != nullptr) {
    return fail(error::Error::msg("This agent is already running in a multi-repo task hub."));
  }
  auto tree = reg->worktree(chat.agent.worktree_id);
  if (!tree) return fail(std::move(tree.error()));
  if (!(*tree)->is_main) return fail(error::Error::msg("This agent is already running in a task worktree."));
  chat.former = (*tree)->path;
  auto project = reg->project_for_worktree(chat.agent.worktree_id);
  if (!project) return fail(std::move(project.error()));
  if ((*project)->kind == protocol::ProjectKind::folder) return fail(error::Error::not_git());
  chat.project = **project;
  return chat;
}

// Blank text counts as missing: an override of only spaces falls through to the summary, and a
// blank summary to the fixed title. The given title needs no such check, as the caller has trimmed
// it.
std::string title_of(const std::optional<std::string>& given, const registry::AgentRec& agent) {
  if (given) return *given;
  if (agent.title_override) {
    if (auto t = text::trim(*agent.title_override); !t.empty()) return std::string(t);
  }
  if (auto s = text::trim(agent.summary); !s.empty()) return std::string(s);
  return "Promoted task";
}

// An unknown backend counts as one whose sessions stay where they began.
bool session_moves(std::string_view backend_id) {
  auto spec = backend::get(backend_id);
  return spec && (*spec)->session_moves;
}

struct OnDisk {
  task_hub::BranchWorktree tree;
  std::string local;  // the branch, without "origin/"
};

// The branch on disk. A generated name that exists already gets the promotion's short id; a
// checkout of the branch that an open task works in is never taken from it (the new task has no
// id yet, so every open task counts).
Result<OnDisk> put_on_disk(state::RuntimeState& shared, const registry::ProjectRec& project,
                           std::string branch, bool generated, std::string_view short_id) {
  // With short id "3f9a1c", a taken "task/fix-login" becomes "task/fix-login-3f9a1c". A branch the
  // user named skips this, because an existing one may be exactly what is wanted. A failed lookup
  // ends the request instead of passing for a free name.
  if (generated) {
    const auto taken = git::branch_exists_on(project.path, branch, "origin");
    if (!taken) return fail(std::move(taken.error()));
    if (*taken) branch = fmt::format("{}-{}", branch, short_id);
  }
  // "origin/fix" is recorded on the task as "fix", while the worktree is still made from the name
  // as given.
  std::string local(text::strip_prefixes(branch, "origin/"));
  auto made = task_hub::create_branch_worktree_on_disk(shared, project, branch, "");
  if (!made) return fail(std::move(made.error()));
  return OnDisk{std::move(*made), std::move(local)};
}

}  // namespace task_promote_impl

Result<Promoted> task_promote(state::RuntimeState& shared, Host& host, const params::Params& params) {
  using namespace task_promote_impl;
  auto agent_id = params.text("agent_id");
  if (!agent_id) return fail(std::move(agent_id.error()));
  const std::optional<std::string> title_param = params.trimmed("title");
  const std::optional<std::string> branch_param = params.trimmed("branch");

  auto chat = find_chat(shared, *agent_id);
  if (!chat) return fail(std::move(chat.error()));
  // Picks between two ways of moving: a session that can move is flagged for a restart, any other
  // has its old folder recorded.
  const bool restarts = session_moves(chat->agent.backend);
  const std::string title = title_of(title_param, chat->agent);
  // One fresh id serves both the slug and, through its first six characters, the suffix for a
  // taken name.
  const std::string promotion = random::uuid_v4();
  const std::string branch = branch_param.value_or(slugify_branch(title, promotion));

  // The worktree the promotion makes: taken back unless it is registered when the request ends.
  makings::Batch batch(shared.makings, "task_promote");
  auto on_disk = put_on_disk(shared, chat->project, branch, !branch_param, text::take_chars(promotion, 6));
  if (!on_disk) return fail(std::move(on_disk.error()));
  const stdfs::path folder = on_disk->tree.folder;
  const std::string& local = on_disk->local;

  Promoted out;
  out.agent_id = *agent_id;
  out.path = folder;
  std::optional<SetupLaunch> launch;
  std::string task_id;
  // The moved agent's record: its handle file is rewritten once the lock is released, after a save
  // that succeeded (a refused save takes the move back, and the worktree goes with the batch).
  std::optional<registry::AgentRec> moved;
  {
    // Other requests may have changed the registry while git ran, so records are looked up again
    // by id here.
    auto reg = shared.registry.lock();
    registry::Change change(*reg);
    auto tree_id = reg->add_worktree(chat->project.id, folder, title, false);
    if (!tree_id) return fail(std::move(tree_id.error()));
    out.worktree_id = *tree_id;
    // Only prepared here; it starts after the save, so a refused promotion runs no script.
    if (auto script = setup_for_new_worktree(chat->project, on_disk->tree.reused, false)) {
      launch = SetupLaunch{*tree_id, folder, chat->project.path, std::move(*script)};
    }
    task_id = reg->add_task_opt(chat->project.id, title, std::nullopt, {});
    auto task = reg->task_mut(task_id);
    if (!task) {
      // The new worktree and task are already in the registry in memory, so they are taken out
      // before the refusal returns.
      change.take_back();
      return fail(std::move(task.error()));
    }
    (*task)->title_locked = title_param.has_value();
    (*task)->stage = registry::Stage::in_progress;
    (*task)->stage_ts = std::max((*task)->stage_ts, registry::now_ms());
    (*task)->worktree_id = *tree_id;
    (*task)->branch = local;
    (*task)->lead_agent_id = *agent_id;
    auto tree = reg->worktree_mut(*tree_id);
    if (!tree) {
      change.take_back();
      return fail(std::move(tree.error()));
    }
    (*tree)->task = task_id;
    if (launch) (*tree)->setup = protocol::Setup::running();
    if (auto agent = reg->agent_mut(*agent_id)) {
      (*agent)->worktree_id = *tree_id;
      // A session that cannot move still belongs to the folder it began in. A value already there
      // is kept, as it names an earlier folder than this move does.
      if (!restarts && !(*agent)->session_cwd) (*agent)->session_cwd = chat->former;
      moved = **agent;
    }
    // Everything below this block relies on the save: a refusal here leaves the handle file and
    // the holder as they were and announces nothing.
    if (auto saved = change.commit(shared.paths.registry()); !saved) return fail(std::move(saved.error()));
    out.task = registry::build_task_view(*reg, **task);
    out.snapshot = registry::snapshot_bare(*reg);
  }
  if (moved) (void)registry::persist_handle(shared.paths, *moved);
  {
    auto sup = shared.supervisor.lock();
    (void)agent::send_to_holder(*sup, *agent_id, holder::msg::SetCwd{folder.string()});
    // Without a holder running or starting there is nothing to restart, so no flag is set.
    if (restarts && (sup->has_holder(*agent_id) || sup->is_starting(*agent_id))) {
      sup->slot(*agent_id).promote_restart = true;
    }
  }
  // Replaces any note still waiting from an earlier promotion of the same agent.
  shared.promoted_leads.lock()->insert_or_assign(*agent_id,
                                                 runtime::PromotedLead{chat->former, folder, local});
  emit_registry(shared);
  if (launch) launch_setup(shared, host, std::move(*launch));
  // Comes after the registry announcement and the start of the setup script.
  emit_task(shared, "task.created", task_id, created_key(task_id), {});
  return out;
}

}  // namespace talvo::tasks
