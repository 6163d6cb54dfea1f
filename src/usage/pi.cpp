#include "usage/pi.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/common/saturate.h"
#include "base/json/json_pick.h"
#include "usage/ledger.h"
#include "usage/readers.h"

namespace talvo::usage::pi {
namespace {

// The members read of a line: its kind, id, folder and time, then its usage and model inside its
// message and at the top, each usage with the members it counts (in that order from
// kInMessage and from kAtTop).
constexpr std::size_t kUsage = 0, kModel = 1, kInput = 2, kOutput = 3, kCacheRead = 4, kCacheWrite = 5,
                      kCacheWrite1h = 6, kCost = 7, kUsageFields = 8;
constexpr std::size_t kType = 0, kId = 1, kCwd = 2, kTimestamp = 3, kInMessage = 4,
                      kAtTop = kInMessage + kUsageFields;
const std::vector<json::MemberPath>& pi_fields() {
  static const std::vector<json::MemberPath> kFields = [] {
    std::vector<json::MemberPath> out = {{"type"}, {"id"}, {"cwd"}, {"timestamp"}};
    for (const bool in_message : {true, false}) {
      const json::MemberPath base = in_message ? json::MemberPath{"message"} : json::MemberPath{};
      const auto at = [&](std::initializer_list<std::string_view> names) {
        json::MemberPath path = base;
        path.insert(path.end(), names);
        out.push_back(std::move(path));
      };
      at({"usage"});
      at({"model"});
      for (const std::string_view count : {"input", "output", "cacheRead", "cacheWrite", "cacheWrite1h"})
        at({"usage", count});
      at({"usage", "cost", "total"});
    }
    return out;
  }();
  return kFields;
}

// The picker of those members, kept on each thread that reads.
json::Picker& pi_picker() {
  thread_local json::Picker picker(pi_fields());
  return picker;
}

// What counting needs of one line that bears an id; the model's name lies in the line.
struct PiCount {
  std::optional<std::int64_t> when;
  std::string_view model;
  std::optional<TokenCounts> counts;  // none: no usage object
};

PiCount pi_count(std::span<const json::View> rec) {
  PiCount out;
  const std::span<const json::View> at =
      rec.subspan(rec[kInMessage + kUsage] ? kInMessage : kAtTop, kUsageFields);
  if (!at[kUsage]) return out;
  if (const auto stamp = rec[kTimestamp].text()) out.when = parse_iso8601(*stamp);
  if (const auto model = at[kModel].text()) out.model = *model;
  TokenCounts c;
  c.input = count_of(at[kInput]);
  c.output = count_of(at[kOutput]);
  c.cache_read = count_of(at[kCacheRead]);
  c.cache_write = count_of(at[kCacheWrite]);
  c.cache_write_1h = std::min(count_of(at[kCacheWrite1h]), c.cache_write);
  c.cost = at[kCost].number();
  out.counts = c;
  return out;
}

// A line met before its file's header, kept whole until the header comes.
struct PiLine {
  std::string id;
  std::optional<std::int64_t> when;
  std::string model;
  std::optional<TokenCounts> counts;
};

// The hash an id is kept under.
std::uint64_t id_hash(std::string_view id) { return std::hash<std::string_view>{}(id); }

// The ids met so far, each with the place of the file it was first met in: an open table of
// places in one text that holds the ids one after another.
class SeenIds {
 public:
  // Makes room for `more` ids, so that adding them moves nothing.
  void reserve(std::size_t more) {
    std::size_t size = std::max<std::size_t>(64, slots_.size());
    while (size < 2 * (count_ + more)) size *= 2;
    if (size > slots_.size()) rehash(size);
  }
  // Starts loading the place `hash` is looked up at, for an `add` soon after.
  void prefetch(std::uint64_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
  }
  // Adds `id` (whose `id_hash` is `hash`), met in file `file`, unless it is there: gives the file
  // it was first met in, and whether it is new.
  std::pair<std::size_t, bool> add(std::string_view id, std::uint64_t hash, std::size_t file) {
    if (2 * (count_ + 1) > slots_.size()) reserve(std::max<std::size_t>(1, count_));
    for (std::size_t i = hash & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      Slot& slot = slots_[i];
      if (slot.file == 0) {
        slot = Slot{texts_.size(), hash, static_cast<std::uint32_t>(id.size()),
                    static_cast<std::uint32_t>(file + 1)};
        texts_.append(id);
        ++count_;
        return {file, true};
      }
      if (slot.hash == hash && std::string_view(texts_).substr(slot.at, slot.size) == id) {
        return {slot.file - 1, false};
      }
    }
  }

  // About how many bytes it takes.
  std::size_t weight() const { return slots_.capacity() * sizeof(Slot) + texts_.capacity(); }

 private:
  struct Slot {
    std::uint64_t at = 0;  // of the id in `texts_`
    std::uint64_t hash = 0;
    std::uint32_t size = 0;  // of the id
    std::uint32_t file = 0;  // 1 + the file it was first met in; 0 for a free slot
  };

  void rehash(std::size_t size) {
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(size));
    for (const Slot& slot : old) {
      if (slot.file == 0) continue;
      std::size_t i = slot.hash & (size - 1);
      while (slots_[i].file != 0) i = (i + 1) & (size - 1);
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;  // a power of two of them, at most half taken
  std::string texts_;
  std::size_t count_ = 0;
};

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
  SeenIds seen;
  SessionMap sessions;
  // Per file: the session its header names, and the lines met before any header.
  std::vector<std::optional<std::string>> session_of;
  std::vector<std::vector<PiLine>> waiting;
};

// A read that has read nothing yet.
PiRead fresh_read(const std::vector<stdfs::path>& unit) {
  return PiRead{unit,
                std::vector<LineMark>(unit.size()),
                {},
                {},
                std::vector<std::optional<std::string>>(unit.size()),
                std::vector<std::vector<PiLine>>(unit.size())};
}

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
  return fresh_read(unit);
}

// The lines of one file that bear an id, from where its mark stopped, in order, each with what
// counting needs of it; the texts they name lie one after another in one text. Also where the
// file's header came among them, when it came in this walk.
struct PiLines {
  static constexpr std::uint32_t kNoUsage = UINT32_MAX;
  struct Line {
    std::uint64_t id_at = 0;
    std::uint64_t id_hash = 0;
    std::uint32_t id_size = 0;
    std::uint32_t usage = kNoUsage;  // of a line with a usage object: its place in `usages`
  };
  struct Usage {
    std::optional<std::int64_t> when;
    std::uint64_t model_at = 0;
    std::uint32_t model_size = 0;
    TokenCounts counts;
  };
  std::vector<Line> lines;
  std::vector<Usage> usages;
  std::string texts;
  // The header: how many of `lines` came before it, its session id and folder.
  std::optional<std::size_t> header_at;
  std::string session;
  std::string cwd;
  Read<void> walked;

  std::string_view text(std::uint64_t at, std::uint32_t size) const {
    return std::string_view(texts).substr(at, size);
  }
  // Where the model's name `name` lies: where the last one kept lies when it is the same.
  std::pair<std::uint64_t, std::uint32_t> model(std::string_view name) {
    if (!usages.empty() && text(usages.back().model_at, usages.back().model_size) == name)
      return {usages.back().model_at, usages.back().model_size};
    texts.append(name);
    return {texts.size() - name.size(), static_cast<std::uint32_t>(name.size())};
  }
};

// Walks the lines of file `i` from where its mark stopped (moving the mark), counting nothing:
// the walks of several files may run at once.
PiLines pi_lines(PiRead& read, std::size_t i, Source& source) {
  PiLines out;
  bool headed = read.session_of[i].has_value();
  const auto take = [&](std::string_view raw, std::uint64_t, json::Tail tail) -> LineTaken {
    const auto picked = pi_picker().pick(raw, tail);
    if (!picked) return false;
    const auto& rec = *picked;
    if (!headed && rec[kType].text() == "session") {
      headed = true;
      out.header_at = out.lines.size();
      out.session = rec[kId].text().value_or(std::string_view());
      out.cwd = rec[kCwd].text().value_or(std::string_view());
    }
    const auto id = rec[kId].text();
    if (!id) return true;
    PiLines::Line line;
    const PiCount c = pi_count(rec);
    if (c.counts) {
      line.usage = static_cast<std::uint32_t>(out.usages.size());
      const auto [model_at, model_size] = out.model(c.model);
      out.usages.push_back({c.when, model_at, model_size, *c.counts});
    }
    line.id_at = out.texts.size();
    line.id_hash = id_hash(*id);
    line.id_size = static_cast<std::uint32_t>(id->size());
    out.texts.append(*id);
    out.lines.push_back(line);
    return true;
  };
  out.walked = each_json_line(read.files[i], source, read.marks[i], {}, take);
  return out;
}

// Counts the lines one walk of file `i` found, in order. False when a line takes an id first met
// in a later file, which only a read from the start gives its right place.
bool pi_count_lines(PiRead& read, std::size_t i, const PiLines& got) {
  bool in_order = true;
  // The ledger of the file's session, looked up once its header is known.
  Ledger* book = nullptr;
  auto count = [&](const std::optional<std::int64_t>& when, std::string_view model,
                   const TokenCounts& counts) {
    if (!when) {
      note_unreadable_time();
      return;
    }
    if (book == nullptr) book = &read.sessions.at(*read.session_of[i]).second;
    book->put(*when, model, counts, true);
  };
  // Whether the line of `id` counts: not when its id was taken before.
  auto take = [&](std::string_view id, std::uint64_t hash) {
    const auto [first, fresh] = read.seen.add(id, hash, i);
    if (!fresh) in_order = in_order && first <= i;
    return fresh;
  };
  auto header = [&] {
    (void)session_ledger(read.sessions, got.session, got.cwd);
    read.session_of[i] = got.session;
    for (const PiLine& line : read.waiting[i]) {
      if (take(line.id, id_hash(line.id)) && line.counts) count(line.when, line.model, *line.counts);
    }
    read.waiting[i].clear();
  };
  // The table's places are loaded a few lines ahead of their look-up.
  constexpr std::size_t kAhead = 16;
  for (std::size_t k = 0; k < got.lines.size() && k < kAhead; ++k) read.seen.prefetch(got.lines[k].id_hash);
  for (std::size_t k = 0; k < got.lines.size(); ++k) {
    if (k + kAhead < got.lines.size()) read.seen.prefetch(got.lines[k + kAhead].id_hash);
    if (got.header_at == k) header();
    const PiLines::Line& line = got.lines[k];
    const std::string_view id = got.text(line.id_at, line.id_size);
    const PiLines::Usage* usage = line.usage != PiLines::kNoUsage ? &got.usages[line.usage] : nullptr;
    if (!read.session_of[i]) {
      PiLine waits{std::string(id), std::nullopt, {}, std::nullopt};
      if (usage != nullptr) {
        waits.when = usage->when;
        waits.model = got.text(usage->model_at, usage->model_size);
        waits.counts = usage->counts;
      }
      read.waiting[i].push_back(std::move(waits));
    } else if (take(id, line.id_hash) && usage != nullptr) {
      count(usage->when, got.text(usage->model_at, usage->model_size), usage->counts);
    }
  }
  if (got.header_at == got.lines.size()) header();
  return in_order;
}

// About how many bytes `read` takes in memory.
std::size_t pi_weight(const PiRead& read) {
  std::size_t out = sizeof(PiRead);
  for (const auto& mark : read.marks) out += sizeof(LineMark) + mark.tail.size();
  out += read.seen.weight();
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
  for (;;) {
    // The files are walked each alone (several at once when much is left to read), then counted
    // in order.
    std::uint64_t left = 0;
    for (std::size_t i = 0; i < unit.size(); ++i) {
      if (sources[i].size > read.marks[i].end) left = sat::add(left, sources[i].size - read.marks[i].end);
    }
    std::vector<PiLines> got(unit.size());
    read_files_at_once(unit.size(), left, [&](std::size_t i) { got[i] = pi_lines(read, i, sources[i]); });
    std::size_t ids = 0;
    for (const PiLines& lines : got) ids += lines.lines.size();
    read.seen.reserve(ids);
    bool in_order = true;
    for (std::size_t i = 0; i < unit.size() && in_order; ++i) {
      if (!got[i].walked) return std::unexpected(std::move(got[i].walked.error()));
      in_order = pi_count_lines(read, i, got[i]);
      got[i] = PiLines();
    }
    if (in_order) break;
    // Read from the start, every file whole, in order.
    read = fresh_read(unit);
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
