// Why an agent's turn failed, in one readable line. Backends report failures in different places:
// the JSON-RPC error of the prompt request, vendor metadata in a normal prompt result, the text of
// a streamed message chunk, the program's standard error, or a log the backend writes beside the
// conversation. One reader for each place.
//
// None of the readers fails: a missing or unreadable file, text that is not JSON and values of
// unexpected types all read as "nothing" (for a Kimi turn: not finished yet). The free functions
// are pure and safe from any thread; a KimiTurn belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agents/acp/acp.h"
#include "base/json/json.h"

namespace talvo::turn_failure {

// The readable text of a prompt request's JSON-RPC error (`acp::err_text`).
inline std::string error_text(const Json& error) { return acp::err_text(error); }

// A failure the hermes backend printed on its standard error (`lines` oldest first).
std::optional<std::string> hermes_error(const std::vector<std::string>& lines, std::string_view session_id);

// A failure the cursor backend streamed as a message chunk; nothing for any other backend.
std::optional<std::string> update_error(std::string_view backend_id, const Json& params);
// The same for a typed chunk (the same answer update_error gives for chunk.to_json()).
std::optional<std::string> chunk_error(std::string_view backend_id, const acp::TextChunk& chunk);
// The same for the text of an "agent_message_chunk".
std::optional<std::string> message_chunk_error(std::string_view backend_id, std::string_view text);

// A failure carried in a prompt result's "/_meta/jetbrains/air/sessionFailure" with severity
// "error".
std::optional<std::string> metadata_error(const Json& result);

// <home>/sessions/<any>/<session id>/agents/main/wire.jsonl, when it is a regular file and the
// session id is one plain path component.
std::optional<std::filesystem::path> wire_path(const std::filesystem::path& home,
                                               std::string_view session_id);

// One record of a Kimi session's wire.jsonl. Every key may be missing; null reads as absent.
struct KimiRecord {
  std::string type;
  std::optional<std::uint64_t> time;
  std::optional<std::string> agent_id;   // "agentId"
  std::optional<std::uint64_t> turn_id;  // "turnId"
  std::optional<std::string> reason;
  std::optional<Json> error;
};
void decode(const Json& v, KimiRecord& out, json::Reader& r);

// Follows the Kimi backend's log of one session through one turn. Reads only what was written
// after `start`, and only the bytes added since the previous poll.
class KimiTurn {
 public:
  struct Pending {};   // the turn has not ended yet (or nothing can be read now)
  struct Finished {};  // it ended without failure
  struct Failed {
    std::string text;
  };
  using Outcome = std::variant<Pending, Finished, Failed>;

  static KimiTurn start(std::filesystem::path home, std::string session_id);

  Outcome poll();

 private:
  KimiTurn() = default;

  std::filesystem::path home_;
  std::string session_id_;
  std::optional<std::filesystem::path> wire_;
  std::uint64_t offset_ = 0;
  std::uint64_t started_ms_ = 0;
  std::optional<std::uint64_t> turn_id_;
  bool tracking_ = false;
};

inline constexpr std::string_view kKimiFailedTurn = "Kimi reported a failed turn.";

}  // namespace talvo::turn_failure
