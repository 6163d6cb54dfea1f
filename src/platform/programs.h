// The one table through which the runtime names the outside programs it calls by name (osascript,
// open, security, scutil, ioreg, system_profiler, sips, caffeinate, sh, sqlite3, curl, secret-tool). Nothing
// else in the tree spells these names when it starts one, so Linux and tests can point each one elsewhere.
//
// Pure reads of the environment; safe from any thread (like getenv, not against a concurrent
// setenv).
#pragma once

#include <string>
#include <string_view>

namespace talvo::programs {

// The program to start for `name`: the value of TALVO_PROGRAM_<NAME> (the name upper-cased, "-" as
// "_") when
// that variable is set (present and valid UTF-8, even when empty); else the system's own program
// for the name, which on Linux is "xdg-open" for "open", "/usr/bin/sqlite3" for "sqlite3" and the
// name itself for the others.
std::string path(std::string_view name);

}  // namespace talvo::programs
