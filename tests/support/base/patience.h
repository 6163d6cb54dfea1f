// How long a test waits for what must come.
#pragma once

#include <chrono>

namespace talvo::testing {

// Only a failing test waits this long: a program built with sanitizers, on a machine loaded by
// other work (CI's), takes many times its usual time.
inline constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(30);

}  // namespace talvo::testing
