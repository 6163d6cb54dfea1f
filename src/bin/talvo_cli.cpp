// talvo-cli (command word `vesk`): the command-line client of the workbench, and with the word
// "mcp" the MCP server that gives agents their tools (it builds on the client, so it is chosen here).
#include <cstdio>

#include "cli/run.h"

int main(int argc, char** argv) {
  talvo::cli::Args words;
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  if (!talvo::cli::wants_help(words) && words.front() == "mcp") {
    std::fputs("vesk mcp: the MCP server is not built yet\n", stderr);
    return 1;
  }
  return talvo::cli::main_entry(words, stdout, stderr);
}
