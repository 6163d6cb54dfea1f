/*
 * The tests drive the event bus through its two files: a test builds a `Bus` on a fresh temporary
 * root, emits, seeds or patches, then compares the answers with the raw bytes of `events.jsonl`
 * and `dedup-keys.txt`. Loading a second `Bus` from the same root plays the restart, since the
 * files are what the two share. An `emit` answer has two layers: an error, or a success that holds
 * the stored event, or nothing when the key was known. The event line is written before the key
 * line, so many tests break one of the two steps and check that neither leaves a trace. Later
 * tests share a bus between threads, and check reads from the log's end against a plain model that
 * walks the whole text.
 */
#include "wire/bus.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/common/text.h"
#include "base/system/fs.h"
#include "support/base/stderr_capture.h"
#include "support/base/temp_dir.h"
#include "support/fake_program.h"
#include "wire/bus_backfill.h"

namespace talvo::bus {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;

// Without a key the draft is never deduplicated, which is different from an empty key: "" is a
// real key. The subject and summary start empty, so whatever a stored event shows there was taken
// from `data`.
Draft draft(std::string topic, std::optional<std::string> key = std::nullopt, Json data = nullptr) {
  return Draft{std::move(topic), EventSource::cli("a-1"), {}, std::move(key), "", std::move(data)};
}

// A hand-written log line with a chosen id.
std::string line(std::string_view id, std::string_view rest = R"("topic":"t","source":{"kind":"cli"})") {
  // The id is pasted in without JSON escaping, which lets tests plant raw bytes such as \xff.
  // `rest` is a list of members without outer braces, and no line feed is added: `line("a")` gives
  // {"id":"a","ts":1,"topic":"t","source":{"kind":"cli"}}.
  return fmt::format(R"({{"id":"{}","ts":1,{}}})", id, rest);
}

// The order is kept and duplicates stay, so comparing the result checks the order of events as
// well as which ones came back.
std::vector<std::string> ids(const std::vector<BusEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.id);
  return out;
}

// Only the permission bits are kept, so the result compares directly with 0600. If `stat` fails,
// the zeroed struct yields 0 and the caller's comparison fails too.
mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Each test gets its own root directory. Every `load` builds an independent `Bus` from the files
// as they are at that moment, even while an earlier one is still alive, so a key it knows must
// have been on disk.
class BusTest : public ::testing::Test {
 protected:
  BusTest() { paths_.root = dir_.path(); }
  Bus load() const { return Bus::load(paths_); }
  stdfs::path events() const { return dir_.path() / "flows" / "events.jsonl"; }
  stdfs::path keys() const { return dir_.path() / "flows" / "dedup-keys.txt"; }
  // A file that cannot be read gives "<missing>", so a comparison with "" passes only for a file
  // that exists and is empty.
  std::string read(const stdfs::path& p) const { return fs::read_file(p).value_or("<missing>"); }

  testing::TempDir dir_;
  paths::Paths paths_;
};

TEST_F(BusTest, OneEventPerKeyAcrossRestarts) {
  Bus bus = load();
  EXPECT_FALSE(stdfs::exists(dir_.path() / "flows")) << "loading creates nothing";
  // The payload carries `task_id` and `title` while the draft's own subject and summary are empty;
  // the checks below show both being filled in from it.
  auto first = bus.emit(draft("task.created", "k1", Json{{"task_id", "t-1"}, {"title", "New task"}}));
  ASSERT_TRUE(first.has_value()) << first.error().fmt();
  ASSERT_TRUE(first->has_value());
  const BusEvent stored = **first;
  // This is the form of a random UUID: the third group starts with the version digit 4 and the
  // fourth with a variant digit from 8 to b.
  EXPECT_THAT(stored.id,
              ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_GT(stored.ts, 1'600'000'000'000u);
  EXPECT_EQ(stored.subject.task_id, "t-1");
  EXPECT_EQ(stored.summary, "New task");

  const std::string log = read(events());
  EXPECT_EQ(log, stored.to_line() + "\n");
  // The order of fields in a log line is pinned here. The prefix stops at the opening brace of
  // `data`, which leaves the order of the payload's members and whatever follows the payload open.
  EXPECT_THAT(log,
              ::testing::StartsWith(fmt::format(
                  R"({{"id":"{}","ts":{},"topic":"task.created","source":{{"kind":"cli","agent_id":"a-1"}},)"
                  R"("subject":{{"task_id":"t-1"}},"dedup_key":"k1","summary":"New task","data":{{)",
                  stored.id, stored.ts)));
  EXPECT_EQ(read(keys()), "k1\n");
  EXPECT_EQ(mode_of(events()), 0600u);
  EXPECT_EQ(mode_of(keys()), 0600u);

  // This draft has no payload, unlike the first one: the key alone decides that it is a repeat. A
  // repeat is a success with no event inside, not an error.
  auto second = bus.emit(draft("task.created", "k1"));
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());
  EXPECT_EQ(read(events()), log) << "a known key touches no file";
  EXPECT_EQ(read(keys()), "k1\n");

  Bus restarted = load();
  EXPECT_TRUE(restarted.seen("k1"));
  auto third = restarted.emit(draft("task.created", "k1"));
  ASSERT_TRUE(third.has_value());
  EXPECT_FALSE(third->has_value());
  EXPECT_EQ(ids(restarted.for_task("t-1")), std::vector<std::string>{stored.id});
  EXPECT_EQ(restarted.get_event(stored.id), stored);
  // The arguments are run id, node id, topic and count. A filter of nullopt matches everything,
  // and a count of 0 sets no limit.
  EXPECT_EQ(restarted.list_events(std::nullopt, std::nullopt, "task.created", 0),
            std::vector<BusEvent>{stored});
}

// The key file has one key per line with no quoting, so reading it must neither trim spaces nor
// skip blank lines; otherwise these keys would change or vanish at a restart.
TEST_F(BusTest, KeysAreExactBytesAndMayBeEmpty) {
  Bus bus = load();
  for (const char* key : {" spaced ", "spaced", ""}) {
    auto r = bus.emit(draft("x", key));
    ASSERT_TRUE(r.has_value() && r->has_value()) << key;
  }
  // The empty key is stored as a bare line feed, which is why the text ends with two of them.
  EXPECT_EQ(read(keys()), " spaced \nspaced\n\n");
  Bus restarted = load();
  for (const char* key : {" spaced ", "spaced", ""}) EXPECT_TRUE(restarted.seen(key)) << key;
  // Trimming just the right end of " spaced " would produce this key, so it must stay unknown.
  EXPECT_FALSE(restarted.seen(" spaced"));

  // Drafts without a key are never refused.
  auto a = bus.emit(draft("x"));
  auto b = bus.emit(draft("x"));
  ASSERT_TRUE(a.has_value() && a->has_value() && b.has_value() && b->has_value());
  EXPECT_NE((*a)->id, (*b)->id);
  // Emits without a key add nothing to the key file.
  EXPECT_EQ(read(keys()), " spaced \nspaced\n\n");
}

// A key with a line feed inside would read back as two keys, so `emit` answers an error and `seed`
// drops the input before anything is created on disk.
TEST_F(BusTest, RefusesAKeyWithALineBreak) {
  Bus bus = load();
  for (const char* key : {"a\nb", "a\r", "\n"}) {
    auto r = bus.emit(draft("x", key));
    ASSERT_FALSE(r.has_value()) << key;
    EXPECT_EQ(r.error().fmt(), "dedup key must be a single line");
    // The valid key comes first on purpose: one bad key makes `seed` refuse the whole batch, so
    // "fine" must not become known either.
    const std::string batch[] = {"fine", key};
    bus.seed(batch);
  }
  EXPECT_FALSE(stdfs::exists(dir_.path() / "flows")) << "nothing was written";
  EXPECT_FALSE(bus.seen("fine"));
}

TEST_F(BusTest, AFailedEventWriteRecordsNoKey) {
  // A regular file named `flows` keeps the bus from creating its folder, so the event append
  // fails. Loading still succeeds, and the failure shows up only in the answer of `emit`.
  testing::write_file(dir_.path() / "flows", "a file where the folder should be");
  Bus bus = load();
  auto r = bus.emit(draft("x", "k"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "io");
  EXPECT_FALSE(bus.seen("k"));
  // The same `Bus` object is used again once the obstacle is gone, so a failed emit must leave no
  // lasting state in memory that would block the retry.
  stdfs::remove(dir_.path() / "flows");
  auto again = bus.emit(draft("x", "k"));
  ASSERT_TRUE(again.has_value() && again->has_value()) << "the event was never stored, so it is not refused";
}

// An emit whose key cannot be appended is refused and leaves nothing: its event is cut back out of
// the log, byte for byte as the log was, and its key is not known, now or after a restart, so the
// client's retry is stored once the key file takes it.
TEST_F(BusTest, AnEmitWhoseKeyCannotBeWrittenLeavesNothing) {
  const std::string torn = R"({"id":"torn-1","ts":1,"topic":"t","sou)";
  // The three starting logs are no file at all, a complete line, and a complete line followed by a
  // torn one. The torn case is the hardest to undo: an append first ends the torn line with a line
  // feed, and that byte has to be cut back too.
  for (const std::string& before : {std::string(), line("whole") + "\n", line("whole") + "\n" + torn}) {
    SCOPED_TRACE(before);
    testing::TempDir dir;
    paths::Paths paths;
    paths.root = dir.path();
    const stdfs::path log = dir.path() / "flows" / "events.jsonl";
    const stdfs::path keys = dir.path() / "flows" / "dedup-keys.txt";
    if (!before.empty()) testing::write_file(log, before);
    // Creating the directory also creates `flows`, so the event append works and only the later
    // key append fails, with EISDIR, which is 21 on Linux.
    stdfs::create_directories(keys);  // a folder where the key file should be
    Bus bus = Bus::load(paths);
    auto refused = bus.emit(draft("x", "k"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), "io");
    EXPECT_EQ(refused.error().fmt(), "Is a directory (os error 21)");
    // For the first case either no log or an empty one is accepted; for the others every byte must
    // match, including the missing final line feed of the torn line.
    EXPECT_EQ(fs::read_file(log).value_or(""), before);
    EXPECT_FALSE(bus.seen("k"));
    EXPECT_FALSE(Bus::load(paths).seen("k"));

    stdfs::remove(keys);
    auto resent = bus.emit(draft("x", "k"));
    ASSERT_TRUE(resent.has_value() && resent->has_value()) << resent.error().fmt();
    Bus restarted = Bus::load(paths);
    EXPECT_TRUE(restarted.seen("k"));
    // The earlier lines have topic "t", so filtering on "x" shows just the emitted events. Exactly
    // one may be there: the refused attempt must not reappear beside the resent one.
    EXPECT_EQ(restarted.list_events(std::nullopt, std::nullopt, "x", 0), std::vector<BusEvent>{**resent});
  }
}

// A torn write (a full disk, a crash) leaves a last line without its line feed; the next line
// must not be glued to it, or an event that `emit` answered would never read again.
TEST_F(BusTest, ATornLastLineIsEndedBeforeTheNextLine) {
  const std::string torn = R"({"id":"torn-1","ts":1,"topic":"t","sou)";
  testing::write_file(events(), line("whole") + "\n" + torn);
  // "k1" has no line feed but still counts as a key when loaded. Appending "k2" without ending
  // that line first would turn both into the single key "k1k2".
  testing::write_file(keys(), "k0\nk1");
  Bus bus = load();
  auto stored = bus.emit(draft("x", "k2"));
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ(read(events()), line("whole") + "\n" + torn + "\n" + (*stored)->to_line() + "\n");
  EXPECT_EQ(bus.get_event((*stored)->id), **stored);
  // Once ended, the torn line is a line of its own that does not parse, so queries skip it and the
  // event after it stays readable.
  EXPECT_EQ(ids(bus.list_events(std::nullopt, std::nullopt, std::nullopt, 0)),
            (std::vector<std::string>{"whole", (*stored)->id}));
  EXPECT_EQ(read(keys()), "k0\nk1\nk2\n");
  Bus restarted = load();
  for (const char* key : {"k0", "k1", "k2"}) EXPECT_TRUE(restarted.seen(key)) << key;
  EXPECT_FALSE(restarted.seen("k1k2"));

  // The file is replaced behind the live bus. `seed` must therefore look at how the file ends now,
  // not at what it remembers, before it appends.
  testing::write_file(keys(), "s0");
  restarted.seed("s1");
  EXPECT_EQ(read(keys()), "s0\ns1\n");
}

// Sets the soft limit on the size of files this process writes; writing past it fails with
// EFBIG after whatever fits was written, as on a full disk.
class FileSizeLimit {
 public:
  // The order matters: the old limit is saved first, and the signal is ignored before the limit
  // drops. With the default action, SIGXFSZ would end the process instead of letting the write
  // return EFBIG.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lower = saved_;
    // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the soft
    // one again without special rights.
    lower.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lower);
  }
  // The limit goes back up before the signal handler returns, so no write can meet the low limit
  // with the default action in force. The limit covers the whole process, so keep these objects in
  // short scopes and read files after they end.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_signal_);
  }
  // Copying is off because each copy's destructor would restore the process-wide settings again,
  // at a moment of its own.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*old_signal_)(int) = SIG_DFL;
};

// An append that fails half-way answers its error and records no key, so the client's re-send is
// stored (and reads) instead of being taken for a duplicate.
TEST_F(BusTest, AnEventTornByAFullDiskIsNotDeduplicatedAway) {
  Bus bus = load();
  auto first = bus.emit(draft("x", "k0"));
  ASSERT_TRUE(first.has_value() && first->has_value());
  const std::uint64_t size = stdfs::file_size(events());
  // The draft is kept in a variable so that the very same event can be sent again. Its
  // 4000-character text makes the line far longer than the 100 bytes left for it below.
  const Draft big = draft("x", "k1", Json{{"text", std::string(4000, 'a')}});
  {
    // The log may grow by 100 bytes, so the write puts part of the line in the file and then
    // fails. This is a torn write rather than one that never started.
    FileSizeLimit limit(size + 100);
    auto failed = bus.emit(big);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code(), "io");
    EXPECT_EQ(failed.error().fmt(), "File too large (os error 27)");
  }
  EXPECT_EQ(stdfs::file_size(events()), size) << "what the torn write left is cut back";
  EXPECT_FALSE(bus.seen("k1"));
  EXPECT_EQ(read(keys()), "k0\n");

  auto resent = bus.emit(big);
  ASSERT_TRUE(resent.has_value() && resent->has_value());
  EXPECT_EQ(bus.get_event((*resent)->id), **resent);
  EXPECT_TRUE(load().seen("k1"));
  EXPECT_EQ(ids(load().list_events(std::nullopt, std::nullopt, std::nullopt, 0)),
            (std::vector<std::string>{(*first)->id, (*resent)->id}));
}

// A key line torn by a full disk is cut back with the emit's event: a start must never read the
// piece as a key of its own, which would refuse an emit that was never stored.
TEST_F(BusTest, AKeyTornByAFullDiskIsCutBack) {
  std::string known;
  // The key file must be larger than the event log, because one limit applies to both. These 200
  // lines make 5490 bytes, so under a limit of 5493 the event line still fits in the empty log and
  // only the key line is torn.
  for (int i = 0; i < 200; ++i) known += fmt::format("github:o/r:issue:{}:opened\n", i);
  testing::write_file(keys(), known);
  Bus bus = load();
  {
    // Three spare bytes let exactly "abc" of "abcdefgh" reach the file, which is the piece that a
    // restart must not find as a key.
    FileSizeLimit limit(known.size() + 3);
    auto failed = bus.emit(draft("x", "abcdefgh"));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().fmt(), "File too large (os error 27)");
  }
  EXPECT_EQ(read(keys()), known);
  // The log has to exist and be empty here: the event was written in full before its key failed,
  // and was then cut back.
  EXPECT_EQ(read(events()), "");
  Bus restarted = load();
  EXPECT_FALSE(restarted.seen("abc"));
  EXPECT_FALSE(restarted.seen("abcdefgh"));
}

// Keys that no request waits for (a GitHub poll's, those of events a start routes again) are known
// at once; when the key file cannot take them they are owed to it (said once), and written before
// the next key line or by the next `save_kept`, in their order.
TEST_F(BusTest, SeededKeysTheFileCannotTakeAreOwedToIt) {
  for (const bool by_emit : {true, false}) {
    SCOPED_TRACE(by_emit ? "written before an emit's key" : "written by save_kept");
    testing::TempDir dir;
    paths::Paths paths;
    paths.root = dir.path();
    const stdfs::path keys = dir.path() / "flows" / "dedup-keys.txt";
    // The key "stored" appears only in the log, while "s1" is also seeded below. That covers both
    // outcomes of `recall`: a key that is new to the bus, and one already known that must not be
    // owed twice.
    testing::write_file(dir.path() / "flows" / "events.jsonl",
                        line("e1", R"("topic":"t","source":{"kind":"cli"},"dedup_key":"stored")") + "\n" +
                            line("e2", R"("topic":"t","source":{"kind":"cli"},"dedup_key":"s1")") + "\n");
    stdfs::create_directories(keys);  // a folder where the key file should be
    Bus bus = Bus::load(paths);
    std::string said;
    {
      testing::StderrCapture capture;
      // Each of the three calls below runs into the unwritable key file. `seed` owes "s1" and
      // "s2", `recall` adds only "stored", and `save_kept` tries again without repeating the
      // message.
      const std::string batch[] = {"s1", "s2"};
      bus.seed(batch);
      bus.recall(bus.list_events(std::nullopt, std::nullopt, std::nullopt, 0));
      bus.save_kept();
      said = capture.text();
    }
    EXPECT_THAT(said, HasSubstr("event bus dedup keys: could not save (Is a directory (os error 21))"));
    // The first and the last match being at the same place means there is one match; the check
    // above already rules out none.
    EXPECT_EQ(said.find("could not save"), said.rfind("could not save")) << "said once:\n" << said;
    for (const char* key : {"s1", "s2", "stored"}) EXPECT_TRUE(bus.seen(key)) << key;
    auto known = bus.emit(draft("x", "stored"));
    ASSERT_TRUE(known.has_value());
    EXPECT_FALSE(known->has_value()) << "the key of a stored event refuses it again";

    stdfs::remove(keys);
    if (by_emit) {
      // The keys owed go in first and the emit's own key last, so the file keeps the order in
      // which the bus learned them.
      ASSERT_TRUE(bus.emit(draft("x", "k")).has_value());
      EXPECT_EQ(read(keys), "s1\ns2\nstored\nk\n");
    } else {
      bus.save_kept();
      EXPECT_EQ(read(keys), "s1\ns2\nstored\n");
    }
    bus.save_kept();
    Bus restarted = Bus::load(paths);
    for (const char* key : {"s1", "s2", "stored"}) EXPECT_TRUE(restarted.seen(key)) << key;
  }
}

// One line that is not UTF-8 costs only itself: the other events and keys still count, and one
// log line per read says lines were skipped.
TEST_F(BusTest, ALineThatIsNotUtf8IsSkippedAlone) {
  // This line names the same task as the good one, so `for_task` would return it if the line were
  // not skipped.
  const std::string bad =
      line("bad-\xff", R"("topic":"t","source":{"kind":"cli"},"subject":{"task_id":"t-1"})");
  const std::string good =
      line("good-1", R"("topic":"t","source":{"kind":"cli"},"subject":{"task_id":"t-1"})");
  // In UTF-8, \xc3 announces a two-byte character and "(" cannot be its second byte. The log thus
  // has two bad lines, with a good line after each.
  const std::string log = bad + "\n" + good + "\n" + "x\xc3(\n" + line("good-2") + "\n";
  testing::write_file(events(), log);
  testing::write_file(keys(), "k1\nk\xff\nk2\n");
  std::string said;
  {
    testing::StderrCapture capture;
    Bus bus = load();
    EXPECT_TRUE(bus.seen("k1"));
    EXPECT_TRUE(bus.seen("k2"));
    EXPECT_FALSE(bus.seen("k\xff"));
    EXPECT_EQ(bus.get_event("good-2")->id, "good-2");
    EXPECT_EQ(ids(bus.for_task("t-1")), std::vector<std::string>{"good-1"});
    EXPECT_EQ(ids(bus.list_events(std::nullopt, std::nullopt, std::nullopt, 0)),
              (std::vector<std::string>{"good-1", "good-2"}));
    // A count above the two readable events forces the read from the end to pass both bad lines,
    // so it reports the same number of skipped lines as a read from the start.
    EXPECT_EQ(ids(bus.list_events(std::nullopt, std::nullopt, std::nullopt, 5)),
              (std::vector<std::string>{"good-1", "good-2"}));
    // This patch is the fifth read of the log, after `get_event`, `for_task` and the two lists.
    // Adding or removing a query in this block changes the number expected below.
    bus.patch_event("good-2", [](BusEvent& e) { e.summary = "S"; });
    // The capture reads stderr on a thread of its own: wait until the last read's line is in.
    const std::string last = "bus: skipped 2 line(s) of " + events().string();
    ASSERT_TRUE(testing::eventually([&] {
      const std::string text = capture.text();
      std::size_t n = 0;
      for (auto at = text.find(last); at != std::string::npos; at = text.find(last, at + 1)) ++n;
      // At least five is enough for waiting; the exact number is checked once the text has been
      // taken. The key file is read just once, at load, so one message for it suffices.
      return n >= 5 && text.find("line(s) of " + keys().string()) != std::string::npos;
    }));
    said = capture.text();
  }
  auto count = [&](const std::string& needle) {
    std::size_t n = 0;
    for (auto at = said.find(needle); at != std::string::npos; at = said.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("bus: skipped 1 line(s) of " + keys().string() + " that are not valid UTF-8"), 1u) << said;
  EXPECT_EQ(count("bus: skipped 2 line(s) of " + events().string() + " that are not valid UTF-8"), 5u)
      << "once for each of the five reads: " << said;
  // The inner `load` reads the log again, but after the capture has ended, so its messages are not
  // in the counts above.
  EXPECT_EQ(read(events()),
            bad + "\n" + good + "\n" + "x\xc3(\n" + load().get_event("good-2")->to_line() + "\n")
      << "patching keeps the lines it cannot read, byte for byte";
}

// The bus's files are its own: a link planted in their place is neither written nor read through.
TEST_F(BusTest, LinksInPlaceOfTheBusFilesAreNotFollowed) {
  const stdfs::path victim = dir_.path() / "victim";
  testing::write_file(victim, "precious\n");
  stdfs::create_directories(events().parent_path());

  // The link points to an existing, writable file, so an append that followed it would succeed and
  // change the target. The refusal has to come from noticing the link.
  stdfs::create_symlink(victim, events());
  Bus bus = load();
  auto refused = bus.emit(draft("x", "k"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "io");
  EXPECT_THAT(refused.error().fmt(), HasSubstr(events().string() + " is a symbolic link"));
  EXPECT_FALSE(bus.seen("k")) << "nothing was stored, so a re-send must not be refused";
  EXPECT_EQ(bus.list_events(std::nullopt, std::nullopt, std::nullopt, 0), std::vector<BusEvent>{});
  stdfs::remove(events());

  stdfs::create_symlink(victim, keys());
  // The target now holds "k" as a valid key line. If loading followed the link, "k" would be known
  // and the emit below would be taken for a repeat.
  testing::write_file(victim, "k\n");
  Bus keyless = load();
  EXPECT_FALSE(keyless.seen("k")) << "keys are not read through a link";
  // The log's link is gone, so the event is written first and the key is refused after it. That is
  // why the log ends up existing but empty.
  auto unkeyed = keyless.emit(draft("x", "k"));
  ASSERT_FALSE(unkeyed.has_value());
  EXPECT_THAT(unkeyed.error().fmt(), HasSubstr(keys().string() + " is a symbolic link"));
  EXPECT_FALSE(keyless.seen("k"));
  EXPECT_EQ(read(events()), "") << "the event of the refused emit is cut back";
  EXPECT_TRUE(stdfs::is_symlink(keys()));

  // The rewrite's temporary file: the link is replaced, the log rewritten, the target untouched.
  testing::write_file(events(), line("e1") + "\n");
  // A patch writes the new log under this temporary name, so a link left there could lead the
  // rewrite into the target.
  stdfs::create_symlink(victim, dir_.path() / "flows" / "events.jsonl.tmp");
  keyless.patch_event("e1", [](BusEvent& e) { e.summary = "S"; });
  EXPECT_EQ(keyless.get_event("e1")->summary, "S");
  // `symlink_status` looks at the link itself. A plain `exists` would follow it and report on the
  // target instead.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir_.path() / "flows" / "events.jsonl.tmp")));
  EXPECT_EQ(read(victim), "k\n");
}

// Logs and key files left 0644 by older versions become private at the next append.
TEST_F(BusTest, AppendingMakesOlderFilesPrivate) {
  testing::write_file(events(), line("old") + "\n");
  testing::write_file(keys(), "old\n");
  ::chmod(events().c_str(), 0644);
  ::chmod(keys().c_str(), 0644);
  Bus bus = load();
  // The draft needs a new key so that both files get an append; without one the key file would
  // keep its old mode.
  ASSERT_TRUE(bus.emit(draft("x", "new")).has_value());
  EXPECT_EQ(mode_of(events()), 0600u);
  EXPECT_EQ(mode_of(keys()), 0600u);
}

// A query reads the log as it was when it was opened under the lock: an append or a rewrite after
// that neither shows up half-written nor disturbs the read.
TEST_F(BusTest, AnOpenedLogIsReadWholeAfterTheLockIsGone) {
  sync::Synchronized<Bus> bus(load());
  sync::Broadcast<protocol::Frame> channel(16);
  auto first = publish(bus, channel, draft("x", std::nullopt, Json{{"task_id", "t"}}));
  ASSERT_TRUE(first.has_value() && first->has_value());
  const std::string id = (*first)->id;

  // The lock is held only while the log is opened. The returned `Log` is used afterwards without
  // it, so it must not depend on the state of the bus.
  const Log opened = bus.with([](const Bus& b) { return b.open_log(); });
  auto later = publish(bus, channel, draft("x", std::nullopt, Json{{"task_id", "t"}}));
  ASSERT_TRUE(later.has_value() && later->has_value());
  // The patch rewrites the log, which is a different danger from the append before it: the opened
  // log must keep showing the old summary.
  bus.with([&](Bus& b) { b.patch_event(id, [](BusEvent& e) { e.summary = "patched"; }); });

  EXPECT_EQ(opened.get_event(id), **first);
  EXPECT_EQ(ids(opened.for_task("t")), std::vector<std::string>{id});
  // A count of 1 asks for the newest event. If the opened log could see the later append, it would
  // answer with that event instead of the first.
  EXPECT_EQ(ids(opened.list_events(std::nullopt, std::nullopt, std::nullopt, 1)),
            std::vector<std::string>{id});
  // The free functions open the log anew on each call, so they see both the patch and the later
  // event.
  EXPECT_EQ(get_event(bus, id)->summary, "patched");
  EXPECT_EQ(ids(for_task(bus, "t")), (std::vector<std::string>{id, (*later)->id}));
  EXPECT_EQ(list_events(bus, std::nullopt, std::nullopt, std::nullopt, 0).size(), 2u);
  EXPECT_EQ(Log().get_event(id), std::nullopt) << "no log: nothing found";
}

// Readers that share the bus with emitters always see whole events, and every stored event is
// found once its emit returned.
TEST_F(BusTest, ReadersAndEmittersShareTheBus) {
  sync::Synchronized<Bus> bus(load());
  sync::Broadcast<protocol::Frame> channel(4096);
  constexpr int kPerEmitter = 150;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    std::size_t seen = 0;
    while (!done.load()) {
      const auto events = list_events(bus, std::nullopt, std::nullopt, std::nullopt, 0);
      // This holds because no emit in this test fails: a refused emit would have its event cut
      // back out of the log.
      EXPECT_GE(events.size(), seen) << "the log only grows";
      seen = events.size();
    }
  });
  std::vector<std::thread> emitters;
  // The outer vector has its full size before a thread starts and is not resized afterwards. Each
  // emitter appends to its own inner vector, so no lock is needed for it.
  std::vector<std::vector<std::string>> stored(2);
  for (std::size_t t = 0; t < stored.size(); ++t) {
    // The index is captured by value because the loop changes it while the threads already run;
    // the bus, the channel and the results are shared by reference.
    emitters.emplace_back([&, t] {
      for (int i = 0; i < kPerEmitter; ++i) {
        // The keys run from "0-0" to "1-149" and do not repeat, so every emit must store an event
        // and the final count is 2 * 150 = 300.
        auto r = publish(bus, channel, draft("x", fmt::format("{}-{}", t, i)));
        ASSERT_TRUE(r.has_value() && r->has_value());
        stored[t].push_back((*r)->id);
        EXPECT_TRUE(get_event(bus, (*r)->id).has_value());
      }
    });
  }
  for (auto& e : emitters) e.join();
  // The flag is set only after all emitters have joined, so the reader keeps querying for as long
  // as events are being written.
  done = true;
  reader.join();
  EXPECT_EQ(list_events(bus, std::nullopt, std::nullopt, std::nullopt, 0).size(), 2u * kPerEmitter);
}

TEST_F(BusTest, CompletesSubjectAndSummaryFromThePayload) {
  // A blank summary is filled from the payload's `summary` or `text`, and a summary is cut to its
  // first line with runs of spaces made one: "From  data\nmore" becomes "From data". A summary
  // with only a tagged note ends up empty and does not fall back to the payload.
  struct Case {
    std::string summary;
    Json data;
    EventSubject subject;
    std::string want_summary;
    EventSubject want_subject;
  };
  // Subjects are completed, not replaced. Project "p0" from the draft stays first, "p1" and "p2"
  // are added and the empty id is dropped; a task id already set wins over the payload's. The
  // payload's `run_id` is not copied.
  const Case cases[] = {
      {"", Json{{"summary", "From  data\nmore"}}, {}, "From data", {}},
      {"  \t", Json{{"text", "T"}}, {}, "T", {}},
      {"  Own\nsecond ", Json{{"summary", "S"}}, {}, "Own", {}},
      {"<vesk>only a note</vesk>", Json{{"summary", "S"}}, {}, "", {}},
      {"", Json{{"task_id", "t"}, {"run_id", "r"}, {"project_ids", {"p1", ""}}, {"project_id", "p2"}},
       EventSubject{{"p0"}, std::nullopt, std::nullopt, "n"}, "",
       EventSubject{{"p0", "p1", "p2"}, "t", std::nullopt, "n"}},
      {"", Json{{"task_id", "other"}}, EventSubject{{}, "own", std::nullopt, std::nullopt}, "",
       EventSubject{{}, "own", std::nullopt, std::nullopt}},
  };
  Bus bus = load();
  for (const auto& c : cases) {
    auto r = bus.emit(Draft{"x", EventSource::user(), c.subject, std::nullopt, c.summary, c.data});
    ASSERT_TRUE(r.has_value() && r->has_value());
    EXPECT_EQ((*r)->summary, c.want_summary) << c.summary;
    EXPECT_EQ((*r)->subject, c.want_subject) << c.summary;
    // Completing the event only reads from the payload: `data` is stored as it was given.
    EXPECT_EQ((*r)->data, c.data);
  }
}

TEST_F(BusTest, SeedRecordsOnlyUnknownKeys) {
  Bus bus = load();
  bus.seed(std::vector<std::string>{});
  ASSERT_TRUE(bus.emit(draft("x", "a")).has_value());
  // With the file deleted, "a" is known only in memory. Any write by the next `seed` would create
  // the file again and show up.
  stdfs::remove(keys());
  bus.seed("a");
  EXPECT_FALSE(stdfs::exists(keys())) << "all known: no file is touched";
  // The known "a" is left out, while the "b" that comes twice in one batch is written twice. A
  // repeated line does no harm when keys are loaded, but the exact text is pinned.
  const std::string batch[] = {"b", "a", "c", "b"};
  bus.seed(batch);
  EXPECT_EQ(read(keys()), "b\nc\nb\n");
  EXPECT_TRUE(bus.seen("b") && bus.seen("c"));
  EXPECT_EQ(read(events()).find("\"b\""), std::string::npos) << "no events for seeded keys";
}

TEST_F(BusTest, FindsEventsByIdOrUniquePrefix) {
  // The first two ids share six characters, and the last line is exactly the first eight
  // characters of the first id. A lookup for "abcdef01" therefore cannot stop at the first line
  // that matches as a prefix.
  testing::write_file(events(), line("abcdef01-aaaa") + "\n" + line("abcdef02-bbbb") + "\n" +
                                    line("12345678-cccc") + "\n" + line("abcdef01") + "\n");
  const Bus bus = load();
  EXPECT_EQ(bus.get_event("12345678-cccc")->id, "12345678-cccc");
  EXPECT_EQ(bus.get_event("12345678")->id, "12345678-cccc");
  EXPECT_EQ(bus.get_event("123456")->id, "12345678-cccc");
  EXPECT_EQ(bus.get_event("12345"), std::nullopt) << "a prefix needs 6 characters";
  EXPECT_EQ(bus.get_event("abcdef"), std::nullopt) << "a shared prefix names nothing";
  EXPECT_EQ(bus.get_event("abcdef01")->id, "abcdef01") << "an exact id wins over an earlier prefix match";
  EXPECT_EQ(bus.get_event("zzzzzzzz"), std::nullopt);
}

TEST_F(BusTest, ListsWithFiltersAndACount) {
  std::string log;
  // Even numbers are "node.done", and numbers below 5 belong to node "a". Node "b" with
  // "node.done" leaves e6 and e8.
  for (int i = 0; i < 10; ++i) {
    log += line(fmt::format("e{}", i),
                fmt::format(
                    R"("topic":"{}","source":{{"kind":"flow"}},"subject":{{"run_id":"r1","node_id":"{}"}})",
                    i % 2 == 0 ? "node.done" : "node.started", i < 5 ? "a" : "b")) +
           "\n";
  }
  log += line("norun", R"("topic":"node.done","source":{"kind":"flow"})") + "\n";
  testing::write_file(events(), log);
  const Bus bus = load();
  EXPECT_EQ(bus.list_events("r1", std::nullopt, std::nullopt, 0).size(), 10u);
  // The count picks the newest events, but they come back in log order, oldest first.
  EXPECT_EQ(ids(bus.list_events("r1", std::nullopt, std::nullopt, 3)),
            (std::vector<std::string>{"e7", "e8", "e9"}));
  EXPECT_EQ(ids(bus.list_events(std::nullopt, std::nullopt, "node.done", 0)),
            (std::vector<std::string>{"e0", "e2", "e4", "e6", "e8", "norun"}));
  EXPECT_EQ(ids(bus.list_events("r1", "b", "node.done", 0)), (std::vector<std::string>{"e6", "e8"}));
  // Filters compare whole values, unlike the id lookup: "r" does not match run "r1".
  EXPECT_EQ(ids(bus.list_events("r", std::nullopt, std::nullopt, 0)), std::vector<std::string>{});
  EXPECT_EQ(bus.list_events(std::nullopt, std::nullopt, std::nullopt, 100).size(), 11u);
}

// Lines a query cannot read are skipped, and patching keeps them; older lines read through the
// mapping and come back in the current layout only when patched.
TEST_F(BusTest, BadAndOlderLinesInTheLog) {
  const std::string older_task =
      R"({"id":"old-1","ts":5,"topic":"task.note","source":"runtime","task_id":"t-1","payload":{"text":"Older"}})";
  const std::string older_other = R"({"id":"old-2","ts":6,"topic":"run.done","source":"flow","run_id":"r9"})";
  const std::string escaped =
      R"({"id":"esc","ts":7,"topic":"x","source":{"kind":"cli"},"subject":{"task_id":"\u0074-1"}})";
  // The task id is only in the payload here, so finding this event by task means completing the
  // subject on reading as well as on storing.
  const std::string by_payload =
      line("pay", R"("topic":"x","source":{"kind":"cli"},"data":{"task_id":"t-1"})");
  // Five lines can be read: old-1, crlf, old-2, esc and pay. The line with id "nots" is valid JSON
  // but has no topic or source, and does not count as an event.
  const std::string log = "\n" + older_task + "\r\n" + "not json\n" + R"({"id":"nots","ts":1})" + "\n\n" +
                          line("crlf", R"("topic":"x","source":{"kind":"cli"},"subject":{"task_id":"t-1"})") +
                          "\r\n" + older_other + "\n" + escaped + "\n" + by_payload;  // no final line feed
  testing::write_file(events(), log);
  Bus bus = load();
  EXPECT_EQ(ids(bus.for_task("t-1")), (std::vector<std::string>{"old-1", "crlf", "esc", "pay"}));
  EXPECT_EQ(bus.get_event("old-1")->summary, "Older");
  EXPECT_EQ(bus.get_event("pay")->id, "pay");
  EXPECT_EQ(bus.list_events(std::nullopt, std::nullopt, std::nullopt, 0).size(), 5u);
  EXPECT_EQ(ids(bus.list_events(std::nullopt, std::nullopt, std::nullopt, 3)),
            (std::vector<std::string>{"old-2", "esc", "pay"}));
  // The filter applies before the count. The one "task.note" event is near the start, so the
  // search has to go past newer events instead of giving up after the last line.
  EXPECT_EQ(ids(bus.list_events(std::nullopt, std::nullopt, "task.note", 1)),
            std::vector<std::string>{"old-1"});

  bus.patch_event("missing", [](BusEvent& e) { e.summary = "never"; });
  EXPECT_EQ(read(events()), log) << "no match: the file is not rewritten";

  bus.patch_event("old-1", [](BusEvent& e) { flow::apply_outcome_backfill(e, "Done", "c1"); });
  auto patched = bus.get_event("old-1");
  ASSERT_TRUE(patched.has_value());
  EXPECT_EQ(patched->data, (Json{{"text", "Older"}, {"reply_summary", "Done"}, {"checkpoint", "c1"}}));
  EXPECT_EQ(patched->source, EventSource::task());
  // Only old-1 moves to the current layout; old-2 keeps its older form. The rewrite also ends
  // every line with a plain line feed, so the "\r" after crlf is gone and the last line gains the
  // ending it lacked.
  const std::string want =
      "\n" + patched->to_line() + "\n" + "not json\n" + R"({"id":"nots","ts":1})" + "\n\n" +
      line("crlf", R"("topic":"x","source":{"kind":"cli"},"subject":{"task_id":"t-1"})") + "\n" +
      older_other + "\n" + escaped + "\n" + by_payload + "\n";
  EXPECT_EQ(read(events()), want);
  EXPECT_EQ(mode_of(events()), 0600u);
  EXPECT_FALSE(stdfs::exists(dir_.path() / "flows" / "events.jsonl.tmp"));
}

// The lines of a whole log as its readers cut them: at each line feed, a "\r" before it dropped,
// nothing after a final line feed.
std::vector<std::string> whole_lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    std::string_view piece = text.substr(0, eol);
    // A final line feed leaves an empty rest, which ends the loop without an extra piece, while an
    // empty line in the middle is kept: "a\r\n\nb" gives "a", "" and "b".
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (piece.ends_with('\r')) piece.remove_suffix(1);
    out.emplace_back(piece);
  }
  return out;
}

// A log read whole and its lines walked, which is how the queries from the end must answer.
class WholeLog {
 public:
  explicit WholeLog(std::string_view text) {
    for (const auto& piece : whole_lines(text)) {
      auto e = BusEvent::parse(piece);
      // Lines that do not parse keep their place in the list with an empty event, so an index
      // always stands for a line of the log.
      lines_.push_back(Line{text::is_utf8(piece), e ? std::optional<BusEvent>(std::move(*e)) : std::nullopt});
    }
  }
  // The events after the last event with the mark (all of them for no mark), none when no event
  // has it.
  std::optional<std::vector<BusEvent>> after(std::string_view mark) const {
    std::size_t from = 0;
    if (!mark.empty()) {
      std::size_t at = lines_.size();
      // The index is lowered after the comparison, so a match on the first line stops at 0, while
      // a search without a match wraps round to the largest value. The check below tells these two
      // apart.
      while (at-- > 0 && !(lines_[at].utf8 && lines_[at].event && lines_[at].event->id == mark)) {
      }
      // A mark that is not found gives nullopt. A mark on the last event gives an empty list, and
      // callers can tell the two answers apart.
      if (at == static_cast<std::size_t>(-1)) return std::nullopt;
      from = at + 1;
    }
    std::vector<BusEvent> out;
    for (std::size_t i = from; i < lines_.size(); ++i) {
      if (lines_[i].utf8 && lines_[i].event) out.push_back(*lines_[i].event);
    }
    return out;
  }
  std::optional<std::string> last_id() const {
    for (std::size_t i = lines_.size(); i-- > 0;) {
      if (lines_[i].event) return lines_[i].event->id;
    }
    return std::nullopt;
  }
  std::vector<BusEvent> newest(std::size_t count) const {
    std::vector<BusEvent> out;
    // The walk goes backwards and inserts at the front, so the newest events are chosen but
    // returned oldest first, as `list_events` does.
    for (std::size_t i = lines_.size(); i-- > 0 && out.size() < count;) {
      if (lines_[i].utf8 && lines_[i].event) out.insert(out.begin(), *lines_[i].event);
    }
    return out;
  }

 private:
  struct Line {
    bool utf8;
    std::optional<BusEvent> event;
  };
  std::vector<Line> lines_;
};

// The queries that seek from the end read back from it in blocks, and answer as a read of the
// whole log would, wherever the mark is and whatever the lines around it are.
TEST_F(BusTest, QueriesFromTheEndAnswerAsAWholeReadDoes) {
  std::string many;  // events over a few blocks
  // With this filler a line is about 265 bytes long, and the 600 lines come to roughly 160 KB.
  const std::string filler(200, 'y');
  for (int i = 0; i < 600; ++i) {
    many +=
        line(fmt::format("e{}", i), R"("topic":"t","source":{"kind":"cli"},"data":")" + filler + "\"") + "\n";
  }
  const std::string long_data(150'000, 'x');  // longer than several blocks
  const std::string long_line =
      line("long", R"("topic":"t","source":{"kind":"cli"},"data":")" + long_data + "\"");
  // An empty mark asks for all events. Marks such as "e1" and "e5" also begin other ids, like e199
  // and e599, so they check that a mark matches a whole id. "torn" appears in the text of a line
  // that does not parse, and must not be found.
  const struct {
    const char* name;
    std::string log;
    std::vector<std::string> marks;
  } cases[] = {
      {"an empty log", "", {"", "a"}},
      {"only line feeds", "\n\n\r\n", {"", "a"}},
      {"one line without a line feed", line("a"), {"", "a", "b"}},
      {"the mark on the last line", many, {"e599", "e598", ""}},
      {"the mark far back", many, {"e0", "e1", "e300"}},
      {"the mark absent", many, {"e600", "e6000"}},
      {"a torn last line", many + R"({"id":"torn","ts":1,"to)", {"e599", "torn", "e0"}},
      {"a last line without a line feed after the mark", many + line("tail"), {"e599", "tail"}},
      {"lines of every kind",
       "\n" + line("a") + "\r\n" + "not json\n\n" + line("b") + "\n" + "{\"id\":\"c\xff\",\"ts\":1}\n" +
           line("c", R"("topic":"t","source":{"kind":"cli"},"data":{"x":"\u0063"})") + "\r\n\r\n",
       {"a", "b", "c", "\\u0063", ""}},
      {"a line not UTF-8 holding the mark",
       line("m") + "\n" + "{\"id\":\"m\",\"ts\":1,\"x\":\"\xff\"}\n" + line("n") + "\n",
       {"m", "n"}},
      {"the mark twice: the later one counts",
       line("d") + "\n" + line("x") + "\n" + line("d") + "\n" + line("y"),
       {"d", "x"}},
      {"the mark in another event's data",
       line("p") + "\n" + line("q", R"("topic":"t","source":{"kind":"cli"},"data":"p")") + "\n",
       {"p", "q"}},
      {"lines longer than a block",
       long_line + "\n" + many + long_line + "\n" + line("z") + "\n" + long_line,
       {"long", "z", "e5", "missing"}},
  };
  for (const auto& c : cases) {
    testing::write_file(events(), c.log);
    const Log log = load().open_log();
    const WholeLog whole(c.log);
    for (const auto& mark : c.marks)
      EXPECT_EQ(log.after(mark), whole.after(mark)) << c.name << " / mark " << mark;
    EXPECT_EQ(log.last_id(), whole.last_id()) << c.name;
    // The largest count exceeds the number of events in every case, so it reads back to the start.
    // Zero is left out because the two sides differ on it: `list_events` takes it as no limit,
    // `newest` returns nothing.
    for (const std::size_t count : {1, 3, 5000}) {
      EXPECT_EQ(log.list_events(std::nullopt, std::nullopt, std::nullopt, count), whole.newest(count))
          << c.name << " / count " << count;
    }
  }
}

TEST_F(BusTest, PatchChangesEveryEventWithTheId) {
  testing::write_file(events(), line("same") + "\n" + line("other") + "\n" + line("same") + "\n");
  Bus bus = load();
  // The change is applied to each matching line in turn, so a callback must be ready to run more
  // than once.
  bus.patch_event("same", [](BusEvent& e) { e.summary = "S"; });
  const auto all = bus.list_events(std::nullopt, std::nullopt, std::nullopt, 0);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].summary, "S");
  EXPECT_EQ(all[1].summary, "");
  EXPECT_EQ(all[2].summary, "S");
}

// A patch rewrites only the lines of the event: every other byte of the log is kept as it was,
// and a line that names the id elsewhere, or writes it with an escape, is told apart by reading it.
TEST_F(BusTest, APatchKeepsEveryOtherLineByteForByte) {
  // The expected line goes through the same parsing and writing as a patched one, because a
  // patched line is written anew in the current layout rather than edited in place.
  const auto patched = [](const std::string& text) {
    auto e = BusEvent::parse(text);
    EXPECT_TRUE(e.has_value()) << text;
    e->summary = "S";
    return e->to_line();
  };
  const std::string same = line("same");
  // The odd spaces would disappear if this line were parsed and written again, so they reveal any
  // rewrite of an event that was not patched.
  const std::string spaced = R"({"id" : "other", "ts":1,  "topic":"t","source":{"kind":"cli"}})";
  const std::string named = line("other", R"("topic":"t","source":{"kind":"cli"},"summary":"like same")");
  const std::string escaped = R"({"id":"s\u0061me","ts":1,"topic":"t","source":{"kind":"cli"}})";
  const std::string quoted = line("other", R"("topic":"t","source":{"kind":"cli"},"summary":"a \"same\" b")");
  struct Case {
    std::string name;
    std::string log;
    std::string want;
  };
  // Only the last line of a log can lack its line feed, and it gets one in the rewrite, as the
  // first case shows.
  const Case cases[] = {
      {"the last line without a line feed", spaced + "\n" + same, spaced + "\n" + patched(same) + "\n"},
      {"empty lines and lines of other events",
       "\n" + spaced + "\n\n" + same + "\n\n" + named + "\nnot json same\n",
       "\n" + spaced + "\n\n" + patched(same) + "\n\n" + named + "\nnot json same\n"},
      {"an id written with an escape", quoted + "\n" + escaped + "\n" + spaced + "\n",
       quoted + "\n" + patched(escaped) + "\n" + spaced + "\n"},
      {"the first line, twice", same + "\n" + same + "\n", patched(same) + "\n" + patched(same) + "\n"},
      {"a line that is not UTF-8", spaced + "\n\xff same\n" + same + "\n",
       spaced + "\n\xff same\n" + patched(same) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(events(), c.log);
    Bus bus = load();
    bus.patch_event("same", [](BusEvent& e) { e.summary = "S"; });
    EXPECT_EQ(read(events()), c.want);
  }
}

// Every event the bus stores carries the mark of a turn's report, set only for a report; a patch
// keeps a line marked as it was, and a line written before the mark was kept unmarked.
TEST_F(BusTest, EveryStoredEventIsMarkedAndAPatchKeepsTheMarkAsItWas) {
  const Json report_data{{"to", "w"}, {"text", "r"}, {"notify", "done"}};
  // This line has the shape of a report but no mark, so what it is can only be told from its
  // topic, source and payload.
  testing::write_file(events(), line("older", R"("topic":"message","source":{"kind":"cli","agent_id":"a-1"},)"
                                              R"("subject":{},"summary":"r","data":)" +
                                                  report_data.dump()) +
                                    "\n");
  Bus bus = load();
  // This message has the same payload as the report below but is emitted as an ordinary draft.
  // Judged by shape it would pass for a report, so the false mark has to be stored and believed.
  auto message = bus.emit(Draft{"message", EventSource::cli("a-1"), {}, std::nullopt, "", report_data});
  auto report = bus.emit(turn_report("a-1", "w", "r", "done"));
  ASSERT_TRUE(message && *message && report && *report);
  EXPECT_EQ((*message)->turn_report, false);
  EXPECT_EQ((*report)->turn_report, true);
  for (const std::string& id : {std::string("older"), (*message)->id, (*report)->id})
    bus.patch_event(id, [](BusEvent& e) { e.summary = "patched"; });
  const auto stored = bus.list_events(std::nullopt, std::nullopt, std::nullopt, 0);
  ASSERT_EQ(stored.size(), 3u);
  // The mark has three states, and nullopt must not turn into false when a line is rewritten: an
  // unmarked event is judged by its shape, one marked false is not.
  const std::optional<bool> marks[] = {std::nullopt, false, true};
  for (std::size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(stored[i].summary, "patched");
    EXPECT_EQ(stored[i].turn_report, marks[i]) << stored[i].id;
  }
  EXPECT_TRUE(is_turn_report(stored[0])) << "an unmarked line is known by its shape";
  EXPECT_FALSE(is_turn_report(stored[1]));
  EXPECT_TRUE(is_turn_report(stored[2]));
}

TEST_F(BusTest, PublishBroadcastsOneSortedEventPerStoredEvent) {
  sync::Synchronized<Bus> bus(load());
  sync::Broadcast<protocol::Frame> channel(16);
  // The subscription is taken before the first publish so that it can receive that event's frame.
  auto sub = channel.subscribe();

  // The payload's members are given out of order on purpose, so that the sorted frame below
  // differs from the order written here.
  auto first = publish(bus, channel, draft("note", "k", Json{{"zeta", 1}, {"alpha", 2}}));
  ASSERT_TRUE(first.has_value() && first->has_value());
  auto second = publish(bus, channel, draft("note", "k"));
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());
  auto refused = publish(bus, channel, draft("note", "a\nb"));
  EXPECT_FALSE(refused.has_value());

  auto got = sub.try_recv();
  ASSERT_TRUE(got.has_value());
  // What the subscription hands over is a variant, and `get_if` gives null when it holds something
  // other than a frame.
  const auto* frame = std::get_if<std::shared_ptr<const protocol::Frame>>(&*got);
  ASSERT_NE(frame, nullptr);
  const protocol::Event* event = (*frame)->as_event();
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->method, "bus.event");
  EXPECT_EQ(event->v, protocol::PROTOCOL);
  EXPECT_EQ(event->params, (*first)->to_json());
  // In the frame, members are in alphabetical order at every level, from "data" to "ts". The log
  // line instead starts with the id, so the two texts of one event are not interchangeable.
  EXPECT_THAT(
      (*frame)->to_line(),
      HasSubstr(fmt::format(R"("params":{{"data":{{"alpha":2,"zeta":1}},"dedup_key":"k","id":"{}",)"
                            R"("source":{{"agent_id":"a-1","kind":"cli"}},"subject":{{}},"summary":"",)"
                            R"("topic":"note","ts":{}}})",
                            (*first)->id, (*first)->ts)));
  EXPECT_FALSE(sub.try_recv().has_value()) << "a known key or a refusal sends nothing";
  // Of the three publishes, only the first reached the log; together with the single frame above,
  // this shows one broadcast per stored event.
  EXPECT_EQ(bus.with([](const Bus& b) {
    return b.list_events(std::nullopt, std::nullopt, std::nullopt, 0).size();
  }),
            1u);
}

}  // namespace
}  // namespace talvo::bus
