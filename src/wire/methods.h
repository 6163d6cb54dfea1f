// What the connection loop and the runtime's dispatch know about a request method besides its
// handler: one set of flags per method name, kept with the method in the runtime's registry. The
// loop asks its host for them (`Host::find_method`) and never compares method names itself.
//
// The facts that depend on more than the name (a prefix a relay peer may never use, a params key
// a relay peer may never set) are decided by `relay_refuses`, next to the flags it reads.
// Header only and pure: safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/json/json.h"
#include "base/json/params.h"

namespace talvo::server {

enum class MethodFlag : std::uint32_t {
  // Answered by the loop through `Host::handshake`, before the protocol number is checked.
  handshake = 1u << 0,
  // Dispatched on the loop's own thread, its answer written before the next frame is read.
  in_loop = 1u << 1,
  // Drives another machine: handed to `Host::drive`, never to dispatch.
  drive = 1u << 2,
  // Refused to a relay peer.
  relay_forbidden = 1u << 3,
  // Refused to a relay peer whose params carry a key beginning "remote_".
  relay_forbids_remote_keys = 1u << 4,
  // Its answer loses "remote_pending" on the way to a relay peer (pairing offers stay local).
  hides_pending_from_peers = 1u << 5,
  // Taken only from the workbench; anyone else is answered {"taken": false} without a run.
  workbench_only = 1u << 6,
  // Dispatch asks the council-member guard first, then the flow-node guard, then the handler.
  council_member_guard = 1u << 7,
  flow_node_guard = 1u << 8,
  // A registry snapshot in its answer takes git state from the cache only.
  fast_git = 1u << 9,
  // The name is a prefix: it serves every longer name that begins with it and no exact name serves.
  prefix = 1u << 10,
  // Waits on someone else (the workbench, a booting agent): runs on the waiting pool, never on
  // the request pool, and is refused at once when that pool is full.
  waits = 1u << 11,
  // As `waits`, but only when its params set "wait" to true.
  waits_when_asked = 1u << 12,
  // Its answer may be very large (a whole transcript): a connection reads no other request while
  // one is being made, so however many a client sends at once they are made one at a time, and
  // the answers not yet written stop the reading at their cap in bytes.
  large_answer = 1u << 13,
};

class MethodFlags {
 public:
  constexpr MethodFlags() = default;
  constexpr MethodFlags(MethodFlag f) : bits_(static_cast<std::uint32_t>(f)) {}  // NOLINT: implicit by design

  constexpr bool has(MethodFlag f) const { return (bits_ & static_cast<std::uint32_t>(f)) != 0; }
  constexpr std::uint32_t bits() const { return bits_; }

  friend constexpr MethodFlags operator|(MethodFlags a, MethodFlags b) {
    MethodFlags m;
    m.bits_ = a.bits_ | b.bits_;
    return m;
  }
  friend constexpr bool operator==(MethodFlags, MethodFlags) = default;

 private:
  std::uint32_t bits_ = 0;
};

constexpr MethodFlags operator|(MethodFlag a, MethodFlag b) { return MethodFlags(a) | MethodFlags(b); }

// A method as the host found it for one request: its flags, and the host's own entry for it,
// opaque to the loop, which the loop hands back to `Host::dispatch` so that one lookup serves the
// whole request. A name nobody serves has no flags and no entry.
struct MethodRef {
  MethodFlags flags;
  const void* entry = nullptr;
};

// True when a relay peer may not run the request: its flags forbid it, its name begins "remote_"
// or "account_" (the link and the account belong to the machine itself), or it sets a "remote_"
// key where its flags say so.
inline bool relay_refuses(MethodFlags flags, std::string_view method, const Json& params) {
  if (flags.has(MethodFlag::relay_forbidden)) return true;
  if (method.starts_with("remote_") || method.starts_with("account_")) return true;
  if (flags.has(MethodFlag::relay_forbids_remote_keys) && params.is_object()) {
    for (auto it = params.begin(); it != params.end(); ++it) {
      if (it.key().starts_with("remote_")) return true;
    }
  }
  return false;
}

// True when the request waits on someone else (see MethodFlag::waits).
inline bool waits_on_others(MethodFlags flags, const Json& params) {
  if (flags.has(MethodFlag::waits)) return true;
  return flags.has(MethodFlag::waits_when_asked) && params::Params(params).flag("wait");
}

}  // namespace talvo::server
