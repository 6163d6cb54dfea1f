#include "remote/account_ops.h"

#include <chrono>
#include <future>
#include <memory>
#include <mutex>

#include "base/common/text.h"
#include "base/sync/locks.h"
#include "base/sync/threads.h"
#include "remote/account.h"
#include "remote/drive.h"
#include "remote/pairing.h"

namespace talvo::remote {
namespace {

std::uint64_t account_now_secs() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// The stored token, or the revoked-device failure when there is none.
std::expected<std::string, account::Fetch> stored_token(state::RuntimeState& shared) {
  auto token = account::load_token(shared.paths.root, shared.config.keychain_service);
  if (!token) return std::unexpected(account::Fetch{.kind = account::Fetch::Kind::revoked});
  return std::move(*token);
}

// Applies a list the service gave, or turns its failure into the outcome's text.
state::MacsOutcome apply_listed(state::RuntimeState& shared,
                                std::expected<std::vector<account::Mac>, account::Fetch> got) {
  if (!got) return std::unexpected(got.error().text());
  apply_macs(shared, std::move(*got));
  return {};
}

// One sync pass: announce this machine, take the account's list.
state::MacsOutcome sync_pass(state::RuntimeState& shared) {
  const auto serial = shared.macs_turn.take();
  *shared.macs_synced_at.lock() = std::chrono::steady_clock::now();
  const auto record = own_record(shared, plan::machine());
  if (!record) return std::unexpected(record.error().fmt());
  auto token = stored_token(shared);
  if (!token) return std::unexpected(token.error().text());
  return apply_listed(shared, account::macs(shared.config.account_url, *token, *record));
}

// Ends the sync task's claim on the slot when the task ends early (its pass failed to run to an
// outcome, or the task never started): the next caller starts a new task, and the callers waiting
// for the next pass are told it was cancelled.
struct MacsFlightReset {
  state::RuntimeState& shared;
  bool done = false;
  ~MacsFlightReset() {
    if (done) return;
    std::shared_ptr<state::MacsPass> dropped;
    {
      auto slot = shared.macs_flight.lock();
      slot->running = false;
      dropped = std::move(slot->next);
    }
  }
};

void sync_task(const std::shared_ptr<state::RuntimeState>& shared, std::shared_ptr<state::MacsPass> pass) {
  MacsFlightReset reset{*shared};
  while (pass) {
    std::optional<state::MacsOutcome> outcome;
    if (auto fault = sync::contain([&] { outcome = sync_pass(*shared); })) return;
    pass->promise.set_value(std::move(*outcome));
    auto slot = shared->macs_flight.lock();
    pass = std::move(slot->next);
    if (!pass) {
      slot->running = false;
      reset.done = true;
    }
  }
}

}  // namespace

std::expected<void, std::string> sign_in(state::RuntimeState& shared, std::string_view token) {
  {
    const auto turn = shared.account_turn.take();
    const std::string trimmed(text::trim(token));
    const std::string device = plan::device_id(shared.paths);
    auto done = account::sign_in(shared.paths, shared.config.keychain_service, shared.config.account_url,
                                 trimmed, device, account_now_secs());
    if (!done) return done;
    shared.signed_in = true;
  }
  shared.link_wake.notify();
  return {};
}

void sign_out(state::RuntimeState& shared) {
  {
    const auto turn = shared.account_turn.take();
    account::sign_out(shared.paths, shared.config.keychain_service);
    shared.signed_in = false;
  }
  drive::cut_all(shared, drive::kSignIn);
  shared.link_wake.notify();
}

Result<Json> own_record(state::RuntimeState& shared, const std::optional<plan::Machine>& machine) {
  auto settings = shared.settings.lock();
  settings::Settings next = *settings;
  const std::string pubkey = next.remote.ensure_identity();
  if (next != *settings) {
    // A new identity is announced only once it is on disk: one lost at the next start would leave
    // the account with a key this machine no longer has.
    if (auto saved = next.save(shared.paths.settings()); !saved) return fail(std::move(saved.error()));
    *settings = std::move(next);
  }
  Json approved = Json::array();
  for (const auto& mac : settings->remote.macs) approved.push_back(mac.device_id);
  return Json{{"approved", std::move(approved)},
              {"chip", machine ? Json(machine->chip) : Json()},
              {"model", machine ? Json(machine->model) : Json()},
              {"pubkey", pubkey},
              {"room", settings->remote.room}};
}

namespace {

// Joins the Macs sync: starts the sync task when none runs, else takes the pass after the running
// one. The outcome to wait for, or why no task could be started.
std::expected<std::shared_future<state::MacsOutcome>, std::string> join_sync(state::RuntimeState& shared) {
  std::shared_future<state::MacsOutcome> outcome;
  std::shared_ptr<state::MacsPass> first;
  {
    auto slot = shared.macs_flight.lock();
    if (!slot->running) {
      slot->running = true;
      first = std::make_shared<state::MacsPass>();
      outcome = first->outcome;
    } else {
      if (!slot->next) slot->next = std::make_shared<state::MacsPass>();
      outcome = slot->next->outcome;
      ++slot->joined;
    }
  }
  if (first) {
    auto started = sync::try_spawn("macs-sync", [owner = shared.shared_from_this(), pass = first]() mutable {
      sync_task(owner, std::move(pass));
    });
    first.reset();
    if (!started) {
      MacsFlightReset reset{shared};
      return std::unexpected(started.error().fmt());
    }
  }
  return outcome;
}

}  // namespace

state::MacsOutcome sync_macs(state::RuntimeState& shared) {
  if (!shared.signed_in.load()) return std::unexpected(std::string(kSignInToReach));
  auto outcome = join_sync(shared);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  try {
    return outcome->get();
  } catch (const std::future_error&) {
    return std::unexpected(std::string(kSyncCancelled));
  }
}

void sync_macs_soon(state::RuntimeState& shared) {
  if (shared.signed_in.load()) (void)join_sync(shared);
}

void apply_macs(state::RuntimeState& shared, std::vector<account::Mac> list) {
  const std::string own = plan::device_id(shared.paths);
  settings::SettleResult settled;
  {
    auto settings = shared.settings.lock();
    settled = settings->remote.settle(list, own, account_now_secs());
    // The account's list is what it is: the settled machines hold whatever the save does, and a
    // failed save is tried again at the next pass.
    if (settled.changed || settings::kept_unsaved().pending())
      settings::save_kept(*settings, shared.paths.settings());
  }
  if (settled.removed) {
    shared.link_wake.notify();
    pair::forget_unpaired(shared);
  }
  *shared.macs.lock() = std::move(list);
  shared.send_event("remote.macs", Json::object());
}

state::MacsOutcome remove_device(state::RuntimeState& shared, std::string_view device_id) {
  if (device_id == plan::device_id(shared.paths)) return std::unexpected(std::string(kThisMac));
  if (!shared.signed_in.load()) return std::unexpected(std::string(kSignInToManage));
  const auto serial = shared.macs_turn.take();
  auto token = stored_token(shared);
  if (!token) return std::unexpected(token.error().text());
  return apply_listed(shared, account::remove_device(shared.config.account_url, *token, device_id));
}

}  // namespace talvo::remote
