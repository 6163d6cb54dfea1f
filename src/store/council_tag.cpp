/*
 * Writes a council tag, a run id with a member, as ordered or plain JSON and reads it back, asking
 * for both keys.
 */
#include "store/council_tag.h"

namespace talvo::council {

OJson CouncilTag::to_ojson() const {
  OJson o;
  o["run_id"] = run_id;
  o["member"] = member;
  return o;
}

Json CouncilTag::to_json() const { return Json{{"member", member}, {"run_id", run_id}}; }

void decode(const Json& v, CouncilTag& out, json::Reader& r) {
  json::Fields f(v, r, "struct CouncilTag");
  if (!f.valid()) return;
  f.req("run_id", out.run_id);
  f.req("member", out.member);
}

}  // namespace talvo::council
