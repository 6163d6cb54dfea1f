// Where the account's sign-in token is kept on this machine. One token per keychain service, under
// the account name "app-token".
//
// On macOS it is a generic password of the login keychain, written and read through `security`;
// the item is created without "-A", so other applications are asked before they read it. On Linux
// it goes to the Secret Service through `secret-tool` when one answers, and otherwise to the file
// `app-token` in the data root (mode 0600 in the 0700 root), always replaced by a rename so a
// failed write leaves the old token whole. Storing replaces an earlier token in place: a store that
// fails deletes nothing.
//
// Every outside program runs in its own process group with a 10 s limit that kills the group. No
// text given back ever holds the token. All calls block; any thread; no state in memory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/common/error.h"

namespace talvo::platform {

// The account name of the token's keychain item.
inline constexpr std::string_view kTokenAccount = "app-token";

// The stored token of `service`, trimmed; none when nothing (or only white space) is stored.
// `root` is the data root, the home of the fallback file.
std::optional<std::string> load_token(const std::filesystem::path& root, std::string_view service);
// Stores `token` for `service`, replacing an earlier one. The token must hold no white space or
// control character (the callers check its whole character set). Errors name the program or file
// that refused, never the token.
Result<void> store_token(const std::filesystem::path& root, std::string_view service, std::string_view token);
// Forgets the stored token of `service` wherever it is kept; a missing token is no failure.
void clear_token(const std::filesystem::path& root, std::string_view service);

// The macOS keychain through `security`, usable (and tested) on every system.
namespace keychain {
std::optional<std::string> load(std::string_view service);
// One "add-generic-password -U" line on the tool's standard input: the token never appears among
// the arguments of a process, and "-U" replaces an earlier item in place.
Result<void> store(std::string_view service, std::string_view token);
void clear(std::string_view service);
}  // namespace keychain

// The Secret Service through `secret-tool`, with the file of the data root where none answers.
namespace secret_store {
std::optional<std::string> load(const std::filesystem::path& root, std::string_view service);
Result<void> store(const std::filesystem::path& root, std::string_view service, std::string_view token);
void clear(const std::filesystem::path& root, std::string_view service);
// The fallback file of the data root.
std::filesystem::path token_file(const std::filesystem::path& root);
}  // namespace secret_store

// `text` with every occurrence of `secret` replaced by "[token]" (an empty secret changes nothing).
std::string without_secret(std::string_view text, std::string_view secret);

}  // namespace talvo::platform
