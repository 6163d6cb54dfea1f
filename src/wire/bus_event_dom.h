// The quick reader of embedded events (base/json/json_dom.h): for records read straight from the
// vectorised parser's document that hold events. It reads what `decode` reads, older layout
// included, or gives up where `decode` would fail.
#pragma once

#include "base/json/json_dom.h"
#include "wire/bus_event.h"

namespace talvo::bus {

bool read_parsed(json::dom::Element v, BusEvent& out);

}  // namespace talvo::bus
