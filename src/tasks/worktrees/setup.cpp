#include "tasks/worktrees/setup.h"

#include <memory>
#include <stop_token>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/common/log.h"
#include "base/common/text.h"
#include "tasks/records/ops.h"

namespace talvo::tasks {
namespace setup_impl {

using protocol::Setup;

// The shell line the terminal runs: the script reaches the shell only through the environment,
// "-e" stops it at the first failing command and "exec" makes that shell's status the terminal's.
constexpr std::string_view kSetupCommand = R"(exec /bin/sh -ec "$VESK_SETUP_SCRIPT")";

// Waits for the terminal's exit status and records what it says. The group's stop (the runtime on
// its way out) ends the wait without recording: the next start loads the setup as interrupted.
void watch_setup(const std::weak_ptr<state::RuntimeState>& weak, const std::string& worktree_id,
                 term::ExitReceiver exit, const std::stop_token& stop) {
  std::optional<std::int32_t> code;
  {
    const std::stop_callback on_stop(stop, [&exit] { exit.close(); });
    code = exit.recv();
  }
  if (!code && stop.stop_requested()) return;
  const auto shared = weak.lock();
  if (!shared) return;
  Setup outcome = Setup::interrupted();
  if (code) outcome = *code == 0 ? Setup::ok() : Setup::failed(*code);
  record_setup(*shared, worktree_id, outcome);
}

}  // namespace setup_impl

bool has_setup_script(const registry::ProjectRec& project) {
  return project.setup_script && !text::trim(*project.setup_script).empty();
}

std::optional<std::string> setup_for_new_worktree(const registry::ProjectRec& project, bool reclaimed,
                                                  bool from_fork) {
  if (reclaimed || from_fork || !has_setup_script(project)) return std::nullopt;
  return *project.setup_script;
}

void drop_setup_launch(registry::Registry& reg, std::string_view worktree_id) {
  auto tree = reg.worktree_mut(worktree_id);
  if (tree && (*tree)->setup && (*tree)->setup->state == protocol::Setup::State::running) {
    (*tree)->setup = protocol::Setup::interrupted();
  }
}

void record_setup(state::RuntimeState& shared, std::string_view worktree_id, protocol::Setup outcome) {
  {
    auto reg = shared.registry.lock();
    auto tree = reg->worktree_mut(worktree_id);
    if (!tree) return;
    (*tree)->setup = outcome;
    // How the script ended, which no request waits for: kept whatever the save does.
    registry::save_kept(*reg, shared.paths.registry(), shared.registry_unsaved);
  }
  emit_registry(shared);
}

void launch_setup(state::RuntimeState& shared, Host& host, SetupLaunch launch) {
  term::Command command{
      std::string(setup_impl::kSetupCommand),
      {{"VESK_SETUP_SCRIPT", std::move(launch.script)}, {"VESK_PROJECT_ROOT", launch.project_dir.string()}}};
  auto exit =
      host.terms().run(launch.worktree_id, kSetupTerminal, launch.folder.string(), std::move(command));
  if (!exit) {
    record_setup(shared, launch.worktree_id, protocol::Setup::interrupted());
    return;
  }
  auto started = host.setup_watchers().start(
      "setup-" + launch.worktree_id,
      [weak = shared.weak_from_this(), id = launch.worktree_id, exit = std::move(*exit)](
          std::stop_token stop) mutable { setup_impl::watch_setup(weak, id, std::move(exit), stop); });
  if (!started) {
    // Nobody would record how the script ends: it does not run at all.
    log::write_stderr(fmt::format("setup: {}\n", started.error().fmt()));
    host.terms().kill(launch.worktree_id, kSetupTerminal);
    record_setup(shared, launch.worktree_id, protocol::Setup::interrupted());
  }
}

Result<void> run_setup(state::RuntimeState& shared, Host& host, std::string_view worktree_id) {
  SetupLaunch launch;
  {
    auto reg = shared.registry.lock();
    if (reg->task_by_hub_root(worktree_id) != nullptr) {
      return fail(error::Error::msg("This multi-repo task hub root has no setup script."));
    }
    auto tree = reg->worktree_mut(worktree_id);
    if (!tree) return fail(std::move(tree.error()));
    auto project = reg->project_for_worktree(worktree_id);
    if (!project) return fail(std::move(project.error()));
    if (!has_setup_script(**project)) {
      return fail(error::Error::msg("This project has no setup script."));
    }
    registry::WorktreeRec& w = **tree;
    if (w.setup && w.setup->state == protocol::Setup::State::running) {
      return fail(error::Error::msg("Setup is still running."));
    }
    std::error_code ec;
    if (w.lost || !std::filesystem::exists(w.path, ec)) return fail(error::Error::lost());
    launch = SetupLaunch{std::string(worktree_id), w.path, (*project)->path, *(*project)->setup_script};
    registry::Change change(*reg);
    w.setup = protocol::Setup::running();
    if (auto saved = change.commit(shared.paths.registry()); !saved) return fail(std::move(saved.error()));
  }
  emit_registry(shared);
  launch_setup(shared, host, std::move(launch));
  return {};
}

}  // namespace talvo::tasks
