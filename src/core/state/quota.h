// The subscription-quota records: one per backend (and per provider of the local gateway app),
// with the windows of its plan, kept in the runtime state's quota cache and sent to clients.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"

namespace talvo::quota {

// The outcome of one quota reading: "ok", "unavailable" (answered, but no window could be built)
// or "error" (the reading failed; the record's message says why).
enum class Status { ok, unavailable, error };

std::string_view status_text(Status status);

struct QuotaWindow {
  std::string label;                     // "5h", "7d", "30d", a model's name ...
  double used_percent = 0;               // the share already used, in percent
  std::optional<std::string> resets_at;  // the vendor's own text, or an ISO 8601 UTC text
  std::optional<std::string> detail;     // what the window covers

  // {"detail" (left out when absent), "label", "resets_at" (null when absent), "used_percent"}.
  Json to_json() const;
  friend bool operator==(const QuotaWindow&, const QuotaWindow&) = default;
};

struct BackendQuota {
  std::string id;
  Status status = Status::ok;
  std::optional<std::string> plan;
  std::vector<QuotaWindow> windows;
  std::optional<std::string> as_of;         // when it was read, ISO 8601 UTC
  std::optional<std::string> message;       // why the reading failed, also on a record kept from before
  std::optional<std::string> source;        // the gateway app's records only
  std::optional<std::string> display_name;  // the gateway app's records only

  // {"as_of", "display_name" (left out when absent), "id", "message", "plan", "source" (left out
  // when absent), "status", "windows"}; "as_of", "message" and "plan" are null when absent.
  Json to_json() const;
  friend bool operator==(const BackendQuota&, const BackendQuota&) = default;
};

// The last merged list as the runtime state keeps it: the instant it was stored and its records as
// sent, built once when the list is stored so that an answer from the cache only copies them.
struct KeptQuotas {
  std::chrono::steady_clock::time_point at;
  std::vector<BackendQuota> list;
  std::shared_ptr<const Json> sent;  // the array of `list`'s to_json

  KeptQuotas(std::chrono::steady_clock::time_point at, std::vector<BackendQuota> list);
};

// The array of the records' to_json, in order.
Json to_json(const std::vector<BackendQuota>& list);

}  // namespace talvo::quota
