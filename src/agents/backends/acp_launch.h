// Starting a backend's program as an ACP child and introducing ourselves: the newer handshake
// (protocol version 2) first where the backend and the user's setting allow it, and when the
// child answers with another version or the handshake fails, a fresh child with the older one.
// Opening the session is the caller's, since what goes into it (session extras, load or resume)
// differs between the holder and the short-lived readers.
//
// Blocks the calling thread for the handshakes. A child that is given up on is killed with its
// process group and reaped before the next one starts.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "agents/acp/acp_child.h"
#include "agents/backends/backend.h"

namespace talvo::acp {

struct LaunchOptions {
  std::filesystem::path cwd;
  // The agent's own variables; the backend's (BackendSpec::env) are applied after them.
  std::vector<std::pair<std::string, std::string>> env;
  // The user's `acp_v2` setting.
  bool acp_v2 = false;
  // The terminal capability announced in a version-1 handshake.
  bool terminal = false;
  // A limit over each child's handshake; none by default.
  sync::Deadline deadline = sync::Deadline::max();
};

struct Launched {
  AcpChild child;
  ProtocolVersion version;
  Json init_result;
};

// Whether the handshake of version 2 is tried first for `spec`.
bool wants_v2(const backend::BackendSpec& spec, bool acp_v2);

// Starts `spec`'s program and completes the initialize handshake. Fails with the command's error,
// the start's error, or (after the fallback) the version-1 handshake's error. A pi backend, which
// does not speak ACP, is refused.
Result<Launched> launch(const backend::BackendSpec& spec, const paths::RuntimeConfig& cfg,
                        const paths::Paths& paths, const LaunchOptions& options);

}  // namespace talvo::acp
