/*
 * Checks the read-only views of a run: reply texts by round, a node's output and transcript, the
 * context found from a run id or a folder, and the report written when a run settles. The fixture
 * stores one run with a root chain and a child chain in the engine and journals its events; the
 * views then get the shared state and look the run up themselves. The round-splitting and report
 * tests build their own input and need no fixture. Most views return either JSON or an error,
 * which the tables flatten into one string to compare.
 */
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/system/fs.h"
#include "flow/nodes/settlement.h"
#include "flow/views/node_views.h"
#include "support/base/temp_dir.h"
#include "support/test_shared.h"

namespace talvo::flow {
namespace {

namespace stdfs = std::filesystem;
using transcript::Block;

Block user(std::string text) { return Block{Block::User{std::move(text), {}, {}}}; }
Block said(std::string text) { return Block{Block::Assistant{std::move(text), std::nullopt}}; }

// A user block opens a new round, and a round with no usable reply still counts, as an empty text.
// In the first row "x" survives the blank reply after it, the prompt "b" gives "", and "c" gives
// "y".
TEST(NodeRounds, UserBlocksSplitRoundsAndTheLastNonBlankReplyIsTheText) {
  struct Case {
    std::string what;
    std::vector<Block> blocks;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a blank reply and a round without one",
       {user("a"), said("x"), said("  "), user("b"), user("c"), said("y")},
       {"x", "", "y"}},
      {"a reply before the first prompt is a round of its own",
       {said("z"), user("a"), said("x")},
       {"z", "x"}},
      {"the last reply of a round wins", {user("a"), said("x"), said("x2")}, {"x2"}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(round_texts(c.blocks), c.want) << c.what;
}

// The summary repeats the id, so an event can be recognised by either. An event without a round
// gets an empty object as data, not a null round.
bus::BusEvent node_event(std::string id, std::string topic, std::uint64_t ts,
                         std::optional<std::uint32_t> round) {
  bus::BusEvent e;
  e.id = std::move(id);
  e.topic = std::move(topic);
  e.ts = ts;
  e.source = bus::EventSource::flow();
  e.subject.node_id = "impl";
  e.summary = e.id;
  e.data = round ? Json{{"round", *round}} : Json::object();
  return e;
}

// Run r1 whose root chain ran impl twice (journal: its starts, an event in each round, a nudge),
// with a chain c1 below the root working in its own folder.
class NodeViewsTest : public ::testing::Test {
 protected:
  // Builds the run and its journal so that they agree: `rounds` is 2 and there are two
  // `node.started` events, numbered 1 and 2. Only the last reply's text is kept on the execution,
  // so round 1 has no text of its own.
  NodeViewsTest() {
    shared_ = testing::make_test_shared(dir_.path());
    stdfs::create_directories(chain_dir_);
    flow::Run run;
    run.id = "r1";
    run.flow_id = "f";
    run.def.nodes.resize(1);
    run.def.nodes[0].id = "impl";
    run.workdir = dir_.path().string();
    run.created_ts = 5;
    Scope root;
    root.id = "root";
    root.workdir = run.workdir;
    Scope c1;
    c1.id = "c1";
    c1.parent = "root";
    c1.workdir = chain_dir_.string();
    run.scopes = {root, c1};
    Execution& e = run.exec_or_new("root", "impl");
    e.rounds = 2;
    e.status = ExecStatus::done;
    e.last_text = "last";
    auto engine = shared_->flows.lock();
    engine->runs.emplace("r1", std::move(run));
    // The times set the windows of the rounds: round 1 runs from 100 up to 200 and holds "a" at
    // 150, and round 2 starts at 200 and holds "b" at 250. The nudge at 260 falls in round 2 too,
    // but is not expected among the outputs.
    for (const auto& ev :
         {node_event("s1", "node.started", 100, 1), node_event("a", "note", 150, std::nullopt),
          node_event("s2", "node.started", 200, 2), node_event("b", "note", 250, std::nullopt),
          node_event("n", "node.nudged", 260, std::nullopt)})
      EXPECT_TRUE(engine->journal("r1", Json{{"event", ev.to_json()}, {"kind", "event"}}));
  }
  stdfs::path run_dir() { return shared_->paths.flows_dir() / "runs" / "r1"; }

  testing::TempDir dir_;
  // Must stay below `dir_`: members are initialized in the order they are declared, and this one
  // is built from it.
  const stdfs::path chain_dir_ = dir_.path() / "chain-c1";
  std::shared_ptr<state::RuntimeState> shared_;
};

TEST_F(NodeViewsTest, NodeOutputPicksTheRoundAndItsEvents) {
  struct Case {
    std::string what;
    std::string node;
    std::optional<std::uint64_t> round;
    std::string want;  // the error, or the output ids and text
  };
  // 4294967296 is 2^32, which becomes 0 when cut to 32 bits, so it meets the same refusal as round
  // 0. Round 3 is refused because the execution counts only 2.
  const Case cases[] = {
      {"the latest round by default", "impl", std::nullopt, "2 [b] last"},
      {"round 1 has its own window; no round text gives empty", "impl", 1, "1 [a] "},
      {"round 0", "impl", 0, "round must be >= 1"},
      {"2^32 wraps to 0", "impl", 4294967296u, "round must be >= 1"},
      {"beyond the rounds", "impl", 3, "Invalid round 3; node \"impl\" has 2 round(s)."},
      {"a node that never ran", "ship", std::nullopt, "Node ship has not executed in run r1."},
  };
  for (const auto& c : cases) {
    auto out = node_output(*shared_, "r1", c.node, c.round);
    std::string got;
    if (!out) {
      got = out.error().fmt();
    } else {
      std::string ids;
      for (const auto& o : (*out)["outputs"])
        ids += (ids.empty() ? "" : ",") + o["event_id"].get<std::string>();
      // The compared form is round, event ids in brackets, then text, so "1 [a] " ends in a space
      // because the text is empty.
      got = fmt::format("{} [{}] {}", (*out)["round"].get<int>(), ids, (*out)["text"].get<std::string>());
      EXPECT_TRUE((*out)["diff_stat"].is_null());
    }
    EXPECT_EQ(got, c.want) << c.what;
  }
}

// The node and chain ids come from the caller and take part in file paths, so they are checked
// against the run's own nodes and chains first. An id such as "../c1" is therefore refused as
// unknown.
TEST_F(NodeViewsTest, NodeTranscriptReadsOnlyTheRunsOwnFiles) {
  const stdfs::path transcripts = run_dir() / "transcripts";
  stdfs::create_directories(transcripts / "history" / "c1" / "impl");
  ASSERT_TRUE(fs::write_atomic(transcripts / "history" / "c1" / "impl" / "0000000001.json", "not blocks"));
  ASSERT_TRUE(fs::write_atomic(transcripts / "impl.json", R"({"kept": true})"));
  struct Case {
    std::string what;
    std::string node;
    std::optional<std::string> scope;
    std::string want;
  };
  // An empty chain id reads the root chain's file `impl.json`, while "c1" leads to the history
  // folder, whose only file is not JSON.
  const Case cases[] = {
      {"a node id that climbs out", "../../x", std::nullopt, "Node ../../x is not in this agentflow."},
      {"a chain the run lacks", "impl", "c9", "This run has no chain c9."},
      {"a chain id that climbs out", "impl", "../c1", "This run has no chain ../c1."},
      {"a broken history file", "impl", "c1", "Can't read the previous transcript: "},
      {"a saved file that is no list comes back raw", "impl", "", R"({"kept":true})"},
  };
  for (const auto& c : cases) {
    auto out = node_transcript(*shared_, "r1", c.node, c.scope, std::nullopt, std::nullopt);
    const std::string got = out ? json::dump((*out)["blocks"]) : out.error().fmt();
    // Only the start is compared, since the message for the broken file goes on with details after
    // the colon.
    EXPECT_TRUE(got.starts_with(c.want)) << c.what << ": " << got;
  }
  // With its own file gone the root chain has nothing to show; the history file of chain c1, still
  // on disk, is not used in its place.
  stdfs::remove(transcripts / "impl.json");
  auto none = node_transcript(*shared_, "r1", "impl", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().fmt(), "This node has no transcript.");
}

TEST_F(NodeViewsTest, RunContextFindsTheRunAndWalksTheChainsUpward) {
  struct Case {
    std::string what;
    std::optional<std::string> run_id;
    std::optional<stdfs::path> folder;
    std::string want;  // the error, or the chain line
  };
  // A folder selects the chain that works in it, and the answer lists the chain ids from the root
  // down. A run id alone gives the root chain.
  const Case cases[] = {
      {"neither run nor folder", std::nullopt, std::nullopt, "Not inside a Vesk worktree."},
      {"a folder no run used", std::nullopt, dir_.path() / "elsewhere",
       "This folder isn't an agentflow run's workdir."},
      {"a chain's folder", std::nullopt, chain_dir_, "root>c1"},
      {"the run by id", "r1", std::nullopt, "root"},
      {"an unknown run", "r9", std::nullopt, "No run r9."},
  };
  // The folder exists on disk, so its refusal rests on no run having worked there.
  stdfs::create_directories(dir_.path() / "elsewhere");
  for (const auto& c : cases) {
    auto out = run_context(*shared_, c.run_id, c.folder);
    std::string got;
    if (!out) {
      got = out.error().fmt();
    } else {
      for (const auto& id : (*out)["chain"]) got += (got.empty() ? "" : ">") + id.get<std::string>();
    }
    EXPECT_EQ(got, c.want) << c.what;
  }
  // Parent links that loop are refused instead of circling.
  shared_->flows.lock()->runs.at("r1").scopes[0].parent = "c1";
  // Root now names c1 as its parent and c1 names root, so a plain walk upward would go c1, root,
  // c1 and never end.
  auto looped = run_context(*shared_, std::nullopt, chain_dir_);
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().fmt(), "This run has no chain c1.");
}

// The node lines follow the definition's nodes and report their root chain executions. `review`
// ran only on chain c1, where it failed, so its line says idle with no outcome. A checkpoint is
// cut to seven characters, "0123456789" to "0123456", and a node without a target shows root.
TEST(PlanSettlement, TheReportListsNodesAndRepositories) {
  flow::Run run;
  run.def.nodes.resize(2);
  run.def.nodes[0].id = "impl";
  run.def.nodes[1].id = "review";
  run.def.nodes[1].target = "api";
  Execution& e = run.exec_or_new("root", "impl");
  e.status = ExecStatus::done;
  e.last_outcome = "ok";
  e.checkpoint = "0123456789";
  run.exec_or_new("c1", "review").status = ExecStatus::failed;
  const auto lines = settlement_node_lines(run);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "- impl (target: root, status: done, outcome: ok, checkpoint: 0123456)",
                       "- review (target: api, status: idle, outcome: none, checkpoint: none)"}));
  // A path that is no repository is reported as a plain folder mount instead of failing the
  // report.
  EXPECT_EQ(settlement_repository_line({"web", "w1", "/no/such/folder", std::nullopt, std::nullopt, true}),
            "- web (worktree: w1): folder mount");
  EXPECT_EQ(settlement_text("r1", "Ship", "t1", "failed", lines, {}),
            "[Task Plan Flow Settled] Run r1 (flow \"Ship\", task \"t1\") finished with status: "
            "failed\n\nNodes:\n" +
                lines[0] + "\n" + lines[1] +
                "\n\nYou may now review the commits/diffs or summarize the result for the user.");
  // Without a task the header leaves that part out, and the Repositories section appears only when
  // there are lines for it. An empty node list still keeps its heading.
  EXPECT_EQ(
      settlement_text("r1", "f", std::nullopt, "done", {}, {"- x (worktree: w): folder mount"}),
      "[Task Plan Flow Settled] Run r1 (flow \"f\") finished with status: done\n\nNodes:\n\n\nRepositories:\n"
      "- x (worktree: w): folder mount\n\nYou may now review the commits/diffs or summarize the result for "
      "the "
      "user.");
}

}  // namespace
}  // namespace talvo::flow
