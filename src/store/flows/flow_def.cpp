// The JSON forms of agentflow definitions and the small functions on them.

#include "store/flows/flow_def.h"

#include <algorithm>

#include "base/common/text.h"
#include "base/json/json_fields.h"
#include "store/flows/flow_def_dom.h"

namespace talvo::flow {

using json::dom::Element;

// The quick readers, declared before any reader of a list of them is made.
bool read_parsed(Element v, Pos& out);
bool read_parsed(Element v, NodeKind& out);
bool read_parsed(Element v, Workdir& out);
bool read_parsed(Element v, NodeDef& out);
bool read_parsed(Element v, EdgeDef& out);

// ---------------------------------------------------------------------------------------------
// Pos, NodeKind

namespace {

// clang-format off
constexpr auto kPos = json::record_nulls_absent<Pos>(
    "struct Pos",
    json::req("x", &Pos::x),
    json::req("y", &Pos::y));
// clang-format on

constexpr json::EnumName<NodeKind> kNodeKinds[] = {
    {"agent", NodeKind::agent},
    {"approval", NodeKind::approval},
    {"council", NodeKind::council},
};

}  // namespace

// Both writers and both readers run off the one table kPos, so a key changed there changes in
// every form at once.
OJson Pos::to_ojson() const { return kPos.to_ojson(*this); }
Json Pos::to_json() const { return kPos.to_json(*this); }
void decode(const Json& v, Pos& out, json::Reader& r) { kPos.decode(v, out, r); }
bool read_parsed(Element v, Pos& out) { return kPos.read_parsed(v, out); }

std::string_view name(NodeKind k) { return json::enum_name(kNodeKinds, k); }

void decode(const Json& v, NodeKind& out, json::Reader& r) {
  json::decode_enum(v, out, r, kNodeKinds, "enum NodeKind");
}
bool read_parsed(Element v, NodeKind& out) { return json::dom::read_enum(v, out, kNodeKinds); }

// ---------------------------------------------------------------------------------------------
// Workdir

namespace {

// These strings are the stored form, used for writing and by both readers: a definition saved
// under an old spelling stops loading when one is changed.
constexpr json::EnumName<Workdir::Mode> kWorkdirModes[] = {
    {"worktree", Workdir::Mode::worktree},
    {"multi", Workdir::Mode::multi},
    {"fixed", Workdir::Mode::fixed},
};

// One body serves both JSON types. Only the current mode's field is written, so a multi workdir
// that also has `path` set loses the path on a round trip and no longer compares equal.
template <class J>
J workdir_value(const Workdir& w) {
  J out = J::object();
  out["mode"] = std::string(json::enum_name(kWorkdirModes, w.mode));
  switch (w.mode) {
    case Workdir::Mode::worktree: out["project"] = w.project; break;
    case Workdir::Mode::multi: {
      // Starting from an array writes a workdir without projects as [].
      J list = J::array();
      for (const auto& p : w.projects) list.push_back(p);
      out["projects"] = std::move(list);
      break;
    }
    case Workdir::Mode::fixed: out["path"] = w.path; break;
  }
  return out;
}

}  // namespace

Workdir Workdir::worktree(std::string project) {
  Workdir w;
  w.mode = Mode::worktree;
  w.project = std::move(project);
  return w;
}

Workdir Workdir::multi(std::vector<std::string> projects) {
  Workdir w;
  w.mode = Mode::multi;
  w.projects = std::move(projects);
  return w;
}

// Sets no mode because `mode` defaults to fixed; changing that default in the struct would break
// this factory.
Workdir Workdir::fixed(std::string path) {
  Workdir w;
  w.path = std::move(path);
  return w;
}

OJson Workdir::to_ojson() const { return workdir_value<OJson>(*this); }
Json Workdir::to_json() const { return workdir_value<Json>(*this); }

// The tag decides which key is needed: {"mode": "worktree", "path": "/x"} fails for want of
// `project`. Reading goes into a local value, so a failure leaves `out` as it was.
void decode(const Json& v, Workdir& out, json::Reader& r) {
  json::Fields f(v, r, "internally tagged enum Workdir");
  if (!f.valid()) return;
  const Json* tag = f.find("mode");
  if (tag == nullptr) return r.fail_at_end("missing field `mode`");
  Workdir w;
  {
    // The block ends `scope` before the mode's own key is read, so it covers the tag alone.
    auto scope = r.enter("mode");
    json::decode_enum(*tag, w.mode, r, kWorkdirModes, "variant identifier");
  }
  // After a bad tag w.mode means nothing, so the switch must not run on it.
  if (!r.ok()) return;
  switch (w.mode) {
    case Workdir::Mode::worktree: f.req("project", w.project); break;
    case Workdir::Mode::multi: {
      // The optional lets `projects` be left out, which gives an empty list; the other two modes
      // insist on their key.
      std::optional<std::vector<std::string>> projects;
      f.opt("projects", projects);
      if (projects) w.projects = std::move(*projects);
      break;
    }
    case Workdir::Mode::fixed: f.req("path", w.path); break;
  }
  if (r.ok()) out = std::move(w);
}

// The strict reader's members, each taken once: a repeated one leaves the text to it.
bool read_parsed(Element v, Workdir& out) {
  simdjson::dom::object members;
  if (v.get_object().get(members) != simdjson::SUCCESS) return false;
  std::optional<Element> mode, project, projects, path;
  for (const auto member : members) {
    const std::string_view key = member.key;
    std::optional<Element>* slot = key == "mode"       ? &mode
                                   : key == "project"  ? &project
                                   : key == "projects" ? &projects
                                   : key == "path"     ? &path
                                                       : nullptr;
    // Unknown keys are passed over before the check for repeats, so only the four known ones can
    // trip it.
    if (slot == nullptr) continue;
    // Tests whether the slot was filled, not what it holds. A repeated `project` makes the reader
    // give up even in fixed mode, where the key is not used.
    if (*slot) return false;
    *slot = member.value;
  }
  Workdir w;
  // Read only after the loop, because "mode" may stand after the keys it governs.
  if (!mode || !json::dom::read_enum(*mode, w.mode, kWorkdirModes)) return false;
  switch (w.mode) {
    case Workdir::Mode::worktree:
      if (!project || !json::dom::read_parsed(*project, w.project)) return false;
      break;
    case Workdir::Mode::multi: {
      std::optional<std::vector<std::string>> listed;
      // A missing key leaves `listed` unset and the list empty; a value that can't be read as a
      // list gives up.
      if (projects && !json::dom::read_parsed(*projects, listed)) return false;
      if (listed) w.projects = std::move(*listed);
      break;
    }
    case Workdir::Mode::fixed:
      if (!path || !json::dom::read_parsed(*path, w.path)) return false;
      break;
  }
  // Assigned last, so a false return leaves `out` untouched.
  out = std::move(w);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Nodes and edges

namespace {

// clang-format off
constexpr auto kNodeDef = json::record_nulls_absent<NodeDef>(
    "struct NodeDef",
    json::req("id", &NodeDef::id),
    json::def("name", &NodeDef::name),
    json::def("kind", &NodeDef::kind),
    json::opt("target", &NodeDef::target),
    json::def("wait_all", &NodeDef::wait_all),
    json::opt("backend", &NodeDef::backend),
    json::opt("model", &NodeDef::model),
    json::opt("effort", &NodeDef::effort),
    json::opt("mode", &NodeDef::mode),
    json::opt("fast", &NodeDef::fast),
    json::opt("force_off", &NodeDef::force_off),
    json::def("prompt", &NodeDef::prompt),
    json::opt("cron", &NodeDef::cron),
    json::opt("event", &NodeDef::event),
    json::opt("provider", &NodeDef::provider),
    json::opt("stage", &NodeDef::stage),
    json::def_nonempty("changes", &NodeDef::changes),
    json::opt("council", &NodeDef::council),
    json::def("outcomes", &NodeDef::outcomes),
    json::def("pos", &NodeDef::pos));
// clang-format on

// clang-format off
constexpr auto kEdgeDef = json::record_nulls_absent<EdgeDef>(
    "struct EdgeDef",
    json::req("from", &EdgeDef::from),
    json::req("to", &EdgeDef::to),
    json::req("on", &EdgeDef::on),
    json::opt("max_traversals", &EdgeDef::max_traversals));
// clang-format on

// clang-format off
constexpr auto kFlowDef = json::record_nulls_absent<FlowDef>(
    "struct FlowDef",
    json::req("id", &FlowDef::id),
    json::def("name", &FlowDef::name),
    json::def("rev", &FlowDef::rev),
    json::opt("task_id", &FlowDef::task_id, "space_id"),
    json::def("workdir", &FlowDef::workdir),
    json::def("max_concurrent_runs", &FlowDef::max_concurrent_runs),
    json::def("max_executions", &FlowDef::max_executions),
    json::def("enabled", &FlowDef::enabled),
    json::req("nodes", &FlowDef::nodes),
    json::def("edges", &FlowDef::edges));
// clang-format on

}  // namespace

// Trimming only decides the choice: "  Build " is returned with its spaces, "   " gives the id.
// The view points into this node, so it must not outlive the node or a change to the chosen
// string.
std::string_view NodeDef::label() const {
  return text::trim(name).empty() ? std::string_view(id) : std::string_view(name);
}

// A field added to NodeDef reaches no JSON form until kNodeDef lists it, while the defaulted
// equality compares it at once.
OJson NodeDef::to_ojson() const { return kNodeDef.to_ojson(*this); }
Json NodeDef::to_json() const { return kNodeDef.to_json(*this); }
// Only `id` is required: {"id": "n1"} reads as an agent node with an empty prompt.
void decode(const Json& v, NodeDef& out, json::Reader& r) { kNodeDef.decode(v, out, r); }
bool read_parsed(Element v, NodeDef& out) { return kNodeDef.read_parsed(v, out); }

OJson EdgeDef::to_ojson() const { return kEdgeDef.to_ojson(*this); }
Json EdgeDef::to_json() const { return kEdgeDef.to_json(*this); }
void decode(const Json& v, EdgeDef& out, json::Reader& r) { kEdgeDef.decode(v, out, r); }
bool read_parsed(Element v, EdgeDef& out) { return kEdgeDef.read_parsed(v, out); }

// ---------------------------------------------------------------------------------------------
// FlowDef

const NodeDef* FlowDef::node(std::string_view node_id) const {
  for (const auto& n : nodes) {
    if (n.id == node_id) return &n;
  }
  return nullptr;
}

// The pointer goes into `nodes`, so adding or removing nodes can leave it dangling. Changing an id
// through it does not update the edges, which name nodes by id.
NodeDef* FlowDef::node_mut(std::string_view node_id) {
  for (auto& n : nodes) {
    if (n.id == node_id) return &n;
  }
  return nullptr;
}

OJson FlowDef::to_ojson() const { return kFlowDef.to_ojson(*this); }
Json FlowDef::to_json() const { return kFlowDef.to_json(*this); }
void FlowDef::write_pretty(json::PrettyWriter& w) const { kFlowDef.write_pretty(w, *this); }

std::string FlowDef::to_text() const {
  std::string out;
  {
    // The inner block destroys the writer first, so `out` is returned only when nothing writes to
    // it any more.
    json::PrettyWriter w(out);
    write_pretty(w);
  }
  return out;
}

Result<FlowDef> FlowDef::from_text(std::string_view text) { return json::from_str<FlowDef>(text); }
Result<FlowDef> FlowDef::from_value(const Json& v) { return json::from_value<FlowDef>(v); }
// Only `id` and `nodes` are required. {"id": "a", "nodes": []} read into a fresh value gives a
// disabled flow with limits of 3 runs and 50 executions.
void decode(const Json& v, FlowDef& out, json::Reader& r) { kFlowDef.decode(v, out, r); }
bool read_parsed(Element v, FlowDef& out) { return kFlowDef.read_parsed(v, out); }

void sort_by_id(std::vector<FlowDef>& defs) {
  // Byte order puts "10" before "9" and "Z" before "a".
  std::stable_sort(defs.begin(), defs.end(), [](const FlowDef& a, const FlowDef& b) { return a.id < b.id; });
}

// ---------------------------------------------------------------------------------------------
// Small functions

bool id_ok(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  // The ranges are spelled out so that the locale has no say, and bytes outside ASCII fall in none
  // of them.
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

// Both names pass id_ok, since dots are allowed, but as file names they mean directories.
bool def_id_ok(std::string_view id) { return id_ok(id) && id != "." && id != ".."; }

// Skips other characters instead of stopping at them, and keeps the case: "flow-12" gives "f12",
// because the "f" is a hexadecimal digit too. Different ids can share a short form, so it can't
// serve as a key.
std::string short_id(std::string_view id) {
  std::string out;
  for (char c : id) {
    if (out.size() == 8) break;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) out.push_back(c);
  }
  return out;
}

// Matches whole topics only. A topic that is already current, such as "task.created", gives none,
// so a caller has to keep its own topic then. The result views a literal and outlives the
// argument. Two retired topics lead to "task.picked", so the mapping can't be reversed.
std::optional<std::string_view> normalize_legacy_event_topic(std::string_view topic) {
  static constexpr std::pair<std::string_view, std::string_view> kRetired[] = {
      {"github.issue.opened", "task.created"}, {"github.issue.closed", "task.done"},
      {"github.issue.picked", "task.picked"},  {"github.pr.opened", "pr.opened"},
      {"github.pr.merged", "pr.merged"},       {"github.pr.closed", "pr.closed"},
      {"github.pr.picked", "task.picked"},
  };
  for (const auto& [old, current] : kRetired) {
    if (topic == old) return current;
  }
  return std::nullopt;
}

std::string flow_hint(const Workdir& workdir) {
  switch (workdir.mode) {
    case Workdir::Mode::worktree: return workdir.project + " · worktree";
    case Workdir::Mode::multi: {
      if (workdir.projects.empty()) return "Follow triggering task";
      std::string joined;
      for (const auto& p : workdir.projects) {
        // No separator before the first name: "a" and "b" give "a, b · multi-repo".
        if (!joined.empty()) joined += ", ";
        joined += p;
      }
      return joined + " · multi-repo";
    }
    // Leaves the switch for the shared return at the end of the function.
    case Workdir::Mode::fixed: break;
  }
  // "/srv/app" shows as "app"; "/srv/app/" has an empty file name, so the whole path is shown.
  const auto last = std::filesystem::path(workdir.path).filename().string();
  return (last.empty() ? workdir.path : text::lossy_utf8(last)) + " · fixed folder";
}

}  // namespace talvo::flow
