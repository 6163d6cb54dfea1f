// One event of the persistent event bus: what happened (a dotted topic), who caused it, what it
// concerns, an optional key that makes it unique, a one-line summary and a free-form payload.
//
// The record is written in three forms with the same keys and omissions: a compact line for the
// event log and a pretty block for records that embed events (both in declaration order), and a
// JSON value with sorted keys for frames. Every read goes through one reader that also accepts
// the older flat layout of the log (top-level run_id, node_id, task_id and payload, and a source
// given as a bare word), so an older line written back comes out in the current layout. The log's
// line alone also carries the mark the bus sets on what it stores (`BusEvent::turn_report`).
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/common/error.h"
#include "base/json/json.h"

namespace talvo::bus {

// Who or what caused an event.
struct EventSource {
  std::string kind;  // "cli", "flow", "integration", "task", "user"; any text is read back as is
  std::optional<std::string> provider;
  std::optional<std::string> ref;
  std::optional<std::string> agent_id;

  static EventSource cli(std::optional<std::string> agent_id = std::nullopt);
  static EventSource user(std::optional<std::string> agent_id = std::nullopt);
  static EventSource flow(std::optional<std::string> agent_id = std::nullopt,
                          std::optional<std::string> ref = std::nullopt);
  static EventSource task(std::optional<std::string> provider = std::nullopt,
                          std::optional<std::string> ref = std::nullopt,
                          std::optional<std::string> agent_id = std::nullopt);
  static EventSource integration(std::string provider, std::string ref);

  OJson to_ojson() const;
  friend bool operator==(const EventSource&, const EventSource&) = default;
};

// The task, agentflow run and node, and projects an event concerns.
struct EventSubject {
  std::vector<std::string> project_ids;
  std::optional<std::string> task_id;
  std::optional<std::string> run_id;
  std::optional<std::string> node_id;

  OJson to_ojson() const;
  friend bool operator==(const EventSubject&, const EventSubject&) = default;
};

// An event before emission; the bus gives it its id and time and completes subject and summary.
struct Draft {
  std::string topic;
  EventSource source;
  EventSubject subject;
  std::optional<std::string> dedup_key;
  std::string summary;
  Json data;
  // Set by `turn_report` below and by nothing else: no request builds a draft with it.
  bool turn_report = false;
};

struct BusEvent {
  std::string id;        // UUID v4, hyphenated lower case
  std::uint64_t ts = 0;  // milliseconds since the epoch
  std::string topic;
  EventSource source;
  EventSubject subject;
  std::optional<std::string> dedup_key;
  std::string summary;
  Json data;  // null when there is none
  // Whether the runtime stored the event as the report of how an agent's turn ended (see
  // `turn_report` below). The bus sets it on every event it stores and only the log's line keeps
  // it: none for a line written before the mark was kept, and for an event read from any other
  // form, which never shows it (frames, answers and records that embed events).
  std::optional<bool> turn_report;

  // Declaration order: id, ts, topic, source, subject, dedup_key (when present), summary, data.
  OJson to_ojson() const;
  // One line without spaces (no line feed): the event log's, which ends with the mark when set.
  std::string to_line() const;
  // Two-space indentation, for records that embed events.
  std::string to_pretty() const;
  // Sorted keys: the params of a "bus.event" frame.
  Json to_json() const;

  // Reads the current or the older layout. Errors use the reader's texts ("missing field `id`",
  // "data did not match any variant of untagged enum SourceWire", ...). `parse` reads the event
  // log's lines and takes their mark; `from_value` (and `decode`) read events that other records
  // and frames embed, and take none from them.
  static Result<BusEvent> parse(std::string_view text);
  static Result<BusEvent> from_value(const Json& v);

  // The one-line summary of a text: note blocks at its ends removed, the first non-blank line with
  // white-space runs collapsed, at most 200 characters (cut to 199 and "…").
  static std::string summarize(std::string_view text);
  // The summary taken from a payload's "summary", "text", "reason", "title" or work_item title.
  static std::string summarize_data(const Json& payload);

  friend bool operator==(const BusEvent&, const BusEvent&) = default;
};

// The "message" event that records the report of how an agent's turn ended to one of its waiters:
// from the agent (source "cli"), about nothing (an empty subject), with data {to: the waiter, text:
// the message, notify: the outcome}, marked as a report. It is stored and broadcast, never routed
// into agentflows: it is no message anyone sent, and a flow listening for messages would otherwise
// start again at every report its own nodes' agents caused.
Draft turn_report(std::string agent_id, std::string waiter, std::string text, std::string outcome);
// Whether an event read from the log is such a report: its mark says so, whatever its shape, as
// anyone may emit a message of that shape. A line written before the mark was kept is known by its
// shape as it was then (what an agent emits carries its projects in the subject, what a client
// emits names no agent, and a `send` has no outcome).
bool is_turn_report(const BusEvent& event);

// Appends the payload's "project_ids" texts and then its "project_id" to the subject, skipping
// empty and repeated ids.
void collect_project_ids(EventSubject& subject, const Json& payload);

// The older layout's reference: payload "repo" and "work_item"."id" joined by "#", or the one that
// is there.
std::optional<std::string> legacy_ref_id(const Json& payload);

// For records that embed events: reads through the same conversion as BusEvent::parse.
void decode(const Json& v, BusEvent& out, json::Reader& r);
void decode(const Json& v, EventSubject& out, json::Reader& r);
void decode(const Json& v, EventSource& out, json::Reader& r);

}  // namespace talvo::bus
