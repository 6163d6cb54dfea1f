// The agent's own requests: classifying a request that waits for the user (permission, question,
// plan exit, elicitation form), unwrapping extension envelopes, and every answer the runtime gives
// without asking the user (automatic approvals, withdrawals, acknowledgements, "method not
// found"). Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agents/acp/acp.h"
#include "agents/acp/acp_names.h"

namespace talvo::holder {

// An open agent request that waits for the user. Minimal form: the holder module, which writes it
// into its lines as {"id", "method", "params"}, extends it.
struct Need {
  Json id;             // the request's JSON-RPC id, of whatever JSON type it came with
  std::string method;  // the canonical method
  Json params;         // the params of the unwrapped request
};

}  // namespace talvo::holder

namespace talvo::acp {

// (method, params) of the real request inside an "ext_method"/"extMethod" envelope; any other
// request comes back as it is.
std::pair<std::string, Json> unwrap_ext_method(std::string_view method, const Json& params);

// The open request for a message that is an interactive request; nothing otherwise.
std::optional<holder::Need> interactive_need(const Rpc& msg);

// Approves a permission request: the first "allow_once" option, else "allow_always", else the
// first option; {"outcome":{"outcome":"cancelled"}} when there is none or it has no optionId.
Json allow_result(const Json& params);

// The answer that withdraws a request of the canonical method `method`.
Json cancelled_result(std::string_view method);

// Whether an elicitation form can be shown: every property offers choices (or is the free-text
// companion "<name>_other"/"<name>_custom" of one that does).
bool elicitation_answerable(const Json& params);
bool has_elicitation_options(const Json& property_schema);

// Accepts an approval elicitation with its "session" (else "once") persistence choice.
std::optional<Json> elicitation_auto_accept(const Json& params);

// Acknowledges a known extension request.
std::optional<Json> extension_ack(std::string_view method);

// The error reply {"code":-32601,"message":"Method not found"}.
Rpc method_not_found(std::optional<Json> id);

// The id a "$/cancel_request" notification withdraws.
std::optional<Json> cancel_request_id(const Rpc& msg);

// A text key for a request id: a string's text, anything else its compact JSON (5 gives "5").
std::string request_id_key(const Json& id);

}  // namespace talvo::acp
