/*
 * Builds a backend's command and environment once, then starts a child with them for the version 2
 * handshake where that is wanted and, if it does not succeed, a second child for version 1; the
 * child that answered is moved out to the caller.
 */
#include "agents/backends/acp_launch.h"

#include <fmt/format.h>

namespace talvo::acp {

bool wants_v2(const backend::BackendSpec& spec, bool acp_v2) {
  return acp_v2 && spec.supports_v2 && !spec.speaks_pi;
}

Result<Launched> launch(const backend::BackendSpec& spec, const paths::RuntimeConfig& cfg,
                        const paths::Paths& paths, const LaunchOptions& options) {
  if (spec.speaks_pi) return fail(error::Error::msg(fmt::format("{} does not speak ACP", spec.name)));
  auto cmd = spec.command(cfg, paths, options.cwd);
  if (!cmd) return fail(cmd.error());
  // Order matters: spawn sets the pairs one after another, the backend's after the caller's.
  EnvPairs env = options.env;
  for (auto& pair : spec.env(cfg)) env.push_back(std::move(pair));

  const auto start = [&]() -> Result<AcpChild> {
    auto child = spawn(cmd->program, cmd->args, env, options.cwd);
    if (child) child->set_deadline(options.deadline);
    return child;
  };

  if (wants_v2(spec, options.acp_v2)) {
    auto child = start();
    if (!child) return fail(child.error());
    // An agent may answer the version 2 request successfully with another version, so success
    // alone is not enough.
    if (auto init = child->initialize_v2(spec.model_picker); init && init->version == ProtocolVersion::V2) {
      return Launched{std::move(*child), ProtocolVersion::V2, std::move(init->result)};
    }
    // Dropping the child kills and reaps it; the older handshake gets a fresh one.
  }

  auto child = start();
  if (!child) return fail(child.error());
  auto init = child->initialize(options.terminal, spec.model_picker);
  if (!init) return fail(init.error());
  return Launched{std::move(*child), ProtocolVersion::V1, std::move(*init)};
}

}  // namespace talvo::acp
