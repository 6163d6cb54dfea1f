// The client-protocol records that the git layer fills: changed files, commits, one file's diff,
// a worktree's git state, file listings and text-search hits.
//
// This is the minimal form of these records, kept beside the git layer that produces them; the
// frame protocol (wire/protocol) may take them over and extend them. Every record is a plain value;
// `to_json` gives the form sent to clients (a Json value, keys sorted like every client value).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"

namespace talvo::protocol {

// One changed path of a working copy or of a commit.
struct ChangeView {
  std::string path;
  std::string status;  // one status character: "M", "A", "D", "R", "C", "U", "?", ...
  std::optional<std::string> old_path;
  bool staged = false;

  // {"path", "status", "old_path" (only when set), "staged"}.
  Json to_json() const;
  friend bool operator==(const ChangeView&, const ChangeView&) = default;
};

// One commit of a repository summary.
struct CommitView {
  std::string hash;  // abbreviated
  std::string subject;
  std::string author;
  std::string when;  // git's relative author date
  std::vector<ChangeView> files;
  std::vector<std::string> parents;
  std::vector<std::string> refs;

  Json to_json() const;
  friend bool operator==(const CommitView&, const CommitView&) = default;
};

// One file's patch for a client.
struct DiffBody {
  std::string path;
  std::string patch;
  bool truncated = false;
  bool binary = false;

  Json to_json() const;
  friend bool operator==(const DiffBody&, const DiffBody&) = default;
};

// The git state of a worktree folder: gone, not a work tree, or a repository.
struct GitState {
  struct Lost {};
  struct None {};
  struct Repo {
    std::string branch;
    std::int64_t ahead = 0;
    std::int64_t behind = 0;
    std::uint64_t dirty = 0;  // distinct changed paths
    std::optional<std::string> upstream;
    std::vector<ChangeView> changes;
    std::vector<CommitView> commits;
  };
  std::variant<Lost, None, Repo> state;

  // Tagged by "kind": "lost", "none" or "repo" with the repository's members.
  Json to_json() const;
};

// One entry of a folder listing or a file search.
struct FileEntry {
  std::string name;
  std::string path;
  bool folder = false;              // "kind": "folder" or "file"
  std::vector<std::uint32_t> hits;  // matched character positions in `path`; left out when empty

  Json to_json() const;
  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

// One text-search hit.
struct GrepHit {
  std::string path;
  std::uint32_t line = 0;  // from 1
  std::string text;

  Json to_json() const;
  friend bool operator==(const GrepHit&, const GrepHit&) = default;
};

}  // namespace talvo::protocol
