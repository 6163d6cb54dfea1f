// Set-up helpers for benchmarks that work on real repositories.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/system/proc.h"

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

// Points git at a configuration of its own under `root` (an author, no signing, no automatic
// clean-up: a commit of thousands of files would start one in the background, which packs and deletes
// objects while a benchmark copies the repository) and away from the machine's, so every benchmark
// commits the same way wherever it runs.
inline void private_git_config(const std::filesystem::path& root) {
  std::ofstream(root / "gitconfig") << "[user]\n\tname = Bench\n\temail = bench@example.invalid\n"
                                    << "[commit]\n\tgpgsign = false\n"
                                    << "[gc]\n\tauto = 0\n[maintenance]\n\tauto = false\n";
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

// A repository at `repo` on branch main with one commit of `files` small text files spread over
// 144 folders two deep, named from a dozen words ("handler" among them); every 50th file holds the
// line "a needle in file {i}". The files are written to the working tree, and the commit is made by
// `git fast-import` (its objects in one pack, not one loose file each as `git add` writes them);
// the index is then read from it and refreshed against the files, so the repository is clean.
inline void repo_of_word_files(const std::filesystem::path& repo, int files) {
  static constexpr const char* kWords[] = {"src",    "lib",    "core",    "util",  "parser", "render",
                                           "server", "client", "handler", "model", "view",   "cache"};
  std::string blobs;
  std::string tree;
  for (int i = 0; i < files; ++i) {
    const std::string path =
        fmt::format("{}/{}/{}_{}.txt", kWords[i % 12], kWords[(i / 12) % 12], kWords[(i / 144) % 12], i);
    const std::filesystem::path file = repo / path;
    if (i < 144) std::filesystem::create_directories(file.parent_path());  // the 144 folders
    std::string text = fmt::format("line one of file {}\nline two\n", i);
    if (i % 50 == 0) text += fmt::format("a needle in file {}\n", i);
    std::ofstream out(file);
    if (!out) std::abort();
    out << text;
    blobs += fmt::format("blob\nmark :{}\ndata {}\n{}\n", i + 1, text.size(), text);
    tree += fmt::format("M 100644 :{} {}\n", i + 1, path);
  }
  must(repo, {"init", "-q", "-b", "main"});
  proc::Command import;
  import.program = "git";
  import.args = {"fast-import", "--quiet"};
  import.cwd = repo;
  import.input = blobs + "commit refs/heads/main\ncommitter Bench <bench@example.invalid> 1700000000 +0000\n" +
                 "data 5\nfiles\n" + tree + "\n";
  auto imported = proc::run(import, {.timeout = std::chrono::seconds(120)});
  if (!imported || !imported->success()) {
    std::fprintf(stderr, "git fast-import failed in %s: %s\n", repo.c_str(),
                 imported ? imported->err.c_str() : imported.error().fmt().c_str());
    std::abort();
  }
  must(repo, {"read-tree", "HEAD"});
  must(repo, {"update-index", "-q", "--refresh"});
}

// How many lines of `text` hold `needle`: the filter the name-search floors put over `git ls-files`.
inline std::size_t lines_holding(std::string_view text, std::string_view needle, char end_of_line = '\n') {
  std::size_t kept = 0;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find(end_of_line), text.size());
    kept += text.substr(0, end).find(needle) != std::string_view::npos ? 1 : 0;
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return kept;
}

}  // namespace talvo::bench
