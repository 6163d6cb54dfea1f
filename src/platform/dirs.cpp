/*
 * Finds the user's folders and the running executable, giving an empty result when a lookup fails;
 * config_dir falls back on home_dir, which tries home_from_env first.
 */
#include "platform/dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

namespace talvo::platform {

const char* home_from_env() {
  const char* h = std::getenv("HOME");
  return h != nullptr && *h != '\0' ? h : nullptr;
}

std::optional<std::filesystem::path> home_dir() {
  if (const char* h = home_from_env()) return std::filesystem::path(h);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no limit, hence the fallback size.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // A user without an entry still yields 0, with found left null. pw_dir points into buf, so the
  // path must copy it before returning.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> config_dir() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && x[0] == '/') {
    return std::filesystem::path(x);
  }
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".config";
}

std::optional<std::filesystem::path> current_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

}  // namespace talvo::platform
