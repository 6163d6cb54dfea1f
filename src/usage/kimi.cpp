/*
 * Books the usage records of each session's agents, one unit per session. units pairs a session's
 * "wire.jsonl" files with the shared index files, and parse reads those index files first, because
 * they supply the working folder that each ledger is opened with. The wire files are then walked
 * line by line, picking out only the members named in kimi_fields. All agents of a session book
 * under the same session id, so they end up in one session.
 */
#include "usage/kimi.h"

#include <map>
#include <string>

#include "base/common/text.h"
#include "base/json/json_pick.h"
#include "usage/ledger.h"
#include "usage/readers.h"

namespace talvo::usage::kimi {
namespace {

// A time above this is in milliseconds.
constexpr std::uint64_t kKimiMillisAbove = 100'000'000'000;

// These values index the picked members, so their order must match the list in kimi_fields entry
// for entry; a change to one alone would read the wrong member.
enum KimiField : std::size_t {
  kType,
  kScope,
  kTime,
  kUsage,
  kModel,
  kInputOther,
  kOutput,
  kCacheRead,
  kCacheCreation
};
const std::vector<json::MemberPath>& kimi_fields() {
  static const std::vector<json::MemberPath> kFields = {
      {"type"},
      {"usageScope"},
      {"time"},
      {"usage"},
      {"model"},
      {"usage", "inputOther"},
      {"usage", "output"},
      {"usage", "inputCacheRead"},
      {"usage", "inputCacheCreation"},
  };
  return kFields;
}

// The picker of those members, kept on each thread that reads.
json::Picker& kimi_picker() {
  thread_local json::Picker picker(kimi_fields());
  return picker;
}

// The record's time in seconds, or none when it has no number there.
std::optional<std::int64_t> kimi_time(json::View time) {
  if (!time.is_number()) return std::nullopt;
  std::uint64_t t = count_of(time);
  // 1,700,000,000,000 is above the limit and becomes 1,700,000,000 seconds, with any fraction
  // dropped; 1,700,000,000 is below it and stays as it is. A value equal to the limit counts as
  // seconds.
  if (t > kKimiMillisAbove) t /= 1000;
  return as_secs(t);
}

}  // namespace

std::vector<std::vector<stdfs::path>> units(const stdfs::path& home) {
  const stdfs::path root = home / ".kimi-code";
  std::vector<stdfs::path> index;
  for (const char* name : {"session_index.jsonl", "workspaces.json"}) {
    if (is_there(root / name)) index.push_back(root / name);
  }
  std::vector<std::vector<stdfs::path>> out;
  for (const auto& workspace : subfolders(root / "sessions")) {
    for (const auto& session : subfolders(workspace)) {
      if (!is_own_folder(session / "agents")) continue;
      std::vector<stdfs::path> unit;
      for (const auto& agent : subfolders(session / "agents")) {
        if (is_there(agent / "wire.jsonl")) unit.push_back(agent / "wire.jsonl");
      }
      // Checked before the index files are added, since with them the unit would never be empty
      // and a session without agent records would still be listed.
      if (unit.empty()) continue;
      // Each session's unit carries its own copy of the index paths, so parse can resolve the
      // folder from the unit alone.
      unit.insert(unit.end(), index.begin(), index.end());
      out.push_back(std::move(unit));
    }
  }
  return out;
}

Read<std::vector<SessionUsage>> parse(const std::vector<stdfs::path>& unit) {
  std::map<std::string, std::string> workspaces;
  std::map<std::string, std::string> index;
  for (const auto& file : unit) {
    const auto name = file.filename().native();
    if (name == "workspaces.json") {
      auto text = read(file);
      if (!text) return std::unexpected(std::move(text.error()));
      auto doc = parse_whole(file, *text);
      if (!doc) return std::unexpected(std::move(doc.error()));
      const auto spaces = doc->find("workspaces");
      if (spaces == doc->end() || !spaces->is_object()) continue;
      for (const auto& [key, value] : spaces->items()) {
        if (const std::string* root = text_member(value, "root")) workspaces[key] = *root;
      }
    } else if (name == "session_index.jsonl") {
      auto lines = json_file_lines(file);
      if (!lines) return std::unexpected(std::move(lines.error()));
      for (const Json& line : *lines) {
        const std::string* id = text_member(line, "sessionId");
        const std::string* dir = text_member(line, "workDir");
        // A later line for the same session replaces the earlier one.
        if (id != nullptr && dir != nullptr) index[*id] = *dir;
      }
    }
  }
  SessionMap sessions;
  for (const auto& file : unit) {
    if (file.filename() != "wire.jsonl") continue;
    // Three levels up from the file: "wire.jsonl" lies in the agent's folder, that in "agents",
    // and that in the session's folder, whose parent is the workspace.
    const stdfs::path session_dir = file.parent_path().parent_path().parent_path();
    const std::string session_id = text::lossy_utf8(session_dir.filename().native());
    const std::string workspace = text::lossy_utf8(session_dir.parent_path().filename().native());
    std::string cwd;
    // The session's own entry comes before its workspace's root, being the more specific; with
    // neither, the folder stays empty and the usage is still booked.
    if (const auto it = index.find(session_id); it != index.end()) {
      cwd = it->second;
    } else if (const auto ws = workspaces.find(workspace); ws != workspaces.end()) {
      cwd = ws->second;
    }
    Ledger& ledger = session_ledger(sessions, session_id, cwd);
    auto walked =
        each_json_line(file, "usage.record", [&](std::string_view line, json::Tail tail) -> LineTaken {
          const auto picked = kimi_picker().pick(line, tail);
          if (!picked) return false;
          const auto& rec = *picked;
          // Returning true passes over a record that does not count, while false above is for a
          // line the picker could not read.
          if (rec[kType].text() != "usage.record") return true;
          // A record without a scope is booked like one of scope "turn"; only a different scope
          // given as text is skipped.
          if (const auto scope = rec[kScope].text(); scope && *scope != "turn") return true;
          const auto when = kimi_time(rec[kTime]);
          // Comes before the time check so that a record with no usage is not noted as having an
          // unreadable time.
          if (!rec[kUsage]) return true;
          if (!when) {
            note_unreadable_time();
            return true;
          }
          TokenCounts counts;
          // This count is booked as it stands, without the net_input step that goose and grok use,
          // because the cached tokens have members of their own beside it.
          counts.input = count_of(rec[kInputOther]);
          counts.output = count_of(rec[kOutput]);
          counts.cache_read = count_of(rec[kCacheRead]);
          counts.cache_write = count_of(rec[kCacheCreation]);
          const std::string_view model = rec[kModel].text().value_or(std::string_view());
          ledger.put(*when, model, counts, true);
          return true;
        });
    // One failed file discards what the earlier files booked, so a session is not returned with
    // part of its agents missing.
    if (!walked) return std::unexpected(std::move(walked.error()));
  }
  return into_sessions("kimi", std::move(sessions));
}

}  // namespace talvo::usage::kimi
