/*
 * Checks how the options an agent session reports are normalised, kept current and compared, with
 * JSON literals as input and expected result. An option list comes from an open result or a grok
 * catalog, updates are folded into it and into a separate usage value, and the two together form
 * the state object that the model helpers, the catalog merge and the change checks read. The grok
 * tests build the same option shape from a model catalog and turn a finished response into a usage
 * update that folds like the rest. Tests share only constant text, so their order does not matter.
 */
#include "core/config/config.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talvo::config {
namespace {

// Parsing throws on text that is not JSON, so a mistyped literal fails its test instead of being
// compared as some other value.
Json J(const char* text) { return Json::parse(text); }

// ---------------------------------------------------------------------------------------------
// Normalising and building options

TEST(ConfigOptions, Normalize) {
  // Grouped choices are flattened into one list. From two groups on, the group label is added in
  // brackets, so `a` in group Fast becomes `a (Fast)`; with a single group the names stay as they
  // are. A group without any choices still counts, which is why `v` becomes `v (G)` beside an
  // empty H.
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  };
  // Presence and type are separate questions here. A group with `"name":3` and `"group":"G"` does
  // not fall back to G: the name is there but is no text, so the label is empty and the choice
  // reads `a ()`. A choice likewise takes its value as name only when the name is absent; a null
  // name becomes empty. Entries that are not objects pass through unlabelled.
  const Case cases[] = {
      {"not a list", R"({"id":"x"})", "[]"},
      {"null", "null", "[]"},
      {"configId copied", R"([{"configId":"effort"},{"configId":7}])",
       R"([{"configId":"effort","id":"effort"},{"configId":7,"id":7}])"},
      {"own id kept", R"([{"id":"mine","configId":"effort"}])", R"([{"id":"mine","configId":"effort"}])"},
      {"elements that are not objects", R"([1,"x",null,[{"group":"g"}]])", R"([1,"x",null,[{"group":"g"}]])"},
      {"two groups relabel their choices",
       R"([{"id":"m","options":[{"name":"Fast","options":[{"value":"a","name":"a"}]},
                                {"group":"Smart","options":[{"value":"b","name":"b"}]}]}])",
       R"j([{"id":"m","options":[{"value":"a","name":"a (Fast)"},{"value":"b","name":"b (Smart)"}]}])j"},
      {"one group keeps the names",
       R"([{"id":"m","options":[{"groupId":"g","options":[{"value":"a","name":"a"}]}]}])",
       R"([{"id":"m","options":[{"value":"a","name":"a"}]}])"},
      {"label of a group whose name is not a text is empty",
       R"([{"id":"m","options":[{"name":3,"group":"G","options":[{"value":"a","name":"a"}]},
                                {"groupId":"H","options":[{"value":"b","name":"b"}]}]}])",
       R"j([{"id":"m","options":[{"value":"a","name":"a ()"},{"value":"b","name":"b (H)"}]}])j"},
      {"choice label from value, or empty when the name is not a text",
       R"([{"id":"m","options":[{"group":"G","options":[{"value":"v"},{"name":null,"value":"w"},{"value":5}]},
                                {"group":"H"}]}])",
       R"j([{"id":"m","options":[{"value":"v","name":"v (G)"},{"name":" (G)","value":"w"},
                                {"value":5,"name":" (G)"}]}])j"},
      {"a choice that is not an object stays",
       R"([{"id":"m","options":[{"group":"G","options":["raw"]},{"group":"H","options":"nope"}]}])",
       R"([{"id":"m","options":["raw"]}])"},
      {"a plain list is not flattened", R"([{"id":"m","options":[{"value":"a","name":"a","options":[1]}]}])",
       R"([{"id":"m","options":[{"value":"a","name":"a","options":[1]}]}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_options(J(c.in)), J(c.out)) << c.name;
}

TEST(ConfigOptions, FromOpenResult) {
  // One open result carries both a `configOptions` list and a `models` block, so the first
  // argument of options_from_open alone decides which of them is used.
  const Json opened = J(R"({"configOptions":[{"configId":"mode","currentValue":"ask"}],
                            "models":{"currentModelId":"g4","availableModels":[{"modelId":"g4","name":"G4",
                              "_meta":{"reasoningEfforts":[{"value":"low","label":"Low"},{"value":"high","label":"High"}]}}]},
                            "_meta":{"x.ai":{"options":[{"category":"mode","selected":false,"id":"plan"},
                                                        {"category":"mode","selected":true,"id":"high"}]}}})");
  // Without the grok flag the list is normalised, hence the copied `id`, and the `models` block
  // adds nothing. The next two lines show that a missing or wrongly typed list gives an empty
  // list, not null.
  EXPECT_EQ(options_from_open(false, opened), J(R"([{"configId":"mode","id":"mode","currentValue":"ask"}])"));
  EXPECT_EQ(options_from_open(false, J(R"({"configOptions":{}})")), Json::array());
  EXPECT_EQ(options_from_open(false, J("null")), Json::array());

  // The grok agent's selected mode is what the effort option shows as chosen.
  const Json grok = options_from_open(true, opened);
  // Indexing a const Json does not check the bounds, so the size has to be asserted before the
  // elements are read.
  ASSERT_EQ(grok.size(), 2u);
  EXPECT_EQ(grok[0]["currentValue"], "g4");
  // `plan` stands first but is not selected, so it is passed over. The catalog gives g4 no effort
  // of its own and marks no default, so `high` can only come from the selected mode.
  EXPECT_EQ(grok[1]["currentValue"], "high");

  // A copy, because `opened` is const. With the selected id unreadable nothing else supplies an
  // effort, and the current value becomes empty rather than `low`, the first choice on offer.
  Json no_mode = opened;
  no_mode["_meta"]["x.ai"]["options"][1]["id"] = 4;  // a selected entry whose id is not a text
  EXPECT_EQ(options_from_open(true, no_mode)[1]["currentValue"], "") << "no mode, no default effort";
  // The grok flag does not fall back to `configOptions`: without a `models` block the result is
  // empty.
  EXPECT_EQ(options_from_open(true, J(R"({"configOptions":[{"id":"a"}]})")), Json::array());
}

// ---------------------------------------------------------------------------------------------
// Folding updates

TEST(ConfigOptions, RecognisesOptionUpdates) {
  struct Case {
    const char* params;
    bool want;
  };
  // A usage report is recognised by the word inside its kind, so even `xusagex` counts, and the
  // kind must sit in a text under `update`. Only the kind is looked at: a mode update is
  // recognised here even if fold_update later refuses it for lack of a usable mode id.
  const Case cases[] = {
      {R"({"update":{"sessionUpdate":"current_mode_update"}})", true},
      {R"({"update":{"sessionUpdate":"config_option_update"}})", true},
      {R"({"update":{"sessionUpdate":"usage_update"}})", true},
      {R"({"update":{"sessionUpdate":"xusagex"}})", true},
      {R"({"update":{"sessionUpdate":"agent_message_chunk"}})", false},
      {R"({"update":{"sessionUpdate":7}})", false},
      {R"({"update":{}})", false},
      {R"({"sessionUpdate":"usage_update"})", false},
      {"[]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_config_update(J(c.params)), c.want) << c.params;
}

TEST(ConfigOptions, FoldUpdate) {
  // Two options share the id `mode`, and the first has another category. A switch that changes
  // only that one shows that the lookup goes by id and stops at the first match.
  const char* base =
      R"([{"id":"model","currentValue":"a"},{"id":"mode","category":"other","currentValue":"ask"},
                         {"id":"mode","currentValue":"second"}])";
  struct Case {
    const char* name;
    const char* options;
    const char* params;
    bool folded;
    const char* options_after;
    const char* usage_after;  // nullptr: no usage
  };
  // When a fold returns false, options and usage must be as they were before. A category of `mode`
  // is not enough for a mode switch, as the second row shows with an option whose id is `model`. A
  // new option list replaces the old one entirely, so `model` and `mode` are gone after it. A
  // usage report is stored without its outer `update` wrapper.
  const Case cases[] = {
      {"mode switch found by id", base,
       R"({"update":{"sessionUpdate":"current_mode_update","currentModeId":"code"}})", true,
       R"([{"id":"model","currentValue":"a"},{"id":"mode","category":"other","currentValue":"code"},
           {"id":"mode","currentValue":"second"}])",
       nullptr},
      {"mode switch without a mode option", R"([{"id":"model","category":"mode","currentValue":"a"}])",
       R"({"update":{"sessionUpdate":"current_mode_update","currentModeId":"code"}})", false,
       R"([{"id":"model","category":"mode","currentValue":"a"}])", nullptr},
      {"mode id that is not a text", base,
       R"({"update":{"sessionUpdate":"current_mode_update","currentModeId":1}})", false, base, nullptr},
      {"mode switch on options that are not a list", R"({"id":"mode"})",
       R"({"update":{"sessionUpdate":"current_mode_update","currentModeId":"code"}})", false,
       R"({"id":"mode"})", nullptr},
      {"new option list, normalised", base,
       R"({"update":{"sessionUpdate":"config_option_update","configOptions":[{"configId":"x"}]}})", true,
       R"([{"configId":"x","id":"x"}])", nullptr},
      {"option list that is not a list", base,
       R"({"update":{"sessionUpdate":"config_option_update","configOptions":{}}})", false, base, nullptr},
      {"usage keeps the whole update", base,
       R"({"update":{"sessionUpdate":"usage_update","used":5,"size":9}})", true, base,
       R"({"sessionUpdate":"usage_update","used":5,"size":9})"},
      {"other kinds", base, R"({"update":{"sessionUpdate":"agent_message_chunk"}})", false, base, nullptr},
      {"kind not a text", base, R"({"update":{"sessionUpdate":null}})", false, base, nullptr},
      {"no update", base, R"({"sessionUpdate":"usage_update"})", false, base, nullptr},
  };
  for (const auto& c : cases) {
    // fold_update edits both values in place, so each case needs its own pair. Usage starts out
    // unset, and a row with no expected usage demands that it stays so.
    Json options = J(c.options);
    std::optional<Json> usage;
    EXPECT_EQ(fold_update(options, usage, J(c.params)), c.folded) << c.name;
    EXPECT_EQ(options, J(c.options_after)) << c.name;
    EXPECT_EQ(usage, c.usage_after ? std::optional<Json>(J(c.usage_after)) : std::nullopt) << c.name;
  }

  // A later usage report replaces the earlier one; option folds leave it alone.
  Json options = J(base);
  std::optional<Json> usage = J(R"({"sessionUpdate":"usage_update","used":1})");
  EXPECT_TRUE(fold_update(options, usage,
                          J(R"({"update":{"sessionUpdate":"current_mode_update","currentModeId":"x"}})")));
  EXPECT_EQ(usage, J(R"({"sessionUpdate":"usage_update","used":1})"));
  // The kind need not be `usage_update`: `context_usage` replaces the stored report as a whole,
  // kind included.
  EXPECT_TRUE(fold_update(options, usage, J(R"({"update":{"sessionUpdate":"context_usage","used":2}})")));
  EXPECT_EQ(usage, J(R"({"sessionUpdate":"context_usage","used":2})"));
}

TEST(ConfigOptions, StateAndValues) {
  // Options that are not a list become an empty list, and unset usage is written as null, so a
  // reader finds both members in either case.
  EXPECT_EQ(state(J(R"({"a":1})"), std::nullopt), J(R"({"options":[],"usage":null})"));
  // Building the state normalises the options again, which is where the `id` copied from
  // `configId` comes from.
  EXPECT_EQ(state(J(R"([{"configId":"m"}])"), J(R"({"used":1})")),
            J(R"({"options":[{"configId":"m","id":"m"}],"usage":{"used":1}})"));
  // Comparing the dumped text also pins the order of the members, which matters to anyone who
  // compares or stores the state as text.
  EXPECT_EQ(state(Json::array(), std::nullopt).dump(), R"({"options":[],"usage":null})");

  // The id `a` occurs twice to show that the first entry wins. The other entries cover a value
  // that is no text, a null value and a missing one.
  const Json options =
      J(R"([{"id":"a","currentValue":"x"},{"id":"b","currentValue":true},{"id":"c","currentValue":null},
                             {"id":"d"},{"id":"a","currentValue":"later"}])");
  // option_value answers only with a text, so the `true` of `b` counts as no value. option_current
  // below hands back a value of any type, but treats null and missing alike.
  EXPECT_EQ(option_value(options, "a"), "x");
  EXPECT_EQ(option_value(options, "b"), std::nullopt);
  EXPECT_EQ(option_value(options, "z"), std::nullopt);
  // A lone option object is not searched, even though its id matches; the options must be a list.
  EXPECT_EQ(option_value(J(R"({"id":"a","currentValue":"x"})"), "a"), std::nullopt);
  EXPECT_EQ(option_current(options, "a"), Json("x"));
  EXPECT_EQ(option_current(options, "b"), Json(true));
  EXPECT_EQ(option_current(options, "c"), std::nullopt);
  EXPECT_EQ(option_current(options, "d"), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// The model option

TEST(ConfigModels, ModelOption) {
  // The model option is the first one whose category is "model"; its id need not be "model".
  Json s = J(R"({"options":[{"id":"model","category":"other","currentValue":"no"},
                            {"id":"llm","category":"model","currentValue":"a",
                             "options":[{"value":"a","reload_required":true},{"value":{"k":1}},"raw"]},
                            {"id":"second","category":"model","currentValue":"z","options":[{"value":"z"}]},
                            {"id":"effort","category":"thought_level","options":[{"value":"lo","reload_required":true}]}],
                 "usage":null})");
  EXPECT_EQ(model_current_value(s), Json("a"));
  EXPECT_TRUE(model_has_choice(s, Json("a")));
  // Choice values are compared as JSON, so a value may be an object as well as a text.
  EXPECT_TRUE(model_has_choice(s, J(R"({"k":1})")));
  // `z` is offered only by the second option of category `model`, which is never consulted.
  EXPECT_FALSE(model_has_choice(s, Json("z")));
  EXPECT_TRUE(is_model_config_id(s, "llm"));
  EXPECT_FALSE(is_model_config_id(s, "model"));
  // The reload flag is left out of the result, so choice lists that differ only in that flag
  // compare as equal. models_catalog_changed is tested for the same indifference further down.
  EXPECT_EQ(normalized_model_choices(s), J(R"([{"value":"a"},{"value":{"k":1}},"raw"])"));

  // Works in place and on every option, not just the model: the effort choice `lo` loses its flag
  // too.
  strip_reload_flags(s);
  EXPECT_EQ(s["options"][1]["options"][0], J(R"({"value":"a"})"));
  EXPECT_EQ(s["options"][3]["options"][0], J(R"({"value":"lo"})"));

  // This state has an option with a value but none of category `model`, so each helper must answer
  // with nothing instead of settling for the wrong option.
  const Json none = J(R"({"options":[{"id":"mode","category":"mode","currentValue":"x"}]})");
  EXPECT_EQ(model_current_value(none), std::nullopt);
  EXPECT_FALSE(model_has_choice(none, Json("x")));
  EXPECT_FALSE(is_model_config_id(none, "mode"));
  EXPECT_EQ(normalized_model_choices(none), std::nullopt);
  EXPECT_EQ(normalized_model_choices(J(R"({"options":[{"category":"model","options":{}}]})")), std::nullopt);
  // With no choices there is no match, not even for null, although this option has no current
  // value either.
  EXPECT_FALSE(model_has_choice(J(R"({"options":[{"category":"model","options":[]}]})"), Json(nullptr)));

  // Options that are not a list are left as they are; stripping has nothing to do and must not
  // fail.
  Json odd = J(R"({"options":"x"})");
  strip_reload_flags(odd);
  EXPECT_EQ(odd, J(R"({"options":"x"})"));
}

TEST(ConfigModels, MergeCatalog) {
  // The catalog sets the order of the merged choices. Its own flags do not decide the outcome:
  // each choice with a value is flagged for reload when the live session does not offer it and
  // unflagged when it does.
  const Json catalog = J(R"({"options":[{"id":"model","category":"model",
                              "options":[{"value":"A","name":"A"},{"value":"B","name":"B"},
                                         {"value":"C","name":"C","reload_required":true}]}]})");
  // Builds a live state with a mode option in front and a usage report beside the model option.
  // Both are there to be carried through the merge untouched.
  auto live = [](const char* current, const char* choices) {
    Json s = J(R"({"options":[{"id":"mode","category":"mode","currentValue":"ask"},
                              {"id":"model","category":"model","name":"Model"}],"usage":{"used":3}})");
    s["options"][1]["currentValue"] = J(current);
    s["options"][1]["options"] = J(choices);
    return s;
  };
  struct Case {
    const char* name;
    const char* current;
    const char* live_choices;
    const char* merged;  // the model option's choices after the merge
  };
  // In the first row the session offers A, so A loses its flag while B and C carry one. A current
  // model missing from the catalog is appended at the end without a flag: Y brings its own name
  // and description, while X, offered by neither side, gets its value as its name. An empty or
  // null current value is no model, so nothing is appended for it.
  const Case cases[] = {
      {"the running session offers A", R"("A")", R"([{"value":"A","name":"A","reload_required":true}])",
       R"([{"value":"A","name":"A"},{"value":"B","name":"B","reload_required":true},
           {"value":"C","name":"C","reload_required":true}])"},
      {"current model offered by neither", R"("X")", R"([{"value":"A","name":"A"}])",
       R"([{"value":"A","name":"A"},{"value":"B","name":"B","reload_required":true},
           {"value":"C","name":"C","reload_required":true},{"value":"X","name":"X"}])"},
      {"current model kept with its own choice", R"("Y")",
       R"([{"value":"Y","name":"Why","description":"d","reload_required":true}])",
       R"([{"value":"A","name":"A","reload_required":true},{"value":"B","name":"B","reload_required":true},
           {"value":"C","name":"C","reload_required":true},{"value":"Y","name":"Why","description":"d"}])"},
      {"empty current value appends nothing", R"("")", "[]",
       R"([{"value":"A","name":"A","reload_required":true},{"value":"B","name":"B","reload_required":true},
           {"value":"C","name":"C","reload_required":true}])"},
      {"null current value appends nothing", "null", R"([{"value":"B"}])",
       R"([{"value":"A","name":"A","reload_required":true},{"value":"B","name":"B"},
           {"value":"C","name":"C","reload_required":true}])"},
  };
  for (const auto& c : cases) {
    // The expected state comes from the same helper with other choices, so a merge that altered
    // the mode, the usage or the current value would fail too.
    Json expected = live(c.current, c.merged);
    EXPECT_EQ(merge_catalog_models(live(c.current, c.live_choices), catalog), expected) << c.name;
  }

  // A catalog entry that is not an object is kept without a flag, and one without a value can
  // never match a live choice, so it is flagged. The current model A is in neither and is
  // appended.
  const Json odd_catalog = J(R"({"options":[{"category":"model","options":["raw",{"name":"no value"}]}]})");
  EXPECT_EQ(merge_catalog_models(live(R"("A")", R"([{"value":"A"}])"), odd_catalog)["options"][1]["options"],
            J(R"(["raw",{"name":"no value","reload_required":true},{"value":"A"}])"));

  // Nothing to merge: the live state comes back unchanged.
  const Json s = live(R"("A")", R"([{"value":"A","reload_required":true}])");
  // Unchanged is meant literally: with no catalog choices, even the reload flag on the offered
  // model A stays, although a real merge would remove it.
  EXPECT_EQ(merge_catalog_models(s, J(R"({"options":[]})")), s);
  EXPECT_EQ(merge_catalog_models(s, J(R"({"options":[{"category":"model","options":[]}]})")), s);
  EXPECT_EQ(merge_catalog_models(s, J("null")), s);
  // The merge fills an existing model option but does not add one, so a live state without it
  // ignores the catalog.
  const Json no_model = J(R"({"options":[{"id":"mode","category":"mode"}],"usage":null})");
  EXPECT_EQ(merge_catalog_models(no_model, catalog), no_model);
}

// ---------------------------------------------------------------------------------------------
// Catalog changes

TEST(ConfigCatalog, ModelsChanged) {
  const char* ab =
      R"({"options":[{"category":"model","currentValue":"a","options":[{"value":"a"},{"value":"b"}]}]})";
  struct Case {
    const char* name;
    const char* prev;  // nullptr: no previous state
    const char* next;
    bool changed;
  };
  // Only the choices and their order count; the current value and the reload flags do not. A first
  // state is a change only if it offers at least one model, while against an earlier state the
  // model option appearing or disappearing is a change in itself.
  const Case cases[] = {
      {"first state with models", nullptr, ab, true},
      {"first state, model offers nothing", nullptr, R"({"options":[{"category":"model","options":[]}]})",
       false},
      {"first state without a model", nullptr, R"({"options":[{"id":"mode"}]})", false},
      {"same choices, other current", ab,
       R"({"options":[{"category":"model","currentValue":"b","options":[{"value":"a"},{"value":"b"}]}]})",
       false},
      {"reload flags alone", ab,
       R"({"options":[{"category":"model","options":[{"value":"a","reload_required":true},{"value":"b"}]}]})",
       false},
      {"choice added", ab,
       R"({"options":[{"category":"model","options":[{"value":"a"},{"value":"b"},{"value":"c"}]}]})", true},
      {"order changed", ab, R"({"options":[{"category":"model","options":[{"value":"b"},{"value":"a"}]}]})",
       true},
      {"model option gone", ab, R"({"options":[]})", true},
      {"model option appears", R"({"options":[]})", ab, true},
      {"neither has one", R"({"options":[]})", R"({"options":[{"id":"mode"}]})", false},
  };
  for (const auto& c : cases) {
    // No previous state is kept apart from a previous state with empty options: the first passes
    // nullopt, the second a parsed object.
    std::optional<Json> prev = c.prev ? std::optional<Json>(J(c.prev)) : std::nullopt;
    EXPECT_EQ(models_catalog_changed(prev, J(c.next)), c.changed) << c.name;
  }
}

TEST(ConfigCatalog, OptionsChanged) {
  const char* base = R"({"options":[
      {"id":"model","category":"model","type":"select","name":"Model","currentValue":"a",
       "options":[{"value":"a"},{"value":"b"}]},
      {"id":"effort","category":"thought_level","type":"select","name":"Effort","currentValue":"lo",
       "options":[{"value":"lo"}]}],"usage":null})";
  // Returns the base state as text with one place changed. Writing through a JSON pointer creates
  // what is missing: `/options/1/options/1` adds a second effort choice after `lo`, and
  // `/options/2` adds a third option.
  auto with = [&](const char* pointer, const char* value) {
    Json s = J(base);
    s[Json::json_pointer(pointer)] = J(value);
    return s.dump();
  };
  struct Case {
    const char* name;
    std::optional<std::string> prev;
    std::string next;
    bool changed;
  };
  const std::string b = base;
  // Here the model option has no current value at all. Set against a state that has one, this is
  // the case of a model appearing; set against itself, neither side names a model.
  const std::string without_model_value = [&] {
    Json s = J(base);
    s["options"][0].erase("currentValue");
    return s.dump();
  }();
  // What an option offers counts, such as its name, type and choices; its current value, the usage
  // and the reload flags do not. A changed current model alters the rule: the new effort choice
  // `hi` is a change while the model stays `a`, but not when it moves to `b` at the same time. The
  // choices of the model option itself count either way.
  const Case cases[] = {
      {"first state with options", std::nullopt, b, true},
      {"first state with none", std::nullopt, R"({"options":[]})", false},
      {"first state whose options are not a list", std::nullopt, R"({"options":{}})", false},
      {"previous options not a list, new list", R"({"options":null})", R"({"options":[]})", true},
      {"previous options not a list, nor the new", R"({"options":null})", R"({"usage":1})", false},
      {"new options not a list", b, R"({"options":"x"})", true},
      {"identical", b, b, false},
      {"current effort alone", b, with("/options/1/currentValue", R"("hi")"), false},
      {"usage alone", b, with("/usage", R"({"used":1})"), false},
      {"reload flags alone", b, with("/options/0/options/1/reload_required", "true"), false},
      {"new effort choice", b, with("/options/1/options/1", R"({"value":"hi"})"), true},
      {"new effort choice with a model switch", b,
       [&] {
         // Two places must change in one state, which `with` cannot do, so this row edits the base
         // by hand: the model moves from `a` to `b` and the effort gains `hi`.
         Json s = J(base);
         s["options"][0]["currentValue"] = "b";
         s["options"][1]["options"].push_back(J(R"({"value":"hi"})"));
         return s.dump();
       }(),
       false},
      {"model switch alone", b, with("/options/0/currentValue", R"("b")"), false},
      {"model choice added even with a model switch", b,
       [&] {
         // The same switch to `b`, but now the model option gains `c`. The switch must not hide
         // this one.
         Json s = J(base);
         s["options"][0]["currentValue"] = "b";
         s["options"][0]["options"].push_back(J(R"({"value":"c"})"));
         return s.dump();
       }(),
       true},
      {"renamed option", b, with("/options/1/name", R"("Reasoning")"), true},
      {"option type changed", b, with("/options/1/type", R"("boolean")"), true},
      {"option added", b, with("/options/2", R"({"id":"fast"})"), true},
      {"member that does not count", b, with("/options/1/description", R"("new")"), false},
      {"a model appearing counts as a switch", without_model_value,
       with("/options/1/options/1", R"({"value":"hi"})"), false},
      {"a new effort choice with no model on either side", without_model_value,
       [&] {
         // Both sides lack a current model, so they agree and there is no switch; the added `hi`
         // therefore counts as a change.
         Json s = J(without_model_value.c_str());
         s["options"][1]["options"].push_back(J(R"({"value":"hi"})"));
         return s.dump();
       }(),
       true},
  };
  for (const auto& c : cases) {
    std::optional<Json> prev = c.prev ? std::optional<Json>(Json::parse(*c.prev)) : std::nullopt;
    EXPECT_EQ(options_catalog_changed(prev, Json::parse(c.next)), c.changed) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// The grok catalog

// Two models: g4 with efforts (none marked default unless a test adds it), g3 without.
const char* kGrok = R"({"currentModelId":"g4","availableModels":[
    {"modelId":"g4","name":"Grok 4","description":"big",
     "_meta":{"totalContextTokens":256000,"reasoningEfforts":[
        {"value":"low","label":"Low","description":"quick"},{"id":"high","name":"High"},{"value":7,"id":"max"},{}]}},
    {"modelId":"g3","name":"Grok 3","_meta":{"totalContextTokens":-1}},
    {"name":"anonymous"}]})";

TEST(ConfigGrok, OptionsFromCatalog) {
  const Json catalog = J(kGrok);
  // A model without a description gets no such member rather than a null one, and an entry without
  // a `modelId` stays in the list with an empty value.
  const Json expected_model =
      J(R"({"id":"model","name":"Model","category":"model","type":"select","currentValue":"g4",
      "options":[{"value":"g4","name":"Grok 4","description":"big"},{"value":"g3","name":"Grok 3"},
                 {"value":"","name":"anonymous"}]})");
  // An effort's value is its `value` if that is a text, otherwise its `id`:
  // `{"value":7,"id":"max"}` becomes `max`. The name comes from `label` or `name` and is empty
  // when both are missing, and even the empty entry `{}` keeps its place.
  const Json expected_effort = J(R"({"id":"effort","name":"Effort","category":"thought_level","type":"select",
      "currentValue":"",
      "options":[{"value":"low","name":"Low","description":"quick"},{"value":"high","name":"High"},
                 {"value":"max","name":""},{"value":"","name":""}]})");

  const Json both = grok_options_from_catalog(catalog, "g4", std::nullopt);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0], expected_model);
  EXPECT_EQ(both[1], expected_effort) << "no default and no set effort: empty current value";

  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> changes;  // JSON pointer, new value
    std::optional<std::string> effort;
    const char* current;
  };
  const char* set = "/availableModels/0/_meta/reasoningEffort";
  const char* high_default = "/availableModels/0/_meta/reasoningEfforts/1/default";
  // The rows peel off one source of the current effort after another. With `low` set on the model
  // and `high` marked default, an asked `max` wins; without it `low` wins; once the model's own
  // effort is no text, `high` does. With none of them left the value is empty.
  const Case cases[] = {
      {"asked effort first", {{set, R"("low")"}, {high_default, "true"}}, "max", "max"},
      {"the model's own effort", {{set, R"("low")"}, {high_default, "true"}}, std::nullopt, "low"},
      {"own effort not a text: the default", {{set, "3"}, {high_default, "true"}}, std::nullopt, "high"},
      {"a default whose value is not a text takes its id",
       {{"/availableModels/0/_meta/reasoningEfforts/2/default", "true"}},
       std::nullopt,
       "max"},
      {"default false is no default", {{high_default, "false"}}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    Json changed = catalog;
    // Each case edits its own copy. The pointers name members the catalog does not have yet, so
    // writing to them adds the model's own effort or the default mark.
    for (const auto& [pointer, value] : c.changes) changed[Json::json_pointer(pointer)] = J(value);
    EXPECT_EQ(grok_options_from_catalog(changed, "g4", c.effort)[1]["currentValue"], c.current) << c.name;
  }

  // Only the model option: a model without efforts, or one the catalog does not list.
  for (const char* model : {"g3", "gone", ""}) {
    // An effort is asked for on purpose: it must not bring up an effort option when the model has
    // no efforts to choose from.
    const Json only = grok_options_from_catalog(catalog, model, "high");
    ASSERT_EQ(only.size(), 1u) << model;
    // The asked model is taken over as it is, even `gone`, and the list of choices does not grow
    // by it. merge_catalog_models differs here, since it appends an unlisted current model.
    EXPECT_EQ(only[0]["currentValue"], model);
    EXPECT_EQ(only[0]["options"], expected_model["options"]);
  }
  // Without a single listed model there is no model option either, even though g4 is named as the
  // current one.
  for (const char* empty :
       {R"({"currentModelId":"g4"})", R"({"availableModels":[]})", R"({"availableModels":{}})", "null"}) {
    EXPECT_EQ(grok_options_from_catalog(J(empty), "g4", std::nullopt), Json::array()) << empty;
  }
  // An empty effort list counts the same as none, so no effort option without choices is built.
  Json empty_efforts = catalog;
  empty_efforts["availableModels"][0]["_meta"]["reasoningEfforts"] = Json::array();
  EXPECT_EQ(grok_options_from_catalog(empty_efforts, "g4", std::nullopt).size(), 1u);

  // A model id that is not a text is copied as it is, and never matches the current model.
  const Json odd = J(R"({"availableModels":[{"modelId":5,"_meta":{"reasoningEfforts":[{"value":"x"}]}}]})");
  const Json odd_options = grok_options_from_catalog(odd, "5", std::nullopt);
  ASSERT_EQ(odd_options.size(), 1u);
  // A missing name leaves the label empty; the id is not used in its place, unlike the name of an
  // unlisted model in the catalog merge.
  EXPECT_EQ(odd_options[0]["options"], J(R"([{"value":5,"name":""}])"));
}

TEST(ConfigGrok, ModelsUpdate) {
  const auto update = grok_models_update(J(kGrok));
  ASSERT_TRUE(update.has_value());
  // The catalog comes back whole next to the options made from it, so it can be kept for later
  // calls such as grok_set_target and grok_context, which take a catalog.
  EXPECT_EQ(update->catalog, J(kGrok));
  EXPECT_EQ(update->options, grok_options_from_catalog(J(kGrok), "g4", std::nullopt));

  Json no_current = J(kGrok);
  // A current model that is no text counts as an empty one. The models are still on offer, so
  // there is an update, but no effort list belongs to it and only the model option remains.
  no_current["currentModelId"] = 4;
  const auto unnamed = grok_models_update(no_current);
  ASSERT_TRUE(unnamed.has_value());
  EXPECT_EQ(unnamed->options.size(), 1u);
  EXPECT_EQ(unnamed->options[0]["currentValue"], "");

  // With no models the answer is no update at all, which a caller can tell apart from an update
  // whose options are empty.
  for (const char* none :
       {R"({"currentModelId":"g4","availableModels":[]})", R"({"currentModelId":"g4"})", "[]"})
    EXPECT_FALSE(grok_models_update(J(none)).has_value()) << none;

  // Takes the `models` member of an open result as it is, without looking for a model list in it.
  // Null stands for no catalog, and grok_options_from_catalog turns that into an empty list.
  EXPECT_EQ(grok_catalog(J(R"({"models":{"currentModelId":"g4"}})")), J(R"({"currentModelId":"g4"})"));
  EXPECT_EQ(grok_catalog(J(R"({"sessionId":"s"})")), Json(nullptr));
  EXPECT_EQ(grok_catalog(J("[1]")), Json(nullptr));
}

TEST(ConfigGrok, SetTarget) {
  // Each model stands for one shape of effort list: a marked default, none marked, a default whose
  // value is no text, no list and an empty list.
  const Json catalog = J(R"({"currentModelId":"g4","availableModels":[
      {"modelId":"g4","_meta":{"reasoningEfforts":[{"value":"low"},{"value":"high","default":true}]}},
      {"modelId":"g5","_meta":{"reasoningEfforts":[{"id":"fast"},{"value":"deep"}]}},
      {"modelId":"g6","_meta":{"reasoningEfforts":[{"value":1,"default":true},{"value":"deep"}]}},
      {"modelId":"g3"},
      {"modelId":"g2","_meta":{"reasoningEfforts":[]}}]})");
  // The current effort is `low` while the default of g4 is `high`, so the rows can tell a kept
  // effort from a chosen default.
  const Json options = J(R"([{"id":"model","currentValue":"g4"},{"id":"effort","currentValue":"low"}])");
  struct Case {
    const char* name;
    const char* options;
    const char* config_id;
    const char* value;
    std::optional<GrokTarget> want;
  };
  // An effort change keeps the current model. A model change picks the default effort, or the
  // first one if none is marked: g5 gives `fast`, read from its `id`. A marked default is final,
  // though: g6 has 1 there, which is no text, so the effort is unset and `deep` is not tried. The
  // options must name a current model in both cases, even where a new model is asked for.
  const Case cases[] = {
      {"effort keeps the model", nullptr, "effort", "high", GrokTarget{"g4", "high"}},
      {"model takes its default effort", nullptr, "model", "g4", GrokTarget{"g4", "high"}},
      {"no default: the first effort", nullptr, "model", "g5", GrokTarget{"g5", "fast"}},
      {"default effort without a text value", nullptr, "model", "g6", GrokTarget{"g6", std::nullopt}},
      {"model without efforts", nullptr, "model", "g3", GrokTarget{"g3", std::nullopt}},
      {"model with an empty effort list", nullptr, "model", "g2", GrokTarget{"g2", std::nullopt}},
      {"unknown model", nullptr, "model", "g9", std::nullopt},
      {"another option", nullptr, "mode", "g4", std::nullopt},
      {"effort without a current model", R"([{"id":"effort","currentValue":"low"}])", "effort", "high",
       std::nullopt},
      {"current model not a text", R"([{"id":"model","currentValue":4}])", "effort", "high", std::nullopt},
      {"model switch without a current model", "[]", "model", "g4", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = grok_set_target(catalog, c.options ? J(c.options) : options, c.config_id, c.value);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    // Both sides were just asserted to agree on having a value, so past this line `c.want` is set
    // as well and can be read.
    if (!got) continue;
    EXPECT_EQ(got->model, c.want->model) << c.name;
    EXPECT_EQ(got->effort, c.want->effort) << c.name;
  }
  // A model can only be chosen from the catalog, so without a proper model list there is no
  // target, whatever the options say.
  EXPECT_FALSE(grok_set_target(J(R"({"availableModels":{}})"), options, "model", "g4").has_value());
}

TEST(ConfigGrok, ContextMeter) {
  const Json catalog = J(kGrok);
  struct Case {
    const char* name;
    const char* params;
    const char* current_model;
    std::optional<std::uint64_t> used;  // nothing: no meter update
  };
  // The first row adds 100, 20, 3 and 4 to 127 and leaves out the reasoning tokens. A negative,
  // fractional or text count is taken as 0 by itself, so the 8 output tokens in the second row
  // still count. Empty usage is a reading of 0, but absent or wrongly typed usage gives no meter
  // at all, and neither does a model whose context size is unknown or negative.
  const Case cases[] = {
      {"all four counts", R"({"update":{"sessionUpdate":"response_completed","usage":{
           "input_tokens":100,"cache_read_input_tokens":20,"cache_creation_input_tokens":3,"output_tokens":4,
           "reasoning_tokens":1000}}})",
       "g4", 127},
      {"missing and bad counts are zero", R"({"update":{"sessionUpdate":"response_completed","usage":{
           "input_tokens":-5,"cache_read_input_tokens":1.5,"cache_creation_input_tokens":"9","output_tokens":8}}})",
       "g4", 8},
      {"empty usage", R"({"update":{"sessionUpdate":"response_completed","usage":{}}})", "g4", 0},
      {"no usage", R"({"update":{"sessionUpdate":"response_completed"}})", "g4", std::nullopt},
      {"usage not an object", R"({"update":{"sessionUpdate":"response_completed","usage":[1]}})", "g4",
       std::nullopt},
      {"other update", R"({"update":{"sessionUpdate":"usage_update","usage":{}}})", "g4", std::nullopt},
      {"no update", R"({"sessionUpdate":"response_completed","usage":{}})", "g4", std::nullopt},
      {"model with a bad context size", R"({"update":{"sessionUpdate":"response_completed","usage":{}}})",
       "g3", std::nullopt},
      {"model not in the catalog", R"({"update":{"sessionUpdate":"response_completed","usage":{}}})", "g9",
       std::nullopt},
  };
  for (const auto& c : cases) {
    Json cat = catalog;
    // The meter finds its model through the catalog's own current id, so changing that id in a
    // copy is how a case selects a model.
    cat["currentModelId"] = c.current_model;
    const auto got = grok_context(J(c.params), cat);
    ASSERT_EQ(got.has_value(), c.used.has_value()) << c.name;
    if (!got) continue;
    Json want = Json::object();
    // The size is the context total of g4, the one model here with a valid total. The wrapper has
    // the shape of an ordinary session update, which is what lets fold_update take it.
    want["update"] = Json::object({{"sessionUpdate", "usage_update"}, {"used", *c.used}, {"size", 256000}});
    EXPECT_EQ(*got, want) << c.name;
  }

  // The meter saturates rather than wrapping on absurd counts.
  const auto huge = grok_context(J(R"({"update":{"sessionUpdate":"response_completed","usage":{
      "input_tokens":18446744073709551615,"output_tokens":18446744073709551615}}})"),
                                 catalog);
  ASSERT_TRUE(huge.has_value());
  // Each count is already the largest 64-bit value. A plain sum would wrap to
  // 18446744073709551614, one less than the maximum, so the exact comparison tells the two apart.
  EXPECT_EQ(huge->at("update").at("used"), Json(std::numeric_limits<std::uint64_t>::max()));

  // The meter folds like any other usage report.
  Json options = Json::array();
  std::optional<Json> usage;
  const auto meter = grok_context(
      J(R"({"update":{"sessionUpdate":"response_completed","usage":{"output_tokens":2}}})"), catalog);
  ASSERT_TRUE(meter.has_value());
  EXPECT_TRUE(fold_update(options, usage, *meter));
  // The stored report is the inner object without the `update` wrapper, the same form that a usage
  // update sent by an agent leaves behind.
  EXPECT_EQ(usage, J(R"({"sessionUpdate":"usage_update","used":2,"size":256000})"));

  Json no_current = catalog;
  // With no current model there is no context size to measure against, so even a valid usage
  // object gives no meter.
  no_current.erase("currentModelId");
  EXPECT_FALSE(grok_context(J(R"({"update":{"sessionUpdate":"response_completed","usage":{}}})"), no_current)
                   .has_value());
}

}  // namespace
}  // namespace talvo::config
