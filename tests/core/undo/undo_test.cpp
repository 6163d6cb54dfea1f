// Undo records: the JSON form a client gets and sends back (members left out, nulls, the older
// mount key, unknown keys, failures that name their field) and the table of recent records.
#include "core/undo/undo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talvo::task_hub {
namespace {

Json parse(const std::string& text) { return Json::parse(text); }

// The names come out in the object's own iteration order. The lists they are compared with are
// alphabetical, so those checks hold the order of the keys as well as their presence.
std::vector<std::string> keys_of(const Json& v) {
  std::vector<std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
  return out;
}

// A hub record with every member set: a feature and a reference mount, a lead agent with a
// conversation and one with nothing optional.
UndoTaskArchive full_record() {
  UndoTaskArchive r;
  r.task_id = "t1";
  r.title = "Fix login";
  r.prev_stage = registry::Stage::in_review;
  // The times differ on purpose (10, 11, and 5 inside the last update). If the writer or the
  // reader alone mixed two of them up, the record read back would no longer equal this one.
  r.prev_done_ts = 10;
  r.prev_canceled_ts = 11;
  r.prev_last_update = registry::TaskUpdateSummary{5, "milestone", "shipped", "agent"};
  r.hub_slug = "fix-login";
  r.hub_root_worktree_id = "w-root";
  r.brief_text = "# Fix login\n";
  r.single_project_id = "p9";
  r.single_branch = "b9";
  r.single_worktree_name = "n9";
  // Between them the mounts cover both states of the optional branch and of the flag: the first
  // has "feat/x" and true, the second has no branch and false. The first also ends in "api-feat"
  // where it starts with "api", so confusing the alias with the worktree name would show.
  r.mounts = {{"api", "p-api", "feat/x", true, "api-feat"}, {"web", "p-web", std::nullopt, false, "web"}};
  UndoAgent lead;
  lead.backend = "claude";
  lead.session_id = "s1";
  lead.session_cwd = "/tmp/wt";
  lead.title_override = "Lead";
  lead.summary = "did things";
  // The lead turns the three flags on while the second agent leaves them at their defaults, so a
  // reader that dropped a flag would be caught on the lead.
  lead.is_lead = lead.auto_allow = lead.skip_permissions = true;
  lead.config = Json{{"model", "big"}};
  lead.mount_alias = "api";
  // One block of each of two kinds, so the round trip has to keep the kind and the order as well
  // as the text.
  lead.transcript = {transcript::Block::User{"hello", {}, {}}, transcript::Block::Assistant{"hi", "m1"}};
  UndoAgent plain;
  plain.backend = "codex";
  r.agents = {lead, plain};
  return r;
}

// The record is read back twice, once from the Json value and once from its dumped text. Then the
// exact key lists are compared, so a key added to or removed from the written form fails here even
// when writer and reader still agree with each other.
TEST(UndoRecord, FullRecordRoundTripsAndWritesTheListedKeys) {
  const UndoTaskArchive r = full_record();
  const Json v = r.to_json();
  auto back = read_undo(v);
  ASSERT_TRUE(back) << back.error().fmt();
  EXPECT_EQ(*back, r);
  // Through text too, as a client sends it back.
  auto again = read_undo(parse(json::dump(v)));
  ASSERT_TRUE(again) << again.error().fmt();
  EXPECT_EQ(*again, r);

  EXPECT_EQ(keys_of(v),
            (std::vector<std::string>{"agents", "brief_text", "hub_root_worktree_id", "hub_slug", "mounts",
                                      "prev_canceled_ts", "prev_done_ts", "prev_last_update", "prev_stage",
                                      "single_branch", "single_project_id", "single_worktree_name", "task_id",
                                      "title"}));
  // The stage goes out as its name, not as a number, so reordering the enum would not change what
  // a client holds.
  EXPECT_EQ(v["prev_stage"], "in_review");
  // Index 0 is the mount that has a branch, hence five keys. The second mount would give four.
  EXPECT_EQ(keys_of(v["mounts"][0]),
            (std::vector<std::string>{"alias", "branch", "created_by_task", "project_id", "worktree_name"}));
  EXPECT_EQ(keys_of(v["agents"][0]),
            (std::vector<std::string>{"auto_allow", "backend", "config", "is_lead", "mount_alias",
                                      "session_cwd", "session_id", "skip_permissions", "summary",
                                      "title_override", "transcript"}));
  // Compared with the transcript module's own output and not with a literal, so the undo record
  // must use that same form, and a change made there does not need repeating here.
  EXPECT_EQ(v["agents"][0]["transcript"], transcript::to_json(r.agents[0].transcript));
}

// Of the fourteen top-level keys in the full record, four remain here. Unset optionals and the
// empty transcript vanish, but the flags and the summary are still written though nothing sets
// them. The last check makes sure that leaving keys out loses nothing when the record is read
// again.
TEST(UndoRecord, MembersThatAreNoneOrEmptyAreLeftOutAndReadBackTheSame) {
  UndoTaskArchive r;
  r.task_id = "t1";
  r.mounts = {{"web", "p-web", std::nullopt, false, "web"}};
  UndoAgent a;
  a.backend = "codex";
  r.agents = {a};
  const Json v = r.to_json();
  // Nothing assigns prev_stage in this record, yet its key is written. The default stage therefore
  // has to be one that the reader accepts, or the read below would fail.
  EXPECT_EQ(keys_of(v), (std::vector<std::string>{"agents", "mounts", "prev_stage", "task_id"}));
  EXPECT_EQ(keys_of(v["mounts"][0]),
            (std::vector<std::string>{"alias", "created_by_task", "project_id", "worktree_name"}));
  EXPECT_EQ(keys_of(v["agents"][0]),
            (std::vector<std::string>{"auto_allow", "backend", "is_lead", "skip_permissions", "summary"}));
  auto back = read_undo(v);
  ASSERT_TRUE(back) << back.error().fmt();
  EXPECT_EQ(*back, r);
}

TEST(UndoRecord, SmallestRecordReadsAsNothingButTaskAndStage) {
  auto r = read_undo(parse(R"({"task_id": "t1", "prev_stage": "blocked"})"));
  ASSERT_TRUE(r) << r.error().fmt();
  // The expected value is a default record with two members set, so the comparison also covers
  // what the text leaves out, such as the mounts, the agents and the times.
  UndoTaskArchive want;
  want.task_id = "t1";
  want.prev_stage = registry::Stage::blocked;
  EXPECT_EQ(*r, want);
}

// Absent and null are different things for some members. Lists, the summary and the flags may be
// missing from the text but may not be null, while the optional members take null as no value.
TEST(UndoRecord, AbsentOptionalsReadAsDefaultsWhereNullOfTheSameKeysFails) {
  // Backend is the one member an agent cannot do without. Each null case that has an agent
  // includes it, so a failure can only come from the member under test.
  const std::string agent_base = R"("backend": "codex")";
  struct Case {
    const char* name;
    std::string text;
    const char* field;  // the failure names it; empty: reads fine
  };
  // The object is left open after a comma, so a case built on this must add at least one member
  // and the closing brace. Cases about a missing or unknown task or stage spell out the whole text
  // instead.
  const std::string head = R"({"task_id": "t1", "prev_stage": "new", )";
  // The rows run from nulls that fail, through nulls that read, to missing required members, wrong
  // types and an unknown stage. Giving both the current and the older mount key is refused as
  // well, since the two fill the same member, and the error names the current one.
  const std::vector<Case> cases = {
      {"mounts null", head + R"("mounts": null})", "mounts"},
      {"agents null", head + R"("agents": null})", "agents"},
      {"transcript null", head + R"("agents": [{)" + agent_base + R"(, "transcript": null}]})", "transcript"},
      {"summary null", head + R"("agents": [{)" + agent_base + R"(, "summary": null}]})", "summary"},
      {"is_lead null", head + R"("agents": [{)" + agent_base + R"(, "is_lead": null}]})", "is_lead"},
      {"auto_allow null", head + R"("agents": [{)" + agent_base + R"(, "auto_allow": null}]})", "auto_allow"},
      {"title null", head + R"("title": null})", ""},
      {"hub_slug null", head + R"("hub_slug": null, "prev_done_ts": null})", ""},
      {"agent optionals null",
       head + R"("agents": [{)" + agent_base +
           R"(, "session_id": null, "session_cwd": null, "mount_alias": null, "title_override": null}]})",
       ""},
      {"branch null", head + R"("mounts": [{"alias": "a", "project_id": "p", "branch": null,
        "created_by_task": true, "worktree_name": "a"}]})",
       ""},
      {"missing task_id", R"({"prev_stage": "new"})", "task_id"},
      {"missing prev_stage", R"({"task_id": "t1"})", "prev_stage"},
      {"missing alias", head + R"("mounts": [{"project_id": "p", "created_by_task": true,
        "worktree_name": "a"}]})",
       "alias"},
      {"missing created_by_task", head + R"("mounts": [{"alias": "a", "project_id": "p",
        "worktree_name": "a"}]})",
       "created_by_task"},
      {"missing backend", head + R"("agents": [{"summary": "x"}]})", "backend"},
      {"wrong type ts", head + R"("prev_done_ts": "soon"})", "prev_done_ts"},
      {"wrong type title", head + R"("title": 7})", "title"},
      {"unknown stage", R"({"task_id": "t1", "prev_stage": "later"})", "prev_stage"},
      {"both created_by keys", head + R"("mounts": [{"alias": "a", "project_id": "p",
        "created_by_task": true, "created_by_space": true, "worktree_name": "a"}]})",
       "created_by_task"},
      {"not an object", R"([1, 2])", "UndoTaskArchive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_undo(parse(c.text));
    // The success checks are shared by the rows with an empty field. A new row of that kind must
    // therefore leave title, hub_slug, the agent optionals and the branch unset and the lead flag
    // false, or this block has to change with it.
    if (std::string(c.field).empty()) {
      ASSERT_TRUE(r) << r.error().fmt();
      EXPECT_FALSE(r->title);
      EXPECT_FALSE(r->hub_slug);
      // For rows without agents or mounts these loops run zero times, and just the title and slug
      // are checked.
      for (const auto& a : r->agents) {
        EXPECT_FALSE(a.session_id || a.session_cwd || a.mount_alias || a.title_override);
        EXPECT_TRUE(a.transcript.empty());
        EXPECT_FALSE(a.is_lead);
      }
      for (const auto& m : r->mounts) EXPECT_FALSE(m.branch);
    } else {
      ASSERT_FALSE(r);
      // Only the field name is looked for, so the wording of a message may change without touching
      // the table. The next test holds one message in full.
      EXPECT_NE(r.error().fmt().find(c.field), std::string::npos) << r.error().fmt();
    }
  }
}

TEST(UndoRecord, FailureSaysWhereInsideMountsAndAgents) {
  auto r = read_undo(parse(R"({"task_id": "t1", "prev_stage": "new", "agents": [{"backend": "a"},
    {"backend": "b", "skip_permissions": "yes"}]})"));
  ASSERT_FALSE(r);
  // The path is the list name, a zero-based index, a dot and the member. The first agent is valid
  // and the second has text for a flag, so the index is 1.
  EXPECT_EQ(r.error().fmt(), R"(agents[1].skip_permissions: invalid type: string "yes", expected a boolean)");
}

TEST(UndoRecord, ConfigKeepsAnyJsonValueAndNullReadsAsNone) {
  // An object, a string, a number and an array in turn. Each must come back as the same kind of
  // value, so the reader may not insist on an object.
  for (const Json& config :
       {Json{{"model", "m"}, {"effort", 3}}, Json("fast"), Json(42), Json::array({1, "x"})}) {
    SCOPED_TRACE(config.dump());
    UndoTaskArchive r;
    r.task_id = "t1";
    UndoAgent a;
    a.backend = "b";
    a.config = config;
    r.agents = {a};
    auto back = read_undo(r.to_json());
    ASSERT_TRUE(back) << back.error().fmt();
    EXPECT_EQ(back->agents[0].config, config);
  }
  auto nulled = read_undo(parse(R"({"task_id": "t1", "prev_stage": "new", "agents": [{"backend": "b",
    "config": null}]})"));
  ASSERT_TRUE(nulled) << nulled.error().fmt();
  // A null config is not kept as a JSON null: it reads as no value, and writing the agent again
  // leaves the key out.
  EXPECT_FALSE(nulled->agents[0].config);
  EXPECT_FALSE(nulled->agents[0].to_json().contains("config"));
}

TEST(UndoRecord, OlderMountKeyAndUnknownKeysAtEveryLevelRead) {
  // Each level has a key the record does not know: "extra" at the top, "mood" in the last update,
  // "color" in the mount and "pid" in the agent. The mount uses the older created_by_space in
  // place of created_by_task.
  auto r = read_undo(parse(R"({"task_id": "t1", "prev_stage": "done", "extra": {"x": 1},
    "prev_last_update": {"ts": 1, "kind": "progress", "text": "t", "by": "me", "mood": "good"},
    "mounts": [{"alias": "api", "project_id": "p", "created_by_space": true, "worktree_name": "w",
                "color": "red"}],
    "agents": [{"backend": "b", "pid": 5, "transcript": [{"kind": "user", "text": "hi", "files": []}]}]})"));
  ASSERT_TRUE(r) << r.error().fmt();
  ASSERT_EQ(r->mounts.size(), 1u);
  EXPECT_TRUE(r->mounts[0].created_by_task);
  // Reading and writing once moves a record to the current key. The older one is accepted as input
  // but not written.
  EXPECT_EQ(r->mounts[0].to_json()["created_by_task"], true);
  EXPECT_FALSE(r->mounts[0].to_json().contains("created_by_space"));
  ASSERT_TRUE(r->prev_last_update);
  EXPECT_EQ(r->prev_last_update->by, "me");
  ASSERT_EQ(r->agents[0].transcript.size(), 1u);
  // The cast gives a null pointer for a block of another kind, so this must stop the test before
  // the next line uses the pointer.
  ASSERT_NE(r->agents[0].transcript[0].as<transcript::Block::User>(), nullptr);
  EXPECT_EQ(r->agents[0].transcript[0].as<transcript::Block::User>()->text, "hi");
}

TEST(UndoRecord, CraftedNamesReadAsTheyAre) {
  // The reader takes any text; the restore is what refuses names that would leave their folder.
  auto r = read_undo(parse(R"({"task_id": "t1", "prev_stage": "new", "hub_slug": "../../x",
    "single_branch": "..", "mounts": [{"alias": "../x", "project_id": "p", "branch": "-x",
    "created_by_task": true, "worktree_name": "/etc"}], "agents": [{"backend": "../b",
    "mount_alias": "../x"}]})"));
  ASSERT_TRUE(r) << r.error().fmt();
  EXPECT_EQ(r->hub_slug, "../../x");
  EXPECT_EQ(r->single_branch, "..");
  EXPECT_EQ(r->mounts[0].alias, "../x");
  EXPECT_EQ(r->mounts[0].branch, "-x");
  EXPECT_EQ(r->agents[0].mount_alias, "../x");
}

UndoTaskArchive record_of(std::string task_id) {
  UndoTaskArchive r;
  r.task_id = std::move(task_id);
  return r;
}

// Eight records fit. Storing t0 to t7 fills the table and t8 pushes one out, so seven of the first
// eight remain. Which one goes is left open here; what counts is that the new record is not the
// one evicted.
TEST(UndoTable, NinthTaskEvictsOneHeldRecordAndKeepsTheNewOne) {
  UndoArchives table;
  for (int i = 0; i < 8; ++i) table.store(record_of("t" + std::to_string(i)));
  ASSERT_EQ(table.size(), 8u);
  table.store(record_of("t8"));
  EXPECT_EQ(table.size(), 8u);
  ASSERT_NE(table.find("t8"), nullptr);
  int held = 0;
  // Each comparison adds 0 or 1, which makes the sum the number of older tasks still held.
  for (int i = 0; i < 8; ++i) held += table.find("t" + std::to_string(i)) != nullptr;
  EXPECT_EQ(held, 7);
}

// Storing a task the table already holds takes no extra place. If the table made room before
// looking for the same task, one of the other seven would be lost here.
TEST(UndoTable, RestoringAHeldTaskReplacesItsRecordAndEvictsNone) {
  UndoArchives table;
  for (int i = 0; i < 8; ++i) table.store(record_of("t" + std::to_string(i)));
  UndoTaskArchive newer = record_of("t3");
  newer.title = "again";
  table.store(newer);
  EXPECT_EQ(table.size(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_NE(table.find("t" + std::to_string(i)), nullptr) << i;
  EXPECT_EQ(table.find("t3")->title, "again");

  // The answer tells whether a record was there to remove, so the second call for the same task
  // gives false and the size falls just once, from 8 to 7.
  EXPECT_TRUE(table.drop("t3"));
  EXPECT_FALSE(table.drop("t3"));
  EXPECT_EQ(table.find("t3"), nullptr);
  EXPECT_EQ(table.size(), 7u);
}

}  // namespace
}  // namespace talvo::task_hub
