// A request's change to the registry and a change no request waits for, on a data root whose save
// fails: a folder named "registry.json.tmp" where the atomic writer puts its temporary file, which
// it cannot remove.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/system/fs.h"
#include "store/registry/registry.h"
#include "support/base/stderr_capture.h"
#include "support/base/temp_dir.h"

namespace talvo::registry {
namespace {

namespace stdfs = std::filesystem;

// SetUp saves one task first, so each test starts with the memory and the file holding the same
// registry and has an existing task to alter.
class ChangeCommit : public ::testing::Test {
 protected:
  void SetUp() override {
    reg_.add_task("p1", std::string("kept"), std::nullopt, {});
    ASSERT_TRUE(reg_.save(file()).has_value());
  }
  stdfs::path file() const { return dir_.path() / "registry.json"; }
  // Makes the next saves fail, or lets them through again.
  void block_saves() { stdfs::create_directory(fs::tmp_sibling(file())); }
  // The plain remove deletes the folder because it is empty; after it the temporary name is free
  // and a save can go through.
  void free_saves() { stdfs::remove(fs::tmp_sibling(file())); }
  // The registry's text as the file holds it.
  std::string written() const { return fs::read_file(file()).value_or("(no file)"); }

  testing::TempDir dir_;
  Registry reg_;
};

TEST_F(ChangeCommit, ACommitThatSavesKeepsTheChangeAndWritesIt) {
  // The Change is made before the edit, so it covers what follows; here the commit works and the
  // edit stays.
  Change change(reg_);
  const std::string id = reg_.add_task("p1", std::string("new"), std::nullopt, {});
  ASSERT_TRUE(change.commit(file()).has_value());
  EXPECT_TRUE(reg_.task(id));
  EXPECT_EQ(written(), reg_.to_text());
}

TEST_F(ChangeCommit, ACommitThatFailsPutsTheRegistryBackExactlyAndIsTheSystemsError) {
  const Registry before = reg_;
  const std::string text_before = written();
  block_saves();
  // What a failed commit goes back to is the registry as it stood when the Change was made, so
  // this line comes before the edits.
  Change change(reg_);
  const std::string id = reg_.add_task("p1", std::string("refused"), std::nullopt, {});
  (*reg_.task_mut(before.tasks.front().id))->title = "renamed";
  // With the added task and the renamed one this makes three kinds of edit, so dropping the new
  // task alone would not pass the comparison with `before`.
  reg_.lineup_aliases["a+b"] = "pair";

  const Saved saved = change.commit(file());
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind(), error::Kind::io);
  // The folder on the temporary name makes the system answer EEXIST, and its text must reach the
  // caller in the error.
  EXPECT_NE(saved.error().fmt().find("File exists"), std::string::npos) << saved.error().fmt();
  EXPECT_EQ(reg_, before) << "nothing of the refused change stays in memory";
  EXPECT_FALSE(reg_.task(id));
  EXPECT_EQ(written(), text_before);

  // The next save writes only what was there before the refused change.
  free_saves();
  ASSERT_TRUE(reg_.save(file()).has_value());
  EXPECT_EQ(written(), before.to_text());
}

TEST_F(ChangeCommit, AFailureAfterASavedCommitGoesBackToThatCommitOnly) {
  Change change(reg_);
  const std::string first = reg_.add_task("p1", std::string("first"), std::nullopt, {});
  ASSERT_TRUE(change.commit(file()).has_value());
  // A commit that works moves the point of return: from here a failure gives back this copy, with
  // "first" in it, not the registry the Change started from.
  const Registry committed = reg_;

  const std::string second = reg_.add_task("p1", std::string("second"), std::nullopt, {});
  block_saves();
  ASSERT_FALSE(change.commit(file()).has_value());
  EXPECT_EQ(reg_, committed);
  EXPECT_TRUE(reg_.task(first));
  EXPECT_FALSE(reg_.task(second));
  EXPECT_EQ(written(), committed.to_text());
}

// Saves are not blocked here, so an unchanged file shows that taking back does no write of its
// own.
TEST_F(ChangeCommit, ATakeBackRestoresWithoutWriting) {
  const Registry before = reg_;
  const std::string text_before = written();
  Change change(reg_);
  reg_.add_task("p1", std::string("dropped"), std::nullopt, {});
  change.take_back();
  EXPECT_EQ(reg_, before);
  EXPECT_EQ(written(), text_before);
}

TEST_F(ChangeCommit, AKeptChangeStaysInMemoryAndIsWrittenByTheNextSaveThatWorks) {
  fs::Unsaved unsaved("registry");
  testing::StderrCapture err;
  block_saves();
  const std::string id = reg_.add_task("p1", std::string("kept in memory"), std::nullopt, {});
  // No Change is made around this edit, so the failed save has nothing to go back to; it only
  // marks `unsaved` and prints a line.
  save_kept(reg_, file(), unsaved);
  EXPECT_TRUE(unsaved.pending());
  EXPECT_TRUE(reg_.task(id)) << "a kept change records what happened: it stays";
  EXPECT_EQ(written().find("kept in memory"), std::string::npos);
  EXPECT_TRUE(err.wait_for("registry: could not save (")) << err.text();

  free_saves();
  // Nothing was edited since the failure. The whole registry is written again, which brings in the
  // earlier task and clears the pending mark.
  save_kept(reg_, file(), unsaved);
  EXPECT_FALSE(unsaved.pending());
  EXPECT_EQ(written(), reg_.to_text());
}

}  // namespace
}  // namespace talvo::registry
