/*
 * Checks the settings store against real files in a temporary folder: what a load gives for a
 * missing, full, older or damaged file, and what text a save writes. Saved text is compared as a
 * whole, so key order, indentation and which keys are left out are all part of what is tested. The
 * file tests look at the folder afterwards as well, which shows whether a load or save left, moved
 * or created anything there. The setter test works in memory and touches no file.
 */
#include "store/settings.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "support/base/stderr_capture.h"
#include "support/base/temp_dir.h"

namespace talvo::settings {
namespace {

namespace stdfs = std::filesystem;

class SettingsFile : public ::testing::Test {
 protected:
  // Builds the path without creating anything, so a test that has not written or saved yet sees a
  // missing file.
  stdfs::path file() const { return dir_.path() / "settings.json"; }
  std::vector<stdfs::path> entries() const {
    std::vector<stdfs::path> out;
    for (const auto& e : stdfs::directory_iterator(dir_.path())) out.push_back(e.path().filename());
    // A directory is listed in no fixed order; sorting lets a test compare the names with a
    // literal list.
    std::ranges::sort(out);
    return out;
  }

  testing::TempDir dir_;
};

// Unset optionals are written as null and empty lists as []. The keys `pending`, `secret`, `macs`,
// `agy_skip_permissions` and `acp_v2` stand in the full text further down but not here: at their
// default they are left out.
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
  // Each of these is an optional, so this asks whether a value is present: a stored 0 would count
  // as set and fail.
  EXPECT_FALSE(s.sleep_after_mins || s.auto_archive_days || s.worktree_root || s.default_backend);
  EXPECT_TRUE(s.custom_backends.empty() && s.councils.empty() && s.remote.devices.empty());
  EXPECT_EQ(s.to_text(), kDefaultsText);
  EXPECT_TRUE(entries().empty()) << "loading creates nothing";
}

TEST_F(SettingsFile, SavesEveryKeyInOrderPrivatelyAndReadsItBack) {
  Settings s;
  s.worktree_root = "/w";
  // The two flags differ so that a swap of them would show in the text.
  s.notify = {false, true};
  s.default_backend = "codex";
  s.custom_backends.push_back({"mine", "Mine", "/bin/mine", {"--acp"}, {{"K", "v"}}});
  s.projects_root = "/p";
  s.tasks_hub_root = "/t";
  // Each long value repeats a letter of its own, so a value written under another one's key shows
  // at once in the text.
  s.remote.room = std::string(32, 'a');
  s.remote.secret = std::string(64, 'b');
  s.remote.pending = std::string(64, 'c');
  s.remote.devices.push_back({"0102030405060708", "Phone", std::string(64, 'd'), 10, 20});
  // One entry is confirmed and one is not. The text has `confirmed` for the first and no such key
  // for the second, since false is left out.
  s.remote.macs.push_back({"mac-2", "Studio", std::string(64, 'e'), 30, true});
  s.remote.macs.push_back({"mac-3", "Air", std::string(64, 'f'), 40, false});
  // Zero is a value of its own: it is written as 0, while an unset one is written as null.
  s.sleep_after_mins = 0;
  s.auto_archive_days = 7;
  s.agy_skip_permissions = true;
  s.acp_v2 = true;
  // The unset third value of the member gives no key at all, neither a null nor an empty text
  // between `model` and `vendor`.
  s.councils.push_back(
      {"c1", {"review"}, "Review", {{"claude", "opus", std::nullopt, "anthropic"}}, "Check."});
  // Empty lists are not all treated alike: the empty aliases are left out, but the empty members
  // are written as [].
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
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // `st_mode` also holds the file type, so the mask keeps just the permission bits; 0600 is
  // reading and writing for the owner and nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds the relay secret";
  EXPECT_EQ(entries(), std::vector<stdfs::path>{"settings.json"}) << "no temporary file left";
  // The load must fill in what the text leaves out, such as the false `confirmed` of mac-3, for
  // the two to be equal.
  EXPECT_EQ(Settings::load(file()), s);

  // Saving creates missing folders.
  ASSERT_TRUE(s.save(dir_.path() / "a" / "b" / "settings.json"));
  EXPECT_EQ(Settings::load(dir_.path() / "a" / "b" / "settings.json"), s);
}

TEST_F(SettingsFile, ReadsOlderNamesNullsAndMissingKeys) {
  // The older `spaces_root` stands in for `tasks_hub_root`, and `notify` is missing altogether,
  // which is allowed although a partial `notify` is not.
  testing::write_file(file(), R"({"spaces_root":"/hubs","sleep_after_mins":null,"auto_archive_days":0,
    "remote":{"macs":[{"device_id":"m","name":"n","pubkey":"k","added":1}]},"unknown":[1,2]})");
  Settings s = Settings::load(file());
  EXPECT_EQ(s.tasks_hub_root, stdfs::path("/hubs"));
  EXPECT_EQ(s.sleep_after_mins, std::nullopt);
  // A written 0 stays 0, while the null just above it reads as unset.
  EXPECT_EQ(s.auto_archive_days, 0u);
  ASSERT_EQ(s.remote.macs.size(), 1u);
  EXPECT_FALSE(s.remote.macs[0].confirmed);
  EXPECT_TRUE(s.notify.needs && s.notify.done);
  // Saving over the older file rewrites it from memory: the value moves to the current key name
  // and the unknown key is lost.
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
  // Each text breaks one rule, and the load must name it. A record that is present must be
  // complete, so `notify` with `needs` alone fails. The older and the current name of the hub
  // folder count as one field, so giving both is a duplicate, reported under the current name.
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
    // A folder for each case, not the fixture's, so that exactly one file can be expected in it
    // afterwards.
    testing::TempDir dir;
    const stdfs::path path = dir.path() / "settings.json";
    testing::write_file(path, c.text);
    std::string log;
    Settings s;
    {
      // Standard error is captured to the end of this block; `s` and `log` are declared outside it
      // because the checks below need them.
      testing::StderrCapture capture;
      s = Settings::load(path);
      // Waits for the closing words of the message before the text is copied.
      ASSERT_TRUE(capture.wait_for("started with defaults")) << c.text;
      log = capture.text();
    }
    EXPECT_EQ(s, Settings{}) << c.text;
    EXPECT_FALSE(stdfs::exists(path)) << c.text;
    std::vector<stdfs::path> kept;
    for (const auto& e : stdfs::directory_iterator(dir.path())) kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u) << c.text;
    const std::string name = kept[0].filename().string();
    EXPECT_THAT(name, ::testing::MatchesRegex(R"(settings\.json\.corrupt-[0-9]+)")) << c.text;
    // The copy must hold the original bytes, even where they are not valid UTF-8.
    EXPECT_EQ(fs::read_file(kept[0]).value(), c.text);
    EXPECT_THAT(log, ::testing::StartsWith(fmt::format("settings: {} didn't parse (", path.string())));
    EXPECT_THAT(log, ::testing::HasSubstr(c.reason));
    EXPECT_THAT(log, ::testing::EndsWith(
                         fmt::format("; kept it at {} and started with defaults\n", kept[0].string())));
  }
}

TEST(SettingsSetters, TrimAndUnsetOnBlank) {
  struct Case {
    std::string input;
    std::optional<std::string> want;
  };
  // U+3000 is a wide space outside ASCII, so trimming has to know Unicode spaces. The space inside
  // `/a b` stays, and `~` is not expanded.
  const Case cases[] = {{"  /a b  ", "/a b"},
                        {"\t\u3000/x\n", "/x"},
                        {"   ", std::nullopt},
                        {"", std::nullopt},
                        {"~/w", "~/w"}};
  for (const auto& c : cases) {
    Settings s;
    // Starts from a set value, so a blank input has to clear it and not merely leave it alone.
    s.worktree_root = "/old";
    s.set_worktree_root(c.input);
    s.set_projects_root(c.input);
    s.set_tasks_hub_root(c.input);
    s.set_default_backend(c.input);
    // A blank input must give an unset path, which is not equal to an empty one.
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
