/*
 * Table-driven checks of two helpers that prepare an agent node: `node_config_sets`, which turns a
 * node's model, effort, mode and fast settings plus a cached option state into assignments, and
 * `pick_backend`, which settles on a backend or gives an error. Rows of the first table are
 * independent, as each builds a fresh `NodeDef`. Rows of the second share one runtime state, so
 * the loop rewrites its default backend and probe cache before every call.
 */
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "flow/nodes/node_agent.h"
#include "support/base/temp_dir.h"
#include "support/test_shared.h"

namespace talvo::flow {
namespace {

// A cached option state: a "model_id" model option, a "thought_level" option with lower-case
// choices, a "model_config" option and a "mode" option.
Json cached_state() {
  // `speed` has an empty current value and `mode` a null one, so the rows below expect neither to
  // be carried over from the cache, while `sonnet` and `medium` are.
  return Json::parse(R"({"options": [
    {"id": "model_id", "category": "model", "currentValue": "sonnet", "options": []},
    {"id": "effort", "category": "thought_level", "currentValue": "medium",
     "options": [{"value": "low", "name": "Low"}, {"value": "medium", "name": "Medium"},
                 {"value": "high", "name": "High"}]},
    {"id": "speed", "category": "model_config", "currentValue": "",
     "options": [{"value": "turbo", "name": "Fast mode"}]},
    {"id": "mode", "category": "mode", "currentValue": null, "options": []}]})");
}

TEST(NodeConfigSets, NodeSettingsBecomeAssignmentsShapedByTheCachedOptions) {
  // `fast` is raw JSON because a node may give it as text, a boolean or something unusable such as
  // a number.
  struct Case {
    std::string what;
    std::optional<Json> cached;
    std::optional<std::string> model, effort, mode;
    std::optional<Json> fast;
    config::Assignments want;
  };
  // With a cache, a setting takes the id and the value of the option it matches: "HIGH" becomes
  // `effort` = "high", and "fast mode" matches the name "Fast mode" and becomes `speed` = "turbo".
  // Without a cache the plain ids `model`, `mode` and `fast` are used, and an effort is dropped.
  const Case cases[] = {
      {"the model goes first, then the cached values",
       cached_state(),
       "opus",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {{"model_id", "opus"}, {"effort", "medium"}}},
      {"an effort in capitals finds its choice",
       cached_state(),
       std::nullopt,
       "HIGH",
       std::nullopt,
       std::nullopt,
       {{"model_id", "sonnet"}, {"effort", "high"}}},
      {"a fast text picks a choice by name",
       cached_state(),
       std::nullopt,
       std::nullopt,
       std::nullopt,
       Json("fast mode"),
       {{"model_id", "sonnet"}, {"effort", "medium"}, {"speed", "turbo"}}},
      {"fast true is merged last on the model_config option",
       cached_state(),
       std::nullopt,
       std::nullopt,
       std::nullopt,
       Json(true),
       {{"model_id", "sonnet"}, {"effort", "medium"}, {"speed", true}}},
      {"without a cache effort is dropped, mode kept",
       std::nullopt,
       std::nullopt,
       "high",
       "plan",
       std::nullopt,
       {{"mode", "plan"}}},
      {"fast false without a cache",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       Json(false),
       {{"fast", false}}},
      {"a number for fast is ignored", std::nullopt, std::nullopt, std::nullopt, std::nullopt, Json(1), {}},
      {"empty texts are absent", std::nullopt, "", "", "", std::nullopt, {}},
      {"a model of spaces is kept as it is",
       std::nullopt,
       "  ",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {{"model", "  "}}},
  };
  for (const auto& c : cases) {
    NodeDef n;
    n.id = "impl";
    n.model = c.model;
    n.effort = c.effort;
    n.mode = c.mode;
    n.fast = c.fast;
    EXPECT_EQ(node_config_sets(c.cached, n), c.want) << c.what;
  }
}

TEST(PickBackend, TheNodesBackendWinsThenTheDefaultThenTheFirstOkProbe) {
  testing::TempDir dir;
  auto shared = testing::make_test_shared(dir.path());
  // An unset `probes` means that no probe has run, which is not the same as an empty list of
  // results.
  struct Case {
    std::string what;
    std::optional<std::string> node_backend;
    std::optional<std::string> default_backend;
    std::optional<std::vector<std::pair<std::string, bool>>> probes;
    std::string want;  // a backend id, or the error's text
  };
  const Case cases[] = {
      {"the node's own, never probed", "codex", "claude", std::nullopt, "codex"},
      {"an unknown node backend has no fallback", "nope", "claude", std::nullopt, "unknown backend: nope"},
      {"a default that cannot run gives way to the first ok probe", std::nullopt, "no-such-backend",
       std::vector<std::pair<std::string, bool>>{{"claude", false}, {"codex", true}, {"gemini", true}},
       "codex"},
      {"nothing at all", std::nullopt, std::nullopt, std::nullopt,
       "This node has no backend and the workbench has no default. Set one on the node."},
  };
  for (const auto& c : cases) {
    shared->settings.lock()->default_backend = c.default_backend;
    {
      // The guard lives only in this block, so the probe cache is unlocked again before
      // `pick_backend` works on the same shared state. The reset removes the previous row's
      // results.
      auto probes = shared->probe_cache.lock();
      probes->reset();
      if (c.probes) {
        probes->emplace();
        for (const auto& [id, ok] : *c.probes)
          (*probes)->push_back(backend::BackendProbe{.id = id, .ok = ok});
      }
    }
    auto got = pick_backend(*shared, c.node_backend);
    // One string stands for both endings, so a row that wants an id also fails, with the error's
    // text, when an error comes back.
    EXPECT_EQ(got ? (*got)->id : got.error().fmt(), c.want) << c.what;
  }
}

}  // namespace
}  // namespace talvo::flow
