// The holder line protocol: the one message type spoken between the agent supervisor and the
// session holder of one agent, each message one compact JSON object on one line, told apart by
// its member "t".
//
// Nine messages go from the supervisor to the holder (prompt, steer, set_config, context_usage,
// auto_allow, set_cwd, cancel, cancel_item, answer) and thirteen the other way. Both sides encode
// and decode all of them; each side acts only on those of its own direction.
//
// Encoding writes "t" first, then every field in declaration order, each field every time (an
// absent optional value as null, an empty list as []). Decoding is strict about what it knows: a
// missing required field, a field given twice, a wrong type (null only where a JSON value or an
// optional field is allowed), an integer out of range, an unknown or repeated "t", nesting past
// 127 levels or text after the value each fail with a message naming what was wrong. Unknown
// members are skipped, and "t" may stand anywhere in the object.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agents/acp/acp.h"
#include "agents/acp/acp_requests.h"
#include "base/common/error.h"
#include "base/json/json.h"
#include "core/agents/transcript.h"

namespace talvo::holder {

namespace msg {

// H->S: the holder's whole state, first on every connection and after a lag.
//
// The lines that change the transcript ("update", "need", "need_resolved") carry numbers, given
// in the order the holder made those changes; `seq` of a hello is the number of the last such
// change its transcript holds. The lines sent before a hello and those still queued for the
// connection when it is taken may carry changes it holds already: a reader folds only lines
// numbered above it (a line numbered 0, from a holder that numbers nothing, is always folded).
struct Hello {
  std::string session_id;
  std::string status;
  std::uint32_t pid = 0;
  std::vector<Json> live;  // at most 200 latest agent updates, oldest first
  std::vector<transcript::Block> transcript;
  std::vector<holder::Need> needs;  // every open need, in no set order
  std::vector<Json> commands;
  Json config;  // config::state of the options and usage, or null
  acp::PromptCaps prompt_caps{.embedded_context = true};
  bool can_load = false;
  bool steering = false;
  std::uint64_t seq = 0;
};
// S->H: a further user message for the running turn.
struct Steer {
  std::uint64_t id = 0;
  std::vector<Json> blocks;
  std::vector<transcript::UserAttachment> attachments;
};
// H->S: the outcome of a steer.
struct Steered {
  std::uint64_t id = 0;
  bool injected = false;
};
// S->H: start a turn; `id` is the JSON-RPC id of the session/prompt request.
struct Prompt {
  std::uint64_t id = 0;
  std::vector<Json> blocks;
  bool retry = false;
  std::vector<transcript::UserAttachment> attachments;
};
// S->H: set one session option.
struct SetConfig {
  std::uint64_t id = 0;
  std::string config_id;
  Json value;
};
// H->S: the option state changed.
struct ConfigState {
  Json config;
};
// H->S: the outcome of one set_config.
struct ConfigDone {
  std::uint64_t id = 0;
  bool ok = false;
  std::optional<std::string> message;
  Json config;
};
// S->H: ask for the last known context usage.
struct ContextUsage {
  std::uint64_t id = 0;
};
// H->S: the answer to context_usage; null when the holder has none.
struct ContextUsageDone {
  std::uint64_t id = 0;
  Json result;
};
// S->H: switch auto-allow of permission requests.
struct AutoAllow {
  bool on = false;
};
// S->H: the agent's working folder moved.
struct SetCwd {
  std::string cwd;
};
// S->H: cancel the running turn. Written as exactly {"t":"cancel"}.
struct Cancel {};
// S->H: cancel a terminal, else a tool call, else the turn of a session (null: the holder's own).
struct CancelItem {
  std::optional<std::string> session_id;
  std::optional<std::string> terminal_id;
  std::optional<std::string> tool_call_id;
};
// H->S: one transcript update, in the form of the "update" member of a session/update.
struct Update {
  Json update;
  std::uint64_t seq = 0;  // the change's number (see Hello)
};
// H->S: an agent request now waits for the user; the fields of holder::Need.
struct Need {
  Json id;
  std::string method;
  Json params;
  std::uint64_t seq = 0;  // the change's number (see Hello)
};
// H->S: an open need ended without the user's answer.
struct NeedResolved {
  Json id;
  std::string status;
  std::uint64_t seq = 0;  // the change's number (see Hello)
};
// S->H: the user's answer to an open need; `result` is returned to the agent.
struct Answer {
  Json id;
  Json result;
};
// H->S: the turn's session/prompt request ended.
struct PromptDone {
  std::uint64_t id = 0;
  std::string stop_reason;
};
// H->S: the holder's status changed ("idle", "running", "needs").
struct Status {
  std::string status;
};
// H->S: the agent's off-turn work changed. Written as exactly {"t":"background"}.
struct Background {};
// H->S: the agent's off-turn work came to rest.
struct Settled {
  bool finished = false;
};
// H->S: a failure to show the user; `turn` is the prompt id whose turn it ended.
struct Error {
  std::string message;
  std::optional<std::uint64_t> turn;
};

}  // namespace msg

// In declaration order; the index is the message's number in the protocol's table minus one.
using HoldMsg =
    std::variant<msg::Hello, msg::Steer, msg::Steered, msg::Prompt, msg::SetConfig, msg::ConfigState,
                 msg::ConfigDone, msg::ContextUsage, msg::ContextUsageDone, msg::AutoAllow, msg::SetCwd,
                 msg::Cancel, msg::CancelItem, msg::Update, msg::Need, msg::NeedResolved, msg::Answer,
                 msg::PromptDone, msg::Status, msg::Background, msg::Settled, msg::Error>;

// Reads a need as "hello" lists it: all three members required, others skipped.
void decode(const Json& v, holder::Need& out, json::Reader& r);

// The message's tag ("hello", "steer", ...).
std::string_view tag_of(const HoldMsg& m);

// Whether the holder acts on the message (the nine supervisor-to-holder tags).
bool to_holder(const HoldMsg& m);

// The number of the transcript change a message carries ("update", "need", "need_resolved");
// none for any other message.
std::optional<std::uint64_t> change_number(const HoldMsg& m);

// One line without its line feed.
std::string encode(const HoldMsg& m);

// One line, with or without its line ending ("\n" or "\r\n"); fails with a message naming what
// was wrong and where.
Result<HoldMsg> decode(std::string_view line);

// The line of msg::Update{chunk.to_json(), seq}, byte for byte what `encode` writes, without a JSON
// tree.
std::string encode_chunk_update(const acp::TextChunk& chunk, std::uint64_t seq);
// An "update" line of a text chunk as encode_chunk_update writes it, read without a JSON tree.
struct ChunkLine {
  acp::TextChunk chunk;
  std::uint64_t seq = 0;

  friend bool operator==(const ChunkLine&, const ChunkLine&) = default;
};
// The text chunk and number an "update" line carries when the line is exactly the one
// encode_chunk_update writes for them, or the one it wrote before lines were numbered (then the
// number is 0), line ending allowed; then `decode` reads it as msg::Update{chunk.to_json(), seq}.
// Nothing for any other line, which `decode` reads.
std::optional<ChunkLine> decode_chunk_update(std::string_view line);

}  // namespace talvo::holder
