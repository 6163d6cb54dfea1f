#include "tasks/lifecycle/cut_requests.h"

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/common/log.h"
#include "core/removals/removals.h"
#include "git/git.h"
#include "tasks/lifecycle/auto_archive.h"
#include "tasks/lifecycle/projects.h"
#include "tasks/lifecycle/task_close.h"
#include "tasks/lifecycle/task_delete.h"
#include "tasks/records/serving.h"
#include "tasks/worktrees/close_worktree.h"
#include "tasks/worktrees/teardown.h"

namespace talvo::tasks {
namespace cut_requests_impl {

// One request a stop cut short, with the folders it had hidden.
struct Cut {
  Serving serving;
  std::vector<removals::Entry> hidden;
};

// Whether the registry keeps a worktree (not a main one), a project's folder or a task's hub
// folder at `folder`.
bool kept_at(const registry::Registry& reg, const std::filesystem::path& folder) {
  const bool worktree = std::ranges::any_of(reg.projects, [&](const registry::ProjectRec& project) {
    return git::same_path(project.path, folder) ||
           std::ranges::any_of(project.worktrees, [&](const registry::WorktreeRec& tree) {
             return !tree.is_main && git::same_path(tree.path, folder);
           });
  });
  return worktree || std::ranges::any_of(reg.tasks, [&](const registry::TaskRec& task) {
           return task.hub && git::same_path(task.hub->root_dir, folder);
         });
}

// Whether nothing is at `folder`.
bool gone(const std::filesystem::path& folder) {
  std::error_code ec;
  return std::filesystem::symlink_status(folder, ec).type() == std::filesystem::file_type::not_found;
}

// The requests whose save never came: the registry still keeps a worktree or a hub folder at a
// folder they hid, now gone; or, for an unload, the project whose folder it hid, whatever was made
// at that folder's place since.
std::vector<Cut> cut_requests(state::RuntimeState& shared) {
  const std::vector<removals::Entry> hidden = shared.remover.still_hidden();
  std::vector<Cut> out;
  if (hidden.empty()) return out;
  auto reg = shared.registry.lock();
  for (const auto& entry : hidden) {
    if (entry.serves.is_null() || !entry.from) continue;
    auto serving = Serving::read(entry.serves);
    const bool unload = serving && serving->request == Serving::Request::unload;
    if (unload ? !unload_cut_short(*reg, *serving, entry.folder, *entry.from)
               : !gone(*entry.from) || !kept_at(*reg, *entry.from)) {
      continue;
    }
    if (!serving) {
      log::write_stderr(
          fmt::format("removals: cannot read what the removal of {} serves ({}); only its "
                      "records go\n",
                      entry.from->string(), entry.serves.dump()));
      continue;
    }
    const auto same = std::ranges::find(out, *serving, &Cut::serving);
    if (same != out.end()) {
      same->hidden.push_back(entry);
    } else {
      out.push_back({std::move(*serving), {entry}});
    }
  }
  return out;
}

// The runtime's face with the runs to fail held back: failing a run announces it on the bus.
class HeldHost : public Host {
 public:
  explicit HeldHost(Host& host) : host_(host) {}

  std::vector<registry::AgentRec> stop_worktree_agents(registry::Registry& reg,
                                                       std::string_view worktree_id) override {
    return host_.stop_worktree_agents(reg, worktree_id);
  }
  void kill_worktree_agents(registry::Registry& reg, std::string_view worktree_id) override {
    host_.kill_worktree_agents(reg, worktree_id);
  }
  void kill_worktree_agents_with(registry::Registry& reg, std::string_view worktree_id) override {
    host_.kill_worktree_agents_with(reg, worktree_id);
  }
  void doom(std::string_view run_id) override { doomed_.emplace_back(run_id); }
  term::Hub& terms() override { return host_.terms(); }
  sync::TaskGroup& setup_watchers() override { return host_.setup_watchers(); }

  // Fails, when called, the runs failed so far.
  std::function<void()> take_doomed() {
    return [&host = host_, runs = std::exchange(doomed_, {})] {
      for (const auto& run_id : runs) host.doom(run_id);
    };
  }

 private:
  Host& host_;
  std::vector<std::string> doomed_;
};

// Finishes the request; gives what it announces on the bus, to be run later.
Result<std::function<void()>> finish(state::RuntimeState& shared, Host& host, const Serving& serving) {
  const auto quiet = [](Result<void> done) -> Result<std::function<void()>> {
    if (!done) return fail(std::move(done.error()));
    return std::function<void()>([] {});
  };
  switch (serving.request) {
    case Serving::Request::complete:
    case Serving::Request::cancel:
    case Serving::Request::shelve: return finish_cut_close(shared, host, serving);
    case Serving::Request::remove: return finish_cut_delete(shared, host, serving);
    case Serving::Request::archive: return quiet(finish_cut_archive(shared, host, serving));
    case Serving::Request::close: return quiet(finish_cut_close_worktree(shared, host, serving));
    // Its worktree's records are all it changes, and they go below as every cut removal's do.
    case Serving::Request::unmount: return quiet({});
    case Serving::Request::unload: return finish_cut_unload(shared, host, serving);
  }
  return quiet({});
}

std::string what(const Serving& serving) {
  if (serving.request == Serving::Request::close || serving.request == Serving::Request::unmount)
    return fmt::format("{} of worktree {}", name(serving.request), serving.worktree_id.value_or("?"));
  if (serving.request == Serving::Request::unload)
    return fmt::format("{} of project {}", name(serving.request), serving.project_id.value_or("?"));
  return fmt::format("{} of task {}", name(serving.request), serving.task_id);
}

}  // namespace cut_requests_impl

void CutRequests::announce() {
  for (const auto& announcement : std::exchange(announcements, {})) announcement();
}

CutRequests finish_cut_requests(state::RuntimeState& shared, Host& host) {
  using namespace cut_requests_impl;
  CutRequests out;
  HeldHost held(host);
  for (const Cut& cut : cut_requests(shared)) {
    log::write_stderr(
        fmt::format("removals: the {} was cut short by a stop after it moved {} folder(s) "
                    "aside; finishing it\n",
                    what(cut.serving), cut.hidden.size()));
    auto done = finish(shared, held, cut.serving);
    out.announcements.push_back(held.take_doomed());
    if (done) {
      out.announcements.push_back(std::move(*done));
      continue;
    }
    if (done.error().kind() == error::Kind::io) {
      out.finished = fail(std::move(done.error()));
      return out;
    }
    log::write_stderr(fmt::format("removals: cannot finish the {}: {}; its folders go back where they were\n",
                                  what(cut.serving), done.error().fmt()));
    for (const auto& entry : cut.hidden) {
      if (auto back = shared.remover.unhide(entry.folder, *entry.from); !back)
        log::write_stderr(fmt::format("removals: {}\n", back.error().fmt()));
    }
  }
  out.finished = finish_cut_removals(shared, held);
  out.announcements.push_back(held.take_doomed());
  return out;
}

}  // namespace talvo::tasks
