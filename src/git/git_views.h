// The records in which the git layer reports files, search hits, changes, commits, diffs, file
// contents and a worktree's git state. They are client views (each `to_json` is the form sent to
// clients, keys in ascending byte order) and live here, beside the code that makes them, so the
// git layer needs nothing above it; wire/views.h builds the snapshot views on them.
//
// Plain values; nothing here locks or does I/O; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/json.h"

namespace talvo::protocol {

// ---------------------------------------------------------------------------------------------
// Files, search hits, changes, commits, diffs and file contents

enum class FileKind : std::uint8_t { file, folder };

// "file" or "folder".
std::string_view name(FileKind k);

// One entry of a folder listing or a file search.
struct FileEntry {
  std::string name;
  std::string path;                 // relative to the root of the listing or search
  bool folder = false;              // the kind: "folder" when set, else "file"
  std::vector<std::uint32_t> hits;  // matched character positions in `path`; when not empty

  FileKind kind() const { return folder ? FileKind::folder : FileKind::file; }

  Json to_json() const;
  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

// The order of every folder listing (the git layer's and a task hub's): folders before files,
// then by name lower-cased with Unicode rules and compared byte by byte. Stable: names that are
// equal once lower-cased keep the order they were read in.
void sort_listing(std::vector<FileEntry>& entries);

// One line found by a text search.
struct GrepHit {
  std::string path;
  std::uint32_t line = 0;  // from 1
  std::string text;

  Json to_json() const;
  friend bool operator==(const GrepHit&, const GrepHit&) = default;
};

// One changed path of a working copy or of a commit.
struct ChangeView {
  std::string path;
  std::string status;                   // one status character: "M", "A", "D", "R", "C", "U", "?", ...
  std::optional<std::string> old_path;  // when present
  bool staged = false;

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

// The content of one file, tagged by "kind". Which form a file gets is the file reader's choice.
struct FileBody {
  struct Text {
    std::string language;
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Image {
    std::string data;  // standard base64
    friend bool operator==(const Image&, const Image&) = default;
  };
  struct Video {
    friend bool operator==(const Video&, const Video&) = default;
  };
  struct Audio {
    friend bool operator==(const Audio&, const Audio&) = default;
  };
  struct Unknown {
    std::optional<std::string> data;  // standard base64; when present
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };
  struct TooLarge {
    friend bool operator==(const TooLarge&, const TooLarge&) = default;
  };

  std::string path;
  std::string name;
  std::uint64_t bytes = 0;
  std::string mime;
  std::variant<Text, Image, Video, Audio, Unknown, TooLarge> form;

  // "kind" ("text", "image", "video", "audio", "unknown", "too_large"), the four common keys and
  // the form's own.
  Json to_json() const;
  friend bool operator==(const FileBody&, const FileBody&) = default;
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

}  // namespace talvo::protocol
