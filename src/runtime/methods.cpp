// The method table and the road of one request through it.
#include "runtime/methods.h"

#include <fmt/format.h>

namespace talvo::runtime {

// Copies the method families into one table, resolves a request's name to an entry, then runs that
// entry behind its guards. Lookups return pointers into the table's own copy, so the table must
// outlive their use. A caller may resolve the entry itself or let the last overload do both.
MethodTable::MethodTable(std::initializer_list<std::span<const Method>> families) {
  for (const auto family : families) all_.insert(all_.end(), family.begin(), family.end());
  // `all_` no longer grows: pointers into it stay valid.
  for (const Method& m : all_) {
    if (m.flags.has(MethodFlag::prefix)) {
      prefixes_.push_back(&m);
    } else {
      exact_.emplace(m.name, &m);
    }
  }
}

const Method* MethodTable::find(std::string_view name) const {
  if (const auto it = exact_.find(name); it != exact_.end()) return it->second;
  // Reached only without an exact match; the first fitting prefix in family order wins, so "a."
  // listed before "a.b." takes "a.b.c".
  for (const Method* m : prefixes_) {
    if (name.starts_with(m->name)) return m;
  }
  return nullptr;
}

const MethodTable& methods() {
  static const MethodTable kTable{
      runtime_methods(), agent_methods(),  task_methods(),    hub_methods(),   agentflow_methods(),
      council_methods(), github_methods(), account_methods(), usage_methods(), workspace_methods()};
  return kTable;
}

Result<Reply> call_method(Runtime& rt, const Method* m, const Guards& guards, std::string_view method,
                          const Json& params) {
  // A failed lookup arrives here as null; past this check at least one of the two functions is
  // set.
  if (m == nullptr || (m->handler == nullptr && m->named == nullptr)) {
    return fail(error::Error::msg(fmt::format("unknown method {}", method)));
  }
  const Params p(params);
  // A failing guard returns its error before the handler runs.
  if (m->flags.has(MethodFlag::council_member_guard) && guards.council_member != nullptr) {
    if (auto ok = guards.council_member(rt, method, p); !ok) return fail(std::move(ok.error()));
  }
  if (m->flags.has(MethodFlag::flow_node_guard) && guards.flow_node != nullptr) {
    if (auto ok = guards.flow_node(rt, method, p); !ok) return fail(std::move(ok.error()));
  }
  // `named` also receives the requested name, since one prefix entry serves many.
  if (m->handler == nullptr) return m->named(rt, method, p);
  return m->handler(rt, p);
}

Result<Reply> call_method(Runtime& rt, const MethodTable& table, const Guards& guards,
                          std::string_view method, const Json& params) {
  return call_method(rt, table.find(method), guards, method, params);
}

}  // namespace talvo::runtime
