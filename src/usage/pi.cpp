#include "usage/pi.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>

#include "base/json_pick.h"
#include "usage/ledger.h"
#include "usage/readers.h"

namespace talvo::usage::pi {
namespace {

enum PiField : std::size_t { kType, kId, kCwd, kTimestamp, kMessageUsage, kMessageModel, kUsage, kModel };
const std::vector<json::MemberPath>& pi_fields() {
  static const std::vector<json::MemberPath> kFields = {
      {"type"},  {"id"},    {"cwd"}, {"timestamp"}, {"message", "usage"}, {"message", "model"},
      {"usage"}, {"model"},
  };
  return kFields;
}

// One line that bears an id, as far as counting needs it.
struct PiLine {
  std::string id;
  std::optional<std::int64_t> when;
  std::string model;
  std::optional<TokenCounts> counts;  // none: no usage object
};

PiLine pi_line(const std::vector<std::optional<Json>>& rec, const std::string& id) {
  PiLine out{id, std::nullopt, {}, std::nullopt};
  if (const std::string* stamp = text_of(rec[kTimestamp])) out.when = parse_iso8601(*stamp);
  const bool in_message = rec[kMessageUsage].has_value();
  const std::optional<Json>& usage = in_message ? rec[kMessageUsage] : rec[kUsage];
  if (!usage) return out;
  const std::string* model = text_of(in_message ? rec[kMessageModel] : rec[kModel]);
  if (model != nullptr) out.model = *model;
  TokenCounts c;
  c.input = num(*usage, "input");
  c.output = num(*usage, "output");
  c.cache_read = num(*usage, "cacheRead");
  c.cache_write = num(*usage, "cacheWrite");
  c.cache_write_1h = std::min(num(*usage, "cacheWrite1h"), c.cache_write);
  if (usage->is_object()) {
    if (const auto cost = usage->find("cost"); cost != usage->end()) c.cost = number_member(*cost, "total");
  }
  out.counts = c;
  return out;
}

}  // namespace

std::vector<std::vector<stdfs::path>> units(const stdfs::path& home) {
  std::vector<stdfs::path> files;
  for (const auto& folder : subfolders(home / ".pi" / "agent" / "sessions")) {
    for (const auto& file : list(folder)) {
      if (file.extension() == ".jsonl") files.push_back(file);
    }
  }
  if (files.empty()) return {};
  return {std::move(files)};
}

Read<std::vector<SessionUsage>> parse(const std::vector<stdfs::path>& unit) {
  std::unordered_set<std::string> seen;
  SessionMap sessions;
  for (const auto& file : unit) {
    Ledger* ledger = nullptr;
    // Lines before the header wait for it; a file without one adds nothing, not even its ids.
    std::vector<PiLine> waiting;
    auto take = [&](PiLine&& line) {
      if (!seen.insert(line.id).second) return;
      if (!line.counts) return;
      if (!line.when) {
        note_unreadable_time();
        return;
      }
      ledger->put(*line.when, line.model, *line.counts, true);
    };
    auto walked = each_json_line(file, {}, [&](std::string_view raw, json::Tail tail) -> LineTaken {
      const auto rec = json::pick(raw, pi_fields(), tail);
      if (!rec) return false;
      const std::string* type = text_of((*rec)[kType]);
      const bool header = ledger == nullptr && type != nullptr && *type == "session";
      if (header) {
        const std::string* id = text_of((*rec)[kId]);
        const std::string* cwd = text_of((*rec)[kCwd]);
        ledger = &session_ledger(sessions, id != nullptr ? *id : std::string(),
                                 cwd != nullptr ? *cwd : std::string());
        for (auto& line : waiting) take(std::move(line));
        waiting.clear();
      }
      const std::string* id = text_of((*rec)[kId]);
      if (id == nullptr) return true;
      if (ledger == nullptr) {
        waiting.push_back(pi_line(*rec, *id));
      } else if (!seen.contains(*id)) {
        take(pi_line(*rec, *id));
      }
      return true;
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
  }
  return into_sessions("pi", std::move(sessions));
}

}  // namespace talvo::usage::pi
