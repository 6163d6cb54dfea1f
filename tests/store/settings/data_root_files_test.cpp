// Writers of the data root's files and links planted in their place: a save lands in the data
// root or fails, and never carries the runtime's bytes or permission bits to a link's target.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/system/fs.h"
#include "store/registry/registry.h"
#include "store/root/paths.h"
#include "store/settings/settings.h"
#include "support/base/stderr_capture.h"
#include "support/base/temp_dir.h"

namespace talvo {
namespace {

namespace stdfs = std::filesystem;

mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class DataRootFiles : public ::testing::Test {
 protected:
  DataRootFiles() {
    paths_.root = dir_.path() / "root";
    victim_ = dir_.path() / "victim";
    testing::write_file(victim_, "precious");
    ::chmod(victim_.c_str(), 0644);
    EXPECT_TRUE(paths_.ensure().has_value());
  }
  // Puts a link to the victim at `at`.
  void plant(const stdfs::path& at) const {
    stdfs::create_directories(at.parent_path());
    stdfs::remove(at);
    stdfs::create_symlink(victim_, at);
  }
  void expect_victim_untouched() const {
    EXPECT_EQ(fs::read_file(victim_).value(), "precious");
    EXPECT_EQ(mode_of(victim_), 0644u);
  }

  testing::TempDir dir_;
  paths::Paths paths_;
  stdfs::path victim_;
};

// Atomic saves go through "<name>.tmp": a link found there is removed and the file is made anew.
TEST_F(DataRootFiles, SavesReplaceALinkAtTheTemporaryName) {
  struct Case {
    stdfs::path file;
    std::function<Result<void>()> save;
  };
  registry::Registry reg;
  settings::Settings set;
  set.default_backend = "mine";
  const Case cases[] = {
      {paths_.registry(), [&] { return reg.save(paths_.registry()); }},
      {paths_.settings(), [&] { return set.save(paths_.settings()); }},
  };
  for (const auto& c : cases) {
    plant(fs::tmp_sibling(c.file));
    auto saved = c.save();
    ASSERT_TRUE(saved.has_value()) << c.file << ": " << saved.error().fmt();
    EXPECT_FALSE(stdfs::is_symlink(c.file)) << c.file;
    EXPECT_EQ(mode_of(c.file), 0600u) << c.file;
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(fs::tmp_sibling(c.file)))) << c.file;
  }
  EXPECT_EQ(registry::Registry::load(paths_.registry()).value(), reg);
  EXPECT_EQ(settings::Settings::load(paths_.settings()), set);
  expect_victim_untouched();
}

// An agent's handle file is written in place, so a link there is refused rather than followed.
TEST_F(DataRootFiles, AHandleFileIsNotWrittenThroughALink) {
  registry::AgentRec agent;
  agent.id = "a1";
  agent.worktree_id = "w1";
  const stdfs::path handle = *paths_.agent_handle("a1");
  plant(handle);
  auto written = registry::persist_handle(paths_, agent);
  ASSERT_FALSE(written.has_value());
  EXPECT_THAT(written.error().fmt(), ::testing::StartsWith(handle.string() + " is a symbolic link"));
  expect_victim_untouched();

  stdfs::remove(handle);
  testing::write_file(handle, "{}");
  ::chmod(handle.c_str(), 0644);
  ASSERT_TRUE(registry::persist_handle(paths_, agent).has_value());
  EXPECT_EQ(mode_of(handle), 0600u) << "an older, more open handle file becomes private";
}

// The browser shim is rewritten at every start only while it is a regular file (or missing).
TEST_F(DataRootFiles, TheBrowserShimIsRewrittenOnlyAsARegularFile) {
  plant(paths_.open_shim());
  {
    testing::StderrCapture capture;
    ASSERT_TRUE(paths_.ensure().has_value());
    EXPECT_TRUE(capture.wait_for(paths_.open_shim().string() + " is not a regular file; left it as it is\n"));
  }
  EXPECT_TRUE(stdfs::is_symlink(paths_.open_shim()));
  expect_victim_untouched();

  stdfs::remove(paths_.open_shim());
  ASSERT_TRUE(paths_.ensure().has_value());
  EXPECT_EQ(fs::read_file(paths_.open_shim()).value(), std::string(paths::kOpenShim));
  EXPECT_EQ(mode_of(paths_.open_shim()), 0755u);
}

}  // namespace
}  // namespace talvo
