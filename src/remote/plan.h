// This machine's identity for the user's account: its device id (a UUID v4 kept in `device-id`
// in the data root) and its hardware id, recorded in `device-hw` so that a data root copied to
// another machine is noticed. Plain functions over files of the data root; thread-safe as far as
// the file system is.
#pragma once

#include <optional>
#include <string>

#include "store/paths.h"

namespace talvo::plan {

// This machine's device id from `device-id`, creating a fresh UUID v4 there when missing.
std::string device_id(const paths::Paths& paths);

// The machine's hardware id (on Linux the systemd machine id), or none.
std::optional<std::string> hardware_uuid();

// True when `device-hw` holds another, non-empty hardware id than `uuid` (a missing or empty file
// gives false). Reads only.
bool came_from_another(const paths::Paths& paths, const std::string& uuid);
// Writes `uuid` into `device-hw` when its trimmed content differs.
void record_hardware(const paths::Paths& paths, const std::string& uuid);

}  // namespace talvo::plan
