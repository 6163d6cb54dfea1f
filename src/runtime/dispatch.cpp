// Request dispatch: the method table, the completion of snapshots carried in results, the
// handshake and the snapshot, and the runtime's own small methods.
#include <algorithm>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "base/log.h"

#include <fmt/format.h>

#include "github/github.h"
#include "runtime/runtime.h"
#include "wire/snapshot.h"

namespace talvo::runtime {
namespace {

// The mark a handler's registry snapshot carries until dispatch completes it.
constexpr std::string_view kRegistryMark = "\x01registry_snapshot";

// Methods whose registry snapshot takes its git state from the cache only.
bool is_fast_git_method(std::string_view m) {
  static constexpr std::string_view kFast[] = {
      "reorder",         "task_log",        "task_done",        "mark_viewed",         "close_agent",
      "task_create",     "task_update",     "task_promote",     "task_set_lead",       "set_auto_allow",
      "set_agent_title", "rename_worktree", "set_lineup_alias", "set_project_settings"};
  return std::find(std::begin(kFast), std::end(kFast), m) != std::end(kFast);
}

bool has_github_source(const std::vector<protocol::TaskView>& tasks) {
  return std::any_of(tasks.begin(), tasks.end(), [](const protocol::TaskView& t) {
    return std::any_of(t.sources.begin(), t.sources.end(),
                       [](const registry::WorkItemRef& s) { return s.source == "github"; });
  });
}

bool has_github_source_json(const Json& snapshot) {
  const auto tasks = snapshot.find("tasks");
  if (tasks == snapshot.end() || !tasks->is_array()) return false;
  for (const auto& task : *tasks) {
    if (!task.is_object()) continue;
    const auto sources = task.find("sources");
    if (sources == task.end() || !sources->is_array()) continue;
    for (const auto& s : *sources) {
      if (s.is_object() && s.contains("source") && s["source"] == "github") return true;
    }
  }
  return false;
}

// The first element of `list` whose `key` equals `value`.
const Json* find_by(const Json& list, std::string_view key, const std::string& value) {
  if (!list.is_array()) return nullptr;
  for (const auto& el : list) {
    if (el.is_object() && el.contains(key) && el[std::string(key)].is_string() &&
        el[std::string(key)].get_ref<const std::string&>() == value) {
      return &el;
    }
  }
  return nullptr;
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

}  // namespace

Json registry_snapshot_json(const protocol::Snapshot& bare) {
  Json j = bare.to_json();
  j[std::string(kRegistryMark)] = true;
  return j;
}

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

protocol::Snapshot Runtime::snapshot_mode(SnapshotMode mode) {
  protocol::Snapshot snap =
      shared_->registry.with([](const registry::Registry& r) { return registry::snapshot_bare(r); });
  const bool has_github = has_github_source(snap.tasks);
  const bool fast = mode == SnapshotMode::fast;
  auto filled = guarded<protocol::Snapshot>([&, snap]() mutable {
    registry::fill_git_mode(snap, fast);
    snap.integrations =
        fast ? github::integrations_fast(has_github) : github::configured_integrations(has_github);
    return snap;
  });
  if (filled) {
    snap = std::move(*filled);
  } else {
    // The git state could not be added: the registry's own view is still the truth to show.
    log::write_stderr("runtime: snapshot served without git state\n");
  }
  {
    auto sup = shared_->supervisor.lock();
    registry::QueuedTexts texts;
    registry::QueuedIds ids;
    registry::QueuedAttachments attachments;
    for (const auto& a : snap.agents) {
      texts[a.id] = sup->queued_texts(a.id);
      ids[a.id] = sup->queued_ids(a.id);
      attachments[a.id] = sup->queued_attachments(a.id);
    }
    registry::collect_queues(snap, texts, ids, attachments);
    for (auto& a : snap.agents) {
      a.starting = sup->is_starting(a.id);
      a.alive = a.starting || sup->has_holder(a.id);
      a.background.clear();
      a.can_steer = sup->has_holder(a.id) && sup->steering.contains(a.id);
    }
  }
  {
    auto flows = shared_->flows.lock();
    snap.flows = flows->summaries();
    for (auto& p : snap.projects) {
      for (auto& w : p.worktrees) w.run = flows->wt_run(w.id);
    }
    for (auto& t : snap.tasks) t.plan_runs = flows->task_plan_runs(t.id);
  }
  return snap;
}

// ---------------------------------------------------------------------------------------------
// Dispatch

Result<Json> Runtime::dispatch(const std::string& method, const Json& params) {
  auto result = dispatch_inner(method, params);
  if (result) decorate(method, *result);
  return result;
}

void Runtime::decorate(const std::string& method, Json& result) {
  if (!result.is_object()) return;
  const auto at = result.find("snapshot");
  if (at == result.end() || !at->is_object()) return;
  const bool registry_snapshot = at->contains(kRegistryMark);
  if (registry_snapshot) {
    at->erase(std::string(kRegistryMark));
    const bool fast = is_fast_git_method(method);
    Json taken = std::move(*at);
    Json backup = taken;
    auto filled = guarded<Json>([&taken, fast]() mutable {
      registry::fill_git_json_mode(taken, fast);
      return std::move(taken);
    });
    if (filled) {
      result["snapshot"] = std::move(*filled);
    } else {
      log::write_stderr("runtime: snapshot served without git state\n");
      result["snapshot"] = std::move(backup);
    }
    // The handler's own task and mount views give way to those of the filled snapshot.
    Json& snap = result["snapshot"];
    const std::string* task_id = result.contains("task") ? string_member(result["task"], "id") : nullptr;
    if (task_id != nullptr && snap.contains("tasks")) {
      if (const Json* task = find_by(snap["tasks"], "id", *task_id)) {
        Json fresh = *task;
        if (result.contains("mount")) {
          if (const std::string* alias = string_member(result["mount"], "alias")) {
            if (fresh.contains("hub") && fresh["hub"].is_object() && fresh["hub"].contains("mounts")) {
              if (const Json* mount = find_by(fresh["hub"]["mounts"], "alias", *alias))
                result["mount"] = *mount;
            }
          }
        }
        result["task"] = std::move(fresh);
      }
    }
  }
  Json& snap = result["snapshot"];
  if (snap.contains("agents") && snap["agents"].is_array()) {
    auto sup = shared_->supervisor.lock();
    for (auto& a : snap["agents"]) {
      const std::string* id = string_member(a, "id");
      if (id == nullptr) continue;
      const bool starting = sup->is_starting(*id);
      a["starting"] = starting;
      a["alive"] = starting || sup->has_holder(*id);
      if (!registry_snapshot) continue;
      const auto texts = sup->queued_texts(*id);
      a["queue_len"] = texts.size();
      a["queued"] = texts;
      a["queued_ids"] = sup->queued_ids(*id);
      if (!texts.empty()) {
        Json lists = Json::array();
        for (auto& list : sup->queued_attachments(*id)) lists.push_back(Json(std::move(list)));
        a["queued_attachments"] = std::move(lists);
      }
    }
  }
  if (!registry_snapshot) return;
  Json integrations = Json::array();
  for (const auto& info : github::integrations_fast(has_github_source_json(snap)))
    integrations.push_back(info.to_json());
  snap["integrations"] = std::move(integrations);
  auto flows = shared_->flows.lock();
  Json summaries = Json::array();
  for (const auto& f : flows->summaries()) summaries.push_back(f.to_json());
  snap["flows"] = std::move(summaries);
  if (snap.contains("projects") && snap["projects"].is_array()) {
    for (auto& p : snap["projects"]) {
      if (!p.is_object() || !p.contains("worktrees") || !p["worktrees"].is_array()) continue;
      for (auto& w : p["worktrees"]) {
        const std::string* id = string_member(w, "id");
        if (id == nullptr) continue;
        if (auto run = flows->wt_run(*id)) w["run"] = run->to_json();
      }
    }
  }
  auto add_plan_runs = [&](Json& task) {
    const std::string* id = string_member(task, "id");
    if (id == nullptr) return;
    const auto runs = flows->task_plan_runs(*id);
    if (runs.empty()) return;
    Json list = Json::array();
    for (const auto& r : runs) list.push_back(r.to_json());
    task["plan_runs"] = std::move(list);
  };
  if (snap.contains("tasks") && snap["tasks"].is_array()) {
    for (auto& t : snap["tasks"]) add_plan_runs(t);
  }
  if (result.contains("task")) add_plan_runs(result["task"]);
}

// ---------------------------------------------------------------------------------------------
// The method table

Result<Json> Runtime::dispatch_inner(const std::string& method, const Json& params) {
  using Handler = std::function<Result<Json>(Runtime&, const Json&)>;
  static const std::unordered_map<std::string_view, Handler> kTable = {
      {"handshake",
       [](Runtime& rt, const Json& p) -> Result<Json> {
         auto hello = protocol::Handshake::from_params(p);
         auto ok = rt.handshake(hello ? *hello : protocol::Handshake{0, ""});
         if (!ok) return fail(ok.error());
         return ok->to_json();
       }},
      {"snapshot", [](Runtime& rt, const Json&) -> Result<Json> { return rt.snapshot().to_json(); }},
      {"event_get", [](Runtime& rt, const Json& p) { return rt.event_get(p); }},
      {"browser", [](Runtime& rt, const Json& p) { return rt.browser(p); }},
      {"browser_reply", [](Runtime& rt, const Json& p) { return rt.browser_reply(p); }},
      {"set_focus", [](Runtime& rt, const Json& p) { return rt.set_focus(p); }},
      {"emit", [](Runtime& rt, const Json& p) { return rt.emit_event(p); }},
      {"get_settings", [](Runtime& rt, const Json&) -> Result<Json> { return rt.settings_body(); }},
      {"set_settings", [](Runtime& rt, const Json& p) { return rt.set_settings(p); }},
      {"quit_runtime", [](Runtime& rt, const Json& p) { return rt.quit_runtime(p); }},
      {"take_pending_focus",
       [](Runtime& rt, const Json&) -> Result<Json> {
         auto id = notify::take_pending_focus(rt.paths());
         return Json{{"agent_id", id ? Json(*id) : Json(nullptr)}};
       }},
  };
  if (const auto arm = kTable.find(method); arm != kTable.end()) return arm->second(*this, params);
  return fail(error::Error::msg(fmt::format("unknown method {}", method)));
}

// ---------------------------------------------------------------------------------------------
// The runtime's own methods

Result<Json> Runtime::event_get(const Json& params) {
  auto id = str_param(params, "event_id");
  if (!id) return fail(id.error());
  // The log is opened under the bus lock and read after it, so emits never wait for a long read.
  auto found = bus::get_event(shared_->bus, *id);
  if (!found) found = flow::find_event_in_journals(paths(), *id);
  if (!found) return fail(error::Error::msg(fmt::format("Event not found: {}", *id)));
  return found->to_json();
}

Result<Json> Runtime::set_focus(const Json& params) {
  std::optional<std::string> id;
  if (params.is_object() && params.contains("agent_id") && params["agent_id"].is_string()) {
    id = params["agent_id"].get<std::string>();
  }
  shared_->supervisor.lock()->focused = std::move(id);
  return Json{{"ok", true}};
}

Result<std::pair<std::string, stdfs::path>> Runtime::agent_wt(const Json& params) {
  auto agent_id = str_param(params, "agent_id");
  if (!agent_id) return fail(agent_id.error());
  auto reg = shared_->registry.lock();
  auto agent = reg->agent(*agent_id);
  if (!agent) return fail(agent.error());
  auto wt = reg->worktree((*agent)->worktree_id);
  if (!wt) return fail(wt.error());
  return std::pair{(*wt)->id, (*wt)->path};
}

Result<Json> Runtime::browser(const Json& params) {
  auto agent_id = str_param(params, "agent_id");
  if (!agent_id) return fail(agent_id.error());
  auto wt = agent_wt(params);
  if (!wt) return fail(wt.error());
  auto op = str_param(params, "op");
  if (!op) return fail(op.error());
  Json args = params.contains("args") ? params["args"] : Json::object();
  const auto wait = browser::wait_for(args);
  Json request = {
      {"agent_id", *agent_id}, {"worktree_id", wt->first}, {"op", *op}, {"args", std::move(args)}};
  return shared_->broker.ask(shared_->events, std::move(request), wait);
}

Result<Json> Runtime::browser_reply(const Json& params) {
  auto req_id = str_param(params, "req_id");
  if (!req_id) return fail(req_id.error());
  browser::Answer answer;
  if (params.contains("error") && params["error"].is_string()) {
    answer = std::unexpected(params["error"].get<std::string>());
  } else {
    answer = params.contains("body") ? params["body"] : Json(nullptr);
  }
  return Json{{"taken", shared_->broker.reply(*req_id, std::move(answer))}};
}

Result<Json> Runtime::quit_runtime(const Json& params) {
  const bool agents = flag(params, "agents");
  server::life(fmt::format("quit_runtime (agents: {})", agents));
  if (agents) {
    quit_everything();
  } else {
    shutdown_agents();
    terms_->kill_all();
    stop();
  }
  return Json{{"killed_agents", true}, {"ok", true}};
}

}  // namespace talvo::runtime
