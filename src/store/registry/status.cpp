/*
 * Turns these enums and records into JSON and back, with one name table per enum serving both
 * directions, so a name that is written can be read again. Writers look the name up by value;
 * readers go through json::Reader, which collects the failure instead of returning it. The agent
 * and project enums pass through decode_unit, which accepts a second, object form, while the setup
 * state is read as a plain name. The record readers open a json::Fields over the value and stop at
 * once if it is not valid.
 */
#include "store/registry/status.h"

#include "store/registry/root_scope.h"

namespace talvo::protocol {
namespace {

// Rows are matched by value, so their order is free, but an enumerator without a row would be
// written as an empty name and could not be read.
constexpr json::EnumName<AgentStatus> kAgentStatus[] = {
    {"running", AgentStatus::running}, {"idle", AgentStatus::idle}, {"needs", AgentStatus::needs},
    {"error", AgentStatus::error},     {"lost", AgentStatus::lost},
};

constexpr json::EnumName<ProjectKind> kProjectKind[] = {
    {"git", ProjectKind::git},
    {"folder", ProjectKind::folder},
};

constexpr json::EnumName<Setup::State> kSetupState[] = {
    {"running", Setup::State::running},
    {"ok", Setup::State::ok},
    {"failed", Setup::State::failed},
    {"interrupted", Setup::State::interrupted},
};

template <class E, std::size_t N>
std::string_view name_in(const json::EnumName<E> (&table)[N], E value) {
  for (const auto& e : table) {
    if (e.value == value) return e.name;
  }
  return {};
}

// A unit enumeration: its name as a string, or an object whose only key is the name and whose
// value is null (the externally tagged form some writers use).
template <class E, std::size_t N>
void decode_unit(const Json& v, E& out, json::Reader& r, const json::EnumName<E> (&table)[N],
                 std::string_view what) {
  if (!v.is_object()) return json::decode_enum(v, out, r, table, what);
  // Exactly one key is allowed, which also makes v.begin() below valid.
  if (v.size() != 1) return r.invalid_type(v, what);
  const auto it = v.begin();
  auto scope = r.enter(std::string_view(it.key()));
  if (!it.value().is_null()) return r.invalid_type(it.value(), "unit variant");
  // The key is wrapped as a JSON string so both forms share one lookup: {"git": null} ends up as
  // "git".
  json::decode_enum(Json(it.key()), out, r, table, what);
}

}  // namespace

void decode(const Json& v, Setup::State& out, json::Reader& r) {
  json::decode_enum(v, out, r, kSetupState, "variant identifier");
}

std::string_view name(AgentStatus s) { return name_in(kAgentStatus, s); }
std::string_view name(ProjectKind k) { return name_in(kProjectKind, k); }
std::string_view name(Setup::State s) { return name_in(kSetupState, s); }

void decode(const Json& v, AgentStatus& out, json::Reader& r) {
  decode_unit(v, out, r, kAgentStatus, "enum AgentStatus");
}

void decode(const Json& v, ProjectKind& out, json::Reader& r) {
  decode_unit(v, out, r, kProjectKind, "enum ProjectKind");
}

OJson Setup::to_ojson() const {
  OJson o;
  o["state"] = name(state);
  if (state == State::failed) o["code"] = code;
  return o;
}

Json Setup::to_json() const {
  Json o;
  o["state"] = name(state);
  if (state == State::failed) o["code"] = code;
  return o;
}

void decode(const Json& v, Setup& out, json::Reader& r) {
  json::Fields f(v, r, "internally tagged enum Setup");
  if (!f.valid()) return;
  f.req("state", out.state);
  // Cleared first so a reused object keeps no old code: {"state":"ok","code":3} gives code 0.
  out.code = 0;
  if (r.ok() && out.state == Setup::State::failed) f.req("code", out.code);
}

OJson FlowTag::to_ojson() const {
  OJson o;
  o["flow_id"] = flow_id;
  o["run_id"] = run_id;
  o["node_id"] = node_id;
  o["scope"] = scope;
  return o;
}

Json FlowTag::to_json() const {
  return Json{{"flow_id", flow_id}, {"run_id", run_id}, {"node_id", node_id}, {"scope", scope}};
}

void decode(const Json& v, FlowTag& out, json::Reader& r) {
  json::Fields f(v, r, "struct FlowTag", /*allow_array=*/true);
  if (!f.valid()) return;
  // In the array form the order of these calls is the order of the values, so ["f","r","n"] fills
  // the three ids and leaves scope to its preset.
  f.req("flow_id", out.flow_id);
  f.req("run_id", out.run_id);
  f.req("node_id", out.node_id);
  // Must come before f.def, which leaves this value in place when the key is missing.
  out.scope = flow::root_scope();
  f.def("scope", out.scope);
  f.finish();
}

}  // namespace talvo::protocol
