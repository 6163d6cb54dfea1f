// File helpers with the house rules: whole-file writes through a ".tmp" sibling and a rename,
// chosen permission bits, close-on-exec descriptors, and the plain-component rule for ids that
// become file names. Every failure is an `io` Error from the operating system's error.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace talvo::fs {

namespace stdfs = std::filesystem;

// True when `name` can be one path component as it stands: not empty, not "." or "..", and
// without "/", "\" or NUL. Ids that become file or folder names must pass this.
bool is_plain_component(std::string_view name);

// `path` + ".tmp" (so "registry.json" is written through "registry.json.tmp").
stdfs::path tmp_sibling(const stdfs::path& path);

// Writes `bytes` to the ".tmp" sibling with permission bits `mode` (applied even when the file
// already existed), flushes it to disk and renames it over `path`. On failure the temporary file
// is removed and `path` is untouched.
Result<void> write_atomic(const stdfs::path& path, std::string_view bytes, mode_t mode = 0644);

// Writes `bytes` to `path` in place (created with `mode` when missing, truncated otherwise).
Result<void> write_in_place(const stdfs::path& path, std::string_view bytes, mode_t mode = 0644);

// The whole file.
Result<std::string> read_file(const stdfs::path& path);

// Creates `path` and its missing parents; a folder that exists is no error.
Result<void> create_dir_all(const stdfs::path& path);

// Appends `bytes` to `path` (created with `mode` when missing) in one write.
Result<void> append(const stdfs::path& path, std::string_view bytes, mode_t mode = 0644);

// Converts a std::filesystem error code.
inline error::Error from_ec(std::error_code ec) { return error::Error::from_io(ec); }

}  // namespace talvo::fs
