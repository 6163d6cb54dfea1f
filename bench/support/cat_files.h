// The floor of the benchmarks that read files: `cat` of the same files, its output thrown away.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace talvo::bench {

// Runs `cat` over `files` (their names listed in the scratch file `list`) and gives how long it took.
inline std::chrono::steady_clock::duration cat_files(const std::filesystem::path& list,
                                                     const std::vector<std::filesystem::path>& files) {
  {
    std::FILE* out = std::fopen(list.c_str(), "w");
    for (const auto& f : files) std::fprintf(out, "%s\n", f.c_str());
    std::fclose(out);
  }
  const std::string cmd = "xargs -d '\\n' cat < '" + list.string() + "' > /dev/null";
  const auto t0 = std::chrono::steady_clock::now();
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cat failed\n");
  return std::chrono::steady_clock::now() - t0;
}

}  // namespace talvo::bench
