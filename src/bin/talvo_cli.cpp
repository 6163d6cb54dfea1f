// talvo-cli (command word `vesk`): the command-line client of the workbench.
#include "cli/run.h"

int main(int argc, char** argv) {
  talvo::cli::Args words;
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  return talvo::cli::main_entry(words, stdout, stderr);
}
