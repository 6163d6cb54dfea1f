#include "platform/programs.h"

#include "base/common/env.h"

namespace talvo::programs {
namespace {

std::string override_variable(std::string_view name) {
  std::string var = "TALVO_PROGRAM_";
  for (const char c : name) {
    // Account token store: "secret-tool" is overridden by TALVO_PROGRAM_SECRET_TOOL.
    var += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c == '-' ? '_' : c;
  }
  return var;
}

// Linux has no "open"; the desktop's opener takes its place.
std::string_view system_program(std::string_view name) {
  if (name == "open") return "xdg-open";
  // Usage readers: the SQLite shell is always the system's own, never one found on the PATH.
  if (name == "sqlite3") return "/usr/bin/sqlite3";
  return name;
}

}  // namespace

std::string path(std::string_view name) {
  if (auto chosen = env::var(override_variable(name).c_str())) return *chosen;
  return std::string(system_program(name));
}

std::vector<std::string> keep_awake_command(long pid) {
  return {path("systemd-inhibit"),
          "--what=idle",
          "--who=talvo",
          "--why=Paired devices may reach this machine",
          "--mode=block",
          path("tail"),
          "--pid=" + std::to_string(pid),
          "-f",
          "/dev/null"};
}

}  // namespace talvo::programs
