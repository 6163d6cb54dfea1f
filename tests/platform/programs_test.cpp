#include "platform/programs.h"

#include <cctype>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/base/temp_dir.h"

namespace talvo::programs {
namespace {

TEST(ProgramsPath, SystemNamesAndOverrides) {
  struct Case {
    std::string name;
    std::optional<std::string> override_value;  // for TALVO_PROGRAM_<NAME>
    std::string want;
  };
  const Case cases[] = {
      {"osascript", std::nullopt, "osascript"},
      {"open", std::nullopt, "xdg-open"},
      {"caffeinate", std::nullopt, "caffeinate"},
      {"osascript", "/fake/osascript", "/fake/osascript"},
      {"open", "/fake/open", "/fake/open"},
      // The name is upper-cased, underscores and all.
      {"system_profiler", "/fake/sp", "/fake/sp"},
      // Set counts even when empty.
      {"sips", "", ""},
      // Not valid text: not set.
      {"scutil", "\xff", "scutil"},
      // Usage readers: the system's own SQLite shell, not one found on the PATH.
      {"sqlite3", std::nullopt, "/usr/bin/sqlite3"},
      {"sqlite3", "/fake/sqlite3", "/fake/sqlite3"},
      // A "-" in the name is "_" in the variable's.
      {"secret-tool", "/fake/secret-tool", "/fake/secret-tool"},
      {"secret-tool", std::nullopt, "secret-tool"},
  };
  for (const auto& c : cases) {
    std::string var = "TALVO_PROGRAM_";
    for (const char ch : c.name) {
      var += ch == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    testing::ScopedEnv env;
    if (c.override_value) {
      env.set(var, *c.override_value);
    } else {
      env.unset(var);
    }
    EXPECT_EQ(path(c.name), c.want) << c.name;
  }
}

TEST(ProgramsPath, OverrideOfOneNameLeavesTheOthers) {
  testing::ScopedEnv env;
  env.set("TALVO_PROGRAM_OPEN", "/fake/open").unset("TALVO_PROGRAM_OSASCRIPT");
  EXPECT_EQ(path("osascript"), "osascript");
  EXPECT_EQ(path("open"), "/fake/open");
}

}  // namespace
}  // namespace talvo::programs
