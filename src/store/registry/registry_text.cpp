// The small operations on single records and texts: the stage reader, names and labels, lineup
// keys, a task's projects and owned worktrees, closing a task, the clock.

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>

#include "base/common/saturate.h"
#include "base/common/text.h"
#include "store/registry/registry_records.h"

namespace talvo::registry {

// Reads the system clock, which can be set back, so a later call may return a smaller number.
std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // The sign is tested before the cast; otherwise -1 ms would become the largest 64-bit value.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// ---------------------------------------------------------------------------------------------
// Stage

const std::array<std::string_view, Stage::kCount>& Stage::names() {
  // Static, so the returned reference stays valid for the whole run. The order must match the
  // Value enum, because name() and the readers convert between index and stage.
  static constexpr std::array<std::string_view, kCount> kNames = {
      "new",       "planning", "confirming", "ready", "in_progress",
      "in_review", "blocked",  "on_hold",    "done",  "canceled",
  };
  return kNames;
}

// Indexes without a bounds check, so v_ must be one of the ten enumerators.
std::string_view Stage::name() const { return names()[static_cast<std::size_t>(v_)]; }

std::optional<Stage> Stage::parse(std::string_view typed) {
  // " In-Progress " becomes "in-progress" here and "in_progress" after the replace below. Inner
  // spaces stay, so "in progress" matches nothing.
  std::string s = text::ascii_lower(text::trim(typed));
  if (s.empty()) return std::nullopt;
  std::replace(s.begin(), s.end(), '-', '_');
  const auto& all = names();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] == s) return static_cast<Value>(i);
  }
  if (s == "hold" || s == "paused") return on_hold;
  if (s == "cancelled") return canceled;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Projects

std::string ProjectRec::dir_name() const {
  // The last normal component, as a path's "file name" is understood when a trailing "/" or "."
  // is ignored; a path that ends in ".." or is only a root has none.
  std::optional<stdfs::path> last;
  // For "/a/b/" the parts are "a", "b" and an empty one, which is skipped, leaving "b". For "/"
  // there are no parts, so the whole path is returned.
  for (const auto& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    last = part;
  }
  if (!last || *last == "..") return text::lossy_utf8(path.native());
  return text::lossy_utf8(last->native());
}

std::string ProjectRec::display_name() const {
  if (alias) {
    const std::string_view a = text::trim(*alias);
    // Copied because a only views the alias. A blank alias falls through to the folder name.
    if (!a.empty()) return std::string(a);
  }
  return dir_name();
}

// ---------------------------------------------------------------------------------------------
// Tasks

namespace {

// Keeps the order of first appearance; the search is linear, which suits short lists.
void push_once(std::vector<std::string>& out, const std::string& id) {
  if (id.empty() || std::find(out.begin(), out.end(), id) != out.end()) return;
  out.push_back(id);
}

}  // namespace

std::vector<std::string> TaskRec::project_ids() const {
  std::vector<std::string> out;
  // With own project p1, hub mounts p2 and p1, and remembered mount p3, the result is p1, p2, p3.
  if (project_id) push_once(out, *project_id);
  if (hub) {
    for (const auto& m : hub->mounts) push_once(out, m.project_id);
  }
  for (const auto& m : mount_history) push_once(out, m.project_id);
  return out;
}

std::vector<std::string> TaskRec::owned_worktree_ids() const {
  std::vector<std::string> out;
  if (hub) {
    push_once(out, hub->root_worktree_id);
    for (const auto& m : hub->mounts) {
      // A mount whose worktree already existed is not the task's, so it must stay out of the owned
      // list.
      if (m.created_by_task) push_once(out, m.worktree_id);
    }
  }
  if (worktree_id) push_once(out, *worktree_id);
  return out;
}

TaskRec::Closed TaskRec::mark_closed(Stage closing, std::uint64_t now) {
  // With stage_ts 1000 and now 900 this gives 1001, so a clock set back cannot put a new close
  // before the last stage change.
  std::uint64_t at = std::max(now, sat::next(stage_ts));
  std::optional<std::uint64_t>* target = nullptr;
  if (closing == Stage::done) {
    canceled_ts.reset();
    target = &done_ts;
  } else if (closing == Stage::canceled) {
    done_ts.reset();
    target = &canceled_ts;
  } else {
    // Nothing has been changed at this point; the returned time is only the computed one.
    return {false, at};
  }
  const bool newly = !target->has_value();
  if (newly) {
    *target = at;
  } else {
    // The kept time replaces at, so the stage update below uses it too. With done_ts 500 and stage
    // blocked, closing as done returns {false, 500} and sets stage_ts to 500.
    at = **target;
  }
  if (stage != closing) {
    stage = closing;
    stage_ts = at;
  }
  return {newly, at};
}

// ---------------------------------------------------------------------------------------------
// Agents

bool AgentRec::top_level() const {
  return !flow && !flow_editor && !council && !council_editor && !spawned_by;
}

std::string AgentRec::display_label(const BackendNameFn& backend_name) const {
  if (title_override) {
    std::string label = one_line_label(*title_override, 48);
    if (!label.empty()) return label;
  }
  if (std::string label = one_line_label(summary, 48); !label.empty()) return label;
  // Calling an empty std::function throws, so it is tested first.
  if (backend_name) {
    if (auto name = backend_name(backend)) return *name;
  }
  if (!text::trim(backend).empty()) return backend;
  return "Agent";
}

void AgentRec::touch() { last_activity = now_ms(); }

// ---------------------------------------------------------------------------------------------
// Texts

std::string lineup_key(const std::vector<std::string>& ids) {
  // The set sorts and drops repeats; its views point into ids. {" b", "a", "b"} gives "a+b".
  std::set<std::string_view> kept;
  for (const auto& id : ids) {
    const std::string_view t = text::trim(id);
    if (!t.empty()) kept.insert(t);
  }
  std::string out;
  for (const auto id : kept) {
    if (!out.empty()) out += '+';
    out += id;
  }
  return out;
}

std::string strip_source(std::string_view s) { return text::strip_sender_tag(s); }

std::string one_line_label(std::string_view s, std::size_t max) { return text::one_line(s, max); }

}  // namespace talvo::registry
