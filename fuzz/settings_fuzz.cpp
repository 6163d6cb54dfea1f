// settings.json's reader: any text reads or is refused (the loader then keeps the file aside and
// uses the defaults); what reads is saved as text that reads again to the same settings.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json/json.h"
#include "fuzz_check.h"
#include "store/settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using talvo::settings::Settings;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto s = talvo::json::from_str<Settings>(text);
  if (!s) {
    FUZZ_CHECK(!s.error().fmt().empty());
    return 0;
  }
  const std::string saved = s->to_text();
  auto again = talvo::json::from_str<Settings>(saved);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->to_text() == saved);
  return 0;
}
