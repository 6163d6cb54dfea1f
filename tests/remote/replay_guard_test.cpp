// The replay guard's file: what it keeps across restarts, and what it does with a file that is not
// one it wrote.
#include "remote/replay_guard.h"

#include <sys/stat.h>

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

// A file that is not a regular file of at most 16 MiB that reads is never read further: it is set
// aside with a line saying so, and a new file begins that keeps the nonces seen from then on.
TEST(ReplayGuard, AFileThatDoesNotReadIsSetAside) {
  struct Case {
    std::string name;
    std::function<void(const stdfs::path& file, const stdfs::path& dir)> make;
  };
  const std::string big(std::size_t{16} << 20, ' ');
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
      {"over 16 MiB", [&](const stdfs::path& file,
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

}  // namespace
}  // namespace talvo::remote
