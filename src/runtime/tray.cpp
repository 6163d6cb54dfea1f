#include "runtime/tray.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "base/common/env.h"
#include "base/common/log.h"
#include "platform/dirs.h"
#include "platform/programs.h"

namespace talvo::tray {
namespace {

namespace stdfs = std::filesystem;

void send_window_show(const SendEvent& send_event) {
  if (send_event) send_event(protocol::Frame::event("window.show", Json::object()));
}

// The workbench application inside the bundle that holds this executable, if there is one.
std::optional<stdfs::path> bundled_workbench(const stdfs::path& own_exe) {
  const stdfs::path folder = own_exe.parent_path();
  if (folder.filename() != "MacOS" || folder.parent_path().filename() != "Contents") return std::nullopt;
  const stdfs::path app = folder / "Talvo";
  std::error_code ec;
  if (!stdfs::is_regular_file(app, ec)) return std::nullopt;
  return app;
}

proc::Command program(stdfs::path path, std::vector<std::string> args = {}) {
  proc::Command cmd;
  cmd.program = std::move(path);
  cmd.args = std::move(args);
  return cmd;
}

}  // namespace

bool should_show() {
  if (auto v = env::first({"TALVO_NO_TRAY", "VESK_NO_TRAY"})) return *v != "1";
  return true;
}

void run_blocking(const sync::Latch& stopping, const Hooks& /*hooks: for a facility's clicks*/) {
  log::write_stderr("tray: no menu-bar facility on this system\n");
  while (!stopping.wait_for(std::chrono::milliseconds(200))) {
  }
}

void on_menu(std::string_view item_id, const Hooks& hooks) {
  if (item_id == kOpenItem) {
    show_workbench(hooks.send_event);
    return;
  }
  if (item_id != kQuitItem) return;
  proc::Command dialog = program(programs::path("osascript"), {"-e", std::string(kQuitDialogScript)});
  dialog.out = proc::Stdio::discard;
  dialog.err = proc::Stdio::inherit;
  // The user answers at their own pace: no time limit. "Cancel", a closed dialog and a program
  // that cannot run all leave the runtime running.
  const auto answer = proc::run(dialog);
  if (answer && answer->success() && hooks.quit) hooks.quit();
}

void on_icon(const IconEvent& event, const Hooks& hooks) {
  if (event.kind == IconEvent::Kind::click && event.button == IconEvent::Button::left &&
      event.state == IconEvent::State::up) {
    show_workbench(hooks.send_event);
  }
}

void show_workbench(const SendEvent& send_event) {
  send_window_show(send_event);
  open_workbench();
}

void open_workbench() { start_unwaited(workbench_command(platform::current_exe())); }

proc::Command workbench_command(const std::optional<stdfs::path>& own_exe) {
  if (auto cmd = env::first({"TALVO_OPEN_CMD", "VESK_OPEN_CMD"})) {
    return program(programs::path("sh"), {"-c", std::move(*cmd)});
  }
  if (auto gui = env::first({"TALVO_GUI_BIN", "VESK_GUI_BIN"})) return program(std::move(*gui));
  if (own_exe) {
    if (auto app = bundled_workbench(*own_exe)) return program(std::move(*app));
  }
  return program(programs::path("open"), {"-a", "Talvo"});
}

bool start_unwaited(proc::Command cmd) {
  cmd.out = proc::Stdio::inherit;
  cmd.err = proc::Stdio::inherit;
  // Started by the thread that reaps it, which holds no lock: a notification is posted, and the
  // workbench opened, from under the engine's and the registry's locks, and no child starts
  // while one is held. The caller waits only for the start.
  auto started = std::make_shared<std::promise<bool>>();
  auto outcome = started->get_future();
  auto thread = sync::try_spawn("reap child", [cmd = std::move(cmd), started]() mutable {
    auto child = proc::Child::spawn(cmd);
    started->set_value(child.has_value());
    if (!child) return;
    // Its stdin is a pipe nobody writes to: give it end of input at once.
    child->close_stdin();
    (void)child->wait();
  });
  if (!thread) return false;
  return outcome.get();
}

}  // namespace talvo::tray
