#include "usage/quota_probes.h"

#include <algorithm>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/common/base64.h"
#include "base/common/text.h"
#include "base/sync/locks.h"
#include "base/sync/threads.h"
#include "usage/ledger.h"
#include "usage/quota.h"
#include "usage/quota_http.h"
#include "workspace/files.h"

namespace talvo::quota {
namespace {

using Clock = std::chrono::steady_clock;

std::string bearer(std::string_view token) { return fmt::format("Authorization: Bearer {}", token); }

// The record of a signed-in vendor whose service address the configuration does not give.
BackendQuota unconfigured(std::string id) { return failed(std::move(id), "no quota address configured"); }

// The agy cache: the last good agy reading and when it was stored.
struct AgyCache {
  sync::Mutex<sync::Unordered<"agy quota cache">> mu;
  std::optional<std::pair<Clock::time_point, BackendQuota>> kept;
};

AgyCache& agy_cache() {
  static auto* cache = new AgyCache();
  return *cache;
}

constexpr auto kAgyFresh = std::chrono::seconds(600);
constexpr std::string_view kAgyAgent =
    "antigravity/hub/2.24.0 (aidev_client; os_type=darwin; arch=arm64; cl=963137146)";

// The sign-in document of the agy keychain item, in any of its three stored forms.
std::optional<Json> agy_document(std::string_view stored) {
  static constexpr std::string_view kBase64 = "go-keyring-base64:";
  static constexpr std::string_view kHex = "go-keyring-encoded:";
  std::string bytes;
  if (stored.size() >= kBase64.size() && stored.starts_with(kBase64)) {
    auto decoded = base64::decode(text::trim(stored.substr(kBase64.size())));
    if (!decoded) return std::nullopt;
    bytes = std::move(*decoded);
  } else if (stored.size() > kHex.size() && stored.starts_with(kHex)) {
    const std::string_view hex = text::trim(stored.substr(kHex.size()));
    if (hex.size() % 2 != 0) return std::nullopt;
    const auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    for (std::size_t i = 0; i < hex.size(); i += 2) {
      const int hi = digit(hex[i]);
      const int lo = digit(hex[i + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      bytes += static_cast<char>((hi << 4) | lo);
    }
  } else {
    bytes = std::string(stored);
  }
  auto doc = json::parse(bytes);
  if (!doc) return std::nullopt;
  return std::move(doc->root());
}

std::optional<BackendQuota> agy_fetch(const ProbeSetup& setup) {
  const auto stored = security({"find-generic-password", "-s", "gemini", "-a", "antigravity", "-w"});
  if (!stored) return std::nullopt;
  const auto doc = agy_document(*stored);
  if (!doc) return std::nullopt;
  const Json* token_object = member(*doc, "token");
  if (token_object == nullptr) token_object = &*doc;
  const auto token = text_of(member(*token_object, "access_token"));
  if (!token) return std::nullopt;
  if (const auto expiry = text_of(member(*token_object, "expiry"))) {
    if (const auto at = usage::parse_iso8601(*expiry); at && ends_within(*at, now_secs(), 5))
      return failed("agy", "Antigravity sign-in expired — run agy once to renew it");
  }
  const auto method = text::ascii_lower(text_of(member(*doc, "auth_method")).value_or(""));
  const bool business = method.find("business") != std::string::npos ||
                        method.find("enterprise") != std::string::npos ||
                        method.find("gcp") != std::string::npos;
  const auto& a = setup.addresses;
  std::vector<std::string> order;
  for (const auto* base :
       {business ? &a.agy_production : &a.agy_daily, business ? &a.agy_daily : &a.agy_production})
    if (!base->empty()) order.push_back(*base);
  if (order.empty()) return unconfigured("agy");
  const std::vector<std::string> headers = {bearer(*token), "Content-Type: application/json",
                                            fmt::format("User-Agent: {}", kAgyAgent)};
  std::string last_error;
  for (const auto& base : order) {
    auto reply = curl_json(base + "/v1internal:retrieveUserQuotaSummary", headers, "{}");
    if (!reply) {
      last_error = std::move(reply.error());
      continue;
    }
    auto windows = agy_summary_windows(now_secs(), *reply);
    if (!windows.empty()) return live("agy", std::nullopt, std::move(windows));
  }
  for (const auto& base : order) {
    auto reply = curl_json(base + "/v1internal:fetchAvailableModels", headers, "{}");
    if (!reply) {
      last_error = std::move(reply.error());
      continue;
    }
    auto windows = agy_model_windows(*reply);
    if (!windows.empty()) return live("agy", std::nullopt, std::move(windows));
  }
  if (last_error.empty()) return live("agy", std::nullopt, {});
  return failed("agy", std::move(last_error));
}

// One probe's outcome, filled by its thread.
using ProbeResult = std::optional<BackendQuota>;

}  // namespace

paths::QuotaAddresses addresses(const paths::RuntimeConfig& config) { return config.quota_addresses; }

std::optional<BackendQuota> claude(const ProbeSetup& setup) {
  const auto stored = keychain("Claude Code-credentials");
  if (!stored) return std::nullopt;
  auto doc = json::parse(*stored);
  if (!doc) return std::nullopt;
  const Json* oauth = member(doc->root(), "claudeAiOauth");
  if (oauth == nullptr) return std::nullopt;
  const auto token = text_of(member(*oauth, "accessToken"));
  if (!token) return std::nullopt;
  if (setup.addresses.claude.empty()) return unconfigured("claude");
  auto plan = text_of(member(*oauth, "subscriptionType"));
  const std::vector<std::string> headers = {bearer(*token), "anthropic-beta: oauth-2025-04-20"};
  auto reply = curl_json(setup.addresses.claude + "/api/oauth/usage", headers);
  if (!reply) return failed("claude", std::move(reply.error()));
  return live("claude", std::move(plan), claude_windows(*reply));
}

std::optional<BackendQuota> cursor(const ProbeSetup& setup) {
  const auto token = keychain("cursor-access-token");
  if (!token) return std::nullopt;
  if (setup.addresses.cursor.empty()) return unconfigured("cursor");
  const std::vector<std::string> headers = {bearer(*token), "Content-Type: application/json"};
  const std::string service = setup.addresses.cursor + "/aiserver.v1.DashboardService";
  auto usage = curl_json(service + "/GetCurrentPeriodUsage", headers, "{}");
  if (!usage) return failed("cursor", std::move(usage.error()));
  std::optional<std::string> plan;
  if (auto info = curl_json(service + "/GetPlanInfo", headers, "{}"))
    plan = text_of(at_path(*info, {"planInfo", "planName"}));
  std::vector<QuotaWindow> windows;
  if (auto w = cursor_window(*usage)) windows.push_back(std::move(*w));
  return live("cursor", std::move(plan), std::move(windows));
}

std::optional<BackendQuota> kimi(const ProbeSetup& setup) {
  if (!setup.home) return std::nullopt;
  const auto creds = read_json(*setup.home / ".kimi-code" / "credentials" / "kimi-code.json");
  if (!creds) return std::nullopt;
  const auto token = text_of(member(*creds, "access_token"));
  if (!token) return std::nullopt;
  const Json* expires = member(*creds, "expires_at");
  const std::int64_t expiry = expires ? json_time(*expires).value_or(0) : 0;
  if (ends_within(expiry, now_secs(), 5))
    return failed("kimi", "Kimi sign-in expired — run kimi once to renew it");
  if (setup.addresses.kimi.empty()) return unconfigured("kimi");
  auto reply =
      curl_json(setup.addresses.kimi + "/coding/v1/usages", std::vector<std::string>{bearer(*token)});
  if (!reply) return failed("kimi", std::move(reply.error()));
  std::optional<std::string> plan;
  if (auto level = text_of(at_path(*reply, {"user", "membership", "level"}))) {
    std::string_view rest = *level;
    while (rest.starts_with("LEVEL_")) rest.remove_prefix(6);
    plan = text::ascii_lower(rest);
  }
  return live("kimi", std::move(plan), kimi_windows(*reply));
}

std::optional<BackendQuota> grok(const ProbeSetup& setup) {
  if (!setup.home) return std::nullopt;
  const auto creds = read_json(*setup.home / ".grok" / "auth.json");
  if (!creds || !creds->is_object()) return std::nullopt;
  if (setup.addresses.grok.empty() || setup.addresses.grok_sign_in.empty()) {
    // Without the sign-in service's address no entry is known to be the vendor's own.
    const bool signed_in = std::ranges::any_of(
        creds->items(), [](const auto& item) { return text_of(member(item.value(), "key")).has_value(); });
    return signed_in ? std::optional(unconfigured("grok")) : std::nullopt;
  }
  // Only an entry of the vendor's own sign-in service: its token goes nowhere else.
  const Json* entry = nullptr;
  for (const auto& [key, value] : creds->items()) {
    if (key.starts_with(setup.addresses.grok_sign_in)) {
      entry = &value;
      break;
    }
  }
  if (entry == nullptr) return std::nullopt;
  const auto token = text_of(member(*entry, "key"));
  if (!token) return std::nullopt;
  const auto user = text_of(member(*entry, "user_id")).value_or("");
  const std::vector<std::string> headers = {bearer(*token), "X-XAI-Token-Auth: xai-grok-cli",
                                            fmt::format("x-userid: {}", user)};
  const std::string endpoint = setup.addresses.grok + "/v1/billing";
  auto credits = curl_json(endpoint + "?format=credits", headers);
  if (!credits) return failed("grok", std::move(credits.error()));
  auto plan = text_of(at_path(*credits, {"config", "subscriptionTier"}));
  const auto configuration = [](const Json& reply) -> const Json& {
    const Json* config = member(reply, "config");
    return config != nullptr ? *config : reply;
  };
  const auto reset_of = [](const Json& config) -> std::optional<std::string> {
    if (const Json* end = at_path(config, {"currentPeriod", "end"})) return text_of(end);
    return text_of(member(config, "billingPeriodEnd"));
  };
  const Json& config = configuration(*credits);
  if (const Json* percent = member(config, "creditUsagePercent");
      percent != nullptr && percent->is_number()) {
    QuotaWindow w{.label = "7d",
                  .used_percent = std::clamp(percent->get<double>(), 0.0, 100.0),
                  .resets_at = reset_of(config)};
    return live("grok", std::move(plan), {std::move(w)});
  }
  auto plain = curl_json(endpoint, headers);
  if (!plain) return failed("grok", std::move(plain.error()));
  const Json& plain_config = configuration(*plain);
  std::vector<QuotaWindow> windows;
  const Json* limit = at_path(plain_config, {"monthlyLimit", "val"});
  const Json* used = at_path(plain_config, {"used", "val"});
  if (limit != nullptr && used != nullptr && limit->is_number() && used->is_number() &&
      limit->get<double>() > 0) {
    windows.push_back(QuotaWindow{
        .label = "30d",
        .used_percent = std::clamp(used->get<double>() / limit->get<double>() * 100.0, 0.0, 100.0),
        .resets_at = reset_of(plain_config)});
  }
  return live("grok", std::move(plan), std::move(windows));
}

std::optional<BackendQuota> agy(const ProbeSetup& setup, bool refresh) {
  auto& cache = agy_cache();
  if (!refresh) {
    const std::lock_guard lock(cache.mu);
    if (cache.kept && Clock::now() - cache.kept->first < kAgyFresh) return cache.kept->second;
  }
  auto result = agy_fetch(setup);
  if (result && result->status == Status::ok) {
    const std::lock_guard lock(cache.mu);
    cache.kept.emplace(Clock::now(), *result);
  }
  return result;
}

Result<std::vector<BackendQuota>> probe_all_with_refresh(const ProbeSetup& setup, bool refresh) {
  using Probe = ProbeResult (*)(const ProbeSetup&, bool);
  static constexpr std::pair<std::string_view, Probe> kProbes[] = {
      {"claude", [](const ProbeSetup& s, bool) { return claude(s); }},
      {"codex", [](const ProbeSetup& s, bool) { return codex(s); }},
      {"kimi", [](const ProbeSetup& s, bool) { return kimi(s); }},
      {"grok", [](const ProbeSetup& s, bool) { return grok(s); }},
      {"cursor", [](const ProbeSetup& s, bool) { return cursor(s); }},
      {"agy", [](const ProbeSetup& s, bool r) { return agy(s, r); }},
  };
  auto shared_setup = std::make_shared<const ProbeSetup>(setup);
  std::vector<std::future<ProbeResult>> results;
  for (const auto& [name, probe] : kProbes) {
    std::promise<ProbeResult> promise;
    results.push_back(promise.get_future());
    auto started = sync::try_spawn(fmt::format("quota-{}", name),
                                   [promise = std::move(promise), probe, shared_setup, refresh]() mutable {
                                     ProbeResult got;
                                     // A probe that fails abnormally counts as one that yielded nothing.
                                     (void)sync::contain([&] { got = probe(*shared_setup, refresh); });
                                     promise.set_value(std::move(got));
                                   });
    if (!started) return fail(std::move(started.error()));
  }
  std::vector<BackendQuota> out;
  for (auto& r : results) {
    if (auto got = r.get()) out.push_back(std::move(*got));
  }
  return out;
}

namespace detail {

void forget_agy_cache() {
  auto& cache = agy_cache();
  const std::lock_guard lock(cache.mu);
  cache.kept.reset();
}

void age_agy_cache(std::chrono::seconds age) {
  auto& cache = agy_cache();
  const std::lock_guard lock(cache.mu);
  if (cache.kept) cache.kept->first -= age;
}

}  // namespace detail

}  // namespace talvo::quota
