// The agent reader's strict JSON reader is the base's (base/json/json_scan.h), under the name the
// agent layer reads it by.
#pragma once

#include "base/json/json_scan.h"

namespace talvo::acp {
namespace scan = json::scan;
}  // namespace talvo::acp
