/*
 * Trims a context report by copying a fixed list of members out of it, so nothing else the report
 * carries reaches the result. breakdown picks the sections and hands each to keep, which filters
 * its elements. Both look members up through context_member, which answers a wrong type or a
 * missing key with a null pointer.
 */
#include "usage/context.h"

#include <string>

namespace talvo::usage::context {
namespace {

const Json* context_member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A missing member becomes an explicit null, so its key still appears in the output.
Json context_copy(const Json& obj, std::string_view key) {
  const Json* v = context_member(obj, key);
  return v != nullptr ? *v : Json(nullptr);
}

}  // namespace

Json keep(const Json* section, std::initializer_list<std::string_view> members) {
  Json out = Json::array();
  if (section == nullptr || !section->is_array()) return out;
  for (const Json& element : *section) {
    Json kept = Json::object();
    for (const auto key : members) {
      if (const Json* v = context_member(element, key)) kept[std::string(key)] = *v;
    }
    // Pushed even when no member matched, so three elements in give three out.
    out.push_back(std::move(kept));
  }
  return out;
}

Json breakdown(const Json& report) {
  Json out = Json::object();
  out["totalTokens"] = context_copy(report, "totalTokens");
  out["rawMaxTokens"] = context_copy(report, "rawMaxTokens");
  out["categories"] = keep(context_member(report, "categories"), {"name", "tokens", "isDeferred"});
  out["mcpTools"] = keep(context_member(report, "mcpTools"), {"name", "serverName", "tokens", "isLoaded"});
  out["memoryFiles"] = keep(context_member(report, "memoryFiles"), {"path", "type", "tokens"});
  out["agents"] = keep(context_member(report, "agents"), {"agentType", "source", "tokens"});
  out["skills"] = nullptr;
  if (const Json* skills = context_member(report, "skills")) {
    out["skills"] = Json{{"tokens", context_copy(*skills, "tokens")},
                         {"skillFrontmatter",
                          keep(context_member(*skills, "skillFrontmatter"), {"name", "source", "tokens"})}};
  }
  // Unlike the sections above, this key is left out altogether when the report has no such array.
  if (const Json* sections = context_member(report, "systemPromptSections");
      sections != nullptr && sections->is_array()) {
    out["systemPromptSections"] = keep(sections, {"name", "tokens"});
  }
  return out;
}

}  // namespace talvo::usage::context
