// The environment, start folder and launch command of an agent child.
#include "agents/supervisor/agent_env.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/base/temp_dir.h"
#include "workspace/session_extra.h"

namespace talvo::agent {
namespace {

using testing::TempDir;

// The lists are compared whole, so the position of every pair counts as much as its value.
TEST(AgentEnv, VariablesInOrder) {
  TempDir dir;
  std::filesystem::create_directories(dir / "wt");
  // The link, not the real folder, is passed as the worktree below, while the expected value is
  // the canonical path. VESK_WORKTREE must therefore be resolved before it is handed to the child.
  std::filesystem::create_symlink(dir / "wt", dir / "link");
  const auto wt = std::filesystem::canonical(dir / "wt").string();
  paths::Paths paths;
  // The apostrophe exercises the shell quoting. In GH_BROWSER each ' has to close the quoted
  // string, add an escaped quote and open it again, so it's becomes it'\''s inside the outer
  // quotes. BROWSER carries the same path unquoted.
  paths.root = dir / "it's";
  const std::string root = paths.root.string();
  const protocol::FlowTag flow{"f1", "r1", "n1", ""};

  struct Case {
    const char* name;
    std::optional<protocol::FlowTag> flow;
    bool auto_allow, force_off;
    std::optional<std::filesystem::path> bin;
    // Only the pairs that follow the three common ones; the loop puts those in front.
    acp::EnvPairs want_after_worktree;
  };
  const Case cases[] = {
      {"plain", std::nullopt, false, false, std::nullopt, {}},
      {"force-off outside a flow adds nothing", std::nullopt, false, true, std::nullopt, {}},
      {"flow node forced off, auto-allow",
       flow,
       true,
       true,
       std::nullopt,
       {{"VESK_FLOW", "f1"},
        {"VESK_RUN", "r1"},
        {"VESK_FLOW_NODE", "n1"},
        {"VESK_FLOW_FORCE_OFF", "1"},
        {"VESK_AUTO_ALLOW", "1"}}},
      {"client found: quoted and plain shim",
       std::nullopt,
       false,
       false,
       std::filesystem::path("/opt/vesk"),
       {{"VESK_BIN", "/opt/vesk"},
        {"GH_BROWSER", "'" + std::string(dir.path()) + "/it'\\''s/bin/vesk-open.js'"},
        {"BROWSER", root + "/bin/vesk-open.js"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    acp::EnvPairs want{{"VESK_SOCK", root + "/runtime.sock"}, {"VESK_AGENT_ID", "a1"}, {"VESK_WORKTREE", wt}};
    want.insert(want.end(), c.want_after_worktree.begin(), c.want_after_worktree.end());
    EXPECT_EQ(vesk_env(paths, "a1", dir / "link", c.flow, c.auto_allow, c.force_off, c.bin), want);
  }
  // Switched off means no pair at all, not a pair with the value "0".
  EXPECT_EQ(unattended_env(true), (acp::EnvPairs{{"VESK_UNATTENDED", "1"}}));
  EXPECT_TRUE(unattended_env(false).empty());
}

TEST(AgentEnv, RuntimeValuesWinOverTheBackendsOnePairPerName) {
  struct Case {
    const char* name;
    acp::EnvPairs backend, runtime, want;
  };
  // A clash is settled by dropping the backend's pair, not by overwriting it in place. In the
  // second case VESK_SOCK leaves the front of the list and reappears after API_KEY with the
  // runtime's value.
  const Case cases[] = {
      {"no clash keeps both lists in order",
       {{"PATH_EXTRA", "/x"}, {"API_KEY", "k"}},
       {{"VESK_SOCK", "/run/v.sock"}},
       {{"PATH_EXTRA", "/x"}, {"API_KEY", "k"}, {"VESK_SOCK", "/run/v.sock"}}},
      {"a backend's runtime names give way",
       {{"VESK_SOCK", "/other.sock"}, {"API_KEY", "k"}, {"VESK_AGENT_ID", "someone"}},
       {{"VESK_SOCK", "/run/v.sock"}, {"VESK_AGENT_ID", "a1"}},
       {{"API_KEY", "k"}, {"VESK_SOCK", "/run/v.sock"}, {"VESK_AGENT_ID", "a1"}}},
      {"a name repeated by the backend keeps its last value",
       {{"MODE", "one"}, {"MODE", "two"}},
       {},
       {{"MODE", "two"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(child_env(c.backend, c.runtime), c.want);
  }

  // The agent's MCP server entry reads the same list: it must name the runtime's socket and the
  // agent itself, not what a user-defined backend put in its pairs.
  const acp::EnvPairs env =
      child_env({{"VESK_SOCK", "/other.sock"}, {"VESK_AGENT_ID", "someone"}},
                {{"VESK_SOCK", "/run/v.sock"}, {"VESK_AGENT_ID", "a1"}, {"VESK_BIN", "/opt/vesk"}});
  // VESK_BIN comes first in the expected text although it is last in env, so the entry's order is
  // its own and not that of the list.
  const Json extra = browser::session_extra_for("codex", env, false);
  EXPECT_EQ(extra["mcpServers"][0]["env"].dump(),
            R"([{"name":"VESK_BIN","value":"/opt/vesk"},{"name":"VESK_SOCK","value":"/run/v.sock"},)"
            R"({"name":"VESK_AGENT_ID","value":"a1"}])");
}

// The saved folder is used only when the record has both a session id and a folder that still
// exists; otherwise the worktree is the start folder. Each step below changes one of these
// conditions.
TEST(AgentEnv, StartFolder) {
  TempDir dir;
  std::filesystem::create_directories(dir / "session");
  registry::AgentRec rec;
  EXPECT_EQ(spawn_dir(rec, dir / "wt"), dir / "wt");
  rec.session_cwd = dir / "session";
  EXPECT_EQ(spawn_dir(rec, dir / "wt"), dir / "wt") << "no saved session";
  rec.grok_session_id = "s1";
  EXPECT_EQ(spawn_dir(rec, dir / "wt"), dir / "session");
  std::filesystem::remove(dir / "session");
  EXPECT_EQ(spawn_dir(rec, dir / "wt"), dir / "wt") << "the session's folder is gone";
}

TEST(AgentEnv, SkipPermissionsOnlyForAgy) {
  TempDir dir;
  paths::Paths paths;
  paths.root = dir.path();
  paths::RuntimeConfig cfg;
  cfg.bin_overrides = {{"agy", "/bin/agy"}, {"claude", "/bin/claude"}};
  auto agy = backend::get("agy");
  auto claude = backend::get("claude");
  ASSERT_TRUE(agy && claude);
  // Gives the last argument, or an empty string when there is none. An empty string would satisfy
  // the EXPECT_NE checks, which is why a failed command is reported here first.
  const auto last = [&](const backend::BackendSpec& spec, bool skip, bool flow) {
    auto cmd = backend_command(spec, cfg, paths, dir.path(), skip, flow);
    EXPECT_TRUE(cmd) << cmd.error().fmt();
    return cmd && !cmd->args.empty() ? cmd->args.back() : std::string();
  };
  EXPECT_EQ(last(**agy, true, false), "--dangerously-skip-permissions");
  // Either flag is enough: here skip is off and the flow alone adds the argument.
  EXPECT_EQ(last(**agy, false, true), "--dangerously-skip-permissions");
  EXPECT_NE(last(**agy, false, false), "--dangerously-skip-permissions");
  EXPECT_NE(last(**claude, true, true), "--dangerously-skip-permissions");
}

TEST(AgentEnv, UnofferedAutoMode) {
  // Builds a config with a single mode option: modes({"default", "plan"}) gives
  // [{"id":"mode","options":[{"value":"default"},{"value":"plan"}]}].
  const auto modes = [](Json values) {
    Json choices = Json::array();
    for (const auto& v : values) choices.push_back({{"value", v}});
    return Json::array({{{"id", "mode"}, {"options", choices}}});
  };
  struct Case {
    Json options;
    const char* id;
    Json value;
    bool want;
  };
  // True needs all of it: the id is mode, the value is auto, and a non-empty list of choices lacks
  // auto. A missing or empty list does not count as a refusal.
  const Case cases[] = {
      {modes({"default", "plan"}), "mode", "auto", true},
      {modes({"default", "auto"}), "mode", "auto", false},
      {Json::array({{{"id", "model"}}}), "mode", "auto", false},
      {Json::array({{{"id", "mode"}, {"options", Json::array()}}}), "mode", "auto", false},
      {modes({"default", "plan"}), "mode", "plan", false},
      {modes({"default"}), "model", "auto", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unoffered_auto_mode(c.options, c.id, c.value), c.want) << c.options.dump() << " " << c.value;
  }
}

}  // namespace
}  // namespace talvo::agent
