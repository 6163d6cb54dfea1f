/*
 * Turns the traces a failed turn leaves into one optional text, with a separate reader for each
 * source. The cursor readers check that an update is a message chunk and pass its text to
 * `message_chunk_error`, which alone decides whether it is a failure. Metadata is rebuilt as a
 * JSON-RPC error so that `error_text` can word it, and hermes output is searched from the newest
 * line back. Only `KimiTurn` has state: `start` marks a place in the log and a time, and each
 * `poll` reads on from that place, one complete record after another, until the tracked turn ends.
 */
#include "agents/backends/turn_failure.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "base/common/text.h"
#include "base/system/fs.h"

namespace talvo::turn_failure {
namespace {

namespace stdfs = std::filesystem;

// The member `key` of `v` when `v` is an object that has it.
const Json* member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// Follows object keys one level at a time and gives null at the first one missing or at a value
// that is not an object.
const Json* at_path(const Json& v, std::initializer_list<std::string_view> keys) {
  const Json* cur = &v;
  for (const auto key : keys) {
    cur = member(*cur, key);
    if (cur == nullptr) return nullptr;
  }
  return cur;
}

bool contains_space(std::string_view s) {
  // The loop has no step of its own: `decode_one` moves `i` past the character it read, so spaces
  // of several bytes are found too.
  for (std::size_t i = 0; i < s.size();) {
    if (text::is_unicode_space(text::decode_one(s, i))) return true;
  }
  return false;
}

// "Word: ..." where Word has no white space and ends in "Error" or "Exception".
bool is_exception_line(std::string_view line) {
  // The first ": " decides. "ValueError: bad input" passes, "API Error: x" fails for the space in
  // its head, and "run: ValueError: x" fails because its head is "run".
  const auto colon = line.find(": ");
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view head = line.substr(0, colon);
  return !contains_space(head) && (head.ends_with("Error") || head.ends_with("Exception"));
}

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives 0, where a plain cast would wrap to a huge number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// What one poll reads of the wire log at most: a record longer than this never reads, as a log line
// over 64 MiB does nowhere.
constexpr std::uint64_t kMaxPollRead = std::uint64_t{64} << 20;

// The bytes from `offset` of `path` to its end, at most kMaxPollRead of them; none when the file
// cannot be opened as a regular file or read.
std::optional<std::string> read_from(const stdfs::path& path, std::uint64_t offset) {
  const auto opened = fs::open_outside(path);
  if (!opened) return std::nullopt;
  const std::uint64_t size = opened->size();
  // Nothing new is an empty text, not a failure. The test also keeps the unsigned `size - offset`
  // below from wrapping when the file has become shorter.
  if (offset >= size) return std::string();
  auto bytes = opened->file.read_range(offset, std::min(size - offset, kMaxPollRead));
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the JSON object that starts at `s[at]` ('{'), or none when it is not complete yet.
std::optional<std::size_t> object_end(std::string_view s, std::size_t at) {
  // Counts braces and brackets together without matching their kinds; the parser judges the record
  // afterwards. In {"a":"}"} the brace at index 6 lies inside a string, so the result is 9, one
  // past the last brace.
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = at; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      // Skips the escaped character, so an escaped quote does not close the string. A backslash as
      // the last byte ends the loop, and the object counts as incomplete.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      // The object's own opening brace makes this 1 first, so the unsigned count cannot drop below
      // zero before the function returns.
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> hermes_error(const std::vector<std::string>& lines, std::string_view session_id) {
  constexpr std::string_view kNonRetryable = "Non-retryable client error: ";
  constexpr std::string_view kApiFailed = "API call failed after ";
  // Newest line first, so the latest failure wins over earlier ones.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (const auto at = it->find(kNonRetryable); at != std::string::npos)
      return it->substr(at + kNonRetryable.size());
    if (const auto at = it->find(kApiFailed); at != std::string::npos) {
      // The prefix is put back because the rest does not read alone: "12:00 API call failed after
      // 3 retries: timeout" gives "API call failed after 3 retries: timeout".
      return std::string(kApiFailed) + it->substr(at + kApiFailed.size());
    }
  }
  const std::string marker = "Agent error in session " + std::string(session_id);
  const bool agent_error =
      std::ranges::any_of(lines, [&](const std::string& l) { return l.find(marker) != std::string::npos; });
  // Exception lines count only when some line names an agent error in this session; otherwise they
  // may have nothing to do with the turn.
  if (!agent_error) return std::nullopt;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (is_exception_line(*it)) return *it;
  }
  return std::nullopt;
}

std::optional<std::string> update_error(std::string_view backend_id, const Json& params) {
  if (backend_id != "cursor") return std::nullopt;
  const Json* update = member(params, "update");
  // `params` may hold the update under "update" or be the update itself.
  const Json& u = update != nullptr ? *update : params;
  const Json* kind = member(u, "sessionUpdate");
  const Json* chunk = at_path(u, {"content", "text"});
  // The text test must come before `get_ref` below, which needs a string.
  if (kind == nullptr || *kind != "agent_message_chunk" || chunk == nullptr || !chunk->is_string()) {
    return std::nullopt;
  }
  return message_chunk_error(backend_id, chunk->get_ref<const std::string&>());
}

std::optional<std::string> chunk_error(std::string_view backend_id, const acp::TextChunk& chunk) {
  // Takes the place of the "sessionUpdate" test in `update_error`, as a typed chunk carries its
  // kind.
  if (chunk.kind != acp::TextChunk::Kind::message) return std::nullopt;
  return message_chunk_error(backend_id, chunk.text);
}

std::optional<std::string> message_chunk_error(std::string_view backend_id, std::string_view t) {
  if (backend_id != "cursor") return std::nullopt;
  std::optional<std::string_view> answer;
  constexpr std::string_view kErrorPrefix = "\n\nError: ";
  // An error needs one of the listed words as well: "\n\nError: Usage limit reached" gives "Usage
  // limit reached", while "\n\nError: file missing" gives nothing, since an answer may contain
  // such text.
  if (t.starts_with(kErrorPrefix)) {
    const std::string_view rest = t.substr(kErrorPrefix.size());
    const std::string lower = text::ascii_lower(rest);
    for (const std::string_view word :
         {"quota", "usage limit", "rate limit", "resource_exhausted", "unauthenticated", "permission_denied",
          "insufficient", "credits", "payment required", "connecterror:"}) {
      if (lower.find(word) != std::string::npos) {
        answer = rest;
        break;
      }
    }
  } else if (t.starts_with("\n\n")) {
    const std::string_view rest = t.substr(2);
    for (const std::string_view fixed :
         {"Please sign in to continue", "Upgrade your plan to continue", "Add a payment method to continue",
          "Check your settings to continue"}) {
      // The whole rest must match, case included; a further word or a full stop makes it ordinary
      // text.
      if (rest == fixed) answer = rest;
    }
  }
  if (!answer) return std::nullopt;
  return std::string(text::trim(*answer));
}

std::optional<std::string> metadata_error(const Json& result) {
  const Json* failure = at_path(result, {"_meta", "jetbrains", "air", "sessionFailure"});
  if (failure == nullptr) return std::nullopt;
  const Json* severity = member(*failure, "severity");
  if (severity == nullptr || *severity != "error") return std::nullopt;
  const Json* details = member(*failure, "details");
  const Json* title = member(*failure, "title");
  // Title and details go where a prompt error has its message and data: title "A" with details "B"
  // becomes {"data":{"details":"B"},"message":"A"}. A missing one is null.
  const Json error = {{"data", {{"details", details != nullptr ? *details : Json(nullptr)}}},
                      {"message", title != nullptr ? *title : Json(nullptr)}};
  return error_text(error);
}

std::optional<stdfs::path> wire_path(const stdfs::path& home, std::string_view session_id) {
  // Checked before the id becomes part of a path below the sessions folder.
  if (!fs::is_plain_component(session_id)) return std::nullopt;
  std::error_code ec;
  stdfs::directory_iterator it(home / "sessions", ec);
  if (ec) return std::nullopt;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    stdfs::path candidate = it->path() / session_id / "agents" / "main" / "wire.jsonl";
    std::error_code st_ec;
    // The first folder that holds the log wins, in whatever order the system lists them.
    if (stdfs::is_regular_file(candidate, st_ec)) return candidate;
  }
  return std::nullopt;
}

void decode(const Json& v, KimiRecord& out, json::Reader& r) {
  json::Fields f(v, r, "struct KimiRecord");
  if (!f.valid()) return;
  // A record without a type matches no branch in `poll` and is passed over.
  f.def("type", out.type);
  f.opt("time", out.time);
  f.opt("agentId", out.agent_id);
  f.opt("turnId", out.turn_id);
  f.opt("reason", out.reason);
  f.opt("error", out.error);
}

KimiTurn KimiTurn::start(stdfs::path home, std::string session_id) {
  KimiTurn t;
  t.wire_ = wire_path(home, session_id);
  if (t.wire_) {
    std::error_code ec;
    const auto size = stdfs::file_size(*t.wire_, ec);
    // Skips what earlier turns wrote. With no log yet, or no readable size, reading starts at 0
    // and the time test in `poll` sorts out old turns.
    t.offset_ = ec ? 0 : size;
  }
  t.home_ = std::move(home);
  t.session_id_ = std::move(session_id);
  // Call `start` before the prompt is sent: an opening record timed before this instant is not
  // tracked.
  t.started_ms_ = now_ms();
  return t;
}

KimiTurn::Outcome KimiTurn::poll() {
  // The log may appear only after the turn began, so the search repeats until it is found and the
  // path is then kept.
  if (!wire_) wire_ = wire_path(home_, session_id_);
  if (!wire_) return Pending{};
  // Held fixed because `pos` counts from it while `offset_` moves: from base 100, records ending
  // at 40 and 95 set `offset_` to 140 and 195.
  const std::uint64_t base = offset_;
  const auto bytes = read_from(*wire_, base);
  if (!bytes) return Pending{};

  const std::string_view s = *bytes;
  std::size_t pos = 0;
  for (;;) {
    while (pos < s.size() && json_space(s[pos])) ++pos;
    // A record that does not read (partly written, or of the wrong shape) ends what there is for
    // now; the next poll starts there again.
    if (pos >= s.size() || s[pos] != '{') return Pending{};
    const auto end = object_end(s, pos);
    if (!end) return Pending{};
    auto doc = json::parse(s.substr(pos, *end - pos));
    if (!doc) return Pending{};
    auto rec = json::from_value<KimiRecord>(doc->root(), &*doc);
    if (!rec) return Pending{};
    pos = *end;
    // Moved before the record is judged, so ignored records and the one that ends the turn are not
    // read again.
    offset_ = base + pos;

    // A record without an agent id counts as the main agent's.
    if (rec->agent_id && *rec->agent_id != "main") continue;
    if (rec->type == "turn.prompt" || rec->type == "turn.started") {
      // With a start at 5000, an opening record timed 4000, or without a time, turns tracking off,
      // and the "turn.ended" after it is ignored.
      tracking_ = rec->time && *rec->time >= started_ms_;
      turn_id_ = rec->turn_id;
    } else if (rec->type == "turn.ended" && tracking_ && (!turn_id_ || turn_id_ == rec->turn_id)) {
      // Any reason other than "failed" finishes the turn, a missing one included. If the opening
      // record had no turn id, any end is accepted.
      if (rec->reason != "failed") return Finished{};
      return Failed{rec->error ? error_text(*rec->error) : std::string(kKimiFailedTurn)};
    }
  }
}

}  // namespace talvo::turn_failure
