/*
 * Classifies the requests an agent sends and builds the replies that need no user. An incoming
 * request is first unwrapped from its extension envelope, then given its canonical name, and the
 * withdrawal reply is later chosen by comparing exactly that name. JSON is read through two lookup
 * helpers that give null for a missing key or a value of the wrong type, so lookups can be
 * chained. The pointers they return lead into the caller's JSON and last no longer than it does.
 */
#include "agents/acp/acp_requests.h"

#include "base/common/text.h"

namespace talvo::acp {
namespace {

const Json* member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// The value at a JSON pointer made of object keys ("/a/b"), or null when it does not lead there.
const Json* pointer(const Json& v, std::string_view ptr) {
  const Json* cur = &v;
  // For "/items/enum" the first turn looks up "items" and leaves "/enum", the second looks up
  // "enum" and leaves nothing. An empty pointer gives `v` itself.
  while (!ptr.empty() && cur != nullptr) {
    ptr.remove_prefix(1);  // the "/"
    const auto next = ptr.find('/');
    cur = member(*cur, ptr.substr(0, next));
    ptr = next == std::string_view::npos ? std::string_view() : ptr.substr(next);
  }
  return cur;
}

bool is_kind(const Json& option, std::string_view kind) {
  const Json* k = member(option, "kind");
  return k != nullptr && k->is_string() && k->get_ref<const std::string&>() == kind;
}

// The base may be empty: the key "_other" gives "", which the caller has to rule out.
std::optional<std::string_view> strip_suffix(std::string_view key) {
  for (const std::string_view suffix : {"_other", "_custom"}) {
    if (key.ends_with(suffix)) return key.substr(0, key.size() - suffix.size());
  }
  return std::nullopt;
}

}  // namespace

// Unwraps one layer. An envelope whose inner method is missing or no string gives an empty name,
// which no interactive request has.
std::pair<std::string, Json> unwrap_ext_method(std::string_view method, const Json& params) {
  if (method != "ext_method" && method != "extMethod") return {std::string(method), params};
  const Json* inner_method = member(params, "method");
  const Json* inner_params = member(params, "params");
  return {
      inner_method != nullptr && inner_method->is_string() ? inner_method->get<std::string>() : std::string(),
      inner_params != nullptr ? *inner_params : Json::object()};
}

std::optional<holder::Need> interactive_need(const Rpc& msg) {
  // The dereferences of `method` and `id` below rely on this test.
  if (!msg.is_request()) return std::nullopt;
  auto [method, params] = unwrap_ext_method(*msg.method, msg.params ? *msg.params : Json::object());
  if (!is_interactive_request(method)) return std::nullopt;
  return holder::Need{*msg.id, canonical_method(method), std::move(params)};
}

Json allow_result(const Json& params) {
  const Json* options = member(params, "options");
  const Json* chosen = nullptr;
  if (options != nullptr && options->is_array() && !options->empty()) {
    // The kinds form the outer loop so that preference beats list order: with "allow_always"
    // listed before "allow_once", the later "allow_once" still wins.
    for (const std::string_view kind : {"allow_once", "allow_always"}) {
      for (const Json& o : *options) {
        if (is_kind(o, kind)) {
          chosen = &o;
          break;
        }
      }
      if (chosen != nullptr) break;
    }
    if (chosen == nullptr) chosen = &options->front();
  }
  if (const Json* id = chosen != nullptr ? member(*chosen, "optionId") : nullptr) {
    return Json{{"outcome", {{"optionId", *id}, {"outcome", "selected"}}}};
  }
  return Json{{"outcome", {{"outcome", "cancelled"}}}};
}

// Expects a canonical name: a raw spelling such as "_x.ai/ask_user_question" would fall through to
// the empty object.
Json cancelled_result(std::string_view method) {
  if (method == kRequestPermission) return Json{{"outcome", {{"outcome", "cancelled"}}}};
  if (method == kAskUserQuestion || method == kExitPlanMode) return Json{{"outcome", "cancelled"}};
  if (method == kElicitationCreate) return Json{{"action", "cancel"}};
  return Json::object();
}

bool has_elicitation_options(const Json& schema) {
  // The two "/items" paths find the choices of a list property, which stand in its item schema. An
  // empty list of choices does not count.
  for (const char* ptr : {"/oneOf", "/enum", "/items/anyOf", "/items/enum"}) {
    const Json* v = pointer(schema, ptr);
    if (v != nullptr && v->is_array() && !v->empty()) return true;
  }
  return false;
}

bool elicitation_answerable(const Json& params) {
  const Json* schema = member(params, "requestedSchema");
  const Json* props = schema != nullptr ? member(*schema, "properties") : nullptr;
  if (props == nullptr || !props->is_object() || props->empty()) return false;
  std::size_t with_choices = 0;
  // Json objects iterate in ascending key order.
  for (const auto& [key, prop] : props->items()) {
    // A property marked as a custom answer neither blocks the form nor counts as a choice, so a
    // form made only of such properties is refused at the end.
    if (pointer(prop, "/_meta/_askUserQuestionCustomAnswer") != nullptr) continue;
    if (has_elicitation_options(prop)) {
      ++with_choices;
      continue;
    }
    const Json* type = member(prop, "type");
    if (type != nullptr && *type == "string") {
      // A text property "color_other" passes when "color" offers choices. The base is looked up in
      // `props` directly, so it does not matter which of the two is visited first.
      const auto base = strip_suffix(key);
      if (base && !base->empty()) {
        const Json* companion_of = member(*props, *base);
        if (companion_of != nullptr && has_elicitation_options(*companion_of)) continue;
      }
    }
    return false;
  }
  return with_choices > 0;
}

std::optional<Json> elicitation_auto_accept(const Json& params) {
  const Json* choices = pointer(params, "/requestedSchema/properties/persist/oneOf");
  if (pointer(params, "/_meta/codex_approval_kind") == nullptr || choices == nullptr ||
      !choices->is_array()) {
    return std::nullopt;
  }
  const auto offers = [&](std::string_view value) {
    for (const Json& c : *choices) {
      const Json* k = member(c, "const");
      if (k != nullptr && k->is_string() && k->get_ref<const std::string&>() == value) return true;
    }
    return false;
  };
  // "session" wins wherever it stands in the list. With only {"const":"once"} offered, the content
  // becomes {"persist":"once"}; with neither, nothing is accepted automatically.
  const char* choice = offers("session") ? "session" : offers("once") ? "once" : nullptr;
  if (choice == nullptr) return std::nullopt;
  return Json{{"action", "accept"}, {"content", {{"persist", choice}}}};
}

std::optional<Json> extension_ack(std::string_view method) {
  // Trimmed here because canonical_method returns names it does not know unchanged, underscores
  // included; this way "_cursor/create_plan" matches too.
  std::string_view name = text::trim(method);
  while (name.starts_with('_')) name.remove_prefix(1);
  if (name == "cursor/create_plan") return Json{{"outcome", "accepted"}};
  return std::nullopt;
}

Rpc method_not_found(std::optional<Json> id) {
  Rpc r;
  r.id = std::move(id);
  r.error = Json{{"code", -32601}, {"message", "Method not found"}};
  return r;
}

std::optional<Json> cancel_request_id(const Rpc& msg) {
  // A message without a method compares unequal to the literal, so it leaves here as well.
  if (msg.method != "$/cancel_request" || !msg.params) return std::nullopt;
  const Json* id = member(*msg.params, "requestId");
  if (id == nullptr) return std::nullopt;
  return *id;
}

// The string "5" and the number 5 share one key; a caller that must tell them apart needs the id
// itself.
std::string request_id_key(const Json& id) {
  if (id.is_string()) return id.get<std::string>();
  return json::dump(id);
}

}  // namespace talvo::acp
