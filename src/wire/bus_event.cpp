/*
 * Turns stored JSON into events and events back into JSON, taking older layouts on the way in and
 * writing one on the way out. Both readers, the Json one and the simdjson one, fill a BusEventWire
 * and end in convert, which merges the older top-level ids and payload into subject and data. The
 * turn-report mark stays outside the event's value: to_line adds it and parse restores it, while
 * to_ojson, from_value and the readers of embedded events leave it out. Summaries, project ids and
 * the reference of an older source are derived from the event's data.
 */
#include "wire/bus_event.h"

#include <algorithm>

#include "base/common/text.h"
#include "base/json/json_fields.h"
#include "wire/bus_event_dom.h"
#include "wire/notes.h"

namespace talvo::bus {
namespace {

// Counts characters, not bytes, and includes the ellipsis that a cut adds.
constexpr std::size_t kSummaryChars = 200;

// White-space runs of a trimmed line become one space.
std::string collapse_spaces(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  bool gap = false;
  for (std::size_t i = 0; i < line.size();) {
    // decode_one moves i past the character it reads, so the bytes from start to i are that one
    // character and are copied unchanged.
    const std::size_t start = i;
    const char32_t c = text::decode_one(line, i);
    if (text::is_unicode_space(c)) {
      gap = true;
      continue;
    }
    // A space is written only once another character follows, so a trailing run adds nothing, and
    // the empty check drops a leading one: "a \t b " gives "a b".
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out.append(line.substr(start, i - start));
  }
  return out;
}

// The pointer leads into v and holds only while v lives unchanged. Null stands alike for a
// non-object, an absent key and a value that is not text.
const std::string* text_at(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// Treats empty text as absent, so that legacy_ref_id never builds a reference such as "#7" from an
// empty repo.
const std::string* non_empty_text_at(const Json& v, std::string_view key) {
  const std::string* s = text_at(v, key);
  return s != nullptr && !s->empty() ? s : nullptr;
}

const Json* member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// clang-format off
constexpr auto kEventSource = json::record<EventSource>(
    "struct EventSource",
    json::req("kind", &EventSource::kind),
    json::opt("provider", &EventSource::provider),
    json::opt("ref", &EventSource::ref),
    json::opt("agent_id", &EventSource::agent_id));

constexpr auto kEventSubject = json::record<EventSubject>(
    "struct EventSubject",
    json::def_nonempty("project_ids", &EventSubject::project_ids),
    json::opt("task_id", &EventSubject::task_id),
    json::opt("run_id", &EventSubject::run_id),
    json::opt("node_id", &EventSubject::node_id));
// clang-format on

}  // namespace

OJson EventSource::to_ojson() const { return kEventSource.to_ojson(*this); }
void decode(const Json& v, EventSource& out, json::Reader& r) { kEventSource.decode(v, out, r); }

OJson EventSubject::to_ojson() const { return kEventSubject.to_ojson(*this); }
void decode(const Json& v, EventSubject& out, json::Reader& r) { kEventSubject.decode(v, out, r); }

namespace {

// The source as read: an object, or a bare word of the older layout.
struct SourceWire {
  std::optional<EventSource> object;
  std::string word;
};

void decode(const Json& v, SourceWire& out, json::Reader& r) {
  if (v.is_string()) {
    out.word = v.get_ref<const std::string&>();
    return;
  }
  if (!v.is_object()) return r.fail("data did not match any variant of untagged enum SourceWire");
  EventSource s;
  decode(v, s, r);
  // Set only after a clean read; convert takes a missing object to mean the bare-word layout.
  if (r.ok()) out.object = std::move(s);
}

// What a log line or an embedded event holds before it is converted.
struct BusEventWire {
  std::string id;
  std::uint64_t ts = 0;
  std::string topic;
  SourceWire source;
  std::optional<EventSubject> subject;
  std::optional<std::string> dedup_key;
  std::optional<std::string> summary;
  std::optional<Json> data;
  // The older layout's places for the ids and the data. convert turns to each only where subject
  // or data gives no value.
  std::optional<std::string> run_id;
  std::optional<std::string> node_id;
  std::optional<std::string> task_id;
  std::optional<Json> payload;
  std::optional<bool> turn_report;
};

// clang-format off
constexpr auto kBusEventWire = json::record<BusEventWire>(
    "struct BusEventWire",
    json::req("id", &BusEventWire::id),
    json::req("ts", &BusEventWire::ts),
    json::req("topic", &BusEventWire::topic),
    json::req("source", &BusEventWire::source),
    json::opt("subject", &BusEventWire::subject),
    json::opt("dedup_key", &BusEventWire::dedup_key),
    json::opt("summary", &BusEventWire::summary),
    json::opt("data", &BusEventWire::data),
    json::opt("run_id", &BusEventWire::run_id),
    json::opt("node_id", &BusEventWire::node_id),
    json::opt("task_id", &BusEventWire::task_id),
    json::opt("payload", &BusEventWire::payload),
    json::opt("turn_report", &BusEventWire::turn_report));
// clang-format on

void decode(const Json& v, BusEventWire& out, json::Reader& r) { kBusEventWire.decode(v, out, r); }

// The older layout's bare source word, mapped with the topic and the subject read so far.
EventSource legacy_source(std::string_view word, std::string_view topic, const EventSubject& subject,
                          const Json& payload) {
  const auto ref = legacy_ref_id(payload);
  // The topic outweighs the word: "cli" with topic "github.push" still gives an integration
  // source, and with "github.issue.opened" a task source whose provider is "github". integration()
  // does not fit here, as it takes a plain string and ref may be none.
  if (word == "github" || topic.starts_with("github.")) {
    EventSource s = topic.starts_with("github.issue.") || topic.starts_with("task.")
                        ? EventSource::task("github", ref)
                        : EventSource{"integration", "github", ref, std::nullopt};
    return s;
  }
  if (word == "cli") return EventSource::cli();
  if (word == "user") return EventSource::user();
  if (word == "task") return EventSource::task(std::nullopt, ref);
  if (word == "flow" || word == "runtime") {
    if (topic.starts_with("task.")) return EventSource::task(std::nullopt, ref);
    return EventSource::flow(std::nullopt, ref);
  }
  // Any other word is taken as an agent id, of a flow when the subject has a run id and of the
  // command line otherwise. The subject must therefore be complete before this function is called.
  if (subject.run_id) return EventSource::flow(std::string(word), ref);
  return EventSource::cli(std::string(word));
}

// The order of steps matters. Data is settled first, because the task id, project ids, source and
// summary can all come from it; then the subject, because legacy_source looks at its run id; and
// the topic is moved out only after that call has read it. For example, source "alice" with
// top-level run_id "r1" and payload {"task_id":"t1"} becomes a flow source with agent id "alice"
// and a subject holding "r1" and "t1".
BusEvent convert(BusEventWire w) {
  BusEvent e;
  // Null counts as absent, so a null data beside a filled payload takes the payload. With neither,
  // data keeps its default.
  if (w.data && !w.data->is_null()) {
    e.data = std::move(*w.data);
  } else if (w.payload && !w.payload->is_null()) {
    e.data = std::move(*w.payload);
  }
  e.subject = w.subject ? std::move(*w.subject) : EventSubject{};
  if (!e.subject.run_id) e.subject.run_id = std::move(w.run_id);
  if (!e.subject.node_id) e.subject.node_id = std::move(w.node_id);
  // The subject's own id wins, then the top-level one, then a "task_id" in the data, if it is
  // text.
  if (!e.subject.task_id) {
    if (w.task_id) {
      e.subject.task_id = std::move(w.task_id);
    } else if (const std::string* t = text_at(e.data, "task_id")) {
      e.subject.task_id = *t;
    }
  }
  // Runs for the current layout too. Ids already in the subject are not added again, so reading a
  // written event back does not grow the list.
  collect_project_ids(e.subject, e.data);
  e.source = w.source.object ? std::move(*w.source.object)
                             : legacy_source(w.source.word, w.topic, e.subject, e.data);
  // A summary that is present is kept even when empty; only an absent one is derived from the
  // data.
  e.summary = w.summary ? std::move(*w.summary) : BusEvent::summarize_data(e.data);
  e.id = std::move(w.id);
  e.ts = w.ts;
  e.topic = std::move(w.topic);
  e.dedup_key = std::move(w.dedup_key);
  return e;
}

}  // namespace

EventSource EventSource::cli(std::optional<std::string> agent_id) {
  // The braces fill the fields by position: kind, provider, ref, agent_id. The last three are all
  // optional text, so swapped values would still compile.
  return EventSource{"cli", std::nullopt, std::nullopt, std::move(agent_id)};
}

EventSource EventSource::user(std::optional<std::string> agent_id) {
  return EventSource{"user", std::nullopt, std::nullopt, std::move(agent_id)};
}

EventSource EventSource::flow(std::optional<std::string> agent_id, std::optional<std::string> ref) {
  return EventSource{"flow", std::nullopt, std::move(ref), std::move(agent_id)};
}

EventSource EventSource::task(std::optional<std::string> provider, std::optional<std::string> ref,
                              std::optional<std::string> agent_id) {
  return EventSource{"task", std::move(provider), std::move(ref), std::move(agent_id)};
}

EventSource EventSource::integration(std::string provider, std::string ref) {
  return EventSource{"integration", std::move(provider), std::move(ref), std::nullopt};
}

namespace {

// Written only: events are read through their wire form, which also takes the older layouts.
// clang-format off
constexpr auto kBusEvent = json::record<BusEvent>(
    "struct BusEvent",
    json::req("id", &BusEvent::id),
    json::req("ts", &BusEvent::ts),
    json::req("topic", &BusEvent::topic),
    json::req("source", &BusEvent::source),
    json::req("subject", &BusEvent::subject),
    json::opt("dedup_key", &BusEvent::dedup_key),
    json::req("summary", &BusEvent::summary),
    json::req("data", &BusEvent::data));
// clang-format on

}  // namespace

OJson BusEvent::to_ojson() const { return kBusEvent.to_ojson(*this); }

std::string BusEvent::to_line() const {
  OJson line = to_ojson();
  // A mark of false is written as well, since it makes is_turn_report answer no without looking at
  // the event's shape.
  if (turn_report) line["turn_report"] = *turn_report;
  return json::dump(line);
}

std::string BusEvent::to_pretty() const { return json::dump_pretty(to_ojson()); }

Json BusEvent::to_json() const {
  // A Json object keeps its keys sorted whatever order they are inserted in.
  return Json(to_ojson());
}

Result<BusEvent> BusEvent::parse(std::string_view text) {
  auto wire = json::from_str<BusEventWire>(text);
  if (!wire) return fail(std::move(wire.error()));
  // convert does not carry the mark over, so it is taken from the wire form here and set on the
  // result. Without this, a mark in the log would be lost on reading.
  std::optional<bool> mark = wire->turn_report;
  BusEvent event = convert(std::move(*wire));
  event.turn_report = mark;
  return event;
}

// A "turn_report" key in the value is read but dropped, which leaves is_turn_report to judge the
// result by its shape.
Result<BusEvent> BusEvent::from_value(const Json& v) {
  auto wire = json::from_value<BusEventWire>(v);
  if (!wire) return fail(std::move(wire.error()));
  return convert(std::move(*wire));
}

std::string BusEvent::summarize(std::string_view input) {
  std::string_view rest = notes::strip(input);
  while (!rest.empty()) {
    const auto eol = rest.find('\n');
    const std::string_view line = text::trim(rest.substr(0, eol));
    // On the last line eol is npos: substr above then takes all that is left, and rest becomes
    // empty here, which ends the loop.
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    if (line.empty()) continue;
    std::string collapsed = collapse_spaces(line);
    if (text::char_count(collapsed) <= kSummaryChars) return collapsed;
    // A line of 250 characters gives 199 and the ellipsis, 200 in all, or one fewer when the cut
    // falls just after a space.
    std::string cut(text::trim_end(text::take_chars(collapsed, kSummaryChars - 1)));
    cut += "\u2026";
    return cut;
  }
  return {};
}

std::string BusEvent::summarize_data(const Json& payload) {
  // Keys are tried in this order, and one whose text summarizes to nothing is passed over:
  // {"summary":" ","title":"Fix login"} gives "Fix login".
  for (std::string_view key : {"summary", "text", "reason", "title"}) {
    if (const std::string* s = text_at(payload, key)) {
      if (auto out = summarize(*s); !out.empty()) return out;
    }
  }
  if (const Json* item = member(payload, "work_item")) {
    if (const std::string* title = text_at(*item, "title")) return summarize(*title);
  }
  return {};
}

Draft turn_report(std::string agent_id, std::string waiter, std::string text, std::string outcome) {
  Draft draft;
  draft.topic = "message";
  draft.source = EventSource::cli(std::move(agent_id));
  // Has to come before the text is moved into data on the next line.
  draft.summary = BusEvent::summarize(text);
  draft.data = Json{{"to", std::move(waiter)}, {"text", std::move(text)}, {"notify", std::move(outcome)}};
  draft.turn_report = true;
  return draft;
}

bool is_turn_report(const BusEvent& event) {
  if (event.turn_report) return *event.turn_report;
  // Without a mark, the event must have the shape that turn_report builds. The size test together
  // with the three text tests rules out further keys, so data with an added "task_id" is not a
  // report.
  return event.topic == "message" && event.source.kind == "cli" && event.source.agent_id &&
         !event.source.provider && !event.source.ref && event.subject == EventSubject{} && !event.dedup_key &&
         event.data.is_object() && event.data.size() == 3 && text_at(event.data, "to") != nullptr &&
         text_at(event.data, "text") != nullptr && text_at(event.data, "notify") != nullptr;
}

// Appends in order of first appearance, skipping empty ids and repeats: a subject holding "a",
// with project_ids ["b","a",""] and project_id "c", ends with a, b, c.
void collect_project_ids(EventSubject& subject, const Json& payload) {
  auto add = [&](const std::string& id) {
    if (id.empty() || std::ranges::find(subject.project_ids, id) != subject.project_ids.end()) return;
    subject.project_ids.push_back(id);
  };
  if (const Json* ids = member(payload, "project_ids"); ids != nullptr && ids->is_array()) {
    for (const auto& v : *ids) {
      if (v.is_string()) add(v.get_ref<const std::string&>());
    }
  }
  if (const std::string* id = text_at(payload, "project_id")) add(*id);
}

// Repo "o/r" with item id "12" gives "o/r#12", and either one alone gives just itself. An item id
// stored as a number is not text and counts as missing, which leaves "o/r".
std::optional<std::string> legacy_ref_id(const Json& payload) {
  const std::string* repo = non_empty_text_at(payload, "repo");
  const Json* item = member(payload, "work_item");
  const std::string* item_id = item != nullptr ? non_empty_text_at(*item, "id") : nullptr;
  if (repo != nullptr && item_id != nullptr) return *repo + "#" + *item_id;
  if (repo != nullptr) return *repo;
  if (item_id != nullptr) return *item_id;
  return std::nullopt;
}

void decode(const Json& v, BusEvent& out, json::Reader& r) {
  BusEventWire wire;
  decode(v, wire, r);
  // After a failed read the wire form may be half filled, so out is left as it was.
  if (r.ok()) out = convert(std::move(wire));
}

// ---------------------------------------------------------------------------------------------
// Quick reading (base/json/json_dom.h)

using json::dom::Element;

bool read_parsed(Element v, EventSource& out) { return kEventSource.read_parsed(v, out); }
bool read_parsed(Element v, EventSubject& out) { return kEventSubject.read_parsed(v, out); }

namespace {

bool read_parsed(Element v, SourceWire& out) {
  std::string_view word;
  // The view points into the parser's memory, so the word is copied. A value that is not text
  // fails here and is tried as an object.
  if (v.get_string().get(word) == simdjson::SUCCESS) {
    out.word.assign(word);
    return true;
  }
  if (!v.is_object()) return false;
  EventSource s;
  if (!read_parsed(v, s)) return false;
  out.object = std::move(s);
  return true;
}

}  // namespace

// Shares the field table and convert with the Json reader, so a field added to both reaches events
// read either way. On false, out is unchanged.
bool read_parsed(Element v, BusEvent& out) {
  BusEventWire wire;
  if (!kBusEventWire.read_parsed(v, wire)) return false;
  out = convert(std::move(wire));
  return true;
}

}  // namespace talvo::bus
