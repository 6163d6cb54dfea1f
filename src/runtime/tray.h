// The menu-bar entry of the runtime and the ways the workbench (the separate graphical client) is
// started or brought forward.
//
// The tray is a two-item menu: "Open Talvo" (item "open") shows the workbench, "Quit Talvo" (item
// "quit-all") asks for confirmation and then quits the runtime with its agents. The menu and icon
// handlers are plain functions, so whichever facility delivers the clicks only has to call them.
// Linux has no menu-bar facility: building the tray fails with a reason, the runtime writes
// "tray: {reason}" and keeps running without it.
//
// Thread safety: every function may be called from any thread. `open_workbench` and
// `show_workbench` are also called by the notification click handler. Children started here are
// never waited for by the caller; a background thread reaps each one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "base/sync/latch.h"
#include "base/system/proc.h"
#include "wire/protocol.h"

namespace talvo::tray {

// Sends one event frame on the runtime's event channel. An empty function means there is no
// channel to send on. A send that nobody receives is not a failure.
using SendEvent = std::function<void(protocol::Frame)>;

// What the tray's handlers need of the runtime. The tray takes callbacks so that it does not
// depend on the runtime object.
struct Hooks {
  SendEvent send_event;
  // Runs after the user confirmed "Quit Talvo". The runtime's callback logs "Quit Talvo from the
  // menu bar", runs its full quit, waits 150 ms and ends the process with status 0.
  std::function<void()> quit;
};

// The menu's item ids.
inline constexpr std::string_view kOpenItem = "open";
inline constexpr std::string_view kQuitItem = "quit-all";

// The confirmation dialog "Quit Talvo" shows through osascript.
inline constexpr std::string_view kQuitDialogScript =
    R"(display dialog "Quitting Talvo will stop running Agents. Quit anyway?" buttons {"Cancel", "Quit"} default button "Cancel" with title "Talvo" with icon caution)";

// False exactly when the first of TALVO_NO_TRAY / VESK_NO_TRAY that is set holds "1".
bool should_show();

// Builds the tray and runs its event loop on the calling (main) thread; returns only after
// `stopping` is set. Where no tray can be built, writes "tray: {reason}\n" to standard error and
// waits for `stopping`, checking it every 200 ms. `hooks` serve the menu and icon handlers.
void run_blocking(const sync::Latch& stopping, const Hooks& hooks = {});

// A menu click. "open": "window.show" {} on the event channel, then `open_workbench`.
// "quit-all": runs the confirmation dialog and waits for it; only when the dialog program ran and
// exited with status 0 (the user chose "Quit") calls `hooks.quit`. Other ids are ignored.
void on_menu(std::string_view item_id, const Hooks& hooks);

// What the tray facility reports about the icon.
struct IconEvent {
  enum class Kind : std::uint8_t { click, double_click, enter, move, leave };
  enum class Button : std::uint8_t { left, right, middle };
  enum class State : std::uint8_t { down, up };

  Kind kind = Kind::click;
  Button button = Button::left;
  State state = State::up;
};

// A released left click on the icon does what "open" does; every other icon event is ignored.
void on_icon(const IconEvent& event, const Hooks& hooks);

// "window.show" {} when there is a channel, then `open_workbench` in every case.
void show_workbench(const SendEvent& send_event);

// Starts the workbench by the first rule of `workbench_command` for this process's executable. The
// child gets the runtime's standard streams and is not waited for; a failure to start it is
// ignored, and no later rule is tried.
void open_workbench();

// The command that starts the workbench, by the first rule that applies:
//   1. TALVO_OPEN_CMD, else VESK_OPEN_CMD (the first one set, even when empty): `sh -c <value>`;
//   2. TALVO_GUI_BIN, else VESK_GUI_BIN: that path, without arguments;
//   3. `own_exe` lies in a folder ending with "Contents/MacOS" that holds a regular file "Talvo":
//      that file, without arguments;
//   4. `open -a Talvo`.
// "sh" and "open" are looked up in the programs table.
proc::Command workbench_command(const std::optional<std::filesystem::path>& own_exe);

// Starts `cmd` with this process's standard output and error and returns at once; a background
// thread waits for the child, so no zombie stays. False when the program could not start.
bool start_unwaited(proc::Command cmd);

}  // namespace talvo::tray
