// The transcript fold: each input line that parses is one session update. Folding never fails,
// is deterministic, and the transcript it makes is written as text that reads back to itself.
// Lines that are typed text chunks fold the same way in typed form.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "agents/transcript/transcript_fold.h"
#include "base/json/json.h"
#include "core/agents/transcript.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvo;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<Json> updates;
  // The fold of each line's typed chunk where it is one, of its JSON elsewhere.
  std::vector<transcript::Block> typed;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    auto doc = json::parse(line);
    if (!doc) continue;
    if (auto chunk = acp::read_text_chunk(line)) {
      transcript::apply_text_chunk(typed, *chunk);
    } else {
      transcript::apply_update(typed, doc->root());
    }
    updates.push_back(std::move(doc->root()));
  }
  std::vector<transcript::Block> blocks;
  for (const auto& u : updates) transcript::apply_update(blocks, u);
  FUZZ_CHECK(transcript::fold_live(updates) == blocks);
  FUZZ_CHECK(typed == blocks);

  const std::string text = transcript::to_text(blocks);
  auto back = transcript::read_blocks(text);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(transcript::to_text(*back) == text);
  FUZZ_CHECK(transcript::to_json(*back) == transcript::to_json(blocks));
  return 0;
}
