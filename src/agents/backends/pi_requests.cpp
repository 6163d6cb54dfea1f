/*
 * Carries a question from pi to the runtime and its answer back, with one function for each
 * direction and no state between them. The caller has to keep the id and kind that
 * ui_request_to_ask returns and pass both to answer_to_response, because the kind decides the
 * shape of the reply. The two also share the label "Yes", offered by the first and compared by the
 * second.
 */
#include "agents/backends/pi_requests.h"

#include "base/common/text.h"

namespace talvo::pi {
namespace {
namespace requests_local {

const std::string* text_member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

bool is_known_kind(std::string_view kind) {
  return kind == "input" || kind == "confirm" || kind == "select" || kind == "editor";
}

// Each entry yields exactly one label, so the count and order stay as pi sent them: ["a",
// {"value":"b"}, 3] becomes "a", "b", "option".
Json select_options(const Json& event) {
  Json out = Json::array();
  const auto it = event.find("options");
  if (it == event.end() || !it->is_array()) return out;
  for (const auto& option : *it) {
    if (option.is_string()) {
      out.push_back(Json{{"label", option}});
      continue;
    }
    const std::string* label = nullptr;
    for (const std::string_view key : {"label", "value", "title"}) {
      // A key whose value is not text is passed over, and the next key gets its turn.
      if ((label = text_member(option, key))) break;
    }
    out.push_back(Json{{"label", label ? *label : std::string("option")}});
  }
  return out;
}

// The notes of the annotation that belongs to the answer: the first answered key that has one,
// else the first annotation there is. nlohmann keeps object keys in byte order.
const std::string* answer_notes(const Json& answer) {
  // nlohmann's find gives end() on a value that is no object, so a null answer simply has no
  // notes.
  const auto annotations = answer.find("annotations");
  if (annotations == answer.end() || !annotations->is_object() || annotations->empty()) return nullptr;
  const Json* chosen = nullptr;
  if (const auto answers = answer.find("answers"); answers != answer.end() && answers->is_object()) {
    for (const auto& [key, value] : answers->items()) {
      if (const auto it = annotations->find(key); it != annotations->end()) {
        chosen = &*it;
        break;
      }
    }
  }
  // begin() is valid because empty annotations returned above.
  if (!chosen) chosen = &annotations->begin().value();
  return text_member(*chosen, "notes");
}

// Takes the first answer in key order, and of a list only its first element: {"q":["a","b"]} gives
// "a". Any other shape falls through to a text member "answer", then to empty text.
std::string answer_text(const Json& answer) {
  if (const auto answers = answer.find("answers");
      answers != answer.end() && answers->is_object() && !answers->empty()) {
    const Json& first = answers->begin().value();
    if (first.is_string()) return first.get<std::string>();
    if (first.is_array() && !first.empty() && first.front().is_string())
      return first.front().get<std::string>();
  }
  if (const auto* direct = text_member(answer, "answer")) return *direct;
  return {};
}

}  // namespace requests_local
}  // namespace

std::optional<Question> ui_request_to_ask(const Json& event) {
  const auto* kind = requests_local::text_member(event, "method");
  if (!kind || !requests_local::is_known_kind(*kind)) return std::nullopt;
  const auto* id = requests_local::text_member(event, "id");
  if (!id) return std::nullopt;
  std::string question = "Pi asks";
  // The order is the preference: with both a message and a title, the title is not shown.
  for (const std::string_view key : {"message", "title", "prompt"}) {
    if (const auto* text = requests_local::text_member(event, key)) {
      question = *text;
      break;
    }
  }
  // The free-text kinds keep this empty list.
  Json options = Json::array();
  if (*kind == "select") {
    options = requests_local::select_options(event);
  } else if (*kind == "confirm") {
    // answer_to_response compares with "Yes" exactly, so changing this label there or here alone
    // would turn each confirmation into a refusal.
    options = Json::array({Json{{"label", "Yes"}}, Json{{"label", "No"}}});
  }
  Json params{
      {"questions", Json::array({Json{{"question", std::move(question)}, {"options", std::move(options)}}})}};
  return Question{*id, *kind, std::move(params)};
}

OJson answer_to_response(std::string_view kind, std::string_view id, const Json& answer) {
  OJson out;
  out["type"] = "extension_ui_response";
  out["id"] = id;
  // Cancelling is checked before the kind, so notes or answers that came along are ignored.
  if (const auto* outcome = requests_local::text_member(answer, "outcome");
      outcome && *outcome == "cancelled") {
    out["cancelled"] = true;
    return out;
  }
  if (kind == "input" || kind == "editor") {
    // Trimming only tests for blank notes; the text goes to pi with its spacing intact.
    if (const auto* notes = requests_local::answer_notes(answer); notes && !text::trim(*notes).empty()) {
      out["value"] = *notes;
      return out;
    }
  }
  const std::string text = requests_local::answer_text(answer);
  if (kind == "confirm") {
    // Whatever is not exactly "Yes", including "yes" and an empty answer, is sent as false.
    out["confirmed"] = text == "Yes";
  } else {
    // An answer without usable text goes out as an empty value, not as a cancellation.
    out["value"] = text;
  }
  return out;
}

}  // namespace talvo::pi
