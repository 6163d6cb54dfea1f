// The runtime's own methods: handshake, snapshot, events (looking one up, emitting one), the browser
// pair, focus, the runtime's settings, quitting. The settings and emit handlers sit in
// runtime_settings.cpp and runtime_emit.cpp.
#include <fmt/format.h>

#include "runtime/exit.h"
#include "runtime/methods.h"
#include "runtime/methods/runtime_handlers.h"
#include "runtime/notify.h"
#include "runtime/runtime.h"
#include "wire/server.h"

namespace talvo::runtime {
namespace {

Result<Reply> handshake(Runtime& rt, const Params& p) {
  auto hello = protocol::Handshake::from_params(p.value());
  auto ok = rt.handshake(hello ? *hello : protocol::Handshake{0, ""});
  if (!ok) return fail(ok.error());
  return ok->to_json();
}

Result<Reply> snapshot(Runtime& rt, const Params&) { return rt.snapshot().to_json(); }

Result<Reply> event_get(Runtime& rt, const Params& p) {
  auto id = p.text("event_id");
  if (!id) return fail(id.error());
  // The log is opened under the bus lock and read after it, so emits never wait for a long read.
  auto found = bus::get_event(rt.shared().bus, *id);
  if (!found) found = flow::find_event_in_journals(rt.shared(), *id);
  if (!found) return fail(error::Error::msg(fmt::format("Event not found: {}", *id)));
  return found->to_json();
}

Result<Reply> browser(Runtime& rt, const Params& p) {
  auto agent_id = p.text("agent_id");
  if (!agent_id) return fail(agent_id.error());
  auto wt = rt.agent_wt(p);
  if (!wt) return fail(wt.error());
  auto op = p.text("op");
  if (!op) return fail(op.error());
  Json args = p.raw("args", Json::object());
  const auto wait = browser::wait_for(args);
  Json request = {
      {"agent_id", *agent_id}, {"worktree_id", wt->first}, {"op", *op}, {"args", std::move(args)}};
  auto answer = rt.shared().broker.ask(rt.shared(), std::move(request), wait, server::client_gone());
  if (!answer) return fail(std::move(answer.error()));
  return std::move(*answer);
}

Result<Reply> browser_reply(Runtime& rt, const Params& p) {
  auto req_id = p.text("req_id");
  if (!req_id) return fail(req_id.error());
  browser::Answer answer;
  if (auto error = p.any_text("error")) {
    answer = std::unexpected(std::move(*error));
  } else {
    answer = p.raw("body", nullptr);
  }
  return Json{{"taken", rt.shared().broker.reply(*req_id, std::move(answer))}};
}

Result<Reply> set_focus(Runtime& rt, const Params& p) {
  auto id = p.any_text("agent_id");
  rt.shared().supervisor.lock()->focused = std::move(id);
  return Json{{"ok", true}};
}

Result<Reply> quit_runtime(Runtime& rt, const Params& p) {
  const bool agents = p.flag("agents");
  if (rt.is_stopping() || exiting()) {
    // Another quit (or a signal) began the exit, which ends the agents and terminals itself: the
    // quit is answered at once, before the process ends.
    server::life(fmt::format("quit_runtime (agents: {}): the exit is under way", agents));
    return Json{{"killed_agents", true}, {"ok", true}};
  }
  server::life(fmt::format("quit_runtime (agents: {})", agents));
  if (agents) {
    rt.quit_everything();
  } else {
    rt.shutdown_agents();
    rt.terms().kill_all();
    rt.stop();
  }
  return Json{{"killed_agents", true}, {"ok", true}};
}

Result<Reply> take_pending_focus(Runtime& rt, const Params&) {
  auto id = notify::take_pending_focus(rt.paths());
  return Json{{"agent_id", id ? Json(*id) : Json(nullptr)}};
}

}  // namespace

std::span<const Method> runtime_methods() {
  static constexpr Method kMethods[] = {
      {"handshake", MethodFlag::handshake, handshake},
      {"snapshot", {}, snapshot},
      {"event_get", {}, event_get},
      {"browser", MethodFlag::waits, browser},
      {"browser_reply", MethodFlag::workbench_only, browser_reply},
      {"set_focus", {}, set_focus},
      {"emit", {}, [](Runtime& rt, const Params& p) -> Result<Reply> { return emit_event(rt, p); }},
      {"get_settings", MethodFlag::hides_pending_from_peers,
       [](Runtime& rt, const Params&) -> Result<Reply> { return settings_body(rt); }},
      {"set_settings", MethodFlag::hides_pending_from_peers | MethodFlag::relay_forbids_remote_keys,
       [](Runtime& rt, const Params& p) -> Result<Reply> { return set_settings(rt, p); }},
      {"quit_runtime", MethodFlag::in_loop | MethodFlag::relay_forbidden, quit_runtime},
      {"take_pending_focus", {}, take_pending_focus},
  };
  return kMethods;
}

}  // namespace talvo::runtime
