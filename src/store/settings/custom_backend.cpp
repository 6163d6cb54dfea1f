/*
 * Converts a custom agent backend between its struct and JSON, with one writer for the settings
 * file's field order, one for client answers, and a reader that fills the struct field by field.
 * Environment entries are two-element arrays in both directions, so order and values survive a
 * round trip.
 */
#include "store/settings/custom_backend.h"

namespace talvo::backend {
namespace {

// One [name, value] pair of the environment list.
struct EnvPair {
  std::pair<std::string, std::string> kv;
};

void decode(const Json& v, EnvPair& out, json::Reader& r) {
  if (!v.is_array()) return r.invalid_type(v, "a tuple of size 2");
  if (v.size() != 2) return r.invalid_value(v, "a tuple of size 2");
  {
    // The braces end the scope for element 0 before element 1 is entered.
    auto s = r.enter(std::size_t{0});
    json::decode(v[0], out.kv.first, r);
  }
  auto s = r.enter(std::size_t{1});
  json::decode(v[1], out.kv.second, r);
}

}  // namespace

OJson CustomBackend::to_ojson() const {
  OJson o;
  o["id"] = id;
  o["name"] = name;
  o["command"] = command;
  o["args"] = args;
  OJson pairs = OJson::array();
  for (const auto& [k, val] : env) pairs.push_back(OJson::array({k, val}));
  o["env"] = std::move(pairs);
  return o;
}

Json CustomBackend::to_json() const {
  Json pairs = Json::array();
  for (const auto& [k, val] : env) pairs.push_back(Json::array({k, val}));
  return Json{{"id", id}, {"name", name}, {"command", command}, {"args", args}, {"env", std::move(pairs)}};
}

void decode(const Json& v, CustomBackend& out, json::Reader& r) {
  json::Fields f(v, r, "struct CustomBackend", /*allow_array=*/true);
  if (!f.valid()) return;
  f.req("id", out.id);
  f.req("name", out.name);
  f.req("command", out.command);
  f.def("args", out.args);
  std::vector<EnvPair> env;
  f.def("env", env);
  f.finish();
  // Cleared first, so decoding into a used struct leaves no old variables; a repeated name stays
  // as separate entries.
  out.env.clear();
  for (auto& p : env) out.env.push_back(std::move(p.kv));
}

}  // namespace talvo::backend
