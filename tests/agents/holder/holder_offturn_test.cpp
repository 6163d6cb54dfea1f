// The off-turn table and the holder's working folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agents/holder/holder_rig.h"
#include "support/base/temp_dir.h"
#include "support/fake_program.h"

namespace talvo::holder::offturn_test {

// The two modes differ in the busy flag alone. BusyMode::keep carries over the stored value, which
// reads as false for an agent with no entry, while BusyMode::set turns it on. The lists are taken
// afresh from HoldState on each call, so clearing the tasks empties them and still leaves busy
// true.
TEST(HolderOffturn, AnAgentWithoutAnEntryIsIdleAndKeepFindsNoBusyMark) {
  const std::string agent = rig::fresh_agent_id();
  EXPECT_EQ(offturn(agent), Offturn{});
  HoldState s;
  s.tasks = {"lint"};
  recompute_offturn(s, agent, BusyMode::keep);
  EXPECT_EQ(offturn(agent), (Offturn{.tasks = {"lint"}, .terminals = {}, .items = {}, .busy = false}));
  recompute_offturn(s, agent, BusyMode::set);
  s.tasks.clear();
  recompute_offturn(s, agent, BusyMode::keep);
  EXPECT_EQ(offturn(agent), (Offturn{.tasks = {}, .terminals = {}, .items = {}, .busy = true}));
  forget_offturn(agent);
  EXPECT_EQ(offturn(agent), Offturn{});
}

TEST(HolderOffturn, TheTerminalBusyMarkFollowsTurnsTerminalsAndTheBusyFlag) {
  // Terminals made while the agent counts as busy are its work (listed); others are not. A
  // terminal's input is empty, so its command has to run on by itself to count as running.
  testing::TempDir dir;
  const std::string agent = rig::fresh_agent_id();
  const auto create = [&] {
    auto id = acp_term::terms().create(agent, {}, Json{{"command", testing::while_test_runs()}}, dir.path());
    EXPECT_TRUE(id.has_value());
    return id.value_or("");
  };
  // Matches by id because the terminals made here all run the same command.
  const auto listed = [&](const std::string& id) {
    for (const auto& [live_id, command] : acp_term::terms().live(agent)) {
      if (live_id == id) return true;
    }
    return false;
  };
  HoldState s;
  s.turn = 1;
  recompute_offturn(s, agent, BusyMode::keep);  // a turn alone, all lists empty
  const std::string during_turn = create();
  EXPECT_TRUE(listed(during_turn));

  // during_turn has to be still running at this point: with the turn reset, that terminal is all
  // that holds the mark.
  s.turn.reset();
  recompute_offturn(s, agent, BusyMode::keep);
  const std::string while_terminal_runs = create();
  EXPECT_TRUE(listed(while_terminal_runs)) << "a running terminal keeps the mark";

  // Both earlier terminals must end before this recompute, since a survivor would keep the mark as
  // in the step above.
  acp_term::terms().kill_owner(agent);
  recompute_offturn(s, agent, BusyMode::keep);
  const std::string after_all = create();
  EXPECT_FALSE(listed(after_all)) << "turn, terminals and busy flag gone: the mark is cleared";

  // No turn runs and no listed terminal is left, so the mark seen next can come from BusyMode::set
  // alone.
  recompute_offturn(s, agent, BusyMode::set);
  const std::string while_busy = create();
  EXPECT_TRUE(listed(while_busy));
  // The terminal table and the off-turn table are keyed by agent id and outlive this test's
  // locals, so its entries are taken out by hand.
  rig::end_terminals(agent);
  acp_term::terms().set_busy(agent, false);
  forget_offturn(agent);
}

TEST(HolderOffturn, MovingTheWorkingFolder) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "work/sub");
  std::filesystem::create_symlink(dir / "work", dir / "link");
  HolderWorkdir w{.cwd = std::filesystem::canonical(dir / "work"), .env = {{"A", "1"}}};

  EXPECT_FALSE(w.set_cwd(dir / "link"));
  EXPECT_FALSE(w.set_cwd(dir / "work/sub/.."));
  EXPECT_EQ(w.env, (acp::EnvPairs{{"A", "1"}})) << "the same folder by another path changes nothing";

  // A folder that does not exist yet still counts as a move: its path is stored as given, and
  // VESK_WORKTREE is added behind the existing pairs.
  const auto missing = dir / "gone";
  EXPECT_TRUE(w.set_cwd(missing));
  EXPECT_EQ(w.cwd, missing);
  EXPECT_EQ(w.env, (acp::EnvPairs{{"A", "1"}, {"VESK_WORKTREE", missing.string()}}));

  // A second move replaces the value of VESK_WORKTREE. Appending another pair would leave three
  // entries here instead of two.
  EXPECT_TRUE(w.set_cwd(dir / "work/sub"));
  EXPECT_EQ(w.env, (acp::EnvPairs{{"A", "1"},
                                  {"VESK_WORKTREE", std::filesystem::canonical(dir / "work/sub").string()}}));
}

TEST(HolderOffturn, AWatchedTerminalThatIsGoneSettlesAfterItsLinger) {
  rig::Rig rig;
  // Sets busy beforehand, so that the last check can tell a kept mark from one that was never
  // there.
  rig.with_state([&](HoldState& s) { recompute_offturn(s, rig.session->agent_id, BusyMode::set); });
  watch_terminals(rig.session, "t-already-gone");
  const auto line = rig.line(std::chrono::seconds(20));
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, (Json{{"t", "settled"}, {"finished", true}}));
  EXPECT_TRUE(offturn(rig.session->agent_id).busy) << "the watcher keeps the busy mark as it is";
}

}  // namespace talvo::holder::offturn_test
