// Shared pieces of the git layer's tests: a git configuration independent of the machine, real
// repositories built in temporary folders, and fake `git` programs put first on PATH.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/system/proc.h"
#include "git/git.h"
#include "support/base/temp_dir.h"
#include "support/fake_program.h"

namespace talvo::testing::gitfx {

namespace stdfs = std::filesystem;

// Polling with a deadline is the shared helper's; tests of other layers reach it through here.
using talvo::testing::eventually;

// The real git, found on PATH before any test puts a fake in front of it.
inline const std::string& real_git() {
  static const std::string path = [] {
    const char* p = std::getenv("PATH");
    std::stringstream dirs(p ? p : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
      const stdfs::path candidate = stdfs::path(dir.empty() ? "." : dir) / "git";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return std::string("/usr/bin/git");
  }();
  return path;
}

// Every git run of the test program reads only this configuration, never the machine's. A death
// test's child is the program started again, and it dies without removing what it made: it goes
// on with the folder its parent made (and removes).
inline bool isolate_git() {
  static std::optional<TempDir> own;
  static const bool done = [] {
    (void)real_git();
    stdfs::path home;
    if (const char* inherited = std::getenv("TALVO_TEST_GIT_HOME");
        inherited != nullptr && stdfs::is_regular_file(stdfs::path(inherited) / "gitconfig")) {
      home = inherited;
    } else {
      home = own.emplace().path();
      write_file(home / "gitconfig",
                 "[user]\n\tname = Test\n\temail = test@example.invalid\n[init]\n\tdefaultBranch = main\n"
                 "[advice]\n\tdetachedHead = false\n[commit]\n\tgpgsign = false\n");
      ::setenv("TALVO_TEST_GIT_HOME", home.c_str(), 1);
    }
    ::setenv("GIT_CONFIG_GLOBAL", (home / "gitconfig").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("HOME", home.c_str(), 1);
    for (const char* v :
         {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY", "XDG_RUNTIME_DIR"}) {
      ::unsetenv(v);
    }
    return true;
  }();
  return done;
}
inline const bool kGitIsolated = isolate_git();

// Runs the real git for a test's own set-up; fails the test when git fails. Trimmed stdout.
inline std::string sh(const stdfs::path& dir, std::vector<std::string> args, std::string input = {}) {
  proc::Command cmd;
  cmd.program = real_git();
  cmd.args = std::move(args);
  cmd.cwd = dir;
  if (!input.empty()) cmd.input = std::move(input);
  auto out = proc::run(cmd, {.timeout = std::chrono::seconds(30)});
  if (!out || !out->success()) {
    ADD_FAILURE() << "git " << ::testing::PrintToString(cmd.args) << " in " << dir
                  << " failed: " << (out ? out->err : out.error().fmt());
    return {};
  }
  std::string s = out->out;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The error text of a result, or "(no error)": a regression shows as a failed comparison, never as
// a read of an error that is not there.
template <class R>
std::string error_of(const R& r) {
  return r ? std::string("(no error)") : r.error().fmt();
}

// Whether the real git succeeds.
inline bool sh_ok(const stdfs::path& dir, std::vector<std::string> args) {
  proc::Command cmd;
  cmd.program = real_git();
  cmd.args = std::move(args);
  cmd.cwd = dir;
  auto out = proc::run(cmd, {.timeout = std::chrono::seconds(30)});
  return out && out->success();
}

inline std::string read_text(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A repository on branch main with one commit holding README.
inline stdfs::path make_repo(const stdfs::path& dir) {
  stdfs::create_directories(dir);
  sh(dir, {"init", "-q", "-b", "main"});
  write_file(dir / "README", "hello\n");
  sh(dir, {"add", "-A"});
  sh(dir, {"commit", "-q", "-m", "initial"});
  return dir;
}

// Writes `rel` and commits everything with `message`.
inline void commit_file(const stdfs::path& dir, const std::string& rel, const std::string& content,
                        const std::string& message) {
  write_file(dir / rel, content);
  sh(dir, {"add", "-A"});
  sh(dir, {"commit", "-q", "-m", message});
}

// A bare "origin" and a clone of it with main pushed: `clone` is the user's repository, `seed`
// the repository main was pushed from. Built once per test program and copied for each test.
struct Origin {
  stdfs::path bare;
  stdfs::path clone;
};
inline Origin make_origin(const stdfs::path& base) {
  static TempDir made;
  static const bool built = [] {
    const stdfs::path seed = make_repo(made / "seed");
    sh(made.path(), {"init", "-q", "--bare", "-b", "main", "origin.git"});
    sh(seed, {"remote", "add", "origin", (made / "origin.git").string()});
    sh(seed, {"push", "-q", "origin", "main"});
    sh(made.path(), {"clone", "-q", (made / "origin.git").string(), "repo"});
    return true;
  }();
  (void)built;
  for (const char* part : {"seed", "origin.git", "repo"}) {
    stdfs::copy(made / part, base / part,
                stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
  }
  Origin o{base / "origin.git", base / "repo"};
  sh(base / "seed", {"remote", "set-url", "origin", o.bare.string()});
  sh(o.clone, {"remote", "set-url", "origin", o.bare.string()});
  return o;
}

// A `git` program first on PATH for the life of the object: a link to one of the fakes in
// tests/fixtures/bin. The recorder logs every run and then runs the real git.
class FakeGit {
 public:
  FakeGit(const TempDir& tmp, const std::string& fixture) : log_(tmp / "git-runs.log") {
    const stdfs::path bin = tmp / "fakebin";
    stdfs::create_directories(bin);
    stdfs::remove(bin / "git");
    stdfs::create_symlink(stdfs::path(TALVO_SOURCE_DIR) / "tests/fixtures/bin" / fixture, bin / "git");
    const char* path = std::getenv("PATH");
    env_.set("PATH", bin.string() + ":" + (path ? path : ""));
    env_.set("GIT_REAL", real_git());
    env_.set("GIT_RECORD_LOG", log_.string());
  }

  // For git-script: the shell text the fake runs, with git's arguments as "$@".
  FakeGit& script(const std::string& text) {
    env_.set("GIT_FAKE_SCRIPT", text);
    return *this;
  }

  // Every run the recorder saw, as argument lists.
  std::vector<std::vector<std::string>> runs() const {
    std::vector<std::vector<std::string>> out;
    std::stringstream lines(read_text(log_));
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> args;
      std::string arg;
      for (const char c : line) {
        if (c == '\x1f') {
          args.push_back(std::move(arg));
          arg.clear();
        } else {
          arg += c;
        }
      }
      out.push_back(std::move(args));
    }
    return out;
  }

  // Whether any recorded run has `needle` among its arguments.
  bool saw_arg(const std::string& needle) const {
    for (const auto& run : runs()) {
      for (const auto& a : run) {
        if (a == needle) return true;
      }
    }
    return false;
  }

  void clear() { stdfs::remove(log_); }

 private:
  stdfs::path log_;
  ScopedEnv env_;
};

// For git-script: the runs of git whose arguments hold `words` (a run of whole arguments: "show-ref",
// "rev-parse --abbrev-ref") end as the shell text `ending` says; every other run is the real git's.
inline std::string failing(const std::string& words, const std::string& ending) {
  return "case \" $* \" in *' " + words + " '*) " + ending + ";; esac; exec \"$GIT_REAL\" \"$@\"";
}

// The ways a git run ends without an answer, for `failing`: git refuses to run it, or it is killed
// (as the exit path kills every git it meets). `says`: what the error of a yes-or-no query holds.
struct NoAnswer {
  std::string how;
  std::string ending;
  std::string says;
};
inline const std::vector<NoAnswer>& no_answers() {
  static const std::vector<NoAnswer> ways = {
      {"git fails", "exit 128", "exited with status 128"},
      {"git is killed", "kill -KILL $$", "was ended by signal 9"},
  };
  return ways;
}

// Sets the git layer's clocks for one test: one "second" lasts `unit`, short to reach a time-out
// or long to keep every time-out (and the cache window) out of play.
class ShortClock {
 public:
  explicit ShortClock(std::chrono::milliseconds unit) { git::detail::set_time_unit(unit); }
  ~ShortClock() { git::detail::set_time_unit(std::chrono::seconds(1)); }
  ShortClock(const ShortClock&) = delete;
  ShortClock& operator=(const ShortClock&) = delete;
};

// Sets the git layer's cache window for one test apart from its time-outs: entries age within a
// test while no git run it waits for can time out.
class ShortWindow {
 public:
  explicit ShortWindow(std::chrono::milliseconds window) { git::detail::set_fresh_window(window); }
  ~ShortWindow() { git::detail::set_fresh_window({}); }
  ShortWindow(const ShortWindow&) = delete;
  ShortWindow& operator=(const ShortWindow&) = delete;
};

// Lowers the cap on captured git output for one test, so small repositories overrun it.
class SmallCap {
 public:
  explicit SmallCap(std::size_t bytes) { git::detail::set_output_cap(bytes); }
  ~SmallCap() { git::detail::set_output_cap(git::kOutputCap); }
  SmallCap(const SmallCap&) = delete;
  SmallCap& operator=(const SmallCap&) = delete;
};

// ---- worktrees

// A git worktree of `repo` at `folder` that no registry knows: on a new branch `branch`, or
// detached at HEAD when `branch` is empty.
inline stdfs::path add_git_worktree(const stdfs::path& repo, const stdfs::path& folder,
                                    const std::string& branch = {}) {
  if (branch.empty()) {
    sh(repo, {"worktree", "add", "-q", "--detach", folder.string()});
  } else {
    sh(repo, {"worktree", "add", "-q", "-b", branch, folder.string()});
  }
  return folder;
}

// ---- git actions on worktrees

// Moves `dir` onto the new branch `branch` and commits `rel` there: work no remote has seen yet.
inline void start_branch(const stdfs::path& dir, const std::string& branch, const std::string& rel,
                         const std::string& message) {
  sh(dir, {"checkout", "-q", "-b", branch});
  commit_file(dir, rel, rel + "\n", message);
}

// ---- branch worktrees on disk

// A branch that only origin has: made and pushed from the seed repository beside the clone, then
// fetched into the clone as origin/<branch> with no local branch. Its commit id.
inline std::string pushed_branch(const Origin& origin, const std::string& branch, const std::string& rel) {
  const stdfs::path seed = origin.clone.parent_path() / "seed";
  sh(seed, {"checkout", "-q", "-b", branch, "main"});
  commit_file(seed, rel, rel + "\n", "on " + branch);
  sh(seed, {"push", "-q", "origin", branch});
  sh(seed, {"checkout", "-q", "main"});
  sh(origin.clone, {"fetch", "-q", "origin"});
  return sh(seed, {"rev-parse", branch});
}

// A local branch of `repo` with one commit of its own that no remote has seen, checked out
// nowhere. Its commit id.
inline std::string unpushed_branch(const stdfs::path& repo, const std::string& branch,
                                   const std::string& rel) {
  const std::string back = sh(repo, {"rev-parse", "--abbrev-ref", "HEAD"});
  start_branch(repo, branch, rel, "on " + branch);
  sh(repo, {"checkout", "-q", back});
  return sh(repo, {"rev-parse", branch});
}

// A worktree entry git still lists for the new branch `branch` at `folder`, whose folder is gone.
inline void stale_worktree(const stdfs::path& repo, const stdfs::path& folder, const std::string& branch) {
  add_git_worktree(repo, folder, branch);
  stdfs::remove_all(folder);
}

// A checkout of the new branch `branch` at `folder` that no registry knows, holding the
// uncommitted file `rel` (work that must travel with the checkout).
inline stdfs::path live_checkout(const stdfs::path& repo, const stdfs::path& folder,
                                 const std::string& branch, const std::string& rel) {
  add_git_worktree(repo, folder, branch);
  write_file(folder / rel, rel + "\n");
  return folder;
}

// ---- automatic task branch names

// The branch checked out at `dir` ("HEAD" when detached).
inline std::string head_branch(const stdfs::path& dir) {
  return sh(dir, {"rev-parse", "--abbrev-ref", "HEAD"});
}

// The local branches of `repo`, in git's (sorted) order.
inline std::vector<std::string> local_branches(const stdfs::path& repo) {
  std::vector<std::string> out;
  std::stringstream lines(sh(repo, {"for-each-ref", "--format=%(refname:short)", "refs/heads/"}));
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  return out;
}

// ---- task hubs

// A worktree of `repo` at `folder` on the new branch `branch` with one commit of `rel`, whose
// change main (checked out in `repo`) then takes as one squash commit: merged by content, not by
// ancestry.
inline stdfs::path squash_merged_worktree(const stdfs::path& repo, const stdfs::path& folder,
                                          const std::string& branch, const std::string& rel) {
  add_git_worktree(repo, folder, branch);
  commit_file(folder, rel, rel + "\n", "work on " + branch);
  sh(repo, {"merge", "-q", "--squash", branch});
  sh(repo, {"commit", "-q", "-m", "squash " + branch});
  return folder;
}

}  // namespace talvo::testing::gitfx
