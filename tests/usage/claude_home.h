// A claude home for the usage reader's tests: project folders under .claude/projects holding main
// logs "<session>.jsonl" and subagent logs "<session>/subagents/<name>.jsonl", written from
// assistant records built here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/system/fs.h"

namespace talvo::testing {

// The tokens of one assistant record; `input` none leaves "input_tokens" out.
struct ClaudeTokens {
  std::optional<std::uint64_t> input = 0;
  std::uint64_t output = 0;
  std::uint64_t cache_read = 0;
  std::uint64_t cache_write = 0;
  std::optional<std::uint64_t> cache_1h;  // "cache_creation" with its one-hour count
};

class ClaudeHome {
 public:
  explicit ClaudeHome(std::filesystem::path home) : home_(std::move(home)) {}

  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path project(const std::string& project) const {
    return home_ / ".claude" / "projects" / project;
  }
  std::filesystem::path main_log(const std::string& project_dir, const std::string& session) const {
    return project(project_dir) / (session + ".jsonl");
  }
  std::filesystem::path subagent_log(const std::string& project_dir, const std::string& session,
                                     const std::string& name) const {
    return project(project_dir) / session / "subagents" / (name + ".jsonl");
  }

  // One assistant record of `session` in `cwd`.
  static Json assistant(const std::string& session, const std::string& message_id, const std::string& model,
                        const std::string& timestamp, const std::string& cwd, const ClaudeTokens& t) {
    Json usage = Json::object();
    if (t.input) usage["input_tokens"] = *t.input;
    usage["output_tokens"] = t.output;
    usage["cache_read_input_tokens"] = t.cache_read;
    usage["cache_creation_input_tokens"] = t.cache_write;
    if (t.cache_1h) usage["cache_creation"] = Json{{"ephemeral_1h_input_tokens", *t.cache_1h}};
    return Json{{"type", "assistant"},
                {"sessionId", session},
                {"cwd", cwd},
                {"timestamp", timestamp},
                {"message", Json{{"id", message_id}, {"model", model}, {"usage", std::move(usage)}}}};
  }

  // Appends the records as lines (and `raw` text after them) to `log`, making its folders.
  static void append(const std::filesystem::path& log, const std::vector<Json>& records,
                     const std::string& raw = {}) {
    std::filesystem::create_directories(log.parent_path());
    std::string text;
    for (const auto& r : records) text += json::dump(r) + "\n";
    text += raw;
    (void)fs::append(log, text);
  }

 private:
  std::filesystem::path home_;
};

}  // namespace talvo::testing
