#include "usage/gemini.h"

#include <map>
#include <optional>
#include <string>

#include "base/common/saturate.h"
#include "base/common/text.h"
#include "base/json/json_pick.h"
#include "usage/ledger.h"
#include "usage/readers.h"

namespace talvo::usage::gemini {
namespace {

// What counting needs of one message.
struct GeminiMessage {
  std::string session_id;
  std::string cwd;
  bool reply = false;  // "type" is "gemini"
  std::optional<std::int64_t> when;
  std::string model;
  std::optional<TokenCounts> counts;  // none without "tokens"
};

bool gemini_chat(const stdfs::path& p) { return p.extension() == ".json" || p.extension() == ".jsonl"; }

// The message's counted parts; its session and folder are the file's.
GeminiMessage gemini_message(const std::optional<Json>& type, const std::optional<Json>& stamp,
                             const std::optional<Json>& model, const std::optional<Json>& tokens) {
  GeminiMessage m;
  const std::string* t = text_of(type);
  m.reply = t != nullptr && *t == "gemini";
  if (!m.reply) return m;
  if (const std::string* s = text_of(stamp)) m.when = parse_iso8601(*s);
  if (const std::string* name = text_of(model)) m.model = *name;
  if (tokens) {
    TokenCounts c;
    const std::uint64_t cached = num(*tokens, "cached");
    c.input = net_input(num(*tokens, "input"), cached);
    c.output = sat::add(num(*tokens, "output"), num(*tokens, "thoughts"));
    c.cache_read = cached;
    m.counts = c;
  }
  return m;
}

std::optional<Json> gemini_member(const Json& v, const char* key) {
  const auto it = v.find(key);
  if (it == v.end()) return std::nullopt;
  return *it;
}

GeminiMessage gemini_of(const Json& message) {
  if (!message.is_object()) return {};
  return gemini_message(gemini_member(message, "type"), gemini_member(message, "timestamp"),
                        gemini_member(message, "model"), gemini_member(message, "tokens"));
}

enum GeminiField : std::size_t { kSet, kType, kId, kSession, kTimestamp, kModel, kTokens };
const std::vector<json::MemberPath>& gemini_fields() {
  static const std::vector<json::MemberPath> kFields = {
      {"$set"}, {"type"}, {"id"}, {"sessionId"}, {"timestamp"}, {"model"}, {"tokens"},
  };
  return kFields;
}

// The messages of one chat file keyed by id, in file order, with the chat's session id when it
// names one.
struct GeminiChat {
  std::vector<std::pair<std::string, GeminiMessage>> messages;
  std::optional<std::string> session_id;

  void add(const Json& message) {
    if (const std::string* id = text_member(message, "id")) messages.emplace_back(*id, gemini_of(message));
  }
};

Read<GeminiChat> gemini_json(const stdfs::path& file, std::string_view text) {
  auto doc = parse_whole(file, text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  GeminiChat chat;
  if (const std::string* sid = text_member(*doc, "sessionId")) chat.session_id = *sid;
  if (doc->is_object()) {
    const auto messages = doc->find("messages");
    if (messages != doc->end() && messages->is_array()) {
      for (const Json& m : *messages) chat.add(m);
    }
  }
  return chat;
}

Read<GeminiChat> gemini_jsonl(const stdfs::path& file) {
  GeminiChat chat;
  auto walked = each_json_line(file, {}, [&](std::string_view line, json::Tail tail) -> LineTaken {
    const auto rec = json::pick(line, gemini_fields(), tail);
    if (!rec) return false;
    const auto& r = *rec;
    if (r[kSet]) {
      if (r[kSet]->is_object()) {
        const auto messages = r[kSet]->find("messages");
        if (messages != r[kSet]->end() && messages->is_array()) {
          for (const Json& m : *messages) chat.add(m);
        }
      }
    } else if (r[kType] && r[kId]) {
      if (const std::string* id = text_of(r[kId])) {
        chat.messages.emplace_back(*id, gemini_message(r[kType], r[kTimestamp], r[kModel], r[kTokens]));
      }
    } else if (!chat.session_id) {
      if (const std::string* sid = text_of(r[kSession])) chat.session_id = *sid;
    }
    return true;
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return chat;
}

}  // namespace

std::vector<std::vector<stdfs::path>> units(const stdfs::path& home) {
  std::vector<stdfs::path> files;
  for (const auto& project : subfolders(home / ".gemini" / "tmp")) {
    if (is_there(project / ".project_root")) files.push_back(project / ".project_root");
    for (const auto& chat : own_list(project / "chats")) {
      if (gemini_chat(chat)) files.push_back(chat);
    }
  }
  if (is_there(home / ".gemini" / "projects.json")) files.push_back(home / ".gemini" / "projects.json");
  if (files.empty()) return {};
  return {std::move(files)};
}

Read<std::vector<SessionUsage>> parse(const std::vector<stdfs::path>& unit) {
  std::map<std::string, std::string> folders;  // project folder name -> its root
  for (const auto& file : unit) {
    if (file.filename() != ".project_root") continue;
    auto text = read(file);
    if (!text) return std::unexpected(std::move(text.error()));
    folders[name_of(file.parent_path())] = std::string(text::trim(*text));
  }
  for (const auto& file : unit) {
    if (file.filename() != "projects.json") continue;
    auto text = read(file);
    if (!text) return std::unexpected(std::move(text.error()));
    auto doc = parse_whole(file, *text);
    if (!doc) return std::unexpected(std::move(doc.error()));
    const auto projects = doc->is_object() ? doc->find("projects") : doc->end();
    if (projects == doc->end() || !projects->is_object()) continue;
    for (const auto& [root, name] : projects->items()) {
      if (name.is_string()) folders.try_emplace(name.get<std::string>(), root);
    }
  }
  std::map<std::string, GeminiMessage> messages;
  for (const auto& file : unit) {
    if (!gemini_chat(file)) continue;
    Read<GeminiChat> chat;
    if (file.extension() == ".json") {
      auto text = read(file);
      if (!text) return std::unexpected(std::move(text.error()));
      chat = gemini_json(file, *text);
    } else {
      chat = gemini_jsonl(file);
    }
    if (!chat) return std::unexpected(std::move(chat.error()));
    const std::string session_id =
        chat->session_id ? std::move(*chat->session_id) : text::lossy_utf8(file.stem().native());
    const auto folder = folders.find(name_of(file.parent_path().parent_path()));
    const std::string cwd = folder != folders.end() ? folder->second : std::string();
    for (auto& [id, message] : chat->messages) {
      message.session_id = session_id;
      message.cwd = cwd;
      messages.insert_or_assign(std::move(id), std::move(message));
    }
  }
  SessionMap sessions;
  for (const auto& [id, m] : messages) {
    if (!m.reply || !m.counts) continue;
    if (!m.when) {
      note_unreadable_time();
      continue;
    }
    session_ledger(sessions, m.session_id, m.cwd).put(*m.when, m.model, *m.counts, true);
  }
  return into_sessions("gemini", std::move(sessions));
}

}  // namespace talvo::usage::gemini
