/*
 * Exercises desktop notifications from both ends: posting one, and handling the click on it. A
 * post sends an event on the bound channel and runs osascript; a click leaves the agent's id in a
 * pending focus file, sends two events and starts the workbench, which later takes the id from
 * that file once. Binding a notifier's events also sets the context that did_receive uses, and
 * that context outlives the notifier and the test. Fake programs stand in for osascript and the
 * workbench, so the tests can see how each was started.
 */
#include "runtime/notify.h"

#include <sys/stat.h>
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
#include "support/base/temp_dir.h"
#include "support/fake_program.h"

namespace talvo::notify {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

using testing::eventually;
using testing::FakeProgram;
using testing::reaped;
using testing::Run;

// Collects the frames sent on an event channel, as lines. The click context keeps the sender
// after a test ends, so the list is shared, not borrowed.
struct Sent {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();

  // The lambda holds its own reference to the list, so it keeps working after the Sent it came
  // from is gone, as with the temporary in the second click test.
  SendEvent sender() const {
    return [lines = lines](protocol::Frame f) { lines->push_back(f.to_line()); };
  }
};

// Builds the exact text of an event frame. Lines are compared as strings, so key order counts, and
// params must be written in the order the frame prints them: agent_id, body, title.
std::string event_line(std::string_view method, std::string_view params) {
  return R"({"kind":"event","v":12,"method":")" + std::string(method) + R"(","params":)" +
         std::string(params) + "}";
}

// A data root in a private folder, and fakes for the notification and workbench programs.
class NotifyTest : public ::testing::Test {
 protected:
  // Clears variables that the surrounding shell may have set and that could change which program
  // is opened, then points both programs at the fakes. The fakes are members, so they already
  // exist when this body runs.
  NotifyTest() {
    for (const char* v : {"TALVO_OPEN_CMD", "VESK_OPEN_CMD", "VESK_GUI_BIN"}) env_.unset(v);
    env_.set("TALVO_PROGRAM_OSASCRIPT", osascript_.path().string())
        .set("TALVO_GUI_BIN", gui_.path().string());
  }

  // A missing or unreadable file reads as empty text, so a comparison fails with a message and
  // nothing is dereferenced.
  std::string file_text() const { return fs::read_file(pending_focus_file(paths_)).value_or(""); }
  bool file_exists() const { return stdfs::exists(pending_focus_file(paths_)); }

  // Declared first because the fakes and the paths below are built from it.
  testing::TempDir dir_;
  testing::ScopedEnv env_;
  FakeProgram osascript_{dir_.path(), "osascript"};
  FakeProgram gui_{dir_.path(), "gui"};
  // Only names the folders. The root is not created here, and the pending focus test depends on
  // that.
  const paths::Paths paths_{dir_ / "root", dir_ / "worktrees", dir_ / "projects", dir_ / "tasks",
                            dir_ / "adapters"};
};

// The order of the two escapes matters. For a\"b, doubling the backslash first gives a\\"b, and
// escaping the quote then gives a\\\"b. The other way round, the backslash added for the quote
// would be doubled as well, and the quote would end the string early.
TEST(NotificationScript, EscapesBackslashesThenQuotesAndPutsTheBodyFirst) {
  struct Case {
    std::string title, body, want;
  };
  const Case cases[] = {
      {"Done", "All tests pass", R"(display notification "All tests pass" with title "Done")"},
      {R"(say "hi")", R"(C:\tmp)", R"(display notification "C:\\tmp" with title "say \"hi\"")"},
      // A backslash before a quote: both escaped, neither escape doubled again.
      {R"(a\"b)", "", R"(display notification "" with title "a\\\"b")"},
      {"", "line\nbreak", "display notification \"line\nbreak\" with title \"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(notification_script(c.title, c.body), c.want);
}

// Only 1, 2 and 3 give a definite answer; the remaining inputs, including those outside the range
// such as -1 and 5, stay unknown and are not read as a denial.
TEST(AuthorizedFromStatus, MapsTheSystemsStatusNumbers) {
  const std::pair<std::int64_t, std::optional<bool>> cases[] = {
      {-1, std::nullopt}, {0, std::nullopt}, {1, false},        {2, true},
      {3, true},          {4, std::nullopt}, {5, std::nullopt},
  };
  for (const auto& [status, want] : cases) EXPECT_EQ(authorized_from_status(status), want) << status;
}

TEST_F(NotifyTest, WithoutBundleIdentifierAuthorizationStaysUnknown) {
  MacNotifier notifier(paths_);
  EXPECT_EQ(notifier.authorized(), std::nullopt);
  // Asked twice on purpose: a repeated request must be harmless and leave the answer unknown.
  notifier.request_permission_if_needed();
  notifier.request_permission_if_needed();
  EXPECT_EQ(notifier.authorized(), std::nullopt);
}

TEST_F(NotifyTest, PostSendsTheEventAndRunsOsascriptWhichIsReaped) {
  MacNotifier notifier(paths_);
  const Sent sent;
  notifier.bind_events(sent.sender());
  notifier.post("a1", R"(Agent "x")", R"(needs C:\you)");
  // The same text is escaped twice over for different readers: here by JSON rules for the event,
  // below by the script's rules for osascript.
  EXPECT_EQ(*sent.lines,
            std::vector<std::string>{event_line(
                "agent.notify", R"({"agent_id":"a1","body":"needs C:\\you","title":"Agent \"x\""})")});
  const auto run = osascript_.wait_run();
  ASSERT_TRUE(run);
  EXPECT_EQ(run->args, (std::vector<std::string>{
                           "-e", R"(display notification "needs C:\\you" with title "Agent \"x\"")"}));
  // Nobody waits for it, yet no zombie stays behind.
  EXPECT_TRUE(eventually([&] { return !stdfs::exists("/proc/" + std::to_string(run->pid)); }));
}

// The event and the program are independent: the first notifier has no channel and still runs the
// program, the second has neither paths nor a program that can be started and still sends its
// event.
TEST_F(NotifyTest, PostWorksWithoutAChannelAndWithoutTheProgram) {
  MacNotifier unbound(paths_);
  unbound.post("a1", "t", "b");
  EXPECT_TRUE(osascript_.wait_run());

  MacNotifier bound(std::nullopt);
  const Sent sent;
  bound.bind_events(sent.sender());
  env_.set("TALVO_PROGRAM_OSASCRIPT", (dir_ / "missing").string());
  bound.post("a2", "t", "b");
  EXPECT_EQ(sent.lines->size(), 1u);
}

TEST_F(NotifyTest, BindingAgainReplacesTheChannel) {
  MacNotifier notifier(paths_);
  const Sent first, second;
  notifier.bind_events(first.sender());
  notifier.bind_events(second.sender());
  notifier.post("a1", "t", "b");
  EXPECT_TRUE(first.lines->empty());
  EXPECT_EQ(second.lines->size(), 1u);

  // The click is not addressed to a notifier; it uses the context of the latest binding. The
  // second list grows from 1 to 3 because a click sends focus.agent and window.show.
  did_receive(Json{{"agent_id", "a1"}});
  EXPECT_TRUE(first.lines->empty());
  EXPECT_EQ(second.lines->size(), 3u);
  EXPECT_TRUE(osascript_.wait_runs(1));
  EXPECT_TRUE(gui_.wait_runs(1));
}

TEST_F(NotifyTest, PendingFocusIsTakenOnce) {
  EXPECT_EQ(take_pending_focus(paths_), std::nullopt);
  // The data root does not exist yet: writing lays it out.
  ASSERT_TRUE(write_pending_focus(paths_, "a1"));
  EXPECT_EQ(file_text(), R"({"agent_id":"a1"})");
  struct stat st {};
  ASSERT_EQ(::stat(pending_focus_file(paths_).c_str(), &st), 0);
  // The mask drops the file type bits. Only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(take_pending_focus(paths_), "a1");
  EXPECT_FALSE(file_exists());
  EXPECT_EQ(take_pending_focus(paths_), std::nullopt);
}

TEST_F(NotifyTest, UnusablePendingFocusIsDeletedAndGivesNone) {
  // The files are written directly here, without write_pending_focus, so the root has to be made
  // first.
  ASSERT_TRUE(paths_.create_root());
  // The last text names agent_id twice: it is rejected as a whole, and neither a1 nor a2 is
  // chosen. Deleting an unusable file keeps it from being met again on the next take.
  for (const std::string text : {"not json", "{}", R"({"agent_id":""})", R"({"agent_id":7})", "null",
                                 R"({"agent_id":"a1","agent_id":"a2"})"}) {
    testing::write_file(pending_focus_file(paths_), text);
    EXPECT_EQ(take_pending_focus(paths_), std::nullopt) << text;
    EXPECT_FALSE(file_exists()) << text;
  }
}

TEST_F(NotifyTest, ClickWritesFocusSendsEventsAndOpensTheWorkbench) {
  MacNotifier notifier(paths_);
  const Sent sent;
  notifier.bind_events(sent.sender());
  did_receive(Json{{"agent_id", "a1"}});
  EXPECT_EQ(*sent.lines, (std::vector<std::string>{event_line("focus.agent", R"({"agent_id":"a1"})"),
                                                   event_line("window.show", "{}")}));
  const auto run = gui_.wait_run();
  ASSERT_TRUE(run);
  // The workbench gets no arguments, so the agent to show reaches it through the pending focus
  // file.
  EXPECT_TRUE(run->args.empty());
  EXPECT_EQ(take_pending_focus(paths_), "a1");
}

TEST_F(NotifyTest, SecondClickBeforeAnyTakerWins) {
  MacNotifier notifier(paths_);
  notifier.bind_events(Sent{}.sender());
  did_receive(Json{{"agent_id", "a1"}});
  did_receive(Json{{"agent_id", "a2"}});
  // The file holds one id and is overwritten, not queued, so a1 is gone. The workbench is still
  // started once for each click.
  EXPECT_EQ(take_pending_focus(paths_), "a2");
  EXPECT_EQ(take_pending_focus(paths_), std::nullopt);
  EXPECT_TRUE(gui_.wait_runs(2));
}

TEST_F(NotifyTest, ClickWithoutUsableAgentIdDoesNothing) {
  MacNotifier notifier(paths_);
  const Sent sent;
  notifier.bind_events(sent.sender());
  // Covers an id of the wrong type, empty, null or missing, and then infos that are not objects at
  // all.
  const Json infos[] = {Json::object(),         Json{{"agent_id", 7}},
                        Json{{"agent_id", ""}}, Json{{"agent_id", nullptr}},
                        Json{{"other", "a1"}},  Json("a1"),
                        Json::array({"a1"})};
  for (const auto& info : infos) {
    did_receive(info);
    EXPECT_TRUE(sent.lines->empty()) << info.dump();
    EXPECT_FALSE(file_exists()) << info.dump();
  }
}

TEST_F(NotifyTest, ClickBeforeAnyBindingStillOpensTheWorkbench) {
  // The click context is shared by the whole process, so an empty one is installed to replace
  // whatever an earlier test bound. Without paths no file is written, but the workbench opens all
  // the same.
  install_click_delegate(ClickCtx{});
  did_receive(Json{{"agent_id", "a1"}});
  EXPECT_TRUE(gui_.wait_run());
  EXPECT_FALSE(file_exists());
}

TEST_F(NotifyTest, DeliverUsesWhatItIsGiven) {
  const Sent sent;
  // Without paths only the event goes out. There is no window.show either, so that event comes
  // from did_receive and not from this function.
  deliver_notification_click(std::nullopt, sent.sender(), "a1");
  EXPECT_EQ(*sent.lines, std::vector<std::string>{event_line("focus.agent", R"({"agent_id":"a1"})")});
  EXPECT_FALSE(file_exists());
  // The reverse case: with an empty sender the id is still written, and the event count stays at
  // 1.
  deliver_notification_click(paths_, SendEvent{}, "a2");
  EXPECT_EQ(sent.lines->size(), 1u);
  EXPECT_EQ(take_pending_focus(paths_), "a2");
}

}  // namespace
}  // namespace talvo::notify
