// The send request on agents with real holders: a prompt goes out at once to an idle agent and
// waits in the queue behind a running turn; a prompt from another agent or a named sender carries
// its prefix and is recorded on the event bus; a sleeping agent is resumed first; the request's
// refusals and the guards that keep agentflow nodes and council members inside their plan.
#include "runtime/agent/agent_send.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "agents/transcript/transcript_cache.h"
#include "runtime/agent/deliver.h"
#include "workspace/attach.h"

#include "runtime/fission.h"
#include "runtime/live_agents.h"

namespace talvo::runtime {
namespace {

using testing::eventually;

// Each test sends through this shortcut and then reads the shared state behind the runtime:
// registry, supervisor queue, live transcripts and recorded messages.
class SendTest : public testing::LiveAgents {
 protected:
  // The call runs on the test's own thread, so the reply can be checked as soon as it returns. The
  // prompt reaching the fake is a separate step, which is why the tests poll prompts() with
  // eventually.
  Result<Reply> send(const Json& params) { return send_agent(*rt_, Params(params)); }
};

TEST_F(SendTest, IdleAgentGetsThePromptAndASecondOneQueuesBehindTheTurn) {
  // A fatal check, since send() dereferences rt_.
  ASSERT_TRUE(rt_);
  const auto id = boot_agent();
  auto first = send({{"agent_id", id}, {"text", "hello there"}});
  ASSERT_TRUE(first) << first.error().fmt();
  EXPECT_EQ(first->body["queued"], false);
  // A prompt that goes straight into a turn is not counted as queued, so the length stays 0; the
  // second send below makes it 1.
  EXPECT_EQ(first->body["queue_len"], 0);
  EXPECT_EQ(first->body["status"], "running");
  EXPECT_TRUE(first->snapshot.has_value());
  EXPECT_EQ(first->kind, SnapshotKind::complete);
  // Fatal as well as polled: indexing prompts()[0] is only valid once one prompt has arrived.
  ASSERT_TRUE(eventually([&] { return prompts().size() == 1; }, kWait));
  EXPECT_NE(prompts()[0].find("hello there"), std::string::npos);
  EXPECT_EQ(record(id).status, protocol::AgentStatus::running);

  // The fake never ends the turn: the next prompt waits.
  auto second = send({{"agent_id", id}, {"text", "and then"}});
  ASSERT_TRUE(second) << second.error().fmt();
  EXPECT_EQ(second->body["queued"], true);
  EXPECT_EQ(second->body["queue_len"], 1);
  // The queue holds the bare text. The lock is a temporary that is released at the end of the
  // statement, so it is not held across later sends.
  EXPECT_EQ(shared_->supervisor.lock()->queued_texts(id), std::vector<std::string>{"and then"});
  EXPECT_EQ(prompts().size(), 1u);
}

TEST_F(SendTest, PromptFromAnotherAgentCarriesThePrefixAndIsRecorded) {
  ASSERT_TRUE(rt_);
  const auto worker = boot_agent("worker");
  const auto boss = boot_agent("orchestrator");
  // With notify set, the worker's prompt gains a note that the sender is waiting, and the sender's
  // id lands in the worker's notify list; both are checked below.
  const Json params{{"agent_id", worker}, {"text", "do the thing"}, {"from_agent", boss}, {"notify", true}};
  auto reply = send(params);
  ASSERT_TRUE(reply) << reply.error().fmt();
  ASSERT_TRUE(eventually([&] { return prompts().size() == 1; }, kWait));
  const auto prompt = prompts()[0];
  // The prefix spells out the sender's full id, while the read hint checked below uses only its
  // first eight characters.
  EXPECT_NE(prompt.find("[from orchestrator \u00b7 wt \u00b7 agent_id=" + boss + "] do the thing"),
            std::string::npos)
      << prompt;
  EXPECT_NE(prompt.find("The sender is waiting on this"), std::string::npos);
  EXPECT_NE(prompt.find("read " + boss.substr(0, 8) + " --turns"), std::string::npos);

  const auto events = messages();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].source.kind, "cli");
  EXPECT_EQ(events[0].source.agent_id, std::optional<std::string>(boss));
  // The event keeps the text as the sender wrote it, without the prefix or the waiting note that
  // the prompt carries.
  EXPECT_EQ(events[0].data, (Json{{"to", worker}, {"text", "do the thing"}}));

  // A second waiting send from the same sender registers it once.
  ASSERT_TRUE(send(params));
  EXPECT_EQ(record(worker).notify, std::vector<std::string>{boss});
}

TEST_F(SendTest, APromptFromANodeAgentCarriesItsRunsTaskAndProjects) {
  ASSERT_TRUE(rt_);
  const auto worker = boot_agent("worker");
  const auto node = boot_agent("node");
  // The tag turns an ordinary agent into a flow node. Its run id "r-9" is also the key the run is
  // stored under below, which links the sender to the run's task and projects. Both must be in
  // place before the send.
  shared_->registry.lock()->agent_mut(node).value()->flow = protocol::FlowTag{"f-1", "r-9", "build", "root"};
  {
    flow::Run run;
    run.id = "r-9";
    run.flow_id = "f-1";
    run.task_id = "t-9";
    run.project_ids = {"p-a", "p-b"};
    shared_->flows.lock()->runs.insert_or_assign(run.id, run);
  }
  ASSERT_TRUE(send(Json{{"agent_id", worker}, {"text", "go"}, {"from_agent", node}}));
  const auto events = messages();
  ASSERT_EQ(events.size(), 1u);
  // The request names its sender through from_agent, as in the previous test, but the tag changes
  // the source kind from "cli" to "flow".
  EXPECT_EQ(events[0].source.kind, "flow");
  // The projects and the task come from the stored run, the node name "build" from the sender's
  // tag.
  EXPECT_EQ(events[0].subject, (bus::EventSubject{{"p-a", "p-b"}, "t-9", "r-9", "build"}));
}

TEST_F(SendTest, SenderPrefixesAndTheirEvents) {
  ASSERT_TRUE(rt_);
  const auto id = boot_agent();
  struct Case {
    Json extra;
    std::string prefixed;  // what the prompt carries
    std::string source_kind;
  };
  // Order matters, as both cases go to the same agent: the first starts its turn and the second
  // queues behind it. The first shows the name trimmed from "  Bob  " to "Bob". The second shows
  // from_agent winning over from, and an unknown sender id being accepted and shown bare rather
  // than refused.
  const Case cases[] = {
      {{{"from", "  Bob  "}}, "[from Vesk \u00b7 Bob] hi", "user"},
      {{{"from_agent", "ghost"}, {"from", "ignored"}}, "[from agent_id=ghost] hi", "cli"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    Json params{{"agent_id", id}, {"text", "hi"}};
    params.update(c.extra);
    ASSERT_TRUE(send(params)) << c.prefixed;
    const auto texts = shared_->supervisor.lock()->queued_texts(id);
    // The first prompt went to an idle agent and left the queue empty, where back() would be
    // undefined behaviour; it is read from prompts() instead.
    std::string entered = i == 0 ? std::string() : texts.back();
    if (i == 0) {
      ASSERT_TRUE(eventually([&] { return prompts().size() == 1; }, kWait));
      entered = prompts()[0];
    }
    EXPECT_NE(entered.find(c.prefixed), std::string::npos) << entered;
    const auto events = messages();
    // Events add up across the loop, one for each send, so the newest is always the last.
    ASSERT_EQ(events.size(), i + 1);
    EXPECT_EQ(events.back().source.kind, c.source_kind);
    EXPECT_EQ(events.back().data["text"], "hi");
  }
}

TEST_F(SendTest, Refusals) {
  ASSERT_TRUE(rt_);
  // This agent is refused for its status although its text is valid; the other sleeping agent
  // passes the id checks and is refused for its text alone.
  const auto lost = add_sleeping();
  shared_->registry.lock()->agent_mut(lost).value()->status = protocol::AgentStatus::lost;
  const auto idle = add_sleeping();
  struct Case {
    Json params;
    error::Kind kind;
    std::string message;
  };
  // Values of the wrong type count as absent: a numeric agent_id is "missing", and a numeric text
  // with a plain string for files leaves an empty prompt. Text made only of whitespace is empty
  // too.
  const Case cases[] = {
      {Json::object(), error::Kind::error, "missing agent_id"},
      {{{"agent_id", 7}, {"text", "x"}}, error::Kind::error, "missing agent_id"},
      {{{"agent_id", "nobody"}, {"text", "x"}}, error::Kind::unknown_agent, "unknown agent"},
      {{{"agent_id", lost}, {"text", "x"}}, error::Kind::lost, "worktree path is gone"},
      {{{"agent_id", idle}, {"text", " \n\t"}}, error::Kind::empty_prompt, "empty prompt"},
      {{{"agent_id", idle}, {"text", 5}, {"files", "a.txt"}}, error::Kind::empty_prompt, "empty prompt"},
  };
  for (const auto& c : cases) testing::expect_refused(send(c.params), c.kind, c.message, c.params.dump());
  // A refusal leaves no trace on the event bus.
  EXPECT_TRUE(messages().empty());
  EXPECT_FALSE(shared_->supervisor.lock()->has_holder(idle)) << "a refused send wakes nothing";
}

TEST_F(SendTest, DeletedWorktreeFolderMarksTheAgentLost) {
  ASSERT_TRUE(rt_);
  const auto id = add_sleeping();
  // The record still says the agent is sleeping, unlike the lost agent in Refusals, so the send
  // itself has to notice the missing folder and write the new status to the registry.
  std::filesystem::remove_all(wt_);
  auto r = send({{"agent_id", id}, {"text", "x"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::lost);
  EXPECT_EQ(record(id).status, protocol::AgentStatus::lost);
}

TEST_F(SendTest, SleepingAgentIsResumedBeforeTheReply) {
  ASSERT_TRUE(rt_);
  const auto id = add_sleeping();
  auto r = send({{"agent_id", id}, {"text", "wake up"}});
  ASSERT_TRUE(r) << r.error().fmt();
  {
    // One lock covers both checks so that they see the same state. The block releases it before
    // the polling below, which would otherwise keep the supervisor locked while the prompt is
    // still on its way.
    auto sup = shared_->supervisor.lock();
    EXPECT_TRUE(sup->has_holder(id));
    EXPECT_FALSE(sup->is_starting(id));
  }
  // Entered into the queue held for the wake, and sent when the agent came up.
  EXPECT_EQ(r->body["queued"], true);
  // Here queued tells how the prompt entered, not that it still waits: the turn is already
  // running.
  EXPECT_EQ(r->body["status"], "running");
  ASSERT_TRUE(eventually([&] { return prompts().size() == 1; }, kWait));
  EXPECT_NE(prompts()[0].find("wake up"), std::string::npos);
}

TEST_F(SendTest, TwoQuickSendsToASleepingAgentKeepTheirOrder) {
  ASSERT_TRUE(rt_);
  const auto id = add_sleeping();
  // The first send runs on its own thread because it does not return until the wake is done. The
  // future waits in its destructor, so the captured references stay valid even if an assertion
  // below ends the test early.
  auto first = std::async(std::launch::async, [&] { return send({{"agent_id", id}, {"text", "ONE"}}); });
  // The second arrives while the first one's wake is under way.
  ASSERT_TRUE(eventually([&] { return shared_->supervisor.lock()->is_starting(id); }, kWait));
  // Sent only once the agent is seen starting; without that wait, either send could arrive first
  // and the expected order would mean nothing.
  auto second = send({{"agent_id", id}, {"text", "TWO"}});
  ASSERT_TRUE(second) << second.error().fmt();
  EXPECT_EQ(second->body["queued"], true);
  auto woken = first.get();
  ASSERT_TRUE(woken) << woken.error().fmt();

  // The fake never ends a turn: the first prompt runs, the second waits behind it.
  ASSERT_TRUE(eventually([&] { return prompts().size() == 1; }, kWait));
  EXPECT_NE(prompts()[0].find("ONE"), std::string::npos) << prompts()[0];
  // "ONE" has left the queue for the running turn, so only "TWO" remains.
  EXPECT_EQ(shared_->supervisor.lock()->queued_texts(id), std::vector<std::string>{"TWO"});
}

TEST_F(SendTest, PromptThatOnlyJoinsTheQueueLeavesTheStatus) {
  ASSERT_TRUE(rt_);
  const auto id = boot_agent();
  ASSERT_TRUE(send({{"agent_id", id}, {"text", "start"}}));
  // The running turn now waits for the user.
  shared_->registry.lock()->agent_mut(id).value()->status = protocol::AgentStatus::needs;
  // The turn started above has not ended, so this prompt can only queue, and the reply must report
  // "needs" rather than "running".
  auto queued = send({{"agent_id", id}, {"text", "later"}});
  ASSERT_TRUE(queued) << queued.error().fmt();
  EXPECT_EQ(queued->body["queued"], true);
  EXPECT_EQ(queued->body["status"], "needs");
  EXPECT_EQ(record(id).status, protocol::AgentStatus::needs);
  // deliver() feeds the same queue by another route and must leave the status alone too.
  ASSERT_TRUE(deliver(*shared_, id, "a report"));
  EXPECT_EQ(record(id).status, protocol::AgentStatus::needs);
  // "later" and "a report" wait; "start" is the running turn and is not counted.
  EXPECT_EQ(shared_->supervisor.lock()->queue_len(id), 2u);
}

// -------------------------------------------------------------------------------------------
// Disk work stays outside the registry and supervisor locks

TEST_F(SendTest, PastedImagesAreStoredWithoutHoldingTheLocks) {
  ASSERT_TRUE(rt_);
  const auto id = boot_agent();
  std::atomic<int> outside{0};
  std::atomic<int> inside{0};
  // The hook runs at the moment of the write and sorts it by whether the locks are free just then.
  attach::detail::on_image_write([&] { (locks_free() ? outside : inside).fetch_add(1); });
  const Json image{{"mime", "image/png"}, {"data", "AAAA"}, {"name", "shot"}};
  auto reply = send({{"agent_id", id}, {"text", "look"}, {"images", Json::array({image})}});
  // Cleared before the first fatal assertion, whose early return would leave a hook holding
  // references to destroyed counters.
  attach::detail::on_image_write({});
  ASSERT_TRUE(reply) << reply.error().fmt();
  // The exact count proves that the hook ran; without it, a zero for inside would also pass if no
  // image had been written.
  EXPECT_EQ(outside.load(), 1);
  EXPECT_EQ(inside.load(), 0) << "the image was written under the registry or supervisor lock";
}

TEST_F(SendTest, WakingAgentsCachedTranscriptIsReadAndSerialisedOutsideTheLocks) {
  ASSERT_TRUE(rt_);
  const auto id = add_sleeping();
  // The record and the cache file get the same session id, so the saved transcript belongs to the
  // session being woken.
  shared_->registry.lock()->agent_mut(id).value()->grok_session_id = "fresh-1";
  const auto cache = shared_->paths.agent_transcript(id).value();
  const std::vector<transcript::Block> earlier{transcript::Block::User{"earlier", {}, {}},
                                               transcript::Block::Assistant{"done", std::nullopt}};
  // Written before the hooks are installed, so the test's own save is not counted.
  transcript::save_cached(cache, "fresh-1", earlier);

  std::atomic<int> outside{0};
  std::atomic<int> inside{0};
  std::atomic<int> read_outside{0};
  std::atomic<int> read_inside{0};
  transcript::detail::on_serialise([&] { (locks_free() ? outside : inside).fetch_add(1); });
  transcript::detail::on_read([&] { (locks_free() ? read_outside : read_inside).fetch_add(1); });
  auto reply = send({{"agent_id", id}, {"text", "wake up"}});
  transcript::detail::on_serialise({});
  transcript::detail::on_read({});
  ASSERT_TRUE(reply) << reply.error().fmt();
  // The attach restored the cached transcript and saved it again.
  EXPECT_GE(read_outside.load(), 1);
  EXPECT_EQ(read_inside.load(), 0) << "the cache was read under the registry or supervisor lock";
  // The restored block stands first, ahead of anything the new prompt adds.
  EXPECT_EQ(shared_->live_transcripts.lock()->at(id)->front().as<transcript::Block::User>()->text, "earlier");
  // At least one, since the number of saves is not fixed; what matters is that some happened and
  // none under a lock.
  EXPECT_GE(outside.load(), 1);
  EXPECT_EQ(inside.load(), 0) << "a transcript was serialised under the registry or supervisor lock";
}

// The prompt is on its way before the record is saved, and no failed save takes it back: the
// send answers what it did, and the record waits in memory for the tick to save it.
TEST_F(SendTest, FailedSaveStillSendsAndLeavesNoAgentStarting) {
  ASSERT_TRUE(rt_);
  const auto id = add_sleeping();
  // A folder where the registry file goes: every save fails.
  std::filesystem::remove(shared_->paths.registry());
  // The child entry keeps the folder from being empty, so it cannot simply be removed or replaced
  // by a file. The registry file had to go first, because a directory cannot be created where a
  // regular file stands.
  std::filesystem::create_directories(shared_->paths.registry() / "blocker");
  auto r = send({{"agent_id", id}, {"text", "wake up"}});
  ASSERT_TRUE(r) << r.error().fmt();
  EXPECT_TRUE(shared_->registry_unsaved.pending());
  auto sup = shared_->supervisor.lock();
  EXPECT_FALSE(sup->is_starting(id));
  EXPECT_TRUE(sup->has_holder(id));
  // The prompt has moved on from the queue held for the wake, despite the failed save.
  EXPECT_EQ(sup->queue_len(id), 0u) << "the prompt went out";
}

// -------------------------------------------------------------------------------------------
// Guards

TEST_F(SendTest, FissionGuardsRefuseTaggedAgents) {
  ASSERT_TRUE(rt_);
  const auto member = add_sleeping();
  const auto node = add_sleeping();
  const auto plain = add_sleeping();
  {
    auto reg = shared_->registry.lock();
    // The member index counts from 0 while the refusal counts from 1, so index 0 reads "member 1"
    // in the text below.
    reg->agent_mut(member).value()->council = council::CouncilTag{"cr-1", 0};
    reg->agent_mut(node).value()->flow = protocol::FlowTag{"f-1", "run-9", "build", ""};
  }
  const std::string council_text =
      "Operation \"send\" is forbidden for a council member (run cr-1, member 1). Work only on the council "
      "request "
      "in your own working tree and reply; the caller collects your answer.";
  const std::string flow_text =
      "Operation \"send\" is forbidden inside flow node \"build\" (run run-9). Focus strictly on this node's "
      "assigned scope; if topology expansion is needed, run \"$VESK_BIN\" emit replan_needed --text "
      "\"<reason>\" "
      "instead.";
  struct Case {
    Json params;
    std::string council;  // the council guard's refusal, empty when it lets the request through
    std::string flow;     // the agentflow guard's
  };
  // Both guards scan all the callers. The council refusal also comes out of the flow guard, and it
  // wins in the second case even though the flow node is listed as the caller. Ids are trimmed
  // before lookup, and a tagged agent is caught under notify_agent as well. Unknown ids, blank
  // ones and values that are not strings match nobody, so the node inside an array goes unnoticed
  // and the request passes.
  const Case cases[] = {
      // The receiving agent counts as a caller: the user cannot send to a council member either.
      {{{"agent_id", member}}, council_text, council_text},
      {{{"caller_agent_id", node}, {"agent_id", member}}, council_text, council_text},
      {{{"from_agent", " " + node + " "}}, "", flow_text},
      {{{"notify_agent", node}, {"spawned_by", plain}}, "", flow_text},
      {{{"agent_id", plain}, {"from_agent", "ghost"}}, "", ""},
      {{{"agent_id", "   "}, {"from_agent", 3}, {"caller_agent_id", Json::array({node})}}, "", ""},
  };
  for (const auto& c : cases) {
    const Params params(c.params);
    // The guards are called directly rather than through send(), so each one's answer is seen
    // separately.
    auto council = guard_council_member_fission(*rt_, "send", params);
    auto flow = guard_flow_node_fission(*rt_, "send", params);
    // Success is mapped to the empty string, so one comparison covers both the allowed and the
    // refused cases.
    EXPECT_EQ(council ? std::string() : council.error().fmt(), c.council) << c.params.dump();
    EXPECT_EQ(flow ? std::string() : flow.error().fmt(), c.flow) << c.params.dump();
    if (!flow) {
      EXPECT_EQ(flow.error().kind(), error::Kind::error);
    }
  }
}

TEST(FissionCallers, KeyOrderTrimmedAndRepeated) {
  const Json params{{"notify_agent", "n"}, {"agent_id", " a "},      {"from_agent", ""},
                    {"spawned_by", "a"},   {"caller_agent_id", "c"}, {"other", "x"}};
  // The order is fixed by key, not by the literal: notify_agent is written first but comes last. "
  // a " is trimmed, the empty from_agent is dropped and "other" is ignored. agent_id and
  // spawned_by both give "a", and the repeat is kept.
  EXPECT_EQ(fission_callers(Params(params)), (std::vector<std::string>{"c", "a", "a", "n"}));
}

}  // namespace
}  // namespace talvo::runtime
