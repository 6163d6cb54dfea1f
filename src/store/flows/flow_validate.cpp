/*
 * Checks a flow definition against the registry and answers with the first rule it breaks.
 * `validate` goes from flow-wide limits to the workdir, the nodes and last the edges, and later
 * steps build on earlier ones: node targets are compared with aliases of projects already
 * resolved, edges with an index of nodes already checked. It changes nothing; `normalize_def` and
 * `migrate_loaded_def` are what rewrite a definition, mainly to bring legacy event topics up to
 * date. The remaining functions find the folders, projects and mount names a flow works with.
 */
#include "store/flows/flow_validate.h"

#include <fmt/format.h>

#include <cstdio>
#include <string_view>
#include <unordered_map>

#include "base/common/text.h"
#include "git/git.h"
#include "store/flows/flow_cron.h"

namespace talvo::flow {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kChangeKinds[] = {"title",    "body",      "labels",    "assignees", "milestone",
                                             "reopened", "pr_opened", "pr_merged", "pr_closed", "sources",
                                             "stage",    "brief",     "notes"};

bool flow_blank(std::string_view s) { return text::trim(s).empty(); }

error::Error flow_refusal(std::string message) { return error::Error::msg(std::move(message)); }

// `task` is null for a flow without a task, and `aliases` is filled only for a multi workdir that
// lists projects. A missing target or "root" skips the target checks.
Result<void> validate_node(const FlowDef& def, const NodeDef& node, const registry::TaskRec* task,
                           const std::vector<std::string>& aliases) {
  if (node.target && *node.target != "root") {
    const auto target = json::quote(*node.target);
    if (task != nullptr && !task->hub) {
      return fail(
          flow_refusal(fmt::format("{}: node target {} is not available on a single-repo task (omit target "
                                   "or use \"root\", or mount another project first).",
                                   node.id, target)));
    }
    // On a hub task the task's own mounts decide, whatever the flow's workdir says.
    if (task != nullptr) {
      bool known = false;
      for (const auto& m : task->hub->mounts) known = known || m.alias == *node.target;
      if (!known) {
        return fail(flow_refusal(fmt::format("{}: unknown mount target {} (not mounted in task \"{}\").",
                                             node.id, target, task->id)));
      }
    } else if (def.workdir.mode == Workdir::Mode::multi && !def.workdir.projects.empty()) {
      bool known = false;
      std::string joined;
      for (const auto& a : aliases) {
        known = known || a == *node.target;
        if (!joined.empty()) joined += ", ";
        joined += a;
      }
      if (!known) {
        return fail(flow_refusal(
            fmt::format("{}: unknown multi-repo target {} (use one of: {}).", node.id, target, joined)));
      }
    } else if (def.workdir.mode == Workdir::Mode::multi) {
      // With no projects listed there are no aliases to compare with, so only the form of the
      // target is checked.
      if (!def_id_ok(*node.target))
        return fail(flow_refusal(fmt::format("{}: invalid target {}.", node.id, target)));
    } else {
      return fail(flow_refusal(
          fmt::format("{}: node target {} requires multi-repo workdir or task_id.", node.id, target)));
    }
  }
  if (node.cron) {
    if (auto cron = scheduler::parse(*node.cron); !cron) {
      return fail(flow_refusal(fmt::format("{}: bad cron — {}", node.id, cron.error())));
    }
  }
  switch (node.kind) {
    case NodeKind::council:
      if (!node.council || flow_blank(*node.council)) {
        return fail(flow_refusal(fmt::format("{} is a council node; pick a council.", node.id)));
      }
      if (node.backend || !node.outcomes.empty()) {
        return fail(flow_refusal(
            fmt::format("{} is a council node; it can't carry a backend or outcomes.", node.id)));
      }
      break;
    case NodeKind::approval:
      if (!node.prompt.empty() || node.cron || node.backend || node.council || !node.outcomes.empty()) {
        return fail(flow_refusal(fmt::format(
            "{} is an approval node; it can't carry a prompt, cron, backend, council or outcomes.",
            node.id)));
      }
      break;
    case NodeKind::agent:
      if (flow_blank(node.prompt)) return fail(flow_refusal(fmt::format("{} has no prompt.", node.id)));
      break;
  }
  if (node.stage || !node.changes.empty()) {
    std::optional<std::string_view> event;
    // A legacy topic is judged by the name it maps to, so the definition need not have been
    // rewritten yet. A node without an event leaves `event` empty, which compares unequal below
    // and is refused.
    if (node.event) event = normalize_legacy_event_topic(*node.event).value_or(*node.event);
    if (event != "task.updated") {
      return fail(flow_refusal(
          fmt::format("{}: stage and changes filters only work on event: task.updated.", node.id)));
    }
    for (const auto& change : node.changes) {
      bool known = false;
      for (auto k : kChangeKinds) known = known || k == change;
      if (!known) {
        std::string all;
        for (auto k : kChangeKinds) {
          if (!all.empty()) all += ", ";
          all += k;
        }
        return fail(
            flow_refusal(fmt::format("{}: {} isn't a task change. Pick from {}.", node.id, change, all)));
      }
    }
  }
  return {};
}

// The first node of each id.
using NodeIndex = std::unordered_map<std::string_view, const NodeDef*>;

Result<void> validate_edge(const NodeIndex& nodes, const EdgeDef& edge) {
  const auto found = nodes.find(edge.from);
  if (found == nodes.end()) {
    return fail(flow_refusal(fmt::format("An edge points at a node that isn't there: {}", edge.from)));
  }
  const NodeDef* from = found->second;
  if (!nodes.contains(edge.to)) {
    return fail(flow_refusal(fmt::format("An edge points at a node that isn't there: {}", edge.to)));
  }
  if (edge.max_traversals && *edge.max_traversals < 1) {
    return fail(
        flow_refusal(fmt::format("{} → {}: max times per run must be at least 1.", edge.from, edge.to)));
  }
  // The general check further down would refuse the two retired conditions as well; testing for
  // them first gives a message that explains what took their place.
  if (edge.on == "stuck") {
    return fail(
        flow_refusal(fmt::format("{} → {}: edge condition \"stuck\" has been removed; nodes asking for user "
                                 "input resume automatically.",
                                 edge.from, edge.to)));
  }
  if (edge.on == "joined") {
    return fail(
        flow_refusal(fmt::format("{} → {}: edge condition \"joined\" has been retired; configure wait_all on "
                                 "the converging target node instead.",
                                 edge.from, edge.to)));
  }
  bool fits = false;
  switch (from->kind) {
    case NodeKind::approval: fits = edge.on == "approved" || edge.on == "rejected"; break;
    case NodeKind::council:
      fits = edge.on == "completed" || edge.on == "failed" || edge.on == "exhausted";
      break;
    case NodeKind::agent: {
      const std::string_view on = edge.on;
      fits = on == "completed" || on == "failed" || on == "exhausted";
      // With "outcome:ok", `substr(8)` gives "ok", which must equal an outcome declared on the
      // source node. With "event:x", `substr(6)` gives "x", which only has to be non-blank.
      if (on.starts_with("outcome:")) {
        for (const auto& o : from->outcomes) fits = fits || o == on.substr(8);
      }
      if (on.starts_with("event:")) fits = !flow_blank(on.substr(6));
      break;
    }
  }
  if (!fits) {
    return fail(flow_refusal(
        fmt::format("{} → {}: can't route on {} — an outcome has to be declared on the source node "
                    "first; approved / rejected belong to approval nodes.",
                    edge.from, edge.to, edge.on)));
  }
  return {};
}

Result<void> resolve_refs(const registry::Registry& reg, const std::vector<std::string>& refs) {
  for (const auto& ref : refs) {
    if (reg.resolve_project(ref) == nullptr)
      return fail(flow_refusal(fmt::format("No Project named {}.", ref)));
  }
  return {};
}

}  // namespace

Result<void> validate(const FlowDef& def, const registry::Registry& reg) {
  if (!def_id_ok(def.id)) {
    return fail(
        flow_refusal(fmt::format("Flow id must be letters, digits, -_. (≤64): {}", json::quote(def.id))));
  }
  if (def.nodes.empty()) return fail(flow_refusal("An agentflow needs at least one node."));
  if (def.max_concurrent_runs < 1) return fail(flow_refusal("max_concurrent_runs must be at least 1"));

  const auto& w = def.workdir;
  const registry::TaskRec* task = nullptr;
  if (!def.task_id) {
    switch (w.mode) {
      case Workdir::Mode::worktree:
        if (reg.resolve_project(w.project) == nullptr) {
          return fail(flow_refusal(fmt::format("No Project named {}.", w.project)));
        }
        break;
      case Workdir::Mode::multi:
        if (auto ok = resolve_refs(reg, w.projects); !ok) return ok;
        break;
      case Workdir::Mode::fixed:
        if (w.path.empty()) return fail(flow_refusal("workdir is required when task_id is not set."));
        if (!folder_exists(w.path))
          return fail(flow_refusal(fmt::format("Folder doesn't exist: {}", w.path)));
        break;
    }
  } else {
    // Only the error matters here: the task must already have a hub or worktree folder on disk.
    if (auto root = resolve_task_plan_root(reg, *def.task_id); !root) return fail(std::move(root.error()));
    switch (w.mode) {
      case Workdir::Mode::worktree:
        return fail(flow_refusal("A task-scoped agentflow cannot use worktree mode."));
      case Workdir::Mode::multi:
        if (auto ok = resolve_refs(reg, w.projects); !ok) return ok;
        break;
      case Workdir::Mode::fixed:
        // An empty path is allowed for a task, because `normalize_def` fills in the task's root
        // folder.
        if (!w.path.empty() && !folder_exists(w.path)) {
          return fail(flow_refusal(fmt::format("Folder doesn't exist: {}", w.path)));
        }
        break;
    }
    auto found = reg.task(*def.task_id);
    if (!found) return fail(std::move(found.error()));
    task = *found;
  }
  std::vector<std::string> aliases;
  // `resolve_refs` has passed in either branch by now, so there is one alias for each listed
  // project, in the same order.
  if (w.mode == Workdir::Mode::multi && !w.projects.empty()) aliases = multi_mount_aliases(reg, w.projects);

  // The keys are views into the node ids of `def` and the values point at its nodes, so the index
  // is valid only while `def.nodes` stays unchanged.
  NodeIndex seen;
  for (const auto& node : def.nodes) {
    if (!def_id_ok(node.id)) {
      return fail(
          flow_refusal(fmt::format("Node id must be letters, digits, -_. (≤64): {}", json::quote(node.id))));
    }
    // `emplace` doesn't overwrite, so a second node with the same id is noticed here instead of
    // silently taking over the first one's edges.
    if (!seen.emplace(node.id, &node).second)
      return fail(flow_refusal(fmt::format("Two nodes share the id {}.", node.id)));
    if (auto ok = validate_node(def, node, task, aliases); !ok) return ok;
  }
  // Runs after the whole node loop because an edge may name a node that stands later in the list.
  for (const auto& edge : def.edges) {
    if (auto ok = validate_edge(seen, edge); !ok) return ok;
  }
  return {};
}

// Legacy topics are rewritten before the task is looked up, so they stay rewritten even when the
// call fails because the task has no usable folder.
Result<void> normalize_def(FlowDef& def, const registry::Registry& reg) {
  for (auto& node : def.nodes) {
    if (!node.event) continue;
    if (auto current = normalize_legacy_event_topic(*node.event)) {
      node.event = std::string(*current);
      if (!node.provider) node.provider = "github";
    }
  }
  if (!def.task_id) return {};
  auto root = resolve_task_plan_root(reg, *def.task_id);
  if (!root) return fail(std::move(root.error()));
  // Only an empty fixed path is filled in; a path already given, and the worktree and multi modes,
  // stay as they are.
  if (def.workdir.mode == Workdir::Mode::fixed && def.workdir.path.empty())
    def.workdir.path = root->dir.string();
  return {};
}

// Works on its own copy and has no failure result: a definition with retired edge conditions still
// loads and keeps those edges, with a line on stderr. `validate` refuses the same definition, so
// such a file can be read but won't pass validation until its edges are changed.
FlowDef migrate_loaded_def(FlowDef def) {
  for (auto& node : def.nodes) {
    if (!node.event) continue;
    if (auto current = normalize_legacy_event_topic(*node.event)) {
      // Logged before the assignment below, which overwrites the old topic the message shows.
      std::fputs(fmt::format("flow {}: migrating legacy event subscription {} -> {} (provider: github)\n",
                             def.id, json::quote(*node.event), json::quote(*current))
                     .c_str(),
                 stderr);
      node.event = std::string(*current);
      if (!node.provider) node.provider = "github";
    }
  }
  for (const auto& edge : def.edges) {
    if (edge.on == "stuck" || edge.on == "joined") {
      std::fputs(fmt::format("flow {}: legacy edge {} → {} uses deprecated on: {}; ignoring at runtime\n",
                             def.id, edge.from, edge.to, json::quote(edge.on))
                     .c_str(),
                 stderr);
    }
  }
  return def;
}

// A path that can't be examined counts as no folder. Links are followed, so a link to a folder
// passes.
bool folder_exists(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::is_directory(path, ec);
}

// Answers the first match among the projects that aren't hidden. The pointer leads into
// `reg.projects` and lasts only as long as that list is unchanged.
const registry::ProjectRec* project_at(const registry::Registry& reg, const stdfs::path& path) {
  for (const auto& p : reg.projects) {
    if (!p.hidden && git::same_path(p.path, path)) return &p;
  }
  return nullptr;
}

// Refs that resolve to no project are left out without an error, and two refs to the same project
// give its id twice. In fixed mode the folder has to match a project's own path, otherwise the
// result is empty.
std::vector<std::string> flow_projects(const registry::Registry& reg, const Workdir& workdir) {
  std::vector<std::string> out;
  switch (workdir.mode) {
    case Workdir::Mode::worktree:
      if (const auto* p = reg.resolve_project(workdir.project)) out.push_back(p->id);
      break;
    case Workdir::Mode::multi:
      for (const auto& ref : workdir.projects) {
        if (const auto* p = reg.resolve_project(ref)) out.push_back(p->id);
      }
      break;
    case Workdir::Mode::fixed:
      if (const auto* p = project_at(reg, workdir.path)) out.push_back(p->id);
      break;
  }
  return out;
}

// A hub takes precedence: if a task has both a hub and a worktree, the hub's root is the answer,
// and a missing hub folder is an error with no fallback to the worktree.
Result<PlanRoot> resolve_task_plan_root(const registry::Registry& reg, std::string_view task_id) {
  auto found = reg.task(task_id);
  if (!found) return fail(std::move(found.error()));
  const registry::TaskRec& task = **found;
  if (task.hub) {
    if (!folder_exists(task.hub->root_dir)) {
      return fail(
          flow_refusal(fmt::format("Task hub folder doesn't exist: {}", task.hub->root_dir.string())));
    }
    return PlanRoot{task.hub->root_dir, task.hub->root_worktree_id};
  }
  if (!task.worktree_id) {
    return fail(
        flow_refusal("This task has no active worktree or multi-repo hub yet. Start the task first."));
  }
  auto tree = reg.worktree(*task.worktree_id);
  if (!tree) return fail(std::move(tree.error()));
  // A worktree marked lost is refused even when a folder still exists at its path.
  if ((*tree)->lost || !folder_exists((*tree)->path)) {
    return fail(flow_refusal(fmt::format("Task worktree folder doesn't exist: {}", (*tree)->path.string())));
  }
  return PlanRoot{(*tree)->path, (*tree)->id};
}

// Keeps the trimmed base when it is unused, else tries suffixes from 2 upwards. With api and api-2
// taken, " api " is trimmed to api, finds both in use and becomes api-3. The comparison is exact,
// so API and api count as different aliases.
std::string unique_mount_alias(const std::vector<std::string>& taken, std::string_view base) {
  std::string b(text::trim(base));
  if (b.empty()) b = "repo";
  auto free = [&](const std::string& a) {
    for (const auto& t : taken) {
      if (t == a) return false;
    }
    return true;
  };
  if (free(b)) return b;
  for (std::uint64_t n = 2;; ++n) {
    auto alias = fmt::format("{}-{}", b, n);
    if (free(alias)) return alias;
  }
}

// Each alias is chosen against those before it, so the order of the projects decides which one
// gets the plain name: api, web, api give api, web, api-2. Reordering a flow's projects can
// therefore change which project a node's target means.
std::vector<std::string> multi_mount_aliases(const std::vector<const registry::ProjectRec*>& projects) {
  std::vector<std::string> out;
  for (const auto* p : projects) out.push_back(unique_mount_alias(out, p->dir_name()));
  return out;
}

// An unresolved ref leaves no gap, so positions match `refs` only if each one resolves: refs x, y,
// z with y unknown give two aliases, for x and z.
std::vector<std::string> multi_mount_aliases(const registry::Registry& reg,
                                             const std::vector<std::string>& refs) {
  std::vector<const registry::ProjectRec*> projects;
  for (const auto& ref : refs) {
    if (const auto* p = reg.resolve_project(ref)) projects.push_back(p);
  }
  return multi_mount_aliases(projects);
}

}  // namespace talvo::flow
