// The menu-bar entry of the runtime. On systems without a menu-bar facility building the tray
// fails with a reason; the runtime then writes "tray: {reason}" and keeps running without it.
#pragma once

#include <string>

#include "base/sync.h"

namespace talvo::tray {

// False exactly when the first of TALVO_NO_TRAY / VESK_NO_TRAY that is set holds "1".
bool should_show();

// Builds the tray and runs its event loop on the calling (main) thread; returns only after
// `stopping` is set. Where no tray can be built, writes "tray: {reason}\n" to standard error and
// waits for `stopping`, checking it every 200 ms.
void run_blocking(const sync::Latch& stopping);

}  // namespace talvo::tray
