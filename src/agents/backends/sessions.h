// A backend's past sessions for one worktree, which a new agent can resume, and the short option
// probe conversation that opens one throwaway session to read a backend's options and commands.
//
// pi and grok keep their sessions in files of their own that are read directly (pi_sessions.h,
// grok.h). Every other backend that can resume is asked with `session/list` by a child started for
// that one question and stopped again before the listing returns; the whole conversation has a
// time limit, and a child that misses it is killed with its process group. Backends that cannot
// resume, and a non-pi backend that speaks pi's protocol, list nothing, and nothing is started
// for them.
//
// A listing leaves out the sessions agents of the worktree already hold, puts the newest first
// (by the backend's own "updated at" text, compared byte-wise, so ISO 8601 times order by time;
// equal texts keep the source's order) and keeps at most `grok::kMaxListed`.
//
// Everything here blocks its calling thread (file reads, the child's conversation) and may be
// called from any thread; each call owns the children it starts.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/acp/acp_child.h"
#include "agents/backends/backend.h"
#include "agents/backends/grok.h"
#include "base/common/error.h"
#include "base/json/json.h"
#include "base/sync/basics.h"
#include "store/root/paths.h"

namespace talvo::sessions {

namespace stdfs = std::filesystem;

// How long the whole `session/list` conversation may take, from starting the child to stopping it.
inline constexpr std::chrono::milliseconds kListLimit = std::chrono::seconds(30);
// How long the option probe may take from its first request to the session's opening.
inline constexpr std::chrono::milliseconds kConfigLimit = std::chrono::seconds(30);
// How long the option probe waits for a commands announcement after the session opened.
inline constexpr std::chrono::milliseconds kCommandsWait = std::chrono::seconds(1);

// True for the backends whose sessions are read from their own files: "pi" and "grok".
bool from_disk(std::string_view backend_id);

// What a listing needs besides the entry and the folder.
struct ListOptions {
  const paths::RuntimeConfig* cfg = nullptr;
  const paths::Paths* paths = nullptr;
  // The sessions agents of the worktree already hold.
  std::span<const std::string> leave_out;
  // The user's `acp_v2` setting.
  bool acp_v2 = false;
  // The time limit of the ACP conversation.
  std::chrono::milliseconds limit = kListLimit;
};

// The sessions of `spec` that ran in `cwd`. Fails with the backend's require error (ACP backends
// only), "{name} took too long to list sessions" when the conversation misses its limit, or
// "{name} couldn't list sessions: {why}".
Result<std::vector<grok::SessionHit>> list(const backend::BackendSpec& spec, const stdfs::path& cwd,
                                           const ListOptions& options);

// The ACP conversation of one listing: starts the backend's program in `cwd` (a version-2
// handshake first where `acp_v2` and the backend allow it, with a fresh child for version 1 when
// that is refused), asks `session/list` for `cwd` and stops the child. Every request waits until
// `deadline` at most ("acp timed out"). The entries of the result as they came.
Result<std::vector<Json>> acp_list(const backend::BackendSpec& spec, const paths::RuntimeConfig& cfg,
                                   const paths::Paths& paths, const stdfs::path& cwd, bool acp_v2,
                                   sync::Deadline deadline);

// One `session/list` entry as a listing record: none without a text "sessionId" or when a text
// "cwd" names another folder than `cwd`. A blank or missing title reads "Untitled".
std::optional<grok::SessionHit> hit_from_acp(const Json& entry, const stdfs::path& cwd);

// Leaves out the sessions in `leave_out`, puts the newest first and keeps at most
// `grok::kMaxListed`.
void finish(std::vector<grok::SessionHit>& hits, std::span<const std::string> leave_out);

// ---------------------------------------------------------------------------------------------
// The option probe conversation

// What a backend reported when a session opened.
struct ProbedConfig {
  std::string session_id;  // empty when the agent sent none
  Json options;            // the session's options as config::options_from_open reads them
  std::vector<Json> commands;
};

struct ConfigProbe {
  // Starts one child of the backend (in its probe folder), ready for `initialize`.
  std::function<Result<acp::AcpChild>()> start;
  std::string name;           // the display name in errors
  std::string cwd;            // the working folder of `session/new`
  bool v2 = false;            // try the version-2 handshake first
  bool model_picker = false;  // the backend's `initialize` asks for the model picker
  bool grok_models = false;   // options come as a grok-style model catalog
  std::chrono::milliseconds limit = kConfigLimit;
  std::chrono::milliseconds commands_wait = kCommandsWait;
};

// Opens a session on a fresh child and reads its options and commands; the child is stopped in
// every case. Fails with "{name} took too long to report its models" or "{name} couldn't report
// its models: {why}".
Result<ProbedConfig> read_config(const ConfigProbe& probe);

}  // namespace talvo::sessions
