// The JSON codec and the record readers: any text either parses or fails with a positioned
// message; what parses dumps to text that parses again to the same value; the repeat notes name
// only keys the object holds; the value budget counts exactly; and the registry and settings
// records read from the document either decode or fail with a located error; a picker views at
// each path the value the document holds there.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "base/json/json_pick.h"
#include "fuzz_check.h"
#include "store/registry/registry_records.h"
#include "store/settings/settings.h"

namespace {

using namespace talvo;

// Values in `v`, and whether any object in it had a repeated key.
std::size_t walk(const json::Doc& doc, const Json& v, bool& repeats) {
  std::size_t n = 1;
  if (v.is_object()) {
    if (const auto* keys = doc.repeated_keys(v)) {
      repeats = true;
      FUZZ_CHECK(!keys->empty());
      for (const auto& k : *keys) FUZZ_CHECK(v.contains(k));
    }
    for (const auto& [k, m] : v.items()) n += walk(doc, m, repeats);
  } else if (v.is_array()) {
    for (const auto& m : v) n += walk(doc, m, repeats);
  }
  return n;
}

template <class T>
void read_as(const json::Doc& doc, std::string_view text) {
  json::Reader r(&doc);
  T out{};
  decode(doc.root(), out, r);
  if (!r.ok()) {
    // Locating the error walks the text again.
    const auto e = json::to_error(*r.error(), text);
    FUZZ_CHECK(!e.fmt().empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = json::parse(text);
  if (!doc) {
    FUZZ_CHECK(doc.error().fmt().find(" at line ") != std::string::npos);
    return 0;
  }
  bool repeats = false;
  const std::size_t values = walk(*doc, doc->root(), repeats);

  const std::string once = json::dump(doc->root());
  auto again = json::parse(once);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(json::dump(again->root()) == once);
  FUZZ_CHECK(!json::dump_pretty(doc->root()).empty());

  // Without repeats every value built is in the tree, so the budget is met exactly.
  if (!repeats) {
    FUZZ_CHECK(json::parse(text, {.max_values = values}).has_value());
    auto over = json::parse(text, {.max_values = values - 1});
    FUZZ_CHECK(!over.has_value());
    FUZZ_CHECK(over.error().fmt().starts_with("too many values"));
  }

  // A picker views, at each path, the value the document holds there (the last of a repeated key).
  static const std::vector<json::MemberPath> kPaths = {{}, {"type"}, {"message", "usage"}, {"a", "b", "c"}};
  static json::Picker picker(kPaths);
  const auto views = picker.pick(text);
  FUZZ_CHECK(views.has_value());
  for (std::size_t i = 0; i < kPaths.size(); ++i) {
    const Json* at = &doc->root();
    for (const std::string_view key : kPaths[i]) {
      const auto it = at != nullptr && at->is_object() ? at->find(key) : Json::const_iterator();
      at = at != nullptr && at->is_object() && it != at->end() ? &*it : nullptr;
    }
    const json::View v = (*views)[i];
    FUZZ_CHECK(static_cast<bool>(v) == (at != nullptr));
    if (at != nullptr) FUZZ_CHECK(v.json() == *at);
  }

  read_as<registry::ProjectRec>(*doc, text);
  read_as<registry::AgentRec>(*doc, text);
  read_as<registry::TaskRec>(*doc, text);
  read_as<settings::Settings>(*doc, text);
  return 0;
}
