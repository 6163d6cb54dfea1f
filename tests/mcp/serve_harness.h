// Runs the MCP server's loop over a whole input text in memory, for tests of what it writes.
#pragma once

#include <cstdio>
#include <string>

#include "base/text.h"
#include "mcp/server.h"

namespace talvo::mcp::harness {

struct Served {
  std::string out;
  std::string failure;  // empty when the loop ended with success
};

// Runs the loop over `input` to its end.
inline Served serve_text(const std::string& input) {
  std::FILE* in = input.empty() ? std::fopen("/dev/null", "r")
                                : ::fmemopen(const_cast<char*>(input.data()), input.size(), "r");
  std::FILE* out = std::tmpfile();
  Served s;
  if (auto r = serve(in, out); !r) s.failure = r.error().fmt();
  std::rewind(out);
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, out)) > 0;) s.out.append(chunk, n);
  std::fclose(in);
  std::fclose(out);
  return s;
}

// Runs the loop over each line of `input` in turn, each run to its end (the loop answers calls
// beside each other; this carries them out one after another, in the order of their lines).
inline Served serve_lines(const std::string& input) {
  Served all;
  text::for_each_line(input, [&all](std::string_view line) {
    const Served s = serve_text(std::string(line) + "\n");
    all.out += s.out;
    if (all.failure.empty()) all.failure = s.failure;
  });
  return all;
}

}  // namespace talvo::mcp::harness
