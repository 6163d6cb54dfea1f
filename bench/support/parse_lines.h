// The floor of the benchmarks that read JSON-lines logs: the least a program that counts anything
// in them must do, which is to read every file and parse each of its lines once with the vectorised
// JSON parser (the one the readers use), building nothing from what it parsed.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include <simdjson.h>

namespace talvo::bench {

// Reads each of `files` whole and parses each of its lines; gives how long it took. `lines` counts
// the lines that parsed, so that none of the work can be left out.
inline std::chrono::steady_clock::duration parse_lines(const std::vector<std::filesystem::path>& files,
                                                       std::size_t& lines) {
  simdjson::dom::parser parser;
  std::vector<char> buf;
  lines = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (const auto& file : files) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      std::fprintf(stderr, "cannot read %s\n", file.c_str());
      if (fd >= 0) ::close(fd);
      continue;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    buf.resize(size + simdjson::SIMDJSON_PADDING);
    std::size_t have = 0;
    while (have < size) {
      const ssize_t got = ::read(fd, buf.data() + have, size - have);
      if (got <= 0) break;
      have += static_cast<std::size_t>(got);
    }
    ::close(fd);
    std::size_t start = 0;
    while (start < have) {
      const void* nl = std::memchr(buf.data() + start, '\n', have - start);
      const std::size_t end =
          nl != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data()) : have;
      simdjson::dom::element root;
      if (end > start && parser.parse(buf.data() + start, end - start, false).get(root) == simdjson::SUCCESS)
        ++lines;
      start = end + 1;
    }
  }
  return std::chrono::steady_clock::now() - t0;
}

}  // namespace talvo::bench
