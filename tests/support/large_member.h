// A council member with a large transcript, for tests of what settling it keeps waiting.
#pragma once

#include <cstddef>
#include <string>

#include "core/agents/supervisor.h"
#include "core/agents/transcript.h"
#include "core/councils/council_runs.h"
#include "core/state/runtime_state.h"

namespace talvo::testing {

struct LargeMember {
  std::size_t bytes = 0;  // the transcript's text
};

// Run "c-big" of one running member, whose agent "big-member" (in worktree "w1") is recorded and
// has a live transcript of 4,000 assistant blocks of 10,000 characters (over 40 MB of text).
inline LargeMember put_large_member(state::RuntimeState& shared) {
  council::RunState run;
  run.run_id = "c-big";
  run.council_id = "review";
  run.council_name = "Review";
  council::Member m;
  m.backend = "claude";
  m.state = council::MemberState::running;
  m.agent_id = "big-member";
  run.members.push_back(m);
  shared.councils.lock()->runs.insert_or_assign(run.run_id, run);
  registry::AgentRec member;
  member.id = "big-member";
  member.worktree_id = "w1";
  member.backend = "claude";
  member.council = council::CouncilTag{"c-big", 0};
  shared.registry.lock()->agents.push_back(member);

  agent::Blocks blocks;
  for (int i = 0; i < 4'000; ++i) {
    blocks.push_back(transcript::Block{transcript::Block::Assistant{std::string(10'000, 'x'), std::nullopt}});
  }
  LargeMember out;
  out.bytes = transcript::to_text(blocks).size();
  shared.live_transcripts.with([&](agent::LiveTranscripts& live) {
    *agent::blocks_for_write(live, "big-member", true) = std::move(blocks);
  });
  return out;
}

}  // namespace talvo::testing
