// One machine of the user's account as the account service lists it: its device id and name, when
// the service last heard from it, its relay key and room, the device ids of the machines it paired
// with, and its model and chip. Reconciling the paired machines (settings::RemotePrefs::settle)
// reads the device id, key and pairings; the account views show the rest. Plain value.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"

namespace talvo::account {

struct Mac {
  std::string device_id;
  std::string name;
  std::string last_seen;              // as the service writes it; empty when it sent none
  std::optional<std::string> pubkey;  // X25519 public key, 64 hexadecimal characters
  std::optional<std::string> room;    // relay room, 32 hexadecimal characters
  std::vector<std::string> approved;  // device ids in that Mac's own list of paired Macs
  std::optional<std::string> model;
  std::optional<std::string> chip;

  friend bool operator==(const Mac&, const Mac&) = default;
};

// Reads an object by key (other keys are skipped) or an array by position in the member order
// above. "device_id" and "name" are required texts; "pubkey", "room", "model" and "chip" take a
// text or null; "last_seen" a text and "approved" a list of texts when present (null refused). A
// room that is not a plain room token (`settings::is_room`) reads as none.
void decode(const Json& v, Mac& out, json::Reader& r);

}  // namespace talvo::account
