// The usage methods: the usage ledger's overview and one running agent's session usage.
#include "runtime/methods.h"
#include "runtime/usage_ops.h"

namespace talvo::runtime {

std::span<const Method> usage_methods() {
  static constexpr Method kMethods[] = {
      {"usage_overview", {}, usage_overview},
      {"session_usage", MethodFlag::waits, session_usage},
  };
  return kMethods;
}

}  // namespace talvo::runtime
