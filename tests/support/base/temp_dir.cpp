/*
 * Makes uniquely named folders under the system's temporary directory, changes environment
 * variables for a while and writes files and scripts for tests. A folder normally goes with the
 * object that made it. One made in a death test's child carries the parent's process id instead,
 * and the parent's static object sweeps up by that prefix at exit. Both sides build the prefix
 * with one function, so they agree on it.
 */
#include "support/base/temp_dir.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace talvo::testing {
namespace {

// A death test's child is the program started again, and it dies without removing what it made:
// its folders are named after the program that started it, which removes them as it ends.
bool death_test_child() {
  static const bool child = [] {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return args.find("--gtest_internal_run_death_test") != std::string::npos;
  }();
  return child;
}

// The closing dash keeps ids apart: the prefix for 12, "talvo-test-12-", does not match a folder
// of process 123.
std::string child_prefix(pid_t parent) { return "talvo-test-" + std::to_string(parent) + "-"; }

struct ChildFolders {
  ChildFolders() = default;
  ChildFolders(const ChildFolders&) = delete;
  ChildFolders& operator=(const ChildFolders&) = delete;
  ~ChildFolders() {
    if (death_test_child()) return;
    const std::string prefix = child_prefix(::getpid());
    std::error_code ec;
    for (std::filesystem::directory_iterator it(std::filesystem::temp_directory_path(ec), ec), end;
         !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().starts_with(prefix)) {
        // An error of its own, so that one folder that cannot be removed does not end the scan
        // through `ec`.
        std::error_code gone;
        std::filesystem::remove_all(it->path(), gone);
      }
    }
  }
};
const ChildFolders g_child_folders;

}  // namespace

TempDir::TempDir() {
  const std::string name = death_test_child() ? child_prefix(::getppid()) + "XXXXXX" : "talvo-test-XXXXXX";
  std::string tmpl = (std::filesystem::temp_directory_path() / name).string();
  // mkdtemp replaces the Xs in place, so `tmpl` then holds the real path.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Keeps only the value from before the first change: after set A=1 and set A=2, A goes back to
// what it was before both. An unset variable is kept as nullopt, apart from an empty one.
void ScopedEnv::remember(const std::string& name) {
  for (const auto& s : saved_)
    if (s.first == name) return;
  const char* old = std::getenv(name.c_str());
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

ScopedEnv& ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
  return *this;
}

ScopedEnv& ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
  return *this;
}

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second)
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else
      ::unsetenv(it->first.c_str());
  }
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the content is written out before
  // write_program sets the mode.
  std::ofstream(path, std::ios::binary) << content;
}

void write_program(const std::filesystem::path& path, const std::string& body, unsigned mode) {
  write_file(path, "#!/bin/sh\n" + body + "\n");
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
}

}  // namespace talvo::testing
