// Runs the MCP server's loop over a whole input text in memory, for tests of what it writes.
#pragma once

#include <cstdio>
#include <string>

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

}  // namespace talvo::mcp::harness
