#include "core/state/runtime_state.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/flows/flow_view.h"
#include "core/state/hooks.h"
#include "git/git.h"

namespace talvo::state {

RuntimeState::RuntimeState(paths::Paths p, paths::RuntimeConfig c, std::shared_ptr<notify::Notifier> n,
                           registry::Registry reg, settings::Settings set)
    : paths(std::move(p)),
      config(std::move(c)),
      notifier(std::move(n)),
      settings(std::move(set)),
      registry(std::move(reg)),
      bus(bus::Bus::load(paths)),
      flows(flow::Engine::load(paths)),
      config_cache(config::Cache::load(paths.root / config::kConfigCacheFile)),
      commands_cache(config::Commands::load(paths.root / config::kCommandsCacheFile)),
      config_cache_writer(paths.root / config::kConfigCacheFile),
      commands_cache_writer(paths.root / config::kCommandsCacheFile),
      remover(paths.removals()),
      makings(
          paths.makings(), remover, [this](const makings::Entry& entry) { return names(entry); },
          [this](const makings::Entry& entry) { return unrecord(entry); }) {
  // Councils: the run table saves under the data root even before a start-up load fills it.
  councils.lock()->councils_dir = paths.root / "councils";
}

namespace {

// Whether the run works in `folder`: its own worktree, a mount of its hub, a chain's worktree.
bool works_in(const flow::Run& run, const std::filesystem::path& folder) {
  const auto at = [&](const std::string& f) { return !f.empty() && git::same_path(f, folder); };
  return at(run.workdir) || std::ranges::any_of(run.mounts, [&](const auto& m) { return at(m.path); }) ||
         std::ranges::any_of(run.scopes, [&](const auto& s) { return at(s.workdir); });
}

// Whether a folder its run names is the run's worktree: git's add of it finished (its admin entry
// no longer locked by the add). A folder git has no entry of is a half-made one while it is
// there; gone, nothing is left to take back (a recycle took it).
makings::Named added(const makings::Entry& entry) {
  auto admins = git::admin_entries(entry.repo, entry.folder);
  if (!admins) return makings::Named::not_yet;
  if (std::ranges::any_of(*admins, &git::AdminEntry::adding)) return makings::Named::no;
  std::error_code ec;
  const bool there =
      std::filesystem::symlink_status(entry.folder, ec).type() != std::filesystem::file_type::not_found;
  return admins->empty() && there ? makings::Named::no : makings::Named::yes;
}

}  // namespace

makings::Named RuntimeState::names(const makings::Entry& entry) {
  const auto& folder = entry.folder;
  if (entry.keeper == makings::Keeper::run) {
    // Runs are read from the published view: what a run start saved is in it before its batch settles.
    const auto view = flows.view();
    if (const auto run = view->run(entry.run)) {
      if (works_in(*run, folder)) return added(entry);
    } else if (const auto dir = view->run_dir(entry.run)) {
      // A run whose state cannot be read is still a run: what was made for it stays.
      std::error_code ec;
      if (std::filesystem::exists(*dir / "state.json", ec)) return makings::Named::yes;
    }
    // A worktree the run's start let go of to the user (kept, shown among its project's).
    const auto reg = registry.lock();
    const bool shown = std::ranges::any_of(reg->projects, [&](const registry::ProjectRec& p) {
      return std::ranges::any_of(p.worktrees, [&](const registry::WorktreeRec& w) {
        return !w.hidden && git::same_path(w.path, folder);
      });
    });
    return shown ? makings::Named::yes : makings::Named::no;
  }
  if (entry.keeper == makings::Keeper::council) {
    const auto engine = councils.lock();
    for (const auto& [run_id, run] : engine->runs) {
      for (const council::Member& m : run.members) {
        if (!std::ranges::any_of(m.trees,
                                 [&](const council::Tree& t) { return git::same_path(t.path, folder); }))
          continue;
        // Held in memory only until the run's save is made again.
        return engine->owed.contains(run_id) ? makings::Named::not_yet : makings::Named::yes;
      }
    }
    return makings::Named::no;
  }
  const auto reg = registry.lock();
  if (entry.keeper == makings::Keeper::hub) {
    const bool hub_of_a_task = std::ranges::any_of(reg->tasks, [&](const registry::TaskRec& t) {
      return t.hub && git::same_path(t.hub->root_dir, folder);
    });
    return hub_of_a_task ? makings::Named::yes : makings::Named::no;
  }
  if (entry.keeper == makings::Keeper::project) {
    const bool project_at = std::ranges::any_of(
        reg->projects, [&](const registry::ProjectRec& p) { return git::same_path(p.path, folder); });
    return project_at ? makings::Named::yes : makings::Named::no;
  }
  const bool known = std::ranges::any_of(reg->projects, [&](const registry::ProjectRec& p) {
    return std::ranges::any_of(
        p.worktrees, [&](const registry::WorktreeRec& w) { return git::same_path(w.path, folder); });
  });
  return known ? makings::Named::yes : makings::Named::no;
}

Result<void> RuntimeState::unrecord(const makings::Entry& entry) {
  if (entry.keeper != makings::Keeper::run) return {};
  // A folder its run names was recorded before this request (a rerun's put-back): it stays so.
  if (const auto run = flows.view()->run(entry.run); run && works_in(*run, entry.folder)) return {};
  auto reg = registry.lock();
  registry::Change change(*reg);
  std::vector<std::string> dropped;
  for (auto& p : reg->projects) {
    std::erase_if(p.worktrees, [&](const registry::WorktreeRec& w) {
      if (!w.hidden || !git::same_path(w.path, entry.folder)) return false;
      dropped.push_back(w.id);
      return true;
    });
  }
  if (dropped.empty()) return {};
  for (auto& t : reg->tasks) {
    if (t.worktree_id && std::ranges::find(dropped, *t.worktree_id) != dropped.end()) t.worktree_id.reset();
  }
  return change.commit(paths.registry());
}

std::pair<bool, bool> RuntimeState::notify_prefs() {
  const auto set = settings.lock();
  return {set->notify.needs, set->notify.done};
}

std::filesystem::path RuntimeState::worktree_dest(const registry::ProjectRec& project,
                                                  std::string_view project_dir, std::string_view worktree) {
  if (project.worktree_dir) return *project.worktree_dir / worktree;
  const std::filesystem::path root = settings.lock()->worktree_root.value_or(paths.worktrees);
  return root / project_dir / worktree;
}

// What the agentflow engine announces while it holds its lock is in its published view first
// (`Gate::publish_if_held`): a client that reads a run when it hears of a change reads the change.

Result<std::optional<bus::BusEvent>> RuntimeState::publish(bus::Draft draft) {
  flows.publish_if_held();
  return bus::publish(bus, events, std::move(draft));
}

Result<std::optional<bus::BusEvent>> RuntimeState::publish_offered(bus::Draft draft) {
  flows.publish_if_held();
  return bus::publish(bus, events, std::move(draft),
                      [this](const bus::BusEvent& event) { hooks::on_published(*this, event); });
}

void RuntimeState::send_event(std::string method, Json params) {
  flows.publish_if_held();
  events.send(protocol::Frame::event(std::move(method), std::move(params)));
}

void RuntimeState::send_event(std::string method, Json params, std::string line) {
  flows.publish_if_held();
  events.send(protocol::Frame::event(std::move(method), std::move(params), std::move(line)));
}

}  // namespace talvo::state
