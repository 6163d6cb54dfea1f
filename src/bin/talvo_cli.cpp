// talvo-cli (command word `vesk`): the command-line client of the workbench, and with the word
// "mcp" the MCP server that gives agents their tools (it builds on the client, so it is chosen here).
#include <csignal>
#include <cstdio>

#include "cli/run.h"
#include "mcp/server.h"

int main(int argc, char** argv) {
  talvo::cli::Args words;
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  if (!talvo::cli::wants_help(words) && words.front() == "mcp") {
    // An agent that closes its end of standard output ends the server with a write error and a
    // line on standard error, not silently by the signal.
    std::signal(SIGPIPE, SIG_IGN);
    auto served = talvo::mcp::serve(stdin, stdout);
    if (!served) {
      std::fprintf(stderr, "%s\n", served.error().fmt().c_str());
      return 1;
    }
    return 0;
  }
  // A command whose reader has gone ends quietly by the signal, whatever its parent ignored.
  std::signal(SIGPIPE, SIG_DFL);
  return talvo::cli::main_entry(words, stdout, stderr);
}
