#include "usage/opencode.h"

#include <fmt/format.h>

#include "base/common/saturate.h"
#include "base/common/text.h"
#include "base/system/fs.h"
#include "base/system/proc.h"
#include "platform/programs.h"
#include "usage/ledger.h"
#include "usage/readers.h"

namespace talvo::usage::opencode {

namespace {

// Why sqlite must not open the database at `db`: it, or a file sqlite opens beside it, stands
// there as no regular file or one over the cap (sqlite reads pages, never a whole file, so what is
// checked is what stands there and its size); none when it may. What is missing or cannot be
// opened at all is sqlite's to report.
std::optional<std::string> refused(const stdfs::path& db) {
  for (const char* companion : {"", "-wal", "-shm", "-journal"}) {
    stdfs::path file = db;
    file += companion;
    auto opened = fs::open_outside(file);
    if (opened && opened->size() > kMaxDatabase)
      opened = std::unexpected(fs::Unread{.why = fs::Unread::Why::too_large, .cap = kMaxDatabase});
    if (!opened && opened.error().why != fs::Unread::Why::missing &&
        opened.error().why != fs::Unread::Why::failed)
      return fmt::format("{}: {}", path_key(file), opened.error().reason());
  }
  return std::nullopt;
}

}  // namespace

Read<std::vector<Json>> query(const stdfs::path& db, std::string_view sql, std::chrono::milliseconds limit) {
  if (auto why = refused(db)) return std::unexpected(std::move(*why));
  proc::Command cmd;
  cmd.program = programs::path("sqlite3");
  cmd.args = {"-readonly", "-json", db.native(), std::string(sql)};
  proc::Options options;
  options.timeout = limit;
  // A whole database's rows may come back; a cut output would only fail to parse.
  options.max_output = std::size_t{1} << 34;
  auto ran = proc::run(cmd, options);
  if (!ran) return std::unexpected(fmt::format("sqlite3: {}", ran.error().fmt()));
  const std::string where = path_key(db);
  if (ran->timed_out) {
    return std::unexpected(fmt::format("{}: sqlite3 did not finish within {} s", where,
                                       std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  }
  if (!ran->success()) {
    return std::unexpected(fmt::format("{}: {}", where, text::trim(text::lossy_utf8(ran->err))));
  }
  const std::string out = text::lossy_utf8(ran->out);
  if (text::trim(out).empty()) return std::vector<Json>{};
  auto doc = json::parse(out);
  if (!doc) return std::unexpected(fmt::format("{}: {}", where, doc.error().fmt()));
  Json& rows = doc->root();
  if (!rows.is_array()) {
    return std::unexpected(
        fmt::format("{}: invalid type: {}, expected a sequence", where, json::unexpected(rows)));
  }
  return std::move(rows.get_ref<Json::array_t&>());
}

std::vector<std::vector<stdfs::path>> units(const stdfs::path& db) {
  if (!is_file(db)) return {};
  stdfs::path wal = db;
  wal += "-wal";
  return {{db, std::move(wal)}};
}

Read<std::vector<SessionUsage>> parse(std::string_view backend, const std::vector<stdfs::path>& unit) {
  if (unit.empty()) return std::vector<SessionUsage>{};
  auto rows = query(unit.front(), kMessagesSql);
  if (!rows) return std::unexpected(std::move(rows.error()));
  SessionMap sessions;
  for (const Json& row : *rows) {
    const std::string* sid = text_member(row, "sid");
    if (sid == nullptr || sid->empty()) continue;
    const auto t = row.find("t");
    if (t == row.end() || !t->is_number()) {
      note_unreadable_time();
      continue;
    }
    Ledger& ledger = session_ledger(sessions, *sid, text_or_empty(row, "cwd"));
    TokenCounts counts;
    counts.cost = number_member(row, "cost");
    counts.input = num(row, "input");
    counts.output = sat::add(num(row, "output"), num(row, "reasoning"));
    counts.cache_read = num(row, "cache_read");
    counts.cache_write = num(row, "cache_write");
    ledger.put(as_secs(num(row, "t") / 1000), text_or_empty(row, "model"), counts, true);
  }
  return into_sessions(backend, std::move(sessions));
}

}  // namespace talvo::usage::opencode
