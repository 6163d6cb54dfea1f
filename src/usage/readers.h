// Small pieces the readers of the agents' own files and databases share beyond usage/source.h: file
// kinds, text members, whole-file JSON, percent-decoded folder names. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "usage/source.h"

namespace talvo::usage {

// Whether the path is a regular file / a folder (links followed); false when it cannot be told.
bool is_file(const stdfs::path& path);
bool is_folder(const stdfs::path& path);
// Whether anything is at the path, a link included (not followed).
bool is_there(const stdfs::path& path);

// The member `key` of an object when it is a text, else null.
const std::string* text_member(const Json& v, std::string_view key);
// The same, as a copy; "" when it is not a text.
std::string text_or_empty(const Json& v, std::string_view key);

// The member `key` as dollars when it is a number (whole or fractional), else none.
std::optional<double> number_member(const Json& v, std::string_view key);

// A prompt count that includes the cached tokens, less the cache reads and the cache writes
// (each step floored at 0).
std::uint64_t net_input(std::uint64_t input, std::uint64_t cache_read, std::uint64_t cache_write = 0);

// A count of seconds as a time; past the range the latest time.
std::int64_t as_secs(std::uint64_t secs);

// The whole text as one JSON value, or "{path}: {parser message}".
Read<Json> parse_whole(const stdfs::path& path, std::string_view text);

// Each "%" followed by two hexadecimal digits (either case) becomes that byte; every other byte,
// a lone "%" included, stays. The bytes are then read as UTF-8 with invalid sequences replaced.
std::string percent_decode(std::string_view text);

// The file name of a path as text (invalid UTF-8 replaced).
std::string name_of(const stdfs::path& path);

}  // namespace talvo::usage
