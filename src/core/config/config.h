// An agent's session options in one normalised shape, the option state:
//
//   {"options": [option, ...], "usage": the last usage report or null}
//
// ACP agents describe their options (model, mode, reasoning effort, backend switches) as a list of
// "configOptions" when a session opens and whenever they change; the grok agent reports a model
// catalog instead, which is translated here into the same "model" and "effort" select options.
// The holder builds the state and folds updates into it, the supervisor compares successive states
// to see whether a backend's catalog moved, and the option requests merge a backend's model
// catalog into a running agent's state.
//
// Every function here is pure: it reads its inputs and gives a new value (or changes only the
// value it is handed to change); no I/O, no locks, safe from any thread. Values of unexpected JSON
// types never throw: they read as absent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.h"

namespace talvo::config {

// ---------------------------------------------------------------------------------------------
// Option lists and the option state

// A normalised copy of an options list: a non-array gives an empty array; an option object with
// "configId" but no "id" gets "id" as a copy of it; a choice list holding groups ("group" or
// "groupId" on an entry) is flattened with `flatten_groups`. Everything else stays as sent.
Json normalize_options(const Json& options);

// The choices of a grouped choice list, in order. With more than one group every choice object is
// renamed "{its name} ({group label})"; with a single group the names stay.
Json flatten_groups(const Json& groups);

// The options of a session-open result: its "configOptions", normalised; for a backend that
// reports a grok-style model catalog, the options built from its "models" (with the selected mode
// of the result's vendor metadata).
Json options_from_open(bool grok_models, const Json& result);

// True for a session update whose kind is "current_mode_update" or "config_option_update", or
// contains "usage".
bool is_config_update(const Json& params);

// Folds one session update into `options` and `usage`; true when something was folded in.
bool fold_update(Json& options, std::optional<Json>& usage, const Json& params);

// The option state of `options` (normalised again) and `usage` (null when none).
Json state(const Json& options, const std::optional<Json>& usage);

// The "currentValue" of the first option whose "id" is `id`, when it is a string.
std::optional<std::string> option_value(const Json& options, std::string_view id);
// A copy of that option's "currentValue", whatever its type, unless it is null.
std::optional<Json> option_current(const Json& options, std::string_view id);

// ---------------------------------------------------------------------------------------------
// The model option of a state: its first option whose "category" is "model"

std::optional<Json> model_current_value(const Json& state);
bool model_has_choice(const Json& state, const Json& value);
bool is_model_config_id(const Json& state, std::string_view id);
// The model option's choices without their reload flags; nothing without a model option or when
// its "options" is not an array.
std::optional<Json> normalized_model_choices(const Json& state);
// Removes "reload_required" from every choice of every option, in place.
void strip_reload_flags(Json& state);

// The live state with the model choices of a backend's catalog: choices the running session does
// not offer carry "reload_required": true, and the session's current model stays selectable.
Json merge_catalog_models(const Json& live, const Json& catalog);

// Whether the model choices moved from `prev` to `next`.
bool models_catalog_changed(const std::optional<Json>& prev, const Json& next);
// Whether the options moved from `prev` to `next`, apart from their current values.
bool options_catalog_changed(const std::optional<Json>& prev, const Json& next);

// ---------------------------------------------------------------------------------------------
// The grok model catalog: {"currentModelId", "availableModels": [model entry, ...]}

// The "models" member of a session-open result, or null.
Json grok_catalog(const Json& result);

// The "model" option and, when the current model lists reasoning efforts, the "effort" option
// (category "thought_level"); an empty array for a catalog without models.
Json grok_options_from_catalog(const Json& catalog, std::string_view model_id,
                               const std::optional<std::string>& effort);

struct GrokModels {
  Json catalog;  // the whole update object
  Json options;  // the options built from it
};
// A model update that lists models, as a new catalog and its options; nothing otherwise.
std::optional<GrokModels> grok_models_update(const Json& update);

struct GrokTarget {
  std::string model;
  std::optional<std::string> effort;
};
// What grok must be switched to when option `config_id` is set to `value`: for "model" that model
// with its default effort, for "effort" the current model with that effort. Nothing for any other
// option, an unknown model, or (for "effort") no current model.
std::optional<GrokTarget> grok_set_target(const Json& catalog, const Json& options,
                                          std::string_view config_id, std::string_view value);

// The context meter update ({"update": {"sessionUpdate": "usage_update", "used", "size"}}) for a
// "response_completed" update carrying token counts, when the current model's context size is
// known; nothing otherwise.
std::optional<Json> grok_context(const Json& params, const Json& catalog);

}  // namespace talvo::config
