/*
 * Checks how Settings go to a JSON file and come back, and above all that a file which cannot be
 * used is not lost. Loading gives the defaults when the file is missing, damaged or unreadable; a
 * damaged one is moved aside under a new name, and one that cannot be read or moved makes save
 * refuse. Save looks at the file again on each call, so it works once the cause is gone, and it
 * also moves aside a file that was spoiled after loading. The fixture gives each test its own
 * directory, and the messages on stderr are compared as closely as the values.
 */
#include "store/settings/settings.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/system/fs.h"
#include "support/base/stderr_capture.h"
#include "support/base/temp_dir.h"
#include "support/base/without_root.h"

namespace talvo::settings {
namespace {

namespace stdfs = std::filesystem;

// A new fixture is built for each test, so each one starts with an empty directory.
class SettingsFile : public ::testing::Test {
 protected:
  stdfs::path file() const { return dir_.path() / "settings.json"; }
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::vector<stdfs::path> entries() const {
    std::vector<stdfs::path> out;
    for (const auto& e : stdfs::directory_iterator(dir_.path())) out.push_back(e.path().filename());
    std::ranges::sort(out);
    return out;
  }

  testing::TempDir dir_;
};

// Compared byte for byte, so key order, indent and the missing final newline all count. Unset
// roots and limits are written as null, while the two switches and the pending secret, own secret
// and macs of remote are left out until they are set.
constexpr std::string_view kDefaultsText = R"({
  "worktree_root": null,
  "notify": {
    "needs": true,
    "done": true
  },
  "default_backend": null,
  "custom_backends": [],
  "projects_root": null,
  "tasks_hub_root": null,
  "remote": {
    "room": "",
    "devices": []
  },
  "sleep_after_mins": null,
  "auto_archive_days": null,
  "councils": []
})";

TEST_F(SettingsFile, MissingFileGivesTheDefaults) {
  const Settings s = Settings::load(file());
  EXPECT_EQ(s, Settings{});
  EXPECT_TRUE(s.notify.needs && s.notify.done);
  EXPECT_FALSE(s.sleep_after_mins || s.auto_archive_days || s.worktree_root || s.default_backend);
  EXPECT_TRUE(s.custom_backends.empty() && s.councils.empty() && s.remote.devices.empty());
  EXPECT_EQ(s.to_text(), kDefaultsText);
  EXPECT_TRUE(entries().empty()) << "loading creates nothing";
}

TEST_F(SettingsFile, SavesEveryKeyInOrderPrivatelyAndReadsItBack) {
  Settings s;
  s.worktree_root = "/w";
  // The two flags differ, so a mix-up between them would show in the text.
  s.notify = {false, true};
  s.default_backend = "codex";
  // Each environment entry is written as a two-element array, not as a key of an object.
  s.custom_backends.push_back({"mine", "Mine", "/bin/mine", {"--acp"}, {{"K", "v"}}});
  s.projects_root = "/p";
  s.tasks_hub_root = "/t";
  s.remote.room = std::string(32, 'a');
  s.remote.secret = std::string(64, 'b');
  s.remote.pending = std::string(64, 'c');
  s.remote.devices.push_back({"0102030405060708", "Phone", std::string(64, 'd'), 10, 20});
  // One mac is confirmed and the other is not: the flag is written when true and left out when
  // false.
  s.remote.macs.push_back({"mac-2", "Studio", std::string(64, 'e'), 30, true});
  s.remote.macs.push_back({"mac-3", "Air", std::string(64, 'f'), 40, false});
  // Zero is a value of its own and must be written as 0, where an unset limit is written as null.
  s.sleep_after_mins = 0;
  s.auto_archive_days = 7;
  s.agy_skip_permissions = true;
  s.acp_v2 = true;
  // The third value of the member is unset and has no key at all in the text, unlike the unset
  // roots, which appear as null.
  s.councils.push_back(
      {"c1", {"review"}, "Review", {{"claude", "opus", std::nullopt, "anthropic"}}, "Check."});
  // Empty aliases are left out, but an empty member list and an empty instruction are still
  // written.
  s.councils.push_back({"c2", {}, "Solo", {}, ""});
  ASSERT_TRUE(s.save(file()));

  const std::string want = R"({
  "worktree_root": "/w",
  "notify": {
    "needs": false,
    "done": true
  },
  "default_backend": "codex",
  "custom_backends": [
    {
      "id": "mine",
      "name": "Mine",
      "command": "/bin/mine",
      "args": [
        "--acp"
      ],
      "env": [
        [
          "K",
          "v"
        ]
      ]
    }
  ],
  "projects_root": "/p",
  "tasks_hub_root": "/t",
  "remote": {
    "room": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
    "devices": [
      {
        "id": "0102030405060708",
        "name": "Phone",
        "key": "dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd",
        "added": 10,
        "last_seen": 20
      }
    ],
    "pending": "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc",
    "secret": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
    "macs": [
      {
        "device_id": "mac-2",
        "name": "Studio",
        "pubkey": "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee",
        "added": 30,
        "confirmed": true
      },
      {
        "device_id": "mac-3",
        "name": "Air",
        "pubkey": "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
        "added": 40
      }
    ]
  },
  "sleep_after_mins": 0,
  "auto_archive_days": 7,
  "agy_skip_permissions": true,
  "acp_v2": true,
  "councils": [
    {
      "id": "c1",
      "aliases": [
        "review"
      ],
      "name": "Review",
      "members": [
        {
          "backend": "claude",
          "model": "opus",
          "vendor": "anthropic"
        }
      ],
      "instruction": "Check."
    },
    {
      "id": "c2",
      "name": "Solo",
      "members": [],
      "instruction": ""
    }
  ]
})";
  EXPECT_EQ(fs::read_file(file()).value(), want);
  struct stat st {};
  // The type bits share st_mode with the permissions, so they are masked off for the comparison.
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds the relay secret";
  EXPECT_EQ(entries(), std::vector<stdfs::path>{"settings.json"}) << "no temporary file left";
  // Keys that were left out must read back as the values that caused this, or the two objects
  // would differ.
  EXPECT_EQ(Settings::load(file()), s);

  // Saving creates missing folders.
  ASSERT_TRUE(s.save(dir_.path() / "a" / "b" / "settings.json"));
  EXPECT_EQ(Settings::load(dir_.path() / "a" / "b" / "settings.json"), s);
}

TEST_F(SettingsFile, ReadsOlderNamesNullsAndMissingKeys) {
  // The pubkey here is no valid key and still loads, so reading does not check keys.
  testing::write_file(file(), R"({"spaces_root":"/hubs","sleep_after_mins":null,"auto_archive_days":0,
    "remote":{"macs":[{"device_id":"m","name":"n","pubkey":"k","added":1}]},"unknown":[1,2]})");
  Settings s = Settings::load(file());
  EXPECT_EQ(s.tasks_hub_root, stdfs::path("/hubs"));
  EXPECT_EQ(s.sleep_after_mins, std::nullopt);
  // Zero stays apart from unset, although the null of the other limit on the same line reads as
  // unset.
  EXPECT_EQ(s.auto_archive_days, 0u);
  ASSERT_EQ(s.remote.macs.size(), 1u);
  EXPECT_FALSE(s.remote.macs[0].confirmed);
  // Leaving out notify as a whole turns both flags on; an object with just one of them is refused
  // in the next test.
  EXPECT_TRUE(s.notify.needs && s.notify.done);
  // Saving rewrites the file from the fields alone, so the older name becomes the present one and
  // keys that were not understood are dropped.
  ASSERT_TRUE(s.save(file()));
  const std::string text = fs::read_file(file()).value();
  EXPECT_THAT(text, ::testing::HasSubstr(R"("tasks_hub_root": "/hubs")"));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("spaces_root")));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("unknown")));
}

// A file that does not read is kept aside (it may be the user's only copy) and the defaults are
// used in memory.
TEST_F(SettingsFile, AFileThatDoesNotReadIsKeptAsideAndDefaultsAreUsed) {
  struct Case {
    std::string text;
    std::string reason;
  };
  // Each text breaks one rule. The older and the present name of the hub root count as the same
  // field, so having both is a duplicate. Null is accepted for the optional values but not for
  // notify, and the last text is sound JSON except for a byte that is not UTF-8.
  const Case cases[] = {
      {R"({"notify":{"needs":false}})", "missing field `done`"},
      {R"({"worktree_root":"/w"} trailing)", "trailing characters"},
      {"not json", "expected value"},
      {R"({"custom_backends":[{"id":"x","name":"y"}]})", "missing field `command`"},
      {R"({"tasks_hub_root":"/a","spaces_root":"/b"})", "duplicate field `tasks_hub_root`"},
      {R"({"sleep_after_mins":-1})", "expected u64"},
      {R"({"notify":null})", "invalid type: null"},
      {R"({"remote":{"devices":[{"id":"a","name":"b","key":"c"}]}})", "missing field `added`"},
      {"{\"default_backend\":\"\xff\"}", "valid UTF-8"},
  };
  for (const auto& c : cases) {
    // Each case has its own directory, so the file kept by one cannot be counted in the next.
    testing::TempDir dir;
    const stdfs::path path = dir.path() / "settings.json";
    testing::write_file(path, c.text);
    std::string log;
    Settings s;
    {
      testing::StderrCapture capture;
      s = Settings::load(path);
      ASSERT_TRUE(capture.wait_for("started with defaults")) << c.text;
      // The capture ends with this block, so the text is copied out for the checks that follow.
      log = capture.text();
    }
    EXPECT_EQ(s, Settings{}) << c.text;
    EXPECT_FALSE(stdfs::exists(path)) << c.text;
    std::vector<stdfs::path> kept;
    for (const auto& e : stdfs::directory_iterator(dir.path())) kept.push_back(e.path());
    // A single file means that the damaged one was moved, with no second copy and nothing
    // temporary beside it.
    ASSERT_EQ(kept.size(), 1u) << c.text;
    // The number at the end is not known beforehand, so the name is read from the directory and
    // then used to check the message.
    const std::string name = kept[0].filename().string();
    EXPECT_THAT(name, ::testing::MatchesRegex(R"(settings\.json\.corrupt-[0-9]+)")) << c.text;
    // The bytes must be untouched, including the one that is not valid UTF-8.
    EXPECT_EQ(fs::read_file(kept[0]).value(), c.text);
    EXPECT_THAT(log, ::testing::StartsWith(fmt::format("settings: {} didn't parse (", path.string())));
    EXPECT_THAT(log, ::testing::HasSubstr(c.reason));
    EXPECT_THAT(log, ::testing::EndsWith(
                         fmt::format("; kept it at {} and started with defaults\n", kept[0].string())));
  }
}

// Binds a unix socket at `path`: a file that exists but that no one can open for reading.
struct SocketFile {
  explicit SocketFile(const stdfs::path& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // One byte less than the field is copied, and the structure starts zeroed, so the path always
    // ends with a zero byte.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // The result is stored because a constructor cannot return it; callers must check it. If no
    // socket could be made, fd is -1 and bind fails as well.
    bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  // Closing the descriptor leaves the file in the directory, so whoever made it has to remove it.
  // The object owns the descriptor, and a copy would close it a second time.
  ~SocketFile() { ::close(fd); }
  int fd = -1;
  bool bound = false;
};

// A settings file that exists but cannot be read gives the defaults in memory, and saving is held
// back until it reads again: the file may hold the user's only copy of backends and pairing keys.
TEST_F(SettingsFile, AFileThatCannotBeReadIsNotSavedOver) {
  struct Case {
    std::string name;
    std::function<void()> make;  // puts the unreadable thing at file()
    std::function<void()> mend;  // lets it read again
    std::string reason;
    std::function<bool()> intact;  // what was there is still there
  };
  // Declared before the cases because their functions hold a reference to it: one fills it and
  // another empties it.
  std::optional<SocketFile> socket;
  const std::string user_text = R"({"default_backend":"mine","remote":{"room":"r"}})";
  std::vector<Case> cases = {
      {"a folder in its place", [&] { stdfs::create_directory(file()); }, [&] { stdfs::remove(file()); },
       "(Is a directory (os error 21))", [&] { return stdfs::is_directory(file()); }},
      {"a socket in its place",
       [&] {
         socket.emplace(file());
         // ASSERT returns from this lambda alone; the failure is recorded, and the caller's code
         // goes on.
         ASSERT_TRUE(socket->bound);
       },
       [&] {
         socket.reset();
         stdfs::remove(file());
       },
       "(No such device or address (os error 6))", [&] { return stdfs::is_socket(file()); }},
  };
  cases.push_back({"no permission to read it",
                   [&] {
                     // The content is written before the permissions are taken away, since
                     // afterwards the file could not be opened.
                     testing::write_file(file(), user_text);
                     ::chmod(file().c_str(), 0);
                   },
                   [&] { ::chmod(file().c_str(), 0600); },
                   "(Permission denied for " + file().string() + ". Check its owner and permission bits.)",
                   [&] {
                     ::chmod(file().c_str(), 0600);
                     // The file has to be readable for a moment to be compared, and is then closed
                     // off again so that the case remains as it was until it is mended.
                     const bool same = fs::read_file(file()).value_or("") == user_text;
                     ::chmod(file().c_str(), 0);
                     return same;
                   }});
  // Root may read a file whatever its permission bits say, so the last case would not fail as
  // wanted. The object has to live until the loop is done.
  const testing::WithoutRoot nobody(dir_.path());
  ASSERT_TRUE(nobody.dropped());
  // All cases use the same path, so each runs the full round: put the obstacle there, load, be
  // refused, mend, save, and remove the file for the next one.
  for (const auto& c : cases) {
    c.make();
    Settings s;
    {
      testing::StderrCapture capture;
      s = Settings::load(file());
      ASSERT_TRUE(capture.wait_for("until it reads\n")) << c.name;
      EXPECT_EQ(capture.text(),
                fmt::format("settings: {} couldn't be read {}; started with defaults and won't "
                            "save over it until it reads\n",
                            file().string(), c.reason))
          << c.name;
    }
    EXPECT_EQ(s, Settings{}) << c.name;

    // Differs from the defaults, so the load after mending can tell that this very object was
    // written.
    s.default_backend = "changed";
    auto saved = s.save(file());
    ASSERT_FALSE(saved.has_value()) << c.name;
    EXPECT_EQ(saved.error().code(), "io");
    EXPECT_EQ(saved.error().fmt(),
              fmt::format(
                  "settings: {} couldn't be read {}, so it was not overwritten. Fix the file and try again.",
                  file().string(), c.reason))
        << c.name;
    EXPECT_TRUE(c.intact()) << c.name;
    // The refusal must leave no half-finished file behind either.
    EXPECT_FALSE(stdfs::exists(dir_.path() / "settings.json.tmp")) << c.name;

    c.mend();
    // The same object is saved again without a new load, so the refusal depends on the state of
    // the file and not on a mark that stays.
    ASSERT_TRUE(s.save(file()).has_value()) << c.name << ": once it reads, saving goes on";
    EXPECT_EQ(Settings::load(file()).default_backend, "changed") << c.name;
    stdfs::remove(file());
  }
}

// A damaged file that can be neither renamed nor copied aside is still the only copy: the defaults
// are used in memory, but it is never saved over.
TEST_F(SettingsFile, ADamagedFileThatCannotBeKeptAsideIsNotSavedOver) {
  // The name is so long that no ".corrupt-<secs>" sibling can exist.
  const stdfs::path long_file = dir_.path() / (std::string(240, 's') + ".json");
  const std::string text = R"({"notify":{"needs":false}, "custom_backends":[]})";
  // The name has 245 characters and can be created, but ".corrupt-" brings it to 254, which leaves
  // one digit for the seconds under the usual limit of 255 bytes.
  testing::write_file(long_file, text);
  Settings s;
  {
    testing::StderrCapture capture;
    s = Settings::load(long_file);
    ASSERT_TRUE(capture.wait_for("won't save over it\n"));
    EXPECT_THAT(capture.text(), ::testing::StartsWith(fmt::format(
                                    "settings: {} didn't parse (missing field `done`", long_file.string())));
    EXPECT_THAT(capture.text(), ::testing::HasSubstr("); could not keep a copy at "));
  }
  EXPECT_EQ(s, Settings{});
  // This file can be read, unlike those of the test before, and saving is still refused because
  // its content has nowhere else to go.
  auto saved = s.save(long_file);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().fmt(),
            fmt::format("settings: {} didn't parse and couldn't be kept aside, so it was not "
                        "overwritten. Move it away and try again.",
                        long_file.string()));
  EXPECT_EQ(fs::read_file(long_file).value(), text);
}

// A file that was spoiled while the runtime ran (a hand edit) is kept aside before a save replaces
// it, as at start.
TEST_F(SettingsFile, ASaveKeepsASpoiledFileAsideFirst) {
  Settings s;
  s.default_backend = "mine";
  ASSERT_TRUE(s.save(file()).has_value());
  // Written behind the back of the settings object, which has loaded nothing, so save has to look
  // at the file itself to notice.
  testing::write_file(file(), "{ half an edit");
  {
    testing::StderrCapture capture;
    // The save succeeds here, because the spoiled text could be moved out of the way first.
    ASSERT_TRUE(s.save(file()).has_value());
    EXPECT_TRUE(capture.wait_for("; kept it at "));
  }
  EXPECT_EQ(Settings::load(file()), s);
  std::vector<stdfs::path> aside;
  // The directory now also holds the newly saved file, so the names are filtered by their prefix.
  for (const auto& e : entries()) {
    if (e.string().starts_with("settings.json.corrupt-")) aside.push_back(e);
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(fs::read_file(dir_.path() / aside[0]).value(), "{ half an edit");
}

TEST(SettingsSetters, TrimAndUnsetOnBlank) {
  struct Case {
    std::string input;
    std::optional<std::string> want;
  };
  // Trimming covers tabs, newlines and the wide space U+3000, not just ASCII blanks. A space
  // inside the path stays, and a leading ~ is stored as typed, not expanded.
  const Case cases[] = {{"  /a b  ", "/a b"},
                        {"\t\u3000/x\n", "/x"},
                        {"   ", std::nullopt},
                        {"", std::nullopt},
                        {"~/w", "~/w"}};
  for (const auto& c : cases) {
    Settings s;
    // Starts with a value, so that a blank input has to clear it; the other three fields start
    // unset and must stay so.
    s.worktree_root = "/old";
    s.set_worktree_root(c.input);
    s.set_projects_root(c.input);
    s.set_tasks_hub_root(c.input);
    s.set_default_backend(c.input);
    // Both branches are spelled as optionals because a path and std::nullopt have no common type
    // for the conditional.
    const std::optional<stdfs::path> want_path =
        c.want ? std::optional<stdfs::path>(*c.want) : std::optional<stdfs::path>();
    EXPECT_EQ(s.worktree_root, want_path) << c.input;
    EXPECT_EQ(s.projects_root, want_path) << c.input;
    EXPECT_EQ(s.tasks_hub_root, want_path) << c.input;
    EXPECT_EQ(s.default_backend, c.want) << c.input;
  }
}

}  // namespace
}  // namespace talvo::settings
