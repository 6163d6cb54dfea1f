// The backend catalogue: entries and traits, look-up, user-defined backends, command lines, child
// environments, PATH search and the require-cache key.
#include "agents/backends/backend.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/base/temp_dir.h"

namespace talvo::backend {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_program;

// Isolates the tests from the machine they run on: programs are searched for in a bin folder
// inside the test's own temporary folder, override variables from outside are cleared, and the
// list of user-defined backends is emptied afterwards. A test "installs" a backend by writing a
// program into bin_, and points it elsewhere through env_ or cfg_.
class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_.root = dir_ / "root";
    paths_.adapters = dir_ / "adapters";
    std::filesystem::create_directories(bin_);
    env_.set("PATH", bin_.string());
    // A leftover override would replace the command line under test. The variable name takes the
    // id in capitals, so "cursor" is governed by VESK_BACKEND_BIN_CURSOR.
    for (const auto& s : builtins()) env_.unset("VESK_BACKEND_BIN_" + upper(s->id));
  }
  // The list set by set_custom is shared by the whole process, so entries left here would show up
  // in the next test's look-ups.
  void TearDown() override { set_custom({}); }

  static std::string upper(std::string s) {
    // toupper is undefined for negative values, which a plain char can hold, hence the detour
    // through unsigned char.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }

  // Must stay above bin_, whose initialiser reads it; members are initialised in the order they
  // are declared.
  TempDir dir_;
  std::filesystem::path bin_ = dir_ / "bin";
  ScopedEnv env_;
  paths::RuntimeConfig cfg_;
  paths::Paths paths_;
};

TEST_F(BackendTest, CatalogueOrderAndTraits) {
  // id, name, then the traits speaks_pi, history_from_disk, resumable, legacy_models, model_picker,
  // session_moves, supports_v2 as letters.
  const std::vector<std::string> expected = {
      "grok Grok -hrl---",       "claude Claude --r--mv",        "codex Codex --r--mv",
      "cursor Cursor --r-p--",   "opencode OpenCode --r--m-",    "cline Cline -------",
      "copilot Copilot --r--m-", "gemini Gemini -------",        "goose Goose --r--m-",
      "hermes Hermes --rl---",   "kilo Kilo Code --r--m-",       "kimi Kimi Code --r----",
      "qwen Qwen Code --r----",  "dsh DeepSeek Harness --r----", "pi Pi s-r----",
      "agy Antigravity --r--m-",
  };
  std::vector<std::string> got;
  for (const auto& s : builtins()) {
    std::string traits;
    traits += s->speaks_pi ? 's' : '-';
    traits += s->history_from_disk ? 'h' : '-';
    traits += s->resumable ? 'r' : '-';
    traits += s->legacy_models ? 'l' : '-';
    traits += s->model_picker ? 'p' : '-';
    traits += s->session_moves ? 'm' : '-';
    traits += s->supports_v2 ? 'v' : '-';
    got.push_back(s->id + " " + s->name + " " + traits);
  }
  // Comparing whole vectors pins the order and the number of entries as well as the traits, so a
  // new backend needs its line at the right place in the expected list.
  EXPECT_EQ(got, expected);
}

// Of the four entries only " my " survives: "claude" belongs to a builtin, "blank" has a command
// of spaces alone, and the last has a blank id. The survivor keeps the spaces in its id, takes
// that id as its name because its own name is blank, and has its command trimmed to "./run.sh".
TEST_F(BackendTest, LookUpIsExactAndUserBackendsNeverShadowBuiltins) {
  EXPECT_EQ(get("Claude").error().fmt(), "unknown backend: Claude");
  set_custom({
      CustomBackend{"claude", "Mine", "/bin/true", {}, {}},
      CustomBackend{" my ", "  ", " ./run.sh ", {"--acp"}, {{"K", "V"}}},
      CustomBackend{"blank", "B", "   ", {}, {}},
      CustomBackend{"  ", "B", "/bin/true", {}, {}},
  });
  EXPECT_EQ((*get("claude"))->name, "Claude");
  ASSERT_EQ(custom().size(), 1u);
  auto mine = get(" my ");
  ASSERT_TRUE(mine);
  EXPECT_EQ((*mine)->name, " my ");
  EXPECT_TRUE((*mine)->supports_v2);
  EXPECT_FALSE((*mine)->resumable);
  EXPECT_EQ((*mine)->command(cfg_, paths_, "/w")->program, "./run.sh");
  EXPECT_FALSE(get("my"));

  // A reference handed out stays usable after the list was replaced.
  const SpecRef held = *mine;
  set_custom({});
  EXPECT_FALSE(get(" my "));
  EXPECT_EQ(held->id, " my ");
  EXPECT_EQ(held->env(cfg_), (EnvPairs{{"K", "V"}}));
}

// Three sources compete for the program: the configured override comes before the environment
// variable, which comes before the backend's own default.
TEST_F(BackendTest, CommandLines) {
  EXPECT_EQ(*(*get("cursor"))->command(cfg_, paths_, "/w"), (CommandLine{"cursor-agent", {"acp"}}));
  EXPECT_EQ(*(*get("pi"))->command(cfg_, paths_, "/w"), (CommandLine{"pi", {"--mode", "rpc"}}));
  EXPECT_EQ(*(*get("grok"))->command(cfg_, paths_, "/w"),
            (CommandLine{"grok", {"--cwd", "/w", "agent", "--no-leader", "stdio"}}));

  auto claude = *get("claude");
  EXPECT_EQ(claude->command(cfg_, paths_, "/w").error().fmt(),
            "the Claude adapter is missing from this build");
  const auto entry =
      paths_.adapters / "claude/node_modules/@agentclientprotocol/claude-agent-acp/dist/index.js";
  // adapter_entry only works out where the file belongs and answers before it exists; command() is
  // the one that fails while it is missing.
  EXPECT_EQ(claude->adapter_entry(paths_.adapters), entry);
  testing::write_file(entry, "");
  EXPECT_EQ(*claude->command(cfg_, paths_, "/w"), (CommandLine{"node", {entry.string()}}));
  EXPECT_FALSE((*get("cursor"))->adapter_entry(paths_.adapters));

  // An override replaces the whole command line, so the default argument "acp" is gone as well.
  env_.set("VESK_BACKEND_BIN_CURSOR", "/stub/cursor");
  EXPECT_EQ(*(*get("cursor"))->command(cfg_, paths_, "/w"), (CommandLine{"/stub/cursor", {}}));
  // The environment variable is still set here, which shows that the configuration wins over it.
  cfg_.bin_overrides["cursor"] = "/configured";
  EXPECT_EQ(*(*get("cursor"))->command(cfg_, paths_, "/w"), (CommandLine{"/configured", {}}));
  env_.set("VESK_BACKEND_BIN_CLAUDE", "");
  EXPECT_EQ(*claude->command(cfg_, paths_, "/w"), (CommandLine{"", {}}));  // set but empty still counts
}

// Claude runs through an adapter, which learns from this variable where the vendor's program is.
// With an override in place the variable is left out, even though bin_ still holds a "claude".
TEST_F(BackendTest, ChildEnvironment) {
  auto claude = *get("claude");
  EXPECT_TRUE(claude->env(cfg_).empty());  // the vendor's program is not on PATH
  write_program(bin_ / "claude", "exit 0");
  EXPECT_EQ(claude->env(cfg_), (EnvPairs{{"CLAUDE_CODE_EXECUTABLE", (bin_ / "claude").string()}}));
  EXPECT_TRUE((*get("cursor"))->env(cfg_).empty());
  env_.set("VESK_BACKEND_BIN_CLAUDE", "/stub");
  EXPECT_TRUE(claude->env(cfg_).empty());
}

// Each folder holds something called "tool": a folder in a, a file with mode 0644 in b, and one
// with only the owner's execute bit in c. The search has to pass the first two, and the empty PATH
// entries between them, to reach c.
TEST_F(BackendTest, WhichSkipsFoldersAndFilesWithoutExecuteBits) {
  const auto a = dir_ / "a";
  const auto b = dir_ / "b";
  const auto c = dir_ / "c";
  std::filesystem::create_directories(a / "tool");
  write_program(b / "tool", "", 0644);
  write_program(c / "tool", "", 0100);
  env_.set("PATH", ":" + a.string() + "::" + b.string() + ":" + c.string());
  EXPECT_EQ(which("tool"), c / "tool");
  EXPECT_FALSE(which("other"));
  // Without PATH there is no default list of folders to fall back on.
  env_.unset("PATH");
  EXPECT_FALSE(which("tool"));
}

TEST_F(BackendTest, ResolvedProgramPaths) {
  write_program(bin_ / "cursor-agent", "");
  write_program(bin_ / "stub", "");
  EXPECT_EQ(resolved_cli_path(**get("cursor"), cfg_), bin_ / "cursor-agent");
  EXPECT_FALSE(resolved_cli_path(**get("gemini"), cfg_));
  EXPECT_FALSE(resolved_cli_path(**get("codex"), cfg_));  // looks for the vendor's "codex"
  cfg_.grok_bin = "/opt/grok";
  EXPECT_EQ(resolved_cli_path(**get("grok"), cfg_), "/opt/grok");  // a path is taken unverified

  // A bare name in an override is searched for on PATH; when that finds nothing the name comes
  // back as written, unlike a missing default program, which gives no path at all.
  env_.set("VESK_BACKEND_BIN_GEMINI", "stub");
  EXPECT_EQ(resolved_cli_path(**get("gemini"), cfg_), bin_ / "stub");
  env_.set("VESK_BACKEND_BIN_GEMINI", "not-on-path");
  EXPECT_EQ(resolved_cli_path(**get("gemini"), cfg_), "not-on-path");

  set_custom({CustomBackend{"c1", "", "./agent.sh", {}, {}}, CustomBackend{"c2", "", "stub", {}, {}}});
  EXPECT_EQ(resolved_cli_path(**get("c1"), cfg_), "./agent.sh");
  EXPECT_EQ(resolved_cli_path(**get("c2"), cfg_), bin_ / "stub");
}

// The key carries the program's path, size and modification time, so replacing the program gives a
// new key. Without a program there is no key, and a backend with an adapter needs both files.
TEST_F(BackendTest, RequireCacheKeyFollowsTheProgramFile) {
  EXPECT_FALSE(require_cache_key(**get("cursor"), cfg_, paths_));  // not installed
  write_program(bin_ / "cursor-agent", "echo 1");
  auto key = require_cache_key(**get("cursor"), cfg_, paths_);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->id, "cursor");
  EXPECT_EQ(key->cli, bin_ / "cursor-agent");
  EXPECT_EQ(key->size, std::filesystem::file_size(bin_ / "cursor-agent"));
  EXPECT_GT(key->mtime_ns, 0u);

  write_program(bin_ / "claude", "");
  EXPECT_FALSE(require_cache_key(**get("claude"), cfg_, paths_));  // the adapter is missing
  testing::write_file(*(*get("claude"))->adapter_entry(paths_.adapters), "");
  EXPECT_TRUE(require_cache_key(**get("claude"), cfg_, paths_));
}

TEST_F(BackendTest, FolderEntriesInByteOrder) {
  const auto folder = dir_ / "many";
  // Files are created from f099 down to f000, so a listing in creation order would not pass.
  for (int i = 99; i >= 0; --i) testing::write_file(folder / fmt::format("f{:03}", i), "");
  testing::write_file(folder / "F", "");
  testing::write_file(folder / "f", "");
  const auto entries = first_entries_by_name(folder);
  // 102 files exist and 64 are returned. "F" sorts before "f" by byte value and "f" before the
  // longer "f000", which leaves 62 places for f000 to f061.
  ASSERT_EQ(entries.size(), 64u);
  EXPECT_EQ(entries[0].first, "F");
  EXPECT_EQ(entries[1].first, "f");
  EXPECT_EQ(entries[2].first, "f000");
  EXPECT_EQ(entries[63].first, "f061");
  EXPECT_EQ(entries[63].second, folder / "f061");
  EXPECT_TRUE(first_entries_by_name(dir_ / "missing").empty());
}

}  // namespace
}  // namespace talvo::backend
