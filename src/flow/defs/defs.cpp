#include "flow/defs/defs.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <functional>

#include "base/common/log.h"
#include "base/common/text.h"
#include "core/state/agent_tables.h"
#include "flow/nodes/finish.h"
#include "flow/runs.h"
#include "store/flows/flow_graph.h"
#include "store/flows/flow_validate.h"

namespace talvo::flow {

namespace stdfs = std::filesystem;

namespace {

error::Error defs_no_such(std::string_view id) {
  return error::Error::msg(fmt::format("No agentflow named {}.", id));
}

void defs_changed(state::RuntimeState& shared) { shared.send_event("flows.changed", Json::object()); }

// Notes each edge that carries max_traversals but closes no cycle.
void warn_forward_limits(const FlowDef& def) {
  const auto back = back_edges(def);
  for (std::size_t i = 0; i < def.edges.size(); ++i) {
    const auto& e = def.edges[i];
    if (!e.max_traversals || back.contains(i)) continue;
    std::fputs(fmt::format(
                   "flow {}: {} → {} is a forward edge; max_traversals only applies to back edges, ignored\n",
                   def.id, e.from, e.to)
                   .c_str(),
               stderr);
  }
}

// Stops the agents that were editing the definition and forgets them.
void drop_editors(state::RuntimeState& shared, std::string_view flow_id) {
  std::vector<std::string> editors;
  {
    auto reg = shared.registry.lock();
    for (const auto& a : reg->agents) {
      if (a.flow_editor == flow_id) editors.push_back(a.id);
    }
  }
  if (editors.empty()) return;
  std::vector<agent::Dropped> dropped;
  {
    auto [reg, sup] = sync::lock_in_order(shared.registry, shared.supervisor);
    for (const auto& id : editors) dropped.push_back(forget_agent(shared, *reg, *sup, id));
    // The editors are stopped: that holds whatever the save does.
    registry::save_kept(*reg, shared.paths.registry(), shared.registry_unsaved);
  }
  for (const auto& d : dropped) agent::remove_files(shared, d);
}

}  // namespace

std::vector<FlowDef> list_defs(state::RuntimeState& shared) { return *shared.flows.view()->defs; }

Result<FlowDef> get_def(state::RuntimeState& shared, std::string_view id) {
  if (!def_id_ok(id)) return fail(defs_no_such(id));
  return shared.flows.view()->def(id);
}

Result<FlowDef> put_def(state::RuntimeState& shared, FlowDef def) {
  // Checked before the engine lock is taken: nothing else waits while a large definition is.
  {
    auto reg = shared.registry.lock();
    if (auto ok = validate(def, *reg); !ok) return fail(std::move(ok.error()));
    if (auto ok = normalize_def(def, *reg); !ok) return fail(std::move(ok.error()));
  }
  warn_forward_limits(def);
  {
    auto engine = shared.flows.lock();
    auto stored =
        def.task_id ? engine->store.get_in_task(*def.task_id, def.id) : engine->store.get_global(def.id);
    if (stored) {
      if (stored->rev != def.rev) {
        return fail(error::Error::msg(
            fmt::format("rev mismatch: the definition is at rev {}, yours is rev {}. Run vesk "
                        "flow get for the latest and edit that.",
                        stored->rev, def.rev)));
      }
      def.rev = stored->rev == UINT64_MAX ? stored->rev : stored->rev + 1;
    } else {
      def.rev = 1;
    }
    // What was routed under the stored definition is on disk before the definition changes.
    if (auto flushed = engine->flush_pending(); !flushed) return fail(std::move(flushed.error()));
    if (auto saved = engine->store.save(def); !saved) return fail(std::move(saved.error()));
    keep_no_cron_if_disabled(*engine, def);
    // Readers see the definition before the starts below run their git hooks.
    shared.flows.publish(*engine);
    // The starts that waited for the definition to be enabled (or for room under its limit).
    if (def.enabled) start_queued(shared, *engine, def.id, true);
  }
  defs_changed(shared);
  return def;
}

Result<void> delete_def(state::RuntimeState& shared, std::string_view id) {
  if (!def_id_ok(id)) return fail(defs_no_such(id));
  {
    auto engine = shared.flows.lock();
    if (engine->has_live_run(id)) return fail(error::Error::msg("A run is still going. Cancel it first."));
    if (auto flushed = engine->flush_pending(); !flushed) return fail(std::move(flushed.error()));
    // The definition's waiting starts and held events leave the start queue's file before the
    // definition goes, and come back when it stays: a refused delete drops nothing.
    const auto queued = engine->queued.find(std::string(id));
    std::optional<CauseQueue> waiting;
    if (queued != engine->queued.end()) waiting = queued->second;
    std::vector<std::pair<HeldEvents::Key, bus::BusEvent>> held;
    for (const auto& [key, event] : engine->held) {
      if (key.first == id) held.emplace_back(key, event);
    }
    const auto put_back = [&] {
      if (waiting) engine->queued.insert_or_assign(std::string(id), *waiting);
      for (const auto& [key, event] : held) engine->held.insert_or_assign(key, event);
      engine->save_pending();
    };
    if (engine->drop_waiting(id)) {
      engine->save_pending();
      if (auto flushed = engine->flush_pending(); !flushed) {
        put_back();
        return fail(std::move(flushed.error()));
      }
    }
    if (auto removed = engine->store.remove(id); !removed) {
      if (waiting || !held.empty()) {
        put_back();
        if (auto again = engine->flush_pending(); !again)
          log::write_stderr(
              fmt::format("flow {}: its waiting starts are not back in the start queue's "
                          "file yet: {}\n",
                          id, again.error().fmt()));
      }
      return removed;
    }
  }
  drop_editors(shared, id);
  defs_changed(shared);
  return {};
}

Result<FlowDef> set_enabled(state::RuntimeState& shared, std::string_view id, bool enabled) {
  if (!def_id_ok(id)) return fail(defs_no_such(id));
  FlowDef def;
  {
    auto engine = shared.flows.lock();
    auto found = engine->store.get(id);
    if (!found) return fail(std::move(found.error()));
    def = std::move(*found);
    if (def.enabled != enabled) {
      def.enabled = enabled;
      if (def.rev != UINT64_MAX) ++def.rev;
      // What was routed under the stored definition is on disk before the definition changes.
      if (auto flushed = engine->flush_pending(); !flushed) return fail(std::move(flushed.error()));
      if (auto saved = engine->store.save(def); !saved) return fail(std::move(saved.error()));
    }
    keep_no_cron_if_disabled(*engine, def);
    // The starts that waited for the definition to be enabled again; readers see it first.
    if (enabled) {
      shared.flows.publish(*engine);
      start_queued(shared, *engine, def.id, true);
    }
  }
  defs_changed(shared);
  return def;
}

Result<FlowDef> promote_template(state::RuntimeState& shared, std::string_view id,
                                 std::optional<std::string> new_id, std::optional<std::string> name,
                                 std::optional<Workdir> workdir) {
  if (!def_id_ok(id)) return fail(defs_no_such(id));
  FlowDef copy;
  {
    auto engine = shared.flows.lock();
    auto source = engine->store.get(id);
    if (!source) return fail(std::move(source.error()));
    std::string target = new_id ? std::string(text::trim(*new_id)) : std::string();
    if (target.empty()) target = source->id + "-template";
    if (!def_id_ok(target)) {
      return fail(error::Error::msg(
          fmt::format("Flow id must be letters, digits, -_. (≤64): {}", json::quote(target))));
    }
    if (engine->store.get_global(target)) {
      return fail(error::Error::msg(fmt::format("An agentflow named {} already exists.", target)));
    }
    copy = *source;
    copy.task_id.reset();
    copy.id = target;
    const std::string trimmed_name = name ? std::string(text::trim(*name)) : std::string();
    if (!trimmed_name.empty()) {
      copy.name = trimmed_name;
    } else if (source->name.empty()) {
      copy.name = fmt::format("{} template", id);
    }
    copy.rev = 1;
    copy.enabled = false;
    for (auto& n : copy.nodes) n.target.reset();
    {
      auto reg = shared.registry.lock();
      if (workdir) {
        copy.workdir = std::move(*workdir);
      } else if (copy.workdir == Workdir::fixed("") && source->task_id) {
        auto root = resolve_task_plan_root(*reg, *source->task_id);
        if (!root) return fail(std::move(root.error()));
        copy.workdir = Workdir::fixed(root->dir.string());
      }
      if (auto ok = validate(copy, *reg); !ok) return fail(std::move(ok.error()));
    }
    if (auto saved = engine->store.save(copy); !saved) return fail(std::move(saved.error()));
  }
  defs_changed(shared);
  return copy;
}

Result<Json> run_state(state::RuntimeState& shared, std::string_view run_id) {
  const auto view = shared.flows.view();
  if (const auto run = view->run(run_id)) return run->to_json();
  // A run whose start is making its place (its checkout hook may be what asks) is live already:
  // running, and still starting, with nothing run yet.
  if (const auto start = view->starting_run(run_id)) {
    Run run;
    run.id = std::string(run_id);
    run.flow_id = start->flow_id;
    run.task_id = start->task_id;
    if (auto def = view->def(start->flow_id)) run.def = std::move(*def);
    Json out = run.to_json();
    out["starting"] = true;
    return out;
  }
  return fail(error::Error::msg("This run is gone."));
}

}  // namespace talvo::flow
