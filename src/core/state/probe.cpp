/*
 * Builds the client JSON of one probe record: an absent version or message becomes null, while an
 * absent newer version leaves out its key.
 */
#include "core/state/probe.h"

namespace talvo::backend {

Json BackendProbe::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["name"] = name;
  j["ok"] = ok;
  j["version"] = version ? Json(*version) : Json(nullptr);
  if (latest_version) j["latest_version"] = *latest_version;
  j["message"] = message ? Json(*message) : Json(nullptr);
  j["resume_list"] = resume_list;
  return j;
}

}  // namespace talvo::backend
