/*
 * Each function here gives a fixed, neutral answer that does not depend on its arguments, except
 * `merge_catalog_models`, which hands back its first one; none changes what it is given or keeps
 * state.
 */
#include "agents/config.h"

namespace talvo::config {

Json normalize_options(const Json&) { return Json::array(); }
Json flatten_groups(const Json&) { return Json::array(); }
// An empty array and not null, so a caller can loop over it.
Json options_from_open(bool, const Json&) { return Json::array(); }
bool is_config_update(const Json&) { return false; }
// False goes with both references left as they were.
bool fold_update(Json&, std::optional<Json>&, const Json&) { return false; }
Json state(const Json&, const std::optional<Json>&) { return Json::object(); }
std::optional<std::string> option_value(const Json&, std::string_view) { return std::nullopt; }
std::optional<Json> option_current(const Json&, std::string_view) { return std::nullopt; }
std::optional<Json> model_current_value(const Json&) { return std::nullopt; }
bool model_has_choice(const Json&, const Json&) { return false; }
bool is_model_config_id(const Json&, std::string_view) { return false; }
std::optional<Json> normalized_model_choices(const Json&) { return std::nullopt; }
void strip_reload_flags(Json&) {}
// A copy of `live`; the second argument has no influence.
Json merge_catalog_models(const Json& live, const Json&) { return live; }
bool models_catalog_changed(const std::optional<Json>&, const Json&) { return false; }
bool options_catalog_changed(const std::optional<Json>&, const Json&) { return false; }
// JSON null, unlike the empty arrays the option functions give.
Json grok_catalog(const Json&) { return nullptr; }
Json grok_options_from_catalog(const Json&, std::string_view, const std::optional<std::string>&) {
  return Json::array();
}
std::optional<GrokModels> grok_models_update(const Json&) { return std::nullopt; }
std::optional<GrokTarget> grok_set_target(const Json&, const Json&, std::string_view, std::string_view) {
  return std::nullopt;
}
std::optional<Json> grok_context(const Json&, const Json&) { return std::nullopt; }

}  // namespace talvo::config
