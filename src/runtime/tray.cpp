#include "runtime/tray.h"

#include <chrono>

#include "base/env.h"
#include "base/log.h"

namespace talvo::tray {

bool should_show() {
  if (auto v = env::var("TALVO_NO_TRAY")) return *v != "1";
  if (auto v = env::var("VESK_NO_TRAY")) return *v != "1";
  return true;
}

void run_blocking(const sync::Latch& stopping) {
  log::write_stderr("tray: no menu-bar facility on this system\n");
  while (!stopping.wait_for(std::chrono::milliseconds(200))) {
  }
}

}  // namespace talvo::tray
