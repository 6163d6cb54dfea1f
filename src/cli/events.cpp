/*
 * Turns the words of the event commands into params, sends one request through the given `Call`
 * and renders the answer as text. Emitting and listing first take the caller's agent or run from
 * the environment, then parse, call and format; a parse error or failed call returns at once, so
 * bad arguments cost no request. The formatters read answers through the small member lookups at
 * the top, which give nothing for a missing or mistyped member, so an incomplete event still
 * prints with blanks or fallbacks. The summary and source descriptions also serve the run views in
 * cli/flow_ops.cpp.
 */
#include "cli/events.h"

#include <charconv>
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/common/text.h"
#include "cli/args.h"
#include "cli/commands.h"
#include "cli/conn.h"

namespace talvo::cli {
namespace {

// A string member, or nothing when `v` is no object or the member is missing or no string.
const std::string* text_member_ptr(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return nullptr;
  // The pointer refers into `v`, so a caller that goes on to move or change `v` must copy the
  // string first.
  return &it->get_ref<const std::string&>();
}

// An empty string counts as missing, which lets callers chain one source after another until one
// has text.
std::optional<std::string> nonempty_text_member(const Json& v, std::string_view key) {
  const std::string* s = text_member_ptr(v, key);
  if (s == nullptr || s->empty()) return std::nullopt;
  return *s;
}

// Only absence gives nullptr: a member that is present but null gives a pointer to that null, so
// callers that care test it themselves.
const Json* find_member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// The node an event belongs to: the subject's node, else the older top-level one.
std::optional<std::string> event_node_id(const Json& event) {
  // A subject without a usable node_id doesn't end the search:
  // {"subject":{"node_id":""},"node_id":"b"} gives "b".
  if (const Json* subject = find_member(event, "subject")) {
    if (auto n = nonempty_text_member(*subject, "node_id")) return n;
  }
  return nonempty_text_member(event, "node_id");
}

// Takes a pointer so that a lookup's result can be passed in unchecked. A missing, negative,
// fractional or non-numeric time gives 0.
std::uint64_t event_ts(const Json* v) {
  if (v == nullptr) return 0;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // A whole number may also be held as a signed value; it's accepted from 0 up, so the cast can't
  // wrap.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return 0;
}

// An unsigned decimal with at most one leading "+"; nothing for anything else or an overflow.
std::optional<std::uint64_t> parse_limit(std::string_view s) {
  // Only one sign is dropped: "+5" gives 5, while "++5" fails on the second plus and "+" alone is
  // left empty.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The text is all digits by now, so what remains to catch is overflow: 18446744073709551616, one
  // past the largest 64-bit value, gives nothing.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// The record a list item shows: a journal entry's event, or a bare record with a topic.
const Json* listed_record(const Json& item) {
  // A string `kind` marks a journal entry, and every kind but "event" is skipped even if the entry
  // has a topic. Without one, the item itself is the record, provided it has a topic. nullptr
  // tells format_event_list to pass over the item.
  const Json* kind = find_member(item, "kind");
  if (kind != nullptr && kind->is_string()) {
    if (kind->get_ref<const std::string&>() != "event") return nullptr;
    const Json* event = find_member(item, "event");
    return event != nullptr && !event->is_null() ? event : nullptr;
  }
  return find_member(item, "topic") != nullptr ? &item : nullptr;
}

}  // namespace

Result<Json> parse_emit_req(const Args& words, const std::optional<std::string>& agent) {
  const Flags p = parse_flags(words, {"key", "text", "data", "summary"});
  if (p.positional.empty() || text::trim(p.positional[0]).empty()) return error_text(std::string(kEmitUsage));
  if (p.positional.size() > 1) {
    return unexpected_argument(p.positional[1], kEmitUsage);
  }
  Json params = Json::object();
  params["topic"] = std::string(text::trim(p.positional[0]));
  if (auto key = opt_trimmed_flag(p, "key")) params["key"] = *key;
  // Read straight from the flags, unlike key and summary, so white space around the text is kept;
  // only an empty value is left out.
  if (auto it = p.flags.find("text"); it != p.flags.end() && !it->second.empty()) params["text"] = it->second;
  if (auto summary = opt_trimmed_flag(p, "summary")) params["summary"] = *summary;
  if (auto it = p.flags.find("data"); it != p.flags.end()) {
    // An empty value isn't skipped here as it is for --text: whatever was given goes to the
    // parser, and its error stops the command before a request is made.
    auto doc = json::parse(it->second);
    if (!doc) return error_text(fmt::format("--data is not valid JSON: {}", doc.error().fmt()));
    params["data"] = std::move(doc->root());
  }
  // The caller goes out under both names; without an agent neither key is present.
  if (agent) {
    params["agent_id"] = *agent;
    params["from_agent"] = *agent;
  }
  return params;
}

std::string format_emit_result(std::string_view topic, const std::optional<std::string>& key,
                               const Json& answer) {
  const Json* deduped = find_member(answer, "deduped");
  // Only a true boolean counts as a duplicate; any other value falls through to the "emitted"
  // receipt.
  if (deduped != nullptr && deduped->is_boolean() && deduped->get<bool>()) {
    // The key in the answer is preferred, and the one that was sent fills in when the answer names
    // none.
    const std::string shown = nonempty_text_member(answer, "key").value_or(key.value_or(""));
    return fmt::format("deduped \u00b7 topic={} \u00b7 key={} was already sent, this one was dropped", topic,
                       shown);
  }
  std::string out = fmt::format("emitted \u00b7 topic={}", topic);
  std::string id;
  // The nested event's id is tried only when the answer has no string event_id of its own.
  if (const std::string* s = text_member_ptr(answer, "event_id")) {
    id = *s;
  } else if (const Json* event = find_member(answer, "event")) {
    if (const std::string* e = text_member_ptr(*event, "id")) id = *e;
  }
  if (!id.empty()) out += fmt::format(" \u00b7 event_id={}", id);
  if (auto k = nonempty_text_member(answer, "key")) out += fmt::format(" \u00b7 key={}", *k);
  return out;
}

Result<Json> parse_event_list_req(const Args& words, const std::optional<std::string>& run) {
  Args rest = words;
  // The switch is taken from a copy because `words` is const, and before parse_flags, which is
  // told only of the four flags listed.
  const bool all = take_switch(rest, "all");
  const Flags p = parse_flags(rest, {"run", "node", "topic", "limit"});
  if (!p.positional.empty()) {
    return unexpected_argument(p.positional[0], kEventListUsage);
  }
  Json params = Json::object();
  // An explicit --run wins even beside --all. With r1 as the caller's run, no flags list r1,
  // `--run r2` lists r2, and `--all` sends no run_id at all.
  if (auto r = opt_trimmed_flag(p, "run")) {
    params["run_id"] = *r;
  } else if (!all && run && !text::trim(*run).empty()) {
    params["run_id"] = std::string(text::trim(*run));
  }
  if (auto n = opt_trimmed_flag(p, "node")) params["node_id"] = *n;
  if (auto t = opt_trimmed_flag(p, "topic")) params["topic"] = *t;
  if (auto it = p.flags.find("limit"); it != p.flags.end()) {
    auto n = parse_limit(text::trim(it->second));
    // Zero parses but is refused here, with the same message as "-3", "abc" or an overflowing
    // number.
    if (!n || *n < 1) return error_text("--limit takes a positive integer");
    params["limit"] = *n;
  }
  return params;
}

std::string event_summary_line(const Json& event) {
  const Json* data = find_member(event, "data");
  const Json* payload = find_member(event, "payload");
  const std::string* candidates[] = {
      text_member_ptr(event, "summary"),
      data != nullptr ? text_member_ptr(*data, "text") : nullptr,
      payload != nullptr ? text_member_ptr(*payload, "text") : nullptr,
      text_member_ptr(event, "text"),
  };
  // The order of the candidates is their priority, and a blank one is passed over, so a summary of
  // spaces gives way to the data text.
  for (const std::string* c : candidates) {
    if (c == nullptr || text::trim(*c).empty()) continue;
    std::string_view line = *c;
    // Without a line break find gives npos and the whole text stays; "Done\r\nmore" is cut to
    // "Done".
    line = line.substr(0, line.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    return std::string(text::trim(line));
  }
  return {};
}

std::string event_source_desc(const Json& event) {
  const Json* source = find_member(event, "source");
  // A source object settles the answer alone, ending in "unknown" rather than trying the older
  // members below. The provider goes before the kind: provider "mail" with ref "42" gives "mail
  // (42)".
  if (source != nullptr && source->is_object()) {
    const auto kind = nonempty_text_member(*source, "kind");
    const auto provider = nonempty_text_member(*source, "provider");
    const auto ref = nonempty_text_member(*source, "ref");
    const auto with_ref = [&](const std::string& head) {
      return ref ? fmt::format("{} ({})", head, *ref) : head;
    };
    if (provider) return with_ref(*provider);
    // A flow source is described by its node when the event names one, and its ref isn't shown.
    if (kind == "flow") {
      auto node = event_node_id(event);
      return node ? "node " + *node : std::string("flow");
    }
    if (kind) return with_ref(*kind);
    return "unknown";
  }
  // Events whose source is no object: the sender comes first, then the node, then a source given
  // as plain text.
  if (auto from = nonempty_text_member(event, "from")) return "node " + *from;
  if (auto node = event_node_id(event)) return "node " + *node;
  if (auto s = nonempty_text_member(event, "source")) return *s;
  return "unknown";
}

std::string format_event_list(const Json& events) {
  std::string out;
  if (events.is_array()) {
    for (const Json& item : events) {
      const Json* rec = listed_record(item);
      if (rec == nullptr) continue;
      const std::string* id = text_member_ptr(*rec, "id");
      // event_id stands in only when there is no `id` key; an `id` that is no string leaves the
      // column empty.
      if (find_member(*rec, "id") == nullptr) id = text_member_ptr(*rec, "event_id");
      const std::string* topic = text_member_ptr(*rec, "topic");
      const auto node = event_node_id(*rec);
      const std::string origin = node ? "node=" + *node : "src=" + event_source_desc(*rec);
      out += fmt::format("{}  {}  {}  {}", id != nullptr ? *id : "", event_ts(find_member(*rec, "ts")),
                         topic != nullptr ? *topic : "", origin);
      if (auto summary = clip(event_summary_line(*rec), 120); !summary.empty()) out += "  " + summary;
      out += '\n';
    }
  }
  // Covers an empty list, a value that is no array, and a list whose items were all skipped.
  if (out.empty()) return "no events";
  return std::string(text::trim_end(out));
}

Out emit_via(const Call& call, const Args& words) {
  auto params = parse_emit_req(words, non_empty_env("VESK_AGENT_ID"));
  if (!params) return fail(params.error());
  // Topic and key are copied now because the params are moved into the call, and the receipt needs
  // both afterwards.
  const std::string topic = s(*params, "topic");
  std::optional<std::string> key;
  if (const std::string* k = text_member_ptr(*params, "key")) key = *k;
  auto answer = call("emit", std::move(*params));
  if (!answer) return fail(answer.error());
  return format_emit_result(topic, key, *answer);
}

Out event_show_via(const Call& call, const Args& words) {
  if (words.empty() || text::trim(words[0]).empty()) return error_text(std::string(kEventShowUsage));
  auto answer = call("event_get", Json{{"event_id", std::string(text::trim(words[0]))}});
  if (!answer) return fail(answer.error());
  const Json* event = find_member(*answer, "event");
  // An answer without an `event` member is printed whole.
  return json::dump_pretty(event != nullptr ? *event : *answer);
}

Out event_list_via(const Call& call, const Args& words) {
  auto params = parse_event_list_req(words, non_empty_env("VESK_RUN"));
  if (!params) return fail(params.error());
  auto answer = call("flow_events", std::move(*params));
  if (!answer) return fail(answer.error());
  const Json* list = find_member(*answer, "events");
  // A missing list becomes a null value, which format_event_list shows as "no events".
  return format_event_list(list != nullptr ? *list : Json());
}

// The command entry points only bind the connection to a request function; the work is in the
// `*_via` forms.
Out emit(Conn& conn, const Args& words) { return emit_via(conn_call(conn), words); }
Out event_show(Conn& conn, const Args& words) { return event_show_via(conn_call(conn), words); }
Out event_list(Conn& conn, const Args& words) { return event_list_via(conn_call(conn), words); }

}  // namespace talvo::cli
