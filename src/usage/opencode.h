// The opencode backend's usage reader (the kilo backend keeps the same database under another
// name), and `query`, the one way the system reads any SQLite database: the system's sqlite3 shell,
// read-only, printing JSON, run only on a database that fs's door for other programs' files takes. Every
// assistant message that carries tokens is one request, booked at its creation time; the input it reports is
// already net of cached tokens.
//
// Blocking: `query` waits for its child, at most `kQueryLimit`, and then kills the child's whole
// process group. Any thread; nothing is shared between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "usage/source.h"

namespace talvo::usage::opencode {

// The query of every assistant message with tokens, one row per request.
inline constexpr std::string_view kMessagesSql =
    "SELECT session_id AS sid, json_extract(data,'$.path.cwd') AS cwd, time_created AS t, "
    "json_extract(data,'$.modelID') AS model, json_extract(data,'$.tokens.input') AS input, "
    "json_extract(data,'$.tokens.output') AS output, json_extract(data,'$.tokens.reasoning') AS reasoning, "
    "json_extract(data,'$.tokens.cache.read') AS cache_read, json_extract(data,'$.tokens.cache.write') AS "
    "cache_write, json_extract(data,'$.cost') AS cost FROM message WHERE json_extract(data,'$.role') = "
    "'assistant' AND json_extract(data,'$.tokens') IS NOT NULL";

// How long one query may take before its process group is killed and the query fails.
inline constexpr std::chrono::milliseconds kQueryLimit{30'000};

// The largest database (or write-ahead log) of another program sqlite is let open.
inline constexpr std::uint64_t kMaxDatabase = std::uint64_t{4} << 30;

// The rows `sql` gives on the database at `db`, one JSON object per row keyed by column name (no
// rows for a blank output). sqlite is not run when the database or a file it keeps beside it
// ("-wal", "-shm", "-journal") stands there as no regular file (links followed) or one over
// `kMaxDatabase` bytes: "{file}: not a regular file ({kind})", "{file}: larger than 4096 MiB".
// Other errors: "sqlite3: {system error}" when the program cannot start, "{db}: {its trimmed
// standard error}" when it fails, "{db}: {parser message}" when its output is not a JSON array,
// "{db}: sqlite3 did not finish within {n} s" when it runs past `limit`.
Read<std::vector<Json>> query(const stdfs::path& db, std::string_view sql,
                              std::chrono::milliseconds limit = kQueryLimit);

// One unit of the database and its write-ahead log "{db}-wal" when the database exists, else none.
std::vector<std::vector<stdfs::path>> units(const stdfs::path& db);

// The sessions of the database that is the unit's first path, each with `backend`.
Read<std::vector<SessionUsage>> parse(std::string_view backend, const std::vector<stdfs::path>& unit);

}  // namespace talvo::usage::opencode
