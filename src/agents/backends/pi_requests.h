// Questions that pi's extensions ask in the middle of a turn. pi's `extension_ui_request` becomes
// the question request the holder already answers for the grok backend, and the user's answer
// becomes pi's `extension_ui_response` under the same id. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.h"

namespace talvo::pi {

// One question for the runtime: pi's request id, its kind ("input", "confirm", "select" or
// "editor") and the params of the question request ({"questions":[{"question","options"}]}).
struct Question {
  std::string id;
  std::string kind;
  Json params;

  friend bool operator==(const Question&, const Question&) = default;
};

// The question for an `extension_ui_request` event; none for another kind of request or one
// without a text id, which pi then never hears back about.
std::optional<Question> ui_request_to_ask(const Json& event);

// pi's response to the question `id` of `kind`, from the runtime's answer (the reply's result, an
// empty object for an error reply): cancelled, a confirmation ("Yes" alone confirms) or a value.
// For free-text kinds, notes the user wrote beside the answer win over the answer itself.
OJson answer_to_response(std::string_view kind, std::string_view id, const Json& answer);

}  // namespace talvo::pi
