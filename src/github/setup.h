// A setup script proposed for a project folder from the folder's own files, one reason per line: a
// script another worktree tool already keeps there is adopted whole; otherwise lines are assembled
// for submodules, each ecosystem's installer, a package setup script and git-ignored environment
// files that a new worktree lacks. The script refers to the project's own folder as
// $VESK_PROJECT_ROOT. Only regular files of at most 1 MiB are read; anything else in a file's place
// counts as no file.
//
// Blocking (reads files, runs git up to three times); keeps nothing; safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/json/json.h"

namespace talvo::setup {

struct Suggestion {
  std::string script;  // lines joined by "\n", no trailing white space; empty when nothing fits
  std::vector<std::string> reasons;

  // {"script", "reasons"}.
  Json to_json() const;
};

// Never fails: an unreadable or missing folder gives an empty suggestion.
Suggestion suggest(const std::filesystem::path& folder);

}  // namespace talvo::setup
