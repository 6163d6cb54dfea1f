/*
 * Each call appends one directive to the same text in call order; only quoted values are checked,
 * names go in as given.
 */
#include "base/system/curl_config.h"

#include <fmt/format.h>

namespace talvo::curl {

Result<void> Config::quoted(std::string_view name, std::string_view value, std::string_view what) {
  std::string line;
  line.reserve(name.size() + value.size() + 8);
  line.append(name).append(" = \"");
  for (const char c : value) {
    // Where char is signed, UTF-8 bytes such as 0xC3 would be negative without this cast and
    // refused as below 0x20.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f)
      return fail(error::Error::msg(fmt::format("{} holds a control character", what)));
    if (c == '\\' || c == '"') line += '\\';
    line += c;
  }
  line.append("\"\n");
  // Joined only after the whole value passed, so a refusal midway leaves no partial directive.
  text_ += line;
  return {};
}

void Config::number(std::string_view name, std::uint64_t value) {
  text_ += fmt::format("{} = {}\n", name, value);
}

void Config::flag(std::string_view name) {
  text_.append(name);
  text_ += '\n';
}

}  // namespace talvo::curl
