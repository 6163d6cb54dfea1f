// Transcript speed: folding streamed message chunks and tool-call updates into a transcript, and
// paging the end of a long transcript, each next to its floor measured in the same run (appending
// the same bytes to one string; slicing a vector of the same size). The chunk fold runs at two
// sizes: the time per chunk must stay flat as the message grows (text is appended in place).
//
// A live update is folded right after it was parsed, while it is still in cache; the benchmarks
// model that by cycling through a thousand distinct parsed updates rather than walking a hundred
// megabytes of cold JSON trees, which would measure memory latency instead of the fold.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agents/transcript_cache.h"
#include "agents/transcript_fold.h"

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

std::vector<std::string> chunk_texts(const std::vector<Json>& updates) {
  std::vector<std::string> texts;
  for (const auto& u : updates) texts.push_back(u["update"]["content"]["text"].get<std::string>());
  return texts;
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

void BM_FoldTextChunks(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto updates = text_chunks(kDistinct);
  for (auto _ : state) {
    std::vector<Block> blocks;
    for (std::size_t i = 0; i < n; ++i) talvo::transcript::apply_update(blocks, updates[i % kDistinct]);
    benchmark::DoNotOptimize(blocks);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_Floor_AppendChunkBytes(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto texts = chunk_texts(text_chunks(kDistinct));
  for (auto _ : state) {
    std::string all;
    for (std::size_t i = 0; i < n; ++i) all += texts[i % kDistinct];
    benchmark::DoNotOptimize(all);
  }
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

void BM_Floor_AppendToolBytes(benchmark::State& state) {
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

// The floor: copying the last 50 elements out of a vector of 20,000 strings of the same texts.
void BM_Floor_SliceVector(benchmark::State& state) {
  std::vector<std::string> items;
  for (const auto& b : long_transcript()) items.push_back(talvo::transcript::to_text(b));
  for (auto _ : state) {
    std::vector<std::string> out(items.end() - kPageSize, items.end());
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPageSize));
}

BENCHMARK(BM_FoldTextChunks)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Floor_AppendChunkBytes)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FoldToolCallUpdates)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Floor_AppendToolBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageLast50)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NarrowLast50)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Floor_SliceVector)->Unit(benchmark::kMicrosecond);

}  // namespace
