// The configuration fingerprint: the watch lists and the hash of names and metadata.
#include "agents/backends/backend_fingerprint.h"

#include <cstdlib>
#include <string>

#include "platform/dirs.h"

namespace talvo::backend {
namespace {

// Turns a backend's id and runtime configuration into a 64-bit value by walking a chain: base
// folders are settled first, the id then selects a list of paths below them, and each path's name
// and metadata go into one running hash. Paths for the resolved program and an adapter's entry
// script follow the same route. The hash depends on order, so the sequence of paths and the marker
// bytes between sections are part of the result, and changing either changes fingerprints for
// unchanged files.
std::optional<struct stat> stat_following(const stdfs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// The roots the watch lists are written against.
struct Roots {
  stdfs::path home;
  stdfs::path config;
  stdfs::path cache;
  stdfs::path data;
  // When set, both `xdg` and `own` skip the environment, so every path lands under `home` and the
  // caller's variables cannot pull in folders from elsewhere.
  bool watch_home = false;  // set from the runtime configuration: variables are not read

  // The XDG folder `variable`, else home joined with `fallback`.
  static stdfs::path xdg(bool watch_home, const stdfs::path& home, const char* variable,
                         const char* fallback) {
    if (!watch_home) {
      if (auto dir = env_dir(variable)) return *dir;
    }
    return home / fallback;
  }

  // A backend's own folder: its variable (unless the watch home is set), else home / `fallback`.
  stdfs::path own(const char* variable, const char* fallback) const {
    if (!watch_home) {
      if (auto dir = env_dir(variable)) return *dir;
    }
    return home / fallback;
  }
};

// A configured watch home wins over the platform's home folder. With neither there is no base to
// join paths to, and `config_watch_paths` turns the empty result into an empty list.
std::optional<Roots> roots_of(const paths::RuntimeConfig& cfg) {
  Roots r;
  if (cfg.config_watch_home) {
    r.home = *cfg.config_watch_home;
    r.watch_home = true;
  } else if (auto home = platform::home_dir()) {
    r.home = *home;
  } else {
    return std::nullopt;
  }
  // These need `home` and `watch_home` settled first, since both decide what `xdg` returns.
  r.config = Roots::xdg(r.watch_home, r.home, "XDG_CONFIG_HOME", ".config");
  r.cache = Roots::xdg(r.watch_home, r.home, "XDG_CACHE_HOME", ".cache");
  r.data = Roots::xdg(r.watch_home, r.home, "XDG_DATA_HOME", ".local/share");
  return r;
}

std::vector<stdfs::path> watch_list(std::string_view id, const Roots& r) {
  const auto& h = r.home;
  if (id == "claude") {
    const auto dir = r.own("CLAUDE_CONFIG_DIR", ".claude");
    std::vector<stdfs::path> out{dir / "settings.json", dir / "settings.local.json", h / ".claude.json",
                                 dir / "cache/model-catalog"};
    // With the variable in force, the copy inside that folder is watched as well as the one in the
    // home folder. For a folder /x the list has five paths, ending in /x/.claude.json; without the
    // variable it has four.
    if (!r.watch_home && env_dir("CLAUDE_CONFIG_DIR")) out.push_back(dir / ".claude.json");
    return out;
  }
  if (id == "codex") {
    const auto dir = r.own("CODEX_HOME", ".codex");
    return {dir / "config.toml", dir / "models_cache.json", dir / "auth.json"};
  }
  if (id == "cursor") return {h / ".cursor/cli-config.json", h / ".cursor/auth.json"};
  if (id == "opencode") {
    return {r.config / "opencode/opencode.json", r.config / "opencode/opencode.jsonc",
            r.data / "opencode/auth.json", r.cache / "opencode/models.json"};
  }
  if (id == "cline") {
    return {h / ".cline/data/settings/providers.json", h / ".cline/data/globalState.json",
            h / ".cline/data/secrets.json"};
  }
  if (id == "copilot") return {h / ".copilot/config.json"};
  if (id == "gemini") return {h / ".gemini/settings.json", h / ".gemini/oauth_creds.json"};
  if (id == "goose") return {r.config / "goose/config.yaml", r.config / "goose/custom_providers"};
  if (id == "hermes") {
    return {h / ".hermes/config.yaml", h / ".hermes/cache/model_catalog.json", h / ".hermes/.env",
            h / ".hermes/auth.json"};
  }
  if (id == "kilo") {
    return {r.config / "kilo/kilo.jsonc", r.config / "kilo/kilo.json", r.config / "kilo/opencode.json",
            r.data / "kilo/auth.json", r.cache / "kilo/models.json"};
  }
  if (id == "kimi") {
    const auto dir = r.own("KIMI_CODE_HOME", ".kimi-code");
    return {dir / "config.toml", dir / "credentials", dir / "oauth"};
  }
  if (id == "qwen") return {h / ".qwen/settings.json"};
  if (id == "dsh") return {h / ".dsh/settings.yaml", h / ".dsh/config.json", r.config / "dsh/config.json"};
  if (id == "pi") {
    const auto dir = r.own("PI_CODING_AGENT_DIR", ".pi/agent");
    return {dir / "settings.json", dir / "models-store.json", dir / "models.json", dir / "auth.json"};
  }
  if (id == "agy") {
    return {h / ".gemini/antigravity-cli/settings.json", h / ".gemini/antigravity-cli/config.json"};
  }
  if (id == "grok") {
    return {h / ".grok/config.toml", h / ".grok/settings_cache.json", h / ".grok/config.json",
            h / ".grok/settings.json", h / ".grok/auth.json"};
  }
  // An unknown id watches nothing, but its fingerprint still covers the id and the program file.
  return {};
}

}  // namespace

std::vector<stdfs::path> config_watch_paths(const BackendSpec& spec, const paths::RuntimeConfig& cfg) {
  if (spec.is_custom()) return {};
  const auto roots = roots_of(cfg);
  if (!roots) return {};
  return watch_list(spec.id, *roots);
}

// The leading byte tells absent from present: an absent path adds one byte, a present one a fixed
// 34 (1 + 1 + 16 + 8 + 8), so records need no separator.
void hash_meta(Fnv64& h, const std::optional<struct stat>& meta) {
  if (!meta) {
    h.byte(0x00);
    return;
  }
  h.byte(0x01);
  h.byte(S_ISDIR(meta->st_mode) ? 1 : 0);
  // Nanoseconds since 1970, computed in 128 bits so the multiplication cannot overflow: 1 s and
  // 500 ns give 1000000500. A time before 1970 stays 0.
  unsigned __int128 mtime_ns = 0;
  if (meta->st_mtim.tv_sec >= 0) {
    mtime_ns = static_cast<unsigned __int128>(meta->st_mtim.tv_sec) * 1'000'000'000U +
               static_cast<unsigned __int128>(meta->st_mtim.tv_nsec);
  }
  h.le(mtime_ns, 16);
  h.le(static_cast<std::uint64_t>(meta->st_size), 8);
  // The inode number catches a file replaced by another of the same size and modification time.
  h.le(static_cast<std::uint64_t>(meta->st_ino), 8);
}

void hash_path_stat(Fnv64& h, const stdfs::path& path, bool list) {
  h.bytes(path.native());
  // This byte does not occur in UTF-8 text, so it marks where the name ends and the metadata
  // begins.
  h.byte(0xFF);
  const auto meta = stat_following(path);
  hash_meta(h, meta);
  if (!list || !meta || !S_ISDIR(meta->st_mode)) return;
  // The count fed next is that of the entries returned, at most 64, not the folder's full size.
  const auto entries = first_entries_by_name(path, 64);
  h.le(entries.size(), 8);
  for (const auto& [name, entry] : entries) {
    h.bytes(name);
    h.byte(0xFE);
    // An entry that is itself a folder adds its own metadata but is not listed in turn. A dangling
    // link is hashed as absent.
    hash_meta(h, stat_following(entry));
  }
}

std::uint64_t config_fingerprint(const BackendSpec& spec, const paths::RuntimeConfig& cfg,
                                 const paths::Paths& paths) {
  Fnv64 h;
  h.bytes(spec.id);
  h.byte(0xFD);
  for (const auto& p : config_watch_paths(spec, cfg)) hash_path_stat(h, p, true);
  // Closes the watched paths, so the program file's record is kept apart from the list before it.
  h.byte(0xFC);
  if (auto cli = resolved_cli_path(spec, cfg)) hash_path_stat(h, *cli, false);
  // With a program override the entry script adds nothing, so changes to it leave the fingerprint
  // as it was.
  if (!BackendSpec::bin_override(spec.id, cfg) && std::holds_alternative<launch::Adapter>(spec.launch)) {
    if (auto entry = spec.adapter_entry(paths.adapters)) hash_path_stat(h, *entry, false);
  }
  return h.state;
}

}  // namespace talvo::backend
