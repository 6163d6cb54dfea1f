// The method registry: every request method the runtime knows, with the flags that say how the
// connection loop and dispatch treat it and the handler that answers it. Each family of handlers
// declares its methods in its own file under runtime/methods/ as one span; `methods()` joins them
// into one table.
//
// A name may be registered before its handler exists (handler null): it is answered "unknown
// method {}" like a name nobody registered, before any guard runs, but its flags already hold.
//
// Handlers are free functions: they take the runtime and the request's params through the one
// lenient reader, and answer a `Reply`. A reply's snapshot travels typed beside the body and is
// completed by dispatch before the body goes out under "snapshot".
//
// The table is built once and read only; safe from any thread.
#pragma once

#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/common/error.h"
#include "base/json/json.h"
#include "base/json/params.h"
#include "wire/methods.h"
#include "wire/views.h"

namespace talvo::runtime {

class Runtime;

using params::Params;
using server::MethodFlag;
using server::MethodFlags;

// A registry snapshot is the registry's own view (`registry::snapshot_bare`): dispatch adds git
// state, live agent states and queues, integrations and agentflow data. A complete one was built
// by `Runtime::snapshot_mode`: dispatch refreshes only its agents' "starting" and "alive".
enum class SnapshotKind : std::uint8_t { registry, complete };

struct Reply {
  Reply(Json b) : body(std::move(b)) {}  // NOLINT: a plain body converts implicitly
  Reply(Json b, protocol::Snapshot snap, SnapshotKind k)
      : body(std::move(b)), snapshot(std::move(snap)), kind(k) {}

  // The answer's members; a body that is an object gains "snapshot" when one is carried.
  Json body;
  std::optional<protocol::Snapshot> snapshot;
  SnapshotKind kind = SnapshotKind::registry;
};

using Handler = Result<Reply> (*)(Runtime& rt, const Params& params);
// A prefix row's handler: it gets the full method name and answers every name it serves itself.
using NamedHandler = Result<Reply> (*)(Runtime& rt, std::string_view method, const Params& params);

struct Method {
  std::string_view name;
  MethodFlags flags;
  Handler handler = nullptr;     // none yet: answered "unknown method {}"
  NamedHandler named = nullptr;  // instead of `handler`, for a prefix row
};

// The families, one span each, each declared in the file named for it under runtime/methods/, where
// the family's handlers sit too (a large family splits them into <family>_<what>.cpp files beside
// its table; the handlers other files call are declared in <family>_handlers.h).
// The runtime itself: handshake, snapshot, events, the browser pair, focus, settings, quitting.
std::span<const Method> runtime_methods();  // methods/runtime.cpp
// Agents and the backends they run on.
std::span<const Method> agent_methods();  // methods/agents.cpp
// Tasks, their worktrees, projects and git trees.
std::span<const Method> task_methods();  // methods/tasks.cpp
// Task hubs and their mounts.
std::span<const Method> hub_methods();  // methods/hubs.cpp
// Agentflow definitions, runs and task plans.
std::span<const Method> agentflow_methods();  // methods/agentflows.cpp
// Councils: the "council_" prefix.
std::span<const Method> council_methods();  // methods/councils.cpp
// GitHub work items, pull requests and the `gh` status.
std::span<const Method> github_methods();  // methods/github.cpp
// The account, pairing and driving another machine through the relay.
std::span<const Method> account_methods();  // methods/account.cpp
// The usage ledger and session usage.
std::span<const Method> usage_methods();  // methods/usage.cpp
// Files and terminals of worktrees and projects.
std::span<const Method> workspace_methods();  // methods/workspace.cpp

class MethodTable {
 public:
  explicit MethodTable(std::initializer_list<std::span<const Method>> families);

  // The method serving `name`: the exact name, else the first prefix entry it begins with, else
  // none. The first registration of a name wins.
  const Method* find(std::string_view name) const;
  // Every registration, in family order.
  const std::vector<Method>& all() const { return all_; }

 private:
  std::vector<Method> all_;
  std::unordered_map<std::string_view, const Method*> exact_;
  std::vector<const Method*> prefixes_;
};

// The runtime's table of every family.
const MethodTable& methods();

// A check a flagged method passes before its handler: an error ends the request with it.
using Guard = Result<void> (*)(Runtime& rt, std::string_view method, const Params& params);
struct Guards {
  Guard council_member = nullptr;  // for `council_member_guard` methods
  Guard flow_node = nullptr;       // for `flow_node_guard` methods, after the council-member guard
};

// One request to `m`, the entry a table found for `method` (none when nobody serves it):
// "unknown method {}" for a name with no handler, then the guards its flags name (council member
// first, then flow node), then the handler.
Result<Reply> call_method(Runtime& rt, const Method* m, const Guards& guards, std::string_view method,
                          const Json& params);
// The same, looking `method` up in `table`.
Result<Reply> call_method(Runtime& rt, const MethodTable& table, const Guards& guards,
                          std::string_view method, const Json& params);

}  // namespace talvo::runtime
