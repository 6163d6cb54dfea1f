/*
 * Turns the git layer's records into the Json values sent to clients. Vectors of records go
 * through one helper that calls each item's own converter, so a repository state nests its changes
 * and commits, and each commit its files. The state is a variant whose active alternative picks
 * the members. Optional members are added after the rest, and only when they hold something.
 */
#include "git/views.h"

namespace talvo::protocol {
namespace {

template <class T>
Json list(const std::vector<T>& items) {
  // Starts as an array rather than a default Json, so an empty vector gives [] and not null.
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item.to_json());
  return out;
}

// The repository members of a "repo" state, each overload tagging its own variant.
struct StateJson {
  Json operator()(const GitState::Lost&) const { return Json{{"kind", "lost"}}; }
  Json operator()(const GitState::None&) const { return Json{{"kind", "none"}}; }
  Json operator()(const GitState::Repo& r) const {
    Json j{
        {"kind", "repo"},   {"branch", r.branch},         {"ahead", r.ahead},          {"behind", r.behind},
        {"dirty", r.dirty}, {"changes", list(r.changes)}, {"commits", list(r.commits)}};
    if (r.upstream) j["upstream"] = *r.upstream;
    return j;
  }
};

}  // namespace

Json ChangeView::to_json() const {
  Json j{{"path", path}, {"status", status}, {"staged", staged}};
  if (old_path) j["old_path"] = *old_path;
  return j;
}

Json CommitView::to_json() const {
  return Json{{"hash", hash},         {"subject", subject}, {"author", author}, {"when", when},
              {"files", list(files)}, {"parents", parents}, {"refs", refs}};
}

Json DiffBody::to_json() const {
  return Json{{"path", path}, {"patch", patch}, {"truncated", truncated}, {"binary", binary}};
}

// A variant alternative without an overload in StateJson fails to compile here, so a new state
// cannot go out untagged.
Json GitState::to_json() const { return std::visit(StateJson{}, state); }

Json FileEntry::to_json() const {
  Json j{{"name", name}, {"path", path}, {"kind", folder ? "folder" : "file"}};
  if (!hits.empty()) j["hits"] = hits;
  return j;
}

Json GrepHit::to_json() const { return Json{{"path", path}, {"line", line}, {"text", text}}; }

}  // namespace talvo::protocol
