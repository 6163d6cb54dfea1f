#include "usage/claude.h"

#include <map>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "base/json_pick.h"
#include "base/text.h"
#include "usage/ledger.h"

namespace talvo::usage::claude {
namespace {

// One counted assistant message.
struct ClaudeRow {
  std::int64_t unix_secs = 0;
  std::string model;
  std::string session_id;
  std::string cwd;
  TokenCounts counts;
};

const std::string* claude_text(const std::optional<Json>& v) {
  if (!v || !v->is_string()) return nullptr;
  return &v->get_ref<const std::string&>();
}

bool is_regular(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}

bool is_folder(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_directory(p, ec);
}

// The counted messages in the order each id was first read, each with its last copy.
struct ClaudeRows {
  std::vector<ClaudeRow> rows;
  std::unordered_map<std::string, std::size_t> by_id;

  void keep(const std::string& id, ClaudeRow row) {
    const auto [it, fresh] = by_id.try_emplace(id, rows.size());
    if (fresh) {
      rows.push_back(std::move(row));
    } else {
      rows[it->second] = std::move(row);
    }
  }
};

// The members of a record that counting reads, indexed by the names below.
enum ClaudeField : std::size_t { kType, kTimestamp, kSession, kCwd, kModel, kMessageId, kUsage };
const std::vector<json::MemberPath>& claude_fields() {
  static const std::vector<json::MemberPath> kFields = {
      {"type"},          {"timestamp"},        {"sessionId"}, {"cwd"}, {"message", "model"},
      {"message", "id"}, {"message", "usage"},
  };
  return kFields;
}

// Takes the record (its picked members) into `rows` when it is a counted assistant message. False
// with `error` set when its usage lacks input_tokens.
bool take_record(const std::vector<std::optional<Json>>& rec, const stdfs::path& file, ClaudeRows& rows,
                 std::string& error) {
  const std::string* type = claude_text(rec[kType]);
  if (type == nullptr || *type != "assistant") return true;
  const std::optional<Json>& usage = rec[kUsage];
  if (!usage) return true;
  const std::string* model_text = claude_text(rec[kModel]);
  std::string model = model_text != nullptr ? *model_text : std::string();
  if (model == "<synthetic>") return true;
  const std::string* stamp_text = claude_text(rec[kTimestamp]);
  if (stamp_text == nullptr) return true;
  const auto when = parse_iso8601(*stamp_text);
  if (!when) return true;
  if (!usage->is_object() || !usage->contains("input_tokens")) {
    error = fmt::format("{}: usage has no input_tokens (format changed?)", path_key(file));
    return false;
  }
  const std::string* id = claude_text(rec[kMessageId]);
  if (id == nullptr) return true;
  const std::string* session = claude_text(rec[kSession]);
  if (session == nullptr || session->empty()) return true;
  const std::string* cwd = claude_text(rec[kCwd]);
  ClaudeRow row{*when, std::move(model), *session, cwd != nullptr ? *cwd : std::string(), {}};
  row.counts.input = num(*usage, "input_tokens");
  row.counts.output = num(*usage, "output_tokens");
  row.counts.cache_read = num(*usage, "cache_read_input_tokens");
  row.counts.cache_write = num(*usage, "cache_creation_input_tokens");
  if (const auto creation = usage->find("cache_creation"); creation != usage->end()) {
    row.counts.cache_write_1h = std::min(num(*creation, "ephemeral_1h_input_tokens"), row.counts.cache_write);
  }
  rows.keep(*id, std::move(row));
  return true;
}

}  // namespace

std::vector<std::vector<stdfs::path>> units(const stdfs::path& home) {
  std::map<std::string, std::vector<stdfs::path>> groups;
  for (const auto& project : list(home / ".claude" / "projects")) {
    for (const auto& entry : list(project)) {
      if (is_regular(entry)) {
        if (entry.extension() == ".jsonl") groups[text::lossy_utf8(entry.stem().native())].push_back(entry);
      } else if (is_folder(entry)) {
        auto& group = groups[text::lossy_utf8(entry.filename().native())];
        for (const auto& sub : list(entry / "subagents")) {
          if (sub.extension() == ".jsonl") group.push_back(sub);
        }
      }
    }
  }
  std::vector<std::vector<stdfs::path>> out;
  for (auto& [key, files] : groups) {
    if (!files.empty()) out.push_back(std::move(files));
  }
  return out;
}

Read<std::vector<SessionUsage>> parse(const std::vector<stdfs::path>& unit) {
  ClaudeRows rows;
  std::string error;
  for (const auto& file : unit) {
    auto text = read(file);
    if (!text) return std::unexpected(std::move(text.error()));
    // Every counted record is typed "assistant"; other lines are not parsed, and of the counted
    // ones only the members counting reads are built.
    auto walked = each_json_line(file, *text, "\"assistant\"",
                                 [&](std::string_view line, json::Tail tail) -> LineTaken {
                                   const auto rec = json::pick(line, claude_fields(), tail);
                                   if (!rec) return false;
                                   if (!take_record(*rec, file, rows, error))
                                     return std::unexpected(std::move(error));
                                   return true;
                                 });
    if (!walked) return std::unexpected(std::move(walked.error()));
  }
  SessionMap sessions;
  // A session takes the working folder of its first message.
  for (auto& row : rows.rows) {
    session_ledger(sessions, row.session_id, row.cwd).put(row.unix_secs, row.model, row.counts, true);
  }
  return into_sessions("claude", std::move(sessions));
}

}  // namespace talvo::usage::claude
