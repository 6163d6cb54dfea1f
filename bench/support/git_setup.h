// Set-up helpers for benchmarks that work on real repositories.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/proc.h"

namespace talvo::bench {

// Runs git in `dir` and aborts the benchmark program when it fails: the set-up must be right
// before anything is measured.
inline void must(const std::filesystem::path& dir, std::vector<std::string> args) {
  proc::Command cmd;
  cmd.program = "git";
  cmd.args = std::move(args);
  cmd.cwd = dir;
  auto out = proc::run(cmd, {.timeout = std::chrono::seconds(60)});
  if (!out || !out->success()) {
    std::fprintf(stderr, "git set-up failed in %s: %s\n", dir.c_str(),
                 out ? out->err.c_str() : out.error().fmt().c_str());
    std::abort();
  }
}

}  // namespace talvo::bench
