// The methods that drive another machine. The connection loop hands them to the drive layer
// before dispatch; one that reached dispatch would be answered "unknown method {}".
#include "runtime/methods.h"

namespace talvo::runtime {

std::span<const Method> drive_methods() {
  static constexpr Method kMethods[] = {
      {"remote_call", MethodFlag::drive},
      {"remote_probe", MethodFlag::drive},
      {"remote_attach", MethodFlag::drive},
      {"remote_detach", MethodFlag::drive},
  };
  return kMethods;
}

}  // namespace talvo::runtime
