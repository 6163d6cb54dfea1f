// Small homes in the layouts the other backends keep their sessions in, for the usage readers'
// tests: JSON-lines logs, JSON files and SQLite databases made with the real sqlite3 shell, and a
// per-session sum of what a reader booked.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/common/saturate.h"
#include "base/json/json.h"
#include "base/system/fs.h"
#include "base/system/proc.h"
#include "store/usage/usage_store.h"
#include "support/base/temp_dir.h"

namespace talvo::testing {

// Writes the values as JSON lines (then `raw`) to `path`, replacing it and making its folders.
inline void write_lines(const std::filesystem::path& path, const std::vector<Json>& lines,
                        const std::string& raw = {}) {
  std::string text;
  for (const auto& l : lines) text += json::dump(l) + "\n";
  write_file(path, text + raw);
}

// Runs `sql` on the database at `db` (made when missing) with the system's sqlite3.
// Writes `now` over the one place `was` stands in the log, in place and at the same length, far
// from both ends (more than 1 KiB from each), and moves the log's time on: a log written over
// without growing.
inline void write_over(const std::filesystem::path& log, const std::string& was, const std::string& now) {
  ASSERT_EQ(was.size(), now.size());
  const auto text = fs::read_file(log);
  ASSERT_TRUE(text.has_value());
  const auto at = text->find(was);
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(text->find(was, at + 1), std::string::npos);
  ASSERT_GT(at, 1024u);
  ASSERT_LT(at + was.size() + 1024, text->size());
  const auto when = std::filesystem::last_write_time(log);
  const int fd = ::open(log.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, now.data(), now.size(), static_cast<off_t>(at)), static_cast<ssize_t>(now.size()));
  ::close(fd);
  std::filesystem::last_write_time(log, when + std::chrono::seconds(5));
}

inline void sqlite(const std::filesystem::path& db, const std::string& sql) {
  std::filesystem::create_directories(db.parent_path());
  proc::Command cmd;
  cmd.program = "/usr/bin/sqlite3";
  cmd.args = {db.string(), sql};
  auto ran = proc::run(cmd);
  ASSERT_TRUE(ran.has_value()) << ran.error().fmt();
  ASSERT_TRUE(ran->success()) << ran->err;
}

// A SQL text literal.
inline std::string sql_text(const std::string& s) {
  std::string out = "'";
  for (const char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// What a reader booked for one session, summed over its days.
struct UsageSum {
  std::string session_id;
  std::string cwd;
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cache_read = 0;
  std::uint64_t cache_write = 0;
  std::optional<std::uint64_t> base;
  friend bool operator==(const UsageSum&, const UsageSum&) = default;
  friend std::ostream& operator<<(std::ostream& os, const UsageSum& s) {
    return os << "{" << s.session_id << " cwd=" << s.cwd << " in=" << s.input << " out=" << s.output
              << " cr=" << s.cache_read << " cw=" << s.cache_write
              << " base=" << (s.base ? std::to_string(*s.base) : "none") << "}";
  }
};

inline std::vector<UsageSum> usage_sums(const std::vector<usage::SessionUsage>& sessions,
                                        const std::string& backend) {
  std::vector<UsageSum> out;
  for (const auto& s : sessions) {
    EXPECT_EQ(s.backend, backend);
    UsageSum sum{s.session_id, s.cwd, 0, 0, 0, 0, s.base};
    for (const auto& d : s.days) {
      sum.input += d.totals.input;
      sum.output += d.totals.output;
      sum.cache_read += d.totals.cache_read;
      sum.cache_write += d.totals.cache_write;
    }
    out.push_back(sum);
  }
  return out;
}

// The sum of every day's dollars of every session.
inline double usage_usd(const std::vector<usage::SessionUsage>& sessions) {
  double usd = 0;
  for (const auto& s : sessions)
    for (const auto& d : s.days) usd += d.totals.usd;
  return usd;
}

// What a read booked for its sessions, as odd lines change it: the tokens of each kind and the
// models, summed over every session.
struct Booked {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cache_read = 0;
  std::uint64_t cache_write = 0;
  std::vector<std::string> models;
  friend bool operator==(const Booked&, const Booked&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Booked& b) {
    os << "{in=" << b.input << " out=" << b.output << " cr=" << b.cache_read << " cw=" << b.cache_write
       << " models=";
    for (const auto& m : b.models) os << m << ";";
    return os << "}";
  }
};

inline Booked booked(const std::vector<usage::SessionUsage>& sessions) {
  Booked out;
  for (const auto& s : sessions) {
    for (const auto& d : s.days) {
      out.input = sat::add(out.input, d.totals.input);
      out.output = sat::add(out.output, d.totals.output);
      out.cache_read = sat::add(out.cache_read, d.totals.cache_read);
      out.cache_write = sat::add(out.cache_write, d.totals.cache_write);
      out.models.push_back(d.model);
    }
  }
  return out;
}

// One case of odd lines in a log: its lines after the first, as written, and what the read books.
struct OddLines {
  const char* name;
  std::string lines;
  Booked want;
};

inline constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint64_t>::max();

// The cases of a log's last line, with lines that `reply(id, usage)` makes of a usage object whose
// member `input` counts the input, naming `model`: without its line feed (as a log being written
// ends) it is read as it stands; cut short, it is skipped.
inline std::vector<OddLines> last_lines(
    const std::function<std::string(const std::string&, const std::string&)>& reply, const std::string& model,
    const std::string& input = "input") {
  const std::string first = reply("x1", R"({")" + input + R"(":1})");
  const std::string last = reply("x2", R"({")" + input + R"(":2})");
  return {{"a last line without its line feed is read as it stands",
           first + last.substr(0, last.size() - 1),
           {3, 0, 0, 0, {model}}},
          {"a last line cut short is skipped", first + last.substr(0, 30), {1, 0, 0, 0, {model}}}};
}

// ---------------------------------------------------------------------------------------------
// Layouts

inline std::filesystem::path opencode_db(const std::filesystem::path& home, const std::string& backend) {
  return backend == "kilo" ? home / ".local/share/kilo/kilo.db" : home / ".local/share/opencode/opencode.db";
}

// An opencode (or kilo) database with one message per row: (session, time in ms, data JSON).
struct OpencodeMessage {
  std::string session;
  std::int64_t ms = 0;
  Json data;
};
inline void make_opencode_db(const std::filesystem::path& db, const std::vector<OpencodeMessage>& messages) {
  std::string sql =
      "CREATE TABLE IF NOT EXISTS message (id INTEGER PRIMARY KEY, session_id TEXT, time_created INTEGER, "
      "data TEXT);";
  for (const auto& m : messages) {
    sql += "INSERT INTO message (session_id, time_created, data) VALUES (" + sql_text(m.session) + ", " +
           std::to_string(m.ms) + ", " + sql_text(json::dump(m.data)) + ");";
  }
  sqlite(db, sql);
}

// An assistant message as opencode stores it.
inline Json opencode_reply(const std::string& cwd, const std::string& model, Json tokens,
                           std::optional<double> cost = std::nullopt) {
  Json m{{"role", "assistant"}, {"path", {{"cwd", cwd}}}, {"modelID", model}, {"tokens", std::move(tokens)}};
  if (cost) m["cost"] = *cost;
  return m;
}

inline std::filesystem::path goose_db(const std::filesystem::path& home) {
  return home / ".local/share/goose/sessions/sessions.db";
}

// The goose tables; `ledger` false leaves the per-request table out.
inline void make_goose_db(const std::filesystem::path& db, bool ledger, const std::string& rows_sql) {
  std::string sql =
      "CREATE TABLE sessions (id TEXT PRIMARY KEY, working_dir TEXT, updated_at TEXT, "
      "accumulated_input_tokens "
      "INTEGER, accumulated_output_tokens INTEGER, accumulated_cache_read_tokens INTEGER, "
      "accumulated_cache_write_tokens INTEGER, accumulated_cost REAL);";
  if (ledger) {
    sql +=
        "CREATE TABLE usage_ledger (id INTEGER PRIMARY KEY, session_id TEXT, created_timestamp INTEGER, "
        "model "
        "TEXT, input_tokens INTEGER, output_tokens INTEGER, cache_read_tokens INTEGER, cache_write_tokens "
        "INTEGER, cost REAL, cost_source TEXT);";
  }
  sqlite(db, sql + rows_sql);
}

inline std::filesystem::path agy_root(const std::filesystem::path& home) {
  return home / ".gemini" / "antigravity-cli";
}
inline std::filesystem::path agy_transcript(const std::filesystem::path& home,
                                            const std::string& conversation,
                                            const std::string& name = "transcript.jsonl") {
  return agy_root(home) / "brain" / conversation / ".system_generated" / "logs" / name;
}
inline Json agy_planner(const std::string& when, const std::string& model, std::uint64_t input,
                        std::uint64_t cache_read, std::uint64_t output) {
  return Json{
      {"type", "PLANNER_RESPONSE"},      {"created_at", when},     {"model", model}, {"input_tokens", input},
      {"cache_read_tokens", cache_read}, {"output_tokens", output}};
}
// The summaries database with (conversation id, workspace URIs text) rows, made anew.
inline void make_agy_db(const std::filesystem::path& home,
                        const std::vector<std::pair<std::string, std::string>>& rows) {
  std::filesystem::remove(agy_root(home) / "conversation_summaries.db");
  std::string sql = "CREATE TABLE conversation_summaries (conversation_id TEXT, workspace_uris TEXT);";
  for (const auto& [id, uris] : rows) {
    sql += "INSERT INTO conversation_summaries VALUES (" + sql_text(id) + ", " + sql_text(uris) + ");";
  }
  sqlite(agy_root(home) / "conversation_summaries.db", sql);
}

inline std::filesystem::path codex_rollout(const std::filesystem::path& home, const std::string& name) {
  return home / ".codex" / "sessions" / "2026" / "01" / "05" / name;
}
inline Json codex_line(const std::string& type, const std::string& when, Json payload) {
  return Json{{"type", type}, {"timestamp", when}, {"payload", std::move(payload)}};
}
inline Json codex_usage(std::uint64_t input, std::uint64_t cached, std::uint64_t output,
                        std::uint64_t total) {
  return Json{{"input_tokens", input},
              {"cached_input_tokens", cached},
              {"output_tokens", output},
              {"total_tokens", total}};
}
inline Json codex_count(const std::string& when, Json total, Json last) {
  return codex_line(
      "event_msg", when,
      Json{{"type", "token_count"},
           {"info", Json{{"total_token_usage", std::move(total)}, {"last_token_usage", std::move(last)}}}});
}

inline std::filesystem::path kimi_root(const std::filesystem::path& home) { return home / ".kimi-code"; }
inline std::filesystem::path kimi_wire(const std::filesystem::path& home, const std::string& workspace,
                                       const std::string& session, const std::string& agent = "main") {
  return kimi_root(home) / "sessions" / workspace / session / "agents" / agent / "wire.jsonl";
}
inline Json kimi_record(Json time, const std::string& model, std::uint64_t input, std::uint64_t output) {
  return Json{
      {"type", "usage.record"},
      {"time", std::move(time)},
      {"model", model},
      {"usage",
       {{"inputOther", input}, {"output", output}, {"inputCacheRead", 0}, {"inputCacheCreation", 0}}}};
}

inline std::filesystem::path pi_file(const std::filesystem::path& home, const std::string& folder,
                                     const std::string& name) {
  return home / ".pi" / "agent" / "sessions" / folder / name;
}
inline Json pi_header(const std::string& id, const std::string& cwd) {
  return Json{{"type", "session"}, {"id", id}, {"cwd", cwd}, {"timestamp", "2026-01-05T12:00:00Z"}};
}
inline Json pi_reply(const std::string& id, const std::string& when, const std::string& model, Json usage) {
  return Json{{"type", "message"},
              {"id", id},
              {"timestamp", when},
              {"message", {{"role", "assistant"}, {"model", model}, {"usage", std::move(usage)}}}};
}

inline std::filesystem::path gemini_project(const std::filesystem::path& home, const std::string& folder) {
  return home / ".gemini" / "tmp" / folder;
}
inline Json gemini_reply(const std::string& id, const std::string& when, std::uint64_t input,
                         std::uint64_t cached, std::uint64_t output, std::uint64_t thoughts) {
  return Json{{"id", id},
              {"type", "gemini"},
              {"timestamp", when},
              {"model", "gemini-2.5-pro"},
              {"tokens", {{"input", input}, {"cached", cached}, {"output", output}, {"thoughts", thoughts}}}};
}

inline std::filesystem::path grok_usage(const std::filesystem::path& home, const std::string& project,
                                        const std::string& session) {
  return home / ".grok" / "sessions" / project / session / "usage.json";
}
inline Json grok_model(std::uint64_t calls, std::uint64_t input, std::uint64_t cached, std::uint64_t created,
                       std::uint64_t output, std::optional<std::uint64_t> ticks = std::nullopt) {
  Json m{{"modelCalls", calls},
         {"inputTokens", input},
         {"cachedReadTokens", cached},
         {"cacheCreationTokens", created},
         {"outputTokens", output}};
  if (ticks) m["costUsdTicks"] = *ticks;
  return m;
}

// One session of every backend but claude, each working in `cwd`, each booking `input` tokens
// of input once on 2026-01-05.
inline void write_nine_backends(const std::filesystem::path& home, const std::string& cwd,
                                std::uint64_t input) {
  const std::string when = "2026-01-05T12:00:00Z";
  constexpr std::int64_t kMs = 1'767'614'400'000;  // 2026-01-05T12:00:00Z
  write_lines(codex_rollout(home, "rollout-2026-01-05T12-00-00-0199a000-0000-7000-8000-00000000c0de.jsonl"),
              {codex_line("session_meta", when, Json{{"id", "codex-1"}, {"cwd", cwd}}),
               codex_count(when, codex_usage(input, 0, 1, input + 1), codex_usage(input, 0, 1, input + 1))});
  write_lines(kimi_wire(home, "ws", "kimi-1"), {kimi_record(1'767'614'400, "kimi-k2", input, 1)});
  write_lines(kimi_root(home) / "session_index.jsonl", {Json{{"sessionId", "kimi-1"}, {"workDir", cwd}}});
  write_file(kimi_root(home) / "workspaces.json", R"({"workspaces":{}})");
  write_lines(pi_file(home, "--work--", "pi-1.jsonl"),
              {pi_header("pi-1", cwd),
               pi_reply("r1", when, "claude-sonnet-4-5", Json{{"input", input}, {"output", 1}})});
  write_lines(agy_transcript(home, "agy-1"), {agy_planner(when, "gemini-3-pro", input, 0, 1)});
  make_agy_db(home, {{"agy-1", json::dump(Json::array({"file://" + cwd}))}});
  write_file(gemini_project(home, "proj") / ".project_root", cwd + "\n");
  write_lines(gemini_project(home, "proj") / "chats" / "gemini-1.jsonl",
              {Json{{"sessionId", "gemini-1"}}, gemini_reply("g1", when, input, 0, 1, 0)});
  write_file(
      grok_usage(home, "proj", "grok-1"),
      json::dump(
          Json{{"sessionId", "grok-1"},
               {"turns", Json::array({Json{{"turnNumber", 1},
                                           {"endedAt", when},
                                           {"modelUsage", {{"grok-4", grok_model(1, input, 0, 0, 1)}}}}})}}));
  write_file(home / ".grok" / "sessions" / "proj" / ".cwd", cwd);
  for (const std::string backend : {"opencode", "kilo"}) {
    make_opencode_db(opencode_db(home, backend),
                     {{backend + "-1", kMs,
                       opencode_reply(cwd, "claude-sonnet-4-5", Json{{"input", input}, {"output", 1}})}});
  }
  make_goose_db(
      goose_db(home), true,
      "INSERT INTO sessions (id, working_dir) VALUES ('goose-1', " + sql_text(cwd) +
          ");INSERT INTO usage_ledger (session_id, created_timestamp, model, input_tokens, output_tokens) "
          "VALUES ('goose-1', 1767614400, 'gpt-5', " +
          std::to_string(input) + ", 1);");
}

}  // namespace talvo::testing
