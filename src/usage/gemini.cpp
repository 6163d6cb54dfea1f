#include "usage/gemini.h"

#include <algorithm>
#include <cstdint>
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

// What counting needs of one message; its session and folder are its chat's, its model's name is
// one of the unit's.
struct GeminiMessage {
  bool reply = false;    // "type" is "gemini"
  bool timed = false;    // `when` read
  bool counted = false;  // it has "tokens"
  std::uint32_t model = 0;
  std::int64_t when = 0;
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cache_read = 0;
};

bool gemini_chat(const stdfs::path& p) { return p.extension() == ".json" || p.extension() == ".jsonl"; }

// The names of the models the unit's messages name, each once; "" first.
class ModelNames {
 public:
  std::uint32_t of(Json* model) {
    if (model == nullptr || !model->is_string()) return 0;
    std::string& name = model->get_ref<std::string&>();
    if (names_[last_] == name) return last_;
    const auto it = std::find(names_.begin(), names_.end(), name);
    last_ = static_cast<std::uint32_t>(it - names_.begin());
    if (it == names_.end()) names_.push_back(std::move(name));
    return last_;
  }
  const std::string& operator[](std::uint32_t i) const { return names_[i]; }

 private:
  std::vector<std::string> names_{std::string()};
  std::uint32_t last_ = 0;
};

// The message's counted parts.
GeminiMessage gemini_message(ModelNames& models, const Json* type, const Json* stamp, Json* model,
                             const Json* tokens) {
  GeminiMessage m;
  m.reply = type != nullptr && type->is_string() && type->get_ref<const std::string&>() == "gemini";
  if (!m.reply) return m;
  if (stamp != nullptr && stamp->is_string()) {
    if (const auto when = parse_iso8601(stamp->get_ref<const std::string&>())) {
      m.timed = true;
      m.when = *when;
    }
  }
  m.model = models.of(model);
  if (tokens != nullptr) {
    const std::uint64_t cached = num(*tokens, "cached");
    m.counted = true;
    m.input = net_input(num(*tokens, "input"), cached);
    m.output = sat::add(num(*tokens, "output"), num(*tokens, "thoughts"));
    m.cache_read = cached;
  }
  return m;
}

Json* present(std::optional<Json>& v) { return v ? &*v : nullptr; }

enum GeminiField : std::size_t { kSet, kType, kId, kSession, kTimestamp, kModel, kTokens };
const std::vector<json::MemberPath>& gemini_fields() {
  static const std::vector<json::MemberPath> kFields = {
      {"$set"}, {"type"}, {"id"}, {"sessionId"}, {"timestamp"}, {"model"}, {"tokens"},
  };
  return kFields;
}

// One message of the unit: its id, the chat it came from (an index into the unit's chats) and its
// counted parts.
struct GeminiEntry {
  std::string id;
  std::uint32_t chat = 0;
  GeminiMessage message;
};

// The messages of the unit in the order read (files in turn, each in file order), and the chats'
// session ids and folders.
struct GeminiUnit {
  struct Chat {
    std::string session_id;
    std::string cwd;
  };
  std::vector<Chat> chats;
  std::vector<GeminiEntry> messages;
  ModelNames models;

  void add(std::string id, GeminiMessage message) {
    messages.push_back({std::move(id), static_cast<std::uint32_t>(chats.size()), std::move(message)});
  }
  // A message object of a whole chat or of a "$set" line.
  void add(Json& message) {
    if (!message.is_object()) return;
    const auto id = message.find("id");
    if (id == message.end() || !id->is_string()) return;
    const auto member = [&](const char* key) -> Json* {
      const auto it = message.find(key);
      return it == message.end() ? nullptr : &*it;
    };
    add(std::move(id->get_ref<std::string&>()),
        gemini_message(models, member("type"), member("timestamp"), member("model"), member("tokens")));
  }
  void add_all(Json& messages_of) {
    if (!messages_of.is_object()) return;
    const auto messages_at = messages_of.find("messages");
    if (messages_at == messages_of.end() || !messages_at->is_array()) return;
    for (Json& m : *messages_at) add(m);
  }
};

// Adds the messages of one whole chat file; the chat's session id when it names one.
Read<std::optional<std::string>> gemini_json(GeminiUnit& unit, const stdfs::path& file,
                                             std::string_view text) {
  auto doc = parse_whole(file, text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  std::optional<std::string> session_id;
  if (const std::string* sid = text_member(*doc, "sessionId")) session_id = *sid;
  unit.add_all(*doc);
  return session_id;
}

// Adds the messages of one chat file of lines; the chat's session id when it names one.
Read<std::optional<std::string>> gemini_jsonl(GeminiUnit& unit, const stdfs::path& file) {
  std::optional<std::string> session_id;
  auto walked = each_json_line(file, {}, [&](std::string_view line, json::Tail tail) -> LineTaken {
    auto rec = json::pick(line, gemini_fields(), tail);
    if (!rec) return false;
    auto& r = *rec;
    if (r[kSet]) {
      unit.add_all(*r[kSet]);
    } else if (r[kType] && r[kId]) {
      if (r[kId]->is_string()) {
        unit.add(std::move(r[kId]->get_ref<std::string&>()),
                 gemini_message(unit.models, present(r[kType]), present(r[kTimestamp]), present(r[kModel]),
                                present(r[kTokens])));
      }
    } else if (!session_id) {
      if (const std::string* sid = text_of(r[kSession])) session_id = *sid;
    }
    return true;
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return session_id;
}

// The first 8 bytes of an id as a number that orders as the texts do (a shorter id padded with 0).
std::uint64_t id_prefix(std::string_view id) {
  std::uint64_t out = 0;
  for (std::size_t i = 0; i < 8; ++i)
    out = out << 8 | (i < id.size() ? static_cast<unsigned char>(id[i]) : 0U);
  return out;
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
  GeminiUnit gathered;
  for (const auto& file : unit) {
    if (!gemini_chat(file)) continue;
    Read<std::optional<std::string>> session_id;
    if (file.extension() == ".json") {
      auto text = read(file);
      if (!text) return std::unexpected(std::move(text.error()));
      session_id = gemini_json(gathered, file, *text);
    } else {
      session_id = gemini_jsonl(gathered, file);
    }
    if (!session_id) return std::unexpected(std::move(session_id.error()));
    const auto folder = folders.find(name_of(file.parent_path().parent_path()));
    gathered.chats.push_back({*session_id ? std::move(**session_id) : text::lossy_utf8(file.stem().native()),
                              folder != folders.end() ? folder->second : std::string()});
  }
  // Messages are gathered by id, the later file and line winning, and counted in order of id.
  const auto& all = gathered.messages;
  struct Place {
    std::uint64_t prefix;  // the id's first 8 bytes, in the order of the id's text
    std::uint32_t at;
  };
  std::vector<Place> order(all.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = {id_prefix(all[i].id), i};
  std::sort(order.begin(), order.end(), [&](const Place& a, const Place& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const int by_id = all[a.at].id.compare(all[b.at].id);
    return by_id != 0 ? by_id < 0 : a.at < b.at;
  });
  SessionMap sessions;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const GeminiEntry& e = all[order[i].at];
    if (i + 1 < order.size() && order[i + 1].prefix == order[i].prefix && all[order[i + 1].at].id == e.id)
      continue;
    const GeminiMessage& m = e.message;
    if (!m.reply || !m.counted) continue;
    if (!m.timed) {
      note_unreadable_time();
      continue;
    }
    const auto& c = gathered.chats[e.chat];
    TokenCounts counts;
    counts.input = m.input;
    counts.output = m.output;
    counts.cache_read = m.cache_read;
    session_ledger(sessions, c.session_id, c.cwd).put(m.when, gathered.models[m.model], counts, true);
  }
  return into_sessions("gemini", std::move(sessions));
}

}  // namespace talvo::usage::gemini
