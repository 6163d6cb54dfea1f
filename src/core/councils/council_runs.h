// Council runs as the runtime keeps them and as councils/<run_id>/state.json stores them: a run,
// its members, the caller's repositories it copies, each member's working trees and working root.
// Plain values; every key is written in declaration order, absent optional values as null unless
// noted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "git/git.h"

namespace talvo::council {

namespace stdfs = std::filesystem;

enum class RunStatus : std::uint8_t { running, done, partial, failed };
std::string_view name(RunStatus s);
void decode(const Json& v, RunStatus& out, json::Reader& r);

// "starting" and "running" are live; a member reaches one of the other four once.
enum class MemberState : std::uint8_t { starting, running, done, stopped, failed, invalid_output };
std::string_view name(MemberState s);
void decode(const Json& v, MemberState& out, json::Reader& r);
bool is_live(MemberState s);

// One of the caller's repositories as it stood when the run began.
struct Source {
  std::optional<std::string> alias;  // the mount alias in the caller's task hub; left out when none
  std::string project_id;
  stdfs::path repo;  // the repository member worktrees are added to
  stdfs::path path;  // the caller's worktree folder
  std::string head;  // the caller's HEAD commit
  std::string tree;  // the tree of the caller's working copy, uncommitted changes included

  OJson to_ojson() const;
  friend bool operator==(const Source&, const Source&) = default;
};
void decode(const Json& v, Source& out, json::Reader& r);

// One working tree of a member, copying one source.
struct Tree {
  std::optional<std::string> alias;  // left out when none
  std::string project_id;
  std::string worktree_id;
  stdfs::path path;
  std::string head;                   // the commit it stands on
  std::string seed;                   // the tree it was filled from
  std::optional<std::string> end;     // the tree its work ended at; left out when none
  std::optional<std::string> branch;  // made when the member is opened; left out when none

  OJson to_ojson() const;
  friend bool operator==(const Tree&, const Tree&) = default;
};
void decode(const Json& v, Tree& out, json::Reader& r);

// The folder a member's agent works in when the run spans a multi-repository task hub.
struct Root {
  std::string worktree_id;
  stdfs::path path;

  OJson to_ojson() const;
  friend bool operator==(const Root&, const Root&) = default;
};
void decode(const Json& v, Root& out, json::Reader& r);

struct Member {
  std::uint64_t index = 0;
  std::string backend;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::string vendor;
  MemberState state = MemberState::starting;
  std::optional<std::string> agent_id;
  std::optional<std::uint64_t> started_ts;
  std::optional<std::uint64_t> ended_ts;
  std::optional<std::string> action;  // the title of the agent's latest tool call
  std::string reply;
  std::optional<Json> data;  // the JSON answer once it passed the run's schema
  std::optional<std::string> data_error;
  std::optional<std::string> error;
  std::vector<git::FileStat> files;
  std::vector<Tree> trees;
  std::optional<Root> root;
  bool reminded = false;
  bool settled = false;  // its answer, changes and transcript are collected, or given up
  bool opened = false;
  bool removed = false;

  OJson to_ojson() const;
  friend bool operator==(const Member&, const Member&) = default;
};
void decode(const Json& v, Member& out, json::Reader& r);

struct RunState {
  std::string run_id;
  std::string council_id;
  std::string council_name;
  std::string instruction;
  std::string prompt;
  std::string contract;
  std::optional<std::string> caller_agent_id;
  std::string caller_worktree_id;
  std::optional<std::string> key;
  RunStatus status = RunStatus::running;
  std::optional<std::string> reason;
  std::uint64_t created_ts = 0;
  std::optional<std::uint64_t> ended_ts;
  std::optional<Json> schema;
  std::vector<Source> sources;
  std::optional<stdfs::path> hub_root;
  std::vector<Member> members;

  OJson to_ojson() const;
  friend bool operator==(const RunState&, const RunState&) = default;
};
void decode(const Json& v, RunState& out, json::Reader& r);

}  // namespace talvo::council
