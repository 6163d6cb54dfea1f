// Runs the MCP server's loop over a whole input text, for tests of what it writes.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>

#include "base/common/text.h"
#include "mcp/server.h"

namespace talvo::mcp::harness {

struct Served {
  std::string out;
  std::string failure;  // empty when the loop ended with success
};

// Runs the loop over `input`, keeping its input open until `awaited` reply lines are out (the
// end of input cancels the calls still running), then to its end.
inline Served serve_text(const std::string& input, std::size_t awaited = 0) {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0 || ::pipe(out) != 0)
    return {"", "the harness has no pipes"};
  std::FILE* in_file = ::fdopen(in[0], "r");
  std::FILE* out_file = ::fdopen(out[1], "w");
  Served s;
  std::thread loop([&] {
    if (auto r = serve(in_file, out_file); !r) s.failure = r.error().fmt();
    std::fclose(out_file);
    ::shutdown(in[1], SHUT_RDWR);  // a feed the loop no longer reads ends
  });
  std::thread feed([&] {
    for (std::size_t at = 0; at < input.size();) {
      const ssize_t n = ::send(in[1], input.data() + at, input.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  });
  bool input_open = true;
  char chunk[4096];
  for (;;) {
    if (input_open && static_cast<std::size_t>(std::count(s.out.begin(), s.out.end(), '\n')) >= awaited) {
      feed.join();
      ::shutdown(in[1], SHUT_WR);
      input_open = false;
    }
    const ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n <= 0) break;
    s.out.append(chunk, static_cast<std::size_t>(n));
  }
  if (feed.joinable()) feed.join();
  loop.join();
  std::fclose(in_file);
  ::close(in[1]);
  ::close(out[0]);
  return s;
}

// Runs the loop over each line of `input` in turn, each until its one reply is out (the loop
// answers calls beside each other; this carries them out one after another, in the order of
// their lines).
inline Served serve_lines(const std::string& input) {
  Served all;
  text::for_each_line(input, [&all](std::string_view line) {
    const Served s = serve_text(std::string(line) + "\n", 1);
    all.out += s.out;
    if (all.failure.empty()) all.failure = s.failure;
  });
  return all;
}

}  // namespace talvo::mcp::harness
