/*
 * Exercises how the council engine restores and saves its runs, using real files in a temporary
 * folder. The load tests first write state.json files, registry agents or both, then call
 * Engine::load, because loading is the step that reads the disk and cleans up what an earlier
 * session left. Results are checked in three places: the engine's maps, the registry that load
 * changes through its argument, and the files on disk. The last test starts from an empty layout
 * and covers saving and member lookup.
 */
#include "core/councils/council_engine.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/system/fs.h"
#include "support/base/temp_dir.h"
#include "support/test_shared.h"

namespace talvo::council {
namespace {

namespace stdfs = std::filesystem;

// The action is filled in for every state, so a test can see whether loading cleared it (a failed
// member) or kept it (a done one).
Member member_in(MemberState state, std::uint64_t index) {
  Member m;
  m.index = index;
  m.backend = "claude";
  m.vendor = "anthropic";
  m.state = state;
  m.action = "Reading";
  return m;
}

// Members sit at the position equal to their index and mix one finished state with the two live
// ones. ended_ts and reason stay unset, so any value found after loading was put there by the
// load.
RunState run_in(std::string id, RunStatus status) {
  RunState run;
  run.run_id = std::move(id);
  run.council_id = "c";
  run.council_name = "C";
  run.caller_worktree_id = "w1";
  run.status = status;
  run.created_ts = 1;
  run.members = {member_in(MemberState::done, 0), member_in(MemberState::running, 1),
                 member_in(MemberState::starting, 2)};
  return run;
}

// Carries neither a council tag nor a council_editor. Tests add one of them to make the agent
// subject to cleanup; without either it must survive a load.
registry::AgentRec agent_rec(std::string id) {
  registry::AgentRec a;
  a.id = std::move(id);
  a.worktree_id = "w1";
  a.backend = "claude";
  return a;
}

class CouncilEngineLoad : public ::testing::Test {
 protected:
  // The folder is passed apart from the state, so a test can store a run under a folder name that
  // differs from its run_id.
  void write_run(const stdfs::path& folder, const OJson& state) {
    testing::write_file(councils() / folder / "state.json", json::dump_pretty(state));
  }
  stdfs::path councils() const { return paths_.root / "councils"; }
  // An absent file yields a marker text instead of an empty optional, so a comparison fails with a
  // readable message.
  std::string text_of(const stdfs::path& file) { return fs::read_file(file).value_or("(missing)"); }

  testing::TempDir dir_;
  // Built from dir_, so it has to stay declared after it: members are initialized in declaration
  // order.
  paths::Paths paths_ = testing::test_layout(dir_.path());
};

TEST_F(CouncilEngineLoad, EndsRunsLeftRunningAndKeepsFinishedOnesUntouched) {
  write_run("crun00001", run_in("crun00001", RunStatus::running).to_ojson());
  // The exact text is kept so that a later comparison catches even a rewrite with equal content
  // but different formatting.
  const std::string done_text = json::dump_pretty(run_in("cdone0001", RunStatus::done).to_ojson());
  testing::write_file(councils() / "cdone0001/state.json", done_text);
  // Another run's id in a folder of its own name: known by the id it holds.
  write_run("cfolder01", run_in("cother001", RunStatus::done).to_ojson());
  OJson no_contract = run_in("cbroken01", RunStatus::running).to_ojson();
  no_contract.erase("contract");
  write_run("cbroken01", no_contract);
  testing::write_file(councils() / "stray.txt", "x");

  registry::Registry reg;
  Engine engine = Engine::load(paths_, reg);
  // The three are crun00001, cdone0001 and cother001. The record without a contract is dropped,
  // and the stray file among the folders does not stop the load.
  EXPECT_EQ(engine.runs.size(), 3U);
  EXPECT_FALSE(engine.runs.contains("cbroken01"));
  EXPECT_TRUE(engine.runs.contains("cother001"));

  const RunState& ended = engine.runs.at("crun00001");
  EXPECT_EQ(ended.status, RunStatus::failed);
  EXPECT_EQ(ended.reason, "runtime_restarted");
  ASSERT_TRUE(ended.ended_ts);
  EXPECT_EQ(ended.members[0].state, MemberState::done);
  EXPECT_EQ(ended.members[0].action, "Reading");
  // Only the two live members fail with the run's reason and lose their action. Member 0 was
  // already done, so its state and action stay as written.
  for (const std::uint64_t i : {1U, 2U}) {
    EXPECT_EQ(ended.members[i].state, MemberState::failed) << i;
    EXPECT_EQ(ended.members[i].error, "runtime_restarted") << i;
    EXPECT_FALSE(ended.members[i].action) << i;
  }
  for (const Member& m : ended.members) EXPECT_TRUE(m.settled);
  // The ended run is rewritten, the finished one is not, and the skipped file stays as it was.
  const Json rewritten = Json::parse(text_of(councils() / "crun00001/state.json"));
  EXPECT_EQ(rewritten["status"], "failed");
  EXPECT_EQ(text_of(councils() / "cdone0001/state.json"), done_text);
  EXPECT_FALSE(Json::parse(text_of(councils() / "cbroken01/state.json")).contains("contract"));
  EXPECT_FALSE(stdfs::exists(councils() / "crun00001/state.json.tmp"));
}

// A run id read from a file names a folder only when it is one plain name, as a request's must be:
// a run that says otherwise is left out, and nothing is written outside the councils folder.
TEST_F(CouncilEngineLoad, ARunIdThatIsNoPlainNameIsLeftOut) {
  // Joined to the councils folder, the first id would climb out of it, the second would nest a
  // folder "a", and ".." and the empty id would name the parent and the councils folder itself.
  for (const char* id : {"../../escape", "a/b", "..", ""}) {
    SCOPED_TRACE(id);
    // All rounds share the folder cx, so clearing it keeps one id's leftovers from affecting the
    // checks for the next.
    stdfs::remove_all(councils());
    write_run("cx", run_in(id, RunStatus::running).to_ojson());
    registry::Registry reg;
    registry::AgentRec member = agent_rec("m1");
    // The agent carries the same id and has a transcript, so the id can reach the disk by a second
    // way besides the run's own file. The agent must still leave the registry.
    member.council = CouncilTag{id, 0};
    reg.agents = {member};
    stdfs::create_directories(paths_.agents_dir());
    testing::write_file(*paths_.agent_transcript("m1"), "t");
    const Engine engine = Engine::load(paths_, reg);
    EXPECT_TRUE(engine.runs.empty());
    EXPECT_TRUE(reg.agents.empty());
    EXPECT_FALSE(stdfs::exists(dir_.path() / "escape"));
    EXPECT_FALSE(stdfs::exists(paths_.root / "escape"));
    EXPECT_FALSE(stdfs::exists(councils() / "a"));
  }
}

TEST_F(CouncilEngineLoad, DissolvesMemberAgentsAndDraftEditors) {
  write_run("cdone0001", run_in("cdone0001", RunStatus::done).to_ojson());
  stdfs::create_directories(paths_.agents_dir());
  registry::Registry reg;
  registry::AgentRec member = agent_rec("m1");
  // The tag's second value picks the file name: m1 with index 2 ends up as transcripts/2.json in
  // its run's folder.
  member.council = CouncilTag{"cdone0001", 2};
  registry::AgentRec orphan = agent_rec("m2");  // its run has no file, nor a transcript
  orphan.council = CouncilTag{"cgone0001", 0};
  registry::AgentRec draft_editor = agent_rec("e1");
  draft_editor.council_editor = "draft:ab-C_1";
  registry::AgentRec saved_editor = agent_rec("e2");
  saved_editor.council_editor = "code-review";
  registry::AgentRec odd_editor = agent_rec("e3");
  // The dot after the prefix sets this apart from e1's draft name, and the agent is kept, as is
  // e2, which has no draft prefix.
  odd_editor.council_editor = "draft:a.b";
  reg.agents = {member, orphan, draft_editor, saved_editor, odd_editor, agent_rec("plain")};
  for (const char* id : {"m1", "m2", "e1", "e2"}) {
    testing::write_file(*paths_.agent_handle(id), "{}");
    // The text names its agent, so the moved file can be traced back to m1. m2 goes without one to
    // cover a member with nothing to move.
    if (std::string(id) != "m2") testing::write_file(*paths_.agent_transcript(id), std::string("t-") + id);
  }

  const Engine engine = Engine::load(paths_, reg);
  std::vector<std::string> left;
  for (const auto& a : reg.agents) left.push_back(a.id);
  // The survivors keep their relative order.
  EXPECT_EQ(left, (std::vector<std::string>{"e2", "e3", "plain"}));
  EXPECT_EQ(text_of(councils() / "cdone0001/transcripts/2.json"), "t-m1");
  // The transcripts folder is made even though this run has no state file and its member had no
  // transcript.
  EXPECT_TRUE(stdfs::is_directory(councils() / "cgone0001/transcripts"));
  for (const char* id : {"m1", "m2", "e1"}) {
    EXPECT_FALSE(stdfs::exists(*paths_.agent_handle(id))) << id;
    EXPECT_FALSE(stdfs::exists(*paths_.agent_transcript(id))) << id;
  }
  EXPECT_TRUE(stdfs::exists(*paths_.agent_handle("e2")));
  EXPECT_TRUE(engine.members_by_agent.empty());
  EXPECT_TRUE(engine.drafts.empty());
}

TEST_F(CouncilEngineLoad, SavesKnownRunsOnlyAndFindsMembersInRange) {
  registry::Registry reg;
  // With no councils folder on disk, loading gives an empty engine and does not create the folder.
  Engine engine = Engine::load(paths_, reg);
  EXPECT_TRUE(engine.runs.empty());
  EXPECT_FALSE(stdfs::exists(councils()));

  // Saving an id the engine does not hold counts as success and writes nothing.
  ASSERT_TRUE(engine.save("cnone0001"));
  EXPECT_FALSE(stdfs::exists(councils()));

  engine.runs.emplace("cnew00001", run_in("cnew00001", RunStatus::running));
  ASSERT_TRUE(engine.save("cnew00001"));
  const std::string text = text_of(councils() / "cnew00001/state.json");
  EXPECT_FALSE(text.ends_with('\n'));
  json::Reader r;
  RunState back;
  decode(Json::parse(text), back, r);
  EXPECT_EQ(back, engine.runs.at("cnew00001"));

  // The run has three members, so index 2 is the last valid one and 3 is the first past the end.
  // An unknown run also gives null.
  EXPECT_NE(engine.member("cnew00001", 2), nullptr);
  EXPECT_EQ(engine.member("cnew00001", 3), nullptr);
  EXPECT_EQ(engine.member("cnone0001", 0), nullptr);
}

}  // namespace
}  // namespace talvo::council
