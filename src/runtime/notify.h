// Telling the user about agents through desktop notifications, and bringing the workbench forward
// on the agent a clicked notification concerns.
//
// Every notification is also sent to connected clients as "agent.notify" {agent_id, title, body}.
// A click writes the agent id to `pending-focus.json` in the data root (for a workbench that is
// not running yet and takes it with `take_pending_focus` once it connects), sends "focus.agent"
// {agent_id} and "window.show" {}, and starts or raises the workbench.
//
// This system has no notification center of its own and no bundle identifier, so the notifier
// shows notifications through the osascript program (looked up in the programs table), never asks
// for authorization and reports the authorization as unknown. The system's side of a click is
// `did_receive`, which whatever delivers clicks calls with the notification's user info.
//
// Thread safety: every function and every Notifier operation may be called from any thread. The
// notifier's flag and its event sender each sit behind their own lock; the click context is one
// process-wide slot behind a lock. Writing and taking the pending focus are serialised within the
// process, so a click is never lost between a taker's read and its delete.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/common/error.h"
#include "base/json/json.h"
#include "base/sync/locks.h"
#include "core/state/notifier.h"
#include "runtime/tray.h"
#include "store/root/paths.h"

namespace talvo::notify {

// The notifier of this system: notifications go through `osascript -e <script>`.
class MacNotifier final : public Notifier {
 public:
  // The runtime passes a copy of its own paths; clicks write the pending focus under them.
  explicit MacNotifier(std::optional<paths::Paths> paths);

  // Sets the flag only: without a bundle identifier no authorization request is ever made.
  void request_permission_if_needed() override;
  // Sends "agent.notify" (while holding the sender's lock), then starts osascript without
  // waiting for it; a failed start is ignored and the child is reaped in the background.
  void post(std::string_view agent_id, std::string_view title, std::string_view body) override;
  // Stores the sender and makes {paths, sender} the process's click context.
  void bind_events(SendEvent sender) override;
  // Always none: without a bundle identifier the system reports no authorization status.
  std::optional<bool> authorized() const override;

 private:
  const std::optional<paths::Paths> paths_;
  sync::Synchronized<bool> requested_;
  sync::Synchronized<SendEvent> events_;
};

// What a click needs: where the data root is and where events go, each optional.
struct ClickCtx {
  std::optional<paths::Paths> paths;
  SendEvent sender;
};

// Replaces the process-wide click context (empty at start). Clicks read it under its lock.
void install_click_delegate(ClickCtx ctx);

// A notification the user clicked, given its user info ({"agent_id": id}). When "agent_id" is a
// non-empty text: `deliver_notification_click` with the click context, then
// `tray::show_workbench` with its sender, all under the context's lock. Otherwise nothing.
void did_receive(const Json& user_info);

// The system's authorization status numbers: 1 (denied) gives false, 2 (authorized) and
// 3 (provisional) give true, and every other value (0 not determined, 4 ephemeral, -1 no report
// yet) gives none.
std::optional<bool> authorized_from_status(std::int64_t status);

// `display notification "<body>" with title "<title>"`, each text escaped for AppleScript: every
// backslash doubled first, then every double quote preceded by a backslash.
std::string notification_script(std::string_view title, std::string_view body);

// The record of `pending-focus.json`: the agent a click asked the workbench to show.
struct PendingFocus {
  std::string agent_id;

  // {"agent_id"}.
  OJson to_ojson() const;
};

// Reads the record (object, or the one-element array form); "agent_id" is required.
void decode(const Json& v, PendingFocus& out, json::Reader& r);

// The file's place in the data root.
std::filesystem::path pending_focus_file(const paths::Paths& paths);

// Lays out the data root (a failure there is ignored), then writes {"agent_id"} compact to
// `pending-focus.json` in place (mode 0600 when created), replacing an earlier click's.
Saved write_pending_focus(const paths::Paths& paths, std::string_view agent_id);

// The agent id of the last click, once. Reads the file (none when it cannot be read), deletes it
// (a failed delete is ignored) and only then parses it, so a broken file is not offered again:
// text that is not the record, or an empty agent id, gives none.
std::optional<std::string> take_pending_focus(const paths::Paths& paths);

// With paths: `write_pending_focus` (a failure is logged). With a sender: "focus.agent"
// {agent_id}.
void deliver_notification_click(const std::optional<paths::Paths>& paths, const SendEvent& sender,
                                std::string_view agent_id);

}  // namespace talvo::notify
