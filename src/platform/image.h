// Shrinking an image to a JPEG for clients, through the system's image tool.
//
// On Linux the tool is ImageMagick's `convert` (named through the programs table, so tests and
// other systems can point it elsewhere). It writes the JPEG to its standard output, so no
// temporary file is ever made. The tool runs in a process group of its own and is killed with
// that group when it passes its time-out, so a picture that the tool chokes on cannot hold the
// caller for long.
//
// No shared state; safe from any thread, any number of calls at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace talvo::image {

// How long the tool may take for one image.
inline constexpr std::chrono::milliseconds kShrinkTimeout{30'000};

// The most JPEG bytes taken from the tool; more counts as a failure.
inline constexpr std::size_t kMaxJpegBytes = std::size_t{64} << 20;

enum class ShrinkFailure {
  no_shrinker,  // the tool is not installed (or could not be started)
  failed,       // it ran and gave no usable JPEG
  timed_out,    // it was killed at the time-out
};

// The bytes of a JPEG (quality 75) of `image` whose longer side is at most `max_side` pixels; an
// image that is already small enough keeps its size. Only the first frame of an animation is
// taken. The decoder is chosen by the file's extension, never by what the content claims to be,
// so a file named like a photo cannot make the tool run one of its script formats.
std::expected<std::string, ShrinkFailure> shrink_to_jpeg(const std::filesystem::path& image,
                                                         std::uint32_t max_side,
                                                         std::chrono::milliseconds timeout = kShrinkTimeout);

}  // namespace talvo::image
