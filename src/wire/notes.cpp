/*
 * Trims a text and peels note blocks off both ends, without copying it.
 */
#include "wire/notes.h"

#include "base/common/text.h"

namespace talvo::notes {

std::string_view strip(std::string_view s) {
  s = text::trim(s);
  while (s.size() >= kOpen.size() && s.starts_with(kOpen)) {
    const auto close = s.find(kClose);
    if (close == std::string_view::npos) break;
    s = text::trim_start(s.substr(close + kClose.size()));
  }
  // Each pass cuts from the last open tag, so two blocks after "hi" go one by one and leave "hi".
  while (s.size() >= kClose.size() && s.ends_with(kClose)) {
    const auto open = s.rfind(kOpen);
    if (open == std::string_view::npos) break;
    s = text::trim_end(s.substr(0, open));
  }
  return s;
}

}  // namespace talvo::notes
