// The grok backend's own session files, and grok's program checks.
//
// Grok keeps every session in a folder of its own under the grok home:
//   <grok home>/sessions/<working folder, "/" written as "%2F">/<session id>/
// holding "summary.json" (title, working folder, message count, activity times) and
// "chat_history.jsonl" (the conversation). Grok has no ACP request that lists past sessions, so
// the runtime reads these files to list a worktree's sessions, to title an agent that runs on a
// grok session and to find the conversation its transcript is rebuilt from.
//
// The files belong to another program, so reading them never fails: a missing or unreadable file,
// a folder that cannot be listed and text that is not JSON all read as "nothing". A session id that
// is not one plain path component names no folder at all, and without a home folder (and no
// GROK_HOME) there is no grok home, so nothing is read from a shared place such as /tmp.
//
// Everything here may be called from any thread. The readers block on file reads; `probe` and
// `require` block while grok's program runs (twice the time-out at most).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/common/error.h"
#include "base/json/json.h"
#include "store/root/paths.h"

namespace talvo::grok {

namespace stdfs = std::filesystem;

// How long each of grok's check runs may take.
inline constexpr std::chrono::milliseconds kCheckTimeout = std::chrono::seconds(10);

// Listings are cut to this many sessions, newest first.
inline constexpr std::size_t kMaxListed = 50;

// One past session of a backend as clients see it.
struct SessionHit {
  std::string id;  // the backend's session id (grok: the session folder's name)
  std::string title;
  std::string updated_at;  // as the backend writes it; empty when unknown
  std::uint32_t messages = 0;

  // {"id", "title", "updated_at", "messages"}, in that order.
  OJson to_ojson() const;
  friend bool operator==(const SessionHit&, const SessionHit&) = default;
};

// The largest session file (of grok or pi) that is read; a larger one is skipped.
inline constexpr std::uint64_t kMaxSessionFile = std::uint64_t{64} << 20;

// A session file of another program, whole: none unless it is a regular file (a link to one is
// followed; a link to a device or a FIFO is not read) of at most `kMaxSessionFile` bytes. A larger
// file is skipped with one log line. Such files are read by listings and history replays that
// anything in the user's home can point elsewhere, so a link to /dev/zero must not fill memory.
std::optional<std::string> read_session_file(const stdfs::path& path);

// GROK_HOME when it is set to UTF-8 text (even the empty text), else ".grok" in the user's home
// folder; none when neither is known.
std::optional<stdfs::path> grok_home();

// <grok home>/sessions/<encoded cwd>/<session id>; none for an id that is not one plain path
// component, or without a grok home.
std::optional<stdfs::path> session_dir(const stdfs::path& cwd, std::string_view session_id);

// The session's "chat_history.jsonl", under the same conditions as `session_dir`.
std::optional<stdfs::path> chat_history_path(const stdfs::path& cwd, std::string_view session_id);

// The session's "summary.json" parsed, or none.
std::optional<Json> session_summary(const stdfs::path& cwd, std::string_view session_id);

// The summary's "generated_title" without grok's "<|eos|>" markers, trimmed; none when that
// leaves nothing.
std::optional<std::string> generated_title(const stdfs::path& cwd, std::string_view session_id);

// The generated title, else the first line of the first message the user typed.
std::optional<std::string> session_title(const stdfs::path& cwd, std::string_view session_id);

// The first line, trimmed, of the first user message in a chat history that the user typed and
// that has something visible (replayed summaries and tag-only messages have not).
std::optional<std::string> first_user_query(std::string_view chat_history);

// The titled sessions that ran in `cwd`, without those in `leave_out`, the latest "last active"
// first (equal times keep the folder's order), at most `kMaxListed`.
std::vector<SessionHit> list_sessions(const stdfs::path& cwd, std::span<const std::string> leave_out);

// True when both paths name the same folder once links are resolved (a path that cannot be
// resolved is taken as given; a trailing "/" makes no difference).
bool same_cwd(const stdfs::path& a, const stdfs::path& b);

// True when an error text reads like a sign-in problem (whatever its case): it says "not signed
// in", "unauthorized" or "authentication required", or "auth" with "fail", "login" or "unauth".
bool looks_like_auth_error(std::string_view text);

// Whether grok's program (the configuration's `grok_bin`) is there and has its ACP mode. Exactly
// one of `version` and `error` is set.
struct ProbeOutcome {
  bool ok = false;
  std::optional<std::string> version;  // the trimmed output of `--version`
  std::optional<std::string> error;    // why grok cannot be used

  friend bool operator==(const ProbeOutcome&, const ProbeOutcome&) = default;
};
// Runs `--version`, then `agent stdio --help`, each within `timeout`.
ProbeOutcome probe(const paths::RuntimeConfig& cfg, std::chrono::milliseconds timeout = kCheckTimeout);

// The version text (empty when unknown), or "backend_missing" with the probe's reason when grok
// lacks its ACP mode or did not answer, and the not-found text otherwise.
Result<std::string> require(const paths::RuntimeConfig& cfg,
                            std::chrono::milliseconds timeout = kCheckTimeout);

}  // namespace talvo::grok
