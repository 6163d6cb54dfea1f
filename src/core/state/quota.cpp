/*
 * Turns quota records into client JSON, from a window up through its record to the whole list.
 * Constructing a KeptQuotas runs that chain once and keeps the result.
 */
#include "core/state/quota.h"

namespace talvo::quota {
namespace {

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

std::string_view status_text(Status status) {
  switch (status) {
    case Status::ok: return "ok";
    case Status::unavailable: return "unavailable";
    case Status::error: return "error";
  }
  // Reached only by a value outside the enum, since the switch returns for each enumerator.
  return "error";
}

Json QuotaWindow::to_json() const {
  Json out{{"label", label}, {"used_percent", used_percent}, {"resets_at", text_or_null(resets_at)}};
  if (detail) out["detail"] = *detail;
  return out;
}

Json BackendQuota::to_json() const {
  Json list = Json::array();
  for (const auto& w : windows) list.push_back(w.to_json());
  Json out{{"id", id},
           {"status", status_text(status)},
           {"plan", text_or_null(plan)},
           {"windows", std::move(list)},
           {"as_of", text_or_null(as_of)},
           {"message", text_or_null(message)}};
  if (source) out["source"] = *source;
  if (display_name) out["display_name"] = *display_name;
  return out;
}

Json to_json(const std::vector<BackendQuota>& list) {
  Json out = Json::array();
  for (const auto& q : list) out.push_back(q.to_json());
  return out;
}

// By the time `sent` is built the parameter `list` has been moved from, so `this->list` names the
// filled member. This relies on `list` being declared before `sent`.
KeptQuotas::KeptQuotas(std::chrono::steady_clock::time_point at, std::vector<BackendQuota> list)
    : at(at), list(std::move(list)), sent(std::make_shared<const Json>(quota::to_json(this->list))) {}

}  // namespace talvo::quota
