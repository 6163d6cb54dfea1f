// Runtime state for the GitHub integration's tests: one project at a folder of its own, the fake gh
// pointed at, and recorders on the GitHub task-event hook and the publish hook.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/state/hooks.h"
#include "support/base/temp_dir.h"
#include "support/fake_gh.h"
#include "support/test_shared.h"

namespace talvo::testing {

struct GithubFixture {
  TempDir dir;
  FakeGh fake;
  std::shared_ptr<state::RuntimeState> shared;
  std::mutex mu;
  std::vector<bus::Draft> task_events;     // published through the task-event hook
  std::vector<bus::BusEvent> handed_over;  // stored events offered to the publish hook

  explicit GithubFixture(registry::Registry reg = {}) {
    std::filesystem::create_directories(dir / "repo");
    if (reg.projects.empty()) {
      registry::ProjectRec p;
      p.id = "p1";
      p.path = dir / "repo";
      reg.projects.push_back(p);
    }
    shared = make_test_shared(dir.path(), std::move(reg));
    fake.use();
    shared->hooks.task_events.set(hooks::TaskEvents{
        [](state::RuntimeState& s, std::string_view task_id, std::string_view topic, std::string_view actor,
           std::optional<std::string> key) -> std::optional<bus::Draft> {
          if (!s.registry.lock()->task(task_id)) return std::nullopt;
          bus::Draft d;
          d.topic = std::string(topic);
          d.source = bus::EventSource::task(std::string(actor));
          d.subject.task_id = std::string(task_id);
          d.dedup_key = std::move(key);
          d.data = Json{{"task_id", task_id}};
          return d;
        },
        [this](state::RuntimeState&, bus::Draft d) {
          const std::lock_guard lock(mu);
          task_events.push_back(std::move(d));
        }});
    shared->hooks.published.set([this](state::RuntimeState&, const bus::BusEvent& e) {
      const std::lock_guard lock(mu);
      handed_over.push_back(e);
    });
  }

  std::filesystem::path folder() const { return dir / "repo"; }

  std::vector<std::string> task_topics() {
    const std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& d : task_events) out.push_back(d.topic);
    return out;
  }
  // Every event the bus stored, oldest first.
  std::vector<bus::BusEvent> bus_events() {
    return bus::list_events(shared->bus, std::nullopt, std::nullopt, std::nullopt, 100000);
  }
  registry::TaskRec task(const std::string& id) { return **shared->registry.lock()->task(id); }
};

}  // namespace talvo::testing
