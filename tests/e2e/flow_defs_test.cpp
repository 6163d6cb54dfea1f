// Agentflow definitions and run records through the socket of a real runtime started on a data
// root of an earlier version: listing, fetching, storing with revisions, enabling, copying and
// deleting definitions, a legacy run's state, and events found only in a run's journal.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "base/system/fs.h"
#include "e2e/repo_runtime.h"

namespace talvo::e2e {
namespace {

// Every file under `dir` with its bytes.
std::map<std::string, std::string> flow_files(const stdfs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[stdfs::relative(e.path(), dir).string()] = *fs::read_file(e.path());
  }
  return out;
}

class FlowDefsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(base_ / "app");
    stdfs::copy(stdfs::path(TALVO_SOURCE_DIR) / "tests/fixtures/flows/root", data_,
                stdfs::copy_options::recursive);
    registry::Registry reg;
    reg.projects.push_back(testing::one_tree_project(base_ / "app"));
    registry::AgentRec node;
    node.id = "node-agent";
    node.worktree_id = "w1";
    node.backend = "claude";
    node.flow = protocol::FlowTag{"good", "r0000aaaa", "a", "root"};
    reg.agents.push_back(node);
    registry::AgentRec editor;
    editor.id = "editor-agent";
    editor.worktree_id = "w1";
    editor.backend = "claude";
    editor.flow_editor = "mine";
    reg.agents.push_back(editor);
    if (hold_legacy_run()) {
      // The legacy run paused and its definition at one live run: the start-up pass starts nothing
      // of it and the definition's queued starts keep waiting.
      const auto state = data_ / "flows/runs/r0000aaaa/state.json";
      Json run = Json::parse(*fs::read_file(state));
      run["paused"] = true;
      testing::write_file(state, run.dump());
      const auto good = data_ / "flows/good.json";
      Json def = Json::parse(*fs::read_file(good));
      def["max_concurrent_runs"] = 1;
      testing::write_file(good, def.dump());
    }
    before_ = flow_files(data_ / "flows");
    ASSERT_NO_FATAL_FAILURE(s_.start_on(data_, reg));
    if (hold_legacy_run()) {
      // The start-up pass has run once the start of the missing definition "mine" is dropped.
      ASSERT_TRUE(testing::eventually([&] {
        const auto text = fs::read_file(data_ / "flows/pending.json");
        if (!text) return false;
        const Json starts = Json::parse(*text)["starts"];
        return !starts.contains("mine") || starts["mine"].empty();
      }));
    }
  }
  virtual bool hold_legacy_run() const { return false; }
  void TearDown() override {
    if (s_.c) s_.quit();
  }

  // Whether "flows.changed" came with the answer or comes within a deadline after it.
  bool saw_flows_changed(const Call& r) {
    if (std::ranges::count(r.events, "flows.changed") > 0) return true;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto frame = s_.c->read_frame(10s);
      if (!frame) return false;
      if (const auto* ev = frame->as_event(); ev != nullptr && ev->method == "flows.changed") return true;
    }
    return false;
  }

  Json def_named(const std::string& id, std::uint64_t rev) const {
    return Json{{"id", id},
                {"rev", rev},
                {"workdir", {{"mode", "fixed"}, {"path", (base_ / "app").string()}}},
                {"nodes", Json::array({{{"id", "n"}, {"prompt", "do it"}}})}};
  }

  testing::TempDir tmp_;
  const stdfs::path base_ = stdfs::canonical(tmp_.path());
  const stdfs::path data_ = base_ / "data";
  std::map<std::string, std::string> before_;
  RuntimeSession s_;
};

TEST_F(FlowDefsE2E, EarlierDataRootReadsWithoutChange) {
  // The start-up pass takes up the running legacy run: its executions have no trigger (or a node
  // its definition no longer has), so they fail at their start and the run fails; the queued starts
  // of the fixture's definitions are taken out of the queue and tried.
  Json legacy_run;
  EXPECT_TRUE(testing::eventually([&] {
    legacy_run = s_.ok("flow_run_state", Json{{"run_id", "r0000aaaa"}});
    return legacy_run["status"] != "running";
  }));
  EXPECT_EQ(legacy_run["status"], "failed");
  for (const auto& e : legacy_run["executions"]) EXPECT_NE(e["status"], "queued") << e.dump();
  EXPECT_NE(fs::read_file(data_ / "flows/events.jsonl").value_or("").find("\"run.failed\""),
            std::string::npos);
  EXPECT_TRUE(testing::eventually([&] {
    const auto text = fs::read_file(data_ / "flows/pending.json");
    return !text || text->find("\"manual\"") == std::string::npos;
  }));

  const Json list = s_.ok("flow_list", Json::object());
  ASSERT_EQ(list["defs"].size(), 1u) << list.dump();
  EXPECT_EQ(list["defs"][0]["id"], "good");
  EXPECT_EQ(list["defs"][0]["nodes"][0]["event"], "task.created");
  // The summary of the one readable definition lists its runs newest first (the queued starts
  // tried at start-up before the recorded ones); with every run over, the definition needs no
  // attention.
  ASSERT_EQ(list["flows"].size(), 1u) << list.dump();
  const Json& good = list["flows"][0];
  EXPECT_EQ(good["id"], "good");
  EXPECT_EQ(good["pip"], "done");
  const Json& runs = good["runs"];
  ASSERT_GE(runs.size(), 2u) << good.dump();
  for (std::size_t i = 1; i < runs.size(); ++i) EXPECT_GE(runs[i - 1]["created_ts"], runs[i]["created_ts"]);
  EXPECT_EQ(runs[runs.size() - 2]["id"], "r0000bbbb");
  EXPECT_EQ(runs.back()["id"], "r0000aaaa");
  EXPECT_EQ(runs.back()["status"], "failed");
  EXPECT_EQ(runs.back()["pip"], "error");

  EXPECT_TRUE(s_.refused("flow_get", Json{{"id", "broken"}})
                  .starts_with("error: The definition on disk is broken: missing field `id`"));
  EXPECT_EQ(s_.ok("flow_get", Json{{"id", "old-plan"}})["task_id"], "t-old");
  EXPECT_EQ(s_.refused("flow_get", Json{}), "error: missing id");
  const std::string registry_text = *fs::read_file(data_ / "registry.json");
  for (const std::string id : {"../registry", "a/b", "..", ""}) {
    EXPECT_EQ(s_.refused("flow_get", Json{{"id", id}}), "error: No agentflow named " + id + ".");
    EXPECT_EQ(s_.refused("flow_enable", Json{{"id", id}}), "error: No agentflow named " + id + ".");
    EXPECT_EQ(s_.refused("flow_delete", Json{{"id", id}}), "error: No agentflow named " + id + ".");
  }
  EXPECT_EQ(*fs::read_file(data_ / "registry.json"), registry_text);

  const Json legacy = s_.ok("flow_run_state", Json{{"run_id", "r0000aaaa"}});
  ASSERT_EQ(legacy["scopes"].size(), 1u);
  EXPECT_EQ(legacy["scopes"][0]["id"], "root");
  EXPECT_EQ(legacy["scopes"][0]["worktree_id"], "w-legacy");
  std::string order;
  for (const auto& e : legacy["executions"]) order += e["node"].get<std::string>();
  EXPECT_EQ(order, "cab");
  EXPECT_EQ(s_.ok("flow_run_state", Json{{"run_id", "r0000bbbb"}})["status"], "done");
  EXPECT_EQ(s_.refused("flow_run_state", Json{{"run_id", "moved-run"}}), "error: This run is gone.");

  // An event kept only in a run's journal, by a prefix of six characters; five are not enough.
  EXPECT_EQ(s_.ok("event_get", Json{{"event_id", "e1a2b3"}})["id"], "e1a2b3c4-0000-4000-8000-000000000001");
  EXPECT_EQ(s_.refused("event_get", Json{{"event_id", "e1a2b"}}), "error: Event not found: e1a2b");

  // Reading changes no definition or other run; the start-up pass changed the legacy run and the
  // queue only.
  const auto after = flow_files(data_ / "flows");
  for (const auto& [name, bytes] : before_) {
    if (name.starts_with("runs/r0000aaaa/") || name == "pending.json") continue;
    EXPECT_EQ(after.at(name), bytes) << name << " changed";
  }
}

TEST_F(FlowDefsE2E, StoringChecksRevisionsAndAnnouncesEachChange) {
  auto first = s_.call("flow_put", Json{{"def", def_named("mine", 7)}});
  ASSERT_FALSE(first.err) << first.refusal();
  EXPECT_EQ(first.body["rev"], 1);
  EXPECT_EQ(first.body["def"]["rev"], 1);
  EXPECT_EQ(first.body["ok"], true);
  EXPECT_TRUE(saw_flows_changed(first));
  auto second = s_.call("flow_put", Json{{"def", def_named("mine", 1)}});
  EXPECT_EQ(second.body["rev"], 2) << second.refusal();
  EXPECT_TRUE(saw_flows_changed(second));
  EXPECT_EQ(
      s_.refused("flow_put", Json{{"def", def_named("mine", 1)}}),
      "error: rev mismatch: the definition is at rev 2, yours is rev 1. Run vesk flow get for the latest and "
      "edit that.");

  const struct {
    Json params;
    std::string refusal;
  } cases[] = {
      {Json::object(), "error: missing def"},
      {Json{{"def", {{"id", "x"}}}}, "error: Invalid agentflow definition: missing field `nodes`"},
      {Json{{"def", {{"id", "x"}, {"nodes", Json::array()}, {"task_id", "t"}, {"space_id", "t"}}}},
       "error: Invalid agentflow definition: duplicate field `task_id`"},
      {Json{{"def", {{"id", "a b"}, {"nodes", Json::array()}}}},
       "error: Flow id must be letters, digits, -_. (≤64): \"a b\""},
      {Json{{"def",
             {{"id", "x"},
              {"workdir", {{"mode", "fixed"}, {"path", "/nope"}}},
              {"nodes", {{{"id", "n"}, {"prompt", "p"}}}}}}},
       "error: Folder doesn't exist: /nope"},
      {Json{{"def", def_named("mine", 2)}, {"caller_agent_id", "node-agent"}},
       "error: Operation \"flow_put\" is forbidden inside flow node \"a\" (run r0000aaaa)."},
  };
  for (const auto& c : cases) {
    const std::string got = s_.refused("flow_put", c.params);
    EXPECT_TRUE(got.starts_with(c.refusal)) << c.params.dump() << " -> " << got;
  }
  // A kind given as null reads as an agent node.
  Json null_kind = def_named("nullkind", 0);
  null_kind["nodes"][0]["kind"] = nullptr;
  EXPECT_EQ(s_.ok("flow_put", Json{{"def", null_kind}})["def"]["nodes"][0]["kind"], "agent");
  EXPECT_EQ(s_.ok("flow_get", Json{{"id", "mine"}})["rev"], 2);
}

class FlowDefsHeldE2E : public FlowDefsE2E {
 protected:
  bool hold_legacy_run() const override { return true; }
};

TEST_F(FlowDefsHeldE2E, EnablingCopyingAndDeleting) {
  ASSERT_FALSE(s_.call("flow_put", Json{{"def", def_named("mine", 0)}}).err);
  Json on = s_.ok("flow_enable", Json{{"id", "mine"}, {"enabled", 0}});
  EXPECT_EQ(on["def"]["enabled"], true);
  EXPECT_EQ(on["rev"], 2);
  EXPECT_EQ(s_.ok("flow_enable", Json{{"id", "mine"}, {"enabled", "false"}})["rev"], 2);
  EXPECT_EQ(s_.ok("flow_enable", Json{{"id", "mine"}, {"enabled", false}})["rev"], 3);

  const Json copy = s_.ok("flow_promote_template", Json{{"id", "mine"}, {"new_id", "  "}});
  EXPECT_EQ(copy["def"]["id"], "mine-template");
  EXPECT_EQ(copy["def"]["rev"], 1);
  EXPECT_EQ(copy["def"]["name"], "mine template");
  EXPECT_EQ(s_.refused("flow_promote_template", Json{{"id", "mine"}}),
            "error: An agentflow named mine-template already exists.");
  EXPECT_EQ(s_.refused("flow_promote_template", Json{{"id", "mine"}, {"new_id", "a b"}}),
            "error: Flow id must be letters, digits, -_. (≤64): \"a b\"");
  EXPECT_TRUE(s_.refused("flow_promote_template", Json{{"id", "mine"}, {"workdir", {{"mode", "Fixed"}}}})
                  .starts_with("error: Invalid workdir: unknown variant `Fixed`"));
  EXPECT_EQ(s_.refused("flow_promote_template", Json{{"id", "ghost"}}), "error: No agentflow named ghost.");

  // A definition with a live (here: legacy, running) run stays.
  EXPECT_EQ(s_.refused("flow_delete", Json{{"id", "good"}}), "error: A run is still going. Cancel it first.");
  EXPECT_TRUE(stdfs::exists(data_ / "flows/good.json"));

  // Deleting drops the definition's queued starts and held events, and its editors.
  auto deleted = s_.call("flow_delete", Json{{"id", "mine"}});
  EXPECT_EQ(deleted.body, Json({{"ok", true}})) << deleted.refusal();
  EXPECT_TRUE(saw_flows_changed(deleted));
  EXPECT_FALSE(stdfs::exists(data_ / "flows/mine.json"));
  // What was dropped is gone from the start queue's file by the answer: a kill right after it
  // starts none of it.
  const Json pending = Json::parse(fs::read_file(data_ / "flows/pending.json").value_or("{}"));
  EXPECT_FALSE(pending["starts"].contains("mine")) << pending.dump();
  EXPECT_EQ(pending["starts"]["good"].size(), 2u);
  ASSERT_EQ(pending["tasks"].size(), 1u);
  EXPECT_EQ(pending["tasks"][0]["flow"], "good");
  const std::string registry_text = *fs::read_file(data_ / "registry.json");
  EXPECT_EQ(registry_text.find("editor-agent"), std::string::npos);
  EXPECT_NE(registry_text.find("node-agent"), std::string::npos);
  EXPECT_TRUE(s_.refused("flow_delete", Json{{"id", "mine"}}).starts_with("io: "));
}

}  // namespace
}  // namespace talvo::e2e
