// talvo-cli (command word `vesk`): the command-line client and MCP server.
#include <cstdio>

int main() {
  std::fputs("vesk: no commands yet\n", stderr);
  return 1;
}
