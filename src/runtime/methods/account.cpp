// The account and relay methods: signing in and out, the account's machines as the workbench's
// list of other machines (`macs_view`) and as the account's devices (`devices_view`), removing a
// machine from the account, pairing with another machine, and driving one. The work itself is the
// remote layer's (remote/account_ops.h); these handlers read the params, run it on the request's
// thread and shape the replies.
//
// The drive methods have no handler: the connection loop hands them to the drive layer before
// dispatch; one that reached dispatch would be answered "unknown method {}".
#include <optional>
#include <string>

#include "core/state/runtime_state.h"
#include "remote/account.h"
#include "remote/account_ops.h"
#include "remote/drive.h"
#include "remote/pairing.h"
#include "remote/plan.h"
#include "remote/session.h"
#include "runtime/methods.h"
#include "runtime/runtime.h"

namespace talvo::runtime {
namespace {

Json account_text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

// {"ok": true} with the snapshot taken after the change, once every client was told.
Reply account_changed_reply(Runtime& rt) {
  rt.emit_registry();
  return Reply(Json{{"ok", true}}, rt.snapshot(), SnapshotKind::complete);
}

// {"chip", "error", "macs", "me", "model", "name", "pairing"}: every machine of the account but this
// one with whether it is paired, drivable, can pair and drove this one lately; this machine's model
// and chip only once the machine probe has run (never waited for).
Json macs_view(state::RuntimeState& shared, const std::optional<std::string>& error) {
  const std::string own = plan::device_id(shared.paths);
  Json macs = Json::array();
  {
    auto settings = shared.settings.lock();
    auto listed = shared.macs.lock();
    for (const auto& mac : *listed) {
      if (mac.device_id == own) continue;
      const auto& paired_macs = settings->remote.macs;
      const auto entry = std::ranges::find(paired_macs, mac.device_id, &settings::AllowedMac::device_id);
      const bool paired = entry != paired_macs.end();
      macs.push_back(Json{{"can_pair", !paired && mac.pubkey && mac.room},
                          {"chip", account_text_or_null(mac.chip)},
                          {"device_id", mac.device_id},
                          {"drivable", paired && mac.pubkey && entry->pubkey == *mac.pubkey},
                          {"driving_me", remote::driving_me(shared, mac.device_id)},
                          {"last_seen", mac.last_seen},
                          {"model", account_text_or_null(mac.model)},
                          {"name", mac.name},
                          {"paired", paired}});
    }
  }
  const auto machine = plan::machine_now();
  return Json{{"chip", machine ? Json(machine->chip) : Json()},
              {"error", account_text_or_null(error)},
              {"macs", std::move(macs)},
              {"me", own},
              {"model", machine ? Json(machine->model) : Json()},
              {"name", plan::device_name()},
              {"pairing", shared.pairing.view()}};
}

// {"devices", "error", "me"}: every machine of the account, this one marked "me".
Json devices_view(state::RuntimeState& shared, const std::optional<std::string>& error) {
  const std::string own = plan::device_id(shared.paths);
  Json devices = Json::array();
  {
    auto listed = shared.macs.lock();
    for (const auto& mac : *listed) {
      devices.push_back(Json{{"chip", account_text_or_null(mac.chip)},
                             {"device_id", mac.device_id},
                             {"last_seen", mac.last_seen},
                             {"me", mac.device_id == own},
                             {"model", account_text_or_null(mac.model)},
                             {"name", mac.name}});
    }
  }
  return Json{{"devices", std::move(devices)}, {"error", account_text_or_null(error)}, {"me", own}};
}

Result<Reply> sign_in(Runtime& rt, const Params& params) {
  std::string token;
  if (const Json* url = params.member("url"); url != nullptr && url->is_string()) {
    auto from_link = account::token_from_deep_link(url->get_ref<const std::string&>());
    if (!from_link) return fail(error::Error::msg("that link carries no sign-in token"));
    token = std::move(*from_link);
  } else {
    auto given = params.text("token");
    if (!given) return fail(given.error());
    token = std::move(*given);
  }
  if (auto done = remote::sign_in(rt.shared(), token); !done) return fail(error::Error::msg(done.error()));
  return account_changed_reply(rt);
}

Result<Reply> sign_out(Runtime& rt, const Params&) {
  remote::sign_out(rt.shared());
  return account_changed_reply(rt);
}

Result<Reply> remote_macs(Runtime& rt, const Params& params) {
  std::optional<std::string> error;
  if (params.flag_default_true("sync")) {
    if (auto synced = remote::sync_macs(rt.shared()); !synced) error = synced.error();
  }
  return Reply(macs_view(rt.shared(), error));
}

Result<Reply> account_devices(Runtime& rt, const Params&) {
  const auto synced = remote::sync_macs(rt.shared());
  return Reply(devices_view(rt.shared(), synced ? std::nullopt : std::optional(synced.error())));
}

Result<Reply> account_remove_device(Runtime& rt, const Params& params) {
  auto device_id = params.text("device_id");
  if (!device_id) return fail(device_id.error());
  if (auto removed = remote::remove_device(rt.shared(), *device_id); !removed) {
    return fail(error::Error::msg(removed.error()));
  }
  return Reply(devices_view(rt.shared(), std::nullopt));
}

// Pairing with another machine; each answers the Macs view.
Result<Reply> remote_pair(Runtime& rt, const Params& params) {
  auto device_id = params.text("device_id");
  if (!device_id) return fail(device_id.error());
  if (auto started = pair::start(rt.shared(), *device_id); !started) return fail(std::move(started.error()));
  return Reply(macs_view(rt.shared(), std::nullopt));
}

Result<Reply> remote_pair_answer(Runtime& rt, const Params& params) {
  auto device_id = params.text("device_id");
  if (!device_id) return fail(device_id.error());
  const bool accept = params.boolean("accept").value_or(false);
  if (auto answered = pair::answer(rt.shared(), *device_id, accept); !answered) {
    return fail(std::move(answered.error()));
  }
  return Reply(macs_view(rt.shared(), std::nullopt));
}

Result<Reply> remote_pair_cancel(Runtime& rt, const Params&) {
  pair::cancel_outgoing(rt.shared());
  return Reply(macs_view(rt.shared(), std::nullopt));
}

Result<Reply> remote_unpair(Runtime& rt, const Params& params) {
  auto device_id = params.text("device_id");
  if (!device_id) return fail(device_id.error());
  state::RuntimeState& shared = rt.shared();
  // Resolved while the shared key still exists; a machine that cannot be reached gets no goodbye.
  auto farewell = drive::target(shared, *device_id);
  if (auto saved = pair::unpair(shared, *device_id); !saved) return fail(std::move(saved.error()));
  if (farewell) {
    (void)sync::try_spawn("pair-bye",
                          [owner = shared.shared_from_this(), target = std::move(*farewell)]() mutable {
                            pair::send_bye(*owner, std::move(target));
                          });
  }
  const auto synced = remote::sync_macs(shared);
  return Reply(macs_view(shared, synced ? std::nullopt : std::optional(synced.error())));
}

}  // namespace

std::span<const Method> account_methods() {
  static constexpr Method kMethods[] = {
      {"sign_in", MethodFlag::relay_forbidden, sign_in},
      {"sign_out", MethodFlag::relay_forbidden, sign_out},
      {"remote_macs", {}, remote_macs},
      {"account_devices", {}, account_devices},
      {"account_remove_device", {}, account_remove_device},
      {"remote_pair", {}, remote_pair},
      {"remote_pair_answer", {}, remote_pair_answer},
      {"remote_pair_cancel", {}, remote_pair_cancel},
      {"remote_unpair", {}, remote_unpair},
      {"remote_call", MethodFlag::drive},
      {"remote_probe", MethodFlag::drive},
      {"remote_attach", MethodFlag::drive},
      {"remote_detach", MethodFlag::drive},
  };
  return kMethods;
}

}  // namespace talvo::runtime
