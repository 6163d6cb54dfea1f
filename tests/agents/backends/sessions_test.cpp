// Past sessions of the backends: pi's and grok's own files, and the `session/list` conversation
// with a backend child.
#include "agents/backends/sessions.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agents/backends/pi_sessions.h"
#include "fixtures/fake-acp-agent/fake_agent.h"
#include "support/base/patience.h"
#include "support/base/processes.h"
#include "support/base/stderr_capture.h"
#include "support/base/temp_dir.h"

namespace talvo::sessions {
namespace {

namespace stdfs = std::filesystem;
using grok::SessionHit;
using testing::FakeAgent;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
using testing::write_program;

// The id and folder are pasted into the JSON unescaped, so they must hold no quotes or
// backslashes. The closing newline lets a session file be built by joining calls with `+`.
std::string header(const std::string& id, const stdfs::path& cwd,
                   const std::string& ts = "2025-01-01T00:00:00Z") {
  return fmt::format(R"({{"type":"session","id":"{}","cwd":"{}","timestamp":"{}"}})", id, cwd.string(), ts) +
         "\n";
}

// `content_json` is inserted as raw JSON, so a string must bring its own quotes: `R"("x")"`, not
// `x`. An empty `ts` leaves the timestamp key out altogether, which keeps the header's time as the
// last one in the file.
std::string user(const std::string& content_json, const std::string& ts = "") {
  const std::string stamp = ts.empty() ? "" : fmt::format(R"(,"timestamp":"{}")", ts);
  return fmt::format(R"({{"type":"message","message":{{"role":"user","content":{}}}{}}})", content_json,
                     stamp) +
         "\n";
}

// Makes a whole-list comparison independent of the order in which the listing meets the files on
// disk. The argument is a copy, so the caller's list keeps its order.
std::vector<SessionHit> by_id(std::vector<SessionHit> hits) {
  std::ranges::sort(hits, {}, &SessionHit::id);
  return hits;
}

// Points pi's agent folder at a temporary directory, so a test sees only the sessions it wrote
// itself.
class PiSessions : public ::testing::Test {
 protected:
  // Only the work folder is created here. The sessions folder stays absent until the first
  // `session()` call, and the first test relies on that to cover listing without one.
  void SetUp() override {
    env_.set("PI_CODING_AGENT_DIR", (dir_ / "pi").string());
    stdfs::create_directories(cwd_);
  }

  // A session file in the subfolder `sub` of pi's sessions folder.
  void session(const std::string& sub, const std::string& file, const std::string& text) {
    write_file(dir_ / "pi" / "sessions" / sub / file, text);
  }

  ScopedEnv env_;
  TempDir dir_;
  // Built from `dir_`, so it has to be declared after it: members are initialized in declaration
  // order.
  stdfs::path cwd_ = dir_ / "work" / "app";
};

TEST_F(PiSessions, SessionsOfTheFolderWithTheirTitlesTimesAndCounts) {
  EXPECT_TRUE(pi::list_sessions(cwd_).empty());  // no sessions folder yet

  // Well over the 80 characters kept in a title, so the cut shows in the expected value for
  // session "two".
  const std::string long_line(200, 'x');
  // Listed: the header after a line that is not JSON; a title from the first visible line; the last
  // timestamp of any line; only user messages counted.
  session("a", "one.jsonl",
          "not json\n" + header("one", cwd_) + user(R"("\n  \n  Fix the build  \nsecond line")") +
              R"({"type":"message","message":{"role":"assistant","content":"done"},"timestamp":"2025-03-01"})"
              "\n" +
              user(R"([{"type":"text","text":"again"}])") +
              R"({"type":"compaction","timestamp":"2025-04-01T00:00:00Z"})"
              "\r\n");
  // The first user message shows nothing, so the next one titles the session; 80 characters kept.
  session("a", "two.jsonl",
          header("two", cwd_) + user(R"([{"type":"image","data":"AAAA"}])") +
              user(fmt::format(R"([{{"type":"text","text":"{}"}},{{"type":"image"}}])", long_line)));
  // No timestamp anywhere; the header's folder named through a link.
  stdfs::create_directory_symlink(cwd_, dir_ / "link");
  // Written by hand because `header()` would add a timestamp. The link's path differs from `cwd_`
  // as text, so this session is found only if both are resolved to the same folder.
  session("b", "three.jsonl",
          R"({"type":"session","id":"three","cwd":")" + (dir_ / "link").string() +
              R"("})"
              "\n" +
              user(R"("hi")"));
  // Not listed: wrong extensions, another folder, no folder, images only, no header, not UTF-8.
  session("a", "four.json", header("four", cwd_) + user(R"("x")"));
  // The extension is matched with its case: `.JSONL` is not `.jsonl`.
  session("a", "five.JSONL", header("five", cwd_) + user(R"("x")"));
  session("b", "six.jsonl", header("six", dir_ / "elsewhere") + user(R"("x")"));
  session("b", "seven.jsonl",
          R"({"type":"session","id":"seven"})"
          "\n" +
              user(R"("x")"));
  session("b", "eight.jsonl", header("eight", cwd_) + user(R"([{"type":"image","data":"AAAA"}])"));
  // Here the header comes second, after a line that is valid JSON of another type. Session "one"
  // also has a line before its header and is listed, because that line does not parse; a parsed
  // line that is not a header rules the file out.
  session("b", "nine.jsonl",
          R"({"type":"note","id":"nine"})"
          "\n" +
              header("nine", cwd_) + user(R"("x")"));
  // `\xE9` is a lone byte that does not form a UTF-8 character. One such byte in a message drops
  // the whole session, although its header is fine.
  session("b", "ten.jsonl", header("ten", cwd_) + user("\"caf\xE9\""));
  // Lies directly in the sessions folder instead of in a subfolder of it, and is not picked up
  // there.
  write_file(dir_ / "pi" / "sessions" / "stray.jsonl", header("stray", cwd_) + user(R"("x")"));

  const auto hits = by_id(pi::list_sessions(cwd_));
  // In "one" the message text starts with a blank line, so the title is the trimmed second line;
  // the times run from January (header) through March (assistant) to April (compaction), and two
  // of the three messages are the user's. In "two" the image message gives no title but still
  // counts, hence 2. "three" has no timestamp and keeps an empty time; nothing else, such as the
  // file's own date, takes its place.
  const std::vector<SessionHit> want = {
      {.id = "one", .title = "Fix the build", .updated_at = "2025-04-01T00:00:00Z", .messages = 2},
      {.id = "three", .title = "hi", .updated_at = "", .messages = 1},
      {.id = "two", .title = std::string(80, 'x'), .updated_at = "2025-01-01T00:00:00Z", .messages = 2},
  };
  EXPECT_EQ(hits, want);
}

TEST_F(PiSessions, FilesThatAreNotRegularOrOverTheLimitArePassedOver) {
  session("a", "good.jsonl", header("good", cwd_) + user(R"("kept")"));
  // A session whose first lines an unbounded read would still list, then a sparse tail.
  session("a", "huge.jsonl", header("huge", cwd_) + user(R"("too big")"));
  // One byte over the limit, the smallest size that must be refused. Growing the file this way
  // leaves its valid first lines in place, so only the size can keep it out of the list.
  stdfs::resize_file(dir_ / "pi" / "sessions" / "a" / "huge.jsonl", grok::kMaxSessionFile + 1);
  // Reading this target never reaches an end, so a listing that trusted the `.jsonl` name would
  // not finish.
  stdfs::create_symlink("/dev/zero", dir_ / "pi" / "sessions" / "a" / "zero.jsonl");
  // Opening a FIFO for reading normally blocks until a writer appears, so the file type has to be
  // known before the open. The assertion stops the test if the FIFO was not made, as the case
  // would then prove nothing.
  ASSERT_EQ(::mkfifo((dir_ / "pi" / "sessions" / "a" / "fifo.jsonl").c_str(), 0600), 0);

  // Starts before the listing so that the message about the skipped file falls inside the capture.
  testing::StderrCapture err;
  const auto hits = pi::list_sessions(cwd_);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, "good");
  const std::string line = fmt::format("skipped session file {}: larger than 64 MiB\n",
                                       (dir_ / "pi" / "sessions" / "a" / "huge.jsonl").string());
  EXPECT_TRUE(err.wait_for(line));
}

TEST_F(PiSessions, AgentFolderComesFromTheVariableElseTheHomeFolder) {
  // A session under HOME that must not be read while the variable is set.
  env_.set("HOME", (dir_ / "home").string());
  // Both sessions name the same work folder, so the agent folder in use is the only thing that
  // decides which one is listed.
  write_file(dir_ / "home" / ".pi" / "agent" / "sessions" / "s" / "h.jsonl",
             header("home", cwd_) + user(R"("x")"));
  session("s", "v.jsonl", header("var", cwd_) + user(R"("x")"));
  ASSERT_EQ(pi::list_sessions(cwd_).size(), 1u);
  EXPECT_EQ(pi::list_sessions(cwd_)[0].id, "var");

  // `HOME` was redirected at the top of the test, so the fallback lands in the temporary directory
  // and not in the real home folder. The session under the variable's folder must now disappear
  // from the list.
  env_.unset("PI_CODING_AGENT_DIR");
  EXPECT_EQ(pi::agent_dir(), dir_ / "home" / ".pi" / "agent");
  ASSERT_EQ(pi::list_sessions(cwd_).size(), 1u);
  EXPECT_EQ(pi::list_sessions(cwd_)[0].id, "home");
}

TEST(PiContentText, TextsAndParts) {
  // Text parts are joined with nothing between them: "a" and "b" give "ab". A part counts only if
  // its type is `text` and its text is a string, so the image, the number and the part without a
  // type add nothing. A bare object or number, in place of a string or an array, gives an empty
  // text.
  const struct {
    const char* content;  // null: no content at all
    const char* want;
  } cases[] = {
      {R"("plain")", "plain"},
      {R"([{"type":"text","text":"a"},{"type":"image","text":"no"},{"type":"text","text":5},{"text":"no"},{"type":"text","text":"b"}])",
       "ab"},
      {R"({"type":"text","text":"obj"})", ""},
      {"7", ""},
      {nullptr, ""},
  };
  for (const auto& c : cases) {
    // Absent content is a null pointer, not a JSON null, so this row cannot go through the parser
    // like the others.
    if (c.content == nullptr) {
      EXPECT_EQ(pi::content_text(nullptr), c.want);
      continue;
    }
    const Json content = Json::parse(c.content);
    EXPECT_EQ(pi::content_text(&content), c.want) << c.content;
  }
}

TEST(SessionsFromDisk, OnlyPiAndGrok) {
  for (const char* id : {"pi", "grok"}) EXPECT_TRUE(from_disk(id)) << id;
  // Ids are compared exactly: neither a change of case nor a trailing space is forgiven.
  for (const char* id : {"Pi", "GROK", "claude", "", "pi "}) EXPECT_FALSE(from_disk(id)) << id;
}

TEST(SessionsHitFromAcp, EntriesBecomeRecordsOrAreDropped) {
  TempDir dir;
  const stdfs::path cwd = dir / "wt";
  stdfs::create_directories(cwd);
  stdfs::create_directory_symlink(cwd, dir / "link");
  // A blank, missing or non-string title becomes "Untitled", and a time that is not a string is
  // left empty. A missing or null folder counts as a match; a given one is compared after
  // resolving, so the link and the trailing slash still mean `cwd`. An entry is dropped for
  // another folder, for an id that is missing or not a string, or when it is not an object.
  const struct {
    std::string entry;
    std::optional<SessionHit> want;
  } cases[] = {
      {R"({"sessionId":"a","title":"  Fix it \n","updatedAt":"2025-01-01"})",
       SessionHit{.id = "a", .title = "Fix it", .updated_at = "2025-01-01"}},
      {R"({"sessionId":"b","title":"   "})", SessionHit{.id = "b", .title = "Untitled"}},
      {R"({"sessionId":"c","title":7,"updatedAt":12})", SessionHit{.id = "c", .title = "Untitled"}},
      {R"({"sessionId":"d","cwd":")" + (dir / "link").string() + R"("})",
       SessionHit{.id = "d", .title = "Untitled"}},
      {R"({"sessionId":"e","cwd":null})", SessionHit{.id = "e", .title = "Untitled"}},
      {R"({"sessionId":"f","cwd":")" + cwd.string() + R"(/"})", SessionHit{.id = "f", .title = "Untitled"}},
      {R"({"sessionId":"g","cwd":")" + (dir / "other").string() + R"("})", std::nullopt},
      {R"({"sessionId":5})", std::nullopt},
      {R"({"title":"no id"})", std::nullopt},
      {R"(["a"])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(hit_from_acp(Json::parse(c.entry), cwd), c.want) << c.entry;
}

// A backend program standing in for claude: answers `--version` itself and is the fake ACP agent
// for everything else.
class AcpListing : public ::testing::Test {
 protected:
  // The fake agent starts with an empty scenario, so a test that expects answers has to call
  // `scenario()` before `list()`.
  AcpListing() : fake_(dir_.path(), "{}") {
    stdfs::create_directories(cwd_);
    // Each start first appends its arguments to `runs_`, version checks included, so a missing
    // file proves that nothing was started. `exec` replaces the shell with the agent in the same
    // process, so killing the child reaches the agent itself and leaves no shell behind.
    write_program(dir_ / "claude-stub",
                  fmt::format("echo \"$*\" >> '{}'\n"
                              "if [ \"$1\" = --version ]; then echo 'claude 1.0'; exit 0; fi\n"
                              "exec '{}' '{}'\n",
                              runs_.string(), fake_.program().string(), fake_.scenario().string()));
    // The listing starts the stub by itself, so the log's path can reach the agent only through
    // the inherited environment.
    env_.set("FAKE_ACP_LOG", fake_.log().string());
    cfg_.latest_lookups = false;
    cfg_.bin_overrides = {{"claude", (dir_ / "claude-stub").string()}};
    paths_.adapters = dir_ / "adapters";
  }
  // This cache is not part of the fixture and outlives it, so it is cleared before the next test
  // sets up a stub at another path.
  ~AcpListing() override { backend::invalidate_require_cache(); }

  void scenario(const std::string& text) { write_file(fake_.scenario(), text); }

  Result<std::vector<SessionHit>> list(const std::string& id, std::vector<std::string> leave_out = {},
                                       bool acp_v2 = false) {
    auto spec = backend::get(id);
    // A fatal assertion returns without a value and so would not compile in a function that
    // returns a result.
    EXPECT_TRUE(spec);
    return sessions::list(**spec, cwd_,
                          {.cfg = &cfg_, .paths = &paths_, .leave_out = leave_out, .acp_v2 = acp_v2});
  }

  // The methods (and the protocol version of each `initialize`) the agents received, in order.
  std::vector<std::string> received() const {
    std::vector<std::string> out;
    for (const auto& line : fake_.received()) {
      const Json msg = Json::parse(line, nullptr, false);
      std::string method = msg.value("method", "");
      if (method == "initialize") method += fmt::format(" v{}", msg["params"].value("protocolVersion", 0));
      // The parameters are added in full so that an exact comparison shows the request carries the
      // folder and nothing else.
      if (method == "session/list") method += " " + msg["params"].dump();
      out.push_back(method);
    }
    return out;
  }

  // Comes first because the stub's log, the fake agent and the work folder are all initialized
  // from its path.
  TempDir dir_;
  stdfs::path runs_ = dir_ / "runs";  // one line for every start of the stub, with its arguments
  FakeAgent fake_;
  ScopedEnv env_;
  stdfs::path cwd_ = dir_ / "wt";
  paths::RuntimeConfig cfg_;
  paths::Paths paths_;
};

TEST_F(AcpListing, ListedSessionsComeNewestFirstWithoutTheHeldOnes) {
  scenario(fmt::format(R"({{"on": {{
      "initialize": [{{"result": {{"protocolVersion": 1}}}}],
      "session/list": [{{"result": {{"sessions": [
          {{"sessionId": "old", "title": "Old", "updatedAt": "2025-01-01T00:00:00Z"}},
          {{"sessionId": "none", "title": " "}},
          {{"sessionId": "new", "title": "New", "updatedAt": "2025-02-01T00:00:00Z", "cwd": "{}"}},
          {{"sessionId": "tie", "title": "Tie", "updatedAt": "2025-01-01T00:00:00Z"}},
          {{"sessionId": "held", "updatedAt": "2026-01-01T00:00:00Z"}},
          {{"sessionId": "away", "updatedAt": "2026-01-01T00:00:00Z", "cwd": "/elsewhere"}},
          {{"title": "no id"}}]}}}}]}}}})",
                       cwd_.string()));
  auto hits = list("claude", {"held"});
  ASSERT_TRUE(hits) << hits.error().fmt();
  // "held" and "away" carry the latest times of all, so they would lead the list if they were not
  // dropped. "old" and "tie" share a time and keep the order the agent gave them; "none" has no
  // time and sorts last.
  const std::vector<SessionHit> want = {
      {.id = "new", .title = "New", .updated_at = "2025-02-01T00:00:00Z"},
      {.id = "old", .title = "Old", .updated_at = "2025-01-01T00:00:00Z"},
      {.id = "tie", .title = "Tie", .updated_at = "2025-01-01T00:00:00Z"},
      {.id = "none", .title = "Untitled"},
  };
  EXPECT_EQ(*hits, want);
  EXPECT_EQ(received(), (std::vector<std::string>{"initialize v1", "initialized",
                                                  "session/list " + Json{{"cwd", cwd_.string()}}.dump()}));
  // The child is gone (killed and reaped) by the time the listing returns.
  EXPECT_TRUE(testing::live_children("fake-acp").empty());
}

TEST_F(AcpListing, VersionTwoIsAskedFirstAndRefusedOnAFreshChild) {
  const auto sessions = R"({"sessions": [{"sessionId": "s1"}]})";
  // Answers version 2: the listing stays on that child.
  scenario(
      fmt::format(R"({{"on": {{"initialize": [{{"result_for_version": {{"2": {{"protocolVersion": 2}}}}}}],
                                  "session/list": [{{"result": {}}}]}}}})",
                  sessions));
  auto hits = list("claude", {}, /*acp_v2=*/true);
  ASSERT_TRUE(hits) << hits.error().fmt();
  EXPECT_EQ(hits->size(), 1u);
  // Version 2 goes straight from `initialize` to the request; the `initialized` notification is
  // sent only after a version 1 answer.
  EXPECT_EQ(received(), (std::vector<std::string>{"initialize v2",
                                                  "session/list " + Json{{"cwd", cwd_.string()}}.dump()}));

  // Knows only version 1: a fresh child is introduced with it.
  stdfs::remove(fake_.log());
  scenario(
      fmt::format(R"({{"on": {{"initialize": [{{"result_for_version": {{"1": {{"protocolVersion": 1}}}}}}],
                                  "session/list": [{{"result": {}}}]}}}})",
                  sessions));
  hits = list("claude", {}, /*acp_v2=*/true);
  ASSERT_TRUE(hits) << hits.error().fmt();
  EXPECT_EQ(hits->size(), 1u);
  EXPECT_EQ(received(), (std::vector<std::string>{"initialize v2", "initialize v1", "initialized",
                                                  "session/list " + Json{{"cwd", cwd_.string()}}.dump()}));

  // Without the setting only version 1 is spoken.
  stdfs::remove(fake_.log());
  // The scenario still answers version 1 only, so a version 2 attempt would show up here as the
  // first message.
  hits = list("claude");
  ASSERT_TRUE(hits) << hits.error().fmt();
  EXPECT_EQ(received().front(), "initialize v1");
  EXPECT_TRUE(testing::live_children("fake-acp").empty());
}

TEST_F(AcpListing, SixtySessionsGiveTheFiftyNewest) {
  Json listed = Json::array();
  // The minutes give each session its own time, and the agent sends them oldest first. The result
  // therefore needs both the sort and the cut: s59 down to s10 is 50 entries, and cutting before
  // sorting would keep s00 to s49.
  for (int i = 0; i < 60; ++i) {
    listed.push_back(
        {{"sessionId", fmt::format("s{:02}", i)}, {"updatedAt", fmt::format("2025-01-01T00:{:02}:00Z", i)}});
  }
  scenario(R"({"on": {"initialize": [{"result": {"protocolVersion": 1}}],
                      "session/list": [{"result": {"sessions": )" +
           listed.dump() + "}}]}}");
  auto hits = list("claude");
  ASSERT_TRUE(hits) << hits.error().fmt();
  ASSERT_EQ(hits->size(), 50u);
  EXPECT_EQ(hits->front().id, "s59");
  EXPECT_EQ(hits->back().id, "s10");
}

TEST_F(AcpListing, DiskBackendsAreReadAndShapedLikeTheOthers) {
  // pi: 55 sessions, one held; the newest 50 of the rest come back, newest first.
  env_.set("PI_CODING_AGENT_DIR", (dir_ / "pi").string());
  for (int i = 0; i < 55; ++i) {
    write_file(
        dir_ / "pi" / "sessions" / "x" / fmt::format("{}.jsonl", i),
        header(fmt::format("p{:02}", i), cwd_, fmt::format("2025-01-01T00:{:02}:00Z", i)) + user(R"("go")"));
  }
  // The held p54 is the newest of p00 to p54. Removing it first leaves 54, of which p53 down to
  // p04 make 50; removing it after the cut would leave only 49.
  auto hits = list("pi", {"p54"});
  ASSERT_TRUE(hits) << hits.error().fmt();
  ASSERT_EQ(hits->size(), 50u);
  EXPECT_EQ(hits->front().id, "p53");
  EXPECT_EQ(hits->back().id, "p04");

  // grok: its own files, without the held ones.
  env_.set("GROK_HOME", (dir_ / "grok").string());
  std::string encoded = cwd_.string();
  // The sessions of a folder lie under its path with each slash encoded, so `/a/b` becomes
  // `%2Fa%2Fb`. The search can resume at the same position because the replacement contains no
  // slash.
  for (std::size_t at = encoded.find('/'); at != std::string::npos; at = encoded.find('/', at))
    encoded.replace(at, 1, "%2F");
  for (const char* id : {"g1", "g2"}) {
    // `id[1]` is the digit of the id, so g2 gets the title "T g2" and the date 2025-01-02.
    write_file(dir_ / "grok" / "sessions" / encoded / id / "summary.json",
               fmt::format(R"({{"generated_title":"T {}","last_active_at":"2025-01-0{}"}})", id, id[1]));
  }
  hits = list("grok", {"g1"});
  ASSERT_TRUE(hits) << hits.error().fmt();
  EXPECT_EQ(*hits, (std::vector<SessionHit>{{.id = "g2", .title = "T g2", .updated_at = "2025-01-02"}}));
  EXPECT_TRUE(fake_.received().empty());  // no program was asked
}

TEST_F(AcpListing, BackendsThatCannotListStartNothing) {
  // cline and gemini have no past sessions to list, even with a working program.
  cfg_.bin_overrides["cline"] = (dir_ / "claude-stub").string();
  cfg_.bin_overrides["gemini"] = (dir_ / "claude-stub").string();
  for (const char* id : {"cline", "gemini"}) {
    auto hits = list(id);
    ASSERT_TRUE(hits) << id;
    EXPECT_TRUE(hits->empty()) << id;
  }
  EXPECT_FALSE(stdfs::exists(runs_));
  // A backend speaking pi's protocol that is not pi has no listing either.
  backend::BackendSpec pi_like{.launch = backend::launch::Program{"pilike", {}},
                               .id = "pilike",
                               .name = "Pi like",
                               .speaks_pi = true,
                               .resumable = true};
  cfg_.bin_overrides["pilike"] = (dir_ / "claude-stub").string();
  // This spec is made by hand, so the call bypasses the fixture's `list()`, which looks a backend
  // up by its id. Reading from disk depends on the id being "pi", not on `speaks_pi`.
  auto hits = sessions::list(pi_like, cwd_, {.cfg = &cfg_, .paths = &paths_});
  ASSERT_TRUE(hits) << hits.error().fmt();
  EXPECT_TRUE(hits->empty());
  EXPECT_TRUE(fake_.received().empty());
}

// The option probe's conversation with the fake agent started directly.
class ConfigProbeTest : public ::testing::Test {
 protected:
  ConfigProbeTest() : fake_(dir_.path(), "{}") {}

  // Removing the log makes `methods()` cover this probe alone; a log that does not exist yet is no
  // error. The returned probe refers to the fixture through `start`, so it must not outlive the
  // test.
  ConfigProbe probe(const std::string& scenario_text, bool v2 = false) {
    write_file(fake_.scenario(), scenario_text);
    stdfs::remove(fake_.log());
    ConfigProbe p;
    // A function and not a running child, because a refused version 2 needs a second, fresh
    // process.
    p.start = [this] {
      return acp::spawn(fake_.program().string(), {fake_.scenario().string()}, fake_.env(), dir_.path());
    };
    p.name = "Fake";
    // Only sent to the agent as text in `session/new`. The child itself runs in the temporary
    // directory, so this folder need not exist.
    p.cwd = "/probe";
    p.v2 = v2;
    // Short, because a version 1 agent that announces no commands makes the probe wait this long.
    // A test that expects an announcement has to raise it.
    p.commands_wait = std::chrono::milliseconds(200);
    return p;
  }

  // The methods the agents received, each `initialize` with its protocol version.
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& line : fake_.received()) {
      const Json msg = Json::parse(line, nullptr, false);
      std::string method = msg.value("method", "");
      if (method == "initialize") method += fmt::format(" v{}", msg["params"].value("protocolVersion", 0));
      out.push_back(method);
    }
    return out;
  }

  TempDir dir_;
  FakeAgent fake_;
};

TEST_F(ConfigProbeTest, OptionsAndCommandsOfTheNewSession) {
  const Json cmds = Json::array({{{"name", "plan"}}});
  const Json update = {
      {"sessionId", "p1"},
      {"update", {{"sessionUpdate", "available_commands_update"}, {"availableCommands", cmds}}}};
  const std::string options = R"([{"configId": "model", "currentValue": "m1"}])";

  // Version 1: the commands come in a session update after the session opened, however long the
  // agent takes to send it.
  auto announcing = probe(fmt::format(R"({{"on": {{
      "initialize": [{{"result": {{"protocolVersion": 1}}}}],
      "session/new": [{{"result": {{"sessionId": "p1", "configOptions": {}}}}},
                      {{"notify": "session/update", "params": {{"sessionId": "p1", "update": {{"sessionUpdate": "agent_message_chunk"}}}}}},
                      {{"notify": "session/update", "params": {}}}]}}}})",
                                      options, update.dump()));
  // Replaces the short wait so that a slow machine does not lose the commands. The agent sends an
  // unrelated message chunk before them, which must be passed over without ending the wait.
  announcing.commands_wait = testing::kPatience;
  auto got = read_config(announcing);
  ASSERT_TRUE(got) << got.error().fmt();
  EXPECT_EQ(got->session_id, "p1");
  ASSERT_EQ(got->options.size(), 1u);
  // The agent names the key `configId`; the probe hands it on as `id`.
  EXPECT_EQ(got->options[0]["id"], "model");
  EXPECT_EQ(got->commands, std::vector<Json>(cmds.begin(), cmds.end()));
  EXPECT_EQ(methods(), (std::vector<std::string>{"initialize v1", "initialized", "session/new"}));
  // `session/new` is the last message of this conversation, so it is at the back. It has to be
  // read before the next `probe()` call deletes the log.
  const Json opened = Json::parse(fake_.received().back());
  EXPECT_EQ(opened["params"], (Json{{"cwd", "/probe"}, {"mcpServers", Json::array()}}));

  // Version 2 answered: the commands come with the session itself; a later update is not waited for.
  got = read_config(probe(R"({"on": {
      "initialize": [{"result_for_version": {"2": {"protocolVersion": 2}}}],
      "session/new": [{"result": {"sessionId": "p2", "availableCommands": [{"name": "review"}]}}]}})",
                          /*v2=*/true));
  ASSERT_TRUE(got) << got.error().fmt();
  EXPECT_EQ(got->session_id, "p2");
  EXPECT_EQ(got->commands, (std::vector<Json>{{{"name", "review"}}}));
  EXPECT_EQ(methods(), (std::vector<std::string>{"initialize v2", "session/new"}));

  // Version 2 refused: a fresh child speaks version 1; no commands announced within the wait.
  got = read_config(probe(R"({"on": {
      "initialize": [{"result_for_version": {"1": {"protocolVersion": 1}}}],
      "session/new": [{"result": {}}]}})",
                          /*v2=*/true));
  ASSERT_TRUE(got) << got.error().fmt();
  // An empty result from `session/new` is still a success: the id becomes an empty string and the
  // options an empty array, not null.
  EXPECT_EQ(got->session_id, "");
  EXPECT_TRUE(got->commands.empty());
  EXPECT_EQ(got->options, Json::array());
  EXPECT_EQ(methods(),
            (std::vector<std::string>{"initialize v2", "initialize v1", "initialized", "session/new"}));
  EXPECT_TRUE(testing::live_children("fake-acp").empty());
}

// An agent's refusal reaches the caller with its words, within the probe's own limit; only an
// agent that never answers meets a short one.
TEST_F(ConfigProbeTest, Failures) {
  const struct {
    std::string scenario;
    bool answers;
    // A refusal is worded as the agent's message, followed by `data.details` after a colon when
    // present: "sign in first: expired", but just "broken" without details.
    std::string want;
  } cases[] = {
      {R"({"on": {"initialize": [{"result": {"protocolVersion": 1}}],
                  "session/new": [{"error": {"code": -32000, "message": "sign in first", "data": {"details": "expired"}}}]}})",
       true, "Fake couldn't report its models: sign in first: expired"},
      {R"({"on": {"initialize": [{"error": {"code": -32000, "message": "broken"}}]}})", true,
       "Fake couldn't report its models: broken"},
      {R"({"on": {"initialize": [{"result": {"protocolVersion": 1}}], "session/new": [{"hang": true}]}})",
       false, "Fake took too long to report its models"},
      {R"({"on": {"initialize": [{"hang": true}]}})", false, "Fake took too long to report its models"},
  };
  for (const auto& c : cases) {
    auto p = probe(c.scenario);
    // The limit covers the whole conversation: silence at `initialize` and silence at
    // `session/new` end in the same message.
    if (!c.answers) p.limit = std::chrono::milliseconds(300);
    auto got = read_config(p);
    ASSERT_FALSE(got) << c.scenario;
    EXPECT_EQ(got.error().fmt(), c.want);
    // The child must be gone after a failure too, including one that was still hanging when the
    // limit ran out.
    EXPECT_TRUE(testing::live_children("fake-acp").empty()) << c.scenario;
  }
  // A program that cannot start.
  auto p = probe("{}");
  // Replaces only the start function, with a path at which no program exists. The rest of the
  // message depends on how the start failed, so only its beginning is compared.
  p.start = [this] { return acp::spawn((dir_ / "nothing").string(), {}, {}, dir_.path()); };
  auto got = read_config(p);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().fmt().starts_with("Fake couldn't report its models: ")) << got.error().fmt();
}

}  // namespace
}  // namespace talvo::sessions
