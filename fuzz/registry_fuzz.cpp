// registry.json's reader: any text reads or is refused (the loader then keeps the file aside);
// what reads is saved as text that reads again to the same registry. The quick reader, which
// reads straight from the vectorised parser, reads exactly what the strict reader reads or leaves
// the text to it: it never takes a text the strict reader refuses, nor reads one differently.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "store/registry/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using talvo::registry::Registry;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto strict = Registry::from_text_strict(text);
  if (auto quick = Registry::from_text_quick(text)) {
    FUZZ_CHECK(strict.has_value());
    FUZZ_CHECK(*quick == *strict);
    FUZZ_CHECK(quick->to_text() == strict->to_text());
  }
  auto reg = Registry::from_text(text);
  FUZZ_CHECK(reg.has_value() == strict.has_value());
  if (!reg) {
    FUZZ_CHECK(!reg.error().fmt().empty());
    FUZZ_CHECK(reg.error().fmt() == strict.error().fmt());
    return 0;
  }
  const std::string saved = reg->to_text();
  FUZZ_CHECK(saved == strict->to_text());
  auto again = Registry::from_text(saved);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->to_text() == saved);
  FUZZ_CHECK(Registry::from_text_quick(saved).has_value());
  return 0;
}
