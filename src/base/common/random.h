// Bytes and ids from the system's random source. The source does not fail on a working system;
// when it does, the process aborts rather than hand out predictable keys or repeated ids.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace talvo::random {

// Fills `out` with random bytes (getrandom(2)).
void fill(std::span<unsigned char> out);

// A fresh UUID version 4 in its lower-case 36-character text form.
std::string uuid_v4();

}  // namespace talvo::random
