// registry.json's reader: any text reads or is refused (the loader then keeps the file aside);
// what reads is saved as text that reads again to the same registry.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "store/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using talvo::registry::Registry;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto reg = Registry::from_text(text);
  if (!reg) {
    FUZZ_CHECK(!reg.error().fmt().empty());
    return 0;
  }
  const std::string saved = reg->to_text();
  auto again = Registry::from_text(saved);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->to_text() == saved);
  return 0;
}
