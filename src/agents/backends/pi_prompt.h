// The records the pi bridge builds for the runtime and for pi: the `prompt` command made from an
// ACP prompt, the session option list (model and thinking level) reported in the bridge's
// replies, the fixed initialize result, and the two option-change commands.
//
// pi's model records are kept whole as pi sent them; only `provider`, `id`, `name`, `reasoning`
// and `thinkingLevelMap` are read. Everything here is a pure function of its inputs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"

namespace talvo::pi {

// Every thinking level pi knows, in the order they are offered.
inline constexpr std::string_view kThinkingLevels[] = {"off",  "minimal", "low", "medium",
                                                       "high", "xhigh",   "max"};
// The level a fresh bridge assumes until pi reports its own.
inline constexpr std::string_view kDefaultThinkingLevel = "medium";

// {"type":"prompt","message":...,"images"?:[...]} from the ACP content blocks. Text parts are
// joined with a line feed; resources and links are set off from the part before them by a blank
// line; images travel beside the message. Blocks it cannot use are skipped.
OJson prompt_cmd(const Json& blocks);

// "provider/id" of a model record, a missing or non-text part counting as empty.
std::string model_key(const Json& model);

// The levels `model` offers, in the fixed order: without a level map every level but "xhigh" and
// "max"; with one, a level the map names is offered exactly when its entry is not null.
std::vector<std::string> thinking_levels(const Json& model);

// The session option list: the model option, then the effort option when the model whose levels
// count (the listed record matching the current key, else the current record) is a reasoning
// model offering more than one level.
Json config_options(const Json& models, const std::optional<Json>& current, std::string_view level);

// What the bridge answers to "initialize", whatever the client announced.
Json initialize_result();

// A model option value split at its first "/": provider and model id. None without a "/".
struct ModelChoice {
  std::string provider;
  std::string model_id;
};
std::optional<ModelChoice> split_model_value(std::string_view value);

// The commands that change pi's model and thinking level; pi answers them under these ids.
inline constexpr std::string_view kSetModelId = "bridge-set-model";
inline constexpr std::string_view kSetLevelId = "bridge-set-level";
OJson set_model_cmd(const ModelChoice& choice);
OJson set_level_cmd(std::string_view level);

}  // namespace talvo::pi
