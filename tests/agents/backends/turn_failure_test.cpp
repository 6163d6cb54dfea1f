/*
 * Checks how a failed turn's text is found in what agent backends emit. The parsing functions are
 * fed literal JSON or log lines and either return the text or nothing. The Kimi tests instead
 * write a log under a temporary directory and poll a KimiTurn that follows it. Order matters
 * there: the follower is started first and the records are appended after, because a turn that
 * began earlier must not count.
 */
#include "agents/backends/turn_failure.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string_view>

#include "agents/acp/acp.h"
#include "support/base/temp_dir.h"

namespace talvo::turn_failure {
namespace {

using testing::TempDir;

TEST(TurnFailure, ErrorText) {
  struct Case {
    const char* error;
    const char* text;
  };
  // The message and the data's texts are trimmed, then joined with ": ", and a repeated text is
  // given once: " a " with details "a" and message "b" gives "a: b". When no text is left, the
  // whole value is dumped as JSON with its keys sorted, so "data" comes before "message", and a
  // bare string keeps its quotes.
  const Case cases[] = {
      {R"({"code":-32603,"message":"Internal error","data":{"details":"model overloaded"}})",
       "Internal error: model overloaded"},
      {R"({"message":"x","data":"x"})", "x"},
      {R"({"message":" a ","data":{"message":"b","details":"a"}})", "a: b"},
      {R"({"message":"","data":{"message":"  "}})", R"({"data":{"message":"  "},"message":""})"},
      {R"({"code":1})", R"({"code":1})"},
      {R"("boom")", R"("boom")"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(Json::parse(c.error)), c.text) << c.error;
  EXPECT_EQ(acp::err_text(Json::parse(R"({"message":"m"})")), "m");
}

TEST(TurnFailure, HermesStandardError) {
  using Lines = std::vector<std::string>;
  // Whatever precedes the marker is dropped along with it, so "x " does not reach the text.
  EXPECT_EQ(hermes_error(Lines{"noise", "x Non-retryable client error: 429 too many requests"}, "s1"),
            "429 too many requests");
  // This form is kept whole, and a later harmless line does not hide it.
  EXPECT_EQ(hermes_error(Lines{"API call failed after 3 retries: timeout", "ok"}, "s1"),
            "API call failed after 3 retries: timeout");
  // An exception line counts only after the error line of the same session, so "ValueError: old"
  // is passed over.
  EXPECT_EQ(hermes_error(Lines{"ValueError: old", "Agent error in session s1", "RuntimeError: boom"}, "s1"),
            "RuntimeError: boom");
  // "Some Error" has a space in it, so it does not pass for an exception name as "RuntimeError"
  // does.
  EXPECT_FALSE(hermes_error(Lines{"Agent error in session s1", "Some Error: boom"}, "s1"));
  EXPECT_FALSE(hermes_error(Lines{"Agent error in session s2", "RuntimeError: boom"}, "s1"));
  EXPECT_FALSE(hermes_error(Lines{}, "s1"));
}

TEST(TurnFailure, CursorChunks) {
  const auto chunk = [](std::string text) {
    // Json turns a braced list of pairs that each start with a string into an object, which makes
    // the nested braces here objects and not arrays.
    return Json{
        {"update",
         {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}}}};
  };
  EXPECT_EQ(update_error("cursor", chunk("\n\nError: You've hit your usage limit ")),
            "You've hit your usage limit");
  // Only the leading "Error: " is cut; the inner error name stays in the text.
  EXPECT_EQ(update_error("cursor", chunk("\n\nError: ConnectError: [unavailable]")),
            "ConnectError: [unavailable]");
  // The prefix alone is not enough: ordinary agent text may begin that way, so the rest must be
  // recognised too.
  EXPECT_FALSE(update_error("cursor", chunk("\n\nError: something else")));
  EXPECT_EQ(update_error("cursor", chunk("\n\nPlease sign in to continue")), "Please sign in to continue");
  // One extra character is enough to make the sentence ordinary text.
  EXPECT_FALSE(update_error("cursor", chunk("\n\nPlease sign in to continue!")));
  EXPECT_FALSE(update_error("claude", chunk("\n\nPlease sign in to continue")));
  EXPECT_EQ(update_error("cursor", chunk("\n\nError: quota")["update"]), "quota");  // no "update" wrapper
}

TEST(TurnFailure, JetBrainsMetadata) {
  EXPECT_FALSE(metadata_error(Json::parse(
      R"({"_meta":{"jetbrains":{"air":{"sessionFailure":{"severity":"warning","title":"T"}}}}})")));
  EXPECT_EQ(
      metadata_error(Json::parse(
          R"({"_meta":{"jetbrains":{"air":{"sessionFailure":{"severity":"error","title":"Quota exceeded","details":"Try later"}}}}})")),
      "Quota exceeded: Try later");
  // With neither title nor details, the title stands as the message and the details sit under
  // data, both null, and that object is dumped as in the ErrorText fallback.
  EXPECT_EQ(metadata_error(
                Json::parse(R"({"_meta":{"jetbrains":{"air":{"sessionFailure":{"severity":"error"}}}}})")),
            R"({"data":{"details":null},"message":null})");
  EXPECT_FALSE(metadata_error(Json::parse(R"({"stopReason":"end_turn"})")));
}

class KimiTurnTest : public ::testing::Test {
 protected:
  std::filesystem::path wire(const std::string& session) {
    return dir_ / "sessions" / "proj" / session / "agents" / "main" / "wire.jsonl";
  }
  // The stream is a temporary, so the bytes are flushed and the file closed before the next poll.
  // Empty bytes still create the file.
  void append(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::app) << bytes;
  }
  // The rest is spliced in raw after the time and so must begin with a comma: type "turn.ended",
  // time 2 and rest ,"turnId":3 give {"type":"turn.ended","time":2,"turnId":3}. The newline
  // completes the record.
  static std::string record(const std::string& type, std::uint64_t time, const std::string& rest = "") {
    return fmt::format(R"({{"type":"{}","time":{}{}}})", type, time, rest) + "\n";
  }
  static std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  }

  TempDir dir_;
};

TEST_F(KimiTurnTest, LogPathNeedsOnePlainComponent) {
  append(wire("abc"), "");
  EXPECT_EQ(wire_path(dir_.path(), "abc"), wire("abc"));
  // Each of these would lead out of the single session directory; joining an absolute path such as
  // "/abc" even replaces the base.
  for (const char* id : {"", ".", "..", "a/b", "/abc"}) EXPECT_FALSE(wire_path(dir_.path(), id)) << id;
  EXPECT_FALSE(wire_path(dir_ / "nowhere", "abc"));
}

TEST_F(KimiTurnTest, FollowsOnlyTheTurnThatStartedAfterIt) {
  const auto path = wire("s");
  // A failure already in the log belongs to an earlier turn.
  append(path, record("turn.started", 1, R"(,"turnId":3)") +
                   record("turn.ended", 2, R"(,"turnId":3,"reason":"failed")"));
  auto turn = KimiTurn::start(dir_.path(), "s");
  EXPECT_TRUE(std::holds_alternative<KimiTurn::Pending>(turn.poll()));

  // A second ahead of the clock, so the records are later than the follower's start even within
  // the same millisecond.
  const auto t = now_ms() + 1000;
  // Turn 5 of agent "main" begins. The first ending names another agent, the second another turn,
  // and the third lacks its tail and newline, so none of them ends it.
  append(path, record("turn.started", t, R"(,"turnId":5,"agentId":"main")") +
                   record("turn.ended", t, R"(,"turnId":5,"agentId":"sub","reason":"failed")") +
                   record("turn.ended", t, R"(,"turnId":4,"reason":"failed")") +
                   R"({"type":"turn.ended","turnId":5,"rea)");
  EXPECT_TRUE(std::holds_alternative<KimiTurn::Pending>(turn.poll()));
  // The half-written record is read whole once it is complete.
  append(path, R"(son":"failed","error":{"message":"rate limited"},"extra":[1]})"
               "\n");
  const auto outcome = turn.poll();
  ASSERT_TRUE(std::holds_alternative<KimiTurn::Failed>(outcome));
  EXPECT_EQ(std::get<KimiTurn::Failed>(outcome).text, "rate limited");
}

TEST_F(KimiTurnTest, EndingsAndRecordsThatDoNotRead) {
  struct Case {
    std::string records;
    // Compared with the variant's index(), so these numbers depend on the order of its
    // alternatives.
    int outcome;  // 0 pending, 1 finished, 2 failed
    std::string text;
  };
  const auto t = now_ms() + 1000;
  // A prompt record opens a turn too, and a failure without an error message gets the fixed text.
  // A record without a type is merely skipped, unlike the misshapen ones.
  const Case cases[] = {
      {record("turn.prompt", t) + record("turn.ended", t, R"(,"reason":"failed")"), 2,
       std::string(kKimiFailedTurn)},
      {record("turn.started", t, R"(,"turnId":1)") +
           record("turn.ended", t, R"(,"turnId":1,"reason":"done")"),
       1, ""},
      {record("turn.started", t, R"(,"turnId":1)") + record("turn.ended", t, R"(,"turnId":1)"), 1, ""},
      // Without a time the turn is not known to have started after the follower.
      {R"({"type":"turn.started","turnId":1})"
       "\n" +
           record("turn.ended", t, R"(,"turnId":1)"),
       0, ""},
      // A record of the wrong shape stops the reading: a fractional time, a repeated key.
      {R"({"type":"turn.started","time":1.5})"
       "\n" +
           record("turn.ended", t),
       0, ""},
      {record("turn.started", t) + R"({"type":"turn.ended","time":1,"time":2})"
                                   "\n",
       0, ""},
      {record("turn.started", t) +
           R"({"time":5})"
           "\n" +
           record("turn.ended", t),
       1, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A session for each case keeps one case's records out of the next one's log.
    const std::string session = fmt::format("s{}", n++);
    append(wire(session), "");
    auto turn = KimiTurn::start(dir_.path(), session);
    append(wire(session), c.records);
    const auto outcome = turn.poll();
    EXPECT_EQ(static_cast<int>(outcome.index()), c.outcome) << c.records;
    if (const auto* failed = std::get_if<KimiTurn::Failed>(&outcome)) {
      EXPECT_EQ(failed->text, c.text);
    }
  }
}

TEST_F(KimiTurnTest, ALogThatAppearsLaterIsReadFromItsStart) {
  auto turn = KimiTurn::start(dir_.path(), "late");
  EXPECT_TRUE(std::holds_alternative<KimiTurn::Pending>(turn.poll()));
  const auto t = now_ms() + 1000;
  append(wire("late"), record("turn.started", t) + record("turn.ended", t));
  EXPECT_TRUE(std::holds_alternative<KimiTurn::Finished>(turn.poll()));
}

// A log swapped for a link to the zero device or a FIFO is neither read nor waited on: the turn is
// pending until a log that reads is back. A poll that never ends fails the test after a bound far
// past any load.
TEST_F(KimiTurnTest, ALogThatIsNoRegularFileIsNeitherReadNorWaitedOn) {
  const auto path = wire("swapped");
  append(path, "");
  auto turn = KimiTurn::start(dir_.path(), "swapped");
  const auto poll_that_ends = [&] {
    auto done = std::async(std::launch::async, [&] { return turn.poll(); });
    // The future of std::async blocks in its destructor until the thread ends, so a stuck poll
    // would hang a normal return; _Exit leaves without running destructors.
    if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      ADD_FAILURE() << "the poll did not end";
      std::_Exit(1);
    }
    return done.get();
  };
  const auto t = now_ms() + 1000;
  // The zero device never ends and never yields a newline, while opening a FIFO to read normally
  // blocks until a writer comes.
  for (const char* kind : {"a link to the zero device", "a FIFO"}) {
    SCOPED_TRACE(kind);
    std::filesystem::remove(path);
    if (std::string_view(kind) == "a FIFO") {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else {
      std::filesystem::create_symlink("/dev/zero", path);
    }
    EXPECT_TRUE(std::holds_alternative<KimiTurn::Pending>(poll_that_ends()));
  }
  // The same follower survives both swaps and reads the start and the end in one poll.
  std::filesystem::remove(path);
  append(path, record("turn.started", t) + record("turn.ended", t));
  EXPECT_TRUE(std::holds_alternative<KimiTurn::Finished>(poll_that_ends()));
}

}  // namespace
}  // namespace talvo::turn_failure
