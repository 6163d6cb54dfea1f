/*
 * Builds the environment pairs, start folder and command line for an agent's child process, and
 * checks parked mode choices against what a session offers. The functions share no state. Trouble
 * with the file system is answered with a fallback instead of an error: a worktree that cannot be
 * resolved is passed as given, and a saved folder that is gone gives way to the worktree.
 */
#include "agents/supervisor/agent_env.h"

#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/common/text.h"

namespace talvo::agent {

namespace {

std::string path_text(const std::filesystem::path& p) { return text::lossy_utf8(p.native()); }

// The path as one shell word: single quotes around it, each quote inside written as '\''.
std::string shell_quoted(std::string_view s) {
  // For it's the loop builds it'\''s, and the outer quotes make 'it'\''s'. An empty path gives '',
  // still one word.
  std::string out;
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return fmt::format("'{}'", out);
}

}  // namespace

acp::EnvPairs vesk_env(const paths::Paths& paths, std::string_view agent_id,
                       const std::filesystem::path& worktree, const std::optional<protocol::FlowTag>& flow,
                       bool auto_allow, bool force_off,
                       const std::optional<std::filesystem::path>& vesk_bin) {
  // The error_code overload reports a missing folder without throwing; the given path is then
  // used.
  std::error_code ec;
  auto canonical = std::filesystem::canonical(worktree, ec);
  acp::EnvPairs env{{"VESK_SOCK", path_text(paths.socket())},
                    {"VESK_AGENT_ID", std::string(agent_id)},
                    {"VESK_WORKTREE", path_text(ec ? worktree : canonical)}};
  if (flow) {
    env.emplace_back("VESK_FLOW", flow->flow_id);
    env.emplace_back("VESK_RUN", flow->run_id);
    env.emplace_back("VESK_FLOW_NODE", flow->node_id);
    if (force_off) env.emplace_back("VESK_FLOW_FORCE_OFF", "1");
  }
  if (auto_allow) env.emplace_back("VESK_AUTO_ALLOW", "1");
  if (vesk_bin) {
    const std::string shim = path_text(paths.open_shim());
    env.emplace_back("VESK_BIN", path_text(*vesk_bin));
    // For a shim at /opt/my app/open, GH_BROWSER holds '/opt/my app/open' with the quotes and
    // BROWSER the bare path.
    env.emplace_back("GH_BROWSER", shell_quoted(shim));
    env.emplace_back("BROWSER", shim);
  }
  return env;
}

acp::EnvPairs unattended_env(bool council_member) {
  if (!council_member) return {};
  return {{"VESK_UNATTENDED", "1"}};
}

acp::EnvPairs child_env(const acp::EnvPairs& backend, const acp::EnvPairs& runtime) {
  acp::EnvPairs out;
  out.reserve(backend.size() + runtime.size());
  for (const auto* list : {&backend, &runtime}) {
    for (const auto& pair : *list) {
      // Erasing before appending moves a repeated name to its later place: A=1, B=2 followed by
      // A=3 gives B=2, A=3. Repeats within one list are merged the same way.
      std::erase_if(out, [&](const auto& kept) { return kept.first == pair.first; });
      out.push_back(pair);
    }
  }
  return out;
}

std::filesystem::path spawn_dir(const registry::AgentRec& rec, const std::filesystem::path& worktree) {
  if (rec.session_cwd && rec.grok_session_id) {
    std::error_code ec;
    const auto st = std::filesystem::status(*rec.session_cwd, ec);
    if (!ec && st.type() != std::filesystem::file_type::not_found) return *rec.session_cwd;
  }
  return worktree;
}

Result<backend::CommandLine> backend_command(const backend::BackendSpec& spec,
                                             const paths::RuntimeConfig& cfg, const paths::Paths& paths,
                                             const std::filesystem::path& start, bool skip_permissions,
                                             bool in_flow) {
  auto cmd = spec.command(cfg, paths, start);
  if (!cmd) return cmd;
  if (spec.id == "agy" && (skip_permissions || in_flow))
    cmd->args.emplace_back("--dangerously-skip-permissions");
  return cmd;
}

bool unoffered_auto_mode(const Json& options, std::string_view option_id, const Json& value) {
  if (option_id != "mode" || !value.is_string() || value.get_ref<const std::string&>() != "auto")
    return false;
  if (!options.is_array()) return false;
  for (const auto& opt : options) {
    if (!opt.is_object() || opt.value("id", Json()) != "mode") continue;
    const auto choices = opt.find("options");
    // Without choices to compare there is no proof that "auto" is missing, so the answer is false
    // and attach_holder still sends the parked choice.
    if (choices == opt.end() || !choices->is_array() || choices->empty()) return false;
    for (const auto& c : *choices) {
      if (c.is_object() && c.value("value", Json()) == "auto") return false;
    }
    // The first "mode" option decides; later ones are not looked at.
    return true;
  }
  return false;
}

}  // namespace talvo::agent
