/*
 * Builds the shared runtime state, answers whether a worktree being made is on record, and carries
 * events to the bus and to clients. Each send first has the agentflow engine publish its view. The
 * free functions end an agent in stages: sleep, kill, then drop, which also takes it out of the
 * registry. File removal comes last and works from the record that the drop returned.
 */
#include "core/state/shared.h"

#include <algorithm>

#include "core/state/hooks.h"
#include "git/git.h"

namespace talvo::agent {

// The later initializers read the member `paths`, because `p` has been moved from, so `paths` must
// be declared before the members built from it.
Shared::Shared(paths::Paths p, paths::RuntimeConfig c, std::shared_ptr<notify::Notifier> n,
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
      makings(paths.makings(), remover, [this](const makings::Entry& entry) { return names(entry); }) {
  // Councils: the run table saves under the data root even before a start-up load fills it.
  councils.lock()->councils_dir = paths.root / "councils";
}

// Takes one lock, councils or registry, according to the keeper, and never both.
makings::Named Shared::names(const makings::Entry& entry) {
  const auto& folder = entry.folder;
  if (entry.keeper == makings::Keeper::council) {
    const auto engine = councils.lock();
    for (const auto& [run_id, run] : engine->runs) {
      for (const council::Member& m : run.members) {
        // The first member with a tree at the folder settles the answer.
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
  const bool known = std::ranges::any_of(reg->projects, [&](const registry::ProjectRec& p) {
    return std::ranges::any_of(
        p.worktrees, [&](const registry::WorktreeRec& w) { return git::same_path(w.path, folder); });
  });
  return known ? makings::Named::yes : makings::Named::no;
}

// The lock is per backend id and lasts as long as the caller keeps the returned guard.
sync::KeyedLocks<std::string>::Guard Shared::config_probe_lock(std::string_view backend_id) {
  return config_probe_locks.lock(std::string(backend_id));
}

std::pair<bool, bool> Shared::notify_prefs() {
  const auto set = settings.lock();
  return {set->notify.needs, set->notify.done};
}

std::filesystem::path Shared::worktree_dest(const registry::ProjectRec& project, std::string_view project_dir,
                                            std::string_view worktree) {
  if (project.worktree_dir) return *project.worktree_dir / worktree;
  // The settings lock is held for this statement only, so the root is copied out. With no root set
  // and `paths.worktrees` at /d/wt, project_dir "app" and worktree "fix" give /d/wt/app/fix; a
  // project folder /w gives /w/fix, without project_dir.
  const std::filesystem::path root = settings.lock()->worktree_root.value_or(paths.worktrees);
  return root / project_dir / worktree;
}

// What the agentflow engine announces while it holds its lock is in its published view first
// (`Gate::publish_if_held`): a client that reads a run when it hears of a change reads the change.

Result<std::optional<bus::BusEvent>> Shared::publish(bus::Draft draft) {
  flows.publish_if_held();
  return bus::publish(bus, events, std::move(draft));
}

Result<std::optional<bus::BusEvent>> Shared::publish_offered(bus::Draft draft) {
  flows.publish_if_held();
  return bus::publish(bus, events, std::move(draft),
                      [this](const bus::BusEvent& event) { hooks::on_published(*this, event); });
}

void Shared::send_event(std::string method, Json params) {
  flows.publish_if_held();
  events.send(protocol::Frame::event(std::move(method), std::move(params)));
}

void Shared::send_event(std::string method, Json params, std::string line) {
  flows.publish_if_held();
  events.send(protocol::Frame::event(std::move(method), std::move(params), std::move(line)));
}

namespace {

// Drops one agent's entry under the table's own lock; an id with no entry changes nothing.
template <class Table>
void forget(Table& table, std::string_view agent_id) {
  table.with([&](auto& map) {
    if (const auto it = map.find(agent_id); it != map.end()) map.erase(it);
  });
}

}  // namespace

// Config states and live transcripts stay in place, unlike after a kill.
void sleep_agent(Shared& shared, Supervisor& sup, std::string_view agent_id) {
  sup.slot(agent_id).on_sleep();
  forget(shared.catalog_stamps, agent_id);
}

// Each `forget` is done with its table before the next begins, so no two of these table locks are
// held together.
void kill_agent(Shared& shared, Supervisor& sup, std::string_view agent_id) {
  sup.slot(agent_id).on_kill();
  forget(shared.catalog_stamps, agent_id);
  forget(shared.config_states, agent_id);
  forget(shared.live_transcripts, agent_id);
}

// Changes the registry in memory only; saving it is left to the caller. `agent_id` must not point
// into a record of `reg.agents`, since erasing shifts the records while the id is still being
// compared.
Dropped drop_agent(Shared& shared, registry::Registry& reg, Supervisor& sup, std::string_view agent_id) {
  Dropped out{std::string(agent_id), nullptr, reg.agent(agent_id).has_value()};
  // Read before the kill, which erases the live transcript these blocks come from.
  out.blocks =
      shared.live_transcripts.with([&](const LiveTranscripts& live) { return blocks_of(live, agent_id); });
  if (out.recorded) kill_agent(shared, sup, agent_id);
  std::erase_if(reg.agents, [&](const registry::AgentRec& a) { return a.id == agent_id; });
  return out;
}

// Needs neither the registry nor the supervisor. An agent that had no registry record keeps its
// files, and a failed removal is ignored, as `ec` is not read.
void remove_files(const Shared& shared, const Dropped& dropped) {
  if (!dropped.recorded) return;
  std::error_code ec;
  if (auto handle = shared.paths.agent_handle(dropped.agent_id)) std::filesystem::remove(*handle, ec);
  if (auto file = shared.paths.agent_transcript(dropped.agent_id)) std::filesystem::remove(*file, ec);
}

}  // namespace talvo::agent
