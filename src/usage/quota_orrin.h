// The quotas and routing view of the local gateway app Orrin: what it leaves in its configuration
// folder (<home>/.config/orrin), what its loopback endpoint and its command-line program answer,
// and the Claude settings that point the claude backend at it. Every failure is silent: a missing
// or broken source counts as absent and the reading moves on to the next one. The endpoint is
// asked only on a loopback host. Blocking; any thread; nothing kept between readings.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "core/state/quota.h"

namespace talvo::quota {

struct PluginProviderMeta {
  std::string name;
  std::vector<std::string> models;
  bool signed_in = false;
};

struct OrrinProviderRoute {
  std::string id;
  std::string name;
  std::vector<std::string> models;
  bool disabled = false;
  friend bool operator==(const OrrinProviderRoute&, const OrrinProviderRoute&) = default;
};

struct OrrinGroupRoute {
  std::string id;
  std::string name;
  std::vector<std::string> members;
  friend bool operator==(const OrrinGroupRoute&, const OrrinGroupRoute&) = default;
};

struct OrrinRoutes {
  std::map<std::string, std::optional<std::string>> hosted_backends;
  std::map<std::string, std::map<std::string, std::string>> backend_aliases;
  std::vector<OrrinProviderRoute> providers;
  std::vector<OrrinGroupRoute> groups;
  std::map<std::string, std::string> active_provider_by_model;
  std::map<std::string, std::string> active_provider_by_group;

  // "backend_aliases", "groups" and "active_provider_by_group" are left out when empty.
  Json to_json() const;
};

struct OrrinReading {
  std::vector<BackendQuota> quotas;
  std::optional<OrrinRoutes> routes;
};

// The files of the folder and the Claude settings are read through fs's door for other programs'
// files: a link to a device, a FIFO or a file over its cap counts as absent. The settings are read
// at fs::kOutsideCap; the records the gateway keeps of its own use (affinity.json, quotas.json)
// grow with that use and are read up to this.
inline constexpr std::uint64_t kOrrinRecordsCap = std::uint64_t{16} << 20;

// Whether the gateway's folder, <home>/.config/orrin, is a folder: the one look a reading takes
// first. Most homes have none, so the look is made on the folder's plain name, built on the stack,
// and costs one stat and no allocation.
bool orrin_folder_exists(std::string_view home);

// The reading with the loopback endpoint asked: 2 s and "?kept=1" without refresh, 12 s with.
OrrinReading read_orrin_live(const std::filesystem::path& home, bool refresh);
OrrinReading read_orrin_inner(const std::filesystem::path& home, bool live, bool refresh);

// (came from "windows", "last", last served, as of): the greater wins, an equal one is replaced.
using OrrinRank = std::tuple<bool, bool, std::int64_t, std::int64_t>;
using OrrinCandidates = std::map<std::string, std::pair<OrrinRank, BackendQuota>>;

// Adds the record of one provider quota object, unless a better one of that provider is there.
void insert_orrin_quota(OrrinCandidates& candidates, const Json& quota, const std::optional<std::string>& at);
// The records of quotas.json's content, by provider id.
std::vector<BackendQuota> orrin_quotas(const Json& value);
// The records of the endpoint's or the program's answer (an array, or one under "data").
std::vector<BackendQuota> orrin_api_quotas(const Json& answer);
// "5h", "7d", "30d" or "Day" for the usual names of those windows; else the trimmed name.
std::string orrin_short_label(std::string_view name);
// The endpoint's base URL for the gateway's address, only when its host is a loopback one.
std::optional<std::string> orrin_base_url(std::string_view address);
std::optional<OrrinGroupRoute> orrin_groups(const Json& element);
std::optional<std::pair<std::string, PluginProviderMeta>> orrin_plugin_providers(const Json& element);

namespace detail {
// Tests: how long the gateway's command-line program may run (15 s).
void set_orrin_cli_limit(std::chrono::milliseconds limit);
}  // namespace detail

}  // namespace talvo::quota
