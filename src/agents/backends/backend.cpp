/*
 * Holds the table of known agent backends and works out how to start each one. Built-in entries
 * are created once and never change; user-defined ones are replaced as a whole by set_custom, and
 * lookups work on copies of the shared references, so no lock is held while an entry is used. An
 * override program, when set, replaces a backend's command and resolved path and drops its extra
 * variables. A second shared state caches passed checks, keyed by backend id and the program
 * file's path, time and size, so a changed file misses.
 */
#include "agents/backends/backend.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/common/env.h"
#include "base/common/text.h"
#include "base/sync/locks.h"

namespace talvo::backend {
namespace {

using Clock = std::chrono::steady_clock;

// Everything defaults to false, so a catalogue entry names only the flags that hold. Designated
// initialisers must follow the order of these fields.
struct Traits {
  bool speaks_pi = false;
  bool history_from_disk = false;
  bool resumable = false;
  bool legacy_models = false;
  bool model_picker = false;
  bool session_moves = false;
  bool supports_v2 = false;
};

// Copies the flags one by one: a flag added to Traits but not here would stay false in every entry
// without a compile error.
SpecRef make(Launch launch, std::string id, std::string name, Traits t) {
  return std::make_shared<const BackendSpec>(BackendSpec{
      .launch = std::move(launch),
      .id = std::move(id),
      .name = std::move(name),
      .speaks_pi = t.speaks_pi,
      .history_from_disk = t.history_from_disk,
      .resumable = t.resumable,
      .legacy_models = t.legacy_models,
      .model_picker = t.model_picker,
      .session_moves = t.session_moves,
      .supports_v2 = t.supports_v2,
  });
}

SpecRef program(std::string id, std::string name, std::string prog, std::vector<std::string> args, Traits t) {
  return make(launch::Program{std::move(prog), std::move(args)}, std::move(id), std::move(name), t);
}

// The order here is the order builtins() reports. An id is more than a label: it names the
// adapter's folder and forms the override variable, so changing one changes both.
std::vector<SpecRef> build_catalogue() {
  using launch::Adapter;
  return {
      make(launch::Grok{}, "grok", "Grok",
           {.history_from_disk = true, .resumable = true, .legacy_models = true}),
      make(Adapter{"@agentclientprotocol/claude-agent-acp", "claude", "CLAUDE_CODE_EXECUTABLE"}, "claude",
           "Claude", {.resumable = true, .session_moves = true, .supports_v2 = true}),
      make(Adapter{"@agentclientprotocol/codex-acp", "codex", "CODEX_PATH"}, "codex", "Codex",
           {.resumable = true, .session_moves = true, .supports_v2 = true}),
      program("cursor", "Cursor", "cursor-agent", {"acp"}, {.resumable = true, .model_picker = true}),
      program("opencode", "OpenCode", "opencode", {"acp"}, {.resumable = true, .session_moves = true}),
      program("cline", "Cline", "cline", {"--acp"}, {}),
      program("copilot", "Copilot", "copilot", {"--acp"}, {.resumable = true, .session_moves = true}),
      program("gemini", "Gemini", "gemini", {"--acp"}, {}),
      program("goose", "Goose", "goose", {"acp"}, {.resumable = true, .session_moves = true}),
      program("hermes", "Hermes", "hermes", {"acp"}, {.resumable = true, .legacy_models = true}),
      program("kilo", "Kilo Code", "kilo", {"acp"}, {.resumable = true, .session_moves = true}),
      program("kimi", "Kimi Code", "kimi", {"acp"}, {.resumable = true}),
      program("qwen", "Qwen Code", "qwen", {"--acp"}, {.resumable = true}),
      program("dsh", "DeepSeek Harness", "dsh", {"acp"}, {.resumable = true}),
      program("pi", "Pi", "pi", {"--mode", "rpc"}, {.speaks_pi = true, .resumable = true}),
      program("agy", "Antigravity", "agy", {"acp"}, {.resumable = true, .session_moves = true}),
  };
}

// The user-defined list. Replaced whole; readers copy the references and let go at once.
struct CustomList {
  sync::SharedMutex<sync::Unordered<"custom backend list">> mu;
  std::vector<SpecRef> specs;
};

CustomList& custom_list() {
  static CustomList list;
  return list;
}

struct RequireCache {
  sync::Mutex<sync::Unordered<"backend require cache">> mu;
  std::map<RequireCacheKey, Clock::time_point> passed;
};

RequireCache& require_cache() {
  static RequireCache cache;
  return cache;
}

constexpr auto kRequireFresh = std::chrono::seconds(60);

bool blank(std::string_view s) { return text::trim(s).empty(); }

bool has_slash(std::string_view s) { return s.find('/') != std::string_view::npos; }

// Metadata with symbolic links followed.
std::optional<struct stat> stat_of(const stdfs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// A file time of 2 s and 5 ns gives 2000000005. The wide type is used because large second counts
// would overflow 64 bits once multiplied; a time before 1970 gives 0 rather than wrapping round to
// a huge number.
unsigned __int128 mtime_ns(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1'000'000'000u +
         static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
}

// Changes only a to z, whatever the locale; other bytes stay, so "my-agent" becomes "MY-AGENT".
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Catalogue

const std::vector<SpecRef>& builtins() {
  static const std::vector<SpecRef> catalogue = build_catalogue();
  return catalogue;
}

Result<SpecRef> get(std::string_view id) {
  for (const auto& s : builtins()) {
    if (s->id == id) return s;
  }
  // custom() returns a copy that lives through the loop, so set_custom may replace the list
  // meanwhile; the returned reference keeps the entry alive.
  for (const auto& s : custom()) {
    if (s->id == id) return s;
  }
  return fail(error::Error::msg(fmt::format("unknown backend: {}", id)));
}

std::optional<std::string> display_name(std::string_view id) {
  auto spec = get(id);
  if (!spec || !*spec) return std::nullopt;
  return (*spec)->name;
}

std::vector<SpecRef> custom() {
  auto& list = custom_list();
  const std::shared_lock lock(list.mu);
  return list.specs;
}

// Records with a blank id or command, or a built-in id, are skipped without an error. Two records
// with the same id both stay, and get finds the first.
void set_custom(const std::vector<CustomBackend>& records) {
  std::vector<SpecRef> specs;
  for (const auto& r : records) {
    if (blank(r.id) || blank(r.command) || is_builtin_id(r.id)) continue;
    const std::string name = blank(r.name) ? r.id : r.name;
    specs.push_back(make(launch::Custom{std::string(text::trim(r.command)), r.args, r.env}, r.id, name,
                         {.supports_v2 = true}));
  }
  {
    auto& list = custom_list();
    const std::unique_lock lock(list.mu);
    list.specs.swap(specs);
  }
  // The replaced entries are released here, outside the lock; references handed out keep theirs.
  invalidate_require_cache();
}

// The configuration's map wins over the environment. For the id "kimi" the variable read is
// VESK_BACKEND_BIN_KIMI.
std::optional<std::string> BackendSpec::bin_override(std::string_view id, const paths::RuntimeConfig& cfg) {
  if (const auto it = cfg.bin_overrides.find(std::string(id)); it != cfg.bin_overrides.end())
    return it->second;
  const std::string variable = "VESK_BACKEND_BIN_" + ascii_upper(id);
  return env::var(variable.c_str());
}

std::optional<stdfs::path> BackendSpec::adapter_entry(const stdfs::path& adapters) const {
  const auto* a = std::get_if<launch::Adapter>(&launch);
  if (a == nullptr) return std::nullopt;
  // For codex this gives codex/node_modules/@agentclientprotocol/codex-acp/dist/index.js under the
  // adapters folder.
  return adapters / id / "node_modules" / a->package / "dist" / "index.js";
}

Result<CommandLine> BackendSpec::command(const paths::RuntimeConfig& cfg, const paths::Paths& paths,
                                         const stdfs::path& cwd) const {
  // An override is run with no arguments at all, not even the backend's usual ones.
  if (auto stub = bin_override(id, cfg)) return CommandLine{std::move(*stub), {}};
  return std::visit(
      [&](const auto& l) -> Result<CommandLine> {
        using L = std::decay_t<decltype(l)>;
        if constexpr (std::is_same_v<L, launch::Grok>) {
          auto [prog, args] = cfg.grok_command(cwd);
          return CommandLine{std::move(prog), std::move(args)};
        } else if constexpr (std::is_same_v<L, launch::Program>) {
          return CommandLine{l.program, l.args};
        } else if constexpr (std::is_same_v<L, launch::Adapter>) {
          const auto entry = adapter_entry(paths.adapters);
          // adapter_entry has a value for this launch kind, so the dereference holds. Checking the
          // file here gives a clear message instead of a failure inside node.
          if (!stat_of(*entry)) {
            return fail(error::Error::msg(fmt::format("the {} adapter is missing from this build", name)));
          }
          return CommandLine{"node", {entry->string()}};
        } else {
          return CommandLine{l.command, l.args};
        }
      },
      launch);
}

// With an override nothing is added, not even a custom backend's own pairs. An adapter whose
// program is not on PATH gets no variable rather than an error.
EnvPairs BackendSpec::env(const paths::RuntimeConfig& cfg) const {
  if (bin_override(id, cfg)) return {};
  if (const auto* a = std::get_if<launch::Adapter>(&launch)) {
    if (auto found = which(a->cli)) return {{a->cli_env, found->string()}};
    return {};
  }
  if (const auto* c = std::get_if<launch::Custom>(&launch)) return c->env;
  return {};
}

// Splits PATH at colons and returns the first match. Empty parts are skipped, so "/a::/b" looks in
// /a and /b and not in the current folder.
std::optional<stdfs::path> which(std::string_view name) {
  const auto path = env::var("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  for (;;) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      stdfs::path candidate = stdfs::path(dir) / name;
      // stat follows links, so a link to a program counts. 0111 accepts an execute bit for owner,
      // group or others, which does not prove that this user may run it.
      if (const auto st = stat_of(candidate); st && S_ISREG(st->st_mode) && (st->st_mode & 0111) != 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<stdfs::path> env_dir(const char* variable) {
  auto value = env::var(variable);
  if (!value || value->empty()) return std::nullopt;
  return stdfs::path(*value);
}

// Differs from command for adapters: the answer is the vendor's program, not node or the entry
// script. Overrides, the grok program and custom commands that contain a slash are returned
// unchecked; other names are looked up on PATH.
std::optional<stdfs::path> resolved_cli_path(const BackendSpec& spec, const paths::RuntimeConfig& cfg) {
  if (auto stub = BackendSpec::bin_override(spec.id, cfg)) {
    if (has_slash(*stub)) return stdfs::path(*stub);
    if (auto found = which(*stub)) return found;
    return stdfs::path(*stub);
  }
  return std::visit(
      [&](const auto& l) -> std::optional<stdfs::path> {
        using L = std::decay_t<decltype(l)>;
        if constexpr (std::is_same_v<L, launch::Grok>) {
          if (has_slash(cfg.grok_bin)) return stdfs::path(cfg.grok_bin);
          return which(cfg.grok_bin);
        } else if constexpr (std::is_same_v<L, launch::Program>) {
          return which(l.program);
        } else if constexpr (std::is_same_v<L, launch::Adapter>) {
          return which(l.cli);
        } else {
          if (has_slash(l.command)) return stdfs::path(l.command);
          return which(l.command);
        }
      },
      spec.launch);
}

// ---------------------------------------------------------------------------------------------
// Require cache

std::strong_ordering operator<=>(const RequireCacheKey& a, const RequireCacheKey& b) {
  // Has to cover every field: std::map treats keys as equal when neither is less, so a field left
  // out would let an updated program pass on an old check.
  if (auto c = a.id <=> b.id; c != 0) return c;
  if (auto c = a.cli.native() <=> b.cli.native(); c != 0) return c;
  if (a.mtime_ns != b.mtime_ns)
    return a.mtime_ns < b.mtime_ns ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.size <=> b.size;
}

std::optional<RequireCacheKey> require_cache_key(const BackendSpec& spec, const paths::RuntimeConfig& cfg,
                                                 const paths::Paths& paths) {
  auto cli = resolved_cli_path(spec, cfg);
  if (!cli) return std::nullopt;
  const auto st = stat_of(*cli);
  if (!st) return std::nullopt;
  // For an adapter the key follows the vendor's program; the entry script only has to exist, and a
  // change in it does not alter the key.
  if (const auto entry = spec.adapter_entry(paths.adapters); entry && !stat_of(*entry)) return std::nullopt;
  return RequireCacheKey{spec.id, std::move(*cli), mtime_ns(*st), static_cast<std::uint64_t>(st->st_size)};
}

bool require_cache_fresh(const RequireCacheKey& key) {
  auto& cache = require_cache();
  const std::lock_guard lock(cache.mu);
  const auto it = cache.passed.find(key);
  // An entry exactly 60 s old is already stale. Stale entries stay in the map until overwritten or
  // cleared.
  return it != cache.passed.end() && Clock::now() - it->second < kRequireFresh;
}

void require_cache_remember(const RequireCacheKey& key) {
  auto& cache = require_cache();
  const std::lock_guard lock(cache.mu);
  // Overwrites the time of an existing key; a plain insert would keep the first time and let the
  // entry run out early.
  cache.passed.insert_or_assign(key, Clock::now());
}

void invalidate_require_cache() {
  auto& cache = require_cache();
  const std::lock_guard lock(cache.mu);
  cache.passed.clear();
}

namespace detail {
void age_require_cache(std::chrono::steady_clock::duration by) {
  auto& cache = require_cache();
  const std::lock_guard lock(cache.mu);
  // Moving by 60 s or more makes every present entry stale; later successes are unaffected.
  for (auto& [key, when] : cache.passed) when -= by;
}
}  // namespace detail

bool is_builtin_id(std::string_view id) {
  return std::ranges::any_of(builtins(), [&](const SpecRef& s) { return s->id == id; });
}

// ---------------------------------------------------------------------------------------------
// Folder order

std::vector<std::pair<std::string, stdfs::path>> first_entries_by_name(const stdfs::path& folder,
                                                                       std::size_t limit) {
  std::vector<std::pair<std::string, stdfs::path>> entries;
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec) return entries;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.emplace_back(it->path().filename().string(), it->path());
  }
  // std::string compares as unsigned bytes, a shorter prefix first.
  std::ranges::stable_sort(entries, {}, &std::pair<std::string, stdfs::path>::first);
  // Cut only after sorting, because a directory lists its entries in no set order: c, a, b with a
  // limit of 2 must give a and b.
  if (entries.size() > limit) entries.resize(limit);
  return entries;
}

}  // namespace talvo::backend
