// The replay guard's file: what it keeps across restarts, and what it does with a file that is not
// one it wrote.
#include "remote/replay_guard.h"

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/system/fs.h"
#include "support/base/stderr_capture.h"
#include "support/base/temp_dir.h"

namespace talvo::remote {
namespace {

namespace stdfs = std::filesystem;

Key key_of(char byte) {
  Key key{};
  key.fill(static_cast<std::uint8_t>(byte));
  return key;
}

// The files beside `file` that hold what was set aside from it.
std::vector<stdfs::path> set_aside(const stdfs::path& file) {
  std::vector<stdfs::path> out;
  const std::string prefix = file.filename().string() + ".corrupt-";
  for (const auto& e : stdfs::directory_iterator(file.parent_path())) {
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  }
  return out;
}

TEST(ReplayGuard, KeepsWhatItSawAcrossRestarts) {
  testing::TempDir tmp;
  const auto file = tmp / "relay-seen.json";
  {
    auto guard = ReplayGuard::of(file);
    EXPECT_TRUE(guard->first_sight(key_of('a'), "nonce-1"));
    EXPECT_FALSE(guard->first_sight(key_of('a'), "nonce-1"));
    EXPECT_TRUE(guard->first_sight(key_of('b'), "nonce-1"));
  }
  auto again = ReplayGuard::of(file);
  EXPECT_FALSE(again->first_sight(key_of('a'), "nonce-1"));
  EXPECT_FALSE(again->first_sight(key_of('b'), "nonce-1"));
  EXPECT_TRUE(again->first_sight(key_of('a'), "nonce-2"));
  EXPECT_TRUE(set_aside(file).empty());
}

// A file that is not a regular file of at most the largest size the guard writes, that reads, is never read further: it is set
// aside with a line saying so, and a new file begins that keeps the nonces seen from then on.
TEST(ReplayGuard, AFileThatDoesNotReadIsSetAside) {
  struct Case {
    std::string name;
    std::function<void(const stdfs::path& file, const stdfs::path& dir)> make;
  };
  const std::string big(ReplayGuard::kMaxFile, ' ');
  const std::vector<Case> cases = {
      {"a link to a device",
       [](const stdfs::path& file, auto&) { stdfs::create_symlink("/dev/zero", file); }},
      {"a link to a file",
       [](const stdfs::path& file, const stdfs::path& dir) {
         testing::write_file(dir / "elsewhere.json", R"({"version":1,"keys":{}})");
         stdfs::create_symlink(dir / "elsewhere.json", file);
       }},
      {"a folder", [](const stdfs::path& file, auto&) { stdfs::create_directory(file); }},
      {"not JSON", [](const stdfs::path& file, auto&) { testing::write_file(file, "{\"version\":1,"); }},
      {"larger than the guard writes", [&](const stdfs::path& file,
                          auto&) { testing::write_file(file, R"({"version":1,"keys":{}})" + big); }},
  };
  for (const auto& c : cases) {
    testing::TempDir tmp;
    const auto file = tmp / "relay-seen.json";
    c.make(file, tmp.path());
    {
      testing::StderrCapture err;
      auto guard = ReplayGuard::of(file);
      EXPECT_TRUE(err.wait_for("set it aside")) << c.name << ": " << err.text();
      EXPECT_TRUE(guard->first_sight(key_of('a'), "nonce-1")) << c.name;
      guard->save(true);
    }
    EXPECT_EQ(set_aside(file).size(), 1u) << c.name;
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    EXPECT_FALSE(ReplayGuard::of(file)->first_sight(key_of('a'), "nonce-1")) << c.name;
  }
}

// An envelope's nonce: twelve bytes, from a number.
std::string nonce_of(std::uint64_t n) {
  std::string out(kNonceBytes, '\0');
  for (std::size_t i = 0; i < sizeof n; ++i) out[i] = static_cast<char>(n >> (8 * i));
  return out;
}

// Seven keys of a full share each make a file larger than the 16 MiB a guard once refused to read:
// it reads its own file back, and an envelope it recorded stays refused after the restart.
TEST(ReplayGuard, AFullGuardReadsItsOwnFileBack) {
  testing::TempDir tmp;
  const auto file = tmp / "relay-seen.json";
  {
    auto guard = ReplayGuard::of(file);
    for (char k = 'a'; k < 'a' + 7; ++k) {
      for (std::uint64_t n = 0; n < ReplayGuard::kPerKey; ++n) {
        ASSERT_TRUE(guard->first_sight(key_of(k), nonce_of(n)));
      }
    }
  }
  EXPECT_GT(stdfs::file_size(file), std::uint64_t{16} << 20);
  EXPECT_LE(stdfs::file_size(file), ReplayGuard::kMaxFile);
  testing::StderrCapture err;
  auto again = ReplayGuard::of(file);
  EXPECT_FALSE(again->first_sight(key_of('a'), nonce_of(0))) << "the recorded envelope ran again";
  EXPECT_FALSE(again->first_sight(key_of('g'), nonce_of(ReplayGuard::kPerKey - 1)));
  EXPECT_TRUE(set_aside(file).empty()) << err.text();
}

// The guard keeps at most `kMaxKeys` keys: a new one drops a key no longer in use first, else the
// key seen least recently, also as the file gave them back after a restart.
TEST(ReplayGuard, ANewKeyPastTheBoundDropsTheKeyUsedLeast) {
  struct Case {
    std::string name;
    std::vector<char> in_use;  // none given when empty
    char touched;              // seen again before the newcomer, or 0
    bool restart;              // between filling the guard and the newcomer
    char dropped;
  };
  const char first = 'A';
  const char last = static_cast<char>(first + ReplayGuard::kMaxKeys - 1);
  const std::vector<Case> cases = {
      {"the oldest key goes", {}, 0, false, first},
      {"a key seen again stays", {}, first, false, first + 1},
      {"the order is kept across a restart", {}, first, true, first + 1},
      {"a key no longer in use goes first", {first, first + 1, first + 3}, 0, false, first + 2},
  };
  const char newcomer = static_cast<char>(last + 1);
  for (const auto& c : cases) {
    testing::TempDir tmp;
    const auto file = tmp / "relay-seen.json";
    auto guard = ReplayGuard::of(file);
    for (char k = first; k <= last; ++k) {
      ASSERT_TRUE(guard->first_sight(key_of(k), nonce_of(1))) << c.name;
    }
    if (c.touched != 0) {
      EXPECT_TRUE(guard->first_sight(key_of(c.touched), nonce_of(2))) << c.name;
    }
    if (c.restart) {
      guard.reset();
      guard = ReplayGuard::of(file);
    }
    if (!c.in_use.empty()) {
      KeySet in_use;
      for (const char k : c.in_use) in_use.push_back(KeyEntry{std::nullopt, key_of(k)});
      guard->in_use(in_use);
    }
    EXPECT_TRUE(guard->first_sight(key_of(newcomer), nonce_of(1))) << c.name;
    // The keys kept refuse what they saw; the one dropped, asked last, has forgotten it.
    for (char k = first; k <= newcomer; ++k) {
      if (k != c.dropped) {
        EXPECT_FALSE(guard->first_sight(key_of(k), nonce_of(1))) << c.name << ": key " << k;
      }
    }
    EXPECT_TRUE(guard->first_sight(key_of(c.dropped), nonce_of(1))) << c.name;
  }
}

// A file that does not read when the guard is loaded again in the same process (a relay link that
// ended and began again) is set aside, and what the process saw stays refused.
TEST(ReplayGuard, AFileSetAsideKeepsWhatTheProcessSaw) {
  testing::TempDir tmp;
  const auto file = tmp / "relay-seen.json";
  EXPECT_TRUE(ReplayGuard::of(file)->first_sight(key_of('a'), "nonce-1"));
  testing::write_file(file, "{\"version\":1,");
  testing::StderrCapture err;
  auto again = ReplayGuard::of(file);
  EXPECT_TRUE(err.wait_for("set it aside")) << err.text();
  EXPECT_FALSE(again->first_sight(key_of('a'), "nonce-1")) << "an envelope seen before ran again";
  again.reset();
  // And the new file holds it.
  EXPECT_FALSE(ReplayGuard::of(file)->first_sight(key_of('a'), "nonce-1"));
  EXPECT_EQ(set_aside(file).size(), 1u);
}

}  // namespace
}  // namespace talvo::remote
