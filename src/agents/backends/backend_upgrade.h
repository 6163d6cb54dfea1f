// Upgrading a backend's program: its own update command (through Homebrew first when Homebrew
// installed it), run by /bin/sh under a 300 s limit, then a fresh probe.
//
// A vendor's install script is never piped into a shell: it is downloaded into a temporary file
// and run only when the download succeeded, so a broken or cut-off transfer never runs half a
// script. Each update runs with TMPDIR set to a fresh private folder ("talvo-install." and six
// random characters, mode 0700, in $XDG_RUNTIME_DIR or the data root's tmp/) that is removed when
// the update ends, also when its time limit killed it. Two upgrades of one backend at once run
// once: the second caller gets the first's result. Blocks its caller for up to the limit plus 2 s;
// safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "agents/backends/backend.h"
#include "base/common/error.h"

namespace talvo::backend {

inline constexpr std::chrono::milliseconds kUpgradeTimeout = std::chrono::seconds(300);

// The update command of built-in backend `id` (without the Homebrew prefix); nothing for an id
// without one.
std::optional<std::string> update_command(std::string_view id);

// "brew upgrade --cask {} || " or "brew upgrade {} || " for a program whose canonical path lies
// under Homebrew's Caskroom or Cellar; nothing otherwise.
std::optional<std::string> brew_prefix(std::string_view canonical_path);

// Runs backend `id`'s update and returns its fresh probe. Errors: those of `get`; "{} is a custom
// agent — upgrade it directly."; "stub missing: {}"; "Updating {} timed out after {}s.";
// "Failed to start update for {}."; "Couldn't update {}: {}" with the update's last output line.
Result<BackendProbe> upgrade(std::string_view id, const paths::RuntimeConfig& cfg, const paths::Paths& paths,
                             std::chrono::milliseconds limit = kUpgradeTimeout);

namespace detail {
// How many callers are waiting for a running upgrade of `id` without running their own.
std::size_t upgrade_waiters(std::string_view id);
}  // namespace detail

}  // namespace talvo::backend
