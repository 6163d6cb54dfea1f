/*
 * Tests how the tray decides to show itself, how it blocks until told to stop, and how menu and
 * icon events turn into an event frame, a started program or a quit. Environment variables steer
 * the code under test, and recording fake programs stand in for the outside commands, so a test
 * sets the variables first, triggers the action, then waits for the fake's record. Frames and quit
 * calls are checked directly after the handler returns, while programs that are started without
 * waiting have to be polled for.
 */
#include "runtime/tray.h"

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/system/fs.h"
#include "support/base/stderr_capture.h"
#include "support/base/temp_dir.h"
#include "support/fake_program.h"

namespace talvo::tray {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

using testing::eventually;
using testing::FakeProgram;
using testing::reaped;
using testing::Run;

// Collects what the tray sends on the event channel.
struct Sent {
  // Held through a shared pointer so that a const Sent can still collect: the pointer is const,
  // the vector behind it is not.
  std::shared_ptr<std::vector<protocol::Frame>> frames = std::make_shared<std::vector<protocol::Frame>>();

  SendEvent sender() const {
    // Capturing the pointer by value keeps the vector alive for as long as any copy of the sender
    // exists, even past the Sent itself.
    return [frames = frames](protocol::Frame f) { frames->push_back(std::move(f)); };
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& f : *frames) out.push_back(f.to_line());
    return out;
  }
};

// Compared as a whole line, so key order, the version number and the empty params object all
// count.
const std::string kWindowShow = R"({"kind":"event","v":12,"method":"window.show","params":{}})";

TEST(TrayShouldShow, FirstSetVariableDecides) {
  struct Case {
    // No value means the variable is unset, which differs from an empty string: with the second
    // variable at "1", an empty first one shows the tray and an unset one hides it.
    std::optional<std::string> talvo, vesk;
    bool want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, true},
      {"1", std::nullopt, false},
      {"1", "0", false},
      {"0", "1", true},
      {"true", std::nullopt, true},
      // Set even when empty: the legacy name is not read.
      {"", "1", true},
      {std::nullopt, "1", false},
      {std::nullopt, " 1", true},
      // Not valid text counts as unset.
      {"\xff", "1", false},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env;
    // Variables without a value are unset explicitly, so that one inherited from the test runner
    // cannot decide the row.
    c.talvo ? env.set("TALVO_NO_TRAY", *c.talvo) : env.unset("TALVO_NO_TRAY");
    c.vesk ? env.set("VESK_NO_TRAY", *c.vesk) : env.unset("VESK_NO_TRAY");
    EXPECT_EQ(should_show(), c.want) << c.talvo.value_or("(unset)") << " / " << c.vesk.value_or("(unset)");
  }
}

TEST(TrayRunBlocking, ReportsTheMissingFacilityAndReturnsOnStop) {
  testing::StderrCapture err;
  sync::Latch stopping;
  sync::Latch returned;
  // run_blocking holds its thread until the latch is set, so it gets a thread of its own and the
  // second latch tells when it has returned.
  std::thread tray([&] {
    run_blocking(stopping);
    returned.set();
  });
  // Waiting for the message first ensures that run_blocking has really started before the check
  // that it has not returned.
  EXPECT_TRUE(err.wait_for("tray: no menu-bar facility on this system\n"));
  EXPECT_FALSE(returned.is_set());
  stopping.set();
  // A non-fatal check on purpose: leaving the test here with the thread still joinable would end
  // the process in the thread's destructor.
  EXPECT_TRUE(returned.wait_for(talvo::testing::kPatience));
  tray.join();
}

// The variables that choose how the workbench starts, cleared for each test; the outside
// programs replaced by recording fakes.
class WorkbenchTest : public ::testing::Test {
 protected:
  WorkbenchTest() {
    for (const char* v :
         {"TALVO_OPEN_CMD", "VESK_OPEN_CMD", "TALVO_GUI_BIN", "VESK_GUI_BIN", "TALVO_PROGRAM_SH"}) {
      env_.unset(v);
    }
    // The fallback opener leads to the fake, so a test that reaches the last rule starts no real
    // application.
    env_.set("TALVO_PROGRAM_OPEN", open_.path().string());
  }

  // An executable inside an application bundle, beside the workbench.
  stdfs::path bundle_exe(bool workbench_is_file = true) const {
    const stdfs::path macos = dir_ / "Talvo.app/Contents/MacOS";
    stdfs::create_directories(macos);
    if (workbench_is_file) {
      testing::write_file(macos / "Talvo", "");
    } else {
      stdfs::create_directories(macos / "Talvo");
    }
    return macos / "talvo";
  }

  testing::TempDir dir_;
  testing::ScopedEnv env_;
  // Both fakes are built inside dir_, so they must be declared after it: members are constructed
  // in declaration order and destroyed in reverse.
  FakeProgram open_{dir_.path(), "open"};
  FakeProgram gui_{dir_.path(), "gui"};
};

TEST_F(WorkbenchTest, FirstApplicableRuleChoosesTheCommand) {
  // Without the override the command carries the default program name, "xdg-open", which the rows
  // expect instead of the fake's path.
  env_.unset("TALVO_PROGRAM_OPEN");
  const stdfs::path in_bundle = bundle_exe();
  struct Case {
    std::vector<std::pair<std::string, std::string>> vars;
    std::optional<stdfs::path> exe;
    std::string program;
    std::vector<std::string> args;
  };
  // The rows go down the order of precedence: open command, then GUI binary, each with its TALVO_
  // name before its VESK_ name, then the bundle's own file, then the opener. An empty
  // TALVO_OPEN_CMD still wins and gives sh -c with an empty string. The last three rows have no
  // "Talvo" file beside the executable, or no executable at all.
  const std::vector<Case> cases = {
      {{{"TALVO_OPEN_CMD", "run-it"}, {"VESK_OPEN_CMD", "old"}, {"TALVO_GUI_BIN", "/gui"}},
       in_bundle,
       "sh",
       {"-c", "run-it"}},
      {{{"VESK_OPEN_CMD", "old"}, {"TALVO_GUI_BIN", "/gui"}}, in_bundle, "sh", {"-c", "old"}},
      {{{"TALVO_OPEN_CMD", ""}, {"TALVO_GUI_BIN", "/gui"}}, in_bundle, "sh", {"-c", ""}},
      {{{"TALVO_GUI_BIN", "/gui"}, {"VESK_GUI_BIN", "/old-gui"}}, in_bundle, "/gui", {}},
      {{{"VESK_GUI_BIN", "/old-gui"}}, in_bundle, "/old-gui", {}},
      {{}, in_bundle, (in_bundle.parent_path() / "Talvo").string(), {}},
      {{}, dir_ / "Talvo.app/Contents/Resources/talvo", "xdg-open", {"-a", "Talvo"}},
      {{}, dir_ / "MacOS/talvo", "xdg-open", {"-a", "Talvo"}},
      {{}, std::nullopt, "xdg-open", {"-a", "Talvo"}},
  };
  for (const auto& c : cases) {
    // Scoped to one row, because later rows rely on the changes being undone: the rows without
    // variables would otherwise still see an earlier TALVO_GUI_BIN.
    testing::ScopedEnv env;
    for (const auto& [k, v] : c.vars) env.set(k, v);
    const proc::Command cmd = workbench_command(c.exe);
    EXPECT_EQ(cmd.program, c.program) << c.exe.value_or("(none)");
    EXPECT_EQ(cmd.args, c.args) << c.exe.value_or("(none)");
  }
}

TEST_F(WorkbenchTest, BundleRuleNeedsARegularFile) {
  env_.unset("TALVO_PROGRAM_OPEN");
  EXPECT_EQ(workbench_command(bundle_exe(/*workbench_is_file=*/false)).program, "xdg-open");
}

TEST_F(WorkbenchTest, OpenCommandRunsThroughShAndTheProgramsTable) {
  // This fake records its arguments instead of interpreting them, which shows that the command
  // line arrives as one argument with its quotes intact.
  FakeProgram sh(dir_.path(), "sh");
  env_.set("TALVO_PROGRAM_SH", sh.path().string()).set("TALVO_OPEN_CMD", "echo 'a b'");
  open_workbench();
  const auto run = sh.wait_run();
  ASSERT_TRUE(run);
  EXPECT_EQ(run->args, (std::vector<std::string>{"-c", "echo 'a b'"}));
  // The workbench is started without waiting for it, yet its process must not be left behind as a
  // zombie.
  EXPECT_TRUE(reaped(run->pid));
}

TEST_F(WorkbenchTest, OpenCommandIsAShellCommandLine) {
  const stdfs::path marker = dir_ / "opened";
  // The inner quotes keep the shell from splitting a temporary path that contains spaces. The exit
  // status of 3 comes after the write and must not matter to the caller.
  env_.set("TALVO_OPEN_CMD", "echo yes > '" + marker.string() + "'; exit 3");
  open_workbench();
  // The shell creates the file before echo fills it, so polling compares the full content rather
  // than testing for existence.
  ASSERT_TRUE(eventually([&] { return fs::read_file(marker).value_or("") == "yes\n"; }));
}

TEST_F(WorkbenchTest, GuiBinRunsWithoutArguments) {
  env_.set("TALVO_GUI_BIN", gui_.path().string());
  open_workbench();
  const auto run = gui_.wait_run();
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->args.empty()) << ::testing::PrintToString(run->args);
  EXPECT_TRUE(reaped(run->pid));
}

TEST_F(WorkbenchTest, WithoutVariablesOpenStartsTheApplication) {
  open_workbench();
  const auto run = open_.wait_run();
  ASSERT_TRUE(run);
  EXPECT_EQ(run->args, (std::vector<std::string>{"-a", "Talvo"}));
  EXPECT_TRUE(reaped(run->pid));
}

TEST_F(WorkbenchTest, StartUnwaitedReportsAProgramThatCannotStart) {
  proc::Command missing;
  missing.program = dir_ / "no-such-program";
  EXPECT_FALSE(start_unwaited(missing));
  env_.set("TALVO_GUI_BIN", missing.program.string());
  open_workbench();  // ignored, and nothing else is tried
  proc::Command present;
  present.program = gui_.path();
  EXPECT_TRUE(start_unwaited(present));
  ASSERT_TRUE(gui_.wait_run());
  // Checked after another program has been started and has recorded its run, which gives a wrongly
  // started fallback time to show up.
  EXPECT_FALSE(open_.ran());
}

TEST_F(WorkbenchTest, MenuOpenSendsWindowShowThenStartsTheWorkbench) {
  env_.set("TALVO_GUI_BIN", gui_.path().string());
  const Sent sent;
  // Opening gets no quit hook and has to work with the sender alone.
  on_menu(kOpenItem, Hooks{sent.sender(), {}});
  EXPECT_EQ(sent.lines(), std::vector<std::string>{kWindowShow});
  EXPECT_TRUE(gui_.wait_run());
}

TEST_F(WorkbenchTest, ShowWorkbenchWithoutAChannelStillStartsIt) {
  env_.set("TALVO_GUI_BIN", gui_.path().string());
  // With an empty sender the event is skipped, but the program must start all the same.
  show_workbench(SendEvent{});
  EXPECT_TRUE(gui_.wait_run());
}

TEST_F(WorkbenchTest, OnlyAReleasedLeftClickOnTheIconOpens) {
  env_.set("TALVO_GUI_BIN", gui_.path().string());
  using E = IconEvent;
  struct Case {
    E event;
    bool opens;
  };
  const Case cases[] = {
      {{E::Kind::click, E::Button::left, E::State::up}, true},
      {{E::Kind::click, E::Button::left, E::State::down}, false},
      {{E::Kind::click, E::Button::right, E::State::up}, false},
      {{E::Kind::click, E::Button::middle, E::State::up}, false},
      {{E::Kind::double_click, E::Button::left, E::State::up}, false},
      {{E::Kind::enter, E::Button::left, E::State::up}, false},
      {{E::Kind::move, E::Button::left, E::State::up}, false},
      {{E::Kind::leave, E::Button::left, E::State::up}, false},
  };
  for (const auto& c : cases) {
    const Sent sent;
    on_icon(c.event, Hooks{sent.sender(), {}});
    // The frame is what tells the rows apart, since it is there as soon as on_icon returns,
    // whereas a started program records its run later.
    EXPECT_EQ(sent.lines(), c.opens ? std::vector<std::string>{kWindowShow} : std::vector<std::string>{})
        << static_cast<int>(c.event.kind) << "/" << static_cast<int>(c.event.button) << "/"
        << static_cast<int>(c.event.state);
  }
  // One row opens, the left click with the button up, so one run is awaited once the loop is done.
  EXPECT_TRUE(gui_.wait_runs(1));
}

TEST_F(WorkbenchTest, QuitAllQuitsOnlyWhenTheDialogExitsWithZero) {
  const std::vector<std::string> dialog = {
      "-e",
      R"(display dialog "Quitting Talvo will stop running Agents. Quit anyway?" buttons {"Cancel", "Quit"} default button "Cancel" with title "Talvo" with icon caution)"};
  struct Case {
    std::string name;
    std::optional<std::string> ending;  // none: the program does not exist
    bool quits;
  };
  const Case cases[] = {
      {"quit", "exit 0", true},
      {"cancel", "exit 1", false},
      {"killed", "kill -9 $$", false},
      {"missing", std::nullopt, false},
  };
  for (const auto& c : cases) {
    std::optional<FakeProgram> osascript;
    // Each row has its own file name. With a shared one, the "missing" row could find the program
    // left by an earlier row. "kill -9 $$" makes the script kill itself, so it ends by a signal
    // and without an exit status.
    if (c.ending) osascript.emplace(dir_.path(), "osascript-" + c.name, *c.ending);
    // Set for the missing program too, so that the row meets a path that does not exist instead of
    // the system's own dialog tool.
    env_.set("TALVO_PROGRAM_OSASCRIPT", (dir_ / ("osascript-" + c.name)).string());
    const Sent sent;
    int quits = 0;
    on_menu(kQuitItem, Hooks{sent.sender(), [&] { ++quits; }});
    // The count can be read at once because on_menu returns only after the dialog has ended. Exit
    // 0 gives one quit; exit 1, a signal or a failed start gives none.
    EXPECT_EQ(quits, c.quits ? 1 : 0) << c.name;
    EXPECT_TRUE(sent.frames->empty()) << c.name;
    if (osascript) {
      // The dialog was waited for: its record is there already.
      ASSERT_TRUE(osascript->ran()) << c.name;
      EXPECT_EQ(osascript->wait_run()->args, dialog) << c.name;
    }
  }
}

TEST_F(WorkbenchTest, UnknownMenuItemsAreIgnored) {
  FakeProgram osascript(dir_.path(), "osascript");
  env_.set("TALVO_PROGRAM_OSASCRIPT", osascript.path().string());
  const Sent sent;
  int quits = 0;
  // "Open" and "quit" are near misses that must not be taken for the real items, so neither a
  // frame, a quit nor a dialog may result.
  for (const std::string_view id : {"", "Open", "quit", "separator"})
    on_menu(id, Hooks{sent.sender(), [&] { ++quits; }});
  EXPECT_TRUE(sent.frames->empty());
  EXPECT_EQ(quits, 0);
  EXPECT_FALSE(osascript.ran());
}

}  // namespace
}  // namespace talvo::tray
