/*
 * Turns environment variables, the home folder and the place of the running executable into the
 * root folders and start-up settings, and does the small disk jobs that go with them.
 * Paths::default_user chooses the roots, ids that become file names go through one check in
 * under(), and ensure() extends create_root() with the subfolders and the browser shim.
 * RuntimeConfig::production collects the settings, layering quota addresses from general to
 * specific. The later functions fingerprint the executable, link skill folders into the home
 * folder and merge PATH values.
 */
#include "store/root/paths.h"

#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/common/env.h"
#include "base/common/log.h"
#include "base/common/text.h"
#include "base/system/fs.h"
#include "platform/dirs.h"

namespace talvo::paths {

// The script needs VESK_BIN in its environment. The URL is handed over as one argument without a
// shell, so characters such as "&" or "?" arrive unchanged. The client's exit status is passed on,
// with 1 when there is none, as when the client could not be run.
const std::string_view kOpenShim =
    "#!/usr/bin/env node\n"
    "// Vesk's $BROWSER. Tools that open a URL (vite --open, Python's webbrowser,\n"
    "// gh) run this instead of a browser, and the URL lands in the Browser panel\n"
    "// of the Worktree the caller runs in. The runtime rewrites this file at\n"
    "// boot (paths); edit it in the repo, not in place.\n"
    "const { execFileSync } = require(\"node:child_process\");\n"
    "\n"
    "// vite runs this as `node vesk-open.js <vite's own argv\u2026> <url>`; Python and\n"
    "// gh pass the URL alone. Either way it is the last argument.\n"
    "if (process.argv.length < 3) process.exit(1);\n"
    "const url = process.argv[process.argv.length - 1];\n"
    "try {\n"
    "  execFileSync(process.env.VESK_BIN, [\"browser\", \"open\", url], { stdio: \"inherit\" });\n"
    "} catch (e) {\n"
    "  process.exit(e.status ?? 1);\n"
    "}\n";

namespace {

stdfs::path home_or_tmp() { return platform::home_dir().value_or("/tmp"); }

// The bare id is checked before the suffix is added. In the other order ".." would become
// "...json" and an empty id ".json", both of which look like ordinary file names.
std::optional<stdfs::path> under(const stdfs::path& dir, std::string_view id, std::string_view suffix) {
  if (!fs::is_plain_component(id)) return std::nullopt;
  std::string name(id);
  name += suffix;
  return dir / name;
}

}  // namespace

Paths Paths::default_user() {
  const stdfs::path home = home_or_tmp();
  Paths p;
  if (auto v = env::first({"TALVO_HOME", "VESK_HOME"})) {
    p.root = *v;
  } else {
    // "talvo" is appended to whichever folder value_or yields, so the fallback gives
    // <home>/.config/talvo.
    p.root = platform::config_dir().value_or(home / ".config") / "talvo";
  }
  p.worktrees = env::first({"TALVO_WORKTREES", "VESK_WORKTREES"}).value_or((home / "worktrees").string());
  p.projects = env::first({"TALVO_PROJECTS", "VESK_PROJECTS"}).value_or((home / "TalvoProjects").string());
  p.tasks = env::first({"TALVO_TASKS", "VESK_TASKS", "VESK_SPACES"}).value_or((home / "TalvoTasks").string());
  if (auto v = env::first({"TALVO_ADAPTERS", "VESK_ADAPTERS"})) {
    // An executable at /opt/app/bin/x gives /opt/app/Resources/adapters. The last condition
    // matters for one directly in "/": the parent of "/" is "/" itself, so there is no second
    // level to climb and the data root is used. Whether the folder exists is not checked here.
    p.adapters = *v;
  } else if (auto exe = platform::current_exe(); exe && exe->has_parent_path() &&
                                                 exe->parent_path().has_parent_path() &&
                                                 exe->parent_path() != exe->parent_path().parent_path()) {
    p.adapters = exe->parent_path().parent_path() / "Resources" / "adapters";
  } else {
    p.adapters = p.root / "adapters";
  }
  return p;
}

std::optional<stdfs::path> Paths::agent_handle(std::string_view agent_id) const {
  return under(agents_dir(), agent_id, ".json");
}

std::optional<stdfs::path> Paths::agent_transcript(std::string_view agent_id) const {
  return under(agents_dir(), agent_id, ".transcript.json");
}

std::optional<stdfs::path> Paths::agent_attachments_dir(std::string_view agent_id) const {
  return under(root / "attachments", agent_id, "");
}

std::optional<stdfs::path> Paths::probe_cwd(std::string_view backend) const {
  std::string name(backend);
  // Separators are replaced first so that a backend such as "a/b" yields the single folder "a-b"
  // instead of being refused by under().
  for (char& c : name)
    if (c == '/' || c == '\\') c = '-';
  return under(root / "probe", name, "");
}

Result<void> Paths::create_root() const {
  if (auto r = fs::create_dir_all(root); !r) return r;
  // The data root holds the socket and the user's keys: only its owner may enter it. A root owned
  // by someone else is left as it is (the chmod fails).
  ::chmod(root.c_str(), 0700);
  return {};
}

Result<void> Paths::ensure() const {
  // The root comes first, so its mode is already restricted when the subfolders and the shim are
  // created inside it.
  if (auto r = create_root(); !r) return r;
  if (auto r = fs::create_dir_all(agents_dir()); !r) return r;
  if (auto r = fs::create_dir_all(bin_dir()); !r) return r;
  // Rewritten at every start, but only as a regular file: a link there (a developer pointing the
  // shim at a working copy, or something planted) is left alone rather than written through.
  struct stat st {};
  // lstat looks at the entry itself; stat would follow a link to a regular file and let the write
  // go through it. A failing lstat, as for a missing shim, falls through to the write.
  if (::lstat(open_shim().c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    log::write_stderr(fmt::format("paths: {} is not a regular file; left it as it is\n",
                                  text::lossy_utf8(open_shim().native())));
    // This counts as success: start-up goes on with whatever stands in the shim's place.
    return {};
  }
  return fs::write_in_place(open_shim(), kOpenShim, 0755);
}

void Paths::clean_previews() const {
  std::error_code ec;
  stdfs::directory_iterator it(previews_dir(), ec);
  if (ec) return;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (!text::is_utf8(name) || !name.starts_with("preview-") || !name.ends_with(".html")) continue;
    std::error_code rm;
    // is_directory follows links, so a link to a folder is kept as a folder is. An error on one
    // entry is dropped and the walk goes on to the next.
    if (!it->is_directory(rm)) stdfs::remove(it->path(), rm);
  }
}

std::optional<stdfs::path> Paths::vesk_bin() {
  auto exe = platform::current_exe();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  for (const char* name : {"talvo-cli", "vesk-cli"}) {
    const stdfs::path candidate = exe->parent_path() / name;
    std::error_code ec;
    if (stdfs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Configuration

std::string relay_url() {
  if (auto v = env::var("VESK_RELAY_URL")) {
    std::string t(text::trim(*v));
    while (!t.empty() && t.back() == '/') t.pop_back();
    // A value made only of spaces or slashes is empty by now and falls back to the built-in
    // endpoint.
    if (!t.empty()) return t;
  }
  return "wss://relay.talvo.app";
}

std::string account_url() { return env::var("VESK_ACCOUNT_URL").value_or(std::string(kAccountIssuer)); }

RuntimeConfig RuntimeConfig::production() {
  // Fields not assigned below keep the defaults of the struct, among them grok_args, which only
  // apply_grok_overrides() changes from the environment.
  RuntimeConfig c;
  c.grok_bin = env::var("GROK_BIN").value_or("grok");
  c.keychain_service = "app.talvo.account";
  c.account_url = paths::account_url();
  c.relay_url = paths::relay_url();
  if (auto v = env::first_raw({"TALVO_USAGE_HOME", "VESK_USAGE_HOME"})) c.usage_home = stdfs::path(*v);
  if (auto v = env::first_raw({"TALVO_CONFIG_WATCH_HOME", "VESK_CONFIG_WATCH_HOME"})) {
    c.config_watch_home = stdfs::path(*v);
  }
  c.quota_addresses = quota_addresses_from_env();
  return c;
}

QuotaAddresses quota_addresses_from_env() {
  // The general address fills every field first and the loop then overwrites single ones; the
  // other order would wipe out the specific values. An unset or refused general address leaves all
  // fields empty.
  QuotaAddresses out =
      loopback_quota_addresses(env::var("TALVO_QUOTA_ADDRESS").value_or("")).value_or(QuotaAddresses{});
  // Each variable is paired with a pointer to the member it sets, so a new vendor needs a row here
  // as well as an entry in loopback_quota_addresses().
  const std::pair<const char*, std::string QuotaAddresses::*> vars[] = {
      {"TALVO_QUOTA_URL_CLAUDE", &QuotaAddresses::claude},
      {"TALVO_QUOTA_URL_CURSOR", &QuotaAddresses::cursor},
      {"TALVO_QUOTA_URL_KIMI", &QuotaAddresses::kimi},
      {"TALVO_QUOTA_URL_GROK", &QuotaAddresses::grok},
      {"TALVO_QUOTA_URL_GROK_SIGN_IN", &QuotaAddresses::grok_sign_in},
      {"TALVO_QUOTA_URL_AGY", &QuotaAddresses::agy_production},
      {"TALVO_QUOTA_URL_AGY_DAILY", &QuotaAddresses::agy_daily},
  };
  for (const auto& [name, field] : vars) {
    std::string value(text::trim(env::var(name).value_or("")));
    while (!value.empty() && value.back() == '/') value.pop_back();
    // A blank variable leaves the field as the general address set it, so it cannot be used to
    // switch one vendor off.
    if (!value.empty()) out.*field = std::move(value);
  }
  return out;
}

std::optional<QuotaAddresses> loopback_quota_addresses(std::string_view address) {
  static constexpr std::string_view kLoopback = "http://127.0.0.1:";
  while (address.ends_with('/')) address.remove_suffix(1);
  // The size test refuses the bare prefix, which has no port; all_of below would accept the empty
  // remainder.
  if (!address.starts_with(kLoopback) || address.size() == kLoopback.size()) return std::nullopt;
  if (!std::ranges::all_of(address.substr(kLoopback.size()), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const std::string a(address);
  // grok_sign_in gets the prefix without the port, because it is compared with how credential keys
  // begin; a key for any port on this address then fits.
  return QuotaAddresses{.claude = a,
                        .cursor = a,
                        .kimi = a,
                        .grok = a,
                        .grok_sign_in = std::string(kLoopback),
                        .agy_production = a,
                        .agy_daily = a};
}

std::pair<std::string, std::vector<std::string>> RuntimeConfig::grok_command(const stdfs::path& cwd) const {
  // The folder option precedes the configured arguments, which by default gives "--cwd <cwd> agent
  // --no-leader stdio".
  std::vector<std::string> args = {"--cwd", cwd.string()};
  args.insert(args.end(), grok_args.begin(), grok_args.end());
  return {grok_bin, std::move(args)};
}

void RuntimeConfig::apply_grok_overrides() {
  if (auto bin = env::var("GROK_BIN")) grok_bin = *bin;
  auto args = env::var("GROK_STDIO_ARGS");
  if (!args || args->empty()) return;
  // Clearing comes before the "-" test, so "-" means no arguments at all, whereas an unset or
  // empty variable has already returned with the list untouched.
  grok_args.clear();
  if (*args == "-") return;
  std::string_view rest = *args;
  for (;;) {
    rest = text::trim_start(rest);
    if (rest.empty()) break;
    std::size_t i = 0;
    std::size_t end = 0;
    // Characters are decoded whole, so a multi-byte Unicode space also separates arguments. For
    // "agent  stdio" the scan stops with end at 5, "agent" is stored, and the next round trims
    // both spaces. Quotes have no special meaning, so an argument cannot contain a space.
    while (i < rest.size()) {
      std::size_t j = i;
      if (text::is_unicode_space(text::decode_one(rest, j))) break;
      i = j;
      end = i;
    }
    grok_args.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
}

// ---------------------------------------------------------------------------------------------
// Build identifier

std::string build_id(const stdfs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  // Times before 1970 count as 0. A file of 2048 bytes modified at second 1700000000 gives
  // "1700000000:2048".
  const long long secs = st.st_mtim.tv_sec < 0 ? 0 : static_cast<long long>(st.st_mtim.tv_sec);
  return fmt::format("{}:{}", secs, static_cast<unsigned long long>(st.st_size));
}

const std::string& own_build_id() {
  static std::once_flag once;
  static std::string id;
  // The first call fixes the value for the life of the process, so replacing the executable on
  // disk afterwards does not change it. It stays empty when the executable's path is unknown.
  std::call_once(once, [] {
    if (auto exe = platform::current_exe()) id = build_id(*exe);
  });
  return id;
}

// ---------------------------------------------------------------------------------------------
// Skills

std::optional<stdfs::path> bundled_skills() {
  auto exe = platform::current_exe();
  if (!exe || !exe->has_parent_path() || !exe->parent_path().has_parent_path()) return std::nullopt;
  const stdfs::path dir = exe->parent_path().parent_path() / "Resources" / "skills";
  std::error_code ec;
  if (!stdfs::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

std::optional<stdfs::path> vesk_skill_dir() {
  std::error_code ec;
  // The shipped copy wins; the one in the home folder serves when the executable has no skill
  // folder beside it.
  if (auto skills = bundled_skills()) {
    if (stdfs::is_directory(*skills / "vesk", ec)) return *skills / "vesk";
  }
  if (auto home = platform::home_dir()) {
    const stdfs::path mine = *home / ".agents" / "skills" / "vesk";
    if (stdfs::is_directory(mine, ec)) return mine;
  }
  return std::nullopt;
}

std::size_t link_skills(const stdfs::path& source, const stdfs::path& home) {
  std::error_code ec;
  stdfs::directory_iterator it(source, ec);
  if (ec) return 0;
  // Target folders that do not exist are left out rather than created.
  std::vector<stdfs::path> targets;
  for (const char* rel : {".agents/skills", ".claude/skills"}) {
    const stdfs::path t = home / rel;
    std::error_code dir_ec;
    if (stdfs::is_directory(t, dir_ec)) targets.push_back(t);
  }
  std::size_t made = 0;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    if (!stdfs::is_directory(it->path(), e2)) continue;  // follows links
    for (const auto& target : targets) {
      const stdfs::path link = target / it->path().filename();
      // The link itself is examined, not what it points to, so a dangling link is recognised and
      // replaced.
      const auto status = stdfs::symlink_status(link, e2);
      if (e2 || !stdfs::exists(status)) {
        // A missing path may also be reported through the error code, so both cases count as free;
        // a real obstacle shows up when the link is created.
        e2.clear();
      } else if (stdfs::is_symlink(status)) {
        // This deletes the link and never its target. Existing links are remade on each run and
        // count again, so two skills and two targets give 4 every time.
        if (!stdfs::remove(link, e2) || e2) continue;
      } else {
        continue;  // the user's own folder or file
      }
      stdfs::create_directory_symlink(it->path(), link, e2);
      if (!e2) ++made;
    }
  }
  return made;
}

std::size_t link_bundled_skills() {
  auto source = bundled_skills();
  auto home = platform::home_dir();
  if (!source || !home) return 0;
  return link_skills(*source, *home);
}

// ---------------------------------------------------------------------------------------------
// PATH merging (the login environment itself lives in login_env.cpp)

std::string merge_path(std::string_view login, std::optional<std::string_view> current) {
  // The entries are views into the two arguments; nothing is copied until the result is built.
  std::vector<std::string_view> entries;
  auto add_all = [&](std::string_view list) {
    while (true) {
      const auto colon = list.find(':');
      const std::string_view entry = list.substr(0, colon);
      // An empty PATH entry means the current folder, so dropping it keeps that out of the search.
      // Merging "/a:/b" with "/b::/c" gives "/a:/b:/c".
      if (!entry.empty() && std::find(entries.begin(), entries.end(), entry) == entries.end()) {
        entries.push_back(entry);
      }
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
  };
  add_all(login);
  if (current) add_all(*current);
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ':';
    out += entries[i];
  }
  return out;
}

}  // namespace talvo::paths
