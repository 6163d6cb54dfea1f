// The one table through which the runtime names the outside programs it calls by name (osascript,
// open, security, scutil, ioreg, system_profiler, sips, systemd-inhibit, tail, sh, sqlite3, curl,
// secret-tool). Nothing else in the tree spells these names when it starts one, so Linux and tests
// can point each one elsewhere.
//
// Pure reads of the environment; safe from any thread (like getenv, not against a concurrent
// setenv).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace talvo::programs {

// The program to start for `name`: the value of TALVO_PROGRAM_<NAME> (the name upper-cased, "-" as
// "_") when
// that variable is set (present and valid UTF-8, even when empty); else the system's own program
// for the name, which on Linux is "xdg-open" for "open", "/usr/bin/sqlite3" for "sqlite3" and the
// name itself for the others.
std::string path(std::string_view name);

// The command line (program first) that keeps the machine from idle sleep for as long as process
// `pid` lives: "systemd-inhibit" holding an idle lock around "tail --pid=<pid> -f /dev/null",
// which ends with that process (systemd-inhibit cannot watch a process by itself).
std::vector<std::string> keep_awake_command(long pid);

}  // namespace talvo::programs
