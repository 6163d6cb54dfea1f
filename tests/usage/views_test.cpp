/*
 * Checks the views built from stored session usage, and the trimming of a context report. Two
 * helpers supply the input: one makes totals with fixed token counts and chosen dollars, the other
 * wraps day rows into a session record. The tests store records under a backend:id key and pass
 * the store to overview, which groups the sessions into rows, or to session_view, which looks up
 * one. The breakdown test needs no store and compares JSON text.
 */
#include "usage/views.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "usage/context.h"

namespace talvo::usage::scan {
namespace {

Totals priced(double in, double out, double read, double write) {
  Totals t;
  t.input = 10;
  t.output = 20;
  t.cache_read = 30;
  t.cache_write = 40;
  t.usd_in = in;
  t.usd_out = out;
  t.usd_cache_read = read;
  t.usd_cache_write = write;
  // The total is the sum of the four kinds, so a split built from these totals adds up.
  t.usd = in + out + read + write;
  return t;
}

SessionUsage session(const std::string& backend, const std::string& id, const std::string& cwd,
                     std::vector<DayRow> days, std::optional<std::uint64_t> base = std::nullopt) {
  return SessionUsage{backend, id, cwd, base, std::move(days)};
}

TEST(UsageViews, OverviewSumsCellsByDayBackendModelAndProject) {
  Store store;
  // /p/gone is known to the store but is not among the registry projects passed below, so its row
  // is marked removed.
  store.dirs = {{"/p/app", "app"}, {"/p/gone", "gone"}};
  const Totals t = priced(1, 1, 0.25, 0.25);
  store.sessions["claude:a"] =
      session("claude", "a", "/p/app", {{"2026-01-05", "m", t}, {"2026-01-06", "m", t}});
  store.sessions["claude:b"] = session("claude", "b", "/p/app/src", {{"2026-01-05", "m", t}});
  store.sessions["codex:c"] = session("codex", "c", "/p/gone", {{"2026-01-04", "m", t}});
  // No known folder or root covers /elsewhere, so this session is missing from the rows.
  store.sessions["codex:d"] = session("codex", "d", "/elsewhere", {{"2026-01-04", "m", t}});
  store.sessions["codex:e"] = session("codex", "e", "/w/tool", {{"2026-01-05", "n", t}});
  registry::ProjectRec app;
  app.path = "/p/app";
  registry::ProjectRec tool;
  tool.path = "/src/tool";

  EXPECT_TRUE(overview(Store{}, {app}, {}).empty());
  const auto rows = overview(store, {app, tool}, {stdfs::path("/w")});
  // n is the number of day rows merged into the cell; it scales the 10, 20, 30 and 40 tokens that
  // priced sets.
  auto row = [](const char* day, const char* backend, const char* model, const char* project, bool removed,
                std::uint64_t n, double usd) {
    return Row{day, backend, model, project, removed, 10 * n, 20 * n, 30 * n, 40 * n, usd, 0};
  };
  // Sessions a and b share day, backend, model and project, since /p/app/src lies in /p/app, and
  // become one row of 2 x 2.5 = 5 dollars. The amounts are exact binary fractions, so comparing
  // them for equality works.
  EXPECT_EQ(rows, (std::vector<Row>{row("2026-01-04", "codex", "m", "gone", true, 1, 2.5),
                                    row("2026-01-05", "claude", "m", "app", false, 2, 5.0),
                                    row("2026-01-05", "codex", "n", "tool", false, 1, 2.5),
                                    row("2026-01-06", "claude", "m", "app", false, 1, 2.5)}));
  EXPECT_EQ(
      rows[0].to_json().dump(),
      R"({"backend":"codex","cache_read":30,"cache_write":40,"day":"2026-01-04","input":10,"model":"m",)"
      R"("output":20,"project":"gone","removed":true,"unpriced":0,"usd":2.5})");
}

TEST(UsageViews, SessionViewGivesTheSplitOnlyWhenItAddsUp) {
  // A cost with no amounts by kind: beside a priced row the kinds sum to 2.50 but the total is
  // 2.60, so no split is given.
  Totals reported;
  reported.usd = 0.10;
  Totals unpriced_reads;
  unpriced_reads.unpriced_cache_read = 10;
  Totals saved = priced(1, 1, 0.25, 0.25);
  saved.usd_saved = 0.75;
  struct Case {
    const char* name;
    std::vector<DayRow> days;
    bool split;
    std::optional<double> cache_saved;
  };
  // Zero dollars give no split either, though the sums agree. Unpriced cache reads add no dollars
  // and leave the split alone, but they make the saving unknown, so it is absent instead of 0.75.
  const std::vector<Case> cases = {
      {"priced from the table", {{"2026-01-05", "m", priced(1, 1, 0.25, 0.25)}}, true, 0.0},
      {"plus one reported cost",
       {{"2026-01-05", "m", priced(1, 1, 0.25, 0.25)}, {"2026-01-06", "m", reported}},
       false,
       0.0},
      {"no dollars", {{"2026-01-05", "m", Totals{}}}, false, 0.0},
      {"unpriced cache reads hide the saving",
       {{"2026-01-05", "m", saved}, {"2026-01-05", "x", unpriced_reads}},
       true,
       std::nullopt},
      {"the summed saving", {{"2026-01-05", "m", saved}, {"2026-01-06", "m", saved}}, true, 1.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store store;
    store.sessions["claude:s"] = session("claude", "s", "/p", c.days);
    const auto view = session_view(store, "claude", "s");
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->usd_by_kind.has_value(), c.split);
    EXPECT_EQ(view->cache_saved_usd, c.cache_saved);
    EXPECT_FALSE(view->base);
  }
  Store store;
  store.sessions["claude:s"] = session("claude", "s", "/p",
                                       {{"2026-01-05", "b", priced(1, 1, 0.25, 0.25)},
                                        {"2026-01-05", "a", reported},
                                        {"2026-01-06", "b", priced(1, 1, 0.25, 0.25)}},
                                       120);
  EXPECT_FALSE(session_view(store, "claude", "other"));
  EXPECT_FALSE(session_view(store, "codex", "s"));
  const auto view = session_view(store, "claude", "s");
  ASSERT_TRUE(view.has_value());
  ASSERT_EQ(view->models.size(), 2u);
  // Models come sorted by name, so a precedes b although b has the first row; the two days of b
  // merge to 10 + 10 input tokens.
  EXPECT_EQ(view->models[0].model, "a");
  EXPECT_EQ(view->models[1].totals.input, 20u);
  EXPECT_EQ(view->totals.input, 20u);
  // 0.10 has no exact binary form, hence the tolerance around 2.5 + 0.1 + 2.5.
  EXPECT_NEAR(view->totals.usd, 5.1, 1e-9);
  const Json j = view->to_json();
  EXPECT_EQ(j["base"], 120);
  EXPECT_TRUE(j["usd_by_kind"].is_null());
  EXPECT_EQ(j["cache_saved_usd"], 0.0);

  Store one;
  one.sessions["claude:s"] = session("claude", "s", "/p", {{"2026-01-05", "m", priced(1, 1, 0.25, 0.25)}});
  EXPECT_EQ(session_view(one, "claude", "s")->to_json()["usd_by_kind"].dump(),
            R"({"cache_read":0.25,"cache_write":0.25,"input":1.0,"output":1.0})");
  // JSON has no literal for infinity, so the sum must stay finite to be written as a number.
  Totals infinite;
  infinite.usd = std::numeric_limits<double>::infinity();
  one.sessions["claude:s"] = session("claude", "s", "/p", {{"2026-01-05", "m", infinite}});
  // Amounts saturate: an infinite one sums to the largest finite amount.
  EXPECT_EQ(session_view(one, "claude", "s")->to_json()["totals"]["usd"], std::numeric_limits<double>::max());
}

TEST(UsageContext, BreakdownKeepsOnlyWhatClientsShow) {
  struct Case {
    const char* name;
    const char* report;
    const char* want;
  };
  // Lists that are absent or of the wrong type come out as []. An absent skills is null, but one
  // that is not an object becomes an empty shell, and systemPromptSections is left out unless it
  // is a list. Within entries, keys such as color and schema are dropped; isDeferred keeps its
  // null because the key is present, and the entry 5 turns into {}, so the list keeps its length.
  const std::vector<Case> cases = {
      {"empty report", "{}",
       R"({"agents":[],"categories":[],"mcpTools":[],"memoryFiles":[],"rawMaxTokens":null,"skills":null,"totalTokens":null})"},
      {"skills that are not an object", R"({"skills":7,"systemPromptSections":{}})",
       R"({"agents":[],"categories":[],"mcpTools":[],"memoryFiles":[],"rawMaxTokens":null,)"
       R"("skills":{"skillFrontmatter":[],"tokens":null},"totalTokens":null})"},
      {"trimmed sections",
       R"({"totalTokens":900,"rawMaxTokens":200000,"categories":[{"name":"System","tokens":3,"color":"red"},)"
       R"({"name":"Tools","tokens":4,"isDeferred":null},5],)"
       R"("mcpTools":[{"name":"t","serverName":"s","tokens":9,"isLoaded":true,"description":"d","schema":{}}],)"
       R"("memoryFiles":{"path":"x"},"agents":[{"agentType":"a","source":"user","tokens":1,"extra":2}],)"
       R"("skills":{"tokens":12,"skillFrontmatter":[{"name":"k","source":"s","tokens":2,"body":"b"}]},)"
       R"("systemPromptSections":[{"name":"intro","tokens":5,"text":"t"}]})",
       R"({"agents":[{"agentType":"a","source":"user","tokens":1}],)"
       R"("categories":[{"name":"System","tokens":3},{"isDeferred":null,"name":"Tools","tokens":4},{}],)"
       R"("mcpTools":[{"isLoaded":true,"name":"t","serverName":"s","tokens":9}],"memoryFiles":[],)"
       R"("rawMaxTokens":200000,"skills":{"skillFrontmatter":[{"name":"k","source":"s","tokens":2}],"tokens":12},)"
       R"("systemPromptSections":[{"name":"intro","tokens":5}],"totalTokens":900})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(context::breakdown(Json::parse(c.report)).dump(), c.want);
  }
}

}  // namespace
}  // namespace talvo::usage::scan
