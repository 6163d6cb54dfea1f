// The transcript fold: each input line that parses is one session update. Folding never fails,
// is deterministic, and the transcript it makes is written as text that reads back to itself.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "agents/transcript/transcript_fold.h"
#include "base/json.h"
#include "core/transcript.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvo;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<Json> updates;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (auto doc = json::parse(line)) updates.push_back(std::move(doc->root()));
  }
  std::vector<transcript::Block> blocks;
  for (const auto& u : updates) transcript::apply_update(blocks, u);
  FUZZ_CHECK(transcript::fold_live(updates) == blocks);

  const std::string text = transcript::to_text(blocks);
  auto back = transcript::read_blocks(text);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(transcript::to_text(*back) == text);
  FUZZ_CHECK(transcript::to_json(*back) == transcript::to_json(blocks));
  return 0;
}
