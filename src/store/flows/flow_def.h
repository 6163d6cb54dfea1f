// Agentflow definitions: a graph of nodes (an agent with a prompt, an approval gate, a council)
// joined by conditional edges, the folder its runs work in and the limits that bound them.
//
// Every record is a plain value with three codecs: `to_ojson` (declaration order, the form of
// definition files and of a run's copy), `to_json` (keys sorted, for replies) and `decode`
// (strict: a missing required key, a key given twice ("space_id" beside "task_id" included) and a
// wrong type are errors; unknown keys are skipped; null on a key that is not required reads as
// absent, so a defaulted key keeps its default). `to_text` is the file form: pretty, two-space
// indent, no newline at the end.
//
// Beside the records, the small functions the rest of the engine uses on a definition: the id
// rule, node labels and lookup, short ids, the retired event topics and the workdir hint.
// Nothing here locks or does I/O; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/common/error.h"
#include "base/json/json.h"
#include "store/registry/registry_records.h"

namespace talvo::flow {

// Where the node's canvas puts it.
struct Pos {
  double x = 0.0;
  double y = 0.0;

  OJson to_ojson() const;
  Json to_json() const;
  friend bool operator==(const Pos&, const Pos&) = default;
};
void decode(const Json& v, Pos& out, json::Reader& r);

enum class NodeKind : std::uint8_t { agent, approval, council };
std::string_view name(NodeKind k);
void decode(const Json& v, NodeKind& out, json::Reader& r);

// Where runs work: an object tagged by "mode".
struct Workdir {
  enum class Mode : std::uint8_t { worktree, multi, fixed };
  Mode mode = Mode::fixed;
  std::string project;                // worktree: the project reference
  std::vector<std::string> projects;  // multi: the project references, in order
  std::string path;                   // fixed: the folder; empty when none was chosen

  static Workdir worktree(std::string project);
  static Workdir multi(std::vector<std::string> projects);
  static Workdir fixed(std::string path);

  // "mode" first, then the mode's one key.
  OJson to_ojson() const;
  Json to_json() const;
  friend bool operator==(const Workdir&, const Workdir&) = default;
};
void decode(const Json& v, Workdir& out, json::Reader& r);

struct NodeDef {
  std::string id;
  std::string name;
  NodeKind kind = NodeKind::agent;
  std::optional<std::string> target;  // "root" or a mount alias; none: the chain's own folder
  bool wait_all = false;
  std::optional<std::string> backend;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> mode;
  std::optional<Json> fast;  // any value, kept as given
  std::optional<bool> force_off;
  std::string prompt;
  std::optional<std::string> cron;
  std::optional<std::string> event;
  std::optional<std::string> provider;
  std::optional<registry::Stage> stage;
  std::vector<std::string> changes;
  std::optional<std::string> council;
  std::vector<std::string> outcomes;
  Pos pos;

  // The name when it holds anything but white space, else the id.
  std::string_view label() const;

  OJson to_ojson() const;
  Json to_json() const;
  friend bool operator==(const NodeDef&, const NodeDef&) = default;
};
void decode(const Json& v, NodeDef& out, json::Reader& r);

struct EdgeDef {
  std::string from;
  std::string to;
  std::string on;
  std::optional<std::uint32_t> max_traversals;  // none: routing uses kDefaultMaxTraversals

  OJson to_ojson() const;
  Json to_json() const;
  friend bool operator==(const EdgeDef&, const EdgeDef&) = default;
};
void decode(const Json& v, EdgeDef& out, json::Reader& r);

inline constexpr std::uint32_t kDefaultMaxTraversals = 3;

struct FlowDef {
  std::string id;
  std::string name;
  std::uint64_t rev = 0;
  std::optional<std::string> task_id;  // set: the plan flow of that task
  Workdir workdir;
  std::uint64_t max_concurrent_runs = 3;
  std::uint64_t max_executions = 50;
  bool enabled = false;
  std::vector<NodeDef> nodes;
  std::vector<EdgeDef> edges;

  // The first node with this id.
  const NodeDef* node(std::string_view id) const;
  NodeDef* node_mut(std::string_view id);

  OJson to_ojson() const;
  Json to_json() const;
  void write_pretty(json::PrettyWriter& w) const;
  // The file form.
  std::string to_text() const;
  // Reads a definition file's text; errors name the line and column.
  static Result<FlowDef> from_text(std::string_view text);
  static Result<FlowDef> from_value(const Json& v);

  friend bool operator==(const FlowDef&, const FlowDef&) = default;
};
void decode(const Json& v, FlowDef& out, json::Reader& r);

// Stable, by id compared byte for byte.
void sort_by_id(std::vector<FlowDef>& defs);

// 1 to 64 characters, each an ASCII letter or digit, "-", "_" or ".".
bool id_ok(std::string_view id);
// An id that may name a definition file: `id_ok`, and not "." or "..".
bool def_id_ok(std::string_view id);

// The first eight ASCII hexadecimal digits of the id, in order (fewer when it has fewer).
std::string short_id(std::string_view id);

// The current topic for a retired GitHub event topic; none for any other topic.
std::optional<std::string_view> normalize_legacy_event_topic(std::string_view topic);

// One line describing where runs work, for definition summaries.
std::string flow_hint(const Workdir& workdir);

}  // namespace talvo::flow
