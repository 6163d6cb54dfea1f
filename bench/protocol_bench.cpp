// Frame codec speed: reading and writing a typical request line and a typical event line, next to
// the floor of parsing the same bytes with the JSON library alone (run in the same process, so the
// two numbers compare directly).
#include <benchmark/benchmark.h>

#include "support/ratios.h"
#include "wire/protocol.h"

namespace {

using talvo::Json;
using talvo::protocol::Frame;

const std::string kRequest =
    R"({"kind":"req","v":12,"id":"4f0c2a7e-3b9d-4e51-9a52-1c8e2f0b7d11","method":"send","params":)"
    R"({"agent_id":"a-7f3e","attachments":[],"from_agent":null,"text":"Please run the test suite and )"
    R"(fix whatever fails in src/parser.cpp. Keep the public interface unchanged.","worktree_id":"w-12"}})";

const std::string kEvent =
    R"({"kind":"event","v":12,"method":"agent.update","params":{"agent_id":"a-7f3e","block":{"id":"b-311",)"
    R"("kind":"assistant","seq":311,"text":"I ran the suite: 3 failures in parser_test.cpp, all from the )"
    R"(new escape handling. Fixing the lexer now."},"seq":311,"ts":1765700000123}})";

void BM_FrameRoundTrip(benchmark::State& state, const std::string& line) {
  for (auto _ : state) {
    auto frame = Frame::parse(line);
    benchmark::DoNotOptimize(frame);
    std::string out = frame->to_line();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

void BM_FrameRoundTrip_Floor(benchmark::State& state, const std::string& line) {
  for (auto _ : state) {
    Json v = Json::parse(line);
    benchmark::DoNotOptimize(v);
    std::string out = v.dump();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

BENCHMARK_CAPTURE(BM_FrameRoundTrip, request, kRequest);
BENCHMARK_CAPTURE(BM_FrameRoundTrip_Floor, request, kRequest);
BENCHMARK_CAPTURE(BM_FrameRoundTrip, event, kEvent);
BENCHMARK_CAPTURE(BM_FrameRoundTrip_Floor, event, kEvent);

}  // namespace

int main(int argc, char** argv) { return talvo::bench::run_with_ratios(argc, argv, ""); }
