// The usage methods: the overview of the usage ledger with the scan's state, and one running
// agent's session usage with, for claude agents, what fills its context window.
//
// The scan state's lock is held only to decide a refresh or copy; the store is read through the
// copied pointer while later scans replace it. Safe from any thread.
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "agents/supervisor/to_holder.h"
#include "base/common/log.h"
#include "base/sync/locks.h"
#include "base/sync/threads.h"
#include "runtime/faces.h"
#include "runtime/methods.h"
#include "runtime/runtime.h"
#include "usage/context.h"
#include "usage/scan.h"
#include "usage/views.h"

namespace talvo::runtime {
namespace {

// The scans of one backend that `session_usage` requests share. A request needs a scan that
// starts after it arrived: it joins the round that has not started yet (making one when there is
// none), and the round runs once the one before it ended, on the thread of one of its requests.
// However many requests wait, at most one round runs and one waits per backend.
struct Round {
  bool done = false;
};

struct BackendRounds {
  std::shared_ptr<Round> next;  // not started yet: every request that arrives joins it
  bool running = false;
};

struct SessionScans {
  // Held only to look at or change the rounds, never across a scan.
  sync::Mutex<sync::Unordered<"usage scan rounds">> mu;
  sync::CondVar changed;
  std::map<std::string, BackendRounds> backends;
};

// The rounds of the runtime owning `shared`. A runtime that ended leaves its entry, which the
// next look-up drops.
std::shared_ptr<SessionScans> session_scans(const std::shared_ptr<state::RuntimeState>& shared) {
  static sync::Mutex<sync::Unordered<"usage scan rounds table">> mu;
  static auto* all =
      new std::map<std::weak_ptr<state::RuntimeState>, std::shared_ptr<SessionScans>, std::owner_less<>>();
  const std::lock_guard lock(mu);
  std::erase_if(*all, [](const auto& entry) { return entry.first.expired(); });
  auto& scans = (*all)[shared];
  if (!scans) scans = std::make_shared<SessionScans>();
  return scans;
}

// Brings the ledger's rows of `backend` up to date with a scan that started after this call.
void scan_backend(const std::shared_ptr<state::RuntimeState>& shared, const std::string& backend) {
  const auto scans = session_scans(shared);
  std::unique_lock lock(scans->mu);
  BackendRounds& rounds = scans->backends[backend];
  if (!rounds.next) rounds.next = std::make_shared<Round>();
  const std::shared_ptr<Round> mine = rounds.next;
  scans->changed.wait(lock, [&] { return mine->done || (!rounds.running && rounds.next == mine); });
  if (mine->done) return;
  rounds.running = true;
  rounds.next.reset();
  lock.unlock();
  if (auto fault = sync::contain([&] { (void)usage::scan::run(usage_ledger(*shared), backend); })) {
    log::write_stderr(fmt::format("usage: scan of {} failed: {}\n", backend, *fault));
  }
  lock.lock();
  mine->done = true;
  rounds.running = false;
  scans->changed.notify_all();
}

// `usage_overview` {refresh?}: {broken, rows, scanned_at, scanning}. With "refresh": true (only the
// JSON value true) a background scan of all backends starts when none runs and none ended in the
// last 30 s; the rows are always the ledger's as it stood before it.
Result<Reply> usage_overview(Runtime& rt, const Params& params) {
  const usage::scan::State state = params.flag("refresh") ? usage::scan::refresh(usage_ledger(rt.shared()))
                                                          : *rt.shared().usage_scan.lock();
  const std::vector<registry::ProjectRec> projects = rt.shared().registry.lock()->projects;
  Json broken = Json::array();
  for (const auto& b : state.broken) broken.push_back(b.to_json());
  Json rows = Json::array();
  for (const auto& row :
       usage::scan::overview(*state.store, projects, usage::scan::roots(usage_ledger(rt.shared())))) {
    rows.push_back(row.to_json());
  }
  return Reply(Json{{"broken", std::move(broken)},
                    {"rows", std::move(rows)},
                    {"scanned_at", state.scanned_at ? Json(*state.scanned_at) : Json(nullptr)},
                    {"scanning", state.scanning}});
}

// `session_usage` {agent_id}: waits for a scan of the agent's backend that starts after the call
// (asking a claude agent for its context usage meanwhile, for at most a second) and answers the
// session's view, with "context_breakdown" (or null) for claude agents; null when the agent has
// no session id or the ledger has no such session. "missing agent_id"; unknown_agent. The calls that arrive
// while a scan of that backend runs share the one scan after it, so however many wait, one scan runs and one
// waits per backend. It waits on someone else's scan: the method table runs it among the requests that wait,
// never on a worker the other requests need.
Result<Reply> session_usage(Runtime& rt, const Params& params) {
  auto agent_id = params.text("agent_id");
  if (!agent_id) return fail(std::move(agent_id.error()));
  std::string backend;
  std::optional<std::string> session_id;
  {
    auto reg = rt.shared().registry.lock();
    auto agent = reg->agent(*agent_id);
    if (!agent) return fail(error::Error::unknown_agent());
    backend = (*agent)->backend;
    session_id = (*agent)->grok_session_id;
  }
  if (!session_id) return Reply(Json(nullptr));

  const bool claude = backend == "claude";
  std::optional<Json> context;
  if (claude) {
    // The scan runs on a thread of its own while the agent is asked; a scan that cannot get a
    // thread runs here after the question.
    auto shared = rt.shared_ptr();
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    const bool started = sync::try_spawn("usage-session", [shared, backend, done] {
                           (void)sync::contain([&] { scan_backend(shared, backend); });
                           done->set_value();
                         }).has_value();
    context = agent::context_usage(rt.shared(), *agent_id);
    if (started) {
      finished.wait();
    } else {
      scan_backend(rt.shared_ptr(), backend);
    }
  } else {
    scan_backend(rt.shared_ptr(), backend);
  }

  std::shared_ptr<const usage::Store> store = rt.shared().usage_scan.lock()->store;
  auto view = usage::scan::session_view(*store, backend, *session_id);
  if (!view) return Reply(Json(nullptr));
  Json body = view->to_json();
  // A holder that has no report yet answers null: no breakdown either.
  if (claude) {
    body["context_breakdown"] =
        context && !context->is_null() ? usage::context::breakdown(*context) : Json(nullptr);
  }
  return Reply(std::move(body));
}

}  // namespace

std::span<const Method> usage_methods() {
  static constexpr Method kMethods[] = {
      {"usage_overview", {}, usage_overview},
      {"session_usage", MethodFlag::waits, session_usage},
  };
  return kMethods;
}

}  // namespace talvo::runtime
