#include "usage/claude.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>

#include "base/common/log.h"
#include "base/common/text.h"
#include "base/json/json_pick.h"
#include "base/sync/locks.h"
#include "usage/ledger.h"

namespace talvo::usage::claude {
namespace {

// Where a record sits: the file's place in its unit, then the offset of its line.
struct ClaudePos {
  std::uint32_t file = 0;
  std::uint64_t at = 0;
  friend auto operator<=>(const ClaudePos&, const ClaudePos&) = default;
};

// One counted assistant message; its names are indices into `ClaudeRows::names`.
struct ClaudeRow {
  std::int64_t unix_secs = 0;
  std::uint32_t model = 0;
  std::uint32_t session = 0;
  std::uint32_t cwd = 0;
  TokenCounts counts;
  ClaudePos first;  // where its id was first read
  ClaudePos last;   // where the copy it holds was read
};

// Notes whether the project folder could be opened (`error` none) or why not: a folder that cannot
// be is logged once while it stays so.
void note_project(const stdfs::path& project, std::optional<int> error) {
  static sync::Mutex<sync::Unordered<"unreadable claude projects">> mu;
  static auto* unreadable = new std::set<std::string>();
  const std::lock_guard hold(mu);
  if (!error) {
    if (!unreadable->empty()) unreadable->erase(project.native());
    return;
  }
  if (!unreadable->insert(project.native()).second) return;
  log::write_stderr(fmt::format("usage: claude: {}: {}; its logs are not counted while it cannot be read\n",
                                path_key(project), std::strerror(*error)));
}

// Hashes texts and views of them alike, so that a view looks a text up without a copy.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
template <class T>
using TextMap = std::unordered_map<std::string, T, TextHash, std::equal_to<>>;

// The counted messages of a unit, each id once with the copy read last in unit order (file by
// file, line by line), whatever order the lines were read in.
struct ClaudeRows {
  std::vector<ClaudeRow> rows;
  TextMap<std::size_t> by_id;
  std::vector<std::string> names;
  TextMap<std::uint32_t> name_ids;

  std::uint32_t name(std::string_view text) {
    if (const auto it = name_ids.find(text); it != name_ids.end()) return it->second;
    const auto id = static_cast<std::uint32_t>(names.size());
    name_ids.emplace(text, id);
    names.emplace_back(text);
    return id;
  }

  void keep(std::string_view id, ClaudeRow row) {
    const auto it = by_id.find(id);
    if (it == by_id.end()) {
      by_id.emplace(id, rows.size());
      rows.push_back(row);
      return;
    }
    ClaudeRow& held = rows[it->second];
    const ClaudePos first = std::min(held.first, row.first);
    if (held.last < row.last) held = row;
    held.first = first;
  }

  // The sessions the rows book, each taking the working folder of its first message.
  std::vector<SessionUsage> sessions() const {
    std::vector<std::size_t> order(rows.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    const auto by_first = [&](std::size_t a, std::size_t b) { return rows[a].first < rows[b].first; };
    if (!std::ranges::is_sorted(order, by_first)) std::ranges::sort(order, by_first);
    SessionMap sessions;
    for (const std::size_t i : order) {
      const ClaudeRow& row = rows[i];
      session_ledger(sessions, names[row.session], names[row.cwd])
          .put(row.unix_secs, names[row.model], row.counts, true);
    }
    return into_sessions("claude", std::move(sessions));
  }
};

// What a read of one unit leaves behind so that the next read of the same files, when they only
// grew, reads only what was appended.
struct ClaudeRead {
  std::vector<stdfs::path> files;
  std::vector<LineMark> marks;
  ClaudeRows rows;
};

// The reads kept in memory, by the unit's first file.
Memo<ClaudeRead>& claude_reads() {
  static auto* reads = new Memo<ClaudeRead>(std::size_t{64} << 20);
  return *reads;
}

// The read kept for `unit` when its files only grew since, else a fresh one.
ClaudeRead claude_read(const std::vector<stdfs::path>& unit, const std::vector<Source>& sources) {
  if (auto read = claude_reads().take(path_key(unit.front()))) {
    bool grew = read->files == unit;
    for (std::size_t i = 0; grew && i < sources.size(); ++i) grew = continues(sources[i], read->marks[i]);
    if (grew) return std::move(*read);
  }
  return ClaudeRead{unit, std::vector<LineMark>(unit.size()), {}};
}

// Keeps `read` for the next read of its unit, unless a file ended inside a line.
void keep_claude_read(ClaudeRead&& read) {
  std::size_t weight = sizeof(ClaudeRead);
  for (const auto& mark : read.marks) {
    if (mark.torn) return;
    weight += sizeof(LineMark) + mark.tail.size();
  }
  for (const auto& [id, at] : read.rows.by_id) weight += sizeof(ClaudeRow) + 64 + id.size();
  for (const auto& name : read.rows.names) weight += 96 + name.size();
  const std::string key = path_key(read.files.front());
  claude_reads().put(key, std::move(read), weight);
}

// The members of a record that counting reads, indexed by the names below.
enum ClaudeField : std::size_t {
  kType,
  kTimestamp,
  kSession,
  kCwd,
  kModel,
  kMessageId,
  kUsage,
  kInput,
  kOutput,
  kCacheRead,
  kCacheWrite,
  kCacheWrite1h,
};
const std::vector<json::MemberPath>& claude_fields() {
  static const std::vector<json::MemberPath> kFields = {
      {"type"},
      {"timestamp"},
      {"sessionId"},
      {"cwd"},
      {"message", "model"},
      {"message", "id"},
      {"message", "usage"},
      {"message", "usage", "input_tokens"},
      {"message", "usage", "output_tokens"},
      {"message", "usage", "cache_read_input_tokens"},
      {"message", "usage", "cache_creation_input_tokens"},
      {"message", "usage", "cache_creation", "ephemeral_1h_input_tokens"},
  };
  return kFields;
}

// The picker of those members, kept on each thread that reads.
json::Picker& claude_picker() {
  thread_local json::Picker picker(claude_fields());
  return picker;
}

// Takes the record (its picked members) into `rows` when it is a counted assistant message. False
// with `error` set when its usage lacks input_tokens.
bool take_record(std::span<const json::View> rec, const stdfs::path& file, ClaudePos pos, ClaudeRows& rows,
                 std::string& error) {
  if (rec[kType].text() != "assistant") return true;
  if (!rec[kUsage]) return true;
  const std::string_view model = rec[kModel].text().value_or(std::string_view());
  if (model == "<synthetic>") return true;
  const auto stamp = rec[kTimestamp].text();
  if (!stamp) return true;
  const auto when = parse_iso8601(*stamp);
  if (!when) {
    note_unreadable_time();
    return true;
  }
  if (!rec[kUsage].is_object() || !rec[kInput]) {
    error = fmt::format("{}: usage has no input_tokens (format changed?)", path_key(file));
    return false;
  }
  const auto id = rec[kMessageId].text();
  if (!id) return true;
  const auto session = rec[kSession].text();
  if (!session || session->empty()) return true;
  ClaudeRow row{*when,
                rows.name(model),
                rows.name(*session),
                rows.name(rec[kCwd].text().value_or(std::string_view())),
                {},
                pos,
                pos};
  row.counts.input = count_of(rec[kInput]);
  row.counts.output = count_of(rec[kOutput]);
  row.counts.cache_read = count_of(rec[kCacheRead]);
  row.counts.cache_write = count_of(rec[kCacheWrite]);
  row.counts.cache_write_1h = std::min(count_of(rec[kCacheWrite1h]), row.counts.cache_write);
  rows.keep(*id, row);
  return true;
}

}  // namespace

std::vector<Listed> listed(const stdfs::path& home) {
  const Keep logs = [](std::string_view name) { return name.ends_with(".jsonl") && name != ".jsonl"; };
  // Every log with the session name it belongs to, in the order met; grouped by name below.
  struct Met {
    std::string session;
    std::size_t order = 0;
    Entry entry;
  };
  std::vector<Met> met;
  for (const auto& project : subfolders(home / ".claude" / "projects")) {
    const auto folder = Folder::open(project);
    const int error = errno;
    note_project(project, folder ? std::nullopt : std::optional(error));
    if (!folder) continue;
    for (auto& entry : folder->stamped(logs)) {
      if (entry.folder) {
        std::string session = text::lossy_utf8(entry.name());
        for (auto& sub : folder->own_files(std::string(entry.name()) + "/subagents", logs)) {
          met.push_back(Met{session, met.size(), std::move(sub)});
        }
      } else {
        const std::string_view name = entry.name();
        std::string session = text::lossy_utf8(name.substr(0, name.size() - 6));
        met.push_back(Met{std::move(session), met.size(), std::move(entry)});
      }
    }
  }
  std::ranges::sort(met, [](const Met& a, const Met& b) {
    return std::tie(a.session, a.order) < std::tie(b.session, b.order);
  });
  std::vector<Listed> out;
  for (std::size_t i = 0; i < met.size(); ++i) {
    if (i == 0 || met[i].session != met[i - 1].session) out.emplace_back();
    out.back().files.push_back(std::move(met[i].entry.path));
    out.back().stamps.push_back(met[i].entry.stamp);
    out.back().states.push_back(met[i].entry.state);
  }
  return out;
}

std::vector<std::vector<stdfs::path>> units(const stdfs::path& home) {
  std::vector<std::vector<stdfs::path>> out;
  for (auto& unit : listed(home)) out.emplace_back(unit.files.begin(), unit.files.end());
  return out;
}

Read<std::vector<SessionUsage>> parse(const std::vector<stdfs::path>& unit) {
  if (unit.empty()) return std::vector<SessionUsage>{};
  std::vector<Source> sources;
  sources.reserve(unit.size());
  for (const auto& file : unit) {
    auto source = open_source(file);
    if (!source) return std::unexpected(std::move(source.error()));
    sources.push_back(std::move(*source));
  }
  ClaudeRead read = claude_read(unit, sources);
  std::string error;
  for (std::size_t i = 0; i < unit.size(); ++i) {
    const stdfs::path& file = unit[i];
    // Every counted record is typed "assistant"; other lines are not parsed, and of the counted
    // ones only the members counting reads are built.
    auto walked = each_json_line(
        file, sources[i], read.marks[i], "\"assistant\"",
        [&](std::string_view line, std::uint64_t at, json::Tail tail) -> LineTaken {
          const auto rec = claude_picker().pick(line, tail);
          if (!rec) return false;
          if (!take_record(*rec, file, ClaudePos{static_cast<std::uint32_t>(i), at}, read.rows, error))
            return std::unexpected(std::move(error));
          return true;
        });
    if (!walked) return std::unexpected(std::move(walked.error()));
  }
  auto out = read.rows.sessions();
  keep_claude_read(std::move(read));
  return out;
}

}  // namespace talvo::usage::claude
