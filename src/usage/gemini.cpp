#include "usage/gemini.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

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
  std::uint32_t of(json::View model) {
    const auto name = model.text();
    return name ? of(*name) : 0;
  }
  std::uint32_t of(std::string_view name) {
    if (names_[last_] == name) return last_;
    const auto it = std::find(names_.begin(), names_.end(), name);
    last_ = static_cast<std::uint32_t>(it - names_.begin());
    if (it == names_.end()) names_.emplace_back(name);
    return last_;
  }
  const std::string& operator[](std::uint32_t i) const { return names_[i]; }

 private:
  std::vector<std::string> names_{std::string()};
  std::uint32_t last_ = 0;
};

// The views of one message that counting reads.
struct GeminiViews {
  json::View type, stamp, model, tokens, cached, input, output, thoughts;

  // Those of a message object of a whole chat or of a "$set" line.
  static GeminiViews of(json::View message) {
    const json::View tokens = message["tokens"];
    return {message["type"],  message["timestamp"], message["model"], tokens,
            tokens["cached"], tokens["input"],      tokens["output"], tokens["thoughts"]};
  }
};

// The message's counted parts.
GeminiMessage gemini_message(ModelNames& models, const GeminiViews& v) {
  GeminiMessage m;
  m.reply = v.type.text() == "gemini";
  if (!m.reply) return m;
  if (const auto text = v.stamp.text()) {
    if (const auto when = parse_iso8601(*text)) {
      m.timed = true;
      m.when = *when;
    }
  }
  m.model = models.of(v.model);
  if (v.tokens) {
    const std::uint64_t cached = count_of(v.cached);
    m.counted = true;
    m.input = net_input(count_of(v.input), cached);
    m.output = sat::add(count_of(v.output), count_of(v.thoughts));
    m.cache_read = cached;
  }
  return m;
}

enum GeminiField : std::size_t {
  kSet,
  kType,
  kId,
  kSession,
  kTimestamp,
  kModel,
  kTokens,
  kCached,
  kInput,
  kOutput,
  kThoughts
};
const std::vector<json::MemberPath>& gemini_fields() {
  static const std::vector<json::MemberPath> kFields = {
      {"$set"},
      {"type"},
      {"id"},
      {"sessionId"},
      {"timestamp"},
      {"model"},
      {"tokens"},
      {"tokens", "cached"},
      {"tokens", "input"},
      {"tokens", "output"},
      {"tokens", "thoughts"},
  };
  return kFields;
}

// The picker of those members, kept on each thread that reads.
json::Picker& gemini_picker() {
  thread_local json::Picker picker(gemini_fields());
  return picker;
}

// One message of the unit: where its id lies in the unit's ids, the chat it came from (an index
// into the unit's chats) and, for a reply with tokens, where its counted parts lie.
struct GeminiEntry {
  static constexpr std::uint32_t kUncounted = UINT32_MAX;
  std::uint64_t id_at = 0;
  std::uint32_t id_size = 0;
  std::uint32_t chat = 0;
  std::uint32_t counted = kUncounted;
};

// The messages of the unit in the order read (files in turn, each in file order), their ids one
// after another in one text, and the chats' session ids and folders.
struct GeminiUnit {
  struct Chat {
    std::string session_id;
    std::string cwd;
  };
  std::vector<Chat> chats;
  std::vector<GeminiEntry> messages;
  std::vector<GeminiMessage> counted;  // of the replies with tokens
  std::string ids;
  ModelNames models;

  std::string_view id_of(const GeminiEntry& e) const {
    return std::string_view(ids).substr(e.id_at, e.id_size);
  }

  void add(std::string_view id, const GeminiMessage& message) {
    std::uint32_t at = GeminiEntry::kUncounted;
    if (message.reply && message.counted) {
      at = static_cast<std::uint32_t>(counted.size());
      counted.push_back(message);
    }
    messages.push_back(
        {ids.size(), static_cast<std::uint32_t>(id.size()), static_cast<std::uint32_t>(chats.size()), at});
    ids.append(id);
  }
  // A message object of a whole chat or of a "$set" line.
  void add(json::View message) {
    const auto id = message["id"].text();
    if (!id) return;
    add(*id, gemini_message(models, GeminiViews::of(message)));
  }
  void add_all(json::View messages_of) {
    for (const json::View m : messages_of["messages"].items()) add(m);
  }
  // Appends the messages of one chat read alone, as if they had been read here after the others.
  void take(const GeminiUnit& chat) {
    const std::uint64_t id_base = ids.size();
    const auto counted_base = static_cast<std::uint32_t>(counted.size());
    for (GeminiMessage m : chat.counted) {
      m.model = models.of(chat.models[m.model]);
      counted.push_back(m);
    }
    for (GeminiEntry e : chat.messages) {
      e.id_at += id_base;
      e.chat = static_cast<std::uint32_t>(chats.size());
      if (e.counted != GeminiEntry::kUncounted) e.counted += counted_base;
      messages.push_back(e);
    }
    ids.append(chat.ids);
  }
};

// What the read of one chat file gave: its messages, and its session id when it names one.
struct ChatRead {
  Read<std::optional<std::string>> session_id;
  GeminiUnit messages;
};

// Adds the messages of one whole chat file; the chat's session id when it names one.
Read<std::optional<std::string>> gemini_json(GeminiUnit& unit, const stdfs::path& file,
                                             std::string_view text) {
  auto doc = parse_whole(file, text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  std::optional<std::string> session_id;
  if (const std::string* sid = text_member(*doc, "sessionId")) session_id = *sid;
  unit.add_all(json::View::of(*doc));
  return session_id;
}

// Adds the messages of one chat file of lines; the chat's session id when it names one.
Read<std::optional<std::string>> gemini_jsonl(GeminiUnit& unit, json::Picker& picker,
                                              const stdfs::path& file) {
  std::optional<std::string> session_id;
  auto walked = each_json_line(file, {}, [&](std::string_view line, json::Tail tail) -> LineTaken {
    const auto rec = picker.pick(line, tail);
    if (!rec) return false;
    const auto& r = *rec;
    if (r[kSet]) {
      unit.add_all(r[kSet]);
    } else if (r[kType] && r[kId]) {
      if (const auto id = r[kId].text())
        unit.add(*id, gemini_message(unit.models, {r[kType], r[kTimestamp], r[kModel], r[kTokens], r[kCached],
                                                   r[kInput], r[kOutput], r[kThoughts]}));
    } else if (!session_id) {
      if (const auto sid = r[kSession].text()) session_id = std::string(*sid);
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
  // The chats are read each alone (several at once when they are large), then gathered in order.
  std::vector<const stdfs::path*> chats;
  std::uint64_t bytes = 0;
  for (const auto& file : unit) {
    if (!gemini_chat(file)) continue;
    chats.push_back(&file);
    std::error_code ec;
    const std::uintmax_t size = stdfs::file_size(file, ec);
    if (!ec) bytes = sat::add(bytes, static_cast<std::uint64_t>(size));
  }
  std::vector<ChatRead> reads(chats.size());
  read_files_at_once(chats.size(), bytes, [&](std::size_t k) {
    const stdfs::path& file = *chats[k];
    ChatRead& r = reads[k];
    if (file.extension() == ".json") {
      auto text = read(file);
      if (!text) {
        r.session_id = std::unexpected(std::move(text.error()));
        return;
      }
      r.session_id = gemini_json(r.messages, file, *text);
    } else {
      r.session_id = gemini_jsonl(r.messages, gemini_picker(), file);
    }
  });
  GeminiUnit gathered;
  for (std::size_t k = 0; k < chats.size(); ++k) {
    const stdfs::path& file = *chats[k];
    auto& session_id = reads[k].session_id;
    if (!session_id) return std::unexpected(std::move(session_id.error()));
    gathered.take(reads[k].messages);
    reads[k].messages = GeminiUnit();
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
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = {id_prefix(gathered.id_of(all[i])), i};
  std::sort(order.begin(), order.end(), [&](const Place& a, const Place& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const int by_id = gathered.id_of(all[a.at]).compare(gathered.id_of(all[b.at]));
    return by_id != 0 ? by_id < 0 : a.at < b.at;
  });
  SessionMap sessions;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const GeminiEntry& e = all[order[i].at];
    if (i + 1 < order.size() && order[i + 1].prefix == order[i].prefix &&
        gathered.id_of(all[order[i + 1].at]) == gathered.id_of(e))
      continue;
    if (e.counted == GeminiEntry::kUncounted) continue;
    const GeminiMessage& m = gathered.counted[e.counted];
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
