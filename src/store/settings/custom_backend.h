// A user-defined agent backend: any program that speaks ACP, started with a command line and
// extra environment variables of the user's choosing. One element of the settings'
// `custom_backends` list.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/json/json.h"

namespace talvo::backend {

struct CustomBackend {
  std::string id;
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;

  // {"id", "name", "command", "args", "env"} in that order, all five always written.
  OJson to_ojson() const;
  // The same, as a value with sorted keys (for answers to clients).
  Json to_json() const;

  friend bool operator==(const CustomBackend&, const CustomBackend&) = default;
};

// Reads a JSON object (or the five-element array form); "id", "name" and "command" are required,
// "args" and "env" default to empty lists; `env` is a list of [name, value] pairs.
void decode(const Json& v, CustomBackend& out, json::Reader& r);

}  // namespace talvo::backend
