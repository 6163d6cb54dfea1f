/*
 * Turns the rows of one SQLite database into usage sessions. parse first probes for the request
 * table and then runs one of two queries, never both, so the same tokens are not booked from
 * requests and again from session totals. Both queries give their columns the same aliases, which
 * lets goose_counts and goose_add serve either kind of row. The ledgers gather in one SessionMap
 * that is turned into sessions at the end.
 */
#include "usage/goose.h"

#include "usage/ledger.h"
#include "usage/opencode.h"
#include "usage/readers.h"

namespace talvo::usage::goose {
namespace {

constexpr std::string_view kProbeSql =
    "SELECT name FROM sqlite_master WHERE type='table' AND name='usage_ledger'";
// The LEFT JOIN keeps a request whose session row is gone; its cwd is then null and goes through
// text_or_empty.
constexpr std::string_view kRequestsSql =
    "SELECT u.session_id AS sid, s.working_dir AS cwd, u.created_timestamp AS t, u.model AS model, "
    "u.input_tokens AS input, u.output_tokens AS output, u.cache_read_tokens AS cache_read, "
    "u.cache_write_tokens AS cache_write, u.cost AS cost, u.cost_source AS source FROM usage_ledger u "
    "LEFT JOIN sessions s ON s.id = u.session_id";
// No model column is selected here, so goose_add passes an empty model name for these rows.
constexpr std::string_view kSessionsSql =
    "SELECT id AS sid, working_dir AS cwd, updated_at AS t, accumulated_input_tokens AS input, "
    "accumulated_output_tokens AS output, accumulated_cache_read_tokens AS cache_read, "
    "accumulated_cache_write_tokens AS cache_write, accumulated_cost AS cost FROM sessions";

// The counts of one row; the input it reports includes the cached tokens.
TokenCounts goose_counts(const Json& row) {
  TokenCounts c;
  c.cache_read = num(row, "cache_read");
  c.cache_write = num(row, "cache_write");
  c.input = net_input(num(row, "input"), c.cache_read, c.cache_write);
  c.output = num(row, "output");
  c.cost = number_member(row, "cost");
  return c;
}

// Files one row in its session's ledger; rows without a session id are ignored.
void goose_add(SessionMap& sessions, const Json& row, std::int64_t unix_secs, const TokenCounts& counts,
               bool carried_forward) {
  const std::string* sid = text_member(row, "sid");
  if (sid == nullptr || sid->empty()) return;
  session_ledger(sessions, *sid, text_or_empty(row, "cwd"))
      .put(unix_secs, text_or_empty(row, "model"), counts, !carried_forward);
}

}  // namespace

Read<std::vector<SessionUsage>> parse(const std::vector<stdfs::path>& unit) {
  if (unit.empty()) return std::vector<SessionUsage>{};
  const stdfs::path& db = unit.front();
  auto probe = opencode::query(db, kProbeSql);
  if (!probe) return std::unexpected(std::move(probe.error()));
  SessionMap sessions;
  // The probe asks whether the table exists, not whether it has rows, so an empty table still
  // selects the per-request path.
  if (!probe->empty()) {
    auto rows = opencode::query(db, kRequestsSql);
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (const Json& row : *rows) {
      const auto t = row.find("t");
      if (t == row.end() || !t->is_number()) {
        note_unreadable_time();
        continue;
      }
      // A carried_forward row has its tokens booked like the others, but goose_add negates the
      // flag, so put receives false as its last argument.
      const auto source = text_member(row, "source");
      goose_add(sessions, row, as_secs(num(row, "t")), goose_counts(row),
                source != nullptr && *source == "carried_forward");
    }
  } else {
    auto rows = opencode::query(db, kSessionsSql);
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (const Json& row : *rows) {
      // Here the time is text, whereas the request table's is a number, hence the separate check
      // in each branch.
      const std::string* t = text_member(row, "t");
      // The update time is written in UTC without a zone.
      const auto when = t != nullptr ? parse_iso8601(*t + "Z") : std::nullopt;
      if (!when) {
        note_unreadable_time();
        continue;
      }
      goose_add(sessions, row, *when, goose_counts(row), true);
    }
  }
  return into_sessions("goose", std::move(sessions));
}

}  // namespace talvo::usage::goose
