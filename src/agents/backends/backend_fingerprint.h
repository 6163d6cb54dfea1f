// The configuration fingerprint of a backend: a cheap 64-bit hash of the names and metadata (never
// the contents) of everything that can change what the backend offers: its configuration and
// credential files, the folders that hold such files, its program file and its adapter's entry
// script. When it differs from the one stored with the cached options, the options are probed
// again.
//
// Blocking (file metadata and one-level folder listings); safe from any thread. Nothing here
// fails: a path that cannot be read is hashed as absent, so its appearance changes the hash.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "agents/backends/backend.h"
#include "store/root/paths.h"

namespace talvo::backend {

// 64-bit FNV-1a.
struct Fnv64 {
  std::uint64_t state = 0xcbf29ce484222325ULL;
  void byte(std::uint8_t b) {
    state ^= b;
    state *= 0x100000001b3ULL;
  }
  void bytes(std::string_view s) {
    for (const char c : s) byte(static_cast<std::uint8_t>(c));
  }
  // `width` bytes of `value`, little-endian.
  void le(unsigned __int128 value, int width) {
    for (int i = 0; i < width; ++i) byte(static_cast<std::uint8_t>(value >> (8 * i)));
  }
};

// The files and folders whose change alters backend `spec`'s options, in a fixed order; none for
// a user-defined backend or an unknown id, and none when no home folder is known.
std::vector<stdfs::path> config_watch_paths(const BackendSpec& spec, const paths::RuntimeConfig& cfg);

// Feeds one metadata record (absent when the path could not be read) into `h`.
void hash_meta(Fnv64& h, const std::optional<struct stat>& meta);
// Feeds `path` into `h`: its name, its metadata (links followed) and, for a folder when `list` is
// set, the names and metadata of its first 64 entries in byte order of their names.
void hash_path_stat(Fnv64& h, const stdfs::path& path, bool list);

// The fingerprint of `spec`: its id, its watched paths, its program file and, for an adapter
// without a program override, the adapter's entry script.
std::uint64_t config_fingerprint(const BackendSpec& spec, const paths::RuntimeConfig& cfg,
                                 const paths::Paths& paths);

}  // namespace talvo::backend
