// A benchmark main that also prints how each benchmark compares with its floor. A floor is the
// benchmark of the same name with "_Floor" added to the function name ("BM_RoundTrip" and
// "BM_RoundTrip_Floor/threads:1" pair up by the rest of the name). The compared figure is the
// counter named by `counter` when both runs have it, else the real time per iteration. A benchmark
// that measures its own floor reports the ratio itself as the counter "x_floor", printed as is.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace talvo::bench {

// Milliseconds of a span of the steady clock.
inline double ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The middle of the values (the upper of the two middle ones for an even count); 0 for none.
inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

// For a benchmark that times its floor itself in each iteration: the floor's mean per iteration
// ("floor_ms") and the benchmark's own time as a multiple of it ("x_floor").
inline void report_own_floor(benchmark::State& state, double floor_total_ms, double own_total_ms) {
  state.counters["floor_ms"] = floor_total_ms / static_cast<double>(state.iterations());
  if (floor_total_ms > 0) state.counters["x_floor"] = own_total_ms / floor_total_ms;
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::string counter) : counter_(std::move(counter)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      if (const auto own = run.counters.find("x_floor"); own != run.counters.end()) {
        own_.push_back({run.benchmark_name(), own->second.value});
      }
      const auto it = run.counters.find(counter_);
      const double value = it != run.counters.end() ? it->second.value : run.GetAdjustedRealTime();
      seen_.push_back({run.benchmark_name(), value});
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::map<std::string, double> floors;
    for (const auto& [name, value] : seen_) {
      if (const auto at = name.find("_Floor"); at != std::string::npos) {
        floors[name.substr(0, at) + name.substr(at + 6)] = value;
      }
    }
    for (const auto& [name, ratio] : own_) {
      std::printf("ratio %-50s %6.2fx the floor\n", name.c_str(), ratio);
    }
    for (const auto& [name, value] : seen_) {
      const auto floor = floors.find(name);
      if (floor == floors.end() || floor->second <= 0) continue;
      std::printf("ratio %-50s %6.2fx the floor\n", name.c_str(), value / floor->second);
    }
    std::fflush(stdout);
  }

 private:
  std::string counter_;
  std::vector<std::pair<std::string, double>> seen_;
  std::vector<std::pair<std::string, double>> own_;
};

inline int run_with_ratios(int argc, char** argv, std::string counter) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(std::move(counter));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace talvo::bench
