// Where everything lives: the data root the runtime owns and the four other roots, the name of
// every file under the data root, the runtime's start-up configuration, the build identifier,
// adopting the login shell's environment and linking the shipped skills.
//
// `Paths` and `RuntimeConfig` are plain values built once at start and copied freely. Name
// operations never touch the disk. Ids that become file names must be one plain path component:
// the builders return no path otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/common/error.h"

namespace talvo::paths {

namespace stdfs = std::filesystem;

struct Paths {
  stdfs::path root;       // the data root: every file of the runtime's own state lies under it
  stdfs::path worktrees;  // where new git worktrees are created
  stdfs::path projects;   // where new projects are created
  stdfs::path tasks;      // the folder of task hubs
  stdfs::path adapters;   // the ACP adapter packages the app ships

  // Resolves the roots from the environment (current prefix first, then the legacy one).
  static Paths default_user();

  stdfs::path registry() const { return root / "registry.json"; }
  stdfs::path settings() const { return root / "settings.json"; }
  stdfs::path procs() const { return root / "procs.json"; }
  stdfs::path usage() const { return root / "usage.json"; }
  stdfs::path socket() const { return root / "runtime.sock"; }
  stdfs::path runtime_lock() const { return root / "runtime.lock"; }
  // Worktree folders moved aside for deletion, kept until each is gone.
  stdfs::path removals() const { return root / "removals.json"; }
  // Worktrees requests are making, kept until each request is done.
  stdfs::path makings() const { return root / "makings.json"; }
  stdfs::path relay_seen() const { return root / "relay-seen.json"; }
  stdfs::path flows_dir() const { return root / "flows"; }
  stdfs::path previews_dir() const { return root / "previews"; }
  stdfs::path agents_dir() const { return root / "agents"; }
  stdfs::path bin_dir() const { return root / "bin"; }
  stdfs::path open_shim() const { return root / "bin" / "vesk-open.js"; }

  // None when the id is not one plain path component.
  std::optional<stdfs::path> agent_handle(std::string_view agent_id) const;
  std::optional<stdfs::path> agent_transcript(std::string_view agent_id) const;
  std::optional<stdfs::path> agent_attachments_dir(std::string_view agent_id) const;
  // The backend name with "/" and "\" written as "-"; none when the result is not a plain
  // component ("", ".", "..").
  std::optional<stdfs::path> probe_cwd(std::string_view backend) const;

  // Creates the data root with its parents and keeps it private to its owner (mode 0700).
  Result<void> create_root() const;

  // Lays the data root out: the root (mode 0700), agents/, bin/ and the browser shim (0755),
  // rewritten at every start when it is a regular file or missing (a link or anything else in its
  // place is left alone, with a line on standard error). Returns the first I/O error.
  Result<void> ensure() const;

  // Removes previews/preview-*.html; never fails.
  void clean_previews() const;

  // The command-line client beside the running executable ("talvo-cli", else "vesk-cli").
  static std::optional<stdfs::path> vesk_bin();
};

// The exact text of bin/vesk-open.js, the BROWSER program given to agent children.
extern const std::string_view kOpenShim;

// Subscription quotas: where each vendor's quota service is reached (scheme and host, no trailing
// "/"), and the sign-in address that grok's credential keys begin with. Empty: not configured.
struct QuotaAddresses {
  std::string claude;
  std::string cursor;
  std::string kimi;
  std::string grok;
  std::string grok_sign_in;
  std::string agy_production;
  std::string agy_daily;

  friend bool operator==(const QuotaAddresses&, const QuotaAddresses&) = default;
};

// The runtime's start-up configuration.
struct RuntimeConfig {
  std::string grok_bin = "grok";
  std::vector<std::string> grok_args = {"agent", "--no-leader", "stdio"};
  std::string keychain_service;
  std::string account_url;
  std::string relay_url;
  std::optional<stdfs::path> usage_home;
  std::optional<stdfs::path> config_watch_home;
  std::uint64_t probe_ttl_secs = 900;
  std::map<std::string, std::string> bin_overrides;
  std::uint64_t max_file_bytes = 5242880;
  std::uint64_t log_default = 20;
  std::uint32_t protocol = 12;
  std::uint32_t restart_limit = 3;
  bool probe_at_start = true;
  bool accounts = true;
  // Whether latest-version look-ups of backend programs may run (off in tests).
  bool latest_lookups = true;
  // Subscription quotas: each address from its own variable (TALVO_QUOTA_URL_CLAUDE, _CURSOR,
  // _KIMI, _GROK, _GROK_SIGN_IN, _AGY, _AGY_DAILY), with no built-in value. TALVO_QUOTA_ADDRESS,
  // honoured only for a loopback "http://127.0.0.1:{port}" address, points every vendor not given
  // its own (and grok's sign-in prefix) at one local server, which is how tests reach stand-ins.
  QuotaAddresses quota_addresses;

  static RuntimeConfig production();

  // (program, arguments) of the grok agent working in `cwd`.
  std::pair<std::string, std::vector<std::string>> grok_command(const stdfs::path& cwd) const;

  // Applies GROK_BIN and GROK_STDIO_ARGS as the runtime's entry point does.
  void apply_grok_overrides();
};

// The quota addresses the environment gives (see RuntimeConfig::quota_addresses).
QuotaAddresses quota_addresses_from_env();

// Every vendor of the subscription quotas at `address`, when it is "http://127.0.0.1:{port}" (a
// trailing "/" dropped); nothing for any other address.
std::optional<QuotaAddresses> loopback_quota_addresses(std::string_view address);

// The relay service's websocket endpoint: VESK_RELAY_URL trimmed and without trailing "/", when
// set and not blank; otherwise the built-in endpoint.
std::string relay_url();
// The account service's endpoint: VESK_ACCOUNT_URL as it stands when set; otherwise built in.
std::string account_url();
// The account service's built-in endpoint, which is also the issuer every sign-in token must name
// (VESK_ACCOUNT_URL moves the calls, never the issuer), and the audience the tokens are made for.
inline constexpr std::string_view kAccountIssuer = "https://account.talvo.app";
inline constexpr std::string_view kAccountAudience = "talvoapp";

// "{mtime secs}:{size}" of a file; empty when its metadata cannot be read.
std::string build_id(const stdfs::path& file);
// The build id of the running executable, computed once.
const std::string& own_build_id();

// When TERM is unset, runs the login shell once (10 s limit, its own process group killed on
// time-out) and adopts the variables the process lacks, with PATH merged login-first. Must run
// before any other thread exists. Returns a line for the runtime log when the shell hung.
std::optional<std::string> adopt_login_env(std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The variables to set from the login shell's output (marker, then NUL-separated entries), given
// a lookup of the current environment. Exposed for tests.
std::vector<std::pair<std::string, std::string>> login_env_changes(
    std::string_view shell_output,
    const std::function<std::optional<std::string>(const std::string&)>& current);

// Merges two PATH values: the login entries, then the current ones, without empty entries or
// repeats. Exposed for tests.
std::string merge_path(std::string_view login, std::optional<std::string_view> current);

// The shipped skills folder (<exe>/../../Resources/skills) when it is a folder.
std::optional<stdfs::path> bundled_skills();
// The product's own skill folder.
std::optional<stdfs::path> vesk_skill_dir();
// Links every folder of `source` into <home>/.agents/skills and <home>/.claude/skills (those that
// exist). Returns the number of links made.
std::size_t link_skills(const stdfs::path& source, const stdfs::path& home);
std::size_t link_bundled_skills();

}  // namespace talvo::paths
