// Upgrades: the update commands, the Homebrew prefix, the run and the probe afterwards.
#include "agents/backends/backend_upgrade.h"

#include <sys/stat.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "agents/backends/backend_latest.h"
#include "agents/backends/backend_run.h"
#include "base/common/text.h"
#include "base/sync/locks.h"
#include "base/system/fs.h"

namespace talvo::backend {
namespace {

std::int64_t seconds_of(std::chrono::milliseconds limit) {
  return std::chrono::ceil<std::chrono::seconds>(limit).count();
}

// Between single quotes the shell interprets nothing, so only the quote itself needs care: it
// closes the string, adds an escaped quote and opens the string again. a'b becomes 'a'\''b'.
std::string shell_quoted(std::string_view s) {
  std::string out = "'";
  for (const char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

// The name prefix of the folder an update runs in and of the files downloaded into it.
constexpr std::string_view kInstallPrefix = "talvo-install.";

// Downloads `address` into a fresh temporary file of the update's private folder ($TMPDIR) and
// hands it to `runner` only when the download succeeded; the file is removed when the shell ends.
std::string fetch_then_run(const std::string& address, std::string_view runner) {
  // The doubled braces are fmt's escape for single ones. The parentheses start a subshell, so the
  // EXIT trap fires when this step ends and the whole step can stand as one side of a `||`. curl's
  // -f turns an HTTP error status into a failure, which stops the `&&` chain before the runner.
  // `runner` goes in unquoted so that it may carry a variable assignment ahead of the program.
  return fmt::format(
      "(f=$(mktemp \"${{TMPDIR:-/tmp}}/{}XXXXXX\") && trap 'rm -f \"$f\"' EXIT && "
      "curl --proto '=https' --tlsv1.2 -fsSL -o \"$f\" {} && {} \"$f\")",
      kInstallPrefix, shell_quoted(address), runner);
}

// An accepted name is put unquoted into a shell command, so only characters without a special
// meaning in the middle of a word pass. Spaces, quotes, "$" and ";" are refused.
bool brew_name_ok(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '@' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The path segment right after the first `marker`.
std::string_view segment_after(std::string_view path, std::string_view marker) {
  const auto at = path.find(marker);
  if (at == std::string_view::npos) return {};
  std::string_view rest = path.substr(at + marker.size());
  // For "/opt/homebrew/Cellar/gh/2.1/bin/gh" and the marker "/Cellar/" this gives "gh". When no
  // slash follows, the whole rest is the segment.
  return rest.substr(0, rest.find('/'));
}

std::optional<std::string> program_name(const BackendSpec& spec) {
  return std::visit(
      [](const auto& l) -> std::optional<std::string> {
        using L = std::decay_t<decltype(l)>;
        if constexpr (std::is_same_v<L, launch::Grok>) {
          return std::string("grok");
        } else if constexpr (std::is_same_v<L, launch::Program>) {
          return l.program;
        } else if constexpr (std::is_same_v<L, launch::Adapter>) {
          return l.cli;
        } else {
          return std::nullopt;
        }
      },
      spec.launch);
}

// The result is placed directly in front of the vendor's command, so each failure on the way gives
// an empty string and the upgrade goes on without Homebrew.
std::string homebrew_prefix(const BackendSpec& spec) {
  const auto name = program_name(spec);
  if (!name) return {};
  const auto found = which(*name);
  if (!found) return {};
  std::error_code ec;
  // Homebrew links its programs into a shared bin folder. Only the resolved path shows the Cellar
  // or Caskroom folder that `brew_prefix` looks for.
  const auto canonical = stdfs::canonical(*found, ec);
  if (ec) return {};
  const std::string text = canonical.string();
  if (!text::is_utf8(text)) return {};
  return brew_prefix(text).value_or("");
}

Result<void> run_update(const BackendSpec& spec, proc::Command cmd, std::chrono::milliseconds limit) {
  // Standard input is the null device, so a question could not be answered; many tools take these
  // variables as a sign to ask none.
  cmd.set_env("CI", "1");
  cmd.set_env("NONINTERACTIVE", "1");
  const auto run = output_within(std::move(cmd), limit);
  if (!run) {
    if (run.error() == RunFailure::TimedOut) {
      return fail(
          error::Error::msg(fmt::format("Updating {} timed out after {}s.", spec.name, seconds_of(limit))));
    }
    return fail(error::Error::msg(fmt::format("Failed to start update for {}.", spec.name)));
  }
  if (!run->status.success()) {
    // Alternatives in an update command are joined with `||`, so a failure status means that the
    // last one tried failed too.
    return fail(error::Error::msg(fmt::format("Couldn't update {}: {}", spec.name, last_output_line(*run))));
  }
  return {};
}

Result<BackendProbe> upgrade_once(std::string_view id, const paths::RuntimeConfig& cfg,
                                  const paths::Paths& paths, std::chrono::milliseconds limit) {
  auto got = get(id);
  if (!got) return fail(std::move(got.error()));
  const BackendSpec& spec = **got;
  if (spec.is_custom()) {
    return fail(error::Error::msg(fmt::format("{} is a custom agent — upgrade it directly.", spec.name)));
  }
  if (auto stub = BackendSpec::bin_override(spec.id, cfg)) {
    struct stat st {};
    if (::stat(stub->c_str(), &st) != 0)
      return fail(error::Error::msg(fmt::format("stub missing: {}", *stub)));
    // The stub is started directly with the argument "update": no shell, no Homebrew prefix and no
    // private folder.
    proc::Command cmd;
    cmd.program = *stub;
    cmd.args = {"update"};
    if (auto ran = run_update(spec, std::move(cmd), limit); !ran) return fail(std::move(ran.error()));
    return spec.probe(cfg, paths);
  }
  const auto command = update_command(spec.id);
  if (!command) return fail(error::Error::msg(fmt::format("Failed to start update for {}.", spec.name)));
  // Downloads and whatever the installers leave go into a private folder of their own, removed
  // after the run however it ended: a time limit kills the group before its own clean-up runs.
  auto tmp = fs::private_temp_dir(kInstallPrefix, paths.root / "tmp");
  if (!tmp) return fail(error::Error::msg(fmt::format("Failed to start update for {}.", spec.name)));
  proc::Command cmd;
  cmd.program = "/bin/sh";
  // The prefix ends in "|| ", so the vendor's command runs only when Homebrew fails, as in "brew
  // upgrade codex || npm i -g @openai/codex@latest".
  cmd.args = {"-c", homebrew_prefix(spec) + *command};
  cmd.set_env("TMPDIR", tmp->string());
  auto ran = run_update(spec, std::move(cmd), limit);
  std::error_code ec;
  // Comes before the check of `ran`, so a failed update is cleaned up too. The error code keeps a
  // failed removal from throwing, and it is ignored because it says nothing about the update.
  stdfs::remove_all(*tmp, ec);
  if (!ran) return fail(std::move(ran.error()));

  BackendProbe p = spec.probe(cfg, paths);
  // The update itself succeeded, so a probe that isn't ok is returned as a value with its message
  // and not as an error.
  if (!p.ok) return p;
  const auto cached = cached_latest(spec.id);
  // The outer optional tells whether an answer is cached, the inner one whether it holds a
  // version. The update stays on offer only while that version is still newer than the installed
  // one; otherwise the cached answer is dropped.
  if (p.version && cached && *cached && is_newer_version(*p.version, **cached)) {
    p.latest_version = **cached;
  } else {
    forget_latest(spec.id);
  }
  return p;
}

// One upgrade per backend at a time; callers that arrive meanwhile share its result.
struct Call {
  // All three fields are read and written under `Flights::mu`. The shared pointer keeps the call
  // alive for its waiters after it has left the map.
  bool done = false;
  // Only goes up, and leaves out the caller that runs the upgrade.
  std::size_t waiters = 0;
  std::optional<Result<BackendProbe>> result;
};

struct Flights {
  sync::Mutex<sync::Unordered<"backend probe flights">> mu;
  sync::CondVar cv;
  // The transparent comparison lets `find` take a string_view without building a string.
  std::map<std::string, std::shared_ptr<Call>, std::less<>> running;
};

Flights& flights() {
  // Never deleted, so no destructor takes the mutex away from threads still in an upgrade while
  // the process exits.
  static auto* f = new Flights();
  return *f;
}

}  // namespace

std::optional<std::string> update_command(std::string_view id) {
  static const std::map<std::string_view, std::string_view> kPlain = {
      {"claude", "claude update || npm i -g @anthropic-ai/claude-code@latest"},
      {"codex", "npm i -g @openai/codex@latest"},
      {"gemini", "npm i -g @google/gemini-cli@latest"},
      {"copilot", "copilot update || npm i -g @github/copilot@latest"},
      {"opencode", "opencode upgrade || npm i -g opencode-ai@latest"},
      {"cline", "npm i -g cline@latest"},
      {"kilo", "npm i -g @kilocode/cli@latest"},
      {"qwen", "npm i -g @qwen-code/qwen-code@latest"},
      {"dsh", "npm i -g @deepseek-ai/dsh@latest"},
      {"pi", "npm i -g @earendil-works/pi-coding-agent@latest"},
  };
  if (const auto it = kPlain.find(id); it != kPlain.end()) return std::string(it->second);
  const Sources s = sources();
  if (id == "kimi") {
    // The script comes first here and npm is the fallback, unlike the commands below, which try
    // the program's own updater before downloading.
    return fetch_then_run(s.kimi + "/kimi-code/install.sh", "bash") +
           " || npm i -g @moonshot-ai/kimi-code@latest";
  }
  if (id == "grok") return "grok update || " + fetch_then_run(s.grok_install + "/cli/install.sh", "bash");
  if (id == "agy") return "agy update || " + fetch_then_run(s.agy + "/cli/install.sh", "bash");
  if (id == "hermes") return "hermes update || " + fetch_then_run(s.hermes + "/install.sh", "bash");
  if (id == "cursor") return "cursor-agent update || " + fetch_then_run(s.cursor + "/install", "bash");
  if (id == "goose") {
    return "goose update || " +
           fetch_then_run(s.github + "/aaif-goose/goose/releases/download/stable/download_cli.sh",
                          "CONFIGURE=false bash");
  }
  return std::nullopt;
}

std::optional<std::string> brew_prefix(std::string_view canonical_path) {
  if (canonical_path.find("/Caskroom/") != std::string_view::npos) {
    const auto cask = segment_after(canonical_path, "/Caskroom/");
    // A cask name that is refused doesn't end the search; the path is still tested for the Cellar.
    if (brew_name_ok(cask)) return fmt::format("brew upgrade --cask {} || ", cask);
  }
  if (canonical_path.find("/Cellar/") == std::string_view::npos) return std::nullopt;
  const auto formula = segment_after(canonical_path, "/Cellar/");
  // Upgrading `node` or `uv` would renew that tool and not the backend's program, so these are
  // left to the vendor's command.
  if (!brew_name_ok(formula) || formula == "node" || formula == "uv") return std::nullopt;
  // Python's own formulas ("python@3.12") are left to the vendor's command.
  if (formula.starts_with("python") && formula.size() > 5) return std::nullopt;
  return fmt::format("brew upgrade {} || ", formula);
}

Result<BackendProbe> upgrade(std::string_view id, const paths::RuntimeConfig& cfg, const paths::Paths& paths,
                             std::chrono::milliseconds limit) {
  auto& f = flights();
  std::unique_lock lock(f.mu);
  // Whoever finds a running call takes its result, including a failure; its own `cfg`, `paths` and
  // `limit` are not used.
  if (const auto it = f.running.find(id); it != f.running.end()) {
    // A copy of the pointer is needed, because the map entry is erased before a waiter wakes up.
    const std::shared_ptr<Call> call = it->second;
    ++call->waiters;
    f.cv.wait(lock, [&] { return call->done; });
    return *call->result;
  }
  const auto call = std::make_shared<Call>();
  // Added under the same lock as the search above, so two callers can't both find nothing and
  // start the update twice.
  f.running.emplace(std::string(id), call);
  // The lock isn't held during the update, so other backends can be upgraded and further callers
  // can join this one.
  lock.unlock();

  Result<BackendProbe> result =
      fail(error::Error::msg(fmt::format("Couldn't update {}: command failed", id)));
  try {
    result = upgrade_once(id, cfg, paths, limit);
  } catch (const std::exception& e) {
    // Turned into a result so that the steps below still run; without them the waiters would never
    // wake and the entry would block later upgrades.
    result = fail(error::Error::msg(e.what()));
  }

  lock.lock();
  call->result = result;
  call->done = true;
  // With the entry gone, the next call starts a fresh upgrade instead of receiving this result.
  f.running.erase(f.running.find(id));
  // All backends share one condition variable, so waking a single thread could reach a waiter of
  // another call.
  f.cv.notify_all();
  return result;
}

namespace detail {
std::size_t upgrade_waiters(std::string_view id) {
  auto& f = flights();
  const std::lock_guard lock(f.mu);
  const auto it = f.running.find(id);
  // Zero means either that no upgrade is running or that nobody is waiting for it.
  return it == f.running.end() ? 0 : it->second->waiters;
}
}  // namespace detail

}  // namespace talvo::backend
