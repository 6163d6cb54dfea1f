// The runtime family's handlers that sit outside its table's file (runtime.cpp), which tests also
// call directly: the settings pair (runtime_settings.cpp) and `emit` (runtime_emit.cpp).
#pragma once

#include "base/common/error.h"
#include "base/json/json.h"
#include "runtime/methods.h"

namespace talvo::runtime {

// `get_settings` {}: the stored settings joined with what the runtime derives.
Json settings_body(Runtime& rt);
// `set_settings` {any settings key}: applies the keys given, saves, and answers `settings_body`.
Result<Json> set_settings(Runtime& rt, const Params& params);
// `emit` {topic, agent_id | from_agent, task_id, project_id, key, summary, text, data | payload}:
// publishes the event; {"ok", "deduped", "key"} and, unless an event with that key was kept
// already, "event_id" and "event".
Result<Json> emit_event(Runtime& rt, const Params& params);

}  // namespace talvo::runtime
