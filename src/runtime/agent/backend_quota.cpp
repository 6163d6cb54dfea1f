#include "runtime/agent/backend_quota.h"

#include <chrono>
#include <future>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/common/log.h"
#include "base/sync/task_group.h"
#include "platform/dirs.h"
#include "runtime/runtime.h"
#include "runtime/singleflight.h"
#include "usage/quota.h"
#include "usage/quota_orrin.h"
#include "usage/quota_probes.h"

namespace talvo::runtime {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kQuotaFresh{120};

// Owns the background refreshes; each ends when its run does.
sync::TaskGroup& quota_refreshes() {
  static auto* group = new sync::TaskGroup("quota");
  return *group;
}

std::expected<std::vector<quota::BackendQuota>, std::string> run_quota_probes(state::RuntimeState& shared,
                                                                              bool refresh) {
  const quota::ProbeSetup setup{.addresses = quota::addresses(shared.config), .home = platform::home_dir()};
  auto fresh = quota::probe_all_with_refresh(setup, refresh);
  if (!fresh) return std::unexpected(fresh.error().fmt());
  std::vector<quota::BackendQuota> previous;
  {
    auto kept = shared.quota_cache.lock();
    if (*kept) previous = (*kept)->list;
  }
  auto merged = quota::merge_stale(std::move(*fresh), previous);
  quota::KeptQuotas stored(Clock::now(), merged);
  *shared.quota_cache.lock() = std::move(stored);
  return merged;
}

// The gateway reading; a failure only leaves it empty.
quota::OrrinReading read_gateway(const stdfs::path& home, bool refresh) {
  quota::OrrinReading got;
  (void)sync::contain([&] { got = quota::read_orrin_live(home, refresh); });
  return got;
}

// The home whose gateway is read: the usage home, else the user's. Most homes have no gateway,
// which one look at its folder's plain name tells without making a path of the home: none then.
std::optional<stdfs::path> gateway_home(const paths::RuntimeConfig& config) {
  if (config.usage_home) {
    if (!quota::orrin_folder_exists(config.usage_home->native())) return std::nullopt;
    return config.usage_home;
  }
  if (const char* home = platform::home_from_env()) {
    if (!quota::orrin_folder_exists(home)) return std::nullopt;
    return stdfs::path(home);
  }
  return platform::home_dir();  // from the password database; the reading looks at the folder
}

// The answer {"orrin": null, "quota": list} when no gateway is there, made in place.
Json without_gateway(const Json& list) {
  Json answer(Json::value_t::object);
  auto& members = answer.get_ref<Json::object_t&>();
  members.emplace_hint(members.end(), "orrin", nullptr);
  members.emplace_hint(members.end(), "quota", list);
  return answer;
}

// The answer {"orrin", "quota"}: the list with the gateway's quotas after it, and its routes.
Json with_gateway(Json list, const quota::OrrinReading& orrin) {
  for (const auto& q : orrin.quotas) list.push_back(q.to_json());
  Json answer = Json::object();
  answer["quota"] = std::move(list);
  answer["orrin"] = orrin.routes ? orrin.routes->to_json() : Json(nullptr);
  return answer;
}

void start_background_refresh(state::RuntimeState& shared) {
  auto owner = shared.shared_from_this();
  auto started = quota_refreshes().start(
      "quota-refresh", [owner](std::stop_token) { (void)probe_quota_singleflight(*owner, false); });
  if (!started) log::write_stderr(fmt::format("quota refresh: {}\n", started.error().fmt()));
}

}  // namespace

Result<std::vector<quota::BackendQuota>> probe_quota_singleflight(state::RuntimeState& shared, bool refresh) {
  return singleflight(shared.quota_flight, kQuotaProbeCancelled,
                      [&] { return run_quota_probes(shared, refresh); });
}

Result<Json> Runtime::backend_quota(bool refresh) {
  state::RuntimeState& shared = this->shared();
  // A cached answer copies only the kept list's instant and its records as sent.
  std::optional<std::pair<Clock::time_point, std::shared_ptr<const Json>>> cached;
  if (!refresh) {
    auto kept = shared.quota_cache.lock();
    if (*kept) cached.emplace((*kept)->at, (*kept)->sent);
  }
  if (cached) {
    // Nothing is probed: the gateway reading is all the work, done here.
    if (std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - cached->first) >= kQuotaFresh)
      start_background_refresh(shared);
    const auto home = gateway_home(shared.config);
    if (!home) return without_gateway(*cached->second);
    return with_gateway(*cached->second, read_gateway(*home, refresh));
  }
  auto home = shared.config.usage_home ? std::optional(*shared.config.usage_home) : platform::home_dir();
  // The gateway reading runs beside the probes; its failure only leaves it empty.
  std::promise<quota::OrrinReading> gateway;
  auto reading = gateway.get_future();
  bool reading_gateway = false;
  if (home) {
    reading_gateway =
        sync::try_spawn("quota-orrin", [home = *home, refresh, gateway = std::move(gateway)]() mutable {
          gateway.set_value(read_gateway(home, refresh));
        }).has_value();
  }
  auto probed = probe_quota_singleflight(shared, refresh);
  quota::OrrinReading orrin;
  if (reading_gateway) orrin = reading.get();
  if (!probed) return fail(std::move(probed.error()));
  return with_gateway(quota::to_json(*probed), orrin);
}

Result<Reply> backend_quota(Runtime& rt, const Params& params) {
  auto body = rt.backend_quota(params.flag("refresh"));
  if (!body) return fail(std::move(body.error()));
  return Reply(std::move(*body));
}

namespace detail {
void join_quota_refreshes(sync::Deadline deadline) { (void)quota_refreshes().join(deadline); }
}  // namespace detail

}  // namespace talvo::runtime
