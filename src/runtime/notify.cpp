/*
 * Shows desktop notifications through osascript and carries clicks on them back to the workbench.
 * A post goes first to the bound event sender and then to a child process. Binding a sender also
 * fills the process-wide click slot, which did_receive reads to leave the agent id on disk, send
 * the focus event and raise the workbench. The disk record is written and taken under one
 * process-wide lock, and taking it removes it.
 */
#include "runtime/notify.h"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/common/log.h"
#include "base/sync/locks.h"
#include "base/system/fs.h"
#include "platform/programs.h"

namespace talvo::notify {
namespace {

// Serialises writers and takers of pending-focus.json within the process: without it a click
// written between a taker's read and its delete would be deleted unseen.
sync::Mutex<sync::Unordered<"pending focus">>& pending_focus_lock() {
  // A function-local static is built once, on first use, so writers and takers share the same
  // mutex.
  static sync::Mutex<sync::Unordered<"pending focus">> mu;
  return mu;
}

// The click context: empty until the runtime binds its event channel.
sync::Synchronized<std::optional<ClickCtx>>& click_slot() {
  static sync::Synchronized<std::optional<ClickCtx>> slot;
  return slot;
}

// AppleScript text literal body: backslashes first, so the quotes' escapes are not doubled.
std::string applescript_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

MacNotifier::MacNotifier(std::optional<paths::Paths> paths) : paths_(std::move(paths)) {}

void MacNotifier::request_permission_if_needed() {
  // Considered once per process; with no bundle identifier there is nobody to ask.
  *requested_.lock() = true;
}

void MacNotifier::post(std::string_view agent_id, std::string_view title, std::string_view body) {
  request_permission_if_needed();
  {
    // The inner block ends the sender's lock before the child is started, so starting osascript
    // does not hold up bind_events.
    auto sender = events_.lock();
    if (*sender) {
      (*sender)(protocol::Frame::event("agent.notify",
                                       Json{{"agent_id", agent_id}, {"title", title}, {"body", body}}));
    }
  }
  proc::Command cmd;
  cmd.program = programs::path("osascript");
  // The whole script travels as one argument after -e, so spaces in the texts need no shell
  // quoting.
  cmd.args = {"-e", notification_script(title, body)};
  tray::start_unwaited(std::move(cmd));
}

void MacNotifier::bind_events(SendEvent sender) {
  *events_.lock() = sender;
  // Comes after the copy into events_, because this call moves the sender away. The slot is shared
  // by the process, so the notifier bound last decides where clicks go.
  install_click_delegate(ClickCtx{paths_, std::move(sender)});
}

std::optional<bool> MacNotifier::authorized() const { return std::nullopt; }

void install_click_delegate(ClickCtx ctx) { *click_slot().lock() = std::move(ctx); }

void did_receive(const Json& user_info) {
  if (!user_info.is_object()) return;
  const auto it = user_info.find("agent_id");
  if (it == user_info.end() || !it->is_string()) return;
  const auto& agent_id = it->get_ref<const std::string&>();
  if (agent_id.empty()) return;
  const auto slot = click_slot().lock();
  // With nothing bound this is an empty context: no file is written and no focus event is sent,
  // but show_workbench is still called.
  const ClickCtx ctx = slot->value_or(ClickCtx{});
  deliver_notification_click(ctx.paths, ctx.sender, agent_id);
  tray::show_workbench(ctx.sender);
}

std::optional<bool> authorized_from_status(std::int64_t status) {
  switch (status) {
    case 1: return false;
    case 2:
    case 3: return true;
    default: return std::nullopt;
  }
}

std::string notification_script(std::string_view title, std::string_view body) {
  return "display notification \"" + applescript_escape(body) + "\" with title \"" +
         applescript_escape(title) + "\"";
}

OJson PendingFocus::to_ojson() const { return OJson{{"agent_id", agent_id}}; }

void decode(const Json& v, PendingFocus& out, json::Reader& r) {
  json::Fields f(v, r, "struct PendingFocus", /*allow_array=*/true);
  if (!f.valid()) return;
  f.req("agent_id", out.agent_id);
  f.finish();
}

std::filesystem::path pending_focus_file(const paths::Paths& paths) {
  return paths.root / "pending-focus.json";
}

Saved write_pending_focus(const paths::Paths& paths, std::string_view agent_id) {
  (void)paths.ensure();
  const std::string text = json::dump(PendingFocus{std::string(agent_id)}.to_ojson());
  // Taken once the text is ready, so takers wait only for the write itself.
  std::lock_guard lock(pending_focus_lock());
  return fs::write_in_place(pending_focus_file(paths), text, 0600);
}

std::optional<std::string> take_pending_focus(const paths::Paths& paths) {
  const std::filesystem::path file = pending_focus_file(paths);
  // A unique_lock, so that it can be released before parsing, which needs only the text already in
  // memory.
  std::unique_lock lock(pending_focus_lock());
  auto text = fs::read_file(file);
  if (!text) return std::nullopt;
  std::error_code ec;
  // The error_code form reports a failure without throwing; a file that stays behind can be taken
  // again by the next call.
  std::filesystem::remove(file, ec);
  lock.unlock();
  auto focus = json::from_str<PendingFocus>(*text);
  if (!focus || focus->agent_id.empty()) return std::nullopt;
  return std::move(focus->agent_id);
}

void deliver_notification_click(const std::optional<paths::Paths>& paths, const SendEvent& sender,
                                std::string_view agent_id) {
  if (paths) {
    // A click left for the next client to take: one that cannot be left is lost, and said so.
    if (auto left = write_pending_focus(*paths, agent_id); !left) {
      log::write_stderr(fmt::format("notify: could not keep the click on agent {} for the next client: {}\n",
                                    agent_id, left.error().fmt()));
    }
  }
  // Sent even when the file could not be written, so clients already connected still learn of the
  // click.
  if (sender) sender(protocol::Frame::event("focus.agent", Json{{"agent_id", agent_id}}));
}

}  // namespace talvo::notify
