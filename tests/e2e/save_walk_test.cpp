// Every write a request makes before its answer fails in turn, as on a full disk (save_walk.h):
// a request whose save failed is refused and keeps nothing, in memory or on disk, that a later
// save, the stop or the next start could bring back; one that is answered has its whole change on
// disk by then. Walked for the requests that make a task, a worktree, an agentflow run, a gate's
// decision, a run from an emitted event, the settings and an agentflow definition.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/common/text.h"
#include "base/system/fs.h"
#include "e2e/save_walk.h"
#include "git/git_fixture.h"

namespace talvo::e2e {
// Named, not anonymous: the unity build puts this file beside other end-to-end tests.
namespace save_walk_test {

namespace gitfx = testing::gitfx;

// The JSON file at `path`; null when it is missing or does not parse.
Json json_file(const stdfs::path& path) {
  const auto text = fs::read_file(path);
  if (!text) return nullptr;
  Json j = Json::parse(*text, nullptr, false);
  return j.is_discarded() ? Json(nullptr) : j;
}

// The lines of a JSON-lines file that parse.
std::vector<Json> json_lines(const stdfs::path& path) {
  std::vector<Json> out;
  text::for_each_line(fs::read_file(path).value_or(""), [&](std::string_view line) {
    Json j = Json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  });
  return out;
}

Json registry_of(const WalkRoot& root) { return json_file(root.data() / "registry.json"); }

std::vector<Json> tasks_titled(const Json& reg, const std::string& title) {
  std::vector<Json> out;
  if (!reg.is_object() || !reg.contains("tasks")) return out;
  for (const auto& t : reg["tasks"]) {
    if (t.value("title", "") == title) out.push_back(t);
  }
  return out;
}

int tasks_seen(WalkRoot& root, const std::string& title) {
  int n = 0;
  const Json snap = root.snapshot();
  for (const auto& t : snap["tasks"]) n += t.value("title", "") == title ? 1 : 0;
  return n;
}

// ---- tasks and worktrees

TEST(SaveWalk, TaskCreate) {
  SaveWalk walk;
  walk.text = "registry.json";
  walk.request = [](const WalkRoot&) {
    return WalkRequest{"task_create", {{"project_id", "p1"}, {"title", "Walk task"}}};
  };
  walk.unrelated = {"task_create", {{"project_id", "p1"}, {"title", "Other task"}}};
  walk.on_disk = [](const WalkRoot& root) {
    return Found{static_cast<int>(tasks_titled(registry_of(root), "Walk task").size()), ""};
  };
  walk.visible = [](WalkRoot& root) { return tasks_seen(root, "Walk task"); };
  walk_saves(walk);
}

// The worktree folders under `dir` named `name`, a repository's own folder not entered.
std::vector<stdfs::path> folders_named(const stdfs::path& dir, const std::string& name) {
  std::vector<stdfs::path> out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(dir, ec); it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_directory()) continue;
    if (it->path().filename() == name) out.push_back(it->path());
    if (stdfs::exists(it->path() / ".git")) it.disable_recursion_pending();
  }
  return out;
}

TEST(SaveWalk, CreateWorktree) {
  SaveWalk walk;
  walk.text = "registry.json";
  walk.request = [](const WalkRoot&) {
    return WalkRequest{"create_worktree", {{"project_id", "p1"}, {"label", "Walk"}, {"branch", "walk"}}};
  };
  walk.unrelated = {"task_create", {{"project_id", "p1"}, {"title", "Other task"}}};
  // A whole copy: the worktree's record, bound to its task "Walk", its folder and its branch.
  walk.on_disk = [](const WalkRoot& root) {
    const Json reg = registry_of(root);
    Found found;
    std::vector<std::string> parts;
    int records = 0;
    std::string tree_id;
    stdfs::path folder;
    for (const auto& p : reg.value("projects", Json::array())) {
      for (const auto& w : p.value("worktrees", Json::array())) {
        if (w.value("name", "") != "Walk") continue;
        ++records;
        tree_id = w.value("id", "");
        folder = w.value("path", "");
      }
    }
    const auto tasks = tasks_titled(reg, "Walk");
    const bool bound = tasks.size() == 1 && tasks[0].value("worktree_id", "") == tree_id;
    const bool branch = !gitfx::sh(root.repo, {"branch", "--list", "walk"}).empty();
    const auto folders = folders_named(root.data() / "worktrees", "walk");
    if (records == 1 && bound && branch && stdfs::is_directory(folder)) {
      found.copies = 1;
      return found;
    }
    if (records > 1) found.traces += fmt::format("{} worktree records named Walk; ", records);
    if (records == 1) found.traces += "the worktree's record without all of its task, folder and branch; ";
    if (records == 0 && !tasks.empty()) found.traces += "a task Walk with no worktree; ";
    if (records == 0 && branch) found.traces += "the branch walk with no worktree; ";
    if (records == 0 && !folders.empty()) found.traces += "a folder walk with no worktree; ";
    return found;
  };
  walk.visible = [](WalkRoot& root) {
    int n = 0;
    const Json snap = root.snapshot();
    for (const auto& p : snap["projects"]) {
      for (const auto& w : p["worktrees"]) n += w.value("name", "") == "Walk" ? 1 : 0;
    }
    return n;
  };
  walk_saves(walk);
}

// ---- agentflows

// The definition `id`: gate "g", then gate "h", working in the folder `folder`; started by the
// event `topic` when one is given (and then enabled).
Json gates_def(const std::string& id, const stdfs::path& folder, const std::string& topic = "") {
  Json def = Json::parse(R"({"name": "Walk", "rev": 0,
      "nodes": [{"id": "g", "kind": "approval"}, {"id": "h", "kind": "approval"}],
      "edges": [{"from": "g", "to": "h", "on": "approved"}]})");
  def["id"] = id;
  def["workdir"] = Json{{"mode", "fixed"}, {"path", folder.string()}};
  if (!topic.empty()) {
    def["enabled"] = true;
    def["nodes"][0]["event"] = topic;
  }
  return def;
}

// Stores the definitions "walk" and "other" (both gates in the folder "fixed").
void put_gates(WalkRoot& root, const std::string& topic = "") {
  stdfs::create_directories(root.tmp / "fixed");
  root.ok("flow_put", {{"def", gates_def("walk", root.tmp / "fixed", topic)}});
  root.ok("flow_put", {{"def", gates_def("other", root.tmp / "fixed")}});
}

struct RunFiles {
  std::string id;
  Json state;                 // state.json; null when missing or broken
  std::vector<Json> journal;  // journal.jsonl
};

// The runs of definition `flow` on disk, and the run folders with no readable state at all.
std::vector<RunFiles> runs_of(const WalkRoot& root, const std::string& flow, int* unreadable = nullptr) {
  std::vector<RunFiles> out;
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator(root.data() / "flows/runs", ec)) {
    RunFiles run{entry.path().filename().string(), json_file(entry.path() / "state.json"),
                 json_lines(entry.path() / "journal.jsonl")};
    if (!run.state.is_object()) {
      if (unreadable != nullptr) ++*unreadable;
      continue;
    }
    if (run.state.value("flow_id", "") == flow) out.push_back(std::move(run));
  }
  return out;
}

// Each node of the run's state with the status of its execution.
std::map<std::string, std::string> statuses(const Json& state) {
  std::map<std::string, std::string> out;
  for (const auto& e : state.value("executions", Json::array()))
    out[e.value("node", "")] = e.value("status", "");
  return out;
}

// The journal's events of `topic` for node `node`.
int journaled(const RunFiles& run, const std::string& topic, const std::string& node) {
  int n = 0;
  for (const auto& line : run.journal) {
    if (line.value("kind", "") != "event" || !line.contains("event")) continue;
    const Json& e = line["event"];
    n += e.value("topic", "") == topic && e.value("subject", Json::object()).value("node_id", "") == node ? 1
                                                                                                          : 0;
  }
  return n;
}

int runs_seen(WalkRoot& root, const std::string& flow) {
  return static_cast<int>(root.ok("flow_runs", {{"id", flow}}).value("runs", Json::array()).size());
}

// The journal lines of the run that are its definition.
int journaled_defs(const RunFiles& run) {
  int n = 0;
  for (const auto& line : run.journal) n += line.value("kind", "") == "def" ? 1 : 0;
  return n;
}

// A run of "walk" as `flow_run` answers it: running, waiting at gate g, its journal holding its
// definition, its start and g's wait once each.
Found started_runs(const WalkRoot& root) {
  Found found;
  int unreadable = 0;
  for (const auto& run : runs_of(root, "walk", &unreadable)) {
    const bool waiting = run.state.value("status", "") == "running" &&
                         statuses(run.state) == std::map<std::string, std::string>{{"g", "pending"}};
    const int defs = journaled_defs(run);
    const int starts = journaled(run, "run.started", "");
    const int waits = journaled(run, "gate.pending", "g");
    if (waiting && defs == 1 && starts == 1 && waits == 1) {
      ++found.copies;
    } else {
      found.traces +=
          fmt::format("run {} saved {} with {} definitions, {} starts and {} waits of g in its journal; ",
                      run.id, waiting ? "waiting at g" : run.state.dump(), defs, starts, waits);
    }
  }
  if (unreadable > 0) found.traces += fmt::format("{} run folders without a state; ", unreadable);
  return found;
}

TEST(SaveWalk, FlowRun) {
  SaveWalk walk;
  walk.text = "flows/runs/";
  walk.prepare = [](WalkRoot& root) { put_gates(root); };
  walk.request = [](const WalkRoot&) { return WalkRequest{"flow_run", {{"id", "walk"}}}; };
  walk.unrelated = {"flow_run", {{"id", "other"}}};
  walk.on_disk = started_runs;
  walk.visible = [](WalkRoot& root) { return runs_seen(root, "walk"); };
  walk_saves(walk);
}

TEST(SaveWalk, FlowApprove) {
  SaveWalk walk;
  walk.text = "flows/runs/";
  walk.prepare = [](WalkRoot& root) {
    put_gates(root);
    const std::string run_id = root.ok("flow_run", {{"id", "walk"}}).value("run_id", "");
    ASSERT_FALSE(run_id.empty());
    root.context["run_id"] = run_id;
    // Quiet once the gate's wait is on disk.
    ASSERT_TRUE(testing::eventually([&] { return started_runs(root).copies == 1; }));
  };
  walk.request = [](const WalkRoot& root) {
    return WalkRequest{"flow_approve", {{"run_id", root.context["run_id"]}, {"node_id", "g"}}};
  };
  walk.unrelated = {"flow_run", {{"id", "other"}}};
  // A whole copy: g approved once in the journal and done in the state, h waiting in both.
  walk.on_disk = [](const WalkRoot& root) {
    Found found;
    for (const auto& run : runs_of(root, "walk")) {
      const int approvals = journaled(run, "gate.approved", "g");
      const int waits = journaled(run, "gate.pending", "h");
      const auto now = statuses(run.state);
      const bool waiting = now == std::map<std::string, std::string>{{"g", "pending"}};
      const bool decided = now == std::map<std::string, std::string>{{"g", "done"}, {"h", "pending"}};
      if (approvals == 1 && waits == 1 && decided) {
        found.copies = 1;
      } else if (approvals > 0 || waits > 0 || !waiting) {
        found.traces +=
            fmt::format("g approved {} times and h waiting {} times in the journal, the state {}; ",
                        approvals, waits, Json(now).dump());
      }
    }
    return found;
  };
  walk.visible = [](WalkRoot& root) {
    const Json state = root.ok("flow_run_state", {{"run_id", root.context["run_id"]}});
    return statuses(state) == std::map<std::string, std::string>{{"g", "done"}, {"h", "pending"}} ? 1 : 0;
  };
  walk_saves(walk);
}

// A stored event that an enabled definition listens for starts a run of it: the event is the
// change the answer stands on, and the run the runtime makes of it is waited for.
TEST(SaveWalk, EmitThatStartsARun) {
  SaveWalk walk;
  walk.text = "events.jsonl";
  walk.prepare = [](WalkRoot& root) { put_gates(root, "walk.go"); };
  walk.request = [](const WalkRoot&) { return WalkRequest{"emit", {{"topic", "walk.go"}}}; };
  walk.unrelated = {"emit", {{"topic", "walk.heard.by.nobody"}}};
  walk.on_disk = [](const WalkRoot& root) {
    Found found;
    for (const auto& e : json_lines(root.data() / "flows/events.jsonl"))
      found.copies += e.value("topic", "") == "walk.go" ? 1 : 0;
    const auto runs = runs_of(root, "walk");
    if (static_cast<int>(runs.size()) > found.copies)
      found.traces = fmt::format("{} runs of walk for {} stored events", runs.size(), found.copies);
    return found;
  };
  walk.visible = [](WalkRoot& root) { return runs_seen(root, "walk"); };
  walk_saves(walk);
}

// The run that the stored event starts, walked through its own writes: all of them come after the
// emit's answer, so it is answered ok each time, and the run is there once, whole, after the
// restart. A start whose first save failed stays queued until the tick tries it again: the tick
// comes quickly, so a client sees the run before the restart too.
TEST(SaveWalk, TheRunAnEmittedEventStarts) {
  SaveWalk walk;
  walk.text = "flows/runs/";
  walk.env = {testing::quick_tick()};
  walk.prepare = [](WalkRoot& root) { put_gates(root, "walk.go"); };
  walk.request = [](const WalkRoot&) { return WalkRequest{"emit", {{"topic", "walk.go"}}}; };
  walk.unrelated = {"emit", {{"topic", "walk.heard.by.nobody"}}};
  walk.on_disk = [](const WalkRoot& root) {
    Found found;
    for (const auto& e : json_lines(root.data() / "flows/events.jsonl"))
      found.copies += e.value("topic", "") == "walk.go" ? 1 : 0;
    return found;
  };
  walk.visible = [](WalkRoot& root) { return runs_seen(root, "walk"); };
  walk.settled = [](WalkRoot& root) {
    const Found runs = started_runs(root);
    return runs.copies == 1 && runs.traces.empty();
  };
  walk_saves(walk);
}

// The stored events of `topic` with the dedup key `key`, and what is there of them in part: a key
// line with no event (a retry would be taken for a duplicate), an event with no key line (a retry
// after a restart would be stored again), runs of "walk" beyond the events of `topic`.
Found keyed_events(const WalkRoot& root, const std::string& topic, const std::string& key) {
  Found found;
  int of_topic = 0;
  for (const auto& e : json_lines(root.data() / "flows/events.jsonl")) {
    if (e.value("topic", "") != topic) continue;
    ++of_topic;
    found.copies += e.value("dedup_key", "") == key ? 1 : 0;
  }
  int keys = 0;
  text::for_each_line(fs::read_file(root.data() / "flows/dedup-keys.txt").value_or(""),
                      [&](std::string_view line) { keys += line == key ? 1 : 0; });
  if (keys != found.copies)
    found.traces += fmt::format("{} key lines {} for {} stored events; ", keys, key, found.copies);
  if (const auto runs = runs_of(root, "walk"); static_cast<int>(runs.size()) > of_topic)
    found.traces += fmt::format("{} runs of walk for {} stored events; ", runs.size(), of_topic);
  return found;
}

void expect_whole(const Found& found, int copies) {
  EXPECT_EQ(found.copies, copies) << "copies of the event";
  EXPECT_EQ(found.traces, "") << "a part of the event";
}

// An event with a dedup key is stored with its key: an emit whose key cannot be appended is
// refused and leaves neither its event nor its key, so that after a restart the same emit starts
// exactly one run, and once answered, a restart keeps the key that refuses it again.
TEST(SaveWalk, EmitWithADedupKey) {
  SaveWalk walk;
  walk.text = "dedup-keys.txt";
  walk.prepare = [](WalkRoot& root) { put_gates(root, "walk.go"); };
  walk.request = [](const WalkRoot&) {
    return WalkRequest{"emit", {{"topic", "walk.go"}, {"key", "walk-1"}}};
  };
  walk.unrelated = {"emit", {{"topic", "walk.heard.by.nobody"}, {"key", "other-1"}}};
  walk.on_disk = [](const WalkRoot& root) { return keyed_events(root, "walk.go", "walk-1"); };
  walk.visible = [](WalkRoot& root) { return runs_seen(root, "walk"); };
  walk_saves(walk);
}

// The emit of the walk above, with its key's append failed, and the cut that takes its event back
// out of the log failed too (a failing device, which a full disk never is) `cuts` times.
Call emit_whose_event_stays(WalkRoot& root, int cuts) {
  root.env = preloaded_shim(
      {"TALVO_TEST_FAIL_WRITE=dedup-keys.txt:1", fmt::format("TALVO_TEST_FAIL_CUT=events.jsonl:{}", cuts)});
  root.start();
  put_gates(root, "walk.go");
  return root.call("emit", {{"topic", "walk.go"}, {"key", "walk-1"}});
}

// While the event of a refused emit cannot be cut back out of the log, no event is stored after
// it, so that it is either taken out before anything goes on, or the next start finds it last and
// treats it as an event stored and never routed: one run, and its key known.
TEST(SaveWalk, AnEmitWhoseEventCannotBeCutBack) {
  {
    SCOPED_TRACE("the cut is made at the next emit");
    WalkRoot root;
    const Call refused = emit_whose_event_stays(root, 2);
    ASSERT_TRUE(refused.answered && refused.err) << refused.refusal();
    EXPECT_EQ(refused.err->code, "io");
    EXPECT_THAT(refused.err->message, ::testing::HasSubstr("could not be taken back out of the log"));
    // The second cut fails too: still owed, so this emit is refused and stores nothing.
    const Call held = root.call("emit", {{"topic", "walk.heard.by.nobody"}});
    ASSERT_TRUE(held.answered && held.err) << held.refusal();
    EXPECT_EQ(held.err->code, "io");
    const Call retried = root.call("emit", {{"topic", "walk.go"}, {"key", "walk-1"}});
    ASSERT_TRUE(retried.answered && !retried.err) << retried.refusal();
    EXPECT_EQ(retried.body.value("deduped", true), false);
    for (const auto& e : json_lines(root.data() / "flows/events.jsonl"))
      EXPECT_NE(e.value("topic", ""), "walk.heard.by.nobody") << "stored while the cut was owed";
    expect_whole(keyed_events(root, "walk.go", "walk-1"), 1);
    EXPECT_TRUE(testing::eventually([&] { return runs_seen(root, "walk") == 1; }));
    root.quit();
    root.env.clear();
    ASSERT_NO_FATAL_FAILURE(root.restart());
    expect_whole(keyed_events(root, "walk.go", "walk-1"), 1);
    EXPECT_EQ(runs_seen(root, "walk"), 1);
    root.quit();
  }
  {
    SCOPED_TRACE("the runtime stops before the cut is made");
    WalkRoot root;
    const Call refused = emit_whose_event_stays(root, 1);
    ASSERT_TRUE(refused.answered && refused.err) << refused.refusal();
    root.quit();
    root.env.clear();
    ASSERT_NO_FATAL_FAILURE(root.restart());
    EXPECT_TRUE(testing::eventually([&] { return started_runs(root).copies == 1; }));
    const Call retried = root.call("emit", {{"topic", "walk.go"}, {"key", "walk-1"}});
    ASSERT_TRUE(retried.answered && !retried.err) << retried.refusal();
    EXPECT_EQ(retried.body.value("deduped", false), true) << "the event the start routed holds the key";
    expect_whole(keyed_events(root, "walk.go", "walk-1"), 1);
    EXPECT_EQ(runs_seen(root, "walk"), 1);
    root.quit();
  }
}

// A stop between an event's line and its key's (kill -9) leaves the event stored and never
// routed, without its key: the next start routes it, and records the key, so that the client's
// retry is refused as a duplicate instead of starting a second run, then and after later starts.
TEST(SaveWalk, AnEventStoredWithoutItsKeyIsKeyedAtTheNextStart) {
  WalkRoot root;
  ASSERT_NO_FATAL_FAILURE(root.start());
  put_gates(root, "walk.go");
  root.ok("emit", {{"topic", "walk.go"}, {"key", "walk-1"}});
  ASSERT_TRUE(testing::eventually([&] { return started_runs(root).copies == 1; }));
  root.quit();

  // What the stop left: the event of a second emit, its key's line never written.
  const stdfs::path log = root.data() / "flows/events.jsonl";
  Json unkeyed = json_lines(log).at(0);
  unkeyed["id"] = "0b6f2a1e-5c3d-4e8f-9a7b-1c2d3e4f5a6b";
  unkeyed["dedup_key"] = "walk-2";
  ASSERT_TRUE(fs::append(log, unkeyed.dump() + "\n", 0600));

  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(fmt::format("start {} after the stop", start));
    ASSERT_NO_FATAL_FAILURE(root.restart());
    EXPECT_TRUE(testing::eventually([&] { return runs_seen(root, "walk") == 2; }));
    const Call retried = root.call("emit", {{"topic", "walk.go"}, {"key", "walk-2"}});
    ASSERT_TRUE(retried.answered && !retried.err) << retried.refusal();
    EXPECT_EQ(retried.body.value("deduped", false), true);
    expect_whole(keyed_events(root, "walk.go", "walk-2"), 1);
    EXPECT_EQ(runs_seen(root, "walk"), 2);
    root.quit();
  }
}

TEST(SaveWalk, FlowPut) {
  SaveWalk walk;
  walk.text = "flows/walk.json";
  walk.prepare = [](WalkRoot& root) {
    stdfs::create_directories(root.tmp / "fixed");
    root.ok("flow_put", {{"def", gates_def("other", root.tmp / "fixed")}});
  };
  walk.request = [](const WalkRoot& root) {
    return WalkRequest{"flow_put", {{"def", gates_def("walk", root.tmp / "fixed")}}};
  };
  walk.unrelated = {"flow_enable", {{"id", "other"}, {"enabled", false}}};
  // A whole copy: the file at the first revision (a refused put that counted would make it 2).
  walk.on_disk = [](const WalkRoot& root) {
    const Json def = json_file(root.data() / "flows/walk.json");
    if (def.is_null()) return Found{};
    if (def.value("rev", 0) == 1) return Found{1, ""};
    return Found{0, "the definition at " + def.value("rev", Json()).dump()};
  };
  walk.visible = [](WalkRoot& root) {
    const Call got = root.call("flow_get", {{"id", "walk"}});
    return got.answered && !got.err && got.body.value("rev", 0) == 1 ? 1 : 0;
  };
  walk_saves(walk);
}

// ---- settings

TEST(SaveWalk, SetSettings) {
  SaveWalk walk;
  walk.text = "settings.json";
  walk.request = [](const WalkRoot&) { return WalkRequest{"set_settings", {{"sleep_after_mins", 77}}}; };
  walk.unrelated = {"set_settings", {{"auto_archive_days", 9}}};
  walk.on_disk = [](const WalkRoot& root) {
    const Json set = json_file(root.data() / "settings.json");
    return Found{set.is_object() && set.contains("sleep_after_mins") && set["sleep_after_mins"] == 77 ? 1 : 0,
                 ""};
  };
  walk.visible = [](WalkRoot& root) {
    const Json set = root.ok("get_settings", Json::object());
    return set.contains("sleep_after_mins") && set["sleep_after_mins"] == 77 ? 1 : 0;
  };
  walk_saves(walk);
}

}  // namespace save_walk_test
}  // namespace talvo::e2e
