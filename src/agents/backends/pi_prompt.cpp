/*
 * Folds ACP content blocks in one pass into text parts and images, then into a single command. A
 * model is identified throughout by one key: model_key builds it from a record, config_options
 * offers it as the option's value and finds the current model by it, split_model_value takes a
 * chosen value apart and set_model_cmd sends the halves. Member lookups go through helpers that
 * check the shape first, so a malformed record gives empty text, null or a skipped block instead
 * of an exception.
 */
#include "agents/backends/pi_prompt.h"

#include <fmt/format.h>

namespace talvo::pi {
namespace {
namespace prompt_local {

// The member `key` of `v` when `v` is an object holding a string there.
const std::string* text_at(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return nullptr;
  // The pointer leads into `v`, so it holds only while `v` lives unchanged.
  return &it->get_ref<const std::string&>();
}

// The member `key` of `v`, JSON null when absent (or when `v` is no object).
Json member_or_null(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? Json() : *it;
}

// One text part of the message, or none for a block that carries no text.
std::optional<std::string> text_part(const Json& block, std::string_view type) {
  if (type == "text") {
    if (const auto* text = text_at(block, "text")) return *text;
    return std::nullopt;
  }
  if (type == "resource") {
    // `block` is known to be an object here, because prompt_cmd has already found its "type"
    // member.
    const auto it = block.find("resource");
    if (it == block.end()) return std::nullopt;
    const auto* text = text_at(*it, "text");
    if (!text) return std::nullopt;
    const auto* uri = text_at(*it, "uri");
    // The leading line feed adds to the one prompt_cmd joins with: "a" followed by a resource
    // becomes "a", a blank line, then the uri line. A resource that comes first makes the message
    // start with a line feed.
    return fmt::format("\n{}:\n{}", uri ? *uri : std::string(), *text);
  }
  if (type == "resource_link") {
    const auto* uri = text_at(block, "uri");
    if (!uri) return std::nullopt;
    if (const auto* description = text_at(block, "description"))
      return fmt::format("\n{} ({})", *uri, *description);
    return fmt::format("\n{}", *uri);
  }
  return std::nullopt;
}

// An entry in the map outranks the default in both directions: {"max":"x"} adds "max" and
// {"low":null} removes "low". An empty or missing map leaves "off" to "high", five levels.
bool is_offered(const Json& map, std::string_view level) {
  if (map.is_object()) {
    const auto it = map.find(level);
    if (it != map.end()) return !it->is_null();
  }
  return level != "xhigh" && level != "max";
}

}  // namespace prompt_local
}  // namespace

OJson prompt_cmd(const Json& blocks) {
  std::vector<std::string> parts;
  OJson images = OJson::array();
  if (blocks.is_array()) {
    for (const auto& block : blocks) {
      const auto* type = prompt_local::text_at(block, "type");
      if (!type) continue;
      if (*type == "image") {
        OJson image;
        image["type"] = "image";
        // An image lacking either member is still sent, with null in its place.
        image["data"] = prompt_local::member_or_null(block, "data");
        image["mimeType"] = prompt_local::member_or_null(block, "mimeType");
        images.push_back(std::move(image));
        continue;
      }
      if (auto part = prompt_local::text_part(block, *type)) parts.push_back(std::move(*part));
    }
  }
  std::string message;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The separator goes by position, not content, so an empty text part still counts: "a", "",
    // "b" gives two line feeds between a and b.
    if (i > 0) message.push_back('\n');
    message += parts[i];
  }
  OJson cmd;
  cmd["type"] = "prompt";
  cmd["message"] = std::move(message);
  if (!images.empty()) cmd["images"] = std::move(images);
  return cmd;
}

std::string model_key(const Json& model) {
  const auto* provider = prompt_local::text_at(model, "provider");
  const auto* id = prompt_local::text_at(model, "id");
  // The slash is written even when both halves are empty, so a key is never an empty string.
  return fmt::format("{}/{}", provider ? *provider : std::string(), id ? *id : std::string());
}

std::vector<std::string> thinking_levels(const Json& model) {
  const Json map = prompt_local::member_or_null(model, "thinkingLevelMap");
  std::vector<std::string> out;
  for (const auto level : kThinkingLevels) {
    // Walking the fixed table, not the map, sets the order and ignores level names the table
    // lacks.
    if (prompt_local::is_offered(map, level)) out.emplace_back(level);
  }
  return out;
}

Json config_options(const Json& models, const std::optional<Json>& current, std::string_view level) {
  // Without a current model the key is empty and matches no listed record, since each of their
  // keys holds a slash.
  const std::string current_key = current ? model_key(*current) : std::string();
  Json choices = Json::array();
  const Json* counted = nullptr;
  if (models.is_array()) {
    for (const auto& model : models) {
      const std::string key = model_key(model);
      const auto* name = prompt_local::text_at(model, "name");
      const auto* id = prompt_local::text_at(model, "id");
      choices.push_back(Json{{"value", key}, {"name", name ? *name : id ? *id : std::string("model")}});
      // With duplicate keys the first record decides the levels, though each duplicate is still
      // listed as a choice.
      if (!counted && key == current_key) counted = &model;
    }
  }
  Json options = Json::array();
  options.push_back(Json{{"id", "model"},
                         {"name", "Model"},
                         {"category", "model"},
                         {"type", "select"},
                         {"currentValue", current_key},
                         {"options", std::move(choices)}});
  // A current model missing from the list can still offer its levels from its own record.
  if (!counted && current) counted = &*current;
  // The object check must come first, as value() throws on anything else. Only the boolean true
  // counts; 1 or "true" does not.
  if (counted && counted->is_object() && counted->value("reasoning", Json()) == Json(true)) {
    const auto levels = thinking_levels(*counted);
    if (levels.size() > 1) {
      Json entries = Json::array();
      for (const auto& l : levels) entries.push_back(Json{{"value", l}, {"name", l}});
      options.push_back(Json{{"id", "effort"},
                             {"name", "Thinking"},
                             {"category", "thought_level"},
                             {"type", "select"},
                             {"currentValue", level},
                             {"options", std::move(entries)}});
    }
  }
  return options;
}

Json initialize_result() {
  return Json{
      {"protocolVersion", 1},
      {"agentInfo", {{"name", "pi-bridge"}, {"version", "0"}}},
      {"agentCapabilities",
       {{"loadSession", true}, {"promptCapabilities", {{"embeddedContext", true}, {"image", true}}}}}};
}

std::optional<ModelChoice> split_model_value(std::string_view value) {
  // Splitting at the first slash keeps later ones in the model id: "a/b/c" gives "a" and "b/c". A
  // key from model_key therefore survives the round trip as long as the provider has no slash.
  const auto slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return ModelChoice{std::string(value.substr(0, slash)), std::string(value.substr(slash + 1))};
}

OJson set_model_cmd(const ModelChoice& choice) {
  OJson cmd;
  cmd["type"] = "set_model";
  cmd["id"] = kSetModelId;
  cmd["provider"] = choice.provider;
  cmd["modelId"] = choice.model_id;
  return cmd;
}

OJson set_level_cmd(std::string_view level) {
  OJson cmd;
  cmd["type"] = "set_thinking_level";
  cmd["id"] = kSetLevelId;
  cmd["level"] = level;
  return cmd;
}

}  // namespace talvo::pi
