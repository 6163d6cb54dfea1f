/*
 * Checks how one settings request is parsed, applied, saved and answered, against a test runtime
 * whose data lives in a temporary folder. Requests go in as JSON text through set_settings, and
 * the tests then compare the returned body, the record in memory, the file on disk, the
 * user-defined backends, the probe tables and the wake signal of the remote link. A refused or
 * unsaved request must leave them as they were, so several tests take a snapshot first and compare
 * against it afterwards. Reading the wake signal also consumes it, which makes the order of those
 * checks matter.
 */
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/backends/backend.h"
#include "base/system/fs.h"
#include "runtime/methods/runtime_handlers.h"
#include "runtime/notify.h"
#include "runtime/runtime.h"
#include "store/settings/settings.h"
#include "support/base/temp_dir.h"
#include "support/test_runtime.h"

namespace talvo::runtime {
namespace {

namespace stdfs = std::filesystem;

// A notifier that only reports a fixed authorization.
class FixedNotifier final : public notify::Notifier {
 public:
  // An empty optional stands for an unknown answer, which the settings body shows as null rather
  // than false.
  explicit FixedNotifier(std::optional<bool> authorized) : authorized_(authorized) {}
  void request_permission_if_needed() override {}
  void post(std::string_view, std::string_view, std::string_view) override {}
  void bind_events(notify::SendEvent) override {}
  std::optional<bool> authorized() const override { return authorized_; }

 private:
  std::optional<bool> authorized_;
};

class SettingsOps : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = make(nullptr);
    // A fatal failure here makes GoogleTest skip the test body, so the tests can use rt_ without a
    // null check of their own.
    ASSERT_TRUE(rt_);
  }
  // The catalogue of user-defined backends is process-wide.
  void TearDown() override { backend::set_custom({}); }

  paths::Paths layout() const { return testing::test_layout(dir_.path()); }

  // Every runtime built here uses the same temporary folder, so a second one made inside a test
  // works on the same data root as rt_.
  std::shared_ptr<Runtime> make(std::shared_ptr<notify::Notifier> notifier) const {
    return testing::make_test_runtime(dir_.path(), std::move(notifier));
  }

  // Params as a client sends them: parsed from text, so counts are unsigned as on the wire.
  Result<Json> set(std::string_view params) {
    const Json parsed = Json::parse(params);
    return set_settings(*rt_, Params(parsed));
  }

  stdfs::path file() const { return layout().settings(); }
  // A missing file reads as a marker text, so a before-and-after comparison still notices when the
  // file appears or disappears.
  std::string file_text() const { return fs::read_file(file()).value_or("<missing>"); }

  // Changes the stored settings directly and saves them, as an earlier run would have left them.
  void seed(const std::function<void(settings::Settings&)>& change) {
    // The lock is held until the function returns, so the callback must work on the record it is
    // given and not lock the settings again. This way around set_settings also leaves the wake
    // signal and the backend catalogue alone, so what a test sees there afterwards comes from its
    // own request.
    auto s = rt_->shared().settings.lock();
    change(*s);
    ASSERT_TRUE(s->save(file()).has_value());
  }

  // The record in memory and the file on disk agree.
  void expect_saved() {
    // Loading the file afresh and comparing whole records catches a member that was changed in
    // memory but not written, as well as one that is lost between writing and reading.
    const settings::Settings on_disk = settings::Settings::load(file());
    EXPECT_TRUE(on_disk == *rt_->shared().settings.lock()) << file_text();
  }

  // Declared before the runtime because members are destroyed in reverse order: the fixture lets
  // go of the runtime first, and the folder goes after it.
  testing::TempDir dir_;
  std::shared_ptr<Runtime> rt_;
};

TEST_F(SettingsOps, FreshDataRootAnswersDefaults) {
  ASSERT_TRUE(rt_);
  // The whole body is compared, so adding, renaming or dropping a member of the answer fails here
  // until this table is changed with it. The three folder defaults are derived from the data root,
  // while the chosen folders stay null until somebody sets them.
  const Json expected = {
      {"acp_v2", false},
      {"agy_skip_permissions", false},
      {"auto_archive_days", 7},
      {"custom_backends", Json::array()},
      {"default_backend", nullptr},
      {"notify_authorized", nullptr},
      {"notify_done", true},
      {"notify_needs", true},
      {"projects_root", nullptr},
      {"projects_root_default", (dir_ / "projects").native()},
      {"remote_devices", Json::array()},
      {"remote_pending", nullptr},
      {"remote_room", ""},
      {"remote_status", "offline"},
      {"remote_url", "wss://relay.invalid/ws"},
      {"sleep_after_mins", 1440},
      {"tasks_hub_root", nullptr},
      {"tasks_hub_root_default", (dir_ / "tasks").native()},
      {"worktree_root", nullptr},
      {"worktree_root_default", (dir_ / "worktrees").native()},
  };
  EXPECT_EQ(settings_body(*rt_), expected);

  *rt_->shared().link_status.lock() = "online";
  // The status is read from the live link state each time the body is built; no settings request
  // is needed for it to change.
  EXPECT_EQ(settings_body(*rt_)["remote_status"], "online");
}

TEST_F(SettingsOps, NotifyAuthorizedComesFromTheNotifier) {
  // Three states have to stay distinct: allowed, denied and not known. Turning the empty optional
  // into false would tell the client that permission was denied.
  const std::pair<std::optional<bool>, Json> cases[] = {
      {true, true},
      {false, false},
      {std::nullopt, nullptr},
  };
  for (const auto& [authorized, shown] : cases) {
    // The notifier is handed over when the runtime is built, so each case needs a runtime of its
    // own.
    const auto rt = make(std::make_shared<FixedNotifier>(authorized));
    ASSERT_TRUE(rt);
    EXPECT_EQ(settings_body(*rt)["notify_authorized"], shown);
  }
}

// All requests run against one runtime and their effects add up. Each one names a single member,
// and the comparison with the full body and the file shows that the answer is the state after the
// change, not before it.
TEST_F(SettingsOps, AppliesEachMemberAndSaves) {
  struct Case {
    const char* params;
    const char* key;
    Json shown;
  };
  // Surrounding white space is trimmed from text, so "  /w/trees \t" is stored as "/w/trees". The
  // member spaces_root is a second name for tasks_hub_root: its case replaces "/hubs" from the
  // case before with "/spaces". A count of 0 for sleep_after_mins is kept as 0 and does not fall
  // back to the default of 1440.
  const Case cases[] = {
      {R"({"worktree_root":"  /w/trees \t"})", "worktree_root", "/w/trees"},
      {R"({"projects_root":"/p"})", "projects_root", "/p"},
      {R"({"tasks_hub_root":" /hubs "})", "tasks_hub_root", "/hubs"},
      {R"({"spaces_root":"/spaces"})", "tasks_hub_root", "/spaces"},
      {R"({"default_backend":" codex "})", "default_backend", "codex"},
      {R"({"notify_needs":false})", "notify_needs", false},
      {R"({"notify_done":false})", "notify_done", false},
      {R"({"agy_skip_permissions":true})", "agy_skip_permissions", true},
      {R"({"acp_v2":true})", "acp_v2", true},
      {R"({"sleep_after_mins":0})", "sleep_after_mins", 0},
      {R"({"auto_archive_days":30})", "auto_archive_days", 30},
  };
  for (const auto& c : cases) {
    const auto body = set(c.params);
    ASSERT_TRUE(body.has_value()) << c.params << ": " << body.error().fmt();
    EXPECT_EQ((*body)[c.key], c.shown) << c.params;
    EXPECT_EQ(*body, settings_body(*rt_)) << c.params;
    expect_saved();
  }
  // None of these members concerns the remote link, so the whole series must leave no wake signal
  // behind.
  EXPECT_FALSE(rt_->shared().link_wake.take());
}

TEST_F(SettingsOps, MembersOfAnotherTypeChangeNothing) {
  // Starts from values that differ from the defaults where possible, so that a wrongly typed
  // member that resets its setting shows up as well as one that is applied.
  ASSERT_TRUE(set(R"({"worktree_root":"/w","sleep_after_mins":30,"auto_archive_days":3,"notify_needs":true,
                      "default_backend":"codex","tasks_hub_root":"/hubs"})"));
  const Json before = settings_body(*rt_);
  const std::string saved = file_text();
  // A member of the wrong type is skipped and the request still succeeds; nothing is converted, so
  // "5" is no count and 0 is no boolean. Negative and fractional counts are skipped too. When
  // tasks_hub_root is present, even as null, spaces_root is not consulted, so "/spaces" must not
  // appear. Unknown members and params that are not an object count as a request that changes
  // nothing.
  const char* cases[] = {
      R"({"worktree_root":5})",
      R"({"worktree_root":null})",
      R"({"sleep_after_mins":-1})",
      R"({"sleep_after_mins":2.5})",
      R"({"sleep_after_mins":"5"})",
      R"({"auto_archive_days":true})",
      R"({"notify_needs":"false"})",
      R"({"notify_needs":0})",
      R"({"default_backend":["claude"]})",
      R"({"tasks_hub_root":null,"spaces_root":"/spaces"})",
      R"({"remote_pair":1,"remote_unpair":7})",
      R"({"theme":"dark"})",
      R"([1,2])",
      R"(null)",
  };
  for (const char* params : cases) {
    const auto body = set(params);
    ASSERT_TRUE(body.has_value()) << params << ": " << body.error().fmt();
    EXPECT_EQ(*body, before) << params;
    // Equal text proves that the content is the same, not that the file was left unwritten.
    EXPECT_EQ(file_text(), saved) << params;
  }
}

TEST_F(SettingsOps, BlankTextClearsAFolder) {
  ASSERT_TRUE(
      set(R"({"worktree_root":"/w","projects_root":"/p","tasks_hub_root":"/t","default_backend":"pi"})"));
  // U+3000 is white space too.
  const auto body =
      set(R"({"worktree_root":"   ","projects_root":"","tasks_hub_root":"\u3000","default_backend":"\t"})");
  ASSERT_TRUE(body.has_value()) << body.error().fmt();
  // Blank text is the way to clear these members: it turns them back to null, whereas a JSON null
  // in the request leaves the old value standing.
  for (const char* key : {"worktree_root", "projects_root", "tasks_hub_root", "default_backend"}) {
    EXPECT_TRUE((*body)[key].is_null()) << key;
  }
  expect_saved();
}

TEST_F(SettingsOps, RefusedCustomBackendsChangeNothing) {
  // One stored backend gives the refused requests something to lose; with an empty list, a wrongly
  // cleared one would go unnoticed.
  ASSERT_TRUE(set(R"({"custom_backends":[{"id":"mine","name":"Mine","command":"/bin/mine"}]})"));
  // Fills the cache so that the check at the end can tell "kept" from "never there".
  rt_->shared().probe_cache.lock()->emplace();
  const Json before = settings_body(*rt_);
  const std::string saved = file_text();

  struct Case {
    const char* list;
    const char* message;
  };
  // The shape is checked first: a missing command, an env given as an object or args given as text
  // makes the whole list malformed. After that each entry needs an id and a command that are not
  // blank, an id that is a plain name, not taken by a built-in backend and not used twice. A blank
  // id gets the same message as a blank command. In the raw string a\\b is JSON for a\b, and the
  // ordinary literal beside it spells that same text.
  const Case cases[] = {
      {R"({})", "malformed custom_backends"},
      {R"("mine")", "malformed custom_backends"},
      {R"(null)", "malformed custom_backends"},
      {R"([{"id":"a","name":"A"}])", "malformed custom_backends"},
      {R"([{"id":"a","name":"A","command":"c","env":{"K":"V"}}])", "malformed custom_backends"},
      {R"([{"id":"a","name":"A","command":"c","args":"-x"}])", "malformed custom_backends"},
      {R"([{"id":"  ","name":"","command":"c"}])", "a custom agent needs a command"},
      {R"([{"id":"a","name":"","command":" \n "}])", "a custom agent needs a command"},
      {R"([{"id":"..","name":"","command":"c"}])", "the id .. is not a plain name"},
      {R"([{"id":"../escape","name":"","command":"c"}])", "the id ../escape is not a plain name"},
      {R"([{"id":"a\\b","name":"","command":"c"}])", "the id a\\b is not a plain name"},
      {R"([{"id":"claude","name":"","command":"c"}])", "the id claude is taken"},
      {R"([{"id":"qwen","name":"","command":"c"}])", "the id qwen is taken"},
      {R"([{"id":"x","name":"","command":"c"},{"id":"x","name":"Other","command":"d"}])",
       "two custom agents share the id x"},
      // The first entry that fails decides.
      {R"([{"id":"x","name":"","command":""},{"id":"claude","name":"","command":"c"}])",
       "a custom agent needs a command"},
      {R"([{"id":"y","name":"","command":"c"},{"id":"y","name":"","command":"c"},{"id":"pi","name":"","command":"c"}])",
       "two custom agents share the id y"},
  };
  for (const auto& c : cases) {
    // The other members of a refused request are not applied either.
    const std::string params =
        std::string(R"({"worktree_root":"/elsewhere","acp_v2":true,"custom_backends":)") + c.list +
        R"(,"remote_pair":false})";
    // The valid members stand on both sides of the bad list, so the request has to be refused as a
    // whole wherever it places its members.
    const auto r = set(params);
    ASSERT_FALSE(r.has_value()) << params;
    EXPECT_EQ(r.error().kind(), error::Kind::error) << params;
    EXPECT_EQ(r.error().fmt(), c.message) << params;
    EXPECT_EQ(settings_body(*rt_), before) << params;
    EXPECT_EQ(file_text(), saved) << params;
  }
  EXPECT_TRUE(rt_->shared().probe_cache.lock()->has_value());
  EXPECT_FALSE(rt_->shared().link_wake.take());
  // The id x occurs in several refused lists. The catalogue is shared by the process, so an entry
  // installed before the refusal would stay visible here.
  EXPECT_FALSE(backend::get("x").has_value());
}

TEST_F(SettingsOps, UnchangedCustomListKeepsTheProbeTables) {
  const char* params =
      R"({"custom_backends":[{"id":"mine","name":"Mine","command":"/bin/mine","args":["--acp"],"env":[["K","V"]]}]})";
  ASSERT_TRUE(set(params));
  // Set up after the first request, since installing a new backend drops the cache and marks that
  // backend's probe state. From this point, any change to the two tables comes from the second
  // request.
  rt_->shared().probe_cache.lock()->emplace();
  rt_->shared().probe_states.lock()->clear();

  // An extra key in a record is dropped on reading, so the list is still the same.
  ASSERT_TRUE(set(
      R"({"custom_backends":[{"id":"mine","name":"Mine","command":"/bin/mine","args":["--acp"],"env":[["K","V"]],"note":"x"}]})"));
  EXPECT_TRUE(rt_->shared().probe_cache.lock()->has_value());
  EXPECT_TRUE(rt_->shared().probe_states.lock()->empty());
}

TEST_F(SettingsOps, ChangedCustomListIsInstalledAndMarksProbes) {
  // The second list is compared with this one by entry: same is repeated as it is, edited gets
  // another command, gone is left out and fresh is added.
  ASSERT_TRUE(set(R"({"custom_backends":[{"id":"same","name":"","command":"/bin/same"},
                                         {"id":"edited","name":"","command":"/bin/old"},
                                         {"id":"gone","name":"","command":"/bin/gone"}]})"));
  state::RuntimeState& sh = rt_->shared();
  sh.probe_cache.lock()->emplace();
  sh.probe_states.lock()->clear();
  // An entry for a backend outside the custom list shows that the update touches only the
  // user-defined ones.
  sh.probe_states.lock()->emplace("codex", agent::BackendProbeState{});

  const auto body = set(R"({"custom_backends":[{"id":"same","name":"","command":"/bin/same"},
                                 {"id":"edited","name":"","command":"/bin/new"},
                                 {"id":"fresh","name":"Fresh","command":"fresh-acp","env":[["A","1"]]}]})");
  ASSERT_TRUE(body.has_value()) << body.error().fmt();
  // The request left out args, and the answer fills it in as an empty list. The env stays a list
  // of name and value pairs.
  EXPECT_EQ((*body)["custom_backends"][2], (Json{{"id", "fresh"},
                                                 {"name", "Fresh"},
                                                 {"command", "fresh-acp"},
                                                 {"args", Json::array()},
                                                 {"env", Json::array({Json::array({"A", "1"})})}}));
  expect_saved();
  EXPECT_FALSE(sh.probe_cache.lock()->has_value());

  const auto fresh = backend::get("fresh");
  ASSERT_TRUE(fresh.has_value()) << fresh.error().fmt();
  EXPECT_EQ((*fresh)->name, "Fresh");
  EXPECT_TRUE((*fresh)->is_custom());
  EXPECT_FALSE(backend::get("gone").has_value());
  // An empty name shows the id.
  EXPECT_EQ((*backend::get("edited"))->name, "edited");

  {
    // The inner block ends the lock before the next request, which has to change this same table.
    const auto states = sh.probe_states.lock();
    EXPECT_FALSE(states->contains("same"));
    EXPECT_FALSE(states->contains("gone"));
    ASSERT_TRUE(states->contains("codex"));
    EXPECT_FALSE(states->at("codex").changed);
    for (const char* id : {"edited", "fresh"}) {
      ASSERT_TRUE(states->contains(id)) << id;
      EXPECT_TRUE(states->at(id).changed) << id;
      // The table was cleared above, so the one change brings the counter to 1. A value of 2 would
      // mean that the same edit was counted twice.
      EXPECT_EQ(states->at(id).generation, 1u) << id;
    }
  }

  // Emptying the list forgets every user-defined backend.
  ASSERT_TRUE(set(R"({"custom_backends":[]})"));
  EXPECT_TRUE(backend::custom().empty());
  const auto states = sh.probe_states.lock();
  // Of codex, edited and fresh, only codex is left: the entries of removed backends go, and the
  // others stay.
  EXPECT_EQ(states->size(), 1u);
  EXPECT_TRUE(states->contains("codex"));
}

TEST_F(SettingsOps, PairingFollowsTheSignIn) {
  state::RuntimeState& sh = rt_->shared();
  // Set directly on the shared state, because pairing depends on the sign-in and no test account
  // exists here.
  sh.signed_in = true;
  auto body = set(R"({"remote_pair":true})");
  ASSERT_TRUE(body.has_value()) << body.error().fmt();
  // The conversion to text throws if the member is null, so a request that failed to arm pairing
  // ends the test here.
  const std::string room = (*body)["remote_room"];
  const std::string code = (*body)["remote_pending"];
  EXPECT_EQ(room.size(), 32u);
  EXPECT_EQ(code.size(), 64u);
  EXPECT_EQ(code.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Taking the signal clears it, so the next check sees only what the second request does.
  EXPECT_TRUE(sh.link_wake.take()) << "pairing made the remote part active";
  expect_saved();

  // Armed already: the code and the room stay, and nothing wakes the link.
  body = set(R"({"remote_pair":true})");
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ((*body)["remote_pending"], code);
  EXPECT_EQ((*body)["remote_room"], room);
  EXPECT_FALSE(sh.link_wake.take());

  sh.signed_in = false;
  body = set(R"({"remote_pair":true})");
  ASSERT_TRUE(body.has_value());
  EXPECT_TRUE((*body)["remote_pending"].is_null());
  // Signing out drops the pending code at the next pairing request but keeps the room, so a later
  // pairing can go on using it.
  EXPECT_EQ((*body)["remote_room"], room);
  EXPECT_TRUE(sh.link_wake.take()) << "nothing is left to serve";
  expect_saved();
}

TEST_F(SettingsOps, UnpairWakesTheLinkOnlyWhenADeviceGoes) {
  seed([](settings::Settings& s) {
    // A room and two devices make the remote part active from the start. In each device the text
    // of 64 characters is the key, and the two numbers are when it was added and last seen.
    s.remote.room = std::string(32, 'a');
    s.remote.devices = {{"d1", "Phone", std::string(64, 'b'), 10, 20},
                        {"d2", "Tablet", std::string(64, 'c'), 30, 40}};
  });
  state::RuntimeState& sh = rt_->shared();
  const std::string saved = file_text();

  // An unknown device id is not an error: the request succeeds, and neither the file nor the link
  // notices it.
  auto body = set(R"({"remote_unpair":"nope"})");
  ASSERT_TRUE(body.has_value()) << body.error().fmt();
  EXPECT_FALSE(sh.link_wake.take());
  EXPECT_EQ(file_text(), saved);
  // The device key is never shown.
  EXPECT_EQ((*body)["remote_devices"], Json::parse(R"([{"id":"d1","name":"Phone","added":10,"last_seen":20},
                            {"id":"d2","name":"Tablet","added":30,"last_seen":40}])"));

  body = set(R"({"remote_unpair":"d1"})");
  ASSERT_TRUE(body.has_value());
  EXPECT_TRUE(sh.link_wake.take()) << "a device was removed while the remote part stays active";
  EXPECT_EQ((*body)["remote_devices"].size(), 1u);
  EXPECT_EQ((*body)["remote_devices"][0]["id"], "d2");
  expect_saved();
}

TEST_F(SettingsOps, FailedSaveLeavesMemoryAsItWas) {
  seed([](settings::Settings& s) {
    s.remote.room = std::string(32, 'a');
    s.remote.devices = {{"d1", "Phone", std::string(64, 'b'), 10, 20}};
  });
  state::RuntimeState& sh = rt_->shared();
  sh.probe_cache.lock()->emplace();
  // Snapshots the stored text of the record instead of the settings body, because the body leaves
  // out the device keys.
  const Json before = sh.settings.with([](const settings::Settings& s) { return Json(s.to_text()); });
  // A folder in the file's place: the rename onto it fails (even for the superuser).
  stdfs::remove(file());
  stdfs::create_directory(file());

  // One request with three kinds of effect: a plain member, a removed device and a new backend.
  // Each has to wait for the save, since after a failed one the memory, the catalogue, the probe
  // cache and the link must all still match the old settings.
  const auto r = set(R"({"worktree_root":"/w","remote_unpair":"d1",
                         "custom_backends":[{"id":"unsaved","name":"","command":"c"}]})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), error::Kind::io) << r.error().fmt();
  EXPECT_EQ(sh.settings.with([](const settings::Settings& s) { return Json(s.to_text()); }), before);
  EXPECT_FALSE(backend::get("unsaved").has_value());
  EXPECT_TRUE(sh.probe_cache.lock()->has_value());
  EXPECT_FALSE(sh.link_wake.take());

  // Once the file can be written again, the same request goes through.
  stdfs::remove_all(file());
  ASSERT_TRUE(set(R"({"worktree_root":"/w"})"));
  expect_saved();
}

}  // namespace
}  // namespace talvo::runtime
