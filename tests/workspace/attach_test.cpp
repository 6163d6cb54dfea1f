/*
 * Checks how prompt text, file references and pasted images turn into JSON prompt blocks, and how
 * images and disk files become attachment records. Each fixture works on real files in its own
 * temporary folder, so path resolution, symlinks, sizes and permissions come from the file system.
 * The Prompt helpers write a file, send it through the builder and hand back either its single
 * block or the error. HubPrompt puts a scripted resolver in front of the worktree's rule, to show
 * when a refusal is final and when the worktree is tried next. Expected paths are canonical,
 * because the resolver reports canonical paths.
 */
#include "workspace/attach.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/common/base64.h"
#include "base/common/text.h"
#include "base/system/fs.h"
#include "support/base/temp_dir.h"

namespace talvo::attach {
namespace {

namespace stdfs = std::filesystem;
using error::Error;
using files::FileRef;
using testing::TempDir;
using transcript::UserAttachment;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
// 5,242,880 bytes. The build helpers use it by default; tests of the bound itself pass a smaller
// limit or a larger file.
constexpr std::uint64_t kLimit = 5 * kMiB;

// Plain joining with no percent-encoding, which matches link_block: a space in a path stays a
// space. An absolute path supplies the third slash.
std::string uri(const stdfs::path& p) { return "file://" + p.string(); }

// A worktree with a sibling folder outside it, both under one private folder.
class Prompt : public ::testing::Test {
 protected:
  // The folders must exist before canonical() is called, since it fails on a missing path. Without
  // canonical roots, a temporary folder reached through a symlink would make every path comparison
  // fail.
  Prompt() {
    stdfs::create_directories(dir_ / "wt");
    stdfs::create_directories(dir_ / "outside");
    root_ = stdfs::canonical(dir_ / "wt");
    outside_ = stdfs::canonical(dir_ / "outside");
  }

  // The returned path starts at the canonical root, so it can be compared directly with what the
  // resolver reports. Callers pass names such as "src/long.txt" without making "src" first, so
  // write_file has to create parent folders.
  stdfs::path put(const std::string& rel, const std::string& content) {
    testing::write_file(root_ / rel, content);
    return root_ / rel;
  }
  // Growing an empty file gives it a large size without building the content in memory. The added
  // bytes read as zeros.
  stdfs::path put_sized(const std::string& rel, std::uint64_t size) {
    testing::write_file(root_ / rel, "");
    stdfs::resize_file(root_ / rel, size);
    return root_ / rel;
  }

  // Passes no extra allowed roots and no hub, so a relative reference must land inside root_
  // itself.
  Result<std::vector<Json>> build(std::string_view text, std::vector<FileRef> refs, bool embedded = true,
                                  std::vector<ImageAttach> images = {}, std::uint64_t limit = kLimit) {
    return build_prompt_with_hub(root_, {}, std::nullopt, text, refs, images, limit, embedded);
  }
  // The one block a prompt with only `ref` gives.
  Json block(FileRef ref, bool embedded, std::uint64_t limit = kLimit) {
    auto blocks = build("", {std::move(ref)}, embedded, {}, limit);
    EXPECT_TRUE(blocks.has_value()) << blocks.error().fmt();
    // Failure or an unexpected number of blocks yields a null value, so the caller's comparison
    // reports a mismatch instead of reading a block that isn't there.
    if (!blocks || blocks->size() != 1) return nullptr;
    return blocks->front();
  }
  // The text is not blank, so a refusal here can't be the one for an empty prompt. If the build
  // succeeds, the "no failure" error keeps the caller's comparison from passing.
  Error failure(std::vector<FileRef> refs, std::uint64_t limit = kLimit) {
    auto blocks = build("text", std::move(refs), true, {}, limit);
    EXPECT_FALSE(blocks.has_value());
    return blocks ? Error::msg("no failure") : blocks.error();
  }

  // Declared before the paths because the constructor body needs the folder, and kept as a member
  // so that it lasts for the whole test.
  TempDir dir_;
  stdfs::path root_;
  stdfs::path outside_;
};

TEST_F(Prompt, TextIsTrimmedAndNothingAtAllIsRefused) {
  auto blocks = build(" \t hello world \n ", {});
  ASSERT_TRUE(blocks);
  EXPECT_EQ(*blocks, (std::vector<Json>{{{"type", "text"}, {"text", "hello world"}}}));

  // U+3000 is a space of three bytes in UTF-8. Trimming only ASCII blanks would leave it behind
  // and the prompt would not count as empty.
  blocks = build(" \n\t\u3000", {});
  ASSERT_FALSE(blocks);
  EXPECT_EQ(blocks.error(), Error::empty_prompt());
}

TEST_F(Prompt, WholeFilesGoInlineOrAsLinks) {
  struct Case {
    std::string what;
    std::string name;
    std::string content;
    bool embedded;
    Json want;  // with "{}" for the file's uri, filled in below
  };
  const std::string zeros(10 * 1024, '\0');
  const std::string big(300'000, 'x');
  // 262,144 bytes is 256 KiB, the largest text still embedded; the 300,000 bytes of the string
  // above go as a link.
  const std::string at_threshold(262'144, 'y');
  // The explicit length 6 keeps the two zero bytes, at which a plain C string would end. The total
  // is exactly 1 MiB: four times the embed threshold but below kLimit, so inline data shows that
  // images follow only the latter.
  const std::string png_bytes = std::string("\x89PNG\0\0", 6) + std::string(kMiB - 6, 'p');
  // Links to text carry no mimeType, while links to binary content do: taken from the extension
  // where it is known, as for data.json, and application/octet-stream otherwise. Content decides
  // what is binary, so a .json file full of zeros is not embedded.
  const Case cases[] = {
      {"small text, embedded",
       "notes.txt",
       "hi\n",
       true,
       {{"type", "resource"}, {"resource", {{"uri", "{}"}, {"mimeType", "text/plain"}, {"text", "hi\n"}}}}},
      {"invalid UTF-8 is replaced",
       "bad.rs",
       "a\xff",
       true,
       {{"type", "resource"},
        {"resource", {{"uri", "{}"}, {"mimeType", "text/x-rust"}, {"text", "a\xEF\xBF\xBD"}}}}},
      {"small text, no embedding",
       "notes.txt",
       "hi\n",
       false,
       {{"type", "resource_link"}, {"uri", "{}"}, {"name", "notes.txt"}, {"size", 3}}},
      {"over the embed threshold",
       "big.txt",
       big,
       true,
       {{"type", "resource_link"}, {"uri", "{}"}, {"name", "big.txt"}, {"size", 300'000}}},
      {"exactly the embed threshold",
       "edge.txt",
       at_threshold,
       true,
       {{"type", "resource"},
        {"resource", {{"uri", "{}"}, {"mimeType", "text/plain"}, {"text", at_threshold}}}}},
      {"binary, unknown extension",
       "blob.dat",
       zeros,
       true,
       {{"type", "resource_link"},
        {"uri", "{}"},
        {"name", "blob.dat"},
        {"size", 10 * 1024},
        {"mimeType", "application/octet-stream"}}},
      {"binary, known extension",
       "data.json",
       zeros,
       true,
       {{"type", "resource_link"},
        {"uri", "{}"},
        {"name", "data.json"},
        {"size", 10 * 1024},
        {"mimeType", "application/json"}}},
      {"an image goes inline without embedding",
       "Shot.PNG",
       png_bytes,
       false,
       {{"type", "image"}, {"mimeType", "image/png"}, {"data", base64::encode(png_bytes)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = put(c.name, c.content);
    Json want = c.want;
    // A link holds its uri at the top level and an embedded resource holds it one level down. An
    // image block has neither, so its expected value stays as written.
    if (want.contains("uri")) want["uri"] = uri(path);
    if (want.contains("resource")) want["resource"]["uri"] = uri(path);
    EXPECT_EQ(block({c.name}, c.embedded), want);
  }
  put_sized("over.txt", 262'145);
  EXPECT_EQ(block({"over.txt"}, true).at("type"), "resource_link");
}

TEST_F(Prompt, AnImageOverTheLimitIsRefusedWithItsSize) {
  // The extension alone makes this an image, as its content is only zeros. The error reports the
  // raw file size, 6,291,456 bytes, not the length the data would have in base64.
  const auto path = put_sized("huge.png", 6 * kMiB);
  EXPECT_EQ(failure({{"huge.png"}}), Error::attach_too_large(6 * kMiB, path.string()));
  const auto error = failure({{"huge.png"}});
  EXPECT_EQ(error.data(), (Json{{"bytes", 6 * kMiB}, {"path", path.string()}}));
}

// Each line, the last included, ends in a line feed, so a slice that runs to the end of this text
// meets a final terminator.
std::string numbered_lines(int n) {
  std::string text;
  for (int i = 1; i <= n; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

TEST_F(Prompt, LineRangesEmbedAFencedExcerptOrLinkWithTheirLines) {
  // 30,000 lines come to 318,894 bytes: six fixed characters per line plus 138,894 digits. That is
  // over the 262,144 byte threshold, so the whole file would only be linked.
  const auto path = put("src/long.txt", numbered_lines(300'00));
  std::string excerpt;
  // Line feeds go between lines and not after the last one; the one before the closing fence
  // belongs to the wrapper.
  for (int i = 10; i <= 20; ++i) excerpt += (i > 10 ? "\n" : "") + ("line " + std::to_string(i));
  EXPECT_EQ(block({"src/long.txt", 10, 20}, true),
            (Json{{"type", "resource"},
                  {"resource",
                   {{"uri", uri(path)},
                    {"mimeType", "text/plain"},
                    {"text", "```10:20:src/long.txt\n" + excerpt + "\n```"}}}}))
      << "a range embeds also a file over the embed threshold";

  struct LinkCase {
    std::optional<std::uint32_t> start, end;
    std::string description;
  };
  // With one bound given, it serves as both start and end. A backwards range is described just as
  // it was sent, 9-3, and the size remains that of the whole file.
  const LinkCase links[] = {{5, std::nullopt, "lines 5-5"},
                            {std::nullopt, 7, "lines 7-7"},
                            {3, 9, "lines 3-9"},
                            {9, 3, "lines 9-3"}};
  for (const LinkCase& c : links) {
    EXPECT_EQ(block({"src/long.txt", c.start, c.end}, false), (Json{{"type", "resource_link"},
                                                                    {"uri", uri(path)},
                                                                    {"name", "long.txt"},
                                                                    {"size", stdfs::file_size(path)},
                                                                    {"description", c.description}}));
  }

  // With a range an image is text like any other file, and binary content still goes as a link.
  put("pic.png", "row1\nrow2\n");
  EXPECT_EQ(block({"pic.png", 2, 2}, true)["resource"]["text"], "```2:2:pic.png\nrow2\n```");
  const auto blob = put("blob.dat", std::string("a\n\0\nb\n", 6));
  EXPECT_EQ(block({"blob.dat", 1, 2}, true), (Json{{"type", "resource_link"},
                                                   {"uri", uri(blob)},
                                                   {"name", "blob.dat"},
                                                   {"size", 6},
                                                   {"mimeType", "application/octet-stream"}}));
}

// The excerpt of a range is cut while the file is read; it must be the cut of the whole text.
TEST_F(Prompt, ARangeCutWhileReadingEqualsTheCutOfTheWholeText) {
  struct Case {
    std::string what;
    std::string text;
    std::uint32_t start, end;
  };
  const std::string wide(70'000, 'w');  // longer than one read
  // A carriage return as the last byte of one read and its line feed as the first of the next.
  const std::string split_crlf = std::string(65'535, 'a').append("\r\nnext\r\n");
  const Case cases[] = {
      {"middle", "a\nb\nc\nd\n", 2, 3},
      {"backwards", "a\nb\nc\nd\n", 3, 2},
      {"past the end", "a\nb\nc", 7, 9},
      {"past the end, final line feed", "a\nb\nc\n", 5, 5},
      {"zero", "a\nb\n", 0, 0},
      {"CRLF", "a\r\nb\r\nc\r\n", 1, 3},
      {"CR at the very end", "a\nb\r", 2, 2},
      {"CR pair", "a\r\r\nb", 1, 2},
      {"empty lines", "\n\n\n", 2, 3},
      {"only a line feed", "\n", 1, 4},
      {"empty file", "", 1, 2},
      {"line wider than a read", "x\n" + wide + "\ny\n", 2, 3},
      {"wide line before the range", wide + "\nafter", 2, 2},
      {"wide last line past the end", "a\n" + wide, 9, 9},
      {"CRLF split between reads", split_crlf, 1, 2},
      {"invalid UTF-8", "\xff\xfe\n\xc3\n", 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put("t.txt", c.text);
    // The reference result converts and slices the whole text in memory. The fence is built from
    // the first and last lines that slice_lines reports, not from the requested ones, so the
    // streaming path must settle odd ranges in the same way.
    const auto cut = files::slice_lines(text::lossy_utf8(c.text), c.start, c.end);
    EXPECT_EQ(block({"t.txt", c.start, c.end}, true)["resource"]["text"],
              fmt::format("```{}:{}:t.txt\n{}\n```", cut.first, cut.last, cut.text));
  }
}

TEST_F(Prompt, AnExcerptOverTheLimitIsRefusedWithItsLength) {
  const std::string text = numbered_lines(2000);
  const auto path = put("log.txt", text);
  const auto cut = files::slice_lines(text, 1, 1500);
  // The limit counts the fence too: 18 bytes of opening line and 4 of closing add 22 to the
  // excerpt. The error must give this full length even when reading passed the limit early on.
  const std::uint64_t wrapped = fmt::format("```1:1500:log.txt\n{}\n```", cut.text).size();
  // One byte short of room, and far from it (the excerpt is then only counted, not kept).
  for (const std::uint64_t limit : {wrapped - 1, std::uint64_t{100}}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(failure({{"log.txt", 1, 1500}}, limit), Error::attach_too_large(wrapped, path.string()));
  }
  // A limit equal to the wrapped length is accepted, so the bound is inclusive. The file is longer
  // than that limit, which shows that a range is measured by its excerpt and not by its file.
  EXPECT_EQ(block({"log.txt", 1, 1500}, true, wrapped)["resource"]["text"].get<std::string>().size(),
            wrapped);
}

// Bytes this process has read through read(2) and its kin so far.
std::uint64_t bytes_read_so_far() {
  const std::string io = fs::read_file("/proc/self/io").value();
  // The label "rchar: " is 7 characters long, so the number starts at offset 7 from it, and stoull
  // stops at the end of that line.
  const auto at = io.find("rchar: ");
  return std::stoull(io.substr(at + 7));
}

TEST_F(Prompt, ARangeNearTheStartOfAHugeFileReadsOnlyThatFar) {
  const auto path = put("huge.log", numbered_lines(100));
  stdfs::resize_file(path, 256 * kMiB);  // the rest is a hole, which reads as zero bytes
  const auto before = bytes_read_so_far();
  Json got = block({"huge.log", 3, 4}, true);
  const auto read = bytes_read_so_far() - before;
  EXPECT_EQ(got["resource"]["text"], "```3:4:huge.log\nline 3\nline 4\n```");
  // The allowance of 4 MiB leaves ample room for buffered reads and the counter's own file, yet is
  // a small part of the 256 MiB a full read would cost.
  EXPECT_LT(read, 4 * kMiB) << "the file was read far past the range";
}

TEST_F(Prompt, PathsResolveInsideTheWorktreeAndAbsolutePathsAnywhere) {
  testing::write_file(outside_ / "secret.txt", "s");
  put("dir/inner.txt", "i");
  stdfs::create_directory_symlink(outside_, root_ / "link");
  testing::ScopedEnv env;
  // Makes "~" stand for the outside folder, so the home case leads to a file beyond the worktree.
  env.set("HOME", outside_.string());

  struct Case {
    std::string ref;
    Result<stdfs::path> want;
  };
  // Only relative texts are held to the allowed roots. The check uses the real target, so a
  // symlink inside the worktree doesn't admit what it points to, and the error names that target.
  // The kind of file is checked before the place: "link" ends in a folder outside, yet is reported
  // as not being a file.
  const Case cases[] = {
      {"dir/inner.txt", root_ / "dir/inner.txt"},
      {"dir/../dir/./inner.txt", root_ / "dir/inner.txt"},
      {(outside_ / "secret.txt").string(), outside_ / "secret.txt"},
      {"~/secret.txt", outside_ / "secret.txt"},
      {"../outside/secret.txt", fail(Error::outside_worktree(outside_ / "secret.txt"))},
      {"link/secret.txt", fail(Error::outside_worktree(outside_ / "secret.txt"))},
      {"dir/gone.txt", fail(Error::io("file not found: " + (root_ / "dir/gone.txt").string()))},
      {"dir", fail(Error::io("not a file: " + (root_ / "dir").string()))},
      {"link", fail(Error::io("not a file: " + outside_.string()))},
  };
  const std::vector<stdfs::path> allowed{root_};
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_file_with_hub(root_, allowed, std::nullopt, c.ref), c.want) << c.ref;
  }
  // A further allowed root admits a relative path that lands in it.
  const std::vector<stdfs::path> extra{dir_ / "outside", dir_ / "wt"};
  const auto roots = allowed_roots(root_, extra);
  EXPECT_EQ(roots, (std::vector<stdfs::path>{root_, outside_}));
  EXPECT_EQ(resolve_file_with_hub(root_, roots, std::nullopt, "../outside/secret.txt"),
            outside_ / "secret.txt");
  EXPECT_EQ(allowed_roots(root_, std::vector<stdfs::path>{dir_ / "missing"}),
            std::vector<stdfs::path>{root_});
}

TEST_F(Prompt, FailsAsAWholeAtTheFirstBadReferenceOrImage) {
  put("ok.txt", "ok");
  // "../outside" is a folder, so it fails as an io error before its place matters. The valid
  // references around it don't rescue the prompt.
  EXPECT_EQ(failure({{"ok.txt"}, {"../outside"}, {"ok.txt"}}).code(), "io");
  // The file must exist for the next check; a missing one would give an io error instead of the
  // outside error.
  testing::write_file(outside_ / "x.txt", "x");
  EXPECT_EQ(failure({{"ok.txt"}, {"../outside/x.txt"}}), Error::outside_worktree(outside_ / "x.txt"));

  // A missing worktree is an error even when the prompt is only text and needs no file from it.
  const auto gone = build_prompt_with_hub(dir_ / "gone", {}, std::nullopt, "hi", {}, {}, kLimit, true);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), Error::lost());
}

TEST_F(Prompt, PastedImagesFollowTheFilesAsSent) {
  put("a.txt", "a");
  // 300 bytes become 400 base64 characters. The limit of 299 further down is reported as exceeded
  // by 300, so it is the decoded size that counts.
  const std::string pixels(300, 'p');
  const ImageAttach png{"image/PNG", base64::encode(pixels), "shot"};
  const ImageAttach gif{"image/gif", "R0lG", "image"};
  auto blocks = build("look", {{"a.txt"}}, true, {png, gif});
  ASSERT_TRUE(blocks) << blocks.error().fmt();
  ASSERT_EQ(blocks->size(), 4u);
  EXPECT_EQ((*blocks)[0]["type"], "text");
  EXPECT_EQ((*blocks)[1]["type"], "resource");
  // The type keeps the sender's capitals and the data goes through unchanged; the image's name has
  // no place in the block and shows up only in errors.
  EXPECT_EQ((*blocks)[2], (Json{{"type", "image"}, {"mimeType", "image/PNG"}, {"data", png.data}}));
  EXPECT_EQ((*blocks)[3], (Json{{"type", "image"}, {"mimeType", "image/gif"}, {"data", "R0lG"}}));

  blocks = build("", {}, true, {png}, 299);
  ASSERT_FALSE(blocks);
  EXPECT_EQ(blocks.error(), Error::attach_too_large(300, "shot"));
  // Three characters with no padding are an incomplete base64 group, whereas "R0lG" above is a
  // whole one. Bad data is refused even though the block would carry it undecoded.
  blocks = build("look", {}, true, {{"image/png", "R0l", "x"}});
  ASSERT_FALSE(blocks);
  EXPECT_EQ(blocks.error(), Error::msg("Invalid padding"));
  // Only images, no text: still a prompt.
  blocks = build("  ", {}, true, {gif});
  ASSERT_TRUE(blocks);
  EXPECT_EQ(blocks->size(), 1u);
}

TEST(LinkBlock, CarriesTypeAndDescriptionOnlyWhenGiven) {
  // Size, type and description all come from the arguments, and the name is the last path
  // component, which is empty for "/".
  EXPECT_EQ(
      link_block("/w/a b.txt", std::nullopt, 7, std::nullopt),
      (Json{{"type", "resource_link"}, {"uri", "file:///w/a b.txt"}, {"name", "a b.txt"}, {"size", 7}}));
  EXPECT_EQ(link_block("/w/x.rs", "text/x-rust", 1, "lines 1-2"), (Json{{"type", "resource_link"},
                                                                        {"uri", "file:///w/x.rs"},
                                                                        {"name", "x.rs"},
                                                                        {"size", 1},
                                                                        {"mimeType", "text/x-rust"},
                                                                        {"description", "lines 1-2"}}));
  EXPECT_EQ(link_block("/", std::nullopt, 0, std::nullopt)["name"], "");
}

TEST(StaysInLocalRoot, ClimbingOrNamingAMountIsNotLocal) {
  const std::vector<MountTarget> mounts{{"api", "/m/api"}, {"web", "/m/web"}};
  struct Case {
    std::string text;
    bool with_mounts;
    bool without_mounts;
  };
  // An alias is compared with the first component that isn't "." or empty, as a whole, so "apis/x"
  // is local. A backslash separates components as well. Climbing is judged at each step:
  // "a/../../b" has depths 1, 0, -1, 0 and is refused although it ends at 0, while "x/../api/y"
  // stays at 0 or above.
  const Case cases[] = {
      {"src/main.rs", true, true}, {"api/x.rs", false, true},   {"./api/x.rs", false, true},
      {"api\\x.rs", false, true},  {"web", false, true},        {"x/../api/y", true, true},
      {"..", false, false},        {"a/../../b", false, false}, {"", true, true},
      {".//./", true, true},       {"apis/x", true, true},      {"x/../../api", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stays_in_local_root(c.text, mounts), c.with_mounts) << c.text;
    EXPECT_EQ(stays_in_local_root(c.text, {}), c.without_mounts) << c.text;
  }
}

// A task hub whose folder holds "api" (linking to a mounted worktree) and a note of its own; the
// agent works in the hub folder. The resolver follows the hub's rule: hub-relative only, a mount's
// alias leads into the mount.
class HubPrompt : public ::testing::Test {
 protected:
  HubPrompt() {
    stdfs::create_directories(dir_ / "hub");
    stdfs::create_directories(dir_ / "api");
    hub_ = stdfs::canonical(dir_ / "hub");
    api_ = stdfs::canonical(dir_ / "api");
    // Because the hub folder links to the mount, a plain lookup of "api/main.go" under the hub
    // would also find the file, but at a real path outside hub_.
    stdfs::create_directory_symlink(api_, hub_ / "api");
    testing::write_file(hub_ / "NOTES.md", "n");
    testing::write_file(api_ / "main.go", "package main");
    testing::write_file(dir_ / "loose.txt", "l");
    // The resolver captures this fixture, so tests can script its answer through refusal_ and
    // count its calls, refused ones included.
    ctx_ = HubCtx{hub_,
                  {{"api", api_}},
                  [this](const stdfs::path& hub, std::span<const MountTarget> mounts,
                         std::string_view text) -> Result<stdfs::path> {
                    ++calls_;
                    if (refusal_) return fail(*refusal_);
                    // The empty mount list is deliberate: with the real mounts every alias would
                    // be rejected here, and only climbs should be.
                    if (text.starts_with('/') || text.starts_with('~') || !stays_in_local_root(text, {}))
                      return fail(Error::outside_worktree(stdfs::path(text)));
                    stdfs::path base = hub;
                    std::string_view rest = text;
                    for (const MountTarget& m : mounts) {
                      if (text == m.alias || text.starts_with(m.alias + "/")) {
                        base = m.folder;
                        // For "api/main.go" this skips 4 characters and leaves "main.go". For
                        // "api" alone, 4 would be past the end and substr would throw, so the
                        // offset is held to the text's length, 3, and the rest is empty.
                        rest = text.substr(std::min(text.size(), m.alias.size() + 1));
                      }
                    }
                    std::error_code ec;
                    auto found = stdfs::canonical(base / rest, ec);
                    if (ec) return fail(Error::io("no such file: " + std::string(text)));
                    return found;
                  }};
  }

  // The hub folder doubles as the worktree, so a local retry looks in hub_.
  Result<stdfs::path> resolve(std::string_view text, std::vector<stdfs::path> allowed) {
    return resolve_file_with_hub(hub_, allowed, ctx_, text);
  }

  TempDir dir_;
  stdfs::path hub_, api_;
  HubCtx ctx_;
  int calls_ = 0;
  std::optional<Error> refusal_;
};

TEST_F(HubPrompt, HubPathsGoThroughTheMountsAndStayInsideTheAllowedRoots) {
  const std::vector<stdfs::path> with_mounts = allowed_roots(hub_, std::vector<stdfs::path>{hub_, api_});
  EXPECT_EQ(resolve("api/main.go", with_mounts), api_ / "main.go");
  EXPECT_EQ(resolve("NOTES.md", with_mounts), hub_ / "NOTES.md");
  // A mount that is not among the allowed roots is refused with the path it resolved to.
  EXPECT_EQ(resolve("api/main.go", {hub_}), fail(Error::outside_worktree(api_ / "main.go")));
  // Absolute texts never reach the hub.
  EXPECT_EQ(resolve((api_ / "main.go").string(), {hub_}), api_ / "main.go");
  // Three of the four lookups above are relative; the absolute one adds no call.
  EXPECT_EQ(calls_, 3);
}

TEST_F(HubPrompt, RefusalsFallBackToTheWorktreeOnlyWhereThatIsSafe) {
  const std::vector<stdfs::path> allowed{hub_};
  // The hub finds nothing: the worktree's own rule decides (and names the joined candidate).
  EXPECT_EQ(resolve("missing.txt", allowed),
            fail(Error::io("file not found: " + (hub_ / "missing.txt").string())));
  // The hub refuses the text itself: a climb out is not retried locally.
  EXPECT_EQ(resolve("../loose.txt", allowed), fail(Error::outside_worktree(stdfs::path("../loose.txt"))));

  // A refusal of the text that stays local is retried against the worktree.
  refusal_ = Error::outside_worktree(stdfs::path("NOTES.md"));
  EXPECT_EQ(resolve("NOTES.md", allowed), hub_ / "NOTES.md");
  // ...but not when it names a mount.
  refusal_ = Error::outside_worktree(stdfs::path("api/main.go"));
  // A local retry would have followed the link and named the file's real path in api_, so the
  // unchanged text again shows that none was made.
  EXPECT_EQ(resolve("api/main.go", allowed), fail(Error::outside_worktree(stdfs::path("api/main.go"))));
  // Any other failure of the hub falls back too.
  refusal_ = Error::lost();
  EXPECT_EQ(resolve("NOTES.md", allowed), hub_ / "NOTES.md");
}

TEST(ImagesParam, TakesWellFormedImagesAndSkipsTheRest) {
  // An entry needs a string type and string data. A name that is missing or not a string becomes
  // "image", but an empty string is kept. Data is not decoded at this stage: "EEEE" is dropped for
  // its missing type alone.
  const Json params = Json::parse(R"({"images": [
      {"mime": "image/png", "data": "AAAA", "name": "shot"},
      {"mime": "image/jpeg", "data": "BBBB"},
      {"mime": "image/gif", "data": "CCCC", "name": 7},
      {"mime": "image/gif", "data": "DDDD", "name": ""},
      {"mime": "image/png"},
      {"data": "EEEE"},
      {"mime": 1, "data": "FFFF"},
      "GGGG",
      null]})");
  EXPECT_EQ(images_param(params), (std::vector<ImageAttach>{{"image/png", "AAAA", "shot"},
                                                            {"image/jpeg", "BBBB", "image"},
                                                            {"image/gif", "CCCC", "image"},
                                                            {"image/gif", "DDDD", ""}}));
  for (const char* text : {R"({"images": {"mime": "image/png", "data": "AAAA"}})", R"({})",
                           R"({"images": null})", R"([1])", R"("images")"}) {
    EXPECT_TRUE(images_param(Json::parse(text)).empty()) << text;
  }
}

class Clipboard : public ::testing::Test {
 protected:
  // The same folder that cache_agent_clipboard_images uses for "agent-1" when dir_ is the base, so
  // stored() sees the files of both functions.
  stdfs::path store() const { return dir_ / "attachments" / "agent-1"; }
  // A missing folder counts as empty instead of making the iterator throw. Directory order is
  // unspecified, so callers rely on the count alone.
  std::vector<stdfs::path> stored() const {
    std::vector<stdfs::path> out;
    if (stdfs::exists(store()))
      for (const auto& e : stdfs::directory_iterator(store())) out.push_back(e.path());
    return out;
  }

  TempDir dir_;
};

TEST_F(Clipboard, StoresEachImageUnderAFreshNameWithItsRecord) {
  struct Case {
    std::string mime;
    std::string name;
    std::string ext;
    std::string shown;
  };
  // A type without a known extension is stored as png, while the record keeps the type as sent. A
  // name that is blank or exactly "image" after trimming is shown as "Pasted image"; the
  // comparison minds case, so "Image" is kept.
  const Case cases[] = {
      {"image/JPEG", "diagram", "jpg", "diagram"},       {"image/jpg", "   ", "jpg", "Pasted image"},
      {"image/gif", "image", "gif", "Pasted image"},     {"image/bmp", "", "bmp", "Pasted image"},
      {"image/webp", " image ", "webp", "Pasted image"}, {"IMAGE/HEIC", "a b", "heic", "a b"},
      {"image/svg+xml", "logo", "png", "logo"},          {"image/png", "Image", "png", "Image"},
  };
  std::vector<ImageAttach> images;
  // Content made from the name differs per case, so a swapped file would be noticed. The suffix is
  // 6 bytes long, hence the size of name plus 6 below: "diagram" gives 13.
  for (const Case& c : cases) images.push_back({c.mime, base64::encode(c.name + "-bytes"), c.name});

  const auto records = cache_clipboard_images(store(), images, kLimit);
  ASSERT_TRUE(records) << records.error().fmt();
  ASSERT_EQ(records->size(), std::size(cases));
  // The shape of a random version 4 UUID: the third group starts with 4 and the fourth with 8, 9,
  // a or b. The only capture is the extension.
  const std::regex clip_name(
      "clip-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.([a-z]+)");
  for (std::size_t i = 0; i < records->size(); ++i) {
    const Case& c = cases[i];
    const UserAttachment& r = (*records)[i];
    SCOPED_TRACE(c.mime + " " + c.name);
    const stdfs::path file(r.path);
    std::smatch m;
    // The match results point into this string, so it has to be a named value that outlives them.
    const std::string base = file.filename().string();
    ASSERT_TRUE(std::regex_match(base, m, clip_name)) << base;
    EXPECT_EQ(m[1], c.ext);
    EXPECT_EQ(file.parent_path(), stdfs::canonical(store()));
    EXPECT_EQ(fs::read_file(file).value(), c.name + "-bytes");
    // Exactly read and write for the owner: pasted images must not be open to other users of the
    // machine.
    EXPECT_EQ(stdfs::status(file).permissions() & stdfs::perms::all,
              stdfs::perms::owner_read | stdfs::perms::owner_write);
    EXPECT_EQ(r, (UserAttachment{"image", r.path, c.shown, c.mime, c.name.size() + 6, "clipboard"}));
  }
  EXPECT_EQ(stored().size(), std::size(cases));
}

TEST_F(Clipboard, StopsAtTheFirstBadImageAndKeepsWhatItWrote) {
  const ImageAttach good{"image/png", base64::encode("ok"), "first"};
  auto records = cache_clipboard_images(
      store(), std::vector<ImageAttach>{good, {"image/png", "!!!!", "bad"}, good}, kLimit);
  ASSERT_FALSE(records);
  // 33 is the character code of "!", found at the first position. The count of 1 below means the
  // image before it stays on disk and the one after it was not reached.
  EXPECT_EQ(records.error(), Error::msg("Invalid symbol 33, offset 0."));
  EXPECT_EQ(stored().size(), 1u);

  // Five decoded bytes against a limit of 4. The count stays at 1, so an oversized image leaves no
  // file behind.
  records = cache_clipboard_images(
      store(), std::vector<ImageAttach>{{"image/png", base64::encode("12345"), "big"}}, 4);
  ASSERT_FALSE(records);
  EXPECT_EQ(records.error(), Error::attach_too_large(5, "big"));
  EXPECT_EQ(stored().size(), 1u);

  // Nothing to store touches nothing.
  const auto none = cache_clipboard_images(dir_ / "never", {}, kLimit);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(stdfs::exists(dir_ / "never"));
}

TEST_F(Clipboard, AnAgentIdThatIsNoPlainNameNamesNoFolder) {
  const paths::Paths paths{dir_.path()};
  const std::vector<ImageAttach> images{{"image/png", base64::encode("px"), "p"}};
  auto records = cache_agent_clipboard_images(paths, "agent-1", images, kLimit);
  ASSERT_TRUE(records) << records.error().fmt();
  EXPECT_EQ(stored().size(), 1u);
  // Each of these is empty, a dot name or holds a separator. The backslash is refused too,
  // although Linux allows it in a file name.
  for (const char* id : {"", ".", "..", "../escape", "a/b", "a\\b"}) {
    records = cache_agent_clipboard_images(paths, id, images, kLimit);
    EXPECT_FALSE(records) << id;
  }
  // Only "agent-1" may exist here. Joined to the attachments folder, "../escape" would have
  // created the folder that the next line looks for.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir_ / "attachments"), stdfs::directory_iterator()), 1);
  EXPECT_FALSE(stdfs::exists(dir_ / "escape"));
  EXPECT_TRUE(cache_agent_clipboard_images(paths, "..", {}, kLimit).has_value()) << "nothing to store";
}

TEST_F(Prompt, DiskAttachmentsRecordWhatResolvesAndSkipTheRest) {
  const auto shot = put("shots/Shot.PNG", "png!");
  const auto notes = put("notes.rs", "fn");
  testing::write_file(outside_ / "far.txt", "far");
  const std::vector<std::string> texts{
      "shots/Shot.PNG", "missing.txt", "notes.rs", "../outside/far.txt", (outside_ / "far.txt").string(),
      "shots"};
  // The root is passed uncanonical, yet the records hold canonical paths. Unlike in a prompt, a
  // bad reference is dropped and the rest keep their order: the missing file, the relative climb
  // and the folder vanish, while the absolute path outside is kept.
  const auto records = resolve_disk_attachments_with_hub(dir_ / "wt", {}, std::nullopt, texts);
  EXPECT_EQ(records, (std::vector<UserAttachment>{
                         {"image", shot.string(), "Shot.PNG", "image/png", 4, "disk"},
                         {"file", notes.string(), "notes.rs", "text/x-rust", 2, std::nullopt},
                         {"file", (outside_ / "far.txt").string(), "far.txt", "text/plain", 3, std::nullopt},
                     }));
  // Without a worktree the result is empty rather than an error, even though one of the texts is
  // an absolute path to a file that exists.
  EXPECT_TRUE(resolve_disk_attachments_with_hub(dir_ / "gone", {}, std::nullopt, texts).empty());
}

}  // namespace
}  // namespace talvo::attach
