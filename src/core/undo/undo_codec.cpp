// The JSON form of undo records: the writer that hands a record to clients and the reader that
// takes one back from a request.

#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/json/json_fields.h"
#include "core/undo/undo.h"
#include "store/registry/registry_records.h"

namespace talvo::task_hub {

void decode(const Json& v, UndoMount& out, json::Reader& r);
void decode(const Json& v, UndoAgent& out, json::Reader& r);
void decode(const Json& v, UndoTaskArchive& out, json::Reader& r);

namespace undo_codec_impl {

// clang-format off
constexpr auto kUndoMount = json::record<UndoMount>(
    "struct UndoMount",
    json::req("alias", &UndoMount::alias),
    json::req("project_id", &UndoMount::project_id),
    json::opt("branch", &UndoMount::branch),
    json::req("created_by_task", &UndoMount::created_by_task, "created_by_space"),
    json::req("worktree_name", &UndoMount::worktree_name));
// clang-format on

// The agent's members but its transcript, whose blocks have their own writer.
// clang-format off
constexpr auto kUndoAgent = json::record<UndoAgent>(
    "struct UndoAgent",
    json::req("backend", &UndoAgent::backend),
    json::opt("session_id", &UndoAgent::session_id),
    json::opt("session_cwd", &UndoAgent::session_cwd),
    json::opt("title_override", &UndoAgent::title_override),
    json::def("summary", &UndoAgent::summary),
    json::def("is_lead", &UndoAgent::is_lead),
    json::def("auto_allow", &UndoAgent::auto_allow),
    json::def("skip_permissions", &UndoAgent::skip_permissions),
    json::opt("config", &UndoAgent::config),
    json::opt("mount_alias", &UndoAgent::mount_alias));
// clang-format on

// clang-format off
constexpr auto kUndoTaskArchive = json::record<UndoTaskArchive>(
    "struct UndoTaskArchive",
    json::req("task_id", &UndoTaskArchive::task_id),
    json::opt("title", &UndoTaskArchive::title),
    json::req("prev_stage", &UndoTaskArchive::prev_stage),
    json::opt("prev_done_ts", &UndoTaskArchive::prev_done_ts),
    json::opt("prev_canceled_ts", &UndoTaskArchive::prev_canceled_ts),
    json::opt("prev_last_update", &UndoTaskArchive::prev_last_update),
    json::opt("hub_slug", &UndoTaskArchive::hub_slug),
    json::opt("hub_root_worktree_id", &UndoTaskArchive::hub_root_worktree_id),
    json::opt("brief_text", &UndoTaskArchive::brief_text),
    json::opt("single_project_id", &UndoTaskArchive::single_project_id),
    json::opt("single_branch", &UndoTaskArchive::single_branch),
    json::opt("single_worktree_name", &UndoTaskArchive::single_worktree_name),
    json::def("mounts", &UndoTaskArchive::mounts),
    json::def("agents", &UndoTaskArchive::agents));
// clang-format on

// Where a read failed, as "mounts[0].alias"; empty at the top.
std::string path_text(const std::vector<json::PathSeg>& path) {
  // Keys are joined with dots and indexes go in brackets without one: the segments "mounts", 0,
  // "alias" grow to "mounts", "mounts[0]" and then "mounts[0].alias".
  std::string out;
  for (const auto& seg : path) {
    if (const auto* key = std::get_if<std::string>(&seg)) {
      // No dot goes before the first key, so a path never starts with one.
      if (!out.empty()) out += '.';
      out += *key;
    } else {
      out += fmt::format("[{}]", std::get<std::size_t>(seg));
    }
  }
  return out;
}

}  // namespace undo_codec_impl

Json UndoMount::to_json() const { return undo_codec_impl::kUndoMount.to_json(*this); }

Json UndoAgent::to_json() const {
  Json out = undo_codec_impl::kUndoAgent.to_json(*this);
  // The field table does not list the transcript, so it is added by hand. An empty one leaves no
  // key, and decode turns the missing key back into an empty transcript.
  if (!transcript.empty()) out["transcript"] = transcript::to_json(transcript);
  return out;
}

Json UndoTaskArchive::to_json() const { return undo_codec_impl::kUndoTaskArchive.to_json(*this); }

void decode(const Json& v, UndoMount& out, json::Reader& r) { undo_codec_impl::kUndoMount.decode(v, out, r); }

// Reads the listed members through the table first, then the transcript through the overload for
// blocks, mirroring to_json.
void decode(const Json& v, UndoAgent& out, json::Reader& r) {
  undo_codec_impl::kUndoAgent.decode(v, out, r);
  // After a failed member the transcript is not tried, so the first error stands. The object test
  // guards the key lookup below.
  if (!r.ok() || !v.is_object()) return;
  // Cleared before the lookup, so that an `out` used earlier does not keep old blocks when the key
  // is absent.
  out.transcript.clear();
  const auto blocks = v.find("transcript");
  if (blocks == v.end()) return;
  // `at` must stay alive until the blocks are decoded, so that an error among them is placed under
  // "transcript".
  auto at = r.enter("transcript");
  decode(*blocks, out.transcript, r);
}

void decode(const Json& v, UndoTaskArchive& out, json::Reader& r) {
  undo_codec_impl::kUndoTaskArchive.decode(v, out, r);
}

// Decodes into a fresh record and returns it only when the reader reports no error, so a
// half-filled record never reaches the caller.
Result<UndoTaskArchive> read_undo(const Json& v) {
  json::Reader r;
  UndoTaskArchive out;
  decode(v, out, r);
  if (r.ok()) return out;
  const auto& e = *r.error();
  const std::string where = undo_codec_impl::path_text(e.path);
  // An error at the top level has an empty path and keeps its bare message; otherwise the path
  // goes in front, as in "mounts[0].alias: " followed by the message.
  return fail(error::Error::msg(where.empty() ? e.message : fmt::format("{}: {}", where, e.message)));
}

}  // namespace talvo::task_hub
