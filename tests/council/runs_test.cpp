// Council runs below the runtime: reading answers out of replies, the texts members are given, the
// copy of a hub's contracts, the checks a start makes before any git command, how members end and
// a run completes with one report, stopping, the sweep and cleanup of members' trees, and the
// requests that hand in, open and read members' work.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents/backends/backend.h"
#include "base/common/text.h"
#include "base/system/fs.h"
#include "council/answers.h"
#include "council/members.h"
#include "council/rpc.h"
#include "council/stop.h"
#include "git/git.h"
#include "git/git_fixture.h"
#include "store/registry/task_hub_brief.h"
#include "support/base/temp_dir.h"
#include "support/fake_program.h"
#include "support/large_member.h"
#include "support/records.h"
#include "support/test_shared.h"

namespace talvo::council {
namespace {

namespace stdfs = std::filesystem;
namespace gitfx = testing::gitfx;

TEST(CouncilAnswerText, ExtractJsonTakesTheWholeReplyOrTheLastFencedPieceThatParses) {
  const struct {
    const char* reply;
    std::optional<Json> json;
  } cases[] = {
      {"  {\"a\":1}\n", Json{{"a", 1}}},
      {"Here it is:\n```json\n{\"a\":1}\n```\nThat's all.", Json{{"a", 1}}},
      {"```JSON\n[1,2]\n```", Json::array({1, 2})},
      {"```json\n{\"a\":1}\n```\nand\n```\n{\"b\":2}\n```", Json{{"b", 2}}},
      {"```json\n{\"a\":1}\n```\n```\nnot json\n```", Json{{"a", 1}}},
      {"Just prose, no JSON.", std::nullopt},
      {"```json\n{broken\n```", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_json(c.reply), c.json) << c.reply;
}

TEST(CouncilAnswerText, LastReplyIsTheLastAssistantBlock) {
  std::vector<transcript::Block> blocks;
  EXPECT_EQ(last_reply(blocks), "");
  blocks.emplace_back(transcript::Block::Assistant{"first", std::nullopt});
  blocks.emplace_back(transcript::Block::User{"again", {}, {}});
  blocks.emplace_back(transcript::Block::Assistant{"second", std::nullopt});
  blocks.emplace_back(transcript::Block::Thought{"hmm", std::nullopt});
  EXPECT_EQ(last_reply(blocks), "second");
}

TEST(CouncilMemberText, ContractAndPromptCarryTheSchemaTheHubAndANonBlankInstruction) {
  const std::string plain = contract("Review", std::nullopt, false);
  EXPECT_TRUE(plain.starts_with("You are a member of the Vesk council \"Review\"."));
  EXPECT_NE(plain.find("copy of the caller's working tree, seeded"), std::string::npos);
  EXPECT_EQ(plain.find("Schema:"), std::string::npos);
  EXPECT_FALSE(plain.ends_with("\n"));

  const std::string hub = contract("Review", Json{{"required", {"summary"}}}, true);
  EXPECT_NE(hub.find("working tree (a multi-repo hub: each repository is mounted at its alias), seeded"),
            std::string::npos);
  EXPECT_TRUE(hub.ends_with("\nSchema: {\"required\":[\"summary\"]}")) << hub;

  RunState run;
  run.contract = "  rules \n";
  run.instruction = " \n ";
  run.prompt = " why? ";
  EXPECT_EQ(member_prompt(run),
            "<vesk>\nWorkbench note, not typed by the user.\nrules\n</vesk>\n\nRequest:\n why? ");
  run.instruction = " Be brief. ";
  EXPECT_EQ(member_prompt(run),
            "<vesk>\nWorkbench note, not typed by the user.\nrules\n</vesk>\n\nCouncil instruction:\nBe "
            "brief.\n\nRequest:\n why? ");
}

// A contracts folder with a file, a sub-folder, a link loop and a link out of the hub: links are
// copied as links, never followed, so nothing outside is read and the loop ends.
TEST(CouncilMemberText, CopyDirCopiesLinksAsLinks) {
  testing::TempDir dir;
  const stdfs::path from = dir.path() / "hub" / "contracts";
  testing::write_file(from / "api.md", "api\n");
  testing::write_file(from / "sub" / "deep.md", "deep\n");
  testing::write_file(dir.path() / "outside" / "secret.txt", "secret\n");
  stdfs::create_directory_symlink(from, from / "sub" / "loop");
  stdfs::create_directory_symlink(dir.path() / "outside", from / "out");

  const stdfs::path to = dir.path() / "member" / "contracts";
  copy_dir(from, to);
  EXPECT_EQ(gitfx::read_text(to / "api.md"), "api\n");
  EXPECT_EQ(gitfx::read_text(to / "sub" / "deep.md"), "deep\n");
  EXPECT_TRUE(stdfs::is_symlink(to / "sub" / "loop"));
  EXPECT_EQ(stdfs::read_symlink(to / "sub" / "loop"), from);
  EXPECT_TRUE(stdfs::is_symlink(to / "out"));
  copy_dir(dir.path() / "missing", dir.path() / "nothing");
  EXPECT_FALSE(stdfs::exists(dir.path() / "nothing"));
}

// A member's copies of the caller hub's brief and contracts are read through the door: a fifo, a
// link to the zero device and a file over the cap of a hub's files are not copied (and not waited
// on), as a missing one is not; a regular file is.
TEST(CouncilMemberText, CopiesOnlyRegularHubFilesWithinTheCap) {
  testing::TempDir dir;
  const stdfs::path from = dir.path() / "hub" / "contracts";
  testing::write_file(from / "api.md", "api\n");
  ASSERT_EQ(::mkfifo((from / "pipe.md").c_str(), 0600), 0);
  stdfs::create_symlink("/dev/zero", from / "zero.md");
  testing::write_file(from / "huge.md", "");
  stdfs::resize_file(from / "huge.md", std::uintmax_t{2} << 30);  // sparse: no room taken on disk

  const stdfs::path to = dir.path() / "member" / "contracts";
  copy_dir(from, to);
  EXPECT_EQ(gitfx::read_text(to / "api.md"), "api\n");
  for (const char* refused : {"pipe.md", "huge.md"})
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(to / refused))) << refused;
  // A link is copied as a link, never read.
  EXPECT_EQ(stdfs::read_symlink(to / "zero.md"), "/dev/zero");

  struct Case {
    const char* name;
    std::function<void(const stdfs::path&)> plant;
  };
  const std::vector<Case> briefs = {
      {"a fifo", [](const stdfs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to the zero device", [](const stdfs::path& p) { stdfs::create_symlink("/dev/zero", p); }},
      {"a file over the cap",
       [](const stdfs::path& p) {
         testing::write_file(p, "");
         stdfs::resize_file(p, task_hub::kHubFileCap + 1);
       }},
      {"nothing", [](const stdfs::path&) {}},
  };
  for (const Case& c : briefs) {
    SCOPED_TRACE(c.name);
    testing::TempDir here;
    c.plant(here.path() / "BRIEF.md");
    copy_hub_file(here.path() / "BRIEF.md", here.path() / "copy.md");
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(here.path() / "copy.md")));
  }
}

// Runtime state with a repository project "p1" (worktree "w1"), a repository without commits
// ("p-empty", "w-empty"), a folder project ("p-folder", "w-folder"), a council "review" of a
// claude and a codex member, a council "solo" of the claude member alone, and a claude agent
// "caller" in w1.
class CouncilRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = gitfx::make_repo(dir_.path() / "repo");
    const stdfs::path empty = dir_.path() / "empty";
    stdfs::create_directories(empty);
    gitfx::sh(empty, {"init", "-q", "-b", "main"});
    registry::Registry reg;
    reg.projects.push_back(testing::one_tree_project(repo_, "w1", "repo"));
    reg.projects.push_back(testing::one_tree_project(empty, "w-empty", "empty"));
    reg.projects.back().id = "p-empty";
    reg.projects.push_back(testing::one_tree_project(dir_.path() / "folder", "w-folder", "folder"));
    reg.projects.back().id = "p-folder";
    reg.projects.back().kind = protocol::ProjectKind::folder;
    registry::AgentRec caller;
    caller.id = "caller";
    caller.worktree_id = "w1";
    caller.backend = "claude";
    reg.agents.push_back(caller);
    shared_ = testing::make_test_shared(dir_.path(), std::move(reg));
    CouncilDef def;
    def.id = "review";
    def.name = "Review";
    def.members = {MemberSpec{"claude", std::nullopt, std::nullopt, std::nullopt},
                   MemberSpec{"codex", std::string("gpt-5"), std::nullopt, std::nullopt}};
    shared_->settings.lock()->councils.push_back(def);
    def.id = "solo";
    def.name = "Solo";
    def.members.resize(1);
    shared_->settings.lock()->councils.push_back(def);
    // A member's settling runs on a thread of its own, which may deliver after the test's body
    // ended: the list it delivers into outlives the fixture.
    shared_->hooks.deliver.set(
        [reports = reports_](state::RuntimeState&, std::string_view agent_id, std::string_view text) {
          const std::lock_guard lock(reports->mu);
          reports->list.emplace_back(std::string(agent_id), std::string(text));
          return Result<void>{};
        });
  }

  Result<Json> call(std::string_view method, Json params) {
    const params::Params p(params);
    return rpc(*shared_, method, p);
  }
  std::string refused(std::string_view method, Json params) {
    auto got = call(method, std::move(params));
    EXPECT_FALSE(got) << method << " answered " << (got ? got->dump() : "");
    return got ? "" : got.error().fmt();
  }
  std::vector<std::pair<std::string, std::string>> reports() {
    const std::lock_guard lock(reports_->mu);
    return reports_->list;
  }

  // An ended or running run of `members` members stored in the engine.
  RunState& put_run(const std::string& id, std::size_t members, RunStatus status = RunStatus::running) {
    RunState run;
    run.run_id = id;
    run.council_id = "review";
    run.council_name = "Review";
    run.caller_agent_id = "caller";
    run.caller_worktree_id = "w1";
    run.status = status;
    run.sources.push_back(Source{std::nullopt, "p1", repo_, repo_, "", ""});
    for (std::size_t i = 0; i < members; ++i) {
      Member m;
      m.index = i;
      m.backend = "claude";
      m.state = status == RunStatus::running ? MemberState::running : MemberState::done;
      m.settled = status != RunStatus::running;
      run.members.push_back(m);
    }
    auto engine = shared_->councils.lock();
    engine->runs.insert_or_assign(id, run);
    return engine->runs[id];
  }
  // A detached worktree of the repository for member `index` of `run_id`, recorded on the member
  // and in the registry.
  Tree add_tree(const std::string& run_id, std::uint64_t index) {
    const stdfs::path folder = dir_.path() / "trees" / fmt::format("{}-{}", run_id, index);
    const std::string head = std::string(text::trim(*git::git(repo_, {"rev-parse", "HEAD"})));
    const std::string tree = *git::snapshot_tree(repo_);
    EXPECT_TRUE(git::seed_worktree(repo_, folder, head, tree));
    Tree t{std::nullopt, "p1",        fmt::format("wt-{}-{}", run_id, index), folder, head, tree,
           std::nullopt, std::nullopt};
    {
      registry::WorktreeRec rec;
      rec.id = t.worktree_id;
      rec.path = folder;
      rec.hidden = true;
      (**shared_->registry.lock()->project_mut("p1")).worktrees.push_back(rec);
    }
    shared_->councils.lock()->member(run_id, index)->trees.push_back(t);
    return t;
  }
  bool registered(const std::string& worktree_id) {
    return shared_->registry.lock()->worktree(worktree_id).has_value();
  }

  testing::TempDir dir_;
  stdfs::path repo_;
  std::shared_ptr<state::RuntimeState> shared_;
  struct Reports {
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> list;
  };
  std::shared_ptr<Reports> reports_ = std::make_shared<Reports>();
};

TEST_F(CouncilRuns, AStartIsRefusedBeforeAnyGitCommandRuns) {
  const Json base = {{"id", "review"}, {"prompt", "Look"}, {"worktree_id", "w1"}};
  const auto with = [&](Json extra) {
    Json p = base;
    for (auto& [k, v] : extra.items()) {
      if (v.is_null()) {
        p.erase(k);
      } else {
        p[k] = v;
      }
    }
    return p;
  };
  const struct {
    Json params;
    std::string refusal;
  } cases[] = {
      {with({{"id", nullptr}}), "missing id"},
      {with({{"id", "nope"}}), "No council nope."},
      {with({{"prompt", "  "}}), "council run needs a prompt."},
      {with({{"limit", 0}}), "limit must be a positive integer."},
      {with({{"limit", -1}}), "limit must be a positive integer."},
      {with({{"limit", 2.5}}), "limit must be a positive integer."},
      {with({{"limit", "3"}}), "limit must be a positive integer."},
      {with({{"schema", "{"}}), "schema isn't valid JSON: "},
      {with({{"schema", Json{{"pattern", "x"}}}}), "Unsupported schema keyword \"pattern\" at /."},
      // Every member's prompt and the run's state would carry it.
      {with({{"schema", Json{{"description", std::string(2 << 20, 'd')}}}}), "schema is larger than 1 MiB."},
      {with({{"schema", R"({"description":")" + std::string(2 << 20, 'd') + R"("})"}}),
       "schema is larger than 1 MiB."},
      {with({{"worktree_id", nullptr}}), "council run needs agent_id or worktree_id."},
      {with({{"worktree_id", "w-folder"}}), "Councils need a git repository for folder."},
      {with({{"worktree_id", "w-empty"}}), "Councils need a git repository for empty."},
      {with({{"worktree_id", "nowhere"}}), "unknown worktree"},
      // A claude caller skipping its own vendor leaves the solo council no one.
      {with({{"id", "solo"}, {"agent_id", "caller"}, {"skip_caller_vendor", true}}),
       "Council \"Solo\" has no members to run."},
  };
  for (const auto& c : cases) {
    const std::string got = refused("council_run", c.params);
    EXPECT_TRUE(got.starts_with(c.refusal) || got.find(c.refusal) != std::string::npos)
        << c.params.dump() << " -> " << got;
  }
  EXPECT_TRUE(shared_->councils.lock()->runs.empty());
  EXPECT_FALSE(stdfs::exists(shared_->paths.root / "councils"));
}

// Two members done and one failed end "partial" with one report to the caller; the report names
// the status and every member; a run without a caller agent reports to no one.
TEST_F(CouncilRuns, TheLastSettledMemberCompletesTheRunWithOneReport) {
  put_run("c1", 3).members[1].reply = "\n  Looks fine.  \nmore";
  finish(*shared_, "c1", 0, MemberState::done, std::nullopt);
  finish(*shared_, "c1", 1, MemberState::done, std::nullopt);
  EXPECT_EQ(shared_->councils.lock()->runs["c1"].status, RunStatus::running);
  finish(*shared_, "c1", 2, MemberState::failed, std::string("boom"));
  finish(*shared_, "c1", 2, MemberState::done, std::nullopt);  // ended already: nothing changes
  {
    auto engine = shared_->councils.lock();
    const RunState& run = engine->runs["c1"];
    EXPECT_EQ(run.status, RunStatus::partial);
    EXPECT_TRUE(run.ended_ts.has_value());
    EXPECT_EQ(run.members[2].state, MemberState::failed);
    EXPECT_EQ(run.members[2].error, "boom");
    EXPECT_TRUE(std::ranges::all_of(run.members, [](const Member& m) { return m.settled; }));
  }
  ASSERT_TRUE(testing::eventually([&] { return !reports().empty(); }));
  const auto got = reports();
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(got[0].first, "caller");
  EXPECT_TRUE(got[0].second.starts_with(
      "[from Vesk \u00b7 Review council] run_id=c1 \u00b7 partial \u00b7 2/3 replied"))
      << got[0].second;
  EXPECT_NE(got[0].second.find(": failed: boom"), std::string::npos) << got[0].second;
  EXPECT_TRUE(got[0].second.ends_with(
      "\nFull results: \"$VESK_BIN\" council result c1 (or the `council` tool, action=\"result\")."));

  put_run("c2", 2).caller_agent_id.reset();
  finish(*shared_, "c2", 0, MemberState::stopped, std::string("canceled"));
  finish(*shared_, "c2", 1, MemberState::invalid_output, std::string(kNoValidJson));
  EXPECT_EQ(shared_->councils.lock()->runs["c2"].status, RunStatus::failed);
  const Json saved = Json::parse(*fs::read_file(shared_->paths.root / "councils/c2/state.json"));
  EXPECT_EQ(saved["status"], "failed");
  EXPECT_EQ(reports().size(), 1U);
}

TEST_F(CouncilRuns, StoppingEndsLiveMembersOnceAndRefusesAnEndedRun) {
  RunState& run = put_run("c1", 2);
  run.members[0].state = MemberState::done;
  run.members[0].settled = true;
  run.members[1].state = MemberState::starting;
  ASSERT_TRUE(stop(*shared_, "c1", "canceled"));
  {
    auto engine = shared_->councils.lock();
    const RunState& r = engine->runs["c1"];
    EXPECT_EQ(r.reason, "canceled");
    EXPECT_EQ(r.members[0].state, MemberState::done);
    EXPECT_EQ(r.members[1].state, MemberState::stopped);
    EXPECT_EQ(r.members[1].error, "canceled");
    // The member being set up is settled by its setup; the run waits for it.
    EXPECT_EQ(r.status, RunStatus::running);
  }
  settle_member(*shared_, "c1", 1);
  EXPECT_EQ(shared_->councils.lock()->runs["c1"].status, RunStatus::partial);

  EXPECT_EQ(stop(*shared_, "c1", "canceled").error().fmt(), "Council run c1 already finished.");
  EXPECT_EQ(stop(*shared_, "nope", "canceled").error().fmt(), "No council run nope.");
  EXPECT_EQ(refused("council_cancel", {{"run_id", "c1"}}), "Council run c1 already finished.");
}

// Runs that ended 23 h 59 m and 24 h ago: the sweep removes only the older one's trees (git
// worktree and registry record), leaves an opened member alone, and a cleanup then takes the rest
// once.
TEST_F(CouncilRuns, TheSweepWaitsADayAndCleanupRemovesEachMemberOnce) {
  const std::uint64_t now = 10'000'000'000;
  put_run("c-new", 1, RunStatus::done).ended_ts = now - kSweepAgeMs + 60'000;
  put_run("c-old", 2, RunStatus::done).ended_ts = now - kSweepAgeMs;
  const Tree fresh = add_tree("c-new", 0);
  const Tree old = add_tree("c-old", 0);
  const Tree opened = add_tree("c-old", 1);
  shared_->councils.lock()->member("c-old", 1)->opened = true;

  sweep(*shared_, now);
  EXPECT_FALSE(stdfs::exists(old.path));
  EXPECT_FALSE(registered(old.worktree_id));
  EXPECT_TRUE(shared_->councils.lock()->member("c-old", 0)->removed);
  EXPECT_TRUE(stdfs::exists(fresh.path));
  EXPECT_TRUE(stdfs::exists(opened.path));
  EXPECT_TRUE(registered(opened.worktree_id));

  put_run("c-live", 1);
  EXPECT_EQ(refused("council_cleanup", {{"run_id", "c-live"}}), "Council run c-live is still running.");
  EXPECT_EQ(refused("council_cleanup", {{"run_id", "nope"}}), "No council run nope.");
  auto first = call("council_cleanup", Json::object());
  ASSERT_TRUE(first) << first.error().fmt();
  EXPECT_EQ((*first)["removed"], Json::array({fresh.path.string()}));
  EXPECT_FALSE(stdfs::exists(fresh.path));
  EXPECT_EQ(*call("council_cleanup", {{"run_id", "c-new"}}), (Json{{"removed", Json::array()}}));
  EXPECT_FALSE(gitfx::sh(repo_, {"worktree", "list"}).contains(fresh.path.filename().string()));
}

// A hub member's folder goes, links and all, without following a link out of it.
TEST_F(CouncilRuns, RemovingAHubMemberNeverFollowsItsLinks) {
  put_run("c-hub", 1, RunStatus::failed).ended_ts = 1;
  const Tree tree = add_tree("c-hub", 0);
  const stdfs::path hub = shared_->paths.root / "councils/c-hub/0/hub";
  stdfs::create_directories(hub);
  stdfs::create_directory_symlink(tree.path, hub / "repo");
  testing::write_file(dir_.path() / "elsewhere" / "keep.txt", "keep\n");
  stdfs::create_directory_symlink(dir_.path() / "elsewhere", hub / "contracts");
  shared_->councils.lock()->member("c-hub", 0)->root = Root{"w-hub", hub};

  auto removed = call("council_cleanup", {{"run_id", "c-hub"}});
  ASSERT_TRUE(removed) << removed.error().fmt();
  EXPECT_EQ((*removed)["removed"], Json::array({tree.path.string(), hub.string()}));
  EXPECT_FALSE(stdfs::exists(hub));
  EXPECT_TRUE(stdfs::exists(dir_.path() / "elsewhere" / "keep.txt"));
}

TEST_F(CouncilRuns, SubmitKeepsDataThatPassesTheSchema) {
  put_run("c1", 1).schema = Json{{"type", "string"}};
  put_run("c2", 1).schema = Json{{"required", {"summary"}}};
  put_run("c3", 1);
  {
    auto engine = shared_->councils.lock();
    engine->members_by_agent["m1"] = CouncilTag{"c1", 0};
    engine->members_by_agent["m2"] = CouncilTag{"c2", 0};
    engine->members_by_agent["m3"] = CouncilTag{"c3", 0};
  }
  const struct {
    Json params;
    std::optional<Json> stored;  // none: refused with `refusal`
    std::string refusal;
  } cases[] = {
      {{{"agent_id", "m1"}, {"data", "plain words"}}, Json("plain words"), ""},
      {{{"agent_id", "m1"}, {"data", "42"}}, Json("42"), ""},
      {{{"agent_id", "m2"}, {"data", "{\"summary\":\"ok\"}"}}, Json{{"summary", "ok"}}, ""},
      {{{"agent_id", "m2"}, {"data", Json::object()}},
       std::nullopt,
       "The JSON doesn't match the schema:\n/: missing required property \"summary\""},
      {{{"agent_id", "m2"}}, std::nullopt, "council submit needs data."},
      {{{"agent_id", "m2"}, {"data", nullptr}}, std::nullopt, "council submit needs data."},
      {{{"data", 1}}, std::nullopt, "missing agent_id"},
      {{{"agent_id", "caller"}, {"data", 1}},
       std::nullopt,
       "council submit only works from a running council member."},
      {{{"agent_id", "m3"}, {"data", 1}}, std::nullopt, "This council run didn't ask for JSON."},
      // Over 16 MiB is refused unchecked, as text or as JSON.
      {{{"agent_id", "m1"}, {"data", std::string((16 << 20) + 1, 'a')}},
       std::nullopt,
       "The answer is larger than 16 MiB."},
      {{{"agent_id", "m1"}, {"data", Json::array({std::string(16 << 20, 'a')})}},
       std::nullopt,
       "The answer is larger than 16 MiB."},
  };
  for (const auto& c : cases) {
    auto got = call("council_submit", c.params);
    if (!c.stored) {
      ASSERT_FALSE(got) << c.params.dump();
      EXPECT_EQ(got.error().fmt(), c.refusal) << c.params.dump();
      continue;
    }
    ASSERT_TRUE(got) << c.params.dump() << ": " << got.error().fmt();
    const std::string agent = c.params["agent_id"];
    const CouncilTag tag = shared_->councils.lock()->members_by_agent[agent];
    EXPECT_EQ(shared_->councils.lock()->member(tag.run_id, 0)->data, c.stored) << c.params.dump();
  }
}

// A member's last reply over 16 MiB is not checked, even when it would pass: the member hears why.
TEST_F(CouncilRuns, AReplyOverTheAnswerBoundIsNotChecked) {
  put_run("c1", 1).schema = Json{{"type", "string"}};
  {
    auto engine = shared_->councils.lock();
    engine->members_by_agent["m1"] = CouncilTag{"c1", 0};
    engine->member("c1", 0)->agent_id = "m1";
  }
  const std::string reply = "\"" + std::string(16 << 20, 'a') + "\"";
  shared_->live_transcripts.with([&](agent::LiveTranscripts& live) {
    agent::blocks_for_write(live, "m1", true)
        ->push_back(transcript::Block{transcript::Block::Assistant{reply, std::nullopt}});
  });
  on_idle(*shared_, "c1", 0, "m1");
  const Member m = *shared_->councils.lock()->member("c1", 0);
  EXPECT_FALSE(m.data.has_value());
  EXPECT_EQ(m.data_error, "/: the answer is larger than 16 MiB");
  EXPECT_TRUE(m.reminded);
}

TEST_F(CouncilRuns, OpenAndReadRefuseWhatTheMemberCannotGive) {
  RunState& run = put_run("c1", 3);
  run.members[1].settled = true;
  run.members[1].removed = true;
  run.members[2].settled = true;
  const struct {
    const char* method;
    Json params;
    std::string refusal;
  } cases[] = {
      {"council_open", {{"run_id", "c1"}, {"member", 0}}, "Member 1 is still running."},
      {"council_open", {{"run_id", "c1"}, {"member", 1}}, "Member 2's working tree was already removed."},
      {"council_open", {{"run_id", "c1"}, {"member", 2}}, "Member 3 never got a working tree."},
      {"council_open", {{"run_id", "c1"}, {"member", 3}}, "Run c1 has no member 4."},
      {"council_open", {{"run_id", "c1"}, {"member", -1}}, "missing member"},
      {"council_read", {{"run_id", "c1"}, {"member", "1"}}, "missing member"},
      {"council_read", {{"run_id", "c1"}, {"member", 7}}, "Run c1 has no member 8."},
      {"council_read", {{"run_id", "nope"}, {"member", 0}}, "No council run nope."},
      {"council_result", Json::object(), "missing run_id"},
      {"council_status", {{"run_id", "nope"}}, "No council run nope."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refused(c.method, c.params), c.refusal) << c.method << c.params.dump();

  // A settled member is read from its transcript file.
  std::vector<transcript::Block> blocks;
  blocks.emplace_back(transcript::Block::User{"q", {}, {}});
  blocks.emplace_back(transcript::Block::Assistant{"a", std::nullopt});
  testing::write_file(shared_->paths.root / "councils/c1/transcripts/2.json", transcript::to_text(blocks));
  const Json all = *call("council_read", {{"run_id", "c1"}, {"member", 2}});
  EXPECT_EQ(all["blocks"].size(), 2U);
  EXPECT_EQ(all["live"], false);
  EXPECT_TRUE(all["agent_id"].is_null());
  EXPECT_EQ((*call("council_read", {{"run_id", "c1"}, {"member", 2}, {"limit", 0}}))["blocks"],
            Json::array());
  EXPECT_EQ((*call("council_status", {{"agent_id", "nobody"}}))["runs"], Json::array());
}

// A request whose run cannot be saved answers the save's error and keeps nothing of its change: a
// start (a file where the runs' folder goes) keeps no run and sets up no member; a submit, a
// cancel and an open (a folder where the run's temporary file goes) leave the run as it was, in
// memory for a later save and on disk.
TEST_F(CouncilRuns, ARequestWhoseRunCannotBeSavedAnswersTheErrorAndKeepsNothing) {
  const stdfs::path councils = shared_->paths.root / "councils";
  testing::write_file(councils, "in the way");
  const auto started = call("council_run", {{"id", "review"}, {"prompt", "Look"}, {"worktree_id", "w1"}});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind(), error::Kind::io) << started.error().fmt();
  EXPECT_TRUE(shared_->councils.lock()->runs.empty());
  EXPECT_EQ(shared_->registry.lock()->agents.size(), 1U) << "no member agent";
  stdfs::remove(councils);

  {
    RunState& run = put_run("c1", 2);
    run.schema = Json{{"type", "string"}};
    run.members[0].agent_id = "m1";
    run.members[1].state = MemberState::done;
    run.members[1].settled = true;
    shared_->councils.lock()->members_by_agent["m1"] = CouncilTag{"c1", 0};
  }
  const Tree tree = add_tree("c1", 1);
  ASSERT_TRUE(shared_->councils.lock()->save("c1"));
  const stdfs::path file = councils / "c1" / "state.json";
  const std::string on_disk = *fs::read_file(file);
  const RunState before = shared_->councils.lock()->runs.at("c1");
  const auto members_before = shared_->councils.lock()->members_by_agent;

  stdfs::create_directories(fs::tmp_sibling(file));
  const struct {
    const char* method;
    Json params;
  } cases[] = {
      {"council_submit", {{"agent_id", "m1"}, {"data", "words"}}},
      {"council_cancel", {{"run_id", "c1"}}},
      {"council_open", {{"run_id", "c1"}, {"member", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const auto got = call(c.method, c.params);
    ASSERT_FALSE(got) << got->dump();
    EXPECT_EQ(got.error().kind(), error::Kind::io) << got.error().fmt();
    {
      auto engine = shared_->councils.lock();
      EXPECT_TRUE(engine->runs.at("c1") == before) << "the run changed in memory";
      EXPECT_TRUE(engine->members_by_agent == members_before) << "the live members changed";
    }
    EXPECT_EQ(*fs::read_file(file), on_disk);
  }
  EXPECT_TRUE((*shared_->registry.lock()->worktree(tree.worktree_id))->hidden)
      << "an unopened tree stays hidden";
}

// A task-hub caller with a mount aliased "api" and one without alias: the member gets a worktree
// per repository holding the caller's uncommitted file, a hub folder linking them as "api" and
// "repo" with the caller hub's brief and contracts (links copied as links), and an agent marked as
// the member, working in that hub folder.
// A member whose setup fails after its worktree was made (here the registry cannot be saved)
// leaves no worktree, no record of one and no agent behind.
TEST_F(CouncilRuns, AMemberWhoseSetupFailsLeavesNothingBehind) {
  {
    RunState& run = put_run("c-fail", 1);
    run.members[0].state = MemberState::starting;
    const std::string head = std::string(text::trim(*git::git(repo_, {"rev-parse", "HEAD"})));
    run.sources = {Source{std::nullopt, "p1", repo_, repo_, head, *git::snapshot_tree(repo_)}};
  }
  const stdfs::path registry_file = shared_->paths.registry();
  stdfs::remove(registry_file);
  stdfs::create_directories(registry_file);  // every save fails
  const std::size_t agents = shared_->registry.lock()->agents.size();

  const auto agent_id = setup_member(*shared_, "c-fail", 0);
  ASSERT_FALSE(agent_id);
  EXPECT_TRUE(shared_->councils.lock()->member("c-fail", 0)->trees.empty());
  {
    auto reg = shared_->registry.lock();
    EXPECT_EQ(reg->agents.size(), agents);
    for (const auto& p : reg->projects) {
      for (const auto& w : p.worktrees) EXPECT_NE(w.name, "council-c-fail-1") << w.path;
    }
  }
  stdfs::path folder;
  {
    auto reg = shared_->registry.lock();
    const registry::ProjectRec* project = *reg->project("p1");
    folder = shared_->worktree_dest(*project, project->dir_name(), "council-c-fail-1");
  }
  EXPECT_TRUE(testing::eventually([&] { return !stdfs::exists(folder); })) << folder;
  EXPECT_TRUE(testing::eventually([&] {
    return git::git(repo_, {"worktree", "list", "--porcelain"})->find("council-c-fail-1") ==
           std::string::npos;
  }));
}

// Settling a member with a large transcript writes it with no lock held: the registry and the
// supervisor stay free while its bytes are built (the checked build aborts where they are built
// under any lock), and the transcript is kept whole.
TEST_F(CouncilRuns, SettlingAMemberWithALargeTranscriptHoldsNoLockWhileWritingIt) {
  const testing::LargeMember big = testing::put_large_member(*shared_);
  ASSERT_GT(big.bytes, 40'000'000u);
  settle_member(*shared_, "c-big", 0);
  EXPECT_FALSE(shared_->registry.lock()->agent("big-member"));
  EXPECT_EQ(fs::read_file(shared_->paths.root / "councils/c-big/transcripts/0.json").value_or("").size(),
            big.bytes);
}

TEST_F(CouncilRuns, AHubMemberGetsItsTreesLinkedInAHubOfItsOwn) {
  backend::CustomBackend quick;
  quick.id = "quick";
  quick.name = "Quick";
  quick.command = "/bin/true";
  backend::set_custom({quick});
  const stdfs::path other = gitfx::make_repo(dir_.path() / "other");
  testing::write_file(other / "wip.txt", "unsaved\n");
  {
    auto reg = shared_->registry.lock();
    reg->projects.push_back(testing::one_tree_project(other, "w-other", "other"));
    reg->projects.back().id = "p2";
  }
  const stdfs::path caller_hub = dir_.path() / "hub";
  testing::write_file(caller_hub / "BRIEF.md", "brief\n");
  testing::write_file(caller_hub / "contracts" / "api.md", "api\n");
  stdfs::create_directory_symlink(caller_hub / "contracts", caller_hub / "contracts" / "loop");
  const auto source_of = [](std::optional<std::string> alias, std::string project, const stdfs::path& repo) {
    const std::string head = std::string(text::trim(*git::git(repo, {"rev-parse", "HEAD"})));
    return Source{std::move(alias), std::move(project), repo, repo, head, *git::snapshot_tree(repo)};
  };
  {
    RunState& run = put_run("c-hub", 1);
    run.members[0].state = MemberState::starting;
    run.members[0].backend = "quick";
    run.hub_root = caller_hub;
    run.sources = {source_of("api", "p1", repo_), source_of(std::nullopt, "p2", other)};
  }

  auto agent_id = setup_member(*shared_, "c-hub", 0);
  ASSERT_TRUE(agent_id) << agent_id.error().fmt();
  const Member m = *shared_->councils.lock()->member("c-hub", 0);
  ASSERT_EQ(m.trees.size(), 2U);
  EXPECT_EQ(m.trees[0].alias, "api");
  EXPECT_EQ(gitfx::read_text(m.trees[1].path / "wip.txt"), "unsaved\n");
  EXPECT_EQ(m.trees[1].path.filename(), "council-c-hub-1");
  const stdfs::path hub = shared_->paths.root / "councils/c-hub/0/hub";
  ASSERT_TRUE(m.root);
  EXPECT_EQ(m.root->path, hub);
  EXPECT_EQ(stdfs::read_symlink(hub / "api"), m.trees[0].path);
  EXPECT_EQ(stdfs::read_symlink(hub / "repo"), m.trees[1].path);
  EXPECT_EQ(gitfx::read_text(hub / "BRIEF.md"), "brief\n");
  EXPECT_EQ(gitfx::read_text(hub / "contracts" / "api.md"), "api\n");
  EXPECT_TRUE(stdfs::is_symlink(hub / "contracts" / "loop"));
  {
    auto reg = shared_->registry.lock();
    const registry::WorktreeRec* tree = *reg->worktree(m.trees[0].worktree_id);
    EXPECT_TRUE(tree->hidden);
    EXPECT_EQ(tree->name, "council-c-hub-1");
    const registry::AgentRec* agent = *reg->agent(*agent_id);
    EXPECT_EQ(agent->worktree_id, m.root->worktree_id);
    EXPECT_EQ(agent->council, (CouncilTag{"c-hub", 0}));
    EXPECT_TRUE(agent->auto_allow);
    EXPECT_FALSE(agent->skip_permissions);
    EXPECT_EQ(agent->spawned_by, "caller");
    EXPECT_EQ(agent->title_override, "Council Review \u00b7 Quick");
  }
  backend::set_custom({});
}

// The reactor's council step acts on member agents only: a tool call's title (wherever the update
// sits in the frame) becomes the member's action, and a cancelled turn stops the member.
TEST_F(CouncilRuns, IngestFollowsMemberAgentsOnly) {
  put_run("c1", 2);
  {
    auto engine = shared_->councils.lock();
    engine->members_by_agent["m1"] = CouncilTag{"c1", 0};
    engine->member("c1", 0)->agent_id = "m1";
    engine->members_by_agent["m2"] = CouncilTag{"c1", 1};
    engine->member("c1", 1)->agent_id = "m2";
  }
  const auto action = [&] { return shared_->councils.lock()->member("c1", 0)->action; };
  const Json call = {{"sessionUpdate", "tool_call"}, {"title", " Reading files "}};
  const struct {
    Json params;
    std::optional<std::string> action;
  } cases[] = {
      {{{"agent_id", "m1"}, {"update", {{"sessionId", "s"}, {"update", call}}}}, "Reading files"},
      {{{"agent_id", "m1"}, {"update", {{"sessionUpdate", "tool_call_update"}, {"title", "Editing"}}}},
       "Editing"},
      {{{"agent_id", "m1"}, {"update", {{"sessionUpdate", "agent_message_chunk"}, {"title", "Chat"}}}},
       "Editing"},
      {{{"agent_id", "m1"}, {"update", {{"sessionUpdate", "tool_call"}, {"title", "  "}}}}, "Editing"},
      {{{"agent_id", "stranger"}, {"update", call}}, "Editing"},
  };
  for (const auto& c : cases) {
    ingest(*shared_, protocol::Frame::event("agent.update", c.params));
    EXPECT_EQ(action(), c.action) << c.params.dump();
  }

  ingest(*shared_,
         protocol::Frame::event("agent.turn_done", {{"agent_id", "m2"}, {"stop_reason", "cancelled"}}));
  ASSERT_TRUE(testing::eventually([&] { return shared_->councils.lock()->member("c1", 1)->settled; }));
  const Member m = *shared_->councils.lock()->member("c1", 1);
  EXPECT_EQ(m.state, MemberState::stopped);
  EXPECT_EQ(m.error, "canceled");
  EXPECT_FALSE(shared_->councils.lock()->members_by_agent.contains("m2"));
}

}  // namespace
}  // namespace talvo::council
