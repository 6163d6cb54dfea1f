/*
 * Classifies a file by its extension and its bytes and packs it into a `protocol::FileBody`.
 * `read_path` resolves a client's text and hands over to `read_abs_path`, which checks the file,
 * takes its size and then branches: video and audio leave at once, images may be shrunk first, and
 * the rest is read and split by `looks_binary` into text and binary. Exceeding a size limit gives
 * a `TooLarge` body, while a failed read gives an error. `slice_lines` stands apart and works on a
 * text already in memory.
 */
#include "workspace/files.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/common/base64.h"
#include "base/common/text.h"
#include "base/system/fs.h"
#include "git/git.h"
#include "platform/image.h"

namespace talvo::files {
namespace {

using error::Error;

// Both views point at string literals, so entries and pointers to them stay valid for the whole
// run.
struct Entry {
  std::string_view key;
  std::string_view value;
};

// clang-format off
constexpr std::array kMimeTable = std::to_array<Entry>({
    {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
    {"svg", "image/svg+xml"}, {"webp", "image/webp"}, {"heic", "image/heic"},
    {"md", "text/markdown"}, {"mdx", "text/markdown"},
    {"ts", "text/typescript"}, {"tsx", "text/typescript"},
    {"js", "text/javascript"}, {"mjs", "text/javascript"}, {"cjs", "text/javascript"},
    {"jsx", "text/javascript"},
    {"css", "text/css"}, {"htm", "text/html"}, {"html", "text/html"},
    {"yml", "text/yaml"}, {"yaml", "text/yaml"},
    {"json", "application/json"}, {"toml", "application/toml"},
    {"rs", "text/x-rust"}, {"py", "text/x-python"}, {"go", "text/x-go"},
    {"mp4", "video/mp4"}, {"m4v", "video/mp4"}, {"mov", "video/quicktime"},
    {"mkv", "video/x-matroska"}, {"avi", "video/x-msvideo"}, {"webm", "video/webm"},
    {"mp3", "audio/mpeg"}, {"wav", "audio/wav"}, {"aac", "audio/aac"}, {"m4a", "audio/mp4"},
    {"ogg", "audio/ogg"}, {"flac", "audio/flac"}, {"aiff", "audio/aiff"},
    {"pdf", "application/pdf"}, {"zip", "application/zip"},
});

// Holds only extensions whose language name differs from the extension itself; `language_for`
// hands back the rest unchanged, so "css" gives "css" and "tsx" gives "tsx".
constexpr std::array kLanguageTable = std::to_array<Entry>({
    {"", "text"}, {"txt", "text"}, {"rs", "rust"}, {"ts", "typescript"},
    {"js", "javascript"}, {"mjs", "javascript"}, {"cjs", "javascript"}, {"jsx", "javascript"},
    {"md", "markdown"}, {"mdx", "markdown"}, {"py", "python"},
    {"sh", "shell"}, {"bash", "shell"}, {"zsh", "shell"}, {"htm", "html"}, {"yml", "yaml"},
});

// Lower-case, as the comparison is exact. "svg" has an image MIME type above but is left out here,
// so `read_abs_path` sends it down the text branch instead of trying to shrink it.
constexpr std::array<std::string_view, 6> kImageExts{"png", "jpg", "jpeg", "gif", "webp", "heic"};
constexpr std::array<std::string_view, 6> kVideoExts{"mp4", "mov", "mkv", "m4v", "avi", "webm"};
constexpr std::array<std::string_view, 7> kAudioExts{"mp3", "wav", "aac", "m4a", "ogg", "flac", "aiff"};
// clang-format on

template <std::size_t N>
const Entry* find(const std::array<Entry, N>& table, std::string_view key) {
  // The first match wins, so a second row with the same key would have no effect.
  const auto it = std::find_if(table.begin(), table.end(), [&](const Entry& e) { return e.key == key; });
  return it == table.end() ? nullptr : &*it;
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view key) {
  return std::find(set.begin(), set.end(), key) != set.end();
}

// The part of the shown path after its last "/".
std::string shown_name(std::string_view shown) {
  const auto slash = shown.rfind('/');
  return std::string(slash == std::string_view::npos ? shown : shown.substr(slash + 1));
}

// `form` has the type of the body's own field, so each caller can pass a different alternative,
// such as `Video{}` or `Text{...}`, and let it convert.
protocol::FileBody body(std::string_view shown, std::string name, std::uint64_t size, std::string mime,
                        decltype(protocol::FileBody::form) form) {
  return protocol::FileBody{std::string(shown), std::move(name), size, std::move(mime), std::move(form)};
}

}  // namespace

std::optional<std::string> extension(const stdfs::path& path) {
  const std::string name = path.filename().native();
  const auto dot = name.rfind('.');
  // A leading full stop marks a hidden file, not an extension: ".bashrc" has none, while
  // "archive.tar.gz" gives "gz". A name ending in a full stop passes this test and gives an empty
  // extension.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!text::is_utf8(ext)) return std::nullopt;
  return ext;
}

std::string lower_extension(const stdfs::path& path) {
  return text::ascii_lower(extension(path).value_or(""));
}

std::string mime_from_ext(std::string_view ext, std::string_view content) {
  if (const Entry* e = find(kMimeTable, ext)) return std::string(e->value);
  return looks_binary(content) ? "application/octet-stream" : "text/plain";
}

std::string mime_for(const stdfs::path& path, std::string_view content) {
  return mime_from_ext(lower_extension(path), content);
}

bool looks_binary(std::string_view content) { return content.find('\0') != std::string_view::npos; }

std::string language_for(std::string_view ext) {
  if (const Entry* e = find(kLanguageTable, ext)) return std::string(e->value);
  return std::string(ext);
}

bool is_image_ext(std::string_view ext) { return contains(kImageExts, ext); }
bool is_video_ext(std::string_view ext) { return contains(kVideoExts, ext); }
bool is_audio_ext(std::string_view ext) { return contains(kAudioExts, ext); }

bool is_image_name(const stdfs::path& path) {
  const auto ext = extension(path);
  return ext && is_image_ext(text::ascii_lower(*ext));
}

// Traced for "a\r\nb\nc\n" with start 5 and end 2: the lines are a, b and c, the range is turned
// round to 2..5 and held to 2..3, and the text is "b\nc".
LineCut slice_lines(std::string_view text, std::uint32_t start, std::uint32_t end) {
  std::vector<std::string_view> lines;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto nl = text.find('\n', pos);
    // The last line has no line feed after it; it is taken as it stands, so a carriage return at
    // its end is kept.
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    std::string_view line = text.substr(pos, nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    pos = nl + 1;
  }
  const std::uint32_t lo = std::max<std::uint32_t>(std::min(start, end), 1);
  const std::uint32_t hi = std::max<std::uint32_t>(std::max(start, end), 1);
  const auto n = static_cast<std::uint32_t>(std::clamp<std::size_t>(lines.size(), 1, UINT32_MAX));
  // Both ends are held to the same `n`, which keeps `first` <= `last`. A range wholly past the end
  // gives the last line: 10..12 of three lines becomes 3..3.
  LineCut cut{std::min(lo, n), std::min(hi, n), {}};
  if (lines.empty()) return LineCut{1, 1, {}};
  for (std::uint32_t i = cut.first; i <= cut.last; ++i) {
    if (i > cut.first) cut.text += '\n';
    cut.text += lines[i - 1];
  }
  return cut;
}

Result<protocol::FileBody> read_abs_path(const stdfs::path& path, std::string_view shown,
                                         std::uint64_t max_bytes, std::optional<std::uint32_t> fit) {
  std::error_code ec;
  // The `ec` overload does not throw; a path that cannot be stated also counts as not a regular
  // file and gets this same error.
  if (!stdfs::is_regular_file(path, ec)) return fail(Error::io(fmt::format("not a file: {}", path.string())));
  const std::uint64_t size = stdfs::file_size(path, ec);
  if (ec) return fail(Error::from_io(ec, path));

  std::string name = shown_name(shown);
  const std::string ext = lower_extension(path);
  // Taken without content, for the bodies returned before anything is read. An extension outside
  // the table therefore reports "text/plain" in a `TooLarge` body, even if the file is binary.
  std::string mime0 = mime_from_ext(ext);
  // Captures by reference, so it must run before `name` and `mime0` are moved from; those moves
  // happen only in return statements.
  const auto too_large = [&] { return body(shown, name, size, mime0, protocol::FileBody::TooLarge{}); };
  // The file is read through the door for files of other programs (a regular file, no blocking),
  // and the reported size is not trusted to bound the read (a procfs file reports 0 and gives
  // more): none when it holds more than the limit.
  const auto read_within = [&]() -> Result<std::optional<std::string>> {
    auto text = fs::read_outside(path, max_bytes);
    if (text) return std::optional<std::string>(std::move(*text));
    // Over the limit is an answer for the client and not a failure, so it becomes an empty
    // optional inside a successful result. Callers must test the outer result first and then the
    // inner one.
    if (text.error().why == fs::Unread::Why::too_large) return std::optional<std::string>();
    return fail(fs::unread_error(path, text.error()));
  };
  // A file found over the limit only by reading it: it holds more than the limit.
  const auto too_large_read = [&] {
    // Keeps the reported size above the limit even when the stated one is not: a stated size of 0
    // with a limit of 1000 is reported as 1001.
    return body(shown, name, std::max(size, max_bytes + 1), mime0, protocol::FileBody::TooLarge{});
  };

  // Ahead of the size checks on purpose: these bodies carry no content, so a video far over
  // `max_bytes` still comes back as `Video`.
  if (is_video_ext(ext))
    return body(shown, std::move(name), size, std::move(mime0), protocol::FileBody::Video{});
  if (is_audio_ext(ext))
    return body(shown, std::move(name), size, std::move(mime0), protocol::FileBody::Audio{});

  if (is_image_ext(ext)) {
    // With `fit` the source may exceed `max_bytes`, because the shrunk result is what counts. With
    // a limit of 5 MiB, a 20 MiB photo goes on to the shrinker when `fit` is given and is
    // `TooLarge` when it is not.
    if (size > (fit ? kFitSourceLimit : max_bytes)) return too_large();
    std::optional<FittedImage> fitted;
    if (fit) fitted = fit_image(path, *fit);
    std::string data, mime;
    if (fitted) {
      data = std::move(fitted->bytes);
      mime = std::move(fitted->mime);
    } else {
      // No shrinking was asked for or it failed, so the original is read, now under `max_bytes`
      // even if the wider source limit let it through above.
      auto read = read_within();
      if (!read) return fail(std::move(read.error()));
      if (!*read) return too_large_read();
      data = std::move(**read);
      mime = mime_from_ext(ext, data);
    }
    // Needed for the shrunk JPEG, which no limit has covered yet. The body then reports the size
    // of the file on disk, not of the JPEG. The limit applies before base64, which adds about a
    // third.
    if (data.size() > max_bytes) return too_large();
    return body(shown, std::move(name), size, std::move(mime),
                protocol::FileBody::Image{base64::encode(data)});
  }

  if (size > max_bytes) return too_large();
  auto read = read_within();
  if (!read) return fail(std::move(read.error()));
  if (!*read) return too_large_read();
  const std::string& content = **read;
  std::string mime = mime_from_ext(ext, content);
  // The bytes decide the form and the extension only the MIME type: a ".py" file with a zero byte
  // keeps "text/x-python" but is sent as `Unknown` in base64.
  if (looks_binary(content))
    return body(shown, std::move(name), size, std::move(mime),
                protocol::FileBody::Unknown{base64::encode(content)});
  return body(shown, std::move(name), size, std::move(mime),
              protocol::FileBody::Text{language_for(ext), text::lossy_utf8(content)});
}

Result<protocol::FileBody> read_path(const stdfs::path& root, std::string_view rel, std::uint64_t max_bytes,
                                     std::optional<std::uint32_t> fit) {
  if (rel.empty()) return fail(Error::io("not a file"));
  auto resolved = git::resolve_any(root, stdfs::path(std::string(rel)));
  if (!resolved) return fail(std::move(resolved.error()));
  // `rel` is passed on as the shown path, so the client gets back the text it sent and not the
  // resolved path.
  return read_abs_path(*resolved, rel, max_bytes, fit);
}

std::optional<FittedImage> fit_image(const stdfs::path& path, std::uint32_t max_side) {
  auto jpeg = image::shrink_to_jpeg(path, max_side);
  if (!jpeg) return std::nullopt;
  // The MIME type follows the new bytes, not the file name: a shrunk ".png" is reported as
  // "image/jpeg".
  return FittedImage{std::move(*jpeg), "image/jpeg"};
}

}  // namespace talvo::files
