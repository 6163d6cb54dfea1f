/*
 * Renders a council run as JSON at two depths and measures what its members changed on disk. Both
 * views come from one builder: the full form takes the short member object and adds answers, files
 * and trees to it. The views only read the run and take no lock, so the caller must keep it from
 * changing meanwhile. The diff writes to its trees: the snapshot it stores as a tree's end is what
 * the full view later shows.
 */
#include "council/views.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "base/common/text.h"
#include "council/defs.h"

namespace talvo::council {
namespace {

constexpr std::size_t kFirstLineMax = 200;

Json text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json count_or_null(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// The first line of the reply that is not blank, trimmed and cut to 200 characters.
Json first_line(const std::string& reply) {
  std::string_view rest = reply;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    // On the last line nl is npos, and substr then takes all that remains, so a reply with no
    // newline still works. "\n  Yes \nNo" skips the blank line and gives "Yes".
    const std::string_view line = text::trim(rest.substr(0, nl));
    if (!line.empty()) return Json(std::string(text::take_chars(line, kFirstLineMax)));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return Json(nullptr);
}

Json member_view(const Member& m) {
  std::uint64_t add = 0;
  std::uint64_t del = 0;
  for (const git::FileStat& f : m.files) {
    add += f.add;
    del += f.del;
  }
  // The hub folder stands for the member when it has one, otherwise its first tree; with neither,
  // both values stay null.
  Json where_id = nullptr;
  Json where_path = nullptr;
  if (m.root) {
    where_id = m.root->worktree_id;
    where_path = m.root->path.string();
  } else if (!m.trees.empty()) {
    where_id = m.trees.front().worktree_id;
    where_path = m.trees.front().path.string();
  }
  // A settled member shows a null agent_id even when the id is still stored. "json" tells only
  // whether parsed data exists; the data itself is added by the full view.
  return Json{{"index", m.index},
              {"backend", m.backend},
              {"vendor", m.vendor},
              {"backend_name", backend_name(m.backend)},
              {"model", text_or_null(m.model)},
              {"effort", text_or_null(m.effort)},
              {"state", std::string(name(m.state))},
              {"agent_id", m.settled ? Json(nullptr) : text_or_null(m.agent_id)},
              {"started_ts", count_or_null(m.started_ts)},
              {"ended_ts", count_or_null(m.ended_ts)},
              {"action", text_or_null(m.action)},
              {"first_line", first_line(m.reply)},
              {"json", m.data.has_value()},
              {"error", text_or_null(m.error)},
              {"diff", Json{{"add", add}, {"del", del}, {"files", m.files.size()}}},
              {"worktree_id", std::move(where_id)},
              {"path", std::move(where_path)},
              {"opened", m.opened},
              {"removed", m.removed}};
}

Json tree_view(const Tree& t) {
  return Json{{"alias", text_or_null(t.alias)},
              {"project_id", t.project_id},
              {"worktree_id", t.worktree_id},
              {"head", t.head},
              {"seed", t.seed},
              {"path", t.path.string()},
              {"end", text_or_null(t.end)},
              {"branch", text_or_null(t.branch)}};
}

Json run_view(const RunState& run, bool full) {
  std::size_t done = 0;
  Json members = Json::array();
  for (const Member& m : run.members) {
    // Stopped or failed members are not counted, so an ended run can stay below its total: two
    // done and one stopped give 2 of 3.
    if (m.state == MemberState::done) ++done;
    Json mv = member_view(m);
    if (full) {
      mv["reply"] = m.reply;
      mv["data"] = m.data ? *m.data : Json(nullptr);
      mv["data_error"] = text_or_null(m.data_error);
      Json files = Json::array();
      for (const git::FileStat& f : m.files) files.push_back(f.to_json());
      mv["files"] = std::move(files);
      Json trees = Json::array();
      for (const Tree& t : m.trees) trees.push_back(tree_view(t));
      mv["trees"] = std::move(trees);
    }
    members.push_back(std::move(mv));
  }
  Json v{{"run_id", run.run_id},
         {"council_id", run.council_id},
         {"council_name", run.council_name},
         {"caller_worktree_id", run.caller_worktree_id},
         {"caller_agent_id", text_or_null(run.caller_agent_id)},
         {"status", std::string(name(run.status))},
         {"reason", text_or_null(run.reason)},
         {"created_ts", run.created_ts},
         {"ended_ts", count_or_null(run.ended_ts)},
         {"schema", run.schema.has_value()},
         {"done", done},
         {"total", run.members.size()},
         {"members", std::move(members)}};
  if (full) {
    v["instruction"] = run.instruction;
    v["prompt"] = run.prompt;
    v["contract"] = run.contract;
  }
  return v;
}

}  // namespace

Json view(const RunState& run) { return run_view(run, false); }
Json result_view(const RunState& run) { return run_view(run, true); }

std::vector<git::FileStat> diff(std::vector<Tree>& trees) {
  std::vector<git::FileStat> out;
  for (Tree& t : trees) {
    std::error_code ec;
    // A failed check counts as a missing folder. A tree skipped here or at the snapshot keeps the
    // end it had before.
    if (!std::filesystem::exists(t.path, ec)) continue;
    auto snap = git::snapshot_tree(t.path);
    if (!snap) continue;
    if (auto stats = git::numstat(t.path, t.seed, *snap)) {
      for (git::FileStat& f : *stats) {
        // Keeps equal paths from different trees apart: with alias "api", src/a.cpp becomes
        // api/src/a.cpp.
        if (t.alias) f.path = *t.alias + "/" + f.path;
        out.push_back(std::move(f));
      }
    }
    // Comes after the line counts because the move empties the snapshot they read. The end is
    // recorded even when counting failed; that tree then adds no files.
    t.end = std::move(*snap);
  }
  return out;
}

}  // namespace talvo::council
