// Equality of JSON values that also tells number types apart, for checks that two readers of the
// same text built the very same value (5 and 5u print alike and compare equal, yet differ).
#pragma once

#include <cstddef>

#include "base/json/json.h"

namespace talvo::testing {

// Equal values of equal types all the way down: unsigned, signed and fractional numbers apart, and
// fractional numbers by the text they print (so -0.0 and 0.0 differ).
inline bool same_tree(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !same_tree(*ia, *ib)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_tree(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_number_float()) return a.dump() == b.dump();
  return a == b;
}

}  // namespace talvo::testing
