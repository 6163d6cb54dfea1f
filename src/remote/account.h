// The user's account on this machine: the sign-in token kept in the system keychain and the
// account's local records.
//
// This is the minimal form the runtime core needs at start (whether the user is signed in, and
// signing out when the data root came from another machine); the account layer replaces it with
// the keychain calls. Until then no token is ever found, so the runtime starts signed out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/paths.h"

namespace talvo::account {

// The sign-in token kept under the keychain service `service`, or none.
inline std::optional<std::string> load_token(std::string_view /*service*/) { return std::nullopt; }

// Clears the keychain token and the account's local records.
inline void sign_out(const paths::Paths& /*paths*/, std::string_view /*service*/) {}

}  // namespace talvo::account
