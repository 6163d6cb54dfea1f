// The hand-written readers of agent lines against the vectorised JSON parser already linked, on
// the same 100,000 lines an agent writes (text chunks, tool call updates, answers to requests;
// one in four with text beyond ASCII), held in memory before anything is timed:
// - BM_AgentLineCheck: the scanner's check of each line (the grammar, the strings' UTF-8 and
//   escapes, the numbers, building nothing); its floor parses each line with the vectorised
//   parser, which checks all of that and also builds its tape.
// - BM_Utf8Check: the UTF-8 check of each line, as the read loops make it before a line is read;
//   its floor is the vectorised parser's own UTF-8 check of the same lines.
// - BM_Utf8CheckLarge: the same checks of the lines joined into one text of about 25 MB, as a
//   file is checked whole.
// A ratio over 1 is the hand-written reader taking longer than the library for the same answer.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <simdjson.h>

#include "agents/acp/acp_scan.h"
#include "base/common/text.h"
#include "support/ratios.h"

namespace {

using namespace talvo;

constexpr std::size_t kLines = 100'000;

// The lines, one after another in one buffer padded for the vectorised parser, and where each is.
struct Lines {
  std::string text;
  std::vector<std::string_view> lines;

  Lines() {
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    for (std::size_t i = 0; i < kLines; ++i) {
      const std::size_t start = text.size();
      const char* words =
          i % 4 == 3 ? "réponse → écrite, ünïcode ✓ 🚀" : "of the answer, streamed as the model writes it";
      switch (i % 8) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4:
          text += fmt::format(
              R"({{"jsonrpc":"2.0","method":"session/update","params":{{"sessionId":"sess-0b44b978-6acb-4d5e",)"
              R"("update":{{"sessionUpdate":"agent_message_chunk","content":{{"type":"text","text":"chunk {} {}"}}}}}}}})",
              i, words);
          break;
        case 5:
        case 6:
          text += fmt::format(
              R"({{"jsonrpc":"2.0","method":"session/update","params":{{"sessionId":"sess-0b44b978-6acb-4d5e",)"
              R"("update":{{"sessionUpdate":"tool_call_update","toolCallId":"call_{}","status":"completed",)"
              R"("rawInput":{{"command":["rg","-n","parse_line","src/"],"timeout":120000}},)"
              R"("content":[{{"type":"content","content":{{"type":"text","text":"src/a.cpp:{}: \"{}\"\n"}}}}],)"
              R"("locations":[{{"path":"/home/me/app/src/a.cpp","line":{}}}],"score":-1.25e-3}}}}}})",
              i, i % 997, words, i % 997);
          break;
        default:
          text += fmt::format(
              R"({{"jsonrpc":"2.0","id":{},"result":{{"stopReason":"end_turn","usage":{{"inputTokens":{},)"
              R"("outputTokens":{},"cached":true,"ratio":0.{}}},"note":null,"text":"{}"}}}})",
              i, 1000 + i, 10 + i % 100, i % 10, words);
          break;
      }
      spans.emplace_back(start, text.size() - start);
      text += '\n';
    }
    text.append(simdjson::SIMDJSON_PADDING, ' ');
    for (const auto& [start, size] : spans) lines.emplace_back(text.data() + start, size);
  }

  std::string_view joined() const {
    return std::string_view(text).substr(0, text.size() - simdjson::SIMDJSON_PADDING);
  }
};

const Lines& lines() {
  static const Lines l;
  return l;
}

// Times `passes` on each line; every line must pass.
template <class Passes>
void each_line(benchmark::State& state, Passes&& passes) {
  const auto& l = lines();
  std::size_t passed = 0;
  for (auto _ : state) {
    passed = 0;
    for (const auto line : l.lines) passed += passes(line);
    benchmark::DoNotOptimize(passed);
  }
  if (passed != kLines) state.SkipWithError("a line was refused");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kLines));
}

// Times `passes` on the lines joined into one text, which must pass.
template <class Passes>
void whole_text(benchmark::State& state, Passes&& passes) {
  const std::string_view all = lines().joined();
  bool valid = false;
  for (auto _ : state) {
    valid = passes(all);
    benchmark::DoNotOptimize(valid);
  }
  if (!valid) state.SkipWithError("the text was refused");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
}

bool simdjson_utf8(std::string_view text) { return simdjson::validate_utf8(text.data(), text.size()); }

void BM_AgentLineCheck(benchmark::State& state) { each_line(state, acp::scan::check); }

void BM_AgentLineCheck_Floor(benchmark::State& state) {
  simdjson::dom::parser parser;
  each_line(state, [&](std::string_view line) {
    simdjson::dom::element root;
    return parser.parse(line.data(), line.size(), false).get(root) == simdjson::SUCCESS;
  });
}

void BM_Utf8Check(benchmark::State& state) { each_line(state, text::is_utf8); }
void BM_Utf8Check_Floor(benchmark::State& state) { each_line(state, simdjson_utf8); }
void BM_Utf8CheckLarge(benchmark::State& state) { whole_text(state, text::is_utf8); }
void BM_Utf8CheckLarge_Floor(benchmark::State& state) { whole_text(state, simdjson_utf8); }

BENCHMARK(BM_AgentLineCheck_Floor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AgentLineCheck)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Utf8Check_Floor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Utf8Check)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Utf8CheckLarge_Floor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Utf8CheckLarge)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return talvo::bench::run_with_ratios(argc, argv, ""); }
