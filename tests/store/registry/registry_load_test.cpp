/*
 * Checks how a registry gets from its file into memory and back. A load reads the text, parses it,
 * mends what older or interrupted runs left, and writes the file again when a mended part has to
 * last. Text that does not parse is first put aside under a new name and the registry starts
 * empty; if it cannot be put aside, the load fails and leaves the file alone. The tests write the
 * file by hand, load it, then compare both the registry and the folder's contents. The last ones
 * cover saving and the small file kept per agent.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/system/fs.h"
#include "store/registry/registry.h"
#include "support/base/stderr_capture.h"
#include "support/base/temp_dir.h"

namespace talvo::registry {
namespace {

namespace stdfs = std::filesystem;

class RegistryLoad : public ::testing::Test {
 protected:
  stdfs::path file() const { return dir_.path() / "registry.json"; }
  // Sorted because a directory is listed in no fixed order, so the names can be compared with a
  // plain list.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir_.path())) out.push_back(e.path().filename().string());
    std::ranges::sort(out);
    return out;
  }
  // The one "registry.json.corrupt-<secs>" beside the file, or empty.
  stdfs::path aside() const {
    // The seconds in the name are not known beforehand, so the file is found by its prefix.
    for (const auto& e : stdfs::directory_iterator(dir_.path())) {
      if (e.path().filename().string().starts_with("registry.json.corrupt-")) return e.path();
    }
    return {};
  }

  testing::TempDir dir_;
};

TEST_F(RegistryLoad, MissingFileIsAnEmptyRegistryAndWritesNothing) {
  auto reg = Registry::load(file());
  ASSERT_TRUE(reg);
  EXPECT_EQ(*reg, Registry{});
  // A first start must not create the file: only a save does.
  EXPECT_TRUE(entries().empty());
}

// One damaged text and the name its test case is shown under.
struct Damage {
  const char* name;
  const char* text;
};

class RegistryDamaged : public RegistryLoad, public ::testing::WithParamInterface<Damage> {};

TEST_P(RegistryDamaged, IsMovedAsideWithALineAndTheRuntimeStartsEmpty) {
  const std::string text = GetParam().text;
  testing::write_file(file(), text);
  // The expected reason is taken from the parser itself, so the test holds the printed line to the
  // parser's wording without repeating it.
  const std::string reason = Registry::from_text(text).error().fmt();

  // Capturing starts before the load, or the line would already be gone.
  testing::StderrCapture err;
  auto reg = Registry::load(file());
  ASSERT_TRUE(reg) << reg.error().fmt();
  EXPECT_EQ(*reg, Registry{});

  const stdfs::path kept = aside();
  ASSERT_FALSE(kept.empty());
  const std::string secs = kept.filename().string().substr(std::string("registry.json.corrupt-").size());
  // Checked on its own because all_of is true for an empty string and would accept a name without
  // any seconds.
  EXPECT_FALSE(secs.empty());
  EXPECT_TRUE(std::all_of(secs.begin(), secs.end(), [](char c) { return c >= '0' && c <= '9'; }));
  EXPECT_EQ(*fs::read_file(kept), text) << "nothing of the damaged file is lost";
  // The file is moved, not copied, so its old name is free for the next save.
  EXPECT_FALSE(stdfs::exists(file()));
  const std::string line = "registry: " + file().string() + " didn't parse (" + reason + "); kept it at " +
                           kept.string() + " and started empty\n";
  EXPECT_TRUE(err.wait_for(line)) << err.text();
}

// The cases range from no JSON at all to JSON that is well formed but wrong: a required list left
// out, a list under both its old and its new name, an object in place of a list, a stage that does
// not exist, and a stray brace after a complete document. Each has to fail as a whole; nothing is
// loaded in part.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryDamaged,
    ::testing::Values(
        Damage{"Empty", ""}, Damage{"NoAgents", R"({"projects": []})"},
        Damage{
            "OldAndNewName",
            R"({"projects":[{"id":"p","path":"/p","kind":"git","workspaces":[],"worktrees":[]}],"agents":[]})"},
        Damage{"WrongType", R"({"projects":{},"agents":[]})"},
        Damage{"UnknownStage",
               R"({"projects":[],"agents":[],"tasks":[{"id":"t","created_ts":1,"stage":"wip"}]})"},
        Damage{"TrailingText", "{\"projects\":[],\"agents\":[]}\n}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RegistryLoad, TextThatIsNotUtf8FailsAndTouchesNothing) {
  // The byte 0xff occurs in no valid UTF-8 text. The JSON around it is well formed, so the
  // encoding alone is the reason for the failure.
  const std::string bytes = "{\"projects\":[],\"agents\":[{\"id\":\"\xff\"}]}";
  testing::write_file(file(), bytes);
  const auto reg = Registry::load(file());
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error().kind(), error::Kind::io);
  EXPECT_EQ(reg.error().fmt(), "stream did not contain valid UTF-8");
  // This counts as a failed read and not as damage, so no ".corrupt-" file appears and the start
  // does not go on with an empty registry.
  EXPECT_EQ(entries(), std::vector<std::string>{"registry.json"});
  EXPECT_EQ(*fs::read_file(file()), bytes);
}

TEST_F(RegistryLoad, AFileThatCannotBeReadFails) {
  // A folder under the file's name exists but cannot be read as a file, so this is not taken for
  // the missing file that gives an empty registry.
  stdfs::create_directory(file());
  const auto reg = Registry::load(file());
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error().kind(), error::Kind::io);
}

// Sets or clears the immutable flag; false where the file system or the user cannot.
bool set_immutable(const stdfs::path& p, bool on) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  // The flags are read first and written back with one bit changed, so the file's other flags are
  // kept.
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  // Callers must look at this: setting the flag needs a privilege and a file system that knows it.
  return ok;
}

TEST_F(RegistryLoad, ADamagedFileThatCannotBeRenamedIsCopiedAside) {
  const std::string text = "{\"projects\":[]";
  testing::write_file(file(), text);
  if (!set_immutable(file(), true)) GTEST_SKIP() << "no immutable files here";
  // Clears the flag on each way out of the test, skips included. It is a local, so it goes before
  // the fixture's folder, whose clean-up could not delete an immutable file.
  struct Unpin {
    stdfs::path p;
    ~Unpin() { set_immutable(p, false); }
  } unpin{file()};
  std::error_code ec;
  // Tried for real, since some set-ups accept the flag and still rename. Without this check the
  // load would take the ordinary way and the test would show nothing about copying.
  stdfs::rename(file(), dir_.path() / "probe", ec);
  if (!ec) GTEST_SKIP() << "an immutable file could still be renamed";

  testing::StderrCapture err;
  auto reg = Registry::load(file());
  ASSERT_TRUE(reg) << reg.error().fmt();
  EXPECT_EQ(*reg, Registry{});
  const stdfs::path kept = aside();
  ASSERT_FALSE(kept.empty());
  // An immutable file can still be read, which is what makes the copy possible when the rename is
  // refused.
  EXPECT_EQ(*fs::read_file(kept), text);
  EXPECT_TRUE(err.wait_for("couldn't be moved aside (")) << err.text();
  EXPECT_TRUE(err.wait_for("; kept a copy at " + kept.string() + " and started empty\n")) << err.text();
}

TEST_F(RegistryLoad, ADamagedFileThatCanBeNeitherRenamedNorCopiedStopsTheStart) {
  // The name is so long that no ".corrupt-<secs>" sibling can exist.
  const stdfs::path long_file = dir_.path() / (std::string(240, 'r') + ".json");
  const std::string text = "not json";
  // The name has 240 + 5 = 245 bytes and fits the usual limit of 255. With ".corrupt-" and ten
  // digits of seconds it would have 264, so rename and copy both fail.
  testing::write_file(long_file, text);
  const auto reg = Registry::load(long_file);
  // Starting empty here would let the next save overwrite the only copy, so the load gives an
  // error instead.
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error().kind(), error::Kind::io);
  const std::string reason = Registry::from_text(text).error().fmt();
  EXPECT_NE(reg.error().fmt().find(long_file.string() + " didn't parse (" + reason + ")"), std::string::npos)
      << reg.error().fmt();
  EXPECT_NE(reg.error().fmt().find("not starting"), std::string::npos);
  EXPECT_EQ(*fs::read_file(long_file), text) << "the only copy stays as it was";
}

TEST_F(RegistryLoad, RunningSetupsBecomeInterruptedWithoutASave) {
  const std::string text = R"({"projects":[{"id":"p","path":"/nonexistent/p","kind":"git","worktrees":[
    {"id":"m","path":"/nonexistent/p","name":"main","is_main":true,"lost":false,"setup":{"state":"running"}},
    {"id":"n","path":"/nonexistent/p2","name":"x","is_main":true,"lost":false,"setup":{"state":"failed","code":4}}]}],
    "agents":[]})";
  testing::write_file(file(), text);
  auto reg = Registry::load(file());
  ASSERT_TRUE(reg) << reg.error().fmt();
  // A setup marked as running belonged to an earlier process and cannot still be going on in this
  // one.
  EXPECT_EQ(reg->projects[0].worktrees[0].setup, protocol::Setup::interrupted());
  // A setup that had already ended keeps its state and its exit code.
  EXPECT_EQ(reg->projects[0].worktrees[1].setup, protocol::Setup::failed(4));
  // The file still says "running". Nothing is lost by that, as each load makes the same correction
  // again.
  EXPECT_EQ(*fs::read_file(file()), text);
}

TEST_F(RegistryLoad, LegacyWorkItemLinksBecomeTaskLinksAndAreSaved) {
  // Three cases in one file: "a" names an item that a task already has, "b" one that no task has,
  // and "c" the same item as "b" while its own link points to a task that is not in the list.
  testing::write_file(file(), R"({"projects":[{"id":"p","path":"/nonexistent/p","kind":"folder","worktrees":[
    {"id":"a","path":"/nonexistent/a","name":"a","is_main":true,"lost":false,
     "work_item":{"source":"github","kind":"issue","id":"1","url":"https://x.invalid/new"}},
    {"id":"b","path":"/nonexistent/b","name":"b","is_main":true,"lost":false,
     "work_item":{"source":"github","kind":"pr","id":"2","url":"u"}},
    {"id":"c","path":"/nonexistent/c","name":"c","is_main":true,"lost":false,"task":"t-old",
     "work_item":{"source":"github","kind":"pr","id":"2","url":"u2"}}]}],
    "agents":[],
    "tasks":[{"id":"t-issue","project_id":"p","created_ts":1,
              "sources":[{"source":"github","kind":"issue","id":"1","url":"https://x.invalid/old"}]}]})");
  auto reg = Registry::load(file());
  ASSERT_TRUE(reg) << reg.error().fmt();
  const auto& wts = reg->projects[0].worktrees;
  // Matched by source, kind and id. The addresses differ, ending in "new" and "old", and do not
  // count.
  EXPECT_EQ(wts[0].task, "t-issue");
  // One task was there and one was made for "b"; "c" adds none and has its stale link "t-old"
  // replaced.
  ASSERT_EQ(reg->tasks.size(), 2u);
  const TaskRec& made = reg->tasks[1];
  EXPECT_EQ(wts[1].task, made.id);
  EXPECT_EQ(wts[2].task, made.id) << "the second worktree finds the task made for the first";
  EXPECT_EQ(made.project_id, "p");
  EXPECT_FALSE(made.title);
  // The address is "u", from the worktree the task was made for; the "u2" of the later one is not
  // taken over.
  EXPECT_EQ(made.sources, (std::vector<WorkItemRef>{{"github", "pr", "2", "u"}}));
  for (const auto& w : wts) EXPECT_FALSE(w.work_item);

  const std::string saved = *fs::read_file(file());
  // Unlike an interrupted setup this change is written at once: the made task has a new id, which
  // must be the same after the next start.
  EXPECT_EQ(saved, reg->to_text());
  EXPECT_EQ(saved.find("work_item"), std::string::npos);
}

TEST_F(RegistryLoad, WorktreePathsStoredAsSpelledAreMadeTheOnesGitListsAndSaved) {
  // Each pair is a path as an older file may hold it and the form it must become: trailing
  // slashes, doubled slashes, "." and ".." all go.
  const struct {
    const char* stored;
    const char* plain;
  } cases[] = {
      {"/nonexistent/w/", "/nonexistent/w"},     {"/nonexistent/w/.", "/nonexistent/w"},
      {"/nonexistent//w", "/nonexistent/w"},     {"/nonexistent/w//", "/nonexistent/w"},
      {"/nonexistent/x/../w", "/nonexistent/w"}, {"/nonexistent/./w", "/nonexistent/w"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // The doubled braces are fmt's way of writing a single one; the lone pair takes the stored
    // path.
    testing::write_file(file(), fmt::format(R"({{"projects":[{{"id":"p","path":"/nonexistent/p","kind":"git",
      "worktrees":[{{"id":"w","path":"{}","name":"w","is_main":false,"lost":false}}]}}],"agents":[]}})",
                                            c.stored));
    auto reg = Registry::load(file());
    ASSERT_TRUE(reg) << reg.error().fmt();
    // Compared as text, because the path type's own comparison takes "/nonexistent//w" and
    // "/nonexistent/w" for equal and would hide a path left as it was.
    EXPECT_EQ(reg->projects[0].worktrees[0].path.native(), c.plain);
    EXPECT_EQ(*fs::read_file(file()), reg->to_text());
  }
}

TEST_F(RegistryLoad, SaveWritesAPrivateFileThroughATemporarySibling) {
  // Neither "a" nor "b" exists yet, so the save has to create the folders on the way.
  const stdfs::path nested = dir_.path() / "a/b/registry.json";
  Registry reg;
  reg.lineup_aliases["x+y"] = "Pair";
  ASSERT_TRUE(reg.save(nested));
  const std::string text = *fs::read_file(nested);
  EXPECT_EQ(text, reg.to_text());
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_EQ(text,
            "{\n  \"projects\": [],\n  \"agents\": [],\n  \"tasks\": [],\n  \"recent_lineups\": [],\n"
            "  \"lineup_aliases\": {\n    \"x+y\": \"Pair\"\n  }\n}");
  // Read and write for the owner and nothing for anyone else, which is mode 0600.
  EXPECT_EQ(stdfs::status(nested).permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);
  // The temporary sibling has been renamed onto the file; one left behind would mean that the last
  // step did not take place.
  EXPECT_FALSE(stdfs::exists(dir_.path() / "a/b/registry.json.tmp"));

  // A plain file stands where the parent folder should be, so the folder cannot be made and the
  // save has to report it.
  testing::write_file(dir_.path() / "plain", "x");
  const auto r = reg.save(dir_.path() / "plain/registry.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::io);
}

TEST_F(RegistryLoad, HandleFileIsPrivateAndRefusesIdsThatAreNotOneName) {
  paths::Paths paths;
  paths.root = dir_.path() / "data";
  AgentRec a;
  a.id = "a-1";
  a.worktree_id = "w-1";
  a.grok_pid = 99;
  ASSERT_TRUE(persist_handle(paths, a));
  const stdfs::path file = paths.root / "agents/a-1.json";
  // A session id that is not set is written as null and its key stays, so a reader finds the same
  // four keys each time.
  EXPECT_EQ(*fs::read_file(file),
            "{\n  \"agent_id\": \"a-1\",\n  \"worktree_id\": \"w-1\",\n  \"grok_session_id\": null,\n"
            "  \"grok_pid\": 99\n}");
  EXPECT_EQ(stdfs::status(file).permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);

  a.grok_session_id = "s";
  a.grok_pid.reset();
  // The second call replaces the whole file, so the process id that was reset does not linger from
  // the first.
  ASSERT_TRUE(persist_handle(paths, a));
  EXPECT_EQ(*fs::read_file(file),
            "{\n  \"agent_id\": \"a-1\",\n  \"worktree_id\": \"w-1\",\n  \"grok_session_id\": \"s\",\n"
            "  \"grok_pid\": null\n}");

  // The id becomes a file name under "agents", so it must be exactly one path component: no
  // separator, no "..", and not empty.
  for (const char* bad : {"../escape", "..", "", "a/b"}) {
    a.id = bad;
    const auto r = persist_handle(paths, a);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), error::Kind::io);
  }
  // Joined without a check, "agents/../escape.json" would have landed here, one folder above the
  // agents' own.
  EXPECT_FALSE(stdfs::exists(paths.root / "escape.json"));
}

}  // namespace
}  // namespace talvo::registry
