/*
 * Checks the file helpers by what they leave on disk: an atomic replace, an append and a write in
 * place are followed by a read of the same path. Failures are judged by their code or exact
 * message. Name checks need no disk at all.
 */
#include "base/fs.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/base/temp_dir.h"

namespace talvo::fs {
namespace {

using talvo::testing::TempDir;

TEST(Fs, AtomicWriteReplacesWholeWithTheChosenMode) {
  TempDir tmp;
  const auto target = tmp / "registry.json";
  ASSERT_TRUE(write_atomic(target, "first", 0600).has_value());
  ASSERT_TRUE(write_atomic(target, "second", 0600).has_value());
  EXPECT_EQ(read_file(target).value(), "second");
  EXPECT_FALSE(std::filesystem::exists(tmp / "registry.json.tmp"));
  struct stat st {};
  ::stat(target.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A target that cannot be replaced keeps its content and leaves no temporary file behind.
  std::filesystem::create_directories(tmp / "dir.json");
  // The target is now a directory with a file in it, which a regular file cannot be renamed over,
  // so the write has to fail.
  testing::write_file(tmp / "dir.json" / "inside", "x");
  auto r = write_atomic(tmp / "dir.json", "data");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "io");
  EXPECT_FALSE(std::filesystem::exists(tmp / "dir.json.tmp"));
}

TEST(Fs, ErrorsCarryTheSystemText) {
  TempDir tmp;
  auto missing = read_file(tmp / "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().fmt(), "No such file or directory (os error 2)");
  EXPECT_EQ(error::Error::from_errno(EACCES).fmt(),
            "macOS hasn't allowed this folder yet. Grant access in System Settings \u2192 Privacy & Security "
            "\u2192 Files and Folders.");
  // The size counts bytes: 111 characters, of which the two arrows take three bytes each, give
  // 115.
  EXPECT_EQ(error::Error::from_errno(EACCES).fmt().size(), 115u);
}

TEST(Fs, AppendAndInPlace) {
  TempDir tmp;
  const auto f = tmp / "events.jsonl";
  ASSERT_TRUE(append(f, "a\n", 0600).has_value());
  ASSERT_TRUE(append(f, "b\n", 0600).has_value());
  EXPECT_EQ(read_file(f).value(), "a\nb\n");
  // One byte goes over four, so any old content left behind would show in the read.
  ASSERT_TRUE(write_in_place(f, "c", 0600).has_value());
  EXPECT_EQ(read_file(f).value(), "c");
}

TEST(Fs, PlainComponents) {
  for (const char* ok : {"a", "a.b", "..a", "a..", "-x"}) EXPECT_TRUE(is_plain_component(ok)) << ok;
  // Views with a length, because a C string would end at the NUL and pass as "a".
  for (std::string_view bad :
       {std::string_view(""), std::string_view("."), std::string_view(".."), std::string_view("a/b"),
        std::string_view("a\\b"), std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(is_plain_component(bad)) << bad;
  }
}

}  // namespace
}  // namespace talvo::fs
