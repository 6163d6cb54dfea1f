// A test runtime whose agents run on real holders with the scriptable fake ACP agent as their
// backend child: one project with one worktree, agents registered and booted as the create request
// does, or left sleeping (a record and nothing in the supervisor). Every agent is killed and waited
// for when the fixture ends.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agents/backends/backend.h"
#include "agents/holder/holder.h"
#include "agents/supervisor/boot.h"
#include "fixtures/fake-acp-agent/fake_agent.h"
#include "runtime/methods.h"
#include "runtime/runtime.h"
#include "support/agents.h"
#include "support/base/temp_dir.h"
#include "support/fake_program.h"
#include "support/test_runtime.h"
#include "wire/bus.h"

namespace talvo::testing {

// Opens a session at once; prompts are logged and never answered, so a sent prompt keeps its turn
// running.
inline constexpr const char* kLiveAgentScenario = R"({"on": {
    "initialize": [{"result": {"protocolVersion": 1, "agentCapabilities": {"loadSession": true}}}],
    "session/new": [{"result": {"sessionId": "fresh-1"}}],
    "session/load": [{"result": {}}],
    "session/prompt": []}})";

class LiveAgents : public ::testing::Test {
 protected:
  static constexpr const char* kBackend = "fakesend";
  static constexpr auto kWait = talvo::testing::kPatience;

  LiveAgents() : fake_(dir_.path(), kLiveAgentScenario) {
    std::filesystem::create_directories(wt_);
    backend::CustomBackend custom;
    custom.id = kBackend;
    custom.name = "Fake send";
    custom.command = fake_.program().string();
    custom.args = {fake_.scenario().string()};
    custom.env = {{"FAKE_ACP_LOG", fake_.log().string()}};
    backend::set_custom({custom});
    rt_ = make_test_runtime(dir_.path());
    if (!rt_) return;
    shared_ = rt_->shared_ptr();
    shared_->registry.lock()->projects.push_back(one_tree_project(wt_));
    events_.emplace(shared_->events.subscribe());
  }

  ~LiveAgents() override {
    if (shared_) stop_all();
    backend::set_custom({});
  }

  void stop_all() { EXPECT_TRUE(kill_all_agents(*shared_, kWait)); }

  // Registers and boots an agent; its summary is its label in sender prefixes.
  std::string boot_agent(const std::string& summary = "worker") {
    std::string id;
    std::uint64_t seq = 0;
    {
      auto [reg, sup] = sync::lock_in_order(shared_->registry, shared_->supervisor);
      auto rec = agent::register_agent(*reg, *sup, "w1", std::nullopt, kBackend, summary);
      EXPECT_TRUE(rec) << rec.error().fmt();
      if (!rec) return {};
      id = rec->id;
      seq = sup->boot_seq_of(id);
    }
    auto failed = agent::boot_agent_seq(shared_, id, std::nullopt, seq).get();
    EXPECT_FALSE(failed.has_value()) << *failed;
    return id;
  }

  // An agent with a record only, as after a restart of the runtime.
  std::string add_sleeping(const std::string& summary = "sleeper") {
    registry::AgentRec rec;
    rec.id = registry::new_id();
    rec.worktree_id = "w1";
    rec.backend = kBackend;
    rec.summary = summary;
    shared_->registry.lock()->agents.push_back(rec);
    return rec.id;
  }

  registry::AgentRec record(const std::string& id) { return agent_record(*shared_, id); }

  Result<runtime::Reply> call(runtime::Handler handler, const Json& params) {
    return handler(*rt_, runtime::Params(params));
  }

  // The agent's start has ended with an open holder channel.
  bool up(const std::string& id) {
    return eventually(
        [&] {
          auto sup = shared_->supervisor.lock();
          return !sup->is_starting(id) && sup->has_holder(id);
        },
        kWait);
  }

  // Whether another thread takes the registry and supervisor locks within `limit`. Called from a
  // hook inside the code under test: false when that code holds either lock across the hook.
  bool locks_free(std::chrono::milliseconds limit = std::chrono::seconds(2)) {
    auto taken = std::make_shared<std::atomic<bool>>(false);
    // Left to end on its own: when the locks are held it gets them once the code under test let
    // them go, which the test waits for anyway.
    std::thread([shared = shared_, taken] {
      auto both = sync::lock_in_order(shared->registry, shared->supervisor);
      taken->store(true);
    }).detach();
    return eventually([&] { return taken->load(); }, limit);
  }

  // The events named `method` published since the last count (or since the fixture began).
  std::size_t count_events(std::string_view method) { return testing::count_events(*events_, method); }

  // The text blocks of every prompt the fake agents received, in order.
  std::vector<std::string> prompts() const {
    std::vector<std::string> out;
    for (const auto& line : fake_.received()) {
      const Json j = Json::parse(line, nullptr, false);
      if (!j.is_object() || j.value("method", "") != "session/prompt") continue;
      std::string text;
      for (const auto& block : j["params"]["prompt"]) {
        if (block.value("type", "") == "text") text += block.value("text", "");
      }
      out.push_back(text);
    }
    return out;
  }

  std::vector<bus::BusEvent> messages() const {
    return bus::list_events(shared_->bus, std::nullopt, std::nullopt, std::string("message"), 100);
  }

  TempDir dir_;
  std::filesystem::path wt_ = dir_.path() / "wt";
  FakeAgent fake_;
  std::shared_ptr<runtime::Runtime> rt_;
  std::shared_ptr<state::RuntimeState> shared_;
  std::optional<sync::Subscriber<protocol::Frame>> events_;
};

// A request that must be refused: `method` names the handler in failure messages.
struct Refusal {
  const char* method;
  runtime::Handler handler;
  Json params;
  error::Kind kind;
  std::string message;
};

// `reply` is a refusal of kind `kind` saying `message`; `what` names the case in failures.
inline void expect_refused(const Result<runtime::Reply>& reply, error::Kind kind, const std::string& message,
                           const std::string& what) {
  ASSERT_FALSE(reply) << what;
  EXPECT_EQ(reply.error().kind(), kind) << reply.error().fmt() << " " << what;
  EXPECT_EQ(reply.error().fmt(), message) << what;
}

// Calls each case's handler on `rt` and checks the refusal.
inline void expect_refusals(runtime::Runtime& rt, std::span<const Refusal> cases) {
  for (const auto& c : cases) {
    expect_refused(c.handler(rt, runtime::Params(c.params)), c.kind, c.message,
                   std::string(c.method) + " " + c.params.dump());
  }
}

}  // namespace talvo::testing
