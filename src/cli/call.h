// The one request a command sends at a time, as a function: the answer's body, or the error text
// the command ends with. Commands are written over it so the exact params they send can be checked
// without a runtime; `conn_call` runs it over the command's connection.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>
#include <thread>

#include "base/json/json.h"
#include "cli/conn.h"

namespace talvo::cli {

using Call = std::function<Result<Json>(std::string_view method, Json params)>;

// Waits the given time between a command's polls: false when the command is to stop instead.
using Pause = std::function<bool(std::chrono::milliseconds)>;

inline bool sleep_pause(std::chrono::milliseconds how_long) {
  std::this_thread::sleep_for(how_long);
  return true;
}

inline Call conn_call(Conn& conn) {
  return [&conn](std::string_view method, Json params) { return conn.call(method, std::move(params)); };
}

}  // namespace talvo::cli
