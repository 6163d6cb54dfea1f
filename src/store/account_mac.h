// One Mac of the user's account as the account service lists it. This is the minimal form: only
// the three fields that reconciling the paired Macs reads (settings::RemotePrefs::settle). The
// account client extends it with the rest of the record (name, last seen, room, model, chip) and
// its reader. Plain value.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace talvo::account {

struct Mac {
  std::string device_id;
  std::optional<std::string> pubkey;  // X25519 public key, 64 hexadecimal characters
  std::vector<std::string> approved;  // device ids in that Mac's own list of paired Macs
};

}  // namespace talvo::account
