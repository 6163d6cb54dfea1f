#include "base/system/fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// A file of another program is read only when it is a regular file (a link to one is followed),
// without waiting on it and up to the cap whatever size it reports; anything else says why.
TEST(Fs, OutsideFilesAreRegularFilesUpToTheCap) {
  TempDir tmp;
  const auto regular = tmp / "providers.json";
  const std::string text = R"({"a":1})";
  testing::write_file(regular, text);
  const auto at = [&](const char* name) { return tmp / name; };
  using Why = Unread::Why;
  struct Case {
    const char* name;
    std::function<std::filesystem::path()> plant;
    std::uint64_t cap;
    std::optional<Why> why;  // none: it reads as `text`
    std::string reason;
    bool opens = false;  // whether it opens, to be refused as it is read
  };
  std::vector<Case> cases = {
      {"a regular file", [&] { return regular; }, kOutsideCap, std::nullopt, ""},
      {"a link to a regular file",
       [&] {
         std::filesystem::create_symlink(regular, at("linked.json"));
         return at("linked.json");
       },
       kOutsideCap, std::nullopt, ""},
      {"a file just at the cap", [&] { return regular; }, text.size(), std::nullopt, ""},
      {"a file over the cap", [&] { return regular; }, text.size() - 1, Why::too_large,
       "larger than 6 bytes"},
      {"a sparse gigabyte",
       [&] {
         testing::write_file(at("huge.json"), text);
         EXPECT_EQ(::truncate(at("huge.json").c_str(), off_t{1} << 30), 0);
         return at("huge.json");
       },
       kOutsideCap, Why::too_large, "larger than 1 MiB"},
      // procfs reports a size of 0 for what it gives.
      {"a file that holds more than its size says", [] { return std::filesystem::path("/proc/self/status"); },
       16, Why::too_large, "larger than 16 bytes"},
      {"a link to the zero device",
       [&] {
         std::filesystem::create_symlink("/dev/zero", at("zero.json"));
         return at("zero.json");
       },
       kOutsideCap, Why::not_regular, "not a regular file (a character device)"},
      {"a FIFO no one writes to",
       [&] {
         EXPECT_EQ(::mkfifo(at("fifo.json").c_str(), 0600), 0);
         return at("fifo.json");
       },
       kOutsideCap, Why::not_regular, "not a regular file (a fifo)"},
      {"a folder",
       [&] {
         std::filesystem::create_directory(at("folder.json"));
         return at("folder.json");
       },
       kOutsideCap, Why::not_regular, "not a regular file (a folder)"},
      {"nothing", [&] { return at("missing.json"); }, kOutsideCap, Why::missing, "No such file or directory"},
      {"a link to nothing",
       [&] {
         std::filesystem::create_symlink(at("gone.json"), at("dangling.json"));
         return at("dangling.json");
       },
       kOutsideCap, Why::missing, "No such file or directory"},
      {"a link to itself",
       [&] {
         std::filesystem::create_symlink(at("loop.json"), at("loop.json"));
         return at("loop.json");
       },
       kOutsideCap, Why::failed, "Too many levels of symbolic links"},
      // A regular file whose read fails: the kernel refuses to read the unmapped first page.
      {"a file whose read fails", [] { return std::filesystem::path("/proc/self/mem"); }, kOutsideCap,
       Why::failed, "Input/output error", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = c.plant();
    const auto read = read_outside(path, c.cap);
    const auto opened = open_outside(path);
    if (!c.why) {
      ASSERT_TRUE(read.has_value()) << read.error().reason();
      EXPECT_EQ(*read, text);
      ASSERT_TRUE(opened.has_value());
      EXPECT_EQ(opened->size(), text.size());
      continue;
    }
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().why, *c.why);
    EXPECT_EQ(read.error().reason(), c.reason);
    // Only the whole read has a cap: what fails to open is refused by the open already.
    if (*c.why != Why::too_large && !c.opens) {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().reason(), c.reason);
    }
  }
  // A file no one may read, read as a user whom its mode stops (the superuser reads it whatever
  // its mode says).
  testing::write_file(at("locked.json"), text);
  std::filesystem::permissions(at("locked.json"), std::filesystem::perms::none);
  {
    const testing::WithoutRoot nobody(tmp.path());
    ASSERT_TRUE(nobody.dropped());
    const auto locked = read_outside(at("locked.json"));
    ASSERT_FALSE(locked.has_value());
    EXPECT_EQ(locked.error().why, Why::failed);
    EXPECT_EQ(locked.error().reason(), "Permission denied");
  }
  // A caller that must see a link as a link opens the file itself only.
  EXPECT_TRUE(open_outside(regular, Links::refuse).has_value());
  const auto link = open_outside(at("linked.json"), Links::refuse);
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().reason(), "not a regular file (a symbolic link)");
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
