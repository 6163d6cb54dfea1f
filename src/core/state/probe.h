// The record of one backend probe, kept in the runtime state's probe cache and sent to clients.
#pragma once

#include <optional>
#include <string>

#include "base/json/json.h"

namespace talvo::backend {

// The result of probing one backend, as clients receive it.
struct BackendProbe {
  std::string id;
  std::string name;
  bool ok = false;
  std::optional<std::string> version;         // the program's `--version` line
  std::optional<std::string> latest_version;  // a newer published version
  std::optional<std::string> message;         // why the backend cannot be used
  bool resume_list = false;

  // {"id", "latest_version" (left out when absent), "message" (null when absent), "name", "ok",
  // "resume_list", "version" (null when absent)}, keys sorted as every value sent to clients.
  Json to_json() const;
  friend bool operator==(const BackendProbe&, const BackendProbe&) = default;
};

}  // namespace talvo::backend
