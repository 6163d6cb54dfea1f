// The configuration fingerprint over a private home folder: what changes it and what does not,
// where each backend's files are looked for, and the hash itself.
#include "agents/backends/backend_fingerprint.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>

#include "support/base/temp_dir.h"

namespace talvo::backend {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

class FingerprintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.config_watch_home = home_;
    for (const char* v : {"CODEX_HOME", "CLAUDE_CONFIG_DIR", "KIMI_CODE_HOME", "PI_CODING_AGENT_DIR",
                          "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"}) {
      env_.unset(v);
    }
  }

  std::uint64_t fp(std::string_view id) { return config_fingerprint(**get(id), cfg_, paths_); }

  static void set_mtime(const std::filesystem::path& p, long secs) {
    const struct timeval times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimes(p.c_str(), times), 0);
  }

  TempDir dir_;
  std::filesystem::path home_ = dir_ / "home";
  ScopedEnv env_;
  paths::RuntimeConfig cfg_;
  paths::Paths paths_;
};

TEST_F(FingerprintTest, HashIsFnv1a) {
  Fnv64 h;
  EXPECT_EQ(h.state, 0xcbf29ce484222325ULL);
  h.bytes("a");
  EXPECT_EQ(h.state, 0xaf63dc4c8601ec8cULL);
  Fnv64 absent;
  hash_meta(absent, std::nullopt);
  Fnv64 zero;
  zero.byte(0x00);
  EXPECT_EQ(absent.state, zero.state);
}

TEST_F(FingerprintTest, FileChangesShowWithoutReadingContents) {
  const auto auth = home_ / ".codex/auth.json";
  const auto before_create = fp("codex");
  write_file(auth, "{\"token\":\"aaaa\"}");
  set_mtime(auth, 1'700'000'000);
  const auto created = fp("codex");
  EXPECT_NE(before_create, created) << "a watched file appeared";
  EXPECT_EQ(fp("codex"), created) << "nothing changed";

  set_mtime(auth, 1'700'000'100);
  const auto touched = fp("codex");
  EXPECT_NE(touched, created) << "new modification time";

  // Another file of the same size and time in its place: only the inode differs.
  const auto other = home_ / ".codex/other";
  write_file(other, "{\"token\":\"bbbb\"}");
  set_mtime(other, 1'700'000'100);
  std::filesystem::rename(other, auth);
  EXPECT_NE(fp("codex"), touched);

  // Contents alone (same size, time and inode) are not looked at.
  const auto same = fp("codex");
  write_file(auth, "{\"token\":\"cccc\"}");
  set_mtime(auth, 1'700'000'100);
  EXPECT_EQ(fp("codex"), same);
}

TEST_F(FingerprintTest, FoldersAreListedOneLevelUpToSixtyFourNames) {
  const auto creds = home_ / ".kimi-code/credentials";
  std::filesystem::create_directories(creds);
  for (int i = 0; i < 70; ++i) write_file(creds / ("k" + std::to_string(100 + i)), "x");
  set_mtime(creds, 1'700'000'000);
  const auto base = fp("kimi");

  // Among the first 64 names: its new size shows (the folder's own time is put back).
  write_file(creds / "k100", "xx");
  set_mtime(creds, 1'700'000'000);
  const auto changed = fp("kimi");
  EXPECT_NE(changed, base);
  // Past the first 64 names ("k164".."k169"): not seen.
  write_file(creds / "k169", "xx");
  set_mtime(creds, 1'700'000'000);
  EXPECT_EQ(fp("kimi"), changed);
  // Deeper levels are not listed.
  std::filesystem::create_directories(creds / "k101dir");
  std::filesystem::remove(creds / "k101dir");
  write_file(creds / "k100sub/x", "1");
  set_mtime(creds, 1'700'000'000);
  set_mtime(creds / "k100sub", 1'700'000'000);
  const auto with_sub = fp("kimi");
  write_file(creds / "k100sub/y", "1");
  set_mtime(creds / "k100sub", 1'700'000'000);
  EXPECT_EQ(fp("kimi"), with_sub);
  // A new entry changes the folder's own time.
  write_file(creds / "a-new", "1");
  EXPECT_NE(fp("kimi"), with_sub);
}

TEST_F(FingerprintTest, WatchedPlaces) {
  const auto other = dir_ / "elsewhere";
  env_.set("CODEX_HOME", other.string());
  env_.set("XDG_CONFIG_HOME", (dir_ / "xdg").string());
  // With the watch home set, the variables are not read.
  EXPECT_EQ(config_watch_paths(**get("codex"), cfg_).front(), home_ / ".codex/config.toml");
  EXPECT_EQ(config_watch_paths(**get("goose"), cfg_).front(), home_ / ".config/goose/config.yaml");

  cfg_.config_watch_home.reset();
  env_.set("HOME", home_.string());
  EXPECT_EQ(
      config_watch_paths(**get("codex"), cfg_),
      (std::vector<stdfs::path>{other / "config.toml", other / "models_cache.json", other / "auth.json"}));
  EXPECT_EQ(config_watch_paths(**get("goose"), cfg_).front(), dir_ / "xdg/goose/config.yaml");
  EXPECT_EQ(config_watch_paths(**get("claude"), cfg_).size(), 4U);
  env_.set("CLAUDE_CONFIG_DIR", (dir_ / "cl").string());
  const auto claude = config_watch_paths(**get("claude"), cfg_);
  ASSERT_EQ(claude.size(), 5U);
  EXPECT_EQ(claude[2], home_ / ".claude.json");
  EXPECT_EQ(claude[4], dir_ / "cl/.claude.json");

  const auto before = fp("codex");
  write_file(other / "auth.json", "{}");
  EXPECT_NE(fp("codex"), before);
}

TEST_F(FingerprintTest, ProgramFileAndIdentity) {
  const auto bin = dir_ / "bin";
  testing::write_program(bin / "goose", "echo 1");
  env_.set("PATH", bin.string());
  const auto first = fp("goose");
  // Another build at the same path.
  testing::write_program(bin / "goose.new", "echo 22");
  std::filesystem::rename(bin / "goose.new", bin / "goose");
  EXPECT_NE(fp("goose"), first);

  // Two backends watching the same (here: no) files still differ by their ids.
  EXPECT_NE(fp("cline"), fp("copilot"));

  set_custom({CustomBackend{.id = "mine", .name = "Mine", .command = (bin / "goose").string()}});
  const auto spec = *get("mine");
  EXPECT_TRUE(config_watch_paths(*spec, cfg_).empty());
  Fnv64 expect;
  expect.bytes("mine");
  expect.byte(0xFD);
  expect.byte(0xFC);
  hash_path_stat(expect, bin / "goose", false);
  EXPECT_EQ(config_fingerprint(*spec, cfg_, paths_), expect.state);
  set_custom({});
}

}  // namespace
}  // namespace talvo::backend
