// The small routines every usage reader shares: reading a file whole, listing a folder, splitting
// JSON lines, reading a count out of a JSON object, and a source file's change stamp. Failures
// are whole texts that begin with the path. Pure functions of the file system; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "store/usage_store.h"

namespace talvo::usage {

namespace stdfs = std::filesystem;

// A reader's outcome: the value, or the one-line error text the scan records as broken.
template <class T>
using Read = std::expected<T, std::string>;

// The file's whole text, or "{path}: {system error}".
Read<std::string> read(const stdfs::path& path);

// The entries of a folder (not recursive), sorted; empty when the folder cannot be read.
std::vector<stdfs::path> list(const stdfs::path& folder);

// The JSON value of every line of `text` that parses, in order; blank lines and lines that do not
// parse are skipped. "{path}: no line parses as JSON" when lines were there and none parsed.
Read<std::vector<Json>> json_lines(const stdfs::path& path, std::string_view text);

// The same, keeping only the lines that contain `needle`: the others are never parsed, except to
// tell whether any line parses at all when none of the kept ones did.
Read<std::vector<Json>> json_lines_with(const stdfs::path& path, std::string_view text,
                                        std::string_view needle);

// What a line reader made of one line: whether it parsed as JSON, or the error that ends the read.
using LineTaken = Read<bool>;

// The walk under both: hands `take` every line of `text` that contains `needle` and is not blank,
// in order, with `json::Tail::padded` when at least `json::kReadPadding` bytes of `text` follow it;
// an error of `take` ends the walk and is returned. Errors as `json_lines_with`.
Read<void> each_json_line(const stdfs::path& path, std::string_view text, std::string_view needle,
                          const std::function<LineTaken(std::string_view line, json::Tail tail)>& take);

// The member `key` of an object as a count: a negative number is 0, a fraction is cut towards
// zero, a number past the range is the largest count; missing or not a number: 0.
std::uint64_t num(const Json& v, std::string_view key);

// The file's stamp (links followed), or none when it cannot be examined.
std::optional<Stamp> stamp(const stdfs::path& path);

// The path as the ledger keys it: its text with invalid UTF-8 replaced.
std::string path_key(const stdfs::path& path);

}  // namespace talvo::usage
