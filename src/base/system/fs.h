// File helpers with the house rules: whole-file writes through a ".tmp" sibling and a rename,
// chosen permission bits, close-on-exec descriptors, and the plain-component rule for ids that
// become file names. Every failure is an `io` Error from the operating system's error.
//
// Writes never follow a symbolic link found in place of the file they write: the data root's
// files are the runtime's own, and a link planted there must not turn a save into a write to
// whatever it points at. A temporary file is always created afresh (a link or a stale file in its
// place is removed first, then the file is made with O_EXCL); a file written in place or appended
// to must be a regular file, and a link there is refused with an error that names it.
//
// Files of other programs are read through their own door (`open_outside`, `read_outside`), never
// with `read_file`: regular files only, no blocking, a size cap; it says why it read nothing with
// an `Unread`, so a caller can tell a missing file from a refused one.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/common/error.h"

namespace talvo::fs {

namespace stdfs = std::filesystem;

// An open descriptor and the path it was opened by (for error messages); closed when it goes.
// Move-only.
class File {
 public:
  File() = default;
  File(int fd, stdfs::path path) : fd_(fd), path_(std::move(path)) {}
  File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int fd() const { return fd_; }
  const stdfs::path& path() const { return path_; }
  bool is_open() const { return fd_ >= 0; }

  // The file's length now.
  Result<std::uint64_t> size() const;
  // Writes every byte (retrying short writes).
  Saved write_all(std::string_view bytes) const;
  // Up to `limit` bytes from the start of the file (fewer when it is shorter). Does not move the
  // file offset, so it is safe on a descriptor opened for appending.
  Result<std::string> read_prefix(std::uint64_t limit) const;
  // Up to `length` bytes from `offset` on (fewer when the file ends first); as read_prefix.
  Result<std::string> read_range(std::uint64_t offset, std::uint64_t length) const;
  // Closes now and reports a failure of close itself (a late write error shows up there).
  Result<void> close();
  // Gives the descriptor up to the caller, who closes it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
  stdfs::path path_;
};

// The state of a writer no request waits for (a sweep, a loop, a change the runtime makes on its
// own): whether its last save failed, so the failure is logged once, not at every retry, and the
// next pass knows a save is owed. What it changed stays in memory and goes to disk with the next
// save that succeeds. Safe from any thread.
class Unsaved {
 public:
  explicit Unsaved(std::string what) : what_(std::move(what)) {}
  Unsaved(const Unsaved&) = delete;
  Unsaved& operator=(const Unsaved&) = delete;

  // Takes a save's outcome: the first failure after a success is logged ("<what>: could not save
  // (...); kept in memory and tried again later"), and so is the success that ends a run of
  // failures. True when the save succeeded.
  bool note(const Saved& saved);
  // A save failed and none has succeeded since.
  bool pending() const { return pending_.load(std::memory_order_acquire); }

 private:
  std::string what_;
  std::atomic<bool> pending_{false};
};

// True when `name` can be one path component as it stands: not empty, not "." or "..", and
// without "/", "\" or NUL. Ids that become file or folder names must pass this.
bool is_plain_component(std::string_view name);

// Whether something is at `path` (links followed): its metadata can be read. False on any error.
bool exists(const stdfs::path& path);

// `path` + ".tmp" (so "registry.json" is written through "registry.json.tmp").
stdfs::path tmp_sibling(const stdfs::path& path);

// Writes `bytes` to the ".tmp" sibling with permission bits `mode`, flushes it to disk and renames
// it over `path`. The sibling is always a new file: whatever is in its place (a link included) is
// removed and the file is created exclusively, so the bytes never land anywhere else. A link at
// `path` itself is replaced by the file, its target untouched. On failure the temporary file is
// removed and `path` is untouched.
Saved write_atomic(const stdfs::path& path, std::string_view bytes, mode_t mode = 0644);
// The same with the bytes given as pieces, written one after the other (no single buffer of the
// whole file needed).
Saved write_atomic(const stdfs::path& path, std::span<const std::string_view> pieces, mode_t mode = 0644);
Saved write_atomic(const stdfs::path& path, std::span<const std::string> pieces, mode_t mode = 0644);

// Writes `bytes` to `path` in place: created with `mode` when missing, truncated otherwise, and
// given `mode` whatever bits it had. A link or anything but a regular file at `path` is refused.
Saved write_in_place(const stdfs::path& path, std::string_view bytes, mode_t mode = 0644);

// Opens `path` with `flags` (O_CREAT with `mode` allowed) without following a link in its place
// and without blocking on a FIFO; anything but a regular file is refused. A link is named as such
// in the error.
Result<File> open_no_follow(const stdfs::path& path, int flags, mode_t mode = 0);

// Opens `path` for appending: created with `mode` when missing, given `mode` whatever bits it had.
// A link or anything but a regular file at `path` is refused.
Result<File> open_append(const stdfs::path& path, mode_t mode);

// Appends `bytes` to `path` (opened as `open_append` does) in one write. A write that fails is cut
// back (see `append_line`).
Saved append(const stdfs::path& path, std::string_view bytes, mode_t mode = 0644);

// Appends `line` and a line feed to a file opened by `open_append`, in one write. When the file's
// last line lacks its line feed (a write torn by a full disk or a crash), a line feed comes first,
// so the torn line and the new one stay apart and the new one reads. A write that fails leaves
// nothing of itself: the file is cut back to the length it had (a cut that fails too leaves the
// torn line, which the next append ends).
Saved append_line(const File& file, std::string_view line);

// Cuts the file back to `length`, dropping what was appended after it; a file that is no longer
// than that is left as it is (never made longer). Shortening a file needs no room on the disk.
Saved cut_back(const File& file, std::uint64_t length);
// The same for the file at `path`, opened without following a link (one in its place is refused).
Saved cut_back(const stdfs::path& path, std::uint64_t length);

// Opens `path` for reading without following a link in its place; anything but a regular file is
// refused. For the runtime's own files, whose readers must not be pointed elsewhere.
Result<File> open_read(const stdfs::path& path);

// The whole file (links followed), however long: for the runtime's own files, never for those of
// other programs (`read_outside`). Unless the file grew while it was read, the text is followed by
// at least json::kReadPadding bytes of its capacity.
Result<std::string> read_file(const stdfs::path& path);

// The file's first `limit` bytes, all of it when shorter (links followed). Whatever size the file
// reports, no more is read: a procfs file reports 0, and a link may lead to a device that never
// ends.
Result<std::string> read_file_at_most(const stdfs::path& path, std::uint64_t limit);

// The whole file, or none when nothing is at `path`; any other failure (no permission, a folder
// in its place, an I/O error) is an error, so a caller can tell "missing" from "unreadable".
Result<std::optional<std::string>> read_file_if_exists(const stdfs::path& path);

// ---------------------------------------------------------------------------------------------
// Files of other programs
//
// Agents' logs, databases and credentials, their configuration, the gateway app's files and what
// git leaves on disk may hold anything another program or the user put there. They are read only
// through this door: a regular file only (a link to one is followed, since agents' own files are
// often links, unless the caller refuses links); a device, a FIFO, a socket or a folder in its
// place or at the end of its link is refused before it is opened, and the open never blocks, so
// one swapped in at the last moment is refused after opening, never waited on. A whole read takes
// a cap: a file larger than it when opened is not read at all, and one that holds more than its
// size said (it grew, or the kernel makes it up) is given up one byte past the cap, so what is read
// is never a part of the file taken as the whole. What is refused counts as absent or broken for
// the caller, with a reason it can log or show. Pure functions of the file system; any thread.

// The cap of a whole read of a configuration or credentials file.
inline constexpr std::uint64_t kOutsideCap = std::uint64_t{1} << 20;

// Why a file of another program was not read.
struct Unread {
  enum class Why : std::uint8_t { missing, failed, not_regular, too_large };
  Why why = Why::failed;
  int err = 0;            // the system's error, when missing or failed
  mode_t mode = 0;        // what stands there, when not a regular file
  std::uint64_t cap = 0;  // the cap a larger file passed

  // One line: the system's description ("No such file or directory"), "not a regular file (a
  // fifo)" with the kind found, or "larger than 64 MiB" (in bytes when the cap is no whole MiB).
  std::string reason() const;
};

// An outcome of the door: the value, or why the file was not read.
template <class T>
using Outside = std::expected<T, Unread>;

// A regular file of another program, open for reading, and its metadata when it was opened.
struct OutsideFile {
  File file;
  struct stat st {};

  std::uint64_t size() const { return st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0; }
};

// Whether the door follows a link in the file's place. Files a user may keep as links (agents'
// configuration, logs) are followed; a file whose link must be seen as a link (one of a worktree,
// which may point anywhere) is refused as "a symbolic link".
enum class Links : std::uint8_t { follow, refuse };

// Opens the regular file at `path` as the door says. missing when nothing is there. For a caller
// that reads it a piece at a time or a range of it; a whole read goes through `read_outside`.
[[nodiscard]] Outside<OutsideFile> open_outside(const stdfs::path& path, Links links = Links::follow);

// The whole text of an opened file, from its start: too_large when it holds more than `cap`
// bytes. At least json::kReadPadding bytes of capacity follow the text.
[[nodiscard]] Outside<std::string> read_outside(const OutsideFile& file, std::uint64_t cap);

// Opens the file at `path` (links followed) and reads it whole, at most `cap` bytes.
[[nodiscard]] Outside<std::string> read_outside(const stdfs::path& path, std::uint64_t cap = kOutsideCap);

// The error a caller that fails on a refused file gives: "{path}: {why.reason()}".
error::Error unread_error(const stdfs::path& path, const Unread& why);

// Creates `path` and its missing parents; a folder that exists is no error.
Result<void> create_dir_all(const stdfs::path& path);

// A folder only this user can enter: owned by this user, its mode giving the group and others
// nothing. Links are followed.
bool is_private_dir(const stdfs::path& dir);

// A fresh folder for temporary files that no other user may guess or plant files in: `prefix`
// followed by six random characters (mkdtemp, mode 0700), inside $XDG_RUNTIME_DIR when that is an
// absolute private folder, else inside `fallback`, which is made (mode 0700) when missing and must
// be private. The caller removes it.
Result<stdfs::path> private_temp_dir(std::string_view prefix, const stdfs::path& fallback);

// Converts a std::filesystem error code.
inline error::Error from_ec(std::error_code ec, const stdfs::path& path = {}) {
  return error::Error::from_io(ec, path);
}

}  // namespace talvo::fs
