// Set-up helpers for benchmarks that work on real repositories.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// Points git at a configuration of its own under `root` (an author, no signing) and away from the
// machine's, so every benchmark commits the same way wherever it runs.
inline void private_git_config(const std::filesystem::path& root) {
  std::ofstream(root / "gitconfig") << "[user]\n\tname = Bench\n\temail = bench@example.invalid\n"
                                    << "[commit]\n\tgpgsign = false\n";
  ::setenv("GIT_CONFIG_GLOBAL", (root / "gitconfig").c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
}

// A repository at `repo` on branch main with one commit of a README.
inline void repo_with_one_commit(const std::filesystem::path& repo) {
  std::filesystem::create_directories(repo);
  must(repo, {"init", "-q", "-b", "main"});
  std::ofstream(repo / "README") << "bench\n";
  must(repo, {"add", "-A"});
  must(repo, {"commit", "-q", "-m", "first"});
}

// A repository at `repo` on branch main with `files` small files under src/ in one commit.
inline void repo_with_files(const std::filesystem::path& repo, int files) {
  std::filesystem::create_directories(repo / "src");
  must(repo, {"init", "-q", "-b", "main"});
  for (int i = 0; i < files; ++i)
    std::ofstream(repo / "src" / ("f" + std::to_string(i) + ".txt")) << i << '\n';
  must(repo, {"add", "-A"});
  must(repo, {"commit", "-q", "-m", "files"});
}

}  // namespace talvo::bench
