/*
 * Turns file references and pasted images into the Json blocks of a prompt, and into attachment
 * records. References pass through one resolver, which tries the hub's mounts first and then the
 * worktree, and holds relative ones to a list of canonical roots. `reference_block` then picks
 * between inline image, embedded text, fenced line excerpt and plain link, by name, size, line
 * range and whether the client takes embedded context. Pasted images arrive as base64 and are
 * either put in a block as sent or decoded into new files. Sizes are checked before content is
 * decoded or embedded whole, and the only shared state is the image write hook.
 */
#include "workspace/attach.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "base/common/base64.h"
#include "base/common/random.h"
#include "base/common/text.h"
#include "base/sync/locks.h"
#include "base/system/fs.h"
#include "git/git.h"

namespace talvo::attach {
namespace {

using error::Error;
using transcript::UserAttachment;

// File names are arbitrary bytes on POSIX, so the text may differ from the real name. It is meant
// for blocks, records and messages; opening a file goes through the path itself.
std::string path_text(const stdfs::path& p) { return text::lossy_utf8(p.native()); }

// Compares component by component, so "/a/bc" is not inside "/a/b", which a text prefix test would
// accept. A path equal to the folder counts as inside. Nothing is resolved here: links and ".."
// must already be gone from both sides for the answer to mean anything.
bool lies_inside(const stdfs::path& p, const stdfs::path& dir) {
  auto pi = p.begin();
  for (auto di = dir.begin(); di != dir.end(); ++di, ++pi) {
    if (di->empty()) continue;  // the empty last element of a folder written with a trailing "/"
    if (pi == p.end() || *pi != *di) return false;
  }
  return true;
}

bool inside_any(const stdfs::path& p, std::span<const stdfs::path> roots) {
  return std::ranges::any_of(roots, [&](const stdfs::path& r) { return lies_inside(p, r); });
}

// Follows links, and answers false rather than failing when the path is missing or can't be
// examined.
bool is_regular(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}

// The final component of a path, lossily decoded; empty when there is none.
std::string final_name(const stdfs::path& p) {
  // A path ending in "/" has no filename, and "." or ".." names no file, so callers get an empty
  // text and choose their own fallback.
  if (!p.has_filename()) return {};
  const auto name = p.filename();
  if (name == "." || name == "..") return {};
  return path_text(name);
}

// Matches without regard to case and takes the nonstandard "image/jpg" as well. A type not listed
// here gets "png", so the result is never empty and the file name built from it always has an
// extension.
std::string_view clip_extension(std::string_view mime) {
  const std::string m = text::ascii_lower(mime);
  if (m == "image/jpg" || m == "image/jpeg") return "jpg";
  if (m == "image/gif") return "gif";
  if (m == "image/bmp") return "bmp";
  if (m == "image/webp") return "webp";
  if (m == "image/heic") return "heic";
  return "png";
}

// The test runs on the decoded, trimmed text, but a real name is returned exactly as sent. So "
// image " and "" both become "Pasted image", while " shot.png " keeps its spaces.
std::string pasted_name(const std::string& sent) {
  const std::string decoded = text::lossy_utf8(sent);
  const std::string_view trimmed = text::trim(decoded);
  if (trimmed.empty() || trimmed == "image") return "Pasted image";
  return sent;
}

// O_EXCL makes an existing file an error instead of overwriting it, and 0600 keeps the image
// readable by its owner only. The result of `close` is returned because a write can fail as late
// as that.
Result<void> write_new_file(const stdfs::path& path, std::string_view bytes) {
  auto file = fs::open_no_follow(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!file) return fail(std::move(file.error()));
  if (auto r = file->write_all(bytes); !r) return r;
  return file->close();
}

// Resolves a reference against the worktree and returns its canonical path. Containment is tested
// on the canonical path, after links and ".." are resolved, so a relative reference through a link
// that leads out of the roots is refused. The test applies to relative references only; one
// written with a leading "/" or "~" is taken as naming its file outright.
Result<std::string> resolve_local(const stdfs::path& root, std::span<const stdfs::path> allowed,
                                  const std::string& text) {
  const stdfs::path given(text);
  // Judged on the text as written, because after the tilde is expanded and the root joined every
  // candidate may look absolute.
  const bool absolute_ref = text.starts_with('/') || text.starts_with('~') || given.is_absolute();
  const stdfs::path expanded = git::expand_tilde(given);
  const stdfs::path candidate = expanded.is_absolute() ? expanded : root / expanded;
  std::error_code ec;
  // `canonical` needs the file to exist, so a dangling link is reported as not found too.
  const stdfs::path canonical = stdfs::canonical(candidate, ec);
  if (ec) return fail(Error::io(fmt::format("file not found: {}", path_text(candidate))));
  if (!is_regular(canonical)) return fail(Error::io(fmt::format("not a file: {}", path_text(canonical))));
  if (absolute_ref || inside_any(canonical, allowed)) return canonical.native();
  return fail(Error::outside_worktree(canonical));
}

// ---------------------------------------------------------------------------------------------
// Reading a line range without reading the whole file

// One line as the range reader keeps it: its first bytes (at most the reader's cap) and its whole
// length.
struct Line {
  // May be shorter than `len`; the difference is how the reader notices that bytes were dropped.
  std::string kept;
  std::uint64_t len = 0;
  bool ends_cr = false;  // its last byte is a carriage return
};

// What a range reader saw: the lines it cut, whether the bytes it read were binary, and whether
// the excerpt outgrew the cap (then only its length is known).
struct RangeRead {
  std::uint32_t first = 1;
  std::uint32_t last = 1;
  std::string excerpt;
  // Counts the full lines and the newlines between them, including bytes that were not kept.
  std::uint64_t excerpt_len = 0;
  bool overflow = false;
  bool binary = false;  // a byte read was 0
};

// Cuts lines `start` to `end` out of a file exactly as `files::slice_lines` cuts its whole text,
// while reading only up to the end of the last line wanted, never more than `size` bytes, and
// keeping at most about `cap` bytes of lines in memory; past that it only counts.
class RangeReader {
 public:
  RangeReader(std::uint32_t start, std::uint32_t end, std::uint64_t cap)
      : lo_(std::max<std::uint32_t>(std::min(start, end), 1)),
        hi_(std::max<std::uint32_t>(std::max(start, end), 1)),
        cap_(cap) {}

  // Feeds the file in chunks until the range is complete, `size` bytes are used up or the file
  // ends early, then joins the lines. The reader's counters are not reset, so an object serves for
  // one call.
  Result<RangeRead> read(const fs::File& file, std::uint64_t size) {
    RangeRead out;
    std::string buf(std::size_t{1} << 16, '\0');
    std::uint64_t left = size;
    while (left > 0 && !done_) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
      const ssize_t n = ::read(file.fd(), buf.data(), want);
      if (n < 0) {
        // A signal interrupted the read before any byte arrived; `left` is unchanged, so the same
        // read is simply tried again.
        if (errno == EINTR) continue;
        return fail(Error::last_os_error(file.path()));
      }
      if (n == 0) break;
      const std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
      left -= chunk.size();
      feed(chunk, out.binary);
    }
    // The last line may lack a newline. The length test keeps a closing newline from adding an
    // empty line: "a\nb\n" has two lines, not three.
    if (!done_ && cur_.len > 0) finish_line();
    if (count_ == 0) return out;  // the empty text
    if (window_.empty()) {
      out.first = out.last = count_;
      window_.push_back(std::move(before_));
    } else {
      out.first = lo_;
      out.last = static_cast<std::uint32_t>(lo_ + window_.size() - 1);
    }
    for (std::size_t i = 0; i < window_.size(); ++i) {
      if (i > 0) out.excerpt += '\n';
      out.excerpt += window_[i].kept;
      out.excerpt_len += window_[i].len + (i > 0 ? 1 : 0);
    }
    // With a cap of 5 and the lines "abcd" and "efg", the first keeps 4 bytes and the second 1.
    // The excerpt is "abcd\ne", 6 bytes, against a full length of 4 + 3 + 1 = 8, so it overflows.
    out.overflow = out.excerpt_len > out.excerpt.size();
    return out;
  }

 private:
  // Takes the bytes of one read up to the end of the range; only those count for the binary test.
  void feed(std::string_view chunk, bool& binary) {
    // A line may span several chunks. Without a newline the part stays in `cur_` for the next call
    // to extend; with one the line is finished and the rest of the chunk goes round again.
    while (!chunk.empty() && !done_) {
      const auto nl = chunk.find('\n');
      const std::string_view part = chunk.substr(0, nl);
      if (part.find('\0') != std::string_view::npos) binary = true;
      append(part);
      if (nl == std::string_view::npos) return;
      // Drops one carriage return before a newline, so "ab\r\n" counts 2 bytes. The kept bytes
      // shrink only if they include it; when the cap had already cut it off, `kept` is no longer
      // than the new `len`. A return at the end of a last line without a newline stays.
      if (cur_.ends_cr) {
        --cur_.len;
        if (cur_.kept.size() > cur_.len) cur_.kept.resize(static_cast<std::size_t>(cur_.len));
      }
      finish_line();
      chunk.remove_prefix(nl + 1);
    }
  }

  // An empty part must leave `ends_cr` alone: when a chunk ends in "\r" and the next begins with
  // "\n", the flag from the first chunk is what tells `feed` to drop the return.
  void append(std::string_view part) {
    if (part.empty()) return;
    // Lines before the range may still be the one cut (a range past the end gives the last line),
    // so each keeps up to the cap; lines inside it share the cap.
    const std::uint64_t room = count_ + 1 < lo_ ? cap_ : (kept_ >= cap_ ? 0 : cap_ - kept_);
    // This test also keeps the unsigned subtraction below from wrapping round. Length and
    // `ends_cr` are updated even when nothing more is kept.
    if (cur_.kept.size() < room)
      cur_.kept.append(part.substr(
          0, static_cast<std::size_t>(std::min<std::uint64_t>(part.size(), room - cur_.kept.size()))));
    cur_.len += part.size();
    cur_.ends_cr = part.back() == '\r';
  }

  // Lines before the range overwrite each other in `before_`, so memory doesn't grow with the
  // lines skipped. Reaching `hi_` sets `done_`, which stops both `feed` and the read loop.
  void finish_line() {
    ++count_;
    if (count_ >= lo_) {
      kept_ += cur_.kept.size();
      window_.push_back(std::move(cur_));
      if (count_ >= hi_) done_ = true;
    } else {
      before_ = std::move(cur_);
    }
    cur_ = Line{};
  }

  std::uint32_t lo_, hi_;
  std::uint64_t cap_;
  std::uint32_t count_ = 0;  // lines finished
  // Grows only when a line is finished, so the room of the current line is measured against the
  // finished ones before it.
  std::uint64_t kept_ = 0;   // bytes kept of lines inside the range
  bool done_ = false;
  Line cur_;
  Line before_;  // the last line finished before the range
  std::vector<Line> window_;
};

// `data` must already be base64; it goes into the block unchanged.
Json image_block(std::string_view mime, std::string data) {
  return Json{{"type", "image"}, {"mimeType", mime}, {"data", std::move(data)}};
}

Json resource_block(const stdfs::path& path, std::string_view mime, std::string text) {
  return Json{{"type", "resource"},
              {"resource",
               Json{{"uri", "file://" + path_text(path)}, {"mimeType", mime}, {"text", std::move(text)}}}};
}

// A file a prompt refers to, in a worktree or a hub: through the door for files of other programs
// (a regular file, not a link in its place, no blocking); what it reads is bounded by the caller.
Result<fs::OutsideFile> open_referenced(const stdfs::path& path) {
  auto file = fs::open_outside(path, fs::Links::refuse);
  if (!file) return fail(fs::unread_error(path, file.error()));
  return std::move(*file);
}

// A referenced file sent whole: an image block, an embedded text, or a link for binary content.
Result<Json> inline_whole(const stdfs::path& path, std::uint64_t size, bool image) {
  // Reads no more than the size the caller checked, so a file that has grown since can't exceed
  // it. The image case is chosen by the caller from the file's name and skips the binary test,
  // which an image would otherwise meet as a link.
  auto file = open_referenced(path);
  if (!file) return fail(std::move(file.error()));
  auto content = file->file.read_prefix(size);
  if (!content) return fail(std::move(content.error()));
  const std::string mime = files::mime_for(path, *content);
  if (!image && files::looks_binary(*content)) return link_block(path, mime, size, std::nullopt);
  if (image) return image_block(mime, base64::encode(*content));
  return resource_block(path, mime, text::lossy_utf8(*content));
}

// A referenced file cut to lines and embedded as a fenced excerpt.
Result<Json> inline_range(const stdfs::path& path, std::uint64_t size, const files::FileRef& ref,
                          std::uint32_t start, std::uint32_t end, std::uint64_t max_bytes) {
  // Unlike a whole file, an excerpt isn't held to `kEmbedMaxBytes`; the limit is `max_bytes`, on
  // the excerpt with its fence.
  auto file = open_referenced(path);
  if (!file) return fail(std::move(file.error()));
  auto cut = RangeReader(start, end, max_bytes).read(file->file, size);
  if (!cut) return fail(std::move(cut.error()));
  // The MIME type depends on the content only through its binary test.
  const std::string mime =
      files::mime_for(path, cut->binary ? std::string_view("\0", 1) : std::string_view());
  if (cut->binary && !files::is_image_name(path)) return link_block(path, mime, size, std::nullopt);
  const std::string head = fmt::format("```{}:{}:{}\n", cut->first, cut->last, ref.path);
  constexpr std::string_view tail = "\n```";
  if (cut->overflow) {
    // Only the excerpt's length is known; its decoded form is no shorter.
    return fail(Error::attach_too_large(head.size() + cut->excerpt_len + tail.size(), path_text(path)));
  }
  std::string wrapped = head + text::lossy_utf8(cut->excerpt) + std::string(tail);
  // Checked again because the fence adds bytes and decoding may lengthen the excerpt, so one that
  // fits the reader's cap can still be too large here.
  if (wrapped.size() > max_bytes) return fail(Error::attach_too_large(wrapped.size(), path_text(path)));
  return resource_block(path, mime, std::move(wrapped));
}

// Decides how one reference is sent. The size is taken once here and bounds every later read;
// failing to get it means the file vanished after it was resolved.
Result<Json> reference_block(const stdfs::path& root, std::span<const stdfs::path> allowed,
                             const std::optional<HubCtx>& hub, const files::FileRef& ref,
                             std::uint64_t max_bytes, bool embedded_context) {
  auto resolved = resolve_file_with_hub(root, allowed, hub, ref.path);
  if (!resolved) return fail(std::move(resolved.error()));
  std::error_code ec;
  const std::uint64_t size = stdfs::file_size(*resolved, ec);
  if (ec) return fail(Error::lost());
  const bool image = files::is_image_name(*resolved);

  if (!ref.start_line && !ref.end_line) {
    // An image over the limit is an error, while a text over `kEmbedMaxBytes` just becomes a link.
    // Images are sent inline even when the client takes no embedded context.
    if (image && size > max_bytes) return fail(Error::attach_too_large(size, path_text(*resolved)));
    if (image || (embedded_context && size <= kEmbedMaxBytes)) return inline_whole(*resolved, size, image);
    return link_block(*resolved, std::nullopt, size, std::nullopt);
  }
  const std::uint32_t start = ref.start_line.value_or(*ref.end_line);
  const std::uint32_t end = ref.end_line.value_or(*ref.start_line);
  if (embedded_context) return inline_range(*resolved, size, ref, start, end, max_bytes);
  return link_block(*resolved, std::nullopt, size, fmt::format("lines {}-{}", start, end));
}

// Allocated once and never destroyed, so it stays usable while other statics are torn down at
// exit.
sync::Synchronized<std::function<void()>>& image_write_hook() {
  static auto& hook = *new sync::Synchronized<std::function<void()>>();
  return hook;
}

}  // namespace

// Lenient by design of its checks: an entry without text in both "mime" and "data" is skipped, and
// a missing or non-list "images" gives an empty list. Base64 isn't examined here; bad data
// surfaces as an error when the image is cached or sent.
std::vector<ImageAttach> images_param(const Json& params) {
  std::vector<ImageAttach> out;
  if (!params.is_object()) return out;
  const auto it = params.find("images");
  if (it == params.end() || !it->is_array()) return out;
  for (const Json& e : *it) {
    if (!e.is_object()) continue;
    const auto mime = e.find("mime");
    const auto data = e.find("data");
    if (mime == e.end() || data == e.end() || !mime->is_string() || !data->is_string()) continue;
    ImageAttach image{mime->get<std::string>(), data->get<std::string>()};
    if (const auto name = e.find("name"); name != e.end() && name->is_string())
      image.name = name->get<std::string>();
    out.push_back(std::move(image));
  }
  return out;
}

Result<std::vector<UserAttachment>> cache_clipboard_images(const stdfs::path& dir,
                                                           std::span<const ImageAttach> images,
                                                           std::uint64_t max_bytes) {
  std::vector<UserAttachment> out;
  if (images.empty()) return out;
  if (auto made = fs::create_dir_all(dir); !made) return fail(std::move(made.error()));
  for (const ImageAttach& image : images) {
    // The size comes from the encoded text, so an oversized image is refused before memory is
    // spent on decoding it.
    auto size = base64::decoded_size(image.data);
    if (!size) return fail(std::move(size.error()));
    if (*size > max_bytes) return fail(Error::attach_too_large(*size, image.name));
    auto bytes = base64::decode(image.data);
    if (!bytes) return fail(std::move(bytes.error()));
    const stdfs::path file = dir / fmt::format("clip-{}.{}", random::uuid_v4(), clip_extension(image.mime));
    // The hook is copied out and called after `with` has returned, so it may itself call
    // `on_image_write`. An empty hook is skipped.
    if (auto hook = image_write_hook().with([](const std::function<void()>& h) { return h; })) hook();
    if (auto written = write_new_file(file, *bytes); !written) return fail(std::move(written.error()));
    std::error_code ec;
    // If the new file can't be made canonical, the path it was written under is recorded instead;
    // the image is stored either way.
    const stdfs::path stored = stdfs::canonical(file, ec);
    out.push_back(UserAttachment{"image", path_text(ec ? file : stored), pasted_name(image.name), image.mime,
                                 bytes->size(), "clipboard"});
  }
  return out;
}

Result<std::vector<UserAttachment>> cache_agent_clipboard_images(const paths::Paths& paths,
                                                                 std::string_view agent_id,
                                                                 std::span<const ImageAttach> images,
                                                                 std::uint64_t max_bytes) {
  // Comes before the folder lookup, so an agent id that isn't a plain name is an error only when
  // there is something to store.
  if (images.empty()) return std::vector<UserAttachment>{};
  const auto dir = paths.agent_attachments_dir(agent_id);
  if (!dir) return fail(Error::msg(fmt::format("the agent id {} is not a plain name", agent_id)));
  return cache_clipboard_images(*dir, images, max_bytes);
}

// The first argument must already be canonical; it is stored as given and always comes first.
// Extra roots are made canonical because `lies_inside` compares spelling only. One that doesn't
// resolve is left out, which narrows what is allowed, and duplicates are dropped.
std::vector<stdfs::path> allowed_roots(const stdfs::path& canonical_worktree,
                                       std::span<const stdfs::path> extra_roots) {
  std::vector<stdfs::path> roots{canonical_worktree};
  for (const stdfs::path& extra : extra_roots) {
    std::error_code ec;
    stdfs::path root = stdfs::canonical(extra, ec);
    if (ec || std::ranges::find(roots, root) != roots.end()) continue;
    roots.push_back(std::move(root));
  }
  return roots;
}

// Unlike `build_prompt_with_hub`, a path that can't be resolved or measured is skipped and the
// rest go on, so the result may be shorter than `paths` and positions need not match.
std::vector<UserAttachment> resolve_disk_attachments_with_hub(const stdfs::path& worktree,
                                                              std::span<const stdfs::path> extra_roots,
                                                              const std::optional<HubCtx>& hub,
                                                              std::span<const std::string> paths) {
  std::vector<UserAttachment> out;
  std::error_code ec;
  const stdfs::path root = stdfs::canonical(worktree, ec);
  if (ec) return out;
  const auto allowed = allowed_roots(root, extra_roots);
  for (const std::string& text : paths) {
    auto resolved = resolve_file_with_hub(root, allowed, hub, text);
    if (!resolved) continue;
    const std::uint64_t size = stdfs::file_size(*resolved, ec);
    if (ec) continue;
    const bool image = files::is_image_name(*resolved);
    std::string name = final_name(*resolved);
    // The MIME type is found from the path alone, without reading the file. Only images carry the
    // "disk" origin, the counterpart of "clipboard" on pasted ones.
    out.push_back(UserAttachment{image ? "image" : "file", path_text(*resolved),
                                 name.empty() ? text : std::move(name), files::mime_for(*resolved), size,
                                 image ? std::optional<std::string>("disk") : std::nullopt});
  }
  return out;
}

// Only a relative reference is offered to the hub. A regular file found there must lie in an
// allowed root and is final; anything else found falls through to the worktree, as do hub errors
// other than the one below.
Result<stdfs::path> resolve_file_with_hub(const stdfs::path& root, std::span<const stdfs::path> allowed,
                                          const std::optional<HubCtx>& hub, std::string_view text_in) {
  const std::string text = text::lossy_utf8(text_in);
  if (hub && hub->resolve && !text.starts_with('/') && !text.starts_with('~') &&
      !stdfs::path(text).is_absolute()) {
    auto found = hub->resolve(hub->hub_dir, hub->mounts, text);
    if (found) {
      if (is_regular(*found)) {
        if (inside_any(*found, allowed)) return *found;
        return fail(Error::outside_worktree(*found));
      }
    } else if (found.error() == Error::outside_worktree(stdfs::path(text))) {
      // The hub judged the text to lead outside. It may still be a plain worktree path, so the
      // local lookup is allowed if the text neither climbs above the root nor starts with a
      // mount's alias; otherwise the hub's refusal stands.
      if (!stays_in_local_root(text, hub->mounts)) return fail(std::move(found.error()));
    }
  }
  auto local = resolve_local(root, allowed, text);
  if (!local) return fail(std::move(local.error()));
  return stdfs::path(std::move(*local));
}

// Works on the text alone, without touching the disk, and splits at both "/" and "\". "a/../b"
// goes through depths 1, 0, 1 and stays; "a/../../b" meets its second ".." at depth 0 and doesn't.
bool stays_in_local_root(std::string_view text, std::span<const MountTarget> mounts) {
  std::uint64_t depth = 0;
  std::optional<std::string_view> first;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const auto sep = text.find_first_of("/\\", pos);
    const std::string_view part =
        text.substr(pos, sep == std::string_view::npos ? std::string_view::npos : sep - pos);
    pos = sep == std::string_view::npos ? text.size() + 1 : sep + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (depth == 0) return false;
      --depth;
      continue;
    }
    ++depth;
    // The first named part is remembered even if a later ".." cancels it, so "api/../x" still
    // counts as addressing a mount called "api".
    if (!first) first = part;
  }
  if (!first || mounts.empty()) return true;
  return std::ranges::none_of(mounts, [&](const MountTarget& m) { return m.alias == *first; });
}

Json link_block(const stdfs::path& path, std::optional<std::string_view> mime, std::uint64_t size,
                std::optional<std::string_view> description) {
  Json block{{"type", "resource_link"},
             {"uri", "file://" + path_text(path)},
             {"name", final_name(path)},
             {"size", size}};
  if (mime) block["mimeType"] = *mime;
  if (description) block["description"] = *description;
  return block;
}

// Blocks come in a fixed order: text, references in their order, then images. The first reference
// or image that fails ends the whole build, so a prompt is never sent with a part silently
// dropped.
Result<std::vector<Json>> build_prompt_with_hub(const stdfs::path& worktree,
                                                std::span<const stdfs::path> extra_roots,
                                                const std::optional<HubCtx>& hub, std::string_view prompt,
                                                std::span<const files::FileRef> refs,
                                                std::span<const ImageAttach> images, std::uint64_t max_bytes,
                                                bool embedded_context) {
  std::error_code ec;
  if (const auto st = stdfs::status(worktree, ec); ec || !stdfs::exists(st)) return fail(Error::lost());
  const stdfs::path root = stdfs::canonical(worktree, ec);
  if (ec) return fail(Error::from_io(ec, worktree));
  const auto allowed = allowed_roots(root, extra_roots);

  std::vector<Json> blocks;
  if (const std::string_view trimmed = text::trim(prompt); !trimmed.empty())
    blocks.push_back(Json{{"type", "text"}, {"text", trimmed}});
  for (const files::FileRef& ref : refs) {
    auto block = reference_block(root, allowed, hub, ref, max_bytes, embedded_context);
    if (!block) return fail(std::move(block.error()));
    blocks.push_back(std::move(*block));
  }
  for (const ImageAttach& image : images) {
    auto size = base64::decoded_size(image.data);
    if (!size) return fail(std::move(size.error()));
    if (*size > max_bytes) return fail(Error::attach_too_large(*size, image.name));
    // The base64 is forwarded as received; only its decoded size was computed, so nothing is
    // decoded on this route.
    blocks.push_back(image_block(image.mime, image.data));
  }
  // Reached with blank text and no references or images, since blank text adds no block.
  if (blocks.empty()) return fail(Error::empty_prompt());
  return blocks;
}

namespace detail {
// Replaces the earlier hook; passing an empty function removes it.
void on_image_write(std::function<void()> hook) {
  image_write_hook().with([&](std::function<void()>& h) { h = std::move(hook); });
}
}  // namespace detail

}  // namespace talvo::attach
