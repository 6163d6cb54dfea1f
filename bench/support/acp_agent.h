// The agent side of the agent-output benchmarks: the benchmark program itself, started again as a
// backend child, speaks just enough ACP on stdin and stdout for a holder to boot and run turns.
#pragma once

#include <cstdlib>
#include <iostream>
#include <string>

#include "base/json/json.h"

namespace talvo::bench {

// Answers initialize and session/new, runs `on_prompt` (which writes the turn's output to stdout)
// for each session/prompt before ending the turn, answers any other request with {}, and ends the
// process at the end of input.
template <class OnPrompt>
[[noreturn]] void serve_acp(OnPrompt on_prompt) {
  std::string line;
  while (std::getline(std::cin, line)) {
    const Json msg = Json::parse(line, nullptr, false);
    if (!msg.is_object() || !msg.contains("id") || !msg.contains("method")) continue;
    const std::string method = msg["method"];
    Json result = Json::object();
    if (method == "initialize") {
      result = {{"protocolVersion", 1}, {"agentCapabilities", Json::object()}};
    } else if (method == "session/new") {
      result = {{"sessionId", "sess-0b44b978-6acb-4d5e"}};
    } else if (method == "session/prompt") {
      on_prompt();
      result = {{"stopReason", "end_turn"}};
    }
    std::cout << Json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", result}}.dump() << '\n' << std::flush;
  }
  std::_Exit(0);
}

}  // namespace talvo::bench
