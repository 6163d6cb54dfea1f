/*
 * Checks that council run records survive being written as JSON and read back, and that the
 * written form keeps its exact keys and their order. A filled-in run goes out through to_ojson, is
 * turned into text, parsed, and decoded into a fresh record that must equal the first. A second
 * test starts from the smallest member that reads and breaks one thing at a time.
 */
#include "core/councils/council_runs.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace talvo::council {
namespace {

// Reads `v` as `T`; the reader's message in `error` when it does not read.
template <class T>
T read_as(const Json& v, std::string* error = nullptr) {
  // The record is returned even when decoding failed, so a caller that cares has to pass `error`.
  // A good read sets it to the empty string, which lets one string serve several reads.
  json::Reader r;
  T out;
  decode(v, out, r);
  if (error != nullptr) *error = r.ok() ? "" : r.error()->message;
  return out;
}

// Keys come out in the object's own iteration order, so comparing the result with a list checks
// order as well as presence.
std::vector<std::string> keys_of(const OJson& v) {
  std::vector<std::string> out;
  for (const auto& [key, value] : v.items()) out.push_back(key);
  return out;
}

// Sets values away from the defaults, so that a field lost on the way out or back breaks the
// equality check. `key` and the source's alias stay unset on purpose, to show one written as null
// and the other left out.
RunState full_run() {
  Member m;
  m.index = 1;
  m.backend = "codex";
  m.model = "gpt-5";
  m.vendor = "openai";
  m.state = MemberState::invalid_output;
  m.agent_id = "a1";
  m.started_ts = 5;
  m.ended_ts = 9;
  m.reply = "prose";
  m.data = Json{{"summary", "s"}};
  m.data_error = "/: bad";
  m.files = {git::FileStat{"a.txt", 2, 1}};
  m.trees = {Tree{"api", "p1", "w9", "/wt/x", "h", "t", "e", "vesk/council-c1-2"}};
  m.root = Root{"w8", "/hub"};
  m.reminded = m.settled = m.opened = true;
  RunState run;
  run.run_id = "c0123abcd";
  run.council_id = "code-review";
  run.council_name = "Code Review";
  run.instruction = "i";
  run.prompt = "p";
  run.contract = "c";
  run.caller_agent_id = "caller";
  run.caller_worktree_id = "w1";
  run.status = RunStatus::partial;
  run.reason = "canceled";
  run.created_ts = 1;
  run.ended_ts = 2;
  run.schema = Json{{"required", Json::array({"summary"})}};
  run.sources = {Source{std::nullopt, "p1", "/repo", "/wt/caller", "h", "t"}};
  run.hub_root = "/hub";
  // The blank member comes first, so index 1 of the filled-in one matches its position.
  run.members = {Member{}, m};
  return run;
}

TEST(CouncilRunRecords, RoundTripWithEveryKeyInOrder) {
  const RunState run = full_run();
  const OJson written = run.to_ojson();
  EXPECT_EQ(keys_of(written), (std::vector<std::string>{
                                  "run_id", "council_id", "council_name", "instruction", "prompt", "contract",
                                  "caller_agent_id", "caller_worktree_id", "key", "status", "reason",
                                  "created_ts", "ended_ts", "schema", "sources", "hub_root", "members"}));
  // A blank member writes every one of its keys, nulls included.
  const OJson& blank = written["members"][0];
  // This count has to change together with the member's written keys.
  EXPECT_EQ(blank.size(), 21U);
  EXPECT_TRUE(blank["model"].is_null());
  EXPECT_TRUE(blank["root"].is_null());
  EXPECT_EQ(blank["state"], "starting");
  EXPECT_EQ(written["members"][1]["state"], "invalid_output");
  EXPECT_TRUE(written["key"].is_null());
  // A source without an alias and a tree's unset keys are left out.
  EXPECT_FALSE(written["sources"][0].contains("alias"));
  // Clearing the three optional values of a copy takes the tree from eight keys down to the five
  // that remain.
  Tree bare = run.members[1].trees[0];
  bare.alias.reset();
  bare.end.reset();
  bare.branch.reset();
  EXPECT_EQ(keys_of(bare.to_ojson()),
            (std::vector<std::string>{"project_id", "worktree_id", "path", "head", "seed"}));

  std::string error;
  // Going through dumped text, not the object itself, also covers what serializing and parsing do
  // to the values.
  EXPECT_EQ(read_as<RunState>(Json::parse(written.dump()), &error), run);
  EXPECT_EQ(error, "");
}

TEST(CouncilRunRecords, MissingOptionalKeysReadAsDefaultsAndBadOnesFail) {
  // These four keys are enough for a member to read; the keys checked below fall back to empty,
  // false or unset.
  const Json minimal_member = {
      {"index", 0}, {"backend", "claude"}, {"vendor", "anthropic"}, {"state", "running"}};
  std::string error;
  const Member m = read_as<Member>(minimal_member, &error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(m.reply, "");
  EXPECT_TRUE(m.files.empty());
  EXPECT_FALSE(m.settled);
  EXPECT_FALSE(m.data.has_value());

  struct Case {
    Json value;
    std::string what;
  };
  // Each bad value differs from the member that just read well in one key only, so the error can
  // come from nothing else.
  Json bad_state = minimal_member;
  bad_state["state"] = "asleep";
  Json no_backend = minimal_member;
  no_backend.erase("backend");
  for (const auto& c : {Case{bad_state, "unknown state"}, Case{no_backend, "no backend"}}) {
    read_as<Member>(c.value, &error);
    EXPECT_NE(error, "") << c.what;
  }
  EXPECT_TRUE(is_live(MemberState::starting));
  EXPECT_TRUE(is_live(MemberState::running));
  EXPECT_FALSE(is_live(MemberState::stopped));
}

}  // namespace
}  // namespace talvo::council
