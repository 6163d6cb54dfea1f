// Backend option probes with the fake ACP agent standing in for codex: what one probe stores,
// records and announces, when the model catalog's stamp moves, what a failed probe leaves, and the
// "backend_config" request's three modes.
#include "runtime/agent/config_probe.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "agents/backends/backend.h"
#include "base/system/fs.h"
#include "fixtures/fake-acp-agent/fake_agent.h"
#include "runtime/agent/agent_options.h"
#include "runtime/agent/backend_list.h"
#include "runtime/intake.h"
#include "runtime/runtime.h"
#include "support/agents.h"
#include "support/base/temp_dir.h"
#include "support/test_runtime.h"

namespace talvo::runtime {
namespace {
namespace config_probe_test {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

Json model_option(const std::vector<std::string>& models, const std::string& current) {
  Json choices = Json::array();
  for (const auto& m : models) choices.push_back(Json{{"value", m}, {"name", m}});
  return Json{{"id", "model"},    {"name", "Model"},         {"category", "model"},
              {"type", "select"}, {"currentValue", current}, {"options", choices}};
}

// An agent whose session reports the model option with `models` and the command `command`.
std::string scenario(const std::vector<std::string>& models, const std::string& command) {
  const Json update{{"sessionId", "p1"},
                    {"update",
                     {{"sessionUpdate", "available_commands_update"},
                      {"availableCommands", Json::array({Json{{"name", command}}})}}}};
  const Json on{
      {"initialize", Json::array({Json{{"result", Json{{"protocolVersion", 1}}}}})},
      {"session/new",
       Json::array({Json{{"result", Json{{"sessionId", "p1"},
                                         {"configOptions", Json::array({model_option(models, models[0])})}}}},
                    Json{{"notify", "session/update"}, {"params", update}}})},
  };
  return Json{{"on", on}}.dump();
}

class ConfigProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& s : backend::builtins()) {
      std::string var = "VESK_BACKEND_BIN_" + s->id;
      for (char& c : var) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      env_.unset(var);
    }
    env_.set("VESK_BACKEND_BIN_CODEX", fake_.program().string());
    for (const auto& [k, v] : fake_.env()) env_.set(k, v);
    rt_ = testing::make_test_runtime(dir_.path());
    ASSERT_TRUE(rt_);
    events_.emplace(shared().events.subscribe());
  }
  void TearDown() override {
    detail::join_probe_tasks(sync::deadline_after(20s));
    backend::invalidate_require_cache();
  }

  state::RuntimeState& shared() { return rt_->shared(); }
  void script(const std::vector<std::string>& models, const std::string& command = "plan") {
    testing::write_file(fake_.scenario(), scenario(models, command));
  }
  // How many sessions the fake agent has opened so far.
  std::size_t sessions() const {
    std::size_t n = 0;
    for (const auto& line : fake_.received()) n += line.find("\"session/new\"") != std::string::npos;
    return n;
  }
  std::size_t announced() { return testing::count_events(*events_, "backend.config_changed"); }
  agent::BackendProbeState state() { return shared().probe_states.lock()->at("codex"); }
  Result<Reply> request(const Json& params) { return backend_config(*rt_, Params(params)); }

  testing::TempDir dir_;
  testing::ScopedEnv env_;
  testing::FakeAgent fake_{dir_.path(), "{}"};
  std::shared_ptr<Runtime> rt_;
  std::optional<sync::Subscriber<protocol::Frame>> events_;
};

TEST_F(ConfigProbeTest, AProbeStoresAnnouncesAndStampsOnlyWhatChanged) {
  script({"m1", "m2"});
  ASSERT_TRUE(read_backend_config(shared(), "codex"));
  EXPECT_TRUE(stdfs::is_directory(shared().paths.root / "probe" / "codex"));
  const auto cached = shared().config_cache.lock()->get("codex");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->at("options").at(0).at("options").size(), 2U);
  EXPECT_EQ(shared().commands_cache.lock()->get("codex", std::nullopt),
            std::optional<std::vector<Json>>(std::vector<Json>{Json{{"name", "plan"}}}));
  EXPECT_EQ(announced(), 1U);
  const auto first = state();
  EXPECT_TRUE(first.probed_at);
  EXPECT_FALSE(first.failed_at);
  EXPECT_GT(first.catalog_stamp, 0U);
  EXPECT_GT(first.config_seq, 0U);

  // The same catalog again: nothing to announce, and the catalog stamp stays.
  ASSERT_TRUE(read_backend_config(shared(), "codex"));
  EXPECT_EQ(announced(), 0U);
  EXPECT_EQ(state().catalog_stamp, first.catalog_stamp);

  // A new model: announced, and the stamp moves past every agent session started before it.
  const std::uint64_t agent_started = shared().stamp_counter.fetch_add(1);
  script({"m1", "m2", "m3"}, "review");
  ASSERT_TRUE(read_backend_config(shared(), "codex"));
  EXPECT_EQ(announced(), 1U);
  EXPECT_GT(state().catalog_stamp, agent_started);
  EXPECT_EQ(shared().config_cache.lock()->get("codex")->at("options").at(0).at("options").size(), 3U);
}

TEST_F(ConfigProbeTest, AnAgentOlderThanTheProbedCatalogCannotRefreshItAndSeesTheNewModels) {
  script({"m1", "m2"});
  ASSERT_TRUE(read_backend_config(shared(), "codex"));

  // A running codex agent whose session booted before the backend gained m3.
  const Json old_state = shared().config_cache.lock()->get("codex").value();
  {
    registry::AgentRec rec;
    rec.id = "a1";
    rec.worktree_id = "w1";
    rec.backend = "codex";
    rec.grok_session_id = "s-a1";
    rec.can_reload = true;
    shared().registry.lock()->agents.push_back(rec);
  }
  auto [tx, rx] = sync::Channel<std::string>::unbounded();
  shared().supervisor.lock()->slot("a1").sender = std::move(tx);
  shared().config_states.lock()->insert_or_assign("a1", old_state);
  shared().catalog_stamps.lock()->insert_or_assign("a1", shared().stamp_counter.fetch_add(1));

  script({"m1", "m2", "m3"});
  ASSERT_TRUE(read_backend_config(shared(), "codex"));
  const Json probed = shared().config_cache.lock()->get("codex").value();
  (void)announced();

  // Its session reports its older catalog as changed: the probe's catalog stays cached.
  ingest(rt_->shared_ptr(),
         protocol::Frame::event("agent.config", Json{{"agent_id", "a1"}, {"catalog_changed", true}}));
  EXPECT_EQ(shared().config_cache.lock()->get("codex"), probed);
  EXPECT_EQ(announced(), 0U);

  // Its options show the model its session lacks, flagged for a reload.
  auto reply = agent_config(*rt_, Params(Json{{"agent_id", "a1"}}));
  ASSERT_TRUE(reply) << reply.error().fmt();
  EXPECT_EQ(reply->body.at("cached"), false);
  std::vector<std::string> flagged;
  for (const Json& choice : reply->body.at("config").at("options").at(0).at("options")) {
    if (choice.value("reload_required", false)) flagged.push_back(choice.value("value", ""));
  }
  EXPECT_EQ(flagged, std::vector<std::string>{"m3"});

  // A session booted after the probe may refresh the cache with what it reports.
  shared().catalog_stamps.lock()->insert_or_assign("a1", shared().stamp_counter.fetch_add(1));
  shared().config_states.lock()->insert_or_assign(
      "a1",
      Json{{"options", Json::array({model_option({"m1", "m2", "m3", "m4"}, "m1")})}, {"usage", nullptr}});
  ingest(rt_->shared_ptr(),
         protocol::Frame::event("agent.config", Json{{"agent_id", "a1"}, {"catalog_changed", true}}));
  EXPECT_NE(shared().config_cache.lock()->get("codex"), probed);
  EXPECT_EQ(announced(), 1U);
}

TEST_F(ConfigProbeTest, AFailedProbeLeavesTheCacheAndIsNotRetriedAtOnce) {
  script({"m1"});
  ASSERT_TRUE(read_backend_config(shared(), "codex"));
  const auto cached = shared().config_cache.lock()->get("codex");
  (void)announced();

  env_.set("VESK_BACKEND_BIN_CODEX", (dir_ / "gone").string());
  backend::invalidate_require_cache();
  auto refused = request(Json{{"backend", "codex"}, {"refresh", true}, {"probe", true}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), error::Kind::error);
  EXPECT_NE(refused.error().fmt().find("gone"), std::string::npos) << refused.error().fmt();
  EXPECT_EQ(shared().config_cache.lock()->get("codex"), cached);
  EXPECT_TRUE(state().failed_at);
  EXPECT_EQ(announced(), 0U);

  // Cooling down, nothing changed: an on-demand probe answers from the cache and tries nothing.
  const auto failed_at = state().failed_at;
  auto answered = request(Json{{"backend", "codex"}, {"probe", true}});
  ASSERT_TRUE(answered) << answered.error().fmt();
  EXPECT_EQ(answered->body.at("config"), *cached);
  detail::join_probe_tasks(sync::deadline_after(20s));
  EXPECT_EQ(state().failed_at, failed_at);

  // The program changed again: the next on-demand probe tries at once.
  env_.set("VESK_BACKEND_BIN_CODEX", fake_.program().string());
  backend::invalidate_require_cache();
  const std::size_t before = sessions();
  ASSERT_TRUE(request(Json{{"backend", "codex"}, {"probe", true}}));
  detail::join_probe_tasks(sync::deadline_after(20s));
  EXPECT_EQ(sessions(), before + 1);
  EXPECT_FALSE(state().failed_at);
}

TEST_F(ConfigProbeTest, OnDemandProbeAnswersFromTheCacheAndRefreshesAStaleOneBehind) {
  EXPECT_EQ(request(Json::object()).error().fmt(), "missing backend");
  EXPECT_EQ(request(Json{{"backend", 7}}).error().fmt(), "missing backend");

  // Nothing cached: a plain read answers nulls and starts nothing; "probe" waits for the first.
  script({"m1"});
  auto plain = request(Json{{"backend", "codex"}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, (Json{{"commands", nullptr}, {"config", nullptr}}));
  EXPECT_EQ(sessions(), 0U);
  auto first = request(Json{{"backend", "codex"}, {"probe", "true"}});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body.at("config"), nullptr) << "only JSON true probes";
  first = request(Json{{"backend", "codex"}, {"probe", true}});
  ASSERT_TRUE(first);
  EXPECT_EQ(sessions(), 1U);
  EXPECT_EQ(first->body.at("commands"), Json::array({Json{{"name", "plan"}}}));
  const Json config = first->body.at("config");
  ASSERT_TRUE(config.is_object());

  // Fresh: answered from the cache, no probe.
  ASSERT_TRUE(request(Json{{"backend", "codex"}, {"probe", true}}));
  detail::join_probe_tasks(sync::deadline_after(20s));
  EXPECT_EQ(sessions(), 1U);

  // Twenty minutes old: answered at once from the cache, one probe behind it.
  shared().probe_states.lock()->at("codex").probed_at = std::chrono::steady_clock::now() - 20min;
  script({"m1", "m9"});
  auto stale = request(Json{{"backend", "codex"}, {"probe", true}});
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->body.at("config"), config);
  detail::join_probe_tasks(sync::deadline_after(20s));
  EXPECT_EQ(sessions(), 2U);
  EXPECT_EQ(announced(), 2U) << "the first probe and the changed catalog";

  // Commands kept for a project are answered for that project only.
  shared().commands_cache.lock()->put(config::Commands::key("codex", "p9"), {Json{{"name", "local"}}});
  auto other = request(Json{{"backend", "codex"}, {"project_id", "p9"}});
  auto mine = request(Json{{"backend", "codex"}});
  ASSERT_TRUE(other && mine);
  EXPECT_NE(other->body.at("commands"), mine->body.at("commands"));
}

TEST_F(ConfigProbeTest, AgyCarriesItsSkipPermissionsDefault) {
  for (const bool skip : {true, false}) {
    shared().settings.lock()->agy_skip_permissions = skip;
    auto got = request(Json{{"backend", "agy"}});
    ASSERT_TRUE(got);
    const Json want =
        skip ? Json{{"options", Json::array()}, {"skip_permissions", true}, {"usage", nullptr}} : Json();
    EXPECT_EQ(got->body.at("config"), want) << skip;
  }
}

}  // namespace config_probe_test
}  // namespace
}  // namespace talvo::runtime
