// The usage scan's shared state: the current usage ledger (an immutable snapshot that a finished
// scan replaces whole), when the last scan of all backends ended, the sources that failed to read,
// and whether a scan runs. Held in `state::RuntimeState::usage_scan` behind a plain lock taken only to
// copy or replace a member; scans themselves take turns through `state::RuntimeState::usage_turn`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/sync/locks.h"
#include "store/usage/usage_store.h"

namespace talvo::usage::scan {

// One unit of a backend whose sources could not be read, with the reader's error.
struct Broken {
  std::string backend;
  std::string message;

  Json to_json() const { return Json{{"backend", backend}, {"message", message}}; }
  friend bool operator==(const Broken&, const Broken&) = default;
};

struct State {
  std::optional<std::uint64_t> scanned_at;  // Unix ms at which the last scan of all backends ended
  std::vector<Broken> broken;               // of the last scan of all backends, corrected by single ones
  std::shared_ptr<const Store> store = std::make_shared<const Store>();
  bool scanning = false;
};

}  // namespace talvo::usage::scan
