/*
 * Checks how an agent's options (model and mode) are read and changed, first on hand-made agents
 * and then on real holders with a fake agent program. A read combines the session's live state,
 * the record's saved state and the backend's cached catalog. A change takes one of three paths: it
 * is parked when no holder is there, sent to the holder and awaited, or turned into a session
 * reload when only the catalog offers the model. On hand-made agents the test plays the holder: it
 * reads the lines from the channel and sends the result events itself. The wait for an answer is
 * one setting shared by all tests, so the fixtures set it and put it back.
 */
#include "runtime/agent/agent_options.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agents/holder/holder_msg.h"
#include "core/agents/queue.h"
#include "core/state/agent_tables.h"
#include "runtime/live_agents.h"
#include "store/registry/registry.h"
#include "support/base/temp_dir.h"
#include "support/fake_program.h"
#include "support/test_runtime.h"

namespace talvo::runtime {
namespace {

using testing::eventually;
using testing::TempDir;

// ---------------------------------------------------------------------------------------------
// Option states as sessions and the cache hold them

Json choices(const std::vector<std::string>& values) {
  // Name and value are the same text, so an expected option list can be compared as whole JSON.
  Json list = Json::array();
  for (const auto& v : values) list.push_back(Json{{"name", v}, {"value", v}});
  return list;
}

// The current value is not checked against the choices, so a state can be built with a value that
// nobody offers.
Json model_option(const std::vector<std::string>& values, const std::string& current) {
  return Json{{"category", "model"}, {"currentValue", current},    {"id", "model"},
              {"name", "Model"},     {"options", choices(values)}, {"type", "select"}};
}

Json mode_option(const std::string& current) {
  return Json{{"category", "mode"},
              {"currentValue", current},
              {"id", "mode"},
              {"name", "Mode"},
              {"options", choices({"ask", "plan"})},
              {"type", "select"}};
}

// "usage" is always present and null, which matters where a test compares a whole state and not a
// single option.
Json state_of(Json options) { return Json{{"options", std::move(options)}, {"usage", nullptr}}; }

// The option with id `id` of a state.
Json option_in(const Json& state, const std::string& id) {
  // Without a match the result is a null Json. Reading ["currentValue"] from that gives null
  // again, so a missing option fails the comparison instead of ending the test program.
  for (const auto& o : state.at("options"))
    if (o.value("id", "") == id) return o;
  return Json();
}

// The model choices of a state flagged "reload_required".
std::vector<std::string> reload_flagged(const Json& state) {
  // The state must have a model option: at() throws on the null that option_in returns without
  // one. Choices without the flag count as not flagged.
  std::vector<std::string> out;
  const Json model = option_in(state, "model");
  for (const auto& c : model.at("options"))
    if (c.value("reload_required", false)) out.push_back(c.value("value", ""));
  return out;
}

Result<Reply> call(Result<Reply> (*handler)(Runtime&, const Params&), Runtime& rt, const Json& params) {
  return handler(rt, Params(params));
}

// ---------------------------------------------------------------------------------------------
// Agents without a real holder: a record, and for a "running" one an open holder channel whose
// lines the test reads and whose answers it sends as the read loop would.

class AgentOptionsTest : public ::testing::Test {
 protected:
  // The records, the cached catalog and the backend's stamp all use this name; it is what ties an
  // agent to the catalog its options are compared with.
  static constexpr const char* kBackend = "fakeopt";

  AgentOptionsTest() {
    rt_ = testing::make_test_runtime(dir_.path());
    // Ten seconds leave a test thread ample time to read the switch and answer it, while a lost
    // answer still ends the test.
    set_switch_wait_for_testing(std::chrono::seconds(10));
  }
  ~AgentOptionsTest() override {
    // The wait is global, so it goes back to 20 seconds before anything else, even when the
    // runtime could not be made; otherwise the shorter wait would carry over into later tests.
    set_switch_wait_for_testing(std::chrono::seconds(20));
    if (!rt_) return;
    auto sup = shared().supervisor.lock();
    for (auto& [id, slot] : sup->slots) agent::kill_agent(shared(), *sup, id);
  }

  state::RuntimeState& shared() { return rt_->shared(); }

  // Adds a record and no channel, so the agent counts as asleep. The returned reference points
  // into the registry's list and is meant to be used at once, since adding another record may move
  // the entries.
  registry::AgentRec& add_record(const std::string& id) {
    registry::AgentRec rec;
    rec.id = id;
    rec.worktree_id = "w1";
    rec.backend = kBackend;
    auto reg = shared().registry.lock();
    reg->agents.push_back(rec);
    return reg->agents.back();
  }

  // A record that can reload its session, with an open holder channel and a live state.
  sync::Receiver<std::string> running(const std::string& id, const Json& live) {
    {
      // The inner block releases the registry before the option states and the supervisor are
      // locked. The record gets both a session id and can_reload, because a reload needs the two
      // together; the refusal test takes them away one at a time.
      auto reg = shared().registry.lock();
      registry::AgentRec rec;
      rec.id = id;
      rec.worktree_id = "w1";
      rec.backend = kBackend;
      rec.grok_session_id = "s-" + id;
      rec.can_reload = true;
      reg->agents.push_back(rec);
    }
    shared().config_states.lock()->insert_or_assign(id, live);
    return open_channel(id);
  }

  // A sender in the slot is enough for the supervisor to say that the agent has a holder. What the
  // runtime sends then waits in the returned receiver until the test reads it.
  sync::Receiver<std::string> open_channel(const std::string& id) {
    auto [tx, rx] = sync::Channel<std::string>::unbounded();
    shared().supervisor.lock()->slot(id).sender = std::move(tx);
    // The explicit move is needed because rx is a structured binding, which a return statement
    // does not move by itself.
    return std::move(rx);
  }

  void cache_catalog(const Json& catalog) {
    ASSERT_TRUE(shared().config_cache.lock()->put(kBackend, catalog));
  }
  // This stamp belongs to the agent's session and the next helper's to the backend's catalog. With
  // 4 against 9 the session is older and the catalog's extra models are added; with 10 against 9
  // the session is shown as it stands.
  void stamp_agent(const std::string& id, std::uint64_t stamp) {
    shared().catalog_stamps.lock()->insert_or_assign(id, stamp);
  }
  void stamp_backend(std::uint64_t stamp) { (*shared().probe_states.lock())[kBackend].catalog_stamp = stamp; }

  // The next "set_config" line the agent's holder got.
  std::optional<holder::msg::SetConfig> next_switch(sync::Receiver<std::string>& lines) {
    // Takes one line off the channel. Nullopt can mean that nothing came within ten seconds, that
    // the line did not decode, or that it was another kind of message.
    auto line = lines.recv_for(std::chrono::seconds(10));
    if (!line) return std::nullopt;
    auto decoded = holder::decode(*line);
    if (!decoded) return std::nullopt;
    if (auto* set = std::get_if<holder::msg::SetConfig>(&*decoded)) return *set;
    return std::nullopt;
  }

  // Builds the event that a waiting change listens for. The agent id and the switch id together
  // decide whose answer it is; the config is the full state after the change.
  void answer(const std::string& agent_id, std::uint64_t id, bool ok, const Json& message,
              const Json& config) {
    shared().send_event(
        "agent.config_result",
        Json{{"agent_id", agent_id}, {"config", config}, {"id", id}, {"message", message}, {"ok", ok}});
  }

  TempDir dir_;
  std::shared_ptr<Runtime> rt_;
};

TEST_F(AgentOptionsTest, BadRequestsFail) {
  add_record("lost");
  {
    auto reg = shared().registry.lock();
    auto rec = reg->agent_mut("lost");
    ASSERT_TRUE(rec);
    (*rec)->status = protocol::AgentStatus::lost;
    (*rec)->grok_session_id = "s-lost";
    (*rec)->can_reload = true;
  }
  // The lost agent's session offers just m1 while the catalog below also has m2. Asking for m2
  // therefore leads to the reload path, where the lost status must refuse it.
  shared().config_states.lock()->insert_or_assign("lost",
                                                  state_of(Json::array({model_option({"m1"}, "m1")})));
  auto lost_lines = open_channel("lost");
  auto stray_lines = open_channel("stray");  // a holder channel without a record
  cache_catalog(state_of(Json::array({model_option({"m1", "m2"}, "m1")})));

  struct Case {
    const char* name;
    Result<Reply> (*handler)(Runtime&, const Params&);
    Json params;
    const char* code;
    const char* message;
  };
  // The rows with a bad config_id name an agent "a" that does not exist, yet expect "missing
  // config_id": the parameters are checked before the agent is looked up. A null message means
  // that just the code is compared.
  const Case cases[] = {
      {"read without agent_id", agent_config, Json::object(), "error", "missing agent_id"},
      {"read with a number for agent_id", agent_config, Json{{"agent_id", 7}}, "error", "missing agent_id"},
      {"change without agent_id", set_agent_config, Json{{"config_id", "mode"}}, "error", "missing agent_id"},
      {"change without config_id", set_agent_config, Json{{"agent_id", "a"}}, "error", "missing config_id"},
      {"change with a list for config_id", set_agent_config,
       Json{{"agent_id", "a"}, {"config_id", Json::array()}}, "error", "missing config_id"},
      {"held agent without a record", set_agent_config,
       Json{{"agent_id", "stray"}, {"config_id", "mode"}, {"value", "plan"}}, "unknown_agent", nullptr},
      {"new model for a lost agent", set_agent_config,
       Json{{"agent_id", "lost"}, {"config_id", "model"}, {"value", "m2"}}, "lost", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = call(c.handler, *rt_, c.params);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code(), c.code);
    if (c.message != nullptr) {
      EXPECT_EQ(reply.error().fmt(), c.message);
    }
  }
  // The calls have returned, so a line sent by one of them would already be in the channel and
  // there is no need to wait for it.
  EXPECT_FALSE(stray_lines.try_recv()) << "nothing goes to a holder the registry does not know";
  EXPECT_FALSE(lost_lines.try_recv());
  EXPECT_TRUE(shared().supervisor.lock()->slot("lost").parked.empty()) << "a refused reload changes nothing";
}

TEST_F(AgentOptionsTest, ReadingPicksLiveSavedOrCachedState) {
  const Json catalog = state_of(Json::array({model_option({"m1", "m2", "m3"}, "m1"), mode_option("ask")}));
  cache_catalog(catalog);

  // Asleep: the catalog's options with the agent's own values; a value the catalog does not
  // offer gives way to the catalog's.
  add_record("asleep").config =
      state_of(Json::array({model_option({"m1", "m2"}, "m2"), mode_option("gone")}));
  // Running, its session opened before the backend gained m3.
  auto live_lines = running("live", state_of(Json::array({model_option({"m1", "m2"}, "m1")})));
  // Stamp 4 is below the backend's 9, so m3 is added to the choices this agent is shown, flagged
  // as needing a reload.
  stamp_agent("live", 4);
  stamp_backend(9);
  // Running as an agentflow node: never reloadable.
  auto flow_lines = running("node", state_of(Json::array({model_option({"m1"}, "m1")})));
  shared().registry.lock()->agent_mut("node").value()->flow = protocol::FlowTag{};
  // Stamp 10 is above 9, so the catalog's m2 and m3 must not be added, although this session
  // offers m1 alone.
  stamp_agent("node", 10);

  auto asleep = call(agent_config, *rt_, Json{{"agent_id", "asleep"}});
  ASSERT_TRUE(asleep) << asleep.error().fmt();
  EXPECT_EQ(asleep->body["cached"], true);
  EXPECT_EQ(asleep->body["can_reload"], false);
  // The agent's own m2 wins over the catalog's m1 because the catalog offers it, and the choices
  // widen from two to the catalog's three. The mode "gone" is not offered, so "ask" takes its
  // place.
  EXPECT_EQ(option_in(asleep->body["config"], "model")["currentValue"], "m2");
  EXPECT_EQ(option_in(asleep->body["config"], "model")["options"], choices({"m1", "m2", "m3"}));
  EXPECT_EQ(option_in(asleep->body["config"], "mode")["currentValue"], "ask");

  auto live = call(agent_config, *rt_, Json{{"agent_id", "live"}});
  ASSERT_TRUE(live) << live.error().fmt();
  EXPECT_EQ(live->body["cached"], false);
  EXPECT_EQ(live->body["can_reload"], true);
  // m1 and m2 are in the session already and stay unflagged; just m3 needs a reload.
  EXPECT_EQ(reload_flagged(live->body["config"]), std::vector<std::string>{"m3"});
  EXPECT_EQ(option_in(live->body["config"], "model")["currentValue"], "m1");

  auto node = call(agent_config, *rt_, Json{{"agent_id", "node"}});
  ASSERT_TRUE(node) << node.error().fmt();
  EXPECT_EQ(node->body["can_reload"], false);
  EXPECT_EQ(node->body["config"], state_of(Json::array({model_option({"m1"}, "m1")})))
      << "a session as new as the catalog is shown as it is";

  // Reading an unknown agent is not an error: the reply succeeds with a null config and no reload.
  auto unknown = call(agent_config, *rt_, Json{{"agent_id", "nobody"}});
  ASSERT_TRUE(unknown) << unknown.error().fmt();
  EXPECT_EQ(unknown->body, (Json{{"cached", true}, {"can_reload", false}, {"config", nullptr}}));
}

TEST_F(AgentOptionsTest, ChangesForAnAgentWithoutHolderAreParked) {
  cache_catalog(state_of(Json::array({model_option({"m1", "m2"}, "m1"), mode_option("ask")})));
  add_record("asleep").config = state_of(Json::array({model_option({"m1", "m2"}, "m2"), mode_option("ask")}));
  // Subscribed before the first change, so that none of the announcements counted below is missed.
  auto events = shared().events.subscribe();

  // The third change repeats the second. It is parked like the others but changes nothing in the
  // cache, which is what the count of announcements at the end relies on.
  for (const char* mode : {"plan", "ask", "ask"}) {
    auto reply =
        call(set_agent_config, *rt_, Json{{"agent_id", "asleep"}, {"config_id", "mode"}, {"value", mode}});
    ASSERT_TRUE(reply) << reply.error().fmt();
    EXPECT_EQ(reply->body["ok"], true);
    EXPECT_EQ(reply->body["parked"], true);
    EXPECT_EQ(option_in(reply->body["config"], "mode")["currentValue"], mode);
    EXPECT_EQ(option_in(reply->body["config"], "model")["currentValue"], "m2");
  }
  // All three changes are kept in the order they came, the repeated one included; nothing is
  // merged while they wait.
  const auto parked = shared().supervisor.lock()->slot("asleep").parked;
  ASSERT_EQ(parked.size(), 3u);
  EXPECT_EQ(parked[0], (config::Assignment{"mode", "plan"}));
  EXPECT_EQ(parked[2], (config::Assignment{"mode", "ask"})) << "the later change is applied last";

  // Loaded from disk again, so this proves that the parked change was saved and not just held in
  // memory.
  const auto saved = registry::Registry::load(shared().paths.registry());
  ASSERT_TRUE(saved) << saved.error().fmt();
  ASSERT_TRUE((*saved).agent("asleep"));
  EXPECT_EQ(option_in(*(*(*saved).agent("asleep"))->config, "mode")["currentValue"], "ask");
  const auto cached = shared().config_cache.lock()->get(kBackend);
  ASSERT_TRUE(cached);
  // The cache began with m1 and now has m2, a value no request named: a change to the mode also
  // carries over the agent's other values.
  EXPECT_EQ(option_in(*cached, "model")["currentValue"], "m2");

  // Only the changes that moved the cache are announced.
  std::vector<std::string> changed;
  while (auto got = events.try_recv()) {
    const auto* frame = std::get_if<std::shared_ptr<const protocol::Frame>>(&*got);
    if (frame && (*frame)->as_event() && (*frame)->as_event()->method == "backend.config_changed") {
      changed.push_back(option_in((*frame)->as_event()->params["config"], "mode")["currentValue"]);
    }
  }
  // The cache goes from m1/ask to m2/plan with the first change and to m2/ask with the second. The
  // third leaves it at m2/ask, so there are two announcements for three requests.
  EXPECT_EQ(changed, (std::vector<std::string>{"plan", "ask"}));

  // An agent without a record or a holder still has its change parked. The request names no value,
  // so the parked assignment holds null.
  auto unknown = call(set_agent_config, *rt_, Json{{"agent_id", "nobody"}, {"config_id", "mode"}});
  ASSERT_TRUE(unknown) << unknown.error().fmt();
  EXPECT_EQ(unknown->body, (Json{{"config", nullptr}, {"ok", true}, {"parked", true}}));
  EXPECT_EQ(shared().supervisor.lock()->slot("nobody").parked,
            (std::vector<config::Assignment>{{"mode", nullptr}}));
}

TEST_F(AgentOptionsTest, OnlyAModelTheSessionLacksButTheCatalogOffersNeedsAReload) {
  struct Case {
    const char* name;
    Json live;
    const char* config_id;
    Json value;
    bool sent;
  };
  const Json two = state_of(Json::array({model_option({"m1", "m2"}, "m1"), mode_option("ask")}));
  // The m9 row shows that an unknown model is not refused here: neither side offers it, a reload
  // would not help, and so it goes to the agent to judge.
  const Case cases[] = {
      {"a model the session offers", two, "model", "m2", true},
      {"a mode, no model option at all", state_of(Json::array({mode_option("ask")})), "mode", "plan", true},
      {"a model nobody offers", two, "model", "m9", true},
      {"a model only the catalog offers", two, "model", "m3", false},
  };
  cache_catalog(state_of(Json::array({model_option({"m1", "m2", "m3"}, "m1"), mode_option("ask")})));
  // With no wait at all a sent switch fails at once for lack of an answer. That error, together
  // with the line in the channel, proves that the change was sent and not turned into a reload.
  set_switch_wait_for_testing(std::chrono::milliseconds(0));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new agent for each row (a0, a1 and so on) keeps a status or a line from one case out of
    // the next.
    const std::string id = "a" + std::to_string(n++);
    auto lines = running(id, c.live);
    // Busy, so a reload is refused and the agent stays as it is.
    shared().registry.lock()->agent_mut(id).value()->status = protocol::AgentStatus::running;
    auto reply =
        call(set_agent_config, *rt_, Json{{"agent_id", id}, {"config_id", c.config_id}, {"value", c.value}});
    const auto line = lines.try_recv();
    if (c.sent) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().fmt(), "the agent didn't answer the switch");
      ASSERT_TRUE(line);
      const auto set = holder::decode(*line);
      ASSERT_TRUE(set && std::holds_alternative<holder::msg::SetConfig>(*set));
      EXPECT_EQ(std::get<holder::msg::SetConfig>(*set).config_id, c.config_id);
      EXPECT_EQ(std::get<holder::msg::SetConfig>(*set).value, c.value);
    } else {
      // A refused reload is a successful reply whose body says "busy", unlike the unanswered
      // switch above, which is an error. Nothing may have gone to the holder.
      ASSERT_TRUE(reply) << reply.error().fmt();
      EXPECT_EQ(reply->body["code"], "busy");
      EXPECT_FALSE(line);
    }
  }
}

TEST_F(AgentOptionsTest, ReloadRefusalsLeaveTheAgentAlone) {
  const Json live = state_of(Json::array({model_option({"m1"}, "m1")}));
  cache_catalog(state_of(Json::array({model_option({"m1", "m2"}, "m1")})));
  const std::string busy_text = "Finish or stop the current turn before switching to a newly added model.";
  const std::string flow_text =
      "Workflow nodes keep their session model. Edit the node to change models for future runs.";
  const std::string stuck_text =
      "This agent can't reload its session in place. Start a new chat to use newly added models.";
  struct Case {
    const char* name;
    // Spoils one condition of an agent that could otherwise reload, so each refusal has a single
    // cause. It works on the record and the slot, since the conditions are spread over both.
    void (*arrange)(registry::AgentRec&, agent::AgentSlot&);
    const char* code;
    const std::string* message;
  };
  const Case cases[] = {
      {"turn running",
       [](registry::AgentRec& r, agent::AgentSlot&) { r.status = protocol::AgentStatus::running; }, "busy",
       &busy_text},
      {"waiting for the user",
       [](registry::AgentRec& r, agent::AgentSlot&) { r.status = protocol::AgentStatus::needs; }, "busy",
       &busy_text},
      {"starting", [](registry::AgentRec&, agent::AgentSlot& s) { s.starting = true; }, "busy", &busy_text},
      {"queue busy",
       [](registry::AgentRec&, agent::AgentSlot& s) {
         // The queue is optional and may not exist yet, so it is created before it is marked busy.
         s.queue.emplace();
         s.queue->busy = true;
       },
       "busy", &busy_text},
      {"agentflow node", [](registry::AgentRec& r, agent::AgentSlot&) { r.flow = protocol::FlowTag{}; },
       "reload_unsupported", &flow_text},
      {"cannot load sessions", [](registry::AgentRec& r, agent::AgentSlot&) { r.can_reload = false; },
       "reload_unsupported", &stuck_text},
      {"no session id", [](registry::AgentRec& r, agent::AgentSlot&) { r.grok_session_id.reset(); },
       "reload_unsupported", &stuck_text},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "r" + std::to_string(n++);
    auto lines = running(id, live);
    {
      // Both locks are taken together, the registry named first, and the block lets go of them
      // before the request, which needs them itself.
      auto [reg, sup] = sync::lock_in_order(shared().registry, shared().supervisor);
      c.arrange(**reg->agent_mut(id), sup->slot(id));
    }
    const std::uint64_t seq = shared().supervisor.lock()->boot_seq_of(id);
    auto reply =
        call(set_agent_config, *rt_, Json{{"agent_id", id}, {"config_id", "model"}, {"value", "m2"}});
    ASSERT_TRUE(reply) << reply.error().fmt();
    EXPECT_EQ(reply->body["ok"], false);
    EXPECT_EQ(reply->body["code"], c.code);
    EXPECT_EQ(reply->body["message"], *c.message);
    EXPECT_EQ(reply->body["reload_required"], true);
    // can_reload is in the reply only for "reload_unsupported", where it is false. A busy agent
    // could reload later, so its reply leaves the field out.
    EXPECT_EQ(reply->body.contains("can_reload"), std::string(c.code) == "reload_unsupported");
    if (reply->body.contains("can_reload")) {
      EXPECT_EQ(reply->body["can_reload"], false);
    }
    // After the refusal m2 is still offered with its flag, and the checks below show the rest
    // unchanged: the boot number, the holder, an empty channel and the cached choice m1.
    EXPECT_EQ(reload_flagged(reply->body["config"]), std::vector<std::string>{"m2"});
    EXPECT_EQ(shared().supervisor.lock()->boot_seq_of(id), seq);
    EXPECT_TRUE(shared().supervisor.lock()->has_holder(id));
    EXPECT_FALSE(lines.try_recv());
    EXPECT_EQ(shared().config_cache.lock()->get(kBackend)->at("options")[0]["currentValue"], "m1");
  }
}

TEST_F(AgentOptionsTest, TheWaitTakesOnlyItsOwnAnswer) {
  const Json live = state_of(Json::array({model_option({"m1", "m2"}, "m1"), mode_option("ask")}));
  auto lines = running("a", live);
  auto other_lines = running("b", live);

  // Two changes at once, in all likelihood within one millisecond: each must get its own answer.
  std::optional<Result<Reply>> first;
  std::optional<Result<Reply>> second;
  std::thread one([&] {
    first = call(set_agent_config, *rt_, Json{{"agent_id", "a"}, {"config_id", "mode"}, {"value", "plan"}});
  });
  std::thread two([&] {
    second = call(set_agent_config, *rt_, Json{{"agent_id", "a"}, {"config_id", "model"}, {"value", "m2"}});
  });
  // Either thread may send first, so x and y are not tied to the mode or the model change; the
  // code below uses the ids and values they carry.
  auto x = next_switch(lines);
  auto y = next_switch(lines);
  ASSERT_TRUE(x && y);
  EXPECT_NE(x->id, y->id);

  // Frames that are not the answer: another agent, another id, another event.
  answer("b", x->id, false, "wrong agent", Json());
  // The sum plus one is larger than both ids and so matches neither: ids 5 and 6 would give 12.
  answer("a", x->id + y->id + 1, false, "wrong id", Json());
  shared().send_event("agent.config", Json{{"agent_id", "a"}, {"id", x->id}});
  // Answered in the reverse of the order they arrived, so a wait that took the first success for
  // this agent would return the other change's answer. The message repeats the value, which shows
  // whose answer each reply holds.
  for (const auto* set : {&*y, &*x}) {
    Json state = config::Cache::preview(live, set->config_id, set->value);
    answer("a", set->id, true, set->value, state);
  }
  one.join();
  two.join();
  // The text for a failure looks into the optional only if it holds a reply, since reading an
  // empty one would be undefined.
  ASSERT_TRUE(first && *first) << (first && !*first ? (*first).error().fmt() : "no reply");
  ASSERT_TRUE(second && *second) << (second && !*second ? (*second).error().fmt() : "no reply");
  EXPECT_EQ((**first).body["message"], "plan");
  EXPECT_EQ(option_in((**first).body["config"], "mode")["currentValue"], "plan");
  EXPECT_EQ((**second).body["message"], "m2");
  EXPECT_EQ(option_in((**second).body["config"], "model")["currentValue"], "m2");
  EXPECT_FALSE(other_lines.try_recv());
}

TEST_F(AgentOptionsTest, AnAnswerOlderThanTheCatalogKeepsTheCatalogsModels) {
  const Json live = state_of(Json::array({model_option({"m1", "m2"}, "m1")}));
  cache_catalog(state_of(Json::array({model_option({"m1", "m2", "m3"}, "m1")})));
  auto lines = running("a", live);
  // 3 is below 5, so the session opened before the catalog gained m3. The answer below lists only
  // m1 and m2 and must not shrink what the backend is known to offer.
  stamp_agent("a", 3);
  stamp_backend(5);
  std::optional<Result<Reply>> got;
  // The request blocks until its answer comes, so it runs on a thread of its own while the test
  // acts as the holder.
  std::thread request([&] {
    got = call(set_agent_config, *rt_, Json{{"agent_id", "a"}, {"config_id", "model"}, {"value", "m2"}});
  });
  auto set = next_switch(lines);
  ASSERT_TRUE(set);
  answer("a", set->id, true, nullptr, state_of(Json::array({model_option({"m1", "m2"}, "m2")})));
  request.join();
  ASSERT_TRUE(got && *got);
  const Json& body = (**got).body;
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["message"], nullptr);
  // The reply joins both sources: m2 as the session's new value, and m3 from the catalog, still
  // flagged because this session cannot use it without a reload.
  EXPECT_EQ(reload_flagged(body["config"]), std::vector<std::string>{"m3"});
  EXPECT_EQ(option_in(body["config"], "model")["currentValue"], "m2");
  // The record keeps the session's own state; the cache keeps the whole catalog with the choice.
  EXPECT_EQ(shared().registry.lock()->agent("a").value()->config,
            state_of(Json::array({model_option({"m1", "m2"}, "m2")})));
  const auto cached = shared().config_cache.lock()->get(kBackend);
  ASSERT_TRUE(cached);
  EXPECT_EQ(option_in(*cached, "model")["options"], choices({"m1", "m2", "m3"}));
  EXPECT_EQ(option_in(*cached, "model")["currentValue"], "m2");
}

// ---------------------------------------------------------------------------------------------
// Agents on real holders with the fake ACP agent as their child

constexpr const char* kOptions =
    R"([{"id": "model", "name": "Model", "category": "model", "type": "select", "currentValue": "m1",
         "options": [{"value": "m1", "name": "m1"}]},
        {"id": "mode", "name": "Mode", "category": "mode", "type": "select", "currentValue": "ask",
         "options": [{"value": "ask", "name": "ask"}, {"value": "plan", "name": "plan"}]}])";

// The argument is a JSON list of what the fake agent does on a change of option; an empty list
// leaves the change unanswered. "loadSession" is what makes the agent reloadable. A new and a
// loaded session both start from kOptions, so after a reload the model is m1 again until it is
// set.
std::string scenario(const std::string& set_config_actions) {
  return std::string(R"({"on": {
    "initialize": [{"result": {"protocolVersion": 1, "agentCapabilities": {"loadSession": true}}}],
    "session/new": [{"result": {"sessionId": "fresh-1", "configOptions": )") +
         kOptions + R"(}}],
    "session/load": [{"result": {"configOptions": )" +
         kOptions + R"(}}],
    "session/set_config_option": )" +
         set_config_actions + R"(,
    "session/prompt": []}})";
}

class LiveOptionsTest : public testing::LiveAgents {
 protected:
  LiveOptionsTest() { set_switch_wait_for_testing(std::chrono::seconds(10)); }
  // Puts the global wait back, as the other fixture does; one test here shortens it to 300
  // milliseconds.
  ~LiveOptionsTest() override { set_switch_wait_for_testing(std::chrono::seconds(20)); }

  std::string boot_with(const std::string& set_config_actions) {
    // The scenario is written before the boot, so the agent that starts already answers by it.
    testing::write_file(fake_.scenario(), scenario(set_config_actions));
    return boot_agent();
  }

  // Returns whole messages in the order they came, so tests can look at their parameters and count
  // them. Lines that are not JSON objects are passed over.
  std::vector<Json> received(const std::string& method) const {
    std::vector<Json> out;
    for (const auto& line : fake_.received()) {
      Json j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.value("method", "") == method) out.push_back(std::move(j));
    }
    return out;
  }
};

TEST_F(LiveOptionsTest, TheHolderAnswersOrNot) {
  // Index 1 is the mode in kOptions. An accepting agent answers with its full option list, so the
  // whole list is built here with just that value changed.
  Json plan = Json::parse(kOptions);
  plan[1]["currentValue"] = "plan";
  const std::string plan_options = plan.dump();
  struct Case {
    const char* name;
    std::string actions;
    bool answered;
    bool ok;
    Json message;
  };
  const Case cases[] = {
      {"accepts", R"([{"result": {"configOptions": )" + plan_options + "}}]", true, true, nullptr},
      {"refuses", R"([{"error": {"code": -32602, "message": "no such mode"}}])", true, false, "no such mode"},
      {"never answers", "[]", false, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = boot_with(c.actions);
    ASSERT_FALSE(id.empty());
    const Json before = record(id).config.value_or(Json());
    // Shortened for the case without an answer, so the test does not sit through ten seconds. That
    // case is the last in the table; placed earlier, it would leave the short wait to the cases
    // after it.
    if (!c.answered) set_switch_wait_for_testing(std::chrono::milliseconds(300));
    auto reply =
        set_agent_config(*rt_, Params(Json{{"agent_id", id}, {"config_id", "mode"}, {"value", "plan"}}));
    if (!c.answered) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().code(), "error");
      EXPECT_EQ(reply.error().fmt(), "the agent didn't answer the switch");
      continue;
    }
    ASSERT_TRUE(reply) << reply.error().fmt();
    // A refusal by the agent is a successful reply with "ok" false and the agent's own message,
    // while silence is an error. After a refusal the mode shown is still "ask".
    EXPECT_EQ(reply->body["ok"], c.ok);
    EXPECT_EQ(reply->body["message"], c.message);
    EXPECT_EQ(option_in(reply->body["config"], "mode")["currentValue"], c.ok ? "plan" : "ask");
    const auto cached = shared_->config_cache.lock()->get(kBackend);
    if (c.ok) {
      EXPECT_EQ(option_in(*record(id).config, "mode")["currentValue"], "plan");
      ASSERT_TRUE(cached);
      EXPECT_EQ(option_in(*cached, "mode")["currentValue"], "plan");
    } else {
      EXPECT_EQ(record(id).config.value_or(Json()), before) << "a refused change leaves the record";
    }
  }
}

TEST_F(LiveOptionsTest, AParkedChangeReachesTheSessionWhenItIsUp) {
  testing::write_file(fake_.scenario(), scenario(R"([{"result": {}}])"));
  const std::string id = add_sleeping();
  for (const char* mode : {"ask", "plan"}) {
    auto reply =
        set_agent_config(*rt_, Params(Json{{"agent_id", id}, {"config_id", "mode"}, {"value", mode}}));
    ASSERT_TRUE(reply) << reply.error().fmt();
    EXPECT_EQ(reply->body["parked"], true);
  }
  std::uint64_t seq = 0;
  {
    // The boot is started by hand: marking the agent as starting gives the number that
    // boot_agent_seq is then called with.
    auto [reg, sup] = sync::lock_in_order(shared_->registry, shared_->supervisor);
    seq = sup->mark_starting(id);
  }
  // Waits for the boot to end. The result is an optional error, so an empty one means success.
  auto failed = agent::boot_agent_seq(shared_, id, std::nullopt, seq).get();
  ASSERT_FALSE(failed) << *failed;
  // "ask" is the session's value already; "plan" is what the user chose last.
  ASSERT_TRUE(eventually([&] { return !received("session/set_config_option").empty(); }));
  const auto sets = received("session/set_config_option");
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0]["params"]["value"], "plan");
}

TEST_F(LiveOptionsTest, ANewCatalogModelReloadsTheSessionKeepingWhatIsOwed) {
  const std::string id = boot_with(R"([{"result": {}}])");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(record(id).can_reload);
  ASSERT_EQ(record(id).grok_session_id, "fresh-1");
  Json catalog = Json::parse(kOptions);
  // m2 goes into the cached catalog alone. The running session still offers just m1, which is what
  // makes the request below a reload and not a plain switch.
  catalog[0]["options"].push_back(Json{{"name", "m2"}, {"value", "m2"}});
  ASSERT_TRUE(shared_->config_cache.lock()->put(kBackend, state_of(catalog)));

  // Owed to the agent: a prompt waiting behind nothing, the hub note, what the user sees.
  queue::QueuedPrompt waiting;
  waiting.text = "after the reload";
  waiting.blocks = {Json{{"type", "text"}, {"text", "after the reload"}}};
  waiting.id = 7;
  {
    auto sup = shared_->supervisor.lock();
    // Placed straight into the queue, so the prompt is certain to be waiting when the reload
    // starts and has to be carried over to the new process.
    sup->queue_of(id).waiting.push_back(waiting);
    sup->slot(id).hub_note = true;
    sup->slot(id).keepalive = 2;
  }
  shared_->live_transcripts.with([&](agent::LiveTranscripts& live) {
    *agent::blocks_for_write(live, id,
                             true) = {transcript::Block{transcript::Block::User{"earlier", {}, {}}}};
  });
  const std::uint64_t seq = shared_->supervisor.lock()->boot_seq_of(id);

  auto reply =
      set_agent_config(*rt_, Params(Json{{"agent_id", id}, {"config_id", "model"}, {"value", "m2"}}));
  ASSERT_TRUE(reply) << reply.error().fmt();
  {
    // Looked at right after the reply, while the new session may still be loading, so a transcript
    // that vanished for a moment would be noticed.
    auto shown = shared_->live_transcripts.with(
        [&](const agent::LiveTranscripts& live) { return agent::blocks_of(live, id); });
    ASSERT_TRUE(shown && !shown->empty()) << "the transcript stays on screen while the agent restarts";
    EXPECT_EQ(shown->front(), (transcript::Block{transcript::Block::User{"earlier", {}, {}}}));
  }
  EXPECT_EQ(reply->body["ok"], true);
  EXPECT_EQ(reply->body["reloading"], true);
  // The reply and the record already show m2, although the session takes it only after it has
  // loaded again.
  EXPECT_EQ(option_in(reply->body["config"], "model")["currentValue"], "m2");
  EXPECT_TRUE(reply->snapshot);
  EXPECT_EQ(reply->kind, SnapshotKind::complete);
  EXPECT_EQ(record(id).config, reply->body["config"]);
  {
    auto sup = shared_->supervisor.lock();
    // A higher number shows that a new boot was begun in place of the old one. The hub note must
    // outlive that, while the keepalive count of 2 starts over at 0.
    EXPECT_GT(sup->boot_seq_of(id), seq);
    EXPECT_TRUE(sup->slot(id).hub_note) << "the hub note survives the reload";
    EXPECT_EQ(sup->slot(id).keepalive, 0u);
  }
  const auto cached = shared_->config_cache.lock()->get(kBackend);
  ASSERT_TRUE(cached);
  EXPECT_EQ(option_in(*cached, "model")["currentValue"], "m2");

  // The same session comes back, takes the new model, then gets the waiting prompt.
  ASSERT_TRUE(eventually([&] { return !received("session/load").empty(); }, kWait));
  EXPECT_EQ(received("session/load").back()["params"]["sessionId"], "fresh-1");
  ASSERT_TRUE(eventually(
      [&] {
        // The loaded session reports m1 as its model, so the choice has to be sent to it again;
        // without this the agent would run on the old model while the user sees m2.
        const auto sets = received("session/set_config_option");
        return !sets.empty() && sets.back()["params"]["value"] == "m2";
      },
      kWait));
  // Compared as a whole list: the waiting prompt arrives once, with its text unchanged.
  ASSERT_TRUE(eventually([&] { return prompts() == std::vector<std::string>{"after the reload"}; }, kWait));
  auto blocks = shared_->live_transcripts.with(
      [&](const agent::LiveTranscripts& live) { return agent::blocks_of(live, id); });
  ASSERT_TRUE(blocks);
  ASSERT_FALSE(blocks->empty());
}

TEST_F(LiveOptionsTest, AReloadWhoseRecordCannotBeSavedLeavesTheAgentRunningAsItWas) {
  const std::string id = boot_with(R"([{"result": {}}])");
  ASSERT_FALSE(id.empty());
  const std::optional<Json> config_before = record(id).config;
  const auto pid_before = record(id).grok_pid;
  Json catalog = Json::parse(kOptions);
  catalog[0]["options"].push_back(Json{{"name", "m2"}, {"value", "m2"}});
  ASSERT_TRUE(shared_->config_cache.lock()->put(kBackend, state_of(catalog)));
  // A folder where the file should be: every save fails.
  std::filesystem::remove(shared_->paths.registry());
  std::filesystem::create_directories(shared_->paths.registry());

  auto reply =
      set_agent_config(*rt_, Params(Json{{"agent_id", id}, {"config_id", "model"}, {"value", "m2"}}));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code(), "io");
  // The record is saved before the agent is stopped: a refused reload stops nothing.
  {
    auto sup = shared_->supervisor.lock();
    EXPECT_TRUE(sup->has_holder(id));
    EXPECT_FALSE(sup->is_starting(id));
  }
  // The new model must not remain in the record after the failed save, or a later save would write
  // a choice that the session never took. The same pid shows that the process was not replaced.
  EXPECT_EQ(record(id).config, config_before) << "nothing of the reload stays in memory";
  EXPECT_EQ(record(id).grok_pid, pid_before);
}

}  // namespace
}  // namespace talvo::runtime
