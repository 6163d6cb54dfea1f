// When a promoted chat's agent restarts in its new folder before its next prompt.
#include "agents/supervisor/supervise.h"

#include <gtest/gtest.h>

#include "agents/holder/holder.h"

namespace talvo::agent {
namespace {

// The three outcomes are told apart by answer and mark together. A restart that can go now clears
// the mark and answers true. One that this agent cannot make (no channel, no reload, no session
// id) clears the mark too but answers false. A passing obstacle, such as a running turn or a
// queued prompt, keeps the mark for a later try.
TEST(PromoteRestart, TheMarkGoesOnlyWhenTheAgentCanRestartCleanly) {
  auto channel = sync::Channel<std::string>::unbounded();
  // Sets up everything a restart needs, so that each case below spoils one condition and its
  // result can be put down to that condition alone.
  const auto ready = [&](Supervisor& sup, registry::AgentRec& rec) {
    rec.id = "a";
    rec.status = protocol::AgentStatus::idle;
    rec.can_reload = true;
    rec.grok_session_id = "s-1";
    sup.slot("a").sender = channel.sender;
    sup.slot("a").promote_restart = true;
  };
  struct Case {
    const char* name;
    void (*change)(Supervisor&, registry::AgentRec&);
    bool answer;
    bool mark_stays;
  };
  const Case cases[] = {
      {"idle, reloadable, nothing queued", [](Supervisor&, registry::AgentRec&) {}, true, false},
      {"no mark", [](Supervisor& s, registry::AgentRec&) { s.slot("a").promote_restart = false; }, false,
       false},
      {"starting", [](Supervisor& s, registry::AgentRec&) { s.slot("a").starting = true; }, false, true},
      {"no holder channel", [](Supervisor& s, registry::AgentRec&) { s.slot("a").sender.reset(); }, false,
       false},
      {"cannot reload", [](Supervisor&, registry::AgentRec& r) { r.can_reload = false; }, false, false},
      {"no session id", [](Supervisor&, registry::AgentRec& r) { r.grok_session_id.reset(); }, false, false},
      {"running", [](Supervisor&, registry::AgentRec& r) { r.status = protocol::AgentStatus::running; },
       false, true},
      {"needs the user", [](Supervisor&, registry::AgentRec& r) { r.status = protocol::AgentStatus::needs; },
       false, true},
      {"busy queue", [](Supervisor& s, registry::AgentRec&) { s.queue_of("a").busy = true; }, false, true},
      {"waiting prompt",
       [](Supervisor& s, registry::AgentRec&) { s.queue_of("a").waiting.push_back({.id = 1}); }, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Supervisor sup;
    registry::AgentRec rec;
    ready(sup, rec);
    // The change has to come after ready, which would otherwise overwrite it.
    c.change(sup, rec);
    EXPECT_EQ(take_promote_restart(sup, "a", rec), c.answer);
    EXPECT_EQ(sup.slot("a").promote_restart, c.mark_stays);
  }

  // Work outside a turn keeps the mark until it is over; then the restart happens once.
  Supervisor sup;
  registry::AgentRec rec;
  ready(sup, rec);
  holder::HoldState state;
  state.tasks = {"indexing"};
  holder::recompute_offturn(state, "a", holder::BusyMode::keep);
  EXPECT_FALSE(take_promote_restart(sup, "a", rec));
  EXPECT_TRUE(sup.slot("a").promote_restart);
  // The work outside the turn was noted under the id "a", not in sup or rec, so it has to be
  // forgotten by id before the restart can go.
  holder::forget_offturn("a");
  EXPECT_TRUE(take_promote_restart(sup, "a", rec));
  EXPECT_FALSE(take_promote_restart(sup, "a", rec));
}

}  // namespace
}  // namespace talvo::agent
