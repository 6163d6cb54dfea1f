/*
 * Answers which past sessions of a backend can be resumed in a worktree. The handler checks the
 * parameters, copies the folder and the session ids already in use out of the registry, then lets
 * the backend list its sessions without them. The copying matters because the listing can be slow
 * and must not hold the registry lock.
 */
#include "runtime/agent/list_sessions.h"

#include <atomic>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "agents/backends/backend.h"
#include "agents/backends/sessions.h"
#include "runtime/runtime.h"

namespace talvo::runtime {
namespace {

// Zero stands for no override. Atomic, because a test may set it while a request thread reads it.
std::atomic<std::chrono::milliseconds::rep> g_list_limit_ms{0};

std::chrono::milliseconds list_limit() {
  const auto ms = g_list_limit_ms.load();
  return ms > 0 ? std::chrono::milliseconds(ms) : sessions::kListLimit;
}

// The error-code form keeps a failed lookup from throwing into the request.
bool listing_folder_gone(const stdfs::path& folder) {
  std::error_code ec;
  return !stdfs::exists(folder, ec);
}

}  // namespace

namespace detail {
void set_list_sessions_limit(std::chrono::milliseconds limit) { g_list_limit_ms.store(limit.count()); }
}  // namespace detail

Result<Reply> list_sessions(Runtime& rt, const Params& params) {
  auto worktree_id = params.text("worktree_id");
  if (!worktree_id) return fail(std::move(worktree_id.error()));
  auto backend_id = params.text("backend");
  if (!backend_id) return fail(std::move(backend_id.error()));
  auto spec = backend::get(*backend_id);
  if (!spec) return fail(std::move(spec.error()));

  stdfs::path folder;
  std::vector<std::string> held;
  {
    // The lock ends with this block, before the listing starts; nothing that points into the
    // registry is used after it.
    auto reg = rt.shared().registry.lock();
    auto wt = reg->worktree(*worktree_id);
    if (!wt) return fail(std::move(wt.error()));
    if ((*wt)->lost || listing_folder_gone((*wt)->path)) return fail(error::Error::lost());
    folder = (*wt)->path;
    // Sessions that are open in an agent already are not offered for a second one.
    for (const auto& agent : reg->agents) {
      // Only the same worktree and the same backend count, and an agent without a session id holds
      // nothing back.
      if (agent.worktree_id == *worktree_id && agent.backend == *backend_id && agent.grok_session_id) {
        held.push_back(*agent.grok_session_id);
      }
    }
  }

  const bool acp_v2 = rt.shared().settings.with([](const auto& s) { return s.acp_v2; });
  auto hits = sessions::list(**spec, folder,
                             {.cfg = &rt.config(),
                              .paths = &rt.paths(),
                              .leave_out = held,
                              .acp_v2 = acp_v2,
                              .limit = list_limit()});
  if (!hits) return fail(std::move(hits.error()));
  Json listed = Json::array();
  for (const auto& hit : *hits) {
    listed.push_back(Json{
        {"id", hit.id}, {"title", hit.title}, {"updated_at", hit.updated_at}, {"messages", hit.messages}});
  }
  return Reply(Json{{"sessions", std::move(listed)}});
}

}  // namespace talvo::runtime
