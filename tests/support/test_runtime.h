// A runtime object for tests on a private data root under `dir`: accounts, start-up probes and
// latest-version look-ups off.
#pragma once

#include <filesystem>
#include <memory>

#include "runtime/runtime.h"
#include "support/records.h"
#include "support/test_shared.h"

namespace talvo::testing {

// The runtime, or a failed expectation and null.
inline std::shared_ptr<runtime::Runtime> make_test_runtime(
    const std::filesystem::path& dir, std::shared_ptr<notify::Notifier> notifier = nullptr) {
  auto rt = runtime::Runtime::create(test_layout(dir), test_config(), std::move(notifier));
  EXPECT_TRUE(rt.has_value()) << rt.error().fmt();
  return rt ? *rt : nullptr;
}

}  // namespace talvo::testing
