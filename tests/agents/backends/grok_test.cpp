// Grok's session files on a private GROK_HOME, and transcripts rebuilt from grok's chat history.
#include "agents/backends/grok.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agents/transcript/transcript_grok.h"
#include "support/base/stderr_capture.h"
#include "support/base/temp_dir.h"

namespace talvo::grok {
namespace {

namespace stdfs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
using transcript::Block;

// ---------------------------------------------------------------------------------------------
// Chat history import

Block user(std::string text) { return Block::User{.text = std::move(text)}; }
// Like the other short builders here, it makes the block a case expects, so that the tables below
// read as a conversation.
Block reply(std::string text) { return Block::Assistant{.text = std::move(text)}; }
Block thought(std::string text) { return Block::Thought{.text = std::move(text)}; }
// The status is "completed" in each expected call, also where the history holds no result for it;
// such a call differs only in its empty detail.
Block tool(std::string id, std::string name, std::string detail = {}) {
  return Block::Tool{
      .id = std::move(id), .name = std::move(name), .status = "completed", .detail = std::move(detail)};
}

// Ends each entry with a line break, the form in which the history file holds one JSON value per
// line.
std::string lines(std::initializer_list<std::string_view> each) {
  std::string out;
  for (const auto line : each) {
    out += line;
    out += '\n';
  }
  return out;
}

// Feeds whole histories to from_chat_history and compares the blocks it builds. The cases cover
// how neighbouring entries merge, which user entries count as typed, how results find their calls,
// and where long output is cut.
TEST(GrokChatHistory, BuildsBlocks) {
  // One byte over the limit of 2000, so the result is 2000 characters and the ellipsis.
  const std::string long_x(2001, 'x');
  // 1999 ASCII bytes, then a two-byte character over the limit.
  const std::string split_char = std::string(1999, 'y') + "\xC3\xA9tail";
  // Exactly at the limit: kept whole and without an ellipsis. In the string above, by contrast,
  // the two-byte character covers bytes 2000 and 2001, so the cut falls back to 1999.
  const std::string exact(2000, 'z');

  struct Case {
    const char* name;
    std::string text;
    std::vector<Block> want;
  };
  // Some rules are easy to miss here. A synthetic_reason marks an entry as synthetic even when it
  // is null, because its presence counts. A user text equal to the one just before it is dropped
  // once the query tags are stripped, so "x" appears once. For a call's id the first member
  // present decides: an id of 5 drops the call although tool_call_id holds a string. A name that
  // is not text becomes "Tool", but an empty one stays empty.
  const Case cases[] = {
      {"a tool call and its result between replies",
       lines(
           {R"({"type":"user","content":"hi"})",
            R"({"type":"assistant","content":[{"type":"text","text":"Let me look."},{"type":"tool_call","id":"c1","name":"read_file"}]})",
            R"({"type":"tool_result","tool_call_id":"c1","content":"file text"})",
            R"({"type":"assistant","content":"Done."})"}),
       {user("hi"), reply("Let me look."), tool("c1", "read_file", "file text"), reply("Done.")}},
      {"consecutive replies share a block, reasoning joins without a separator",
       lines({R"({"type":"assistant","content":"a"})", R"({"type":"assistant","content":"b"})",
              R"({"type":"reasoning","content":"a"})", R"({"type":"reasoning","content":[{"text":"b"}]})",
              R"({"type":"assistant","content":"c"})"}),
       {reply("a\nb"), thought("ab"), reply("c")}},
      {"a reply after a tool call starts a new block",
       lines(
           {R"({"type":"assistant","content":[{"type":"text","text":"a"},{"type":"tool_use","id":"t","name":"ls"}]})",
            R"({"type":"assistant","content":"b"})"}),
       {reply("a"), tool("t", "ls"), reply("b")}},
      {"user entries: synthetic ones, replayed summaries and repeats are left out",
       lines(
           {R"({"type":"user","content":"auto","synthetic_reason":null})",
            R"({"type":"user","content":"This session is being continued from a previous conversation. Summary"})",
            R"({"type":"user","content":"<user_query>x</user_query>"})", R"({"type":"user","content":"x"})",
            R"({"type":"user","content":[{"type":"text","text":"a"},{"type":"image"},{"text":"b"}]})"}),
       {user("x"), user("a\nb")}},
      {"tool results without a call, or for a call named by its title",
       lines({R"({"type":"tool_result","tool_call_id":"z","content":"out"})",
              R"({"type":"tool_result","content":[{"text":"one"},{"text":"two"}]})",
              R"({"type":"assistant","content":[{"type":"tool_call","id":"s","title":"Search"}]})",
              R"({"type":"tool_result","tool_call_id":"s","content":"found"})"}),
       {tool("z", "Tool", "out"), tool("", "Tool", "one\ntwo"), tool("s", "Search", "found")}},
      {"tool call ids and names: the first member present decides",
       lines({R"({"type":"assistant","content":[)"
              R"({"type":"tool_call","id":5,"tool_call_id":"dropped"},)"
              R"({"type":"tool_call","id":"","name":"dropped"},)"
              R"({"type":"tool_call","name":"no id"},)"
              R"({"type":"tool_use","tool_call_id":"t1","name":"grep","title":"unused"},)"
              R"({"type":"tool_call","id":"t2","name":7,"title":"unused"},)"
              R"({"type":"tool_call","id":"t3","name":""}]})"}),
       {tool("t1", "grep"), tool("t2", "Tool"), tool("t3", "")}},
      {"text parts: blank ones dropped, the rest kept as written; a text content is trimmed",
       lines(
           {R"({"type":"assistant","content":[{"type":"text","text":"  "},{"type":"text","text":" a "},{"text":"b"},7]})",
            R"({"type":"reasoning","content":""})", R"({"type":"assistant","content":"  c  "})",
            R"({"type":"assistant","content":{"text":"not a list"}})", R"({"type":"assistant"})"}),
       {reply(" a \nb\nc")}},
      {"a result fills the latest call with its id",
       lines({R"({"type":"assistant","content":[{"type":"tool_call","id":"c","name":"first"}]})",
              R"({"type":"assistant","content":[{"type":"tool_call","id":"c","name":"second"}]})",
              R"({"type":"tool_result","tool_call_id":"c","content":"out"})"}),
       {tool("c", "first"), tool("c", "second", "out")}},
      {"long tool output is cut at a character boundary",
       lines({R"({"type":"tool_result","tool_call_id":"a","content":")" + long_x + R"("})",
              R"({"type":"tool_result","tool_call_id":"b","content":")" + split_char + R"("})",
              R"({"type":"tool_result","tool_call_id":"c","content":")" + exact + R"("})"}),
       {tool("a", "Tool", std::string(2000, 'x') + "…"), tool("b", "Tool", std::string(1999, 'y') + "…"),
        tool("c", "Tool", exact)}},
      {"unreadable lines and other entries change nothing",
       "not json\r\n[]\r\n\r\n   \r\n{\"type\":5}\r\n{\"type\":\"system\",\"content\":\"x\"}\r\n"
       "  {\"type\":\"user\",\"content\":\"kept\"}  \r\n{\"type\":\"assistant\",\"content\":\"last\"}",
       {user("kept"), reply("last")}},
      {"an empty file", "", {}},
  };
  // Both sides go through to_text, so a failing case prints two readable transcripts.
  for (const auto& c : cases) {
    EXPECT_EQ(transcript::to_text(transcript::from_chat_history(c.text)), transcript::to_text(c.want))
        << c.name;
  }
}

TEST(GrokChatHistory, FirstUserQuery) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> want;
  };
  // The text is found by the rules of the import: synthetic entries, continued-session summaries
  // and empty queries do not count as typed. Only the first line of the first match is used, and
  // it is trimmed, so spaces and the carriage return before the line break do not reach the title.
  // If no entry qualifies the result is none, not an empty string.
  const Case cases[] = {
      {"the first typed message, its first line",
       lines({R"({"type":"user","content":"Generated","synthetic_reason":"resume"})",
              R"({"type":"user","content":[{"type":"text","text":"Add tests\nand docs"}]})",
              R"({"type":"user","content":"later"})"}),
       "Add tests"},
      {"lines that do not qualify are passed over",
       lines({"not json", R"({"type":"assistant","content":"reply"})", R"({"type":"user","content":5})",
              R"({"type":"user","content":"This session is being continued from a previous conversation"})",
              R"({"type":"user","content":"<user_query>  </user_query>"})",
              "{\"type\":\"user\",\"content\":\"  Fix it  \\r\\nplease\"}"}),
       "Fix it"},
      {"carriage returns end lines", "{\"type\":\"user\",\"content\":\"<user_query>q</user_query>\"}\r\n",
       "q"},
      {"nothing typed", lines({R"({"type":"user","content":"x","synthetic_reason":null})", "[]"}),
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(first_user_query(c.text), c.want) << c.name;
}

// ---------------------------------------------------------------------------------------------
// Session folders

class GrokSessions : public ::testing::Test {
 protected:
  // GROK_HOME points into the temporary folder, so no test reads or changes the real sessions of
  // the user who runs it.
  void SetUp() override {
    env_.set("GROK_HOME", (dir_ / "grok").string());
    stdfs::create_directories(cwd_);
  }

  // The folder grok keeps this worktree's sessions in.
  stdfs::path sessions() const {
    // Spells out the encoding by itself instead of calling session_dir, so that FolderLayout can
    // compare the two. "/a/b" becomes "%2Fa%2Fb". Searching on from the replaced position is
    // enough, because "%2F" holds no slash and the loop cannot meet its own output.
    std::string encoded = cwd_.string();
    for (std::size_t at = encoded.find('/'); at != std::string::npos; at = encoded.find('/', at)) {
      encoded.replace(at, 1, "%2F");
    }
    return dir_ / "grok" / "sessions" / encoded;
  }

  // The summary file is written even when the text is empty, while an empty history means no
  // history file. A test that needs a session without a summary has to remove the file afterwards.
  void session(const std::string& id, const std::string& summary, const std::string& history = {}) {
    write_file(sessions() / id / "summary.json", summary);
    if (!history.empty()) write_file(sessions() / id / "chat_history.jsonl", history);
  }

  // Gives the ids in the order of the listing, without sorting, so that callers can check the
  // order as well.
  std::vector<std::string> listed_ids(std::vector<std::string> leave_out = {}) const {
    std::vector<std::string> ids;
    for (const auto& hit : list_sessions(cwd_, leave_out)) ids.push_back(hit.id);
    return ids;
  }

  ScopedEnv env_;
  TempDir dir_;
  // Built from dir_, which therefore has to be declared above it.
  stdfs::path cwd_ = dir_ / "work" / "app";
};

TEST_F(GrokSessions, FolderLayout) {
  EXPECT_EQ(session_dir(cwd_, "abc"), sessions() / "abc");
  EXPECT_EQ(chat_history_path(cwd_, "abc"), sessions() / "abc" / "chat_history.jsonl");

  // With GROK_HOME gone, the home is .grok below HOME. Both are set to fixed values here so that
  // the expected paths can be written out in full.
  env_.unset("GROK_HOME").set("HOME", "/Users/me");
  EXPECT_EQ(grok_home(), stdfs::path("/Users/me/.grok"));
  EXPECT_EQ(session_dir("/Users/me/app", "abc"),
            stdfs::path("/Users/me/.grok/sessions/%2FUsers%2Fme%2Fapp/abc"));
  // Only "/" is escaped; bytes that are not UTF-8 become U+FFFD.
  EXPECT_EQ(session_dir("/a b/%/\xFF", "s"),
            stdfs::path("/Users/me/.grok/sessions/%2Fa b%2F%%2F\xEF\xBF\xBD/s"));

  // A GROK_HOME that is not UTF-8 is not set; an empty one is.
  env_.set("GROK_HOME", "/x\xFF");
  EXPECT_EQ(grok_home(), stdfs::path("/Users/me/.grok"));
  // An empty value counts as set and is taken as it stands, so HOME is not consulted.
  env_.set("GROK_HOME", "");
  EXPECT_EQ(grok_home(), stdfs::path(""));
}

// An id becomes the last part of a path, so one with a separator or dots could lead out of its own
// folder. Readable files are placed where such ids would end up; if an id were let through, the
// look-ups would find "planted" instead of nothing.
TEST_F(GrokSessions, IdsThatAreNotOneComponentNameNothing) {
  // Files that a crafted id would reach: the sessions folder itself, its parent, a nested folder.
  const std::string summary = R"({"generated_title":"planted"})";
  const std::string history = lines({R"({"type":"user","content":"planted"})"});
  // Reached by the ids "" and ".", which both lead back to the sessions folder; the file in the
  // parent folder is the one ".." would reach.
  write_file(sessions() / "summary.json", summary);
  write_file(sessions() / "chat_history.jsonl", history);
  write_file(sessions().parent_path() / "summary.json", summary);
  session("a/b", summary, history);
  // On Linux a backslash is an ordinary character, so this makes a single real folder with that
  // name. The id is refused all the same.
  session("a\\b", summary, history);

  // The last id needs its length spelled out: built from the literal alone, the string would end
  // at the null byte and be the valid id "a".
  for (const std::string& id :
       std::vector<std::string>{"", ".", "..", "a/b", "a\\b", std::string("a\0b", 3)}) {
    EXPECT_EQ(session_dir(cwd_, id), std::nullopt) << id;
    EXPECT_EQ(chat_history_path(cwd_, id), std::nullopt) << id;
    EXPECT_EQ(session_summary(cwd_, id), std::nullopt) << id;
    EXPECT_EQ(session_title(cwd_, id), std::nullopt) << id;
  }
}

// session_title takes the generated title first and falls back to the first typed message of the
// history. generated_title has no such fallback, which is why the two differ for "only-eos".
TEST_F(GrokSessions, Titles) {
  const std::string history = lines({R"({"type":"user","content":"from history"})"});
  // The end marker is cut off and the rest trimmed. In the next session nothing remains after
  // that, and an empty title counts as none.
  session("eos", R"({"generated_title":"  Fix login<|eos|>"})", history);
  session("only-eos", R"({"generated_title":"<|eos|>"})", history);
  session("no-title", R"({"generated_title":7})", history);
  // A summary that cannot be parsed costs only the generated title; the history beside it is still
  // used.
  session("bad-summary", "{not json", history);
  // A history with no user entry gives no title, so both sources fail here.
  session("nothing", R"({})", lines({R"({"type":"assistant","content":"hi"})"}));

  EXPECT_EQ(generated_title(cwd_, "eos"), "Fix login");
  EXPECT_EQ(session_title(cwd_, "eos"), "Fix login");
  EXPECT_EQ(generated_title(cwd_, "only-eos"), std::nullopt);
  EXPECT_EQ(session_title(cwd_, "only-eos"), "from history");
  EXPECT_EQ(session_title(cwd_, "no-title"), "from history");
  EXPECT_EQ(session_summary(cwd_, "bad-summary"), std::nullopt);
  EXPECT_EQ(session_title(cwd_, "bad-summary"), "from history");
  EXPECT_EQ(session_title(cwd_, "nothing"), std::nullopt);
  EXPECT_EQ(session_title(cwd_, "missing"), std::nullopt);
}

// A session is listed when its summary can be read, its recorded folder is this one or is not
// stated, and a title can be found. The newest comes first, by last_active_at or else updated_at.
TEST_F(GrokSessions, ListingKeepsTitledSessionsOfThisFolder) {
  EXPECT_TRUE(list_sessions(cwd_, {}).empty());  // no sessions folder yet

  const std::string typed = lines({R"({"type":"user","content":"typed"})"});
  session("a", R"({"generated_title":"A","last_active_at":"2025-01-02T10:00:00Z","num_chat_messages":12})");
  // The far later updated_at must be ignored, since last_active_at is present; otherwise the time
  // shown for this session would be "2099".
  session("b", R"({"generated_title":"B","last_active_at":"2025-01-03T09:00:00Z","updated_at":"2099"})");
  // Covers three fallbacks at once: the time comes from updated_at, the title from the history,
  // and the folder matches despite its trailing slash.
  session("c", R"({"updated_at":"2025-01-01","info":{"cwd":")" + cwd_.string() + R"(/"}})", typed);
  session("other-cwd",
          R"({"generated_title":"O","info":{"cwd":")" + (dir_ / "elsewhere").string() + R"("}})");
  // An empty folder counts as not stated, so the session stays in. The time is a number and not
  // text, so it is left empty, and the session sorts behind those that have one.
  session("empty-cwd", R"({"generated_title":"E","info":{"cwd":""},"last_active_at":5})");
  session("untitled", R"({"generated_title":"<|eos|>"})", lines({R"({"type":"reasoning","content":"x"})"}));
  session("no-summary", "", typed);
  // session() always writes a summary, so the file has to be taken away again to get a folder with
  // only a history.
  stdfs::remove(sessions() / "no-summary" / "summary.json");
  // A plain file among the session folders must be passed over and must not end the listing.
  write_file(sessions() / "stray-file", "{}");

  const auto hits = list_sessions(cwd_, {});
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(hits[0], (SessionHit{.id = "b", .title = "B", .updated_at = "2025-01-03T09:00:00Z"}));
  EXPECT_EQ(hits[1],
            (SessionHit{.id = "a", .title = "A", .updated_at = "2025-01-02T10:00:00Z", .messages = 12}));
  EXPECT_EQ(hits[2], (SessionHit{.id = "c", .title = "typed", .updated_at = "2025-01-01"}));
  EXPECT_EQ(hits[3], (SessionHit{.id = "empty-cwd", .title = "E"}));

  // Ids to leave out are compared exactly: "A" is the title of session "a" but not its id, so that
  // session stays.
  EXPECT_EQ(listed_ids({"b", "c", "A"}), (std::vector<std::string>{"a", "empty-cwd"}));
  // Fixes the names and the order of the members in the JSON form.
  EXPECT_EQ(json::dump(hits[1].to_ojson()),
            R"({"id":"a","title":"A","updated_at":"2025-01-02T10:00:00Z","messages":12})");
}

TEST_F(GrokSessions, MessageCounts) {
  struct Case {
    const char* value;
    std::uint32_t want;
  };
  // The values are placed into the JSON as they are, so "12" in quotes is a string there. Whatever
  // is not a whole number from zero up gives 0, and that includes 1e3, which JSON reads as a
  // floating-point number. A number too large for 32 bits keeps its low bits: 4294967301 is 2^32 +
  // 5 and gives 5.
  const Case cases[] = {
      {"12", 12}, {"-1", 0}, {"3.5", 0}, {R"("12")", 0}, {"null", 0}, {"4294967301", 5}, {"1e3", 0},
  };
  for (const auto& c : cases) {
    // Starts each case with an empty folder, so that the single hit is the session written just
    // below.
    stdfs::remove_all(sessions());
    session("s", fmt::format(R"({{"generated_title":"t","num_chat_messages":{}}})", c.value));
    const auto hits = list_sessions(cwd_, {});
    ASSERT_EQ(hits.size(), 1u) << c.value;
    EXPECT_EQ(hits[0].messages, c.want) << c.value;
  }
}

TEST_F(GrokSessions, ListingOrderAndCap) {
  // 60 sessions, three of them at the same time; the newest 50 are kept.
  for (int i = 0; i < 60; ++i) {
    // s00, s01 and s02 get minute 59, which s59 has as well, so four sessions share the newest
    // time. The others each have a minute of their own.
    const int minute = i < 3 ? 59 : i;
    session(fmt::format("s{:02}", i),
            fmt::format(R"({{"generated_title":"t","last_active_at":"2025-01-01T10:{:02}:00Z"}})", minute));
  }
  const auto ids = listed_ids();
  ASSERT_EQ(ids.size(), 50u);
  // Sessions at the same time keep the order the folder listing gives them.
  std::vector<std::string> tied;
  // Reads the folder again to learn the order, which depends on the file system. The comparison
  // needs both readings to give the same order, which holds because nothing changes in the folder
  // between them.
  for (const auto& entry : stdfs::directory_iterator(sessions())) {
    const auto name = entry.path().filename().string();
    if (name == "s00" || name == "s01" || name == "s02" || name == "s59") tied.push_back(name);
  }
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 4), tied);
  // Behind the four tied sessions the numbers run downwards: place 4 is s58 and place 49 is s13.
  // The ten oldest, s03 to s12, fall outside the cap.
  for (int i = 4; i < 50; ++i) EXPECT_EQ(ids[i], fmt::format("s{:02}", 62 - i)) << i;
}

// read_session_file has to judge the file behind a link and not the link: a link to a regular file
// is read, while one to a device or a pipe is refused. A refused file gives no text, and only one
// that is too large is also logged.
TEST_F(GrokSessions, SessionFilesAreReadOnlyWhenRegularAndWithinTheLimit) {
  // Another program's files: a link may lead anywhere, and a file may be of any size.
  const auto plain = dir_ / "plain.json";
  write_file(plain, "{}");
  stdfs::create_symlink(plain, dir_ / "to-plain");
  // Reading this device never reaches an end, so a size check on a regular file is not enough; the
  // kind of file has to be checked too.
  stdfs::create_symlink("/dev/zero", dir_ / "to-zero");
  // Opening a pipe for reading normally blocks until someone writes to it. Nobody does here, so
  // code that simply opened it would hang the test.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  stdfs::create_symlink(dir_ / "fifo", dir_ / "to-fifo");
  // Sparse: reading it would show in the test's time.
  write_file(dir_ / "huge", "{}");
  // One byte past the limit, which is still allowed itself: "at-limit" below is read in full.
  stdfs::resize_file(dir_ / "huge", kMaxSessionFile + 1);
  write_file(dir_ / "at-limit", "");
  stdfs::resize_file(dir_ / "at-limit", kMaxSessionFile);

  // "huge" comes last: its log line is then the last one, and nothing else may be logged before.
  struct Case {
    std::string name;
    std::optional<std::size_t> size;  // none: not read
  };
  // The empty name leads to the temporary folder itself, which shows that a folder is not read as
  // a file.
  const Case cases[] = {
      {"plain.json", 2},         {"to-plain", 2},        {"at-limit", kMaxSessionFile},
      {"to-zero", std::nullopt}, {"fifo", std::nullopt}, {"to-fifo", std::nullopt},
      {"missing", std::nullopt}, {"", std::nullopt},     {"huge", std::nullopt},
  };
  {
    testing::StderrCapture err;
    for (const Case& c : cases) {
      const auto text = read_session_file(dir_ / c.name);
      // Only sizes are compared, so a failure does not print a text of up to 64 MiB.
      EXPECT_EQ(text ? std::optional(text->size()) : std::nullopt, c.size) << c.name;
    }
    const std::string line =
        fmt::format("skipped session file {}: larger than 64 MiB\n", (dir_ / "huge").string());
    EXPECT_TRUE(err.wait_for(line));
    // The whole captured text must equal this one line, so a message about any of the other
    // refused files, or about the missing one, would fail here.
    EXPECT_EQ(err.text(), line);
  }

  // The listing and the titles pass over such files; the sessions beside them still list.
  const std::string typed = lines({R"({"type":"user","content":"typed"})"});
  session("good", R"({"generated_title":"G"})");
  session("zero-summary", "");
  // The plain summary has to make way first, since a link cannot be created over an existing file.
  stdfs::remove(sessions() / "zero-summary" / "summary.json");
  stdfs::create_symlink("/dev/zero", sessions() / "zero-summary" / "summary.json");
  // The summary can be read but names no title, so the listing has to turn to the history, and
  // there it meets the endless device.
  session("zero-history", "{}");
  stdfs::create_symlink("/dev/zero", sessions() / "zero-history" / "chat_history.jsonl");
  // Titled by its history's first lines, which an unbounded read would still find.
  session("huge-history", "{}", typed);
  // Growing the file keeps its first line, so the title is still in there; the session drops out
  // only because the size is checked before reading.
  stdfs::resize_file(sessions() / "huge-history" / "chat_history.jsonl", kMaxSessionFile + 1);
  {
    testing::StderrCapture err;
    // Three of the four sessions cannot be titled or read, and none of them stops the listing from
    // reaching "good".
    EXPECT_EQ(listed_ids(), (std::vector<std::string>{"good"}));
    EXPECT_TRUE(err.wait_for("chat_history.jsonl: larger than 64 MiB"));
  }
  EXPECT_EQ(session_title(cwd_, "zero-history"), std::nullopt);
  EXPECT_EQ(session_summary(cwd_, "zero-summary"), std::nullopt);
}

// Folders that exist are the same when they lead to one place, through a link or by way of "..".
// For paths that do not exist only the spelling can be compared, and there a trailing or doubled
// slash makes no difference.
TEST_F(GrokSessions, SameFolder) {
  const auto link = dir_ / "link";
  stdfs::create_directory_symlink(cwd_, link);
  struct Case {
    std::string a;
    std::string b;
    bool same;
  };
  // The last pair guards against comparing by prefix alone: "/nowhere/x" begins "/nowhere/x/y" but
  // is another folder.
  const Case cases[] = {
      {cwd_.string(), cwd_.string() + "/", true},
      {link.string(), cwd_.string(), true},
      {(cwd_ / ".." / "app").string(), cwd_.string(), true},
      {cwd_.string(), (dir_ / "work").string(), false},
      {"/nowhere/x", "/nowhere/x/", true},
      {"/nowhere/x", "/nowhere//x", true},
      {"/nowhere/x", "/nowhere/y", false},
      {"/nowhere/x", "/nowhere/x/y", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_cwd(c.a, c.b), c.same) << c.a << " | " << c.b;
}

TEST(GrokErrors, SignInProblems) {
  struct Case {
    const char* text;
    bool auth;
  };
  // Matching ignores case and also finds a phrase inside a longer message. The negative cases show
  // how narrow the phrases are: "auth" alone, a mention of an authorization header or a failed
  // login is not enough, and "authentication not required" fails because the words have to stand
  // next to each other.
  const Case cases[] = {
      {"Error: Not signed in", true},
      {"401 Unauthorized", true},
      {"OAuth token refresh failed", true},
      {"please login (auth required)", true},
      {"AUTH: unauthenticated", true},
      {"Authentication required", true},
      {"error -32000: authentication required (run the agent's sign-in first)", true},
      {"AUTHENTICATION REQUIRED", true},
      {"authentication not required", false},
      {"auth", false},
      {"authorization header missing", false},
      {"login failed", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_auth_error(c.text), c.auth) << c.text;
}

}  // namespace
}  // namespace talvo::grok
