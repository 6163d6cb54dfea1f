// The engine's read-only views of its runs: the definition summaries of the agentflow list, the
// rows of one definition's run list, and the subject of a run.
#include <algorithm>
#include <system_error>
#include <unordered_map>

#include "core/flows/flow_engine.h"
#include "core/flows/run_refs.h"

namespace talvo::flow {

namespace stdfs = std::filesystem;

namespace {

constexpr std::size_t kSummaryRuns = 20;

protocol::RunSummary run_views_summary(const Run& run) {
  protocol::RunSummary s;
  s.id = run.id;
  s.status = std::string(name(run.status));
  s.pip = std::string(run_word(run));
  s.created_ts = run.created_ts;
  s.ended_ts = run.ended_ts;
  s.task_id = run.task_id;
  return s;
}

bool run_views_folder_exists(const std::string& folder) {
  std::error_code ec;
  const auto status = stdfs::status(folder, ec);
  return !ec && stdfs::exists(status);
}

// The root chain's event, when the run has one.
const bus::BusEvent* run_views_root_event(const Run& run) {
  const auto root = std::ranges::find_if(run.scopes, [](const Scope& s) { return s.id == "root"; });
  if (root == run.scopes.end() || !root->root_event) return nullptr;
  return &*root->root_event;
}

// The synthetic event a run records when it starts without an outside event.
bool run_views_own_start(const Run& run, const bus::BusEvent& event) {
  return event.source.kind == "flow" && event.topic == "run.started" && event.subject.run_id == run.id;
}

std::string_view run_views_trigger(const Run& run, const bus::BusEvent* root) {
  if (run.trigger) return name(*run.trigger);
  if (root == nullptr) return "unknown";
  if (run_views_own_start(run, *root) || (root->source.kind == "user" && root->topic == "task.picked"))
    return "unknown";
  return "event";
}

// A string member of an object, when there is one.
const std::string* run_views_text(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::optional<std::string> run_views_event_reference(const Json& data) {
  if (!data.is_object()) return std::nullopt;
  if (const auto item = data.find("work_item"); item != data.end()) return event_reference(*item);
  if (const auto sources = data.find("sources"); sources != data.end() && sources->is_array()) {
    for (const auto& source : *sources) {
      if (auto found = event_reference(source)) return found;
    }
  }
  if (const std::string* text = run_views_text(data, "text")) return text_reference(*text);
  return std::nullopt;
}

std::optional<std::string> run_views_event_title(const Json& data) {
  if (!data.is_object()) return std::nullopt;
  const auto item = data.find("work_item");
  const std::string* sources[] = {item != data.end() ? run_views_text(*item, "title") : nullptr,
                                  run_views_text(data, "title"), run_views_text(data, "text")};
  for (const std::string* text : sources) {
    if (text == nullptr) continue;
    if (auto title = run_title(*text)) return title;
  }
  return std::nullopt;
}

std::string_view run_views_fallback_title(std::string_view trigger) {
  if (trigger == "manual") return "Manual run";
  if (trigger == "schedule") return "Scheduled run";
  if (trigger == "task") return "Task run";
  if (trigger == "event") return "Event run";
  if (trigger == "plan") return "Plan run";
  return "Run";
}

FlowRunRow run_views_row(const Run& run, const registry::TaskRec* task) {
  FlowRunRow row;
  row.summary = run_views_summary(run);
  const bus::BusEvent* root = run_views_root_event(run);
  const bool outside = root != nullptr && !run_views_own_start(run, *root);
  row.trigger = std::string(run_views_trigger(run, root));
  if (outside) {
    row.topic = root->topic;
    row.provider = root->source.provider;
  }
  if (root != nullptr) row.reference = run_views_event_reference(root->data);
  if (!row.reference && task != nullptr) {
    for (const auto& link : task->sources) {
      if ((row.reference = run_reference(link.source, link.kind, link.id))) break;
    }
  }
  std::optional<std::string> title;
  if (root != nullptr) title = run_views_event_title(root->data);
  if (!title && outside) title = run_title(root->summary);
  if (!title && task != nullptr && task->title) title = run_title(*task->title);
  if (!title) title = row.reference;
  if (!title && row.topic) title = run_title(*row.topic);
  row.title = title ? std::move(*title) : std::string(run_views_fallback_title(row.trigger));
  return row;
}

}  // namespace

Json FlowRunRow::to_json() const {
  Json row = Json::object();
  summary.write_into(row);
  row["title"] = title;
  if (reference) row["reference"] = *reference;
  row["trigger"] = trigger;
  if (topic) row["topic"] = *topic;
  if (provider) row["provider"] = *provider;
  return row;
}

std::vector<protocol::FlowSummary> Engine::summaries() const {
  std::unordered_map<std::string_view, std::vector<const Run*>> by_flow;
  for (const auto& [id, run] : runs) by_flow[run.flow_id].push_back(&run);
  std::vector<protocol::FlowSummary> out;
  for (const auto& def : store.list()) {
    protocol::FlowSummary s;
    s.id = def.id;
    s.name = def.name.empty() ? def.id : def.name;
    s.rev = def.rev;
    s.enabled = def.enabled;
    s.hint = flow_hint(def.workdir);
    for (const auto& node : def.nodes) {
      if (node.cron) {
        s.cron = node.cron;
        break;
      }
    }
    std::vector<const Run*> kept;
    if (const auto found = by_flow.find(def.id); found != by_flow.end()) kept = std::move(found->second);
    std::ranges::stable_sort(kept, [](const Run* a, const Run* b) { return a->created_ts > b->created_ts; });
    if (kept.size() > kSummaryRuns) kept.resize(kSummaryRuns);
    std::string_view word = "done";
    for (const Run* run : kept) {
      protocol::RunSummary rs = run_views_summary(*run);
      if (rs.task_id && !run_views_folder_exists(run->workdir)) rs.task_id.reset();
      if (run->live()) word = worse(word, run_word(*run));
      s.runs.push_back(std::move(rs));
    }
    s.pip = std::string(word);
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<FlowRunRow>> Engine::flow_runs(std::string_view flow_id,
                                                  const registry::Registry& reg) const {
  if (auto def = store.get(flow_id); !def) return fail(std::move(def.error()));
  std::unordered_map<std::string_view, const registry::TaskRec*> tasks;
  for (const auto& task : reg.tasks) tasks.emplace(task.id, &task);
  std::vector<const Run*> mine;
  for (const auto& [id, run] : runs) {
    if (run.flow_id == flow_id) mine.push_back(&run);
  }
  std::ranges::sort(mine, [](const Run* a, const Run* b) {
    return a->created_ts != b->created_ts ? a->created_ts > b->created_ts : a->id < b->id;
  });
  std::vector<FlowRunRow> rows;
  rows.reserve(mine.size());
  for (const Run* run : mine) {
    const registry::TaskRec* task = nullptr;
    if (run->task_id) {
      if (const auto found = tasks.find(*run->task_id); found != tasks.end()) task = found->second;
    }
    rows.push_back(run_views_row(*run, task));
  }
  return rows;
}

RunSubject Engine::run_subject(std::string_view run_id) const {
  const auto run = runs.find(std::string(run_id));
  if (run == runs.end()) return {};
  return RunSubject{run->second.task_id, run->second.project_ids};
}

}  // namespace talvo::flow
