// The pi backend's past sessions, read from pi's own session files.
//
// pi keeps its sessions under its agent folder (PI_CODING_AGENT_DIR when set, else ".pi/agent" in
// the user's home folder):
//   <agent folder>/sessions/<any name>/<file>.jsonl
// Each file holds one JSON object a line: first a header {"type":"session","id","cwd",
// "timestamp"}, then the conversation's entries, each with its own "timestamp"; a user's turn is
// {"type":"message","message":{"role":"user","content":...}}.
//
// The files belong to another program, so reading them never fails: folders that cannot be
// listed, files that cannot be read or are not UTF-8, lines that are not JSON and files without a
// session header are skipped. Sessions without a user message that shows any text are left out, as
// there is nothing to title them with.
//
// Blocking file I/O; safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "agents/backends/grok.h"
#include "base/json/json.h"

namespace talvo::pi {

// The sessions of pi's agent folder that ran in `cwd`, in the order the folders list them.
std::vector<grok::SessionHit> list_sessions(const std::filesystem::path& cwd);

// The same for the sessions folder `sessions_dir`.
std::vector<grok::SessionHit> list_sessions_in(const std::filesystem::path& sessions_dir,
                                               const std::filesystem::path& cwd);

// A message content's text: the content itself when it is a text; for an array, the "text" of
// every {"type":"text"} part joined without separator; empty for anything else (or none).
std::string content_text(const Json* content);

// Where pi keeps its state: PI_CODING_AGENT_DIR when it is set, else ".pi/agent" under the home
// folder ("/tmp" when there is none).
std::filesystem::path agent_dir();

}  // namespace talvo::pi
