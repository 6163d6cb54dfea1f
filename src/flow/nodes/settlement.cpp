/*
 * Turns an ended run into a plain-text report and hands it to an agent. Work is split in two:
 * while the caller still holds the engine lock, the run and the registry are read into values
 * (node lines, mounts with their base and head commits), and then a separate thread asks git about
 * each folder, joins the lines and delivers the text. The helpers before that thread read only
 * stored state, while `settlement_repository_line` is the one that touches the disk and runs git.
 * That split keeps git out of the locks, so code reached from the thread must work from the
 * copies.
 */
#include "flow/nodes/settlement.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/common/text.h"
#include "base/sync/threads.h"
#include "core/state/hooks.h"
#include "git/git.h"

namespace talvo::flow {
namespace settlement_impl {

std::string short_sha(const std::optional<std::string>& sha) {
  // `substr` stops at the end of the string, so an id shorter than 7 characters comes back whole.
  return sha ? sha->substr(0, 7) : std::string("none");
}

// The commit the run's work in the worktree started from: that of the earliest execution that
// recorded one.
std::optional<std::string> base_of(const Run& run, std::string_view worktree_id) {
  const Execution* best = nullptr;
  for (const auto& e : run.executions) {
    if (!e.base_heads.contains(std::string(worktree_id))) continue;
    // With equal start times the strict comparison keeps the execution listed first.
    if (best == nullptr || e.started_ts < best->started_ts) best = &e;
  }
  // `at` cannot throw here, because only executions that passed the `contains` check become
  // `best`.
  return best == nullptr ? std::nullopt : std::optional(best->base_heads.at(std::string(worktree_id)));
}

// The last checkpoint an execution in the worktree made.
std::optional<std::string> head_of(const Run& run, std::string_view worktree_id) {
  const Execution* best = nullptr;
  for (const auto& e : run.executions) {
    if (e.worktree_id != worktree_id || !e.checkpoint) continue;
    // With equal end times the later one in the list wins, so `>=` matters here; an execution with
    // end time 0 loses to one that has ended.
    if (best == nullptr || e.ended_ts >= best->ended_ts) best = &e;
  }
  return best == nullptr ? std::nullopt : best->checkpoint;
}

MountSettlementInfo info_for(const Run& run, std::string alias, std::string worktree_id,
                             std::filesystem::path path, bool is_git) {
  MountSettlementInfo info{std::move(alias), std::move(worktree_id), std::move(path),
                           std::nullopt,     std::nullopt,           is_git};
  // Both lookups go through `info.worktree_id`, since the `worktree_id` parameter was moved from
  // above.
  info.base = base_of(run, info.worktree_id);
  info.head = head_of(run, info.worktree_id);
  return info;
}

bool git_project(const registry::Registry& reg, std::string_view project_id) {
  const auto p = reg.project(project_id);
  return p && (*p)->kind == protocol::ProjectKind::git;
}

}  // namespace settlement_impl

std::vector<std::string> settlement_node_lines(const Run& run) {
  std::vector<std::string> out;
  for (const auto& node : run.def.nodes) {
    // Executions of other scopes are passed over, so a node that ran only there is reported as
    // idle. Without a target such a node "build" gives "- build (target: root, status: idle,
    // outcome: none, checkpoint: none)".
    const auto e = std::ranges::find_if(
        run.executions, [&](const Execution& x) { return x.scope == "root" && x.node == node.id; });
    const bool found = e != run.executions.end();
    out.push_back(fmt::format("- {} (target: {}, status: {}, outcome: {}, checkpoint: {})", node.id,
                              node.target.value_or("root"),
                              found ? name(e->status) : std::string_view("idle"),
                              found && e->last_outcome ? *e->last_outcome : std::string("none"),
                              settlement_impl::short_sha(found ? e->checkpoint : std::nullopt)));
  }
  return out;
}

std::vector<MountSettlementInfo> settlement_mounts(const Run& run, const registry::Registry& reg) {
  using namespace settlement_impl;
  std::vector<MountSettlementInfo> out;
  // The run's own mounts win and carry their paths and kind with them; the registry is consulted
  // only when there are none.
  if (!run.mounts.empty()) {
    for (const auto& m : run.mounts) out.push_back(info_for(run, m.alias, m.worktree_id, m.path, m.is_git));
    return out;
  }
  if (!run.task_id) return out;
  const auto task = reg.task(*run.task_id);
  if (!task) return out;
  if ((*task)->hub) {
    for (const auto& m : (*task)->hub->mounts) {
      const auto wt = reg.worktree(m.worktree_id);
      // The path comes from the worktree's registry entry, so a mount without one is left out of
      // the report.
      if (!wt) continue;
      out.push_back(info_for(run, m.alias, m.worktree_id, (*wt)->path, git_project(reg, m.project_id)));
    }
    return out;
  }
  if (!(*task)->worktree_id) return out;
  const std::string& id = *(*task)->worktree_id;
  const auto wt = reg.worktree(id);
  if (!wt) return out;
  // A worktree without a known project is still listed, under the alias "worktree" and as a plain
  // folder, so no git query runs for it.
  const auto project = reg.project_for_worktree(id);
  out.push_back(info_for(run, project ? (*project)->dir_name() : std::string("worktree"), id, (*wt)->path,
                         project && (*project)->kind == protocol::ProjectKind::git));
  return out;
}

std::string settlement_repository_line(const MountSettlementInfo& info) {
  std::error_code ec;
  // Passing `ec` makes a failed lookup count as "not a directory" instead of throwing.
  if (!info.is_git || !std::filesystem::is_directory(info.path, ec)) {
    return fmt::format("- {} (worktree: {}): folder mount", info.alias, info.worktree_id);
  }
  // A recorded checkpoint takes precedence over the folder's present HEAD, which may have moved
  // since; HEAD is asked only when no checkpoint exists.
  std::optional<std::string> sha = info.head;
  if (!sha) {
    if (auto head = git::git(info.path, {"rev-parse", "HEAD"})) sha = std::string(text::trim(*head));
  }
  // Only told to the settling agent: a failed run shows the branch as detached.
  auto branch = git::git(info.path, {"rev-parse", "--abbrev-ref", "HEAD"});
  std::string changes = "no new commits";
  // Git compares the two commits only when both are known and differ; otherwise the initial text
  // stays.
  if (sha && info.base && *info.base != *sha) {
    if (auto stats = git::numstat(info.path, *info.base, *sha)) {
      std::uint64_t add = 0;
      std::uint64_t del = 0;
      // Two files with +3/-1 and +10/-0 become "2 file(s), +13/-1".
      for (const auto& s : *stats) {
        add += s.add;
        del += s.del;
      }
      changes = fmt::format("{} file(s), +{}/-{}", stats->size(), add, del);
    } else {
      changes = "diff unavailable";
    }
  }
  return fmt::format("- {} (worktree: {}, branch: {}, sha: {}, base: {}): {}", info.alias, info.worktree_id,
                     branch ? std::string(text::trim(*branch)) : std::string("detached"),  // failed run: detached
                     settlement_impl::short_sha(sha), settlement_impl::short_sha(info.base), changes);
}

std::string settlement_text(std::string_view run_id, std::string_view label,
                            const std::optional<std::string>& task_id, std::string_view status,
                            const std::vector<std::string>& node_lines,
                            const std::vector<std::string>& repository_lines) {
  std::string out = fmt::format(
      "[Task Plan Flow Settled] Run {} (flow \"{}\"{}) finished with status: {}\n\nNodes:\n{}", run_id, label,
      task_id ? fmt::format(", task \"{}\"", *task_id) : std::string(), status, fmt::join(node_lines, "\n"));
  // A run without mounts or a usable task yields no lines, and then the whole section with its
  // heading is dropped.
  if (!repository_lines.empty())
    out += fmt::format("\n\nRepositories:\n{}", fmt::join(repository_lines, "\n"));
  out += "\n\nYou may now review the commits/diffs or summarize the result for the user.";
  return out;
}

void send_plan_settlement(state::RuntimeState& shared, const Engine& engine, std::string_view run_id,
                          const std::optional<std::string>& notify_agent) {
  if (!notify_agent || text::trim(*notify_agent).empty()) return;
  const auto found = engine.runs.find(std::string(run_id));
  if (found == engine.runs.end()) return;
  // This reference points into the engine's map and holds only under the caller's lock, so the
  // thread below captures copies, including node lines built before it starts.
  const Run& run = found->second;
  auto mounts =
      shared.registry.with([&](const registry::Registry& reg) { return settlement_mounts(run, reg); });
  (void)sync::try_spawn("flow-settled", [weak = std::weak_ptr<state::RuntimeState>(shared.shared_from_this()),
                                         agent = *notify_agent, id = run.id,
                                         label = run.def.name.empty() ? run.flow_id : run.def.name,
                                         task = run.task_id, status = std::string(name(run.status)),
                                         nodes = settlement_node_lines(run), mounts = std::move(mounts)] {
    std::vector<std::string> repos;
    repos.reserve(mounts.size());
    for (const auto& m : mounts) repos.push_back(settlement_repository_line(m));
    // The runtime is held only for the delivery: the weak pointer keeps slow git queries from
    // prolonging its life, and the report is dropped if it is gone by then.
    if (const auto held = weak.lock())
      (void)hooks::deliver(*held, agent, settlement_text(id, label, task, status, nodes, repos));
  });
}

}  // namespace talvo::flow
