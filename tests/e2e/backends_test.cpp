// Backend options through the socket of a real runtime: the default backend's options are probed
// once at start-up in a scratch folder of its own and kept in config-cache.json, and the requests
// that read them, upgrade a backend and name a lineup answer as a client expects.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/system/fs.h"
#include "e2e/repo_runtime.h"

namespace talvo::e2e {
namespace {

constexpr const char* kCatalog = R"({"on": {
    "initialize": [{"result": {"protocolVersion": 1}}],
    "session/new": [{"result": {"sessionId": "probe-1", "configOptions": [
        {"id": "model", "name": "Model", "category": "model", "type": "select", "currentValue": "m1",
         "options": [{"value": "m1", "name": "m1"}, {"value": "m2", "name": "m2"}]}]}},
      {"notify": "session/update", "params": {"sessionId": "probe-1", "update": {
        "sessionUpdate": "available_commands_update", "availableCommands": [{"name": "plan"}]}}}]}})";

TEST(BackendsE2E, TheDefaultBackendIsProbedOnceAtStartAndItsOptionsAreServed) {
  testing::TempDir tmp;
  const stdfs::path base = stdfs::canonical(tmp.path());
  testing::FakeAgent fake(base, kCatalog);
  const stdfs::path repo = testing::gitfx::make_repo(base / "repo");
  registry::Registry reg;
  reg.projects.push_back(testing::one_tree_project(repo, "w-main", "repo"));
  auto second = testing::one_tree_project(base, "w-two", "two");
  second.id = "p2";
  reg.projects.push_back(second);
  settings::Settings set;
  set.custom_backends = {fake_backend(fake, "quick")};
  set.default_backend = "quick";
  RuntimeSession s;
  ASSERT_NO_FATAL_FAILURE(s.start_on(base / "data", reg, set));

  // One session, opened in the backend's probe folder, and the cache file written.
  const auto sessions = [&] {
    std::vector<Json> out;
    for (const auto& line : fake.received()) {
      Json j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.value("method", "") == "session/new") out.push_back(j);
    }
    return out;
  };
  ASSERT_TRUE(
      testing::eventually([&] { return fs::read_file(base / "data" / "config-cache.json").has_value(); },
                          std::chrono::seconds(30)));
  ASSERT_EQ(sessions().size(), 1U);
  EXPECT_EQ(sessions()[0]["params"]["cwd"], (base / "data" / "probe" / "quick").string());

  const Json answer = s.ok("backend_config", Json{{"backend", "quick"}, {"probe", true}});
  EXPECT_EQ(answer["commands"], Json::array({Json{{"name", "plan"}}}));
  EXPECT_EQ(answer["config"]["options"][0]["options"].size(), 2U) << answer.dump();
  EXPECT_EQ(sessions().size(), 1U) << "a fresh cache answers without a probe";
  EXPECT_EQ(s.refused("backend_config", Json{{"id", "quick"}}), "error: missing backend");

  EXPECT_EQ(s.refused("upgrade_backend", Json{{"backend", "quick"}}), "error: missing id");
  EXPECT_EQ(s.refused("upgrade_backend", Json{{"id", "quick"}}),
            "error: Quick is a custom agent — upgrade it directly.");

  const Json named = s.changed("set_lineup_alias", Json{{"key", "p2+p1"}, {"alias", "Both\nrepos "}});
  EXPECT_EQ(named["key"], "p1+p2");
  EXPECT_EQ(named["snapshot"]["lineup_aliases"], (Json{{"p1+p2", "Both repos"}})) << named["snapshot"].dump();
  EXPECT_EQ(s.refused("set_lineup_alias", Json{{"project_ids", {"p1", "p9"}}, {"alias", "x"}}),
            "error: No project with id p9.");
  s.quit();
}

}  // namespace
}  // namespace talvo::e2e
