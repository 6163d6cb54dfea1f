// The workspace methods: reading, searching and listing the files of worktrees and projects, writing
// an HTML preview, and the worktrees' terminals. The handlers sit beside this table, in
// workspace_files.cpp and workspace_terminals.cpp.
#include "runtime/methods.h"
#include "runtime/methods/workspace_handlers.h"

namespace talvo::runtime {

std::span<const Method> workspace_methods() {
  static constexpr Method kMethods[] = {
      {"read_file", {}, read_file},
      {"search_files", {}, search_files},
      {"grep_files", {}, grep_files},
      {"stat_paths", {}, stat_paths},
      {"list_files", {}, list_files},
      {"resolve_file_path", {}, resolve_file_path},
      {"write_preview_html", {}, write_preview_html},
      {"terminal_open", {}, terminal_open},
      {"terminal_write", {}, terminal_write},
      {"terminal_resize", {}, terminal_resize},
      {"terminal_close", {}, terminal_close},
      {"terminal_states", {}, terminal_states},
  };
  return kMethods;
}

}  // namespace talvo::runtime
