/*
 * Builds errors, renders their code, message and JSON detail, and turns operating-system failures
 * into them. The builders put values into generic slots (text_, extra_, a_, b_, c_) whose meaning
 * depends on the kind, and fmt and data read them back by that same kind, so a builder and its
 * cases there must change together. Failures from errno go through from_errno to from_io, which
 * picks either the permission hint or a description of the code.
 */
#include "base/common/error.h"

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/common/text.h"

namespace talvo::error {
namespace {

// An entry's position is its meaning, so a new Kind needs its code at the same place here. The
// array size refuses surplus entries, but a missing one still compiles and leaves the last code
// empty.
constexpr std::array<std::string_view, kKindCount> kCodes = {
    "already_running",
    "protocol_mismatch",
    "backend_missing",
    "not_git",
    "occupied_branch",
    "occupied_path",
    "dirty",
    "cannot_remove_main",
    "lost",
    "no_worktree",
    "outside_worktree",
    "attach_too_large",
    "empty_prompt",
    "already_sent",
    "unknown_agent",
    "boot_failed",
    "spawn_timeout",
    "unknown_project",
    "unknown_worktree",
    "unknown_task",
    "git",
    "gh_missing",
    "gh_signed_out",
    "io",
    "holder",
    "error",
};

// POSIX paths can hold almost any bytes, while nlohmann's dump throws by default on invalid UTF-8;
// the path is therefore converted before it reaches text_, which data puts into JSON.
std::string path_text(const std::filesystem::path& p) { return text::lossy_utf8(p.native()); }

}  // namespace

std::string_view code_of(Kind kind) { return kCodes[static_cast<std::size_t>(kind)]; }

std::string_view Error::code() const { return code_of(kind_); }

Error Error::protocol_mismatch(std::uint32_t client, std::uint32_t runtime, std::string message) {
  Error e(Kind::protocol_mismatch, std::move(message));
  e.a_ = client;
  e.b_ = runtime;
  return e;
}

Error Error::occupied_path(const std::filesystem::path& path) {
  return Error(Kind::occupied_path, path_text(path));
}

// The counts keep the parameter order in a_, b_ and c_, not the order in which data lists them:
// counts of 2, 3 and 1 read back as uncommitted 2, unreferenced 1, untracked 3.
Error Error::dirty(std::uint64_t uncommitted, std::uint64_t untracked, std::uint64_t unreferenced,
                   std::string message) {
  Error e(Kind::dirty, std::move(message));
  e.a_ = uncommitted;
  e.b_ = untracked;
  e.c_ = unreferenced;
  return e;
}

Error Error::outside_worktree(const std::filesystem::path& path) {
  return Error(Kind::outside_worktree, path_text(path));
}

Error Error::attach_too_large(std::uint64_t bytes, std::string path) {
  Error e(Kind::attach_too_large, std::move(path));
  e.a_ = bytes;
  return e;
}

Error Error::boot_failed(std::string agent_id, std::string message) {
  Error e(Kind::boot_failed, std::move(message));
  e.extra_ = std::move(agent_id);
  return e;
}

Error Error::spawn_timeout(std::uint64_t seconds, std::string agent_id) {
  // The text stays empty because fmt builds the sentence from the seconds; the agent id shows up
  // in data alone.
  Error e(Kind::spawn_timeout);
  e.a_ = seconds;
  e.extra_ = std::move(agent_id);
  return e;
}

std::string permission_hint(const std::filesystem::path& path) {
#ifdef __APPLE__
  (void)path;
  return std::string(kMacPermissionHint);
#else
  if (path.empty()) return "Permission denied. Check the owner and permission bits of the files involved.";
  return ::fmt::format("Permission denied for {}. Check its owner and permission bits.", path_text(path));
#endif
}

Error Error::from_io(std::error_code ec, const std::filesystem::path& path) {
  // Comparing with std::errc goes through the category's mapping, so EACCES and EPERM match in the
  // system category as well as the generic one.
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
    return Error::io(permission_hint(path));
  }
  // In these two categories the value is an errno, as strerror_r expects; ENOENT typically gives
  // "No such file or directory (os error 2)". Codes of other categories supply their own message.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* desc = strerror_r(ec.value(), buf, sizeof buf);
    return Error::io(::fmt::format("{} (os error {})", desc, ec.value()));
  }
  return Error::io(ec.message());
}

// errno is read on entry, so call this before anything else that could overwrite it.
Error Error::last_os_error(const std::filesystem::path& path) { return from_errno(errno, path); }

std::string Error::fmt() const {
  // Without a default label, compilers can warn when a new kind has no case.
  switch (kind_) {
    case Kind::already_running: return "runtime already running";
    case Kind::not_git: return "not a git repository";
    case Kind::occupied_branch: return ::fmt::format("branch {} is already used by another worktree", text_);
    case Kind::occupied_path: return ::fmt::format("path already exists: {}", text_);
    case Kind::cannot_remove_main: return "the main worktree cannot be removed";
    case Kind::lost: return "worktree path is gone";
    case Kind::no_worktree: return "no worktree selected";
    case Kind::outside_worktree: return ::fmt::format("path is outside this Worktree: {}", text_);
    case Kind::attach_too_large: return ::fmt::format("attachment too large ({} bytes): {}", a_, text_);
    case Kind::empty_prompt: return "empty prompt";
    case Kind::already_sent: return "already sent";
    case Kind::unknown_agent: return "unknown agent";
    case Kind::spawn_timeout: return ::fmt::format("still starting after {}s", a_);
    case Kind::unknown_project: return "unknown project";
    case Kind::unknown_worktree: return "unknown worktree";
    case Kind::unknown_task: return "unknown task";
    case Kind::git: return ::fmt::format("git: {}", text_);
    case Kind::gh_missing: return "GitHub CLI isn't installed.";
    case Kind::gh_signed_out: return "GitHub CLI isn't signed in.";
    case Kind::holder: return ::fmt::format("holder: {}", text_);
    case Kind::protocol_mismatch:
    case Kind::backend_missing:
    case Kind::dirty:
    case Kind::boot_failed:
    case Kind::io:
    case Kind::error: return text_;
  }
  return text_;
}

nlohmann::json Error::data() const {
  using nlohmann::json;
  switch (kind_) {
    case Kind::protocol_mismatch: return json{{"client", a_}, {"runtime", b_}};
    case Kind::occupied_branch: return json{{"branch", text_}};
    case Kind::occupied_path:
    case Kind::outside_worktree: return json{{"path", text_}};
    case Kind::dirty: return json{{"uncommitted", a_}, {"unreferenced", c_}, {"untracked", b_}};
    case Kind::attach_too_large: return json{{"bytes", a_}, {"path", text_}};
    case Kind::boot_failed:
    case Kind::spawn_timeout: return json{{"agent_id", extra_}};
    default: return nullptr;
  }
}

}  // namespace talvo::error
