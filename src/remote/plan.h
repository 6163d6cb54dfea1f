// This machine's identity for the user's account: its device id (a UUID v4 kept in `device-id`
// in the data root), its hardware id, recorded in `device-hw` so that a data root copied to
// another machine is noticed, its model and chip, and its display name.
//
// The device id of a data root is read (or made) once and kept for the life of the process, also
// when it cannot be written; the machine description and the display name are computed once per
// process. Everything else is a plain read or write of a file of the data root. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/root/paths.h"

namespace talvo::plan {

// This machine's device id: the trimmed text of `device-id` when it is not blank, else a fresh
// UUID v4 written there. Kept per data root for the process; a write that fails is logged once
// and tried again at each later call until it succeeds.
std::string device_id(const paths::Paths& paths);
// Deletes `device-id` (errors ignored) and forgets the kept id, so the next `device_id` makes a
// new one.
void forget_device_id(const paths::Paths& paths);

// The machine's hardware id (on Linux the systemd machine id), or none.
std::optional<std::string> hardware_uuid();

// True when `device-hw` holds another, non-empty hardware id than `uuid` (a missing or empty file
// gives false). Reads only.
bool came_from_another(const paths::Paths& paths, const std::string& uuid);
// Writes `uuid` into `device-hw` when its trimmed content differs; a failure is logged.
void record_hardware(const paths::Paths& paths, const std::string& uuid);

// The machine's description for the account's list of machines: model never empty, chip may be;
// each at most 60 characters.
struct Machine {
  std::string model;
  std::string chip;
  friend bool operator==(const Machine&, const Machine&) = default;
};

// The description, computed on the first call of the process (callers that arrive meanwhile wait
// for it) and kept, also when it is none.
std::optional<Machine> machine();
// The kept description without waiting: none while no `machine` call has finished.
std::optional<Machine> machine_now();
// The description from the DMI product name and /proc/cpuinfo's text: the trimmed product name
// (none when blank) and the first "model name" of the processor list (empty when there is none).
std::optional<Machine> machine_from(std::string_view product_name, std::string_view cpuinfo);

// This machine's display name, computed once per process.
const std::string& device_name();
// The pretty host name from /etc/machine-info's text ("PRETTY_HOSTNAME=", quotes removed), else
// the host name, else "Mac"; blank values count as missing.
std::string device_name_from(std::string_view machine_info, std::string_view host_name);

}  // namespace talvo::plan
