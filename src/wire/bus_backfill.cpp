/*
 * Fills only what a stored event still lacks, so a second call with the same arguments changes
 * nothing.
 */
#include "wire/bus_backfill.h"

#include "base/common/text.h"

namespace talvo::flow {

void apply_outcome_backfill(bus::BusEvent& event, std::string_view reply_summary,
                            std::optional<std::string_view> checkpoint) {
  if (event.data.is_object()) {
    if (!reply_summary.empty() && !event.data.contains("reply_summary")) {
      event.data["reply_summary"] = std::string(reply_summary);
    }
    if (checkpoint && !event.data.contains("checkpoint")) event.data["checkpoint"] = std::string(*checkpoint);
  }
  // A reply of blank lines passes this test, yet its summary can still come out empty.
  if (text::trim(event.summary).empty() && !reply_summary.empty()) {
    event.summary = bus::BusEvent::summarize(reply_summary);
  }
}

}  // namespace talvo::flow
