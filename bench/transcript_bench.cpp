// Transcript speed: folding streamed message chunks and tool-call updates into a transcript, and
// paging the end of a long transcript.
//
// The chunk fold takes the agent's "session/update" lines as they arrive: each line is read as
// the agent reader reads it (a text chunk in typed form) and folded, next to its floor measured
// in the same iterations (the JSON library alone parsing the same lines and appending each
// chunk's text to one string); it reports the ratio ("x_floor"). It runs at two sizes: the time
// per chunk must stay flat as the message grows (text is appended in place). The lines cycle
// through a thousand distinct chunks, as a streamed reply's do.
//
// The tool-call fold and the paging compare with floors of their own (appending the same bytes to
// one string; slicing a vector of the same size). The tool-call fold cycles through a thousand
// distinct parsed updates rather than walking megabytes of cold JSON trees, which would measure
// memory latency instead of the fold.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agents/acp/acp.h"
#include "agents/transcript/transcript_cache.h"
#include "agents/transcript/transcript_fold.h"
#include "support/ratios.h"

namespace {

using talvo::Json;
using talvo::transcript::Block;

// A streamed chunk of about 40 bytes, as a backend sends it inside session/update params.
constexpr std::size_t kDistinct = 1000;

std::vector<Json> text_chunks(std::size_t n) {
  std::vector<Json> updates;
  updates.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    updates.push_back(
        Json{{"sessionId", "sess-1"},
             {"update",
              {{"sessionUpdate", "agent_message_chunk"},
               {"messageId", "msg_1"},
               {"content",
                {{"type", "text"},
                 {"text", "streamed words of the reply, chunk " + std::to_string(i % 1000)}}}}}});
  }
  return updates;
}

// The same updates as the lines an agent writes: one JSON-RPC notification each.
std::vector<std::string> update_lines(const std::vector<Json>& updates) {
  std::vector<std::string> lines;
  lines.reserve(updates.size());
  for (const auto& u : updates) {
    lines.push_back(Json{{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", u}}.dump());
  }
  return lines;
}

// Shell tool calls, each announced and then updated nine times (progress, output, status).
std::vector<Json> tool_updates(std::size_t n) {
  std::vector<Json> updates;
  updates.reserve(n);
  for (std::size_t i = 0; updates.size() < n; ++i) {
    const std::string id = "toolu_" + std::to_string(i);
    updates.push_back(
        Json{{"update",
              {{"sessionUpdate", "tool_call"},
               {"toolCallId", id},
               {"title", "cargo test -p lexer"},
               {"kind", "execute"},
               {"status", "pending"},
               {"rawInput", {{"command", "cargo test -p lexer"}, {"description", "Run the tests"}}}}}});
    for (int k = 0; k < 9 && updates.size() < n; ++k) {
      Json u{{"sessionUpdate", "tool_call_update"},
             {"toolCallId", id},
             {"status", k < 8 ? "in_progress" : "completed"}};
      u["content"] =
          Json::array({Json{{"type", "content"},
                            {"content",
                             {{"type", "text"},
                              {"text", "test lexer::escapes_" + std::to_string(k) +
                                           " ... ok\ntest lexer::numbers ... ok\ntest result: ok"}}}}});
      updates.push_back(Json{{"update", std::move(u)}});
    }
  }
  return updates;
}

std::vector<std::string> tool_texts(const std::vector<Json>& updates) {
  std::vector<std::string> texts;
  for (const auto& u : updates) {
    const auto& t = u["update"];
    if (t.contains("content")) texts.push_back(t["content"][0]["content"]["text"].get<std::string>());
  }
  return texts;
}

using Clock = std::chrono::steady_clock;

void BM_FoldTextChunks(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto lines = update_lines(text_chunks(kDistinct));
  std::vector<std::shared_ptr<const std::string>> shared;
  for (const auto& line : lines) shared.push_back(std::make_shared<const std::string>(line));
  double own = 0, floor = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::vector<Block> blocks;
    for (std::size_t i = 0; i < n; ++i) {
      const auto& line = shared[i % kDistinct];
      auto msg = talvo::acp::Rpc::read(line, 0, line->size());
      if (!msg || !msg->params) state.SkipWithError("a line did not parse");
      if (msg->chunk) {
        talvo::transcript::apply_text_chunk(blocks, *msg->chunk);
      } else {
        talvo::transcript::apply_update(blocks, *msg->params);
      }
    }
    auto t1 = Clock::now();
    std::string all;
    for (std::size_t i = 0; i < n; ++i) {
      const Json line = Json::parse(lines[i % kDistinct]);
      all += line["params"]["update"]["content"]["text"].get_ref<const std::string&>();
    }
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(blocks);
    benchmark::DoNotOptimize(all);
    own += std::chrono::duration<double>(t1 - t0).count();
    floor += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["floor_ms"] = floor * 1e3 / static_cast<double>(state.iterations());
  state.counters["x_floor"] = own / floor;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_FoldToolCallUpdates(benchmark::State& state) {
  // 100 calls of 10 updates each, folded ten times over: 10,000 updates. A call id that comes
  // again starts a block of its own, so every round adds its 100 tool blocks.
  const auto updates = tool_updates(kDistinct);
  for (auto _ : state) {
    std::vector<Block> blocks;
    for (std::size_t i = 0; i < 10'000; ++i) talvo::transcript::apply_update(blocks, updates[i % kDistinct]);
    benchmark::DoNotOptimize(blocks);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 10'000));
}

void BM_FoldToolCallUpdates_Floor(benchmark::State& state) {
  const auto texts = tool_texts(tool_updates(kDistinct));
  for (auto _ : state) {
    std::string all;
    for (std::size_t round = 0; round < 10; ++round)
      for (const auto& t : texts) all += t;
    benchmark::DoNotOptimize(all);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 10'000));
}

constexpr std::size_t kLongTranscript = 20'000;
constexpr std::size_t kPageSize = 50;

std::vector<Block> long_transcript() {
  std::vector<Block> blocks;
  blocks.reserve(kLongTranscript);
  for (std::size_t i = 0; i < kLongTranscript; ++i) {
    const std::string n = std::to_string(i);
    if (i % 4 == 0)
      blocks.emplace_back(Block::User{"please look at item " + n, {}, {}});
    else if (i % 4 == 1)
      blocks.emplace_back(
          Block::Assistant{"Looking at item " + n + "; the parser needs a change.", "msg_" + n});
    else
      blocks.emplace_back(
          Block::Tool{"toolu_" + n, "Read src/parser.rs", "completed", std::string(400, 'x'), std::nullopt});
  }
  return blocks;
}

// What "agent_history" does: the window before the end, with tool details cut for the client.
void BM_PageLast50(benchmark::State& state) {
  const auto blocks = long_transcript();
  for (auto _ : state) {
    const auto window = talvo::transcript::page(blocks, blocks.size(), kPageSize);
    auto out = talvo::transcript::cut_detail(window.blocks, 200);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPageSize));
}

void BM_NarrowLast50(benchmark::State& state) {
  const auto blocks = long_transcript();
  for (auto _ : state) {
    auto window = talvo::transcript::narrow(blocks, kPageSize, std::nullopt);
    benchmark::DoNotOptimize(window);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPageSize));
}

// The floor of both: copying the last 50 elements out of a vector of 20,000 strings of the same
// texts.
void slice_floor(benchmark::State& state) {
  std::vector<std::string> items;
  for (const auto& b : long_transcript()) items.push_back(talvo::transcript::to_text(b));
  for (auto _ : state) {
    std::vector<std::string> out(items.end() - kPageSize, items.end());
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPageSize));
}

void BM_PageLast50_Floor(benchmark::State& state) { slice_floor(state); }
void BM_NarrowLast50_Floor(benchmark::State& state) { slice_floor(state); }

BENCHMARK(BM_FoldTextChunks)->Arg(10'000)->Arg(100'000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FoldToolCallUpdates)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FoldToolCallUpdates_Floor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageLast50)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NarrowLast50)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageLast50_Floor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NarrowLast50_Floor)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return talvo::bench::run_with_ratios(argc, argv, ""); }
