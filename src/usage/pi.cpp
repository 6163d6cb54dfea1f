#include "usage/pi.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/json/json_pick.h"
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

namespace {

// What a read of every pi log learned so far, kept so that the next read, when the logs only grew
// (and new ones came after them), reads only what was appended.
struct PiRead {
  std::vector<stdfs::path> files;
  std::vector<LineMark> marks;
  // Every id taken, with the place of the file it was first met in: it counts there only.
  std::unordered_map<std::string, std::size_t> seen;
  SessionMap sessions;
  // Per file: the session its header names, and the lines met before any header.
  std::vector<std::optional<std::string>> session_of;
  std::vector<std::vector<PiLine>> waiting;
  // About how many bytes `seen` takes, kept as ids are added.
  std::size_t seen_weight = 0;
};

Memo<PiRead>& pi_reads() {
  static auto* reads = new Memo<PiRead>(std::size_t{32} << 20);
  return *reads;
}

// The read kept for `unit` when its files only grew, and new files came only after them; else a
// fresh one.
PiRead pi_read(const std::vector<stdfs::path>& unit, const std::vector<Source>& sources) {
  if (auto read = pi_reads().take(path_key(unit.front()))) {
    bool grew =
        read->files.size() <= unit.size() && std::equal(read->files.begin(), read->files.end(), unit.begin());
    for (std::size_t i = 0; grew && i < read->files.size(); ++i) grew = continues(sources[i], read->marks[i]);
    if (grew) {
      read->files = unit;
      read->marks.resize(unit.size());
      read->session_of.resize(unit.size());
      read->waiting.resize(unit.size());
      return std::move(*read);
    }
  }
  return PiRead{unit,
                std::vector<LineMark>(unit.size()),
                {},
                {},
                std::vector<std::optional<std::string>>(unit.size()),
                std::vector<std::vector<PiLine>>(unit.size())};
}

// Reads the lines of file `i` from where its mark stopped. False when a line takes an id first met
// in a later file, which only a read from the start gives its right place.
Read<bool> pi_file(PiRead& read, std::size_t i, Source& source) {
  const stdfs::path& file = read.files[i];
  bool in_order = true;
  // The ledger of the file's session, looked up once its header is known.
  Ledger* book = nullptr;
  auto count = [&](const PiLine& line) {
    if (!line.counts) return;
    if (!line.when) {
      note_unreadable_time();
      return;
    }
    if (book == nullptr) book = &read.sessions.at(*read.session_of[i]).second;
    book->put(*line.when, line.model, *line.counts, true);
  };
  // Counts the line unless its id was taken before.
  auto take = [&](std::string&& id, auto&& line_of) {
    const auto [at, fresh] = read.seen.try_emplace(std::move(id), i);
    if (!fresh) {
      in_order = in_order && at->second <= i;
      return;
    }
    read.seen_weight += 64 + at->first.size();
    count(line_of());
  };
  auto walked =
      each_json_line(file, source, read.marks[i], {},
                     [&](std::string_view raw, std::uint64_t, json::Tail tail) -> LineTaken {
                       auto rec = json::pick(raw, pi_fields(), tail);
                       if (!rec) return false;
                       const std::string* type = text_of((*rec)[kType]);
                       if (!read.session_of[i] && type != nullptr && *type == "session") {
                         const std::string* id = text_of((*rec)[kId]);
                         const std::string* cwd = text_of((*rec)[kCwd]);
                         const std::string session = id != nullptr ? *id : std::string();
                         (void)session_ledger(read.sessions, session, cwd != nullptr ? *cwd : std::string());
                         read.session_of[i] = session;
                         for (auto& line : read.waiting[i])
                           take(std::move(line.id), [&]() -> PiLine& { return line; });
                         read.waiting[i].clear();
                       }
                       if (!(*rec)[kId] || !(*rec)[kId]->is_string()) return true;
                       std::string& id = (*rec)[kId]->get_ref<std::string&>();
                       if (!read.session_of[i]) {
                         read.waiting[i].push_back(pi_line(*rec, id));
                       } else {
                         take(std::move(id), [&] { return pi_line(*rec, {}); });
                       }
                       return true;
                     });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return in_order;
}

// About how many bytes `read` takes in memory.
std::size_t pi_weight(const PiRead& read) {
  std::size_t out = sizeof(PiRead);
  for (const auto& mark : read.marks) out += sizeof(LineMark) + mark.tail.size();
  out += read.seen_weight;
  for (const auto& lines : read.waiting) out += lines.size() * (sizeof(PiLine) + 32);
  for (const auto& [id, session] : read.sessions) out += 128 + id.size() + session.second.days.size() * 160;
  return out;
}

}  // namespace

Read<std::vector<SessionUsage>> parse(const std::vector<stdfs::path>& unit) {
  if (unit.empty()) return std::vector<SessionUsage>{};
  std::vector<Source> sources;
  sources.reserve(unit.size());
  for (const auto& file : unit) {
    auto source = open_source(file);
    if (!source) return std::unexpected(std::move(source.error()));
    sources.push_back(std::move(*source));
  }
  PiRead read = pi_read(unit, sources);
  for (std::size_t i = 0; i < unit.size(); ++i) {
    auto in_order = pi_file(read, i, sources[i]);
    if (!in_order) return std::unexpected(std::move(in_order.error()));
    if (!*in_order) {
      // Read from the start, every file whole, in order.
      read = PiRead{unit,
                    std::vector<LineMark>(unit.size()),
                    {},
                    {},
                    std::vector<std::optional<std::string>>(unit.size()),
                    std::vector<std::vector<PiLine>>(unit.size())};
      i = static_cast<std::size_t>(-1);
    }
  }
  // A file without a header adds nothing, not even its ids; its lines wait for one.
  auto out = into_sessions("pi", SessionMap(read.sessions));
  bool torn = false;
  for (const auto& mark : read.marks) torn = torn || mark.torn;
  if (!torn) {
    const std::size_t weight = pi_weight(read);
    pi_reads().put(path_key(unit.front()), std::move(read), weight);
  }
  return out;
}

}  // namespace talvo::usage::pi
