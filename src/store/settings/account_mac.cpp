#include "store/settings/account_mac.h"

#include "store/settings/remote_prefs.h"

namespace talvo::account {

void decode(const Json& v, Mac& out, json::Reader& r) {
  json::Fields f(v, r, "struct Mac", /*allow_array=*/true);
  if (!f.valid()) return;
  f.req("device_id", out.device_id);
  f.req("name", out.name);
  f.def("last_seen", out.last_seen);
  f.opt("pubkey", out.pubkey);
  f.opt("room", out.room);
  // A room reaches the relay's address: anything but a plain room token is no room.
  if (out.room && !settings::is_room(*out.room)) out.room.reset();
  f.def("approved", out.approved);
  f.opt("model", out.model);
  f.opt("chip", out.chip);
}

}  // namespace talvo::account
