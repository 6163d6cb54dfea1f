/*
 * Folds agent update messages, given as JSON, into the list of blocks that makes up a transcript.
 * Each update goes through apply_at, which finds the tagged object inside its wrappers, lowercases
 * the tag and picks the fold for that kind. Text stays borrowed from the update's JSON until a
 * block stores it, so the JSON must outlive the fold. Updates for a subagent or a session message
 * come back into apply_at with another list or a rewritten tag. Blocks are matched by id from the
 * end of the list, so updates must be applied in the order they arrived.
 */
#include "agents/transcript/transcript_fold.h"

#include <array>

#include <fmt/format.h>

#include "agents/transcript/transcript_need.h"
#include "agents/transcript/transcript_plan.h"
#include "agents/transcript/transcript_text.h"
#include "agents/transcript/transcript_user.h"
#include "agents/transcript/transcript_vesk.h"
#include "base/common/text.h"

namespace talvo::transcript {
namespace {

using detail::contains;
using detail::member;
using detail::str_member;

// Bounds both find_tagged and collect: levels 0 to 6 are looked at, and level 7 yields nothing, so
// deeply nested JSON cannot run the recursion away.
constexpr std::size_t kMaxDepth = 7;
// What JavaScript prints for an object turned into a string. It carries no content, so a text
// equal to it counts as empty.
constexpr std::string_view kObjectObject = "[object Object]";

// ----- finding the tagged update -----

const std::string* tag_of(const Json& obj) {
  // "sessionUpdate" wins over "type"; fold_session_message relies on this when it rewrites the tag
  // of a copy.
  if (const std::string* s = str_member(obj, "sessionUpdate")) return s;
  return str_member(obj, "type");
}

// Decides whether an object is the update itself or only a wrapper to look inside. The exact names
// are compared as written, the parts against the lowercased tag, so "tool_call_update" is known
// through "tool_call".
bool is_known_tag(const std::string& tag) {
  static constexpr std::array<std::string_view, 7> kExact = {
      "plan",          "plan_update",     "plan_removed",   "vesk_changes",
      "vesk_subagent", "subagent_update", "session_message"};
  for (const auto k : kExact)
    if (tag == k) return true;
  static constexpr std::array<std::string_view, 6> kParts = {"thought",   "reason",        "message_chunk",
                                                             "tool_call", "agent_message", "user_message"};
  std::string buf;
  const std::string_view lowered = detail::lower_view(tag, buf);
  for (const auto p : kParts)
    if (contains(lowered, p)) return true;
  return false;
}

// Depth first, outermost known tag first: an object with an unknown tag is still searched through
// its wrapper keys, in the order listed. {"params":{"update":{"sessionUpdate":"plan"}}} is found
// two levels down. The result points into the caller's JSON.
const Json* find_tagged(const Json& v, std::size_t depth) {
  if (depth >= kMaxDepth || !v.is_object()) return nullptr;
  if (const std::string* tag = tag_of(v); tag != nullptr && is_known_tag(*tag)) return &v;
  for (const auto key : {"update", "params", "payload", "chunk"})
    if (const Json* inner = member(v, key))
      if (const Json* found = find_tagged(*inner, depth + 1)) return found;
  return nullptr;
}

// ----- text -----

// A text taken from an update: borrowed from the update's JSON when it is one member's string (the
// usual case for streamed chunks, which then cost no copy until they are stored), owned when it was
// assembled from several parts.
class Text {
 public:
  Text() = default;
  // Keeps only a view: the string behind it must outlive this Text and any copy of it.
  static Text borrow(std::string_view s) {
    Text t;
    t.borrowed_ = s;
    return t;
  }
  static Text own(std::string s) {
    Text t;
    t.owned_ = std::move(s);
    t.is_owned_ = true;
    return t;
  }
  // Built from owned_ on each call. A view stored beside the string could dangle once the Text is
  // moved, because a short string's bytes live inside the string object.
  std::string_view view() const { return is_owned_ ? std::string_view(owned_) : borrowed_; }
  bool empty() const { return view().empty(); }
  // Moves an owned text out and copies a borrowed one; for streamed chunks this is the point where
  // the copy is paid.
  std::string take() && { return is_owned_ ? std::move(owned_) : std::string(borrowed_); }

 private:
  std::string_view borrowed_;
  std::string owned_;
  bool is_owned_ = false;
};

// Only a text that is the placeholder as a whole is dropped; one that merely contains it is kept.
Text not_placeholder(std::string_view s) { return s == kObjectObject ? Text() : Text::borrow(s); }

std::optional<std::string_view> view_of(const std::string* s) {
  if (s == nullptr) return std::nullopt;
  return *s;
}

void join_line(std::string& out, std::string_view piece) {
  if (!out.empty()) out += '\n';
  out += piece;
}

// "{op} {path}" or "{op} {oldPath} -> {path}", with " (binary)" for binary files.
std::optional<std::string> change_line(const Json& change) {
  // The path is the one required member. Operation "rename" with oldPath "a" and path "b" gives
  // "rename a -> b"; without an operation the verb is "change".
  const std::string* path = str_member(change, "path");
  if (path == nullptr) return std::nullopt;
  const std::string* op = str_member(change, "operation");
  const std::string* file_type = str_member(change, "fileType");
  const std::string_view suffix = file_type != nullptr && *file_type == "binary" ? " (binary)" : "";
  const std::string_view verb = op != nullptr ? std::string_view(*op) : "change";
  if (const std::string* old_path = str_member(change, "oldPath"))
    return fmt::format("{} {} -> {}{}", verb, *old_path, *path, suffix);
  return fmt::format("{} {}{}", verb, *path, suffix);
}

// The text of a diff value, or nothing when it has neither a patch text nor change lines.
std::optional<std::string> diff_text(const Json& obj) {
  // An empty patch text does not count, so the change lines still get their chance.
  if (const std::string* patch = detail::str_at(obj, {"patch", "text"}); patch != nullptr && !patch->empty())
    return *patch;
  const Json* changes = member(obj, "changes");
  if (changes == nullptr || !changes->is_array()) return std::nullopt;
  std::string lines;
  bool any = false;
  // Changes without a path are skipped; if that leaves no line, the result is nothing rather than
  // an empty text, and collect goes on to the other members.
  for (const auto& change : *changes) {
    if (auto line = change_line(change)) {
      if (any) lines += '\n';
      lines += *line;
      any = true;
    }
  }
  return any ? std::optional<std::string>(std::move(lines)) : std::nullopt;
}

// Takes the readable text out of a value of unknown shape. A string is borrowed, an array joins
// its non-empty pieces with newlines, and an object is tried as a diff, then by "text", "data" and
// nested "content".
Text collect(const Json& value, std::size_t depth) {
  if (depth >= kMaxDepth) return {};
  if (value.is_string()) return not_placeholder(value.get_ref<const std::string&>());
  if (value.is_array()) {
    std::string out;
    for (const auto& element : value) {
      const Text piece = collect(element, depth + 1);
      if (!piece.empty()) join_line(out, piece.view());
    }
    return Text::own(std::move(out));
  }
  if (!value.is_object()) return {};
  const std::string* type = str_member(value, "type");
  // A "changes" member marks a diff even without the type. When diff_text finds nothing, the
  // object is read like any other.
  if ((type != nullptr && *type == "diff") || member(value, "changes") != nullptr)
    if (auto diff = diff_text(value)) return Text::own(std::move(*diff));
  // A "text" string settles the result even when it is empty or the placeholder; "data" and
  // "content" are then not tried.
  if (const std::string* text = str_member(value, "text")) return not_placeholder(*text);
  if (const std::string* data = str_member(value, "data")) return not_placeholder(*data);
  if (const Json* content = member(value, "content"))
    return depth >= 6 ? Text() : collect(*content, depth + 1);
  return {};
}

// The update's own text: "content" first, and when that yields nothing, a direct "data" or "text"
// string, taken as it stands. The result may borrow from `tagged`.
Text body(const Json& tagged) {
  if (const Json* content = member(tagged, "content")) {
    Text collected = collect(*content, 0);
    if (!collected.empty()) return collected;
  }
  if (const std::string* data = str_member(tagged, "data")) return Text::borrow(*data);
  if (const std::string* text = str_member(tagged, "text")) return Text::borrow(*text);
  return {};
}

// ----- blocks -----

template <class T>
T* last_with_id(std::vector<Block>& blocks, std::string_view id) {
  // Searches from the end, so the newest block with the id wins. The pointer holds only until the
  // list next grows.
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it)
    if (auto* b = it->as<T>(); b != nullptr && b->message_id == id) return b;
  return nullptr;
}

// Streamed text: extends the message it belongs to, or starts one.
template <class T>
void append_text(std::vector<Block>& blocks, Text text, std::optional<std::string_view> id) {
  // An empty chunk must not start a block, or the transcript would show an empty message.
  if (text.empty()) return;
  // Without an id, only the last block can be extended, and only if it is of the same type and has
  // no id either. "Hel" then "lo" makes one "Hello"; a tool block between them makes two messages.
  if (!id) {
    if (!blocks.empty())
      if (auto* last = blocks.back().as<T>(); last != nullptr && !last->message_id) {
        last->text += text.view();
        return;
      }
    blocks.emplace_back(T{std::move(text).take(), std::nullopt});
    return;
  }
  // With an id the message is found wherever it stands, so chunks of two messages may interleave.
  if (auto* b = last_with_id<T>(blocks, *id)) {
    b->text += text.view();
    return;
  }
  blocks.emplace_back(T{std::move(text).take(), std::string(*id)});
}

// A whole message: replaces the text of the message with that id.
template <class T>
void replace_text(std::vector<Block>& blocks, const Json& t, Text text, const std::string& id) {
  // An update without "content" says nothing about the text, so the message stays. With "content"
  // but no text, an existing message is emptied, yet no new block is started.
  if (member(t, "content") == nullptr) return;
  if (auto* b = last_with_id<T>(blocks, id)) {
    b->text.assign(text.view());
    return;
  }
  if (!text.empty()) blocks.emplace_back(T{std::move(text).take(), id});
}

// Looks at the type of the content rather than the update's tag, so reasoning sent under an
// ordinary message tag can still be told apart.
bool is_reasoning_content(const Json& t) {
  const Json* content = member(t, "content");
  const std::string* type = content != nullptr ? str_member(*content, "type") : nullptr;
  if (type == nullptr) return false;
  std::string buf;
  const std::string_view lowered = detail::lower_view(*type, buf);
  return lowered == "reasoning" || lowered == "thinking" || lowered == "thought";
}

// fold_tool_call appends without looking for the id, so an id can occur twice; updates go to the
// newest block.
Block::Tool* last_tool(std::vector<Block>& blocks, std::string_view id) {
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it)
    if (auto* b = it->as<Block::Tool>(); b != nullptr && b->id == id) return b;
  return nullptr;
}

// Searches this list only, not the blocks nested inside other subagents; route_to_subagent goes
// down one level at a time.
Block::Subagent* last_subagent(std::vector<Block>& blocks, std::string_view session_id) {
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it)
    if (auto* b = it->as<Block::Subagent>(); b != nullptr && b->session_id == session_id) return b;
  return nullptr;
}

// Uses the list's length at the time of the call: with four blocks present the id is "tool-4".
// Take it before appending.
std::string generated_tool_id(const std::vector<Block>& blocks) {
  return fmt::format("tool-{}", blocks.size());
}

Json need_params(const Json& t) {
  const Json* input = member(t, "rawInput");
  return input != nullptr ? *input : Json::object();
}

std::string status_or(const Json& t, std::string_view fallback) {
  const std::string* status = str_member(t, "status");
  return status != nullptr ? *status : std::string(fallback);
}

// Declared early because route_to_subagent and fold_session_message call back into it. `session`
// is the id of the session whose list is folded, or nothing when the caller does not give one.
void apply_at(std::vector<Block>& blocks, const Json& update, std::size_t depth,
              std::optional<std::string_view> session);

// ----- tool calls -----

void fold_tool_call(std::vector<Block>& blocks, const Json& t, std::string_view text) {
  std::optional<std::string> id = tool_id(t);
  // A tool that asks the user something becomes a need instead of a tool block.
  if (auto method = interactive_tool_method(t)) {
    const std::string need_id = id ? std::move(*id) : generated_tool_id(blocks);
    apply_need(blocks, need_id, *method, need_params(t));
    // A call may arrive already finished. The need is applied first so that there is something to
    // resolve.
    if (auto status = terminal_need_status(t)) resolve_need(blocks, need_id, *status, "");
    return;
  }
  std::string block_id = id ? std::move(*id) : generated_tool_id(blocks);
  blocks.emplace_back(Block::Tool{std::move(block_id), tool_name(t), status_or(t, "pending"),
                                  tool_detail(t, text), vesk_call(t)});
}

void fold_tool_call_update(std::vector<Block>& blocks, const Json& t, std::string_view text) {
  const std::string id = tool_id(t).value_or("");
  if (auto method = interactive_tool_method(t)) {
    // A finished status only resolves the need; any other update applies it again with the current
    // rawInput.
    if (auto status = terminal_need_status(t))
      resolve_need(blocks, id, *status, "");
    else
      apply_need(blocks, id, *method, need_params(t));
    return;
  }
  // Without an id there is no telling which tool is meant, and a block made here could not be
  // reached by later updates.
  if (id.empty()) return;
  if (auto* tool = last_tool(blocks, id)) {
    if (const std::string* title = str_member(t, "title")) tool->name = *title;
    if (const std::string* status = str_member(t, "status")) tool->status = *status;
    // A tag that is set stays, except "mcp-council", which gives way to the tag council_args_tag
    // reads from the arguments once they are there.
    if (!tool->vesk) {
      tool->vesk = vesk_call(t);
    } else if (*tool->vesk == "mcp-council") {
      if (auto tag = council_args_tag(t)) tool->vesk = std::move(tag);
    }
    // An update that carries no detail, such as a mere status change, keeps the detail already
    // shown; otherwise the new one replaces it whole.
    if (std::string detail = tool_detail(t, text); !detail.empty()) tool->detail = std::move(detail);
    return;
  }
  // An update for an unknown call starts the block itself, so a call whose start was not seen
  // still shows.
  blocks.emplace_back(
      Block::Tool{id, tool_name(t), status_or(t, "pending"), tool_detail(t, text), vesk_call(t)});
}

void fold_tool_content_chunk(std::vector<Block>& blocks, const Json& t, Text text) {
  const std::string id = tool_id(t).value_or("");
  if (id.empty()) return;
  // Chunks add to the detail, where fold_tool_call_update replaces it. Their text is appended
  // untrimmed, since spaces at a chunk's edge belong to the output.
  if (auto* tool = last_tool(blocks, id)) {
    if (!text.empty())
      tool->detail += text.view();
    else
      tool->detail += tool_detail(t, "");
    return;
  }
  std::string detail = !text.empty() ? std::move(text).take() : tool_detail(t, "");
  blocks.emplace_back(
      Block::Tool{id, tool_name(t), status_or(t, "in_progress"), std::move(detail), vesk_call(t)});
}

// ----- the system's own kinds -----

void fold_changes(std::vector<Block>& blocks, const Json& t) {
  // A missing member becomes null, so the record always has its four keys and block_from_value
  // alone decides whether it makes a block.
  auto get = [&](const char* key) {
    const Json* m = member(t, key);
    return m != nullptr ? *m : Json();
  };
  const Json record{{"kind", "changes"}, {"from", get("from")}, {"to", get("to")}, {"files", get("files")}};
  if (auto block = block_from_value(record)) blocks.push_back(std::move(*block));
}

void fold_subagent_update(std::vector<Block>& blocks, const Json& t) {
  const std::string* sid = str_member(t, "sessionId");
  if (sid == nullptr) return;
  Block::Subagent* sub = last_subagent(blocks, *sid);
  // An unknown session starts a running, non-cancellable block at the end. `sub` points into the
  // list, so nothing below may add to `blocks`.
  if (sub == nullptr)
    sub = blocks.emplace_back(Block::Subagent{*sid, "", "running", false, {}}).as<Block::Subagent>();

  const std::string* title = str_member(t, "title");
  // A non-empty title always replaces the old one; a description only fills a title that is still
  // empty.
  if (title != nullptr && !title->empty()) {
    sub->title = *title;
  } else if (const std::string* description = str_member(t, "description");
             description != nullptr && sub->title.empty()) {
    sub->title = *description;
  }

  // The state is either a plain value or an object holding "state" and perhaps "stopReason".
  // {"state":"idle","stopReason":"error"} becomes "failed", idle with "cancelled" becomes
  // "cancelled", and any other idle stays "idle". A state that is not a string counts as
  // "running".
  if (const Json* s = member(t, "state"); s != nullptr && !s->is_null()) {
    const Json* inner = member(*s, "state");
    const Json& v = inner != nullptr ? *inner : *s;
    std::string state = v.is_string() ? v.get<std::string>() : "running";
    if (state == "idle") {
      if (const std::string* reason = str_member(*s, "stopReason")) {
        if (*reason == "cancelled") state = "cancelled";
        if (*reason == "error") state = "failed";
      }
    }
    sub->state = std::move(state);
  }

  // Without "capabilities" the flag keeps its value. With it, the flag follows whether "cancel" is
  // there and not null, so leaving "cancel" out turns it off.
  if (const Json* caps = member(t, "capabilities")) {
    const Json* cancel = member(*caps, "cancel");
    sub->cancellable = cancel != nullptr && !cancel->is_null();
  }
}

// Walks the path of session ids down through nested block lists and folds the inner update into
// the last one. Path ["a","b"] finds a in this list, b among a's blocks, and folds there with
// session "b".
void route_to_subagent(std::vector<Block>& blocks, const Json& t) {
  const Json* path = member(t, "path");
  if (path == nullptr || !path->is_array()) return;
  std::vector<Block>* list = &blocks;
  const std::string* last = nullptr;
  std::size_t steps = 0;
  for (const auto& element : *path) {
    if (!element.is_string()) continue;
    if (++steps > kMaxSubagentDepth) return;
    last = &element.get_ref<const std::string&>();
    Block::Subagent* sub = last_subagent(*list, *last);
    // An unknown or too deep subagent drops the update; folding it into the list reached so far
    // would show it under the wrong agent.
    if (sub == nullptr) return;
    list = &sub->blocks;
  }
  // A path without any string names no subagent, and the update must not land in the parent's
  // list.
  if (last == nullptr) return;
  const Json* inner = member(t, "update");
  if (inner == nullptr) return;
  // The inner update is folded as if wrapped in {"update": …}, which puts it one level down.
  apply_at(*list, *inner, 1, *last);
}

void fold_session_message(std::vector<Block>& blocks, const Json& t, std::string_view kind,
                          std::optional<std::string_view> session) {
  // Without a session id the sender cannot be compared, so these messages are ignored.
  if (!session) return;
  const std::string* message_id = str_member(t, "messageId");
  // A chunk may name no sender; an id already used by an assistant message shows that it continues
  // that one.
  const bool seen = message_id != nullptr && last_with_id<Block::Assistant>(blocks, *message_id) != nullptr;
  const std::string* sender = str_member(t, "senderSessionId");
  // The session's own message is folded as assistant text. The copy gets an agent tag, so the
  // second pass takes the ordinary message branch and cannot return here.
  if ((sender != nullptr && *sender == *session) || seen) {
    Json own = t;
    own["sessionUpdate"] = kind == "session_message" ? "agent_message" : "agent_message_chunk";
    apply_at(blocks, own, 1, session);
    return;
  }
  // From another sender only the whole message is shown, as a user block; its chunks are dropped.
  // A message of nothing but whitespace adds no block.
  if (kind != "session_message") return;
  Text text = body(t);
  if (!text::trim(text.view()).empty()) blocks.emplace_back(Block::User{std::move(text).take(), {}, {}});
}

// ----- the fold -----

void apply_at(std::vector<Block>& blocks, const Json& update, std::size_t depth,
              std::optional<std::string_view> session) {
  // find_tagged returns only objects that have a tag, which is why tag_of can be dereferenced
  // below without a check.
  const Json* found = find_tagged(update, depth);
  if (found == nullptr) return;
  const Json& t = *found;
  std::string kind_buf;
  const std::string_view kind = detail::lower_view(*tag_of(t), kind_buf);

  if (kind == "vesk_changes") return fold_changes(blocks, t);
  if (kind == "vesk_subagent") return route_to_subagent(blocks, t);
  if (kind == "subagent_update") return fold_subagent_update(blocks, t);
  if (kind == "session_message" || kind == "session_message_chunk")
    return fold_session_message(blocks, t, kind, session);

  Text text = body(t);
  const std::string* message_id = str_member(t, "messageId");

  // Tested before the message kinds, so an "agent_message_chunk" whose content has type "thinking"
  // becomes a thought and not assistant text.
  if (contains(kind, "thought") || contains(kind, "reason") || kind == "thinking" ||
      is_reasoning_content(t)) {
    // Only a whole thought with an id replaces; everything else here is streamed and appended.
    if (kind == "agent_thought" && message_id != nullptr)
      return replace_text<Block::Thought>(blocks, t, std::move(text), *message_id);
    return append_text<Block::Thought>(blocks, std::move(text), view_of(message_id));
  }
  if (contains(kind, "user_message") || kind == "user") {
    // User text with nothing visible in it adds no block.
    if (auto visible = visible_user_text(text.view())) push_user_with_attachments(blocks, *visible, {}, {});
    return;
  }
  if (kind == "plan") return push_plan(blocks, plan_entries(t));
  if (kind == "plan_update") {
    if (const Json* plan = member(t, "plan")) upsert_plan(blocks, *plan);
    return;
  }
  if (kind == "plan_removed") {
    const std::string* id = str_member(t, "planId");
    // The plan is emptied but its block stays in the list, so the blocks after it keep their
    // indexes.
    if (auto* plan = find_plan(blocks, view_of(id))) {
      plan->entries.clear();
      plan->markdown.reset();
    }
    return;
  }
  if (kind == "agent_message_chunk" || kind == "message")
    return append_text<Block::Assistant>(blocks, std::move(text), view_of(message_id));
  if (kind == "agent_message") {
    // With no id there is no message to replace, so the text is treated like a streamed chunk.
    if (message_id == nullptr) return append_text<Block::Assistant>(blocks, std::move(text), std::nullopt);
    return replace_text<Block::Assistant>(blocks, t, std::move(text), *message_id);
  }
  if (kind.starts_with("tool_call")) {
    // Runs before the tool is folded, so the plan is handled ahead of any block the call adds.
    push_plan(blocks, todo_entries(t));
    if (kind == "tool_call") return fold_tool_call(blocks, t, text.view());
    if (kind == "tool_call_update") return fold_tool_call_update(blocks, t, text.view());
    if (kind == "tool_call_content_chunk") return fold_tool_content_chunk(blocks, t, std::move(text));
  }
}

}  // namespace

void apply_update(std::vector<Block>& blocks, const Json& update) {
  // Done before the fold, while no pointer into the list is held.
  make_room(blocks);
  apply_at(blocks, update, 0, std::nullopt);
}

// As apply_update, but with the session known, so session messages are folded too.
void apply_in(std::vector<Block>& blocks, const Json& update, std::optional<std::string_view> session) {
  make_room(blocks);
  apply_at(blocks, update, 0, session);
}

// A shortcut for text chunks that are already parsed: no JSON is searched, and the text borrows
// from `chunk` until it is stored.
void apply_text_chunk(std::vector<Block>& blocks, const acp::TextChunk& chunk) {
  make_room(blocks);
  // As `body` reads the chunk's content: the placeholder text counts as none.
  const Text text = not_placeholder(chunk.text);
  if (chunk.kind == acp::TextChunk::Kind::thought)
    return append_text<Block::Thought>(blocks, text, chunk.message_id);
  append_text<Block::Assistant>(blocks, text, chunk.message_id);
}

// Folds from an empty list, without make_room and without a session, so session messages are left
// out.
std::vector<Block> fold_live(std::span<const Json> updates) {
  std::vector<Block> blocks;
  for (const auto& u : updates) apply_at(blocks, u, 0, std::nullopt);
  return blocks;
}

std::optional<Json> changes_update(std::string_view from, std::string_view to,
                                   std::span<const git::FileStat> files) {
  // No files, or the same state on both ends, means there is no change to report.
  if (files.empty() || from == to) return std::nullopt;
  Json list = Json::array();
  for (const auto& f : files) list.push_back(f.to_json());
  // Shaped as find_tagged and fold_changes read it: the tagged object sits under "update".
  return Json{{"update",
               {{"sessionUpdate", "vesk_changes"}, {"from", from}, {"to", to}, {"files", std::move(list)}}}};
}

// Returns a copy, free of the lifetime of `value`. The search starts at `depth`: at 6 only `value`
// itself is tested, at 7 nothing is.
std::optional<Json> find_tagged_depth(const Json& value, std::size_t depth) {
  const Json* found = find_tagged(value, depth);
  return found != nullptr ? std::optional<Json>(*found) : std::nullopt;
}

std::string body_text(const Json& tagged) { return body(tagged).take(); }

std::string collect_text(const Json& value, std::size_t depth) { return collect(value, depth).take(); }

// Plainer than collect: only a string or an array of elements with "text" is read, and empty texts
// keep their line. "a", "", "b" gives "a\n\nb", where collect gives "a\nb".
std::string content_text(const Json& object) {
  const Json* content = member(object, "content");
  if (content == nullptr) return {};
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) return {};
  std::string out;
  // Testing `out` for emptiness would not do, as the first text may itself be empty.
  bool first = true;
  for (const auto& element : *content) {
    if (const std::string* text = str_member(element, "text")) {
      if (!first) out += '\n';
      out += *text;
      first = false;
    }
  }
  return out;
}

// The first usable source wins: the given text trimmed, then rawOutput, then rawInput. An empty
// result means there is no detail, which fold_tool_call_update takes as a reason to keep the old
// one.
std::string tool_detail(const Json& tagged, std::string_view text) {
  auto usable = [](std::string_view s) { return !s.empty() && s != kObjectObject; };
  if (const std::string_view trimmed = text::trim(text); usable(trimmed)) return std::string(trimmed);
  for (const auto key : {"rawOutput", "rawInput"}) {
    if (const Json* raw = member(tagged, key)) {
      Text collected = collect(*raw, 0);
      if (usable(collected.view())) return std::move(collected).take();
    }
  }
  return {};
}

std::optional<std::string> tool_id(const Json& tagged) {
  // A "toolCallId" member settles the answer even when it is not a string; the other spelling is
  // then not tried.
  if (member(tagged, "toolCallId") != nullptr) return str_field(tagged, "toolCallId");
  return str_field(tagged, "tool_call_id");
}

std::string tool_name(const Json& tagged) {
  if (const std::string* title = str_member(tagged, "title")) return *title;
  // A kind containing "tool_call" is the update's own tag rather than a kind of tool, so it makes
  // no name.
  if (const std::string* kind = str_member(tagged, "kind"); kind != nullptr && !contains(*kind, "tool_call"))
    return *kind;
  return "Tool";
}

std::optional<std::string> str_field(const Json& value, std::string_view key) {
  const std::string* s = str_member(value, key);
  return s != nullptr ? std::optional<std::string>(*s) : std::nullopt;
}

}  // namespace talvo::transcript
