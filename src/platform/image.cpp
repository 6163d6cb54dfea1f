#include "platform/image.h"

#include <string_view>
#include <utility>
#include <vector>

#include "base/common/text.h"
#include "base/system/proc.h"
#include "platform/programs.h"

namespace talvo::image {
namespace {

namespace stdfs = std::filesystem;

// The tool's decoder for an image file, by its extension; none for a file we do not shrink.
std::string_view decoder_for(const stdfs::path& image) {
  const std::string ext = text::ascii_lower(image.extension().native());
  if (ext == ".png") return "png";
  if (ext == ".jpg" || ext == ".jpeg") return "jpeg";
  if (ext == ".gif") return "gif";
  if (ext == ".webp") return "webp";
  if (ext == ".heic") return "heic";
  return {};
}

bool looks_like_jpeg(std::string_view bytes) { return bytes.starts_with("\xFF\xD8\xFF"); }

}  // namespace

std::expected<std::string, ShrinkFailure> shrink_to_jpeg(const stdfs::path& image, std::uint32_t max_side,
                                                         std::chrono::milliseconds timeout) {
  const std::string_view decoder = decoder_for(image);
  if (decoder.empty() || max_side == 0) return std::unexpected(ShrinkFailure::failed);
  std::error_code ec;
  // An absolute path starts with "/", so the tool can read it neither as an option nor as a
  // "format:" prefix of its own; the explicit decoder and the frame index come around it.
  const stdfs::path source = stdfs::absolute(image, ec);
  if (ec) return std::unexpected(ShrinkFailure::failed);
  const std::string side = std::to_string(max_side);

  proc::Command cmd;
  cmd.program = programs::path("convert");
  cmd.args = {std::string(decoder) + ":" + source.string() + "[0]",
              "-auto-orient",
              "-resize",
              side + "x" + side + ">",
              "-quality",
              "75",
              "jpeg:-"};
  cmd.err = proc::Stdio::discard;
  proc::Options options;
  options.timeout = timeout;
  options.max_output = kMaxJpegBytes;

  auto ran = proc::run(cmd, options);
  if (!ran) return std::unexpected(ShrinkFailure::no_shrinker);
  if (ran->timed_out) return std::unexpected(ShrinkFailure::timed_out);
  if (!ran->success() || ran->out_truncated || !looks_like_jpeg(ran->out))
    return std::unexpected(ShrinkFailure::failed);
  return std::move(ran->out);
}

}  // namespace talvo::image
