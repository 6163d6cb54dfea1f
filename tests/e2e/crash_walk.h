// The crash walk of one request that makes or removes worktrees: the runtime is killed (SIGKILL,
// as a crash or kill -9 would) at each rename it makes while it serves the request, one kill per
// rename, each in a runtime of its own on a fresh data root, and the next start must leave
// everything as a user can go on from:
//
//   - git's worktree list of every repository holds no locked entry and no worktree but those the
//     registry (and a council run's members) know, each of which is there on disk; the folders
//     under the worktree root are those same worktrees; every local branch is one that was there
//     before the request or one such a worktree has checked out; and whatever else the walk
//     knows of its kind (`also_wrong`: an agentflow run's worktree that no saved run owns);
//   - makings.json and removals.json are settled (nothing left being made or removed, nothing
//     kept aside);
//   - the walk's own check: a change that was answered exists exactly once, one that was not
//     answered exists once or not at all, never in part; and the request sent again works.
//
// The renames are those the shim (tests/fixtures/kill-at-rename) counts: a first run with nothing
// killed logs every write of the runtime onto its data root while it starts, readies the request
// (`prepare`) and serves it (until `settled`, when its work goes on after the answer). Its renames
// are grouped by what they rename onto: a file of the data root (registry.json, makings.json,
// removals.json, procs.json), or the first folder below it (councils/, worktrees/ for the folders a
// removal moves aside). For the k-th rename of a group during the request, a fresh runtime is armed
// to die at the (before + k)-th rename onto that group, where `before` is how many the start and
// `prepare` made. procs.json is the process book's, written by a background writer that gathers
// bursts: how many writes a request makes varies, so a step at one of them that never comes ends
// with the request answered (and the runtime's stop, which may itself be killed there). A kill
// there is a kill while the git the book records runs on.
//
// Each rename is walked TALVO_CRASH_WALK_TRIALS times (1 when unset), each trial a fresh runtime,
// since what a kill leaves may differ with what the background threads had done by then. The
// trials run a few at a time, each on a data root of its own. The walk ends with one line on standard output: the renames walked per group, the trials and how many of
// them failed, and what each failed trial left.
#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/common/text.h"
#include "base/sync/run_indexed.h"
#include "base/system/fs.h"
#include "e2e/repo_runtime.h"
#include "e2e/save_walk.h"
#include "git/git_fixture.h"
#include "store/registry/registry.h"
#include "support/fake_program.h"

namespace talvo::e2e {

// A runtime on a fresh data root for one run of a walk; the walk's `seed` fills it before it starts.
struct CrashRoot : RuntimeSession {
  TempDir tmp;
  std::vector<stdfs::path> repos;  // the repositories whose worktrees are checked
  Json context = Json::object();   // what `prepare` leaves for the request and the checks
  // What the walk's `seed` made that must live as long as this root's runtime (its agents'
  // programs): each trial keeps its own, since trials run side by side.
  std::vector<std::shared_ptr<void>> keep;

  stdfs::path data() const { return tmp / "data"; }
  stdfs::path worktrees() const { return data() / "worktrees"; }
};

struct CrashWalk {
  // Makes the repositories (into `repos`) and the registry and settings, then starts the runtime:
  // every run of the walk makes the same ones.
  std::function<void(CrashRoot&)> seed;
  // Readies the runtime for the request and waits until it is quiet; the same writes every time.
  std::function<void(CrashRoot&)> prepare = [](CrashRoot&) {};
  std::function<WalkRequest(CrashRoot&)> request;
  // Whether the work the runtime goes on with after its answer is done; none: it does all before
  // it answers.
  std::function<bool(CrashRoot&)> settled;
  // The worktrees other records keep (a council run's members' trees), read from the disk.
  std::function<std::vector<stdfs::path>(CrashRoot&)> also_known = [](CrashRoot&) {
    return std::vector<stdfs::path>{};
  };
  // Waits, after the restart, for what the start finishes in the background once it serves
  // requests (a run's recycle a kill cut short); the checks follow.
  std::function<void(CrashRoot&)> restarted = [](CrashRoot&) {};
  // What else is wrong after the restart, in words (empty when nothing is): records of the
  // request's kind that no keeper owns (a run's hidden worktree record that no saved run names).
  std::function<std::string(CrashRoot&)> also_wrong = [](CrashRoot&) { return std::string(); };
  // After the restart: how many copies of the change there are (read through the runtime or from
  // the disk; -1 for a part of it without the rest, in which case `traces` says what).
  std::function<int(CrashRoot&)> copies;
  // Sends the request again (or what a user sends to get the same) and checks its answer.
  std::function<void(CrashRoot&)> retry;
  // The groups of renames walked; none: every group the counting run finds.
  std::vector<std::string> groups;
};

namespace crash_impl {

// How many trials of a walk run at once, each a runtime of its own.
inline constexpr std::size_t kTrialsSideBySide = 4;

// "<group> <path>" of each rename the log holds, in order (renameat2 is never killed: left out).
inline std::vector<std::pair<std::string, std::string>> renames(const stdfs::path& log,
                                                                const stdfs::path& data) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::string root = data.string() + "/";
  text::for_each_line(fs::read_file(log).value_or(""), [&](std::string_view line) {
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return;
    std::string_view op = line.substr(0, space);
    if (op.ends_with('!')) op.remove_suffix(1);
    if (op != "rename" && op != "renameat") return;
    const std::string path(line.substr(space + 1));
    if (!path.starts_with(root)) return;
    const std::string rest = path.substr(root.size());
    const auto slash = rest.find('/');
    const std::string group = slash == std::string::npos ? rest : rest.substr(0, slash + 1);
    out.emplace_back(group, path);
  });
  return out;
}

inline std::map<std::string, std::size_t> counts(const std::vector<std::pair<std::string, std::string>>& list,
                                                 std::size_t from = 0) {
  std::map<std::string, std::size_t> out;
  for (std::size_t i = from; i < list.size(); ++i) ++out[list[i].first];
  return out;
}

inline std::string placed(const stdfs::path& p) {
  std::error_code ec;
  auto c = stdfs::weakly_canonical(p, ec);
  return (ec ? p : c).lexically_normal().string();
}

// The list under `key` of a record file; a file that is not there holds none, one that cannot be
// read holds its text.
inline Json record_list(const stdfs::path& file, const char* key) {
  auto text = fs::read_file_if_exists(file);
  if (!text || !*text) return Json::array();
  const Json doc = Json::parse(**text, nullptr, false);
  if (!doc.is_object()) return Json::array({**text});
  return doc.contains(key) ? doc[key] : Json::array();
}

// The local branches of every repository, as "<repo> <branch>".
inline std::set<std::string> branches_of(const CrashRoot& root) {
  std::set<std::string> out;
  for (const auto& repo : root.repos) {
    for (const auto& b : testing::gitfx::local_branches(repo)) out.insert(repo.string() + " " + b);
  }
  return out;
}

// Everything a user finds wrong after the restart, in words (empty when nothing is).
inline std::string unsettled(CrashWalk& walk, CrashRoot& root, const std::set<std::string>& branches_before) {
  std::ostringstream wrong;
  // The record of removals settles in the background; the one of makings before requests are served.
  const auto removals_left = [&] { return record_list(root.data() / "removals.json", "removals"); };
  if (!testing::eventually([&] { return removals_left().empty(); })) {
    wrong << "removals.json still holds " << removals_left().dump() << "\n";
  }
  for (const char* key : {"makings", "kept"}) {
    const Json left = record_list(root.data() / "makings.json", key);
    if (!left.empty()) wrong << "makings.json still holds " << key << ": " << left.dump() << "\n";
  }

  std::set<std::string> known;
  auto reg = registry::Registry::load(root.data() / "registry.json");
  if (!reg) {
    wrong << "registry.json cannot be read: " << reg.error().fmt() << "\n";
    return wrong.str();
  }
  for (const auto& p : reg->projects) {
    if (p.kind != protocol::ProjectKind::git) continue;
    for (const auto& w : p.worktrees) {
      if (w.is_main) continue;
      known.insert(placed(w.path));
      std::error_code ec;
      if (!stdfs::is_directory(w.path, ec))
        wrong << "the registry's worktree " << w.path.string() << " is gone\n";
    }
  }
  for (const auto& p : walk.also_known(root)) known.insert(placed(p));
  wrong << walk.also_wrong(root);

  std::set<std::string> held;  // "<repo> <branch>" of every listed worktree
  for (const auto& repo : root.repos) {
    std::istringstream listed(testing::gitfx::sh(repo, {"worktree", "list", "--porcelain"}));
    std::string at;
    bool main_entry = true;
    for (std::string line; std::getline(listed, line);) {
      if (line.starts_with("worktree ")) {
        at = placed(line.substr(9));
        if (!main_entry && !known.contains(at)) wrong << "git lists " << at << ", which no record knows\n";
        main_entry = false;
      } else if (line.starts_with("branch refs/heads/")) {
        held.insert(repo.string() + " " + line.substr(18));
      } else if (line == "locked" || line.starts_with("locked ")) {
        wrong << "git keeps " << at << " " << line << "\n";
      }
    }
  }
  for (const auto& b : branches_of(root)) {
    if (!branches_before.contains(b) && !held.contains(b)) wrong << "the branch " << b << " is left\n";
  }
  std::error_code ec;
  for (stdfs::directory_iterator group(root.worktrees(), ec), end; !ec && group != end; group.increment(ec)) {
    std::error_code inner;
    for (stdfs::directory_iterator it(group->path(), inner); !inner && it != end; it.increment(inner)) {
      if (!known.contains(placed(it->path()))) wrong << "the folder " << it->path().string() << " is left\n";
    }
  }
  return wrong.str();
}

// Reads until the runtime answers or ends; the answer, if it came.
inline Call send_until_killed(CrashRoot& root, const WalkRequest& request) {
  return root.call(request.method, request.params, std::chrono::milliseconds(120'000));
}

// How many trials each rename gets: TALVO_CRASH_WALK_TRIALS, a whole number from 1; 1 when unset.
inline std::size_t trials_per_rename() {
  const char* value = std::getenv("TALVO_CRASH_WALK_TRIALS");
  if (value == nullptr || *value == '\0') return 1;
  char* end = nullptr;
  const unsigned long n = std::strtoul(value, &end, 10);
  if (*end != '\0' || n == 0) {
    ADD_FAILURE() << "TALVO_CRASH_WALK_TRIALS=" << value << " is no whole number from 1";
    return 1;
  }
  return n;
}

// A failure in one line, without the runtime's log that follows it: the value a check found
// ("Which is: ..."), or the failure's first line.
inline std::string in_brief(const std::string& message) {
  const auto found = message.find("Which is: ");
  const std::size_t from = found == std::string::npos ? 0 : found + 10;
  return message.substr(from, message.find('\n', from) - from);
}

// After the runtime was killed while it served the request (`answer`: what the client got before):
// restarts it with nothing armed and checks everything a user finds (see the top of this file),
// then sends the request again and checks once more.
inline void restart_and_check(CrashWalk& walk, CrashRoot& root, const Call& answer,
                              const std::set<std::string>& branches_before) {
  const std::string killed_log = root.stderr_tail();
  root.env.clear();
  ASSERT_NO_FATAL_FAILURE(root.restart());
  ASSERT_NO_FATAL_FAILURE(walk.restarted(root));
  EXPECT_EQ(unsettled(walk, root, branches_before), "")
      << (answer.answered ? "answered: " + answer.refusal() : std::string("not answered"))
      << "\nthe killed runtime's standard error:\n"
      << killed_log << "the restarted one's:\n"
      << root.stderr_tail();
  const int copies = walk.copies(root);
  if (answer.answered && !answer.err) {
    EXPECT_EQ(copies, 1) << "copies of the answered change after the restart";
  } else {
    EXPECT_TRUE(copies == 0 || copies == 1) << copies << " copies of a change never answered";
  }
  ASSERT_NO_FATAL_FAILURE(walk.retry(root));
  EXPECT_EQ(walk.copies(root), 1) << "copies of the change once it was sent again";
  EXPECT_EQ(unsettled(walk, root, branches_before), "") << "after the retry";
  root.quit();
}

// One trial: the runtime killed at the k-th of the request's renames onto `group`, restarted and
// checked. `never_came` is set when the rename never came (see procs.json above).
inline void step(CrashWalk& walk, const std::string& group, std::size_t before, std::size_t k, std::size_t of,
                 const std::string& seen, std::size_t trial, bool& never_came) {
  SCOPED_TRACE(fmt::format("trial {}, killed at rename {} of {} onto {} ({} before the request): {}", trial,
                           k, of, group, before, seen));
  CrashRoot root;
  const bool background = group == "procs.json";
  // The background writer gathers bursts, so how many renames the start and `prepare` make varies:
  // its renames are counted from the request on.
  const stdfs::path sent = root.tmp / "request-sent";
  root.env = background ? killed_before_rename_from((root.data() / group).string(), static_cast<int>(k),
                                                    sent.string())
                        : killed_before_rename((root.data() / group).string(), static_cast<int>(before + k));
  ASSERT_NO_FATAL_FAILURE(walk.seed(root));
  ASSERT_NO_FATAL_FAILURE(walk.prepare(root));
  const auto branches_before = branches_of(root);
  const WalkRequest request = walk.request(root);
  if (background) testing::write_file(sent, "");
  const Call answer = send_until_killed(root, request);
  auto ended = root.rt->wait_exit(std::chrono::milliseconds(background ? 3'000 : 120'000));
  if (!ended && background) {
    (void)root.c->request("bye", "quit_runtime");
    ended = root.rt->wait_exit();
    if (ended && ended->signal != SIGKILL) {
      std::printf("[   walk   ] rename %zu onto %s never came\n", before + k, group.c_str());
      never_came = true;
      return;
    }
  }
  ASSERT_TRUE(ended) << "the runtime was not killed: the rename never came; its standard error:\n"
                     << root.stderr_tail();
  ASSERT_EQ(ended->signal, SIGKILL) << "the runtime ended otherwise; its standard error:\n"
                                    << root.stderr_tail();

  ASSERT_NO_FATAL_FAILURE(restart_and_check(walk, root, answer, branches_before));
}

}  // namespace crash_impl

// Walks every rename the runtime makes while it serves the request (see the top of this file).
inline void walk_kills(CrashWalk walk) {
  using namespace crash_impl;
  std::vector<std::pair<std::string, std::string>> all;
  std::size_t before = 0;
  {
    SCOPED_TRACE("the counting run, nothing killed");
    CrashRoot root;
    const stdfs::path log = root.tmp / "writes.log";
    root.env = preloaded_shim(
        {"TALVO_TEST_FAIL_WRITE=" + root.data().string() + ":0", "TALVO_TEST_COUNT_WRITES=" + log.string()});
    ASSERT_NO_FATAL_FAILURE(walk.seed(root));
    ASSERT_NO_FATAL_FAILURE(walk.prepare(root));
    const auto branches_before = branches_of(root);
    before = renames(log, root.data()).size();
    const WalkRequest request = walk.request(root);
    const Call answer = root.call(request.method, request.params, std::chrono::milliseconds(120'000));
    ASSERT_TRUE(answer.answered && !answer.err) << request.method << ": " << answer.refusal();
    if (walk.settled) {
      ASSERT_TRUE(testing::eventually([&] { return walk.settled(root); }, std::chrono::milliseconds(120'000)))
          << "what the runtime does after the answer never ends";
    }
    all = renames(log, root.data());
    EXPECT_EQ(walk.copies(root), 1) << "copies of the change in the counting run";
    EXPECT_EQ(unsettled(walk, root, branches_before), "") << "in the counting run";
    root.quit();
    if (::testing::Test::HasFailure()) return;
  }
  const auto at_start = counts(std::vector(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(before)));
  const auto during = counts(all, before);
  std::string list;
  for (std::size_t i = before; i < all.size(); ++i) list += "\n  " + all[i].second;
  std::printf("[   walk   ] %zu renames while the request is served:%s\n", all.size() - before, list.c_str());
  ASSERT_FALSE(during.empty()) << "the request renames nothing";
  const std::size_t trials = trials_per_rename();
  // Every trial is a runtime of its own on a fresh data root, so several run side by side; each
  // keeps its failures on its own thread until all have ended, then they are reported in order.
  struct Trial {
    std::string group;
    std::size_t earlier = 0, k = 0, n = 0, t = 0;
    std::string seen;
    bool never_came = false;
    ::testing::TestPartResultArray failures;
  };
  std::deque<Trial> list_of_trials;  // a deque: a trial's record of failures cannot move
  for (const auto& [group, n] : during) {
    if (!walk.groups.empty() && std::ranges::find(walk.groups, group) == walk.groups.end()) continue;
    const auto started = at_start.find(group);
    const std::size_t earlier = started == at_start.end() ? 0 : started->second;
    std::vector<std::string> seen;
    for (std::size_t i = before; i < all.size(); ++i) {
      if (all[i].first == group) seen.push_back(all[i].second);
    }
    for (std::size_t k = 1; k <= n; ++k) {
      for (std::size_t t = 1; t <= trials; ++t) {
        Trial& trial = list_of_trials.emplace_back();
        trial.group = group;
        trial.earlier = earlier;
        trial.k = k;
        trial.n = n;
        trial.t = t;
        trial.seen = seen[k - 1];
      }
    }
  }
  par::run_indexed(list_of_trials.size(), kTrialsSideBySide, "crash walk", [&](std::size_t i) {
    Trial& trial = list_of_trials[i];
    const ::testing::ScopedFakeTestPartResultReporter kept(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &trial.failures);
    step(walk, trial.group, trial.earlier, trial.k, trial.n, trial.seen, trial.t, trial.never_came);
  });
  std::size_t failed_runs = 0;
  std::size_t not_come = 0;
  std::string left;  // what each failed trial left, a line each
  for (const Trial& trial : list_of_trials) {
    if (trial.never_came) ++not_come;
    bool failed = false;
    for (int i = 0; i < trial.failures.size(); ++i) {
      const ::testing::TestPartResult& part = trial.failures.GetTestPartResult(i);
      if (!part.failed()) continue;
      ADD_FAILURE_AT(part.file_name() ? part.file_name() : "unknown", part.line_number()) << part.message();
      if (!failed) left += fmt::format("\n  {} {}/{}, trial {}: ", trial.group, trial.k, trial.n, trial.t);
      left += (failed ? "; " : "") + in_brief(part.message());
      failed = true;
    }
    if (failed) ++failed_runs;
  }
  const std::size_t runs = list_of_trials.size();
  std::string walked;
  for (const auto& [group, n] : during) {
    if (!walk.groups.empty() && std::ranges::find(walk.groups, group) == walk.groups.end()) continue;
    walked += fmt::format("{}{} {}", walked.empty() ? "" : ", ", group, n);
  }
  std::printf("[   walk   ] %s: renames %s; %zu trials per rename, %zu runs, %zu failed, %zu never came%s\n",
              ::testing::UnitTest::GetInstance()->current_test_info()->name(), walked.c_str(), trials, runs,
              failed_runs, not_come, left.c_str());
}

// Whether git holds an entry of a worktree being added locked ("initializing") in one of the
// repositories.
inline bool adding_locked(const CrashRoot& root) {
  for (const auto& repo : root.repos) {
    std::error_code ec;
    for (stdfs::directory_iterator it(repo / ".git" / "worktrees", ec), end; !ec && it != end;
         it.increment(ec)) {
      if (text::trim(fs::read_file(it->path() / "locked").value_or("")) == "initializing") return true;
    }
  }
  return false;
}

// A trial of another kind: the runtime killed (SIGKILL) `after` into the request, while every
// rename git makes in a new worktree's admin folder (its HEAD, its index) takes `slow`, so that the
// kill comes while git's add holds its entry locked, or while a hook runs, or between two adds;
// then restarted and checked as after a kill at a rename. Prints one line: when the kill came,
// whether git held an entry locked then, and whether the request was answered.
inline void kill_into_slowed_add(CrashWalk walk, std::chrono::milliseconds after,
                                 std::chrono::milliseconds slow) {
  using namespace crash_impl;
  SCOPED_TRACE(fmt::format("killed {} ms into the request", after.count()));
  CrashRoot root;
  root.env = slowed_renames("/.git/worktrees/", slow);
  ASSERT_NO_FATAL_FAILURE(walk.seed(root));
  ASSERT_NO_FATAL_FAILURE(walk.prepare(root));
  const auto branches_before = branches_of(root);
  const WalkRequest request = walk.request(root);
  ASSERT_TRUE(root.c->send(protocol::Frame::req("slowed", request.method, request.params)));
  // Not a wait: the kill's time into the request is what the trial varies.
  std::this_thread::sleep_for(after);
  const bool locked = adding_locked(root);
  ASSERT_EQ(::kill(root.rt->pid(), SIGKILL), 0);
  const auto ended = root.rt->wait_exit();
  ASSERT_TRUE(ended) << "the runtime did not end";
  // What reached the client before the kill.
  Call answer;
  while (auto frame = root.c->read_frame(std::chrono::milliseconds(200))) {
    if (const auto* res = frame->as_res(); res != nullptr && res->id == "slowed") {
      answer.body = res->body;
      answer.answered = true;
    } else if (const auto* err = frame->as_err(); err != nullptr && err->id == "slowed") {
      answer.err = *err;
      answer.answered = true;
    }
  }
  std::printf("[   kill   ] %s %lld ms in: git held an entry locked: %s; %s\n", request.method.c_str(),
              static_cast<long long>(after.count()), locked ? "yes" : "no",
              answer.answered ? ("answered " + answer.refusal()).c_str() : "not answered");
  ASSERT_NO_FATAL_FAILURE(restart_and_check(walk, root, answer, branches_before));
}

}  // namespace talvo::e2e
