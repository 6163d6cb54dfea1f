/*
 * Turns each rollout log under ".codex/sessions" into at most one session's usage. `listed` makes
 * every rollout a unit of its own, and `parse` hands each file to `codex_file`, which resumes the
 * walk kept from an earlier read or starts a new one and feeds the lines to `codex_line`. Line
 * order matters there: counters are running totals, so a count is measured against the one before
 * it and booked under the model named last. For that reason the file position and the state are
 * kept and dropped together.
 */
#include "usage/codex.h"

#include <optional>
#include <string>

#include "base/common/text.h"
#include "base/json/json_pick.h"
#include "usage/ledger.h"
#include "usage/readers.h"

namespace talvo::usage::codex {
namespace {

// One usage object: the counter state of a rollout or the last turn's own usage.
struct CodexTally {
  std::uint64_t input = 0;
  std::uint64_t cached = 0;
  std::uint64_t cache_write = 0;
  std::uint64_t output = 0;
  // Only tells whether the counters went on or fell back; it is not booked itself.
  std::uint64_t total = 0;
};

CodexTally codex_tally(json::View info, std::string_view key) {
  // A missing usage object reads as all zeros, so the caller needs no check of its own.
  const json::View usage = info[key];
  if (!usage) return {};
  return {count_of(usage["input_tokens"]), count_of(usage["cached_input_tokens"]),
          count_of(usage["cache_write_input_tokens"]), count_of(usage["output_tokens"]),
          count_of(usage["total_tokens"])};
}

// One counter may fall while the total grows; plain unsigned subtraction would then wrap, whereas
// 5 less 8 gives 0 here.
std::uint64_t codex_less(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// The order must match `codex_fields`. `kInfo` is picked whole because `codex_tally` reads either
// of two usage objects inside it.
enum CodexField : std::size_t { kType, kTimestamp, kPayloadType, kInfo, kId, kSessionId, kCwd, kModel };
const std::vector<json::MemberPath>& codex_fields() {
  static const std::vector<json::MemberPath> kFields = {
      {"type"},
      {"timestamp"},
      {"payload", "type"},
      {"payload", "info"},
      {"payload", "id"},
      {"payload", "session_id"},
      {"payload", "cwd"},
      {"payload", "model"},
  };
  return kFields;
}

// The picker of those members, kept on each thread that reads.
json::Picker& codex_picker() {
  thread_local json::Picker picker(codex_fields());
  return picker;
}

// The id a rollout without one takes from its name: the stem's last 36 bytes, which end in the
// session's UUID; "" when the cut would split a character.
std::string codex_stem_id(const stdfs::path& file) {
  const std::string stem = file.stem().native();
  if (stem.size() <= 36) return text::lossy_utf8(stem);
  const std::size_t from = stem.size() - 36;
  // A byte of the form 10xxxxxx continues a UTF-8 character, so cutting here would leave a broken
  // one. A stem of 64 bytes is cut at byte 28.
  if ((static_cast<unsigned char>(stem[from]) & 0xC0) == 0x80) return {};
  return text::lossy_utf8(std::string_view(stem).substr(from));
}

// What a walk of a rollout learned of its lines so far.
struct CodexState {
  // Follows the latest "turn_context" that names a model, and is empty until then; the session id
  // and folder below keep the first value found.
  std::string model;
  std::optional<std::string> session_id;
  std::optional<std::string> cwd;
  // None until the first token count, which therefore has nothing to be measured against.
  std::optional<CodexTally> previous;
  Ledger ledger;
};

// A rollout's walk as it stopped, kept so that the next read of the rollout, when it only grew,
// reads only what was appended.
struct CodexRead {
  // Must belong to the same point as `state`: a mark behind it would count lines twice, one ahead
  // would lose them.
  LineMark mark;
  CodexState state;
};

Memo<CodexRead>& codex_reads() {
  // The limit is 16,777,216, set against the byte weights estimated in `codex_file`. The memo is
  // never destroyed, so readers cannot outlive it at exit.
  static auto* reads = new Memo<CodexRead>(std::size_t{16} << 20);
  return *reads;
}

// Takes one line into `st`; false when it does not parse.
bool codex_line(CodexState& st, std::string_view line, json::Tail tail) {
  const auto picked = codex_picker().pick(line, tail);
  if (!picked) return false;
  const auto& rec = *picked;
  const auto type = rec[kType].text();
  if (!type) return true;
  if (*type == "event_msg") {
    const json::View info = rec[kInfo];
    if (rec[kPayloadType].text() != "token_count" || !info || info.is_null()) return true;
    const CodexTally now = codex_tally(info, "total_token_usage");
    CodexTally turn;
    // With 1000 input tokens before and 1500 now, the turn used 500; a repeated event with
    // unchanged counters adds 0. On the first count, or when the total fell, the difference means
    // nothing and the event's own last usage is taken.
    if (st.previous && now.total >= st.previous->total) {
      turn = {codex_less(now.input, st.previous->input), codex_less(now.cached, st.previous->cached),
              codex_less(now.cache_write, st.previous->cache_write),
              codex_less(now.output, st.previous->output)};
    } else {
      turn = codex_tally(info, "last_token_usage");
    }
    const auto stamp = rec[kTimestamp].text();
    if (const auto when = stamp ? parse_iso8601(*stamp) : std::nullopt) {
      TokenCounts counts;
      counts.input = net_input(turn.input, turn.cached, turn.cache_write);
      counts.output = turn.output;
      counts.cache_read = turn.cached;
      counts.cache_write = turn.cache_write;
      st.ledger.put(*when, st.model, counts, true);
    } else {
      note_unreadable_time();
    }
    // Moved on even when the time was unreadable; otherwise the next turn's difference would
    // include the tokens left out here.
    st.previous = now;
  } else if (*type == "session_meta") {
    if (!st.session_id) {
      if (const auto id = rec[kId].text()) {
        st.session_id = std::string(*id);
      } else if (const auto sid = rec[kSessionId].text()) {
        st.session_id = std::string(*sid);
      }
    }
    if (!st.cwd) {
      if (const auto c = rec[kCwd].text()) st.cwd = std::string(*c);
    }
  } else if (*type == "turn_context") {
    if (const auto m = rec[kModel].text()) st.model = *m;
    if (!st.cwd) {
      if (const auto c = rec[kCwd].text()) st.cwd = std::string(*c);
    }
  }
  return true;
}

Read<std::optional<SessionUsage>> codex_file(const stdfs::path& file) {
  auto source = open_source(file);
  if (!source) return std::unexpected(std::move(source.error()));
  const std::string key = path_key(file);
  CodexRead read;
  // If the file did more than grow, the kept read is not used and the blank mark and state start
  // from the top.
  if (auto kept = codex_reads().take(key); kept && continues(*source, kept->mark)) read = std::move(*kept);
  // No needle is passed, since three record types feed the state.
  auto walked = each_json_line(file, *source, read.mark, {},
                               [&](std::string_view line, std::uint64_t, json::Tail tail) -> LineTaken {
                                 return codex_line(read.state, line, tail);
                               });
  // Leaves before the read is stored, so a state advanced halfway is not kept.
  if (!walked) return std::unexpected(std::move(walked.error()));
  const CodexState& st = read.state;
  std::optional<SessionUsage> out;
  // A rollout with nothing booked gives no session, yet its read can still be kept below.
  if (!st.ledger.days.empty()) {
    out.emplace();
    out->backend = "codex";
    out->session_id = st.session_id ? *st.session_id : codex_stem_id(file);
    out->cwd = st.cwd.value_or("");
    if (st.ledger.base) out->base = st.ledger.base->second;
    // Works on a copy, because the kept state needs its ledger to add later lines to.
    out->days = Ledger(st.ledger).into_days();
  }
  // A file that ended inside a line is not kept; its next read starts from the top.
  if (!read.mark.torn) {
    // Computed before `read` is moved away, because `st` refers into it.
    const std::size_t weight = sizeof(CodexRead) + read.mark.tail.size() + st.model.size() +
                               st.ledger.days.size() * (sizeof(Totals) + 96);
    codex_reads().put(key, std::move(read), weight);
  }
  return out;
}

}  // namespace

namespace {

// Appends the rollouts under `folder` with their stamps (entries in name order, folders searched
// where met; a link to a folder is not followed).
void walk(const stdfs::path& folder, std::vector<Entry>& out) {
  static const Keep rollouts = [](std::string_view name) {
    return name.starts_with("rollout-") && name.ends_with(".jsonl");
  };
  const auto open = Folder::open(folder);
  // A missing or unreadable folder adds nothing and raises no error, so a home without codex logs
  // gives no units.
  if (!open) return;
  for (auto& entry : open->stamped(rollouts)) {
    if (entry.folder) {
      walk(stdfs::path(entry.path), out);
    } else {
      out.push_back(std::move(entry));
    }
  }
}

}  // namespace

std::vector<Listed> listed(const stdfs::path& home) {
  std::vector<Entry> found;
  walk(home / ".codex" / "sessions", found);
  std::vector<Listed> out;
  out.reserve(found.size());
  for (auto& entry : found) out.push_back(Listed{{std::move(entry.path)}, {entry.stamp}});
  return out;
}

std::vector<std::vector<stdfs::path>> units(const stdfs::path& home) {
  std::vector<std::vector<stdfs::path>> out;
  for (auto& unit : listed(home)) out.emplace_back(unit.files.begin(), unit.files.end());
  return out;
}

Read<std::vector<SessionUsage>> parse(const std::vector<stdfs::path>& unit) {
  std::vector<SessionUsage> out;
  for (const auto& file : unit) {
    auto session = codex_file(file);
    // The first failing rollout ends the call, and sessions already gathered are not returned.
    if (!session) return std::unexpected(std::move(session.error()));
    if (*session) out.push_back(std::move(**session));
  }
  return out;
}

}  // namespace talvo::usage::codex
