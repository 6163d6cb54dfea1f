// Replays the committed inputs of one fuzz target without libFuzzer: every file of
// fuzz/corpus/<target>/ and fuzz/regressions/<target>/ goes through the target once. The normal
// sanitizer build runs this as a test, so a mended crash stays mended without fuzzing in CI.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

// `targets.inc` is included twice with this macro defined anew each time: here an entry declares
// its target's C function, below it becomes a row of `kTargets`. One entry in the list thus gives
// both, and the two cannot drift apart.
#define TALVO_FUZZ_TARGET(name) extern "C" int talvo_fuzz_##name(const std::uint8_t* data, std::size_t size);
#include "targets.inc"
#undef TALVO_FUZZ_TARGET

namespace {

struct Target {
  std::string_view name;
  int (*run)(const std::uint8_t*, std::size_t);
};

constexpr Target kTargets[] = {
#define TALVO_FUZZ_TARGET(name) {#name, talvo_fuzz_##name},
#include "targets.inc"
#undef TALVO_FUZZ_TARGET
};

// A missing folder gives an empty list: the iterator reports the failure in `ec` and equals the
// end. Directory order is unspecified, so the paths are sorted to replay in a steady order.
std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.is_regular_file()) out.push_back(e.path());
  std::ranges::sort(out);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <target>\n", argv[0]);
    return 2;
  }
  const std::string_view name = argv[1];
  const auto* target = std::ranges::find(kTargets, name, &Target::name);
  if (target == std::end(kTargets)) {
    std::fprintf(stderr, "no fuzz target %s\n", argv[1]);
    return 2;
  }
  const std::filesystem::path root = std::filesystem::path(TALVO_SOURCE_DIR) / "fuzz";
  const auto corpus = files_in(root / "corpus" / name);
  // An empty corpus fails the run, or a misspelt folder would pass as a replay of nothing. The
  // regressions folder may be missing.
  if (corpus.empty()) {
    std::fprintf(stderr, "%s: the corpus folder is empty or missing\n", argv[1]);
    return 1;
  }
  auto inputs = corpus;
  for (auto& p : files_in(root / "regressions" / name)) inputs.push_back(std::move(p));
  for (const auto& p : inputs) {
    std::ifstream in(p, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that did not open has the fail bit without the end bit and stops the run here.
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "%s: cannot read %s\n", argv[1], p.c_str());
      return 1;
    }
    target->run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  std::printf("%s: replayed %zu inputs\n", argv[1], inputs.size());
  return 0;
}
