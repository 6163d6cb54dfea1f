/*
 * Turns what agents report about their session options into one list shape, folds updates into it,
 * and compares or merges the results. An ACP result goes through `normalize_options`, while a grok
 * catalog goes through `grok_options_from_catalog`, which builds options of the same kind from
 * model entries. `state` wraps such a list in the object that the model functions and the two
 * change checks read. Lookups run through small helpers that give null for a missing member or a
 * wrong type and accept null in turn, so they can be chained without checks between them. Nothing
 * is kept between calls.
 */
#include "core/config/config.h"

#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace talvo::config {

namespace {

// The grok agent's vendor metadata key (its protocol extension prefix, as the ACP client names it).
constexpr std::string_view kGrokExtPrefix = "x.ai";

// The member `key` of `v` when `v` is an object holding it.
const Json* member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// Writable twin of `member`. The pointer leads into `v` itself, so it must not be used after that
// member is erased or its object replaced.
Json* member_mut(Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// The value down a path of object keys, or null when any step is missing.
const Json* at_path(const Json& v, std::initializer_list<std::string_view> keys) {
  // An empty path gives `v` itself. Each later step needs the value before it to be an object,
  // since `member` gives null for anything else.
  const Json* at = &v;
  for (auto key : keys) {
    at = member(*at, key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

// Takes null so that it can wrap a `member` lookup directly; an absent member and a non-string
// both come out as null.
const std::string* text(const Json* v) {
  return v != nullptr && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

bool text_is(const Json* v, std::string_view want) {
  const std::string* s = text(v);
  return s != nullptr && *s == want;
}

// A token count or context size: non-negative integers only, whether parsed (unsigned) or built
// in code (signed).
std::optional<std::uint64_t> token_count(const Json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    auto n = v->get<std::int64_t>();
    // A negative count falls through to nothing, because the cast would turn -1 into the largest
    // unsigned value.
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

// Folds absent, not an array and empty into one null, so callers need a single check before they
// use `front()` or loop.
const Json* non_empty_array(const Json* v) {
  return v != nullptr && v->is_array() && !v->empty() ? v : nullptr;
}

// The first option of a state whose "category" is exactly "model".
const Json* model_option(const Json& state) {
  const Json* options = member(state, "options");
  if (options == nullptr || !options->is_array()) return nullptr;
  for (const Json& option : *options) {
    if (text_is(member(option, "category"), "model")) return &option;
  }
  return nullptr;
}

// Keeps the first-match rule of `model_option`; the two must agree, or a state would be read at
// one option and changed at another.
Json* model_option_mut(Json& state) {
  Json* options = member_mut(state, "options");
  if (options == nullptr || !options->is_array()) return nullptr;
  for (Json& option : *options) {
    if (text_is(member(option, "category"), "model")) return &option;
  }
  return nullptr;
}

const Json* option_by_id(const Json& options, std::string_view id) {
  if (!options.is_array()) return nullptr;
  for (const Json& option : options) {
    if (text_is(member(option, "id"), id)) return &option;
  }
  return nullptr;
}

// A choice list with the reload flag removed from every choice object; other values unchanged.
Json without_reload_flags(Json choices) {
  if (choices.is_array()) {
    for (Json& choice : choices) {
      if (choice.is_object()) choice.erase("reload_required");
    }
  }
  return choices;
}

// One entry with either key marks the whole list as grouped. `flatten_groups` then treats every
// entry as a group and skips those without an "options" array.
bool has_group(const Json& choices) {
  for (const Json& entry : choices) {
    if (entry.is_object() && (entry.contains("group") || entry.contains("groupId"))) return true;
  }
  return false;
}

// The text of the first of `keys` present in `obj`; empty when that one is not a text. A later key
// is never consulted once an earlier one is present.
std::string first_present_text(const Json& obj, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    if (const Json* v = member(obj, key)) {
      const std::string* s = text(v);
      return s != nullptr ? *s : std::string();
    }
  }
  return {};
}

// An effort entry's value: its "value" when that is a text, else its "id" when that is a text.
std::optional<std::string> effort_value(const Json& entry) {
  if (const std::string* s = text(member(entry, "value"))) return *s;
  if (const std::string* s = text(member(entry, "id"))) return *s;
  return std::nullopt;
}

// Only the JSON value true counts; a text "true" or the number 1 does not.
bool is_default(const Json& entry) {
  const Json* d = member(entry, "default");
  return d != nullptr && d->is_boolean() && d->get<bool>();
}

const Json* reasoning_efforts(const Json& model) { return at_path(model, {"_meta", "reasoningEfforts"}); }

// The entry of the catalog's "availableModels" whose "modelId" is the text `id`.
const Json* find_model(const Json& catalog, std::string_view id) {
  const Json* models = member(catalog, "availableModels");
  if (models == nullptr || !models->is_array()) return nullptr;
  for (const Json& model : *models) {
    if (text_is(member(model, "modelId"), id)) return &model;
  }
  return nullptr;
}

// The option's projection that counts for a catalog change: what it is and what it offers, never
// its current value.
Json project(const Json& option, bool model_moved) {
  Json out = Json::object();
  for (auto key : {"id", "category", "type", "name"}) {
    const Json* v = member(option, key);
    // A missing member is written as null, so an option that lacks "name" compares equal to one
    // whose "name" is null.
    out[key] = v != nullptr ? *v : Json(nullptr);
  }
  const Json* choices = member(option, "options");
  // With the model moved, both sides get null here, so two different effort lists compare equal
  // while a changed id, type or name of that option still shows.
  if (model_moved && text_is(member(option, "category"), "thought_level")) {
    out["options"] = nullptr;
  } else {
    out["options"] = choices != nullptr ? without_reload_flags(*choices) : Json(nullptr);
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Option lists and the option state

Json flatten_groups(const Json& groups) {
  Json flat = Json::array();
  if (!groups.is_array()) return flat;
  // Counts all entries, including those skipped below for having no choice array.
  const bool relabel = groups.size() > 1;
  for (const Json& group : groups) {
    const Json* choices = member(group, "options");
    if (choices == nullptr || !choices->is_array()) continue;
    const std::string label = first_present_text(group, {"name", "group", "groupId"});
    for (const Json& choice : *choices) {
      Json copy = choice;
      // A choice that is not an object has nowhere to carry the label and stays as it is.
      if (relabel && copy.is_object()) {
        // With two groups, a choice named "A" in the group "Fast" becomes "A (Fast)". A choice
        // without a "name" is labelled from its "value". The text is read from `choice`, which the
        // assignment to `copy` leaves alone.
        copy["name"] = fmt::format("{} ({})", first_present_text(choice, {"name", "value"}), label);
      }
      flat.push_back(std::move(copy));
    }
  }
  return flat;
}

Json normalize_options(const Json& options) {
  if (!options.is_array()) return Json::array();
  Json out = options;
  for (Json& option : out) {
    if (!option.is_object()) continue;
    // An "id" that is present wins over "configId", even when it is null.
    if (!option.contains("id")) {
      if (const Json* config_id = member(option, "configId")) option["id"] = Json(*config_id);
    }
    Json* choices = member_mut(option, "options");
    // `flatten_groups` builds a separate array and only then is it assigned, so the groups are
    // fully read before they are overwritten.
    if (choices != nullptr && choices->is_array() && has_group(*choices)) *choices = flatten_groups(*choices);
  }
  return out;
}

Json options_from_open(bool grok_models, const Json& result) {
  if (!grok_models) {
    const Json* options = member(result, "configOptions");
    return options != nullptr && options->is_array() ? normalize_options(*options) : Json::array();
  }
  Json catalog = grok_catalog(result);
  const std::string* current = text(member(catalog, "currentModelId"));
  std::optional<std::string> mode;
  const Json* entries = at_path(result, {"_meta", kGrokExtPrefix, "options"});
  if (entries != nullptr && entries->is_array()) {
    for (const Json& entry : *entries) {
      const Json* selected = member(entry, "selected");
      if (!text_is(member(entry, "category"), "mode") || selected == nullptr || !selected->is_boolean() ||
          !selected->get<bool>()) {
        continue;
      }
      // The first selected mode entry ends the search even when its "id" is not a text; `mode`
      // then stays unset and the catalog decides the effort.
      if (const std::string* id = text(member(entry, "id"))) mode = *id;
      break;
    }
  }
  // The selected mode goes in as the effort, so it becomes the current value of the "effort"
  // option, ahead of what the model entry says. Without a text "currentModelId" the model option
  // gets an empty current value and no effort option is likely to follow, since the efforts come
  // from the entry matching that id.
  return grok_options_from_catalog(catalog, current != nullptr ? *current : std::string(), mode);
}

bool is_config_update(const Json& params) {
  const std::string* kind = text(at_path(params, {"update", "sessionUpdate"}));
  if (kind == nullptr) return false;
  // These are the kinds `fold_update` handles, so the two tests must change together. A match here
  // looks at the kind alone; `fold_update` can still refuse the update for its content.
  return *kind == "current_mode_update" || *kind == "config_option_update" ||
         kind->find("usage") != std::string::npos;
}

bool fold_update(Json& options, std::optional<Json>& usage, const Json& params) {
  const Json* update = member(params, "update");
  if (update == nullptr) return false;
  const std::string* kind = text(member(*update, "sessionUpdate"));
  if (kind == nullptr) return false;
  if (*kind == "current_mode_update") {
    const Json* mode = member(*update, "currentModeId");
    if (text(mode) == nullptr || !options.is_array()) return false;
    for (Json& option : options) {
      if (text_is(member(option, "id"), "mode")) {
        // The new mode is stored as sent, without a check against the option's choices. Only the
        // first option with the id "mode" changes.
        option["currentValue"] = *mode;
        return true;
      }
    }
    return false;
  }
  if (*kind == "config_option_update") {
    const Json* fresh = member(*update, "configOptions");
    if (fresh == nullptr || !fresh->is_array()) return false;
    // The update's list replaces the old one entirely, so an option it leaves out is gone
    // afterwards and no earlier current value is carried over.
    options = normalize_options(*fresh);
    return true;
  }
  if (kind->find("usage") != std::string::npos) {
    // Keeps the whole update object, its "sessionUpdate" included, in place of the previous
    // report; the two are not merged.
    usage = *update;
    return true;
  }
  return false;
}

Json state(const Json& options, const std::optional<Json>& usage) {
  Json out = Json::object();
  // A list flattened earlier passes through unchanged as long as its choices carry no group keys
  // of their own, so callers may hand in raw or normalised options.
  out["options"] = normalize_options(options);
  out["usage"] = usage.has_value() ? *usage : Json(nullptr);
  return out;
}

std::optional<std::string> option_value(const Json& options, std::string_view id) {
  const Json* option = option_by_id(options, id);
  if (option == nullptr) return std::nullopt;
  if (const std::string* s = text(member(*option, "currentValue"))) return *s;
  return std::nullopt;
}

std::optional<Json> option_current(const Json& options, std::string_view id) {
  const Json* option = option_by_id(options, id);
  if (option == nullptr) return std::nullopt;
  const Json* value = member(*option, "currentValue");
  // Null reads as no value here, unlike in `model_current_value`, which hands a null back as a
  // value.
  if (value == nullptr || value->is_null()) return std::nullopt;
  return *value;
}

// ---------------------------------------------------------------------------------------------
// The model option

std::optional<Json> model_current_value(const Json& state) {
  const Json* option = model_option(state);
  if (option == nullptr) return std::nullopt;
  const Json* value = member(*option, "currentValue");
  // Only a missing member gives nothing. A "currentValue" of null is returned as a JSON null, and
  // `options_catalog_changed` sees the two as different.
  if (value == nullptr) return std::nullopt;
  return *value;
}

bool model_has_choice(const Json& state, const Json& value) {
  const Json* option = model_option(state);
  if (option == nullptr) return false;
  const Json* choices = non_empty_array(member(*option, "options"));
  if (choices == nullptr) return false;
  for (const Json& choice : *choices) {
    const Json* v = member(choice, "value");
    // Compared as JSON values, so the text "1" does not match the number 1.
    if (v != nullptr && *v == value) return true;
  }
  return false;
}

bool is_model_config_id(const Json& state, std::string_view id) {
  const Json* option = model_option(state);
  return option != nullptr && text_is(member(*option, "id"), id);
}

std::optional<Json> normalized_model_choices(const Json& state) {
  const Json* option = model_option(state);
  if (option == nullptr) return std::nullopt;
  const Json* choices = member(*option, "options");
  // An empty array is returned as an empty list and not as nothing; `models_catalog_changed` tells
  // the two apart.
  if (choices == nullptr || !choices->is_array()) return std::nullopt;
  return without_reload_flags(*choices);
}

void strip_reload_flags(Json& state) {
  Json* options = member_mut(state, "options");
  if (options == nullptr || !options->is_array()) return;
  for (Json& option : *options) {
    Json* choices = member_mut(option, "options");
    if (choices == nullptr || !choices->is_array()) continue;
    for (Json& choice : *choices) {
      if (choice.is_object()) choice.erase("reload_required");
    }
  }
}

// Works on a copy of `live` and replaces only the choices of its model option. The catalog
// supplies the entries and their order; the live choices decide the flags and can supply the entry
// for the current model.
Json merge_catalog_models(const Json& live, const Json& catalog) {
  Json out = live;
  const Json* offered_by_catalog = model_option(catalog);
  const Json* catalog_choices =
      offered_by_catalog != nullptr ? non_empty_array(member(*offered_by_catalog, "options")) : nullptr;
  Json* live_model = model_option_mut(out);
  // Without catalog choices or a live model option there is nothing to merge, and the live state
  // is returned as it came, with its own flags.
  if (catalog_choices == nullptr || live_model == nullptr) return out;

  // Points into `out`, so the live choices must stay in place until the merged list is complete;
  // that is why it is built apart and assigned last.
  const Json* live_choices = member(*live_model, "options");
  auto live_offers = [&](const Json& value) {
    if (live_choices == nullptr || !live_choices->is_array()) return false;
    for (const Json& choice : *live_choices) {
      const Json* v = member(choice, "value");
      if (v != nullptr && *v == value) return true;
    }
    return false;
  };

  // With live choices a and b, current value a, and catalog choices b and c, the result is b
  // without a flag, c with "reload_required": true, and then a, kept because it is current.
  Json merged = Json::array();
  for (const Json& choice : *catalog_choices) {
    Json copy = choice;
    if (copy.is_object()) {
      const Json* value = member(choice, "value");
      // The flag is decided afresh for each choice object, so one already in the catalog does not
      // survive for a model the session offers. A choice without a "value" cannot be matched and
      // is flagged.
      if (value != nullptr && live_offers(*value)) {
        copy.erase("reload_required");
      } else {
        copy["reload_required"] = true;
      }
    }
    merged.push_back(std::move(copy));
  }

  // The session's own model stays selectable even when the catalog no longer lists it.
  const Json* current = member(*live_model, "currentValue");
  // Null and the empty text mean that no model is known, so no entry is added for them.
  if (current != nullptr && !current->is_null() &&
      !(current->is_string() && current->get_ref<const std::string&>().empty())) {
    bool listed = false;
    for (const Json& choice : merged) {
      const Json* v = member(choice, "value");
      if (v != nullptr && *v == *current) listed = true;
    }
    if (!listed) {
      // Stands in when the live list does not describe the current model either: the value doubles
      // as the name. Otherwise the live entry is used, which keeps its own name and other members.
      Json kept = Json::object({{"value", *current}, {"name", *current}});
      if (live_choices != nullptr && live_choices->is_array()) {
        for (const Json& choice : *live_choices) {
          const Json* v = member(choice, "value");
          if (v != nullptr && *v == *current) {
            kept = choice;
            kept.erase("reload_required");
            break;
          }
        }
      }
      merged.push_back(std::move(kept));
    }
  }
  (*live_model)["options"] = std::move(merged);
  return out;
}

bool models_catalog_changed(const std::optional<Json>& prev, const Json& next) {
  std::optional<Json> after = normalized_model_choices(next);
  // A first state counts as a change only when it offers at least one choice. Against an earlier
  // state, going from no choice list to an empty one does count.
  if (!prev.has_value()) return after.has_value() && !after->empty();
  std::optional<Json> before = normalized_model_choices(*prev);
  if (!before.has_value() && !after.has_value()) return false;
  if (before.has_value() && after.has_value() && *before == *after) return false;
  return true;
}

bool options_catalog_changed(const std::optional<Json>& prev, const Json& next) {
  const Json* after = member(next, "options");
  const bool after_is_list = after != nullptr && after->is_array();
  if (!prev.has_value()) return after_is_list && !after->empty();
  const Json* before = member(*prev, "options");
  // With no list before, any list counts as a change, even an empty one; with no list on either
  // side nothing moved.
  if (before == nullptr || !before->is_array()) return after_is_list;
  if (!after_is_list) return true;
  if (before->size() != after->size()) return true;

  // Efforts belong to a model: when the model itself moved, a new effort list is the model
  // change's doing, not a change of the backend's catalog.
  const bool model_moved = model_current_value(*prev) != model_current_value(next);
  // Options are compared by position, so the same options in another order count as a change. The
  // equal sizes checked above keep the index valid in both lists.
  for (std::size_t i = 0; i < before->size(); ++i) {
    if (project((*before)[i], model_moved) != project((*after)[i], model_moved)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// The grok model catalog

Json grok_catalog(const Json& result) {
  const Json* models = member(result, "models");
  return models != nullptr ? *models : Json(nullptr);
}

// Builds the model choices first, then looks up `model_id` to see whether an effort option belongs
// beside them. `model_id` becomes the current value as given, even when the catalog does not list
// it.
Json grok_options_from_catalog(const Json& catalog, std::string_view model_id,
                               const std::optional<std::string>& effort) {
  const Json* models = non_empty_array(member(catalog, "availableModels"));
  if (models == nullptr) return Json::array();

  Json model_choices = Json::array();
  for (const Json& entry : *models) {
    Json choice = Json::object();
    const Json* id = member(entry, "modelId");
    const Json* name = member(entry, "name");
    // "modelId" and "name" are copied with whatever type they have; only a missing one becomes an
    // empty text, which keeps both members on every choice.
    choice["value"] = id != nullptr ? *id : Json("");
    choice["name"] = name != nullptr ? *name : Json("");
    if (const Json* description = member(entry, "description")) choice["description"] = *description;
    model_choices.push_back(std::move(choice));
  }
  Json out = Json::array();
  out.push_back(Json::object({{"id", "model"},
                              {"name", "Model"},
                              {"category", "model"},
                              {"type", "select"},
                              {"currentValue", std::string(model_id)},
                              {"options", std::move(model_choices)}}));

  const Json* model = find_model(catalog, model_id);
  // An unknown model and a model without efforts end the same way, with the model option alone.
  // Past the return below, `model` is known to be non-null.
  const Json* efforts = model != nullptr ? non_empty_array(reasoning_efforts(*model)) : nullptr;
  if (efforts == nullptr) return out;

  Json effort_choices = Json::array();
  for (const Json& entry : *efforts) {
    Json choice = Json::object();
    choice["value"] = effort_value(entry).value_or("");
    // "label" wins whenever it is present, even if it is not a text; "name" is read only when it
    // is absent.
    const Json* label = member(entry, "label");
    if (label == nullptr) label = member(entry, "name");
    choice["name"] = label != nullptr ? *label : Json("");
    if (const Json* description = member(entry, "description")) choice["description"] = *description;
    effort_choices.push_back(std::move(choice));
  }

  std::string current;
  // The caller's effort comes first, then the model's own "reasoningEffort", then the first entry
  // marked default, else an empty text. With `effort` "high" and "reasoningEffort" "low" the
  // result is "high". None of them is checked against the choices.
  if (effort.has_value()) {
    current = *effort;
  } else if (const std::string* set = text(at_path(*model, {"_meta", "reasoningEffort"}))) {
    current = *set;
  } else {
    for (const Json& entry : *efforts) {
      if (is_default(entry)) {
        current = effort_value(entry).value_or("");
        break;
      }
    }
  }
  out.push_back(Json::object({{"id", "effort"},
                              {"name", "Effort"},
                              {"category", "thought_level"},
                              {"type", "select"},
                              {"currentValue", std::move(current)},
                              {"options", std::move(effort_choices)}}));
  return out;
}

std::optional<GrokModels> grok_models_update(const Json& update) {
  if (non_empty_array(member(update, "availableModels")) == nullptr) return std::nullopt;
  const std::string* current = text(member(update, "currentModelId"));
  GrokModels out;
  out.catalog = update;
  // No effort is passed on, so the new options show the model's own or default effort and not one
  // chosen earlier.
  out.options =
      grok_options_from_catalog(update, current != nullptr ? *current : std::string(), std::nullopt);
  return out;
}

std::optional<GrokTarget> grok_set_target(const Json& catalog, const Json& options,
                                          std::string_view config_id, std::string_view value) {
  std::optional<std::string> current = option_value(options, "model");
  if (!current.has_value()) return std::nullopt;
  // The effort is passed on as given; neither it nor the current model is looked up in the
  // catalog.
  if (config_id == "effort") return GrokTarget{std::move(*current), std::string(value)};
  if (config_id != "model") return std::nullopt;

  const Json* model = find_model(catalog, value);
  if (model == nullptr) return std::nullopt;
  GrokTarget target{std::string(value), std::nullopt};
  const Json* efforts = non_empty_array(reasoning_efforts(*model));
  if (efforts == nullptr) return target;
  // The first effort stands in when no entry is marked default, whereas
  // `grok_options_from_catalog` leaves the current value empty in that case.
  const Json* chosen = &efforts->front();
  for (const Json& entry : *efforts) {
    if (is_default(entry)) {
      chosen = &entry;
      break;
    }
  }
  // Stays unset when the chosen entry has neither a text "value" nor a text "id".
  target.effort = effort_value(*chosen);
  return target;
}

std::optional<Json> grok_context(const Json& params, const Json& catalog) {
  const Json* update = member(params, "update");
  if (update == nullptr || !text_is(member(*update, "sessionUpdate"), "response_completed"))
    return std::nullopt;
  const Json* usage = member(*update, "usage");
  if (usage == nullptr || !usage->is_object()) return std::nullopt;

  // A missing or negative count adds 0. Input 100, cache reads 900 and output 50, with no cache
  // creation count, give 1050.
  std::uint64_t used = 0;
  for (auto key :
       {"input_tokens", "cache_read_input_tokens", "cache_creation_input_tokens", "output_tokens"}) {
    std::uint64_t n = token_count(member(*usage, key)).value_or(0);
    // Counts from the wire are not trusted to stay small; the meter saturates instead of wrapping.
    used = n > std::numeric_limits<std::uint64_t>::max() - used ? std::numeric_limits<std::uint64_t>::max()
                                                                : used + n;
  }

  // The size belongs to the catalog's own "currentModelId", not to a model named in the update, so
  // the meter is only as current as the catalog passed in.
  const std::string* current = text(member(catalog, "currentModelId"));
  if (current == nullptr) return std::nullopt;
  const Json* model = find_model(catalog, *current);
  if (model == nullptr) return std::nullopt;
  std::optional<std::uint64_t> size = token_count(at_path(*model, {"_meta", "totalContextTokens"}));
  if (!size.has_value()) return std::nullopt;

  Json out = Json::object();
  // Shaped like session update parameters: `fold_update` accepts it, because the kind contains
  // "usage", and stores the inner object as the usage.
  out["update"] = Json::object({{"sessionUpdate", "usage_update"}, {"used", used}, {"size", *size}});
  return out;
}

}  // namespace talvo::config
