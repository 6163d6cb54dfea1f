/*
 * Builds the extra JSON for an agent session: the MCP server entry that lets the agent call back
 * into the application, and backend-specific settings under "_meta". `session_extra_for` puts it
 * together from the agent's environment, and without the three variables that the server entry
 * depends on it returns early with an empty server list. The instruction text is made of two
 * constants; `session_instructions` joins them, and `browser_paragraph` gives the first one alone.
 */
#include "workspace/session_extra.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

namespace talvo::browser {

namespace {

// The first paragraph: using the runtime's browser.
constexpr std::string_view kBrowser =
    "For everyday browsing, operating signed-in pages and showing pages to the user, use Vesk's browser. If "
    "you "
    "have a `browser` tool from the `vesk` MCP server (listed as `mcp__vesk__browser`, `vesk__browser` or "
    "similar; it may take a tool search to find), call it directly, no need to read the vesk skill first. "
    "Without "
    "it, run `$VESK_BIN browser` (vesk skill, browser.md). Pages open in this worktree's Browser panel "
    "beside the "
    "conversation, where the user sees them, signed in where the user signed in. When the user asks you to "
    "open or "
    "show a page, a URL or a local HTML file, open it there so they can see it, even if you could read the "
    "file "
    "instead; do not use `open <url>` or launch a separate Safari or Chrome for that. For web app "
    "development, "
    "automated tests, debugging and verification, you may use Playwright, Puppeteer, Chrome DevTools or "
    "other "
    "browser automation tools via CLI, scripts or MCP, in headless or headed mode. Use a separate test "
    "browser/session; do not assume it shares Vesk's signed-in session. When presenting the app or a report "
    "to the "
    "user, open it in Vesk's Browser panel. Reading a public page's text with a fetch tool is still fine.";
// The other paragraphs, after a line feed.
constexpr std::string_view kAfterBrowser =
    "\n"
    "When your reply names a file, write its full path in backticks: relative to the worktree root "
    "(`src/app/main.rs`, add `:42` for a line) or absolute for files outside it. Never just a bare file "
    "name; the "
    "user opens files by clicking those paths.\n"
    "When operating on Vesk tasks (or when you are a task's lead agent), use the `task` tool from the `vesk` "
    "MCP "
    "server (listed as `mcp__vesk__task`, `vesk__task` or similar; actions: `show`, `edit`, `log`, `new`, "
    "`cancel`) directly \u2014 omit `task` to target this worktree's bound task. Without the MCP tool, fall "
    "back to "
    "`\"$VESK_BIN\" task \u2026` (vesk skill, tasks.md).\n"
    "When inspecting or controlling Vesk agentflows, runs, or events, use the `flow` tool from the `vesk` "
    "MCP "
    "server (listed as `mcp__vesk__flow`, `vesk__flow` or similar; actions: `event`, `events`, `run`, "
    "`node_output`, `emit`, and control actions for non-node agents). Without the MCP tool, fall back to "
    "`\"$VESK_BIN\" event|run|emit|flow \u2026`.";

// The variables the server entry passes on, in this order: they give the MCP server process the
// agent's own identity.
constexpr std::array<std::string_view, 8> kPassed = {"VESK_BIN",       "VESK_SOCK",          "VESK_AGENT_ID",
                                                     "VESK_WORKTREE",  "VESK_RUN",           "VESK_FLOW",
                                                     "VESK_FLOW_NODE", "VESK_FLOW_FORCE_OFF"};

// The first pair with the name wins and later duplicates are ignored. A variable set to an empty
// value still counts as present. The result is a copy, so callers may move from it without
// touching `env`.
std::optional<std::string> first_value(const std::vector<std::pair<std::string, std::string>>& env,
                                       std::string_view name) {
  const auto it = std::ranges::find_if(env, [&](const auto& pair) { return pair.first == name; });
  if (it == env.end()) return std::nullopt;
  return it->second;
}

Json raw_message(std::string_view subtype) {
  Json out = Json::object();
  out["subtype"] = subtype;
  out["type"] = "system";
  return out;
}

}  // namespace

std::string_view browser_paragraph() { return kBrowser; }

std::string_view session_instructions() {
  // Built on the first call and kept for the rest of the run, which keeps the returned view valid;
  // the language makes this initialization safe across threads. The second constant begins with
  // its own line feed, so no separator is added.
  static const std::string joined = std::string(kBrowser) + std::string(kAfterBrowser);
  return joined;
}

// For example, backend "claude" in the first version without VESK_SOCK gives an empty "mcpServers"
// and a "_meta" holding only "claudeCode". With all three variables the server entry and
// "systemPrompt" are added as well.
Json session_extra_for(std::string_view backend, const std::vector<std::pair<std::string, std::string>>& env,
                       bool second_version) {
  Json out = Json::object();
  // Set before any return, so the key is present even when no server is added.
  out["mcpServers"] = Json::array();
  const bool claude = backend == "claude";
  if (claude && !second_version) {
    Json claude_code = Json::object();
    claude_code["emitRawSDKMessages"] =
        Json::array({raw_message("background_tasks_changed"), raw_message("session_state_changed")});
    out["_meta"] = Json::object({{"claudeCode", std::move(claude_code)}});
  }

  const auto bin = first_value(env, "VESK_BIN");
  // Only presence is tested. All three must be there, or neither the server entry nor the
  // instructions below are added.
  if (!bin || !first_value(env, "VESK_SOCK") || !first_value(env, "VESK_AGENT_ID")) return out;

  Json passed = Json::array();
  // The order follows `kPassed`, not `env`. Variables outside the list are not passed on, and a
  // listed one that is not set is left out instead of being sent empty: with VESK_FLOW set but not
  // VESK_RUN, only the former gets a pair.
  for (const auto name : kPassed) {
    if (auto value = first_value(env, name)) {
      Json pair = Json::object();
      pair["name"] = name;
      pair["value"] = std::move(*value);
      passed.push_back(std::move(pair));
    }
  }
  Json server = Json::object();
  server["name"] = "vesk";
  server["command"] = *bin;
  server["args"] = Json::array({"mcp"});
  server["env"] = std::move(passed);
  if (second_version) server["type"] = "stdio";
  out["mcpServers"].push_back(std::move(server));

  // Reached only once the server entry is in place, which matters because the text tells the agent
  // to use that server's tools.
  if (claude) {
    Json& meta = out["_meta"];
    // In the first version "_meta" already holds "claudeCode", which must survive. In the second
    // version the lookup above has just created a null value, which is turned into an object here.
    if (!meta.is_object()) meta = Json::object();
    Json append = Json::object();
    // The text goes under "append" within "systemPrompt", not in as the value of "systemPrompt"
    // itself.
    append["append"] = session_instructions();
    meta["systemPrompt"] = std::move(append);
  }
  return out;
}

}  // namespace talvo::browser
