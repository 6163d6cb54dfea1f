// The rules of a settings update (`set_settings`): what each member of the request changes, the
// checks a list of user-defined backends must pass, and whether the relay link must look again.
// Pure functions of the stored settings and the request; the caller saves what they make.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "base/common/error.h"
#include "base/json/json.h"
#include "base/json/params.h"
#include "store/settings/custom_backend.h"
#include "store/settings/settings.h"

namespace talvo::settings {

// Whether an id is a built-in backend's, which a user-defined one may not take.
using IsBuiltin = std::function<bool(std::string_view)>;

// What one accepted update makes of the stored settings.
struct Update {
  Settings next;
  bool custom_changed = false;  // the user-defined backends differ from the stored ones
  bool wake_link = false;       // the relay link has something else to serve, or a device left
};

// The user-defined backends of a request: "malformed custom_backends" for anything but a list of
// backends; then the first entry that breaks a rule decides the message: "a custom agent needs a
// command" (a blank id or command), "the id {id} is not a plain name", "the id {id} is taken" (a
// built-in's), "two custom agents share the id {id}".
Result<std::vector<backend::CustomBackend>> read_custom(const Json& value, const IsBuiltin& builtin);

// `current` with the members of `params` applied. A string sets a text (the empty one included)
// and any other value leaves it; "tasks_hub_root" hides its older name "spaces_root" when present;
// pairing is armed only for a signed-in user, otherwise any request clears a pending code.
Result<Update> apply_update(const Settings& current, const params::Params& params, bool signed_in,
                            const IsBuiltin& builtin);

// The relay link has something to serve: a room and at least one party that may use it.
bool remote_active(const RemotePrefs& remote);

}  // namespace talvo::settings
