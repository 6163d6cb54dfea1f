// The backend list and option-probe scheduling on a test runtime: one probe shared by concurrent
// callers, answers from memory, what a new list marks stale and probes again, when an option probe
// is due, and how concurrent option probes of one backend are shared.
#include "runtime/agent/backend_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "agents/backends/backend.h"
#include "base/system/fs.h"
#include "runtime/runtime.h"
#include "support/base/temp_dir.h"
#include "support/fake_program.h"
#include "support/test_runtime.h"

namespace talvo::runtime {
namespace {

using namespace std::chrono_literals;
using backend::BackendProbe;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
using testing::write_program;

// Counts option probes and lets a test hold them until it says so.
struct FakeReader {
  // Atomic because probes run on several threads; it rises before the wait, so a held probe is
  // already counted.
  std::atomic<int> calls{0};
  // Stays open once set: a test that sets it at the start lets all its probes through at once.
  sync::Latch release;
  std::vector<Result<void>> outcomes;  // by call number; success past the end

  // The returned function keeps a pointer to this object, so it must be taken out of use before
  // the object dies; TearDown does that.
  ConfigReader reader() {
    return [this](state::RuntimeState&, const std::string&) -> Result<void> {
      // The number is taken before waiting, so outcomes go by order of arrival and not by order of
      // release.
      const int n = calls.fetch_add(1);
      release.wait();
      if (static_cast<std::size_t>(n) < outcomes.size()) return outcomes[n];
      return {};
    };
  }
};

class BackendListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(bin_);
    // PATH will hold only this directory, so backends installed on the machine are not found
    // there. The fake programs still need these three tools, hence the links.
    std::filesystem::create_symlink("/bin/sh", bin_ / "sh");
    std::filesystem::create_symlink("/bin/sleep", bin_ / "sleep");
    std::filesystem::create_symlink("/bin/cat", bin_ / "cat");
    env_.set("PATH", bin_.string());
    for (const auto& s : backend::builtins()) {
      // An override left in the environment would bypass the narrow PATH. For "codex" the name
      // becomes VESK_BACKEND_BIN_CODEX.
      std::string var = "VESK_BACKEND_BIN_" + s->id;
      for (char& c : var) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      env_.unset(var);
    }
    // Created after PATH and the overrides are settled, so the runtime starts in the reduced
    // environment.
    rt_ = testing::make_test_runtime(dir_.path());
    ASSERT_TRUE(rt_);
    set_config_reader(reader_.reader());
  }
  void TearDown() override {
    // The order matters: a probe still held at the latch would keep the join waiting until its
    // deadline, and the reader may be removed only after the tasks that use it have ended.
    reader_.release.set();
    detail::join_probe_tasks(sync::deadline_after(10s));
    set_config_reader(nullptr);
    backend::invalidate_require_cache();
  }

  state::RuntimeState& shared() { return rt_->shared(); }

  // goose answers `--version` with the text of a file, after `gate` exists when one is given.
  void fake_goose(const std::string& version,
                  const std::optional<std::filesystem::path>& gate = std::nullopt) {
    write_file(dir_ / "goose-version", version + "\n");
    // The run is noted before the wait at the gate, so a test can see that a probe has started
    // while it is still held.
    std::string body = "echo run >> '" + (dir_ / "goose-runs").string() + "'\n";
    if (gate) body += testing::until_exists(*gate, "0.01") + "\n";
    body += "cat '" + (dir_ / "goose-version").string() + "'";
    write_program(bin_ / "goose", body);
  }
  std::size_t goose_runs() const {
    // Before the first run there is no file, which counts as zero runs.
    const std::string text = fs::read_file(dir_ / "goose-runs").value_or("");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  Result<Reply> list(const Json& params) { return list_backends(*rt_, Params(params)); }

  // Points into `body`, so the reply must outlive the result; null when the id is not listed.
  static const Json* entry(const Json& body, std::string_view id) {
    for (const auto& b : body.at("backends")) {
      if (b.at("id") == id) return &b;
    }
    return nullptr;
  }

  void cache_options(const std::string& id) {
    // Whether a backend has cached options decides if a new list starts an option probe for it.
    ASSERT_TRUE(
        shared().config_cache.lock()->put(id, Json{{"options", Json::array({Json{{"id", "model"}}})}}));
  }

  TempDir dir_;
  // Built from dir_, so it must stay declared after it.
  std::filesystem::path bin_ = dir_ / "bin";
  ScopedEnv env_;
  std::shared_ptr<Runtime> rt_;
  FakeReader reader_;
};

TEST_F(BackendListTest, ConcurrentCallersShareOneProbe) {
  const auto gate = dir_ / "gate";
  fake_goose("goose 1.0.0", gate);
  std::optional<Result<Reply>> first;
  std::optional<Result<Reply>> second;
  std::thread a([&] { first = list(Json{{"refresh", true}}); });
  // The second caller may start only once the first probe is running, or it could become the one
  // that starts it.
  ASSERT_TRUE(testing::eventually([&] { return goose_runs() == 1; }));
  std::thread b([&] { second = list(Json{{"refresh", true}}); });
  // One joined caller means the second is waiting on the first's probe; the one who started it is
  // not counted. On failure the test goes on, so that the gate still opens and both threads are
  // joined.
  EXPECT_TRUE(testing::eventually([&] {
    auto slot = shared().probe_flight.lock();
    return *slot && (*slot)->joined == 1;
  }));
  write_file(gate, "");
  a.join();
  b.join();
  // The first star opens the optional the thread filled, and the Result inside is what is tested.
  ASSERT_TRUE(*first) << first->error().fmt();
  ASSERT_TRUE(*second) << second->error().fmt();
  EXPECT_EQ((*first)->body, (*second)->body);
  EXPECT_EQ(goose_runs(), 1U);
  const Json* goose = entry((*first)->body, "goose");
  ASSERT_NE(goose, nullptr);
  EXPECT_EQ(goose->at("version"), "goose 1.0.0");
  EXPECT_EQ(goose->at("ok"), true);
  // The shared probe is removed when it ends; left in place, it would keep later callers from
  // starting a new one.
  EXPECT_FALSE(shared().probe_flight.lock()->has_value());

  // Once it ended, the next caller probes again.
  ASSERT_TRUE(probe_backends_singleflight(shared()));
  EXPECT_EQ(goose_runs(), 2U);
}

TEST_F(BackendListTest, OnlyJsonTrueRefreshes) {
  fake_goose("goose 1.0.0");
  auto listed = list(Json::object());  // nothing kept yet: probes
  ASSERT_TRUE(listed) << listed.error().fmt();
  EXPECT_EQ(goose_runs(), 1U);
  // Backends that are not installed are listed too: only goose exists here, yet the list has an
  // entry for each builtin.
  ASSERT_EQ(listed->body.at("backends").size(), backend::builtins().size());
  EXPECT_EQ(entry(listed->body, "codex")->at("version"), nullptr);
  EXPECT_FALSE(entry(listed->body, "codex")->contains("latest_version"));

  // From now on the version tells the source of an answer: 1.0.0 comes from memory, 1.1.0 from a
  // new probe.
  fake_goose("goose 1.1.0");
  // The number is the total of goose runs after the call, so the row that refreshes has to stay
  // last: it raises the count from 1 to 2.
  const std::pair<Json, std::size_t> cases[] = {
      {Json::object(), 1},           {Json{{"refresh", "true"}}, 1}, {Json{{"refresh", 1}}, 1},
      {Json{{"refresh", false}}, 1}, {Json{{"refresh", true}}, 2},
  };
  for (const auto& [params, runs] : cases) {
    auto got = list(params);
    ASSERT_TRUE(got) << params.dump();
    EXPECT_EQ(goose_runs(), runs) << params.dump();
    EXPECT_EQ(entry(got->body, "goose")->at("version"), runs == 1 ? "goose 1.0.0" : "goose 1.1.0")
        << params.dump();
  }
}

BackendProbe probe_of(const std::string& id, bool ok, std::optional<std::string> version) {
  return BackendProbe{.id = id, .name = id, .ok = ok, .version = std::move(version)};
}

// A backend goes stale when it becomes usable or its version changes while it is usable. Going
// stale raises its generation and drops the time of its last failure; an option probe starts only
// if options were cached for it.
TEST_F(BackendListTest, NewListMarksChangedBackendsStale) {
  // Opened at once, because this test counts probes and does not need to hold them.
  reader_.release.set();
  // The first list of the process marks nothing and only seeds versions not yet seen.
  shared().probe_states.lock()->emplace("codex", agent::BackendProbeState{});
  apply_backend_probes(shared(), {probe_of("codex", true, "1.0"), probe_of("gemini", false, std::nullopt)});
  {
    // The scope gives the lock back before the next list is applied, which updates these same
    // states.
    auto states = shared().probe_states.lock();
    EXPECT_EQ(states->at("codex").seen_version, "1.0");
    EXPECT_FALSE(states->at("codex").changed);
    // A backend with neither a state nor a version gets no entry from the first list.
    EXPECT_FALSE(states->contains("gemini"));
  }

  // Gemini now has cached options and codex has none, which is why the two stale rows expect 1 and
  // 0 probes.
  cache_options("gemini");
  struct Case {
    const char* what;
    BackendProbe next;
    bool stale;
    int probes;  // option probes started by the list
  };
  // The rows build on each other, each replacing one entry of the list the row before left. Gemini
  // goes from unusable to 0.9 and then to an unusable 0.8; codex goes from 1.0 to 1.1.
  const Case cases[] = {
      {"unchanged", probe_of("codex", true, "1.0"), false, 0},
      {"installed, options cached", probe_of("gemini", true, "0.9"), true, 1},
      {"version changed, options never cached", probe_of("codex", true, "1.1"), true, 0},
      {"version changed while not ok", probe_of("gemini", false, "0.8"), false, 0},
  };
  for (const auto& c : cases) {
    const auto before_calls = reader_.calls.load();
    std::uint64_t generation = 0;
    {
      auto states = shared().probe_states.lock();
      // Creates the state for gemini, which has none after the first list.
      auto& s = (*states)[c.next.id];
      s.changed = false;
      // A failure time is planted so that its removal can be seen: it must be gone exactly when
      // the backend was marked stale.
      s.failed_at = std::chrono::steady_clock::now();
      generation = s.generation;
    }
    // Works on a copy; the lock is released at the end of the statement.
    auto kept = *shared().probe_cache.lock();
    std::ranges::replace_if(
        *kept, [&](const BackendProbe& p) { return p.id == c.next.id; }, c.next);
    apply_backend_probes(shared(), *kept);
    // Option probes run in the background, so they must end before the calls are counted.
    detail::join_probe_tasks(sync::deadline_after(10s));
    auto states = shared().probe_states.lock();
    const auto& s = states->at(c.next.id);
    EXPECT_EQ(s.changed, c.stale) << c.what;
    EXPECT_EQ(s.generation, generation + (c.stale ? 1 : 0)) << c.what;
    EXPECT_EQ(s.failed_at.has_value(), !c.stale) << c.what;
    EXPECT_EQ(reader_.calls.load() - before_calls, c.probes) << c.what;
  }
  // The version is remembered even from a probe that was not ok, though that marked nothing stale.
  EXPECT_EQ(known_backend_version(shared(), "gemini"), "0.8");
}

TEST_F(BackendListTest, WhenAnOptionProbeIsDue) {
  using Clock = std::chrono::steady_clock;
  // One starting point for all rows. The ages keep clear of the limits, so the little time the
  // test itself takes does not tip a row.
  const auto now = Clock::now();
  auto state = [&](auto&& edit) {
    agent::BackendProbeState s;
    // Matches the fingerprint 7 and version "1.0" that the rows are checked with, so only the
    // edited field can change the answer.
    s.seen_fingerprint = 7;
    s.seen_version = "1.0";
    edit(s);
    return s;
  };
  struct Case {
    const char* what;
    agent::BackendProbeState s;
    std::optional<std::uint64_t> fingerprint;
    ProbeDue want;
  };
  // A success is good for the 900 s passed in: at 100 s nothing is due, at 900 s it is. A failure
  // cools down for 60 s: at 30 s the probe is due but held back, at 61 s it may run. A changed
  // fingerprint lifts the cool-down, and a stale mark makes a fresh success due. An unknown
  // fingerprint counts as no change.
  const Case cases[] = {
      {"never probed, failed 30 s ago", state([&](auto& s) { s.failed_at = now - 30s; }), 7, {true, true}},
      {"never probed, failed 61 s ago", state([&](auto& s) { s.failed_at = now - 61s; }), 7, {true, false}},
      {"failed 30 s ago, fingerprint changed",
       state([&](auto& s) { s.failed_at = now - 30s; }),
       8,
       {true, false}},
      {"probed 100 s ago", state([&](auto& s) { s.probed_at = now - 100s; }), 7, {false, false}},
      {"probed 900 s ago", state([&](auto& s) { s.probed_at = now - 900s; }), 7, {true, false}},
      {"probed 100 s ago, stale",
       state([&](auto& s) { s.probed_at = now - 100s, s.changed = true; }),
       7,
       {true, false}},
      {"probed 100 s ago, fingerprint unknown",
       state([&](auto& s) { s.probed_at = now - 100s; }),
       std::nullopt,
       {false, false}},
  };
  for (const auto& c : cases) {
    const auto got = check_probe_state(&c.s, c.fingerprint, "1.0", 900s);
    EXPECT_EQ(got.due, c.want.due) << c.what;
    EXPECT_EQ(got.cooling, c.want.cooling) << c.what;
  }
  // The cool-down is a setting tests may shorten.
  const auto failed = state([&](auto& s) { s.failed_at = now - 2s; });
  EXPECT_TRUE(check_probe_state(&failed, 7, "1.0", 900s).cooling);
  // The setting belongs to no runtime, so it is put back to 60 s below for the tests that follow.
  // With 1 s, the failure 2 s ago no longer cools.
  detail::set_cool_down(1s);
  EXPECT_FALSE(check_probe_state(&failed, 7, "1.0", 900s).cooling);
  detail::set_cool_down(60s);

  const auto probed = state([&](auto& s) { s.probed_at = now - 100s; });
  // At 100 s the age alone would not make it due; the step from 1.0 to 1.1 does.
  EXPECT_TRUE(check_probe_state(&probed, 7, "1.1", 900s).due) << "version changed";
  // No state at all means never probed.
  EXPECT_TRUE(check_probe_state(nullptr, std::nullopt, std::nullopt, 900s).due);

  // An unforced schedule inside the cool-down returns at once without probing.
  const auto fp = current_fingerprint(shared(), "codex");
  ASSERT_TRUE(fp);
  (*shared().probe_states.lock())["codex"] = state([&](auto& s) {
    // The current fingerprint is stored, as a different one would end the cool-down and let the
    // probe run.
    s.seen_fingerprint = fp;
    s.seen_version.reset();
    s.failed_at = now - 30s;
  });
  // The latch is still closed in this test, so a probe started here would hang instead of
  // returning.
  EXPECT_TRUE(run_backend_probe(shared(), "codex", false));
  EXPECT_EQ(reader_.calls.load(), 0);
  EXPECT_EQ(current_fingerprint(shared(), "no-such-backend"), std::nullopt);
}

TEST_F(BackendListTest, CallersDuringAProbeShareItAndAForcedOneRunsItsOwn) {
  // Only the first probe fails. The second call lies past the end of the list and succeeds, which
  // tells the two outcomes apart.
  reader_.outcomes = {fail(error::Error::msg("no options today"))};
  // Sized before the threads start: each writes its own element and the vector never moves.
  std::vector<std::optional<Result<void>>> plain(3);
  std::vector<std::thread> threads;
  threads.emplace_back([&] { plain[0] = run_backend_probe(shared(), "codex", false); });
  // The first probe must be running and held before the others come, or one of them could start
  // it.
  ASSERT_TRUE(testing::eventually([&] { return reader_.calls.load() == 1; }));
  threads.emplace_back([&] { plain[1] = run_backend_probe(shared(), "codex", false); });
  threads.emplace_back([&] { plain[2] = run_backend_probe(shared(), "codex", false); });
  std::optional<Result<void>> forced;
  threads.emplace_back([&] { forced = run_backend_probe(shared(), "codex", true); });
  EXPECT_TRUE(testing::eventually([&] {
    auto states = shared().probe_states.lock();
    const auto& s = (*states)["codex"];
    // Two plain callers and the forced one have joined. The forced caller also waits for the
    // running probe, but then starts its own.
    return s.inflight && s.inflight->joined == 3;
  }));
  reader_.release.set();
  for (auto& t : threads) t.join();
  for (const auto& got : plain) {
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().fmt(), "no options today");
  }
  ASSERT_TRUE(*forced) << "the forced caller got the outcome of the probe it found running";
  // One probe for the three plain callers, one for the forced caller.
  EXPECT_EQ(reader_.calls.load(), 2);
  auto states = shared().probe_states.lock();
  EXPECT_FALSE(states->at("codex").inflight.has_value());
  EXPECT_EQ(states->at("codex").probe_seq, 2U);
}

// An exception from the reader becomes an ordinary error with its text, and the running mark is
// cleared; if it stayed, later callers would wait for a probe that never ends.
TEST_F(BackendListTest, AProbeThatThrowsLeavesNothingRunning) {
  set_config_reader(
      [](state::RuntimeState&, const std::string&) -> Result<void> { throw std::runtime_error("crashed"); });
  const auto got = run_backend_probe(shared(), "codex", true);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().fmt(), "crashed");
  EXPECT_FALSE(shared().probe_states.lock()->at("codex").inflight.has_value());
  set_config_reader(reader_.reader());
  reader_.release.set();
  EXPECT_TRUE(run_backend_probe(shared(), "codex", true));
  // The throwing reader is not counted, so 1 means that the second call really ran a probe.
  EXPECT_EQ(reader_.calls.load(), 1);
}

// -------------------------------------------------------------------------------------------
// Upgrades

// codex as an override program: `update` ends with `status`, `--version` then answers `version`;
// with no version the update removes the program, which leaves codex unusable.
void fake_codex_update(ScopedEnv& env, const std::filesystem::path& stub, int status,
                       const std::string& version) {
  // The error text is printed whatever the status, so it must not matter when the update ends with
  // 0. The program rm is called by its full path because PATH does not hold it.
  write_program(stub, "case \"$1\" in --version) echo '" + version + "';; update) " +
                          (version.empty() ? std::string("/bin/rm -f \"$0\"; ") : std::string()) +
                          "echo 'disk full' >&2; exit " + std::to_string(status) + ";; esac");
  env.set("VESK_BACKEND_BIN_CODEX", stub.string());
}

TEST_F(BackendListTest, UpgradePutsTheFreshProbeInTheListAndProbesItsOptionsAgain) {
  // The id is read from "id" only; another key leaves it missing.
  EXPECT_EQ(upgrade_backend(*rt_, Params(Json{{"backend", "codex"}})).error().fmt(), "missing id");

  const auto stub = dir_ / "codex-stub";
  const BackendProbe other{.id = "goose", .name = "Goose", .ok = true};
  struct Case {
    const char* what;
    int status;
    std::string version;
    std::optional<std::vector<BackendProbe>> kept;  // the list before the upgrade
    std::optional<std::string> error;
    bool reprobed;  // the fresh probe works: options marked stale and probed again
  };
  // A failed update is an error and changes nothing. One that ends with 0 succeeds even if the
  // program is then broken: the list shows the backend as not ok and its options are not probed.
  const Case cases[] = {
      {"update fails", 3, "1.0.0", std::vector<BackendProbe>{other}, "Couldn't update Codex: disk full",
       false},
      {"codex missing from the kept list", 0, "2.0.0", std::vector<BackendProbe>{other}, std::nullopt, true},
      {"codex in the kept list", 0, "2.1.0",
       std::vector<BackendProbe>{BackendProbe{.id = "codex", .name = "Codex"}, other}, std::nullopt, true},
      {"broken after the update", 0, "", std::vector<BackendProbe>{other}, std::nullopt, false},
      {"no list kept", 0, "2.2.0", std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_codex_update(env_, stub, c.status, c.version);
    *shared().probe_cache.lock() = c.kept;
    // Cleared for each row, so the generation counts from 0 and must be exactly 1 after an update
    // that worked.
    shared().probe_states.lock()->clear();
    const int probes_before = reader_.calls.load();
    reader_.release.set();

    auto got = upgrade_backend(*rt_, Params(Json{{"id", "codex"}}));

    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().fmt(), *c.error);
      EXPECT_EQ(*shared().probe_cache.lock(), c.kept) << "a failed upgrade leaves the list alone";
      EXPECT_TRUE(shared().probe_states.lock()->empty());
      continue;
    }
    ASSERT_TRUE(got) << got.error().fmt();
    const Json& body = got->body;
    EXPECT_EQ(body.at("backend").at("id"), "codex");
    // An empty version means that the update removed the program, so the fresh probe finds nothing
    // usable.
    EXPECT_EQ(body.at("backend").at("ok"), !c.version.empty());
    const Json* listed = entry(body, "codex");
    ASSERT_NE(listed, nullptr);
    EXPECT_EQ(*listed, body.at("backend"));
    if (c.kept) {
      // Replaced in place, or appended.
      std::vector<std::string> ids;
      for (const auto& b : body.at("backends")) ids.push_back(b.at("id"));
      std::vector<std::string> want;
      for (const auto& b : *c.kept) want.push_back(b.id);
      if (std::ranges::find(want, "codex") == want.end()) want.push_back("codex");
      // A kept entry holds its place, so codex stays before goose; a missing one goes to the end,
      // after goose.
      EXPECT_EQ(ids, want);
    } else {
      EXPECT_GT(body.at("backends").size(), 2U) << "a full probe of every backend";
    }
    const auto kept = *shared().probe_cache.lock();
    ASSERT_TRUE(kept);
    const auto in_cache = std::ranges::find(*kept, "codex", &BackendProbe::id);
    ASSERT_NE(in_cache, kept->end());
    EXPECT_EQ(in_cache->to_json(), body.at("backend"));

    if (c.reprobed) {
      // The probe starts in the background, so the count is awaited. No options are cached in this
      // test: unlike a new list, an upgrade probes them all the same.
      EXPECT_TRUE(testing::eventually([&] { return reader_.calls.load() == probes_before + 1; }));
      detail::join_probe_tasks(sync::deadline_after(10s));
      EXPECT_EQ(shared().probe_states.lock()->at("codex").generation, 1U);
    } else {
      // Waits for background tasks first, so a probe started by mistake would already be in the
      // count.
      detail::join_probe_tasks(sync::deadline_after(10s));
      EXPECT_EQ(reader_.calls.load(), probes_before);
      EXPECT_FALSE(shared().probe_states.lock()->contains("codex"));
    }
  }
}

}  // namespace
}  // namespace talvo::runtime
