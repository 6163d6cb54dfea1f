/*
 * Checks the "context" object that attach_context puts into a node's data, which tells the folder,
 * branch, target and checkpoint the work belongs to. One run is shared by all table rows, and each
 * row picks a scope and an optional node to show which part of the run the values come from. The
 * last checks cover payload_text.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/flows/flow_context.h"

namespace talvo::flow {
namespace {

// A run in /run with a chain c1 in /chain on branch feat, a mount "api" and node n targeting it.
flow::Run context_run() {
  // The run, the mount and the chain each have their own folder and branch, so an expected value
  // shows which of them was used.
  flow::Run run;
  run.id = "r1";
  run.workdir = "/run";
  run.worktree_id = "w-run";
  run.branch = "main";
  run.mounts.push_back(RunMount{.alias = "api",
                                .project_id = "p",
                                .worktree_id = "w-api",
                                .path = "/hub/api",
                                .branch = "vesk/api",
                                .is_git = true});
  run.scopes.push_back(Scope{.id = "root", .workdir = "/run"});
  run.scopes.push_back(Scope{.id = "c1", .workdir = "/chain", .branch = "feat", .base_sha = "base1"});
  NodeDef n;
  n.id = "n";
  n.target = "api";
  run.def.nodes.push_back(n);
  // This is the only execution, so cp9 serves both as the checkpoint of node n and as the latest
  // one of chain c1.
  Execution e;
  e.scope = "c1";
  e.node = "n";
  e.worktree_id = "w-api";
  e.checkpoint = "cp9";
  e.ended_ts = 5;
  run.executions.push_back(e);
  return run;
}

TEST(FlowContext, ChainContextComesFromTheExecutionMountOrChain) {
  const flow::Run run = context_run();
  // In the first row, node n targets "api", so folder and branch are the mount's /hub/api and
  // vesk/api, not the chain's /chain and feat. In the unknown chain's row no checkpoint applies,
  // and the key is absent, not null.
  const struct {
    std::string what;
    std::string scope;
    std::optional<std::string> node;
    Json data;
    Json expected;
  } cases[] = {
      {"a mount's folder and branch, the execution's checkpoint", "c1", "n", Json::object(),
       Json::parse(R"({"checkpoint":"cp9","context":{"branch":"vesk/api","checkpoint":"cp9","target":"api",
                   "workdir":"/hub/api"}})")},
      {"the data's own checkpoint stays, its context is replaced", "c1", "n",
       Json::parse(R"({"checkpoint":"mine","context":"old"})"),
       Json::parse(R"({"checkpoint":"mine","context":{"branch":"vesk/api","checkpoint":"cp9","target":"api",
                   "workdir":"/hub/api"}})")},
      {"no node: the chain's folder, branch and latest checkpoint", "c1", std::nullopt, Json::object(),
       Json::parse(R"({"checkpoint":"cp9","context":{"branch":"feat","checkpoint":"cp9","target":"root",
                   "workdir":"/chain"}})")},
      {"an unknown chain falls back to the run", "zz", "x", Json::object(),
       Json::parse(R"({"context":{"branch":"main","target":"root","workdir":"/run"}})")},
      {"data that is no object is left alone", "c1", "n", Json("text"), Json("text")},
  };
  for (const auto& c : cases) {
    // attach_context changes its argument in place, so each row works on a copy.
    Json data = c.data;
    attach_context(run, c.scope, c.node, data);
    EXPECT_EQ(data, c.expected) << c.what;
  }
  // Only a string under "text" in an object counts; a number there, or a bare string, gives empty
  // text.
  EXPECT_EQ(payload_text(Json{{"text", "hi"}}), "hi");
  EXPECT_EQ(payload_text(Json{{"text", 3}}), "");
  EXPECT_EQ(payload_text(Json("text")), "");
}

}  // namespace
}  // namespace talvo::flow
