// The account and relay methods: signing in and out, the account's machines, pairing with another
// machine, and driving one. The drive methods have no handler: the connection loop hands them to
// the drive layer before dispatch; one that reached dispatch would be answered "unknown method {}".
#include "runtime/account_ops.h"
#include "runtime/methods.h"

namespace talvo::runtime {

std::span<const Method> account_methods() {
  static constexpr Method kMethods[] = {
      {"sign_in", MethodFlag::relay_forbidden, sign_in},
      {"sign_out", MethodFlag::relay_forbidden, sign_out},
      {"remote_macs", {}, remote_macs},
      {"account_devices", {}, account_devices},
      {"account_remove_device", {}, account_remove_device},
      {"remote_pair", {}, remote_pair},
      {"remote_pair_answer", {}, remote_pair_answer},
      {"remote_pair_cancel", {}, remote_pair_cancel},
      {"remote_unpair", {}, remote_unpair},
      {"remote_call", MethodFlag::drive},
      {"remote_probe", MethodFlag::drive},
      {"remote_attach", MethodFlag::drive},
      {"remote_detach", MethodFlag::drive},
  };
  return kMethods;
}

}  // namespace talvo::runtime
