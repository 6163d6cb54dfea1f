// Starting the real runtime program for the benchmarks that measure it whole: it sits beside the
// benchmark program in the build folder.
#pragma once

#include <filesystem>
#include <string>

#include "base/common/error.h"
#include "base/system/proc.h"

namespace talvo::bench {

inline std::filesystem::path self_exe() { return std::filesystem::read_symlink("/proc/self/exe"); }

inline std::filesystem::path beside_me(const char* name) { return self_exe().parent_path() / name; }

// `talvo` on the data root `home`, without a tray and with its output discarded.
inline Result<proc::Child> spawn_runtime(const std::filesystem::path& home) {
  proc::Command cmd;
  cmd.program = beside_me("talvo");
  cmd.set_env("TALVO_HOME", home.string());
  cmd.set_env("TALVO_NO_TRAY", "1");
  cmd.null_stdin = true;
  cmd.out = proc::Stdio::discard;
  cmd.err = proc::Stdio::discard;
  return proc::Child::spawn(cmd);
}

}  // namespace talvo::bench
