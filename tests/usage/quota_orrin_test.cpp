// The gateway app's quotas and routing view: addresses, labels, the window rules, which quota of a
// provider wins, the readers of groups and plugin providers, and whole readings of a gateway
// folder with its endpoint (a loopback server), its program (a stand-in) and its files.
#include "usage/quota_orrin.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/common/text.h"
#include "base/system/fs.h"
#include "quota_fakes.h"
#include "support/fake_program.h"

namespace talvo::quota {
namespace {

using testing::QuotaFakes;
using testing::write_file;
using testing::write_program;

// Checks the gateway code in two layers. The readers get JSON literals and are compared value by
// value, with an empty optional or a missing entry standing for refused input. The fixture tests
// write files below the fake home and call `read_orrin_live`, which takes quotas from the
// endpoint, then from the program when a refresh is asked for, then from `quotas.json`, and builds
// the routing view from the other files. The address in `gateway.json` must be written before a
// reading that is meant to reach the server. The program's time limit is set outside the fixture,
// so the test that shortens it sets it again at its end.
Json orrin_doc(std::string_view text) { return Json::parse(text); }

// Wraps one quota in the array the reader expects. A quota left without a usable window is dropped
// by the reader, so a refused window shows here as an empty result.
std::optional<BackendQuota> one_quota(const std::string& quota) {
  const auto got = orrin_api_quotas(orrin_doc("[" + quota + "]"));
  return got.size() == 1 ? std::optional(got[0]) : std::nullopt;
}

TEST(OrrinReaders, BaseUrls) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {":8765", "http://127.0.0.1:8765"},
      {"0.0.0.0:8765", "http://127.0.0.1:8765"},
      {"localhost:8765/", "http://localhost:8765"},
      {"https://127.0.0.1:9000/", "https://127.0.0.1:9000"},
      {"127.0.0.1:1//", "http://127.0.0.1:1"},
      {"[::1]:80", "http://[::1]:80"},
      {"///", std::nullopt},
      {"10.0.0.5:8080", std::nullopt},
      {"http://example.com:80", std::nullopt},
      {"localhost.example.com:80", std::nullopt},
  };
  for (const auto& [address, want] : cases) EXPECT_EQ(orrin_base_url(address), want) << address;
}

TEST(OrrinReaders, ShortLabels) {
  // Names are matched without regard to case or outer spaces. A name that is not known keeps its
  // own case and loses just the spaces, as " Opus " does.
  const std::pair<std::string, std::string> cases[] = {
      {" Weekly ", "7d"}, {"Daily", "Day"},    {"5 HOURS", "5h"},
      {"monthly", "30d"}, {"24 hours", "Day"}, {" Opus ", "Opus"},
  };
  for (const auto& [name, label] : cases) EXPECT_EQ(orrin_short_label(name), label) << name;
}

TEST(OrrinReaders, WindowShares) {
  struct Case {
    const char* name;
    std::string window;
    // Empty when the window must be refused, which leaves the quota with no window and drops it.
    std::optional<double> used;
    std::optional<std::string> detail = std::nullopt;
  };
  // A `used` up to 100 is taken as a percentage, so 30 stays 30 despite the limit of 1000; 300
  // cannot be one and becomes 300 / 1000 = 30. An `amount` is preferred to a `used` of 0, giving
  // 250 / 1000 = 25, and `display` is preferred to both: 12.5 / 50 = 25, not 99. `remaining`
  // counts down, so 70 left means 30 used.
  const Case cases[] = {
      {"used is a percentage", R"({"name":"w","used":30,"limit":1000})", 30},
      {"used above 100 is an amount", R"({"name":"w","used":300,"limit":1000})", 30},
      {"used 0 with an amount", R"({"name":"w","used":0,"amount":250,"limit":1000})", 25, "250 / 1000"},
      {"display wins", R"({"name":"w","display":"12.5 / 50","used":99})", 25, "12.5 / 50"},
      {"amount with a unit", R"({"name":"w","amount":3,"limit":10,"unit":"requests"})", 30,
       "3 / 10 requests"},
      {"fractional amount", R"({"name":"w","amount":2.5,"limit":10,"unit":"requests"})", 25,
       "2.5 / 10 requests"},
      {"remaining", R"({"name":"w","remaining":70,"pool":" shared "})", 30, "shared"},
      {"clamped", R"({"name":"w","used":-5})", 0},
      {"nothing to measure", R"({"name":"w"})", std::nullopt},
      {"text window", R"({"name":"w","used":1,"text":true})", std::nullopt},
      {"unlimited", R"({"name":"w","used":1,"unlimited":true})", std::nullopt},
      {"lane", R"({"name":"w","used":1,"lane":"x"})", std::nullopt},
      {"balance without a limit", R"({"name":"w","used":1,"balance":5})", std::nullopt},
      {"no name", R"({"used":1})", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = one_quota(R"({"provider":"p","windows":[)" + c.window + "]}");
    ASSERT_EQ(got.has_value(), c.used.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->windows.at(0).used_percent, *c.used) << c.name;
    EXPECT_EQ(got->windows.at(0).detail, c.detail) << c.name;
  }
  // Balance parts become windows too: 140 is held at 100 and "Weekly" is shortened like a window
  // name. The text "40%" gives no detail, while "five" is kept as one.
  const auto parts = one_quota(
      R"({"provider":" p ","name":"P","plan":" pro ","balanceParts":[{"label":"Weekly","percent":140,"text":"40%"},{"label":"x","percent":5,"text":"five"}]})");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->id, "orrin:p");
  EXPECT_EQ(parts->plan, "pro");
  EXPECT_EQ(parts->source, "orrin");
  EXPECT_EQ(parts->display_name, "P");
  EXPECT_EQ(parts->windows, (std::vector<QuotaWindow>{{.label = "7d", .used_percent = 100},
                                                      {.label = "x", .used_percent = 5, .detail = "five"}}));
  // A plan alone does not keep a quota whose windows hold nothing to measure.
  EXPECT_EQ(one_quota(R"({"provider":"p","plan":"pro","windows":[{"name":"w"}]})"), std::nullopt);
}

TEST(OrrinReaders, BestQuotaOfAProvider) {
  const std::string windows = R"("windows":[{"name":"w","used":1}])";
  const std::string parts = R"("balanceParts":[{"label":"b","percent":1}])";
  struct Case {
    const char* name;
    std::string first, second;
    std::string winner;  // the plan of the one kept
  };
  // The rules apply in this order, each deciding where those before it tie. In the first case "b"
  // has `last` and the newer time and still loses, because real windows count first. The winner is
  // listed first in every case but the last, so the rule that a full tie keeps the later entry
  // cannot be what made it win.
  const Case cases[] = {
      {"windows beat balance parts", "\"plan\":\"a\"," + windows + R"(,"asOf":"2000-01-01T00:00:00Z")",
       "\"plan\":\"b\"," + parts + R"(,"last":true,"asOf":"2030-01-01T00:00:00Z")", "a"},
      {"last wins", "\"plan\":\"a\"," + windows + R"(,"last":true)", "\"plan\":\"b\"," + windows, "a"},
      {"later served wins", "\"plan\":\"a\"," + windows + R"(,"lastServedAt":"2020-01-01T00:00:00Z")",
       "\"plan\":\"b\"," + windows + R"(,"lastServedAt":"2019-01-01T00:00:00Z")", "a"},
      {"later as-of wins", "\"plan\":\"a\"," + windows + R"(,"readAt":"2020-01-01T00:00:00Z")",
       "\"plan\":\"b\"," + windows + R"(,"readAt":"2019-01-01T00:00:00Z")", "a"},
      {"a full tie keeps the later", "\"plan\":\"a\"," + windows, "\"plan\":\"b\"," + windows, "b"},
  };
  for (const auto& c : cases) {
    // The doubled braces are literal ones for the formatter. The list sits under `data` here,
    // while `one_quota` passes a bare array; the reader takes both.
    const auto got = orrin_api_quotas(orrin_doc(
        fmt::format(R"({{"data":[{{"provider":"p",{}}},{{"provider":"p",{}}}]}})", c.first, c.second)));
    ASSERT_EQ(got.size(), 1U) << c.name;
    EXPECT_EQ(got[0].plan, c.winner) << c.name;
  }
  // Records of the kept file are objects under their own keys, with `at` giving the time of the
  // reading. The record k3 is skipped since its quota is a number, and a comes out before b
  // although k2 is written first.
  const auto kept = orrin_quotas(orrin_doc(
      R"({"k2":{"quota":{"provider":"b","windows":[{"name":"w","used":1}]}},"k1":{"at":"2020","quota":{"provider":"a","windows":[{"name":"w","used":1}]}},"k3":{"quota":5}})"));
  ASSERT_EQ(kept.size(), 2U);
  EXPECT_EQ(kept[0].id, "orrin:a");
  EXPECT_EQ(kept[0].as_of, "2020");
  EXPECT_EQ(kept[1].id, "orrin:b");
}

TEST(OrrinReaders, GroupsAndPluginProviders) {
  // The members " a " and "a" are one after trimming, "b" is switched off, and the empty text and
  // the number are skipped. The rule's "c" is then added, leaving a and c. The missing name is
  // filled from the id.
  EXPECT_EQ(
      orrin_groups(orrin_doc(
          R"({"id":" fast ","members":["a"," a ","b","",3],"off":["b"],"rules":[{"use":"c"},{"use":5}]})")),
      (OrrinGroupRoute{.id = "fast", .name = "fast", .members = {"a", "c"}}));
  EXPECT_EQ(orrin_groups(orrin_doc(R"({"id":"  "})")), std::nullopt);
  // Unlike group members, models are not made unique: m1 stays twice. A `signedIn` that is text
  // rather than a boolean counts as not signed in, and a blank name falls back to the id.
  const auto plugin = orrin_plugin_providers(
      orrin_doc(R"({"id":"p","name":" ","models":["m1",{"id":" m2 "},{"id":""},7,"m1"],"signedIn":"yes"})"));
  ASSERT_TRUE(plugin);
  EXPECT_EQ(plugin->first, "p");
  EXPECT_EQ(plugin->second.name, "p");
  EXPECT_EQ(plugin->second.models, (std::vector<std::string>{"m1", "m2", "m1"}));
  EXPECT_FALSE(plugin->second.signed_in);
}

// Keeps the gateway's folder under the fake home. The folder does not exist until a test writes a
// file into it, which lets tests start from a home without a gateway.
class OrrinReadingTest : public ::testing::Test {
 protected:
  std::filesystem::path folder() const { return fakes_.home() / ".config" / "orrin"; }
  void file(const std::string& name, const std::string& text) { write_file(folder() / name, text); }
  // The address goes into the JSON text as it is, so it must not hold a quote or a backslash.
  void gateway_at(const std::string& addr) { file("gateway.json", fmt::format(R"({{"addr":"{}"}})", addr)); }
  // Keeps the order of the reading, so a comparison checks the order as well as the ids.
  static std::vector<std::string> ids(const OrrinReading& r) {
    std::vector<std::string> out;
    for (const auto& q : r.quotas) out.push_back(q.id);
    return out;
  }

  QuotaFakes fakes_;
};

TEST_F(OrrinReadingTest, NoFolderOrNothingInIt) {
  auto got = read_orrin_live(fakes_.home(), false);
  EXPECT_TRUE(got.quotas.empty());
  EXPECT_FALSE(got.routes);
  std::filesystem::create_directories(folder());
  // A model applied to codex, with no gateway address and no provider file beside it, is not
  // enough for a routing view.
  file("applied.json", R"({"codex":{"fields":{"model":"m"}}})");
  got = read_orrin_live(fakes_.home(), false);
  EXPECT_FALSE(got.routes);
}

// The gateway's folder is read wherever a folder stands at its name: under a home written with a
// trailing slash, and through a link; a file in its place is no gateway.
TEST_F(OrrinReadingTest, TheFolderIsReadWhereAFolderStandsAtItsName) {
  const std::string kept = R"({"k":{"quota":{"provider":"file","windows":[{"name":"w","used":1}]}}})";
  const auto elsewhere = fakes_.home() / "elsewhere";
  // Each of the two names stays under the usual 255-byte limit of a file name, while the path as a
  // whole passes 500 characters.
  const auto long_home = elsewhere / std::string(250, 'h') / std::string(250, 'o');
  struct Case {
    const char* name;
    // Called after the clean-up in the loop, so each case builds its layout on an empty name.
    std::function<void()> make;
    std::string home;
    bool read;
  };
  const std::vector<Case> cases = {
      {"a folder", [&] { file("quotas.json", kept); }, fakes_.home().string(), true},
      {"a home with a trailing slash", [&] { file("quotas.json", kept); }, fakes_.home().string() + "/",
       true},
      {"a link to a folder",
       [&] {
         // The file is written at the target, not through the link. The link's parent must exist
         // before the link is made, and its own name must still be free.
         write_file(elsewhere / "quotas.json", kept);
         std::filesystem::create_directories(folder().parent_path());
         std::filesystem::create_directory_symlink(elsewhere, folder());
       },
       fakes_.home().string(), true},
      {"a file", [&] { write_file(folder(), kept); }, fakes_.home().string(), false},
      {"a home of a long name", [&] { write_file(long_home / ".config" / "orrin" / "quotas.json", kept); },
       long_home.string(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a link leaves its target alone, so `elsewhere` is removed separately. The same call
    // also clears the plain file that one case puts at the folder's name.
    std::filesystem::remove_all(folder());
    std::filesystem::remove_all(elsewhere);
    c.make();
    EXPECT_EQ(ids(read_orrin_live(c.home, false)),
              c.read ? std::vector<std::string>{"orrin:file"} : std::vector<std::string>{});
  }
}

TEST_F(OrrinReadingTest, QuotaSources) {
  const std::string api_quota = R"([{"provider":"api","windows":[{"name":"w","used":1}]}])";
  const std::string cli_quota = R"([{"provider":"cli","windows":[{"name":"w","used":1}]}])";
  file("quotas.json", R"({"k":{"quota":{"provider":"file","windows":[{"name":"w","used":1}]}}})");
  const auto cli = fakes_.bin() / "orrin";
  struct Case {
    const char* name;
    std::string addr;
    std::optional<std::string> endpoint;  // none: 500
    std::optional<std::string> program;   // its output; none: no program
    bool refresh;
    std::vector<std::string> ids;
  };
  // An empty list from the endpoint is an answer and ends the search, whereas an empty list from
  // the program falls through to the file. Without a refresh the program is not used even though
  // it would answer. The last case has an answer ready on the server, but its address is refused
  // before anything is asked.
  const Case cases[] = {
      {"endpoint answers", fakes_.server.base(), api_quota, cli_quota, true, {"orrin:api"}},
      {"an empty answer is final", fakes_.server.base(), "[]", cli_quota, true, {}},
      {"endpoint fails, program answers", fakes_.server.base(), std::nullopt, cli_quota, true, {"orrin:cli"}},
      {"program only with refresh", fakes_.server.base(), std::nullopt, cli_quota, false, {"orrin:file"}},
      {"program answering nothing", fakes_.server.base(), std::nullopt, "[]", true, {"orrin:file"}},
      {"no program", fakes_.server.base(), std::nullopt, std::nullopt, true, {"orrin:file"}},
      {"not a loopback host", "10.0.0.5:8080", api_quota, std::nullopt, false, {"orrin:file"}},
  };
  for (const auto& c : cases) {
    gateway_at(c.addr);
    // A refresh asks the plain address, and a reading without one adds `?kept=1`. Both get the
    // same reply, so a case need not know which will be asked.
    for (const auto* target : {"/v1/orrin/quotas", "/v1/orrin/quotas?kept=1"})
      fakes_.server.on(target, c.endpoint ? testing::LoopbackHttp::Reply{.body = *c.endpoint}
                                          : testing::LoopbackHttp::Reply{.status = 500});
    std::filesystem::remove(cli);
    // The script exits 3 unless it is called with exactly these arguments, so a wrong call would
    // look like a failing program and give the file's quota.
    if (c.program) write_program(cli, "[ \"$1 $2\" = 'quota --json' ] || exit 3\necho '" + *c.program + "'");
    const auto got = read_orrin_live(fakes_.home(), c.refresh);
    EXPECT_EQ(ids(got), c.ids) << c.name;
  }
  // Two cases read without a refresh, but one of them has an address that is not loopback, so a
  // single request of this kind arrives.
  EXPECT_EQ(fakes_.server.count("/v1/orrin/quotas?kept=1"), 1U);
  for (const auto& r : fakes_.server.requests()) EXPECT_EQ(r.method, "GET");
}

// The program's limit ends its whole process group and the reading, whether the program hangs or
// ends and leaves a child holding its output.
TEST_F(OrrinReadingTest, TheProgramsLimitEndsItsGroupAndTheReading) {
  constexpr auto kLimit = std::chrono::milliseconds(500);
  // Shortened so that both cases reach the limit quickly; each of them runs into it.
  detail::set_orrin_cli_limit(kLimit);
  gateway_at(fakes_.server.base());
  // The readings below ask for a refresh, so this is the target without the query. Its failure
  // moves the search on to the program.
  fakes_.server.on("/v1/orrin/quotas", {.status = 500});
  file("quotas.json", R"({"k":{"quota":{"provider":"file","windows":[{"name":"w","used":1}]}}})");
  const auto sleeper = fakes_.home() / "sleeper.pid";
  const std::string answer = "echo '[{\"provider\":\"cli\",\"windows\":[{\"name\":\"w\",\"used\":1}]}]'\n";
  struct Case {
    const char* name;
    std::string after_answer;
    std::vector<std::string> ids;
  };
  // In the first case the shell prints its answer and ends, but the child keeps the output open,
  // so no end of file comes; the answer already printed is used at the limit. In the second `wait`
  // keeps the shell itself running, and its answer is dropped although it was printed, so the
  // file's quota is used.
  const Case cases[] = {
      {"it ends and leaves a child holding its output", "", {"orrin:cli"}},
      {"it hangs", "wait\n", {"orrin:file"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the second case could read the process id left by the first.
    std::filesystem::remove(sleeper);
    // The child is started in the background and inherits the shell's output. `$!` is its process
    // id, kept in a file because the test has no other way to learn it.
    write_program(fakes_.bin() / "orrin", testing::while_test_runs() + " &\necho $! > '" + sleeper.string() +
                                              "'\n" + answer + c.after_answer);
    // The child runs until it is killed: the reading ended at the limit while it still held.
    const auto got = read_orrin_live(fakes_.home(), true);
    EXPECT_EQ(ids(got), c.ids);
    const auto pid = fs::read_file(sleeper);
    ASSERT_TRUE(pid.has_value());
    // Killed: gone, or a zombie nobody reaps yet.
    const auto stat = std::filesystem::path("/proc") / std::string(text::trim(*pid)) / "stat";
    // A killed process does not vanish at once, so the state is polled. In a line such as "12 (sh)
    // Z 1" the state letter stands two characters after the closing parenthesis. The search runs
    // from the end because the program name may hold parentheses of its own.
    EXPECT_TRUE(testing::eventually([&] {
      const auto line = fs::read_file(stat);
      if (!line) return true;
      const auto close = line->rfind(')');
      return close != std::string::npos && line->substr(close + 2, 1) == "Z";
    }));
  }
  // The limit is no part of the fixture, so tests that run later in the same process would
  // otherwise inherit the short one.
  detail::set_orrin_cli_limit(std::chrono::seconds(15));
}

TEST_F(OrrinReadingTest, Routes) {
  gateway_at("0.0.0.0:8765");
  fakes_.server.on("/v1/orrin/quotas?kept=1", {.status = 500});
  // The blank id is dropped and the number is no model. The second "a" stays an entry of its own
  // and is not merged with the first.
  file("providers.json", R"({
    "providers":[{"id":" a ","models":["m",3]},{"id":"b","name":"B","off":true},{"id":""},{"id":"a","name":"A2"}],
    "groups":[{"id":"fast","members":["a"]},{"name":"none"}]})");
  // Plugin data fills gaps and does not replace: the first "a" gets the missing name but keeps its
  // model, and the second keeps the name A2 but gets the model "pm". Providers not listed before
  // are added at the end, disabled unless signed in. Of the two "d" entries the later one counts.
  file(
      "plugin-providers.json",
      R"([{"id":"a","name":"Plugin A","models":["pm"]},{"id":"c","models":["cm"],"signedIn":true},{"id":"d","name":"D"},{"id":"d","name":"D2"}])");
  // A blank model and a value that is no object both leave the backend present with a null model.
  file("applied.json",
       R"({"claude":{"fields":{"model":"X","opus":" o "}},"codex":{"fields":{"model":" "}},"pi":5})");
  // The part of a model name before the slash is dropped, so three of the records are about m1,
  // and the latest of them, from 2021, names b. The key "group/fast|2" gives group fast its
  // provider. The last record names no provider and adds nothing.
  file("affinity.json", R"({
    "group/fast|2":{"rest":"a","at":"2020-01-01T00:00:00Z","model":"vendor/m1"},
    "k1":{"rest":"b","at":"2021-01-01T00:00:00Z","model":"m1"},
    "k2":{"rest":"c","at":"2019-01-01T00:00:00Z","model":"x/m1"},
    "k3":{"model":"m9"}})");
  file("quotas.json", R"({"k":{"quota":{"provider":"a","windows":[{"name":"w","used":1}]}}})");
  // The model "default" is no choice of its own, so X from `applied.json` stays. The haiku alias
  // comes from here and the opus one from there.
  write_file(
      fakes_.home() / ".claude" / "settings.json",
      R"({"model":"default","env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:8765","ANTHROPIC_DEFAULT_HAIKU_MODEL":" h "}})");

  const auto got = read_orrin_live(fakes_.home(), false);
  ASSERT_TRUE(got.routes);
  ASSERT_EQ(got.quotas.size(), 1U);
  // The kept quota has no name, so it gets the one known for its provider.
  EXPECT_EQ(got.quotas[0].display_name, "Plugin A");
  EXPECT_EQ(got.routes->to_json(), orrin_doc(R"({
    "hosted_backends":{"claude":"X","codex":null,"pi":null},
    "backend_aliases":{"claude":{"haiku":"h","opus":"o"}},
    "providers":[
      {"id":"a","name":"Plugin A","models":["m"],"disabled":false},
      {"id":"b","name":"B","models":[],"disabled":true},
      {"id":"a","name":"A2","models":["pm"],"disabled":false},
      {"id":"c","name":"c","models":["cm"],"disabled":false},
      {"id":"d","name":"D2","models":[],"disabled":true}],
    "groups":[{"id":"fast","name":"fast","members":["a"]}],
    "active_provider_by_model":{"m1":"b"},
    "active_provider_by_group":{"fast":"a"}})"));

  // Settings that send claude elsewhere change nothing; a model of their own replaces applied's.
  write_file(fakes_.home() / ".claude" / "settings.json",
             R"({"model":"Y","env":{"ANTHROPIC_BASE_URL":"http://elsewhere:1"}})");
  EXPECT_EQ(read_orrin_live(fakes_.home(), false).routes->hosted_backends.at("claude"), "X");
  // An address without a host still means the gateway on this machine, so this time the settings'
  // own model counts.
  write_file(fakes_.home() / ".claude" / "settings.json",
             R"({"model":"Y","env":{"ANTHROPIC_BASE_URL":":8765"}})");
  EXPECT_EQ(read_orrin_live(fakes_.home(), false).routes->hosted_backends.at("claude"), "Y");
}

// A file of the gateway's folder, or the Claude settings, that is a link to a device, a FIFO or
// larger than its cap counts as absent: the reading ends and is the one without it, though the
// oversized file holds the same JSON (padded with white space).
TEST_F(OrrinReadingTest, AFileThatIsNoRegularFileWithinItsCapCountsAsAbsent) {
  fakes_.server.on("/v1/orrin/quotas?kept=1", {.status = 500});
  const auto settings = fakes_.home() / ".claude" / "settings.json";
  struct File {
    std::filesystem::path path;
    std::string text;
    std::uint64_t cap;
  };
  // Each file has to change the reading by itself. `applied.json` names a model for codex alone,
  // so claude's model Y needs both the gateway's address and settings that point to it; without
  // either one it is gone.
  const std::vector<File> files = {
      {folder() / "providers.json", R"({"providers":[{"id":"a","name":"A","models":["m"]}]})",
       fs::kOutsideCap},
      {folder() / "plugin-providers.json", R"([{"id":"c","models":["cm"],"signedIn":true}])",
       fs::kOutsideCap},
      {folder() / "applied.json", R"({"codex":{"fields":{"model":"X"}}})", fs::kOutsideCap},
      {folder() / "gateway.json", fmt::format(R"({{"addr":"{}"}})", fakes_.server.base()), fs::kOutsideCap},
      {folder() / "affinity.json", R"({"k1":{"rest":"a","at":"2021-01-01T00:00:00Z","model":"m1"}})",
       kOrrinRecordsCap},
      {folder() / "quotas.json", R"({"k":{"quota":{"provider":"a","windows":[{"name":"w","used":1}]}}})",
       kOrrinRecordsCap},
      {settings, fmt::format(R"({{"model":"Y","env":{{"ANTHROPIC_BASE_URL":"{}"}}}})", fakes_.server.base()),
       fs::kOutsideCap},
  };
  // Each file is removed before it is written. Otherwise the text would go through a planted link
  // to the device, or the open would wait for a reader of the FIFO.
  const auto write_all = [&] {
    for (const auto& f : files) {
      std::filesystem::remove(f.path);
      write_file(f.path, f.text);
    }
  };
  // Puts the whole reading into one JSON value, so that a difference anywhere in routes or quotas
  // shows.
  const auto seen = [&] {
    const auto got = read_orrin_live(fakes_.home(), false);
    Json out{{"routes", got.routes ? got.routes->to_json() : Json(nullptr)}, {"quotas", Json::array()}};
    for (const auto& q : got.quotas) out["quotas"].push_back(q.to_json());
    return out;
  };
  struct Kind {
    const char* name;
    std::function<void(const File&)> plant;
  };
  // The device never ends and a FIFO without a writer blocks a plain open, so a careless reader
  // would hang here. The padding brings the third file to exactly one byte over its cap.
  const Kind kinds[] = {
      {"a link to the zero device",
       [](const File& f) { std::filesystem::create_symlink("/dev/zero", f.path); }},
      {"a FIFO", [](const File& f) { ASSERT_EQ(::mkfifo(f.path.c_str(), 0600), 0); }},
      {"a file over its cap",
       [](const File& f) { write_file(f.path, f.text + std::string(f.cap + 1 - f.text.size(), ' ')); }},
  };
  write_all();
  const Json whole = seen();
  for (const auto& f : files) {
    SCOPED_TRACE(f.path.filename().string());
    write_all();
    std::filesystem::remove(f.path);
    const Json absent = seen();
    // Guards the test itself: a file that did not affect the reading would pass the comparisons
    // below whatever the reader did with it.
    ASSERT_NE(absent, whole) << "the file changes the reading";
    for (const auto& kind : kinds) {
      SCOPED_TRACE(kind.name);
      // Making a link or a FIFO fails when the name is taken, so the previous kind is removed
      // first.
      std::filesystem::remove(f.path);
      kind.plant(f);
      EXPECT_EQ(seen(), absent);
    }
  }
}

}  // namespace
}  // namespace talvo::quota
