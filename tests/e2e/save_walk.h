// The failure walk of one request's saves: each write the request makes onto the files that matter
// fails in turn, as a full disk would, in a runtime of its own on a fresh data root, and what the
// client was answered is held against what is on disk then, after a later save, after a stop and
// after a restart. It finds a request answered ok while its save failed, and a refused change that
// a later save (or the exit's) writes after all.
//
// The writes are those the shim (tests/fixtures/kill-at-rename) counts with TALVO_TEST_FAIL_WRITE:
// renames onto, and writes and flushes of files opened at, a path that contains the walk's text.
// A first run counts those the request makes before its answer: N of them, after the `before` that
// the start and the walk's `prepare` make. Then, for each i in 1..N, a fresh runtime has its
// (before + i)-th such write fail with ENOSPC, and the rule is:
//
//   - The answer is an error: its code is "io", and nothing of the change is found, on disk or by a
//     client, when it is answered, after an unrelated request that saves the same files (a change
//     left in memory would be written by it), after the runtime's stop (the exit writes what it
//     holds) and after a restart with nothing failed; then the request, sent again, succeeds and
//     its change is there exactly once.
//   - The answer is ok: the failed write was not one the answer stands on (it belonged to work
//     that is not the request's, or came after the answer), so the whole change is on disk the
//     moment the answer arrives, before anything else is sent, and stays there exactly once after
//     the unrelated save, the stop and the restart. A change found only in part, or only later,
//     means the request answered ok while its own save failed.
//
// Whatever the answer, the write that failed must be the one counted (the walk is in step with
// the counting run), and the runtime must answer and stop as it always does.
//
// A request whose work goes on after its answer (an emitted event that starts a run) names that
// work's end (`settled`): its writes until then are walked as well. Those can only fail after the
// answer, which stands on the request's own save alone; the work must still be whole after the
// restart, kept by the runtime or rebuilt from what the answer stood on.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/common/text.h"
#include "base/system/fs.h"
#include "e2e/repo_runtime.h"
#include "git/git_fixture.h"
#include "support/fake_program.h"
#include "support/records.h"

namespace talvo::e2e {

// A runtime on a fresh data root whose one project ("p1", worktree "w-main") is a copy of a
// repository made once per test program.
struct WalkRoot : RuntimeSession {
  TempDir tmp;
  stdfs::path repo;
  // What the walk's `prepare` leaves for its request and checks (a run's id, ...).
  Json context = Json::object();

  stdfs::path data() const { return tmp / "data"; }

  void start() {
    static TempDir made;
    static const stdfs::path seed = testing::gitfx::make_repo(made / "repo");
    repo = tmp / "repo";
    stdfs::copy(seed, repo, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
    registry::Registry reg;
    reg.projects.push_back(testing::one_tree_project(repo, "w-main", "repo"));
    ASSERT_NO_FATAL_FAILURE(start_on(data(), reg));
  }
};

// What a walk's check finds of the request's change.
struct Found {
  int copies = 0;      // whole copies of the change, as the request's answer describes it
  std::string traces;  // what else of the change is there (a part without the rest), in words
};

struct WalkRequest {
  std::string method;
  Json params;
};

struct SaveWalk {
  // The writes that matter: onto paths that contain this text.
  std::string text;
  // Readies the runtime for the request (definitions stored, a run waiting at a gate, ...) and
  // waits until it is quiet: every runtime of the walk runs it, and it must make the same writes
  // onto `text` each time.
  std::function<void(WalkRoot&)> prepare = [](WalkRoot&) {};
  // The request walked.
  std::function<WalkRequest(const WalkRoot&)> request;
  // A request that is not the walked one and saves the same files.
  WalkRequest unrelated;
  // The change as the files have it; read from the disk only.
  std::function<Found(const WalkRoot&)> on_disk;
  // How many copies of the change a client sees through the runtime; none: not checked. A copy
  // the runtime makes after its answer (a run that a stored event starts) is waited for.
  std::function<int(WalkRoot&)> visible;
  // Whether the work the runtime does of its own for the request after the answer (the run a
  // stored event starts) is done and whole; none: the request does all its work before it
  // answers. Given, the writes made after the answer until it holds are walked too (each step
  // waits for its write to come), and it must hold again after the restart: the runtime kept
  // what it could not write, or rebuilds it from what the answer stood on.
  std::function<bool(WalkRoot&)> settled;
  // Extra "K=V" environment entries of every runtime of the walk (a quicker tick, for work the
  // tick tries again).
  std::vector<std::string> env;
};

namespace walk_impl {

inline std::vector<std::string> lines_of(const stdfs::path& file) {
  std::vector<std::string> out;
  text::for_each_line(fs::read_file(file).value_or(""),
                      [&](std::string_view line) { out.emplace_back(line); });
  return out;
}

inline std::string joined(const std::vector<std::string>& lines, std::size_t from = 0) {
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) out += "\n  " + lines[i];
  return out;
}

// A logged write as "<op> <file name>", its failure mark dropped: the same write in two runtimes
// whose data roots (and run ids) differ.
inline std::string write_key(const std::string& line) {
  const auto space = line.find(' ');
  if (space == std::string::npos) return line;
  std::string op = line.substr(0, space);
  if (op.ends_with('!')) op.pop_back();
  return op + " " + stdfs::path(line.substr(space + 1)).filename().string();
}

// The shim armed to fail the n-th write onto `text` (none with 0) and to log every write onto it.
inline std::vector<std::string> armed(const SaveWalk& walk, std::size_t n, const stdfs::path& log) {
  std::vector<std::string> env = preloaded_shim({"TALVO_TEST_FAIL_WRITE=" + walk.text + ":" + std::to_string(n),
                                                 "TALVO_TEST_COUNT_WRITES=" + log.string()});
  env.insert(env.end(), walk.env.begin(), walk.env.end());
  return env;
}

inline void expect_found(const SaveWalk& walk, const WalkRoot& root, int copies, const std::string& when) {
  const Found found = walk.on_disk(root);
  EXPECT_EQ(found.copies, copies) << "copies of the change on disk " << when;
  EXPECT_EQ(found.traces, "") << "a part of the change on disk " << when;
}

inline void expect_visible(const SaveWalk& walk, WalkRoot& root, int copies, const std::string& when) {
  if (!walk.visible) return;
  int seen = walk.visible(root);
  // A copy made after the answer is waited for; a copy too many, or the absence of one, is taken
  // as it is.
  if (seen < copies) {
    (void)testing::eventually([&] { return (seen = walk.visible(root)) == copies; });
  }
  EXPECT_EQ(seen, copies) << "copies of the change a client sees " << when;
}

// One step of the walk: the request with its i-th write of n failed.
inline void step(const SaveWalk& walk, std::size_t before, std::size_t i,
                 const std::vector<std::string>& writes) {
  SCOPED_TRACE(
      fmt::format("write {} of {} onto \"{}\" failed: {}", i, writes.size(), walk.text, writes[i - 1]));
  WalkRoot root;
  const stdfs::path log = root.tmp / "writes.log";
  root.env = armed(walk, before + i, log);
  ASSERT_NO_FATAL_FAILURE(root.start());
  ASSERT_NO_FATAL_FAILURE(walk.prepare(root));
  ASSERT_EQ(lines_of(log).size(), before)
      << "the runtime wrote otherwise before the request than in the counting run:" << joined(lines_of(log));

  const WalkRequest request = walk.request(root);
  const Call answer = root.call(request.method, request.params);
  ASSERT_TRUE(answer.answered) << request.method << " was not answered; the runtime's standard error:\n"
                               << root.stderr_tail();
  const bool refused = answer.err.has_value();
  const int copies = refused ? 0 : 1;
  if (refused) {
    EXPECT_EQ(answer.err->code, "io") << answer.refusal();
  }
  const std::string outcome =
      refused ? "once it was refused (" + answer.refusal() + ")" : "once it was answered ok";
  expect_found(walk, root, copies, "at the answer, " + outcome);
  expect_visible(walk, root, copies, "at the answer, " + outcome);
  const auto failed_came = [&] {
    const auto lines = lines_of(log);
    return lines.size() >= before + i && lines[before + i - 1].find("! ") != std::string::npos;
  };
  if (walk.settled) {
    EXPECT_TRUE(testing::eventually(failed_came)) << "the write to fail never came";
  }

  const Call other = root.call(walk.unrelated.method, walk.unrelated.params);
  EXPECT_TRUE(other.answered && !other.err)
      << "the unrelated " << walk.unrelated.method << ": " << other.refusal();
  expect_found(walk, root, copies, "after the unrelated " + walk.unrelated.method + ", " + outcome);
  ASSERT_NO_FATAL_FAILURE(root.quit());
  const auto written = lines_of(log);
  ASSERT_TRUE(written.size() >= before + i && written[before + i - 1].find("! ") != std::string::npos &&
              write_key(written[before + i - 1]) == write_key(writes[i - 1]))
      << "the write failed is not the one the counting run saw:" << joined(written, before);
  expect_found(walk, root, copies, "after the stop, " + outcome);

  root.env = walk.env;
  ASSERT_NO_FATAL_FAILURE(root.restart());
  expect_found(walk, root, copies, "after the restart, " + outcome);
  expect_visible(walk, root, copies, "after the restart, " + outcome);
  if (walk.settled && !refused) {
    EXPECT_TRUE(testing::eventually([&] { return walk.settled(root); }))
        << "what the runtime does after the answer is not whole after the restart, " << outcome;
  }
  if (refused) {
    const Call again = root.call(request.method, request.params);
    EXPECT_TRUE(again.answered && !again.err) << request.method << " sent again: " << again.refusal();
    expect_found(walk, root, 1, "once it was sent again");
    expect_visible(walk, root, 1, "once it was sent again");
    if (walk.settled) {
      EXPECT_TRUE(testing::eventually([&] { return walk.settled(root); }))
          << "what the runtime does after the answer is not whole once the request was sent again";
    }
  }
  root.quit();
}

}  // namespace walk_impl

// Walks every write the request makes onto `walk.text` before its answer (see the top of this
// file). The counting run also proves the walk's checks: nothing before the request, one copy
// after it.
inline void walk_saves(const SaveWalk& walk) {
  using namespace walk_impl;
  std::size_t before = 0;
  std::vector<std::string> writes;
  std::string method;
  {
    SCOPED_TRACE("the counting run, nothing failed");
    WalkRoot root;
    const stdfs::path log = root.tmp / "writes.log";
    root.env = armed(walk, 0, log);
    ASSERT_NO_FATAL_FAILURE(root.start());
    ASSERT_NO_FATAL_FAILURE(walk.prepare(root));
    ASSERT_NO_FATAL_FAILURE(expect_found(walk, root, 0, "before the request"));
    ASSERT_NO_FATAL_FAILURE(expect_visible(walk, root, 0, "before the request"));
    before = lines_of(log).size();
    const WalkRequest request = walk.request(root);
    method = request.method;
    const Call answer = root.call(request.method, request.params);
    ASSERT_TRUE(answer.answered && !answer.err) << request.method << ": " << answer.refusal();
    if (!walk.settled) writes = lines_of(log);
    ASSERT_NO_FATAL_FAILURE(expect_found(walk, root, 1, "at the answer"));
    ASSERT_NO_FATAL_FAILURE(expect_visible(walk, root, 1, "at the answer"));
    if (walk.settled) {
      ASSERT_TRUE(testing::eventually([&] { return walk.settled(root); }))
          << "what the runtime does after the answer never ends whole";
      writes = lines_of(log);
    }
    writes.erase(writes.begin(), writes.begin() + static_cast<std::ptrdiff_t>(before));
    root.quit();
    if (::testing::Test::HasFailure()) return;
  }
  ASSERT_FALSE(writes.empty()) << "the request writes nothing onto \"" << walk.text << "\"";
  std::printf("[   walk   ] %s: %zu writes onto \"%s\" %s (%zu before the request):%s\n", method.c_str(),
              writes.size(), walk.text.c_str(), walk.settled ? "until its work is done" : "before its answer",
              before, joined(writes).c_str());
  // A step that stops short still leaves the later ones to walk.
  for (std::size_t i = 1; i <= writes.size(); ++i) step(walk, before, i, writes);
}

}  // namespace talvo::e2e
