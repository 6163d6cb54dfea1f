// Adopting the login shell's environment when the runtime was started without a terminal (from
// the desktop), so agents find the same programs the user's shell finds.
#include <cstdlib>

#include <fmt/format.h>

#include "base/common/env.h"
#include "base/common/text.h"
#include "base/system/proc.h"
#include "store/root/paths.h"

namespace talvo::paths {
namespace {

// Must stay equal to what the printf in adopt_login_env prints. The leading newline lets it match
// even when a startup script leaves an unfinished line before it.
constexpr std::string_view kMarker = "\n__vesk_env__\n";

// Names that describe the probing shell itself, such as its folder, nesting depth and the TERM
// forced on it, and so must not be adopted.
bool skipped_name(std::string_view name) {
  return name.empty() || name == "_" || name == "PWD" || name == "TERM" || name == "SHLVL" ||
         name == "OLDPWD";
}

}  // namespace

// Returns only the changes and sets nothing. For "hi\n__vesk_env__\nA=1\0B=x=y\0" the text before
// the marker is dropped and the pairs are A with "1" and B with "x=y", each kept only if current
// has no such name.
std::vector<std::pair<std::string, std::string>> login_env_changes(
    std::string_view shell_output,
    const std::function<std::optional<std::string>(const std::string&)>& current) {
  std::vector<std::pair<std::string, std::string>> changes;
  const std::string text = text::lossy_utf8(shell_output);
  const auto at = text.find(kMarker);
  if (at == std::string::npos) return changes;
  std::string_view rest = std::string_view(text).substr(at + kMarker.size());
  while (!rest.empty()) {
    // Entries end in NUL, not a newline, so values may span lines.
    const auto nul = rest.find('\0');
    const std::string_view piece = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(piece.substr(0, eq));
    std::string value(piece.substr(eq + 1));
    if (skipped_name(name)) continue;
    // PATH is the one name merged with the present value; any other name already set keeps its
    // value.
    if (name == "PATH") {
      const auto cur = current("PATH");
      std::string merged = merge_path(value, cur ? std::optional<std::string_view>(*cur) : std::nullopt);
      if (merged.empty()) continue;
      changes.emplace_back(std::move(name), std::move(merged));
    } else if (!current(name)) {
      changes.emplace_back(std::move(name), std::move(value));
    }
  }
  return changes;
}

std::optional<std::string> adopt_login_env(std::chrono::milliseconds timeout) {
  // A set TERM is taken as a start from a terminal, whose environment needs no adopting.
  if (env::raw("TERM")) return std::nullopt;
  const std::string shell = env::var("SHELL").value_or("/bin/zsh");
  proc::Command cmd;
  cmd.program = shell;
  // The shell runs as a login and an interactive one, so both kinds of startup files are read.
  cmd.args = {"-lic", "printf '\\n__vesk_env__\\n'; env -0"};
  cmd.set_env("TERM", "dumb");
  proc::Options options;
  options.timeout = timeout;
  auto out = proc::run(cmd, options);
  if (!out) return std::nullopt;
  // A message comes back only for a timeout; a shell that cannot be run is passed over silently.
  if (out->timed_out) {
    return fmt::format("login shell {} did not finish within {} s; kept the current environment", shell,
                       std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
  }
  // Every value is read from the environment as it was before any change.
  const auto changes =
      login_env_changes(out->out, [](const std::string& name) { return env::var(name.c_str()); });
  // Overwriting is needed for PATH, which may already be set. setenv must not run while other
  // threads read the environment, so call this before they start.
  for (const auto& [name, value] : changes) ::setenv(name.c_str(), value.c_str(), 1);
  return std::nullopt;
}

}  // namespace talvo::paths
