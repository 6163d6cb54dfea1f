// The one error type of both programs, and the Result alias every fallible operation returns.
//
// An Error is one kind out of a fixed table, with the values that kind carries. Its wire code,
// message text and JSON detail are pure functions of those values, so an Error can be turned into
// an "err" frame or printed anywhere. Errors are plain values: copy or move them freely.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json_fwd.hpp>

namespace talvo::error {

// Declaration order is fixed: the wire code table is indexed by it.
enum class Kind : std::uint8_t {
  already_running,
  protocol_mismatch,
  backend_missing,
  not_git,
  occupied_branch,
  occupied_path,
  dirty,
  cannot_remove_main,
  lost,
  no_worktree,
  outside_worktree,
  attach_too_large,
  empty_prompt,
  already_sent,
  unknown_agent,
  boot_failed,
  spawn_timeout,
  unknown_project,
  unknown_worktree,
  unknown_task,
  git,
  gh_missing,
  gh_signed_out,
  io,
  holder,
  error,
};

inline constexpr std::size_t kKindCount = static_cast<std::size_t>(Kind::error) + 1;

class Error {
 public:
  // Builders, one per kind. Texts are copied into the error.
  static Error already_running() { return Error(Kind::already_running); }
  static Error protocol_mismatch(std::uint32_t client, std::uint32_t runtime, std::string message);
  static Error backend_missing(std::string message) {
    return Error(Kind::backend_missing, std::move(message));
  }
  static Error not_git() { return Error(Kind::not_git); }
  static Error occupied_branch(std::string branch) { return Error(Kind::occupied_branch, std::move(branch)); }
  static Error occupied_path(const std::filesystem::path& path);
  static Error dirty(std::uint64_t uncommitted, std::uint64_t untracked, std::uint64_t unreferenced,
                     std::string message);
  static Error cannot_remove_main() { return Error(Kind::cannot_remove_main); }
  static Error lost() { return Error(Kind::lost); }
  static Error no_worktree() { return Error(Kind::no_worktree); }
  static Error outside_worktree(const std::filesystem::path& path);
  static Error attach_too_large(std::uint64_t bytes, std::string path);
  static Error empty_prompt() { return Error(Kind::empty_prompt); }
  static Error already_sent() { return Error(Kind::already_sent); }
  static Error unknown_agent() { return Error(Kind::unknown_agent); }
  static Error boot_failed(std::string agent_id, std::string message);
  static Error spawn_timeout(std::uint64_t seconds, std::string agent_id);
  static Error unknown_project() { return Error(Kind::unknown_project); }
  static Error unknown_worktree() { return Error(Kind::unknown_worktree); }
  static Error unknown_task() { return Error(Kind::unknown_task); }
  static Error git(std::string message) { return Error(Kind::git, std::move(message)); }
  static Error gh_missing() { return Error(Kind::gh_missing); }
  static Error gh_signed_out() { return Error(Kind::gh_signed_out); }
  static Error io(std::string message) { return Error(Kind::io, std::move(message)); }
  static Error holder(std::string message) { return Error(Kind::holder, std::move(message)); }
  // The kind `error`: any other failure, as a whole English sentence.
  static Error msg(std::string message) { return Error(Kind::error, std::move(message)); }

  // Conversions from operating-system failures. A refused access ("permission denied" or
  // "operation not permitted") becomes the permission hint, which names `path` when the caller
  // knows which file was refused; anything else is the system's description followed by
  // " (os error N)".
  static Error from_io(std::error_code ec, const std::filesystem::path& path = {});
  static Error from_errno(int err, const std::filesystem::path& path = {}) {
    return from_io(std::error_code(err, std::system_category()), path);
  }
  // The caller's current errno.
  static Error last_os_error(const std::filesystem::path& path = {});

  Kind kind() const { return kind_; }
  // The wire code of the kind ("already_running", "io", ...).
  std::string_view code() const;
  // The message text.
  std::string fmt() const;
  // The structured detail: an object for the eight kinds that carry one, JSON null otherwise.
  nlohmann::json data() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  explicit Error(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;   // message, branch, path or carried text, by kind
  std::string extra_;  // agent id or path, by kind
  std::uint64_t a_ = 0, b_ = 0, c_ = 0;
};

std::string_view code_of(Kind kind);

// The hint a refused access turns into. On macOS the usual cause is the privacy settings, which
// the sentence names whatever the file; elsewhere it is the file's owner or permission bits, so the
// hint names the file (`permission_hint`).
inline constexpr std::string_view kMacPermissionHint =
    "macOS hasn't allowed this folder yet. Grant access in System Settings \u2192 Privacy & Security "
    "\u2192 Files and Folders.";

// The message of a refused access to `path` (empty: the file is not known) on this platform.
std::string permission_hint(const std::filesystem::path& path);

}  // namespace talvo::error

namespace talvo {

template <class T>
using Result = std::expected<T, error::Error>;

// The outcome of a write to disk, and of every save built on one. It cannot be dropped: a request
// that caused the write answers with its error, and a writer no request waits for logs it and tries
// again later. A failed save must leave nothing of its change in memory for a later save to write
// (the change is kept only once it is on disk). scripts/check-layers refuses a `(void)` cast of a
// call to a function that returns one.
class [[nodiscard]] Saved : public std::expected<void, error::Error> {
 public:
  using Base = std::expected<void, error::Error>;
  using Base::Base;
  Saved() = default;
  Saved(Base result) : Base(std::move(result)) {}  // NOLINT: a plain result converts
};

// Shorthand for returning an error from a function that yields Result<T>.
inline std::unexpected<error::Error> fail(error::Error e) { return std::unexpected(std::move(e)); }

}  // namespace talvo
