// Turning a file on disk into something a client or an agent can use: the MIME type and language
// of a file from its extension, the binary test, the media classes, a cut of a text by lines,
// reading a whole file into a client's `protocol::FileBody` and shrinking an image for a client.
// Also `FileRef`, a file attached to a prompt.
//
// Extensions: the text after the last full stop of a path's final component; a name without a
// full stop, or whose only full stop is its first character (".bashrc"), has none, which behaves as
// the empty extension everywhere. The `*_ext` functions and `language_for` take an extension as
// given (callers lower-case it); the path functions lower-case ASCII letters first.
//
// No shared state: every function may run on any thread at once. The readers block on the file
// system (and the shrinker on a child process), so request handlers run them on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/common/error.h"
#include "git/git_views.h"

namespace talvo::files {

namespace stdfs = std::filesystem;

// A file the user attached to a prompt, optionally narrowed to lines (counted from 1, inclusive).
// `path` is as the user gave it: relative to the worktree or a task hub, absolute, or under "~".
struct FileRef {
  std::string path;
  std::optional<std::uint32_t> start_line;
  std::optional<std::uint32_t> end_line;

  friend bool operator==(const FileRef&, const FileRef&) = default;
};

// An image is read for a client up to this size on disk when it is to be shrunk first.
inline constexpr std::uint64_t kFitSourceLimit = std::uint64_t{64} << 20;

// The extension of `path` as it is written; none when its final component has none or when it is
// not valid UTF-8.
std::optional<std::string> extension(const stdfs::path& path);
// The extension lower-cased (ASCII letters only); the empty text when there is none.
std::string lower_extension(const stdfs::path& path);

// The MIME type of an extension: the table's entry, else "application/octet-stream" for binary
// `content`, else "text/plain". Callers without content pass none.
std::string mime_from_ext(std::string_view ext, std::string_view content = {});
// `mime_from_ext` of the lower-cased extension of `path`.
std::string mime_for(const stdfs::path& path, std::string_view content = {});

// Content is binary when any byte of it is 0; every byte is examined.
bool looks_binary(std::string_view content);

// The language name of an extension; one the table does not know names itself.
std::string language_for(std::string_view ext);

// The six image extensions (svg is not one here), the video and the audio ones; exact comparison.
bool is_image_ext(std::string_view ext);
bool is_video_ext(std::string_view ext);
bool is_audio_ext(std::string_view ext);
// `is_image_ext` of the lower-cased extension of `path`; false without one.
bool is_image_name(const stdfs::path& path);

// Lines `start` to `end` of a text, counted from 1. A range given backwards is turned round, 0
// counts as 1, and both ends are held to the text's last line. Lines split at line feeds, a
// carriage return right before one going with it; a final line feed starts no further line.
struct LineCut {
  std::uint32_t first = 1;
  std::uint32_t last = 1;
  std::string text;  // the lines joined with single line feeds, none after the last

  friend bool operator==(const LineCut&, const LineCut&) = default;
};
LineCut slice_lines(std::string_view text, std::uint32_t start, std::uint32_t end);

// Reads the regular file `path` (already resolved) for a client, reporting `shown` as its path.
// Video and audio are never read; an image is shrunk to a JPEG of at most `fit` pixels a side
// when `fit` is given; anything over `max_bytes` comes back as "too_large" with its size, not as
// an error. Errors: io "not a file: {path}", and I/O failures.
Result<protocol::FileBody> read_abs_path(const stdfs::path& path, std::string_view shown,
                                         std::uint64_t max_bytes, std::optional<std::uint32_t> fit);

// `read_abs_path` of `rel` resolved against `root` (a leading "~" expanded, an absolute path taken
// as it is), with `rel` as the shown path. Errors: io "not a file" for an empty `rel`, the
// resolver's "no such file: {rel}", and those of `read_abs_path`.
Result<protocol::FileBody> read_path(const stdfs::path& root, std::string_view rel, std::uint64_t max_bytes,
                                     std::optional<std::uint32_t> fit);

// A JPEG of the image whose longer side is at most `max_side` pixels, or none when the system's
// image tool is missing, fails or takes too long; the caller then uses the image as it is.
struct FittedImage {
  std::string bytes;
  std::string mime;  // "image/jpeg"
};
std::optional<FittedImage> fit_image(const stdfs::path& path, std::uint32_t max_side);

}  // namespace talvo::files
