// Rebuilding a transcript from grok's chat history.
#include "agents/transcript/transcript_grok.h"

#include <string>
#include <unordered_map>

#include "agents/transcript/transcript_fold.h"
#include "agents/transcript/transcript_text.h"
#include "agents/transcript/transcript_user.h"
#include "base/common/text.h"

namespace talvo::transcript {
namespace {

using detail::member;
using detail::str_member;

struct ChatToolCall {
  std::string id;
  std::string name;
};

// The reply text and tool calls of an "assistant" entry.
struct ChatReply {
  std::string text;
  std::vector<ChatToolCall> calls;
};

// A string "content" is trimmed as a whole, while the parts of an array keep their own white
// space. Content that is missing or of any other type gives an empty reply, which adds no blocks.
ChatReply chat_reply(const Json& entry) {
  ChatReply reply;
  const Json* content = member(entry, "content");
  if (content == nullptr) return reply;
  if (content->is_string()) {
    reply.text = std::string(text::trim(content->get_ref<const std::string&>()));
    return reply;
  }
  if (!content->is_array()) return reply;
  bool first = true;
  for (const auto& part : *content) {
    const std::string* type = str_member(part, "type");
    if (type != nullptr && (*type == "tool_call" || *type == "tool_use")) {
      // "id" wins whenever it is there, even when it is unusable; "tool_call_id" only stands in
      // for a missing one. The same goes for "name" and "title".
      const Json* id = member(part, "id");
      if (id == nullptr) id = member(part, "tool_call_id");
      // Results are matched to calls by id alone, so a call without a usable id is dropped.
      if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
      const Json* name = member(part, "name");
      if (name == nullptr) name = member(part, "title");
      reply.calls.push_back(ChatToolCall{
          .id = id->get<std::string>(),
          .name = name != nullptr && name->is_string() ? name->get<std::string>() : std::string("Tool")});
      continue;
    }
    // The part's type is not checked here: any part with non-blank "text" counts. Blank parts are
    // skipped before the separator is added, so "a", " ", "b" gives "a\nb".
    const std::string* text = str_member(part, "text");
    if (text == nullptr || text::trim(*text).empty()) continue;
    if (!first) reply.text += '\n';
    reply.text += *text;
    first = false;
  }
  return reply;
}

// Tool output cut to the detail limit at a character boundary, marked when cut.
std::string chat_detail(std::string text) {
  if (text.size() <= kChatHistoryDetailBytes) return text;
  // The size check above makes text[cut] a valid index: it is the first byte to be dropped. While
  // that byte is a UTF-8 continuation byte, the cut moves back. A three-byte character starting at
  // 1999 has its second byte at 2000, so the cut becomes 1999 and the character goes as a whole.
  // The mark comes on top of the limit.
  std::size_t cut = kChatHistoryDetailBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += "…";
  return text;
}

// The pointer goes into the list, so it must not be used after a block is appended. Only the last
// block is looked at, so a block of another kind in between ends a merge.
template <class T>
T* last_as(std::vector<Block>& blocks) {
  return blocks.empty() ? nullptr : blocks.back().as<T>();
}

}  // namespace

std::vector<Block> from_chat_history(std::string_view text) {
  std::vector<Block> blocks;
  std::unordered_map<std::string, std::string> tool_names;

  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The npos case needs its own branch: npos + 1 wraps to 0, and the loop would read the same
    // last line forever.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    line = text::trim(line);
    if (line.empty()) continue;
    auto doc = json::parse(line);
    if (!doc) continue;
    const Json& entry = doc->root();
    const std::string* type = str_member(entry, "type");
    if (type == nullptr) continue;

    if (*type == "user") {
      // The presence of the member decides; its value is not read.
      if (member(entry, "synthetic_reason") != nullptr) continue;
      if (auto visible = visible_user_text(content_text(entry))) {
        push_user_with_attachments(blocks, *visible, {}, {});
      }
    } else if (*type == "assistant") {
      ChatReply reply = chat_reply(entry);
      if (!reply.text.empty()) {
        if (auto* last = last_as<Block::Assistant>(blocks)) {
          last->text += '\n';
          last->text += reply.text;
        } else {
          blocks.emplace_back(Block::Assistant{.text = std::move(reply.text)});
        }
      }
      // Calls follow the entry's whole text, even where the array had them first. The tool block
      // then ends the merge, so the text of the next reply starts a new assistant block.
      for (auto& call : reply.calls) {
        // The name is copied here before the next statement moves both strings out of the call.
        tool_names[call.id] = call.name;
        blocks.emplace_back(
            Block::Tool{.id = std::move(call.id), .name = std::move(call.name), .status = "completed"});
      }
    } else if (*type == "reasoning") {
      std::string thought = content_text(entry);
      if (thought.empty()) continue;
      if (auto* last = last_as<Block::Thought>(blocks)) {
        // Unlike replies, pieces of reasoning are joined without a line feed.
        last->text += thought;
      } else {
        blocks.emplace_back(Block::Thought{.text = std::move(thought)});
      }
    } else if (*type == "tool_result") {
      const std::string* id_member = str_member(entry, "tool_call_id");
      std::string id = id_member != nullptr ? *id_member : std::string();
      std::string detail = chat_detail(content_text(entry));
      Block::Tool* call = nullptr;
      // Searching from the end gives the output to the latest call when an id occurs more than
      // once.
      for (auto it = blocks.rbegin(); it != blocks.rend() && call == nullptr; ++it) {
        if (auto* tool = it->as<Block::Tool>(); tool != nullptr && tool->id == id) call = tool;
      }
      if (call != nullptr) {
        call->detail = std::move(detail);
        call->status = "completed";
      } else {
        const auto named = tool_names.find(id);
        std::string name = named != tool_names.end() ? named->second : std::string("Tool");
        blocks.emplace_back(Block::Tool{.id = std::move(id),
                                        .name = std::move(name),
                                        .status = "completed",
                                        .detail = std::move(detail)});
      }
    }
  }
  return blocks;
}

}  // namespace talvo::transcript
