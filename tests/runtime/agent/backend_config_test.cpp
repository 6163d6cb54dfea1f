// What the runtime remembers of a backend's option state and slash commands, and what it
// announces: the option and command caches as the backend config operations fill them.
#include "runtime/agent/backend_config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "core/config/commands_cache.h"
#include "core/config/config_cache.h"
#include "core/state/runtime_state.h"
#include "support/base/temp_dir.h"
#include "support/test_runtime.h"

namespace talvo::config::backend_config_test {
namespace {

using testing::TempDir;

Json J(const char* text) { return Json::parse(text); }

// Counted anew at each call, so each flush below gets its own ten seconds.
sync::Deadline soon() { return sync::deadline_after(std::chrono::seconds(10)); }

TEST(RememberConfig, AChangeIsSavedAndAnnouncedOnceWithTheSkipDefault) {
  TempDir tmp;
  auto rt = testing::make_test_runtime(tmp.path());
  ASSERT_TRUE(rt);
  auto& sh = rt->shared();
  // Set before any state is remembered, since the announced config takes its skip flag from this
  // setting.
  sh.settings.lock()->agy_skip_permissions = true;
  // Remembered before the subscription, so the commands show up later only as part of the config
  // event. Remembering an equal list again reports false.
  ASSERT_TRUE(runtime::remember_commands(sh, "agy", {J(R"({"name":"init"})")}));
  EXPECT_FALSE(runtime::remember_commands(sh, "agy", {J(R"({"name":"init"})")}));
  auto sub = sh.events.subscribe();
  const auto announced = [&]() -> std::vector<Json> {
    std::vector<Json> params;
    // Empties the queue without waiting, so each call returns what was announced since the last
    // one. This needs the event to be queued by the time remember_config returns.
    while (auto got = sub.try_recv()) {
      const auto* frame = std::get_if<std::shared_ptr<const protocol::Frame>>(&*got);
      if (frame != nullptr && (*frame)->as_event() != nullptr &&
          (*frame)->as_event()->method == "backend.config_changed") {
        params.push_back((*frame)->as_event()->params);
      }
    }
    return params;
  };

  // The usage given here is announced as null: it is not part of what is remembered, so a state
  // that differs only in usage counts as the same.
  const Json state = J(R"({"options": [{"id": "model", "currentValue": "a"}], "usage": {"used": 1}})");
  ASSERT_TRUE(runtime::remember_config(sh, "agy", state));
  EXPECT_EQ(announced(), (std::vector<Json>{J(R"({"backend": "agy",
      "config": {"options": [{"id": "model", "currentValue": "a"}], "usage": null, "skip_permissions": true},
      "commands": [{"name": "init"}]})")}));
  // The same state again (usage aside) changes nothing: no save, no event.
  EXPECT_FALSE(runtime::remember_config(
      sh, "agy", J(R"({"options": [{"id": "model", "currentValue": "a"}], "usage": null})")));
  EXPECT_TRUE(announced().empty());
  // The inner form saves without announcing.
  ASSERT_TRUE(runtime::remember_config_inner(sh, "claude", state));
  EXPECT_TRUE(announced().empty());

  // Saving goes through the writers, so both must be flushed before the files are read back.
  ASSERT_TRUE(sh.config_cache_writer.flush(soon()));
  ASSERT_TRUE(sh.commands_cache_writer.flush(soon()));
  const Cache saved = Cache::load(tmp / "data" / "config-cache.json");
  EXPECT_TRUE(saved.get("agy").has_value());
  // The inner form announced nothing for this backend, yet its state reached the file.
  EXPECT_TRUE(saved.get("claude").has_value());
  EXPECT_EQ(Commands::load(tmp / "data" / "commands-cache.json").get("agy", std::nullopt),
            (Commands::List{J(R"({"name":"init"})")}));
}

// For agy the flag is written into an object, replacing the one it had, and a null state becomes
// an object only when the flag is true. Other backends and other JSON types pass through as they
// are.
TEST(RememberConfig, OnlyTheAgyStateCarriesTheSkipDefault) {
  const Json obj = J(R"({"options": [], "usage": null, "skip_permissions": true})");
  struct Case {
    const char* name;
    Json state;
    std::string_view backend;
    bool skip;
    Json want;
  } cases[] = {
      {"other backend unchanged", obj, "claude", false, obj},
      {"null with skip becomes an empty state", Json(), "agy", true,
       J(R"({"options": [], "usage": null, "skip_permissions": true})")},
      {"null without skip stays null", Json(), "agy", false, Json()},
      {"object takes the flag", obj, "agy", false,
       J(R"({"options": [], "usage": null, "skip_permissions": false})")},
      {"other types unchanged", J("[1]"), "agy", true, J("[1]")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(runtime::attach_agy_skip(c.state, c.backend, c.skip), c.want) << c.name;
}

}  // namespace
}  // namespace talvo::config::backend_config_test
