/*
 * Checks how a file's name and content decide what a client is sent, from the MIME type to the
 * finished body. The first tests are tables over functions of plain strings and touch no disk. The
 * ReadFile fixture then writes real files into a temporary folder and reads them through
 * read_abs_path and read_path, with a byte limit and an optional box to shrink images to.
 * Shrinking runs an outside program, which tests replace by a fake through an environment variable
 * set before the read.
 */
#include "workspace/files.h"
#include "base/common/base64.h"
#include "base/common/text.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "support/base/temp_dir.h"
#include "support/fake_program.h"

namespace talvo::files {
namespace {

namespace stdfs = std::filesystem;
using testing::FakeProgram;
using testing::TempDir;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// An empty extension is not the same as none: "notes." ends in a full stop and gives "", while
// ".bashrc" merely starts with one and gives nullopt. In ".." the last full stop is at index 1, so
// the result is "" again. Letter case is kept, and an extension that is not UTF-8 counts as none.
TEST(FileExtension, FinalComponentAfterItsLastFullStop) {
  struct Case {
    std::string path;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"a.tar.gz", "gz"},         {"notes.", ""},         {".bashrc", std::nullopt}, {"notes", std::nullopt},
      {"dir.d/x", std::nullopt},  {"x/.hidden.md", "md"}, {"src/Main.RS", "RS"},     {"..", ""},
      {"bad.\xff", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(extension(c.path), c.want) << c.path;
}

// mime_from_ext compares exactly, so "PNG" falls to text/plain just as "c" and "" do. mime_for
// lowers the extension before the lookup; a caller with a raw extension has to do that itself.
TEST(FileTables, MimeTypeOfEveryExtension) {
  struct Case {
    std::string ext;
    std::string want;
  };
  const Case cases[] = {
      {"png", "image/png"},         {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},         {"svg", "image/svg+xml"},    {"webp", "image/webp"},
      {"heic", "image/heic"},       {"md", "text/markdown"},     {"mdx", "text/markdown"},
      {"ts", "text/typescript"},    {"tsx", "text/typescript"},  {"js", "text/javascript"},
      {"mjs", "text/javascript"},   {"cjs", "text/javascript"},  {"jsx", "text/javascript"},
      {"css", "text/css"},          {"htm", "text/html"},        {"html", "text/html"},
      {"yml", "text/yaml"},         {"yaml", "text/yaml"},       {"json", "application/json"},
      {"toml", "application/toml"}, {"rs", "text/x-rust"},       {"py", "text/x-python"},
      {"go", "text/x-go"},          {"mp4", "video/mp4"},        {"m4v", "video/mp4"},
      {"mov", "video/quicktime"},   {"mkv", "video/x-matroska"}, {"avi", "video/x-msvideo"},
      {"webm", "video/webm"},       {"mp3", "audio/mpeg"},       {"wav", "audio/wav"},
      {"aac", "audio/aac"},         {"m4a", "audio/mp4"},        {"ogg", "audio/ogg"},
      {"flac", "audio/flac"},       {"aiff", "audio/aiff"},      {"pdf", "application/pdf"},
      {"zip", "application/zip"},   {"PNG", "text/plain"},       {"c", "text/plain"},
      {"", "text/plain"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mime_from_ext(c.ext), c.want) << c.ext;
    // The table wins over the content; only unknown extensions look at it.
    const std::string binary("a\0b", 3);
    // The explicit length keeps the NUL; from the bare literal the string would hold just "a".
    // That NUL turns the fallback into application/octet-stream, so "c" changes while "md" stays
    // text/markdown.
    EXPECT_EQ(mime_from_ext(c.ext, binary), c.want == "text/plain" ? "application/octet-stream" : c.want)
        << c.ext;
  }
  EXPECT_EQ(mime_for("Photo.JPG"), "image/jpeg");
  EXPECT_EQ(mime_for("Script.BASH"), "text/plain");
  EXPECT_EQ(mime_for(".png"), "text/plain") << "a leading full stop is no extension";
  EXPECT_EQ(mime_for("blob.bin", std::string("\0", 1)), "application/octet-stream");
}

// An extension without a language name of its own comes back unchanged: "kt" gives "kt", and "RS"
// gives "RS" rather than "rust", as case counts here too.
TEST(FileTables, LanguageOfEveryExtension) {
  struct Case {
    std::string ext;
    std::string want;
  };
  const Case cases[] = {
      {"", "text"},         {"txt", "text"},       {"rs", "rust"},        {"ts", "typescript"},
      {"js", "javascript"}, {"mjs", "javascript"}, {"cjs", "javascript"}, {"jsx", "javascript"},
      {"md", "markdown"},   {"mdx", "markdown"},   {"py", "python"},      {"sh", "shell"},
      {"bash", "shell"},    {"zsh", "shell"},      {"htm", "html"},       {"yml", "yaml"},
      {"c", "c"},           {"kt", "kt"},          {"json", "json"},      {"tsx", "tsx"},
      {"html", "html"},     {"RS", "RS"},
  };
  for (const Case& c : cases) EXPECT_EQ(language_for(c.ext), c.want) << c.ext;
}

TEST(FileTables, MediaClasses) {
  for (const char* ext : {"png", "jpg", "jpeg", "gif", "webp", "heic"}) {
    EXPECT_TRUE(is_image_ext(ext)) << ext;
    EXPECT_FALSE(is_video_ext(ext) || is_audio_ext(ext)) << ext;
  }
  for (const char* ext : {"mp4", "mov", "mkv", "m4v", "avi", "webm"}) {
    EXPECT_TRUE(is_video_ext(ext)) << ext;
    EXPECT_FALSE(is_image_ext(ext) || is_audio_ext(ext)) << ext;
  }
  for (const char* ext : {"mp3", "wav", "aac", "m4a", "ogg", "flac", "aiff"}) {
    EXPECT_TRUE(is_audio_ext(ext)) << ext;
    EXPECT_FALSE(is_image_ext(ext) || is_video_ext(ext)) << ext;
  }
  // "svg" has an image MIME type but is no image here, in line with icon.svg being sent as text
  // below. "PNG" fails because this function expects lower case.
  for (const char* ext : {"svg", "PNG", "bmp", "", "pdf"}) EXPECT_FALSE(is_image_ext(ext)) << ext;

  EXPECT_TRUE(is_image_name("a/photo.JPG"));
  EXPECT_TRUE(is_image_name("x.HeIc"));
  EXPECT_FALSE(is_image_name("icon.svg"));
  EXPECT_FALSE(is_image_name(".png"));
  EXPECT_FALSE(is_image_name("png"));
}

TEST(SliceLines, CutsHoldsAndTurnsRanges) {
  struct Case {
    std::string text;
    std::uint32_t start, end;
    LineCut want;
  };
  const std::string abc = "a\nb\nc\n";
  // One carriage return is dropped before a line feed: "a\r\r\nb" gives the lines "a\r" and "b".
  // In "a\nb\r" no line feed follows, so the return stays. A final line feed starts no further
  // line, which is why 2-99 stops at 3.
  const Case cases[] = {
      {abc, 2, 2, {2, 2, "b"}},        {abc, 3, 1, {1, 3, "a\nb\nc"}},
      {abc, 0, 0, {1, 1, "a"}},        {abc, 2, 99, {2, 3, "b\nc"}},
      {abc, 7, 9, {3, 3, "c"}},        {"a\r\nb\r\nc\r\n", 1, 3, {1, 3, "a\nb\nc"}},
      {"a\nb\r", 2, 2, {2, 2, "b\r"}}, {"a\n\nb", 1, 3, {1, 3, "a\n\nb"}},
      {"only", 1, 5, {1, 1, "only"}},  {"\n", 1, 1, {1, 1, ""}},
      {"", 2, 5, {1, 1, ""}},          {"a\r\r\nb", 1, 2, {1, 2, "a\r\nb"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(slice_lines(c.text, c.start, c.end), c.want)
        << ::testing::PrintToString(c.text) << " " << c.start << "-" << c.end;
  }
}

// Files of a worktree with the sizes the cases need; big ones are sparse.
class ReadFile : public ::testing::Test {
 protected:
  stdfs::path put(const std::string& name, const std::string& content) {
    testing::write_file(dir_ / name, content);
    return dir_ / name;
  }
  // resize_file needs an existing file, so an empty one is written first. The hole it adds reads
  // as zero bytes and takes next to no disk space.
  stdfs::path put_sized(const std::string& name, std::uint64_t size) {
    testing::write_file(dir_ / name, "");
    stdfs::resize_file(dir_ / name, size);
    return dir_ / name;
  }
  // Call this before the read under test. `ending` is shell code that gives the fake its output or
  // exit code; convert_ keeps the fake so a test can ask for the arguments it was run with.
  void fake_convert(const std::string& ending) {
    convert_.emplace(tools_.path(), "convert", ending);
    env_.set("TALVO_PROGRAM_CONVERT", convert_->path().string());
  }

  TempDir dir_;
  TempDir tools_;
  testing::ScopedEnv env_;
  std::optional<FakeProgram> convert_;
};

// The kind of a body as clients see it.
std::string kind(const protocol::FileBody& b) { return b.to_json().at("kind").get<std::string>(); }

// Name and content decide together. The NUL makes data.json "unknown" though its MIME type stays
// application/json, and photo.JPG is an image by name alone. Invalid UTF-8 is replaced: the byte
// FF becomes U+FFFD, three bytes long, while `bytes` still gives the 2 on disk.
TEST_F(ReadFile, KindsMimesAndLanguages) {
  struct Case {
    std::string name;
    std::string content;
    Json want;  // the body a client gets, path and name aside
  };
  const std::string zero("x\0y", 3);
  const Case cases[] = {
      {"notes",
       "",
       {{"kind", "text"}, {"bytes", 0}, {"mime", "text/plain"}, {"language", "text"}, {"text", ""}}},
      {"data.json",
       zero,
       {{"kind", "unknown"}, {"bytes", 3}, {"mime", "application/json"}, {"data", "eAB5"}}},
      {"blob.bin",
       zero,
       {{"kind", "unknown"}, {"bytes", 3}, {"mime", "application/octet-stream"}, {"data", "eAB5"}}},
      {"Script.BASH",
       "echo",
       {{"kind", "text"}, {"bytes", 4}, {"mime", "text/plain"}, {"language", "shell"}, {"text", "echo"}}},
      {"photo.JPG", "jpg!", {{"kind", "image"}, {"bytes", 4}, {"mime", "image/jpeg"}, {"data", "anBnIQ=="}}},
      {"icon.svg",
       "<svg/>",
       {{"kind", "text"}, {"bytes", 6}, {"mime", "image/svg+xml"}, {"language", "svg"}, {"text", "<svg/>"}}},
      {"bad.txt",
       "a\xff",
       {{"kind", "text"},
        {"bytes", 2},
        {"mime", "text/plain"},
        {"language", "text"},
        {"text", "a\xEF\xBF\xBD"}}},
      {"song.FLAC", "x", {{"kind", "audio"}, {"bytes", 1}, {"mime", "audio/flac"}}},
  };
  for (const Case& c : cases) {
    // The second argument is the path shown to the client. It differs from the place on disk, so a
    // body reporting the real path would fail.
    const auto body = read_abs_path(put(c.name, c.content), "shown/" + c.name, kMiB, std::nullopt);
    ASSERT_TRUE(body.has_value()) << c.name << ": " << body.error().fmt();
    Json got = body->to_json();
    EXPECT_EQ(got["path"], "shown/" + c.name);
    EXPECT_EQ(got["name"], c.name);
    got.erase("path");
    got.erase("name");
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The limit concerns content that is sent. A video is described by name and size alone, so 200 MiB
// pass a limit of 5 MiB, while text one byte over becomes "too_large" and carries no text.
TEST_F(ReadFile, SizeLimitsAndMediaThatIsNeverRead) {
  // Sparse files: a reader that read them would take long and show in the test's time.
  const auto mov = put_sized("clip.mov", 200 * kMiB);
  auto body = read_abs_path(mov, "clip.mov", 5 * kMiB, std::nullopt);
  ASSERT_TRUE(body);
  EXPECT_EQ(kind(*body), "video");
  EXPECT_EQ(body->bytes, 200 * kMiB);
  EXPECT_EQ(body->mime, "video/quicktime");

  const auto txt = put_sized("large.txt", 5 * kMiB + 1);
  body = read_abs_path(txt, "large.txt", 5 * kMiB, std::nullopt);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->to_json(), (Json{{"kind", "too_large"},
                                   {"path", "large.txt"},
                                   {"name", "large.txt"},
                                   {"bytes", 5 * kMiB + 1},
                                   {"mime", "text/plain"}}));

  const auto png = put_sized("shot.png", 10 * kMiB);
  body = read_abs_path(png, "shot.png", 5 * kMiB, std::nullopt);
  ASSERT_TRUE(body);
  EXPECT_EQ(kind(*body), "too_large");
  EXPECT_EQ(body->mime, "image/png");
}

// Relying on the reported size would make a procfs file look empty, so the limit has to hold for
// the bytes that arrive. It is inclusive: 16 bytes pass a limit of 16 and fail one of 15.
TEST_F(ReadFile, NoMoreThanTheLimitIsReadWhateverSizeTheFileReports) {
  // A procfs file reports a size of 0 and gives far more; a file just at the limit is read whole.
  struct Case {
    std::string what;
    stdfs::path path;
    std::uint64_t limit;
    std::string kind;
  };
  const std::string sixteen(16, 'a');
  const Case cases[] = {
      {"procfs over the limit", "/proc/self/status", 16, "too_large"},
      {"procfs within the limit", "/proc/self/status", kMiB, "text"},
      {"just at the limit", put("sixteen.txt", sixteen), 16, "text"},
      {"one byte over", put("sixteen.txt", sixteen), 15, "too_large"},
  };
  for (const Case& c : cases) {
    const auto body = read_abs_path(c.path, "shown", c.limit, std::nullopt);
    ASSERT_TRUE(body) << c.what << ": " << body.error().fmt();
    EXPECT_EQ(kind(*body), c.kind) << c.what;
    if (c.kind == "too_large") {
      EXPECT_GT(body->bytes, c.limit) << c.what;  // what was seen, when the size reported less
    } else {
      const auto text = body->to_json().at("text").get<std::string>();
      EXPECT_LE(text.size(), c.limit) << c.what;
      EXPECT_TRUE(text.starts_with(c.path == "/proc/self/status" ? "Name:" : sixteen)) << c.what;
    }
  }
}

// The file is twice the limit, yet passes because the shrunk output is what gets measured. The
// fake prints FF D8 FF, the bytes a JPEG starts with, and "small".
TEST_F(ReadFile, AnImageToFitIsShrunkAndKeepsItsSizeOnDisk) {
  fake_convert(R"(printf '\377\330\377small')");
  const auto png = put_sized("shot.png", 10 * kMiB);
  const auto body = read_abs_path(png, "shot.png", 5 * kMiB, 1568);
  ASSERT_TRUE(body) << body.error().fmt();
  // `bytes` describes the file on disk, while MIME type and data describe the converted picture.
  // In the literal the hex escape ends at "s", which is no hex digit; a following letter from a to
  // f would be taken into it.
  EXPECT_EQ(body->to_json(), (Json{{"kind", "image"},
                                   {"path", "shot.png"},
                                   {"name", "shot.png"},
                                   {"bytes", 10 * kMiB},
                                   {"mime", "image/jpeg"},
                                   {"data", base64::encode("\xFF\xD8\xFFsmall")}}));
  const auto run = convert_->wait_run();
  ASSERT_TRUE(run);
  // The fourth argument is the box; in ImageMagick's size syntax ">" shrinks larger pictures and
  // leaves smaller ones alone.
  EXPECT_EQ(run->args.at(3), "1568x1568>");
}

// When shrinking yields nothing that fits, the original is held against max_bytes: 1000 bytes are
// sent, 2 MiB against 1 MiB are refused. The fourth case prints 3 + 2000 bytes for a limit of
// 1000, and its original of 4000 is no better. At 70 MiB the tool must not even start.
TEST_F(ReadFile, WithoutAUsableShrinkTheImageAsItIsDecides) {
  struct Case {
    std::string what;
    std::optional<std::string> tool;  // the fake's ending; none: no tool
    std::uint64_t size;
    std::uint64_t max_bytes;
    std::string want_kind;
    bool tool_runs;
  };
  const Case cases[] = {
      {"no tool, small image", std::nullopt, 1000, kMiB, "image", false},
      {"failing tool, small image", "exit 3", 1000, kMiB, "image", true},
      {"failing tool, image over max_bytes", "exit 3", 2 * kMiB, kMiB, "too_large", true},
      {"shrunk output still over max_bytes", R"(printf '\377\330\377'; head -c 2000 /dev/zero)", 4000, 1000,
       "too_large", true},
      {"over 64 MiB even with fit", R"(printf '\377\330\377')", 70 * kMiB, 5 * kMiB, "too_large", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    std::optional<FakeProgram> convert;
    if (c.tool) convert.emplace(dir.path(), "convert", *c.tool);
    // With no tool wanted, the variable names a path that does not exist instead of staying unset,
    // so the case does not depend on what the machine has installed.
    env_.set("TALVO_PROGRAM_CONVERT", convert ? convert->path().string() : (dir / "missing").string());
    testing::write_file(dir / "a.png", "");
    stdfs::resize_file(dir / "a.png", c.size);
    const auto body = read_abs_path(dir / "a.png", "a.png", c.max_bytes, 800);
    ASSERT_TRUE(body);
    EXPECT_EQ(kind(*body), c.want_kind);
    EXPECT_EQ(body->bytes, c.size);
    EXPECT_EQ(body->mime, "image/png") << "unshrunk or refused images keep their own type";
    if (convert) {
      EXPECT_EQ(convert->ran(), c.tool_runs);
    }
    if (c.want_kind == "image") {
      // The file is one hole, so it reads as c.size zero bytes; getting these back shows that the
      // original was sent.
      EXPECT_EQ(std::get<protocol::FileBody::Image>(body->form).data,
                base64::encode(std::string(c.size, '\0')));
    }
  }
}

// The name is the last component of the shown path, not of the file on disk, so "src/" gives an
// empty name although main.rs is read.
TEST_F(ReadFile, NamesAndRefusals) {
  const auto file = put("src/main.rs", "fn main() {}");
  auto body = read_abs_path(file, "src/main.rs", kMiB, std::nullopt);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->name, "main.rs");
  EXPECT_EQ(std::get<protocol::FileBody::Text>(body->form).language, "rust");
  body = read_abs_path(file, "src/", kMiB, std::nullopt);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->name, "");
  body = read_abs_path(file, "main.rs", kMiB, std::nullopt);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->name, "main.rs");

  const auto folder = read_abs_path(dir_ / "src", "src", kMiB, std::nullopt);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), error::Error::io("not a file: " + (dir_ / "src").string()));
  const auto missing = read_abs_path(dir_ / "nope.txt", "nope.txt", kMiB, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().fmt(), "not a file: " + (dir_ / "nope.txt").string());
}

TEST_F(ReadFile, ReadPathResolvesAgainstTheRoot) {
  put("src/main.rs", "fn main() {}");
  auto body = read_path(dir_.path(), "src/main.rs", kMiB, std::nullopt);
  ASSERT_TRUE(body) << body.error().fmt();
  EXPECT_EQ(body->path, "src/main.rs");
  EXPECT_EQ(std::get<protocol::FileBody::Text>(body->form).text, "fn main() {}");

  body = read_path("/", (dir_ / "src/main.rs").string(), kMiB, std::nullopt);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->path, (dir_ / "src/main.rs").string());

  // An empty path leaves nothing to name in the message. A missing file is named by the path asked
  // for, whereas read_abs_path reports the full path on disk.
  EXPECT_EQ(read_path(dir_.path(), "", kMiB, std::nullopt).error(), error::Error::io("not a file"));
  EXPECT_EQ(read_path(dir_.path(), "src/gone.rs", kMiB, std::nullopt).error(),
            error::Error::io("no such file: src/gone.rs"));
}

}  // namespace
}  // namespace talvo::files
