// Where this user's folders and this process's executable are, as the operating system says.
// Linux: home from HOME or the password database, configuration folder from XDG_CONFIG_HOME or
// ~/.config, executable from /proc/self/exe.
#pragma once

#include <filesystem>
#include <optional>

namespace talvo::platform {

// The user's home folder: HOME when set and not empty, else the password database entry.
std::optional<std::filesystem::path> home_dir();
// The same folder's text when HOME gives it, without making a path of it; null when HOME is unset
// or empty (home_dir then asks the password database). The text is the environment's own and
// stays valid until HOME is set again.
const char* home_from_env();

// The per-user configuration folder: XDG_CONFIG_HOME when it is an absolute path, else
// <home>/.config. None without a home folder.
std::optional<std::filesystem::path> config_dir();

// The running executable's absolute path, or none when the system cannot tell.
std::optional<std::filesystem::path> current_exe();

}  // namespace talvo::platform
