/*
 * Answers the two usage requests from a ledger that scans fill. Both handlers copy what they need
 * out of a locked object and then work without that lock. The overview reports the state it is
 * handed and does not wait for a scan to end. The session request goes the other way: it runs a
 * scan to its end first and only then picks up the store, so that the view includes what the scan
 * found.
 */
#include "runtime/usage_ops.h"

#include <future>
#include <optional>
#include <string>
#include <utility>

#include "agents/supervisor/to_holder.h"
#include "base/sync.h"
#include "runtime/runtime.h"
#include "usage/context.h"
#include "usage/scan.h"
#include "usage/views.h"

namespace talvo::runtime {

Result<Reply> usage_overview(Runtime& rt, const Params& params) {
  // Without a refresh, the lock is a temporary that ends with this statement. The copied state
  // holds its own pointer to the store, so the rows below are built from one ledger even if a scan
  // replaces it meanwhile.
  const usage::scan::State state =
      params.flag("refresh") ? usage::scan::refresh(rt.shared_ptr()) : *rt.shared().usage_scan.lock();
  const std::vector<registry::ProjectRec> projects = rt.shared().registry.lock()->projects;
  Json broken = Json::array();
  for (const auto& b : state.broken) broken.push_back(b.to_json());
  Json rows = Json::array();
  for (const auto& row : usage::scan::overview(*state.store, projects, usage::scan::roots(rt.shared()))) {
    rows.push_back(row.to_json());
  }
  return Reply(Json{{"broken", std::move(broken)},
                    {"rows", std::move(rows)},
                    {"scanned_at", state.scanned_at ? Json(*state.scanned_at) : Json(nullptr)},
                    {"scanning", state.scanning}});
}

Result<Reply> session_usage(Runtime& rt, const Params& params) {
  auto agent_id = params.text("agent_id");
  if (!agent_id) return fail(std::move(agent_id.error()));
  std::string backend;
  std::optional<std::string> session_id;
  {
    // The block ends the registry lock before the scan and the question to the agent, which both
    // take time; hence the copies of the two fields.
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
    // Shared, because this function may wake and return while the thread is still inside
    // set_value; the promise must outlive both sides.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    const bool started = sync::try_spawn("usage-session", [shared, backend, done] {
                           (void)sync::contain([&] { (void)usage::scan::run(*shared, backend); });
                           // Stands after the contained scan, not in it: the wait below has no
                           // time limit, and since this function also holds the promise, a missed
                           // set_value would block it for good.
                           done->set_value();
                         }).has_value();
    context = agent::context_usage(rt.shared(), *agent_id);
    if (started) {
      finished.wait();
    } else {
      (void)usage::scan::run(rt.shared(), backend);
    }
  } else {
    (void)usage::scan::run(rt.shared(), backend);
  }

  // Taken only after the scan, since a pointer copied earlier would still show the ledger from
  // before it.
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

}  // namespace talvo::runtime
