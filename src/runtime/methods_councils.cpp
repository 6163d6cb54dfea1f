// The council methods: every name that begins with "council_" reaches the one council arm, which
// runs the guard each needs.
#include "runtime/methods/councils_handlers.h"
#include "runtime/methods.h"

namespace talvo::runtime {

std::span<const Method> council_methods() {
  static constexpr Method kMethods[] = {
      {"council_", MethodFlag::prefix, nullptr, council_rpc},
  };
  return kMethods;
}

}  // namespace talvo::runtime
