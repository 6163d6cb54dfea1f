// Unsigned arithmetic on times and counters that stops at the largest value instead of wrapping.
#pragma once

#include <cstdint>
#include <limits>

namespace talvo::sat {

inline constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

constexpr std::uint64_t add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
constexpr std::uint64_t next(std::uint64_t a) { return add(a, 1); }
constexpr std::uint64_t mul(std::uint64_t a, std::uint64_t b) {
  return a != 0 && b > kMax / a ? kMax : a * b;
}

}  // namespace talvo::sat
