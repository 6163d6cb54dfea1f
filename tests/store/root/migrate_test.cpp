/*
 * Runs the migration of a legacy data root on real files in temporary folders and compares the
 * trees before and after. Apart from the table of skipped names, the tests build the roots, start
 * a migration, and check its outcome, its error text and what lies on disk. Together they pin the
 * path of a run: it first decides whether a copy is due, fills a talvo.migrating folder beside the
 * target, and then puts that folder in the target's place. The legacy root must stay untouched,
 * and a failed run must not leave a half-filled target.
 */
#include "store/root/migrate.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/system/fs.h"
#include "support/base/stderr_capture.h"
#include "support/base/temp_dir.h"
#include "support/base/without_root.h"

namespace talvo::migrate {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;

// A Unix socket file at `path`; listening when `listen` (a live runtime), else closed at once (a
// socket a dead runtime left behind).
int make_socket(const stdfs::path& path, bool listening) {
  // strncpy writes no ending zero when the source fills its limit, so the zeroed struct and the
  // one byte held back keep the path terminated.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // bind creates the socket file and close does not remove it, which is how a dead socket is left
  // on disk.
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << path;
  if (listening) {
    // The kernel completes waiting connections by itself, so a connect succeeds although accept is
    // never called here.
    EXPECT_EQ(::listen(fd, 4), 0);
    // The caller owns this descriptor and must keep it open for as long as the socket has to look
    // alive.
    return fd;
  }
  ::close(fd);
  return -1;
}

// Every entry under `root` (links not followed): its kind, permission bits and contents.
void list_into(const stdfs::path& root, const stdfs::path& dir, std::map<std::string, std::string>& out) {
  // With an error code the iterator starts at its end on failure, so a missing folder lists as
  // empty instead of throwing.
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(dir, ec)) {
    const auto rel = e.path().lexically_relative(root).string();
    // The status of the link itself is taken, so a dead link is listed like any other entry.
    const auto st = stdfs::symlink_status(e.path());
    const auto bits = static_cast<unsigned>(st.permissions()) & 0777u;
    switch (st.type()) {
      case stdfs::file_type::regular:
        out[rel] = fmt::format("file {:o} {}", bits, fs::read_file(e.path()).value_or("?"));
        break;
      case stdfs::file_type::directory:
        // Folders are recorded without their permission bits, so tree comparisons do not depend on
        // them.
        out[rel] = "dir";
        // The root is passed down unchanged to keep keys relative to it, such as tasks/t1/plans.
        list_into(root, e.path(), out);
        break;
      case stdfs::file_type::symlink: out[rel] = "link " + stdfs::read_symlink(e.path()).string(); break;
      default: out[rel] = "special"; break;
    }
  }
}

// A snapshot that can be compared with ==; the root itself is not an entry in it.
std::map<std::string, std::string> tree(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  list_into(root, root, out);
  return out;
}

void write(const stdfs::path& path, const std::string& text, stdfs::perms perms = stdfs::perms(0644)) {
  testing::write_file(path, text);
  // Setting the bits after the file exists makes them exact, whatever the process umask took away
  // at creation.
  stdfs::permissions(path, perms);
}

// Both roots are siblings in one temporary folder, so a staging folder or lock file made beside
// the target shows up in top().
class MigrateTest : public ::testing::Test {
 protected:
  stdfs::path legacy() const { return dir_.path() / "vesk"; }
  stdfs::path current() const { return dir_.path() / "talvo"; }
  std::vector<std::string> top() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir_.path())) out.push_back(e.path().filename().string());
    // Directory order is unspecified, and the tests compare against a sorted list.
    std::ranges::sort(out);
    return out;
  }
  // A legacy data root with something of every kind.
  void fill_legacy() {
    // Ten regular files from this list are to be copied. The .tmp file and the log inside
    // flows/logs are not, while the plain file named logs is.
    write(legacy() / "registry.json", "{\"projects\":[]}", stdfs::perms(0600));
    write(legacy() / "settings.json", "{}");
    write(legacy() / "tasks" / "t1" / "plans" / "p.json", "plan");
    write(legacy() / "tasks" / "t1" / "state.json.tmp", "half");
    write(legacy() / "flows" / "events.jsonl", "line\n");
    write(legacy() / "flows" / "dedup-keys.txt", "key\n");
    write(legacy() / "agents" / "a1.json", "handle");
    write(legacy() / "agents" / "a1.transcript.json", "transcript");
    write(legacy() / "agents" / "notes.txt", "notes");
    write(legacy() / "bin" / "tool", "#!/bin/sh\n", stdfs::perms(0755));
    write(legacy() / "logs", "a file named logs is kept");
    write(legacy() / "flows" / "logs" / "run.log", "a folder named logs is not");
    stdfs::create_symlink("registry.json", legacy() / "link");
    stdfs::create_symlink("nowhere", legacy() / "dead");
    stdfs::create_directories(legacy() / "empty");
    // These are ordinary files, even daemon.sock, so they must be skipped by name and not by type.
    // The lock under tasks/t1 shows that the rule holds below the top level too.
    for (const char* skipped : {"runtime.lock", "procs.json", "pending-focus.json", "talvo.pid", "x.tmp",
                                ".migrated-from-vesk", "tasks/t1/db.lock", "daemon.sock"}) {
      write(legacy() / skipped, "skip me");
    }
    make_socket(legacy() / "vesk.sock", /*listening=*/false);
    // Opening a pipe for reading waits for a writer, so a copy that tried to read this one would
    // hang.
    ASSERT_EQ(::mkfifo((legacy() / "pipe").c_str(), 0600), 0);
  }

  testing::TempDir dir_;
};

TEST_F(MigrateTest, CopiesTheLegacyTreeOnceAndLeavesItUnchanged) {
  fill_legacy();
  const auto before = tree(legacy());
  auto result = migrate_from_vesk(legacy(), current());
  ASSERT_TRUE(result.has_value()) << result.error().fmt();
  const auto* migrated = std::get_if<Migrated>(&result->value);
  ASSERT_NE(migrated, nullptr);
  // The ten regular files plus the two links, dead one included; folders are not counted.
  EXPECT_EQ(migrated->files, 12u);
  // vesk.sock exists but no one listens on it, so the file alone does not count as a running
  // runtime.
  EXPECT_FALSE(migrated->vesk_was_running);
  EXPECT_EQ(result->log_message(), fmt::format("migrated 12 file(s) from {} to {} (vesk_was_running=false)",
                                               legacy().string(), current().string()));

  auto copied = tree(current());
  // The marker holds the time of the run, so it is taken out of the exact comparison and matched
  // by pattern below.
  const std::string marker = copied.at(".migrated-from-vesk");
  copied.erase(".migrated-from-vesk");
  // Files that hold keys, secrets or conversation text become private; the rest keep their bits.
  const std::map<std::string, std::string> want = {
      {"registry.json", "file 600 {\"projects\":[]}"},
      {"settings.json", "file 600 {}"},
      {"tasks", "dir"},
      {"tasks/t1", "dir"},
      {"tasks/t1/plans", "dir"},
      {"tasks/t1/plans/p.json", "file 644 plan"},
      {"flows", "dir"},
      {"flows/events.jsonl", "file 600 line\n"},
      {"flows/dedup-keys.txt", "file 600 key\n"},
      {"agents", "dir"},
      {"agents/a1.json", "file 600 handle"},
      {"agents/a1.transcript.json", "file 600 transcript"},
      {"agents/notes.txt", "file 644 notes"},
      {"bin", "dir"},
      {"bin/tool", "file 755 #!/bin/sh\n"},
      {"logs", "file 644 a file named logs is kept"},
      {"link", "link registry.json"},
      {"dead", "link nowhere"},
      {"empty", "dir"},
  };
  EXPECT_EQ(copied, want);
  // Doubled braces are fmt's escape for single ones. The pattern must match the whole entry, so an
  // extra field in the marker would fail here; the permission bits are left open.
  EXPECT_THAT(
      marker,
      ::testing::MatchesRegex(fmt::format(
          "file [0-7]+ \\{{\n  \"from\": \"{}\",\n  \"at\": \"[0-9]{{4}}-[0-9]{{2}}-[0-9]{{2}}T[0-9]{{2}}:"
          "[0-9]{{2}}:[0-9]{{2}}Z\",\n  \"vesk_was_running\": false\n\\}}\n",
          legacy().string())));
  // The marker must also read back through its own type, not just look right as text.
  auto record = json::from_str<MigrationMarker>(fs::read_file(current() / ".migrated-from-vesk").value());
  ASSERT_TRUE(record.has_value()) << record.error().fmt();
  EXPECT_EQ(record->from, legacy().string());

  EXPECT_EQ(tree(legacy()), before) << "the legacy data root is only read";
  EXPECT_EQ(top(), (std::vector<std::string>{"talvo", "vesk"})) << "no staging folder or lock file left";

  // The marker written by the first run is what stops the second, which then has no message to
  // log.
  auto again = migrate_from_vesk(legacy(), current());
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(std::holds_alternative<AlreadyMigrated>(again->value));
  EXPECT_EQ(again->log_message(), std::nullopt);
}

TEST_F(MigrateTest, OutcomesWithoutACopy) {
  struct Case {
    const char* what;
    void (*setup)(const stdfs::path& legacy, const stdfs::path& current);
    std::size_t outcome;  // index into MigrationOutcome's variant
  };
  // Index 3 means there is nothing to copy, 2 that the target already holds data of its own, and 1
  // that the marker is present.
  const Case cases[] = {
      {"no legacy data root", [](const stdfs::path&, const stdfs::path&) {}, 3},
      {"legacy data root is a file", [](const stdfs::path& l, const stdfs::path&) { write(l, "x"); }, 3},
      {"legacy holds only what is never copied",
       [](const stdfs::path& l, const stdfs::path&) {
         // Folders do not count as content: a, deep and empty hold no entry that may be copied, so
         // the whole root is treated as empty.
         write(l / "runtime.lock", "");
         write(l / "a" / "b.lock", "");
         write(l / "logs" / "x.log", "");
         write(l / "deep" / "logs" / "y.log", "");
         stdfs::create_directories(l / "empty" / "emptier");
         make_socket(l / "s", false);
         ASSERT_EQ(::mkfifo((l / "p").c_str(), 0600), 0);
       },
       3},
      {"current holds settings.json",
       [](const stdfs::path& l, const stdfs::path& c) {
         // The legacy root has a file worth copying in this and the next two cases, so the target
         // alone decides the outcome.
         write(l / "registry.json", "{}");
         write(c / "settings.json", "{}");
       },
       2},
      {"current holds a flows folder",
       [](const stdfs::path& l, const stdfs::path& c) {
         write(l / "registry.json", "{}");
         // An empty flows folder is enough to mark the target as in use.
         stdfs::create_directories(c / "flows");
       },
       2},
      {"current holds the marker",
       [](const stdfs::path& l, const stdfs::path& c) {
         write(l / "registry.json", "{}");
         // The presence of the marker decides, since this one records no source.
         write(c / ".migrated-from-vesk", "{}");
       },
       1},
  };
  for (const auto& c : cases) {
    // Each case gets its own folder, so entries from one cannot change the outcome of the next.
    testing::TempDir dir;
    const stdfs::path l = dir.path() / "vesk", cur = dir.path() / "talvo";
    c.setup(l, cur);
    const auto before = tree(dir.path());
    auto result = migrate_from_vesk(l, cur);
    ASSERT_TRUE(result.has_value()) << c.what << ": " << result.error().fmt();
    EXPECT_EQ(result->value.index(), c.outcome) << c.what;
    // Covers the parent folder too, so a leftover lock file or staging folder would fail the case.
    EXPECT_EQ(tree(dir.path()), before) << c.what << ": nothing is written";
  }
}

TEST_F(MigrateTest, DefaultUserIsSkippedWhenADataRootIsNamed) {
  write(dir_.path() / "cfg" / "vesk" / "registry.json", "{}");
  // An empty TALVO_HOME still counts as named: being set is what matters, not the value.
  for (const auto& [name, value] : {std::pair{"TALVO_HOME", ""}, std::pair{"VESK_HOME", "/x"}}) {
    testing::ScopedEnv env;
    // Both variables are cleared first, so values from the environment of the test run cannot
    // cause the skip.
    env.unset("TALVO_HOME").unset("VESK_HOME").set("XDG_CONFIG_HOME", (dir_.path() / "cfg").string());
    env.set(name, value);
    auto result = migrate_default_user();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(std::holds_alternative<Skipped>(result->value)) << name;
  }
  // The same files now migrate once neither variable is set, which shows that the skips above were
  // not for lack of data.
  testing::ScopedEnv env;
  env.unset("TALVO_HOME").unset("VESK_HOME").set("XDG_CONFIG_HOME", (dir_.path() / "cfg").string());
  auto result = migrate_default_user();
  ASSERT_TRUE(result.has_value()) << result.error().fmt();
  ASSERT_TRUE(std::holds_alternative<Migrated>(result->value));
  EXPECT_EQ(std::get<Migrated>(result->value).to, dir_.path() / "cfg" / "talvo");
  EXPECT_TRUE(stdfs::exists(dir_.path() / "cfg" / "talvo" / "registry.json"));
}

TEST_F(MigrateTest, ReplacesAnEmptyDataRootAndAStaleStagingFolder) {
  write(legacy() / "registry.json", "{}");
  // An existing target without entries does not block the migration.
  stdfs::create_directories(current());
  // Had the old staging folder been reused as it was, stale/old.json would appear in the new data
  // root.
  write(dir_.path() / "talvo.migrating" / "stale" / "old.json", "left by a crash");
  auto result = migrate_from_vesk(legacy(), current());
  ASSERT_TRUE(result.has_value()) << result.error().fmt();
  EXPECT_TRUE(std::holds_alternative<Migrated>(result->value));
  auto copied = tree(current());
  copied.erase(".migrated-from-vesk");
  EXPECT_EQ(copied, (std::map<std::string, std::string>{{"registry.json", "file 600 {}"}}));
  EXPECT_EQ(top(), (std::vector<std::string>{"talvo", "vesk"}));
}

TEST_F(MigrateTest, RefusesToReplaceADataRootThatHoldsEntries) {
  write(legacy() / "registry.json", "{}");
  // notes.txt is not a name that marks the target as in use, unlike settings.json or flows. The
  // run therefore goes on and fails only when the target is to be replaced.
  write(current() / "notes.txt", "mine");
  auto result = migrate_from_vesk(legacy(), current());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(
      result.error().fmt(),
      fmt::format("cannot replace non-empty target {} during migration: Directory not empty (os error 39)",
                  current().string()));
  EXPECT_EQ(tree(current()), (std::map<std::string, std::string>{{"notes.txt", "file 644 mine"}}));
  // Only the lock file remains beside the data root.
  EXPECT_EQ(top(), (std::vector<std::string>{"talvo", "talvo.migrating.lock", "vesk"}));
}

TEST_F(MigrateTest, AFileThatCannotBeReadFailsTheMigrationAndRemovesTheStaging) {
  write(legacy() / "registry.json", "{}");
  write(legacy() / "secret.json", "root only", stdfs::perms(0600));
  // The destination in the message lies in the staging folder, since files reach the target only
  // when the whole copy is done.
  const std::string want =
      fmt::format("copy {} -> {}: Permission denied (os error 13)", (legacy() / "secret.json").string(),
                  (dir_.path() / "talvo.migrating" / "secret.json").string());
  // As a user whom the permission bits stop, root's right to read every file aside.
  const testing::WithoutRoot nobody(dir_.path());
  ASSERT_TRUE(nobody.dropped());
  // Mode 000 shuts out the file's owner as well, but would not stop root, hence the dropped rights
  // above.
  stdfs::permissions(legacy() / "secret.json", stdfs::perms::none);
  auto result = migrate_from_vesk(legacy(), current());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().fmt(), want);
  // Neither the partial copy nor a new target may remain, so a later run can start afresh.
  EXPECT_FALSE(stdfs::exists(dir_.path() / "talvo.migrating"));
  EXPECT_FALSE(stdfs::exists(current()));
}

TEST_F(MigrateTest, ALiveLegacyRuntimeIsReportedAndTheCopyStillHappens) {
  write(legacy() / "registry.json", "{}");
  const int fd = make_socket(legacy() / "runtime.sock", /*listening=*/true);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(detect_live_vesk_socket(legacy()));
  std::string log;
  // Declared outside the block with a placeholder error, so the outcome can be checked after the
  // stderr capture has ended.
  Result<MigrationOutcome> result = fail(error::Error::msg("not run"));
  {
    testing::StderrCapture capture;
    result = migrate_from_vesk(legacy(), current());
    ASSERT_TRUE(capture.wait_for("talvo: warning"));
    log = capture.text();
  }
  ::close(fd);
  // Comparing the full text also shows that the warning is printed once, although the socket was
  // already probed before the capture began.
  EXPECT_EQ(log,
            fmt::format("talvo: warning: detected a live Vesk runtime socket in {}; copying static state "
                        "without disrupting Vesk (quit Vesk to avoid both runtimes resuming the same "
                        "worktrees or agentflows concurrently)\n",
                        legacy().string()));
  ASSERT_TRUE(result.has_value()) << result.error().fmt();
  ASSERT_TRUE(std::holds_alternative<Migrated>(result->value));
  EXPECT_TRUE(std::get<Migrated>(result->value).vesk_was_running);
  EXPECT_THAT(fs::read_file(current() / ".migrated-from-vesk").value(),
              HasSubstr("\"vesk_was_running\": true\n}\n"));
  // A socket in use is left out of the copy just like a dead one.
  EXPECT_EQ(tree(current()).count("runtime.sock"), 0u);
}

TEST(MigrateSkip, NamesNeverCopied) {
  struct Case {
    const char* name;
    bool is_dir;
    bool skip;
  };
  // Endings need their dot and must close the name, so sock and x.socket are copied. They apply to
  // folders as well, as x.sock shows, while logs is skipped only as a folder.
  const Case cases[] = {
      {"vesk.sock", false, true},
      {"talvo.sock", false, true},
      {"daemon.sock", false, true},
      {"runtime.sock", false, true},
      {"runtime.lock", false, true},
      {"procs.json", false, true},
      {"pending-focus.json", false, true},
      {".migrated-from-vesk", false, true},
      {"x.sock", true, true},
      {"a.lock", false, true},
      {"1.pid", false, true},
      {"registry.json.tmp", false, true},
      {"logs", true, true},
      {"logs", false, false},
      {"registry.json", false, false},
      {"sock", false, false},
      {"x.socket", false, false},
      {"logs2", true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(should_skip_entry(c.name, c.is_dir), c.skip) << c.name;
}

}  // namespace
}  // namespace talvo::migrate
