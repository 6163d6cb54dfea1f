#include "base/system/fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/base/temp_dir.h"
#include "support/base/without_root.h"

namespace talvo::fs {
namespace {

using talvo::testing::TempDir;

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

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
  testing::write_file(tmp / "closed", "x");
  ::chmod((tmp / "closed").c_str(), 0);
  const testing::WithoutRoot nobody(tmp.path());
  ASSERT_TRUE(nobody.dropped());
  auto refused = read_file(tmp / "closed");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().fmt(), error::permission_hint(tmp / "closed"));
}

TEST(Fs, AppendAndInPlace) {
  TempDir tmp;
  const auto f = tmp / "events.jsonl";
  ASSERT_TRUE(append(f, "a\n", 0600).has_value());
  ASSERT_TRUE(append(f, "b\n", 0600).has_value());
  EXPECT_EQ(read_file(f).value(), "a\nb\n");
  ASSERT_TRUE(write_in_place(f, "c", 0600).has_value());
  EXPECT_EQ(read_file(f).value(), "c");
}

// A line appended after a torn write (a last line without its line feed) starts a line of its own.
TEST(Fs, AppendLineEndsATornLastLineFirst) {
  struct Case {
    std::string before;
    std::string after;
  };
  const Case cases[] = {
      {"", "new\n"},
      {"whole\n", "whole\nnew\n"},
      {"{\"id\":\"to", "{\"id\":\"to\nnew\n"},
      {"crlf\r\n", "crlf\r\nnew\n"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const auto f = tmp / "log";
    testing::write_file(f, c.before);
    auto file = open_append(f, 0600);
    ASSERT_TRUE(file.has_value()) << file.error().fmt();
    ASSERT_TRUE(append_line(*file, "new").has_value());
    ASSERT_TRUE(file->close().has_value());
    EXPECT_EQ(read_file(f).value(), c.after) << c.before;
  }
}

// Files written in place or appended to get the chosen bits even when an older file was more open.
TEST(Fs, WritersSetTheModeWhateverTheFileHad) {
  TempDir tmp;
  for (const char* name : {"appended", "in-place", "atomic"}) {
    testing::write_file(tmp / name, "old\n");
    ::chmod((tmp / name).c_str(), 0644);
  }
  ASSERT_TRUE(append(tmp / "appended", "x\n", 0600).has_value());
  ASSERT_TRUE(write_in_place(tmp / "in-place", "x", 0600).has_value());
  ASSERT_TRUE(write_atomic(tmp / "atomic", "x", 0600).has_value());
  for (const char* name : {"appended", "in-place", "atomic"}) EXPECT_EQ(mode_of(tmp / name), 0600u) << name;
}

// A link planted where a file is written never carries the write to its target.
TEST(Fs, WritesNeverFollowALinkInTheFilesPlace) {
  TempDir tmp;
  const auto victim = tmp / "victim";
  const auto absent = tmp / "absent";
  auto plant = [&](const std::filesystem::path& at, const std::filesystem::path& target) {
    std::filesystem::remove(at);
    std::filesystem::create_symlink(target, at);
  };
  testing::write_file(victim, "precious");
  ::chmod(victim.c_str(), 0644);

  // The temporary sibling: the link is removed and a new file made, so the save goes where it
  // should; a dangling link does not make its target appear either.
  for (const auto& target : {victim, absent}) {
    plant(tmp / "settings.json.tmp", target);
    ASSERT_TRUE(write_atomic(tmp / "settings.json", "saved", 0600).has_value()) << target;
    EXPECT_EQ(read_file(tmp / "settings.json").value(), "saved");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp / "settings.json.tmp")));
  }
  // A link at the file itself is replaced by the file.
  plant(tmp / "registry.json", victim);
  ASSERT_TRUE(write_atomic(tmp / "registry.json", "saved", 0600).has_value());
  EXPECT_FALSE(std::filesystem::is_symlink(tmp / "registry.json"));
  EXPECT_EQ(read_file(tmp / "registry.json").value(), "saved");

  // In-place writes, appends and own-file reads refuse the link, naming it.
  const std::string refusal = " is a symbolic link, which is not followed here.";
  for (const auto& target : {victim, absent}) {
    plant(tmp / "events.jsonl", target);
    auto appended = append(tmp / "events.jsonl", "x\n", 0600);
    ASSERT_FALSE(appended.has_value());
    EXPECT_EQ(appended.error().code(), "io");
    EXPECT_THAT(appended.error().fmt(), ::testing::StartsWith((tmp / "events.jsonl").string() + refusal));
    auto written = write_in_place(tmp / "events.jsonl", "x", 0600);
    ASSERT_FALSE(written.has_value());
    EXPECT_THAT(written.error().fmt(), ::testing::StartsWith((tmp / "events.jsonl").string() + refusal));
    EXPECT_FALSE(open_read(tmp / "events.jsonl").has_value());
  }
  EXPECT_EQ(read_file(victim).value(), "precious");
  EXPECT_EQ(mode_of(victim), 0644u);
  EXPECT_FALSE(std::filesystem::exists(absent));
}

// Anything but a regular file is refused at once, without waiting for a FIFO's other end.
TEST(Fs, WritesAndOwnReadsNeedARegularFile) {
  TempDir tmp;
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(tmp / "dir");
  for (const char* name : {"fifo", "dir"}) {
    auto appended = append(tmp / name, "x\n", 0600);
    ASSERT_FALSE(appended.has_value()) << name;
    EXPECT_EQ(appended.error().code(), "io");
    EXPECT_FALSE(write_in_place(tmp / name, "x", 0600).has_value()) << name;
    EXPECT_FALSE(open_read(tmp / name).has_value()) << name;
  }
  auto fifo = open_read(tmp / "fifo");
  EXPECT_EQ(fifo.error().fmt(), (tmp / "fifo").string() + " is not a regular file.");
}

TEST(Fs, ReadIfExistsTellsMissingFromUnreadable) {
  TempDir tmp;
  auto missing = read_file_if_exists(tmp / "none");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  testing::write_file(tmp / "file", "text");
  EXPECT_EQ(read_file_if_exists(tmp / "file").value(), "text");
  std::filesystem::create_directory(tmp / "dir");
  auto dir = read_file_if_exists(tmp / "dir");
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().fmt(), "Is a directory (os error 21)");
}

// The prefix of an opened file stays what it was when a rename replaced the name.
TEST(Fs, AnOpenedFileOutlivesItsReplacement) {
  TempDir tmp;
  testing::write_file(tmp / "log", "one\ntwo\n");
  auto file = open_read(tmp / "log");
  ASSERT_TRUE(file.has_value());
  const std::uint64_t size = file->size().value();
  ASSERT_TRUE(write_atomic(tmp / "log", "replaced\n", 0600).has_value());
  EXPECT_EQ(file->read_prefix(size).value(), "one\ntwo\n");
  EXPECT_EQ(file->read_prefix(3).value(), "one");
  EXPECT_EQ(file->read_prefix(size + 100).value(), "one\ntwo\n");
}

TEST(Fs, PlainComponents) {
  for (const char* ok : {"a", "a.b", "..a", "a..", "-x"}) EXPECT_TRUE(is_plain_component(ok)) << ok;
  for (std::string_view bad :
       {std::string_view(""), std::string_view("."), std::string_view(".."), std::string_view("a/b"),
        std::string_view("a\\b"), std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(is_plain_component(bad)) << bad;
  }
}

}  // namespace
}  // namespace talvo::fs
