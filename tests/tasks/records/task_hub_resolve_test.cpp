#include "tasks/records/task_hub_resolve.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace talvo::task_hub {
namespace {

registry::TaskRec task(std::string id, std::optional<std::string> title,
                       std::optional<std::string> slug = {}) {
  registry::TaskRec t;
  t.id = std::move(id);
  t.title = std::move(title);
  if (slug) t.hub = registry::TaskHub{*slug, "/nonexistent/hubs/" + *slug, "root-" + *slug, std::nullopt, {}};
  return t;
}

// Ids chosen so that one prefix is shared, one id is another task's slug, and one title is
// another task's id prefix: each pass must win over the later ones.
registry::Registry sample() {
  registry::Registry r;
  r.tasks = {task("4f1a-login", "Fix Login"), task("4f1b-cache", "Warm cache", "Web-Client"),
             task("9c00-docs", "4f1a"), task("b7e2-api", "api", "9c00-docs")};
  return r;
}

TEST(ResolveTask, PassesInOrder) {
  const registry::Registry reg = sample();
  struct Case {
    std::string reference;
    std::string expected_id;
  };
  const Case cases[] = {
      {"9c00-docs", "9c00-docs"},    // an exact id beats the slug of another task
      {"  b7e2-api\t", "b7e2-api"},  // trimmed
      {"4f1a", "4f1a-login"},        // a prefix beats another task's title
      {"4f1", "4f1a-login"},         // a prefix of two ids takes the first in registry order
      {"b7", "b7e2-api"},            // prefix
      {"web-client", "4f1b-cache"},  // slug, ASCII case ignored
      {"fix login", "4f1a-login"},   // title, ASCII case ignored
      {"WARM CACHE", "4f1b-cache"},  //
      {"API", "b7e2-api"},           //
  };
  for (const auto& c : cases) {
    const auto found = resolve_task(reg, c.reference);
    ASSERT_TRUE(found.has_value()) << c.reference << ": " << found.error().fmt();
    EXPECT_EQ((*found)->id, c.expected_id) << c.reference;
  }
}

TEST(ResolveTask, NoMatchIsAnError) {
  const registry::Registry reg = sample();
  // "fix" is only part of a title; "Fïx Login" differs outside ASCII.
  for (const std::string reference : {"", "   ", "fix", "Fïx Login", "zzz"}) {
    const auto found = resolve_task(reg, reference);
    ASSERT_FALSE(found.has_value()) << reference << " found " << (*found)->id;
    EXPECT_EQ(found.error().code(), "unknown_task");
    EXPECT_EQ(found.error().fmt(), "unknown task");
  }
}

}  // namespace
}  // namespace talvo::task_hub
