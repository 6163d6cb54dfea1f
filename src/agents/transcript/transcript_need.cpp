/*
 * Keeps the need blocks of a transcript, which stand for requests waiting on the user, such as
 * questions and permissions. A need is created or updated while its status is pending, and once
 * resolved or cancelled it is not changed again here. Requests are compared by canonical method
 * and by whether their params look like a question, because one request can arrive under several
 * ids and shapes. Two further functions read tool updates: one tells which request method a tool
 * call stands for, the other which final status its end gives a need.
 */
#include "agents/transcript/transcript_need.h"

#include <algorithm>

#include "agents/acp/acp_names.h"
#include "agents/transcript/transcript_text.h"
#include "base/common/text.h"

namespace talvo::transcript {
namespace {

constexpr std::string_view kPending = "pending";

// An empty text counts as all digits, so callers test for emptiness first.
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Removes leading decimal digits; false when there were none.
bool eat_digits(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  s.remove_prefix(n);
  return n > 0;
}

// "q1_skip", "q2_opt_3": the option ids of a question rendered as a permission request.
bool is_question_option_id(std::string_view id) {
  // "q2_opt_3" is eaten from the left: "q", "2", "_", "opt_", "3", and nothing may remain.
  // "q_skip" fails for want of a number, "q1_opt_3x" for the rest "x".
  if (!id.starts_with('q')) return false;
  id.remove_prefix(1);
  if (!eat_digits(id) || !id.starts_with('_')) return false;
  id.remove_prefix(1);
  if (id == "skip") return true;
  if (!id.starts_with("opt_")) return false;
  id.remove_prefix(4);
  return eat_digits(id) && id.empty();
}

bool has_questions(const Json& params) {
  const Json* q = detail::member(params, "questions");
  return q != nullptr && q->is_array();
}

// The merged params of a need: null or {} keep what is stored, two objects merge member by member,
// anything else replaces.
void merge_params(Json& stored, const Json& incoming) {
  // Without this check, null would wipe the stored params, and {} would replace a stored value
  // that is not an object.
  if (incoming.is_null() || (incoming.is_object() && incoming.empty())) return;
  if (stored.is_object() && incoming.is_object()) {
    // The merge is one level deep: {"a":1,"b":2} with {"b":3} gives {"a":1,"b":3}, and a nested
    // object is replaced whole.
    for (auto it = incoming.begin(); it != incoming.end(); ++it) stored[it.key()] = it.value();
    return;
  }
  stored = incoming;
}

std::string lower_or_empty(const std::string* s) { return s != nullptr ? detail::lower(*s) : std::string(); }

}  // namespace

// Updates the newest pending need that matches, or appends a new pending one. The id plays no part
// in the match, so the same request coming again under another id does not add a second block.
void apply_need(std::vector<Block>& blocks, std::string_view id, std::string_view method,
                const Json& params) {
  const std::string m = acp::canonical_method(method);
  const bool question = is_question_like(params);
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
    auto* need = it->as<Block::Need>();
    if (need == nullptr || need->status != kPending) continue;
    const bool matches =
        acp::canonical_method(need->method) == m || (question && is_question_like(need->params));
    if (!matches) continue;
    // A numeric id is not given up for a non-numeric one. Stored "12" stays when "call-a" arrives,
    // stored "call-a" becomes "12", and "12" gives way to "13". An empty id never replaces
    // anything.
    const bool keep_id = id.empty() || (!need->id.empty() && all_digits(need->id) && !all_digits(id));
    if (!keep_id) need->id = std::string(id);
    need->method = m;
    merge_params(need->params, params);
    return;
  }
  make_room(blocks);
  blocks.emplace_back(Block::Need{std::string(id), m, params, std::string(kPending), std::string()});
}

// Works in two passes: the first finds the method of the need meant, the second closes the pending
// needs that go with it. An id that no need carries changes nothing.
void resolve_need(std::vector<Block>& blocks, std::string_view id, std::string_view status,
                  std::string_view answer) {
  if (blocks.empty()) return;
  std::optional<std::string> target_method;
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
    const auto* need = it->as<Block::Need>();
    if (need == nullptr) continue;
    // With an id, the status is ignored: a need that is already closed still supplies its method,
    // so pending needs of that method are closed too.
    const bool is_target = id.empty() ? (need->id.empty() || need->status == kPending) : need->id == id;
    if (is_target) {
      target_method = acp::canonical_method(need->method);
      break;
    }
  }
  const bool closes_questions = target_method == acp::kAskUserQuestion;
  for (auto& b : blocks) {
    auto* need = b.as<Block::Need>();
    if (need == nullptr || need->status != kPending) continue;
    // An empty id closes every pending need. Otherwise the id, the method, or a "questions" array
    // when the target is a user question is enough.
    const bool designated = id.empty() || need->id == id ||
                            (target_method && acp::canonical_method(need->method) == *target_method) ||
                            (closes_questions && has_questions(need->params));
    if (!designated) continue;
    need->status = std::string(status);
    // An empty answer leaves the stored one in place.
    if (!answer.empty()) need->answer = std::string(answer);
  }
}

bool is_pending_need(const Block& block) {
  const auto* need = block.as<Block::Need>();
  return need != nullptr && need->status == kPending;
}

bool cancel_pending_needs(std::vector<Block>& blocks) {
  bool any = false;
  for (auto& b : blocks) {
    if (!is_pending_need(b)) continue;
    b.as<Block::Need>()->status = "cancelled";
    any = true;
  }
  return any;
}

// Any other status, or none, gives nothing, which means the tool call has not reached an end known
// here.
std::optional<std::string> terminal_need_status(const Json& update) {
  const std::string* status = detail::str_member(update, "status");
  if (status == nullptr) return std::nullopt;
  const std::string s = detail::lower(*status);
  if (s == "completed" || s == "success") return "answered";
  if (s == "failed" || s == "cancelled") return "cancelled";
  return std::nullopt;
}

// The title must begin with a keyword once reduced to letters and digits, so "Ask User: colour"
// becomes "askusercolour" and matches. In the other fields the keyword may stand anywhere. The
// first test that holds wins.
std::optional<std::string> interactive_tool_method(const Json& update) {
  const std::string title = lower_or_empty(detail::str_member(update, "title"));
  const std::string kind = lower_or_empty(detail::str_member(update, "kind"));
  const std::string tool_kind =
      lower_or_empty(detail::str_at(update, {"_meta", acp::kGrokExtPrefix, "tool", "kind"}));
  const std::string tool_name =
      lower_or_empty(detail::str_at(update, {"_meta", acp::kGrokExtPrefix, "tool", "name"}));
  const std::string variant = lower_or_empty(detail::str_at(update, {"rawInput", "variant"}));

  std::string compact;
  for (std::size_t i = 0; i < title.size();) {
    const std::size_t start = i;
    // decode_one moves i past the character, which is why the loop has no step of its own; start
    // to i is then the whole character, however many bytes it has.
    if (detail::is_alphanumeric(text::decode_one(title, i))) compact.append(title, start, i - start);
  }
  // The spaces stop a keyword from forming across two fields: "ask" followed by "user" does not
  // read as "askuser".
  const std::string hay = kind + " " + tool_kind + " " + tool_name + " " + variant;
  auto hay_has = [&](std::string_view a, std::string_view b) {
    return detail::contains(hay, a) || detail::contains(hay, b);
  };

  if (compact.starts_with("askuser") || hay_has("ask_user", "askuser"))
    return std::string(acp::kAskUserQuestion);
  if (compact.starts_with("exitplan") || hay_has("exit_plan", "exitplan"))
    return std::string(acp::kExitPlanMode);
  if (compact.starts_with("enterplan") || hay_has("enter_plan", "enterplan"))
    return std::string(acp::kRequestPermission);
  // Tested last, so a tool already recognised as a plan step keeps that method even if its input
  // has questions.
  if (const Json* input = detail::member(update, "rawInput"); input != nullptr && has_questions(*input))
    return std::string(acp::kAskUserQuestion);
  return std::nullopt;
}

bool is_question_like(const Json& params) {
  if (!params.is_object()) return false;
  if (has_questions(params)) return true;
  // The list must not be empty, since all_of is true for an empty one. A single option with an
  // ordinary id, such as "allow", makes this test fail.
  if (const Json* options = detail::member(params, "options");
      options != nullptr && options->is_array() && !options->empty()) {
    const bool all = std::all_of(options->begin(), options->end(), [](const Json& o) {
      const std::string* id = detail::str_member(o, "optionId");
      return id != nullptr && is_question_option_id(*id);
    });
    if (all) return true;
  }
  const Json* schema = detail::member(params, "requestedSchema");
  const Json* properties = schema != nullptr ? detail::member(*schema, "properties") : nullptr;
  return properties != nullptr && properties->is_object();
}

}  // namespace talvo::transcript
