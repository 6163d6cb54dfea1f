// Subscription quotas on a runtime object whose vendors are one loopback server answering every
// path 300 ms late, with a keychain stand-in and credentials for all six probes:
// - First: a `backend_quota` with nothing cached (every probe runs, in parallel) next to the
//   slowest single curl run against the same server, measured in the same iterations.
// - Cached: a `backend_quota` answered from the kept list next to the two things a cached answer
//   must do, measured in the same iterations: one look at the gateway's folder (absent here) and
//   one copy of the kept list's JSON. That is the least a program answering from a kept list does:
//   whether the gateway is there can change between two answers, so it is looked at each time, and
//   the answer is the list's JSON; the request's own parsing and dispatch are the runtime's cost.
// Each reports its floor ("floor_ms") and ratio ("x_floor"); the cached one the medians'.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../tests/support/loopback_http.h"
#include "base/system/fs.h"
#include "base/system/proc.h"
#include "runtime/runtime.h"
#include "support/data_root.h"
#include "support/ratios.h"
#include "usage/quota_http.h"
#include "usage/quota_probes.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using talvo::Json;

using talvo::bench::ms;

void write(const stdfs::path& path, const std::string& text, bool program = false) {
  stdfs::create_directories(path.parent_path());
  (void)talvo::fs::write_atomic(path, text, program ? 0755 : 0644);
}

struct Fixture {
  talvo::bench::TempRoot root{"talvo-quota-bench"};
  talvo::testing::LoopbackHttp server;
  stdfs::path home = root.dir / "home";
  std::vector<std::string> paths;

  Fixture() {
    const stdfs::path bin = root.dir / "bin";
    write(bin / "security",
          "#!/bin/sh\ns=; a=\nwhile [ $# -gt 0 ]; do case \"$1\" in -s) s=\"$2\"; shift;; -a) a=\"$2\"; "
          "shift;; esac; "
          "shift; done\nf='" +
              (root.dir / "keychain").string() +
              "'/\"$s\"\n[ -n \"$a\" ] && f=\"$f@$a\"\n"
              "[ -f \"$f\" ] || exit 44\ncat \"$f\"\n",
          true);
    write(root.dir / "keychain" / "Claude Code-credentials", R"({"claudeAiOauth":{"accessToken":"c"}})");
    write(root.dir / "keychain" / "cursor-access-token", "t");
    write(root.dir / "keychain" / "gemini@antigravity", R"({"access_token":"a"})");
    write(home / ".kimi-code" / "credentials" / "kimi-code.json",
          fmt::format(R"({{"access_token":"k","expires_at":{}}})", talvo::quota::now_secs() + 86400));
    write(home / ".grok" / "auth.json", R"({"http://127.0.0.1:1":{"key":"g"}})");
    ::setenv("TALVO_PROGRAM_SECURITY", (bin / "security").c_str(), 1);
    ::setenv("TALVO_PROGRAM_SCUTIL", (bin / "no-scutil").c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    const std::string ok = "{}";
    paths = {"/api/oauth/usage",
             "/coding/v1/usages",
             "/v1/billing?format=credits",
             "/v1/billing",
             "/aiserver.v1.DashboardService/GetCurrentPeriodUsage",
             "/aiserver.v1.DashboardService/GetPlanInfo",
             "/v1internal:retrieveUserQuotaSummary",
             "/v1internal:fetchAvailableModels"};
    for (const auto& p : paths) server.on(p, {.body = ok});
    server.on("/v1/billing?format=credits", {.body = R"({"config":{"creditUsagePercent":5}})"});
    server.on("/v1internal:retrieveUserQuotaSummary",
              {.body = R"({"buckets":[{"bucketId":"gemini-x","window":"5h","remainingFraction":0.5}]})"});
    server.delay_all(std::chrono::milliseconds(300));
  }

  std::shared_ptr<talvo::runtime::Runtime> runtime() {
    talvo::paths::Paths p;
    p.root = root.dir / "data";
    p.worktrees = root.dir / "worktrees";
    p.projects = root.dir / "projects";
    p.tasks = root.dir / "tasks";
    p.adapters = root.dir / "adapters";
    talvo::paths::RuntimeConfig config;
    config.accounts = false;
    config.probe_at_start = false;
    config.latest_lookups = false;
    config.quota_addresses = *talvo::paths::loopback_quota_addresses(server.base());
    auto rt = talvo::runtime::Runtime::create(p, config, nullptr);
    if (!rt) std::abort();
    return *rt;
  }

  // The slowest of the single curl runs the probes make, one after another.
  Clock::duration slowest_curl() {
    Clock::duration worst{};
    for (const auto& path : paths) {
      const auto t0 = Clock::now();
      (void)talvo::quota::curl_json(server.base() + path, {});
      worst = std::max(worst, Clock::now() - t0);
    }
    return worst;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void report(benchmark::State& state, double floor, double own) {
  state.counters["floor_ms"] = floor / static_cast<double>(state.iterations());
  state.counters["x_floor"] = own / floor;
}

void BM_QuotaFirst(benchmark::State& state) {
  auto& f = fixture();
  double own = 0, floor = 0;
  for (auto _ : state) {
    auto rt = f.runtime();
    talvo::quota::detail::forget_agy_cache();
    const auto t0 = Clock::now();
    auto got = rt->backend_quota(false);
    const auto t1 = Clock::now();
    if (!got || got->at("quota").size() < 5) state.SkipWithError("the quota list is short");
    own += ms(t1 - t0);
    floor += ms(f.slowest_curl());
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  report(state, floor, own);
}

void BM_QuotaCached(benchmark::State& state) {
  auto& f = fixture();
  auto rt = f.runtime();
  const auto first = rt->backend_quota(false);
  if (!first) state.SkipWithError("no first list");
  // The list as the runtime keeps it, and where the gateway's folder would be.
  const Json kept = first ? first->at("quota") : Json();
  const std::string gateway = (f.home / ".config" / "orrin").string();
  // Per iteration: an answer takes a few microseconds, so that one pause of the thread on a busy
  // machine would outweigh a whole run's sum; the ratio is of the medians.
  std::vector<double> own, floor;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto got = rt->dispatch("backend_quota", Json::object());
    const auto t1 = Clock::now();
    struct stat st {};
    const bool there = ::stat(gateway.c_str(), &st) == 0;
    Json copy = kept;
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(there);
    benchmark::DoNotOptimize(copy);
    if (!got || got->at("quota") != kept) state.SkipWithError("the cached answer differs from the kept list");
    own.push_back(ms(t1 - t0));
    floor.push_back(ms(t2 - t1));
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  const double floor_ms = talvo::bench::median(floor);
  state.counters["floor_ms"] = floor_ms;
  if (floor_ms > 0) state.counters["x_floor"] = talvo::bench::median(own) / floor_ms;
}

BENCHMARK(BM_QuotaFirst)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuotaCached)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return talvo::bench::run_with_ratios(argc, argv, ""); }
