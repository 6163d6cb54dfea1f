/*
 * Reads one Mac of the account from JSON, field by field, and returns before touching the output
 * when the value is not valid for the record.
 */
#include "store/account_mac.h"

namespace talvo::account {

void decode(const Json& v, Mac& out, json::Reader& r) {
  json::Fields f(v, r, "struct Mac", /*allow_array=*/true);
  if (!f.valid()) return;
  f.req("device_id", out.device_id);
  f.req("name", out.name);
  f.def("last_seen", out.last_seen);
  f.opt("pubkey", out.pubkey);
  f.opt("room", out.room);
  f.def("approved", out.approved);
  f.opt("model", out.model);
  f.opt("chip", out.chip);
}

}  // namespace talvo::account
