// The quick reader of a definition (base/json/json_dom.h): for records read straight from the
// vectorised parser's document that hold one (a run's copy). It reads what `decode` reads, or
// gives up where `decode` would fail.
#pragma once

#include "base/json/json_dom.h"
#include "store/flows/flow_def.h"

namespace talvo::flow {

bool read_parsed(json::dom::Element v, FlowDef& out);

}  // namespace talvo::flow
