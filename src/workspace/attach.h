// The content of a prompt for an agent, built from what the user attached: the prompt text, file
// references (each optionally narrowed to lines), images pasted from the clipboard and files
// attached from disk. It yields the ACP content array of "session/prompt" and the attachment
// records that the transcript shows with the user's message; the two are independent.
//
// Paths resolve against the agent's worktree and, for the folder of a task hub, through the hub's
// mounts. A relative reference must land inside one of the allowed roots (the canonical worktree
// and the extra roots the caller names); an absolute or "~" reference is the user's own choice and
// is taken where it points.
//
// No shared state and no locks; every function blocks on the file system and may run on any
// thread at once. Pasted images get fresh random file names, so concurrent stores never collide.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/common/error.h"
#include "base/json/json.h"
#include "core/agents/transcript.h"
#include "store/root/paths.h"
#include "workspace/files.h"

namespace talvo::attach {

namespace stdfs = std::filesystem;

// One pasted image as the prompt request carries it.
struct ImageAttach {
  std::string mime;            // as sent, case kept
  std::string data;            // standard base64, as sent
  std::string name = "image";  // as sent; "image" when the request gives none

  friend bool operator==(const ImageAttach&, const ImageAttach&) = default;
};

// One mount of a task hub: the hub entry `alias` links to the mounted worktree `folder`.
struct MountTarget {
  std::string alias;
  stdfs::path folder;
};

// Resolves a hub-relative text inside a hub (the task hub layer's rule, which lives above this
// one): the canonical path, or "lost", "outside_worktree" (carrying the text itself when the text
// may not be hub-relative at all) or io "no such file: {}".
using HubResolver = std::function<Result<stdfs::path>(
    const stdfs::path& hub_dir, std::span<const MountTarget> mounts, std::string_view text)>;

// What the task hub layer gives for a worktree that is a task hub's folder.
struct HubCtx {
  stdfs::path hub_dir;
  std::vector<MountTarget> mounts;
  HubResolver resolve;
};

// A file up to this size may be embedded whole as text; larger ones go as links.
inline constexpr std::uint64_t kEmbedMaxBytes = 262'144;

// The pasted images of a request's "images" array; elements without a string "mime" and "data"
// are skipped. Never fails.
std::vector<ImageAttach> images_param(const Json& params);

// Decodes each image and stores it as a new file "clip-{uuid}.{ext}" in `dir` (created with its
// parents), giving one record per image in order. Nothing is touched without images. Stops at the
// first failure: undecodable data (kind "error" with the decoder's text), an image over
// `max_bytes` ("attach_too_large" with its decoded size and its name), or an I/O error; files
// written before stay.
Result<std::vector<transcript::UserAttachment>> cache_clipboard_images(const stdfs::path& dir,
                                                                       std::span<const ImageAttach> images,
                                                                       std::uint64_t max_bytes);

// `cache_clipboard_images` into the agent's own attachments folder of the data root. An agent id
// that is not one plain path component names no folder and fails (when there is anything to store).
Result<std::vector<transcript::UserAttachment>> cache_agent_clipboard_images(
    const paths::Paths& paths, std::string_view agent_id, std::span<const ImageAttach> images,
    std::uint64_t max_bytes);

// The allowed roots: the canonical worktree, then the canonical form of each extra root, each
// folder once; one that cannot be made canonical is left out.
std::vector<stdfs::path> allowed_roots(const stdfs::path& canonical_worktree,
                                       std::span<const stdfs::path> extra_roots);

// Records for files attached from disk. Paths that do not resolve or cannot be stated are left
// out without notice; a worktree that is gone gives none.
std::vector<transcript::UserAttachment> resolve_disk_attachments_with_hub(
    const stdfs::path& worktree, std::span<const stdfs::path> extra_roots, const std::optional<HubCtx>& hub,
    std::span<const std::string> paths);

// The canonical path of the existing regular file that `text` names, relative to `root` (the
// canonical worktree) or to the hub, or absolute. Errors: io "file not found: {candidate}", io
// "not a file: {path}", "outside_worktree" for a relative path that lands outside every allowed
// root, and the hub resolver's own refusals.
Result<stdfs::path> resolve_file_with_hub(const stdfs::path& root, std::span<const stdfs::path> allowed,
                                          const std::optional<HubCtx>& hub, std::string_view text);

// Whether a text that the hub refused may still be taken relative to the worktree: it never climbs
// above its start, and its first named component is not one of the mounts' aliases.
bool stays_in_local_root(std::string_view text, std::span<const MountTarget> mounts);

// A "resource_link" content block for a file.
Json link_block(const stdfs::path& path, std::optional<std::string_view> mime, std::uint64_t size,
                std::optional<std::string_view> description);

// The content array of a prompt: a text block with the trimmed text (when anything is left), one
// block per file reference and one image block per pasted image, in that order. Fails as a whole
// at the first reference or image that fails: "lost" for a gone worktree, the resolver's errors,
// "attach_too_large", the decoder's error, and "empty_prompt" when no block was made.
//
// `embedded_context` is the agent's prompt capability: without it files go as links, except
// images, which are always sent inline. A reference with a line range reads the file only up to
// the range's last line and never more than the file's size when it was stated.
Result<std::vector<Json>> build_prompt_with_hub(const stdfs::path& worktree,
                                                std::span<const stdfs::path> extra_roots,
                                                const std::optional<HubCtx>& hub, std::string_view text,
                                                std::span<const files::FileRef> refs,
                                                std::span<const ImageAttach> images, std::uint64_t max_bytes,
                                                bool embedded_context);

namespace detail {
// Tests only: runs `hook` before each pasted image is written, on the writing thread; an empty
// function removes it.
void on_image_write(std::function<void()> hook);
}  // namespace detail

}  // namespace talvo::attach
