// The option catalog cache and the slash-command cache: what they keep, how they derive option
// assignments, how their files load, and how their single writer saves them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/system/fs.h"
#include "core/config/commands_cache.h"
#include "core/config/config_cache.h"
#include "core/state/runtime_state.h"
#include "support/base/patience.h"
#include "support/base/temp_dir.h"
#include "support/test_shared.h"

namespace talvo::config::cache_test {
namespace {

using testing::TempDir;

// Parses a JSON literal. Objects built from it compare by content, so the order in which a test
// writes the keys of an expected value does not matter; the order of array elements does.
Json J(const char* text) { return Json::parse(text); }

// Reads in binary mode so that saved files can be compared byte for byte. A file that cannot be
// opened gives an empty string, the same as an empty file, which is why tests that care about a
// file being gone ask the file system instead.
std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates and rewrites the file in place, so any other hard link to it sees the new bytes. The
// parent folder must already exist, since an output stream creates none. The stream closes on
// return, so the bytes can be read back at once.
void write(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// The ten seconds start at the call, so each flush gets its own full deadline rather than sharing
// one taken at the start of the test.
sync::Deadline soon() { return sync::deadline_after(std::chrono::seconds(10)); }

// ---------------------------------------------------------------------------------------------
// Loading

TEST(CacheFiles, OnlyAnObjectOfTheRightShapeLoads) {
  struct Case {
    const char* name;
    std::optional<const char*> file;  // none: no file at all
    std::size_t options;              // entries loaded by the option cache
    std::size_t commands;             // entries loaded by the command cache
  };
  // Every file is given to both loaders, and at most one of them accepts it: option states are
  // objects holding an "options" list, while commands are plain lists. One unfit member rejects
  // the whole file: with "codex" set to 3, the well-formed "claude" beside it is not loaded
  // either, so the count is 0 and not 1.
  const Case cases[] = {
      {"missing", std::nullopt, 0, 0},
      {"empty file", "", 0, 0},
      {"broken JSON", R"({"claude": {"options": [)", 0, 0},
      {"an array", R"([{"claude": {"options": []}}])", 0, 0},
      {"a text", R"("claude")", 0, 0},
      {"a member of the wrong kind", R"({"claude": {"options": [{"id":"m"}], "usage": null}, "codex": 3})", 0,
       0},
      {"states",
       R"({"claude": {"options": [{"id":"m"}], "usage": null}, "codex": {"options": [{"id":"x"}]}})", 2, 0},
      {"lists", R"({"claude": [{"name":"review"}], "claude@p1": []})", 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const auto path = tmp / "cache.json";
    // An absent text leaves the path without a file, while "" creates an empty one; both must load
    // as an empty cache.
    if (c.file) write(path, *c.file);
    EXPECT_EQ(Cache::load(path).entries().size(), c.options);
    EXPECT_EQ(Commands::load(path).entries().size(), c.commands);
  }
  TempDir tmp;
  // The table above counts entries only; this also checks that a loaded state keeps its content
  // under its key.
  write(tmp / "cache.json", R"({"claude": {"options": [{"id":"m","currentValue":"a"}], "usage": null}})");
  EXPECT_EQ(Cache::load(tmp / "cache.json").get("claude"),
            J(R"({"options": [{"id":"m","currentValue":"a"}], "usage": null})"));
}

TEST(CacheFiles, TheSharedStateLoadsBothCachesFromItsDataRoot) {
  TempDir tmp;
  // The helper that writes files makes no folders, so the data folder has to be there first.
  std::filesystem::create_directories(tmp / "data");
  write(tmp / "data" / "config-cache.json", R"({"claude": {"options": [{"id":"model"}], "usage": null}})");
  write(tmp / "data" / "commands-cache.json", R"({"claude@p1": [{"name":"init"}]})");
  // Both files are on disk before the shared state is built, because the assertions read the
  // caches straight away, with no separate load call.
  auto shared = testing::make_test_shared(tmp.path());
  auto& sh = *shared;
  EXPECT_TRUE(sh.config_cache.lock()->get("claude").has_value());
  EXPECT_EQ(sh.commands_cache.lock()->get("claude", "p1"), (Commands::List{J(R"({"name":"init"})")}));
  // The writers must point at the same files the caches were loaded from, or later changes would
  // not be found at the next start.
  EXPECT_EQ(sh.config_cache_writer.path(), tmp / "data" / "config-cache.json");
  EXPECT_EQ(sh.commands_cache_writer.path(), tmp / "data" / "commands-cache.json");
}

// ---------------------------------------------------------------------------------------------
// Saving

TEST(CacheFiles, SavesArePrettySortedAndReplaceTheFileWhole) {
  TempDir tmp;
  const auto path = tmp / "config-cache.json";
  write(path, "old");
  // A second name for the old file: a write in place would change it too.
  std::filesystem::create_hard_link(path, tmp / "old-link");

  Cache cache;
  // The keys go in as codex then claude, and "name" comes before "id", so the sorted output
  // expected below cannot come from insertion order. The usage given for claude must come out as
  // null.
  ASSERT_TRUE(cache.put("codex", J(R"({"options": [{"name": "Mode", "id": "mode"}], "usage": null})")));
  ASSERT_TRUE(cache.put("claude", J(R"({"usage": {"used": 3}, "options": [{"id": "m"}]})")));
  ASSERT_TRUE(Cache::save(cache, path));

  // The exact text matters: two-space indentation, keys sorted at every level, and no newline
  // after the last brace.
  EXPECT_EQ(read(path), R"({
  "claude": {
    "options": [
      {
        "id": "m"
      }
    ],
    "usage": null
  },
  "codex": {
    "options": [
      {
        "id": "mode",
        "name": "Mode"
      }
    ],
    "usage": null
  }
})");
  // The link still holds the old bytes, so the path now names a new file put in place of the old
  // one. A reader therefore meets either the whole old content or the whole new content.
  EXPECT_EQ(read(tmp / "old-link"), "old");
  EXPECT_FALSE(std::filesystem::exists(fs::tmp_sibling(path)));
  EXPECT_EQ(Cache::load(path).entries(), cache.entries());

  Commands commands;
  commands.put("b", {J(R"({"name": "x", "description": "d"})")});
  // An empty command list is a value of its own and must survive the round trip as [], not vanish
  // from the file.
  commands.put("a@p", {});
  ASSERT_TRUE(Commands::save(commands, tmp / "commands-cache.json"));
  EXPECT_EQ(read(tmp / "commands-cache.json"),
            "{\n  \"a@p\": [],\n  \"b\": [\n    {\n      \"description\": \"d\",\n      \"name\": \"x\"\n    "
            "}\n  ]\n}");
  EXPECT_EQ(Commands::load(tmp / "commands-cache.json").entries(), commands.entries());
}

TEST(CacheWriter, ABurstOfSavesCollapsesIntoTheNewest) {
  TempDir tmp;
  // Guards the list of writes, which the writer's callback fills while the test thread goes on
  // submitting.
  std::mutex mu;
  std::vector<std::string> writes;
  // Two signals in opposite directions: the callback tells the test that the first write has
  // begun, and the test tells the callback when that write may finish.
  std::promise<void> first_started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  CacheWriter writer(tmp / "c.json",
                     [&](const std::filesystem::path& path, std::string_view bytes) -> Result<void> {
                       // Whether this is the first write is decided under the lock, but the
                       // waiting happens after the lock is released, so the mutex is not held
                       // while the write is blocked.
                       bool first = false;
                       {
                         std::lock_guard lock(mu);
                         writes.emplace_back(bytes);
                         first = writes.size() == 1;
                       }
                       // Only the first write signals and waits. A second set_value on the same
                       // promise would throw.
                       if (first) {
                         first_started.set_value();
                         released.wait();
                       }
                       return fs::write_atomic(path, bytes);
                     });

  writer.submit(Json{{"n", 1}});
  // Without this wait the first change might still be pending when the next ones arrive, and could
  // be replaced by them; the list would then lack its first entry.
  ASSERT_EQ(first_started.get_future().wait_for(talvo::testing::kPatience), std::future_status::ready);
  // While the first write is under way, three more changes come in.
  writer.submit(Json{{"n", 2}});
  writer.submit(Json{{"n", 3}});
  writer.submit(Json{{"n", 4}});
  // The first write is still blocked, so a flush with a short deadline has to report false instead
  // of claiming that everything is written.
  EXPECT_FALSE(writer.flush(sync::deadline_after(std::chrono::milliseconds(1))));
  release.set_value();
  ASSERT_TRUE(writer.flush(soon()));

  std::lock_guard lock(mu);
  // Four submissions lead to two writes: 1 was already being written, then 2 and 3 were each
  // replaced while pending, and only 4 was left when the writer became free.
  EXPECT_EQ(writes, (std::vector<std::string>{"{\n  \"n\": 1\n}", "{\n  \"n\": 4\n}"}));
  EXPECT_EQ(read(tmp / "c.json"), "{\n  \"n\": 4\n}");
}

TEST(CacheWriter, WritesThroughASiblingAndLosesNothingAtTheEnd) {
  TempDir tmp;
  const auto path = tmp / "commands-cache.json";
  write(path, "old");
  std::filesystem::create_hard_link(path, tmp / "old-link");
  {
    // The inner scope ends the writer's life right after its last submission, so the read that
    // follows the scope shows whether the destructor wrote the pending value before returning.
    CacheWriter writer(path);
    writer.submit(Json{{"a", 1}});
    ASSERT_TRUE(writer.flush(soon()));
    EXPECT_EQ(read(path), "{\n  \"a\": 1\n}");
    EXPECT_EQ(read(tmp / "old-link"), "old");
    EXPECT_FALSE(std::filesystem::exists(fs::tmp_sibling(path)));
    // Dropped right after a change: the pending copy is still written.
    writer.submit(Json{{"a", 2}});
  }
  EXPECT_EQ(read(path), "{\n  \"a\": 2\n}");

  // A failed write is not fatal: the next change is written.
  std::filesystem::remove(path);
  // A folder standing at the target path makes replacing it with a file fail.
  std::filesystem::create_directory(path);
  CacheWriter writer(path);
  writer.submit(Json{{"a", 3}});
  // The flush succeeds although the write failed: it reports that no work is left, not that the
  // bytes reached the disk.
  ASSERT_TRUE(writer.flush(soon()));
  // Removing the empty folder frees the path, so the same writer can succeed with its next change.
  std::filesystem::remove(path);
  writer.submit(Json{{"a", 4}});
  ASSERT_TRUE(writer.flush(soon()));
  EXPECT_EQ(read(path), "{\n  \"a\": 4\n}");
}

// ---------------------------------------------------------------------------------------------
// Storing option states

TEST(OptionCache, StoresOnlyCleanedStatesAndReportsRealChanges) {
  Cache cache;
  // Carries two things the cache must strip before storing: the reload_required flag on choice "b"
  // and the usage figures. The stored copy lacks the flag and has a null usage.
  const Json state = J(R"({"options": [{"id": "model", "category": "model", "currentValue": "a",
                                         "options": [{"value": "a"}, {"value": "b", "reload_required": true}]}],
                           "usage": {"used": 10, "size": 100}})");
  EXPECT_TRUE(cache.put("claude", state));
  const auto stored = cache.get("claude");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, J(R"({"options": [{"id": "model", "category": "model", "currentValue": "a",
                                         "options": [{"value": "a"}, {"value": "b"}]}], "usage": null})"));

  // Differs from the stored state only in usage. As usage is dropped before the comparison, put
  // reports no change.
  Json other_usage = state;
  other_usage["usage"] = J(R"({"used": 99})");
  EXPECT_FALSE(cache.put("claude", state)) << "the same state again";
  EXPECT_FALSE(cache.put("claude", other_usage)) << "usage is not cached";
  EXPECT_FALSE(cache.put("claude", J(R"({"options": [], "usage": null})")));
  EXPECT_FALSE(cache.put("claude", J(R"({"usage": null})")));
  // Options that are not a list, and a state that is not an object, are refused even for a key
  // with no entry yet, so codex stays absent rather than getting an empty state.
  EXPECT_FALSE(cache.put("codex", J(R"({"options": {"id": "x"}})")));
  EXPECT_FALSE(cache.put("codex", J("[1]")));
  EXPECT_EQ(cache.get("claude"), stored) << "a state without options replaces nothing";
  EXPECT_FALSE(cache.get("codex").has_value());

  Json moved = state;
  // A different current value alone is a real change, even with the same options and choices.
  moved["options"][0]["currentValue"] = "b";
  EXPECT_TRUE(cache.put("claude", moved));
  EXPECT_EQ(cache.get("claude")->at("options")[0]["currentValue"], "b");
}

// ---------------------------------------------------------------------------------------------
// Deriving states and assignments

TEST(OptionCache, PreviewSetsEveryOptionOfThatId) {
  // Both options with id "m" get the value, including the one that had no currentValue. The stray
  // 3 and the usage pass through untouched, as a preview does no cleaning, and the value may be
  // any JSON, here an object.
  EXPECT_EQ(
      Cache::preview(
          J(R"({"options": [{"id":"m","currentValue":"a"},{"id":"e"},{"id":"m"}, 3], "usage": 1})"), "m",
          J(R"({"x": true})")),
      J(R"({"options": [{"id":"m","currentValue":{"x":true}},{"id":"e"},{"id":"m","currentValue":{"x":true}}, 3],
                  "usage": 1})"));
  // Where options is not a list, or the state is not an object, there is nothing to set and the
  // input comes back unchanged.
  EXPECT_EQ(Cache::preview(J(R"({"options": {"id":"m"}})"), "m", Json("b")), J(R"({"options": {"id":"m"}})"));
  EXPECT_EQ(Cache::preview(J("null"), "m", Json("b")), J("null"));
}

TEST(OptionCache, RefreshedCarriesOnlyValuesTheCatalogOffers) {
  struct Case {
    const char* name;
    const char* live;
    const char* catalog;
    const char* out;
  };
  // Options and their order come from the catalog; the live state supplies only current values. A
  // missing choice list accepts any value, while an empty one accepts none. Choices are matched by
  // value and not by name: live "z" is refused where the catalog has just {"name":"z"}, so "a"
  // stays. Usage comes out null in each case.
  const Case cases[] = {
      {"a free option takes the live value", R"({"options":[{"id":"t","currentValue":true}]})",
       R"({"options":[{"id":"t","currentValue":false}],"usage":{"u":1}})",
       R"({"options":[{"id":"t","currentValue":true}],"usage":null})"},
      {"an offered choice is taken", R"({"options":[{"id":"m","currentValue":"b"}]})",
       R"({"options":[{"id":"m","currentValue":"a","options":[{"value":"a"},{"value":"b"}]}]})",
       R"({"options":[{"id":"m","currentValue":"b","options":[{"value":"a"},{"value":"b"}]}],"usage":null})"},
      {"a choice the catalog lacks keeps the catalog's", R"({"options":[{"id":"m","currentValue":"z"}]})",
       R"({"options":[{"id":"m","currentValue":"a","options":[{"value":"a"},{"name":"z"}]}]})",
       R"({"options":[{"id":"m","currentValue":"a","options":[{"value":"a"},{"name":"z"}]}],"usage":null})"},
      {"an empty choice list keeps its own", R"({"options":[{"id":"m","currentValue":"b"}]})",
       R"({"options":[{"id":"m","currentValue":"a","options":[]}]})",
       R"({"options":[{"id":"m","currentValue":"a","options":[]}],"usage":null})"},
      {"a null live value changes nothing", R"({"options":[{"id":"m","currentValue":null}]})",
       R"({"options":[{"id":"m","currentValue":"a"}]})",
       R"({"options":[{"id":"m","currentValue":"a"}],"usage":null})"},
      {"the first live option of that id counts", R"({"options":[{"id":"m"},{"id":"m","currentValue":"b"}]})",
       R"({"options":[{"id":"m","currentValue":"a"}]})",
       R"({"options":[{"id":"m","currentValue":"a"}],"usage":null})"},
      {"options without an id match each other", R"({"options":[{"currentValue":"x"}]})",
       R"({"options":[{"name":"n"}]})", R"({"options":[{"name":"n","currentValue":"x"}],"usage":null})"},
      {"live-only options go, catalog order stays",
       R"({"options":[{"id":"gone","currentValue":1},{"id":"b","currentValue":2},{"id":"a","currentValue":3}]})",
       R"({"options":[{"id":"a"},{"id":"b"}]})",
       R"({"options":[{"id":"a","currentValue":3},{"id":"b","currentValue":2}],"usage":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Cache::refreshed(J(c.live), J(c.catalog)), J(c.out));
  }
}

TEST(OptionCache, AssignmentsOfAState) {
  // Unset values are left out: empty text, null and a missing currentValue. So is an option whose
  // id is not a text. False and 0 are real values and stay, so the test for "unset" must not be a
  // test for falsehood. The assignments keep the option order.
  EXPECT_EQ(Cache::sets(J(R"({"options":[{"id":"m","currentValue":"a"},{"id":"e","currentValue":""},
                                          {"id":"f","currentValue":null},{"id":"g"},{"id":7,"currentValue":"x"},
                                          {"id":"t","currentValue":false},{"id":"n","currentValue":0}]})")),
            (Assignments{{"m", "a"}, {"t", false}, {"n", 0}}));
  EXPECT_TRUE(Cache::sets(J(R"({"options":{"id":"m","currentValue":"a"}})")).empty());

  EXPECT_EQ(
      Cache::model_id(J(R"({"options":[{"id":"x","category":"mode"},{"id":"mm","category":"model"}]})")),
      "mm");
  // The first option of the model category decides. When its id is not a text the answer is none,
  // and the search does not move on to "mm".
  EXPECT_EQ(Cache::model_id(J(R"({"options":[{"id":3,"category":"model"},{"id":"mm","category":"model"}]})")),
            std::nullopt);
  // The category counts and not the id: an option merely called "model" is not the model option.
  EXPECT_EQ(Cache::model_id(J(R"({"options":[{"id":"model","category":"mode"}]})")), std::nullopt);
}

TEST(OptionCache, AssignmentsWithAChosenModel) {
  struct Case {
    const char* name;
    std::optional<const char*> state;
    Assignments out;
  };
  // The chosen model is placed first and the others follow in their own order. In the second case
  // "llm" stands in the middle with "haiku" and moves to the front with "opus"; in the third the
  // old "model" value "x" is dropped, so that id is not assigned twice.
  const Case cases[] = {
      {"no state", std::nullopt, {{"model", "opus"}}},
      {"a model option of its own id",
       R"({"options":[{"id":"mode","currentValue":"plan"},{"id":"llm","category":"model","currentValue":"haiku"},
                      {"id":"e","currentValue":"low"}]})",
       {{"llm", "opus"}, {"mode", "plan"}, {"e", "low"}}},
      {"no model option: an option named model gives way",
       R"({"options":[{"id":"e","currentValue":"low"},{"id":"model","currentValue":"x"}]})",
       {{"model", "opus"}, {"e", "low"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Json> state = c.state ? std::optional(J(*c.state)) : std::nullopt;
    EXPECT_EQ(Cache::sets_with_model(state, "opus"), c.out);
  }
}

TEST(OptionCache, AssignmentsFromCategoryRequests) {
  // Built to catch wrong matches: "sonnet" is the name of the first model choice, ignoring case,
  // and the exact value of the second. The first one wins, giving "x-1". The mode option has a
  // number as its id, so it cannot be assigned.
  const char* state = R"({"options":[
      {"id":"llm","category":"model","options":[{"value":"x-1","name":"Sonnet"},{"value":"sonnet","name":"Other"}]},
      {"id":"think","category":"thought_level","options":[{"value":"high","name":"High"},{"value":7,"name":"Max"}]},
      {"id":"fast_mode","category":"model_config"},
      {"id":5,"category":"mode"}]})";
  struct Case {
    const char* name;
    std::optional<const char*> state;
    std::vector<CategoryRequest> requests;
    Assignments sets;
    std::vector<std::string> missing;
  };
  // Having no state differs from having a state without options: in the first case model and fast
  // are sent under their own names as a guess, in the second they are reported missing. Effort is
  // looked up as thought_level and fast as model_config. Requests that cannot be placed are listed
  // in the order they were asked.
  const Case cases[] = {
      {"no state: model and fast are tried as ids, effort cannot be placed",
       std::nullopt,
       {{"model", "M"}, {"effort", "high"}, {"fast", "on"}},
       {{"model", "M"}, {"fast", "on"}},
       {"effort"}},
      {"effort matches a choice ignoring case", state, {{"effort", "HIGH"}}, {{"think", "high"}}, {}},
      {"a name match gives the choice's value", state, {{"model", "sonnet"}}, {{"llm", "x-1"}}, {}},
      {"a choice whose value is not a text keeps the request",
       state,
       {{"effort", "max"}},
       {{"think", "max"}},
       {}},
      {"an unknown choice is passed as asked", state, {{"model", "gpt"}}, {{"llm", "gpt"}}, {}},
      {"fast searches the model_config option", state, {{"fast", "true"}}, {{"fast_mode", "true"}}, {}},
      {"no option of the category, or no text id",
       state,
       {{"mode", "plan"}, {"model", "a"}, {"colour", "red"}},
       {{"llm", "a"}},
       {"mode", "colour"}},
      {"a state without options places nothing",
       R"({"options":[],"usage":null})",
       {{"model", "M"}, {"fast", "on"}},
       {},
       {"model", "fast"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Json> s = c.state ? std::optional(J(*c.state)) : std::nullopt;
    const CategorySets out = Cache::sets_by_category(s, c.requests);
    EXPECT_EQ(out.sets, c.sets);
    EXPECT_EQ(out.missing, c.missing);
  }
}

TEST(OptionCache, MergeLetsTheLaterListWinInPlace) {
  // A later value replaces the earlier one without moving it: "b" becomes 3 in second place and
  // "a" becomes "x" in first. "c" is new, so it is appended with 4 and then overwritten with 5, as
  // repeats within the second list follow the same rule.
  EXPECT_EQ(Cache::merge({{"a", 1}, {"b", 2}}, {{"b", 3}, {"c", 4}, {"c", 5}, {"a", "x"}}),
            (Assignments{{"a", "x"}, {"b", 3}, {"c", 5}}));
  EXPECT_EQ(Cache::merge({}, {{"a", 1}}), (Assignments{{"a", 1}}));
  EXPECT_EQ(Cache::merge({{"a", 1}}, {}), (Assignments{{"a", 1}}));
}

TEST(OptionCache, TheStateAfterAModelReload) {
  const Json catalog = J(R"({"options":[
      {"id":"model","category":"model","currentValue":"a","options":[{"value":"a"},{"value":"b","reload_required":true}]},
      {"id":"effort","category":"thought_level","currentValue":"low","options":[{"value":"low"},{"value":"high"}]},
      {"id":"mode","currentValue":"ask","options":[{"value":"ask"},{"value":"plan"}]}],
      "usage":{"used":1}})");
  // The live state offers a value for both effort and mode, but has no model option; only the mode
  // value is expected to carry over.
  const Json live =
      J(R"({"options":[{"id":"mode","currentValue":"plan"},{"id":"effort","currentValue":"high"}],
                          "usage":{"used":5}})");
  // The model takes the requested "b". Effort becomes null although the live "high" is among the
  // catalog's choices, since the levels of the old model may not hold for the new one. Mode takes
  // the live "plan". The reload_required flag and the usage are cleaned away.
  const Json expected = J(R"({"options":[
      {"id":"model","category":"model","currentValue":"b","options":[{"value":"a"},{"value":"b"}]},
      {"id":"effort","category":"thought_level","currentValue":null,"options":[{"value":"low"},{"value":"high"}]},
      {"id":"mode","currentValue":"plan","options":[{"value":"ask"},{"value":"plan"}]}],
      "usage":null})");
  EXPECT_EQ(prepare_model_reload(live, catalog, "model", Json("b")), expected);

  // With no live state, mode (index 2) keeps the catalog's "ask", while effort is still null: the
  // reset does not depend on having a live value.
  Json without_live = expected;
  without_live["options"][2]["currentValue"] = "ask";
  EXPECT_EQ(prepare_model_reload(std::nullopt, catalog, "model", Json("b")), without_live);

  // A catalog that cannot be cleaned is used as it is.
  EXPECT_EQ(prepare_model_reload(std::nullopt, J(R"({"options":[],"usage":{"used":1}})"), "model", Json("b")),
            J(R"({"options":[],"usage":null})"));
}

// ---------------------------------------------------------------------------------------------
// Slash commands

TEST(CommandCache, AProjectsListComesBeforeTheBackends) {
  EXPECT_EQ(Commands::key("claude", "p1"), "claude@p1");
  EXPECT_EQ(Commands::key("claude", std::nullopt), "claude");

  Commands commands;
  const Commands::List project = {J(R"({"name":"deploy"})")};
  const Commands::List backend = {J(R"({"name":"review"})"), J(R"({"name":"init"})")};
  EXPECT_TRUE(commands.put(Commands::key("claude", "p1"), project));
  EXPECT_TRUE(commands.put("claude", backend));
  EXPECT_EQ(commands.get("claude", "p1"), project);
  // Project p2 has no list of its own, so the lookup falls back to the backend's. With neither
  // list, as for codex, the result is none.
  EXPECT_EQ(commands.get("claude", "p2"), backend);
  EXPECT_EQ(commands.get("claude", std::nullopt), backend);
  EXPECT_EQ(commands.get("codex", "p1"), std::nullopt);
  // Unlike get, has looks for the exact key and does not fall back, so it can tell whether a
  // project has its own list.
  EXPECT_TRUE(commands.has("claude@p1"));
  EXPECT_FALSE(commands.has("claude@p2"));

  EXPECT_FALSE(commands.put("claude", backend)) << "the same list again";
  EXPECT_TRUE(commands.put("claude", {backend[1], backend[0]})) << "order counts";
  EXPECT_TRUE(commands.put(Commands::key("claude", "p1"), {})) << "an empty list replaces the commands";
  // The project's empty list still hides the backend's two commands: the fallback depends on the
  // key being absent, not on the list being empty.
  EXPECT_EQ(commands.get("claude", "p1"), Commands::List{});
  EXPECT_FALSE(commands.put(Commands::key("claude", "p1"), {}));
}

}  // namespace
}  // namespace talvo::config::cache_test
