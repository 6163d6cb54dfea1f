/*
 * Prepares session updates for passing on and reads facts out of them. `map_update` works on a
 * copy of the message's params: it sets the conversation's own text aside, shortens every other
 * oversized string through `clamp_payload`, then puts the text back whole. The title and command
 * readers change nothing; they try each place an update object may sit until one gives a result.
 * No state is kept between calls.
 */
#include "agents/acp/acp_updates.h"

#include <fmt/format.h>

#include "base/common/text.h"

namespace talvo::acp {
namespace {

// A key that is present with a JSON null still gives a pointer; only a missing key or a non-object
// gives nullptr.
Json* member(Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

const Json* member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

bool is_text(const Json* v, std::string_view text) {
  return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == text;
}

// Needs `s` longer than the limit, since `s[end]` is read at the limit itself. If that byte is the
// third of a three-byte character, `end` steps back two to its lead byte and the whole character
// goes. The note comes on top, so the result may exceed the limit.
void cut(std::string& s) {
  const std::size_t original = s.size();
  std::size_t end = kLongestKeptText;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  s.resize(end);
  s += fmt::format("\n\u2026 ({} bytes, truncated)", original);
}

// The three places an update object may sit in a session update's params.
template <class F>
auto first_of_places(const Json& params, F&& read) -> decltype(read(params)) {
  const Json* update = member(params, "update");
  if (update != nullptr) {
    if (auto found = read(*update)) return found;
    if (const Json* nested = member(*update, "update")) {
      if (auto found = read(*nested)) return found;
    }
  }
  return read(params);
}

}  // namespace

// Recurses through arrays and objects, changing strings in place. An oversized string under "data"
// is replaced whole instead of cut; a "data" of another type is descended into like any member.
void clamp_payload(Json& value) {
  if (value.is_string()) {
    auto& s = value.get_ref<std::string&>();
    if (s.size() > kLongestKeptText) cut(s);
  } else if (value.is_array()) {
    for (Json& item : value) clamp_payload(item);
  } else if (value.is_object()) {
    for (auto& [key, member_value] : value.items()) {
      if (key == "data" && member_value.is_string() &&
          member_value.get_ref<const std::string&>().size() > kLongestKeptText) {
        member_value = kMediaOmitted;
      } else {
        clamp_payload(member_value);
      }
    }
  }
}

std::optional<Json> map_update(const Rpc& msg) {
  if (!msg.params) return std::nullopt;
  Json params = *msg.params;

  std::string kind;
  Json* update = member(params, "update");
  if (update != nullptr) {
    if (const Json* k = member(*update, "sessionUpdate"); k != nullptr && k->is_string())
      kind = k->get<std::string>();
  }

  // The conversation's own text is set aside so that clamping cannot cut it.
  std::optional<Json> chunk_text;
  std::vector<std::pair<std::size_t, Json>> element_texts;
  Json* content = update != nullptr ? member(*update, "content") : nullptr;
  if (content != nullptr) {
    if (kind == "user_message" || kind == "agent_message" || kind == "agent_thought") {
      if (content->is_array()) {
        for (std::size_t i = 0; i < content->size(); ++i) {
          Json& element = (*content)[i];
          Json* t = member(element, "text");
          if (is_text(member(element, "type"), "text") && t != nullptr) {
            // The null left behind passes through clamping untouched, and the index finds the
            // element again.
            element_texts.emplace_back(i, std::exchange(*t, nullptr));
          }
        }
      }
    } else if (kind == "user_message_chunk" || kind == "agent_message_chunk" ||
               kind == "agent_thought_chunk") {
      // Taken whatever its type, so a `text` that is not a string also comes back unchanged.
      if (Json* t = member(*content, "text")) chunk_text = std::exchange(*t, nullptr);
    }
  }

  clamp_payload(params);

  // Clamping changes values only, so the places found above still hold.
  if (chunk_text) {
    if (Json* t = member(*content, "text")) *t = std::move(*chunk_text);
  }
  for (auto& [i, text] : element_texts) {
    if (content->is_array() && content->size() > i) {
      if (Json* t = member((*content)[i], "text")) *t = std::move(text);
    }
  }
  return params;
}

std::optional<std::string> session_title_from_update(const Json& update) {
  const Json* kind = member(update, "sessionUpdate");
  if (!is_text(kind, "session_info") && !is_text(kind, "session_info_update")) return std::nullopt;
  const Json* title = member(update, "title");
  if (title == nullptr || !title->is_string()) return std::nullopt;
  const std::string_view t = text::trim(title->get_ref<const std::string&>());
  // A blank title counts as none, so `session_title` goes on to the next place.
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> session_title(const Json& params) {
  return first_of_places(params, [](const Json& u) { return session_title_from_update(u); });
}

std::optional<std::vector<Json>> available_commands(const Json& params) {
  return first_of_places(params, [](const Json& u) -> std::optional<std::vector<Json>> {
    const Json* list = member(u, "availableCommands");
    if (!is_text(member(u, "sessionUpdate"), "available_commands_update") || list == nullptr ||
        !list->is_array()) {
      return std::nullopt;
    }
    // An empty list is still a result: it ends the search and tells "no commands" apart from "not
    // a command update".
    return std::vector<Json>(list->begin(), list->end());
  });
}

}  // namespace talvo::acp
