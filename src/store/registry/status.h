// Four small client-protocol records that are also fields of registry records and so are read
// back from registry.json: an agent's status, a project's kind, the state of a worktree's setup
// script and the mark on an agent that runs an agentflow node.
//
// Each has one JSON form written to files (`to_ojson`, fields in declaration order) and to clients
// (`to_json`, keys sorted), and a strict reader (`decode`). Plain values, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/json.h"

namespace talvo::protocol {

enum class AgentStatus : std::uint8_t { running, idle, needs, error, lost };

enum class ProjectKind : std::uint8_t { git, folder };

std::string_view name(AgentStatus s);
std::string_view name(ProjectKind k);

// Reads the name as a string, or the object {"<name>": null}; names are case-sensitive.
void decode(const Json& v, AgentStatus& out, json::Reader& r);
void decode(const Json& v, ProjectKind& out, json::Reader& r);

// The state of a project's setup script in one worktree.
struct Setup {
  enum class State : std::uint8_t { running, ok, failed, interrupted };

  State state = State::running;
  std::int32_t code = 0;  // the exit status; meaningful only when failed

  static Setup running() { return {State::running, 0}; }
  static Setup ok() { return {State::ok, 0}; }
  static Setup failed(std::int32_t code) { return {State::failed, code}; }
  static Setup interrupted() { return {State::interrupted, 0}; }

  // {"state": ...} and, when failed, "code" after it.
  OJson to_ojson() const;
  Json to_json() const;

  friend bool operator==(const Setup&, const Setup&) = default;
};

std::string_view name(Setup::State s);
void decode(const Json& v, Setup::State& out, json::Reader& r);

// An object tagged by "state" at any position; "failed" requires "code", the other states ignore
// further keys.
void decode(const Json& v, Setup& out, json::Reader& r);

// The mark on an agent that runs a node of an agentflow run.
struct FlowTag {
  std::string flow_id;
  std::string run_id;
  std::string node_id;
  std::string scope;  // the run's chain; the root scope when the reader finds none

  // {"flow_id", "run_id", "node_id", "scope"}, all four always.
  OJson to_ojson() const;
  Json to_json() const;

  friend bool operator==(const FlowTag&, const FlowTag&) = default;
};

// An object with keys in any order, or an array of the values in key order (scope may be
// missing); the first three are required.
void decode(const Json& v, FlowTag& out, json::Reader& r);

}  // namespace talvo::protocol
