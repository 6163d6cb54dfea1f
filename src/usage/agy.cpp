/*
 * Builds per-session token ledgers from agy transcripts and reads how full one session's context
 * is. `units` puts the transcripts and the summaries database together because `parse` needs both:
 * it first maps conversation ids to folders from the database, then walks the transcripts and
 * looks each session up in that map. `latest_context` does without the database and scans one
 * transcript backwards. Both readers test lines for `kPlannerNeedle` before picking members, then
 * check the type itself, since the needle may match elsewhere in a line.
 */
#include "usage/agy.h"

#include <unistd.h>

#include <cerrno>
#include <map>
#include <span>
#include <string>

#include "base/common/saturate.h"
#include "base/common/text.h"
#include "base/json/json_pick.h"
#include "base/system/fs.h"
#include "usage/ledger.h"
#include "usage/opencode.h"
#include "usage/readers.h"

namespace talvo::usage::agy {
namespace {

// The aliases `sid` and `cwd` are the member names `parse` looks up in each row.
constexpr std::string_view kWorkspacesSql =
    "SELECT conversation_id AS sid, workspace_uris AS cwd FROM conversation_summaries";
constexpr std::string_view kPlannerNeedle = "\"PLANNER_RESPONSE\"";

stdfs::path agy_root(const stdfs::path& home) { return home / ".gemini" / "antigravity-cli"; }

// The transcript of one conversation folder, when it has one.
std::optional<stdfs::path> agy_transcript(const stdfs::path& conversation) {
  const stdfs::path logs = conversation / ".system_generated" / "logs";
  // The first name found wins, so a conversation holding both files is counted from one of them
  // only.
  for (const char* name : {"transcript.jsonl", "transcript_full.jsonl"}) {
    if (is_there(logs / name)) return logs / name;
  }
  return std::nullopt;
}

// The folder the first of a JSON array of workspace URIs names ("" when it is not a "file://"
// URI), or none when the text is not a JSON array.
std::optional<std::string> agy_folder(const std::string& uris) {
  // None and "" differ for `parse`: none leaves the folder map as it was, "" is stored and
  // replaces an earlier folder.
  auto doc = json::parse(uris);
  if (!doc || !doc->root().is_array()) return std::nullopt;
  if (doc->root().empty()) return std::string();
  const Json& first = doc->root().front();
  if (!first.is_string()) return std::string();
  const std::string& uri = first.get_ref<const std::string&>();
  if (!uri.starts_with("file://")) return std::string();
  return percent_decode(std::string_view(uri).substr(7));
}

// The order must match `agy_fields`, since picked members are indexed by these values.
enum AgyField : std::size_t { kType, kCreated, kModel, kInput, kCacheRead, kOutput };
const std::vector<json::MemberPath>& agy_fields() {
  static const std::vector<json::MemberPath> kFields = {
      {"type"}, {"created_at"}, {"model"}, {"input_tokens"}, {"cache_read_tokens"}, {"output_tokens"},
  };
  return kFields;
}

// The picker of those members, kept on each thread that reads.
json::Picker& agy_picker() {
  thread_local json::Picker picker(agy_fields());
  return picker;
}

bool agy_planner(std::span<const json::View> rec) { return rec[kType].text() == "PLANNER_RESPONSE"; }

}  // namespace

std::vector<std::vector<stdfs::path>> units(const stdfs::path& home) {
  const stdfs::path root = agy_root(home);
  std::vector<stdfs::path> files;
  for (const auto& conversation : subfolders(root / "brain")) {
    if (auto transcript = agy_transcript(conversation)) files.push_back(std::move(*transcript));
  }
  const stdfs::path db = root / "conversation_summaries.db";
  if (is_file(db)) {
    // The log is listed without a check that it exists. `parse` passes over it: its extension is
    // ".db-wal", not ".db", and its name does not start with "transcript".
    stdfs::path wal = db;
    wal += "-wal";
    files.push_back(db);
    files.push_back(std::move(wal));
  }
  if (files.empty()) return {};
  return {std::move(files)};
}

Read<std::vector<SessionUsage>> parse(const std::vector<stdfs::path>& unit) {
  // The database comes last in the unit, but a ledger is given its folder when it is looked up, so
  // the folders need a pass of their own first.
  std::map<std::string, std::string> folders;
  for (const auto& file : unit) {
    if (file.extension() != ".db") continue;
    auto rows = opencode::query(file, kWorkspacesSql);
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (const Json& row : *rows) {
      const std::string* sid = text_member(row, "sid");
      const std::string* cwd = text_member(row, "cwd");
      if (sid == nullptr || cwd == nullptr) continue;
      if (auto folder = agy_folder(*cwd)) folders.insert_or_assign(*sid, std::move(*folder));
    }
  }
  SessionMap sessions;
  for (const auto& file : unit) {
    if (!file.filename().native().starts_with("transcript")) continue;
    // Three steps up from "brain/abc/.system_generated/logs/transcript.jsonl" give the
    // conversation folder, hence the id "abc".
    const std::string session_id = name_of(file.parent_path().parent_path().parent_path());
    if (session_id.empty()) continue;
    const auto folder = folders.find(session_id);
    Ledger& ledger = session_ledger(sessions, session_id, folder != folders.end() ? folder->second : "");
    auto walked =
        each_json_line(file, kPlannerNeedle, [&](std::string_view line, json::Tail tail) -> LineTaken {
          const auto rec = agy_picker().pick(line, tail);
          // False means the line did not parse; true also covers records passed over on purpose.
          if (!rec) return false;
          if (!agy_planner(*rec)) return true;
          const auto created = (*rec)[kCreated].text();
          const auto when = created ? parse_iso8601(*created) : std::nullopt;
          // Without a time the tokens cannot be booked to a day, so the record is noted and left
          // out while the walk goes on.
          if (!when) {
            note_unreadable_time();
            return true;
          }
          TokenCounts counts;
          counts.input = count_of((*rec)[kInput]);
          counts.output = count_of((*rec)[kOutput]);
          counts.cache_read = count_of((*rec)[kCacheRead]);
          const std::string_view model = (*rec)[kModel].text().value_or(std::string_view());
          ledger.put(*when, model, counts, true);
          return true;
        });
    if (!walked) return std::unexpected(std::move(walked.error()));
  }
  return into_sessions("agy", std::move(sessions));
}

std::optional<Json> latest_context(const stdfs::path& home, std::string_view session_id) {
  if (!fs::is_plain_component(session_id)) return std::nullopt;
  const auto transcript = agy_transcript(agy_root(home) / "brain" / session_id);
  if (!transcript) return std::nullopt;
  // Only a regular file, and only its last 64 MiB: the newest response is near the end.
  auto source = open_source(*transcript);
  if (!source) return std::nullopt;
  // The window may start inside a line. The backward scan reaches that fragment last and passes
  // over it if it does not parse.
  const std::uint64_t from = source->size > kMaxLine ? source->size - kMaxLine : 0;
  std::string text(static_cast<std::size_t>(source->size - from), '\0');
  std::size_t got = 0;
  // `pread` may give less than asked, so it is repeated from `from + got`. End of file or an error
  // other than EINTR keeps what was read, and the resize drops the unfilled rest.
  while (got < text.size()) {
    const ssize_t n =
        ::pread(source->file.fd(), text.data() + got, text.size() - got, static_cast<off_t>(from + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  std::string_view rest = text;
  while (!rest.empty()) {
    // Takes the last line off `rest`: "a\nb\n" gives "", then "b", then "a". The loop condition
    // keeps `size() - 1` from wrapping.
    std::size_t start = rest.rfind('\n', rest.size() - 1);
    std::string_view line;
    if (start == std::string_view::npos) {
      line = rest;
      rest = {};
    } else {
      line = rest.substr(start + 1);
      rest = rest.substr(0, start);
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find(kPlannerNeedle) == std::string_view::npos) continue;
    const auto rec = agy_picker().pick(line);
    if (!rec || !agy_planner(*rec)) continue;
    const std::uint64_t used =
        sat::add(sat::add(count_of((*rec)[kInput]), count_of((*rec)[kCacheRead])), count_of((*rec)[kOutput]));
    // A response without counts would show an empty context, so the scan goes on to an older one.
    if (used == 0) continue;
    return Json{{"sessionUpdate", "usage_update"},
                {"used", used},
                {"size", context_window((*rec)[kModel].text().value_or(std::string_view()))}};
  }
  return std::nullopt;
}

std::uint64_t context_window(std::string_view model) {
  // Lower-casing makes the prefix tests ignore case. An empty or unknown name falls through to
  // 0x100000, which is 1,048,576 tokens; 0x20000 is 131,072.
  const std::string lower = text::ascii_lower(model);
  if (lower.starts_with("gpt-oss-120b")) return 0x20000;
  if (lower.starts_with("claude-")) return 1'000'000;
  return 0x100000;
}

}  // namespace talvo::usage::agy
