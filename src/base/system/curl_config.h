// The one writer of the configuration text that curl reads on its standard input ("--config -"),
// so that URLs, headers, bodies and secrets never appear among a child's arguments. One directive
// a line, each ended by a line feed. A quoted value has "\" and "\"" escaped and is refused whole
// when it holds CR, LF or any other control character: such a value could end its line and add
// directives of its own. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/common/error.h"

namespace talvo::curl {

class Config {
 public:
  // `name = "value"`. Fails, leaving the text as it was, with "{what} holds a control character"
  // (`what` names the value for the user, never the value itself).
  Result<void> quoted(std::string_view name, std::string_view value, std::string_view what);
  // `name = value`, for a number.
  void number(std::string_view name, std::uint64_t value);
  // A directive without value ("silent").
  void flag(std::string_view name);

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace talvo::curl
