// A claude home for the usage benchmarks: `sessions` sessions spread over a few project folders,
// each a main log (and for every fourth session a subagent log) of assistant and user records whose
// sizes add up to about `total_bytes`. Records carry long message texts and an assistant's tool call
// its long input, as real logs do.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace talvo::bench {

struct ClaudeTree {
  std::filesystem::path home;
  std::vector<std::vector<std::filesystem::path>> session_files;  // per session: its logs
};

// One user line and one assistant line of `session`, about `text_bytes` of text each.
inline std::string claude_exchange(const std::string& session, std::size_t n, const std::string& cwd,
                                   const std::string& text) {
  const int hour = static_cast<int>(n % 24);
  return fmt::format(
             R"({{"type":"user","sessionId":"{0}","cwd":"{1}","timestamp":"2026-03-01T{2:02}:00:00.000Z",)"
             R"("message":{{"role":"user","content":"{3}"}}}})",
             session, cwd, hour, text) +
         "\n" +
         fmt::format(
             R"({{"type":"assistant","sessionId":"{0}","cwd":"{1}","timestamp":"2026-03-01T{2:02}:00:05.000Z",)"
             R"("message":{{"id":"msg_{0}_{4}","model":"claude-opus-4-5","role":"assistant",)"
             R"("content":[{{"type":"text","text":"{3}"}},{{"type":"tool_use","id":"toolu_{4}","name":"Write",)"
             R"("input":{{"file_path":"{1}/notes.md","content":"{3}","message":{{"id":"not_this"}}}}}}],)"
             R"("usage":{{"input_tokens":{5},"output_tokens":{6},)"
             R"("cache_read_input_tokens":{7},"cache_creation_input_tokens":{8},)"
             R"("cache_creation":{{"ephemeral_1h_input_tokens":{9}}}}}}}}})",
             session, cwd, hour, text, n, 10 + n % 7, 100 + n % 13, 5000 + n, 300, 100) +
         "\n";
}

// Writes the tree under `home`; every project folder names a cwd under `cwd_root`.
inline ClaudeTree write_claude_tree(const std::filesystem::path& home, const std::filesystem::path& cwd_root,
                                    std::size_t sessions, std::uint64_t total_bytes) {
  ClaudeTree tree{home, {}};
  const std::string text(1500, 'x');
  const std::uint64_t per_session = total_bytes / sessions;
  for (std::size_t s = 0; s < sessions; ++s) {
    const std::string project = fmt::format("project-{}", s % 20);
    const std::string cwd = (cwd_root / project).string();
    const auto dir = home / ".claude" / "projects" / ("-" + project);
    const std::string session = fmt::format("session-{:05}", s);
    std::vector<std::filesystem::path> files;
    if (s % 4 == 0) {
      std::filesystem::create_directories(dir / session / "subagents");
      files.push_back(dir / session / "subagents" / "agent-1.jsonl");
    }
    std::filesystem::create_directories(dir);
    files.push_back(dir / (session + ".jsonl"));
    for (std::size_t f = 0; f < files.size(); ++f) {
      std::ofstream out(files[f], std::ios::binary);
      std::uint64_t written = 0;
      for (std::size_t n = 0; written < per_session / files.size(); ++n) {
        const std::string lines = claude_exchange(session, n * files.size() + f, cwd, text);
        out << lines;
        written += lines.size();
      }
    }
    tree.session_files.push_back(std::move(files));
  }
  return tree;
}

// Appends a few exchanges to every file of one session.
inline void grow_claude_session(const std::vector<std::filesystem::path>& files, const std::string& cwd) {
  const std::string text(1500, 'y');
  for (const auto& file : files) {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    const std::string session = file.parent_path().filename().string() == "subagents"
                                    ? file.parent_path().parent_path().filename().string()
                                    : file.stem().string();
    for (std::size_t n = 0; n < 20; ++n) out << claude_exchange(session, 1'000'000 + n, cwd, text);
  }
}

}  // namespace talvo::bench
