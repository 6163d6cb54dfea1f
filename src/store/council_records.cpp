#include "store/council_records.h"

namespace talvo::council {

OJson MemberSpec::to_ojson() const {
  OJson o;
  o["backend"] = backend;
  if (model) o["model"] = *model;
  if (effort) o["effort"] = *effort;
  if (vendor) o["vendor"] = *vendor;
  return o;
}

OJson CouncilDef::to_ojson() const {
  OJson o;
  o["id"] = id;
  if (!aliases.empty()) o["aliases"] = aliases;
  o["name"] = name;
  OJson list = OJson::array();
  for (const auto& m : members) list.push_back(m.to_ojson());
  o["members"] = std::move(list);
  o["instruction"] = instruction;
  return o;
}

void decode(const Json& v, MemberSpec& out, json::Reader& r) {
  json::Fields f(v, r, "struct MemberSpec");
  if (!f.valid()) return;
  f.req("backend", out.backend);
  f.opt("model", out.model);
  f.opt("effort", out.effort);
  f.opt("vendor", out.vendor);
}

void decode(const Json& v, CouncilDef& out, json::Reader& r) {
  json::Fields f(v, r, "struct CouncilDef");
  if (!f.valid()) return;
  f.req("id", out.id);
  f.def("aliases", out.aliases);
  f.req("name", out.name);
  f.def("members", out.members);
  f.def("instruction", out.instruction);
}

}  // namespace talvo::council
